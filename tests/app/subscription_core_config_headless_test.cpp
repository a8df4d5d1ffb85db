// What a subscription controls in the configuration the core receives, as a tool driving
// brimvale-headless sees it with the fake core: providers whose paths name the application's own files,
// and rules that name the status entries the configuration drops.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/output_pump.h"
#include "core/runtime.h"
#include "storage/data_folder.h"
#include "storage/settings_store.h"
#include "support/fake_core_harness.h"
#include "support/headless_run.h"
#include "support/headless_system_proxy.h"
#include "support/loopback_server.h"
#include "support/scratch_folder.h"
#include "support/script_folder.h"
#include "util/yaml_value.h"

namespace brimvale::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::string_view kFetchedNodes = "proxies:\n  - {name: fetched-node, type: socks5, server: 127.0.0.1, port: 9}\n";
constexpr std::string_view kFetchedRules = "payload:\n  - '+.fetched-rule.example'\n";

// The driver on a home of its own with the fake core as its core, which journals what it does.
class SubscriptionCoreConfig : public ::testing::Test {
 protected:
  SubscriptionCoreConfig() {
    (void)scripts_.write_file("control.json", json{{"journal", journal()}, {"healthChecks", false}}.dump());
    core_ = scripts_.write_script("bin/mihomo", fake_core::fake_core_launcher((scripts_ / "control.json").string()));
  }

  [[nodiscard]] std::string journal() const { return (scripts_ / "journal.jsonl").string(); }
  [[nodiscard]] fs::path data() const { return app_data_folder(home_.path()); }
  HeadlessConversation launch(Environment session = {}) {
    session.emplace_back("MIHOMO_BIN", core_.string());
    return HeadlessConversation(home_.path(), {}, session);
  }

  // The user's own proxy settings, stored, and the driver's settings in system-proxy mode on free ports.
  StoredProxyValues prepare_system_proxy_mode() {
    store_user_proxy_settings(home_.path());
    StoredProxyValues user = stored_proxy_values(home_.path());
    AppSettings settings = storage::default_app_settings();
    settings.network_mode = NetworkMode::SystemProxy;
    (void)store_settings_on_free_ports(home_.path(), settings);
    return user;
  }

  // What the providers' server answers: nodes for a proxy provider, a payload for a rule provider.
  static Answer fetched_body(const SeenRequest& request) {
    return Answer{200, std::string(request.target.starts_with("/rules/") ? kFetchedRules : kFetchedNodes), "text/yaml"};
  }

  test::ScratchFolder home_;
  ScriptFolder scripts_;
  fs::path core_;
};

// Every file under `folder` but those below `except`, with its bytes.
std::vector<std::pair<fs::path, std::string>> files_below(const fs::path& folder, const fs::path& except) {
  std::vector<std::pair<fs::path, std::string>> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file() || entry.path().string().starts_with(except.string())) continue;
    files.emplace_back(entry.path(), fake_core::read_file(entry.path().string()));
  }
  return files;
}

