// Providers, sub-rules and rule-set names as the core checks and loads them: what `-t` and `PUT /configs`
// refuse, and the http providers' downloads, from loopback only, written over the provider's path.

#include "support/fake_core_harness.h"
#include "support/loopback_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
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

  // PUT /configs loads the providers again: the ones whose cache file now reads as their document keep
  // it, and only `lease`, whose file is no provider list, is fetched again (`far` opens no socket).
  const Reply put = core.call("PUT", "/configs", nlohmann::json{{"path", core.config_path()}}.dump());
  EXPECT_EQ(put.status, 204) << put.body;
  ASSERT_EQ(server.requests().size(), 4U);
  EXPECT_EQ(server.requests().back().target, "/lease");
}

std::string provider_node(const std::string& name) {
  return "proxies:\n  - {name: " + name + ", type: socks5, server: 127.0.0.1, port: 9}\n";
}

// The outcomes of the journal's provider lines for `name`, in order, and where each stands against
// the first `applied` line (true: after it).
std::vector<std::pair<std::string, bool>> fetches_of(const std::vector<nlohmann::json>& journal, const std::string& name) {
  std::vector<std::pair<std::string, bool>> out;
  bool applied = false;
  for (const auto& line : journal) {
    if (line["kind"] == "applied") applied = true;
    if (line["kind"] == "provider" && line["name"] == name) out.emplace_back(line["outcome"].get<std::string>(), applied);
  }
  return out;
}

void age_file(const std::string& path, std::chrono::hours age) {
  std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - age);
}

// An apply loads every cache file that reads as its provider's document, young or old, without a
// fetch; one older than its interval is fetched right after, in the background, and one younger is not.
TEST(FakeCoreProviders, CachesThatParseLoadWithoutAFetchAndAnOldOneIsFetchedRightAfter) {
  LoopbackServer server([](const SeenRequest& request) { return Answer{200, provider_node("fresh" + request.target.substr(1)), "text/yaml"}; });
  TempDir dir;
  (void)dir.write("young.yaml", provider_node("cached-young"));
  (void)dir.write("old.yaml", provider_node("cached-old"));
  age_file(dir.file("old.yaml"), std::chrono::hours(2));
  const std::string yaml = fmt::format(R"(proxy-providers:
  young: {{type: http, url: 'http://127.0.0.1:{0}/young', path: young.yaml, interval: 3600}}
  old: {{type: http, url: 'http://127.0.0.1:{0}/old', path: old.yaml, interval: 3600}}
proxy-groups:
  - {{name: G, type: select, use: [young, old]}}
rules:
  - MATCH,G
)",
                                       server.port());
  RunningCore core(dir, yaml, {{"healthChecks", false}});
  ASSERT_GT(core.controller_port(), 0) << core.child().out();
  ASSERT_TRUE(eventually([&] { return fetches_of(core.journal(), "old").size() == 1; })) << core.child().out();
  EXPECT_EQ(fetches_of(core.journal(), "old"), (std::vector<std::pair<std::string, bool>>{{"fetched", true}}));
  EXPECT_TRUE(fetches_of(core.journal(), "young").empty());
  ASSERT_EQ(server.requests().size(), 1U);
  EXPECT_EQ(server.requests().front().target, "/old");
  EXPECT_EQ(read_file(dir.file("old.yaml")), provider_node("freshold"));
  EXPECT_EQ(read_file(dir.file("young.yaml")), provider_node("cached-young"));
  EXPECT_TRUE(eventually([&] { return core.get_json("/proxies")["proxies"]["G"]["all"] == nlohmann::json({"cached-young", "freshold"}); }));
}

// The providers of an apply load side by side: the second is asked for while the first one's answer
// is still held.
TEST(FakeCoreProviders, AnApplyFetchesItsProvidersSideBySide) {
  std::atomic<int> asked = 0;
  std::atomic<bool> overlapped = false;
  LoopbackServer server([&](const SeenRequest& request) {
    const bool first = ++asked == 1;
    if (first) overlapped = eventually([&] { return asked.load() >= 2; }, std::chrono::seconds(15));
    return Answer{200, provider_node("n" + request.target.substr(1)), "text/yaml"};
  });
  TempDir dir;
  const std::string yaml = fmt::format(R"(proxy-providers:
  a: {{type: http, url: 'http://127.0.0.1:{0}/a', path: a.yaml}}
  b: {{type: http, url: 'http://127.0.0.1:{0}/b', path: b.yaml}}
proxy-groups:
  - {{name: G, type: select, use: [a, b]}}
)",
                                       server.port());
  RunningCore core(dir, yaml, {{"healthChecks", false}});
  ASSERT_GT(core.controller_port(), 0) << core.child().out();
  EXPECT_TRUE(overlapped.load());
  EXPECT_EQ(core.get_json("/proxies")["proxies"]["G"]["all"], nlohmann::json({"na", "nb"}));
}

