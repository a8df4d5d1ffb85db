// The details of a group's current node from the core's answers and the source text: the route chain,
// the definition's fields as the core schema reads them, the TLS word, the masked server, the delay
// history and the provider.

#include "nodes/node_details.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace brimvale::nodes {
namespace {

using core::CoreJson;

// Feeds build_node_details with hand-made core answers and source text and checks each part of the
// result. The function follows a group's "now" to the final node, then combines that node's entry
// with its definition in the source, or with a provider when the source has none. list_of,
// selector and details_of only shape the input. Separate tests cover the readers that cut the
// core's answers down before this step, and the masking of server addresses.
CoreJson list_of(CoreJson proxies) { return CoreJson{{"proxies", std::move(proxies)}}; }

// The group's member list holds just the chosen name, which is all the chain needs.
CoreJson selector(std::string_view now) { return CoreJson{{"type", "Selector"}, {"now", now}, {"all", {now}}}; }

// By default there is neither source nor provider list, so the details can come from the core's
// entries alone.
Result<NodeDetails> details_of(std::string_view group, const CoreJson& proxies, std::string_view source = "",
                               const CoreJson& providers = nullptr) {
  return build_node_details(group, list_of(proxies), providers, source);
}

TEST(NodeDetails, TheChainFollowsNowThroughGroupsAndStopsAtLoopsAndSixteenNames) {
  CoreJson proxies = CoreJson::object();
  proxies["Out"] = selector("Region");
  proxies["Region"] = selector("hk-1");
  proxies["hk-1"] = CoreJson{{"type", "Shadowsocks"}};
  proxies["Ping"] = selector("Pong");
  proxies["Pong"] = selector("Ping");
  // A blank choice counts as none: the chain ends at the group itself.
  proxies["Blank"] = selector(" ");
  // No entry named "gone" exists, so following this group must fail.
  proxies["Lost"] = selector("gone");
  // L0 points to L1 and so on up to L19, which points to an L20 that has no entry. The limit stops
  // the chain at L15, sixteen names in, so the missing one is never reached.
  for (int i = 0; i < 20; ++i) proxies["L" + std::to_string(i)] = selector("L" + std::to_string(i + 1));

  const auto chain = details_of("Out", proxies);
  ASSERT_TRUE(chain) << chain.error().text;
  EXPECT_EQ(chain->route_chain, (std::vector<std::string>{"Out", "Region", "hk-1"}));
  EXPECT_EQ(chain->node_name, "hk-1");
  EXPECT_EQ(chain->node_type, "Shadowsocks");

  const auto loop = details_of("Ping", proxies);
  ASSERT_TRUE(loop);
  // Ping leads to Pong and back. The repeated name ends the chain and is not added again.
  EXPECT_EQ(loop->route_chain, (std::vector<std::string>{"Ping", "Pong"}));
  EXPECT_EQ(loop->node_type, "Selector");  // the second group's own entry

  EXPECT_EQ(details_of("Blank", proxies)->route_chain, std::vector<std::string>{"Blank"});
  const auto sixteen = details_of("L0", proxies);
  ASSERT_TRUE(sixteen);
  EXPECT_EQ(sixteen->route_chain.size(), 16U);
  EXPECT_EQ(sixteen->node_name, "L15");

  // Two kinds of absence: a chosen node without an entry is reported as a node, and an unknown
  // starting group as a group.
  const auto lost = details_of("Lost", proxies);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().text, "节点 gone");
  EXPECT_EQ(lost.error().kind, AppError::Kind::NotFound);
  const auto missing = details_of("Nope", proxies);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "代理组 Nope");
  // Here "proxies" is an array where an object is expected, which is refused with its own text
  // instead of being treated as an unknown group.
  const auto no_list = build_node_details("Out", CoreJson{{"proxies", CoreJson::array()}}, nullptr, "");
  ASSERT_FALSE(no_list);
  EXPECT_EQ(no_list.error().text, kNoProxyListText);
}

