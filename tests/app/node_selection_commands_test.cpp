// The node views on a whole application running the fake core: the proxy list as the page reads it,
// choosing and clearing a group's node, and the OpenAI failover group's synchronisation, judged by
// what the commands answer, what is stored and what reached the core.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/commands/proxies.h"
#include "core/runtime.h"
#include "nodes/group_selection.h"
#include "nodes/node_metadata.h"
#include "nodes/openai_failover.h"
#include "nodes/proxy_list.h"
#include "platform/linux_file_system.h"
#include "storage/data_folder.h"
#include "storage/profile_documents.h"
#include "storage/profile_references.h"
#include "storage/profile_store.h"
#include "storage/settings_store.h"
#include "support/fake_core_harness.h"
#include "support/installed_app_log.h"
#include "support/script_folder.h"
#include "support/test_application.h"
#include "util/http_client.h"

namespace brimvale::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The group goes by this name in kSelectionSource, in the control routes and in the expected
// journal lines. The profile text spells it out again, so both spellings must stay byte for byte
// the same or every lookup of the group misses.
constexpr std::string_view kOpenAi = "🤖 OpenAI 自动灾备";

// The display texts of the page's error messages, by kind.
std::string conflict_text(std::string_view text) { return fmt::format("状态冲突: {}", text); }
std::string invalid_text(std::string_view text) { return fmt::format("输入错误: {}", text); }

// The {openai_type} mark is no format field: the YAML is full of braces, so start() swaps the mark
// by a plain find and replace. Each proxy has its own port, which lets one node be changed through
// its port text alone. The failover group lists REJECT first, and that is where it stands until
// something is picked. The group ".." and the node "a/b?" are there for path encoding.
constexpr const char* kSelectionSource = R"(proxies:
  - {name: "🇺🇸 美国 洛杉矶 01", type: socks5, server: 127.0.0.1, port: 1}
  - {name: "🇯🇵 日本 东京 02 2x", type: socks5, server: 127.0.0.1, port: 2}
  - {name: "a/b?", type: socks5, server: 127.0.0.1, port: 3}
  - {name: "🇷🇺 俄罗斯 04", type: socks5, server: 127.0.0.1, port: 4}
  - {name: "🇺🇸 美国 05 3x", type: socks5, server: 127.0.0.1, port: 5}
  - {name: "🇺🇸 美国 06", type: socks5, server: 127.0.0.1, port: 6}
  - {name: "🇺🇸 美国 07", type: socks5, server: 127.0.0.1, port: 7}
  - {name: "🇺🇸 美国 08", type: socks5, server: 127.0.0.1, port: 8}
proxy-groups:
  - {name: "🤖 OpenAI 自动灾备", type: {openai_type}, proxies: ["REJECT", "🇺🇸 美国 洛杉矶 01", "🇷🇺 俄罗斯 04", "🇺🇸 美国 05 3x", "🇺🇸 美国 06", "🇺🇸 美国 08"]}
  - {name: "Auto", type: url-test, proxies: ["🇺🇸 美国 洛杉矶 01", "🇯🇵 日本 东京 02 2x"], url: "http://127.0.0.1:1/t", interval: 300}
  - {name: "Pick", type: select, proxies: ["🇺🇸 美国 洛杉矶 01", "🇯🇵 日本 东京 02 2x"]}
  - {name: "..", type: select, proxies: ["🇯🇵 日本 东京 02 2x", "a/b?"]}
rules:
  - MATCH,DIRECT
)";

// The candidates of the failover group in stored order; each of the first five fails one test.
const std::vector<std::string> kCandidates = {
    "🇷🇺 俄罗斯 04",  // region
    "🇺🇸 美国 05 3x",  // budget: 3 above the maximum of 2
    "🇺🇸 美国 06",     // held back by the stability manager
    "REJECT",          //
    "🇺🇸 美国 07",     // not a member of the group
    "🇺🇸 美国 08",     // chosen
};

// The stability manager as the failover group sees it: one node held back, the calls recorded.
class HoldingStability final : public nodes::StabilityControl {
 public:
  // Holds back exactly one node, by name; the other calls leave a trace in the list of calls, so a
  // test can check which were made and in what order.
  explicit HoldingStability(std::string held) : held_(std::move(held)) {}
  StabilityStatus status_snapshot() const override { return status; }
  // Profile and revision are ignored: the held name is refused under any of them, and every other
  // name is allowed, even one the group does not have.
  bool allows_node(const Uuid&, const Uuid&, std::string_view node) const override { return node != held_; }
  void set_selection_target(const Uuid& profile, const Uuid& revision,
                            const std::optional<core::CoreRunIdentity>&) override {
    // The run identity is left out of the text because it differs from run to run; profile and
    // revision are enough for an exact comparison.
    calls.push_back("target " + profile.to_string() + " " + revision.to_string());
  }
  void mark_state_changed() override { calls.emplace_back("changed"); }
  void pause_for_manual_selection() override { calls.emplace_back("pause"); }
  void wake() override { calls.emplace_back("wake"); }

  StabilityStatus status;
  std::vector<std::string> calls;

 private:
  std::string held_;
};

