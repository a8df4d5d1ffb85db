// Providers, sub-rules and rule-set names as the core checks and loads them: what `-t` and `PUT /configs`
// refuse, and the http providers' downloads, from loopback only, written over the provider's path.

#include "support/fake_core_harness.h"
#include "support/loopback_server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

namespace brimvale::fake_core {
namespace {

using testing::Answer;
using testing::LoopbackServer;
using testing::SeenRequest;

constexpr const char* kNodes = "proxies:\n  - {name: a, type: ss, server: 127.0.0.1, port: 1, cipher: aes-128-gcm, password: p}\n";

std::string home_path(const TempDir& dir, const std::string& relative) {
  return (std::filesystem::path(dir.path()) / relative).lexically_normal().string();
}

// Each text fails `-t` and `PUT /configs` with the core's own message.
TEST(FakeCoreProviders, WhatTheCoreRefusesIsRefusedWithItsMessage) {
  TempDir dir;
  struct Case {
    std::string yaml;
    std::string error;
  };
  const std::string outside = (std::filesystem::path(dir.path()).parent_path() / "escape.yaml").string();
  const Case cases[] = {
      {"proxy-providers:\n  p: {type: http, url: 'http://127.0.0.1:1/p', path: ../escape.yaml}\n",
       "parse proxy provider p error: path is not subpath of home directory: " + outside},
      {"proxy-providers:\n  p: {type: http, url: 'http://127.0.0.1:1/p', path: providers/../../escape.yaml}\n",
       "parse proxy provider p error: path is not subpath of home directory: " + outside},
      {"rule-providers:\n  r: {type: http, behavior: domain, url: 'http://127.0.0.1:1/r', path: /elsewhere/r.yaml}\n",
       "path is not subpath of home directory: /elsewhere/r.yaml"},
      {"sub-rules:\n  inner:\n    - DOMAIN,x.example,nowhere\n",
       "sub-rules[inner][0] [DOMAIN,x.example,nowhere] error: proxy [nowhere] not found"},
      {"sub-rules:\n  inner:\n    - MATCH,DIRECT\nrules:\n  - SUB-RULE,(NETWORK,tcp),outer\n",
       "rules[0] [SUB-RULE,(NETWORK,tcp),outer] error: sub-rule [outer] not found"},
      {"sub-rules:\n  a:\n    - SUB-RULE,(NETWORK,tcp),b\n  b:\n    - SUB-RULE,(NETWORK,udp),a\n",
       "sub-rule error: circular references [a->b->a]"},
      {"sub-rules:\n  '':\n    - MATCH,DIRECT\n", "sub-rule name is empty"},
      {"rules:\n  - MATCH,nowhere,extra\n", "rules[0] [MATCH,nowhere,extra] error: proxy [nowhere] not found"},
      {"rule-providers:\n  cn: {type: inline, behavior: domain, payload: [cn.example]}\n"
       "dns:\n  nameserver-policy:\n    'rule-set:cn,private': 1.1.1.1\n",
       "not found rule-set: private"},
      {"dns:\n  enable: false\n  fake-ip-filter: ['+.lan', 'rule-set:cn']\n", "not found rule-set: cn"},
      {"sniffer:\n  force-domain: ['rule-set:cn']\n", "not found rule-set: cn"},
      {"sniffer:\n  skip-domain: ['rule-set:apple']\n", "not found rule-set: apple"},
  };
  RunningCore core(dir, std::string(kNodes), {{"healthChecks", false}});
  ASSERT_GT(core.controller_port(), 0);
  for (const auto& c : cases) {
    const std::string text = std::string(kNodes) + c.yaml;
    const std::string config = dir.write("bad.yaml", text);
    const Finished run = run_fake({"-t", "-d", dir.path(), "-f", config}, dir.path());
    EXPECT_EQ(run.exit.code, 1) << c.yaml;
    EXPECT_NE(run.out.find("level=error msg=\"" + c.error + "\""), std::string::npos) << c.yaml << run.out;

    const Reply put = core.call("PUT", "/configs", nlohmann::json{{"payload", text}}.dump());
    EXPECT_EQ(put.status, 400) << c.yaml;
    EXPECT_EQ(nlohmann::json::parse(put.body, nullptr, false), (nlohmann::json{{"message", c.error}})) << put.body;
  }
}

TEST(FakeCoreProviders, WhatTheCoreAcceptsPassesTheTest) {
  TempDir dir;
  const std::string config = dir.write("ok.yaml", std::string(kNodes) + R"(  - {name: t, type: anytls, server: 127.0.0.1, port: 2, password: p}
proxy-providers:
  p: {type: http, url: 'http://127.0.0.1:1/p', path: providers/../p.yaml}
  q: {type: http, url: 'http://127.0.0.1:1/q'}
rule-providers:
  cn: {type: inline, behavior: domain, payload: [cn.example]}
  private: {type: http, behavior: domain, url: 'http://127.0.0.1:1/r', path: ./rules/private.yaml}
sub-rules:
  inner:
    - DOMAIN,x.example,t
    - SUB-RULE,(NETWORK,udp),leaf
  leaf:
    - MATCH,REJECT
dns:
  nameserver-policy:
    'rule-set:cn,private': 1.1.1.1
  fake-ip-filter: ['rule-set:cn']
sniffer:
  force-domain: ['rule-set:private']
  skip-domain: []
rules:
  - SUB-RULE,(NETWORK,tcp),inner
  - MATCH,a
)");
  const Finished run = run_fake({"-t", "-d", dir.path(), "-f", config}, dir.path());
  EXPECT_EQ(run.exit.code, 0) << run.out;
  // `-t` loads no provider: nothing is fetched and no cache file is written.
  EXPECT_FALSE(std::filesystem::exists(home_path(dir, "p.yaml")));
  EXPECT_FALSE(std::filesystem::exists(home_path(dir, "rules")));
}

// The core writes every body it fetches over the provider's path, anywhere in its home: a path that
// names another program's file there has that file replaced. Only loopback is reached.
TEST(FakeCoreProviders, AnAppliedConfigurationFetchesFromLoopbackAndWritesOverThePath) {
  const std::string proxies = "proxies:\n  - {name: fetched, type: socks5, server: 127.0.0.1, port: 9}\n";
  const std::string rules = "payload:\n  - '+.ads.example'\n";
  LoopbackServer server([&](const SeenRequest& request) {
    if (request.target == "/lease") return Answer{200, R"({"lease":"record"})"};
    return Answer{200, request.target == "/rules" ? rules : proxies, "text/yaml"};
  });
  TempDir dir;
  const std::string record = R"({"owner":"someone else"})";
  (void)dir.write("system-proxy-snapshot.json", record);
  (void)dir.write("kept.json", record);
  const std::string yaml = fmt::format(R"(
proxy-providers:
  sub: {{type: http, url: 'http://127.0.0.1:{0}/sub', path: system-proxy-snapshot.json}}
  far: {{type: http, url: 'http://192.0.2.1:{0}/far', path: far.yaml}}
  lease: {{type: http, url: 'http://127.0.0.1:{0}/lease', path: kept.json}}
rule-providers:
  ads: {{type: http, behavior: domain, url: 'http://localhost:{0}/rules'}}
proxy-groups:
  - {{name: G, type: select, use: [sub]}}
rules:
  - RULE-SET,ads,REJECT
  - MATCH,G
)",
                                       server.port());
  RunningCore core(dir, yaml, {{"healthChecks", false}});
  ASSERT_GT(core.controller_port(), 0) << core.child().out();