// Ports are accepted as quoted text, with a plus sign or in hex: 0x1BB is 256 + 176 + 11 = 443.
// 70000 is above 65535 and "abc" is no number, so neither gives a port, yet the rest of the
// definition is still used. For the TLS word, reality-opts outweighs tls: false, Trojan counts as
// TLS without the key, and a quoted "true" is not a boolean and so counts as undeclared.
TEST(NodeDetails, TheDefinitionIsReadByTheCoreSchema) {
  struct Case {
    std::string definition;
    std::optional<std::uint16_t> port;
    std::optional<std::string> tls;
    std::optional<std::string> network;
  };
  const Case cases[] = {
      {"{name: n, type: vmess, server: a.example.com, port: \"8443\", tls: false, network: ws}", 8443, "关闭", "ws"},
      {"{name: n, type: Trojan, server: a.example.com, port: \"+443\"}", 443, "TLS", std::nullopt},
      {"{name: n, type: vless, server: a.example.com, port: 70000, tls: false, reality-opts: {}}", std::nullopt,
       "Reality", std::nullopt},
      {"{name: n, type: vmess, server: a.example.com, port: abc, tls: \"true\"}", std::nullopt, "未声明", std::nullopt},
      {"{name: n, type: ss, server: a.example.com, port: 0x1BB, tls: true}", 443, "TLS", std::nullopt},
  };
  for (const Case& c : cases) {
    CoreJson proxies = CoreJson::object();
    // The core's entry is left empty, so the expected values can only come from the definition.
    proxies["n"] = CoreJson::object();
    const auto details = details_of("n", proxies, "proxies:\n  - " + c.definition + "\n");
    ASSERT_TRUE(details) << c.definition << ": " << details.error().text;
    EXPECT_EQ(details->port, c.port) << c.definition;
    EXPECT_EQ(details->tls, c.tls) << c.definition;
    EXPECT_EQ(details->network, c.network) << c.definition;
    EXPECT_EQ(details->masked_server, "a••••.example.com") << c.definition;
  }
}

// Only the items that could define the node are read where the layout allows it; however the source
// spells the node, the definition found is the one the whole source gives.
TEST(NodeDetails, TheDefinitionIsFoundHoweverTheSourceSpellsTheNodesName) {
  const std::string hk = "🇭🇰 Hong Kong 01";
  // Differs from the wanted name only in its last character and has port 1, so taking the wrong
  // item shows up in the port.
  const std::string decoy = "  - {name: 🇭🇰 Hong Kong 02, type: ss, server: 9.9.9.9, port: 1}\n";
  struct Case {
    std::string name;
    std::string source;
    std::optional<std::uint16_t> port;
  };
  // The rows spell one name in different ways: block and flow items, dashes without indent,
  // escapes for the two flag characters, a plain name folded over two lines (the break becomes one
  // space), a merge key that supplies server and port, CRLF line ends with a comment, and a
  // doubled quote inside single quotes. The last row has only the decoy, so no port may be found.
  const Case cases[] = {
      {hk, "proxies:\n" + decoy + "  - name: " + hk + "\n    type: ss\n    server: hk.example.com\n    port: 443\n", 443},
      {hk, "proxies:\n- {name: " + hk + ", server: hk.example.com, port: 443}\nrules:\n- MATCH,DIRECT\n", 443},
      {hk, "proxies:\n" + decoy + "  - {name: \"\\U0001F1ED\\U0001F1F0 Hong Kong 01\", server: hk.example.com, port: 443}\n", 443},
      {hk, "proxies:\n  - name: 🇭🇰 Hong\n      Kong 01\n    server: hk.example.com\n    port: 443\n", 443},
      {hk, "base: &b {server: hk.example.com, port: 443}\nproxies:\n" + decoy + "  - {name: " + hk + ", <<: *b}\n", 443},
      {hk, "proxies: [{name: " + hk + ", server: hk.example.com, port: 443}]\n", 443},
      {hk, "proxies:\r\n  # ours\r\n  - {name: " + hk + ", server: hk.example.com, port: 443}\r\nmode: rule\r\n", 443},
      {"It's HK", "proxies:\n  - {name: 'It''s HK', server: hk.example.com, port: 443}\n", 443},
      {hk, "mode: rule\nproxies:\n" + decoy + "rules: []\n", std::nullopt},
  };
  for (const Case& c : cases) {
    CoreJson proxies = CoreJson::object();
    proxies[c.name] = CoreJson::object();
    const auto details = details_of(c.name, proxies, c.source);
    ASSERT_TRUE(details) << c.source << ": " << details.error().text;
    EXPECT_EQ(details->port, c.port) << c.source;
    // Without a definition there is no server to mask, so the row that finds no port skips this
    // check.
    if (c.port) {
      EXPECT_EQ(details->masked_server, "hk••••.example.com") << c.source;
    }
  }
}

