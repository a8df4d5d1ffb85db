// The task manager's single slot, its cancel flag and how a task ends.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ai/policy_task.h"

namespace brimvale::ai {
namespace {

// The number of selected nodes and the healthy count are set independently, so a test can tell
// which of the two a message shows. The nodes are named "0", "1" and so on.
OpenAiPolicy policy_with(std::size_t selected, std::uint64_t healthy) {
  OpenAiPolicy policy;
  policy.enabled = true;
  policy.healthy_count = healthy;
  for (std::size_t i = 0; i < selected; ++i) {
    OpenAiNodeScore node;
    node.name = std::to_string(i);
    policy.selected_nodes.push_back(node);
  }
  return policy;
}

TEST(PolicyTaskManager, OneSlotACancelOnlyWhileRunningAndAFreshStartAfterTheEnd) {
  OpenAiPolicyTaskManager manager;
  const OpenAiPolicyTask idle = manager.snapshot().value();
  EXPECT_EQ(idle.phase, PolicyTaskPhase::Idle);
  EXPECT_EQ(idle.message, "尚未运行 OpenAI 节点筛选");
  EXPECT_EQ(manager.request_cancel().value(), idle) << "nothing runs: nothing changes";
  EXPECT_TRUE(manager.ensure_not_cancelled());

  const Uuid profile = Uuid::generate_v4();
  const OpenAiPolicyTask first = manager.begin(profile).value();
  EXPECT_TRUE(first.running);
  EXPECT_EQ(first.phase, PolicyTaskPhase::Preparing);
  EXPECT_EQ(first.message, "正在准备独立 Mihomo 检测环境");
  EXPECT_TRUE(first.started_at);
  const auto second = manager.begin(Uuid::generate_v4());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, AppError::Kind::Conflict);
  EXPECT_EQ(second.error().text, "已有 OpenAI 节点筛选任务正在运行");
  // The refused start left the running task untouched, down to its start time and profile.
  EXPECT_EQ(manager.snapshot().value(), first);

  ASSERT_TRUE(manager.update_progress(PolicyTaskPhase::Checking, 2, 5, "p"));
  // A cancel request changes the message and raises the flag, but the phase and the progress stay
  // at Checking and 2. The task keeps its slot until its own work sees the flag through
  // ensure_not_cancelled and ends it.
  const OpenAiPolicyTask stopping = manager.request_cancel().value();
  EXPECT_EQ(stopping.phase, PolicyTaskPhase::Checking);
  EXPECT_EQ(stopping.completed, 2U);
  EXPECT_EQ(stopping.message, "正在停止 OpenAI 节点筛选…");
  EXPECT_EQ(manager.ensure_not_cancelled().error().text, "OpenAI 节点筛选任务已取消");

  // Once a cancel was requested, a failure of any text ends the task as cancelled, and the text is
  // not shown.
  manager.fail_task(AppError::runtime("whatever"));
  const OpenAiPolicyTask cancelled = manager.snapshot().value();
  EXPECT_EQ(cancelled.phase, PolicyTaskPhase::Cancelled);
  EXPECT_EQ(cancelled.message, "OpenAI 节点筛选已停止");
  EXPECT_EQ(cancelled.error, std::nullopt);
  EXPECT_TRUE(cancelled.finished_at);
  EXPECT_FALSE(cancelled.running);
  EXPECT_TRUE(manager.ensure_not_cancelled()) << "the flag ends with the task";

