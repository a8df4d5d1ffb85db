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

// The desktop program checks the release sources a few seconds after its start, and it has no test
// server to map them to: the home's settings turn the automatic checks off first, through the driver.
// The language is chosen there too (English unless another is given), so the window shows the
// application itself, translated from the catalogs the page carries, rather than the first-run
// language form of a new home.
inline void prepare_window_home(const brimvale::testing::Environment& environment, const std::string& language = "en") {
  (void)brimvale::testing::run_program(brimvale::testing::ProgramLaunch{
      .path = brimvale::testing::build_path("brimvale-headless"),
      .input = R"({"id":1,"command":"save_update_preferences","args":{"source":"hk","autoCheck":false,)"
               R"("autoDownload":false}})"
               "\n"
               R"({"id":2,"command":"set_app_locale","args":{"preference":")" +
               language + R"("}})"
               "\n",
      .out = brimvale::testing::Stream::Discarded,
      .err = brimvale::testing::Stream::Discarded,
      .environment = environment});
}

}  // namespace brimvale::bench
