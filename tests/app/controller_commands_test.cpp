// The commands that ask the core's controller one question, on a whole application whose settings
// name a fake core: what reached the core (paths, queries in their order, the clamped time-out), the
// answers handed to the page unchanged, argument refusals, and failures with their one log line.

#include "app/commands/controller.h"

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/user_rule_grammar.h"
#include "platform/linux_file_system.h"
#include "storage/settings_store.h"
#include "support/fake_core_harness.h"
#include "support/installed_app_log.h"
#include "support/test_application.h"

namespace brimvale::app {
namespace {

using namespace std::chrono_literals;

// Runs a fake core with this configuration, points the application's stored settings at its port
// and secret, and sends commands as the page would. Three things are then compared: the reply, the
// request lines in the core's journal, and the failure lines in the log. The order in
// `start_core()` matters: the core has to know its proxies before the settings name it and a test
// sends its first command. The names here contain a slash, a question mark and spaces on purpose,
// since these must be encoded inside a path.
constexpr const char* kConfig = R"(mixed-port: {mixed}
mode: rule
proxies:
  - {name: "a/b?", type: socks5, server: 127.0.0.1, port: 1}
  - {name: "HK 1", type: socks5, server: 127.0.0.1, port: 2}
proxy-groups:
  - {name: "a/b c", type: select, proxies: ["HK 1", "a/b?"]}
rules:
  - DOMAIN,example.com,a/b c
  - MATCH,DIRECT
)";

// The log is expected to fold equal failures into one line with a count, so tests append " x1", "
// x2" and so on to this text.
constexpr std::string_view kCoreFailureLine = "操作失败：CORE_ERROR（runtime）";

// `log_` comes before `fixture_`, so it is in place before the application is constructed and is
// removed after it.
class ControllerCommands : public ::testing::Test {
 protected:
  // Settings that point at `port` with the fake core's secret.
  void point_at(int port, std::string secret = fake_core::RunningCore::kSecret) {
    // Loaded, changed and stored again, so that settings other than the port and the secret keep
    // their values.
    auto settings = storage::load_app_settings(fs_, fixture_.data_folder(), &routing::normalize_user_rules);
    ASSERT_TRUE(settings) << settings.error().text;
    settings->controller_port = static_cast<std::uint16_t>(port);
    settings->controller_secret = std::move(secret);
    ASSERT_TRUE(storage::store_app_settings(fs_, fixture_.data_folder(), *settings));
  }

  CommandReply call(std::string_view command, std::string_view args = "{}") { return fixture_.call(command, args); }

  // The targets of the controller requests the core saw, skipping the waits for it to be ready.
  std::vector<std::string> targets(const fake_core::RunningCore& core) const {
    std::vector<std::string> found;
    for (const auto& entry : core.journal()) {
      // The two skipped targets are compared whole, so `/proxies/HK%201/delay?...` is still kept
      // although it begins with one of them. An entry comes out as, for example, "GET /rules".
      if (entry["kind"] != "request" || entry["target"] == "/version" || entry["target"] == "/proxies") continue;
      found.push_back(entry["method"].get<std::string>() + " " + entry["target"].get<std::string>());
    }
    return found;
  }

  // A running fake core with the test's configuration, its proxies loaded.
  std::unique_ptr<fake_core::RunningCore> start_core() {
    auto core = std::make_unique<fake_core::RunningCore>(dir_, kConfig);
    EXPECT_GT(core->controller_port(), 0);
    // The controller may answer before the configuration is loaded, so this waits up to ten
    // seconds for the group to appear. `targets()` leaves these polls out, as their number varies.
    EXPECT_TRUE(fake_core::eventually([&] { return core->get_json("/proxies")["proxies"].contains("a/b c"); }, 10s));
    point_at(core->controller_port());
    return core;
  }