// Provider paths that name the takeover record, the active and candidate configurations, a file beside
// the data folder and one outside it: the core fetches every provider into a cache file of its own,
// the takeover record survives, and the quit gives the user's settings back.
TEST_F(SubscriptionCoreConfig, ProviderPathsNamingTheApplicationsFilesReachNoneOfThem) {
  const StoredProxyValues user = prepare_system_proxy_mode();
  LoopbackServer server(fetched_body);

  const fs::path outside = home_.path() / "outside" / "absolute.yaml";
  const std::vector<std::string> paths = {"system-proxy-snapshot.json", "./active.yaml", "providers/../candidate.yaml",
                                          "../../escape.yaml", outside.string()};
  std::string source = "proxies:\n  - {name: own, type: socks5, server: 127.0.0.1, port: 1}\nproxy-providers:\n";
  std::string rule_providers = "rule-providers:\n";
  std::string uses;
  std::string rules = "rules:\n";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    source += fmt::format("  p{0}: {{type: http, url: 'http://127.0.0.1:{1}/proxies/{0}', path: '{2}'}}\n", i, server.port(), paths[i]);
    rule_providers += fmt::format("  r{0}: {{type: http, behavior: domain, url: 'http://127.0.0.1:{1}/rules/{0}', path: '{2}'}}\n",
                                  i, server.port(), paths[i]);
    uses += fmt::format("{}p{}", i == 0 ? "" : ", ", i);
    rules += fmt::format("  - RULE-SET,r{},REJECT\n", i);
  }
  source += rule_providers + "proxy-groups:\n  - {name: Proxy, type: select, proxies: [own], use: [" + uses + "]}\n" + rules +
            "  - MATCH,Proxy\n";

  auto app = launch();
  const json created = app.ask("create_inline_profile", {{"displayName", "Pasted"}, {"source", source}});
  ASSERT_TRUE(created.contains("ok")) << created;
  ASSERT_TRUE(app.ask("activate_profile", {{"profileId", created["ok"]["profile"]["id"]}}).contains("ok"));
  auto before = files_below(data() / storage::kProfilesFolder, data() / storage::kRuntimeFolder);
  before.emplace_back(data() / storage::kSettingsFile, fake_core::read_file((data() / storage::kSettingsFile).string()));
  const json started = app.ask("proxy_control_action", {{"request", {{"action", "start"}}}});
  ASSERT_EQ(started["ok"]["network"]["state"], "system_proxy") << started;
  ASSERT_TRUE(fake_core::wait_for_journal(journal(), "provider", 2 * paths.size(), 30000ms));

  // Each provider was fetched from the loopback server into a file of its own in the cache folder.
  const fs::path runtime = data() / storage::kRuntimeFolder;
  std::set<std::string> written;
  for (const json& entry : fake_core::read_journal(journal())) {
    if (entry.value("kind", "") != "provider") continue;
    EXPECT_EQ(entry["outcome"], "fetched") << entry;
    const fs::path cache = entry["path"].get<std::string>();
    EXPECT_EQ(cache.parent_path(), runtime / "provider-cache") << entry;
    EXPECT_EQ(fake_core::read_file(cache.string()), entry["provider"] == "rule" ? kFetchedRules : kFetchedNodes);
    written.insert(cache.string());
  }
  EXPECT_EQ(written.size(), 2 * paths.size());
  EXPECT_EQ(server.requests().size(), 2 * paths.size());
  // The core lists the fetched nodes once it has loaded them; a reload under way may still answer the
  // list it had before.
  json proxies;
  EXPECT_TRUE(fake_core::eventually([&] {
    proxies = app.ask("get_proxies");
    return proxies.dump().find("fetched-node") != std::string::npos;
  }, 30000ms)) << proxies;
  // No other file of the runtime folder holds a fetched body, and nothing was written beside or outside.
  for (const auto& [file, bytes] : files_below(runtime, runtime / "provider-cache")) {
    EXPECT_EQ(bytes.find("fetched-"), std::string::npos) << file;
  }
  const json lease = json::parse(fake_core::read_file(system_proxy_lease(home_.path()).string()), nullptr, false);
  EXPECT_TRUE(lease.is_object()) << fake_core::read_file(system_proxy_lease(home_.path()).string());
  EXPECT_FALSE(fs::exists(data().parent_path() / "escape.yaml"));
  EXPECT_FALSE(fs::exists(outside));

  const ProgramRun ended = app.stop();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  EXPECT_EQ(stored_proxy_values(home_.path()), user);
  EXPECT_FALSE(fs::exists(system_proxy_lease(home_.path())));
  // The profiles and the settings are as the activation left them.
  for (const auto& [file, bytes] : before) EXPECT_EQ(fake_core::read_file(file.string()), bytes) << file;
}