// Costs as the names give them, for tests that need known multipliers.
Result<profiles::ResolvedNodeCosts> costs_from_names(const CostPreferences& preferences, std::string_view) {
  // The preferences are passed through unchanged and the profile source is ignored, so the result
  // depends only on what the test stored and on the names in kCandidates.
  profiles::ResolvedNodeCosts costs{preferences.mode, preferences.max_multiplier, preferences.allow_unknown, {}};
  // The multiplier is the one written in the name: "🇺🇸 美国 05 3x" gives 3, while "🇺🇸 美国 08" carries
  // none and stays unknown, so it passes the budget only because unknown costs are allowed.
  for (const std::string& name : kCandidates) costs.multipliers[name] = nodes::classify_node_region(name).name_multiplier;
  return costs;
}

// Each test gets its own application, data folder and fake core. The constructor only prepares the
// launcher; a test that needs a running core calls start() first, then set_mode() or
// set_control(), and reads the outcome from command replies, from stored files and from the core's
// journal. start() asserts inside a helper, so tests wrap it in ASSERT_NO_FATAL_FAILURE; without
// that a failed start would not end the test.
class NodeSelectionCommands : public ::testing::Test {
 protected:
  NodeSelectionCommands() {
    // The control file is written before the launcher that is given its path, so the core finds
    // its instructions from its first moment.
    set_control({{"healthChecks", false}});
    const std::string launcher = fake_core::fake_core_launcher((scripts_ / "control.json").string());
    // The application is led to the fake core through its host's variable, not the real process
    // environment, so tests do not affect each other.
    fixture_.host().variables["MIHOMO_BIN"] = scripts_.write_script("bin/mihomo", launcher).string();
  }

  ~NodeSelectionCommands() override {
    // A test that never started a core, or whose start was refused, has nothing to stop. The reply
    // is dropped because the test's verdict is already reached at this point.
    if (started_) (void)fixture_.call("stop_mihomo");
  }

  // Replaces the whole control, not single keys: a call that leaves out healthChecks or an earlier
  // route drops it. The journal path is added here each time, so callers cannot lose it.
  void set_control(json control) const {
    control["journal"] = journal_path();
    const auto staged = scripts_.write_file("control.next", control.dump());
    // The new text is written beside the old file and renamed over it. A running core that reads
    // the file meanwhile sees the old control or the new one, never half of one.
    std::filesystem::rename(staged, scripts_ / "control.json");
  }

  [[nodiscard]] std::string journal_path() const { return (scripts_ / "journal.jsonl").string(); }

  // A pasted profile with the groups above, its policy enabled with the candidates, and the core
  // started by the application in manual mode.
  void start(std::string_view openai_type = "select") {
    // The tests that skip start() leave dir_ empty and must ask the fixture for the data folder
    // themselves.
    dir_ = fixture_.data_folder();
    const storage::ProfileStore store(fs_);
    std::string source = kSelectionSource;
    // 13 is the length of "{openai_type}", so the mark is replaced whole, braces included.
    source.replace(source.find("{openai_type}"), 13, openai_type);
    const auto record = store.create_profile_record(dir_, "Pasted", ProfileSource{ProfileSource::Inline{"pasted"}});
    ASSERT_TRUE(record) << record.error().text;
    OpenAiPolicy policy;
    policy.enabled = true;
    policy.benchmark_version = 2;
    for (const std::string& name : kCandidates) {
      // Only the name of a score is filled in; the order of the entries is what matters, since the
      // failover group tries its candidates in stored order.
      OpenAiNodeScore score;
      score.name = name;
      policy.selected_nodes.push_back(std::move(score));
    }
    const auto revision =
        store.create_config_revision(dir_, record->id, source, source, std::nullopt, ValidationReport{}, policy);
    ASSERT_TRUE(revision) << revision.error().text;
    ASSERT_TRUE(store.activate_config_revision(dir_, record->id, revision->id, true, std::nullopt,
                                               storage::persistent_state_writer(fs_)));
    profile_ = record->id;
    revision_ = revision->id;
    // The stored settings are loaded and changed rather than built anew, so values not named here,
    // such as the controller secret, stay as they were.
    AppSettings settings = fixture_.app().load_settings(dir_).value();
    settings.proxy_mode = ProxyMode::Manual;
    // Free ports are taken for each test so that the core does not collide with another one on the
    // same machine. They must be stored before the start command, which reads them.
    settings.mixed_port = static_cast<std::uint16_t>(fake_core::free_port());
    settings.controller_port = static_cast<std::uint16_t>(fake_core::free_port());
    ASSERT_TRUE(storage::store_app_settings(fs_, dir_, settings));
    const CommandReply started = fixture_.call("start_active_profile");
    ASSERT_TRUE(started) << started.error().dump();
    // Set as soon as the command succeeds and before the waits below, so that a failed wait still
    // has its core stopped by the destructor.
    started_ = true;
    // The start's own follow-up takes the configuration lock to record its verdict, sent once it is free.
    ASSERT_TRUE(fixture_.await_connection_verdict()) << "the re-check after the start sent no verdict";
    // The core answers before it applies its configuration; the groups exist once it has.
    ASSERT_TRUE(fake_core::eventually(
        [this] {
          // Both levels are checked before indexing, because an early answer may lack the groups.
          // "Auto" stands for all of them, as they come from the same configuration.
          const json listed = core_get("/proxies");
          return listed.contains("proxies") && listed["proxies"].contains("Auto");
        },
        10s));
  }

  // Writes the settings file directly instead of going through a command, so the switch itself is
  // not under test. It has to follow start(), which stores manual mode.
  void set_mode(ProxyMode mode) {
    AppSettings settings = fixture_.app().load_settings(dir_).value();
    settings.proxy_mode = mode;
    ASSERT_TRUE(storage::store_app_settings(fs_, dir_, settings));
  }

