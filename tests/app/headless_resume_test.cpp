// The first road through the product as a tool driving brimvale-headless takes it: a pasted profile,
// activated and started on the fake core, and the next run of the application bringing it back.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/linux_file_system.h"
#include "storage/data_folder.h"
#include "storage/settings_store.h"
#include "support/fake_core_harness.h"
#include "support/headless_run.h"
#include "support/scratch_folder.h"
#include "support/script_folder.h"

namespace brimvale::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::string_view kPasted = "proxies: []\nproxy-groups: []\nrules:\n  - MATCH,DIRECT\n";

class HeadlessStartAndResume : public ::testing::Test {
 protected:
  HeadlessStartAndResume() {
    (void)scripts_.write_file("control.json", json{{"journal", journal()}}.dump());
    core_ = scripts_.write_script("bin/mihomo", fake_core::fake_core_launcher((scripts_ / "control.json").string()));
    // The settings' own ports, free on this machine, in place of the defaults another run may hold.
    settings_ = store_settings_on_free_ports(home_.path(), storage::default_app_settings());
  }

  [[nodiscard]] std::filesystem::path data() const { return app_data_folder(home_.path()); }
  [[nodiscard]] std::string journal() const { return (scripts_ / "journal.jsonl").string(); }
  [[nodiscard]] Environment environment() const { return {{"MIHOMO_BIN", core_.string()}}; }

  // Sends one request and waits for its answer line.
  static json ask(HeadlessChild& app, int id, std::string_view command, const json& args = json::object()) {
    app.send(json{{"id", id}, {"command", command}, {"args", args}}.dump());
    const auto line = app.wait_for_line(fmt::format("{{\"id\":{},", id), 60000ms);
    EXPECT_TRUE(line.has_value()) << command << " was not answered";
    return line ? json::parse(*line) : json();
  }

  [[nodiscard]] bool logged(std::string_view message) const {
    for (const StoredLogEntry& entry : read_app_log_file(data() / storage::kAppLogFile)) {
      if (entry.message == message) return true;
    }
    return false;
  }

  // Whether the core with `pid` finished its start-up (configuration applied, signals handled), looking
  // past the first `skip` journal entries (a pid may come back). The controller answers before that,
  // so an accepted start does not mean it yet: wait for it.
  [[nodiscard]] bool came_up(std::uint64_t pid, std::size_t skip = 0) const {
    return fake_core::eventually(
        [&] {
          const auto entries = fake_core::read_journal(journal());
          for (std::size_t i = skip; i < entries.size(); ++i) {
            if (entries[i].value("kind", "") == "running" && entries[i].value("pid", 0ull) == pid) return true;
          }
          return false;
        },
        30000ms);
  }

  // Creates a profile from pasted text, activates it and starts it; the pid of the started core.
  // Request ids run from `first_id`.
  std::uint64_t start_pasted_profile(HeadlessChild& app, std::string_view source = kPasted, int first_id = 1) {
    const json created = ask(app, first_id, "create_inline_profile", {{"displayName", "Pasted"}, {"source", source}});
    EXPECT_TRUE(created.contains("ok")) << created;
    const json activated = ask(app, first_id + 1, "activate_profile", {{"profileId", created["ok"]["profile"]["id"]}});
    EXPECT_TRUE(activated.contains("ok")) << activated;
    const json started = ask(app, first_id + 2, "start_active_profile");
    EXPECT_TRUE(started.contains("ok")) << started;
    EXPECT_EQ(started["ok"]["state"], "running") << started;
    EXPECT_TRUE(started["ok"]["pid"].is_number_unsigned()) << started;
    return started["ok"].value("pid", 0ull);
  }

  test::ScratchFolder home_;
  ScriptFolder scripts_;
  std::filesystem::path core_;
  AppSettings settings_;
};

