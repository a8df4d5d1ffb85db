#pragma once
// The spawn settings of a program we start and let go: /dev/null on its standard streams, every other
// descriptor closed, a session of its own, and the default signal handling with nothing blocked,
// whatever the starting thread has set.

#include <spawn.h>

#include <filesystem>
#include <optional>

namespace brimvale::platform {

class DetachedSpawn {
 public:
  DetachedSpawn();
  ~DetachedSpawn();
  DetachedSpawn(const DetachedSpawn&) = delete;
  DetachedSpawn& operator=(const DetachedSpawn&) = delete;

  // 0, or the error number of the setting that failed. Without `working_directory`, the one we have.
  // With `inherited` (a descriptor above kInheritedDescriptor), the program gets it as
  // kInheritedDescriptor, the one descriptor of ours it keeps.
  [[nodiscard]] int prepare(const std::optional<std::filesystem::path>& working_directory = std::nullopt,
                            std::optional<int> inherited = std::nullopt);

  static constexpr int kInheritedDescriptor = 3;

  [[nodiscard]] const posix_spawn_file_actions_t* actions() const { return &actions_; }
  [[nodiscard]] const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attributes_{};
  bool actions_ok_ = false;
  bool attributes_ok_ = false;
};

}  // namespace brimvale::platform
