/*
 * Lists processes by turning the numeric directory names of /proc into pids and following their
 * exe links, with nothing kept between calls, so a listed process may have ended by the time its
 * pid is used.
 */
#include "platform/process_list.h"

#include <charconv>
#include <string_view>
#include <system_error>

namespace brimvale::platform {
namespace {

// The whole name must be a nonzero decimal number that fits 32 bits: "1234" gives 1234, while
// "self", "12ab", "0" and "4294967296" give nothing.
std::optional<std::uint32_t> pid_of(std::string_view name) {
  std::uint32_t pid = 0;
  const auto [end, failure] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (failure != std::errc() || end != name.data() + name.size() || pid == 0) return std::nullopt;
  return pid;
}

}  // namespace

std::vector<RunningProcess> LinuxProcessList::snapshot() const {
  std::vector<RunningProcess> out;
  std::error_code failure;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", failure)) {
    const auto pid = pid_of(entry.path().filename().native());
    if (!pid) continue;
    // Separate from the directory's error code: an unreadable link leaves the process listed, with
    // an empty path.
    std::error_code unreadable;
    auto executable = std::filesystem::read_symlink(entry.path() / "exe", unreadable);
    out.push_back({.pid = *pid, .executable = unreadable ? std::filesystem::path() : std::move(executable)});
  }
  return out;
}

bool LinuxProcessList::can_query(std::uint32_t pid) const {
  std::error_code failure;
  return std::filesystem::exists(std::filesystem::path("/proc") / std::to_string(pid), failure);
}

ProcessIdentityReply LinuxProcessList::application_user_model_id(std::uint32_t /*pid*/, std::size_t /*capacity*/) const {
  return {.error = kNoPackageIdentityError, .length = 0, .text = {}};
}

ProcessIdentityReply LinuxProcessList::package_family_name(std::uint32_t /*pid*/, std::size_t /*capacity*/) const {
  return {.error = kNoPackageIdentityError, .length = 0, .text = {}};
}

}  // namespace brimvale::platform