  test::InstalledAppLog log_;
  platform::LinuxFileSystem fs_;
  test::TestApplication fixture_;
  fake_core::TempDir dir_;
};

// The time-out is kept between 1000 and 30000: 0 and 999 are raised to 1000, 30001 and 4294967295
// are lowered to 30000, 1200 passes unchanged, and leaving it out gives 5000. A space is written
// as `%20` in the path but as `+` in the query.
TEST_F(ControllerCommands, DelayTestsReachTheCoreWithEncodedNamesAndClampedTimeOuts) {
  const auto core = start_core();
  // The target expected when `url` is left out or null, already encoded as it appears in the
  // query.
  const std::string google = "url=https%3A%2F%2Fwww.gstatic.com%2Fgenerate_204";
  struct Case {
    std::string_view command;
    std::string_view args;
    std::string target;
    // Left empty, it means the command has to succeed.
    std::string_view refusal = {};  // the error's message when the core does not answer 200
  };
  const Case cases[] = {
      {"test_proxy_delay", R"({"proxy":"a/b?","timeoutMs":0})", "GET /proxies/a%2Fb%3F/delay?" + google + "&timeout=1000"},
      {"test_proxy_delay", R"({"proxy":"HK 1"})", "GET /proxies/HK%201/delay?" + google + "&timeout=5000"},
      {"test_proxy_delay", R"({"proxy":"HK 1","timeoutMs":999,"url":null})", "GET /proxies/HK%201/delay?" + google + "&timeout=1000"},
      // An empty target is sent as it is, and the core refuses it.
      {"test_proxy_delay", R"({"proxy":"HK 1","timeoutMs":1000,"url":""})", "GET /proxies/HK%201/delay?url=&timeout=1000",
       "Mihomo 运行失败: Mihomo API HTTP 503"},
      {"test_proxy_delay", R"({"proxy":"HK 1","timeoutMs":30001,"url":"http://127.0.0.1:1/a b"})",
       "GET /proxies/HK%201/delay?url=http%3A%2F%2F127.0.0.1%3A1%2Fa+b&timeout=30000"},
      {"test_proxy_delay", R"({"proxy":"HK 1","timeoutMs":4294967295})", "GET /proxies/HK%201/delay?" + google + "&timeout=30000"},
      {"test_proxy_group", R"({"group":"a/b c","timeoutMs":1200,"expectedStatus":null})",
       "GET /group/a%2Fb%20c/delay?" + google + "&timeout=1200"},
      {"test_proxy_group", R"({"group":"a/b c","expectedStatus":"204"})",
       "GET /group/a%2Fb%20c/delay?" + google + "&timeout=5000&expected=204"},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    const CommandReply reply = call(c.command, c.args);
    // Recorded before the reply is judged, because a request the core refuses has still reached
    // it.
    expected.push_back(c.target);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(reply) << c.args;
      EXPECT_EQ(reply.error()["message"], c.refusal);
      continue;
    }
    ASSERT_TRUE(reply) << c.args << ": " << reply.error().dump();
    // A single proxy answers one number under `delay`, while a group answers an object whose
    // members are not checked further.
    if (c.command == "test_proxy_delay") {
      EXPECT_TRUE((*reply)["delay"].is_number_integer()) << reply->dump();
    } else {
      EXPECT_TRUE(reply->is_object()) << reply->dump();
    }
  }
  // Compares the complete list in order, so a repeated or additional request fails the test too.
  EXPECT_EQ(targets(*core), expected);
  // One of the cases is refused, so the count stands at 1; the successful ones leave no line.
  EXPECT_EQ(log_.failure_lines(), std::vector<std::string>{std::string(kCoreFailureLine) + " x1"});
}

TEST_F(ControllerCommands, RulesAndConnectionsComeBackAsTheCoreSentThem) {
  const auto core = start_core();
  const CommandReply rules = call("get_rules");
  ASSERT_TRUE(rules) << rules.error().dump();
  // Compared as ordered text, so a change in the order of the keys would fail as well. Asking the
  // core directly adds a second `/rules` request to the journal.
  EXPECT_EQ(rules->dump(), nlohmann::ordered_json::parse(core->call("GET", "/rules").body).dump());
  ASSERT_EQ((*rules)["rules"].size(), 2u);
  EXPECT_EQ((*rules)["rules"][0]["payload"], "example.com");

  const CommandReply connections = call("get_connections");
  ASSERT_TRUE(connections) << connections.error().dump();
  // Only the presence of the totals is checked, not their values.
  EXPECT_TRUE(connections->contains("uploadTotal"));
  EXPECT_TRUE(connections->contains("downloadTotal"));

  const CommandReply closed = call("close_connection", R"({"connectionId":"0b6d1c1e-5f43-4a4e-9a3b-2b2f8d5b7c10"})");
  ASSERT_TRUE(closed) << closed.error().dump();
  // Closing a connection has nothing to report, so success is a null answer.
  EXPECT_TRUE(closed->is_null());
  // The test's own read of the rules comes second.
  EXPECT_EQ(targets(*core), (std::vector<std::string>{"GET /rules", "GET /rules", "GET /connections",
                                                      "DELETE /connections/0b6d1c1e-5f43-4a4e-9a3b-2b2f8d5b7c10"}));
}

