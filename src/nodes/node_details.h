#pragma once
// The details of the node a group routes through now: the chain of groups its selection passes, what
// the running core reports of the node, and its definition in the active revision's source (the
// server masked). Everything read here is outside input: the core's answers and a subscription's text.

#include <string>
#include <string_view>

#include "core/mihomo_api.h"
#include "records/node_details.h"
#include "util/result.h"

namespace brimvale::nodes {

inline constexpr std::size_t kRouteChainLimit = 16;
inline constexpr std::size_t kDelayHistoryLimit = 10;
inline constexpr std::size_t kGroupNameLimit = 256;  // code points

inline constexpr std::string_view kInvalidGroupNameText = "代理组名称无效";           // InvalidInput
inline constexpr std::string_view kNoProxyListText = "Mihomo 没有返回代理列表";       // Runtime
inline constexpr std::string_view kNoActiveProfileText = "没有活动配置";              // NotFound
inline constexpr std::string_view kNoActiveProfileRevisionText = "没有活动配置版本";  // NotFound

// The details of `group`'s current node from the core's proxy list, its provider list (null when it
// could not be read) and the source text of the active revision. No input or output.
[[nodiscard]] Result<NodeDetails> build_node_details(std::string_view group, const core::CoreJson& proxy_list,
                                                     const core::CoreJson& provider_list, std::string_view source);

// What the details read of the core's answers, so that a large answer is never held whole: of the
// proxy list (the body of GET proxies) the entries of `group`'s route chain, of the provider list
// (GET providers/proxies) every provider's type and the names of its nodes.
[[nodiscard]] Result<core::CoreJson> read_route_entries(std::string_view proxy_list_body, std::string_view group);
[[nodiscard]] Result<core::CoreJson> read_provider_nodes(std::string_view provider_list_body);

// "203.0.•••.•••", "2001:db8:••••", "hk••••.example.com": enough to tell servers apart, not to reach one.
[[nodiscard]] std::string mask_server_address(std::string_view server);

}  // namespace brimvale::nodes
