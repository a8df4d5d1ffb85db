// The start of a generation on a whole application: a profile without an active revision and an
// unknown profile start nothing, each refusal is logged once, and the snapshot stays; a brief hold of
// the configuration-change lock is waited out.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/policy_task.h"
#include "core_backed_app.h"
#include "storage/config_mutation.h"
#include "support/brief_lock_hold.h"
#include "support/fake_core_harness.h"
#include "support/installed_app_log.h"

namespace brimvale::app {
namespace {

using nlohmann::json;

TEST(PolicyGenerationStart, AProfileWithoutAnActiveRevisionOrNoProfileStartsNothing) {
  testing_support::CoreBackedApp core;
  test::InstalledAppLog log;
  AppSettings settings = core.settings();
  settings.proxy_mode = ProxyMode::Ai;
  core.store_settings(settings);
  const auto record = core.app().profile_store().create_profile_record(
      core.data(), "Empty", ProfileSource{.kind = ProfileSource::RemoteSubscription{.url = "https://127.0.0.1:1/s", .user_agent = ""}});
  ASSERT_TRUE(record);
  const OpenAiPolicyTask before = core.app().policy_tasks().snapshot().value();

  EXPECT_EQ(core.error_message("start_openai_policy_generation", {{"profileId", record->id.to_string()}}),
            "资源不存在: 配置没有活动版本");
  const CommandReply unknown =
      core.call("start_openai_policy_generation", {{"profileId", Uuid::generate_v4().to_string()}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error()["code"], "NOT_FOUND");
  EXPECT_EQ(core.app().policy_tasks().snapshot().value(), before);
  EXPECT_FALSE(core.app().policy_tasks().running());
  EXPECT_EQ(log.failure_lines(), std::vector<std::string>{"操作失败：NOT_FOUND（storage） x2"});
}

// Right after a switch to AI mode the stability cycle it woke holds the lock for a moment: the start
// waits that out, and only a hold past the whole wait refuses it, as busy.
TEST(PolicyGenerationStart, AStartWaitsOutABriefHoldOfTheLockAndOnlyALongerOneRefusesIt) {
  testing_support::CoreBackedApp core;
  const auto [profile_id, revision_id] =
      core.paste("proxies:\n  - {name: a, type: socks5, server: 127.0.0.1, port: 1}\nrules:\n  - MATCH,DIRECT\n");
  AppSettings settings = core.settings();
  settings.proxy_mode = ProxyMode::Ai;
  core.store_settings(settings);
  const json args = {{"profileId", profile_id.to_string()}};
  {
    const auto held = core.app().configuration_mutation_guard().try_acquire();
    ASSERT_TRUE(held);
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(core.error_message("start_openai_policy_generation", args), "状态冲突: 配置正在保存或切换，请完成后重试");
    EXPECT_GE(std::chrono::steady_clock::now() - asked, kConfigMutationWaitLimit);
  }
  EXPECT_FALSE(core.app().policy_tasks().running());
  {
    const testing::BriefLockHold hold(core.app().configuration_mutation_guard());
    ASSERT_TRUE(hold.held());
    const IpcValue started = core.ok("start_openai_policy_generation", args);
    EXPECT_EQ(started["running"], true);
  }
  (void)core.ok("cancel_openai_policy_generation");
  EXPECT_TRUE(fake_core::eventually([&] { return !core.app().policy_tasks().running(); }, std::chrono::seconds(30)));
}

TEST(PolicyGenerationStart, ADamagedTaskLockEndsAProfileDeletionBeforeAnythingIsDeleted) {
  testing_support::CoreBackedApp core;
  const auto [profile_id, revision_id] =
      core.paste("proxies:\n  - {name: a, type: socks5, server: 127.0.0.1, port: 1}\nrules:\n  - MATCH,DIRECT\n");
  core.app().policy_tasks().damage_for_test();
  EXPECT_EQ(core.error_message("delete_profile", {{"profileId", profile_id.to_string()}, {"confirmed", true}}),
            "Mihomo 运行失败: OpenAI 任务状态锁已损坏");
  EXPECT_TRUE(std::filesystem::exists(core.data() / "profiles" / profile_id.to_string()));
}

}  // namespace
}  // namespace brimvale::app
