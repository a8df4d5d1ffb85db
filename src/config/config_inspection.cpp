/*
 * Reduces a Mihomo configuration to counts, type lists and warnings. Only text that does not parse
 * or a root that is not a mapping is an error; faults inside the lists become warnings, so the
 * rest is still summarized. The cache keeps successful summaries under the SHA-256 of the text and
 * parses outside its lock. A separate test recognises node names that carry subscription status
 * text.
 */
#include "config/config_inspection.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "util/ascii_case.h"
#include "util/sha256.h"
#include "util/utf8.h"

namespace brimvale::profiles {
namespace {

// Compared with lower-cased names, so Latin letters in a marker must be lower case.
constexpr std::string_view kStatusNodeMarkers[] = {
    "剩余流量", "距离下次重置", "下次重置", "套餐到期", "订阅到期", "建议：感到卡顿", "建议:感到卡顿", "到期时间",
    "官网:", "官网：", "traffic remaining", "reset in", "expire date", "expiration", "subscription info",
};

constexpr std::string_view kSupportedGroupTypes[] = {"select", "url-test", "fallback"};

const std::vector<yaml::Value>& sequence_or_empty(const yaml::Value& root, std::string_view key) {
  // Static, so the returned reference outlives the call. A missing key and a value of another type
  // both read as an empty list.
  static const std::vector<yaml::Value> kNone;
  const yaml::Value* value = root.find(key);
  return value != nullptr && value->is_sequence() ? value->items() : kNone;
}

std::uint64_t mapping_size(const yaml::Value& root, std::string_view key) {
  const yaml::Value* value = root.find(key);
  // Providers are counted as mapping entries; a list under such a key counts as 0.
  return value != nullptr && value->is_mapping() ? value->entries().size() : 0;
}

std::vector<std::string> sorted(const std::set<std::string>& set) { return {set.begin(), set.end()}; }

void inspect_proxies(const std::vector<yaml::Value>& proxies, std::set<std::string>& protocols,
                     std::vector<std::string>& warnings) {
  for (std::size_t i = 0; i < proxies.size(); ++i) {
    const auto& proxy = proxies[i];
    // Warnings count from 1, so proxies[0] is node 1.
    const std::size_t n = i + 1;
    if (!proxy.is_mapping()) {
      warnings.push_back(fmt::format("节点 {} 不是对象", n));
      continue;
    }
    if (const auto* type = proxy.find_string("type")) {
      protocols.insert(*type);
    } else {
      warnings.push_back(fmt::format("节点 {} 缺少 type", n));
    }
    // A missing type does not end the entry's checks: an empty mapping gives four warnings, for
    // type, name, server and port.
    for (std::string_view key : {"name", "server", "port"})
      if (!proxy.contains(key)) warnings.push_back(fmt::format("节点 {} 缺少 {}", n, key));
  }
}

void inspect_groups(const std::vector<yaml::Value>& groups, std::set<std::string>& types,
                    std::set<std::string>& unsupported, std::vector<std::string>& warnings) {
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const auto& group = groups[i];
    const std::size_t n = i + 1;
    if (!group.is_mapping()) {
      warnings.push_back(fmt::format("代理组 {} 不是对象", n));
      continue;
    }
    const auto* type = group.find_string("type");
    if (type == nullptr) {
      warnings.push_back(fmt::format("代理组 {} 缺少 type", n));
      continue;
    }
    types.insert(*type);
    // An unsupported type is entered in both sets, so it also appears among the group types.
    if (std::ranges::find(kSupportedGroupTypes, *type) == std::end(kSupportedGroupTypes)) unsupported.insert(*type);
  }
}

}  // namespace

std::expected<yaml::Value, std::string> parse_config_root(std::string_view text) {
  auto root = yaml::parse(text);
  if (!root) return std::unexpected(std::string(kYamlParseFailurePrefix) + root.error());
  if (!root->is_mapping()) return std::unexpected(std::string(kConfigRootNotMappingText));
  return std::move(*root);
}

