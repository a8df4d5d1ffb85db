// The current node test run and the operations on it: creation and joining, the stop request, the
// outcomes taken and ignored, the finish steps, invalidation of a finished run, and a damaged lock.

#include "nodes/node_test_run.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/installed_app_log.h"

namespace brimvale::nodes {
namespace {

// Drives one NodeTestManager and the functions on its run by hand, with neither a controller nor a
// round. begin_run hands out a shared run, record_node_result, mark_node_test_completed and
// finish_node_test_run change it in the order a round would, and the cases read it back through
// snapshots, which later changes do not touch. Two scopes built here with the same arguments are
// equal, so a case makes them differ through the kind or the pid alone. A run has to be finished
// before the manager starts another one, which is why several cases finish a run they no longer
// look at.
NodeTestScope scope_of(ProxyMode kind, std::uint32_t pid = 41) {
  return NodeTestScope{
      .kind = kind,
      .profile_id = *Uuid::parse("11111111-1111-4111-8111-111111111111"),
      .revision_id = *Uuid::parse("22222222-2222-4222-8222-222222222222"),
      .mode_revision = Uuid(),
      .runtime_pid = pid,
      .runtime_started_at = Timestamp{1767225600, 250000000},
      .routing_mode = RoutingMode::Rule,
  };
}

// Keeps the node order and drops names and delays, so one comparison checks how many nodes there
// are and the state of each.
std::vector<NodeTestState> states(const NodeTestTask& task) {
  std::vector<NodeTestState> out;
  for (const NodeTestResult& node : task.nodes) out.push_back(node.state);
  return out;
}

TEST(NodeTestRuns, ANewRunIsRunningWithEveryNodePendingAndIsJoinedForTheSameScope) {
  NodeTestManager manager;
  const auto begun = manager.begin_run(scope_of(ProxyMode::Manual), {"A", "B"});
  ASSERT_TRUE(begun) << begun.error().text;
  EXPECT_TRUE(begun->created);
  // This snapshot is kept for the end of the case, where its id is compared with that of the run
  // begun after the finish.
  const NodeTestTask task = snapshot_node_test_run(*begun->run);
  EXPECT_EQ(task.sequence, 0U);
  EXPECT_EQ(task.phase, NodeTestPhase::Running);
  EXPECT_TRUE(task.valid);
  EXPECT_EQ(task.message, kNodeTestRunningText);
  EXPECT_EQ(states(task), (std::vector{NodeTestState::Pending, NodeTestState::Pending}));
  EXPECT_EQ(task.finished_at, std::nullopt);

  // The second caller offers a different node list, yet gets the very same run: joining goes by
  // scope, and the list {"C"} is not used.
  const auto joined = manager.begin_run(scope_of(ProxyMode::Manual), {"C"});
  ASSERT_TRUE(joined);
  EXPECT_FALSE(joined->created);
  EXPECT_EQ(joined->run, begun->run);

  // Another core process while the round still works: that run is on its way out.
  const auto other = manager.begin_run(scope_of(ProxyMode::Manual, 42), {"A"});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text, kNodeTestFinishingText);
  EXPECT_EQ(other.error().kind, AppError::Kind::Conflict);

  // Once its finish steps ran, the same scope gets a new run with a new id.
  finish_node_test_run(*begun->run);
  // The scope equals that of the finished run, so an equal scope alone is not enough to join: the
  // run must still be active.
  const auto next = manager.begin_run(scope_of(ProxyMode::Manual), {"A"});
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->created);
  EXPECT_NE(snapshot_node_test_run(*next->run).id, task.id);
}

// The scope is unchanged, so a valid run would have been joined here. An invalidated one can be
// neither joined nor replaced until its finish steps ran, and the caller gets the same finishing
// text as for a foreign scope.
TEST(NodeTestRuns, AnInvalidatedRunStillWorkingRefusesAStartForItsScope) {
  NodeTestManager manager;
  ASSERT_TRUE(manager.begin_run(scope_of(ProxyMode::Manual), {"A"}));
  manager.invalidate();
  const auto again = manager.begin_run(scope_of(ProxyMode::Manual), {"A"});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, kNodeTestFinishingText);
}