TEST(NodeDetails, ANodeWithoutDefinitionTakesItsProviderFromTheEntryOrTheProviderList) {
  CoreJson proxies = CoreJson::object();
  // The type and udp come from the core's entry. "yes" is a string and not a boolean, so tfo stays
  // unset.
  proxies["p1"] = CoreJson{{"type", "Vmess"}, {"udp", true}, {"tfo", "yes"}};
  // Names its provider itself, so no provider list is needed. The blank dialer-proxy counts as
  // unset, and without a type the node is "Unknown".
  proxies["p2"] = CoreJson{{"provider-name", "named"}, {"dialer-proxy", "  "}, {"interface", "eth0"}};
  // p1 is listed under both "default" and "sub". "default" is passed over, and in "sub" it is the
  // second member, so the search has to look beyond the first.
  const CoreJson providers = {{"providers",
                               {{"default", {{"proxies", {{{"name", "p1"}}}}}},
                                {"sub", {{"proxies", {{{"name", "other"}}, {{"name", "p1"}}}}}}}}};
  // Defines only "own", so neither p1 nor p2 has a definition to read from.
  const std::string source = "proxies:\n  - {name: own, type: ss, server: 1.2.3.4, port: 1}\n";
  const auto from_list = details_of("p1", proxies, source, providers);
  ASSERT_TRUE(from_list) << from_list.error().text;
  EXPECT_EQ(from_list->provider_name, "sub");
  EXPECT_EQ(from_list->masked_server, std::nullopt);
  EXPECT_EQ(from_list->port, std::nullopt);
  EXPECT_EQ(from_list->tls, std::nullopt);
  EXPECT_EQ(from_list->udp, true);
  EXPECT_EQ(from_list->tfo, std::nullopt);
  EXPECT_EQ(from_list->alive, std::nullopt);

  const auto named = details_of("p2", proxies, source, nullptr);
  ASSERT_TRUE(named);
  EXPECT_EQ(named->provider_name, "named");
  EXPECT_EQ(named->node_type, "Unknown");
  EXPECT_EQ(named->dialer_proxy, std::nullopt);
  EXPECT_EQ(named->interface_name, "eth0");

  // A source that does not parse fails the whole call, even though the core's entry for p1 is
  // there.
  const auto broken = details_of("p1", proxies, "proxies: [unclosed\n");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text.starts_with("Mihomo YAML 解析失败: ")) << broken.error().text;
  EXPECT_EQ(broken.error().kind, AppError::Kind::Config);
}

TEST(NodeDetails, AGroupListedAsAProviderIsNoProviderOfTheNodesTheProfileDefines) {
  CoreJson proxies = CoreJson::object();
  proxies["节点选择"] = selector("own");
  proxies["own"] = CoreJson{{"type", "Shadowsocks"}};
  proxies["fetched"] = CoreJson{{"type", "Vmess"}};
  // Builds one provider as the core lists it: its members by name, and the vehicle type that tells
  // the kinds apart.
  const auto provider = [](std::string_view vehicle, std::initializer_list<std::string_view> names) {
    CoreJson members = CoreJson::array();
    for (std::string_view name : names) members.push_back({{"name", name}});
    return CoreJson{{"proxies", members}, {"vehicleType", vehicle}};
  };
  // The core lists, beside "default", every group holding nodes of its own, before the real providers.
  const CoreJson providers = {{"providers",
                               {{"default", provider("Compatible", {"节点选择", "own", "fetched"})},
                                {"节点选择", provider("Compatible", {"own", "fetched"})},
                                {"airport", provider("HTTP", {"fetched"})}}}};
  // The chain runs on to "own", so this asks about the same node as the next line. It appears only
  // under Compatible entries, and neither of those is named as its provider.
  EXPECT_EQ(details_of("节点选择", proxies, "", providers)->provider_name, std::nullopt);
  EXPECT_EQ(details_of("own", proxies, "", providers)->provider_name, std::nullopt);
  // Listed three times, and only the HTTP entry counts, although it is listed after the two
  // Compatible ones.
  EXPECT_EQ(details_of("fetched", proxies, "", providers)->provider_name, "airport");
}

TEST(NodeDetails, TheAnswersAreReadDownToTheChainAndTheProvidersNodeNames) {
  CoreJson proxies = CoreJson::object();
  proxies["Out"] = CoreJson{{"all", {"hk-1", "jp-1"}}, {"now", "Region"}, {"type", "Selector"}};
  proxies["Region"] = CoreJson{{"all", {"hk-1"}}, {"now", "hk-1"}, {"type", "URLTest"}};
  proxies["hk-1"] = CoreJson{{"history", {{{"time", "t"}, {"delay", 42}}}}, {"type", "Shadowsocks"}, {"udp", true}};
  proxies["jp-1"] = CoreJson{{"history", {{{"time", "t"}, {"delay", 7}}}}, {"type", "Vmess"}};
  const std::string body = list_of(proxies).dump();

  // Groups on the way keep only "now" and "type", and the final node keeps its whole entry. jp-1
  // is a member of Out but not on the chain, so it is dropped.
  const auto kept = read_route_entries(body, "Out");
  ASSERT_TRUE(kept) << kept.error().text;
  EXPECT_EQ(*kept, (CoreJson{{"proxies",
                              {{"Out", {{"now", "Region"}, {"type", "Selector"}}},
                               {"Region", {{"now", "hk-1"}, {"type", "URLTest"}}},
                               {"hk-1", proxies["hk-1"]}}}}));
  // The reduced answer has to give the same details as the full one, which is what makes the
  // cutting harmless.
  const auto from_kept = build_node_details("Out", *kept, nullptr, "");
  const auto from_whole = details_of("Out", proxies);
  ASSERT_TRUE(from_kept && from_whole);
  EXPECT_EQ(to_json_value(*from_kept), to_json_value(*from_whole));

  CoreJson member = proxies["hk-1"];
  member["name"] = "hk-1";
  // Of each provider only the members' names and the vehicle type survive, the two things the
  // provider search uses.
  const CoreJson providers = {{"providers",
                               {{"airport",
                                 {{"expectedStatus", "*"}, {"name", "airport"}, {"proxies", {member}},
                                  {"testUrl", "http://x"}, {"type", "Proxy"}, {"vehicleType", "HTTP"}}}}}};
  EXPECT_EQ(read_provider_nodes(providers.dump()),
            (CoreJson{{"providers", {{"airport", {{"proxies", {{{"name", "hk-1"}}}}, {"vehicleType", "HTTP"}}}}}}));

  // Both bodies are cut off in the middle, and both readers must report that with the same prefix.
  for (const auto& broken : {read_route_entries("{\"proxies\": {", "Out"), read_provider_nodes("[1,")}) {
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().text.starts_with("error decoding response body: ")) << broken.error().text;
  }
}

