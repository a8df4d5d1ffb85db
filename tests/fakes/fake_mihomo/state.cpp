/*
 * Holds what the running core would know: the applied configuration, the choices made in groups,
 * delay histories, and live connections with their traffic totals. Applying a configuration
 * rebuilds the per-configuration part, bumps the generation and replays stored selections, so
 * open_cache has to run before the load that should see them. Public methods take the mutex and
 * hand out copies or JSON, while the private helpers expect it to be held already. Which outbound
 * a group stands for is decided in one place, now_of, which routing, selection and the JSON
 * replies share. That lookup can itself change state, so even methods that look like reads may
 * update remembered choices.
 */
#include "state.h"

#include "control.h"
#include "support.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fake_mihomo {
namespace {

constexpr std::size_t kHistoryLimit = 10;
// Stands in for a missing or failed measurement, so that a real delay below it wins the comparison
// in fastest_of.
constexpr long kUntestedDelay = 65535;
constexpr const char* kZeroTime = "0001-01-01T00:00:00Z";
// How long a URLTest group keeps its choice before it looks at the delays again.
constexpr auto kFastChoiceLife = std::chrono::seconds(10);
// The name the core gives a TUN device left unnamed (the first free tun<N>).
constexpr const char* kAutomaticTunName = "tun0";

bool has_member(const GroupEntry& group, const std::string& name) {
  return std::find(group.members.begin(), group.members.end(), name) != group.members.end();
}

// The control data is looked up on every call, so a test can change a flag while the fake runs. A
// missing key or a value that is not a boolean gives the fallback.
bool control_flag(const char* key, bool fallback) {
  const nlohmann::json control = current_control();
  const auto it = control.find(key);
  return it != control.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

std::vector<ProxyEntry> builtin_proxies() {
  return {{"DIRECT", "Direct", true, false, ""},       {"REJECT", "Reject", true, false, ""},
          {"REJECT-DROP", "RejectDrop", true, false, ""}, {"COMPATIBLE", "Compatible", false, false, ""},
          {"PASS", "Pass", true, false, ""}};
}

nlohmann::json common_fields(const std::string& name, const std::string& type, bool udp, bool alive,
                             const std::vector<nlohmann::json>& history, nlohmann::json extra) {
  return {{"name", name},         {"type", type},       {"alive", alive},  {"history", history},
          {"extra", std::move(extra)}, {"udp", udp},     {"uot", false},    {"xudp", false},
          {"tfo", false},         {"mptcp", false},     {"smux", false},   {"interface", ""},
          {"dialer-proxy", ""},   {"routing-mark", 0}};
}

bool ends_with_label(const std::string& host, const std::string& suffix) {
  if (host == suffix) return true;
  // The character before the suffix must be a dot: "a.example.com" matches "example.com",
  // "myexample.com" does not. The size test comes first and keeps both index calculations from
  // wrapping below zero.
  return host.size() > suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0 &&
         host[host.size() - suffix.size() - 1] == '.';
}

// A host that is a name matches no range, since nothing is resolved here; only a literal IPv4
// address can match.
bool ipv4_in_cidr(const std::string& host, const std::string& cidr) {
  const auto slash = cidr.find('/');
  in_addr address{}, network{};
  if (slash == std::string::npos || ::inet_pton(AF_INET, host.c_str(), &address) != 1 ||
      ::inet_pton(AF_INET, cidr.substr(0, slash).c_str(), &network) != 1)
    return false;
  const int bits = std::stoi(cidr.substr(slash + 1));
  const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return (ntohl(address.s_addr) & mask) == (ntohl(network.s_addr) & mask);
}

// Takes pieces separated by slashes, with both ends of a range included: 8080 matches
// "80/443/8000-8100" at the third piece. The pieces must be numeric, as std::stoi throws on
// others.
bool port_in_ranges(int port, const std::string& ranges) {
  std::stringstream in(ranges);
  std::string range_text;
  while (std::getline(in, range_text, '/')) {
    const auto dash = range_text.find('-');
    const int low = std::stoi(range_text.substr(0, dash));
    const int high = dash == std::string::npos ? low : std::stoi(range_text.substr(dash + 1));
    if (port >= low && port <= high) return true;
  }
  return false;
}

}  // namespace

// Starts from an empty configuration, so that the built-in proxies and GLOBAL exist before the
// first apply.
CoreState::CoreState() { load(CoreConfig{}); }

std::uint64_t CoreState::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

void CoreState::open_cache(const std::string& home) {
  const std::string path = (std::filesystem::path(home) / "cache.db").string();
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  // With exceptions switched off, bad text gives a discarded value that is not an object. A
  // missing file reads as empty text and takes the same path.
  const auto saved = nlohmann::json::parse(buffer.str(), nullptr, false);
  std::lock_guard lock(mutex_);
  // From here on store_selection writes to disk; until the path is set it keeps selections in
  // memory only.
  cache_path_ = path;
  // A damaged file is dropped and started afresh, as the core does with its own.
  if (saved.is_object() && saved.contains("selected") && saved["selected"].is_object())
    for (const auto& [group, member] : saved["selected"].items())
      if (member.is_string()) stored_[group] = member.get<std::string>();
}

// Keeps (or with no member, forgets) a group's selection, in memory and in the cache file.
void CoreState::store_selection(const std::string& group, const std::optional<std::string>& member) {
  // With storing switched off, selections still work but last only until the next load.
  if (!config_.store_selected) return;
  if (member) stored_[group] = *member;
  else stored_.erase(group);
  if (cache_path_.empty()) return;
  nlohmann::json selected = nlohmann::json::object();
  for (const auto& [name, value] : stored_) selected[name] = value;
  // Written beside the cache and then renamed over it, so a reader finds either the old file or
  // the new one. The inner block closes the stream first; renaming earlier could publish a file
  // whose last bytes are still buffered.
  const std::string temporary = cache_path_ + ".writing";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << nlohmann::json{{"selected", selected}}.dump();
  }
  std::rename(temporary.c_str(), cache_path_.c_str());
}

