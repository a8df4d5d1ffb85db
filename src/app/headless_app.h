#pragma once
// The application without a window: the real application object on a recording shell, driven by the
// line protocol of headless_session.h. The end of the input quits as the tray's "quit" does, once the
// requests read before it are answered (within a bound); SIGTERM ends the session; a second start on
// the same data folder is handed to the running one.

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "ai/openai_probe.h"
#include "ai/openai_stability.h"
#include "app/line_output.h"
#include "platform/file_system.h"
#include "update/release.h"
#include "update/release_check.h"
#include "update/transport.h"

namespace brimvale::app {

// Runs until the input ends or the session ends; the exit code. `arguments` excludes the program path.
// With `shell_journal`, every call the application makes of its shell is appended to that file as a
// JSON line, for tests that look at windows and the tray. With `serve_page`, the embedded page is
// served to a browser as well (page_server.h): once the setup is done the first line on `out` is
// {"page": URL}, and the page's calls and events ride beside the lines.
// At the end of the input, the requests still running get `reply_wait` to answer before the quit and as
// long again after it; each one still running then is answered with kCancelledAtQuitText.
inline constexpr std::chrono::milliseconds kPendingReplyWait{15000};
// The update download's durations: its time budget over every route, and the stall limit and back-off
// unit of its attempts; the product's own unless a test shortens them. `first_check`, when given,
// replaces the wait before the start's automatic check (tests of other update commands move it past
// their run, so that it never holds the update operation when their commands take it).
struct UpdateDownloadPace {
  std::chrono::milliseconds budget = std::chrono::duration_cast<std::chrono::milliseconds>(update::kDownloadTimeout);
  update::TransportPolicy durations = {};
  std::optional<std::chrono::milliseconds> first_check = std::nullopt;
};

// The AI exit checks' targets and the stability loop's pace (tests point the targets at loopback and
// quicken the pace).
struct HeadlessAiChecks {
  ai::ProbeTargets probe_targets = {};
  ai::CycleCadence stability_cadence = {};
};

// `release_network` is where every release transfer goes and whom it trusts. `file_system` is the one
// handed to the application's stores, the machine's when none is given.
[[nodiscard]] int run_headless_application(std::span<const std::string_view> arguments, int input_fd, LineSink& out,
                                           std::optional<std::filesystem::path> shell_journal, bool serve_page = false,
                                           std::chrono::milliseconds reply_wait = kPendingReplyWait,
                                           update::ReleaseNetwork release_network = {},
                                           UpdateDownloadPace download_pace = {}, HeadlessAiChecks ai_checks = {},
                                           platform::FileSystem* file_system = nullptr);

}  // namespace brimvale::app
