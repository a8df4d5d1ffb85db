#pragma once
// The application as a tool driving brimvale-headless sees it in AI mode, with the fake core (a
// launcher that hands it the test's control file) as both the user's core and the private benchmark
// core; the targets the nodes are tested against lie on loopback, where nothing answers (the core
// alone is asked). The profile of three nodes in supported regions, a start of the core that lets
// its connection re-check end, the requests, the benchmark runs and folders, a held
// configuration-change lock, and the application log.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <cerrno>
#include <signal.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/linux_file_system.h"
#include "platform/process.h"
#include "storage/data_folder.h"
#include "storage/settings_store.h"
#include "support/fake_core_harness.h"
#include "support/headless_run.h"
#include "support/scratch_folder.h"
#include "support/script_folder.h"

namespace brimvale::testing {

using namespace std::chrono_literals;
using nlohmann::json;

inline constexpr std::string_view kChatgptProbe = "http://127.0.0.1:9/robots.txt";
inline constexpr std::string_view kOpenAiApiProbe = "http://127.0.0.1:9/v1/models";

inline constexpr std::string_view kThreeNodes =
    "proxies:\n"
    "  - {name: \"🇺🇸 美国 01\", type: socks5, server: 127.0.0.1, port: 1}\n"
    "  - {name: \"🇯🇵 日本 02\", type: socks5, server: 127.0.0.2, port: 2}\n"
    "  - {name: \"🇸🇬 新加坡 03\", type: socks5, server: 127.0.0.3, port: 3}\n"
    "proxy-groups:\n"
    "  - {name: Out, type: select, proxies: [\"🇺🇸 美国 01\", \"🇯🇵 日本 02\", \"🇸🇬 新加坡 03\"]}\n"
    "rules:\n  - MATCH,Out\n";

// A node that answers each delay test only after `wait`.
inline json slow_nodes(std::chrono::milliseconds wait) {
  const json script = {{"result", "ok"}, {"delay", 40}, {"waitMs", wait.count()}};
  return {{"🇺🇸 美国 01", script}, {"🇯🇵 日本 02", script}, {"🇸🇬 新加坡 03", script}};
}

inline bool process_gone(std::uint64_t pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

class AiHeadless : public ::testing::Test {
 protected:
  AiHeadless() {
    set_control(json::object());
    core_ = scripts_.write_script("bin/mihomo", fake_core::fake_core_launcher((scripts_ / "control.json").string()));
    std::filesystem::create_directories(data());
    settings_ = storage::default_app_settings();
    settings_.mixed_port = static_cast<std::uint16_t>(fake_core::free_port());
    settings_.controller_port = static_cast<std::uint16_t>(fake_core::free_port());
    settings_.proxy_mode = ProxyMode::Ai;
    platform::LinuxFileSystem fs;
    EXPECT_TRUE(storage::store_app_settings(fs, data(), settings_));
  }

  // Replaces the control file whole (renamed over the old one), the journal always in it.
  void set_control(json control) const {
    control["journal"] = journal();
    (void)scripts_.write_file("control.next.json", control.dump());
    std::filesystem::rename(scripts_ / "control.next.json", scripts_ / "control.json");
  }

  [[nodiscard]] std::filesystem::path data() const { return app_data_folder(home_.path()); }
  [[nodiscard]] std::string journal() const { return (scripts_ / "journal.jsonl").string(); }

  // The driver on this home with the fake core, the AI checks' targets on loopback, `options`, and
  // the variables of `session` in its environment.
  std::unique_ptr<HeadlessChild> launch(std::vector<std::string> options = {}, Environment session = {}) {
    last_id_ = 0;
    options.push_back("--chatgpt-probe-url=" + std::string(kChatgptProbe));
    options.push_back("--openai-api-probe-url=" + std::string(kOpenAiApiProbe));
    session.emplace_back("MIHOMO_BIN", core_.string());
    return std::make_unique<HeadlessChild>(home_.path(), options, session);
  }

  json ask(HeadlessChild& app, std::string_view command, const json& args = json::object()) {
    const int id = ++last_id_;
    app.send(json{{"id", id}, {"command", command}, {"args", args}}.dump());
    const auto line = app.wait_for_line(fmt::format("{{\"id\":{},", id), 60000ms);
    EXPECT_TRUE(line.has_value()) << command << " was not answered";
    return line ? json::parse(*line) : json();
  }

  // Asks again while the answer is the process-creation gate's refusal as busy, as a user told to
  // retry does: a core the background task starts holds the gate for the time its spawn takes, which
  // on a loaded machine can outlast the wait of a spawn beside it.
  json ask_past_busy_gate(HeadlessChild& app, std::string_view command, const json& args) {
    const auto give_up = std::chrono::steady_clock::now() + 60000ms;
    for (;;) {
      json answer = ask(app, command, args);
      const bool busy = answer.contains("err") && answer["err"].value("message", "").ends_with(platform::kGateBusy);
      if (!busy || std::chrono::steady_clock::now() > give_up) return answer;
      std::this_thread::sleep_for(100ms);
    }
  }

  // Pastes the profile and makes it the active one; its id.
  std::string paste_and_activate(HeadlessChild& app, std::string_view source = kThreeNodes) {
    const json created = ask(app, "create_inline_profile", {{"displayName", "Pasted"}, {"source", source}});
    EXPECT_TRUE(created.contains("ok")) << created;
    const std::string id = created["ok"]["profile"].value("id", "");
    EXPECT_TRUE(ask(app, "activate_profile", {{"profileId", id}}).contains("ok"));
    return id;
  }

  // Starts the active profile and waits for the connection re-check the start leaves running: it takes
  // the configuration-change lock to compare its verdict with the configuration, so until it has ended
  // it is a holder the test's next change can meet at any moment.
  void start_core(HeadlessChild& app) {
    const json started = ask(app, "start_active_profile");
    ASSERT_EQ(started["ok"]["state"], "running") << started;
    json feedback;
    const bool rechecked = fake_core::eventually(
        [&] {
          feedback = ask(app, "connection_feedback")["ok"];
          return feedback.is_object() && feedback.value("health", "checking") != "checking";
        },
        60000ms);
    ASSERT_TRUE(rechecked) << feedback;
  }

  // The snapshot once the task no longer runs.
  json finished_task(HeadlessChild& app) {
    json task;
    const bool ended = fake_core::eventually(
        [&] {
          task = ask(app, "get_openai_policy_task")["ok"];
          return task.is_object() && task.value("running", true) == false;
        },
        120000ms);
    EXPECT_TRUE(ended) << task;
    return task;
  }

  // Starts a generation for `profile` and waits for its benchmark core's first delay test: that core's
  // invocation in the journal, the only benchmark core so far.
  std::optional<json> benchmark_under_way(HeadlessChild& app, const std::string& profile) {
    const json started = ask(app, "start_openai_policy_generation", {{"profileId", profile}});
    if (!started.contains("ok")) {
      ADD_FAILURE() << "the generation did not start: " << started;
      return std::nullopt;
    }
    if (!fake_core::wait_for_journal(journal(), "delay", 1, 60000ms)) {
      ADD_FAILURE() << "no delay test reached a core";
      return std::nullopt;
    }
    const std::vector<json> runs = benchmark_runs();
    if (runs.size() != 1U) {
      ADD_FAILURE() << runs.size() << " benchmark cores run";
      return std::nullopt;
    }
    return runs[0];
  }

  // The benchmark core of `run` has ended and its folder is gone.
  void expect_benchmark_gone(const json& run) const {
    const std::uint64_t pid = run["pid"];
    EXPECT_TRUE(fake_core::eventually([&] { return process_gone(pid); }, 10000ms)) << "benchmark core " << pid;
    EXPECT_EQ(benchmark_folders(), std::vector<std::string>{});
  }

  // The benchmark core runs: `-d F -f F/benchmark.yaml` without `-t`.
  [[nodiscard]] std::vector<json> benchmark_runs() const {
    std::vector<json> runs;
    for (const json& entry : fake_core::read_journal(journal())) {
      if (entry.value("kind", "") != "invocation") continue;
      const json& argv = entry["argv"];
      if (argv.size() == 5 && argv[1] == "-d" && argv[3] == "-f" &&
          argv[4].get<std::string>().ends_with("/benchmark.yaml")) {
        runs.push_back(entry);
      }
    }
    return runs;
  }

  [[nodiscard]] std::vector<std::string> benchmark_folders() const {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(data() / "benchmarks", ignored)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  // A rules save holds the configuration-change lock while its configuration test waits for a file.
  void hold_lock(HeadlessChild& app) {
    set_control({{"test", {{"untilFile", (scripts_ / "release-test").string()}, {"delayMs", 60000}}}});
    const std::size_t skip = fake_core::read_journal(journal()).size();
    app.send(json{{"id", kHolderId}, {"command", "save_user_rules"}, {"args",
                   {{"rules",
                     {{{"id", ""},
                       {"enabled", true},
                       {"rule", fmt::format("DOMAIN-SUFFIX,hold{}.example,DIRECT", rules_revision_)},
                       {"note", ""}}}},
                    {"expectedRevision", rules_revision_}}}}
                 .dump());
    const bool testing = fake_core::eventually(
        [&] {
          const std::vector<json> entries = fake_core::read_journal(journal());
          for (std::size_t i = skip; i < entries.size(); ++i) {
            if (entries[i].value("kind", "") == "invocation" &&
                entries[i]["argv"].dump().find("user-rules-validation-") != std::string::npos) {
              return true;
            }
          }
          return false;
        },
        30000ms);
    ASSERT_TRUE(testing) << "the rules save never reached its configuration test: "
                         << app.wait_for_line(fmt::format("{{\"id\":{},", kHolderId), 1000ms).value_or("");
  }
  void release_lock(HeadlessChild& app) {
    (void)scripts_.write_file("release-test", "");
    const auto answer = app.wait_for_line(fmt::format("{{\"id\":{},", kHolderId), 60000ms);
    ASSERT_TRUE(answer.has_value());
    ASSERT_TRUE(json::parse(*answer).contains("ok")) << *answer;
    ++rules_revision_;
    std::filesystem::remove(scripts_ / "release-test");
    set_control(json::object());
  }

  [[nodiscard]] std::size_t log_count(std::string_view message) const {
    std::size_t count = 0;
    for (const StoredLogEntry& entry : read_app_log_file(data() / storage::kAppLogFile)) {
      if (entry.message == message) ++count;
    }
    return count;
  }

  test::ScratchFolder home_;
  ScriptFolder scripts_;
  AppSettings settings_;  // as stored before the first start
  std::filesystem::path core_;
  int last_id_ = 0;
  static constexpr int kHolderId = 900;
  int rules_revision_ = 0;
};

}  // namespace brimvale::testing
