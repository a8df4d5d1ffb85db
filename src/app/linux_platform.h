#pragma once
// The Linux objects an entry point runs the application on, built in one place so the window and the
// headless driver run on the same host.

#include <memory>

#include "app/application.h"
#include "platform/executable_path.h"
#include "platform/file_system.h"
#include "platform/login_item_addon.h"
#include "platform/network_counters.h"
#include "platform/preferred_languages.h"
#include "platform/registry_store.h"
#include "platform/user_folders.h"
#include "util/result.h"

namespace brimvale::app {

class LinuxPlatform {
 public:
  // Opens the registry store in the user's configuration folder; fails where that folder has no name.
  // `folders` and `fs` must outlive the platform.
  [[nodiscard]] static Result<std::unique_ptr<LinuxPlatform>> open(platform::UserFolders& folders,
                                                                   platform::FileSystem& fs);

  LinuxPlatform(const LinuxPlatform&) = delete;
  LinuxPlatform& operator=(const LinuxPlatform&) = delete;

  // What the application works through; valid as long as this platform lives.
  [[nodiscard]] ApplicationPlatform application_platform();

 private:
  LinuxPlatform(platform::UserFolders& folders, platform::FileSystem& fs, std::filesystem::path registry_file);

  platform::UserFolders& folders_;
  platform::FileSystem& fs_;
  platform::FileRegistryStore registry_;
  const platform::ProcSelfExecutable executable_;
  platform::RegistryLoginItemAddOn login_add_on_;
  const platform::EnvironmentPreferredLanguages languages_;
  const platform::LinuxNetworkCounters network_counters_;
};

}  // namespace brimvale::app
