/*
 * Fills the set of callbacks through which an AI policy commit reaches the application. The staged
 * change and the lock are taken once, when the set is built, while the lambdas hold `app` by
 * reference and look up the task, the core run and the selection services at each call, so they
 * see the state of that moment.
 */
#include "app/policy_commit_services.h"

#include <utility>

#include "ai/policy_task.h"
#include "app/application.h"
#include "app/commands/proxies.h"
#include "app/profile_apply_services.h"
#include "core/runtime.h"
#include "nodes/openai_failover.h"

namespace brimvale::app {

ai::PolicyCommitServices policy_commit_services(Application& app) {
  return ai::PolicyCommitServices{
      .staged = profile_apply_services(app).staged,
      .mutation_guard = app.configuration_mutation_guard(),
      .ensure_not_cancelled = [&app] { return app.policy_tasks().ensure_not_cancelled(); },
      .current_run = [&app] { return core::core_run_identity(app.core_runtime()); },
      .sync_group = [&app](ai::GroupSyncRequest request) -> asio::awaitable<Result<ai::GroupSyncOutcome>> {
        auto syncing = nodes::sync_openai_group_selection(
            selection_services(app), nodes::FailoverSyncRequest{
                                         .data_dir = std::move(request.data_dir),
                                         .run = request.run,
                                         .profile_id = request.profile_id,
                                         .revision_id = request.revision_id,
                                         .mode_revision = request.mode_revision,
                                         .hold_off_revision = request.hold_off_revision,
                                     });
        Result<nodes::GroupSyncResult> synced = co_await std::move(syncing);
        // A failed synchronisation passes its error on unchanged; a successful one hands over only
        // `outcome`, and the rest of the result is dropped.
        if (!synced) co_return fail(std::move(synced).error());
        co_return synced->outcome;
      },
      .sync_stability = [&app] { sync_stability_with_profile(app); },
  };
}

}  // namespace brimvale::app