  // Read from disk at every call, so a mode or revision stored a moment ago is seen. A failed load
  // throws from value() and fails the test.
  [[nodiscard]] AppSettings settings() { return fixture_.app().load_settings(dir_).value(); }

  // The core's own answer, read past the application.
  [[nodiscard]] json core_get(const std::string& target) {
    // Port and secret come from the stored settings, the same ones the application uses, so this
    // reaches the very core the application started.
    const AppSettings s = settings();
    const auto reply = fake_core::raw_http(s.controller_port, "GET", target, "",
                                           {{"Authorization", "Bearer " + s.controller_secret}});
    return json::parse(reply.body);
  }

  // "METHOD target" of every controller request after the first `skip`, without the start's polls.
  [[nodiscard]] std::vector<std::string> requests(std::size_t skip = 0) const {
    std::vector<std::string> found;
    // The whole journal is read, including what the start and its wait asked. Tests that want to
    // show that nothing was sent therefore take the count first and compare it afterwards.
    for (const json& entry : fake_core::read_journal(journal_path())) {
      if (entry["kind"] != "request" || entry["target"] == "/version") continue;
      found.push_back(entry["method"].get<std::string>() + " " + entry["target"].get<std::string>());
    }
    // A skip beyond the end would make an invalid range, so it gives an empty list. With five
    // requests and a skip of 2 the last three are returned.
    if (skip >= found.size()) return {};
    return {found.begin() + static_cast<std::ptrdiff_t>(skip), found.end()};
  }

  // Gives every request other than a GET as "METHOD target body". An empty body leaves the space
  // at the end, as in "DELETE /proxies/Auto ". Nothing is skipped, so an exact comparison also
  // shows that the start itself wrote nothing.
  [[nodiscard]] std::vector<std::string> writes() const {
    std::vector<std::string> found;
    for (const json& entry : fake_core::read_journal(journal_path())) {
      if (entry["kind"] != "request" || entry["method"] == "GET") continue;
      found.push_back(entry["method"].get<std::string>() + " " + entry["target"].get<std::string>() + " " +
                      entry["body"].get<std::string>());
    }
    return found;
  }

  // Builds the arguments of both commands: clearing leaves the proxy out. The mode revision is the
  // one stored at the time of the call unless a test hands in another to play a page that is out
  // of date.
  [[nodiscard]] std::string args(std::string_view group, std::optional<std::string_view> proxy = std::nullopt,
                                 std::optional<Uuid> mode_revision = std::nullopt) {
    json a = {{"group", group},
              {"profileId", profile_.to_string()},
              {"revisionId", revision_.to_string()},
              {"modeRevision", mode_revision.value_or(settings().proxy_mode_revision).to_string()}};
    if (proxy) a["proxy"] = *proxy;
    return a.dump();
  }

  // value() unwraps the result of the read, and the optional inside it is the pick: nullopt means
  // the profile has none stored.
  [[nodiscard]] std::optional<std::string> stored_pick() {
    return storage::load_openai_selection(fs_, dir_, profile_).value();
  }

  // Made anew for each synchronisation, so it carries the core run and the mode revision of that
  // moment. Building it once and keeping it across a set_mode() could describe a context that has
  // passed.
  [[nodiscard]] nodes::FailoverSyncRequest sync_request() {
    return nodes::FailoverSyncRequest{dir_, core::core_run_identity(fixture_.app().core_runtime()), profile_, revision_,
                                      settings().proxy_mode_revision, revision_};
  }

  // Prices the candidates by their names, mode "value" with a maximum of 2.
  void price_by_name(nodes::SelectionServices& services) {
    CostPreferences preferences;
    preferences.mode = CostMode::Value;
    preferences.max_multiplier = 2;
    preferences.allow_unknown = true;
    // The preferences are stored for the profile, and the resolver set below then receives them.
    // Both halves are needed: the maximum of 2 from here and the multipliers from the names, which
    // together rule out the 3x node.
    ASSERT_TRUE(storage::store_openai_costs(fixture_.app().profile_store(), dir_, profile_, preferences));
    services.resolve_node_costs = &costs_from_names;
  }

  test::InstalledAppLog log_;
  // Members are destroyed in reverse order, so the application goes before the script folder that
  // holds its core's launcher, control and journal, and before the log.
  brimvale::testing::ScriptFolder scripts_;
  platform::LinuxFileSystem fs_;
  test::TestApplication fixture_;
  std::filesystem::path dir_;
  Uuid profile_;
  Uuid revision_;
  bool started_ = false;
};

// Every object lists its keys in ascending byte order, at every depth.
bool sorted_at_every_depth(const IpcValue& value) {
  // An array has no keys of its own but may hold objects, so each item is checked; an empty array
  // passes.
  if (value.is_array()) return std::ranges::all_of(value, [](const IpcValue& item) { return sorted_at_every_depth(item); });
  if (!value.is_object()) return true;
  std::string previous;
  bool first = true;
  for (const auto& [key, item] : value.items()) {
    // The flag is needed because the empty starting value of previous would make a legitimate
    // empty first key look out of order. The comparison is strict, so a repeated key fails as
    // well: "a", "b" passes, while "b", "a" and "a", "a" do not.
    if (!first && !(previous < key)) return false;
    previous = key;
    first = false;
    if (!sorted_at_every_depth(item)) return false;
  }
  return true;
}