TEST(NodeDetails, TheHistoryKeepsTheTenLatestDistinctMeasurementsInOrder) {
  CoreJson own = CoreJson::array();
  for (int i = 1; i <= 6; ++i) own.push_back({{"time", "2026-01-01T00:00:0" + std::to_string(i) + "Z"}, {"delay", i * 10}});
  own.push_back({{"time", "2026-01-01T00:00:06Z"}, {"delay", 60}});  // the same measurement again
  // This measurement and the next are left out because a delay must be a whole number that is not
  // negative. If they counted, times 07 and 08 would appear twice.
  own.push_back({{"time", "2026-01-01T00:00:07Z"}, {"delay", -5}});
  own.push_back({{"time", "2026-01-01T00:00:08Z"}, {"delay", 12.5}});
  CoreJson per_url = CoreJson::array();
  per_url.push_back({{"delay", 99}});  // no time: sorts first, cut first
  for (int i = 7; i <= 9; ++i) per_url.push_back({{"time", "2026-01-01T00:00:0" + std::to_string(i) + "Z"}, {"delay", i * 10}});
  per_url.push_back({{"time", "2026-01-01T00:00:10Z"}, {"delay", 0}});
  CoreJson proxies = CoreJson::object();
  // The node's own history and the one kept per test URL are merged into a single list.
  proxies["n"] = CoreJson{{"history", own}, {"extra", {{"https://example.com/", {{"history", per_url}}}}}};

  const auto details = details_of("n", proxies);
  ASSERT_TRUE(details) << details.error().text;
  std::vector<std::uint32_t> delays;
  for (const DelayHistoryEntry& entry : details->history) delays.push_back(entry.delay_ms);
  // Eleven distinct measurements remain: 99 without a time, 10 to 90, and 0. Sorted by time, the
  // one without comes first and is cut to leave ten.
  EXPECT_EQ(delays, (std::vector<std::uint32_t>{10, 20, 30, 40, 50, 60, 70, 80, 90, 0}));
  EXPECT_EQ(details->history.front().time, "2026-01-01T00:00:01Z");
  // The latest measurement is 0, which is not taken as a delay, so the one before it is used. With
  // nothing but a zero there is no last delay at all, as the end of this test shows.
  EXPECT_EQ(details->last_delay_ms, 90U);

  proxies["zero"] = CoreJson{{"history", {{{"time", "t"}, {"delay", 0}}}}};
  EXPECT_EQ(details_of("zero", proxies)->last_delay_ms, std::nullopt);
}

// IPv4 keeps two octets and IPv6 two groups. Host names keep two characters of the first label,
// counted as characters and not as bytes, and the last two labels only when there are more than
// two: "example.com" loses its ending, while "hk01.edge.example.com" drops "edge". An empty label
// counts as well, so "a..b" has three. Surrounding blanks are trimmed first.
TEST(NodeDetails, ServersAreMasked) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"203.0.113.5", "203.0.•••.•••"}, {"2001:db8::1", "2001:db8:••••"},
      {"example.com", "ex••••"},        {"hk01.edge.example.com", "hk••••.example.com"},
      {"localhost", "lo••••"},          {"", "••••"},
      {" 10.1.2.3 ", "10.1.•••.•••"},   {"香港节点.example.com", "香港••••.example.com"},
      {"a..b", "a••••..b"},
  };
  for (const auto& [server, masked] : cases) EXPECT_EQ(mask_server_address(server), masked) << server;
}

}  // namespace
}  // namespace brimvale::nodes