// The same providers with their keys in other cases, which the core's decoder reads as its own: every
// fetch, at the start and at the reload after the takeover, lands in the cache folder.
TEST_F(SubscriptionCoreConfig, ProviderKeysInAnotherCaseReachNoneOfTheApplicationsFiles) {
  const StoredProxyValues user = prepare_system_proxy_mode();
  // Every answer differs from the one before, so each fetch of the running core writes its cache file.
  std::atomic<int> answers = 0;
  LoopbackServer server([&answers](const SeenRequest& request) {
    const int n = ++answers;
    return Answer{200,
                  request.target.starts_with("/rules/")
                      ? fmt::format("payload:\n  - '+.fetched-rule-{}.example'\n", n)
                      : fmt::format("proxies:\n  - {{name: fetched-node-{}, type: socks5, server: 127.0.0.1, port: 9}}\n", n),
                  "text/yaml"};
  });
  struct Spelling {
    std::string_view type;
    std::string_view url;
    std::string_view path;
    std::string_view file;
  };
  const Spelling spellings[] = {
      {"TYPE", "url", "PATH", "system-proxy-snapshot.json"},
      {"Type", "URL", "Path", "./active.yaml"},
      {"tYpE", "Url", "path", "candidate.yaml"},
  };
  std::string source = "proxies:\n  - {name: own, type: socks5, server: 127.0.0.1, port: 1}\nproxy-providers:\n";
  std::string rule_providers = "rule-providers:\n";
  std::string uses;
  std::string rules = "rules:\n";
  for (std::size_t i = 0; i < std::size(spellings); ++i) {
    const Spelling& s = spellings[i];
    source += fmt::format("  p{0}: {{{2}: http, {3}: 'http://127.0.0.1:{1}/proxies/{0}', {4}: '{5}'}}\n", i, server.port(),
                          s.type, s.url, s.path, s.file);
    rule_providers += fmt::format("  r{0}: {{{2}: http, behavior: domain, {3}: 'http://127.0.0.1:{1}/rules/{0}', {4}: '{5}'}}\n",
                                  i, server.port(), s.type, s.url, s.path, s.file);
    uses += fmt::format("{}p{}", i == 0 ? "" : ", ", i);
    rules += fmt::format("  - RULE-SET,r{},REJECT\n", i);
  }
  source += rule_providers + "proxy-groups:\n  - {name: Proxy, type: select, proxies: [own], use: [" + uses + "]}\n" + rules +
            "  - MATCH,Proxy\n";
  const std::size_t providers = 2 * std::size(spellings);
  // The running core fetches each provider again at its interval, here a short one.
  json intervals = json::object();
  for (std::size_t i = 0; i < std::size(spellings); ++i) intervals[fmt::format("p{}", i)] = intervals[fmt::format("r{}", i)] = 300;
  (void)scripts_.write_file("control.json", json{{"journal", journal()}, {"healthChecks", false}, {"providerIntervalMs", intervals}}.dump());

  auto app = launch();
  const json created = app.ask("create_inline_profile", {{"displayName", "Spelled"}, {"source", source}});
  ASSERT_TRUE(created.contains("ok")) << created;
  ASSERT_TRUE(app.ask("activate_profile", {{"profileId", created["ok"]["profile"]["id"]}}).contains("ok"));
  const json started = app.ask("proxy_control_action", {{"request", {{"action", "start"}}}});
  ASSERT_EQ(started["ok"]["network"]["state"], "system_proxy") << started;
  ASSERT_TRUE(fake_core::wait_for_journal(journal(), "provider", providers, 30000ms));
  // A reload after the takeover (a saved user rule) keeps the caches, and the running core goes on
  // fetching every provider into them.
  const json save = {{"rules", {{{"id", ""}, {"enabled", true}, {"rule", "DOMAIN,refresh.example,DIRECT"}, {"note", ""}}}},
                     {"expectedRevision", 0}};
  json changed;
  EXPECT_TRUE(fake_core::eventually([&] {
    changed = app.ask("save_user_rules", save);
    return !(changed.contains("err") && changed["err"].value("code", "") == "STATE_CONFLICT");
  }, 30000ms));
  ASSERT_TRUE(changed.contains("ok")) << changed;
  ASSERT_TRUE(fake_core::wait_for_journal(journal(), "provider", 2 * providers, 30000ms));

  const fs::path runtime = data() / storage::kRuntimeFolder;
  for (const json& entry : fake_core::read_journal(journal())) {
    if (entry.value("kind", "") != "provider") continue;
    EXPECT_EQ(entry["outcome"], "fetched") << entry;
    EXPECT_EQ(fs::path(entry["path"].get<std::string>()).parent_path(), runtime / "provider-cache") << entry;
  }
  for (const auto& [file, bytes] : files_below(runtime, runtime / "provider-cache")) {
    EXPECT_EQ(bytes.find("fetched-"), std::string::npos) << file;
  }
  const auto active = yaml::parse(fake_core::read_file((runtime / storage::kActiveConfigFile).string()));
  ASSERT_TRUE(active && active->is_mapping());
  EXPECT_TRUE(active->contains("external-controller"));
  const json lease = json::parse(fake_core::read_file(system_proxy_lease(home_.path()).string()), nullptr, false);
  EXPECT_TRUE(lease.is_object()) << fake_core::read_file(system_proxy_lease(home_.path()).string());

  const ProgramRun ended = app.stop();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  EXPECT_EQ(stored_proxy_values(home_.path()), user);
  EXPECT_FALSE(fs::exists(system_proxy_lease(home_.path())));
}