TEST_F(NodeSelectionCommands, ManualModeListIsTheCoresOwnWithTheContextKeysSorted) {
  ASSERT_NO_FATAL_FAILURE(start());
  json expected = core_get("/proxies");
  // These three keys are what the application adds to the core's answer, the same context that
  // args() later sends back with a pick.
  expected["modeRevision"] = settings().proxy_mode_revision.to_string();
  expected["profileId"] = profile_.to_string();
  expected["revisionId"] = revision_.to_string();

  const CommandReply listed = fixture_.call("get_proxies");
  ASSERT_TRUE(listed) << listed.error().dump();
  EXPECT_TRUE(sorted_at_every_depth(*listed));
  // The texts are compared, not the values, so the order of the keys counts too. The expected side
  // is a plain nlohmann::json, which keeps its object keys sorted.
  EXPECT_EQ(listed->dump(), expected.dump());
  EXPECT_FALSE((*listed)["proxies"][std::string(kOpenAi)].contains("manualNode")) << "no OpenAI keys in manual mode";
}

TEST_F(NodeSelectionCommands, AiModeListCarriesCostsOnEveryEntryAndMetadataOnSourceProxiesOnly) {
  ASSERT_NO_FATAL_FAILURE(start());
  set_mode(ProxyMode::Ai);
  // Put straight into the store, without a request to the core: the list must take manualNode from
  // the stored pick, not from where the group stands. The node is an eligible one, which matters
  // for the last check.
  ASSERT_TRUE(storage::store_openai_selection(fixture_.app().profile_store(), dir_, profile_, "🇺🇸 美国 06"));

  const CommandReply listed = fixture_.call("get_proxies");
  ASSERT_TRUE(listed) << listed.error().dump();
  EXPECT_TRUE(sorted_at_every_depth(*listed));
  EXPECT_EQ((*listed)["costMode"], "quality");
  EXPECT_FALSE(listed->contains("openaiRanking")) << "the stability manager follows no profile of this fixture";
  const std::vector<std::string> source_proxies = {"🇺🇸 美国 洛杉矶 01", "🇯🇵 日本 东京 02 2x", "a/b?", "🇷🇺 俄罗斯 04",
                                                   "🇺🇸 美国 05 3x", "🇺🇸 美国 06", "🇺🇸 美国 07", "🇺🇸 美国 08"};
  // The loop covers groups and the core's built-in entries as well as proxies: "Pick", for
  // instance, must carry a null multiplier and no metadata.
  for (const auto& [name, entry] : (*listed)["proxies"].items()) {
    ASSERT_TRUE(entry.contains("trafficMultiplier")) << name;
    const IpcValue expected_multiplier = name == "🇯🇵 日本 东京 02 2x" ? IpcValue(2.0)
                                         : name == "🇺🇸 美国 05 3x"  ? IpcValue(3.0)
                                                                      : IpcValue(nullptr);
    EXPECT_EQ(entry["trafficMultiplier"], expected_multiplier) << name << ": the multiplier the name carries";
    // True even for the 3x node, because this test stores no maximum.
    EXPECT_EQ(entry["withinCostBudget"], true) << name;
    const bool named_in_source = std::ranges::find(source_proxies, name) != source_proxies.end();
    EXPECT_EQ(entry.contains("metadata"), named_in_source) << name;
  }
  const IpcValue& us = (*listed)["proxies"]["🇺🇸 美国 洛杉矶 01"]["metadata"];
  EXPECT_EQ(us["regions"], IpcValue::array({"US"}));
  EXPECT_EQ(us["eligible"], true);
  const IpcValue& group = (*listed)["proxies"][std::string(kOpenAi)];
  EXPECT_EQ(group["manualNode"], "🇺🇸 美国 06");
  EXPECT_TRUE(group["pausedManualNode"].is_null()) << "the group does not stand on REJECT with an ineligible pick";
}

