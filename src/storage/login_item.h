#pragma once
// The login item: the Run value "Brimvale" that starts the application with "--autostart" when the
// user logs in, its StartupApproved companion, the values of the former product name, and the state
// the settings page shows.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "platform/executable_path.h"
#include "platform/login_item_addon.h"
#include "platform/registry_store.h"
#include "records/startup_status.h"
#include "util/app_identity.h"
#include "util/result.h"

namespace brimvale::storage {

inline constexpr std::string_view kLoginItemName = kProductName;
// The value and executable name of the former product, still recognised as ours.
inline constexpr std::string_view kLegacyLoginItemName = "Quillmarn";
inline constexpr std::string_view kAutostartArgument = "--autostart";

// A value as it was: its raw content, or none when it did not exist.
using LoginItemSnapshot = std::optional<platform::RegistryValue>;

enum class StartupApproval : std::uint8_t { Allowed, Disabled, Unknown };

// What the login item is changed through.
struct LoginItemPlatform {
  platform::RegistryStore& registry;
  platform::LoginItemAddOn& add_on;
};

// Loads of the stored documents that the status needs; each may fail.
using SettingLoad = std::function<Result<bool>()>;
struct StartupDocuments {
  SettingLoad launch_at_login;  // launchAtLogin of the settings
  SettingLoad desired_running;  // desiredRunning of the stored state
};

// Whether `command` starts this program: the executable named by the program's or the former
// program's file name in the running executable's folder, quoted or not, with nothing or
// " --autostart" after it (unquoted also a single space). A–Z and a–z count as equal.
[[nodiscard]] bool is_own_login_command(std::string_view command, const std::filesystem::path& executable);

// The value "Brimvale" under `key`; none when the key or the value does not exist.
[[nodiscard]] Result<LoginItemSnapshot> read_login_item_command(platform::RegistryStore& registry,
                                                                std::string_view key);
// Puts back what read_login_item_command took: the same content and type, or no value.
[[nodiscard]] Result<void> write_login_item_command(platform::RegistryStore& registry, std::string_view key,
                                                    const LoginItemSnapshot& snapshot);

// The StartupApproved reading: missing key or value is allowed; first byte 2 allowed, 3 disabled;
// anything else, an empty value or a failed read is unknown.
[[nodiscard]] StartupApproval read_startup_approval(platform::RegistryStore& registry);

// Switches the login item when `requested` differs from `stored`, checks that the Run value then
// matches, and only then saves the settings with `save_new_settings`. On any failure both values are
// put back as they were and the stored settings keep the old choice.
[[nodiscard]] Result<void> apply_launch_at_login(const LoginItemPlatform& login_item, bool stored, bool requested,
                                                 const std::function<Result<void>()>& save_new_settings);

// Rewrites our Run value in its quoted form and moves the former product's Run value (with its
// StartupApproved state) to the current name; a Run value of another program is left alone.
[[nodiscard]] Result<void> migrate_legacy_login_item(platform::RegistryStore& registry,
                                                     const platform::ExecutableLocator& executable,
                                                     bool launch_at_login);

// Deletes the Run values "Brimvale" and "Quillmarn" where they start this program; others stay.
[[nodiscard]] Result<void> remove_own_login_items(platform::RegistryStore& registry,
                                                  const platform::ExecutableLocator& executable);

// False only for a start by the login item ("--autostart" among `arguments`) with silent start-up on.
[[nodiscard]] bool should_show_window_at_launch(bool silent_startup, std::span<const std::string_view> arguments);

// The state the settings page shows. The Run value counts by its presence alone, whoever it starts.
[[nodiscard]] Result<StartupStatus> read_startup_status(platform::RegistryStore& registry,
                                                        const StartupDocuments& documents);

// Registers the item again through the add-on, unless the setting is off or the user disabled it.
[[nodiscard]] Result<void> repair_login_item(const LoginItemPlatform& login_item, const SettingLoad& launch_at_login);

// The answer to a request to open the system's start-up settings, which the application never opens.
[[nodiscard]] AppError startup_settings_unavailable_error();

}  // namespace brimvale::storage
