#pragma once
// A made-up host: the environment variables and executable folder a test sets, nothing of its own.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/host_environment.h"

namespace brimvale::test {

class FakeHost final : public platform::HostEnvironment {
 public:
  std::map<std::string, std::string, std::less<>> variables;
  std::optional<std::filesystem::path> executable;

  [[nodiscard]] std::optional<std::string> variable(std::string_view name) const override {
    const auto found = variables.find(name);
    if (found == variables.end()) return std::nullopt;
    return found->second;
  }
  [[nodiscard]] std::optional<std::filesystem::path> executable_folder() const override { return executable; }
};

}  // namespace brimvale::test
