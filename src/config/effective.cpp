/*
 * Turns a source configuration text into the text the core runs. The source is parsed once into a
 * value tree, which the steps edit in place one after another before it is emitted at the end; a
 * ConfigSummary travels beside it and gathers the warnings. Inbound ports and the controller come
 * first, then file paths, TUN and DNS, health checks, the managed failover group and finally the
 * injected rules. The order matters, since later steps read what earlier ones left: failover
 * members are chosen from proxies already cleared of status entries. The first failing step ends
 * the build, and the half-edited tree is dropped with it.
 */
#include "config/effective.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <utility>

#include <asio/ip/address.hpp>
#include <fmt/format.h>

#include "config/config_inspection.h"
#include "config/entry_keys.h"
#include "config/provider_paths.h"
#include "config/rule_injection.h"
#include "storage/data_folder.h"
#include "util/ascii_case.h"
#include "util/utf8.h"

namespace brimvale::profiles {
namespace {

using yaml::Value;

// Keys that would open listeners or expose the controller, removed in this order.
constexpr std::string_view kListenerKeys[] = {
    "port",          "socks-port",         "redir-port",         "tproxy-port",
    "external-controller-unix", "external-controller-pipe", "external-controller-tls",
    "external-controller-cors", "external-ui",   "external-ui-url",
    // Alone, it has the core download a dashboard into a folder of that name, `..` leaving the home.
    "external-ui-name",         "authentication",
    "skip-auth-prefixes", "lan-allowed-ips", "lan-disallowed-ips", "listeners", "tunnels",
    // The core's inbound servers: each opens a listener of its own.
    "tuic-server", "ss-config", "vmess-config",
    // It redirects the machine's traffic to the tproxy port removed above; on Linux the core exits
    // during the apply when it cannot.
    "iptables",
};

// Both servers are written by IP address, so reaching them needs no earlier name look-up.
constexpr std::string_view kDefaultNameservers[] = {"https://1.1.1.1/dns-query", "tls://8.8.8.8:853"};
// Plain addresses without a scheme: the core uses default-nameserver to resolve the host names of
// its other DNS servers, so these must not need resolving themselves.
constexpr std::string_view kDefaultPlainNameservers[] = {"223.5.5.5", "119.29.29.29", "1.1.1.1", "8.8.8.8"};

// The first two fields of a rule; put_ai_rules_first adds the managed group as the third.
struct AiRule {
  std::string_view type;
  std::string_view value;
};
// The rules are written to the configuration in this order.
constexpr AiRule kOpenAiRules[] = {
    {"DOMAIN-SUFFIX", "openai.com"},       {"DOMAIN-SUFFIX", "chatgpt.com"},
    {"DOMAIN-SUFFIX", "oaistatic.com"},    {"DOMAIN-SUFFIX", "oaiusercontent.com"},
    {"DOMAIN-SUFFIX", "featuregates.org"}, {"DOMAIN-SUFFIX", "openai.org"},
    {"DOMAIN", "cdn.auth0.com"},           {"DOMAIN", "auth0.openai.com"},
    {"DOMAIN", "s.gravatar.com"},          {"DOMAIN", "login.auth0.com"},
    {"DOMAIN", "i0.wp.com"},               {"DOMAIN", "challenges.cloudflare.com"},
    {"DOMAIN", "widget.intercom.io"},      {"DOMAIN", "js.stripe.com"},
};

// Bounds the chosen nodes, not the finished member list: REJECT is added after the choice, so a
// select group can hold 11 entries.
constexpr std::uint8_t kMaxFailoverMembers = 10;

Value string_list(std::span<const std::string_view> texts) {
  std::vector<Value> items;
  for (auto text : texts) items.push_back(Value::string(std::string(text)));
  return Value::sequence(std::move(items));
}

// The mapping under `key`: added at the end when missing, made a mapping in place when null.
Result<Value*> mapping_at(Value& root, std::string_view key, std::string_view not_mapping_text) {
  Value& value = root.set_if_missing(key, Value::mapping());
  if (value.is_null()) value = Value::mapping();
  // A scalar or a list under the key fails instead of being overwritten, so a malformed section is
  // reported to the user and not silently lost.
  if (!value.is_mapping()) return fail(AppError::config(std::string(not_mapping_text)));
  return &value;
}

// Replaces the source's inbound side with one mixed port and a controller, both on loopback and
// guarded by the application's own secret. The keys set here need no place in kListenerKeys,
// because set overwrites what the source wrote.
void bind_to_loopback(Value& root, const AppSettings& settings, RoutingMode routing_mode) {
  for (auto key : kListenerKeys) root.remove(key);
  root.set("mixed-port", Value::integer(settings.mixed_port));
  root.set("allow-lan", Value::boolean(false));
  root.set("bind-address", Value::string("127.0.0.1"));
  root.set("external-controller", Value::string(fmt::format("127.0.0.1:{}", settings.controller_port)));
  root.set("secret", Value::string(settings.controller_secret));
  root.set("mode", Value::string(std::string(json::word_of(routing_mode))));
}

// Builds the TUN block from nothing; the source's ipv6 key is the one thing read from the tree.
// Missing, null and true give the interface an IPv6 address, false gives it none, and a value of
// another type fails.
Result<Value> tun_block(const Value& root) {
  const Value* ipv6 = root.find("ipv6");
  std::vector<Value> inet6;
  if (ipv6 == nullptr || ipv6->is_null() || ipv6->is_true()) {
    inet6.push_back(Value::string(std::string(kTunInet6Address)));
  } else if (!ipv6->is_bool()) {
    return fail(AppError::config("TUN 预检失败：ipv6 必须为 true 或 false"));
  }
  Value tun = Value::mapping();
  tun.set("enable", Value::boolean(true));
  tun.set("device", Value::string(std::string(kTunDeviceName)));
  tun.set("stack", Value::string("mixed"));
  tun.set("auto-route", Value::boolean(true));
  tun.set("auto-detect-interface", Value::boolean(true));
  // Written even when the list is empty, so that ipv6: false is stated in the block and not left
  // to the core's default.
  tun.set("inet6-address", Value::sequence(std::move(inet6)));
  // The first entry catches DNS over UDP, the second DNS over TCP.
  tun.set("dns-hijack", Value::sequence({Value::string("any:53"), Value::string("tcp://any:53")}));
  return tun;
}

// The port of a listen address in the core's host:port form ("[::1]:53" for IPv6), with its host;
// empty when the text is not of that form or the port is not a number the core could bind.
std::optional<std::pair<std::string_view, std::string_view>> split_listen_address(std::string_view address) {
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:53" splits
  // into "[::1]" and "53", and the brackets are stripped below to leave "::1".
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = address.substr(0, colon);
  const std::string_view port = address.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return std::nullopt;
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of(":[]") != std::string_view::npos) {
    // Without brackets, "::1:53" could be an address with a port or a longer address, so it is
    // refused.
    return std::nullopt;
  }
  // The length and digit checks also protect std::stoul below, which throws on text without a
  // number and on overflow; five digits give 99999 at most.
  if (port.empty() || port.size() > 5 || !std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  if (std::stoul(std::string(port)) > 65535) return std::nullopt;
  // Both views point into the caller's text and must not outlive it.
  return std::pair{host, port};
}

// Accepts numeric addresses alone. A name such as "localhost" or an empty host does not parse and
// counts as not loopback, so the caller replaces it with the numeric loopback address.
bool is_loopback_host(std::string_view host) {
  std::error_code error;
  const auto address = asio::ip::make_address(std::string(host), error);
  return !error && address.is_loopback();
}

// Outside TUN mode the source's DNS server stays, but on loopback only: a listener on every interface
// would be an open resolver on the user's network. A value the core could not bind becomes no listener.
void keep_dns_listener_on_loopback(Value& root) {
  Value* dns = root.find("dns");
  if (dns == nullptr || !dns->is_mapping()) return;
  const Value* listen = dns->find("listen");
  if (listen == nullptr) return;
  // A listen value that is not a string takes the same way as an unreadable address and ends up as
  // the empty text.
  const auto parts = listen->is_string() ? split_listen_address(listen->text()) : std::nullopt;
  if (!parts) {
    dns->set("listen", Value::string(""));
  } else if (!is_loopback_host(parts->first)) {
    // The port survives and the host is replaced: ":53", which listens on every interface, becomes
    // port 53 on loopback. The new text is formatted before set replaces the old one, which the
    // views in parts still point into.
    dns->set("listen", Value::string(fmt::format("127.0.0.1:{}", parts->second)));
  }
}

// Returns the tun block for the caller to store and, on the way, edits the dns section to suit the
// mode. Outside TUN mode the block says enable: false explicitly. In TUN mode the DNS checks run
// first, so their failure is reported before one about ipv6.
Result<Value> network_mode_tun(Value& root, NetworkMode mode, ConfigSummary& summary) {
  if (mode != NetworkMode::Tun) {
    keep_dns_listener_on_loopback(root);
    Value tun = Value::mapping();
    tun.set("enable", Value::boolean(false));
    return tun;
  }
  TRY(apply_tun_dns_settings(root, summary));
  return tun_block(root);
}

// A missing key and a value that is not a boolean both count as false; where that would hide a
// mistake, require_boolean has to run first.
bool holds_true(const Value* value) { return value != nullptr && value->is_true(); }

// Missing and null pass, because the callers read them as false.
Result<void> require_boolean(const Value& dns, std::string_view key) {
  const Value* value = dns.find(key);
  if (value != nullptr && !value->is_null() && !value->is_bool())
    return fail(AppError::config(fmt::format("TUN DNS 预检失败：dns.{} 必须为 true 或 false", key)));
  return {};
}

Result<void> default_if_empty(Value& dns, std::string_view key, std::span<const std::string_view> defaults,
                              ConfigSummary& summary) {
  // The read also validates: a malformed list fails here and is not replaced by the defaults.
  // Missing, null and empty lists all come back empty and get them.
  if (!TRY(read_dns_address_list(dns, key)).empty()) return {};
  dns.set(key, string_list(defaults));
  summary.warnings.push_back(fmt::format("TUN DNS 的 {} 未配置，运行配置采用内核默认解析器；原始订阅未修改", key));
  return {};
}

// Outside CostMode::Value every node passes. A node without an entry, or with an entry that has no
// number, is decided by allow_unknown. The limit is inclusive: with a maximum of 2, a multiplier
// of 2 passes and 2.5 does not; without a maximum every known multiplier passes.
bool within_budget(const ResolvedNodeCosts& costs, const std::string& name) {
  if (costs.mode != CostMode::Value) return true;
  const auto found = costs.multipliers.find(name);
  if (found == costs.multipliers.end() || !found->second) return costs.allow_unknown;
  return !costs.max_multiplier || *found->second <= *costs.max_multiplier;
}

// Keeps the count between 1 and kMaxFailoverMembers: 0 becomes 1 and 25 becomes 10.
std::size_t member_limit(const OpenAiPolicy& policy) {
  return std::clamp<std::size_t>(policy.max_nodes, 1, kMaxFailoverMembers);
}

// The proxies' names as the core knows them, under their trimmed form: the policy keeps a node by its
// trimmed name, and of names that differ only by surrounding white space the first is the node.
std::map<std::string, std::string, std::less<>> proxy_names(const Value& root) {
  std::map<std::string, std::string, std::less<>> names;
  if (const Value* proxies = root.find("proxies"); proxies != nullptr && proxies->is_sequence())
    for (const auto& proxy : proxies->items())
      if (const auto* name = any_field_string(proxy, "name", KeyMatching::FoldedDashes))
        names.emplace(utf8::trim_white_space(*name), *name);
  return names;
}

// Finds by trimmed name but returns the name as the proxy writes it: the policy's "A" finds a
// proxy called "A " and yields "A ". Group members must use that spelling, because the core
// matches names exactly.
std::optional<std::string> core_name_of(const std::map<std::string, std::string, std::less<>>& names,
                                        std::string_view name) {
  const auto found = names.find(utf8::trim_white_space(name));
  if (found == names.end()) return std::nullopt;
  return found->second;
}

// Walks the policy's nodes in their order, which becomes the fallback order. Nodes that are gone
// from the configuration, outside the supported regions or over budget are skipped without using
// up the limit, so later nodes can take their place.
std::vector<std::string> choose_members(const Value& root, const OpenAiPolicy& policy, const ResolvedNodeCosts& costs,
                                        const FailoverNodeRules& node_rules) {
  const auto names = proxy_names(root);
  std::vector<std::string> chosen;
  for (const auto& node : policy.selected_nodes) {
    if (chosen.size() >= member_limit(policy)) break;
    const auto core_name = core_name_of(names, node.name);
    if (!core_name || !node_rules.is_supported_region_node(node.name)) continue;
    // The budget is looked up by the policy's name, while duplicates are found by the core's name,
    // so two policy entries that differ by surrounding white space yield one member.
    if (!within_budget(costs, node.name) || std::ranges::find(chosen, *core_name) != chosen.end()) continue;
    chosen.push_back(*core_name);
  }
  return chosen;
}

bool is_group_named(const Value& group, std::string_view name) {
  const auto* found = group.find_string("name");
  return found != nullptr && *found == name;
}

Value managed_group(std::string_view type, std::vector<std::string> members) {
  std::vector<Value> proxies;
  for (auto& member : members) proxies.push_back(Value::string(std::move(member)));
  Value group = Value::mapping();
  group.set("name", Value::string(std::string(kOpenAiGroupName)));
  group.set("type", Value::string(std::string(type)));
  group.set("proxies", Value::sequence(std::move(proxies)));
  group.set("url", Value::string(std::string(kOpenAiReachabilityUrl)));
  // The core reads the interval in seconds and the timeout in milliseconds: a check every five
  // minutes, given up after eight seconds.
  group.set("interval", Value::integer(300));
  group.set("lazy", Value::boolean(false));
  group.set("timeout", Value::integer(8000));
  group.set("max-failed-times", Value::integer(2));
  // The check counts HTTP 401 as success: the service answering a request without credentials
  // proves that the node reaches it.
  group.set("expected-status", Value::integer(401));
  group.set("empty-fallback", Value::string("REJECT"));
  return group;
}

// Puts the managed group at the head of the source's GLOBAL group so the user can pick it there. A
// configuration without a GLOBAL group is left as it is.
Result<void> offer_in_global(Value& groups) {
  for (auto& group : groups.items()) {
    if (!group.is_mapping() || !is_group_named(group, "GLOBAL")) continue;
    // Whichever spelling of the member list the core takes offers the group.
    auto lists = field_values(group, "proxies", KeyMatching::Folded);
    // A GLOBAL group without any member list gets an empty one, which the loop below then fills.
    if (lists.empty()) lists.push_back(&group.set("proxies", Value::sequence()));
    for (Value* members : lists) {
      if (!members->is_sequence()) return fail(AppError::config("GLOBAL.proxies 必须是数组"));
      auto& items = members->items();
      const bool present = std::ranges::any_of(
          items, [](const Value& item) { return item.is_string() && item.text() == kOpenAiGroupName; });
      // A list that already names the group keeps its order.
      if (!present) items.insert(items.begin(), Value::string(std::string(kOpenAiGroupName)));
    }
  }
  return {};
}

// Judges a rule by the text after its last comma, or by the whole text when it has none.
bool targets_managed_group(const Value& rule) {
  if (!rule.is_string()) return false;
  const std::string& text = rule.text();
  const auto comma = text.rfind(',');
  const std::string_view last = comma == std::string::npos ? std::string_view(text) : std::string_view(text).substr(comma + 1);
  return utf8::trim_white_space(last) == kOpenAiGroupName;
}

// The core takes the first rule that matches, so the AI rules go ahead of the source's, where a
// broader source rule cannot claim their domains. Source rules that already target the managed
// group are dropped, which keeps their domains from being listed twice or sent there against the
// current set.
Result<void> put_ai_rules_first(Value& root) {
  Value& rules = root.set_if_missing("rules", Value::sequence());
  if (!rules.is_sequence()) return fail(AppError::config(std::string(routing::kRulesNotSequenceText)));
  std::vector<Value> items;
  for (const auto& rule : kOpenAiRules)
    items.push_back(Value::string(fmt::format("{},{},{}", rule.type, rule.value, kOpenAiGroupName)));
  for (auto& rule : rules.items())
    if (!targets_managed_group(rule)) items.push_back(std::move(rule));
  // The loop above moved the kept rules out, so the old list holds emptied values until this
  // assignment replaces it.
  rules.items() = std::move(items);
  return {};
}

// Whether the group can get members from somewhere other than its own list, in which case an empty
// list is valid. An empty use list does not count.
bool holds_providers(const Value& group) {
  const Value* use = any_field_value(group, "use", KeyMatching::Folded);
  if (use != nullptr && use->is_sequence() && !use->items().empty()) return true;
  return std::ranges::any_of(std::array{"include-all", "include-all-proxies", "include-all-providers"}, [&](const char* key) {
    return holds_true(any_field_value(group, key, KeyMatching::Folded));
  });
}

// Takes the removed status entries out of a group's members. The core refuses a group left with no
// member and no provider, so a group the removal emptied keeps REJECT: its name, and every group and
// rule that names it, stay valid.
void drop_status_members(Value& group, const std::set<std::string>& removed) {
  const bool holds = holds_providers(group);
  for (Value* members : field_values(group, "proxies", KeyMatching::Folded)) {
    if (!members->is_sequence()) continue;
    auto& items = members->items();
    const bool had_members = !items.empty();
    std::erase_if(items, [&](const Value& member) { return member.is_string() && removed.contains(member.text()); });
    // Only a list that the removal itself emptied gets REJECT; one that was empty in the source
    // stays so.
    if (had_members && items.empty() && !holds) items.push_back(Value::string("REJECT"));
  }
}

// The core picks a group's type at random among several spellings, and the health defaults depend on it.
Result<void> refuse_ambiguous_group_types(const Value& root) {
  const Value* groups = root.find("proxy-groups");
  if (groups == nullptr) return {};
  for (const Value& group : groups->items()) {
    const std::string* name = group.find_string("name");
    // Called for its failure alone; the entry it finds is not used. A group without a name is
    // reported with nothing after the dot.
    TRY(field_entry(group, "type", KeyMatching::Folded, fmt::format("proxy-groups.{}", name == nullptr ? "" : *name)));
  }
  return {};
}

// Rule types whose value may hold commas: the core takes their last field as the target.
constexpr std::string_view kLastFieldTargetTypes[] = {"AND", "OR", "NOT", "SUB-RULE", "DOMAIN-REGEX",
                                                      "PROCESS-NAME-REGEX", "PROCESS-PATH-REGEX"};

// Keeps empty fields and returns at least one field, so joining the result with commas gives the
// text back exactly; reject_status_target rebuilds rules that way. The fields are views into the
// text passed in.
std::vector<std::string_view> comma_fields(std::string_view text) {
  std::vector<std::string_view> fields;
  for (std::size_t start = 0;;) {
    const auto comma = text.find(',', start);
    fields.push_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) return fields;
    start = comma + 1;
  }
}

// A rule that names a removed status entry as its target targets REJECT instead: the core refuses a
// rule naming no proxy, and that traffic could never have passed a status entry. The target is found
// as the core finds it: the last field for the types whose value holds commas, the second for MATCH
// and for a rule of two fields, otherwise the third (parameters may follow it). A SUB-RULE target
// names a sub-rule and stays.
void reject_status_target(Value& rule, const std::set<std::string>& removed) {
  if (!rule.is_string()) return;
  auto fields = comma_fields(rule.text());
  if (fields.size() < 2) return;
  // The upper-case copy serves the comparisons; the rebuilt rule keeps the type as the source
  // wrote it.
  const std::string type = upper_ascii(utf8::trim_white_space(fields[0]));
  if (type == "SUB-RULE") return;
  // With "Old" as a removed entry: "DOMAIN,a.com,Old" and "IP-CIDR,range,Old,no-resolve" have it
  // at index 2, "MATCH,Old" at index 1, and an AND rule at its last field however many commas its
  // conditions hold. Two-field rules are moved to index 1 below, so index 2 is never out of range.
  std::size_t target = 2;
  if (std::ranges::find(kLastFieldTargetTypes, type) != std::end(kLastFieldTargetTypes)) {
    target = fields.size() - 1;
  } else if (type == "MATCH" || fields.size() == 2) {
    target = 1;
  }
  if (!removed.contains(std::string(utf8::trim_white_space(fields[target])))) return;
  std::string text;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) text += ',';
    text += i == target ? std::string_view("REJECT") : fields[i];
  }
  // Assigned last, because the fields still point into the old rule text while the new one is
  // built.
  rule = Value::string(std::move(text));
}