// The resumption phases the page was sent, in order.
std::vector<std::string> resume_phases(const std::string& out) {
  std::vector<std::string> phases;
  for (const std::string& line : text_lines(out)) {
    if (!line.starts_with(R"({"event":"session-resume-status",)")) continue;
    phases.push_back(json::parse(line)["payload"]["phase"]);
  }
  return phases;
}

TEST_F(HeadlessStartAndResume, APastedProfileStartsAndTheNextRunBringsItBack) {
  {
    HeadlessChild app(home_.path(), {}, environment());
    const std::uint64_t first_pid = start_pasted_profile(app);
    ASSERT_NE(first_pid, 0u);
    EXPECT_EQ(json::parse(test::read_bytes(data() / "state.json"))["desiredRunning"], true);
    // A driver that quits while its core still applies the configuration ends that core's start-up.
    ASSERT_TRUE(came_up(first_pid)) << json(fake_core::read_journal(journal())).dump();
    const ProgramRun first = app.stop();
    ASSERT_EQ(first.exit_code, 0) << first.err;
  }
  EXPECT_TRUE(logged(fmt::format("准备启动：模式=Manual；本地端口={}；控制端口={}", settings_.mixed_port,
                                 settings_.controller_port)));
  EXPECT_TRUE(logged("核心启动验收通过；不代表 Codex 模型请求已验证"));

  const std::size_t first_entries = fake_core::read_journal(journal()).size();
  HeadlessChild again(home_.path(), {}, environment());
  const auto restored = again.wait_for_line(R"({"event":"session-resume-status","payload":{"unexpectedExit":false,"phase":"restored")",
                                            60000ms);
  ASSERT_TRUE(restored.has_value()) << "the last session did not come back";
  const json status = ask(again, 1, "runtime_status");
  EXPECT_EQ(status["ok"]["state"], "running") << status;
  EXPECT_TRUE(came_up(status["ok"].value("pid", 0ull), first_entries)) << json(fake_core::read_journal(journal())).dump();
  const ProgramRun second = again.stop();
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(resume_phases(second.out), (std::vector<std::string>{"pending", "restoring", "restored"}));
}

// Shared templates give groups and providers their keys through anchors and merge keys.
constexpr std::string_view kMergedProfile =
    "proxies:\n"
    "  - {name: own, type: socks5, server: 127.0.0.1, port: 1}\n"
    "proxy-providers:\n"
    "  sub:\n"
    "    <<: &provider-defaults\n"
    "      type: inline\n"
    "      health-check: {enable: true, url: 'http://127.0.0.1:1/probe', interval: 600}\n"
    "    payload:\n"
    "      - {name: fetched, type: socks5, server: 127.0.0.1, port: 2}\n"
    "proxy-groups:\n"
    "  - name: Out\n"
    "    <<: &group-defaults\n"
    "      type: select\n"
    "      proxies: [own, DIRECT]\n"
    "  - {name: Sub, <<: *group-defaults, use: [sub]}\n"
    "rules:\n"
    "  - MATCH,Out\n";

TEST_F(HeadlessStartAndResume, KeysTakenThroughMergeKeysReachTheCore) {
  HeadlessChild app(home_.path(), {}, environment());
  const json inspected = ask(app, 1, "inspect_mihomo_yaml", {{"source", kMergedProfile}});
  EXPECT_EQ(inspected["ok"]["warnings"], json::array()) << inspected;
  EXPECT_EQ(inspected["ok"]["proxyGroupTypes"], json::array({"select"})) << inspected;
  const json refused = ask(app, 2, "inspect_mihomo_yaml", {{"source", "proxy-groups:\n  - {name: G, <<: 5}\n"}});
  EXPECT_NE(refused.dump().find("map merge requires map or sequence of maps as the value"), std::string::npos) << refused;

  const std::uint64_t pid = start_pasted_profile(app, kMergedProfile, 3);
  ASSERT_NE(pid, 0u);
  ASSERT_TRUE(came_up(pid)) << json(fake_core::read_journal(journal())).dump();

  const std::string active = test::read_bytes(data() / "runtime" / "active.yaml");
  EXPECT_EQ(active.find("<<"), std::string::npos) << active;
  for (std::string_view merged : {"health-check:", "url: http://127.0.0.1:1/probe", "use:"})
    EXPECT_NE(active.find(merged), std::string::npos) << merged << "\n" << active;
  const json groups = ask(app, 6, "get_proxies");
  ASSERT_TRUE(groups.contains("ok")) << groups;
  EXPECT_NE(groups.dump().find("\"Sub\""), std::string::npos) << groups;
  const ProgramRun run = app.stop();
  EXPECT_EQ(run.exit_code, 0) << run.err;
}

