#pragma once
// A ProgramFs that reads drive paths as the system the entries are written for does: "C:\Tools\a.exe"
// (or with "\\?\" and forward slashes) is the file root/C/Tools/a.exe of a test's own tree, canonical
// paths come back in the "\\?\C:\..." form, and a drive can be mapped onto a network share whose
// files resolve to "\\server\share\...". Letter case is kept as written: the tree is a Linux one.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/program_fs.h"

namespace brimvale::testing {

class WindowsLikeProgramFs final : public platform::ProgramFs {
 public:
  explicit WindowsLikeProgramFs(std::filesystem::path root) : root_(std::move(root)) {}

  // Files of drive `letter` resolve to `share` ("\\server\share").
  void map_drive_to_share(char letter, std::string share) { shares_[letter] = std::move(share); }

  // Creates the file (with its folders) at a drive path; its content is `bytes`.
  std::filesystem::path make_file(std::string_view drive_path, std::string_view bytes = "") const;
  // Creates the folder (with its parents) at a drive path.
  std::filesystem::path make_folder(std::string_view drive_path) const;
  // The drive path of a file of the tree: the reverse of host_path.
  [[nodiscard]] std::optional<std::string> drive_path_of(const std::filesystem::path& host) const;

  [[nodiscard]] bool exists(std::string_view path) const override;
  [[nodiscard]] bool is_file(std::string_view path) const override;
  [[nodiscard]] bool is_folder(std::string_view path) const override;
  [[nodiscard]] platform::SysResult<std::string> canonical_path(std::string_view path) const override;
  [[nodiscard]] std::filesystem::path host_path(std::string_view path) const override;

 private:
  [[nodiscard]] std::optional<std::filesystem::path> mapped(std::string_view path) const;

  std::filesystem::path root_;
  std::map<char, std::string> shares_;
};

}  // namespace brimvale::testing
