#pragma once
// A temporary folder for one test with small /bin/sh programs in it standing in for outside binaries,
// and a way to watch a process of any parent end.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace brimvale::testing {

class ScriptFolder {
 public:
  ScriptFolder();
  ~ScriptFolder();
  ScriptFolder(const ScriptFolder&) = delete;
  ScriptFolder& operator=(const ScriptFolder&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  // Writes `body` after a "#!/bin/sh" line into `name` (folders created), executable; the path.
  std::filesystem::path write_script(std::string_view name, std::string_view body) const;
  // Writes `bytes` into `name` as a plain file; the path.
  std::filesystem::path write_file(std::string_view name, std::string_view bytes) const;
  // The content of `name`, empty when it does not exist.
  [[nodiscard]] std::string read(std::string_view name) const;

 private:
  std::filesystem::path path_;
};

// True once process `pid` has ended (or no longer exists) within `wait`; works for processes that are
// not our children.
[[nodiscard]] bool process_ends_within(pid_t pid, std::chrono::milliseconds wait);

}  // namespace brimvale::testing
