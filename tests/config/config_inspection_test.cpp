/*
 * Tests how a profile text is turned into a summary of counts, types and warnings, how node names
 * that only carry subscription status are told apart, and how summaries are cached. Malformed
 * entries inside a mapping produce warnings, while a text whose root is not a mapping fails as a
 * whole. The cache tests use the uncached function as their reference, so a cached answer has to
 * equal a fresh one.
 */
#include "config/config_inspection.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace brimvale::profiles {
namespace {

// A failed parse is recorded as a test failure and an empty summary returned, so the caller's
// checks still run without reading a missing value.
ConfigSummary summary_of(std::string_view text) {
  auto summary = summarize_mihomo_config(text);
  EXPECT_TRUE(summary) << (summary ? "" : summary.error());
  return summary.value_or(ConfigSummary{});
}

TEST(ConfigInspection, RootsThatAreNoMappingAndUnreadableTextsFail) {
  for (std::string_view text : {"", "- a\n- b\n", "just text", "~"})
    EXPECT_EQ(summarize_mihomo_config(text), std::unexpected(std::string(kConfigRootNotMappingText))) << text;
  // The flow sequence is never closed. Only the start of the message is compared, because the
  // position and the parser's wording follow it.
  const auto unreadable = summarize_mihomo_config("a: [1, 2\n");
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().starts_with("Mihomo YAML 解析失败: yaml-cpp: error at line")) << unreadable.error();
}

TEST(ConfigInspection, WarningsComeInTheirOrderAndShapesOnlyWarn) {
  // Node 4 has the number 3 as its type, which counts as missing, and group 6 has an empty string,
  // which counts as a type. The dns key has no value, yet still marks DNS as configured.
  const auto summary = summary_of(
      "external-controller: x\nscript: {}\ndns:\n"
      "proxies: [plain, {name: a}, {type: ss, name: b, server: s, port: 1}, {type: 3}]\n"
      "proxy-groups: [{type: T}, {type: T}, {type: select}, 7, {name: g}, {type: ''}]\n"
      "rule-providers: {a: {}, b: {}}\nrules: [a, b, c]\n");
  // Positions count from 1. Node warnings come first, then group warnings, then those about the
  // whole profile; within a node the order is type, name, server, port.
  EXPECT_EQ(summary.warnings, (std::vector<std::string>{
                                  "节点 1 不是对象",
                                  "节点 2 缺少 type",
                                  "节点 2 缺少 server",
                                  "节点 2 缺少 port",
                                  "节点 4 缺少 type",
                                  "节点 4 缺少 name",
                                  "节点 4 缺少 server",
                                  "节点 4 缺少 port",
                                  "代理组 4 不是对象",
                                  "代理组 5 缺少 type",
                                  "存在尚未纳入第一版 UI 的代理组类型: , T",
                                  "检测到 script，第一版仅保留原始配置，不执行脚本",
                                  "订阅包含 external-controller，应用会覆盖为本机回环地址并使用独立 secret",
                              }));
  // Malformed entries are counted too: the plain string is one of the 4 nodes and the number 7 one
  // of the 6 groups.
  EXPECT_EQ(summary.node_count, 4u);
  EXPECT_EQ(summary.proxy_group_count, 6u);
  EXPECT_EQ(summary.rule_count, 3u);
  EXPECT_EQ(summary.rule_provider_count, 2u);
  EXPECT_TRUE(summary.dns_configured);
  EXPECT_FALSE(summary.tun_configured);
  EXPECT_EQ(summary.node_protocols, (std::vector<std::string>{"ss"}));
  // Types are listed once each in byte order, so the two T groups give one entry, and "T" sorts
  // before "select".
  EXPECT_EQ(summary.proxy_group_types, (std::vector<std::string>{"", "T", "select"}));
  EXPECT_EQ(summary.unsupported_group_types, (std::vector<std::string>{"", "T"}));

  const auto empty = summary_of("proxies: {}\n");
  EXPECT_EQ(empty.warnings, (std::vector<std::string>{"配置中没有 proxies 或 proxy-providers"}));
  EXPECT_TRUE(summary_of("proxy-providers: {p: {}}\n").warnings.empty());
}

TEST(ConfigInspection, StatusPseudoNodesAreRecognisedByTheirMarkers) {
  // Letter case and surrounding spaces do not matter, but a marker can need its colon: "官网:
  // example.com" matches while "官网 example" does not.
  const std::pair<std::string_view, bool> cases[] = {
      {"🇭🇰 香港 剩余流量：10G", true}, {"  Traffic REMAINING: 1 GB ", true}, {"x 官网: example.com y", true},
      {"套餐到期：2030-01-01", true},   {"Reset In 3 days", true},             {"🇺🇸 美国 01", false},
      {"Japan 02", false},             {"官网 example", false},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(is_subscription_status_pseudo_node(name), expected) << name;
}

TEST(SummaryCache, TheSixtyFifthDistinctTextEvictsTheFirst) {
  SummaryCache cache;
  const auto text = [](int i) { return fmt::format("proxies: []\nrules: [r{}]\n", i); };
  const auto first = cache.summarize(text(0));
  ASSERT_TRUE(first);
  // Texts 0 to 63 fill the cache with 64 entries, and the first must still be held.
  for (int i = 1; i < 64; ++i) ASSERT_TRUE(cache.summarize(text(i)));
  EXPECT_TRUE(cache.holds(text(0)));
  EXPECT_EQ(cache.summarize(text(0)), first);  // a hit keeps the entry's place
  // Text 64 is the 65th. Because the hit did not renew text 0, that one is dropped and text 1
  // stays; eviction by last use would have dropped text 1 instead.
  ASSERT_TRUE(cache.summarize(text(64)));
  EXPECT_FALSE(cache.holds(text(0)));
  EXPECT_TRUE(cache.holds(text(1)));
  EXPECT_EQ(cache.summarize(text(0)), summarize_mihomo_config(text(0)));

  // Failures are returned but not stored.
  EXPECT_FALSE(cache.summarize("- not a mapping\n"));
  EXPECT_FALSE(cache.holds("- not a mapping\n"));
  // After the damage, a text summarized earlier must still give the same answer as the uncached
  // function.
  cache.damage_for_test();
  EXPECT_EQ(cache.summarize(text(5)), summarize_mihomo_config(text(5)));
}

}  // namespace
}  // namespace brimvale::profiles
