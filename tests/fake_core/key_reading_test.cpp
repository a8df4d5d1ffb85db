// How the fake reads the entries of proxies, providers and groups (the keys its decoder folds and the
// ones it reads exactly), the older cores' reading of a proxy's `ca`, and the order in which an applied
// configuration comes up: the providers load last, after the listeners, and only once the parse passed.

#include "support/fake_core_harness.h"
#include "support/loopback_server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include <fmt/format.h>

namespace brimvale::fake_core {
namespace {

using testing::Answer;
using testing::LoopbackServer;
using testing::SeenRequest;

constexpr const char* kNode = "  - {name: a, type: ss, server: 127.0.0.1, port: 1, cipher: aes-128-gcm, password: p}\n";
constexpr const char* kFetchedNodes = "proxies:\n  - {name: fetched, type: socks5, server: 127.0.0.1, port: 9}\n";

struct TestCase {
  std::string yaml;
  std::string error;  // empty: the file passes
};

void expect_test_outcomes(const TempDir& dir, const std::vector<TestCase>& cases, SpawnOptions options = {}) {
  for (const auto& c : cases) {
    const std::string config = dir.write("case.yaml", c.yaml);
    const Finished run = run_fake({"-t", "-d", dir.path(), "-f", config}, dir.path(), options);
    if (c.error.empty()) {
      EXPECT_EQ(run.exit.code, 0) << c.yaml << run.out;
      continue;
    }
    EXPECT_EQ(run.exit.code, 1) << c.yaml;
    EXPECT_NE(run.out.find("level=error msg=\"" + c.error + "\""), std::string::npos) << c.yaml << run.out;
  }
}

TEST(FakeCoreKeys, EntriesReadTheirFieldsAsTheDecoderFoldsThem) {
  TempDir dir;
  const std::string outside = (std::filesystem::path(dir.path()).parent_path() / "escape.yaml").string();
  const std::string group = "proxy-groups:\n  - {name: G, type: select, proxies: [a]}\n";
  const std::vector<TestCase> cases = {
      // Folded: any case, and `ſ` for s.
      {"proxies:\n  - {NAME: a, type: ss, SERVER: 127.0.0.1, Port: 1, Cipher: aes-128-gcm, PASSWORD: p}\n" + group, ""},
      {"proxies:\n  - {name: a, type: ss, \u017Ferver: 127.0.0.1, port: 1, cipher: aes-128-gcm, pa\u017F\u017Fword: p}\n" + group, ""},
      {std::string("proxies:\n") + kNode + "proxy-providers:\n  p: {Type: inline, PAYLOAD: [{name: b, type: socks5, server: 127.0.0.1, port: 2}]}\n"
           "proxy-groups:\n  - {name: G, TYPE: select, Use: [p], PROXIES: [a]}\n",
       ""},
      {std::string("proxies:\n") + kNode + "proxy-groups:\n  - {name: G, type: url-test, proxies: [a], EXPECTED-STATUS: abc}\n",
       "proxy group[0]: G: intRanges error"},
      {"proxy-providers:\n  p: {type: http, url: 'http://127.0.0.1:1/p', PATH: ../escape.yaml}\n",
       "parse proxy provider p error: path is not subpath of home directory: " + outside},
      {"rule-providers:\n  r: {TYPE: http, behavior: domain, Url: 'http://127.0.0.1:1/r', Path: ../escape.yaml}\n",
       "path is not subpath of home directory: " + outside},
      // Values are compared as written.
      {"proxy-providers:\n  p: {TYPE: HTTP, url: 'http://127.0.0.1:1/p'}\n", "parse proxy provider p error: unsupport vehicle type: HTTP"},
      // The exact key wins even when null: the folded spelling beside it is not read.
      {"proxy-providers:\n  p: {type: http, url: 'http://127.0.0.1:1/p', path: ~, PATH: ../escape.yaml}\n", ""},
      // Groups do not read `_` as `-`: this key is no field of theirs.
      {std::string("proxies:\n") + kNode + "proxy-groups:\n  - {name: G, type: url-test, proxies: [a], expected_status: abc}\n", ""},
      // Read exactly: a proxy's type, a group's name, a load-balance group's strategy.
      {"proxies:\n  - {name: a, Type: ss, server: 127.0.0.1, port: 1, cipher: aes-128-gcm, password: p}\n", "proxy 0: missing type"},
      {"proxy-groups:\n  - {Name: G, type: select, proxies: [DIRECT]}\n", "proxy group 0: missing name"},
      {std::string("proxies:\n") + kNode + "proxy-groups:\n  - {name: G, type: load-balance, proxies: [a], Strategy: bogus}\n", ""},
  };
  expect_test_outcomes(dir, cases);
}

// An http provider spelled with folded keys is fetched and written where its folded `path` points; a
// provider's proxy without an exact `name` key is left out, as the core skips it.
TEST(FakeCoreKeys, FoldedProviderKeysAreFetchedAndCachedWhereTheyPoint) {
  LoopbackServer server([](const SeenRequest&) { return Answer{200, kFetchedNodes, "text/yaml"}; });
  TempDir dir;
  const std::string yaml = fmt::format(R"(proxies:
{}proxy-providers:
  sub: {{Type: http, URL: 'http://127.0.0.1:{}/sub', PATH: cache/sub.yaml}}
  local: {{type: inline, payload: [{{name: kept, type: socks5, server: 127.0.0.1, port: 2}}, {{Name: skipped, type: socks5, server: 127.0.0.1, port: 3}}]}}
proxy-groups:
  - {{name: G, type: select, use: [sub, local]}}
rules:
  - MATCH,G
)",
                                       kNode, server.port());
  RunningCore core(dir, yaml, {{"healthChecks", false}});
  ASSERT_GT(core.controller_port(), 0) << core.child().out();
  EXPECT_EQ(read_file(dir.file("cache/sub.yaml")), kFetchedNodes);
  EXPECT_EQ(core.get_json("/proxies")["proxies"]["G"]["all"], nlohmann::json({"fetched", "kept"}));
}

// Cores of early 2025 read a hysteria, hysteria2 or tuic proxy's `ca` at parse and print a file that holds
// no certificate in their refusal; the late-2025 line the fake models by default ignores the key.
TEST(FakeCoreKeys, CaIsReadOnlyByTheOlderCoresAndPrintedWhenItHoldsNoCertificate) {
  TempDir dir;
  const std::string outside = (std::filesystem::path(dir.path()).parent_path() / "ca-note.txt").string();
  {
    std::ofstream out(outside);
    out << "{\"secret\": \"s3\"}\n";
  }
  (void)dir.write("good.pem", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
  const auto proxy = [](const std::string& type, const std::string& ca) {
    return fmt::format("proxies:\n  - {{name: h, type: {}, server: 127.0.0.1, port: 1, password: p, CA: '{}'}}\n", type, ca);
  };
  const std::string missing = (std::filesystem::path(dir.path()) / "none.pem").string();
  const std::string printed = "proxy 0: failed to parse certificate:\\n\\n {\\\"secret\\\": \\\"s3\\\"}\\n";
  const std::vector<TestCase> older = {
      {proxy("hysteria2", "../ca-note.txt"), printed},
      {proxy("tuic", outside), printed},
      {proxy("hysteria", "none.pem"), "proxy 0: open " + missing + ": no such file or directory"},
      {"proxy-providers:\n  p: {type: inline, payload: [{name: h, type: hysteria2, server: 127.0.0.1, port: 1, ca: ../ca-note.txt}]}\n",
       "parse proxy provider p error: " + printed},
      {proxy("hysteria2", "good.pem"), ""},
      {proxy("trojan", "../ca-note.txt"), ""},
  };
  const std::string control = dir.write("control.json", R"({"readCa": true})");
  expect_test_outcomes(dir, older, {.env = {{"FAKE_MIHOMO_CONTROL", control}}});
  expect_test_outcomes(dir, {{proxy("hysteria2", "../ca-note.txt"), ""}, {proxy("tuic", "none.pem"), ""}});
}

// A configuration the parse refuses never reaches the providers step: nothing is fetched or written,
// at the start and through PUT /configs.
TEST(FakeCoreStartOrder, AConfigurationRefusedAtParseLoadsNoProvider) {
  LoopbackServer server([](const SeenRequest&) { return Answer{200, kFetchedNodes, "text/yaml"}; });
  TempDir dir;
  const std::string refused = fmt::format(
      "proxy-providers:\n  sub: {{type: http, url: 'http://127.0.0.1:{}/sub', path: sub.yaml}}\nrules:\n  - MATCH,nowhere\n", server.port());
  const std::string config = dir.write("refused.yaml", refused);
  const Finished run = run_fake({"-d", dir.path(), "-f", config}, dir.path());
  EXPECT_EQ(run.exit.code, 1);
  EXPECT_NE(run.out.find("Parse config error: rules[0] [MATCH,nowhere] error: proxy [nowhere] not found"), std::string::npos) << run.out;

  RunningCore core(dir, std::string("proxies:\n") + kNode, {{"healthChecks", false}});
  ASSERT_GT(core.controller_port(), 0);
  EXPECT_EQ(core.call("PUT", "/configs", nlohmann::json{{"payload", refused}}.dump()).status, 400);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(dir.file("sub.yaml")));
}

// Releases a held answer when the test ends, however it ends.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  bool released = false;
  void release() {
    if (!released) open.set_value();
    released = true;
  }
  ~Gate() { release(); }
};