TEST_F(HeadlessStartAndResume, WithResumptionOffTheNextRunStaysStopped) {
  {
    HeadlessChild app(home_.path(), {}, environment());
    ASSERT_NE(start_pasted_profile(app), 0u);
    const ProgramRun first = app.stop();
    ASSERT_EQ(first.exit_code, 0) << first.err;
  }
  json stored = json::parse(test::read_bytes(data() / "settings.json"));
  stored["restoreLastSession"] = false;
  test::write_bytes(data() / "settings.json", stored.dump(2));
  const std::size_t invocations = fake_core::count_journal(journal(), "invocation");

  HeadlessChild again(home_.path(), {}, environment());
  const json resume = ask(again, 1, "get_session_resume_status");
  EXPECT_EQ(resume["ok"], json::parse(R"({"unexpectedExit":false,"phase":"idle","message":"自动恢复已关闭，应用打开后保持停止。"})"))
      << resume;
  const json status = ask(again, 2, "runtime_status");
  EXPECT_EQ(status["ok"]["state"], "stopped") << status;
  EXPECT_TRUE(status["ok"]["pid"].is_null()) << status;
  const ProgramRun second = again.stop();
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(resume_phases(second.out), (std::vector<std::string>{"idle"}));
  EXPECT_EQ(fake_core::count_journal(journal(), "invocation"), invocations) << "no core was started";
}

// A FIFO nobody writes, left at the runtime configuration's name: reads refuse it naming the file, the
// start puts a file in its place, and the stop and the end of input behave as ever.
TEST_F(HeadlessStartAndResume, ANamedPipeAtTheRuntimeConfigurationNeitherHangsTheStartNorTheQuit) {
  HeadlessChild app(home_.path(), {}, environment());
  const json created = ask(app, 1, "create_inline_profile", {{"displayName", "Pasted"}, {"source", kPasted}});
  ASSERT_TRUE(created.contains("ok")) << created;
  const json profile = {{"profileId", created["ok"]["profile"]["id"]}};
  ASSERT_TRUE(ask(app, 2, "activate_profile", profile).contains("ok"));
  const auto active = data() / storage::kRuntimeFolder / storage::kActiveConfigFile;
  std::filesystem::remove(active);
  ASSERT_EQ(::mkfifo(active.c_str(), 0600), 0);

  const json refused = ask(app, 3, "activate_profile", profile);
  ASSERT_TRUE(refused.contains("err")) << refused;
  EXPECT_NE(refused["err"]["message"].get<std::string>().find("active.yaml: 不是普通文件"), std::string::npos) << refused;

  const json started = ask(app, 4, "start_active_profile");
  EXPECT_EQ(started["ok"]["state"], "running") << started;
  EXPECT_TRUE(std::filesystem::is_regular_file(active));
  EXPECT_TRUE(came_up(started["ok"].value("pid", 0ull))) << json(fake_core::read_journal(journal())).dump();
  const json stopped = ask(app, 5, "stop_mihomo");
  EXPECT_EQ(stopped["ok"]["state"], "stopped") << stopped;
  const ProgramRun run = app.stop();
  EXPECT_EQ(run.exit_code, 0) << run.err;
}

}  // namespace
}  // namespace brimvale::testing
