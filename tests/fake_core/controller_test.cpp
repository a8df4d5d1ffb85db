// The REST controller against a running fake core: auth, shapes, selection, delay tests, reloads,
// rules, connections, providers, scripted routes and the journal of what reached it.

#include "fixtures.h"
#include "support/fake_core_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace brimvale::fake_core {
namespace {

constexpr const char* kUnauthorized = "{\"message\":\"Unauthorized\"}\n";

void expect_answer(const Reply& reply, int status, const std::string& body) {
  EXPECT_EQ(reply.status, status);
  EXPECT_EQ(reply.body, body);
}

class FakeCoreController : public testing::Test {
 protected:
  void start(nlohmann::json control = nlohmann::json::object()) {
    core_ = std::make_unique<RunningCore>(dir_, kSmallConfig, std::move(control));
    ASSERT_GT(core_->controller_port(), 0) << core_->child().out() << core_->child().err();
  }

  TempDir dir_;
  std::unique_ptr<RunningCore> core_;
};

TEST_F(FakeCoreController, EveryRouteNeedsTheExactBearer) {
  start();
  const std::vector<std::pair<std::string, std::string>> refused[] = {
      {}, {{"Authorization", "Bearer wrong"}}, {{"Authorization", "bearer test-secret"}},
      {{"Authorization", "Bearer  test-secret"}}, {{"Authorization", "test-secret"}}};
  for (const auto& headers : refused) {
    for (const char* target : {"/", "/version", "/proxies", "/configs"}) {
      Reply reply = raw_http(core_->controller_port(), "GET", target, "", headers);
      EXPECT_EQ(reply.status, 401) << target;
      EXPECT_EQ(reply.body, kUnauthorized);
      EXPECT_EQ(reply.headers["content-type"], "application/json");
    }
  }
  expect_answer(core_->call("GET", "/version"), 200, "{\"meta\":true,\"version\":\"v1.19.2\"}\n");
}

TEST(FakeCoreControllerOpen, EmptySecretMeansNoAuth) {
  TempDir dir;
  dir.write("control.json", "{\"journal\":\"" + dir.file("journal.jsonl") + "\"}");
  const std::string config = dir.write("config.yaml", "external-controller: 127.0.0.1:0\n");
  Child child({fake_core_path(), "-d", dir.path(), "-f", config}, dir.path(),
              {.env = {{"FAKE_MIHOMO_CONTROL", dir.file("control.json")}}});
  const int port = wait_for_controller_port(dir.file("journal.jsonl"));
  ASSERT_GT(port, 0);
  EXPECT_EQ(raw_http(port, "GET", "/").body, "{\"hello\":\"mihomo\"}\n");
}

TEST_F(FakeCoreController, ProxiesListEveryEntryInByteOrderWithItsKindsFields) {
  start();
  const Reply reply = core_->call("GET", "/proxies");
  ASSERT_EQ(reply.status, 200);
  EXPECT_TRUE(reply.body.ends_with("}\n"));
  const auto ordered = nlohmann::ordered_json::parse(reply.body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : ordered["proxies"].items()) keys.push_back(key);
  const std::vector<std::string> expected_keys = {"Auto",   "Backup", "Balance", "COMPATIBLE", "DIRECT",      "GLOBAL", "HK 1",
                                                  "JP/2",   "PASS",   "Proxy",   "REJECT",     "REJECT-DROP", "🇺🇸 US"};
  EXPECT_EQ(keys, expected_keys);

  const auto proxies = nlohmann::json::parse(reply.body)["proxies"];
  EXPECT_EQ(proxies["GLOBAL"]["all"],
            nlohmann::json({"DIRECT", "REJECT", "HK 1", "JP/2", "🇺🇸 US", "Proxy", "Auto", "Backup", "Balance"}));
  EXPECT_EQ(proxies["GLOBAL"]["now"], "DIRECT");
  EXPECT_EQ(proxies["Proxy"]["now"], "Auto");
  EXPECT_EQ(proxies["🇺🇸 US"]["type"], "Trojan");
  EXPECT_EQ(proxies["🇺🇸 US"]["udp"], true);
  EXPECT_EQ(proxies["HK 1"]["history"], nlohmann::json::array());
  EXPECT_EQ(proxies["HK 1"]["alive"], true);

  struct Shape {
    const char* name;
    const char* type;
    std::vector<const char*> present;
    std::vector<const char*> absent;
  };
  const Shape shapes[] = {
      {"HK 1", "Shadowsocks", {"id", "extra", "udp", "xudp", "tfo", "dialer-proxy"}, {"now", "all"}},
      {"DIRECT", "Direct", {"id"}, {"now"}},
      {"Proxy", "Selector", {"now", "all", "hidden", "icon"}, {"id", "testUrl", "fixed"}},
      {"Auto", "URLTest", {"now", "all", "testUrl", "expectedStatus", "fixed"}, {"id"}},
      {"Backup", "Fallback", {"now", "fixed", "testUrl"}, {"id"}},
      {"Balance", "LoadBalance", {"all", "testUrl", "expectedStatus"}, {"now", "id", "fixed"}},
  };
  for (const auto& shape : shapes) {
    const auto& entry = proxies[shape.name];
    EXPECT_EQ(entry["type"], shape.type) << shape.name;
    for (const char* key : shape.present) EXPECT_TRUE(entry.contains(key)) << shape.name << " lacks " << key;
    for (const char* key : shape.absent) EXPECT_FALSE(entry.contains(key)) << shape.name << " has " << key;
  }
  EXPECT_EQ(proxies["Auto"]["testUrl"], "http://check.test/204");
  EXPECT_EQ(proxies["Balance"]["testUrl"], "https://www.gstatic.com/generate_204");
}

TEST_F(FakeCoreController, NamesArePercentDecodedSegments) {
  start();
  const std::pair<const char*, const char*> cases[] = {
      {"/proxies/JP%2F2", "JP/2"},
      {"/proxies/HK%201", "HK 1"},
      {"/proxies/%F0%9F%87%BA%F0%9F%87%B8%20US", "🇺🇸 US"},
      {"/group/Proxy", "Proxy"},
  };
  for (const auto& [target, name] : cases) EXPECT_EQ(core_->get_json(target)["name"], name) << target;
  expect_answer(core_->call("GET", "/proxies/JP/2"), 404, "404 page not found\n");
  expect_answer(core_->call("GET", "/proxies/nope"), 404, "{\"message\":\"Resource not found\"}\n");
  EXPECT_EQ(core_->call("GET", "/group/HK%201").status, 404);
  EXPECT_EQ(core_->call("POST", "/proxies").status, 405);
}

TEST_F(FakeCoreController, SelectionAnswersLikeTheCore) {
  start();
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    int status;
    const char* answer;
  };
  const Case cases[] = {
      {"PUT", "/proxies/Proxy", R"({"name":"JP/2"})", 204, ""},
      {"PUT", "/proxies/Proxy", R"({"name":"Backup"})", 400, "{\"message\":\"Selector update error: proxy not exist\"}\n"},
      {"PUT", "/proxies/Proxy", "not json", 400, "{\"message\":\"Body invalid\"}\n"},
      {"PUT", "/proxies/HK%201", R"({"name":"HK 1"})", 400, "{\"message\":\"Must be a Selector\"}\n"},
      {"PUT", "/proxies/Balance", R"({"name":"HK 1"})", 400, "{\"message\":\"Must be a Selector\"}\n"},
      {"PUT", "/proxies/Missing", R"({"name":"HK 1"})", 404, "{\"message\":\"Resource not found\"}\n"},
      {"PUT", "/proxies/Auto", R"({"name":"JP/2"})", 204, ""},
      {"DELETE", "/proxies/Proxy", "", 400, "{\"message\":\"Body invalid\"}\n"},
  };
  for (const auto& c : cases) {
    const Reply reply = core_->call(c.method, c.target, c.body);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target << " " << c.body;
    EXPECT_EQ(reply.body, c.answer) << c.target;
  }
  EXPECT_EQ(core_->get_json("/proxies/Proxy")["now"], "JP/2");
  EXPECT_EQ(core_->get_json("/proxies/Auto")["fixed"], "JP/2");
  EXPECT_EQ(core_->get_json("/proxies/Auto")["now"], "JP/2");
  EXPECT_EQ(core_->call("DELETE", "/proxies/Auto").status, 204);
  EXPECT_EQ(core_->get_json("/proxies/Auto")["fixed"], "");
}