// Replaces the configuration and everything derived from it in one locked step. Stored selections,
// connections, traffic totals, the listening port and the TUN failure flag are left as they are.
void CoreState::load(CoreConfig config) {
  std::lock_guard lock(mutex_);
  config_ = std::move(config);
  // Changes with every load, which is how refresh threads and late provider results learn that
  // their configuration is gone.
  ++generation_;
  builtins_ = builtin_proxies();
  runtime_.clear();
  selected_.clear();
  fixed_.clear();
  fast_.clear();
  used_.clear();
  loaded_at_ = rfc3339_nano_now();
  global_ = GroupEntry{};
  global_.name = "GLOBAL";
  global_.type = "Selector";
  // Members are the two built-ins, then the configuration's own proxies, then its groups. Proxies
  // that came from a provider are left out.
  global_.members = {"DIRECT", "REJECT"};
  for (const auto& p : config_.proxies)
    if (!p.from_provider) global_.members.push_back(p.name);
  for (const auto& g : config_.groups) global_.members.push_back(g.name);
  global_.listed = global_.members;
  // Puts remembered selections back where the group still exists and still has the member. Entries
  // that do not fit are skipped but stay in stored_, so they apply again if a later configuration
  // brings the member back.
  for (const auto& [group_name, member] : stored_) {
    const GroupEntry* group = find_group(group_name);
    if (group == nullptr || std::find(group->members.begin(), group->members.end(), member) == group->members.end()) continue;
    if (group->type == "Selector") selected_[group_name] = member;
    else if (group->type == "URLTest" || group->type == "Fallback") fixed_[group_name] = member;
  }
}

void CoreState::set_provider_proxies(std::uint64_t generation, const std::string& provider, std::vector<ProxyEntry> proxies) {
  std::lock_guard lock(mutex_);
  // Tested under the same lock as the change. A check made by the caller beforehand would leave
  // room for a load in between, and the old provider's proxies would land in the new
  // configuration.
  if (generation != generation_) return;
  set_provider_members(config_, provider, std::move(proxies));
}

void CoreState::set_suspended(bool suspended) { suspended_ = suspended; }

bool CoreState::suspended() const { return suspended_; }

// Returns a copy, since a reference could be used after the lock is released while load replaces
// the object.
CoreConfig CoreState::config() const {
  std::lock_guard lock(mutex_);
  return config_;
}

std::string CoreState::config_path() const {
  std::lock_guard lock(mutex_);
  return config_path_;
}

void CoreState::set_config_path(std::string path) {
  std::lock_guard lock(mutex_);
  config_path_ = std::move(path);
}

