#pragma once
// The current user's Internet Settings: the four proxy values under the Internet Settings key and the
// notice that tells the system's HTTP stack to read them again.
//
// Linux has neither the values nor the notice. The values live in the registry store under the same
// key, names and types, so what is written can be read back and faulted exactly as on Windows; the
// notice has nobody to reach here, and the store's implementation records the option numbers it was
// given instead.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry_store.h"
#include "util/result.h"

namespace brimvale::platform {

inline constexpr std::string_view kInternetSettingsKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
inline constexpr std::string_view kProxyEnableName = "ProxyEnable";
inline constexpr std::string_view kProxyServerName = "ProxyServer";
inline constexpr std::string_view kProxyOverrideName = "ProxyOverride";
inline constexpr std::string_view kAutoConfigUrlName = "AutoConfigURL";

// The option numbers of the notice: the settings changed, then refresh.
inline constexpr std::uint32_t kSettingsChangedOption = 39;
inline constexpr std::uint32_t kRefreshOption = 37;

// The three text values, in the order a write goes through them.
enum class InternetTextValue : std::uint8_t { ProxyServer, ProxyOverride, AutoConfigUrl };

[[nodiscard]] std::string_view value_name(InternetTextValue value);

// The values as read: a value that is missing, unreadable or of another type is absent (ProxyEnable 0).
struct InternetProxyValues {
  std::uint32_t proxy_enable = 0;
  std::optional<std::string> proxy_server;
  std::optional<std::string> proxy_override;
  std::optional<std::string> auto_config_url;
  bool operator==(const InternetProxyValues&) const = default;
};

// Every failure is a Platform error carrying the system's text.
class InternetSettings {
 public:
  virtual ~InternetSettings() = default;

  [[nodiscard]] virtual Result<InternetProxyValues> read() = 0;
  // Writes the text as REG_SZ, or deletes the value when there is none (a value already missing is
  // no failure).
  [[nodiscard]] virtual Result<void> write_value(InternetTextValue value, const std::optional<std::string>& text) = 0;
  // Writes ProxyEnable as REG_DWORD.
  [[nodiscard]] virtual Result<void> write_enable(std::uint32_t enable) = 0;
  // Tells the system's HTTP stack about `option` (kSettingsChangedOption, kRefreshOption).
  [[nodiscard]] virtual Result<void> notify(std::uint32_t option) = 0;
};

// The text of a registry value read as the Internet Settings read text: REG_SZ and REG_EXPAND_SZ as
// they stand, REG_MULTI_SZ with its strings joined by line feeds; none for another type or bytes that
// are not UTF-16.
[[nodiscard]] std::optional<std::string> internet_settings_text(const RegistryValue& value);

// The values kept in the registry store. Safe to call from several threads.
class RegistryInternetSettings final : public InternetSettings {
 public:
  explicit RegistryInternetSettings(RegistryStore& store) : store_(store) {}

  [[nodiscard]] Result<InternetProxyValues> read() override;
  [[nodiscard]] Result<void> write_value(InternetTextValue value, const std::optional<std::string>& text) override;
  [[nodiscard]] Result<void> write_enable(std::uint32_t enable) override;
  [[nodiscard]] Result<void> notify(std::uint32_t option) override;

  // The options notified most recently, oldest first: at most kNotifiedOptionsKept of them.
  [[nodiscard]] std::vector<std::uint32_t> notified_options() const;
  static constexpr std::size_t kNotifiedOptionsKept = 16;

 private:
  RegistryStore& store_;
  mutable std::mutex mutex_;  // guards notified_
  std::vector<std::uint32_t> notified_;
};

}  // namespace brimvale::platform