// The list keeps its cost analysis for the revision and costs it was made for: it is not read from
// the source again while they stay (shown here by a source changed behind the application's back,
// which no user can do), a save of the costs reaches the next list, and so does a new revision.
TEST_F(NodeSelectionCommands, TheListsCostAnalysisHoldsUntilTheCostsAreSavedOrTheRevisionChanges) {
  ASSERT_NO_FATAL_FAILURE(start());
  set_mode(ProxyMode::Ai);
  constexpr std::string_view kNode = "🇺🇸 美国 08";
  // A refused list comes back as its error text, so the comparison at the call site fails with the
  // reason shown.
  const auto listed_multiplier = [this, kNode]() -> IpcValue {
    const CommandReply listed = fixture_.call("get_proxies");
    if (!listed) return IpcValue(listed.error().dump());
    return (*listed)["proxies"][std::string(kNode)]["trafficMultiplier"];
  };
  const auto save_multiplier = [this, kNode](double multiplier) {
    // The view is fetched before each save because the save has to name the profile revision and
    // the costs revision it is based on. A fixed number would not serve for the second save.
    const CommandReply view = fixture_.call("get_openai_costs", json{{"profileId", profile_.to_string()}}.dump());
    // An ASSERT here leaves only the lambda, which is why the calls are wrapped in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(view) << view.error().dump();
    const json input = {{"profileId", profile_.to_string()},
                        {"profileRevision", (*view)["profileRevision"].get<std::string>()},
                        {"revision", (*view)["revision"].get<std::int64_t>()},
                        {"mode", "quality"},
                        {"maxMultiplier", nullptr},
                        {"allowUnknown", true},
                        {"nodes", {{{"name", kNode}, {"multiplier", multiplier}}}}};
    const CommandReply saved = fixture_.call("save_openai_costs", json{{"input", input}, {"confirmed", true}}.dump());
    ASSERT_TRUE(saved) << saved.error().dump();
  };
  // The name of node 08 carries no multiplier and none is saved yet, so the later numbers can come
  // only from the saves.
  EXPECT_EQ(listed_multiplier(), IpcValue(nullptr));
  ASSERT_NO_FATAL_FAILURE(save_multiplier(1.5));
  EXPECT_EQ(listed_multiplier(), IpcValue(1.5));

  // A manual multiplier holds for the node's entry as it was: with another port it is another node.
  std::string moved = kSelectionSource;
  moved.replace(moved.find("{openai_type}"), 13, "select");
  // The closing brace makes the match exact, and only node 08 has this port. The name stays the
  // same, so just the node's entry changes.
  moved.replace(moved.find("port: 8}"), 8, "port: 9}");
  const std::filesystem::path source_file =
      storage::revision_directory(dir_, profile_, revision_) / storage::kSourceConfigFile;
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the next list is asked for.
  std::ofstream(source_file, std::ios::binary | std::ios::trunc) << moved;
  EXPECT_EQ(listed_multiplier(), IpcValue(1.5)) << "the kept analysis, the source not read again";

  // This save is made against the changed source, so 2.5 is tied to the node with port 9. That is
  // what makes the return to port 8 below lose it.
  ASSERT_NO_FATAL_FAILURE(save_multiplier(2.5));
  EXPECT_EQ(listed_multiplier(), IpcValue(2.5));

  // A new revision of the original source: the saved identity is the moved node's, so no longer its own.
  const storage::ProfileStore store(fs_);
  std::string original = kSelectionSource;
  original.replace(original.find("{openai_type}"), 13, "select");
  // The record is loaded for its policy, so that the new revision differs from the active one in
  // its source and not in its candidates.
  const ProfileRecord record = store.load_profile_record(dir_, profile_).value();
  const auto revision = store.create_config_revision(dir_, profile_, original, original, std::nullopt,
                                                     ValidationReport{}, record.openai_policy);
  ASSERT_TRUE(revision) << revision.error().text;
  // From here on revision_ still names the earlier revision, so args() and sync_request() would
  // describe a context that is no longer active.
  ASSERT_TRUE(store.activate_config_revision(dir_, profile_, revision->id, true, std::nullopt,
                                             storage::persistent_state_writer(fs_)));
  EXPECT_EQ(listed_multiplier(), IpcValue(nullptr));
}

TEST_F(NodeSelectionCommands, WithoutACoreTheListIsAConflictAndNothingIsAsked) {
  // A core the application did not start: the list must not ask it.
  const fake_core::TempDir dir;
  const fake_core::RunningCore stranger(dir, "mixed-port: {mixed}\n");
  AppSettings s = fixture_.app().load_settings(fixture_.data_folder()).value();
  // The settings point at the stranger with its right port and secret, so the application could
  // reach it. The refusal must therefore come from knowing of no core run of its own, not from a
  // failed connection.
  s.controller_port = static_cast<std::uint16_t>(stranger.controller_port());
  s.controller_secret = fake_core::RunningCore::kSecret;
  ASSERT_TRUE(storage::store_app_settings(fs_, fixture_.data_folder(), s));

  const CommandReply listed = fixture_.call("get_proxies");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error()["code"], "STATE_CONFLICT");
  EXPECT_EQ(listed.error()["message"], conflict_text("配置或运行状态已变化，请刷新后重新选点"));
  // Journal entries that are not requests may have no target, so a default is used instead of
  // indexing.
  for (const json& entry : stranger.journal()) EXPECT_NE(entry.value("target", ""), "/proxies");
  EXPECT_EQ(log_.failure_lines(), std::vector<std::string>{"操作失败：STATE_CONFLICT（state） x1"});
}

TEST_F(NodeSelectionCommands, ListsOfTheWrongShapeAndBusyOrChangedContextsAreRefused) {
  ASSERT_NO_FATAL_FAILURE(start());
  // The body is valid JSON with status 200 but an array, so only the check of the shape can refuse
  // it.
  set_control({{"healthChecks", false}, {"routes", {{{"path", "/proxies"}, {"status", 200}, {"body", "[1,2]"}}}}});
  const CommandReply array = fixture_.call("get_proxies");
  ASSERT_FALSE(array);
  EXPECT_EQ(array.error()["message"], fmt::format("Mihomo 运行失败: {}", nodes::kProxyListShapeText));

  // A change that begins and ends while the core is asked is seen through the lock's counter.
  set_control({{"healthChecks", false}, {"routes", {{{"path", "/proxies"}, {"delayMs", 1500}}}}});
  const auto lists_asked = [this] { return std::ranges::count(requests(), std::string("GET /proxies")); };
  // Counted before the thread starts, as start() has already asked for the list; the thread waits
  // for one request more than that.
  const auto asked_before = lists_asked();
  // The command below blocks this thread, so the change has to come from another. The delay of
  // 1500 ms leaves it room to take and release the lock while the answer is pending.
  std::thread change([&] {
    // Once the core is being asked, a change takes the lock and lets it go again.
    EXPECT_TRUE(fake_core::eventually([&] { return lists_asked() > asked_before; }, 10s));
    auto lease = fixture_.app().configuration_mutation_guard().try_acquire();
    EXPECT_TRUE(lease);
  });
  const CommandReply changed = fixture_.call("get_proxies");
  // Joined before the assertions: an ASSERT that returned with the thread still joinable would end
  // the whole program.
  change.join();
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error()["message"], conflict_text("配置或运行状态已变化，请刷新后重新选点"));

  // Held to the end of the test body, so it outlasts the wait for the lock. It is released before
  // the destructor of the fixture calls stop_mihomo.
  const auto held = fixture_.app().configuration_mutation_guard().try_acquire();
  ASSERT_TRUE(held);
  const CommandReply busy = fixture_.call("get_proxies");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error()["message"], conflict_text("配置正在保存或切换，请完成后重试"));
}