// A running core fetches an http provider again at its interval (shortened here by the control): a body
// it already holds only touches the cache file's time, a changed one is written and gives the groups
// its proxies.
TEST(FakeCoreProviders, ARunningCoreFetchesAgainAtTheIntervalAndWritesOnlyAChangedBody) {
  std::mutex served_mutex;
  std::string served = provider_node("first");
  LoopbackServer server([&](const SeenRequest&) {
    std::lock_guard lock(served_mutex);
    return Answer{200, served, "text/yaml"};
  });
  TempDir dir;
  const std::string yaml = fmt::format(R"(proxy-providers:
  sub: {{type: http, url: 'http://127.0.0.1:{}/sub', path: sub.yaml, interval: 86400}}
proxy-groups:
  - {{name: G, type: select, use: [sub]}}
rules:
  - MATCH,G
)",
                                       server.port());
  RunningCore core(dir, yaml, {{"healthChecks", false}, {"providerIntervalMs", {{"sub", 200}}}});
  ASSERT_GT(core.controller_port(), 0) << core.child().out();
  EXPECT_EQ(fetches_of(core.journal(), "sub").front(), (std::pair<std::string, bool>{"fetched", false}));
  // Two fetches after the file was aged: the second began after it, whatever the first overlapped.
  age_file(dir.file("sub.yaml"), std::chrono::hours(1));
  const std::size_t aged = fetches_of(core.journal(), "sub").size();
  ASSERT_TRUE(eventually([&] { return fetches_of(core.journal(), "sub").size() >= aged + 2; }));
  const auto same = fetches_of(core.journal(), "sub");
  for (std::size_t i = 1; i < same.size(); ++i) EXPECT_EQ(same[i], (std::pair<std::string, bool>{"unchanged", true})) << i;
  EXPECT_EQ(read_file(dir.file("sub.yaml")), provider_node("first"));
  EXPECT_GT(std::filesystem::last_write_time(dir.file("sub.yaml")), std::filesystem::file_time_type::clock::now() - std::chrono::minutes(30));

  {
    std::lock_guard lock(served_mutex);
    served = provider_node("second");
  }
  ASSERT_TRUE(eventually([&] { return read_file(dir.file("sub.yaml")) == provider_node("second"); }));
  const auto seen = fetches_of(core.journal(), "sub");
  EXPECT_NE(std::find(seen.begin(), seen.end(), std::pair<std::string, bool>{"fetched", true}), seen.end());
  EXPECT_TRUE(eventually([&] { return core.get_json("/proxies")["proxies"]["G"]["all"] == nlohmann::json({"second"}); }));
}

// A group whose providers gave nothing holds the built-in COMPATIBLE, as the core's groups do: here a
// body that writes a key twice, which the core's reader refuses.
TEST(FakeCoreProviders, AGroupWhoseProvidersGaveNothingHoldsCompatible) {
  LoopbackServer server([](const SeenRequest&) {
    return Answer{200, "proxies:\n  - {name: a, type: socks5, server: 127.0.0.1, port: 9, port: 10}\n", "text/yaml"};
  });
  TempDir dir;
  const std::string yaml = fmt::format(R"(proxy-providers:
  sub: {{type: http, url: 'http://127.0.0.1:{}/sub', path: sub.yaml}}
proxy-groups:
  - {{name: G, type: select, use: [sub]}}
  - {{name: T, type: url-test, use: [sub]}}
rules:
  - MATCH,G
)",
                                       server.port());
  RunningCore core(dir, yaml, {{"healthChecks", false}});
  ASSERT_GT(core.controller_port(), 0) << core.child().out();
  EXPECT_EQ(fetches_of(core.journal(), "sub"), (std::vector<std::pair<std::string, bool>>{{"invalid", false}}));
  EXPECT_NE(core.child().out().find("mapping key \\\"port\\\" already defined at line 2"), std::string::npos) << core.child().out();
  const nlohmann::json proxies = core.get_json("/proxies")["proxies"];
  for (const char* group : {"G", "T"}) {
    EXPECT_EQ(proxies[group]["all"], nlohmann::json({"COMPATIBLE"})) << group;
    EXPECT_EQ(proxies[group]["now"], "COMPATIBLE") << group;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("sub.yaml")));
}

}  // namespace
}  // namespace brimvale::fake_core
