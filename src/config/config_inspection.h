#pragma once
// The inspection of a configuration text: what the page previews before a configuration is stored,
// the first step of every effective-configuration build, and the cached form the profile reads use.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "records/config_summary.h"
#include "util/guarded_mutex.h"
#include "util/yaml_value.h"

namespace brimvale::profiles {

inline constexpr std::string_view kYamlParseFailurePrefix = "Mihomo YAML 解析失败: ";
inline constexpr std::string_view kConfigRootNotMappingText = "Mihomo 配置根节点必须是 YAML 对象";
inline constexpr std::size_t kSummaryCacheCapacity = 64;

// The configuration read into its value tree, or the inspection's failure text: the parse failure
// with the reader's message, or kConfigRootNotMappingText.
[[nodiscard]] std::expected<yaml::Value, std::string> parse_config_root(std::string_view text);

// The summary of a parsed root mapping. Never fails: shapes it does not expect only add warnings.
[[nodiscard]] ConfigSummary summarize_config_root(const yaml::Value& root);

// parse_config_root then summarize_config_root.
[[nodiscard]] std::expected<ConfigSummary, std::string> summarize_mihomo_config(std::string_view text);

// Summaries keyed by the SHA-256 of their text, oldest first; a hit keeps its place, a store beyond
// the capacity drops the oldest. The lock is held for the look-up and the store, never while parsing;
// a damaged lock makes every call compute without the cache.
class SummaryCache {
 public:
  [[nodiscard]] std::expected<ConfigSummary, std::string> summarize(std::string_view text);
  // Whether a summary of this text is stored.
  [[nodiscard]] bool holds(std::string_view text);

  // The process-wide cache the profile reads share.
  [[nodiscard]] static SummaryCache& shared();

  void damage_for_test() { entries_.damage_for_test(); }

 private:
  struct Stored {
    std::string digest;
    ConfigSummary summary;
  };
  GuardedMutex<std::vector<Stored>> entries_;
};

// summarize_mihomo_config through the process-wide cache.
[[nodiscard]] std::expected<ConfigSummary, std::string> summarize_mihomo_config_cached(std::string_view text);

// Whether a node name is one of the entries providers list among the nodes only to show quota,
// expiry or advertising text.
[[nodiscard]] bool is_subscription_status_pseudo_node(std::string_view name);

}  // namespace brimvale::profiles