// Covers the main rule list and each list under sub-rules, since a rule in either can name a
// proxy.
void reject_status_targets(Value& root, const std::set<std::string>& removed) {
  if (removed.empty()) return;
  if (Value* rules = root.find("rules"); rules != nullptr && rules->is_sequence())
    for (auto& rule : rules->items()) reject_status_target(rule, removed);
  if (Value* sub_rules = root.find("sub-rules"); sub_rules != nullptr && sub_rules->is_mapping())
    for (auto& entry : sub_rules->entries())
      if (entry.value.is_sequence())
        for (auto& rule : entry.value.items()) reject_status_target(rule, removed);
}

}  // namespace

// Pairs the data folder with the runtime folder inside it; the path checks need both to tell where
// a path leads.
CoreHome user_core_home(const std::filesystem::path& data_dir) {
  return CoreHome{data_dir, data_dir / storage::kRuntimeFolder};
}

// Refuses settings that still carry a fixed outbound; the error is a conflict, not a configuration
// error, because the source text is not at fault.
Result<void> legacy_fixed_outbound_notice(const AppSettings& settings) {
  if (settings.manual_outbound) return fail(AppError::conflict(std::string(kLegacyFixedOutboundText)));
  return {};
}

// Missing and null read as an empty list, so callers need not tell them apart. One blank or
// non-string item fails the whole list. Whether an item is a usable address is not checked, and
// the items are returned untrimmed.
Result<std::vector<std::string>> read_dns_address_list(const Value& dns, std::string_view key) {
  const Value* value = dns.find(key);
  if (value == nullptr || value->is_null()) return std::vector<std::string>{};
  if (!value->is_sequence()) return fail(AppError::config(fmt::format("TUN DNS 预检失败：dns.{} 必须是地址列表", key)));
  std::vector<std::string> addresses;
  for (const auto& item : value->items()) {
    if (!item.is_string() || utf8::trim_white_space(item.text()).empty())
      return fail(AppError::config(fmt::format("TUN DNS 预检失败：dns.{} 包含空地址或非字符串值", key)));
    addresses.push_back(item.text());
  }
  return addresses;
}