// A stop has two steps. cancel only moves the run to Cancelling and raises its signal, while
// finish_node_test_run settles it as Cancelled. Between the two, answers may still come in and
// must change no node.
TEST(NodeTestRuns, ACancelEndsCancelledWithTestingNodesBackToPendingAndLateAnswersIgnored) {
  NodeTestManager manager;
  const auto begun = manager.begin_run(scope_of(ProxyMode::Manual), {"A", "B", "C"});
  ASSERT_TRUE(begun);
  NodeTestRun& run = *begun->run;
  // The three nodes stand for the three positions a stop can find: A is answered, B is in flight,
  // and C has not begun.
  record_node_result(run, "A", NodeTestState::Passed, 12);
  record_node_result(run, "B", NodeTestState::Testing, std::nullopt);

  const auto cancelled = manager.cancel(snapshot_node_test_run(run).id);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->phase, NodeTestPhase::Cancelling);
  EXPECT_EQ(cancelled->message, kNodeTestCancelText);
  EXPECT_TRUE(cancelled->valid);
  EXPECT_TRUE(run.cancel_signal().stopped());

  // Were this answer taken, B would end as Passed with 30 ms instead of going back to Pending.
  record_node_result(run, "B", NodeTestState::Passed, 30);  // arrives after the stop
  finish_node_test_run(run);
  // The counter went from 0 to 5 on the way here: two results, the cancel, the late answer and the
  // finish.
  const NodeTestTask done = snapshot_node_test_run(run);
  EXPECT_EQ(done.phase, NodeTestPhase::Cancelled);
  EXPECT_TRUE(done.valid);
  EXPECT_EQ(done.message, kNodeTestCancelText);
  // A was answered before the stop and keeps its result and its 12 ms; only unanswered nodes end
  // as Pending.
  EXPECT_EQ(states(done), (std::vector{NodeTestState::Passed, NodeTestState::Pending, NodeTestState::Pending}));
  EXPECT_EQ(done.nodes[0].delay_ms, 12U);
  EXPECT_TRUE(done.finished_at.has_value());
  EXPECT_FALSE(run.active());
  // Every operation raised the counter, the ignored answer included.
  EXPECT_EQ(done.sequence, 5U);

  // A finished run is answered as it is.
  const auto again = manager.cancel(done.id);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, done);
  // cancel goes by id, so a stop meant for some other run is refused instead of being applied to
  // the current one.
  const auto other = manager.cancel(Uuid::generate_v4());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text, kNodeTestTaskChangedText);
}

TEST(NodeTestRuns, InvalidatingAFinishedRunMarksItStaleButKeepsItsPhase) {
  NodeTestManager manager;
  const auto begun = manager.begin_run(scope_of(ProxyMode::Manual), {"A"});
  ASSERT_TRUE(begun);
  record_node_result(*begun->run, "A", NodeTestState::Passed, 7);
  // Has to come before the finish: a run finished while still Running ends as Failed, as the
  // dropped round below shows.
  mark_node_test_completed(*begun->run);
  finish_node_test_run(*begun->run);
  manager.invalidate();
  // A finished run stays the manager's current one, so its results can still be read after the
  // invalidation; only valid and the message change.
  const NodeTestTask task = *manager.current_snapshot();
  EXPECT_EQ(task.phase, NodeTestPhase::Completed);
  EXPECT_FALSE(task.valid);
  EXPECT_EQ(task.message, kNodeTestInvalidatedText);
  EXPECT_EQ(task.nodes[0].state, NodeTestState::Passed);
}

// Finishing without mark_node_test_completed is how a dropped round looks, and it gives Failed
// with the interrupted text. Results are matched by name, and with two nodes called A the first
// takes the Timeout while the second stays Pending.
TEST(NodeTestRuns, ARoundDroppedWhileRunningEndsFailedAndOnlyTheFirstNodeOfANameIsRecorded) {
  NodeTestManager manager;
  const auto begun = manager.begin_run(scope_of(ProxyMode::Manual), {"A", "A"});
  ASSERT_TRUE(begun);
  record_node_result(*begun->run, "A", NodeTestState::Timeout, std::nullopt);
  finish_node_test_run(*begun->run);
  const NodeTestTask task = snapshot_node_test_run(*begun->run);
  EXPECT_EQ(task.phase, NodeTestPhase::Failed);
  EXPECT_EQ(task.message, kNodeTestInterruptedText);
  EXPECT_EQ(states(task), (std::vector{NodeTestState::Timeout, NodeTestState::Pending}));
}

