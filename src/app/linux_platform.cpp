/*
 * Builds the Linux host objects once and hands them to the application as one bundle; the registry
 * path is settled first, so a failure there leaves nothing built.
 */
#include "app/linux_platform.h"

#include <string>

#include "platform/host_environment.h"
#include "storage/login_item.h"

namespace brimvale::app {

Result<std::unique_ptr<LinuxPlatform>> LinuxPlatform::open(platform::UserFolders& folders, platform::FileSystem& fs) {
  auto registry_file = TRY(platform::default_registry_store_path(folders));
  // std::make_unique could not reach the private constructor.
  return std::unique_ptr<LinuxPlatform>(new LinuxPlatform(folders, fs, std::move(registry_file)));
}

// Members are initialised in declaration order, so the class must keep registry_ and executable_
// declared before login_add_on_, which is built from both.
LinuxPlatform::LinuxPlatform(platform::UserFolders& folders, platform::FileSystem& fs,
                             std::filesystem::path registry_file)
    : folders_(folders),
      fs_(fs),
      registry_(std::move(registry_file)),
      login_add_on_(registry_, executable_, std::string(storage::kLoginItemName), std::string(kAutostartArgument)) {}

ApplicationPlatform LinuxPlatform::application_platform() {
  return ApplicationPlatform{
      .fs = fs_,
      .folders = folders_,
      .host = platform::system_host_environment(),
      .executable = executable_,
      .registry = registry_,
      .login_add_on = login_add_on_,
      .languages = languages_,
      .network_counters = network_counters_,
  };
}

}  // namespace brimvale::app
