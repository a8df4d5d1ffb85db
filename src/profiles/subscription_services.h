#pragma once
// What the subscription import, the refresh and the usage poller work with, wired once by the
// application: the apply transaction, the task registry, the download route, the configuration-change
// lock's wait, and the OpenAI generation that may follow a new revision. Also the bridge by which a
// subscription task watches the staged change that tests and commits its download.

#include <chrono>
#include <functional>

#include "profiles/profile_apply.h"
#include "profiles/subscription_route.h"
#include "profiles/subscription_task.h"
#include "routing/staged_change.h"
#include "storage/profile_deletion.h"
#include "util/result.h"
#include "util/uuid.h"

namespace brimvale::profiles {

// How long an import or refresh waits for the configuration-change lock, and how often it tries.
struct SubscriptionLockWait {
  std::chrono::milliseconds limit = std::chrono::duration_cast<std::chrono::milliseconds>(kConfigMutationTaskWaitLimit);
  std::chrono::milliseconds step = std::chrono::duration_cast<std::chrono::milliseconds>(kConfigMutationRetryStep);
};

// The usage poller's pace.
struct UsagePollerTiming {
  // Between two passes, counted from the end of the previous one; also before the first.
  std::chrono::milliseconds pass_interval{20000};
  // A profile whose status was recorded less long ago is left for a later pass.
  std::chrono::seconds minimum_age{300};
};

// The subscription side's limits; tests shorten them and name their own certificate authority.
struct SubscriptionOptions {
  SubscriptionClientLimits client = {};
  SubscriptionLockWait lock_wait = {};
  UsagePollerTiming usage = {};
};

// Starts the OpenAI failover generation for a profile with automatic maintenance on.
using OpenAiGenerationStarter = std::function<Result<void>(const Uuid& profile_id)>;

// Each member must outlive the calls made with it.
struct SubscriptionServices {
  ProfileApplyServices apply;
  const storage::ProfileDeletions& deletions;
  TaskManager& tasks;
  SubscriptionTaskEvents task_events;
  SubscriptionRouteSource route;
  SubscriptionLockWait lock_wait = {};
  // Empty while the application has no OpenAI generation: asking for one then fails.
  OpenAiGenerationStarter start_openai_generation = {};
};

// The staged change's view of a subscription task: its cancellation, the validating phase of the
// core's test and the save phase. Holds the task, so it may be handed to a test on the blocking pool.
class SubscriptionStagedTask final : public routing::StagedChangeTask {
 public:
  explicit SubscriptionStagedTask(SubscriptionTaskRef task) : task_(std::move(task)) {}
  [[nodiscard]] bool cancel_requested() const override { return task_->cancel_requested(); }
  [[nodiscard]] const CancellationNotice* cancellation() const override { return &task_->cancellation(); }
  void mark_validating() override { set_subscription_task_phase(*task_, SubscriptionTaskPhase::Validating); }
  [[nodiscard]] Result<void> enter_save_phase() override { return enter_subscription_save_phase(*task_); }

 private:
  SubscriptionTaskRef task_;
};

}  // namespace brimvale::profiles