TEST_F(FakeCoreController, SingleDelayTestFollowsTheScript) {
  start({{"nodes",
          {{"HK 1", {{"delay", 120}}},
           {"JP/2", {{"result", "timeout"}}},
           {"🇺🇸 US", {{"result", "error"}, {"urls", {{"http://slow.test/", {{"result", "ok"}, {"delay", 900}}}}}}}}}});
  struct Case {
    const char* target;
    int status;
    const char* answer;
    long min_ms;
  };
  const Case cases[] = {
      {"/proxies/HK%201/delay?url=http%3A%2F%2Fa.test%2F&timeout=1000", 200, "{\"delay\":120}\n", 120},
      {"/proxies/JP%2F2/delay?url=http://a.test/&timeout=300", 504, "{\"message\":\"Timeout\"}\n", 300},
      {"/proxies/%F0%9F%87%BA%F0%9F%87%B8%20US/delay?url=http://a.test/&timeout=300", 503,
       "{\"message\":\"An error occurred in the delay test\"}\n", 0},
      {"/proxies/%F0%9F%87%BA%F0%9F%87%B8%20US/delay?url=http://slow.test/&timeout=400", 504, "{\"message\":\"Timeout\"}\n", 400},
      {"/proxies/Proxy/delay?url=http://a.test/&timeout=1000", 200, "{\"delay\":120}\n", 120},  // through Auto to HK 1
      {"/proxies/DIRECT/delay?url=http://a.test/&timeout=1000", 200, "{\"delay\":10}\n", 0},  // unscripted default
      {"/proxies/HK%201/delay?url=ftp://a.test/&timeout=1000", 503, "{\"message\":\"An error occurred in the delay test\"}\n", 0},
      {"/proxies/HK%201/delay?url=http://a.test/", 400, "{\"message\":\"Body invalid\"}\n", 0},
      {"/proxies/HK%201/delay?url=http://a.test/&timeout=40000", 400, "{\"message\":\"Body invalid\"}\n", 0},
      {"/proxies/HK%201/delay?url=http://a.test/&timeout=1000&expected=2x", 400, "{\"message\":\"Body invalid\"}\n", 0},
      {"/proxies/Nope/delay?url=http://a.test/&timeout=1000", 404, "{\"message\":\"Resource not found\"}\n", 0},
  };
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    const Reply reply = core_->call("GET", c.target);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(reply.status, c.status) << c.target;
    EXPECT_EQ(reply.body, c.answer) << c.target;
    EXPECT_GE(took, c.min_ms) << c.target;
  }
  const auto jp = core_->get_json("/proxies/JP%2F2");
  EXPECT_EQ(jp["alive"], false);
  ASSERT_EQ(jp["history"].size(), 1u);
  EXPECT_EQ(jp["history"][0]["delay"], 0);
  EXPECT_EQ(jp["extra"]["http://a.test/"]["alive"], false);
  // Requests refused before testing leave no history; the failed ftp test does.
  const auto hk = core_->get_json("/proxies/HK%201");
  EXPECT_EQ(hk["alive"], false);
  ASSERT_EQ(hk["history"].size(), 2u);
  EXPECT_EQ(hk["history"][0]["delay"], 120);
  EXPECT_EQ(hk["history"][1]["delay"], 0);
  EXPECT_EQ(core_->get_json("/proxies/Proxy")["history"][0]["delay"], 120);
}

