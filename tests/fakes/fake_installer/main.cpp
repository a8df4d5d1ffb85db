// A stand-in for the update installer: records how it was started (its arguments, the folder it
// runs from and that folder's mode, its open descriptors and their targets, whether it leads a
// session of its own) into the file named by BRIMVALE_FAKE_INSTALLER_RECORD, then ends with code 0.
// The record appears at once, complete (written aside, then renamed).

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string link_target(const std::string& path) {
  char buffer[PATH_MAX];
  const ssize_t length = ::readlink(path.c_str(), buffer, sizeof buffer);
  return length < 0 ? std::string("?") : std::string(buffer, static_cast<std::size_t>(length));
}

}  // namespace

int main(int argc, char** argv) {
  const char* record = std::getenv("BRIMVALE_FAKE_INSTALLER_RECORD");
  if (record == nullptr) return 2;
  std::string text;
  for (int i = 0; i < argc; ++i) text += "arg=" + std::string(argv[i]) + "\n";
  const std::string self = link_target("/proc/self/exe");
  const std::string folder = self.substr(0, self.rfind('/'));
  struct stat folder_stat {};
  struct stat self_stat {};
  if (::stat(folder.c_str(), &folder_stat) != 0 || ::stat(self.c_str(), &self_stat) != 0) return 3;
  char mode[32];
  std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(folder_stat.st_mode & 07777));
  text += "folder=" + folder + "\nfolder_mode=" + mode + "\n";
  std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(self_stat.st_mode & 07777));
  text += "file_mode=" + std::string(mode) + "\n";
  text += std::string("own_session=") + (::getsid(0) == ::getpid() ? "yes" : "no") + "\n";
  // Listed before anything else of ours is opened, apart from the listing's own descriptor.
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return 4;
  const int listing = ::dirfd(fds);
  while (const dirent* entry = ::readdir(fds)) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || std::stoi(name) == listing) continue;
    text += "fd=" + name + " " + link_target("/proc/self/fd/" + name) + "\n";
  }
  ::closedir(fds);
  const std::string aside = std::string(record) + ".part";
  FILE* out = std::fopen(aside.c_str(), "w");
  if (out == nullptr) return 5;
  std::fputs(text.c_str(), out);
  if (std::fclose(out) != 0 || std::rename(aside.c_str(), record) != 0) return 6;
  return 0;
}