// Configured proxies are searched before the built-ins, so one with the same name hides the
// built-in. The pointer refers into shared state and holds only while the mutex is held.
const ProxyEntry* CoreState::find_proxy(const std::string& name) const {
  for (const auto& p : config_.proxies)
    if (p.name == name) return &p;
  for (const auto& p : builtins_)
    if (p.name == name) return &p;
  return nullptr;
}

// A configured group called GLOBAL takes the place of the built-in one. As with find_proxy, the
// pointer must not outlive the lock.
const GroupEntry* CoreState::find_group(const std::string& name) const {
  for (const auto& g : config_.groups)
    if (g.name == name) return &g;
  if (name == "GLOBAL") return &global_;
  return nullptr;
}

std::optional<std::string> CoreState::type_of(const std::string& name) const {
  std::lock_guard lock(mutex_);
  // Groups are looked up before proxies, so a shared name is reported as the group.
  if (const GroupEntry* g = find_group(name)) return g->type;
  if (const ProxyEntry* p = find_proxy(name)) return p->type;
  return std::nullopt;
}

bool CoreState::is_group(const std::string& name) const {
  std::lock_guard lock(mutex_);
  return find_group(name) != nullptr;
}

std::optional<GroupEntry> CoreState::group(const std::string& name) const {
  std::lock_guard lock(mutex_);
  if (const GroupEntry* g = find_group(name)) return *g;
  return std::nullopt;
}

// The record for this test URL decides if there is one, otherwise the general record. A name
// without any record counts as alive, so untested members can be chosen.
bool CoreState::alive_locked(const std::string& name, const std::string& url) const {
  auto it = runtime_.find(name);
  if (it == runtime_.end()) return true;
  if (auto by_url = it->second.by_url.find(url); by_url != it->second.by_url.end()) return by_url->second.alive;
  return it->second.general.alive;
}

bool CoreState::alive_for(const std::string& name, const std::string& url) const {
  std::lock_guard lock(mutex_);
  return alive_locked(name, url);
}

long CoreState::last_delay(const std::string& name, const std::string& url) const {
  auto it = runtime_.find(name);
  if (it == runtime_.end()) return kUntestedDelay;
  auto by_url = it->second.by_url.find(url);
  if (by_url == it->second.by_url.end() || by_url->second.entries.empty()) return kUntestedDelay;
  const long delay = by_url->second.entries.back()["delay"].get<long>();
  // A recorded delay of 0 means the test failed; returned as it is, it would look like the fastest
  // member.
  return delay == 0 ? kUntestedDelay : delay;
}

// Gives the member that stands for the group at this moment. It may record a new fastest choice or
// drop a fixed member, so it is not const. An empty group yields COMPATIBLE, a built-in proxy, and
// a chain of groups therefore ends there.
std::string CoreState::now_of(const GroupEntry& group) {
  if (group.members.empty()) return "COMPATIBLE";
  if (group.type == "Selector") {
    auto it = selected_.find(group.name);
    return it != selected_.end() ? it->second : group.members.front();
  }
  if (group.type == "URLTest") {
    // A dead fixed member is passed over here but kept, so it takes effect again once it is alive;
    // a Fallback group forgets its own below.
    if (auto it = fixed_.find(group.name); it != fixed_.end() && alive_locked(it->second, group.test_url)) return it->second;
    return fastest_of(group);
  }
  if (group.type == "Fallback") {
    if (auto it = fixed_.find(group.name); it != fixed_.end()) {
      if (alive_locked(it->second, group.test_url)) return it->second;
      fixed_.erase(it);  // a fixed member found dead is dropped, as the real core does
    }
    for (const auto& member : group.members)
      if (alive_locked(member, group.test_url)) return member;
    // With no live member the first one is still returned, so a group with members does not come
    // out empty-handed.
    return group.members.front();
  }
  for (const auto& member : group.members)
    if (alive_locked(member, group.test_url)) return member;
  return group.members.front();
}

