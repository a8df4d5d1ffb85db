// build/brimvale on a display of its own: the window `main` after the setup, its size and minimum,
// a second start handing over, a close without a tray host ending the session with state.json clean,
// and the dialog of a start whose setup fails.

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/x_display.h"
#include "support/headless_run.h"
#include "support/program_run.h"
#include "support/scratch_folder.h"
#include "support/build_paths.h"

namespace brimvale::testing {
namespace {

// Every wait ends well inside the test's time limit, so a fault fails the test instead of hanging it.
constexpr std::chrono::seconds kWindowShows{40};
constexpr std::chrono::seconds kWindowChanges{15};
constexpr std::chrono::seconds kProgramEnds{20};

std::optional<nlohmann::json> read_state(const std::filesystem::path& data) {
  std::ifstream file(data / "state.json");
  if (!file) return std::nullopt;
  std::stringstream text;
  text << file.rdbuf();
  return nlohmann::json::parse(text.str(), nullptr, false);
}

struct DesktopRun {
  test::ScratchFolder home;
  Xvfb display;
  SessionBus bus;
  Environment environment;
  std::filesystem::path data;

  DesktopRun() {
    environment = isolated_app_environment(home.path().string());
    environment.emplace_back("DISPLAY", display.name());
    environment.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus.address());
    // No accessibility bus: starting one on a loaded machine can outlast the test.
    environment.emplace_back("NO_AT_BRIDGE", "1");
    // The desktop's own libraries keep caches for the life of the process; our code is still checked.
    environment.emplace_back("LSAN_OPTIONS", "suppressions=" + std::string(brimvale::test::source_dir()) +
                                                 "/tests/shell/desktop-libraries.supp:print_suppressions=0");
    std::filesystem::create_directories(home.path() / "run");
    std::filesystem::permissions(home.path() / "run", std::filesystem::perms::owner_all);
    environment.emplace_back("XDG_RUNTIME_DIR", (home.path() / "run").string());
    data = app_data_folder(home.path());
  }

  // A start that has to end by itself (a second instance, a start without a display).
  [[nodiscard]] ProgramRun run_to_end(const ProgramLaunch& launch) const {
    RunningProgram program(launch);
    return program.finish(kProgramEnds);
  }

