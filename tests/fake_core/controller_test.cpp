// The REST controller against a running fake core: auth, shapes, selection, delay tests, reloads,
// rules, connections, providers, scripted routes and the journal of what reached it.

#include "fixtures.h"
#include "support/fake_core_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

namespace brimvale::fake_core {
namespace {

// The newline at the end belongs to the body, and the comparisons are byte for byte.
constexpr const char* kUnauthorized = "{\"message\":\"Unauthorized\"}\n";

// Both checks are EXPECTs, so a wrong status still shows the body that came with it. The body must
// match exactly, including whether it ends in a newline.
void expect_answer(const Reply& reply, int status, const std::string& body) {
  EXPECT_EQ(reply.status, status);
  EXPECT_EQ(reply.body, body);
}

// The core's own health checks are off here, so the histories hold only what a test asked for.
class FakeCoreController : public ::testing::Test {
 protected:
  // The control is taken by value so that it can be completed here and then moved into the core. A
  // healthChecks value set by a test is kept; only a missing one becomes false.
  void start(nlohmann::json control = nlohmann::json::object()) {
    if (!control.contains("healthChecks")) control["healthChecks"] = false;
    core_ = std::make_unique<RunningCore>(dir_, kSmallConfig, std::move(control));
    // A failing ASSERT returns from start() but not from the test that called it; the test goes on
    // with the failure already recorded. The output of the child process is printed because it
    // usually tells why no port was opened.
    ASSERT_GT(core_->controller_port(), 0) << core_->child().out() << core_->child().err();
  }