// The core's choice: the first member, or a live one that is faster; the previous choice stays while
// it lives and is within `tolerance` of the best, and a choice is not looked at again for a while.
std::string CoreState::fastest_of(const GroupEntry& group) {
  const auto now = std::chrono::steady_clock::now();
  const auto previous = fast_.find(group.name);
  // The remembered member has to belong to the group still, or it can neither be reused nor
  // favoured below.
  const bool known = previous != fast_.end() && has_member(group, previous->second.member);
  if (known && now - previous->second.chosen < kFastChoiceLife) return previous->second.member;
  std::string best = group.members.front();
  // A dead first member stays as the default but gets the worst delay, so a live member with a
  // measured delay below 65535 replaces it. If no member qualifies, the first one remains.
  long best_delay = alive_locked(best, group.test_url) ? last_delay(best, group.test_url) : kUntestedDelay;
  for (std::size_t i = 1; i < group.members.size(); ++i) {
    const std::string& member = group.members[i];
    if (!alive_locked(member, group.test_url)) continue;
    if (const long delay = last_delay(member, group.test_url); delay < best_delay) {
      best = member;
      best_delay = delay;
    }
  }
  // With a tolerance of 50 and a best delay of 80, a previous choice at 120 is kept, because 120
  // <= 130; at 140 the group switches. This keeps it from flipping between members that are nearly
  // equal.
  if (known && alive_locked(previous->second.member, group.test_url) &&
      last_delay(previous->second.member, group.test_url) <= best_delay + group.tolerance_ms)
    best = previous->second.member;
  // The time is renewed even if the member stays the same, which starts another period without
  // comparisons.
  fast_[group.name] = {best, now};
  return best;
}

void CoreState::health_checked(const std::string& group) {
  std::lock_guard lock(mutex_);
  // Ages the choice so that the next lookup compares the new delays. The member itself is kept, so
  // the tolerance still favours it.
  if (auto it = fast_.find(group); it != fast_.end()) it->second.chosen = {};
}

// Tells whether route went through the group since the last call, and clears the mark in doing so;
// asking twice in a row gives true at most once unless traffic came in between.
bool CoreState::take_used(const std::string& group) {
  std::lock_guard lock(mutex_);
  return used_.erase(group) > 0;
}

// A group has UDP if the member it currently stands for has it, followed through nested groups.
// The depth limit ends the recursion when groups contain each other.
bool CoreState::udp_of(const std::string& name, int depth) {
  if (const ProxyEntry* p = find_proxy(name)) return p->udp;
  const GroupEntry* g = find_group(name);
  if (g == nullptr || depth > 32) return false;
  return udp_of(now_of(*g), depth + 1);
}

// `name` must be a known group or proxy, as the proxy branch uses the lookup's result without
// testing it; proxy_json checks this first. Asking for an entry also creates its runtime record if
// there was none.
nlohmann::json CoreState::entry_json(const std::string& name) {
  Runtime& rt = runtime_[name];
  nlohmann::json extra = nlohmann::json::object();
  // Histories kept per test URL appear under "extra", keyed by that URL, while the general history
  // goes into the common fields.
  for (const auto& [url, history] : rt.by_url) extra[url] = {{"alive", history.alive}, {"history", history.entries}};
  if (const GroupEntry* g = find_group(name)) {
    nlohmann::json out = common_fields(name, g->type, udp_of(name, 0), rt.general.alive, rt.general.entries, extra);
    out["all"] = g->members;
    out["hidden"] = g->hidden;
    out["icon"] = g->icon;
    if (g->type == "Selector" || g->type == "URLTest" || g->type == "Fallback") out["now"] = now_of(*g);
    if (g->type != "Selector" && g->type != "Relay") {
      out["testUrl"] = g->test_url;
      out["expectedStatus"] = g->expected_status;
    }
    if (g->type == "URLTest" || g->type == "Fallback") {
      // Read after now_of has run, because that call may have dropped a dead fixed member of a
      // Fallback group; the reply then shows an empty "fixed" that agrees with "now".
      auto it = fixed_.find(name);
      out["fixed"] = it == fixed_.end() ? "" : it->second;
    }
    return out;
  }
  const ProxyEntry* p = find_proxy(name);
  // Made on first use and kept in the runtime record, so a proxy shows the same id on later
  // requests until the next load clears the records.
  if (rt.id.empty()) rt.id = new_uuid_v4();
  nlohmann::json out = common_fields(name, p->type, p->udp, rt.general.alive, rt.general.entries, extra);
  out["id"] = rt.id;
  return out;
}