// Prepares the dns section for TUN, where hijacked queries are answered by the core's own DNS: it
// is switched on, given servers where it has none, and left without a listener.
Result<void> apply_tun_dns_settings(Value& root, ConfigSummary& summary) {
  Value& dns = *TRY(mapping_at(root, "dns", "TUN DNS 预检失败：dns 必须是对象"));
  TRY(require_boolean(dns, "enable"));
  TRY(require_boolean(dns, "respect-rules"));
  // Both this look and the type check above must come before enable is overwritten below, or the
  // source's value would be lost.
  if (!holds_true(dns.find("enable")))
    summary.warnings.emplace_back("TUN 运行配置已启用内置 DNS 以处理 DNS 劫持；原始订阅未修改");
  dns.set("enable", Value::boolean(true));
  TRY(default_if_empty(dns, "nameserver", kDefaultNameservers, summary));
  TRY(default_if_empty(dns, "default-nameserver", kDefaultPlainNameservers, summary));
  // Read for validation alone: a malformed list stops the build, an absent one is fine.
  TRY(read_dns_address_list(dns, "fallback"));
  const auto proxy_servers = TRY(read_dns_address_list(dns, "proxy-server-nameserver"));
  TRY(read_dns_address_list(dns, "direct-nameserver"));
  // With respect-rules the core's DNS queries follow the routing rules and may go through a proxy.
  // Resolving that proxy's own host name would then need the proxy itself, so a separate server
  // list for node names is required.
  if (holds_true(dns.find("respect-rules")) && proxy_servers.empty())
    return fail(AppError::config(
        "TUN DNS 预检失败：respect-rules 已启用，请配置独立的 proxy-server-nameserver，避免节点域名解析依赖代理自身"));
  if (const Value* listen = dns.find("listen"); listen != nullptr && !listen->is_null()) {
    if (!listen->is_string()) return fail(AppError::config("TUN DNS 预检失败：dns.listen 必须是字符串"));
    if (!listen->text().empty())
      summary.warnings.emplace_back("TUN 仅使用内置 DNS 劫持，运行配置未开放额外 DNS 监听端口；原始订阅未修改");
  }
  // Written in every case; the warning above appears only when the source really named a listener.
  dns.set("listen", Value::string(""));
  return {};
}