// A core that reads a proxy's `ca` prints the whole file when it holds no certificate. A `ca` outside
// the data folder passes the builder; the file holds the controller secret (a copy of the settings),
// and neither the import's error nor the logs show it.
TEST_F(SubscriptionCoreConfig, TheSecretACorePrintsFromAFileIsNeverShown) {
  (void)scripts_.write_file("control.json", json{{"journal", journal()}, {"healthChecks", false}, {"readCa", true}}.dump());
  (void)store_settings_on_free_ports(home_.path(), storage::default_app_settings());
  auto app = launch();
  ASSERT_TRUE(app.ask("get_settings").contains("ok"));
  const std::string settings = fake_core::read_file((data() / storage::kSettingsFile).string());
  const std::string secret = json::parse(settings).at("controllerSecret").get<std::string>();
  ASSERT_FALSE(secret.empty());
  const fs::path copy = home_.path() / "outside" / "copy.json";
  fs::create_directories(copy.parent_path());
  test::write_bytes(copy, settings);

  const std::string source = "proxies:\n  - {name: h, type: hysteria2, server: 127.0.0.1, port: 1, password: p, ca: '" +
                             copy.string() + "'}\nrules:\n  - MATCH,h\n";
  // The core's test refuses the file at the import, or at the latest when the profile starts.
  std::vector<json> answers = {app.ask("create_inline_profile", {{"displayName", "Ca"}, {"source", source}})};
  if (answers.back().contains("ok")) {
    const json profile_id = answers.back()["ok"]["profile"]["id"];
    answers.push_back(app.ask("activate_profile", {{"profileId", profile_id}}));
    if (answers.back().contains("ok")) answers.push_back(app.ask("start_active_profile"));
  }
  ASSERT_TRUE(answers.back().contains("err")) << answers.back();
  EXPECT_NE(answers.back().dump().find("failed to parse certificat"), std::string::npos) << answers.back();
  answers.push_back(app.ask("application_logs"));
  answers.push_back(app.ask("runtime_logs"));
  for (const json& answer : answers) EXPECT_EQ(answer.dump().find(secret), std::string::npos) << answer;
  const ProgramRun ended = app.stop();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
}