nlohmann::json CoreState::proxies_json() {
  std::lock_guard lock(mutex_);
  nlohmann::json proxies = nlohmann::json::object();
  // Later assignments replace earlier ones of the same name, in the same order of preference as
  // the lookups: configured proxies over built-ins, groups over proxies.
  for (const auto& p : builtins_) proxies[p.name] = entry_json(p.name);
  for (const auto& p : config_.proxies) proxies[p.name] = entry_json(p.name);
  for (const auto& g : config_.groups) proxies[g.name] = entry_json(g.name);
  if (!proxies.contains("GLOBAL")) proxies["GLOBAL"] = entry_json("GLOBAL");
  return {{"proxies", proxies}};
}

std::optional<nlohmann::json> CoreState::proxy_json(const std::string& name) {
  std::lock_guard lock(mutex_);
  if (find_group(name) == nullptr && find_proxy(name) == nullptr) return std::nullopt;
  return entry_json(name);
}

nlohmann::json CoreState::groups_json() {
  std::lock_guard lock(mutex_);
  nlohmann::json list = nlohmann::json::array();
  for (const auto& g : config_.groups) list.push_back(entry_json(g.name));
  // Adds the built-in GLOBAL unless a configured group has that name, since the loop above has
  // listed that one already.
  if (find_group("GLOBAL") == &global_) list.push_back(entry_json("GLOBAL"));
  return {{"proxies", list}};
}

// Chooses a member by hand. A proxy's name gives NotSelector and an unknown one NotFound, so the
// caller can answer them differently. For URLTest and Fallback the choice is a fixed member, which
// now_of honours while it is alive.
SelectOutcome CoreState::select(const std::string& group_name, const std::string& member) {
  std::lock_guard lock(mutex_);
  const GroupEntry* g = find_group(group_name);
  if (g == nullptr) return find_proxy(group_name) != nullptr ? SelectOutcome::NotSelector : SelectOutcome::NotFound;
  if (g->type != "Selector" && g->type != "URLTest" && g->type != "Fallback") return SelectOutcome::NotSelector;
  if (!has_member(*g, member)) return SelectOutcome::NotMember;
  if (g->type == "Selector") selected_[group_name] = member;
  else fixed_[group_name] = member;
  if (auto it = fast_.find(group_name); it != fast_.end()) it->second.chosen = {};
  store_selection(group_name, member);
  return SelectOutcome::Selected;
}

// Returns a URLTest or Fallback group to choosing by itself, and forgets the stored selection so
// the next load does not fix it again. Other types give false and stay unchanged. A group with
// nothing fixed still gives true.
bool CoreState::unfix(const std::string& group_name) {
  std::lock_guard lock(mutex_);
  const GroupEntry* g = find_group(group_name);
  if (g == nullptr || (g->type != "URLTest" && g->type != "Fallback")) return false;
  fixed_.erase(group_name);
  if (auto it = fast_.find(group_name); it != fast_.end()) it->second.chosen = {};
  store_selection(group_name, std::nullopt);
  return true;
}

// Follows the current choices from `name` down to something that is not a group, listing each
// stop: a selector "Proxy" on "Auto" with "node" chosen gives Proxy, Auto, node. At most 32 steps
// are taken, so groups that contain each other cannot loop forever.
std::vector<std::string> CoreState::resolve_locked(const std::string& name) {
  std::vector<std::string> path{name};
  std::string current = name;
  for (int depth = 0; depth < 32; ++depth) {
    const GroupEntry* g = find_group(current);
    if (g == nullptr) break;
    current = now_of(*g);
    path.push_back(current);
  }
  return path;
}

std::vector<std::string> CoreState::resolve(const std::string& name) {
  std::lock_guard lock(mutex_);
  return resolve_locked(name);
}

// Adds one test result to the general history and, if `url_record` is set, to the history of that
// URL. Only the second looks at the status: a delay of 120 with a wrong status leaves the general
// record alive at 120, while the URL's record gets 0 and counts as dead.
void CoreState::record_delay(const std::string& name, const std::string& url, long delay, bool status_ok,
                             bool url_record) {
  std::lock_guard lock(mutex_);
  Runtime& rt = runtime_[name];
  const nlohmann::json entry = {{"time", rfc3339_nano_now()}, {"delay", delay}};
  auto push = [&](History& history, const nlohmann::json& item, bool alive) {
    history.entries.push_back(item);
    // Entries are appended at the end and the eleventh pushes out the oldest, so last_delay can
    // rely on back() being the newest.
    if (history.entries.size() > kHistoryLimit) history.entries.erase(history.entries.begin());
    history.alive = alive;
  };
  push(rt.general, entry, delay > 0);
  if (!url_record) return;
  const bool url_ok = delay > 0 && status_ok;
  // Reuses the time of the general entry, so both histories show the same moment for one test.
  push(rt.by_url[url], url_ok ? entry : nlohmann::json{{"time", entry["time"]}, {"delay", 0}}, url_ok);
}

