// Which proxies of the core's list a node test asks about: the groups each kind of run starts from,
// the walk through nested groups, what counts as a real node, and the limits that refuse a start.

#include "nodes/node_test.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace brimvale::nodes {
namespace {

using core::CoreJson;

// A std::string copy, so that it can serve as an object key and as a member in the lists below.
const std::string kOpenAi(profiles::kOpenAiGroupName);

// A group is an entry with an `all` list; node() below makes one without it, and the walk tells
// the two apart by that.
CoreJson group(std::string_view type, std::vector<std::string> members) {
  return CoreJson{{"type", type}, {"all", members}};
}
CoreJson node(std::string_view type = "Shadowsocks") { return CoreJson{{"type", type}}; }

// A list as the core shows it: GLOBAL lists everything, built-ins included.
CoreJson sample_list() {
  CoreJson proxies = CoreJson::object();
  proxies["DIRECT"] = node("Direct");
  proxies["REJECT"] = node("Reject");
  proxies["GLOBAL"] = group("Selector", {"DIRECT", "Out", "Auto", "only-global", kOpenAi});
  // "Out" and "Auto" list each other, so a walk that did not remember the groups it had visited
  // would never end. "hk-1" stands twice but may be returned once.
  proxies["Out"] = group("Selector", {"Auto", "hk-2", "hk-1", "hk-1", "DIRECT", "relay"});
  proxies["Auto"] = group("URLTest", {"jp-1", "Out"});
  proxies[kOpenAi] = group("Selector", {"us-ai"});
  proxies["hk-1"] = node();
  proxies["hk-2"] = node("Vmess");
  proxies["jp-1"] = node("Trojan");
  proxies["relay"] = node("Relay");
  proxies["only-global"] = node();
  proxies["us-ai"] = node();
  proxies["剩余流量：10 GB"] = node();
  return proxies;
}

TEST(NodeTestCollection, EachKindAndRoutingModeStartsFromItsOwnGroups) {
  struct Case {
    RoutingMode routing;
    ProxyMode kind;
    std::vector<std::string> nodes;
  };
  // In Rule mode the walk goes from "Out" through "Auto" to reach "jp-1". DIRECT and "relay" are
  // members too but are not testable nodes. Direct mode succeeds with an empty list, which is not
  // an error.
  const Case cases[] = {
      // Rule mode never reaches what only GLOBAL or the failover group holds.
      {RoutingMode::Rule, ProxyMode::Manual, {"hk-1", "hk-2", "jp-1"}},
      {RoutingMode::Global, ProxyMode::Manual, {"hk-1", "hk-2", "jp-1", "only-global", "us-ai"}},
      {RoutingMode::Rule, ProxyMode::Ai, {"us-ai"}},
      {RoutingMode::Direct, ProxyMode::Manual, {}},
  };
  for (const Case& c : cases) {
    const auto nodes = collect_test_nodes(sample_list(), c.routing, c.kind);
    ASSERT_TRUE(nodes) << nodes.error().text;
    EXPECT_EQ(*nodes, c.nodes) << json::word_of(c.routing) << " " << json::word_of(c.kind);
  }
}

TEST(NodeTestCollection, NodesComeInByteOrderAndPseudoNodesAndUntypedEntriesAreLeftOut) {
  CoreJson proxies = CoreJson::object();
  // The members are out of order and mixed with names that must drop out: one without a type, one
  // of a kind that is no node, and "missing", which has no entry at all.
  proxies["G"] = group("Selector", {"b", "B", "é", "a", "untyped", "lb", "missing", "剩余流量：1 GB"});
  proxies["b"] = node();
  proxies["B"] = node();
  proxies["é"] = node();
  proxies["a"] = node();
  proxies["untyped"] = CoreJson{{"name", "untyped"}};
  proxies["lb"] = node("LoadBalance");  // without `all`, not a node
  // It has a normal node type, so only its name, a remaining-traffic notice, can exclude it.
  proxies["剩余流量：1 GB"] = node();
  const auto nodes = collect_test_nodes(proxies, RoutingMode::Rule, ProxyMode::Manual);
  ASSERT_TRUE(nodes) << nodes.error().text;
  // Bytes, not letters, decide: "B" is 0x42, "a" 0x61, and "é" starts with 0xC3, so it comes last.
  EXPECT_EQ(*nodes, (std::vector<std::string>{"B", "a", "b", "é"}));
}

TEST(NodeTestCollection, TheLimitsAreInclusive) {
  // Makes a list of count distinct nodes and one group holding them all, count + 1 entries in
  // total. The group's name decides which kind of run finds it.
  const auto with_nodes = [](std::size_t count, const std::string& group_name) {
    CoreJson proxies = CoreJson::object();
    std::vector<std::string> members;
    for (std::size_t i = 0; i < count; ++i) {
      const std::string name = fmt::format("n{:05}", i);
      proxies[name] = node();
      members.push_back(name);
    }
    proxies[group_name] = group("Selector", members);
    return proxies;
  };
  EXPECT_EQ(collect_test_nodes(with_nodes(1000, "Out"), RoutingMode::Rule, ProxyMode::Manual)->size(), 1000U);
  const auto latency = collect_test_nodes(with_nodes(1001, "Out"), RoutingMode::Rule, ProxyMode::Manual);
  ASSERT_FALSE(latency);
  // The text carries the limit that was hit, 1000 here and 10 for the Ai run below.
  EXPECT_EQ(latency.error().text, "当前配置超过 1000 个测试节点，请拆分配置后测试；本次未开始");
  EXPECT_EQ(latency.error().kind, AppError::Kind::InvalidInput);

  EXPECT_EQ(collect_test_nodes(with_nodes(10, kOpenAi), RoutingMode::Rule, ProxyMode::Ai)->size(), 10U);
  const auto health = collect_test_nodes(with_nodes(11, kOpenAi), RoutingMode::Rule, ProxyMode::Ai);
  ASSERT_FALSE(health);
  EXPECT_EQ(health.error().text, "当前配置超过 10 个测试节点，请拆分配置后测试；本次未开始");

  // 19,999 nodes and their group make 20,000 entries; one more is too many.
  EXPECT_TRUE(collect_test_nodes(with_nodes(19999, "Out"), RoutingMode::Direct, ProxyMode::Manual));
  // Direct mode collects no nodes, so the 1000-node limit cannot be what refuses this list; the
  // size of the graph is checked even when nothing would be tested.
  const auto graph = collect_test_nodes(with_nodes(20000, "Out"), RoutingMode::Direct, ProxyMode::Manual);
  ASSERT_FALSE(graph);
  EXPECT_EQ(graph.error().text, kNodeGraphTooLargeText);
}

TEST(NodeTestCollection, TooManyMemberReferencesAndAListThatIsNoObjectAreRefused) {
  CoreJson proxies = CoreJson::object();
  proxies["a"] = node();
  // Two groups of 50,001 make 100,002 references with only three entries and one distinct node, so
  // no other limit is near. Repeated members count each time.
  std::vector<std::string> members(50001, "a");
  proxies["G1"] = group("Selector", members);
  proxies["G2"] = group("Selector", members);
  const auto references = collect_test_nodes(proxies, RoutingMode::Rule, ProxyMode::Manual);
  ASSERT_FALSE(references);
  EXPECT_EQ(references.error().text, kTooManyReferencesText);

  const auto malformed = collect_test_nodes(CoreJson::array(), RoutingMode::Rule, ProxyMode::Manual);
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().text, kNodeListMalformedText);
  // A list of the wrong shape is the core's failure, hence Runtime, while a configuration with too
  // many nodes is InvalidInput.
  EXPECT_EQ(malformed.error().kind, AppError::Kind::Runtime);
}

}  // namespace
}  // namespace brimvale::nodes
