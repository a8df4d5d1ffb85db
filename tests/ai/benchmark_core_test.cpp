// The benchmark core's configuration: the profile's nodes behind the marker group, on loopback alone.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ai/benchmark_core.h"
#include "config/effective.h"
#include "support/fake_core_harness.h"
#include "util/yaml_value.h"

namespace brimvale::ai {
namespace {

// A source asking for the usual public ports and a LAN-wide controller: the benchmark configuration
// must replace them with its own loopback ports. Only text is built here; nothing listens.
constexpr const char* kSource = R"(mixed-port: 7890
allow-lan: true
bind-address: "*"
external-controller: 0.0.0.0:9090
log-level: debug
proxies:
  - {name: "my node 1", type: ss, server: a.example, port: 1, cipher: aes-128-gcm, password: p}
  - {name: "b: quoted", type: ss, server: b.example, port: 2, cipher: aes-128-gcm, password: p}
  - {name: " padded ", type: ss, server: c.example, port: 3, cipher: aes-128-gcm, password: p}
proxy-groups:
  - {name: Proxy, type: select, proxies: ["my node 1", "b: quoted"]}
rule-providers:
  ads: {type: http, behavior: domain, url: "http://127.0.0.1:1/ads.yaml", path: ./ads.yaml}
sub-rules:
  inner: [MATCH,DIRECT]
rules:
  - RULE-SET,ads,REJECT
  - MATCH,Proxy
)";

// Every build in these tests gets this same pair of paths, and no expectation depends on either,
// so a test that cares about paths has to bring its own.
const profiles::CoreHome kHome{"/test-data/brimvale", "/test-data/brimvale/benchmarks/openai-test"};

// Copies the items' texts so that a whole list, its order and length included, is compared in one
// expectation. The kind is lost on the way: an integer 1 and a string "1" look alike. A value that
// is no sequence gives an empty vector, so a test that expects an empty list must check
// is_sequence() as well.
std::vector<std::string> strings(const yaml::Value& sequence) {
  std::vector<std::string> out;
  for (const yaml::Value& item : sequence.items()) out.push_back(item.text());
  return out;
}

TEST(BenchmarkConfig, TheMarkerGroupLeadsOneRuleOnLoopbackWithoutTheUsersRules) {
  // The first port comes back below as `mixed-port`, the second as the port of
  // `external-controller`; two different numbers show up a swap.
  AppSettings settings = benchmark_settings(41001, 41002);
  // An enabled rule with a host name found nowhere else in the input, so that finding the name in
  // the output could only mean that the user's rules were carried over.
  settings.user_rules = {UserRule{.id = "r1", .enabled = true, .rule = "DOMAIN,user.example,DIRECT", .note = ""}};
  // The marker group lists each node as the core knows it, surrounding spaces included.
  const std::vector<BenchmarkCandidate> candidates = {
      {"my node 1", "a.example", "my node 1"}, {"b: quoted", "b.example", "b: quoted"}, {"padded", "c.example", " padded "}};
  const auto text = build_benchmark_config(kSource, settings, candidates, kHome);
  // Stops the test here on a failed build, because the next line dereferences the result and an
  // expected without a value must not be dereferenced.
  ASSERT_TRUE(text) << text.error().text;
  const auto root = yaml::parse(*text);
  ASSERT_TRUE(root) << root.error();

  EXPECT_EQ(root->find("log-level")->text(), "warning");
  EXPECT_EQ(root->find("allow-lan")->text(), "false");
  EXPECT_EQ(root->find("bind-address")->text(), "127.0.0.1");
  EXPECT_EQ(root->find("external-controller")->text(), "127.0.0.1:41002");
  EXPECT_EQ(root->find("mixed-port")->text(), "41001");
  // kSource has no `secret`, so this one can only come from the settings.
  EXPECT_EQ(root->find("secret")->text(), settings.controller_secret);
  EXPECT_EQ(settings.controller_secret.size(), 48U);
  // The provider `ads` and the rule RULE-SET,ads,REJECT that names it have to go together, since a
  // rule left behind would point at a provider that is gone.
  EXPECT_FALSE(root->contains("rule-providers"));
  EXPECT_FALSE(root->contains("sub-rules"));
  // The whole list is compared, so neither the two rules of kSource nor the user's rule may stand
  // before or after this one.
  EXPECT_EQ(strings(*root->find("rules")), (std::vector<std::string>{"MATCH,__CORVID_STATION_OPENAI_BENCHMARK__"}));

  const yaml::Value& groups = *root->find("proxy-groups");
  // Guards the front() and at(1) below: the marker must come first and the profile's own group
  // must still follow it.
  ASSERT_GE(groups.items().size(), 2U);
  const yaml::Value& marker = groups.items().front();
  // Entries keep their order in the tree, so this pins `name` as the first key written for the
  // group.
  EXPECT_EQ(marker.entries().at(0).key, "name");
  EXPECT_EQ(marker.find("name")->text(), profiles::kBenchmarkMarkerName);
  EXPECT_EQ(marker.find("type")->text(), "select");
  // The third candidate has "padded" as its first field and " padded " as its last. The list must
  // hold the last one, which is the spelling kSource gives the proxy.
  EXPECT_EQ(strings(*marker.find("proxies")), (std::vector<std::string>{"my node 1", "b: quoted", " padded "}));
  EXPECT_EQ(groups.items().at(1).find("name")->text(), "Proxy");
  // This is a search of the whole text and not a lookup in the tree, so the user's rule may not
  // turn up under any key.
  EXPECT_EQ(text->find("user.example"), std::string::npos);
}

// Tells a missing list from a wrong one: with no `proxy-groups` the builder makes the list itself,
// while a value of another shape ends the build with an error instead of being overwritten.
TEST(BenchmarkConfig, GroupsMissingGiveTheMarkerAloneAndAMappingIsRefused) {
  const AppSettings settings = benchmark_settings(41001, 41002);
  const std::vector<BenchmarkCandidate> one = {{"n", "h", "n"}};
  const auto without = build_benchmark_config("proxies:\n  - {name: n, type: ss, server: h, port: 1, cipher: aes-128-gcm, password: p}\n",
                                              settings, one, kHome);
  // Only the error branch has a message to print; the stream operand is evaluated only when the
  // assertion fails, so error() is not called on a success.
  ASSERT_TRUE(without) << without.error().text;
  const auto root = yaml::parse(*without);
  ASSERT_TRUE(root);
  ASSERT_EQ(root->find("proxy-groups")->items().size(), 1U);
  EXPECT_EQ(root->find("proxy-groups")->items().front().find("name")->text(), profiles::kBenchmarkMarkerName);

  const auto mapping = build_benchmark_config(
      "proxies:\n  - {name: n, type: ss, server: h, port: 1, cipher: aes-128-gcm, password: p}\nproxy-groups: {a: 1}\n",
      settings, one, kHome);
  ASSERT_FALSE(mapping);
  EXPECT_EQ(mapping.error().kind, AppError::Kind::Config);
  EXPECT_EQ(mapping.error().text, "proxy-groups 必须是数组");
}

// One listener is on all interfaces and one on loopback, so a builder that only rewrote public
// addresses would fail the second round.
TEST(BenchmarkConfig, ThePrivateCoreOpensNoDnsServer) {
  const AppSettings settings = benchmark_settings(41001, 41002);
  const std::vector<BenchmarkCandidate> one = {{"my node 1", "a.example", "my node 1"}};
  for (const char* dns : {"dns: {enable: true, listen: '0.0.0.0:1053', nameserver: [1.1.1.1]}\n",
                          "dns: {enable: true, listen: '127.0.0.1:1053', nameserver: [1.1.1.1]}\n"}) {
    // kSource ends with a line break, so the appended text starts a new root key and does not run
    // into the last rule.
    const auto text = build_benchmark_config(std::string(kSource) + dns, settings, one, kHome);
    ASSERT_TRUE(text) << text.error().text;
    const auto root = yaml::parse(*text);
    ASSERT_TRUE(root);
    // The key itself has to survive the build, as find() would answer nullptr for a removed one.
    EXPECT_EQ(root->find("dns")->find("listen")->text(), "") << dns;
  }
}

// Without its rule providers the benchmark core could resolve no `rule-set:` name of `dns` or the
// sniffer, and the core refuses a file naming one it lacks: those names go, everything else stays.
// The core's own test: the benchmark file passes, and the same file with its `dns` as the profile has
// it fails with `refusal` in its output.
void expect_only_the_mended_dns_passes(const std::string& text, const std::string& source, const std::string& refusal) {
  // The folder holds both configuration files and also serves as the core's working directory, so
  // it has to outlive both runs.
  fake_core::TempDir dir;
  const fake_core::Finished ran = fake_core::run_fake({"-t", "-d", dir.path(), "-f", dir.write("benchmark.yaml", text)}, dir.path());
  EXPECT_EQ(ran.exit.code, 0) << ran.out;
  // Dereferenced unchecked because both callers have already parsed this same text with success; a
  // new caller has to do so too.
  yaml::Value unmended = *yaml::parse(text);
  // Only `dns` goes back to the profile's version, in its old place. A mended sniffer stays
  // mended, so the refusal below can be put down to `dns` alone.
  unmended.set("dns", *yaml::parse(source)->find("dns"));
  const std::string failing = dir.write("unmended.yaml", yaml::emit(unmended));
  const fake_core::Finished refused = fake_core::run_fake({"-t", "-d", dir.path(), "-f", failing}, dir.path());
  EXPECT_EQ(refused.exit.code, 1);
  // Exit code 1 alone could come from some other mistake in the file; the message ties the refusal
  // to the missing rule set.
  EXPECT_NE(refused.out.find(refusal), std::string::npos) << refused.out;
}

TEST(BenchmarkConfig, DnsAndTheSnifferNameNoRuleProviderTheCoreLacks) {
  // The names appear as mapping keys (one provider, and two joined by a comma), as list items, and
  // in upper case, each list or mapping but `force-domain` holding an ordinary entry beside them.
  const std::string source = std::string(kSource) +
                             "dns:\n"
                             "  enable: true\n"
                             "  nameserver: [1.1.1.1]\n"
                             "  nameserver-policy:\n"
                             "    'rule-set:ads': 1.1.1.1\n"
                             "    'rule-set:ads,cn': [2.2.2.2]\n"
                             "    '+.corp.example': 10.0.0.1\n"
                             "  fake-ip-filter: ['rule-set:ads', '+.lan']\n"
                             "sniffer:\n"
                             "  enable: true\n"
                             "  force-domain: ['rule-set:ads']\n"
                             "  skip-domain: ['+.apple.com', 'RULE-SET:ads']\n";
  const std::vector<BenchmarkCandidate> one = {{"my node 1", "a.example", "my node 1"}};
  const AppSettings settings = benchmark_settings(41001, 41002);
  const auto text = build_benchmark_config(source, settings, one, kHome);
  ASSERT_TRUE(text) << text.error().text;
  const auto root = yaml::parse(*text);
  ASSERT_TRUE(root);
  const yaml::Value& dns = *root->find("dns");
  // Three policies go in and one is left. 'rule-set:ads,cn' goes as a whole, because `cn` is no
  // provider of the benchmark core either.
  ASSERT_EQ(dns.find("nameserver-policy")->entries().size(), 1U);
  EXPECT_EQ(dns.find("nameserver-policy")->entries().front().key, "+.corp.example");
  EXPECT_EQ(strings(*dns.find("fake-ip-filter")), (std::vector<std::string>{"+.lan"}));
  // Checked apart from the emptiness below, since items() answers an empty list for a value of any
  // other kind too.
  EXPECT_TRUE(root->find("sniffer")->find("force-domain")->is_sequence());
  EXPECT_TRUE(root->find("sniffer")->find("force-domain")->items().empty());
  // 'RULE-SET:ads' is dropped like its lower-case form, so the prefix is matched without regard to
  // case.
  EXPECT_EQ(strings(*root->find("sniffer")->find("skip-domain")), (std::vector<std::string>{"+.apple.com"}));
  EXPECT_EQ(root->find("sniffer")->find("enable")->text(), "true");

  expect_only_the_mended_dns_passes(*text, source, "msg=\"not found rule-set: ads\"");
}

// In rule mode each fake-ip-filter entry is a rule line: a RULE-SET one, in any spelling, names a rule
// provider the benchmark core lacks and goes; a list left with nothing stays a list.
TEST(BenchmarkConfig, ARuleModeFakeIpFilterKeepsNoRuleSetLine) {
  // `filter` is a YAML flow list pasted into the source as it is, and `kept` is what must be left
  // of it, in order.
  struct Case {
    std::string filter;
    std::vector<std::string> kept;
  };
  // In the first case four lines go in and two stay: ' rule-set ,ads,fake-ip' goes as well, so the
  // rule type is compared without its spaces and without regard to case. The second case loses its
  // only line.
  const Case cases[] = {
      {"['RULE-SET,ads,real-ip', 'DOMAIN-SUFFIX,lan,real-ip', ' rule-set ,ads,fake-ip', 'MATCH,fake-ip']",
       {"DOMAIN-SUFFIX,lan,real-ip", "MATCH,fake-ip"}},
      {"['Rule-Set,ads,real-ip']", {}},
  };
  const std::vector<BenchmarkCandidate> one = {{"my node 1", "a.example", "my node 1"}};
  for (const auto& c : cases) {
    const std::string source = std::string(kSource) +
                               "dns:\n  enable: true\n  nameserver: [1.1.1.1]\n  enhanced-mode: fake-ip\n"
                               "  fake-ip-filter-mode: rule\n  fake-ip-filter: " + c.filter + "\n";
    const auto text = build_benchmark_config(source, benchmark_settings(41001, 41002), one, kHome);
    ASSERT_TRUE(text) << text.error().text;
    const auto root = yaml::parse(*text);
    ASSERT_TRUE(root);
    const yaml::Value* filter = root->find("dns")->find("fake-ip-filter");
    // An assertion and not an expectation, because the following lines dereference the pointer.
    ASSERT_NE(filter, nullptr) << *text;
    ASSERT_TRUE(filter->is_sequence());
    EXPECT_EQ(strings(*filter), c.kept) << c.filter;

    // The core words its refusal of a rule line differently from that of a `rule-set:` name, hence
    // another text than in the test above.
    expect_only_the_mended_dns_passes(*text, source, "error: rule-set 'ads' not found\"");
  }
}

TEST(BenchmarkConfig, NamesTheGenerationReservesAreRefusedBeforeAnyTest) {
  struct Case {
    std::string extra;
    std::optional<std::string> conflict;  // the name refused; none: accepted
  };
  const std::string marker(profiles::kBenchmarkMarkerName);
  const std::string managed(profiles::kOpenAiGroupName);
  // The marker is refused both as a proxy and as a group, the managed name only as a proxy. The
  // marker with a leading space is accepted, so names are compared exactly, without trimming.
  const Case cases[] = {
      {"proxies:\n  - {name: " + marker + ", type: ss, server: x, port: 1}\n", marker},
      {"proxy-groups:\n  - {name: " + marker + ", type: select, proxies: [DIRECT]}\n", marker},
      {"proxies:\n  - {name: \"" + managed + "\", type: ss, server: x, port: 1}\n", managed},
      // The builder replaces a profile's own failover group with the managed one.
      {"proxies: []\nproxy-groups:\n  - {name: \"" + managed + "\", type: select, proxies: [DIRECT]}\n", std::nullopt},
      {"proxies:\n  - {name: \" " + marker + "\", type: ss, server: x, port: 1}\n", std::nullopt},
      // A proxy's name is the core's under any spelling of its key; a group's only as written.
      {"proxies:\n  - {Name: " + marker + ", type: ss, server: x, port: 1}\n", marker},
      {"proxies:\n  - {NAME: \"" + managed + "\", type: ss, server: x, port: 1}\n", managed},
      {"proxy-groups:\n  - {Name: " + marker + ", type: select, proxies: [DIRECT]}\n", std::nullopt},
  };
  for (const Case& c : cases) {
    // Works on the profile's text alone, with no settings or candidates, so the check can run
    // before a configuration is built.
    const Result<void> checked = refuse_reserved_names(c.extra);
    if (!c.conflict) {
      EXPECT_TRUE(checked) << c.extra;
      // An accepted case has no error to look at, so the checks below must be skipped.
      continue;
    }
    ASSERT_FALSE(checked) << c.extra;
    // Compares the whole error, its kind as well as its message, which has to end with the name
    // that clashed.
    EXPECT_EQ(checked.error(), AppError::config("配置中的名称与 OpenAI 灾备保留名称冲突：" + *c.conflict)) << c.extra;
  }
}

}  // namespace
}  // namespace brimvale::ai