nlohmann::json CoreState::rules_json() const {
  std::lock_guard lock(mutex_);
  nlohmann::json list = nlohmann::json::array();
  for (const auto& rule : config_.rules)
    list.push_back({{"type", rule.type}, {"payload", rule.payload}, {"proxy", rule.target}, {"size", -1}});
  return {{"rules", list}};
}

nlohmann::json CoreState::configs_json() const {
  std::lock_guard lock(mutex_);
  const GeneralSettings& g = config_.general;
  nlohmann::json tun = g.tun;
  // Done before the device name is chosen, so a TUN that failed to start gets no automatic name.
  if (tun_failed_) tun["enable"] = false;
  // The running core drops the IPv6 address when IPv6 is off or the host has none, and names an
  // unnamed device once it is up.
  if (!g.ipv6 || !control_flag("hostIPv6", true)) tun.erase("inet6-address");
  if (tun.value("enable", false) && tun.value("device", "").empty()) tun["device"] = kAutomaticTunName;
  // A test may have the core report another device than the one it was given (as after a device
  // was renamed underneath it).
  const nlohmann::json tun_script = current_control().value("tun", nlohmann::json::object());
  // Comes last, so the scripted device wins over the configured and the automatic name, even when
  // TUN is off.
  if (tun_script.is_object() && tun_script.contains("device")) tun["device"] = tun_script["device"];
  return {{"port", 0},
          {"socks-port", 0},
          {"redir-port", 0},
          {"tproxy-port", 0},
          {"mixed-port", listening_mixed_port_},
          {"tun", tun},
          {"tuic-server", {{"enable", false}, {"listen", ""}, {"certificate", ""}, {"private-key", ""}}},
          {"ss-config", ""},
          {"vmess-config", ""},
          {"authentication", nlohmann::json::array()},
          {"skip-auth-prefixes", nlohmann::json::array()},
          {"lan-allowed-ips", nlohmann::json::array({"0.0.0.0/0", "::/0"})},
          {"lan-disallowed-ips", nlohmann::json::array()},
          {"allow-lan", g.allow_lan},
          {"bind-address", g.bind_address},
          {"inbound-tfo", false},
          {"inbound-mptcp", false},
          {"mode", g.mode},
          {"log-level", g.log_level},
          {"unified-delay", g.unified_delay},
          {"ipv6", g.ipv6},
          {"interface-name", g.interface_name},
          {"routing-mark", g.routing_mark},
          {"geox-url",
           {{"geo-ip", "https://github.com/MetaCubeX/meta-rules-dat/releases/download/latest/geoip.dat"},
            {"mmdb", "https://github.com/MetaCubeX/meta-rules-dat/releases/download/latest/geoip.metadb"},
            {"asn", "https://github.com/xishang0128/geoip/releases/download/latest/GeoLite2-ASN.mmdb"},
            {"geo-site", "https://github.com/MetaCubeX/meta-rules-dat/releases/download/latest/geosite.dat"}}},
          {"geo-auto-update", false},
          {"geo-update-interval", 24},
          {"geodata-mode", false},
          {"geodata-loader", "memconservative"},
          {"geosite-matcher", "succinct"},
          {"tcp-concurrent", g.tcp_concurrent},
          {"find-process-mode", g.find_process_mode},
          {"sniffing", false},
          {"global-client-fingerprint", ""},
          {"global-ua", "clash.meta/1.10.0"},
          {"etag-support", true},
          {"keep-alive-idle", 0},
          {"keep-alive-interval", 0},
          {"disable-keep-alive", false}};
}