TEST_F(NodeSelectionCommands, ALockHeldForAMomentByAnotherHolderIsWaitedOut) {
  // As the connection re-check holds it while it compares its verdict: the list waits instead of
  // refusing the page's read.
  ASSERT_NO_FATAL_FAILURE(start());
  std::optional<ConfigurationMutationLease> held;
  // Taken with MutationCount::Keep, unlike the change in the test above, so this hold does not
  // make the list's context look changed. The optional lets the other thread release it.
  held.emplace(fixture_.app().configuration_mutation_guard().try_acquire(MutationCount::Keep).value());
  std::thread holder([&] {
    std::this_thread::sleep_for(100ms);
    held.reset();
  });
  const CommandReply listed = fixture_.call("get_proxies");
  holder.join();
  ASSERT_TRUE(listed) << listed.error().dump();
  EXPECT_TRUE((*listed)["proxies"].contains("Pick"));
}

TEST_F(NodeSelectionCommands, PicksAndClearsReachTheGroupsOwnPathAndAreReadBack) {
  ASSERT_NO_FATAL_FAILURE(start());
  const CommandReply pinned = fixture_.call("select_proxy", args("Auto", "🇯🇵 日本 东京 02 2x"));
  ASSERT_TRUE(pinned) << pinned.error().dump();
  EXPECT_EQ((*pinned)["writeState"], "accepted");
  EXPECT_EQ((*pinned)["groupType"], "URLTest");
  // A pin on a url-test group is read back as "fixed". manualNode stays null because it belongs to
  // the OpenAI group.
  EXPECT_EQ((*pinned)["fixed"], "🇯🇵 日本 东京 02 2x");
  EXPECT_TRUE((*pinned)["manualNode"].is_null());

  const CommandReply unpinned = fixture_.call("clear_proxy_selection", args("Auto"));
  ASSERT_TRUE(unpinned) << unpinned.error().dump();
  EXPECT_EQ((*unpinned)["writeState"], "accepted");
  EXPECT_TRUE((*unpinned)["fixed"].is_null());

  // "Pick" is a plain select group with nothing automatic to return to. The exact list of writes
  // below shows that the refusal came before any request to change it.
  const CommandReply plain = fixture_.call("clear_proxy_selection", args("Pick"));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error()["code"], "INVALID_INPUT");
  EXPECT_EQ(plain.error()["message"], invalid_text("该策略组没有自动选择模式"));

  // An unencoded ".." would be taken as a step up in the path, so the group must travel as %2E%2E.
  // The node name goes in the JSON body, where "a/b?" needs no encoding.
  const CommandReply dots = fixture_.call("select_proxy", args("..", "a/b?"));
  ASSERT_TRUE(dots) << dots.error().dump();
  EXPECT_EQ((*dots)["now"], "a/b?");
  EXPECT_EQ(writes(), (std::vector<std::string>{
                          "PUT /proxies/Auto {\"name\":\"🇯🇵 日本 东京 02 2x\"}",
                          "DELETE /proxies/Auto ",
                          "PUT /proxies/%2E%2E {\"name\":\"a/b?\"}",
                      }));
  // The read-back needs the same encoding as the write, or it would ask for another resource.
  const auto seen = requests();
  EXPECT_NE(std::ranges::find(seen, "GET /proxies/%2E%2E"), seen.end());
}

TEST_F(NodeSelectionCommands, StaleRevisionsWrongModesAndABusyLockRefuseBeforeAnythingIsSent) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::size_t before = requests().size();
  // A fresh random revision cannot be the stored one, so this is the request of a page that has
  // missed a mode change.
  const CommandReply stale = fixture_.call("select_proxy", args("Pick", "🇯🇵 日本 东京 02 2x", Uuid::generate_v4()));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error()["message"], conflict_text("选点方式已变化，请刷新后重试。"));
  const CommandReply wrong_mode = fixture_.call("select_proxy", args(kOpenAi, "🇺🇸 美国 洛杉矶 01"));
  ASSERT_FALSE(wrong_mode);
  EXPECT_EQ(wrong_mode.error()["message"], conflict_text("自选节点正在生效；请先在 AI 代理页确认切换，再生成或调整 AI 策略。"));

  const auto held = fixture_.app().configuration_mutation_guard().try_acquire();
  ASSERT_TRUE(held);
  const auto began = std::chrono::steady_clock::now();
  const CommandReply busy = fixture_.call("select_proxy", args("Pick", "🇯🇵 日本 东京 02 2x"));
  // The lower bound shows that the command waits its full limit for the lock instead of refusing
  // at once.
  EXPECT_GE(std::chrono::steady_clock::now() - began, nodes::SelectionTiming{}.lock_wait_limit);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error()["code"], "STATE_CONFLICT");
  EXPECT_EQ(busy.error()["message"], conflict_text("其他配置操作尚未结束，选点未提交；请稍后重试"));
  // One count covers all three refusals: not even a read reached the core.
  EXPECT_EQ(requests().size(), before);
}

