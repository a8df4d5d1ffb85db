// The cost view and the node list's cost keys through the application's commands, and the start of
// a profile whose AI policy is enabled.

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/linux_file_system.h"
#include "records/cost.h"
#include "storage/profile_documents.h"
#include "storage/profile_references.h"
#include "storage/settings_store.h"
#include "support/fake_core_app.h"
#include "support/fake_core_harness.h"
#include "support/installed_app_log.h"

namespace brimvale::ai {
namespace {

using nlohmann::json;

// Both nodes point at loopback ports. The first name ends in 1.5倍, which the cost view reads as
// multiplier 1.5 with source "name"; the second name carries no figure, so its multiplier stays
// null with source "unknown".
constexpr const char* kSource = R"(proxies:
  - {name: "🇺🇸 美国 01 1.5倍", type: socks5, server: 127.0.0.1, port: 1}
  - {name: "🇯🇵 日本 02", type: socks5, server: 127.0.0.1, port: 2}
rules:
  - MATCH,DIRECT
)";

class CostCommands : public ::testing::Test {
 protected:
  // Builds a profile whose policy is enabled in the config revision and in the profile record,
  // with AI routing saved in the settings. It does not activate the revision: one test does that
  // through the store, one through the command, and the stability test needs no active profile.
  CostCommands() {
    dir_ = core_.data_folder();
    const storage::ProfileStore& store = core_.app().profile_store();
    const auto record = store.create_profile_record(dir_, "Pasted", ProfileSource{ProfileSource::Inline{"pasted"}});
    EXPECT_TRUE(record);
    OpenAiPolicy policy;
    policy.enabled = true;
    policy.benchmark_version = 2;
    for (const char* name : {"🇺🇸 美国 01 1.5倍", "🇯🇵 日本 02"}) {
      OpenAiNodeScore score;
      score.name = name;
      policy.selected_nodes.push_back(score);
    }
    const auto revision =
        store.create_config_revision(dir_, record->id, kSource, kSource, std::nullopt, ValidationReport{}, policy);
    EXPECT_TRUE(revision);
    // The record is loaded again after the revision was created, so writing it back with the
    // policy does not put an older copy over what the store holds now.
    ProfileRecord stored = store.load_profile_record(dir_, record->id).value();
    stored.openai_policy = policy;
    EXPECT_TRUE(store.store_profile_record(dir_, stored));
    // AI routing is the outbound mode the manager works in (a new data folder starts in manual mode).
    AppSettings ai_mode = core_.app().load_settings(dir_).value();
    ai_mode.proxy_mode = ProxyMode::Ai;
    EXPECT_TRUE(storage::store_app_settings(fs_, dir_, ai_mode));
    profile_ = record->id;
    revision_ = revision->id;
  }

  // The result is dropped because two of the tests never start the core. The destructor body runs
  // before the members are destroyed, so core_ can still take the command.
  ~CostCommands() override { (void)core_.test_app().call("stop_mihomo"); }

  // Sends the arguments as JSON text, an empty object by default, so the tests go through the same
  // argument parsing as any other caller of the command.
  app::CommandReply call(std::string_view command, const json& args = json::object()) {
    return core_.test_app().call(command, args.dump());
  }