  EXPECT_EQ(read_file(home_path(dir, "system-proxy-snapshot.json")), proxies);
  EXPECT_EQ(core.get_json("/proxies")["proxies"]["G"]["all"], nlohmann::json({"fetched"}));
  // A body that is not a provider list is not written: that file stays as it was.
  EXPECT_EQ(read_file(home_path(dir, "kept.json")), record);
  // A rule provider without a path is cached under rules/ in the home.
  std::size_t rule_files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(home_path(dir, "rules"))) {
    EXPECT_EQ(read_file(entry.path().string()), rules);
    ++rule_files;
  }
  EXPECT_EQ(rule_files, 1U);
  // Another address is never dialled: nothing is written for it and the server saw three requests.
  EXPECT_FALSE(std::filesystem::exists(home_path(dir, "far.yaml")));
  EXPECT_EQ(server.requests().size(), 3U);
  std::map<std::string, std::string> outcomes;
  for (const auto& line : core.journal())
    if (line["kind"] == "provider") outcomes[line["name"].get<std::string>()] = line["outcome"].get<std::string>();
  EXPECT_EQ(outcomes, (std::map<std::string, std::string>{{"ads", "fetched"}, {"far", "refused"}, {"lease", "invalid"}, {"sub", "fetched"}}));
  EXPECT_NE(core.child().out().find("initial proxy provider far error: "), std::string::npos);

  // PUT /configs loads the providers again: each is fetched once more.
  const Reply put = core.call("PUT", "/configs", nlohmann::json{{"path", core.config_path()}}.dump());
  EXPECT_EQ(put.status, 204) << put.body;
  EXPECT_EQ(server.requests().size(), 6U);
}

}  // namespace
}  // namespace brimvale::fake_core
