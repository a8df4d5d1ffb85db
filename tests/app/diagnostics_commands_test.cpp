// The diagnostics commands on a whole application: the ports come from its settings, the stage word is
// read strictly, a closing application refuses the single step, and a damaged settings document fails
// both commands with one log line each.

#include "app/commands/diagnostics.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/user_rule_grammar.h"
#include "platform/linux_file_system.h"
#include "storage/settings_store.h"
#include "support/fake_core_harness.h"
#include "support/installed_app_log.h"
#include "support/loopback_server.h"
#include "support/scratch_folder.h"
#include "support/test_application.h"
#include "util/lifecycle_word.h"

namespace brimvale::app {
namespace {

using nlohmann::json;

// Goes through text into plain nlohmann::json, which sorts its keys. The order the command wrote
// is therefore lost here, and a check on order must read the reply itself.
json as_json(const IpcValue& value) { return json::parse(value.dump()); }

// Runs each command against a real application over a scratch data folder. A test changes what the
// commands see by rewriting the stored settings before the call, not by passing ports as
// arguments.
class DiagnosticsCommands : public ::testing::Test {
 protected:
  // Loads the stored settings, changes the two ports and stores them again, so the other fields
  // keep their values. Ports must fit 16 bits because of the casts. A failed ASSERT leaves only
  // this helper; the calling test goes on.
  void point_at(int mixed, int controller) {
    auto settings = storage::load_app_settings(fs_, fixture_.data_folder(), &routing::normalize_user_rules);
    ASSERT_TRUE(settings) << settings.error().text;
    settings->mixed_port = static_cast<std::uint16_t>(mixed);
    settings->controller_port = static_cast<std::uint16_t>(controller);
    ASSERT_TRUE(storage::store_app_settings(fs_, fixture_.data_folder(), *settings));
  }

  // Declared before the application, so it is constructed first and destroyed last.
  test::InstalledAppLog log_;
  platform::LinuxFileSystem fs_;
  test::TestApplication fixture_;
};

TEST_F(DiagnosticsCommands, OneStepChecksThePortOfTheSettings) {
  // The listener has to stay alive until the call returns, since the step connects to its port.
  const testing::LoopbackServer controller([](const testing::SeenRequest&) { return testing::Answer{}; });
  // The mixed port is just a free one, so a success can only come from the controller port.
  point_at(fake_core::free_port(), controller.port());
  const CommandReply answer = fixture_.call("run_connectivity_diagnostic_step", R"({"stage":"controller"})");
  ASSERT_TRUE(answer.has_value()) << answer.error().dump();
  const json result = as_json(*answer);
  EXPECT_EQ(result["stage"], "controller");
  EXPECT_EQ(result["success"], true);
  EXPECT_TRUE(result["latencyMs"].is_number_unsigned());
  EXPECT_EQ(result["detail"], fmt::format("127.0.0.1:{} 可连接", controller.port()));
  // Read from the reply and not from `result`, whose keys are sorted.
  EXPECT_EQ(answer->begin().key(), "stage");
}

TEST_F(DiagnosticsCommands, AStageIsOneOfTheThreeWordsExactly) {
  // Wrong case, a leading blank and a missing stage: the word is neither folded nor trimmed, and
  // it has no default.
  for (const char* args : {R"({"stage":"Controller"})", R"({"stage":" controller"})", R"({})"}) {
    const CommandReply answer = fixture_.call("run_connectivity_diagnostic_step", args);
    ASSERT_FALSE(answer.has_value()) << args;
    // A bad argument is rejected with a plain string, unlike the records with a "code" that the
    // later tests expect.
    EXPECT_TRUE(answer.error().is_string()) << args;
  }
  EXPECT_TRUE(log_.failure_lines().empty());
}

TEST_F(DiagnosticsCommands, AFullRunAnswersThreeResultsInOrderEvenWhenEveryCheckFails) {
  // One port without a listener serves both settings, so each connection attempt is refused.
  const int closed = fake_core::free_port();
  point_at(closed, closed);
  const CommandReply answer = fixture_.call("run_connectivity_diagnostics");
  ASSERT_TRUE(answer.has_value()) << answer.error().dump();
  const json results = as_json(*answer);
  ASSERT_EQ(results.size(), 3u);
  // A failed check has a null latency, not 0. The second literal uses the delimiter j because its
  // text contains )" after 111, which would end a plain raw string.
  EXPECT_EQ(results[0], json::parse(R"({"stage":"local_proxy","success":false,"latencyMs":null,)"
                                    R"j("detail":"Connection refused (os error 111)"})j"));
  EXPECT_EQ(results[1]["stage"], "controller");
  EXPECT_EQ(results[1]["latencyMs"], nullptr);
  EXPECT_EQ(results[2]["stage"], "http_proxy");
  EXPECT_EQ(results[2]["success"], false);
}

TEST_F(DiagnosticsCommands, ADamagedSettingsDocumentFailsBothWithOneLogLineEach) {
  // The closing brace is missing, so the document does not parse.
  test::write_bytes(fixture_.data_folder() / "settings.json", "{\"schemaVersion\":3");
  for (const char* command : {"run_connectivity_diagnostic_step", "run_connectivity_diagnostics"}) {
    // The stage is a valid word, so the step's failure comes from the settings and not from its
    // argument.
    const CommandReply answer = fixture_.call(command, R"({"stage":"local_proxy"})");
    ASSERT_FALSE(answer.has_value()) << command;
    EXPECT_EQ(answer.error()["code"], "IO_ERROR") << command;
  }
  // Both failures have the same code and stage, so they show up as one entry counted twice.
  EXPECT_EQ(log_.failure_lines(), std::vector<std::string>{"操作失败：IO_ERROR（storage） x2"});
}

TEST_F(DiagnosticsCommands, AClosingApplicationRefusesTheSingleStepButNotTheFullRun) {
  const int closed = fake_core::free_port();
  point_at(closed, closed);
  // Only the lifecycle word is moved; the fixture's application is still there to answer the
  // calls.
  ASSERT_TRUE(lifecycle::lifecycle_state_word().apply(lifecycle::Transition::BeginShutdown).has_value());
  const CommandReply step = fixture_.call("run_connectivity_diagnostic_step", R"({"stage":"local_proxy"})");
  ASSERT_FALSE(step.has_value());
  EXPECT_EQ(step.error()["code"], "STATE_CONFLICT");
  EXPECT_EQ(step.error()["message"], "状态冲突: 应用正在结束会话或会话状态已变化，请稍后重试");
  const CommandReply run = fixture_.call("run_connectivity_diagnostics");
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->size(), 3u);
  // The refused step is answered to the caller but leaves no failure line.
  EXPECT_TRUE(log_.failure_lines().empty());
}

}  // namespace
}  // namespace brimvale::app