TEST_F(NodeSelectionCommands, AnOpenAiPickTheCoreRefusesLeavesTheStoredPickAsItWas) {
  ASSERT_NO_FATAL_FAILURE(start());
  set_mode(ProxyMode::Ai);
  ASSERT_TRUE(storage::store_openai_selection(fixture_.app().profile_store(), dir_, profile_, "🇺🇸 美国 06"));
  const std::string before = test::read_bytes(dir_ / "profiles" / profile_.to_string() / "openai-selection.json");
  // The route names the group in plain text, although the application sends it percent-encoded. It
  // answers only PUT, so reads of the group still work.
  set_control({{"healthChecks", false},
               {"routes", {{{"method", "PUT"}, {"path", "/proxies/" + std::string(kOpenAi)}, {"status", 404},
                            {"body", R"({"message":"Resource not found"})"}}}}});

  // Node 08 is a member in an accepted region, so it passes the application's own checks and the
  // refusal is truly the core's.
  const CommandReply refused = fixture_.call("select_proxy", args(kOpenAi, "🇺🇸 美国 08"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error()["code"], "CORE_ERROR");
  EXPECT_EQ(refused.error()["message"], "Mihomo 运行失败: 核心拒绝节点操作（HTTP 404）");
  // The file is compared byte for byte, so a rewrite that changed anything besides the name would
  // show as well.
  EXPECT_EQ(test::read_bytes(dir_ / "profiles" / profile_.to_string() / "openai-selection.json"), before);

  // Checks of the failover group's own rules, in their order.
  const CommandReply region = fixture_.call("select_proxy", args(kOpenAi, "🇷🇺 俄罗斯 04"));
  ASSERT_FALSE(region);
  EXPECT_EQ(region.error()["message"], invalid_text(nodes::classify_node_region("🇷🇺 俄罗斯 04").region_reason));
  const CommandReply outside = fixture_.call("select_proxy", args(kOpenAi, "REJECT"));
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error()["code"], "INVALID_INPUT");
  // The counterpart of the manual mode refusal: in AI mode only the failover group may be picked
  // from.
  const CommandReply other_group = fixture_.call("select_proxy", args("Pick", "🇯🇵 日本 东京 02 2x"));
  ASSERT_FALSE(other_group);
  EXPECT_EQ(other_group.error()["message"], conflict_text("AI 代理正在生效；请先在自选节点页确认切换。"));
  EXPECT_EQ(stored_pick(), "🇺🇸 美国 06");
}

TEST_F(NodeSelectionCommands, AnUnknownOutcomeThatTheCoreDoesNotShowRestoresThePreviousPick) {
  ASSERT_NO_FATAL_FAILURE(start());
  set_mode(ProxyMode::Ai);
  ASSERT_TRUE(storage::store_openai_selection(fixture_.app().profile_store(), dir_, profile_, "🇺🇸 美国 06"));
  // The core answers 500 without taking the pick: the group still stands where it stood.
  set_control({{"healthChecks", false},
               {"routes", {{{"method", "PUT"}, {"path", "/proxies/" + std::string(kOpenAi)}, {"status", 500},
                            {"body", R"({"message":"boom"})"}}}}});
  // A 500 leaves open whether the pick was taken, unlike the 404 above, so the command succeeds
  // with "unknown" and lets the read-back decide. The group still shows REJECT and not node 08, so
  // the stored pick goes back to node 06.
  const CommandReply lost = fixture_.call("select_proxy", args(kOpenAi, "🇺🇸 美国 08"));
  ASSERT_TRUE(lost) << lost.error().dump();
  EXPECT_EQ((*lost)["writeState"], "unknown");
  EXPECT_EQ((*lost)["now"], "REJECT") << "the plausible read-back is still answered";
  EXPECT_EQ((*lost)["manualNode"], "🇺🇸 美国 06");
  EXPECT_EQ(stored_pick(), "🇺🇸 美国 06");

  // Taken by the core: the new pick is stored.
  set_control({{"healthChecks", false}});
  const CommandReply taken = fixture_.call("select_proxy", args(kOpenAi, "🇺🇸 美国 08"));
  ASSERT_TRUE(taken) << taken.error().dump();
  EXPECT_EQ((*taken)["writeState"], "accepted");
  EXPECT_EQ((*taken)["manualNode"], "🇺🇸 美国 08");
  EXPECT_EQ(stored_pick(), "🇺🇸 美国 08");
}