  // The order matters: members are destroyed in reverse, so core_ goes first, while the folder it
  // works in still exists.
  TempDir dir_;
  std::unique_ptr<RunningCore> core_;
};

TEST_F(FakeCoreController, EveryRouteNeedsTheExactBearer) {
  start();
  // The first entry sends no header at all. The others are each close to the right one: a wrong
  // secret, a lower-case scheme, two blanks after the scheme, and the secret without a scheme.
  const std::vector<std::pair<std::string, std::string>> refused[] = {
      {}, {{"Authorization", "Bearer wrong"}}, {{"Authorization", "bearer test-secret"}},
      {{"Authorization", "Bearer  test-secret"}}, {{"Authorization", "test-secret"}}};
  for (const auto& headers : refused) {
    for (const char* target : {"/", "/version", "/proxies", "/configs"}) {
      // raw_http sends just the headers it is given, while core_->call adds the right bearer.
      // Reply is not const here because headers[] below is the non-const lookup.
      Reply reply = raw_http(core_->controller_port(), "GET", target, "", headers);
      EXPECT_EQ(reply.status, 401) << target;
      EXPECT_EQ(reply.body, kUnauthorized);
      EXPECT_EQ(reply.headers["content-type"], "application/json");
    }
  }
  // The same route answers once the header is right, so the refusals above were due to the header
  // and not to the path.
  expect_answer(core_->call("GET", "/version"), 200, "{\"meta\":true,\"version\":\"v1.19.17\"}\n");
}

TEST(FakeCoreControllerOpen, EmptySecretMeansNoAuth) {
  TempDir dir;
  // This test starts the process without RunningCore, since the configuration must have no secret,
  // and so has to write the control file itself. The journal is needed to learn the port.
  dir.write("control.json", "{\"journal\":\"" + dir.file("journal.jsonl") + "\"}");
  // Port 0 lets the system choose a free port, so the real number is known only after the core has
  // journalled it.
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
  // ordered_json keeps the keys as they came over the wire. Plain nlohmann::json sorts them and
  // would hide a wrong order.
  const auto ordered = nlohmann::ordered_json::parse(reply.body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : ordered["proxies"].items()) keys.push_back(key);
  // Byte order puts the name with the flag last, since its UTF-8 bytes are above all ASCII ones,
  // and REJECT before REJECT-DROP, because a prefix sorts first.
  const std::vector<std::string> expected_keys = {"Auto",   "Backup", "Balance", "COMPATIBLE", "DIRECT",      "GLOBAL", "HK 1",
                                                  "JP/2",   "PASS",   "Proxy",   "REJECT",     "REJECT-DROP", "🇺🇸 US"};
  EXPECT_EQ(keys, expected_keys);

  const auto proxies = nlohmann::json::parse(reply.body)["proxies"];
  // In contrast to the sorted keys, this list has an order with meaning: DIRECT and REJECT, then
  // the proxies, then the groups.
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
  // The kinds differ in which keys exist, not just in values. id belongs to the proxies that are
  // not groups, fixed to the two groups that choose by themselves and can be pinned, and a
  // LoadBalance has no now, as it has no single choice.
  const Shape shapes[] = {
      {"HK 1", "Shadowsocks", {"id", "extra", "udp", "xudp", "tfo", "dialer-proxy"}, {"now", "all"}},
      {"DIRECT", "Direct", {"id"}, {"now"}},
      {"Proxy", "Selector", {"now", "all", "hidden", "icon"}, {"id", "testUrl", "fixed"}},
      {"Auto", "URLTest", {"now", "all", "testUrl", "expectedStatus", "fixed"}, {"id"}},
      {"Backup", "Fallback", {"now", "fixed", "testUrl"}, {"id"}},
      {"Balance", "LoadBalance", {"all", "testUrl", "expectedStatus"}, {"now", "id", "fixed"}},
  };
  for (const auto& shape : shapes) {
    // entry is const, and operator[] on a const json object requires the key to exist, so presence
    // is tested with contains().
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
  // A plain slash splits the name into two segments that no route takes, so the router's text
  // answer comes back. An unknown name in a valid path gets the JSON answer on the next line.
  expect_answer(core_->call("GET", "/proxies/JP/2"), 404, "404 page not found\n");
  expect_answer(core_->call("GET", "/proxies/nope"), 404, "{\"message\":\"Resource not found\"}\n");
  // HK 1 exists, but /group knows groups only.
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
  // The cases run in this order against one core, and the checks after the loop depend on it.
  // Proxy is set to JP/2 first, then three refused requests for it follow, none of which may
  // change that choice. Auto is no Selector and still accepts a PUT, which pins it.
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
  // DELETE lifts the pin of a group that chooses by itself. The Selector in the table refused the
  // same method with 400, as it has no pin to lift.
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
  // The timeout wins over a slow success: 900 ms scripted against timeout=400 gives 504 after 400
  // ms. A scripted error answers 503 without waiting. A missing timeout, one of 40000 or a
  // malformed expected is refused with 400 before any test is made.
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
    // steady_clock is used because a change of the system time must not affect the measured span.
    // Only the lower bound is checked, as the machine may add any delay.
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
  // A failed test is stored as delay 0, so 0 in a history means no answer and not a very fast one.
  EXPECT_EQ(jp["history"][0]["delay"], 0);
  EXPECT_EQ(jp["extra"]["http://a.test/"]["alive"], false);
  // Requests refused before testing leave no history; the failed ftp test does.
  const auto hk = core_->get_json("/proxies/HK%201");
  EXPECT_EQ(hk["alive"], false);
  // Two entries, although three of the tests above ended at HK 1 or went through it: the one asked
  // of Proxy is recorded under Proxy, as the last check shows.
  ASSERT_EQ(hk["history"].size(), 2u);
  EXPECT_EQ(hk["history"][0]["delay"], 120);
  EXPECT_EQ(hk["history"][1]["delay"], 0);
  EXPECT_EQ(core_->get_json("/proxies/Proxy")["history"][0]["delay"], 120);
}

TEST_F(FakeCoreController, StatusOutsideExpectedStillAnswersTheDelay) {
  // The node answers with 200 where the request expects 204. The caller still gets the measured 30
  // ms; the mismatch shows only in the state kept for that URL.
  start({{"nodes", {{"HK 1", {{"delay", 30}, {"status", 200}}}}}});
  expect_answer(core_->call("GET", "/proxies/HK%201/delay?url=http://a.test/&timeout=1000&expected=204"), 200, "{\"delay\":30}\n");
  const auto hk = core_->get_json("/proxies/HK%201");
  // The two alive flags part here: the node as a whole was reached, while the entry for this URL
  // counts as failed and stores delay 0.
  EXPECT_EQ(hk["alive"], true);
  EXPECT_EQ(hk["extra"]["http://a.test/"]["alive"], false);
  EXPECT_EQ(hk["extra"]["http://a.test/"]["history"][0]["delay"], 0);
}

TEST_F(FakeCoreController, GroupDelayListsOnlyMembersThatAnswered) {
  start({{"nodes", {{"HK 1", {{"delay", 40}}}, {"JP/2", {{"result", "timeout"}}}}}});
  // Pins Auto to the member that is going to time out, so the test can show the pin being removed
  // and the choice moving to HK 1.
  ASSERT_EQ(core_->call("PUT", "/proxies/Auto", R"({"name":"JP/2"})").status, 204);
  const Reply reply = core_->call("GET", "/group/Auto/delay?url=http://ignored.test/&timeout=300");
  EXPECT_EQ(reply.status, 200);
  // JP/2 is left out and not listed with 0. One member that answers is enough for status 200.
  EXPECT_EQ(nlohmann::json::parse(reply.body), nlohmann::json({{"HK 1", 40}}));
  const auto automatic = core_->get_json("/proxies/Auto");
  EXPECT_EQ(automatic["fixed"], "");  // a group test unfixes
  EXPECT_EQ(automatic["now"], "HK 1");
  // URLTest measures its own URL, not the query's.
  EXPECT_TRUE(core_->get_json("/proxies/HK%201")["extra"].contains("http://check.test/204"));

  // Replaces the script of the running core, so that no member of Balance answers any more. With
  // nobody left to list, the answer is 504 with a text of its own, not an empty object.
  core_->set_control({{"nodes", {{"HK 1", {{"result", "error"}}}, {"JP/2", {{"result", "timeout"}}}}}});
  expect_answer(core_->call("GET", "/group/Balance/delay?url=http://a.test/&timeout=200"), 504, "{\"message\":\"get delay: all proxies timeout\"}\n");
  // A proxy that is not a group is unknown under /group, whatever the query says. A timeout that
  // is no number is refused as in the single test.
  EXPECT_EQ(core_->call("GET", "/group/HK%201/delay?url=http://a.test/&timeout=200").status, 404);
  EXPECT_EQ(core_->call("GET", "/group/Balance/delay?url=http://a.test/&timeout=x").status, 400);
}

TEST_F(FakeCoreController, FallbackPicksTheFirstLiveMember) {
  start({{"nodes", {{"JP/2", {{"result", "error"}}}}}});
  // JP/2 is scripted to fail but still chosen: it has not been tested yet, health checks are off,
  // and an untested member counts as alive.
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
  // This choice is used at the end of the test: it must outlive a reload to a configuration that
  // has no HK 1.
  ASSERT_EQ(core_->call("PUT", "/proxies/Proxy", R"({"name":"HK 1"})").status, 204);
  const std::string second = dir_.write("second.yaml", kSecondConfig);
  struct Case {
    nlohmann::json body;
    int status;
    std::string answer;
  };
  // An empty path makes the core read payload instead, so the third case reaches the rule parser.
  // The first two fail on the path itself, relative or missing, with different messages.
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

  // Sent without force, which the check of mixed-port below relies on.
  EXPECT_EQ(core_->call("PUT", "/configs", nlohmann::json{{"path", second}}.dump()).status, 204);
  auto proxies = core_->get_json("/proxies")["proxies"];
  EXPECT_TRUE(proxies.contains("SG 9"));
  EXPECT_FALSE(proxies.contains("HK 1"));
  // The mode comes from the second file, so the reload replaced the general settings along with
  // the proxies.
  EXPECT_EQ(core_->get_json("/configs")["mode"], "global");
  // Without force the ports stay as they were.
  EXPECT_EQ(core_->get_json("/configs")["mixed-port"], core_->mixed_port());

  // The client's way: the text travels in "payload" with an empty path; stored selections come back.
  const std::string first = read_file(core_->config_path());
  EXPECT_EQ(core_->call("PUT", "/configs?force=true", nlohmann::json{{"path", ""}, {"payload", first}}.dump()).status, 204);
  // The choice of HK 1 was made before both reloads. It is found again by the group's name,
  // although the table in between did not contain the proxy.
  EXPECT_EQ(core_->get_json("/proxies/Proxy")["now"], "HK 1");
  EXPECT_EQ(core_->get_json("/configs")["mode"], "rule");
}

TEST_F(FakeCoreController, AGroupTakesItsTypeAndMembersThroughAMergeKey) {
  start();
  // G has its type only through the merge. H merges the same mapping but states its own type after
  // it, and a key of its own wins over a merged one, so H becomes a Selector with the merged
  // members.
  const std::string merged =
      "proxies:\n  - {name: n1, type: socks5, server: 127.0.0.1, port: 1}\n"
      "proxy-groups:\n  - name: G\n    <<: &g {type: url-test, proxies: [n1, DIRECT]}\n"
      "  - {name: H, <<: *g, type: select}\nrules:\n  - MATCH,G\n";
  ASSERT_EQ(core_->call("PUT", "/configs", nlohmann::json{{"path", ""}, {"payload", merged}}.dump()).status, 204);
  const auto proxies = core_->get_json("/proxies")["proxies"];
  EXPECT_EQ(proxies["G"]["type"], "URLTest");
  EXPECT_EQ(proxies["H"]["type"], "Selector");
  EXPECT_EQ(proxies["H"]["all"], nlohmann::json::parse(R"(["n1","DIRECT"])"));
}

TEST_F(FakeCoreController, PatchConfigsChangesTheModeAndRejectsBadWords) {
  start();
  // The word is accepted in any letter case and reported in lower case.
  EXPECT_EQ(core_->call("PATCH", "/configs", R"({"mode":"Global"})").status, 204);
  EXPECT_EQ(core_->get_json("/configs")["mode"], "global");
  // Four ways to be wrong: an unknown word, a number for the mode, text that is not JSON, and a
  // wrong type inside a nested object. All get the same answer.
  for (const char* body : {R"({"mode":"warp"})", R"({"mode":3})", "[", R"({"tun":{"enable":"yes"}})"}) {
    const Reply reply = core_->call("PATCH", "/configs", body);
    EXPECT_EQ(reply.status, 400) << body;
    EXPECT_EQ(reply.body, "{\"message\":\"Body invalid\"}\n");
  }
  EXPECT_EQ(core_->get_json("/configs")["mode"], "global");
  // Unlike a bad value, an unknown key is no error, and the known keys beside it still take
  // effect.
  EXPECT_EQ(core_->call("PATCH", "/configs", R"({"unknown-key":1,"mode":"direct"})").status, 204);
  const auto configs = core_->get_json("/configs");
  EXPECT_EQ(configs["mode"], "direct");
  EXPECT_EQ(configs["log-level"], "info");
  EXPECT_EQ(configs["tun"]["enable"], false);
  // The secret and the controller address are kept out of the answer.
  EXPECT_FALSE(configs.contains("secret"));
  EXPECT_FALSE(configs.contains("external-controller"));
}

TEST_F(FakeCoreController, RulesAreListedInConfigOrderWithApiTypes) {
  start();
  const auto rules = core_->get_json("/rules");
  // Comparing parsed values ignores the layout of the text and the order of keys within a rule,
  // but the order of the rules counts.
  EXPECT_EQ(rules, nlohmann::json::parse(R"({"rules":[
    {"type":"DomainSuffix","payload":"example.com","proxy":"Proxy","size":-1},
    {"type":"IPCIDR","payload":"10.0.0.0/8","proxy":"DIRECT","size":-1},
    {"type":"Match","payload":"","proxy":"Proxy","size":-1}]})"));
}

TEST_F(FakeCoreController, ScriptedConnectionsAreListedUntilClosed) {
  // The record is scripted with the fields a client reads and must come back unchanged, so its
  // values need not belong to a real connection.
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
  // Closing an id that does not exist also answers 204, so the status tells a client nothing about
  // whether a connection was closed.
  EXPECT_EQ(core_->call("DELETE", "/connections/not-a-known-id").status, 204);
  EXPECT_EQ(core_->call("DELETE", "/connections/" + record["id"].get<std::string>()).status, 204);
  // With no connection left the list is null, not [], as Go encodes a nil slice. A client has to
  // accept both.
  EXPECT_TRUE(core_->get_json("/connections")["connections"].is_null());
}

TEST_F(FakeCoreController, ProvidersHoldDefaultAndOnePerListingGroup) {
  // The subscription figures are scripted under a provider's name; here that is the one made for
  // the group Proxy.
  start(nlohmann::json::parse(
      R"({"providers":{"Proxy":{"subscriptionInfo":{"Upload":1,"Download":2,"Total":3,"Expire":4}}}})"));
  const auto providers = core_->get_json("/providers/proxies")["providers"];
  for (const char* name : {"default", "Proxy", "Auto", "Backup", "Balance"}) {
    ASSERT_TRUE(providers.contains(name)) << name;
    EXPECT_EQ(providers[name]["vehicleType"], "Compatible");
    EXPECT_EQ(providers[name]["updatedAt"], "0001-01-01T00:00:00Z");
  }
  // Nine, as in the list of GLOBAL: DIRECT and REJECT, three proxies and four groups.
  EXPECT_EQ(providers["default"]["proxies"].size(), 9u);
  EXPECT_EQ(providers["Auto"]["proxies"][1]["name"], "JP/2");
  EXPECT_EQ(providers["Proxy"]["subscriptionInfo"]["Total"], 3);
  EXPECT_EQ(core_->call("GET", "/providers/proxies/none").status, 404);
}

TEST_F(FakeCoreController, ScriptedRoutesForceStallOrSlowAnAnswer) {
  // A scripted path is compared with the decoded one, so "/proxies/JP/2" catches the request for
  // /proxies/JP%2F2. An entry without a method applies to whichever is used. stallMs ends in a
  // closed connection, while delayMs holds back the normal answer.
  start({{"routes",
          {{{"method", "GET"}, {"path", "/configs"}, {"status", 500}, {"body", "{\"message\":\"boom\"}"}},
           {{"path", "/proxies/JP/2"}, {"stallMs", 300}},
           {{"method", "GET"}, {"path", "/rules"}, {"delayMs", 300}}}}});
  // The scripted body is sent as it stands, without the newline that the core's own answers have.
  expect_answer(core_->call("GET", "/configs"), 500, "{\"message\":\"boom\"}");
  EXPECT_EQ(core_->call("PATCH", "/configs", R"({"mode":"global"})").status, 204);  // other methods untouched

  const auto started = std::chrono::steady_clock::now();
  const Reply stalled = core_->call("GET", "/proxies/JP%2F2");
  EXPECT_EQ(stalled.status, 0);  // the connection closed without an answer
  const Reply slow = core_->call("GET", "/rules");
  EXPECT_EQ(slow.status, 200);
  // The two waits add up because the requests are made one after the other: 300 ms of stall and
  // 300 ms of delay.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 600ms);

  core_->set_control(nlohmann::json::object());  // read again on the next request
  EXPECT_EQ(core_->call("GET", "/configs").status, 200);

  // times limits the entry to two uses, after which the normal answer returns: 503, 503, 200.
  core_->set_control({{"routes", {{{"path", "/version"}, {"status", 503}, {"times", 2}}}}});
  // The elements of a braced list are evaluated from left to right, so the three calls are made in
  // the order in which they are compared.
  const int statuses[] = {core_->call("GET", "/version").status, core_->call("GET", "/version").status,
                          core_->call("GET", "/version").status};
  EXPECT_EQ(std::vector<int>(std::begin(statuses), std::end(statuses)), (std::vector<int>{503, 503, 200}));
}

TEST_F(FakeCoreController, JournalRecordsInvocationAndRawRequests) {
  start();
  // The encoded slash in the query is there to show that the journal keeps the target as sent,
  // without decoding it.
  ASSERT_EQ(core_->call("PUT", "/proxies/Proxy?x=%2F", R"({"name":"JP/2"})").status, 204);
  const auto journal = core_->journal();
  ASSERT_FALSE(journal.empty());
  EXPECT_EQ(journal[0]["kind"], "invocation");
  EXPECT_EQ(journal[0]["argv"], nlohmann::json({fake_core_path(), "-d", dir_.path(), "-f", core_->config_path()}));
  // The first request in the journal is expected to be the PUT above, so starting the core must
  // not send any of its own.
  const auto request = std::find_if(journal.begin(), journal.end(), [](const nlohmann::json& e) { return e["kind"] == "request"; });
  // Must be an ASSERT, since request is dereferenced right after it.
  ASSERT_NE(request, journal.end());
  EXPECT_EQ((*request)["method"], "PUT");
  EXPECT_EQ((*request)["target"], "/proxies/Proxy?x=%2F");
  EXPECT_EQ((*request)["body"], R"({"name":"JP/2"})");
  // Headers are journalled as pairs of name and value, so the match is against a two-element
  // array.
  EXPECT_TRUE(std::find((*request)["headers"].begin(), (*request)["headers"].end(),
                        nlohmann::json({"Authorization", "Bearer test-secret"})) != (*request)["headers"].end());
  EXPECT_GT((*request)["pid"].get<long>(), 0);
}

TEST_F(FakeCoreController, ConcurrentRequestsEachLeaveOneWholeJournalLine) {
  // The 50 ms delay makes the sixteen requests overlap, so their journal lines really compete.
  start({{"nodes", {{"HK 1", {{"delay", 50}}}}}});
  std::vector<std::thread> clients;
  for (int i = 0; i < 16; ++i)
    clients.emplace_back([&] { (void)core_->call("GET", "/proxies/HK%201/delay?url=http://a.test/&timeout=1000"); });
  // All threads must be joined before the journal is counted, and also before clients is
  // destroyed, as destroying a joinable thread ends the program.
  for (auto& c : clients) c.join();
  const auto journal = core_->journal();  // every line parses, or read_journal throws
  EXPECT_EQ(std::count_if(journal.begin(), journal.end(), [](const nlohmann::json& e) { return e["kind"] == "request"; }), 16);
  EXPECT_EQ(core_->get_json("/proxies/HK%201")["history"].size(), 10u);  // only the last ten are kept
}

}  // namespace
}  // namespace brimvale::fake_core

