// The subscription task commands on a whole application.

#include <string>

#include <gtest/gtest.h>

#include "profiles/subscription_task.h"
#include "support/installed_app_log.h"
#include "support/test_application.h"

namespace brimvale::app {
namespace {

// Follows one import task through the status and cancel commands, from registration to its end.
// The task is registered directly with the application's task list, and the commands then find it
// by its id. The steps build on each other: every check reads the state that the calls before it
// left behind.
class SubscriptionTaskCommandsTest : public ::testing::Test {
 protected:
  std::string args(const Uuid& id) { return R"({"taskId":")" + id.to_string() + R"("})"; }
  test::InstalledAppLog log_;
  test::TestApplication app_;
};

TEST_F(SubscriptionTaskCommandsTest, StatusAnswersTheTaskOrNullAndCancelAnswersWhetherItWasAccepted) {
  auto& application = app_.app();
  auto task = *profiles::register_subscription_task(application.subscription_tasks(), std::nullopt, kOperationImport,
                                                    std::nullopt, application.subscription_task_events());
  const Uuid id = profiles::subscription_task_snapshot(*task).id;
  // This is the one change made before the status is read, which gives sequence 1 and a single
  // event; the registration sends none of its own.
  profiles::set_subscription_task_path(*task, kRouteDirect);

  const auto status = app_.call("subscription_task_status", args(id));
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->dump().starts_with(R"({"id":")" + id.to_string() +
                                         R"(","operation":"import","profileId":null,"phase":"preparing","failurePhase":null,)"))
      << status->dump();
  EXPECT_EQ((*status)["path"], "direct");
  EXPECT_EQ((*status)["sequence"], 1);
  EXPECT_TRUE((*status)["httpStatus"].is_null());
  EXPECT_TRUE((*status)["errorCode"].is_null());

  const auto events = app_.page().events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "subscription-task");
  EXPECT_EQ(events[0].second["path"], "direct");

  EXPECT_EQ(app_.call("cancel_subscription_task", args(id)), IpcValue(true));
  // A task can be cancelled once: the second request finds it already being cancelled and is not
  // accepted.
  EXPECT_EQ(app_.call("cancel_subscription_task", args(id)), IpcValue(false));
  EXPECT_EQ((*app_.call("subscription_task_status", args(id)))["message"], "正在取消订阅任务");

  const Uuid unknown = Uuid::generate_v4();
  // An unknown id is an ordinary answer, null or false, whereas text that is no id at all makes
  // the call fail.
  EXPECT_EQ(app_.call("subscription_task_status", args(unknown)), IpcValue(nullptr));
  EXPECT_EQ(app_.call("cancel_subscription_task", args(unknown)), IpcValue(false));
  EXPECT_FALSE(app_.call("subscription_task_status", R"({"taskId":"nope"})").has_value());
  // Cancelling only asks the task to stop, so whoever registered it still has to end it, here with
  // the cancellation error.
  profiles::finish_subscription_task(*task, profiles::subscription_task_cancelled_error());
}

}  // namespace
}  // namespace brimvale::app