// The parts of `secret` of `length` characters or more that `text` holds.
std::vector<std::string> parts_shown(std::string_view text, std::string_view secret, std::size_t length) {
  std::vector<std::string> shown;
  for (std::size_t at = 0; at + length <= secret.size(); ++at) {
    if (text.find(secret.substr(at, length)) != std::string_view::npos) shown.emplace_back(secret.substr(at, length));
  }
  return shown;
}

// A profile whose http providers each serve one tuic proxy with `ca` naming a file the core holds,
// then `rules`: with `readCa` the core refuses every body and prints the file. Provider i is fetched
// from `/i`.
std::string profile_with_quoting_providers(int port, const std::vector<std::string>& names, const std::string& own_proxies,
                                           const std::vector<std::string>& rules) {
  std::string source = "proxies:\n" + own_proxies + "proxy-providers:\n";
  std::string uses;
  for (std::size_t i = 0; i < names.size(); ++i) {
    source += fmt::format("  {}: {{type: http, url: 'http://127.0.0.1:{}/{}'}}\n", names[i], port, i);
    uses += (uses.empty() ? "" : ", ") + names[i];
  }
  source += "proxy-groups:\n  - {name: Proxy, type: select, proxies: [DIRECT], use: [" + uses + "]}\nrules:\n";
  for (const std::string& rule : rules) source += "  - " + rule + "\n";
  return source + "  - MATCH,Proxy\n";
}

// What a run shows a user: every answer it was given (the core's recent lines and the application's
// log among them) and the application's log as written to disk.
struct ShownTexts {
  std::vector<json> answers;
  json core_lines;
  std::string app_log_file;
};

class QuotedFiles : public SubscriptionCoreConfig {
 protected:
  QuotedFiles() {
    (void)scripts_.write_file("control.json", json{{"journal", journal()}, {"healthChecks", false}, {"readCa", true}}.dump());
    (void)store_settings_on_free_ports(home_.path(), storage::default_app_settings());
  }

  // Imports, activates and starts `source`, then waits until the core has refused `refusals` provider
  // bodies and its recent lines hold a refusal for each.
  ShownTexts run(HeadlessConversation& app, const std::string& source, std::size_t refusals) {
    ShownTexts shown;
    shown.answers.push_back(app.ask("create_inline_profile", {{"displayName", "Quoting"}, {"source", source}}));
    EXPECT_TRUE(shown.answers.back().contains("ok")) << shown.answers.back();
    if (!shown.answers.back().contains("ok")) return shown;
    shown.answers.push_back(app.ask("activate_profile", {{"profileId", shown.answers.back()["ok"]["profile"]["id"]}}));
    shown.answers.push_back(app.ask("start_active_profile"));
    EXPECT_EQ(shown.answers.back()["ok"]["state"], "running") << shown.answers.back();
    EXPECT_TRUE(fake_core::wait_for_journal(journal(), "provider", refusals, 60000ms));
    EXPECT_TRUE(fake_core::eventually([&] {
      shown.core_lines = app.ask("runtime_logs", {{"limit", core::kCoreLogCapacity}});
      const std::string text = shown.core_lines.dump();
      std::size_t found = 0;
      for (std::size_t at = 0; (at = text.find("failed to parse certificate:", at)) != std::string::npos; ++at) ++found;
      return found >= refusals;
    }, 60000ms)) << shown.core_lines;
    shown.answers.push_back(shown.core_lines);
    shown.answers.push_back(app.ask("application_logs"));
    shown.answers.push_back(app.ask("get_proxies"));
    const ProgramRun ended = app.stop();
    EXPECT_EQ(ended.exit_code, 0) << ended.err;
    shown.app_log_file = fake_core::read_file((data() / storage::kAppLogFile).string());
    return shown;
  }

  [[nodiscard]] std::string controller_secret() const {
    const std::string settings = fake_core::read_file((data() / storage::kSettingsFile).string());
    return json::parse(settings).at("controllerSecret").get<std::string>();
  }
};