namespace brimvale::fake_core {
namespace {

// Names a device, a stack and an IPv6 address, so the test can tell configured values from
// defaults.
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
  // The second control lets opening the device fail, while the configuration stays the same.
  const Case cases[] = {{nlohmann::json::object(), true}, {{{"tun", {{"fail", true}}}}, false}};
  for (const auto& c : cases) {
    TempDir dir;
    RunningCore core(dir, kTunConfig, c.control);
    ASSERT_GT(core.controller_port(), 0);
    const auto tun = core.get_json("/configs")["tun"];
    // After a failure only enable changes; device, stack and address are still reported as
    // configured. A client therefore has to look at enable to know whether the device is up.
    EXPECT_EQ(tun["enable"], c.enabled) << c.control;
    EXPECT_EQ(tun["device"], "Brimvale");
    EXPECT_EQ(tun["stack"], "System");
    EXPECT_EQ(tun["inet6-address"], nlohmann::json({"fdfe:dcba:9876::1/126"}));
    // Compares two booleans: the error line must be there in the failing case and must be absent
    // in the other.
    EXPECT_EQ(core.child().out().find("Start TUN listening error") != std::string::npos, !c.enabled);
  }
}

TEST(FakeCoreConfigs, InlineProviderProxiesJoinGroupsButNotGlobal) {
  TempDir dir;
  // G lists one proxy by name and takes the other from the inline provider, so the two sources can
  // be told apart in the answers.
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
  // GLOBAL holds the configuration's own proxies and groups. "from sub" is missing here even
  // though /proxies lists it.
  EXPECT_EQ(proxies["GLOBAL"]["all"], nlohmann::json({"DIRECT", "REJECT", "own", "G"}));
  EXPECT_TRUE(proxies.contains("from sub"));
  const auto providers = core.get_json("/providers/proxies")["providers"];
  EXPECT_EQ(providers["sub"]["vehicleType"], "Inline");
  EXPECT_EQ(providers["sub"]["proxies"][0]["name"], "from sub");
  EXPECT_EQ(providers["G"]["proxies"].size(), 1u);  // the group's own list only
}

}  // namespace
}  // namespace brimvale::fake_core