TEST_F(FakeCoreController, StatusOutsideExpectedStillAnswersTheDelay) {
  start({{"nodes", {{"HK 1", {{"delay", 30}, {"status", 200}}}}}});
  expect_answer(core_->call("GET", "/proxies/HK%201/delay?url=http://a.test/&timeout=1000&expected=204"), 200, "{\"delay\":30}\n");
  const auto hk = core_->get_json("/proxies/HK%201");
  EXPECT_EQ(hk["alive"], true);
  EXPECT_EQ(hk["extra"]["http://a.test/"]["alive"], false);
  EXPECT_EQ(hk["extra"]["http://a.test/"]["history"][0]["delay"], 0);
}

TEST_F(FakeCoreController, GroupDelayListsOnlyMembersThatAnswered) {
  start({{"nodes", {{"HK 1", {{"delay", 40}}}, {"JP/2", {{"result", "timeout"}}}}}});
  ASSERT_EQ(core_->call("PUT", "/proxies/Auto", R"({"name":"JP/2"})").status, 204);
  const Reply reply = core_->call("GET", "/group/Auto/delay?url=http://ignored.test/&timeout=300");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(nlohmann::json::parse(reply.body), nlohmann::json({{"HK 1", 40}}));
  const auto automatic = core_->get_json("/proxies/Auto");
  EXPECT_EQ(automatic["fixed"], "");  // a group test unfixes
  EXPECT_EQ(automatic["now"], "HK 1");
  // URLTest measures its own URL, not the query's.
  EXPECT_TRUE(core_->get_json("/proxies/HK%201")["extra"].contains("http://check.test/204"));

  core_->set_control({{"nodes", {{"HK 1", {{"result", "error"}}}, {"JP/2", {{"result", "timeout"}}}}}});
  expect_answer(core_->call("GET", "/group/Balance/delay?url=http://a.test/&timeout=200"), 504, "{\"message\":\"get delay: all proxies timeout\"}\n");
  EXPECT_EQ(core_->call("GET", "/group/HK%201/delay?url=http://a.test/&timeout=200").status, 404);
  EXPECT_EQ(core_->call("GET", "/group/Balance/delay?url=http://a.test/&timeout=x").status, 400);
}

