/*
 * Switches the login item by writing and deleting registry values. Enabling finds the running
 * executable first, so a failure there leaves the registry untouched, then writes the Run value
 * and last the approval value. Each platform Result is reduced to its error text on the way out.
 */
#include "platform/login_item_addon.h"

#include <type_traits>
#include <utility>

namespace brimvale::platform {

namespace {

constexpr std::uint8_t kApprovedAllowed = 2;
constexpr std::size_t kApprovedValueSize = 12;

// Keeps only the text of the error. The void case has its own branch because there is no value to
// move out.
template <typename T>
std::expected<T, std::string> as_text_failure(Result<T> result) {
  if (!result) return std::unexpected(std::move(result).error().text);
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace

RegistryValue startup_approved_allowed_value() {
  // The parentheses matter: they make twelve zero bytes, where braces would make a two-element
  // list.
  RegistryValue value{RegistryType::Binary, std::vector<std::uint8_t>(kApprovedValueSize, 0)};
  value.data[0] = kApprovedAllowed;
  return value;
}

RegistryLoginItemAddOn::RegistryLoginItemAddOn(RegistryStore& registry, const ExecutableLocator& executable,
                                               std::string value_name, std::string launch_argument)
    : registry_(registry),
      executable_(executable),
      value_name_(std::move(value_name)),
      launch_argument_(std::move(launch_argument)) {}

std::expected<void, std::string> RegistryLoginItemAddOn::enable() {
  const auto executable = as_text_failure(executable_.running_executable());
  if (!executable) return std::unexpected(executable.error());
  const std::string command = executable->string() + " " + launch_argument_;
  // The Run value comes first; if this write fails, the approval value is not touched.
  if (auto written = as_text_failure(registry_.write_value(kRunKeyPath, value_name_, registry_text(command)));
      !written) {
    return written;
  }
  const auto approval_key = as_text_failure(registry_.key_exists(kStartupApprovedKeyPath));
  if (!approval_key) return std::unexpected(approval_key.error());
  // A missing approval key counts as success and is not created here.
  if (!*approval_key) return {};
  return as_text_failure(
      registry_.write_value(kStartupApprovedKeyPath, value_name_, startup_approved_allowed_value()));
}

std::expected<void, std::string> RegistryLoginItemAddOn::disable() {
  // The approval value stays behind; a later enable overwrites it if its key still exists.
  return as_text_failure(registry_.delete_value(kRunKeyPath, value_name_));
}

}  // namespace brimvale::platform