namespace brimvale::fake_core {
namespace {

// The names are in sorted order because proxy_names returns them that way and arrays are compared
// element by element.
const nlohmann::json kBuiltinNames = {"COMPATIBLE", "DIRECT", "GLOBAL", "PASS", "REJECT", "REJECT-DROP"};

// Turns the keys of the answer into an array. Plain nlohmann::json iterates an object in key
// order, so the result does not depend on the order in which they were sent.
nlohmann::json proxy_names(const nlohmann::json& proxies) {
  nlohmann::json names = nlohmann::json::array();
  for (const auto& [name, entry] : proxies["proxies"].items()) names.push_back(name);
  return names;
}

// The controller answers before the configuration is applied, as the core's does: a client that polls
// /version must not take the configuration as live.
TEST(FakeCoreReadiness, TheControllerAnswersBeforeTheConfigurationIsApplied) {
  TempDir dir;
  // Three seconds leave room for all the reads below before the configuration is applied.
  // Readiness::Listening is needed so that the constructor does not wait for that moment itself.
  RunningCore core(dir, kSmallConfig, {{"applyDelayMs", 3000}, {"healthChecks", false}}, {}, Readiness::Listening);
  ASSERT_GT(core.controller_port(), 0);
  EXPECT_EQ(core.call("GET", "/version").status, 200);
  EXPECT_EQ(proxy_names(core.get_json("/proxies")), kBuiltinNames);
  EXPECT_EQ(core.get_json("/rules"), nlohmann::json::parse(R"({"rules":[]})"));
  EXPECT_EQ(core.get_json("/configs")["mixed-port"], 0);
  // The proxy port is still closed, so the connection fails. A client can use this, unlike
  // /version, to see that the configuration is not live.
  EXPECT_EQ(connect_loopback(core.mixed_port()), -1);

  // The journal entry "applied" marks the switch, after which the same reads have to show the
  // configured values.
  ASSERT_TRUE(wait_for_journal(dir.file("journal.jsonl"), "applied"));
  EXPECT_TRUE(core.get_json("/proxies")["proxies"].contains("HK 1"));
  EXPECT_EQ(core.get_json("/rules")["rules"].size(), 3u);
  EXPECT_EQ(core.get_json("/configs")["mixed-port"], core.mixed_port());
}

// With the default delay a read right after the first answered /version meets the empty table,
// unless the machine was so slow that the journal shows the apply came first.
TEST(FakeCoreReadiness, AReadRightAfterTheFirstVersionMeetsTheDefaultDelay) {
  TempDir dir;
  // No applyDelayMs is given, so the fake's default delay is what is measured.
  RunningCore core(dir, kSmallConfig, {{"healthChecks", false}}, {}, Readiness::Listening);
  ASSERT_GT(core.controller_port(), 0);
  ASSERT_TRUE(eventually([&] { return core.call("GET", "/version").status == 200; }));
  const nlohmann::json proxies = core.get_json("/proxies");
  bool applied_before_read = false;
  int reads = 0;
  // Journal order decides which result is right. With "applied" ahead of the /proxies request the
  // flag is set and the full table is expected; with the request first, reads is already 1 when
  // "applied" comes and the built-in names are expected.
  for (const auto& entry : core.journal()) {
    if (entry["kind"] == "request" && entry["target"] == "/proxies") ++reads;
    if (entry["kind"] == "applied" && reads == 0) applied_before_read = true;
  }
  if (applied_before_read) {
    EXPECT_TRUE(proxies["proxies"].contains("HK 1"));
  } else {
    EXPECT_EQ(proxy_names(proxies), kBuiltinNames);
  }
}

// Auto and Calm have the same members and interval and differ in the tolerance alone. Backup lists
// dead first, so it has to move on to slow as soon as a check has failed.
constexpr const char* kCheckedGroups = R"(proxies:
  - {name: slow, type: socks5, server: 127.0.0.1, port: 1}
  - {name: fast, type: socks5, server: 127.0.0.1, port: 2}
  - {name: dead, type: socks5, server: 127.0.0.1, port: 3}
proxy-groups:
  - {name: Auto, type: url-test, url: "http://check.test/", interval: 1, lazy: false, proxies: [slow, fast]}
  - {name: Calm, type: url-test, url: "http://check.test/", interval: 1, lazy: false, tolerance: 500, proxies: [slow, fast]}
  - {name: Backup, type: fallback, url: "http://check.test/", proxies: [dead, slow]}
  - {name: Pick, type: select, proxies: [slow, fast]}
)";

TEST(FakeCoreHealthChecks, GroupsTestTheirMembersWithoutAnyRequest) {
  TempDir dir;
  // "fast" starts out slower; it is scripted faster once the first checks are seen.
  const nlohmann::json before = {{"slow", {{"delay", 100}}}, {"fast", {{"delay", 300}}}, {"dead", {{"result", "error"}}}};
  // healthChecks is left out of the control, so the checks run by default.
  RunningCore core(dir, kCheckedGroups, {{"nodes", before}});
  ASSERT_GT(core.controller_port(), 0);
  // The first check follows the load: histories, alive and the groups' choices move by themselves.
  EXPECT_TRUE(eventually([&] { return core.get_json("/proxies/Backup")["now"] == "slow"; }, 10000ms));
  const auto dead = core.get_json("/proxies/dead");
  EXPECT_EQ(dead["alive"], false);
  EXPECT_EQ(dead["extra"]["http://check.test/"]["history"][0]["delay"], 0);
  // The result of fast comes in later than that of slow, 300 ms against 100, so the groups'
  // choices are read only after both are known.
  ASSERT_TRUE(eventually([&] { return !core.get_json("/proxies/fast")["history"].empty(); }, 10000ms));
  EXPECT_EQ(core.get_json("/proxies/Auto")["now"], "slow");
  EXPECT_EQ(core.get_json("/proxies/Calm")["now"], "slow");

  // Every interval the groups check again: the better member wins, unless within the tolerance.
  nlohmann::json after = before;
  // With 20 ms against 100, fast is now better by 80 ms. That is enough for Auto, but well within
  // the 500 that Calm tolerates, so Calm stays with slow.
  after["fast"]["delay"] = 20;
  core.set_control({{"nodes", after}});
  EXPECT_TRUE(eventually([&] { return core.get_json("/proxies/Auto")["now"] == "fast"; }, 10000ms));
  EXPECT_EQ(core.get_json("/proxies/Calm")["now"], "slow");
  // Shows that the changes came from the core's own checks: no request in the journal asked for a
  // delay test.
  for (const auto& entry : core.journal()) {
    if (entry["kind"] != "request") continue;
    EXPECT_EQ(entry["target"].get<std::string>().find("delay"), std::string::npos);
  }
}

TEST(FakeCoreHealthChecks, TheControlKeyTurnsThemOff) {
  TempDir dir;
  RunningCore core(dir, kCheckedGroups, {{"healthChecks", false}});
  ASSERT_GT(core.controller_port(), 0);
  // A fixed sleep is needed because the test waits for something not to happen. The groups have an
  // interval of 1, so checks would have left a history by then.
  std::this_thread::sleep_for(1500ms);  // more than one interval passes
  EXPECT_EQ(core.get_json("/proxies/fast")["history"], nlohmann::json::array());
}

TEST(FakeCoreRules, DomainsAreListedLowerCasedInTheirAsciiForm) {
  TempDir dir;
  // All targets are DIRECT, so the rules need no proxies. The inputs mix upper case and non-ASCII
  // letters: Bücher.Example is lower-cased and then encoded label by label, giving
  // xn--bcher-kva.example, while the star of the wildcard is kept.
  RunningCore core(dir, R"(rules:
  - DOMAIN-SUFFIX,例子.中国,DIRECT
  - DOMAIN,Bücher.Example,DIRECT
  - DOMAIN-KEYWORD,Ünï,DIRECT
  - DOMAIN-WILDCARD,*.Example.COM,DIRECT
  - GEOIP,LAN,DIRECT
  - MATCH,DIRECT
)");
  ASSERT_GT(core.controller_port(), 0);
  EXPECT_EQ(core.get_json("/rules"), nlohmann::json::parse(R"({"rules":[
    {"type":"DomainSuffix","payload":"xn--fsqu00a.xn--fiqs8s","proxy":"DIRECT","size":-1},
    {"type":"Domain","payload":"xn--bcher-kva.example","proxy":"DIRECT","size":-1},
    {"type":"DomainKeyword","payload":"xn--n-nga1b","proxy":"DIRECT","size":-1},
    {"type":"DomainWildcard","payload":"*.example.com","proxy":"DIRECT","size":-1},
    {"type":"GeoIP","payload":"lan","proxy":"DIRECT","size":-1},
    {"type":"Match","payload":"","proxy":"DIRECT","size":-1}]})"));
}