// Applies a partial update to a copy of the settings and stores it after every key has passed. One
// bad value therefore gives false and changes nothing, even if earlier keys were fine. Unknown
// keys are ignored.
bool CoreState::patch_configs(const nlohmann::json& patch) {
  if (!patch.is_object()) return false;
  std::lock_guard lock(mutex_);
  GeneralSettings next = config_.general;
  for (const auto& [key, value] : patch.items()) {
    if (key == "mode" || key == "log-level") {
      if (!value.is_string()) return false;
      const std::string word = key == "mode" ? normalize_mode(value.get<std::string>()) : normalize_log_level(value.get<std::string>());
      // An empty word is how the normalizers report a value they do not know.
      if (word.empty()) return false;
      (key == "mode" ? next.mode : next.log_level) = word;
    } else if (key == "mixed-port" || key == "port" || key == "socks-port" || key == "redir-port" || key == "tproxy-port") {
      // The type is checked for all five ports, but only the mixed port is kept; configs_json
      // reports the others as 0.
      if (!value.is_number_integer()) return false;
      if (key == "mixed-port") next.mixed_port = value.get<long>();
    } else if (key == "allow-lan" || key == "ipv6" || key == "tcp-concurrent" || key == "sniffing") {
      if (!value.is_boolean()) return false;
      if (key == "allow-lan") next.allow_lan = value.get<bool>();
      if (key == "ipv6") next.ipv6 = value.get<bool>();
      if (key == "tcp-concurrent") next.tcp_concurrent = value.get<bool>();
    } else if (key == "bind-address" || key == "interface-name") {
      if (!value.is_string()) return false;
      (key == "bind-address" ? next.bind_address : next.interface_name) = value.get<std::string>();
    } else if (key == "tun") {
      if (!value.is_object()) return false;
      // `enable` is not optional inside tun: leaving it out switches TUN off.
      const auto enable = value.find("enable");
      if (enable != value.end() && !enable->is_boolean()) return false;
      next.tun["enable"] = enable != value.end() && enable->get<bool>();
      // Device and stack are optional, unlike `enable`: a field left out keeps its current value.
      for (const char* field : {"device", "stack"})
        if (value.contains(field)) {
          if (!value[field].is_string()) return false;
          next.tun[field] = value[field];
        }
    }
  }
  config_.general = std::move(next);
  return true;
}

// The port the configuration asks for. configs_json reports the one passed to
// set_listening_mixed_port, and the two can differ, for instance when 0 was asked for.
long CoreState::mixed_port_setting() const {
  std::lock_guard lock(mutex_);
  return config_.general.mixed_port;
}

void CoreState::set_listening_mixed_port(long port) {
  std::lock_guard lock(mutex_);
  listening_mixed_port_ = port;
}

// load does not reset this flag, so whoever applies a configuration has to set it to the new
// outcome.
void CoreState::set_tun_failed(bool failed) {
  std::lock_guard lock(mutex_);
  tun_failed_ = failed;
}

nlohmann::json CoreState::providers_json() {
  std::lock_guard lock(mutex_);
  nlohmann::json providers = nlohmann::json::object();
  // Runs under the lock taken above and calls entry_json, so every member passed in must be a name
  // the lookups can find.
  auto provider = [&](const std::string& name, const std::string& vehicle, const std::vector<std::string>& members,
                      const std::string& url, const std::string& expected, const std::string& updated) {
    nlohmann::json proxies = nlohmann::json::array();
    for (const auto& member : members) proxies.push_back(entry_json(member));
    providers[name] = {{"name", name},       {"type", "Proxy"},           {"vehicleType", vehicle},
                       {"proxies", proxies}, {"testUrl", url},            {"expectedStatus", expected},
                       {"updatedAt", updated}};
  };
  // Later entries replace earlier ones with the same name, so a real provider wins over a group's
  // compatible one. Only real providers carry the time of the load.
  provider("default", "Compatible", global_.members, "", "*", kZeroTime);
  for (const auto& g : config_.groups)
    if (!g.listed.empty()) provider(g.name, "Compatible", g.listed, g.test_url, g.expected_status, kZeroTime);
  for (const auto& p : config_.providers) provider(p.name, p.vehicle, p.proxy_names, kDefaultTestUrl, "*", loaded_at_);
  return {{"providers", providers}};
}

// Names are compared in lower case on the host's side only, so payloads must already be lower case
// to match. The type is matched exactly, and one not listed here matches nothing.
bool CoreState::rule_matches(const RuleEntry& rule, const std::string& host, int port) const {
  const std::string lower = lower_ascii(host);
  if (rule.type == "Match") return true;
  if (rule.type == "Domain") return lower == rule.payload;
  if (rule.type == "DomainSuffix") return ends_with_label(lower, rule.payload);
  if (rule.type == "DomainKeyword") return lower.find(rule.payload) != std::string::npos;
  if (rule.type == "IPCIDR") return ipv4_in_cidr(host, rule.payload);
  if (rule.type == "DstPort") return port_in_ranges(port, rule.payload);
  return false;
}