TEST_F(FakeCoreController, FallbackPicksTheFirstLiveMember) {
  start({{"nodes", {{"JP/2", {{"result", "error"}}}}}});
  EXPECT_EQ(core_->get_json("/proxies/Backup")["now"], "JP/2");
  (void)core_->call("GET", "/proxies/JP%2F2/delay?url=https://www.gstatic.com/generate_204&timeout=500");
  EXPECT_EQ(core_->get_json("/proxies/Backup")["now"], "HK 1");
  // Fixing a dead member tests it at once; found dead, the fix is dropped.
  EXPECT_EQ(core_->call("PUT", "/proxies/Backup", R"({"name":"JP/2"})").status, 204);
  const auto backup = core_->get_json("/proxies/Backup");
  EXPECT_EQ(backup["now"], "HK 1");
  EXPECT_EQ(backup["fixed"], "");
}

TEST_F(FakeCoreController, PutConfigsReloadsFromPathOrPayload) {
  start();
  ASSERT_EQ(core_->call("PUT", "/proxies/Proxy", R"({"name":"HK 1"})").status, 204);
  const std::string second = dir_.write("second.yaml", kSecondConfig);
  struct Case {
    nlohmann::json body;
    int status;
    std::string answer;
  };
  const Case failures[] = {
      {{{"path", "second.yaml"}}, 400, "{\"message\":\"path is not a absolute path\"}\n"},
      {{{"path", dir_.file("none.yaml")}}, 400, "{\"message\":\"stat " + dir_.file("none.yaml") + ": no such file or directory\"}\n"},
      {{{"path", ""}, {"payload", "rules:\n  - MATCH\n"}}, 400, "{\"message\":\"rules[0] [MATCH] error: format invalid\"}\n"},
  };
  for (const auto& c : failures) {
    const Reply reply = core_->call("PUT", "/configs?force=true", c.body.dump());
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(reply.body, c.answer);
  }
  EXPECT_EQ(core_->call("PUT", "/configs", "").body, "{\"message\":\"Body invalid\"}\n");
  EXPECT_TRUE(core_->get_json("/proxies")["proxies"].contains("HK 1"));  // failures changed nothing

  EXPECT_EQ(core_->call("PUT", "/configs", nlohmann::json{{"path", second}}.dump()).status, 204);
  auto proxies = core_->get_json("/proxies")["proxies"];
  EXPECT_TRUE(proxies.contains("SG 9"));
  EXPECT_FALSE(proxies.contains("HK 1"));
  EXPECT_EQ(core_->get_json("/configs")["mode"], "global");
  // Without force the ports stay as they were.
  EXPECT_EQ(core_->get_json("/configs")["mixed-port"], core_->mixed_port());

  // The client's way: the text travels in "payload" with an empty path; stored selections come back.
  const std::string first = read_file(core_->config_path());
  EXPECT_EQ(core_->call("PUT", "/configs?force=true", nlohmann::json{{"path", ""}, {"payload", first}}.dump()).status, 204);
  EXPECT_EQ(core_->get_json("/proxies/Proxy")["now"], "HK 1");
  EXPECT_EQ(core_->get_json("/configs")["mode"], "rule");
}

