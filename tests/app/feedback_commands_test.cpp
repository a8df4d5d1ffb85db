// The connection feedback's commands and the network safety check on a whole application whose core is
// the fake, with the probe targets at loopback HTTPS servers signed by a test authority: what the page
// is answered and sent, the refusals that leave the feedback alone, and a re-check through the core's
// mixed port that ends in a verdict which a stop of the core then renews.

#include "app/commands/feedback.h"

#include <chrono>
#include <optional>
#include <unistd.h>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/user_rule_grammar.h"
#include "core/runtime.h"
#include "platform/linux_file_system.h"
#include "records/events.h"
#include "storage/config_mutation.h"
#include "storage/settings_store.h"
#include "support/brief_lock_hold.h"
#include "support/fake_core_harness.h"
#include "support/installed_app_log.h"
#include "support/loopback_probes.h"
#include "support/loopback_server.h"
#include "support/script_folder.h"
#include "support/test_application.h"
#include "support/test_certificates.h"

namespace brimvale::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using brimvale::testing::Answer;
using brimvale::testing::LoopbackServer;
using brimvale::testing::SeenRequest;

json as_json(const IpcValue& value) { return json::parse(value.dump()); }

LoopbackServer::Handler answering(int status) {
  return [status](const SeenRequest&) { return Answer{.status = status}; };
}

class FeedbackCommands : public ::testing::Test {
 protected:
  FeedbackCommands() {
    ApplicationOptions options;
    auto& probes = options.network_safety.probes;
    brimvale::testing::point_probes_at_loopback(probes, google_.port(), cloudflare_.port(), openai_.port(),
                                                certificates_.ca_file());
    probes.request_timeout = 2000ms;
    options.network_safety.retry_pause = 50ms;
    fixture_.emplace(std::move(options));
    (void)scripts_.write_file("control.json", json{{"journal", (scripts_ / "journal.jsonl").string()}}.dump());
    fixture_->host().variables["MIHOMO_BIN"] =
        scripts_.write_script("bin/mihomo", fake_core::fake_core_launcher((scripts_ / "control.json").string())).string();
  }

  ~FeedbackCommands() override {
    (void)core::stop_core_process(fixture_->app().core_runtime(), fixture_->app().core_services());
  }

  // Stores the settings with this mode and a free mixed port, and starts the core on that port.
  void start_core(NetworkMode mode) {
    platform::LinuxFileSystem fs;
    auto settings = storage::load_app_settings(fs, fixture_->data_folder(), &routing::normalize_user_rules);
    ASSERT_TRUE(settings) << settings.error().text;
    settings->network_mode = mode;
    settings->mixed_port = static_cast<std::uint16_t>(fake_core::free_port());
    ASSERT_TRUE(storage::store_app_settings(fs, fixture_->data_folder(), *settings));
    const std::string config = fmt::format("mixed-port: {}\nexternal-controller: 127.0.0.1:{}\nsecret: s\n",
                                           settings->mixed_port, fake_core::free_port());
    auto started = core::start_core(fixture_->app().core_runtime(), fixture_->app().core_services(), config);
    ASSERT_TRUE(started) << started.error().text;
    // The core listens on its mixed port only once it applied its configuration.
    const int mixed = settings->mixed_port;
    ASSERT_TRUE(fake_core::eventually([mixed] {
      const int fd = fake_core::connect_loopback(mixed);
      if (fd >= 0) ::close(fd);
      return fd >= 0;
    }));
  }

  std::vector<json> feedback_events() {
    std::vector<json> payloads;
    for (const auto& [name, payload] : fixture_->page().events()) {
      if (name == events::kConnectionFeedback) payloads.push_back(json::parse(payload.dump()));
    }
    return payloads;
  }

  json error_of(std::string_view command) {
    const CommandReply reply = fixture_->call(command);
    EXPECT_FALSE(reply.has_value()) << command;
    return reply.has_value() ? json() : as_json(reply.error());
  }

  test::InstalledAppLog log_;
  brimvale::testing::TestCertificates certificates_;
  LoopbackServer google_{answering(204), certificates_.server()};
  LoopbackServer cloudflare_{answering(204), certificates_.server()};
  LoopbackServer openai_{answering(401), certificates_.server()};
  brimvale::testing::ScriptFolder scripts_;
  std::optional<test::TestApplication> fixture_;
};