// Works in three passes: it removes the status entries from the proxies, redirects the rules that
// named them, then cleans the groups and completes the automatic ones. The later passes need the
// full set of removed names, so they cannot be merged into the first.
void apply_health_check_defaults(Value& root, ConfigSummary& summary) {
  std::set<std::string> removed;
  if (Value* proxies = root.find("proxies"); proxies != nullptr && proxies->is_sequence()) {
    std::erase_if(proxies->items(), [&](const Value& proxy) {
      const auto* name = any_field_string(proxy, "name", KeyMatching::FoldedDashes);
      if (name == nullptr || !is_subscription_status_pseudo_node(*name)) return false;
      // The name is copied here because the proxy that owns it is erased once the predicate
      // returns true. Entries sharing a name count once in the warning.
      removed.insert(*name);
      return true;
    });
  }

  reject_status_targets(root, removed);

  std::size_t completed = 0;
  if (Value* groups = root.find("proxy-groups"); groups != nullptr && groups->is_sequence()) {
    for (auto& group : groups->items()) {
      if (!group.is_mapping()) continue;
      // Runs for groups of every type; the defaults below are for url-test and fallback alone.
      drop_status_members(group, removed);
      const auto* type = any_field_string(group, "type", KeyMatching::Folded);
      if (type == nullptr || (*type != "url-test" && *type != "fallback")) continue;
      // Taken before any default is added, because type points into the group that the lines below
      // change.
      const bool url_test = *type == "url-test";
      ++completed;
      // A default goes in only where no spelling of the key is there: the core reads `Interval` too.
      constexpr auto folded = KeyMatching::Folded;
      if (any_field_value(group, "url", folded) == nullptr) {
        group.set("url", Value::string(std::string(kHealthCheckUrl)));
        // The expected status goes with the default address alone. A check address from the source
        // may answer with another status, and demanding 204 of it would mark working nodes as
        // failed.
        set_field_if_missing(group, "expected-status", Value::integer(204), folded);
      }
      set_field_if_missing(group, "interval", Value::integer(300), folded);
      set_field_if_missing(group, "timeout", Value::integer(8000), folded);
      set_field_if_missing(group, "max-failed-times", Value::integer(2), folded);
      // The core reads a group's tolerance only as written.
      if (url_test) group.set_if_missing("tolerance", Value::integer(150));
      // With lazy off the core keeps checking the nodes while the group is not in use.
      set_field_if_missing(group, "lazy", Value::boolean(false), folded);
    }
  }

  if (!removed.empty()) summary.warnings.push_back(fmt::format("已从有效配置排除 {} 个订阅状态伪节点", removed.size()));
  if (completed > 0)
    summary.warnings.push_back(
        fmt::format("已为 {} 个自动代理组补齐健康检查默认值；保留订阅自定义检测参数", completed));
}

