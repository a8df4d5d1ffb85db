#pragma once
// Runs build/brimvale-headless on a home folder of its own and reads what it left behind: its shell
// journal, its application log and its data folder. A run either takes its whole input at once
// (`run_headless`) or stays open for a conversation (`HeadlessChild`).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/recording_shell.h"
#include "platform/user_folders.h"
#include "support/program_run.h"

namespace brimvale {
struct AppSettings;
}

namespace brimvale::testing {

// The two lines a driver's quit writes first: the lifecycle's closing phase, then the shutdown's new,
// idle connection-feedback operation.
inline constexpr const char* kClosingEvent = R"({"event":"app-lifecycle","payload":{"generation":1,"phase":"closing"}})";
inline constexpr const char* kQuitFeedbackEvent = R"({"event":"connection-feedback","payload":{"revision":1,"operation":1,"phase":"idle","mode":"manual","health":"unchecked","retrying":false,"elapsedMs":0,"issue":null,"checks":[]}})";

// The user folders of isolated_app_environment(home), for a test that works on the same files.
class HomeFolders final : public platform::UserFolders {
 public:
  explicit HomeFolders(std::filesystem::path home) : home_(std::move(home)) {}
  Result<std::filesystem::path> data_home() override { return home_ / "data"; }
  Result<std::filesystem::path> config_home() override { return home_ / "config"; }
  Result<std::filesystem::path> home() override { return home_; }

 private:
  std::filesystem::path home_;
};

// The application's data folder under `home` (the environment of isolated_app_environment).
[[nodiscard]] std::filesystem::path app_data_folder(const std::filesystem::path& home);

// The application's registry store under `home`, where the driver keeps the login item and the
// Internet Settings.
[[nodiscard]] std::filesystem::path app_registry_store(const std::filesystem::path& home);

// Stores `settings` in the data folder under `home` with the core's mixed and controller ports moved to
// ports free on this machine, so a driver started there never meets another run's; what was stored.
AppSettings store_settings_on_free_ports(const std::filesystem::path& home, AppSettings settings);

// The driver's option that journals every shell call into `journal`.
[[nodiscard]] std::string record_shell_calls_option(const std::filesystem::path& journal);

// isolated_app_environment(home) with `overrides` put in place of the variables of the same name.
[[nodiscard]] Environment headless_environment(const std::filesystem::path& home, const Environment& overrides = {});

// One run fed `input` at once; the end of the input quits as the tray's quit does.
[[nodiscard]] ProgramRun run_headless(const std::filesystem::path& home, const std::string& input,
                                      const std::vector<std::string>& arguments = {},
                                      const Environment& overrides = {});

// `out` without the traffic samples, which come at the machine's own pace while the display is on.
[[nodiscard]] std::string without_traffic_samples(std::string_view out);

// The lines of `text`, without their line feeds.
[[nodiscard]] std::vector<std::string> text_lines(std::string_view text);

// The calls a journal holds, in order; none when it does not exist.
[[nodiscard]] std::vector<app::ShellCall> read_shell_journal(const std::filesystem::path& journal);

// One entry of "app-log-v1.json" as stored.
struct StoredLogEntry {
  std::int64_t timestamp = 0;
  int level = 0;
  int source = 0;
  std::string message;
  std::uint32_t count = 0;
};

// The entries of the log file, oldest first; fails the test when it cannot be read.
[[nodiscard]] std::vector<StoredLogEntry> read_app_log_file(const std::filesystem::path& file);

// The driver kept running with its input open until the test ends it.
class HeadlessChild {
 public:
  // With `wrapper` (a program's path and its arguments), the driver is started through it: its path
  // and `arguments` follow the wrapper's, and the wrapper must end by executing them in its place.
  HeadlessChild(const std::filesystem::path& home, const std::vector<std::string>& arguments,
                const Environment& overrides = {}, const std::vector<std::string>& wrapper = {});

  [[nodiscard]] pid_t pid() const { return program_.pid(); }

  // Writes `line` and a line feed to its input.
  void send(std::string_view line) { program_.send_line(line); }

  // The first whole output line not returned before that starts with `prefix`, read for at most
  // `limit`; none when it did not come.
  [[nodiscard]] std::optional<std::string> wait_for_line(std::string_view prefix, std::chrono::milliseconds limit);

  // Reads what it wrote within `limit` without waiting for a line: a child whose pipes nobody reads
  // stops at its next write once they are full.
  void collect_output(std::chrono::milliseconds limit) { program_.collect(limit); }

  // Ends it with `signal`, or by closing its input when 0; everything it wrote, from the start.
  ProgramRun stop(int signal = 0);

 private:
  RunningProgram program_;
  std::string seen_;  // the lines read so far, each with its line feed
};

// The driver's option that moves the start's own update check an hour on, past any test's run. The
// check holds the update operation for a moment even when automatic checks are off, and a test's update
// command that came then would be refused; its notice would also land among a test's lines.
inline constexpr std::string_view kStartUpdateCheckPastTheRun = "--update-first-check-ms=3600000";

// A conversation with the driver: one request at a time, each answered before the next goes.
class HeadlessConversation {
 public:
  HeadlessConversation(const std::filesystem::path& home, const std::vector<std::string>& arguments = {},
                       const Environment& overrides = {},
                       std::chrono::milliseconds answer_limit = std::chrono::seconds(60))
      : child_(home, arguments, overrides), answer_limit_(answer_limit) {}

  // The driver's answer to `command`, "ok" or "err" with its value; null `args` sends none at all. An
  // empty object, and a failed test, when no answer came within the limit.
  nlohmann::json ask(std::string_view command, const nlohmann::json& args = nlohmann::json::object());
  // Sends `command` without waiting for its answer, for one the driver may never give.
  void send(std::string_view command, const nlohmann::json& args = nlohmann::json::object());
  ProgramRun stop(int signal = 0) { return child_.stop(signal); }

 private:
  HeadlessChild child_;
  std::chrono::milliseconds answer_limit_;
  int last_id_ = 0;
};

}  // namespace brimvale::testing
