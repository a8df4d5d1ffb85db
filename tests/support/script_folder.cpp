/*
 * Keeps small shell scripts and data files in a temporary folder for tests that need a substitute
 * program. write_script and write_file share one writer and differ in the mode and the "#!/bin/sh"
 * line; failing to create the folder or write a file throws. process_ends_within is independent of
 * the folder and watches a process by its pid.
 */
#include "support/script_folder.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace brimvale::testing {

namespace {

// Written through a close-on-exec descriptor: a writable descriptor leaked into a child forked
// meanwhile would make executing the script fail with "text file busy".
void write_whole(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  std::filesystem::create_directories(path.parent_path());
  // The umask trims this mode and an existing file keeps its old one, so fchmod sets it again at
  // the end; with umask 077, 0755 would otherwise come out as 0700.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("cannot write " + path.string());
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      ::close(fd);
      throw std::runtime_error("cannot write " + path.string());
    }
    // write may take only part of the bytes; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  ::fchmod(fd, mode);
  ::close(fd);
}

}  // namespace

ScriptFolder::ScriptFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "brimvale-scripts-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScriptFolder::~ScriptFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path ScriptFolder::write_script(std::string_view name, std::string_view body) const {
  const std::filesystem::path path = path_ / name;
  write_whole(path, "#!/bin/sh\n" + std::string(body) + "\n", 0755);
  return path;
}

std::filesystem::path ScriptFolder::write_file(std::string_view name, std::string_view bytes) const {
  const std::filesystem::path path = path_ / name;
  write_whole(path, bytes, 0644);
  return path;
}

std::string ScriptFolder::read(std::string_view name) const {
  std::ifstream in(path_ / name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool process_ends_within(pid_t pid, std::chrono::milliseconds wait) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // ESRCH means the process is already gone, which counts as ended; other errors give false.
  if (fd < 0) return errno == ESRCH;
  pollfd polled{fd, POLLIN, 0};
  // A pidfd turns readable when the process ends, even before its parent has reaped it. A timeout
  // gives 0 and so false.
  const int ready = ::poll(&polled, 1, static_cast<int>(wait.count()));
  ::close(fd);
  return ready > 0;
}

}  // namespace brimvale::testing
