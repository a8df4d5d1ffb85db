#include "nodes/node_details.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "config/entry_keys.h"
#include "util/ascii_case.h"
#include "util/json_skim.h"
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

// The chain from `group` through each entry's "now"; `now_of` gives an entry's "now", none when the
// entry or a text "now" is missing.
template <typename NowOf>
std::vector<std::string> follow_chain(std::string_view group, NowOf now_of) {
  std::vector<std::string> chain;
  std::unordered_set<std::string> visited;
  std::string current(group);
  while (chain.size() < kRouteChainLimit && visited.insert(current).second) {
    chain.push_back(current);
    const std::optional<std::string> now = now_of(current);
    if (!now || is_blank(*now) || *now == current) break;
    current = *now;
  }
  return chain;
}

std::vector<std::string> route_chain(const CoreJson& proxies, std::string_view group) {
  return follow_chain(group, [&](const std::string& name) -> std::optional<std::string> {
    const auto entry = proxies.find(name);
    if (entry == proxies.end()) return std::nullopt;
    const std::string* now = text_field(*entry, "now");
    return now == nullptr ? std::nullopt : std::optional<std::string>(*now);
  });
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

// A field of a proxy's definition under the key the core's decoder takes for it.
const yaml::Value* proxy_field(const yaml::Value& definition, std::string_view field) {
  return profiles::any_field_value(definition, field, profiles::KeyMatching::FoldedDashes);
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
  if (proxy_field(definition, "reality-opts") != nullptr) return "Reality";
  if (const auto type = yaml_text(definition.find("type"))) {
    if (std::ranges::find(kTlsTypes, lower_ascii(*type)) != kTlsTypes.end()) return "TLS";
  }
  const yaml::Value* tls = proxy_field(definition, "tls");
  if (tls != nullptr && tls->is_bool()) return tls->is_true() ? "TLS" : "关闭";
  return "未声明";
}

bool is_comment_or_blank(std::string_view line) {
  const auto first = line.find_first_not_of(" \r");
  return first == std::string_view::npos || line[first] == '#';
}

// Whether `line` opens the root mapping's `proxies` as a block: the key alone, perhaps a comment.
bool opens_proxy_block(std::string_view line) {
  if (!line.starts_with("proxies:")) return false;
  const std::string_view rest = line.substr(8);
  const auto first = rest.find_first_not_of(" \r");
  return first == std::string_view::npos || (rest[first] == '#' && first > 0);
}

// A line at the root that makes the plain reading of the layout unsafe: another document, a
// directive, a quoted or complex key, a flow mapping at the root.
bool unplain_root_line(std::string_view line) {
  return line.starts_with("---") || line.starts_with("...") || line.starts_with('%') || line.starts_with('"') ||
         line.starts_with('\'') || line.starts_with('?') || line.starts_with('{') || line.starts_with('\t');
}

// Whether an item's text could define `node`: it holds the name's first word, or could spell the
// name in a way the text does not show (an escape, an alias, a merge key, a tag).
bool could_define(std::string_view item, std::string_view first_word) {
  return item.find(first_word) != std::string_view::npos || item.find('\\') != std::string_view::npos ||
         item.find('*') != std::string_view::npos || item.find("<<") != std::string_view::npos ||
         item.find('!') != std::string_view::npos;
}

// The source cut down to the items of its root `proxies` list that could define `node`, as a
// document of its own; none when the source is not laid out plainly enough to cut it by lines (a
// block list under the key at the root, items marked by "-" at one indentation). A scalar keeps its
// words whole across line folds and quotes, so an item without the name's first word is not it.
std::optional<std::string> candidate_items(std::string_view source, std::string_view node) {
  const auto word_start = node.find_first_not_of(" \t");
  if (word_start == std::string_view::npos) return std::nullopt;
  const std::string_view first_word = node.substr(word_start, node.find_first_of(" \t", word_start) - word_start);
  if (first_word.find('\'') != std::string_view::npos) return std::nullopt;  // doubled inside single quotes

  std::string kept = "proxies:\n";
  bool seen_block = false;
  bool in_block = false;
  std::optional<std::size_t> indent;
  std::size_t item_start = std::string_view::npos;
  const auto close_item = [&](std::size_t end) {
    if (item_start == std::string_view::npos) return;
    const std::string_view item = source.substr(item_start, end - item_start);
    if (could_define(item, first_word)) kept.append(item);
    item_start = std::string_view::npos;
  };
  std::size_t at = 0;
  while (at < source.size()) {
    const std::size_t end = std::min(source.find('\n', at), source.size());
    const std::size_t next = end == source.size() ? end : end + 1;
    const std::string_view line = source.substr(at, end - at);
    if (in_block && !is_comment_or_blank(line)) {
      const std::size_t spaces = line.find_first_not_of(' ');
      if (line[spaces] == '\t') return std::nullopt;
      const bool dash = line[spaces] == '-' && (spaces + 1 == line.size() || line[spaces + 1] == ' ' ||
                                                line[spaces + 1] == '\r');
      if (!indent) {
        if (dash) indent = spaces;
      }
      if (indent && spaces == *indent && dash) {
        close_item(at);
        item_start = at;
      } else if (!indent || spaces <= *indent) {
        if (spaces != 0) return std::nullopt;
        close_item(at);
        in_block = false;
      }
    }
    if (!in_block && !line.empty() && line[0] != ' ' && line[0] != '#') {
      if (unplain_root_line(line)) return std::nullopt;
      if (opens_proxy_block(line)) {
        if (seen_block) return std::nullopt;
        seen_block = in_block = true;
      } else if (line.starts_with("proxies")) {
        return std::nullopt;  // a list written in flow style, an anchor or a tag on it
      }
    }
    at = next;
  }
  close_item(source.size());
  if (!seen_block) return std::nullopt;
  if (kept.size() > 0 && kept.back() != '\n') kept.push_back('\n');
  return kept;
}

std::optional<yaml::Value> definition_in(const yaml::Value& root, std::string_view node) {
  const yaml::Value* proxies = root.find("proxies");
  if (proxies == nullptr || !proxies->is_sequence()) return std::nullopt;
  for (const yaml::Value& item : proxies->items()) {
    if (!item.is_mapping()) continue;
    if (yaml_text(proxy_field(item, "name")) == node) return item;
  }
  return std::nullopt;
}

// The node's item in the source's `proxies`, matched by its exact name; none is no failure. Only the
// items that could define it are read where the layout allows; what that reading cannot settle (an
// alias to an anchor of another item, say) is read from the whole source.
Result<std::optional<yaml::Value>> find_definition(std::string_view source, std::string_view node) {
  const yaml::TopLevelItemFilter only_the_node = [node](std::string_view key, const yaml::Value& item) {
    return key == "proxies" && item.is_mapping() && yaml_text(proxy_field(item, "name")) == node;
  };
  if (const auto candidates = candidate_items(source, node)) {
    if (auto parsed = yaml::parse(*candidates, &only_the_node)) return definition_in(*parsed, node);
  }
  auto parsed = yaml::parse(source, &only_the_node);
  if (!parsed) return fail(AppError::config(fmt::format("Mihomo YAML 解析失败: {}", parsed.error())));
  return definition_in(*parsed, node);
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

namespace {

// The route entries read with the full parser, for an answer the skim cannot walk: its error, or
// the shape an odd answer reads as.
Result<CoreJson> read_route_entries_whole(std::string_view proxy_list_body, std::string_view group) {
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

Result<CoreJson> read_provider_nodes_whole(std::string_view provider_list_body) {
  return core::decode_json_keeping(provider_list_body, [](std::span<const std::string> path) {
    switch (path.size()) {
      case 1: return path[0] == "providers";
      case 2: return true;
      case 3: return path[2] == "vehicleType" || path[2] == "proxies";
      default: return path.size() == 5 && path[4] == "name";
    }
  });
}

// The chain as route_chain walks it, over the entries' texts.
std::vector<std::string> route_chain(const std::unordered_map<std::string, std::string_view>& entries,
                                     std::string_view group) {
  return follow_chain(group, [&](const std::string& name) -> std::optional<std::string> {
    const auto entry = entries.find(name);
    if (entry == entries.end()) return std::nullopt;
    const auto now = json_skim::member(entry->second, "now");
    return now ? json_skim::string_value(*now) : std::nullopt;
  });
}

std::optional<CoreJson> parse_value(std::string_view text) {
  CoreJson value = CoreJson::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// The names of a provider's nodes, as {"name": ...} objects; none when `members` reads oddly.
std::optional<CoreJson> node_names(std::string_view members) {
  CoreJson names = CoreJson::array();
  bool odd = false;
  const bool read = json_skim::for_each_element(members, [&](std::string_view member) {
    CoreJson kept = CoreJson::object();
    const auto name = json_skim::member(member, "name");
    const auto value = name ? parse_value(*name) : std::nullopt;
    if (!member.starts_with('{') || (name && !value)) return !(odd = true);
    if (value) kept["name"] = std::move(*value);
    names.push_back(std::move(kept));
    return true;
  });
  if (!read || odd) return std::nullopt;
  return names;
}

}  // namespace

// A large answer is walked by the skim, and only the entries the details need are parsed; an answer
// it cannot walk is read whole, as before.
Result<CoreJson> read_route_entries(std::string_view proxy_list_body, std::string_view group) {
  const auto list = json_skim::member(proxy_list_body, "proxies");
  std::unordered_map<std::string, std::string_view> entries;
  if (!list || !json_skim::for_each_member(*list, [&](std::string_view name, std::string_view entry) {
        entries.insert_or_assign(std::string(name), entry);
        return true;
      }))
    return read_route_entries_whole(proxy_list_body, group);
  CoreJson proxies = CoreJson::object();
  for (const std::string& name : route_chain(entries, group)) {
    const auto entry = entries.find(name);
    if (entry == entries.end()) continue;
    // A group's members are not among the details.
    auto read = core::decode_json_keeping(entry->second, [](std::span<const std::string> path) {
      return path.size() > 1 || path[0] != "all";
    });
    if (!read) return read_route_entries_whole(proxy_list_body, group);
    proxies[name] = std::move(*read);
  }
  return CoreJson{{"proxies", std::move(proxies)}};
}

// Of each provider its type, and the names of its nodes where it is a provider of its own: the
// groups the core lists as providers hold the profile's nodes, which belong to no provider.
Result<CoreJson> read_provider_nodes(std::string_view provider_list_body) {
  const auto list = json_skim::member(provider_list_body, "providers");
  CoreJson providers = CoreJson::object();
  bool odd = false;
  if (!list || !json_skim::for_each_member(*list, [&](std::string_view name, std::string_view text) {
        // Kept in the order of the answer; the place of the node names is held until the type is known.
        CoreJson provider = CoreJson::object();
        std::optional<std::string_view> members;
        if (!json_skim::for_each_member(text, [&](std::string_view key, std::string_view value) {
              if (key == "vehicleType") {
                auto type = parse_value(value);
                if (!type) return !(odd = true);
                provider["vehicleType"] = std::move(*type);
              } else if (key == "proxies") {
                members = value;
                provider["proxies"] = nullptr;
              }
              return true;
            }) || odd)
          return !(odd = true);
        const auto vehicle = provider.find("vehicleType");
        const bool own_nodes = name == kDefaultProvider || (vehicle != provider.end() && vehicle->is_string() &&
                                                            vehicle->get_ref<const std::string&>() == kGroupProviderVehicle);
        if (members && own_nodes) provider.erase("proxies");
        if (members && !own_nodes) {
          auto names = node_names(*members);
          if (!names) return !(odd = true);
          provider["proxies"] = std::move(*names);
        }
        providers[std::string(name)] = std::move(provider);
        return true;
      }) || odd)
    return read_provider_nodes_whole(provider_list_body);
  return CoreJson{{"providers", std::move(providers)}};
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
    if (auto server = yaml_text(proxy_field(*definition, "server"))) details.masked_server = mask_server_address(*server);
    details.port = port_of(proxy_field(*definition, "port"));
    details.network = yaml_text(proxy_field(*definition, "network"));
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
