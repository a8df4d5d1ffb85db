// `get_current_node_details` on a whole application whose core is the fake: the chain through two
// groups, the masked definition, a provider list the core fails to give, and the refused group names.

#include "app/commands/node_details.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/core_backed_app.h"

namespace brimvale::app {
namespace {

using nlohmann::json;
using testing_support::CoreBackedApp;

// Each node covers a different spelling: a quoted port that must come back as a number, an IPv6
// server with tls off, and an IPv4 server with a quoted tls value. Out leads to Region and Region
// to hk-1, the first member of each group.
const std::string kDetailsSource =
    "mode: rule\nproxies:\n"
    "  - {name: hk-1, type: trojan, server: hk01.edge.example.com, port: \"8443\", password: p, network: ws}\n"
    "  - {name: v6, type: vmess, server: \"2001:db8::1\", port: 443, uuid: 00000000-0000-4000-8000-000000000000, "
    "alterId: 0, cipher: auto, tls: false}\n"
    "  - {name: v4, type: socks5, server: 203.0.113.5, port: 1080, tls: \"true\"}\n"
    "proxy-groups:\n"
    "  - {name: Out, type: select, proxies: [Region, v4]}\n"
    "  - {name: Region, type: select, proxies: [hk-1, v6]}\n"
    "rules:\n  - MATCH,Out\n";

// Every test starts with the profile pasted and the core running. The profile goes in first so
// that the core starts with these groups.
class NodeDetailsCommand : public ::testing::Test {
 protected:
  NodeDetailsCommand() {
    (void)core_.paste(kDetailsSource);
    core_.start_core();
  }
  CoreBackedApp core_;
};

TEST_F(NodeDetailsCommand, AChainThroughTwoGroupsDescribesTheNodeAtItsEnd) {
  // The spaces and the tab around the name are trimmed, and the answer carries the clean name. It
  // is held as an IpcValue because the key order is checked below and json would sort it.
  const IpcValue details = core_.ok("get_current_node_details", {{"group", "  Out\t"}});
  EXPECT_EQ(details["group"], "Out");
  EXPECT_EQ(details["routeChain"], IpcValue({"Out", "Region", "hk-1"}));
  EXPECT_EQ(details["nodeName"], "hk-1");
  EXPECT_EQ(details["nodeType"], "Trojan");
  // The mask keeps two letters of the first label and the last two labels: "hk01.edge.example.com"
  // loses "01" and "edge".
  EXPECT_EQ(details["maskedServer"], "hk••••.example.com");
  EXPECT_EQ(details["port"], 8443);
  EXPECT_EQ(details["network"], "ws");
  // The definition has no tls key; a trojan node is reported as using TLS all the same.
  EXPECT_EQ(details["tls"], "TLS");
  // The core lists every group as a provider of its members: a node the profile defines has none.
  EXPECT_TRUE(details["providerName"].is_null()) << details;
  std::vector<std::string> keys;
  for (const auto& [key, value] : details.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"group", "nodeName", "routeChain", "nodeType", "alive", "udp", "uot", "xudp",
                                            "tfo", "mptcp", "smux", "providerName", "maskedServer", "port", "network",
                                            "tls", "dialerProxy", "interface", "history", "lastDelayMs"}));
}

TEST_F(NodeDetailsCommand, NodesAskedDirectlyShowTheirMaskedAddressAndTlsWord) {
  // A node's own name is accepted as the group, giving a chain with one entry. Both address masks
  // keep the first two parts and hide the rest.
  const json v6 = core_.ok("get_current_node_details", {{"group", "v6"}});
  EXPECT_EQ(v6["routeChain"], json({"v6"}));
  EXPECT_EQ(v6["maskedServer"], "2001:db8:••••");
  EXPECT_EQ(v6["tls"], "关闭");
  const json v4 = core_.ok("get_current_node_details", {{"group", "v4"}});
  EXPECT_EQ(v4["maskedServer"], "203.0.•••.•••");
  EXPECT_EQ(v4["port"], 1080);
  EXPECT_EQ(v4["tls"], "未声明") << "a quoted true is text";
}

TEST_F(NodeDetailsCommand, AFailedProviderListStillAnswersAndBadNamesAreRefused) {
  // Only the provider list fails, so the provider name becomes null while the node is still found.
  core_.set_control({{"routes", {{{"path", "/providers/proxies"}, {"status", 500}, {"body", "{}"}}}}});
  const json details = core_.ok("get_current_node_details", {{"group", "Region"}});
  EXPECT_EQ(details["nodeName"], "hk-1");
  EXPECT_EQ(details["providerName"], nullptr);

  EXPECT_EQ(core_.error_message("get_current_node_details", {{"group", std::string(257, 'g')}}), "输入错误: 代理组名称无效");
  // The ideographic space is trimmed like an ordinary one, so nothing is left of the name. "Nope"
  // below is a valid name that does not exist, which is a different error.
  EXPECT_EQ(core_.error_message("get_current_node_details", {{"group", " \u3000 "}}), "输入错误: 代理组名称无效");
  EXPECT_EQ(core_.error_message("get_current_node_details", {{"group", "Nope"}}), "资源不存在: 代理组 Nope");
  EXPECT_TRUE(core_.log.holds("操作失败：INVALID_INPUT（input）"));
}

}  // namespace
}  // namespace brimvale::app