// %42 is the code for B, so "A%42" decoded once too often becomes "AB". Both names exist, so a
// wrong number of decodings finds the other proxy and shows up as a wrong name.
constexpr const char* kOddNames = R"(proxies:
  - {name: "50%", type: socks5, server: 127.0.0.1, port: 1}
  - {name: "A%42", type: socks5, server: 127.0.0.1, port: 2}
  - {name: "AB", type: socks5, server: 127.0.0.1, port: 3}
  - {name: "JP/2", type: socks5, server: 127.0.0.1, port: 4}
)";

// The core's router decodes the path once and its handlers decode each name a second time, unless the
// path was sent in other than the standard encoding, when the router splits the raw path.
TEST(FakeCorePaths, NamesAreUnescapedAsTheCoreUnescapesThem) {
  TempDir dir;
  RunningCore core(dir, kOddNames, {{"healthChecks", false}});
  ASSERT_GT(core.controller_port(), 0);
  // Followed step by step, A%2542 becomes A%42 in the router and AB in the handler. 50%25 becomes
  // 50%, which cannot be decoded again and is used as it is.
  const std::pair<const char*, const char*> cases[] = {
      {"/proxies/50%25", "50%"},     // the second decoding fails and keeps the name
      {"/proxies/A%2542", "AB"},     // decoded twice: the literal name cannot be reached this way
      {"/proxies/A%25%34%32", "A%42"},  // a non-standard encoding is routed raw, so decoded once
      {"/proxies/JP%2F2", "JP/2"},
      {"/proxies/JP%2f2", "JP/2"},
  };
  for (const auto& [target, name] : cases) EXPECT_EQ(core.get_json(target)["name"], name) << target;
  // %zz is no valid escape, so the request is refused as a whole before any route is looked up;
  // the answer is plain text without a newline.
  const Reply malformed = core.call("GET", "/proxies/%zz");
  EXPECT_EQ(malformed.status, 400);
  EXPECT_EQ(malformed.body, "400 Bad Request");
}