  // The slot is free again after the end, and the new task does not inherit the finish time of the
  // old one.
  ASSERT_TRUE(manager.begin(profile));
  EXPECT_EQ(manager.snapshot().value().finished_at, std::nullopt);
}

TEST(PolicyTaskManager, TheEndsSayHowManyNodesAndANeighboursCancellationCounts) {
  // With a policy the task ends through complete_task, without one through fail_task; the other
  // fields say what the snapshot must then show.
  struct Case {
    const char* label;
    std::optional<OpenAiPolicy> policy;  // none: the task fails with `error`
    AppError error;
    PolicyTaskPhase phase;
    std::string message;
    std::optional<std::string> shown_error;
  };
  // Two nodes and one node have wordings of their own that leave out the healthy count of 7 or 4.
  // Ten nodes show both numbers, 10 chosen and 12 healthy. A conflict that says the subscription
  // task was cancelled ends this task as cancelled too, although nobody called request_cancel
  // here.
  const std::vector<Case> cases = {
      {"two nodes", policy_with(2, 7), {}, PolicyTaskPhase::Completed, "已生成 2 个可用节点 · 一主一备", std::nullopt},
      {"one node", policy_with(1, 4), {}, PolicyTaskPhase::Completed, "已生成 1 个合格节点 · 单节点运行，暂无备用",
       std::nullopt},
      {"ten nodes", policy_with(10, 12), {}, PolicyTaskPhase::Completed, "已生成 10 个节点，12 个候选通过检测",
       std::nullopt},
      {"a neighbour's cancellation", std::nullopt, AppError::conflict("订阅任务已取消"), PolicyTaskPhase::Cancelled,
       "OpenAI 节点筛选已停止", std::nullopt},
      {"a failure with a token in it", std::nullopt, AppError::runtime("GET http://127.0.0.1:9/x?secret=abc failed"),
       PolicyTaskPhase::Failed, "OpenAI 节点筛选失败", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new manager for each case, so no phase, flag or result carries over from the one before.
    OpenAiPolicyTaskManager manager;
    ASSERT_TRUE(manager.begin(Uuid::generate_v4()));
    if (c.policy) {
      manager.complete_task(*c.policy, OutletState::Confirmed);
    } else {
      manager.fail_task(c.error);
    }
    const OpenAiPolicyTask task = manager.snapshot().value();
    EXPECT_EQ(task.phase, c.phase);
    EXPECT_EQ(task.message, c.message);
    EXPECT_FALSE(task.running);
    if (c.policy) {
      // At the end both progress figures are the number of chosen nodes, not the number of healthy
      // ones.
      EXPECT_EQ(task.completed, c.policy->selected_nodes.size());
      EXPECT_EQ(task.total, c.policy->selected_nodes.size());
      EXPECT_EQ(task.outlet, OutletState::Confirmed);
      EXPECT_EQ(task.error, std::nullopt);
    } else if (c.phase == PolicyTaskPhase::Failed) {
      ASSERT_TRUE(task.error);
      // A failed task keeps its error for display, but the value of the secret in the URL must be
      // gone from it.
      EXPECT_EQ(task.error->find("abc"), std::string::npos) << *task.error;
      EXPECT_EQ(task.result, std::nullopt);
    } else {
      // A cancelled task is not a failure, so it shows no error.
      EXPECT_EQ(task.error, std::nullopt);
    }
  }
}

// With the lock damaged, every call made here returns an error instead of stale state. The
// snapshot, the cancel and the progress update share one text, and the tested count has the other.
TEST(PolicyTaskManager, ADamagedSnapshotLockRefusesWithItsTwoTexts) {
  OpenAiPolicyTaskManager manager;
  ASSERT_TRUE(manager.begin(Uuid::generate_v4()));
  manager.damage_for_test();
  EXPECT_EQ(manager.snapshot().error().text, "OpenAI 任务状态锁已损坏");
  EXPECT_EQ(manager.request_cancel().error().text, "OpenAI 任务状态锁已损坏");
  EXPECT_EQ(manager.update_progress(PolicyTaskPhase::Checking, 1, 1, "x").error().text, "OpenAI 任务状态锁已损坏");
  EXPECT_EQ(manager.record_tested_count(1).error().text, "OpenAI 任务状态暂不可用");
  EXPECT_EQ(manager.record_candidate_funnel(1, 0, 0, 1).error().kind, AppError::Kind::Runtime);
}

}  // namespace
}  // namespace brimvale::ai