TEST_F(NodeSelectionCommands, ClearingTheOpenAiPickHandsTheGroupToItsSynchronisation) {
  ASSERT_NO_FATAL_FAILURE(start());
  set_mode(ProxyMode::Ai);
  ASSERT_TRUE(storage::store_openai_selection(fixture_.app().profile_store(), dir_, profile_, "🇺🇸 美国 06"));
  const CommandReply cleared = fixture_.call("clear_proxy_selection", args(kOpenAi));
  ASSERT_TRUE(cleared) << cleared.error().dump();
  EXPECT_EQ((*cleared)["writeState"], "accepted");
  EXPECT_TRUE((*cleared)["manualNode"].is_null());
  EXPECT_EQ(stored_pick(), std::nullopt);
  // Without costs or a stability manager only the region and the membership rule nodes out.
  EXPECT_EQ((*cleared)["now"], "🇺🇸 美国 05 3x");
  // The choice follows the order of the candidates, not of the group: node 01 comes earlier in the
  // group and is a US node, but it is no candidate. Node 04 falls to its region, so 05 is next.
  // The single PUT also shows that clearing sends no DELETE for this group.
  EXPECT_EQ(writes(), std::vector<std::string>{"PUT /proxies/" + http::encode_path_segment(kOpenAi) +
                                               " {\"name\":\"🇺🇸 美国 05 3x\"}"});
}

TEST_F(NodeSelectionCommands, FailoverSelectionSkipsEachIneligibleCandidateAndWritesTheSixthOnce) {
  ASSERT_NO_FATAL_FAILURE(start());
  set_mode(ProxyMode::Ai);
  nodes::SelectionServices services = selection_services(fixture_.app());
  ASSERT_NO_FATAL_FAILURE(price_by_name(services));
  // Each candidate before the last fails a different test: 04 its region, 05 with 3 above 2, 06 by
  // this hold, REJECT as no usable node, 07 for not being in the group. Leaving out one of the
  // services would stop the walk earlier.
  HoldingStability stability("🇺🇸 美国 06");
  services.stability = &stability;

  auto synced = fixture_.runtime().block_on(nodes::sync_openai_group_selection(services, sync_request()));
  // There are two layers: the outer one tells whether block_on gave back a result at all, the
  // inner one whether the synchronisation succeeded.
  ASSERT_TRUE(synced && *synced) << (synced && !*synced ? synced->error().text : "");
  EXPECT_EQ(nodes::group_sync_outcome_word((*synced)->outcome), "selected");
  ASSERT_TRUE((*synced)->entry);
  EXPECT_EQ((*(*synced)->entry)["now"], "🇺🇸 美国 08");
  EXPECT_EQ(writes(), std::vector<std::string>{"PUT /proxies/" + http::encode_path_segment(kOpenAi) +
                                               " {\"name\":\"🇺🇸 美国 08\"}"});
  // The whole list is compared, so the synchronisation names its target once and neither pauses,
  // wakes nor marks the manager.
  EXPECT_EQ(stability.calls, std::vector<std::string>{"target " + profile_.to_string() + " " + revision_.to_string()});

  // Standing on it already: selected again without a write.
  auto again = fixture_.runtime().block_on(nodes::sync_openai_group_selection(services, sync_request()));
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->outcome, nodes::GroupSyncOutcome::Selected);
  EXPECT_EQ(writes().size(), 1U);
}

TEST_F(NodeSelectionCommands, FailoverSelectionLeavesAStoredPickAndAFallbackGroupAlone) {
  ASSERT_NO_FATAL_FAILURE(start("fallback"));
  set_mode(ProxyMode::Ai);
  const nodes::SelectionServices services = selection_services(fixture_.app());

  // A fallback group picks its node by itself, so the synchronisation writes nothing and does not
  // claim a selection.
  auto unconfirmed = fixture_.runtime().block_on(nodes::sync_openai_group_selection(services, sync_request()));
  ASSERT_TRUE(unconfirmed && *unconfirmed);
  EXPECT_EQ(nodes::group_sync_outcome_word((*unconfirmed)->outcome), "unconfirmed");
  EXPECT_TRUE(writes().empty());

  // The name matches no node of the profile, which shows that a stored pick is respected without
  // being checked against the group.
  ASSERT_TRUE(storage::store_openai_selection(fixture_.app().profile_store(), dir_, profile_, "gone"));
  // Counted after the first synchronisation, whose reads must not be included. The equal count at
  // the end shows that a stored pick is noticed before the core is asked anything.
  const std::size_t before = requests().size();
  auto kept = fixture_.runtime().block_on(nodes::sync_openai_group_selection(services, sync_request()));
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ(nodes::group_sync_outcome_word((*kept)->outcome), "manual_pick_kept");
  EXPECT_FALSE((*kept)->entry);
  EXPECT_EQ(requests().size(), before);
}

TEST_F(NodeSelectionCommands, FailoverSelectionGivesUpOnASlowFirstRead) {
  ASSERT_NO_FATAL_FAILURE(start());
  set_mode(ProxyMode::Ai);
  // Only the read of this one group is delayed; the full list and the writes would be answered at
  // once.
  set_control({{"healthChecks", false},
               {"routes", {{{"method", "GET"}, {"path", "/proxies/" + std::string(kOpenAi)}, {"delayMs", 2000}}}}});
  const nodes::SelectionServices services = selection_services(fixture_.app());
  auto slow = fixture_.runtime().block_on(nodes::sync_openai_group_selection(services, sync_request()));
  ASSERT_TRUE(slow);
  ASSERT_FALSE(*slow);
  EXPECT_EQ(slow->error().text, "策略组读取超时，请刷新核对");
  // With the group's state unknown no candidate may be written, so a timed-out read ends the
  // attempt.
  EXPECT_TRUE(writes().empty());
}

}  // namespace
}  // namespace brimvale::app