// The router answers what no route matches before authentication; the mounted routers check it first.
TEST(FakeCorePaths, TheRouterAnswersUnknownPathsWithoutAuthorisation) {
  TempDir dir;
  RunningCore core(dir, kOddNames, {{"healthChecks", false}});
  ASSERT_GT(core.controller_port(), 0);
  const int port = core.controller_port();
  // raw_http sends no secret here, so a 404 instead of a 401 shows that the router answered before
  // authentication.
  expect_answer(raw_http(port, "GET", "/nothing-here"), 404, "404 page not found\n");
  expect_answer(raw_http(port, "GET", "/providers"), 404, "404 page not found\n");
  expect_answer(raw_http(port, "POST", "/version"), 405, "");
  expect_answer(raw_http(port, "GET", "/version"), 401, kUnauthorized);
  // No route takes this path, but it lies below the mounted /proxies, which checks the secret
  // first. With the secret, the next line gets the 404.
  expect_answer(raw_http(port, "GET", "/proxies/JP/2"), 401, kUnauthorized);
  expect_answer(core.call("GET", "/proxies/JP/2"), 404, "404 page not found\n");
}

TEST(FakeCoreDelay, AZeroDelayIsAFailure) {
  TempDir dir;
  // Histories use 0 for a failed test, so a node scripted with delay 0 has to be treated as failed
  // and not as an instant success.
  RunningCore core(dir, kOddNames, {{"healthChecks", false}, {"nodes", {{"AB", {{"delay", 0}}}}}});
  ASSERT_GT(core.controller_port(), 0);
  expect_answer(core.call("GET", "/proxies/AB/delay?url=http://a.test/&timeout=1000"), 503,
                "{\"message\":\"An error occurred in the delay test\"}\n");
  EXPECT_EQ(core.get_json("/proxies/AB")["alive"], false);
}