Result<void> insert_openai_failover_group(Value& root, const OpenAiPolicy& policy, const ResolvedNodeCosts& costs,
                                          RoutingMode routing_mode, const FailoverNodeRules& node_rules,
                                          ConfigSummary& summary) {
  if (!policy.enabled) return {};
  // Stability mode needs both rule routing and benchmark data of version 2 or later; it makes the
  // group a select group, so the core does not switch nodes by itself.
  const bool stability = routing_mode == RoutingMode::Rule && policy.benchmark_version >= 2;
  auto members = choose_members(root, policy, costs, node_rules);
  const auto& pick = policy.manual_selection;
  const bool pick_chosen = pick && std::ranges::find(members, *pick) != members.end();

  std::string_view type = "select";
  // A chosen pick moves to the front, so members A, B, C with pick B become B, A, C. Stability
  // mode keeps that as a select group; otherwise it is a fallback group that prefers B and can
  // still move on to A.
  if (pick_chosen) {
    std::erase(members, *pick);
    members.insert(members.begin(), *pick);
    if (!stability) {
      summary.warnings.emplace_back("增强稳定策略已暂停；原手动节点作为基础 Fallback 优先项，失效时仍可回退");
      type = "fallback";
    }
  } else if (!members.empty()) {
    type = stability ? "select" : "fallback";
  } else {
    summary.warnings.emplace_back("OpenAI 符合地区与预算限制的有效节点为 0 个；托管路径拒绝新请求，请重新生成灾备");
  }
  // Every select group can refuse traffic, and a select group starts on its first member. When
  // stability mode has a pick that is no longer eligible, REJECT leads (REJECT, A, B), so traffic
  // does not slip to a node the user did not pick. Otherwise it comes last, and is the sole member
  // when no node qualified.
  if (type == "select") {
    if (stability && pick && !pick_chosen) {
      members.insert(members.begin(), "REJECT");
    } else {
      members.push_back("REJECT");
    }
  }

  Value& groups = root.set_if_missing("proxy-groups", Value::sequence());
  if (!groups.is_sequence()) return fail(AppError::config("proxy-groups 必须是数组"));
  // The source's own group of this name goes first, because group names must be unique for the
  // core.
  std::erase_if(groups.items(),
                [](const Value& group) { return group.is_mapping() && is_group_named(group, kOpenAiGroupName); });
  groups.items().insert(groups.items().begin(), managed_group(type, std::move(members)));
  TRY(offer_in_global(groups));
  return put_ai_rules_first(root);
}