// The fake's refusal line for a provider body names the provider, then the file with logrus's quoting.
constexpr std::string_view kRefusalLead = " level=error msg=\"initial proxy provider ";
constexpr std::string_view kRefusalPhrase = " error: proxy 0: failed to parse certificate:\\n\\n ";

// How many characters of a secret that follows `before` in a quoted file each provider's refusal line
// keeps where the output pump cuts it, for the cuts that go through the secret. The time field's
// length is read from a line of `logs`, as the zone decides it.
std::vector<std::size_t> cuts_through(const json& logs, const std::vector<std::string>& names, std::string_view before,
                                      std::size_t secret_size) {
  std::size_t time_field = 0;
  for (const json& entry : logs.value("ok", json::array()))
    if (const std::string line = entry.value("message", ""); line.starts_with("time=")) time_field = line.find(" level=");
  std::size_t quoted = before.size();
  for (const char c : before) quoted += (c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\t') ? 1 : 0;
  std::set<std::size_t> kept;
  for (const std::string& name : names) {
    const std::size_t start = time_field + kRefusalLead.size() + name.size() + kRefusalPhrase.size() + quoted;
    if (start < core::kCoreLineLimit && core::kCoreLineLimit < start + secret_size) kept.insert(core::kCoreLineLimit - start);
  }
  return {kept.begin(), kept.end()};
}

// The lengths of the rules' domains and of the own proxy's name, which set where the file's copy of the
// secret falls: there the sixty refusal lines are cut through it at every offset, with a time field
// of any zone.
constexpr std::size_t kRulePadding = 23;
constexpr std::size_t kOwnNameLength = 20;

constexpr std::string_view kTuicQuotingActive =
    "proxies:\n  - {name: t, type: tuic, server: 127.0.0.1, port: 1, uuid: u, password: p, ca: active.yaml}\n";

// Sixty providers whose names run from 1 to 60 characters put each copy of the configuration one
// character further along the core's line, so the line's cut falls at every offset of the secret.
TEST_F(QuotedFiles, NoPartOfTheSecretShowsWhereverTheCoresLineIsCut) {
  LoopbackServer server([](const SeenRequest&) { return Answer{200, std::string(kTuicQuotingActive), "text/yaml"}; });
  std::vector<std::string> names;
  for (std::size_t length = 1; length <= 60; ++length) names.push_back("p" + std::string(length - 1, 'x'));
  auto app = launch();
  ASSERT_TRUE(app.ask("get_settings").contains("ok"));
  const std::string secret = controller_secret();
  ASSERT_GE(secret.size(), 16U);

  std::vector<std::string> rules;
  for (std::size_t i = 0; i < 39; ++i)
    rules.push_back(fmt::format("DOMAIN,{}{:02}.example,DIRECT", std::string(kRulePadding, 'r'), i));
  const std::string own = "  - {name: " + std::string(kOwnNameLength, 'o') + ", type: socks5, server: 127.0.0.1, port: 1}\n";
  const ShownTexts shown = run(app, profile_with_quoting_providers(server.port(), names, own, rules), names.size());
  const std::string active = fake_core::read_file((data() / storage::kRuntimeFolder / storage::kActiveConfigFile).string());
  ASSERT_NE(active.find(secret), std::string::npos) << "the core's file holds the secret it quotes";
  const std::vector<std::size_t> cuts =
      cuts_through(shown.core_lines, names, active.substr(0, active.find(secret)), secret.size());
  ASSERT_EQ(cuts.size(), secret.size() - 1) << "cuts at every offset of the secret: " << ::testing::PrintToString(cuts);
  // Parts shorter than this would turn up by chance in the other lines.
  constexpr std::size_t kShortestPart = 6;
  for (const json& answer : shown.answers)
    EXPECT_EQ(parts_shown(answer.dump(), secret, kShortestPart), std::vector<std::string>{}) << answer;
  EXPECT_EQ(parts_shown(shown.app_log_file, secret, kShortestPart), std::vector<std::string>{});
}

// The core's refusal of an `active.yaml` with WireGuard keys and of its own environment keeps its
// words up to the phrase that leads the file and nothing of the file.
TEST_F(QuotedFiles, AQuotedFileShowsTheRefusalAndNoneOfItsContents) {
  constexpr std::string_view kPrivateKey = "cHJpdmF0ZS1rZXktb2YtdGhlLXdpcmVndWFyZC1ub2Rl";
  constexpr std::string_view kPreSharedKey = "cHJlLXNoYXJlZC1rZXktb2YtdGhlLXdpcmVndWFyZA==";
  constexpr std::string_view kVariableValue = "brimvale-test-token-7f3c9a51e2";
  LoopbackServer server([](const SeenRequest& request) {
    const std::string ca = request.target == "/1" ? "/proc/self/environ" : "active.yaml";
    return Answer{200, "proxies:\n  - {name: t, type: tuic, server: 127.0.0.1, port: 1, uuid: u, password: p, ca: '" + ca + "'}\n",
                  "text/yaml"};
  });
  const std::string wireguard = fmt::format(
      "  - {{name: wg, type: wireguard, server: 127.0.0.1, port: 51820, ip: 10.0.0.2, private-key: '{}', public-key: "
      "'cHVibGljLWtleS1vZi10aGUtd2lyZWd1YXJkLXBlZXI=', pre-shared-key: '{}'}}\n",
      kPrivateKey, kPreSharedKey);
  auto app = launch({{"BRIMVALE_TEST_TOKEN", std::string(kVariableValue)}});

  const ShownTexts shown =
      run(app, profile_with_quoting_providers(server.port(), {"active", "environ"}, wireguard, {"DOMAIN,rule.example,DIRECT"}), 2);
  const std::string active = fake_core::read_file((data() / storage::kRuntimeFolder / storage::kActiveConfigFile).string());
  ASSERT_NE(active.find(kPrivateKey), std::string::npos) << "the core's file holds the keys it quotes";
  const std::string logs = shown.core_lines.dump();
  EXPECT_NE(logs.find("initial proxy provider active error: proxy 0: failed to parse certificate:"), std::string::npos) << logs;
  EXPECT_NE(logs.find("initial proxy provider environ error: proxy 0: failed to parse certificate:"), std::string::npos) << logs;
  for (const std::string_view hidden : {kPrivateKey, kPreSharedKey, kVariableValue}) {
    for (const json& answer : shown.answers)
      EXPECT_EQ(answer.dump().find(hidden), std::string::npos) << hidden << " in " << answer;
    EXPECT_EQ(shown.app_log_file.find(hidden), std::string::npos) << hidden;
  }
}

// Rules and sub-rules that name a status entry directly: each profile imports, activates and runs,
// the core's configuration targets REJECT there, and a SUB-RULE target stays.
TEST_F(SubscriptionCoreConfig, RulesNamingAStatusEntryTargetRejectAndTheProfilesRun) {
  struct Case {
    std::string rule;
    std::string expected;
  };
  const std::string status = "剩余流量：100 GB";
  const std::vector<Case> cases = {
      {"DOMAIN,quota.example," + status, "DOMAIN,quota.example,REJECT"},
      {"IP-CIDR,10.9.0.0/16," + status + ",no-resolve", "IP-CIDR,10.9.0.0/16,REJECT,no-resolve"},
      {"MATCH," + status, "MATCH,REJECT"},
      {"AND,((DOMAIN,and.example),(NETWORK,tcp))," + status, "AND,((DOMAIN,and.example),(NETWORK,tcp)),REJECT"},
      {"SUB-RULE,(NETWORK,tcp),inner", "SUB-RULE,(NETWORK,tcp),inner"},
  };
  (void)store_settings_on_free_ports(home_.path(), storage::default_app_settings());
  auto app = launch();
  bool running = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    const std::string source = "proxies:\n"
                               "  - {name: own, type: socks5, server: 127.0.0.1, port: 1}\n"
                               "  - {name: '" + status + "', type: socks5, server: 127.0.0.1, port: 2}\n"
                               "proxy-groups:\n  - {name: Proxy, type: select, proxies: [own, '" + status + "']}\n"
                               "sub-rules:\n  inner:\n    - 'DOMAIN,sub.example," + status + "'\n    - MATCH,Proxy\n"
                               "rules:\n  - '" + c.rule + "'\n  - MATCH,Proxy\n";
    const json created = app.ask("create_inline_profile", {{"displayName", "Status"}, {"source", source}});
    ASSERT_TRUE(created.contains("ok")) << created;
    const json activated = app.ask("activate_profile", {{"profileId", created["ok"]["profile"]["id"]}});
    ASSERT_TRUE(activated.contains("ok")) << activated;
    if (!running) {
      const json started = app.ask("start_active_profile");
      ASSERT_EQ(started["ok"]["state"], "running") << started;
      running = true;
    }
    const auto active = yaml::parse(fake_core::read_file((data() / storage::kRuntimeFolder / storage::kActiveConfigFile).string()));
    ASSERT_TRUE(active);
    EXPECT_EQ(active->find("rules")->items().front().text(), c.expected);
    EXPECT_EQ(active->find("sub-rules")->find("inner")->items().front().text(), "DOMAIN,sub.example,REJECT");
  }
  // The running core holds the last profile: loaded through its controller, which checks it as `-t` does.
  const json rules = app.ask("get_rules");
  EXPECT_NE(rules.dump().find("SubRules"), std::string::npos) << rules;
  const ProgramRun ended = app.stop();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
}