TEST(FakeCoreSelections, SurviveARestartInTheHomesCacheFile) {
  TempDir dir;
  {
    // The inner scope ends the first core completely before the second one starts in the same
    // folder.
    RunningCore core(dir, kSmallConfig, {{"healthChecks", false}});
    ASSERT_GT(core.controller_port(), 0);
    ASSERT_EQ(core.call("PUT", "/proxies/Proxy", R"({"name":"JP/2"})").status, 204);
    ASSERT_EQ(core.call("PUT", "/proxies/Backup", R"({"name":"HK 1"})").status, 204);
    // Stopping must succeed before the cache file is looked at, or the second core could start
    // beside a first one that is still running.
    ASSERT_TRUE(core.child().stop());
  }
  EXPECT_TRUE(std::filesystem::exists(dir.file("cache.db")));
  // Both cores write their journal to the same path. Without the removal, lines of the first run
  // could be taken for those of the second, such as its port.
  std::filesystem::remove(dir.file("journal.jsonl"));
  RunningCore again(dir, kSmallConfig, {{"healthChecks", false}});
  ASSERT_GT(again.controller_port(), 0);
  // The two groups keep their choice in different fields: a Selector shows it as now, a Fallback
  // as fixed.
  EXPECT_EQ(again.get_json("/proxies/Proxy")["now"], "JP/2");
  EXPECT_EQ(again.get_json("/proxies/Backup")["fixed"], "HK 1");
}

