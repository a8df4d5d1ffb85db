// `set_manual_outbound` on a whole application whose core is the fake: the confirmation and the token
// it insists on, a switch that reaches the running core, and the failures after which settings.json is
// left exactly as it was.

#include "app/commands/outbound.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/core_backed_app.h"

namespace brimvale::app {
namespace {

using nlohmann::json;
using testing_support::CoreBackedApp;
using testing_support::file_bytes;

// Each case sends `set_manual_outbound` through its own CoreBackedApp, then checks up to three
// places: settings.json on disk, the active.yaml the core runs on, and the PUT bodies in the fake
// core's journal. Cases that need a configuration paste kSwitchSource first, and start the core
// where loads are to be observed. The journal's length is taken just before the command, so
// loads_since leaves out what the start itself caused. Failures come from a scripted route, a disk
// fault or an absent binary, set up only after the preparation has succeeded.
const std::string kSwitchSource =
    "mode: rule\nproxies:\n  - {name: hk-1, type: socks5, server: 127.0.0.1, port: 1}\n"
    "proxy-groups:\n  - {name: Out, type: select, proxies: [hk-1]}\nrules:\n  - MATCH,Out\n";

json switch_args(std::string_view mode, const std::string& revision, bool confirmed = true) {
  return {{"mode", mode}, {"expectedRevision", revision}, {"confirmed", confirmed}};
}

class OutboundSwitchCommand : public ::testing::Test {
 protected:
  // The raw bytes, so even a rewrite with equal values but another layout counts as a change.
  std::optional<std::string> settings_bytes() const { return file_bytes(core_.data() / "settings.json"); }
  // Read afresh at each call: a case that needs the token from before a switch must keep its own
  // copy.
  std::string revision() { return core_.settings().proxy_mode_revision.to_string(); }
  // The payloads the core was asked to load since the journal held `skip` entries.
  std::vector<std::string> loads_since(std::size_t skip) const {
    std::vector<std::string> payloads;
    const auto entries = core_.journal();
    for (std::size_t i = skip; i < entries.size(); ++i) {
      // The kind is tested first because the journal mixes several kinds of entry, and reading an
      // absent key of a const json object is undefined.
      if (entries[i]["kind"] != "request" || entries[i]["method"] != "PUT") continue;
      // The request body is JSON held as a string, hence the second parse. Journal order is kept,
      // so after a failed switch [0] is the candidate and [1] the reload.
      payloads.push_back(json::parse(entries[i]["body"].get<std::string>())["payload"].get<std::string>());
    }
    return payloads;
  }