ConfigSummary summarize_config_root(const yaml::Value& root) {
  ConfigSummary summary;
  const auto& proxies = sequence_or_empty(root, "proxies");
  const auto& groups = sequence_or_empty(root, "proxy-groups");
  // Counts entries as listed, including those that are not objects and only earn a warning.
  summary.node_count = proxies.size();
  summary.proxy_group_count = groups.size();
  summary.proxy_provider_count = mapping_size(root, "proxy-providers");
  summary.rule_count = sequence_or_empty(root, "rules").size();
  summary.rule_provider_count = mapping_size(root, "rule-providers");
  summary.dns_configured = root.contains("dns");
  summary.tun_configured = root.contains("tun");

  std::set<std::string> protocols, types, unsupported;
  inspect_proxies(proxies, protocols, summary.warnings);
  inspect_groups(groups, types, unsupported, summary.warnings);
  if (summary.node_count == 0 && summary.proxy_provider_count == 0)
    summary.warnings.emplace_back("配置中没有 proxies 或 proxy-providers");
  // One warning names them all, without repeats and in order: two "relay" groups and one
  // "load-balance" give "load-balance, relay".
  if (!unsupported.empty())
    summary.warnings.push_back(fmt::format("存在尚未纳入第一版 UI 的代理组类型: {}", fmt::join(unsupported, ", ")));
  if (root.contains("script")) summary.warnings.emplace_back("检测到 script，第一版仅保留原始配置，不执行脚本");
  if (root.contains("external-controller"))
    summary.warnings.emplace_back("订阅包含 external-controller，应用会覆盖为本机回环地址并使用独立 secret");

  summary.node_protocols = sorted(protocols);
  summary.proxy_group_types = sorted(types);
  summary.unsupported_group_types = sorted(unsupported);
  return summary;
}

std::expected<ConfigSummary, std::string> summarize_mihomo_config(std::string_view text) {
  auto root = parse_config_root(text);
  if (!root) return std::unexpected(std::move(root).error());
  return summarize_config_root(*root);
}

std::expected<ConfigSummary, std::string> SummaryCache::summarize(std::string_view text) {
  const std::string digest = sha256_hex(text);
  {
    auto entries = entries_.lock();
    // If the lock cannot be had, the text is summarized without the cache.
    if (!entries) return summarize_mihomo_config(text);
    auto found = std::ranges::find(**entries, digest, &Stored::digest);
    if (found != (*entries)->end()) return found->summary;
  }

  // Parsed with the lock released so that other callers are not held up. Two callers with the same
  // new text may each parse and store it; a lookup takes the first match.
  auto summary = summarize_mihomo_config(text);
  // Failures are not stored, so the same bad text is parsed again next time.
  if (!summary) return summary;
  if (auto entries = entries_.lock()) {
    // Drops the entry stored first. A hit does not move an entry, so the order is that of storing,
    // not of use.
    if ((*entries)->size() >= kSummaryCacheCapacity) (*entries)->erase((*entries)->begin());
    (*entries)->push_back(Stored{digest, *summary});
  }
  return summary;
}

bool SummaryCache::holds(std::string_view text) {
  const std::string digest = sha256_hex(text);
  auto entries = entries_.lock();
  // Also false when the lock cannot be had, so false does not prove that the text is absent.
  return entries && std::ranges::find(**entries, digest, &Stored::digest) != (*entries)->end();
}

SummaryCache& SummaryCache::shared() {
  static SummaryCache cache;
  return cache;
}

std::expected<ConfigSummary, std::string> summarize_mihomo_config_cached(std::string_view text) {
  return SummaryCache::shared().summarize(text);
}

bool is_subscription_status_pseudo_node(std::string_view name) {
  // Trimmed and folded, " Expire Date: 1 May" contains "expire date" and matches; a marker may
  // stand anywhere in the name.
  const std::string folded = lower_ascii(utf8::trim_white_space(name));
  return std::ranges::any_of(kStatusNodeMarkers,
                             [&](std::string_view marker) { return folded.find(marker) != std::string::npos; });
}

}  // namespace brimvale::profiles
