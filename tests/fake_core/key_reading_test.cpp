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

// The decoder's conversions, keys written twice, the fields each proxy type needs and the rule form of
// the fake-ip filter, as `-t` reads them, with the core's texts (quotes and line feeds as the log line
// escapes them).
TEST(FakeCoreKeys, ConfigTestReadsValuesAsTheCoresDecoderAndReaderDo) {
  TempDir dir;
  const std::string group = "proxy-groups:\n  - {name: G, type: url-test, proxies: [a]";
  const auto proxy = [](const std::string& fields) { return "proxies:\n  - {name: a, " + fields + "}\n"; };
  const std::string socks = "type: socks5, server: 127.0.0.1, port: 1";
  const std::string provider = "proxy-providers:\n  p: {type: http, url: 'http://127.0.0.1:1/p'";
  const std::string fake_ip = "rule-providers:\n  cn: {type: inline, behavior: domain, payload: [cn.example]}\n"
                              "  ips: {type: inline, behavior: ipcidr, payload: [10.0.0.0/8]}\n"
                              "dns:\n  enable: true\n  nameserver: [127.0.0.1]\n  enhanced-mode: fake-ip\n"
                              "  fake-ip-filter-mode: rule\n  fake-ip-filter: ";
  const auto filter_error = [](const std::string& line, const std::string& error) {
    return "dns.fake-ip-filter[0] [" + line + "] error: " + error;
  };
  const std::vector<TestCase> cases = {
      // Weakly typed values convert: an integer is a boolean, a string in Go's integer forms an integer.
      {proxy("type: socks5, server: 127.0.0.1, port: '443', udp: 1") + group + ", lazy: 1, interval: '300', timeout: '0x10'}\n", ""},
      {proxy(socks) + group + ", tolerance: abc}\n", ""},
      {proxy(socks) + group + ", tolerance: '150'}\n", ""},
      {proxy("type: socks5, server: 10, port: 1_080") + provider + ", interval: '0o600'}\n", ""},
      // What they cannot convert fails the proxy, the group or the provider.
      {proxy(socks + ", udp: 'true'"), "proxy 0: 'udp' expected type 'bool', got unconvertible type 'string'"},
      {proxy(socks + ", udp: yes"), "proxy 0: 'udp' expected type 'bool', got unconvertible type 'string'"},
      {proxy("type: socks5, server: 127.0.0.1, port: abc"),
       "proxy 0: cannot parse 'port' as int: strconv.ParseInt: parsing \\\"abc\\\": invalid syntax"},
      {proxy("type: socks5, server: 127.0.0.1, port: '99999999999999999999'"),
       "proxy 0: cannot parse 'port' as int: strconv.ParseInt: parsing \\\"99999999999999999999\\\": value out of range"},
      {proxy("type: socks5, server: 1.5, port: 1"), "proxy 0: 'server' expected type 'string', got unconvertible type 'float64'"},
      {proxy("type: socks5, server: [a], port: 1"), "proxy 0: 'server' expected type 'string', got unconvertible type '[]interface {}'"},
      {proxy(socks) + group + ", interval: abc}\n", "proxy group[0]: format error"},
      {proxy(socks) + group + ", lazy: 'true'}\n", "proxy group[0]: format error"},
      {provider + ", interval: abc}\n",
       "parse proxy provider p error: cannot parse 'interval' as int: strconv.ParseInt: parsing \\\"abc\\\": invalid syntax"},
      {"rule-providers:\n  r: {type: http, behavior: domain, url: 'http://127.0.0.1:1/r', interval: 5m}\n",
       "cannot parse 'interval' as int: strconv.ParseInt: parsing \\\"5m\\\": invalid syntax"},
      {"rule-providers:\n  r: {type: inline, payload: [x.example]}\n", "key 'behavior' missing"},
      // A key written twice with the same spelling; case variants are other keys.
      {proxy(socks + ", port: 2"), "yaml: unmarshal errors:\\n  line 2: mapping key \\\"port\\\" already defined at line 2"},
      {"mixed-port: 1\nmode: rule\nmixed-port: 2\n", "yaml: unmarshal errors:\\n  line 3: field mixed-port already set in type config.RawConfig"},
      {provider + ", url: 'http://127.0.0.1:2/p'}\n",
       "yaml: unmarshal errors:\\n  line 2: mapping key \\\"url\\\" already defined at line 2"},
      {proxy(socks + ", PORT: 2"), ""},
      {"x-note: 1\nx-note: 2\n", ""},
      // The fields each type needs, the first missing one named in its structure's order.
      {proxy("type: vmess, server: 127.0.0.1, port: 1, uuid: u, alterId: 0, cipher: auto"), ""},
      {proxy("type: vmess, server: 127.0.0.1, port: 1, uuid: u, cipher: auto"), "proxy 0: key 'alterId' missing"},
      {proxy("type: vmess, server: 127.0.0.1, port: 1, alterId: 0"), "proxy 0: key 'uuid' missing"},
      {proxy("type: vless, server: 127.0.0.1, port: 1"), "proxy 0: key 'uuid' missing"},
      {proxy("type: trojan, server: 127.0.0.1, port: 1"), "proxy 0: key 'password' missing"},
      {proxy("type: wireguard, server: 127.0.0.1, port: 1, public-key: k"), "proxy 0: key 'private-key' missing"},
      {proxy("type: ss, server: 127.0.0.1, port: 1"), "proxy 0: key 'password' missing"},
      {proxy("type: ss, server: 127.0.0.1, port: 1, password: p, cipher: bogus"),
       "proxy 0: ss 127.0.0.1:1 cipher: bogus initialize error: unknown method: bogus"},
      {proxy("type: ss, server: 127.0.0.1, port: 1, password: p, cipher: 2022-blake3-aes-128-gcm"), ""},
      // The rule form of the fake-ip filter takes domain rules and MATCH, each with its action.
      {fake_ip + "['DOMAIN-SUFFIX,lan,real-ip', 'RULE-SET,cn,fake-ip', 'DOMAIN-WILDCARD,*.example,real-ip', 'MATCH,fake-ip']\n", ""},
      {fake_ip + "['DOMAIN,example.com']\n",
       filter_error("DOMAIN,example.com", "invalid action 'example.com', must be 'fake-ip' or 'real-ip'")},
      {fake_ip + "['IP-CIDR,10.0.0.0/8,direct']\n", filter_error("IP-CIDR,10.0.0.0/8,direct", "invalid action 'direct', must be 'fake-ip' or 'real-ip'")},
      {fake_ip + "['RULE-SET,ips,real-ip']\n", filter_error("RULE-SET,ips,real-ip", "rule-set behavior is ipcidr, must be domain or classical")},
      {fake_ip + "['IP-CIDR,10.0.0.300/8,real-ip']\n", filter_error("IP-CIDR,10.0.0.300/8,real-ip", "payloadRule error")},
      {fake_ip + "['FOO,x,real-ip']\n", filter_error("FOO,x,real-ip", "unsupported rule type FOO")},
      {fake_ip + "['IP-CIDR,10.0.0.0/8,real-ip']\n",
       filter_error("IP-CIDR,10.0.0.0/8,real-ip", "rule type 'IP-CIDR' not supported, only domain-based rules allowed")},
      {fake_ip + "['AND,((DOMAIN,a.example)),fake-ip']\n",
       filter_error("AND,((DOMAIN,a.example)),fake-ip", "rule type 'AND' not supported, only domain-based rules allowed")},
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

// With no delay at all the controller still listens before the apply: a provider held at the start
// holds the apply, and the controller answers meanwhile.
TEST(FakeCoreStartOrder, TheControllerListensBeforeTheApplyAtNoDelay) {
  Gate gate;
  LoopbackServer server([&gate](const SeenRequest&) {
    gate.opened.wait_for(std::chrono::seconds(60));
    return Answer{200, kFetchedNodes, "text/yaml"};
  });
  TempDir dir;
  const std::string yaml = fmt::format("proxy-providers:\n  sub: {{type: http, url: 'http://127.0.0.1:{}/sub', path: sub.yaml}}\n"
                                       "proxy-groups:\n  - {{name: G, type: select, use: [sub]}}\n",
                                       server.port());
  RunningCore core(dir, yaml, {{"healthChecks", false}, {"applyDelayMs", 0}}, {}, Readiness::Listening);
  ASSERT_GT(core.controller_port(), 0) << core.child().out();
  ASSERT_TRUE(eventually([&] { return server.requests().size() == 1; }));
  EXPECT_EQ(core.call("GET", "/version").status, 200);
  EXPECT_EQ(count_journal(dir.file("journal.jsonl"), "applied"), 0U);
  gate.release();
  ASSERT_TRUE(wait_for_journal(dir.file("journal.jsonl"), "applied"));
  EXPECT_EQ(core.get_json("/proxies")["proxies"]["G"]["all"], nlohmann::json({"fetched"}));
}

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