TEST_F(FakeCoreController, PatchConfigsChangesTheModeAndRejectsBadWords) {
  start();
  EXPECT_EQ(core_->call("PATCH", "/configs", R"({"mode":"Global"})").status, 204);
  EXPECT_EQ(core_->get_json("/configs")["mode"], "global");
  for (const char* body : {R"({"mode":"warp"})", R"({"mode":3})", "[", R"({"tun":{"enable":"yes"}})"}) {
    const Reply reply = core_->call("PATCH", "/configs", body);
    EXPECT_EQ(reply.status, 400) << body;
    EXPECT_EQ(reply.body, "{\"message\":\"Body invalid\"}\n");
  }
  EXPECT_EQ(core_->get_json("/configs")["mode"], "global");
  EXPECT_EQ(core_->call("PATCH", "/configs", R"({"unknown-key":1,"mode":"direct"})").status, 204);
  const auto configs = core_->get_json("/configs");
  EXPECT_EQ(configs["mode"], "direct");
  EXPECT_EQ(configs["log-level"], "info");
  EXPECT_EQ(configs["tun"]["enable"], false);
  EXPECT_FALSE(configs.contains("secret"));
  EXPECT_FALSE(configs.contains("external-controller"));
}

TEST_F(FakeCoreController, RulesAreListedInConfigOrderWithApiTypes) {
  start();
  const auto rules = core_->get_json("/rules");
  EXPECT_EQ(rules, nlohmann::json::parse(R"({"rules":[
    {"type":"DomainSuffix","payload":"example.com","proxy":"Proxy","size":-1},
    {"type":"IPCIDR","payload":"10.0.0.0/8","proxy":"DIRECT","size":-1},
    {"type":"Match","payload":"","proxy":"Proxy","size":-1}]})"));
}

