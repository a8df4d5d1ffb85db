/*
 * Collects the file actions and attributes for posix_spawn. The constructor initialises both
 * objects and notes which succeeded, prepare fills them, and the destructor destroys only those
 * that were initialised. Call prepare once per object, since file actions accumulate, and use the
 * accessors only after it returns 0.
 */
#include "platform/detached_spawn.h"

#include <fcntl.h>
#include <signal.h>

#include <cerrno>

namespace brimvale::platform {
namespace {

constexpr int kFirstUnsharedDescriptor = 3;

}  // namespace

DetachedSpawn::DetachedSpawn() {
  actions_ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
  attributes_ok_ = ::posix_spawnattr_init(&attributes_) == 0;
}

DetachedSpawn::~DetachedSpawn() {
  if (actions_ok_) ::posix_spawn_file_actions_destroy(&actions_);
  if (attributes_ok_) ::posix_spawnattr_destroy(&attributes_);
}

int DetachedSpawn::prepare(const std::optional<std::filesystem::path>& working_directory, std::optional<int> inherited) {
  if (!actions_ok_ || !attributes_ok_) return ENOMEM;
  // The opens below replace descriptors 0 to 2 in the child before the dup2 runs, so a source
  // there would be lost.
  if (inherited && *inherited <= kInheritedDescriptor) return EBADF;
  for (int fd = 0; fd < kFirstUnsharedDescriptor; ++fd) {
    if (const int failed = ::posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0)) {
      return failed;
    }
  }
  int first_closed = kFirstUnsharedDescriptor;
  if (inherited) {
    if (const int failed = ::posix_spawn_file_actions_adddup2(&actions_, *inherited, kInheritedDescriptor)) return failed;
    first_closed = kInheritedDescriptor + 1;
  }
  // File actions run in the order added, so the dup2 must come before this close. Closing starts
  // at 4 with an inherited descriptor, otherwise at 3.
  if (const int failed = ::posix_spawn_file_actions_addclosefrom_np(&actions_, first_closed)) return failed;
  if (working_directory) {
    if (const int failed = ::posix_spawn_file_actions_addchdir_np(&actions_, working_directory->c_str())) return failed;
  }
  sigset_t everything;
  sigfillset(&everything);
  sigset_t nothing;
  sigemptyset(&nothing);
  if (const int failed = ::posix_spawnattr_setsigdefault(&attributes_, &everything)) return failed;
  if (const int failed = ::posix_spawnattr_setsigmask(&attributes_, &nothing)) return failed;
  // Without these flags the two signal sets above would be ignored.
  return ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

}  // namespace brimvale::platform
