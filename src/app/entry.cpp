#include "app/entry.h"

#include <unistd.h>

#include "platform/executable_path.h"
#include "platform/linux_user_folders.h"
#include "platform/registry_store.h"
#include "storage/login_item.h"
#include "update/update_probe.h"

namespace brimvale::app {

namespace {

constexpr std::string_view kInstallerRemoveLogin = "--installer-remove-login";

// The uninstaller asks for this before it deletes the program, so no login item is left to start a
// file that is gone. It prints nothing: the installer reads the exit code alone.
int remove_login_items_for_installer() {
  platform::LinuxUserFolders folders;
  const auto store_path = platform::default_registry_store_path(folders);
  if (!store_path) return kExitRemovalFailed;
  platform::FileRegistryStore registry(*store_path);
  const platform::ProcSelfExecutable executable;
  return storage::remove_own_login_items(registry, executable) ? kExitNormal : kExitRemovalFailed;
}

}  // namespace

std::vector<std::string_view> command_line_of(int argc, char* const* argv) {
  return {argv, argv + argc};
}

std::optional<int> triage_command_line(std::span<const std::string_view> command_line) {
  // The probe comes first: an installer asking it must never start a second application.
  switch (update::handle_update_probe(command_line, STDOUT_FILENO)) {
    case update::ProbeOutcome::Answered:
      return kExitNormal;
    case update::ProbeOutcome::OutputFailed:
      return kExitFatal;
    case update::ProbeOutcome::NotAsked:
      break;
  }
  // Only as the single argument: with anything more the application starts and nothing is removed.
  if (command_line.size() == 2 && command_line[1] == kInstallerRemoveLogin) return remove_login_items_for_installer();
  return std::nullopt;
}

}  // namespace brimvale::app