TEST_F(FakeCoreController, ScriptedConnectionsAreListedUntilClosed) {
  const nlohmann::json record = {{"id", "5a1c7c1e-0000-4000-8000-000000000001"},
                                 {"metadata", {{"host", "example.com"}, {"network", "tcp"}, {"type", "HTTPS"}}},
                                 {"upload", 1},
                                 {"download", 2},
                                 {"start", "2025-02-08T10:00:00Z"},
                                 {"chains", {"HK 1", "Proxy"}},
                                 {"rule", "Match"},
                                 {"rulePayload", ""}};
  start({{"connections", {record}}});
  auto snapshot = core_->get_json("/connections");
  ASSERT_EQ(snapshot["connections"].size(), 1u);
  EXPECT_EQ(snapshot["connections"][0], record);
  EXPECT_EQ(snapshot["memory"], 0);
  EXPECT_EQ(core_->call("DELETE", "/connections/not-a-known-id").status, 204);
  EXPECT_EQ(core_->call("DELETE", "/connections/" + record["id"].get<std::string>()).status, 204);
  EXPECT_TRUE(core_->get_json("/connections")["connections"].is_null());
}

TEST_F(FakeCoreController, ProvidersHoldDefaultAndOnePerListingGroup) {
  start(nlohmann::json::parse(
      R"({"providers":{"Proxy":{"subscriptionInfo":{"Upload":1,"Download":2,"Total":3,"Expire":4}}}})"));
  const auto providers = core_->get_json("/providers/proxies")["providers"];
  for (const char* name : {"default", "Proxy", "Auto", "Backup", "Balance"}) {
    ASSERT_TRUE(providers.contains(name)) << name;
    EXPECT_EQ(providers[name]["vehicleType"], "Compatible");
    EXPECT_EQ(providers[name]["updatedAt"], "0001-01-01T00:00:00Z");
  }
  EXPECT_EQ(providers["default"]["proxies"].size(), 9u);
  EXPECT_EQ(providers["Auto"]["proxies"][1]["name"], "JP/2");
  EXPECT_EQ(providers["Proxy"]["subscriptionInfo"]["Total"], 3);
  EXPECT_EQ(core_->call("GET", "/providers/proxies/none").status, 404);
}

TEST_F(FakeCoreController, ScriptedRoutesForceStallOrSlowAnAnswer) {
  start({{"routes",
          {{{"method", "GET"}, {"path", "/configs"}, {"status", 500}, {"body", "{\"message\":\"boom\"}"}},
           {{"path", "/proxies/JP/2"}, {"stallMs", 300}},
           {{"method", "GET"}, {"path", "/rules"}, {"delayMs", 300}}}}});
  expect_answer(core_->call("GET", "/configs"), 500, "{\"message\":\"boom\"}");
  EXPECT_EQ(core_->call("PATCH", "/configs", R"({"mode":"global"})").status, 204);  // other methods untouched

  const auto started = std::chrono::steady_clock::now();
  const Reply stalled = core_->call("GET", "/proxies/JP%2F2");
  EXPECT_EQ(stalled.status, 0);  // the connection closed without an answer
  const Reply slow = core_->call("GET", "/rules");
  EXPECT_EQ(slow.status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 600ms);

  core_->set_control(nlohmann::json::object());  // read again on the next request
  EXPECT_EQ(core_->call("GET", "/configs").status, 200);

  core_->set_control({{"routes", {{{"path", "/version"}, {"status", 503}, {"times", 2}}}}});
  const int statuses[] = {core_->call("GET", "/version").status, core_->call("GET", "/version").status,
                          core_->call("GET", "/version").status};
  EXPECT_EQ(std::vector<int>(std::begin(statuses), std::end(statuses)), (std::vector<int>{503, 503, 200}));
}

TEST_F(FakeCoreController, JournalRecordsInvocationAndRawRequests) {
  start();
  ASSERT_EQ(core_->call("PUT", "/proxies/Proxy?x=%2F", R"({"name":"JP/2"})").status, 204);
  const auto journal = core_->journal();
  ASSERT_FALSE(journal.empty());
  EXPECT_EQ(journal[0]["kind"], "invocation");
  EXPECT_EQ(journal[0]["argv"], nlohmann::json({fake_core_path(), "-d", dir_.path(), "-f", core_->config_path()}));
  const auto request = std::find_if(journal.begin(), journal.end(), [](const nlohmann::json& e) { return e["kind"] == "request"; });
  ASSERT_NE(request, journal.end());
  EXPECT_EQ((*request)["method"], "PUT");
  EXPECT_EQ((*request)["target"], "/proxies/Proxy?x=%2F");
  EXPECT_EQ((*request)["body"], R"({"name":"JP/2"})");
  EXPECT_TRUE(std::find((*request)["headers"].begin(), (*request)["headers"].end(),
                        nlohmann::json({"Authorization", "Bearer test-secret"})) != (*request)["headers"].end());
  EXPECT_GT((*request)["pid"].get<long>(), 0);
}