TEST(FakeCoreConfigs, TunAddressesAndDeviceAreReportedAsTheRunningCoreHasThem) {
  struct Case {
    const char* yaml;
    nlohmann::json control;
    bool inet6;
    const char* device;
  };
  // Either switch removes the IPv6 address: ipv6: false in the configuration or hostIPv6: false in
  // the control. The device name falls back to tun0 only when the device is enabled; a disabled
  // one reports an empty name.
  const Case cases[] = {
      {"tun: {enable: true}\n", nlohmann::json::object(), true, "tun0"},
      {"ipv6: false\ntun: {enable: true, device: Brimvale}\n", nlohmann::json::object(), false, "Brimvale"},
      {"tun: {enable: true}\n", {{"hostIPv6", false}}, false, "tun0"},
      {"tun: {enable: false}\n", nlohmann::json::object(), true, ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    RunningCore core(dir, c.yaml, c.control);
    ASSERT_GT(core.controller_port(), 0);
    const auto tun = core.get_json("/configs")["tun"];
    // The IPv4 address is the same in all four cases, including the one where the device is
    // disabled, so its presence does not show that a device is up.
    EXPECT_EQ(tun["inet4-address"], nlohmann::json({"198.18.0.1/30"})) << c.yaml;
    EXPECT_EQ(tun.contains("inet6-address"), c.inet6) << c.yaml << c.control;
    EXPECT_EQ(tun["device"], c.device) << c.yaml;
  }
}

}  // namespace
}  // namespace brimvale::fake_core