TEST_F(FeedbackCommands, ARecheckIsRefusedWithoutACoreInTunModeAndWhileAChangeHoldsTheLock) {
  const json stopped = error_of("recheck_connection");
  EXPECT_EQ(stopped["code"], "CORE_ERROR");
  EXPECT_EQ(stopped["message"], "Mihomo 运行失败: 代理服务当前未运行");

  start_core(NetworkMode::Tun);
  const std::size_t announced = feedback_events().size();  // the start's own phase
  const json tun = error_of("recheck_connection");
  EXPECT_EQ(tun["code"], "INVALID_INPUT");
  EXPECT_EQ(tun["stage"], "input");
  EXPECT_NE(tun["message"].get<std::string>().find(commands::kTunRecheckText), std::string::npos) << tun.dump();

  {
    // Held past the re-check's whole wait, which the brief hold of a background step would not outlast.
    auto lease = fixture_->app().configuration_mutation_guard().try_lease();
    ASSERT_TRUE(lease.has_value());
    const auto asked = std::chrono::steady_clock::now();
    const json busy = error_of("recheck_connection");
    EXPECT_GE(std::chrono::steady_clock::now() - asked, kConfigMutationWaitLimit);
    EXPECT_EQ(busy["code"], "STATE_CONFLICT");
    EXPECT_EQ(busy["message"], "状态冲突: 配置正在保存或切换，请完成后重试");
  }
  EXPECT_EQ(feedback_events().size(), announced);
  EXPECT_TRUE(log_.failure_lines().empty());
}

TEST_F(FeedbackCommands, ARecheckThroughTheCoreEndsHealthyAndAStopRenewsTheFeedback) {
  start_core(NetworkMode::Manual);
  // Right after the start, a background step it woke may hold the lock for a moment: waited out.
  std::optional<brimvale::testing::BriefLockHold> hold(std::in_place, fixture_->app().configuration_mutation_guard());
  ASSERT_TRUE(hold->held());
  const CommandReply answer = fixture_->call("recheck_connection");
  hold.reset();
  ASSERT_TRUE(answer.has_value()) << answer.error().dump();
  const json started = as_json(*answer);
  EXPECT_EQ(answer->begin().key(), "revision");
  EXPECT_EQ(started["phase"], "enabled");
  EXPECT_EQ(started["health"], "checking");
  EXPECT_EQ(started["mode"], "manual");
  const std::uint64_t operation = started["operation"].get<std::uint64_t>();

  ASSERT_TRUE(fake_core::eventually([&] {
    const auto sent = feedback_events();
    return !sent.empty() && sent.back()["health"] == "healthy";
  }, 10000ms)) << json(feedback_events()).dump();
  const json verdict = feedback_events().back();
  EXPECT_EQ(verdict["operation"], operation);
  ASSERT_EQ(verdict["checks"].size(), 3u);
  EXPECT_EQ(verdict["checks"][0]["target"], "google");
  EXPECT_EQ(google_.requests().size(), 1u);

  const CommandReply read = fixture_->call("connection_feedback");
  ASSERT_TRUE(read.has_value()) << read.error().dump();
  EXPECT_EQ(as_json(*read), verdict);

  ASSERT_TRUE(fixture_->call("stop_mihomo").has_value());
  const json after_stop = as_json(fixture_->call("connection_feedback").value());
  EXPECT_EQ(after_stop["operation"], operation + 1);
  EXPECT_EQ(after_stop["phase"], "idle");
  EXPECT_EQ(after_stop["health"], "unchecked");
}

TEST_F(FeedbackCommands, TheSafetyCheckAnswersItsReportThroughTheMixedPort) {
  start_core(NetworkMode::Manual);
  const std::size_t announced = feedback_events().size();
  const CommandReply answer = fixture_->call("run_network_safety_check");
  ASSERT_TRUE(answer.has_value()) << answer.error().dump();
  const json report = as_json(*answer);
  EXPECT_EQ(report["success"], true);
  EXPECT_TRUE(report["proxyEndpoint"].get<std::string>().starts_with("http://127.0.0.1:"));
  EXPECT_EQ(report["warnings"], json::array());
  EXPECT_EQ(report["checks"][2]["detail"], "HTTP 401：仅证明接口可达，未验证登录或模型请求");
  // The check changes nothing the page follows.
  EXPECT_EQ(feedback_events().size(), announced);
}

}  // namespace
}  // namespace brimvale::app
