/*
 * Answers lookups about the host from the process environment and the /proc/self/exe link, through
 * one shared object that holds no state.
 */
#include "platform/host_environment.h"

#include <cstdlib>
#include <string>
#include <system_error>

namespace brimvale::platform {

namespace {

class SystemHostEnvironment final : public HostEnvironment {
 public:
  [[nodiscard]] std::optional<std::string> variable(std::string_view name) const override {
    // The view need not end in a NUL, so getenv gets a terminated copy.
    const char* value = std::getenv(std::string(name).c_str());
    // A variable set to nothing yields an empty string, not nullopt.
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }

  [[nodiscard]] std::optional<std::filesystem::path> executable_folder() const override {
    std::error_code error;
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || !executable.has_parent_path()) return std::nullopt;
    return executable.parent_path();
  }
};

}  // namespace

const HostEnvironment& system_host_environment() {
  static const SystemHostEnvironment host;
  return host;
}

}  // namespace brimvale::platform
