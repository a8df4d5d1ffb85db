// The start of a generation on a whole application: a profile without an active revision and an
// unknown profile start nothing, each refusal is logged once, and the snapshot stays.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/policy_task.h"
#include "core_backed_app.h"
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