  CoreBackedApp core_;
};

TEST_F(OutboundSwitchCommand, AnUnconfirmedSwitchIsRefusedBeforeTheLock) {
  // Held for the whole case, so the two answers show the order of the checks: without confirmation
  // the input error comes back although the lock is taken, and the same call confirmed runs into
  // the lock.
  const auto lease = core_.app().configuration_mutation_guard().try_acquire();
  ASSERT_TRUE(lease);
  EXPECT_EQ(core_.error_message("set_manual_outbound", switch_args("ai", revision(), false)),
            "输入错误: 请确认选点方式切换后再继续");
  EXPECT_EQ(core_.error_message("set_manual_outbound", switch_args("ai", revision())),
            "状态冲突: 配置正在保存或切换，请完成后重试");
}

TEST_F(OutboundSwitchCommand, ASwitchWithTheCoreRunningLoadsTheCandidateAndStoresANewToken) {
  const auto [profile_id, revision_id] = core_.paste(kSwitchSource);
  core_.start_core();
  const std::string before = revision();
  // The stored mode needs no switch: nothing changes.
  const json same = core_.ok("set_manual_outbound", switch_args("manual", before));
  EXPECT_EQ(same["revision"], before);

  // Taken after the no-op switch, so only the real switch's loads are counted.
  const std::size_t skip = core_.journal().size();
  const json switched = core_.ok("set_manual_outbound", switch_args("ai", before));
  EXPECT_EQ(switched["mode"], "ai");
  EXPECT_EQ(switched["activeProfileId"], profile_id.to_string());
  EXPECT_EQ(switched["legacySelection"], false);
  EXPECT_NE(switched["revision"], before);
  const json stored = json::parse(*settings_bytes());
  EXPECT_EQ(stored["proxyMode"], "ai");
  EXPECT_EQ(stored["proxyModeRevision"], switched["revision"]);
  const auto active = file_bytes(core_.data() / "runtime" / "active.yaml");
  ASSERT_TRUE(active);
  // Comparing with a one-element vector pins two things: there was exactly one load, and the file
  // left on disk is the text the core received.
  EXPECT_EQ(loads_since(skip), std::vector<std::string>{*active});
  // Only the mode's token moves; the profile's active revision stays the pasted one.
  EXPECT_EQ(core_.state().active_revision_id, revision_id);

  // The token seen before the switch is stale now.
  EXPECT_EQ(core_.error_message("set_manual_outbound", switch_args("manual", before)),
            "状态冲突: 选点方式已变化，请刷新后重试。");
}

TEST_F(OutboundSwitchCommand, ARefusedLoadReloadsThePreviousConfigurationAndKeepsTheSettings) {
  (void)core_.paste(kSwitchSource);
  core_.start_core();
  const auto previous = file_bytes(core_.data() / "runtime" / "active.yaml");
  const auto settings = settings_bytes();
  // `times` 1 refuses the first load only. The reload of the previous configuration is a PUT as
  // well and would be refused too if the route stayed in force.
  core_.set_control({{"routes", {{{"method", "PUT"}, {"path", "/configs"}, {"status", 400},
                                  {"body", "{\"message\":\"refused\"}"}, {"times", 1}}}}});
  const std::size_t skip = core_.journal().size();
  const std::string failed = core_.error_message("set_manual_outbound", switch_args("ai", revision()));
  EXPECT_TRUE(failed.starts_with("Mihomo 运行失败: ")) << failed;
  const auto loads = loads_since(skip);
  ASSERT_EQ(loads.size(), 2U);
  EXPECT_EQ(loads[1], *previous);
  EXPECT_EQ(settings_bytes(), settings);
  EXPECT_EQ(file_bytes(core_.data() / "runtime" / "active.yaml"), previous);
  // No phase lines: the switch passes no operation id.
  for (const auto& line : core_.log.lines()) EXPECT_FALSE(line.message.starts_with("domain_route")) << line.message;
}

TEST_F(OutboundSwitchCommand, AFailedRevisionSelectionPutsThePreviousSettingsBack) {
  const auto [profile_id, revision_id] = core_.paste(kSwitchSource);
  core_.start_core();
  const auto previous = file_bytes(core_.data() / "runtime" / "active.yaml");
  const json before_settings = json::parse(*settings_bytes());
  // Added after the paste and the start, so their own writes are not hit and the first rename to
  // metadata.json that fails belongs to the switch.
  core_.disk().add_fault({.step = test::FsStep::Rename, .path_suffix = "metadata.json"});
  const std::size_t skip = core_.journal().size();
  const std::string failed = core_.error_message("set_manual_outbound", switch_args("ai", revision()));
  EXPECT_FALSE(failed.empty());
  // Parsed values are compared here, not bytes: what counts is the content put back, including the
  // old mode and token.
  EXPECT_EQ(json::parse(*settings_bytes()), before_settings);
  // The core was given the candidate, then the previous configuration again.
  const auto loads = loads_since(skip);
  ASSERT_EQ(loads.size(), 2U);
  EXPECT_EQ(loads[1], *previous);
  EXPECT_EQ(core_.state().active_revision_id, revision_id);
}

TEST_F(OutboundSwitchCommand, AMissingCoreBinaryFailsWithNothingStored) {
  (void)core_.paste(kSwitchSource);
  const auto settings = settings_bytes();
  // The core was never started in this case, so both files must come through byte for byte, with
  // no running core to restore.
  const auto state = file_bytes(core_.data() / "state.json");
  core_.remove_core_binary();
  EXPECT_EQ(core_.error_message("set_manual_outbound", switch_args("ai", revision())),
            "Mihomo 运行失败: 未找到 Mihomo sidecar");
  EXPECT_EQ(settings_bytes(), settings);
  EXPECT_EQ(file_bytes(core_.data() / "state.json"), state);
}

TEST_F(OutboundSwitchCommand, WithoutAnActiveProfileOnlyTheSettingsChange) {
  // Nothing was pasted, so there is no active profile. An unchanged count of invocations shows
  // that the core binary was not run for the switch.
  const std::size_t tests_before = core_.journal("invocation").size();
  const json switched = core_.ok("set_manual_outbound", switch_args("ai", revision()));
  EXPECT_EQ(switched["mode"], "ai");
  EXPECT_EQ(switched["activeProfileId"], nullptr);
  EXPECT_EQ(json::parse(*settings_bytes())["proxyMode"], "ai");
  EXPECT_EQ(core_.journal("invocation").size(), tests_before) << "no configuration test without a profile";
}

}  // namespace
}  // namespace brimvale::app
