#pragma once
// The running core's state behind the controller: the loaded configuration, selections, delay
// history, the live connections of the mixed port. One mutex guards all of it; nothing waits while
// holding it (delay tests sleep outside).

#include "config.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace fake_mihomo {

struct LiveConnection {
  std::string id;
  nlohmann::json metadata;
  std::string start;
  std::vector<std::string> chains;
  std::string rule;
  std::string rule_payload;
  std::atomic<long long> upload{0};
  std::atomic<long long> download{0};
  std::function<void()> close;  // ends both sides of the relay
};

// Where a connection goes: the chain from the outbound outward, and the rule that chose it.
struct RouteDecision {
  std::vector<std::string> chains;
  std::string rule;
  std::string rule_payload;
  std::string outbound;  // chains.front()
};

enum class SelectOutcome { Selected, NotFound, NotSelector, NotMember };

class CoreState {
 public:
  // Before any configuration is applied: the built-ins alone.
  CoreState();

  // Installs a configuration: new proxy objects (ids, history), stored selections re-applied.
  void load(CoreConfig config);
  // Counts the loads, so work started for one configuration can tell that another replaced it.
  [[nodiscard]] std::uint64_t generation() const;
  // A running provider's refresh gave new proxies: the provider and its groups take them, unless
  // another configuration was loaded since `generation`.
  void set_provider_proxies(std::uint64_t generation, const std::string& provider, std::vector<ProxyEntry> proxies);

  // Selections are kept in `<home>/cache.db` (the fake's own JSON, not the core's format) and read
  // from it now.
  void open_cache(const std::string& home);

  [[nodiscard]] CoreConfig config() const;
  [[nodiscard]] std::string config_path() const;
  void set_config_path(std::string path);

  [[nodiscard]] nlohmann::json proxies_json();
  [[nodiscard]] std::optional<nlohmann::json> proxy_json(const std::string& name);
  // The proxy's API type, or nothing when no proxy or group has the name.
  [[nodiscard]] std::optional<std::string> type_of(const std::string& name) const;
  [[nodiscard]] bool is_group(const std::string& name) const;
  [[nodiscard]] std::optional<GroupEntry> group(const std::string& name) const;
  [[nodiscard]] nlohmann::json groups_json();

  [[nodiscard]] SelectOutcome select(const std::string& group, const std::string& member);
  // Clears a URLTest/Fallback group's fixed member; false for every other kind.
  [[nodiscard]] bool unfix(const std::string& group);
  // The chain from `name` down to a plain proxy: name first, outbound last.
  [[nodiscard]] std::vector<std::string> resolve(const std::string& name);
  [[nodiscard]] bool alive_for(const std::string& name, const std::string& url) const;
  // A health check of the group ended: a URLTest group chooses afresh.
  void health_checked(const std::string& group);
  // True when the group carried a connection since the last call.
  [[nodiscard]] bool take_used(const std::string& group);
  // One delay test's outcome: delay 0 is a failure; `status_ok` false marks only the per-URL copy.
  void record_delay(const std::string& name, const std::string& url, long delay, bool status_ok, bool url_record = true);

  [[nodiscard]] nlohmann::json rules_json() const;
  [[nodiscard]] nlohmann::json configs_json() const;
  // Validates and applies a PATCH body; false when a value has the wrong type or word.
  [[nodiscard]] bool patch_configs(const nlohmann::json& patch);
  [[nodiscard]] long mixed_port_setting() const;
  void set_listening_mixed_port(long port);
  void set_tun_failed(bool failed);
  // While a configuration is applied the tunnel is suspended: it closes every connection it receives.
  void set_suspended(bool suspended);
  [[nodiscard]] bool suspended() const;
  [[nodiscard]] nlohmann::json providers_json();

  [[nodiscard]] RouteDecision route(const std::string& host, int port);

  void add_connection(std::shared_ptr<LiveConnection> connection);
  void remove_connection(const std::string& id);
  void count_traffic(long long upload, long long download);
  // Scripted records (from the control file) are listed unless they were closed.
  [[nodiscard]] nlohmann::json connections_json(const nlohmann::json& scripted);
  void close_connection(const std::string& id);
  void close_all_connections(const nlohmann::json& scripted);

 private:
  struct History {
    bool alive = true;
    std::vector<nlohmann::json> entries;
  };
  struct Runtime {
    std::string id;
    History general;
    std::map<std::string, History> by_url;
  };

  [[nodiscard]] const ProxyEntry* find_proxy(const std::string& name) const;
  [[nodiscard]] const GroupEntry* find_group(const std::string& name) const;
  [[nodiscard]] std::string now_of(const GroupEntry& group);
  [[nodiscard]] bool alive_locked(const std::string& name, const std::string& url) const;
  [[nodiscard]] long last_delay(const std::string& name, const std::string& url) const;
  [[nodiscard]] nlohmann::json entry_json(const std::string& name);
  [[nodiscard]] bool udp_of(const std::string& name, int depth);
  [[nodiscard]] std::vector<std::string> resolve_locked(const std::string& name);
  [[nodiscard]] bool rule_matches(const RuleEntry& rule, const std::string& host, int port) const;
  [[nodiscard]] std::string fastest_of(const GroupEntry& group);
  void store_selection(const std::string& group, const std::optional<std::string>& member);

  mutable std::mutex mutex_;
  CoreConfig config_;
  std::string config_path_;
  std::vector<ProxyEntry> builtins_;
  GroupEntry global_;
  std::map<std::string, Runtime> runtime_;
  std::map<std::string, std::string> selected_;   // Selector → member
  std::map<std::string, std::string> fixed_;      // URLTest/Fallback → member
  std::map<std::string, std::string> stored_;     // survives reloads and restarts: the cache file
  std::string cache_path_;
  struct FastChoice {
    std::string member;
    std::chrono::steady_clock::time_point chosen;
  };
  std::map<std::string, FastChoice> fast_;        // URLTest → its current choice, kept a while
  std::set<std::string> used_;                    // groups that carried a connection
  std::uint64_t generation_ = 0;
  long listening_mixed_port_ = 0;
  bool tun_failed_ = false;
  std::atomic<bool> suspended_ = false;
  std::string loaded_at_;
  std::map<std::string, std::shared_ptr<LiveConnection>> connections_;
  std::set<std::string> closed_scripted_;
  long long upload_total_ = 0;
  long long download_total_ = 0;
};

}  // namespace fake_mihomo