// A subscription that writes values the core's decoder converts (an integer for a boolean, a number
// in a string): imported, activated and started, it runs on the core as written.
TEST_F(SubscriptionCoreConfig, ASubscriptionWritingWeaklyTypedValuesImportsAndStarts) {
  const std::string body = "proxies:\n"
                           "  - {name: hk, type: socks5, server: 127.0.0.1, port: 1, udp: 1}\n"
                           "  - {name: jp, type: trojan, server: 127.0.0.1, port: '2', password: p, udp: 0}\n"
                           "proxy-groups:\n"
                           "  - {name: Auto, type: url-test, proxies: [hk, jp], lazy: 1, interval: '300', tolerance: '50'}\n"
                           "  - {name: Proxy, type: select, proxies: [Auto, hk, jp]}\n"
                           "rules:\n  - MATCH,Proxy\n";
  LoopbackServer server([&body](const SeenRequest&) { return Answer{200, body, "text/yaml"}; });
  (void)store_settings_on_free_ports(home_.path(), storage::default_app_settings());
  auto app = launch();
  const json imported = app.ask("create_subscription_profile", {{"displayName", "Weak"},
                                                                 {"url", fmt::format("http://127.0.0.1:{}/sub", server.port())},
                                                                 {"userAgent", "clash.meta"}});
  ASSERT_TRUE(imported.contains("ok")) << imported;
  const json activated = app.ask("activate_profile", {{"profileId", imported["ok"]["profile"]["id"]}});
  ASSERT_TRUE(activated.contains("ok")) << activated;
  const json started = app.ask("start_active_profile");
  ASSERT_EQ(started["ok"]["state"], "running") << started;
  json proxies;
  EXPECT_TRUE(fake_core::eventually([&] {
    proxies = app.ask("get_proxies");
    return proxies.dump().find("Auto") != std::string::npos;
  }, 30000ms)) << proxies;
  const ProgramRun ended = app.stop();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
}

}  // namespace
}  // namespace brimvale::testing
