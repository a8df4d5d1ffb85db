/*
 * Makes a temporary folder for a test and removes it again, with helpers that read, write and
 * inspect entries. Trouble is reported as a non-fatal test failure, after which the reading
 * helpers return an empty or zero value.
 */
#include "support/scratch_folder.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include <gtest/gtest.h>

namespace brimvale::test {
namespace {

// Tests may leave folders without owner rights; give them back so the folder can be removed.
void restore_owner_rights(const std::filesystem::path& root) {
  std::error_code ignored;
  // The root comes first because the iterator below must be able to open it. Bits are only added:
  // 0000 becomes 0700 and 0444 becomes 0744.
  std::filesystem::permissions(root, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
  for (auto it = std::filesystem::recursive_directory_iterator(root, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // permissions() follows links, so a link could otherwise change the mode of something outside
    // the folder.
    if (it->is_symlink(ignored)) continue;
    // The iterator enters a folder only on the next increment, so the rights are back before it is
    // opened.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 ignored);
  }
}

}  // namespace

ScratchFolder::ScratchFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "brimvale-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  path_ = pattern;
}

ScratchFolder::~ScratchFolder() {
  restore_owner_rights(path_);
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return std::move(bytes).str();
}

void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

std::set<std::string> entry_names(const std::filesystem::path& folder) {
  std::set<std::string> names;
  // A folder that cannot be opened gives an end iterator, so the loop is skipped and the error is
  // reported after it.
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    names.insert(entry.path().filename().string());
  }
  if (error) ADD_FAILURE() << "cannot list " << folder << ": " << error.message();
  return names;
}

std::uint32_t mode_of(const std::filesystem::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    ADD_FAILURE() << "cannot stat " << path;
    return 0;
  }
  // The mask drops the file type and keeps the special bits: 0100644 gives 0644.
  return st.st_mode & 07777;
}

}  // namespace brimvale::test