  [[nodiscard]] ProgramLaunch launch() const {
    return ProgramLaunch{.path = build_path("brimvale"), .environment = environment};
  }
};

TEST(DesktopWindow, AppearsAfterTheSetupComesForwardForASecondStartAndWithoutATrayHostACloseQuits) {
  DesktopRun run;
  RunningProgram app(run.launch());
  XProbe x(run.display.name());

  std::optional<::Window> window;
  std::optional<nlohmann::json> state_when_shown;
  ASSERT_TRUE(eventually([&] {
    window = x.find("Brimvale", "brimvale");
    if (!window || !x.viewable(*window)) return false;
    state_when_shown = read_state(run.data);
    return true;
  }, kWindowShows));
  // The setup had already marked the session as running when the window first showed.
  ASSERT_TRUE(state_when_shown.has_value());
  EXPECT_EQ((*state_when_shown)["cleanShutdown"], false);

  const WindowGeometry size = x.geometry(*window);
  EXPECT_EQ(size.width, 1180);
  EXPECT_EQ(size.height, 780);
  const auto minimum = x.min_size(*window);
  ASSERT_TRUE(minimum.has_value());
  EXPECT_EQ(minimum->width, 900);
  EXPECT_EQ(minimum->height, 640);

  // Long enough for the page to render its first answers; the picture is for a person to look at.
  ::sleep(3);
  x.screenshot(*window, artifact_folder() / "desktop-window.png");

  const ProgramRun second = run.run_to_end(run.launch());
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_TRUE(eventually([&] { return x.viewable(*window) && x.focused(*window); }, kWindowChanges));

  // No tray host runs on this session bus: a hidden window could not come back, so closing quits.
  x.request_close(*window);
  const ProgramRun ended = app.finish(kProgramEnds);
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  const auto state = read_state(run.data);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ((*state)["cleanShutdown"], true);
}

// The libraries of the window's process, as /proc lists its mappings.
std::string mapped_files(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::stringstream text;
  text << maps.rdbuf();
  return text.str();
}

// The page is drawn by the web process and handed to the window without GL: the window's own process
// never loads a GL driver (Mesa's are under dri/, the software one with LLVM), and the page shows.
TEST(DesktopWindow, ThePageShowsWhileTheWindowsOwnProcessLoadsNoGlDriver) {
  DesktopRun run;
  RunningProgram app(run.launch());
  XProbe x(run.display.name());
  std::optional<::Window> window;
  ASSERT_TRUE(eventually([&] { return (window = x.find("Brimvale", "brimvale")) && x.viewable(*window); }, kWindowShows));
  // The first-run form on its background, with its text and button: far more than a blank window's one colour.
  EXPECT_TRUE(eventually([&] { return x.colour_count(*window) > 16; }, kWindowChanges))
      << "the window shows " << x.colour_count(*window) << " colours";

  const std::string maps = mapped_files(app.pid());
  EXPECT_EQ(maps.find("/dri/"), std::string::npos) << maps;
  EXPECT_EQ(maps.find("libLLVM"), std::string::npos) << maps;

  ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
  const ProgramRun ended = app.finish(kProgramEnds);
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
}

TEST(DesktopWindow, WithoutADisplayTheStartEndsWithOneLine) {
  DesktopRun run;
  ProgramLaunch launch = run.launch();
  for (auto& [name, value] : launch.environment)
    if (name == "DISPLAY") value = ":65000";
  launch.environment.emplace_back("WAYLAND_DISPLAY", "");
  const ProgramRun ended = run.run_to_end(launch);
  EXPECT_EQ(ended.exit_code, 101);
  EXPECT_EQ(ended.err, "brimvale: desktop: cannot open the display\n");
}

// `launch` inside a user and network namespace of its own (`unshare -rn`): the display's socket is a
// file, which the namespace still reaches, and nothing else of the machine's network is. None where
// the system refuses the namespace.
std::optional<ProgramLaunch> without_network(const ProgramLaunch& launch) {
  if (run_program({.path = "/usr/bin/unshare", .argv = {"unshare", "-rn", "true"}}).exit_code != 0) return std::nullopt;
  ProgramLaunch inside = launch;
  inside.argv = {"unshare", "-rn", launch.path};
  inside.path = "/usr/bin/unshare";
  return inside;
}

// Started from a desktop, a start that fails in its setup would end without a word the user sees: it
// says why in a dialog that names the damaged file, and once that is closed it ends as before, with
// exit 101, its one line and the file as it was. The headless driver on the same file shows nothing.
TEST(DesktopWindow, ADamagedSettingsFileIsShownInADialogAndTheStartEndsWith101OnceItIsClosed) {
  DesktopRun run;
  ASSERT_EQ(run_headless(run.home.path(), "").exit_code, 0);  // the first start's settings
  const std::filesystem::path settings = run.data / "settings.json";
  const std::string damaged = "{\"schemaVersion\": 3,";
  test::write_bytes(settings, damaged);
  const auto launch = without_network(run.launch());
  if (!launch) GTEST_SKIP() << "this system refuses a network namespace (unshare -rn failed)";

  RunningProgram app(*launch);
  XProbe x(run.display.name());
  std::optional<::Window> dialog;
  ASSERT_TRUE(eventually([&] {
    return (dialog = x.find("Brimvale could not start", "brimvale")) && x.viewable(*dialog);
  }, kWindowShows));
  // The message is for a person to look at: the title, the reader's text and the file's path.
  ::sleep(1);
  x.screenshot(*dialog, artifact_folder() / "start-failure-dialog.png");
  x.request_close(*dialog);
  const ProgramRun ended = app.finish(kProgramEnds);
  EXPECT_EQ(ended.exit_code, 101);
  const ProgramRun headless = run_headless(run.home.path(), "", {}, {{"DISPLAY", run.display.name()}});
  EXPECT_EQ(headless.exit_code, 101);
  EXPECT_TRUE(ended.err.starts_with("Failed to setup app: 文件操作失败: settings.json: ")) << ended.err;
  EXPECT_EQ(ended.err, headless.err);
  EXPECT_EQ(std::ranges::count(ended.err, '\n'), 1);
  EXPECT_FALSE(x.find("Brimvale could not start", "brimvale").has_value());
  EXPECT_EQ(test::read_bytes(settings), damaged);
}

}  // namespace
}  // namespace brimvale::testing
