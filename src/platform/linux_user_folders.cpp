/*
 * Finds the user's base folders, trying the environment first. The data and config lookups share
 * base_folder, which asks for the home folder only when its own variable is unusable. A home that
 * neither HOME nor the password database can give becomes an error, and TRY passes it on to the
 * caller.
 */
#include "platform/linux_user_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <vector>

namespace brimvale::platform {
namespace {

// The XDG rule: a variable that is unset, empty or not absolute is ignored.
std::optional<std::filesystem::path> absolute_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path path(value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

std::optional<std::filesystem::path> home_from_password_database() {
  // sysconf gives -1 when the system names no limit; the buffer then gets 16384 bytes.
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry is reported as return value 0 with found left null, so both tests are
  // needed.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  // pw_dir points into buffer; the path takes its own copy before the buffer is freed.
  std::filesystem::path home(found->pw_dir);
  if (!home.is_absolute()) return std::nullopt;
  return home;
}

Result<std::filesystem::path> home_folder() {
  auto home = absolute_variable("HOME");
  if (!home) home = home_from_password_database();
  if (!home) return fail(AppError::io(std::string(kUnknownHomeText)));
  return *home;
}

Result<std::filesystem::path> base_folder(const char* variable, const std::filesystem::path& below_home) {
  if (auto folder = absolute_variable(variable)) return *folder;
  // With HOME=/home/u and no usable XDG_CONFIG_HOME, ".config" gives /home/u/.config.
  return TRY(home_folder()) / below_home;
}

}  // namespace

Result<std::filesystem::path> LinuxUserFolders::data_home() {
  return base_folder("XDG_DATA_HOME", std::filesystem::path(".local") / "share");
}

Result<std::filesystem::path> LinuxUserFolders::config_home() { return base_folder("XDG_CONFIG_HOME", ".config"); }

Result<std::filesystem::path> LinuxUserFolders::home() { return home_folder(); }

}  // namespace brimvale::platform
