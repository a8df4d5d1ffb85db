#pragma once
// A fresh folder under the system's temporary folder for one test, removed with its contents at the
// end, and small helpers to look at what a test left in it.

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

namespace brimvale::test {

class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The whole content of a file; fails the test when it cannot be read.
[[nodiscard]] std::string read_bytes(const std::filesystem::path& path);
// Creates or replaces a file with `bytes` (parents must exist).
void write_bytes(const std::filesystem::path& path, std::string_view bytes);
// The names in a folder, "." and ".." left out.
[[nodiscard]] std::set<std::string> entry_names(const std::filesystem::path& folder);
// The 07777 bits of the entry itself (a link is not followed).
[[nodiscard]] std::uint32_t mode_of(const std::filesystem::path& path);

}  // namespace brimvale::test
