#include "nodes/node_details.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "util/ascii_case.h"
#include "util/utf8.h"
#include "util/yaml_value.h"

namespace brimvale::nodes {
namespace {

using core::CoreJson;

constexpr std::string_view kMask = "••••";
constexpr std::string_view kUnknownType = "Unknown";
constexpr std::string_view kDefaultProvider = "default";
// The core lists the groups that hold nodes of their own as providers of this type: the profile's
// own nodes, not a provider's.
constexpr std::string_view kGroupProviderVehicle = "Compatible";
constexpr std::array<std::string_view, 5> kTlsTypes = {"tuic", "trojan", "anytls", "hysteria", "hysteria2"};

bool is_blank(std::string_view text) { return utf8::trim_white_space(text).empty(); }

const CoreJson* field(const CoreJson& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

const std::string* text_field(const CoreJson& object, std::string_view key) {
  const CoreJson* value = field(object, key);
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

std::optional<std::string> non_blank_text(const CoreJson& object, std::string_view key) {
  const std::string* text = text_field(object, key);
  if (text == nullptr || is_blank(*text)) return std::nullopt;
  return *text;
}

std::optional<bool> bool_field(const CoreJson& object, std::string_view key) {
  const CoreJson* value = field(object, key);
  if (value == nullptr || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

std::vector<std::string> route_chain(const CoreJson& proxies, std::string_view group) {
  std::vector<std::string> chain;
  std::unordered_set<std::string> visited;
  std::string current(group);
  while (chain.size() < kRouteChainLimit && visited.insert(current).second) {
    chain.push_back(current);
    const auto entry = proxies.find(current);
    if (entry == proxies.end()) break;
    const std::string* now = text_field(*entry, "now");
    if (now == nullptr || is_blank(*now) || *now == current) break;
    current = *now;
  }
  return chain;
}

// An integer scalar's value; YAML's core schema also writes them as 0x1F and 0o17.
std::optional<std::int64_t> yaml_integer(const yaml::Value& value) {
  if (value.kind() != yaml::Kind::Int) return std::nullopt;
  std::string_view text = value.text();
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.starts_with("0x")) base = 16;
  if (text.starts_with("0o")) base = 8;
  if (base != 10) text.remove_prefix(2);
  std::uint64_t magnitude = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  const auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (magnitude > limit + (negative ? 1 : 0)) return std::nullopt;
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

// A string as it is, an integer in decimal; anything else is absent. Tags are resolved by the
// reader, so a tagged value arrives as its inner value.
std::optional<std::string> yaml_text(const yaml::Value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_string()) return value->text();
  if (const auto integer = yaml_integer(*value)) return std::to_string(*integer);
  return std::nullopt;
}

std::optional<std::uint16_t> port_of(const yaml::Value* value) {
  if (value == nullptr) return std::nullopt;
  std::optional<std::int64_t> number;
  if (value->is_string()) {
    std::string_view text = value->text();
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    std::uint64_t parsed = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (error != std::errc() || end != text.data() + text.size() || parsed > 65535) return std::nullopt;
    number = static_cast<std::int64_t>(parsed);
  } else {
    number = yaml_integer(*value);
  }
  if (!number || *number < 0 || *number > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*number);
}

std::string tls_word(const yaml::Value& definition) {
  if (definition.contains("reality-opts")) return "Reality";
  if (const auto type = yaml_text(definition.find("type"))) {
    if (std::ranges::find(kTlsTypes, lower_ascii(*type)) != kTlsTypes.end()) return "TLS";
  }
  const yaml::Value* tls = definition.find("tls");
  if (tls != nullptr && tls->is_bool()) return tls->is_true() ? "TLS" : "关闭";
  return "未声明";
}

// The node's item in the source's `proxies`, matched by its exact name; none is no failure.
Result<std::optional<yaml::Value>> find_definition(std::string_view source, std::string_view node) {
  const yaml::TopLevelItemFilter only_the_node = [node](std::string_view key, const yaml::Value& item) {
    return key == "proxies" && item.is_mapping() && yaml_text(item.find("name")) == node;
  };
  auto parsed = yaml::parse(source, &only_the_node);
  if (!parsed) return fail(AppError::config(fmt::format("Mihomo YAML 解析失败: {}", parsed.error())));
  const yaml::Value* proxies = parsed->find("proxies");
  if (proxies == nullptr || !proxies->is_sequence()) return std::optional<yaml::Value>();
  for (const yaml::Value& item : proxies->items()) {
    if (!item.is_mapping()) continue;
    if (yaml_text(item.find("name")) == node) return std::optional<yaml::Value>(item);
  }
  return std::optional<yaml::Value>();
}

void collect_history(const CoreJson& entry, std::vector<DelayHistoryEntry>& out) {
  const CoreJson* history = field(entry, "history");
  if (history == nullptr || !history->is_array()) return;
  for (const CoreJson& item : *history) {
    const CoreJson* delay = field(item, "delay");
    if (delay == nullptr) continue;
    std::uint64_t value = 0;
    if (delay->is_number_unsigned()) {
      value = delay->get<std::uint64_t>();
    } else if (delay->is_number_integer() && delay->get<std::int64_t>() >= 0) {
      value = static_cast<std::uint64_t>(delay->get<std::int64_t>());
    } else {
      continue;
    }
    const std::string* time = text_field(item, "time");
    out.push_back(DelayHistoryEntry{time != nullptr ? std::optional<std::string>(*time) : std::nullopt,
                                    static_cast<std::uint32_t>(std::min<std::uint64_t>(value, UINT32_MAX))});
  }
}

std::vector<DelayHistoryEntry> delay_history(const CoreJson& entry) {
  std::vector<DelayHistoryEntry> history;
  collect_history(entry, history);
  if (const CoreJson* extra = field(entry, "extra"); extra != nullptr && extra->is_object()) {
    for (const auto& [url, measured] : extra->items()) collect_history(measured, history);
  }
  // Entries without a time first (nullopt orders before any text), texts in byte order.
  std::ranges::stable_sort(history, {}, &DelayHistoryEntry::time);
  const auto [first, last] = std::ranges::unique(history);
  history.erase(first, last);
  if (history.size() > kDelayHistoryLimit) history.erase(history.begin(), history.end() - kDelayHistoryLimit);
  return history;
}

std::optional<std::string> provider_of(const CoreJson& entry, const CoreJson& provider_list, std::string_view node) {
  if (auto named = non_blank_text(entry, "provider-name")) return named;
  const CoreJson* providers = field(provider_list, "providers");
  if (providers == nullptr || !providers->is_object()) return std::nullopt;
  for (const auto& [name, provider] : providers->items()) {
    const std::string* vehicle = text_field(provider, "vehicleType");
    if (name == kDefaultProvider || (vehicle != nullptr && *vehicle == kGroupProviderVehicle)) continue;
    const CoreJson* members = field(provider, "proxies");
    if (members == nullptr || !members->is_array()) continue;
    const bool holds = std::ranges::any_of(*members, [node](const CoreJson& member) {
      const std::string* member_name = text_field(member, "name");
      return member_name != nullptr && *member_name == node;
    });
    if (holds) return name;
  }
  return std::nullopt;
}

std::string first_code_points(std::string_view text, std::size_t count) {
  return std::string(utf8::take_code_points(text, count));
}

}  // namespace

Result<CoreJson> read_route_entries(std::string_view proxy_list_body, std::string_view group) {
  const CoreJson selections = TRY(core::decode_json_keeping(proxy_list_body, [](std::span<const std::string> path) {
    return path.size() == 2 || (path.size() == 1 && path[0] == "proxies") || (path.size() == 3 && path[2] == "now");
  }));
  const CoreJson* proxies = field(selections, "proxies");
  if (proxies == nullptr || !proxies->is_object()) return selections;
  const std::vector<std::string> chain = route_chain(*proxies, group);
  const std::unordered_set<std::string_view> wanted(chain.begin(), chain.end());
  return core::decode_json_keeping(proxy_list_body, [&](std::span<const std::string> path) {
    if (path.size() == 1) return path[0] == "proxies";
    if (path.size() == 2) return wanted.contains(path[1]);
    return path.size() > 3 || path[2] != "all";  // a group's members are not among the details
  });
}

Result<CoreJson> read_provider_nodes(std::string_view provider_list_body) {
  return core::decode_json_keeping(provider_list_body, [](std::span<const std::string> path) {
    switch (path.size()) {
      case 1: return path[0] == "providers";
      case 2: return true;
      case 3: return path[2] == "vehicleType" || path[2] == "proxies";
      default: return path.size() == 5 && path[4] == "name";
    }
  });
}

std::string mask_server_address(std::string_view server) {
  const std::string trimmed(utf8::trim_white_space(server));
  in_addr v4{};
  if (::inet_pton(AF_INET, trimmed.c_str(), &v4) == 1) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&v4.s_addr);
    return fmt::format("{}.{}.•••.•••", bytes[0], bytes[1]);
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, trimmed.c_str(), &v6) == 1) {
    const unsigned first = (unsigned{v6.s6_addr[0]} << 8) | v6.s6_addr[1];
    const unsigned second = (unsigned{v6.s6_addr[2]} << 8) | v6.s6_addr[3];
    return fmt::format("{:x}:{:x}:••••", first, second);
  }
  std::vector<std::string_view> parts;
  std::string_view rest = trimmed;
  for (;;) {
    const auto dot = rest.find('.');
    parts.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (parts.size() < 3) return first_code_points(trimmed, 2) + std::string(kMask);
  return fmt::format("{}{}.{}.{}", first_code_points(parts.front(), 2), kMask, parts[parts.size() - 2], parts.back());
}

Result<NodeDetails> build_node_details(std::string_view group, const CoreJson& proxy_list,
                                       const CoreJson& provider_list, std::string_view source) {
  const CoreJson* proxies = field(proxy_list, "proxies");
  if (proxies == nullptr || !proxies->is_object()) return fail(AppError::runtime(std::string(kNoProxyListText)));
  if (!proxies->contains(std::string(group))) return fail(AppError::not_found(fmt::format("代理组 {}", group)));

  NodeDetails details;
  details.group = std::string(group);
  details.route_chain = route_chain(*proxies, group);
  details.node_name = details.route_chain.back();
  const auto found = proxies->find(details.node_name);
  if (found == proxies->end()) return fail(AppError::not_found(fmt::format("节点 {}", details.node_name)));
  const CoreJson& entry = *found;
  const std::optional<yaml::Value> definition = TRY(find_definition(source, details.node_name));

  details.history = delay_history(entry);
  for (auto it = details.history.rbegin(); it != details.history.rend(); ++it) {
    if (it->delay_ms != 0) {
      details.last_delay_ms = it->delay_ms;
      break;
    }
  }
  if (const std::string* type = text_field(entry, "type")) {
    details.node_type = *type;
  } else if (auto defined = definition ? yaml_text(definition->find("type")) : std::nullopt) {
    details.node_type = std::move(*defined);
  } else {
    details.node_type = std::string(kUnknownType);
  }
  details.provider_name = provider_of(entry, provider_list, details.node_name);
  if (definition) {
    if (auto server = yaml_text(definition->find("server"))) details.masked_server = mask_server_address(*server);
    details.port = port_of(definition->find("port"));
    details.network = yaml_text(definition->find("network"));
    details.tls = tls_word(*definition);
  }
  details.alive = bool_field(entry, "alive");
  details.udp = bool_field(entry, "udp");
  details.uot = bool_field(entry, "uot");
  details.xudp = bool_field(entry, "xudp");
  details.tfo = bool_field(entry, "tfo");
  details.mptcp = bool_field(entry, "mptcp");
  details.smux = bool_field(entry, "smux");
  details.dialer_proxy = non_blank_text(entry, "dialer-proxy");
  details.interface_name = non_blank_text(entry, "interface");
  return details;
}

}  // namespace brimvale::nodes