// For filtering lists: everything is kept except a mapping whose name is exactly the marker's, so
// plain strings pass.
bool is_not_benchmark_marker_entry(const Value& element) {
  return !(element.is_mapping() && is_group_named(element, kBenchmarkMarkerName));
}

// The policy may be null and counts only in AI mode. The edits are made on a local tree, so a
// failure at any step leaves the caller with an error and no partial text.
Result<EffectiveConfig> build_effective_config(std::string_view source, const AppSettings& settings,
                                               RoutingMode routing_mode, const OpenAiPolicy* policy,
                                               const FailoverNodeRules& node_rules, const CoreHome& home) {
  // Both ports are bound on loopback, so equal numbers would collide; this is checked before the
  // source is parsed.
  if (settings.mixed_port == settings.controller_port) return fail(AppError::config(std::string(kEqualPortsText)));
  TRY(require_attached_documents(settings));
  auto parsed = parse_config_root(source);
  if (!parsed) return fail(AppError::config(std::move(parsed).error()));
  Value root = std::move(*parsed);
  // Taken before the first edit, so it describes the source as the user wrote it; the steps below
  // add their warnings to it.
  ConfigSummary summary = summarize_config_root(root);

  if (root.contains("script")) return fail(AppError::config(std::string(kScriptRefusedText)));
  bind_to_loopback(root, settings, routing_mode);
  TRY(confine_provider_paths(root, home));
  TRY(confine_proxy_files(root, home));
  // Must come before apply_health_check_defaults, which takes a group's type from whichever
  // spelling it finds.
  TRY(refuse_ambiguous_group_types(root));
  Value& profile = *TRY(mapping_at(root, "profile", kProfileNotMappingText));
  // Overrides the source, so the core remembers the choice made in each select group across
  // restarts; the keep-alive values below merely fill gaps.
  profile.set("store-selected", Value::boolean(true));
  root.set_if_missing("keep-alive-idle", Value::integer(30));
  root.set_if_missing("keep-alive-interval", Value::integer(15));
  root.set_if_missing("disable-keep-alive", Value::boolean(false));

  // The source's TUN block is dropped whole, so none of its options mix with the block written
  // below.
  root.remove("tun");
  Value tun = TRY(network_mode_tun(root, settings.network_mode, summary));
  root.set("tun", std::move(tun));

  // Must run before the failover group is inserted: status entries are then gone from the proxies
  // its members come from, and the managed group keeps its own check settings and stays out of the
  // count.
  apply_health_check_defaults(root, summary);
  TRY(legacy_fixed_outbound_notice(settings));
  if (policy != nullptr && settings.proxy_mode == ProxyMode::Ai && policy->enabled) {
    // A builder wired without the node rules refuses the failover group instead of calling nothing.
    if (!node_rules.resolve_node_costs || !node_rules.is_supported_region_node) {
      return fail(AppError::config(std::string(kFailoverRulesMissingText)));
    }
    // Checked inside this branch, so unreadable costs do not stop a build that needs no failover
    // group.
    if (policy->costs_unreadable) return fail(*policy->costs_unreadable);
    const auto costs = TRY(node_rules.resolve_node_costs(policy->costs, source));
    TRY(insert_openai_failover_group(root, *policy, costs, routing_mode, node_rules, summary));
  }
  // Runs in every proxy mode and after the failover step, so the injection sees the rule list with
  // the AI rules already in it.
  TRY(routing::inject_user_rules_into_config(root, settings.user_rules, summary));
  TRY(routing::inject_domain_route_rules(root, settings.domain_route, summary));
  // The effective text is about as long as the source; a little more room saves one copy of it.
  const std::size_t size_hint = source.size() + source.size() / 8 + 4096;
  // For a source of 80000 bytes the hint is 80000 + 10000 + 4096 = 94096.
  return EffectiveConfig{yaml::emit(root, size_hint), std::move(summary)};
}

}  // namespace brimvale::profiles
