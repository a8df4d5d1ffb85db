#pragma once
// The core configuration as the fake understands it: what the controller reports and what the
// configuration test checks, with the real core's error texts for the mistakes it recognises.

#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <map>
#include <string>
#include <vector>

namespace fake_mihomo {

struct ProxyEntry {
  std::string name;
  std::string type;  // API word: Shadowsocks, Direct, ...
  bool udp = false;
  bool from_provider = false;
  std::string provider;  // the proxy provider it came from; empty for a listed proxy
};

struct GroupEntry {
  std::string name;
  std::string type;  // Selector, URLTest, Fallback, LoadBalance, Relay
  std::vector<std::string> members;  // listed members first, then provider members
  std::vector<std::string> listed;
  std::vector<std::string> uses;  // the providers whose proxies it takes, in order
  bool include_proxies = false;   // every proxy, sorted by name
  std::string test_url;
  std::string expected_status;
  long timeout_ms = 5000;
  long interval_s = 0;  // health checks: 300 by default for groups that test, 0 for none
  bool lazy = true;     // periodic checks only while the group is used
  long tolerance_ms = 0;
  bool hidden = false;
  std::string icon;
};

struct RuleEntry {
  std::string type;  // API word: DomainSuffix, Match, ...
  std::string payload;
  std::string target;
};

struct ProviderEntry {
  std::string name;
  std::string vehicle;  // HTTP, File, Inline
  std::vector<std::string> proxy_names;
};

// An http provider that an applied configuration loads: fetched from `url` and written over `cache`.
struct ProviderLoad {
  std::string kind;    // "proxy" or "rule"
  std::string name;
  std::string url;
  std::string cache;
  std::string format;  // a rule provider's: yaml, text or mrs
  long interval_s = 0;  // how often a running core fetches it again; 0: never, its cache is kept for good
  // Filled by the apply: the interval in force (the control may shorten it), the body the provider
  // holds, when it was fetched or its cache written, and whether that cache was older than the interval.
  std::chrono::milliseconds interval{0};
  std::optional<std::string> held;
  std::chrono::system_clock::time_point updated_at;
  bool stale = false;
};

struct GeneralSettings {
  std::string mode = "rule";
  std::string log_level = "info";
  long mixed_port = 0;
  long port = 0;
  long socks_port = 0;
  long redir_port = 0;
  long tproxy_port = 0;
  bool allow_lan = false;
  std::string bind_address = "*";
  bool ipv6 = true;
  bool unified_delay = false;
  bool tcp_concurrent = false;
  std::string find_process_mode = "strict";
  std::string interface_name;
  long routing_mark = 0;
  nlohmann::json tun = nlohmann::json::object();
};

// What the apply's iptables step reads. `dns-redirect` is on unless the file turns it off.
struct IptablesSettings {
  bool enable = false;
  bool dns_redirect = true;
  bool dns_enabled = false;  // `dns.enable`
};

struct CoreConfig {
  GeneralSettings general;
  IptablesSettings iptables;
  std::string external_controller;
  std::string secret;
  std::vector<ProxyEntry> proxies;  // file order, provider proxies after the listed ones
  std::vector<GroupEntry> groups;   // file order
  std::vector<RuleEntry> rules;
  std::vector<ProviderEntry> providers;
  std::vector<std::string> rule_providers;
  std::map<std::string, std::string> rule_behaviors;  // rule provider → domain, ipcidr or classical
  std::vector<ProviderLoad> loads;  // file order, proxy providers first
  bool store_selected = true;  // profile.store-selected: selections kept in the home's cache file
};

inline constexpr const char* kDefaultTestUrl = "https://www.gstatic.com/generate_204";

// Parses and checks a configuration text; `home` resolves provider paths and holds the geo data. The
// error is the text the real core reports (without the "Parse config error: " prefix). Logs the
// core's lines of a parse; a geo rule without its data file waits the control's download time, then
// fails as a download that timed out. A parse loads no provider: a provider's members are what its
// file or cache file holds, and `loads` lists the http providers an apply fetches.
[[nodiscard]] std::expected<CoreConfig, std::string> parse_core_config(const std::string& text, const std::string& home);

// The providers step of an apply, all providers side by side: an http provider whose cache file reads
// as its document keeps it, whatever its age, and is not fetched; the others are fetched, each valid
// body written over the cache file and a proxy provider (and the groups that use it) given its
// members. A failure is logged and the provider keeps what its cache file held.
void load_providers(CoreConfig& config, const std::string& home);

// A running core's fetch of one http provider at its interval: a changed body is written over the
// cache file and gives the provider's new proxies (none for a rule provider); the same body only
// touches the file's time and gives nothing. The error is what the core logs.
[[nodiscard]] std::expected<std::optional<std::vector<ProxyEntry>>, std::string> refresh_provider(ProviderLoad& load,
                                                                                                   const std::string& home);

// Gives a proxy provider new proxies, in its place among the providers, and the groups their members.
void set_provider_members(CoreConfig& config, const std::string& name, std::vector<ProxyEntry> members);

// The names a rule or group may point at without declaring them.
[[nodiscard]] bool is_builtin_proxy(const std::string& name);

// Case-insensitive mode word → "rule" | "global" | "direct", or empty when invalid.
[[nodiscard]] std::string normalize_mode(const std::string& word);
[[nodiscard]] std::string normalize_log_level(const std::string& word);

}  // namespace fake_mihomo
