#pragma once
// A home of a window benchmark's own run, removed afterwards, and the application's surroundings in it.

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "support/program_run.h"

namespace brimvale::bench {

struct WindowHome {
  std::filesystem::path path;
  WindowHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "brimvale-window-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path = pattern;
    std::filesystem::create_directories(path / "run");
    std::filesystem::permissions(path / "run", std::filesystem::perms::owner_all);
  }
  ~WindowHome() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  WindowHome(const WindowHome&) = delete;
  WindowHome& operator=(const WindowHome&) = delete;
  [[nodiscard]] brimvale::testing::Environment environment() const {
    brimvale::testing::Environment environment = brimvale::testing::isolated_app_environment(path.string());
    environment.emplace_back("XDG_RUNTIME_DIR", (path / "run").string());
    // No accessibility bus: it would be shared with every other program of this user.
    environment.emplace_back("NO_AT_BRIDGE", "1");
    return environment;
  }
};

}  // namespace brimvale::bench