// The providers load after the listeners: while a provider's answer is held, the controller answers,
// the proxies and the mixed port are up, every proxied connection is closed, and the apply is not over.
TEST(FakeCoreStartOrder, ASlowProviderHoldsTheApplyNotTheController) {
  Gate gate;
  LoopbackServer server([&gate](const SeenRequest& request) {
    if (request.target != "/sub") return Answer{200, "site", "text/plain"};
    gate.opened.wait_for(std::chrono::seconds(60));
    return Answer{200, kFetchedNodes, "text/yaml"};
  });
  TempDir dir;
  const std::string yaml = fmt::format(R"(mixed-port: {{mixed}}
proxies:
{}proxy-providers:
  sub: {{type: http, url: 'http://127.0.0.1:{}/sub', path: sub.yaml}}
proxy-groups:
  - {{name: G, type: select, proxies: [a], use: [sub]}}
rules:
  - MATCH,DIRECT
)",
                                       kNode, server.port());
  RunningCore core(dir, yaml, {{"healthChecks", false}, {"applyDelayMs", 50}}, {}, Readiness::Listening);
  ASSERT_GT(core.controller_port(), 0) << core.child().out();
  ASSERT_TRUE(eventually([&] { return server.requests().size() == 1; }));
  EXPECT_EQ(core.call("GET", "/version").status, 200);
  EXPECT_EQ(core.get_json("/configs")["mixed-port"], core.mixed_port());
  EXPECT_EQ(core.get_json("/proxies")["proxies"]["G"]["all"], nlohmann::json({"a"}));
  const std::string site = fmt::format("http://127.0.0.1:{}/site", server.port());
  EXPECT_EQ(raw_http(core.mixed_port(), "GET", site).status, 502);
  EXPECT_EQ(count_journal(dir.file("journal.jsonl"), "applied"), 0U);
  bool closed = false;
  for (const auto& line : core.journal())
    if (line["kind"] == "proxy" && line["outcome"] == "suspended") closed = true;
  EXPECT_TRUE(closed);

  gate.release();
  ASSERT_TRUE(wait_for_journal(dir.file("journal.jsonl"), "applied"));
  EXPECT_EQ(read_file(dir.file("sub.yaml")), kFetchedNodes);
  EXPECT_EQ(core.get_json("/proxies")["proxies"]["G"]["all"], nlohmann::json({"a", "fetched"}));
  const Reply carried = raw_http(core.mixed_port(), "GET", site);
  EXPECT_EQ(carried.status, 200);
  EXPECT_EQ(carried.body, "site");
}

}  // namespace
}  // namespace brimvale::fake_core