TEST_F(FakeCoreController, ConcurrentRequestsEachLeaveOneWholeJournalLine) {
  start({{"nodes", {{"HK 1", {{"delay", 50}}}}}});
  std::vector<std::thread> clients;
  for (int i = 0; i < 16; ++i)
    clients.emplace_back([&] { (void)core_->call("GET", "/proxies/HK%201/delay?url=http://a.test/&timeout=1000"); });
  for (auto& c : clients) c.join();
  const auto journal = core_->journal();  // every line parses, or read_journal throws
  EXPECT_EQ(std::count_if(journal.begin(), journal.end(), [](const nlohmann::json& e) { return e["kind"] == "request"; }), 16);
  EXPECT_EQ(core_->get_json("/proxies/HK%201")["history"].size(), 10u);  // only the last ten are kept
}

}  // namespace
}  // namespace brimvale::fake_core

namespace brimvale::fake_core {
namespace {

constexpr const char* kTunConfig = R"(ipv6: true
tun:
  enable: true
  stack: System
  device: Brimvale
  inet6-address: ["fdfe:dcba:9876::1/126"]
)";

TEST(FakeCoreConfigs, TunIsReportedAsConfiguredUnlessScriptedToFail) {
  struct Case {
    nlohmann::json control;
    bool enabled;
  };
  const Case cases[] = {{nlohmann::json::object(), true}, {{{"tun", {{"fail", true}}}}, false}};
  for (const auto& c : cases) {
    TempDir dir;
    RunningCore core(dir, kTunConfig, c.control);
    ASSERT_GT(core.controller_port(), 0);
    const auto tun = core.get_json("/configs")["tun"];
    EXPECT_EQ(tun["enable"], c.enabled) << c.control;
    EXPECT_EQ(tun["device"], "Brimvale");
    EXPECT_EQ(tun["stack"], "System");
    EXPECT_EQ(tun["inet6-address"], nlohmann::json({"fdfe:dcba:9876::1/126"}));
    EXPECT_EQ(core.child().out().find("Start TUN listening error") != std::string::npos, !c.enabled);
  }
}

TEST(FakeCoreConfigs, InlineProviderProxiesJoinGroupsButNotGlobal) {
  TempDir dir;
  RunningCore core(dir, R"(proxies:
  - {name: own, type: socks5, server: 127.0.0.1, port: 1}
proxy-providers:
  sub:
    type: inline
    payload:
      - {name: "from sub", type: socks5, server: 127.0.0.1, port: 2}
proxy-groups:
  - {name: G, type: select, proxies: [own], use: [sub]}
)");
  ASSERT_GT(core.controller_port(), 0);
  const auto proxies = core.get_json("/proxies")["proxies"];
  EXPECT_EQ(proxies["G"]["all"], nlohmann::json({"own", "from sub"}));
  EXPECT_EQ(proxies["GLOBAL"]["all"], nlohmann::json({"DIRECT", "REJECT", "own", "G"}));
  EXPECT_TRUE(proxies.contains("from sub"));
  const auto providers = core.get_json("/providers/proxies")["providers"];
  EXPECT_EQ(providers["sub"]["vehicleType"], "Inline");
  EXPECT_EQ(providers["sub"]["proxies"][0]["name"], "from sub");
  EXPECT_EQ(providers["G"]["proxies"].size(), 1u);  // the group's own list only
}

}  // namespace
}  // namespace brimvale::fake_core
