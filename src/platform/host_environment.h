#pragma once
// What the application reads of the host it runs on: environment variables and where its own
// executable lies. Code that searches the host takes this interface, so tests give it a made-up host
// instead of changing their own environment.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brimvale::platform {

class HostEnvironment {
 public:
  virtual ~HostEnvironment() = default;
  // The variable's value as bytes; empty when it is not set.
  [[nodiscard]] virtual std::optional<std::string> variable(std::string_view name) const = 0;
  // The folder holding the running executable; empty when it cannot be told.
  [[nodiscard]] virtual std::optional<std::filesystem::path> executable_folder() const = 0;
};

// The real host: this process's environment and /proc/self/exe.
[[nodiscard]] const HostEnvironment& system_host_environment();

}  // namespace brimvale::platform
