/*
 * Writes a user's Internet Settings into the file-backed registry store of a home folder, runs the
 * program's own takeover on them and reads the stored values back. The functions share no object:
 * those that touch the files open their own store or file system on the home, so state passes
 * between them only through what is on disk. The user's values have to be stored before the
 * takeover if a later comparison is to show what it changed.
 */
#include "support/headless_system_proxy.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/user_rule_grammar.h"
#include "platform/internet_settings.h"
#include "platform/linux_file_system.h"
#include "proxy/system_proxy.h"
#include "storage/data_folder.h"
#include "storage/settings_store.h"
#include "storage/state_update.h"
#include "support/headless_run.h"

namespace brimvale::platform {

// Sits in the namespace of RegistryValue because GoogleTest finds PrintTo by argument-dependent
// lookup.
void PrintTo(const RegistryValue& value, std::ostream* out) {
  *out << "type " << static_cast<std::uint32_t>(value.type);
  for (std::uint8_t byte : value.data) *out << fmt::format(" {:02x}", byte);
}

}  // namespace brimvale::platform

namespace brimvale::testing {

namespace {

using platform::kInternetSettingsKey;

constexpr std::string_view kUntouchedName = "MigrateProxy";

// Lays the number out lowest byte first, as a REG_DWORD is stored: 1 becomes 01 00 00 00.
platform::RegistryValue dword(std::uint32_t number) {
  return {.type = platform::RegistryType::Dword,
          .data = {static_cast<std::uint8_t>(number), static_cast<std::uint8_t>(number >> 8),
                   static_cast<std::uint8_t>(number >> 16), static_cast<std::uint8_t>(number >> 24)}};
}

std::filesystem::path laid_out_data_folder(platform::FileSystem& fs, const std::filesystem::path& home) {
  HomeFolders folders(home);
  auto folder = storage::resolve_app_data_dir(folders, fs);
  // EXPECT rather than ASSERT, which cannot be used in a function that returns a value; after a
  // failure the caller goes on with an empty path.
  EXPECT_TRUE(folder.has_value()) << folder.error().text;
  return folder.value_or(std::filesystem::path{});
}

}  // namespace

void store_user_proxy_settings(const std::filesystem::path& home) {
  platform::FileRegistryStore store(app_registry_store(home));
  const std::pair<std::string_view, platform::RegistryValue> values[] = {
      {platform::kProxyEnableName, dword(0)},
      {platform::kProxyServerName, platform::registry_text(kUserProxyServer)},
      {platform::kProxyOverrideName, platform::registry_text(kUserProxyOverride)},
      {platform::kAutoConfigUrlName, platform::registry_text(kUserAutoConfigUrl)},
      {kUntouchedName, dword(1)},
  };
  for (const auto& [name, value] : values) {
    const auto written = store.write_value(kInternetSettingsKey, name, value);
    // ASSERT leaves only this function, so a calling test goes on unless it checks for a fatal
    // failure itself.
    ASSERT_TRUE(written.has_value()) << written.error().text;
  }
}

StoredProxyValues stored_proxy_values(const std::filesystem::path& home) {
  platform::FileRegistryStore store(app_registry_store(home));
  StoredProxyValues values;
  // The order is fixed, so two results can be compared position by position.
  for (std::string_view name : {platform::kProxyEnableName, platform::kProxyServerName, platform::kProxyOverrideName,
                                platform::kAutoConfigUrlName, kUntouchedName}) {
    auto value = store.read_value(kInternetSettingsKey, name);
    EXPECT_TRUE(value.has_value()) << value.error().text;
    // A failed read also ends up as none; only the failed expectation above tells it from a
    // missing value.
    values.push_back(value.value_or(std::nullopt));
  }
  return values;
}

std::filesystem::path system_proxy_lease(const std::filesystem::path& home) {
  return app_data_folder(home) / storage::kRuntimeFolder / storage::kSystemProxySnapshotFile;
}

void take_system_proxy_over(const std::filesystem::path& home) {
  platform::LinuxFileSystem fs;
  platform::FileRegistryStore store(app_registry_store(home));
  platform::RegistryInternetSettings internet(store);
  // One loader serves both the host and the settings handed to the takeover, so user rules are
  // normalized alike in both.
  const auto load_settings = [&fs](const std::filesystem::path& folder) {
    return storage::load_app_settings(fs, folder, &routing::normalize_user_rules);
  };
  const std::filesystem::path data_dir = laid_out_data_folder(fs, home);
  // The data_folder callback refers to data_dir, which therefore has to outlive the host.
  const proxy::SystemProxyHost host{
      .fs = fs,
      .internet = internet,
      .data_folder = [&data_dir]() -> Result<std::filesystem::path> { return data_dir; },
      .load_settings = load_settings,
  };
  const auto settings = load_settings(data_dir);
  ASSERT_TRUE(settings.has_value()) << settings.error().text;
  const auto taken = proxy::apply_system_proxy_verified(host, *settings);
  ASSERT_TRUE(taken.has_value()) << taken.error().text;
}

void store_clean_shutdown(const std::filesystem::path& home, bool clean) {
  platform::LinuxFileSystem fs;
  const std::filesystem::path data_dir = laid_out_data_folder(fs, home);
  const auto stored =
      storage::update_persistent_state(fs, data_dir, [clean](PersistentAppState& state) { state.clean_shutdown = clean; });
  ASSERT_TRUE(stored.has_value()) << stored.error().text;
}

}  // namespace brimvale::testing