// Picks the starting point by mode and follows it to the final outbound. Outside global and rule
// mode, or when no rule matches, traffic goes to DIRECT and the rule fields stay empty.
RouteDecision CoreState::route(const std::string& host, int port) {
  std::lock_guard lock(mutex_);
  RouteDecision decision;
  std::string start = "DIRECT";
  if (config_.general.mode == "global") {
    start = "GLOBAL";
  } else if (config_.general.mode == "rule") {
    for (const auto& rule : config_.rules) {
      // The first match decides, so the order of the rules matters and a Match rule hides those
      // after it.
      if (!rule_matches(rule, host, port)) continue;
      start = rule.target;
      decision.rule = rule.type;
      decision.rule_payload = rule.payload;
      break;
    }
  }
  std::vector<std::string> path = resolve_locked(start);
  // Marks every group on the way, nested ones included, for take_used.
  for (const auto& name : path)
    if (find_group(name) != nullptr) used_.insert(name);
  // Chains are listed from the outbound back to the start: a path of Proxy, Auto, node becomes
  // node, Auto, Proxy. The path holds at least the starting name, so front() is valid.
  decision.chains.assign(path.rbegin(), path.rend());
  decision.outbound = decision.chains.front();
  return decision;
}

void CoreState::add_connection(std::shared_ptr<LiveConnection> connection) {
  std::lock_guard lock(mutex_);
  // std::move here is just a cast; the pointer is emptied inside the assignment, after its id has
  // been used as the key.
  connections_[connection->id] = std::move(connection);
}

void CoreState::remove_connection(const std::string& id) {
  std::lock_guard lock(mutex_);
  connections_.erase(id);
}

void CoreState::count_traffic(long long upload, long long download) {
  std::lock_guard lock(mutex_);
  upload_total_ += upload;
  download_total_ += download;
}

// Merges live connections with those a test scripted. Scripted records whose id was closed earlier
// are left out, which makes closing them visible although nothing real stands behind them.
nlohmann::json CoreState::connections_json(const nlohmann::json& scripted) {
  std::lock_guard lock(mutex_);
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [id, c] : connections_)
    list.push_back({{"id", id},
                    {"metadata", c->metadata},
                    {"upload", c->upload.load()},
                    {"download", c->download.load()},
                    {"start", c->start},
                    {"chains", c->chains},
                    {"rule", c->rule},
                    {"rulePayload", c->rule_payload}});
  if (scripted.is_array())
    for (const auto& record : scripted)
      if (record.is_object() && !closed_scripted_.contains(record.value("id", ""))) list.push_back(record);
  return {{"downloadTotal", download_total_},
          {"uploadTotal", upload_total_},
          {"connections", list.empty() ? nlohmann::json(nullptr) : list},
          {"memory", 0}};
}

void CoreState::close_connection(const std::string& id) {
  std::shared_ptr<LiveConnection> connection;
  {
    std::lock_guard lock(mutex_);
    // Noted for any id, known or not, since a scripted connection exists only in the caller's data
    // and this set is how it disappears from later replies.
    closed_scripted_.insert(id);
    if (auto it = connections_.find(id); it != connections_.end()) connection = it->second;
  }
  // Called without the lock, so the callback can lead back to remove_connection or count_traffic,
  // which take it themselves. The copied shared_ptr keeps the connection alive if it is removed in
  // the meantime. Its entry stays listed until remove_connection is called.
  if (connection && connection->close) connection->close();
}

void CoreState::close_all_connections(const nlohmann::json& scripted) {
  // Collected under the lock and closed after it, for the same reason as in close_connection;
  // closing inside the loop could also change the map while it is being walked.
  std::vector<std::shared_ptr<LiveConnection>> all;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, c] : connections_) all.push_back(c);
    if (scripted.is_array())
      for (const auto& record : scripted)
        if (record.is_object()) closed_scripted_.insert(record.value("id", ""));
  }
  for (const auto& c : all)
    if (c->close) c->close();
}

}  // namespace fake_mihomo