  // Declared before core_, so the log is in place before the application is built and is taken
  // down after it.
  test::InstalledAppLog log_;
  platform::LinuxFileSystem fs_;
  test::FakeCoreApp core_;
  std::filesystem::path dir_;
  Uuid profile_;
  Uuid revision_;
};

TEST_F(CostCommands, TheViewShowsTheDefaultsAndEachNodesMultiplierByName) {
  ASSERT_TRUE(core_.app().profile_store().activate_config_revision(dir_, profile_, revision_, true, std::nullopt,
                                                                    storage::persistent_state_writer(fs_)));
  const app::CommandReply view = call("get_openai_costs", {{"profileId", profile_.to_string()}});
  ASSERT_TRUE(view) << view.error().dump();
  // No cost preferences were stored for this profile, so these are the defaults: revision 0,
  // quality mode, no ceiling, and unknown multipliers not allowed.
  EXPECT_EQ((*view)["revision"], 0);
  EXPECT_EQ((*view)["mode"], "quality");
  EXPECT_TRUE((*view)["maxMultiplier"].is_null());
  EXPECT_EQ((*view)["allowUnknown"], false);
  EXPECT_EQ((*view)["profileRevision"], revision_.to_string());
  ASSERT_EQ((*view)["nodes"].size(), 2u);
  // The node listed second in kSource comes first here. That fits an order by the bytes of the
  // name, where the flag starting with J sorts before the one starting with U.
  EXPECT_EQ((*view)["nodes"][0]["name"], "🇯🇵 日本 02");
  EXPECT_TRUE((*view)["nodes"][0]["multiplier"].is_null());
  EXPECT_EQ((*view)["nodes"][0]["metadata"]["multiplierSource"], "unknown");
  EXPECT_EQ((*view)["nodes"][1]["name"], "🇺🇸 美国 01 1.5倍");
  EXPECT_EQ((*view)["nodes"][1]["multiplier"], 1.5);
  EXPECT_EQ((*view)["nodes"][1]["metadata"]["multiplierSource"], "name");
  EXPECT_TRUE(log_.failure_lines().empty());

  // A fresh random id matches no stored profile, so the command must answer with an error.
  const app::CommandReply missing = call("get_openai_costs", {{"profileId", Uuid::generate_v4().to_string()}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error()["code"], "NOT_FOUND");
  EXPECT_TRUE(log_.failure_lines().empty()) << "the cost view logs none of its failures";
}

TEST_F(CostCommands, AProfileWithAnEnabledPolicyStartsAndItsListCarriesTheBudget) {
  CostPreferences preferences;
  preferences.mode = CostMode::Value;
  // With a ceiling of 2, the node at 1.5 is within the budget. The node without a multiplier is
  // not, because allow_unknown is left at its default.
  preferences.max_multiplier = 2;
  ASSERT_TRUE(storage::store_openai_costs(core_.app().profile_store(), dir_, profile_, preferences));
  const app::CommandReply activated =
      call("activate_profile", {{"profileId", profile_.to_string()}, {"revisionId", revision_.to_string()}});
  ASSERT_TRUE(activated) << activated.error().dump();
  const app::CommandReply started = call("start_active_profile");
  ASSERT_TRUE(started) << started.error().dump();
  ASSERT_TRUE(core_.test_app().await_connection_verdict());
  app::CommandReply listed;
  // The list may be refused or still lack the nodes right after the start, so it is asked again
  // for up to 20 seconds. The lambda writes into `listed`, which therefore holds the reply that
  // met the condition.
  ASSERT_TRUE(fake_core::eventually(
      [&] {
        listed = call("get_proxies");
        return listed && (*listed)["proxies"].contains("🇺🇸 美国 01 1.5倍");
      },
      std::chrono::seconds(20)));
  auto proxies = (*listed)["proxies"];  // a copy: a missing key reads as null and fails the checks below
  EXPECT_EQ(proxies["🇺🇸 美国 01 1.5倍"]["trafficMultiplier"], 1.5);
  EXPECT_EQ(proxies["🇺🇸 美国 01 1.5倍"]["withinCostBudget"], true);
  EXPECT_TRUE(proxies["🇯🇵 日本 02"]["trafficMultiplier"].is_null());
  EXPECT_EQ(proxies["🇯🇵 日本 02"]["withinCostBudget"], false);
  // kSource defines no proxy group, so this entry was added on the way from the stored profile to
  // the core.
  EXPECT_EQ(proxies["🤖 OpenAI 自动灾备"]["type"], "Selector");
}

TEST_F(CostCommands, TheStabilitySwitchIsClosedWhateverItIsGiven) {
  // The ids belong to the stored profile and the request is confirmed, so the refusals below
  // cannot come from a bad argument.
  const json args = {{"enabled", true},
                     {"profileId", profile_.to_string()},
                     {"revisionId", revision_.to_string()},
                     {"confirmed", true}};
  for (const bool enabled : {true, false}) {
    json given = args;
    given["enabled"] = enabled;
    const app::CommandReply refused = call("set_openai_stability", given);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error()["code"], "STATE_CONFLICT");
    EXPECT_EQ(refused.error()["stage"], "state");
    EXPECT_EQ(refused.error()["message"], "状态冲突: 增强稳定灾备暂时停用；基础 Fallback 保持可用");
  }
  // The whole log is checked here, not just its failure lines: a refusal leaves no trace at all.
  EXPECT_TRUE(log_.lines().empty());
  json bad = args;
  bad["revisionId"] = "not-a-uuid";
  const app::CommandReply malformed = call("set_openai_stability", bad);
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().dump().find("增强稳定灾备"), std::string::npos) << "the argument error comes before the body";
}

}  // namespace
}  // namespace brimvale::ai