TEST(NodeTestRuns, OnlyAnAiHealthCheckLeavesItsLogLine) {
  // Installed before the runs begin, so that it is in place when their lines are written.
  test::InstalledAppLog log;
  NodeTestManager manager;
  const auto latency = manager.begin_run(scope_of(ProxyMode::Manual), {"A"});
  ASSERT_TRUE(latency);
  // Needed for the next start as well: begin_run refuses another scope while this run is active.
  finish_node_test_run(*latency->run);
  const auto health = manager.begin_run(scope_of(ProxyMode::Ai), {"A", "B", "C", "D"});
  ASSERT_TRUE(health);
  NodeTestRun& run = *health->run;
  record_node_result(run, "A", NodeTestState::Passed, 100);
  record_node_result(run, "B", NodeTestState::Timeout, std::nullopt);
  record_node_result(run, "C", NodeTestState::Unavailable, std::nullopt);
  mark_node_test_completed(run);
  finish_node_test_run(run);

  std::vector<std::string> lines;
  // Other code may log too, so only messages with the health prefix are compared; a line from the
  // latency run would show up as a second entry.
  for (const auto& line : log.lines()) {
    if (line.message.starts_with("ai health")) lines.push_back(line.source + " " + line.level + " " + line.message);
  }
  // The counts add up to 3 of the 4 nodes. A is passed and B is timeout; of the Unavailable C and
  // the still Pending D, neither counts as failed and just one counts as unknown.
  EXPECT_EQ(lines, std::vector<std::string>{"节点稳定性 info ai health task=" + snapshot_node_test_run(run).id.to_string() +
                                            " phase=Completed valid=true total=4 passed=1 timeout=1 failed=0 unknown=1"});
}

// The damage concerns the manager's lock alone. The run is reached through its own pointer, so its
// snapshot can still be read, and it shows that invalidate left it valid.
TEST(NodeTestRuns, ADamagedManagerLockShowsNoRunAndRefusesStartsAndCancels) {
  NodeTestManager manager;
  const auto begun = manager.begin_run(scope_of(ProxyMode::Manual), {"A"});
  ASSERT_TRUE(begun);
  manager.damage_lock_for_test();
  EXPECT_EQ(manager.current_snapshot(), std::nullopt);
  manager.invalidate();  // does nothing
  EXPECT_TRUE(snapshot_node_test_run(*begun->run).valid);
  const auto started = manager.begin_run(scope_of(ProxyMode::Manual), {"A"});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text, kNodeTestStateUnavailableText);
  EXPECT_EQ(started.error().kind, AppError::Kind::Runtime);
  // The id is the right one, so the refusal comes from the lock and not from a mismatch, which
  // would give the task-changed text.
  const auto cancelled = manager.cancel(snapshot_node_test_run(*begun->run).id);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().text, kNodeTestStateUnavailableText);
}

TEST(NodeTestRuns, TheSnapshotIsWrittenWithItsKeysInOrderAndTimesWithANumericOffset) {
  // sequence, phase, valid and finished_at are left at their defaults, which the expected text
  // shows as 0, running, true and null.
  NodeTestTask task;
  task.id = *Uuid::parse("33333333-3333-4333-8333-333333333333");
  task.scope = scope_of(ProxyMode::Ai);
  task.message = "m";
  task.nodes = {NodeTestResult{"A", NodeTestState::Passed, 5}, NodeTestResult{"B", NodeTestState::Pending, std::nullopt}};
  task.started_at = Timestamp{1767225600, 0};
  // Compared as text, because parsing would hide the key order. The 250000000 nanoseconds appear
  // as .250, while a time with zero nanoseconds gets no fraction. A nil revision is written as a
  // zero UUID, whereas an empty delay or finish time becomes null.
  EXPECT_EQ(to_json_value(task).dump(),
            R"({"id":"33333333-3333-4333-8333-333333333333","scope":{"kind":"ai",)"
            R"("profileId":"11111111-1111-4111-8111-111111111111","revisionId":"22222222-2222-4222-8222-222222222222",)"
            R"("modeRevision":"00000000-0000-0000-0000-000000000000","runtimePid":41,)"
            R"("runtimeStartedAt":"2026-01-01T00:00:00.250+00:00","routingMode":"rule"},"sequence":0,)"
            R"("phase":"running","valid":true,"message":"m","nodes":[{"name":"A","state":"passed","delayMs":5},)"
            R"({"name":"B","state":"pending","delayMs":null}],"startedAt":"2026-01-01T00:00:00+00:00","finishedAt":null})");
}

}  // namespace
}  // namespace brimvale::nodes