TEST_F(ControllerCommands, ArgumentsOfTheWrongKindAreRefusedBeforeAnythingIsSent) {
  const auto core = start_core();
  struct Case {
    std::string_view command;
    std::string_view args;
    // Only the start is compared: it shows which argument was refused, and the detail after it is
    // left open.
    std::string_view error_start;
  };
  const Case cases[] = {
      {"test_proxy_delay", R"({"proxy":"HK 1","timeoutMs":-1})", "invalid args `timeoutMs` for command `test_proxy_delay`: "},
      {"test_proxy_delay", R"({"proxy":"HK 1","timeoutMs":4294967296})", "invalid args `timeoutMs` for command `test_proxy_delay`: "},
      {"test_proxy_delay", R"({"proxy":"HK 1","timeoutMs":1.5})", "invalid args `timeoutMs` for command `test_proxy_delay`: "},
      {"test_proxy_delay", R"({"proxy":7})", "invalid args `proxy` for command `test_proxy_delay`: "},
      {"test_proxy_delay", R"({})", "invalid args `proxy` for command `test_proxy_delay`: "},
      {"test_proxy_group", R"({"group":"G","expectedStatus":204})", "invalid args `expectedStatus` for command `test_proxy_group`: "},
      {"close_connection", R"({})", "invalid args `connectionId` for command `close_connection`: "},
  };
  for (const Case& c : cases) {
    const CommandReply reply = call(c.command, c.args);
    ASSERT_FALSE(reply) << c.args;
    // An argument refusal is a plain string, unlike a failure of the core, which is an object with
    // a code and a stage.
    ASSERT_TRUE(reply.error().is_string()) << reply.error().dump();
    EXPECT_TRUE(reply.error().get<std::string>().starts_with(c.error_start)) << reply.error().dump();
  }
  // The core is running and its address is stored, so an empty list means the refusal came before
  // sending and not from a failed connection.
  EXPECT_TRUE(targets(*core).empty());
  EXPECT_TRUE(log_.failure_lines().empty());
}

TEST_F(ControllerCommands, TheCoresRefusalsReachThePageAsCoreErrors) {
  const auto core = start_core();
  // Makes the core answer 404 for this one method and path.
  core->set_control({{"routes", {{{"method", "DELETE"}, {"path", "/connections/unknown-id"}, {"status", 404},
                                  {"body", R"({"message":"Resource not found"})"}}}}});
  const CommandReply closed = call("close_connection", R"({"connectionId":"unknown-id"})");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error()["code"], "CORE_ERROR");
  EXPECT_EQ(closed.error()["stage"], "runtime");
  EXPECT_EQ(closed.error()["retryable"], true);
  EXPECT_EQ(closed.error()["message"], "Mihomo 运行失败: Mihomo API HTTP 404");

  // Stored while the application is running. The 401 that follows shows that the next command
  // already uses the new secret.
  point_at(core->controller_port(), "wrong-secret");
  const CommandReply rules = call("get_rules");
  ASSERT_FALSE(rules);
  EXPECT_EQ(rules.error()["code"], "CORE_ERROR");
  EXPECT_EQ(rules.error()["message"], "Mihomo 运行失败: Mihomo API HTTP 401");
  // The two failures differ in status and command but share code and stage, so they count on the
  // same line.
  EXPECT_EQ(log_.failure_lines(), std::vector<std::string>{std::string(kCoreFailureLine) + " x2"});
}

TEST_F(ControllerCommands, WithTheCoreStoppedEachCommandFailsAndLogsOneLine) {
  // Nothing is expected to listen on a free port, so connecting fails before there is an HTTP
  // status.
  point_at(fake_core::free_port());
  const std::pair<std::string_view, std::string_view> calls[] = {
      {"get_rules", "{}"},
      {"get_connections", "{}"},
      {"test_proxy_delay", R"({"proxy":"HK 1"})"},
      {"test_proxy_group", R"({"group":"G"})"},
      {"close_connection", R"({"connectionId":"x"})"},
  };
  int failures = 0;
  for (const auto& [command, args] : calls) {
    const CommandReply reply = call(command, args);
    ASSERT_FALSE(reply) << command;
    EXPECT_EQ(reply.error()["code"], "CORE_ERROR") << command;
    EXPECT_EQ(reply.error()["stage"], "runtime") << command;
    // Compared only up to the bracket, since the address that follows contains a port that changes
    // from run to run.
    EXPECT_TRUE(reply.error()["message"].get<std::string>().starts_with("Mihomo 运行失败: error sending request for url ("))
        << reply.error().dump();
    ++failures;
    // Checked after each command and not just at the end, so a command that logs twice or not at
    // all is named in the failure.
    EXPECT_EQ(log_.failure_lines(), std::vector<std::string>{fmt::format("{} x{}", kCoreFailureLine, failures)}) << command;
  }
}

}  // namespace
}  // namespace brimvale::app
