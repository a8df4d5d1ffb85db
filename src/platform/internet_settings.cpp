/*
 * Maps the proxy values onto registry values and back, and turns the store's failures into
 * platform errors. A read fetches and decodes the values one at a time: one that is missing or
 * cannot be decoded is left absent, while a store failure is an error. A write touches a single
 * value per call. A notice goes no further than a short list in memory, which the mutex guards.
 */
#include "platform/internet_settings.h"

#include <algorithm>
#include <utility>

namespace brimvale::platform {

namespace {

// The store's failures are Io errors; here they are failures of the platform's settings.
AppError as_platform(AppError error) { return AppError::platform(std::move(error.text)); }

std::optional<std::uint32_t> dword_of(const RegistryValue& value) {
  if (value.type != RegistryType::Dword || value.data.size() != 4) return std::nullopt;
  std::uint32_t number = 0;
  // The lowest byte comes first: 02 01 00 00 gives 2 + 1 * 256 = 258. Widening before the shift
  // keeps the top byte out of an int's sign bit.
  for (std::size_t i = 0; i < 4; ++i) number |= static_cast<std::uint32_t>(value.data[i]) << (8 * i);
  return number;
}

}  // namespace

std::string_view value_name(InternetTextValue value) {
  switch (value) {
    case InternetTextValue::ProxyServer: return kProxyServerName;
    case InternetTextValue::ProxyOverride: return kProxyOverrideName;
    case InternetTextValue::AutoConfigUrl: return kAutoConfigUrlName;
  }
  return kProxyServerName;
}

std::optional<std::string> internet_settings_text(const RegistryValue& value) {
  if (value.type == RegistryType::Sz || value.type == RegistryType::ExpandSz) return text_of_registry_value(value);
  if (value.type != RegistryType::MultiSz) return std::nullopt;
  // A copy relabelled as REG_SZ goes through the same decoder as plain text; the NULs left between
  // the strings then become line feeds.
  RegistryValue as_text = value;
  as_text.type = RegistryType::Sz;
  auto text = text_of_registry_value(as_text);
  if (text) std::replace(text->begin(), text->end(), '\0', '\n');
  return text;
}

Result<InternetProxyValues> RegistryInternetSettings::read() {
  const auto read_one = [this](std::string_view name) -> Result<std::optional<RegistryValue>> {
    auto value = store_.read_value(kInternetSettingsKey, name);
    if (!value) return fail(as_platform(std::move(value).error()));
    return std::move(*value);
  };
  const auto text = [&](std::string_view name) -> Result<std::optional<std::string>> {
    const auto value = TRY(read_one(name));
    if (!value) return std::optional<std::string>{};
    return internet_settings_text(*value);
  };
  InternetProxyValues values;
  const auto enable = TRY(read_one(kProxyEnableName));
  // A ProxyEnable of another type or length reads as 0, just like a missing one.
  if (enable) values.proxy_enable = dword_of(*enable).value_or(0);
  values.proxy_server = TRY(text(kProxyServerName));
  values.proxy_override = TRY(text(kProxyOverrideName));
  values.auto_config_url = TRY(text(kAutoConfigUrlName));
  return values;
}

Result<void> RegistryInternetSettings::write_value(InternetTextValue value, const std::optional<std::string>& text) {
  auto written = text ? store_.write_value(kInternetSettingsKey, value_name(value), registry_text(*text))
                      : store_.delete_value(kInternetSettingsKey, value_name(value));
  if (!written) return fail(as_platform(std::move(written).error()));
  return {};
}

Result<void> RegistryInternetSettings::write_enable(std::uint32_t enable) {
  RegistryValue value{.type = RegistryType::Dword, .data = {}};
  // The reverse of dword_of: 258 is stored as 02 01 00 00, whatever the host's byte order.
  for (std::size_t i = 0; i < 4; ++i) value.data.push_back(static_cast<std::uint8_t>(enable >> (8 * i)));
  auto written = store_.write_value(kInternetSettingsKey, kProxyEnableName, value);
  if (!written) return fail(as_platform(std::move(written).error()));
  return {};
}

Result<void> RegistryInternetSettings::notify(std::uint32_t option) {
  const std::lock_guard hold(mutex_);
  // Making room before the append keeps the list within its bound: the 17th notice pushes out the
  // first.
  if (notified_.size() == kNotifiedOptionsKept) notified_.erase(notified_.begin());
  notified_.push_back(option);
  return {};
}

std::vector<std::uint32_t> RegistryInternetSettings::notified_options() const {
  const std::lock_guard hold(mutex_);
  return notified_;
}

}  // namespace brimvale::platform
