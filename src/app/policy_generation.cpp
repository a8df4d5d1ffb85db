/*
 * Starts an AI policy generation in two stages: checks that build the request while the
 * configuration lock is held, then the registration of the task and its spawn on the runtime. The
 * two public starts differ only in how they get the lock, one refusing at once and the other
 * awaiting a brief hold. The spawned task gets its folders, probe targets and commit from
 * `policy_generation_services`.
 */
#include "app/policy_generation.h"

#include <optional>
#include <utility>

#include "app/policy_commit_services.h"
#include "app/profile_apply_services.h"
#include "core/runtime.h"
#include "nodes/manual_outbound.h"
#include "storage/settings_store.h"

namespace brimvale::app {

namespace {

// The start's checks, made under `held`, which ends with them: the task runs without the lock and its
// commit takes it again.
Result<ai::PolicyGenerationRequest> checked_request(ConfigurationMutationLease held, Application& app,
                                                    const Uuid& profile_id, bool auto_maintain) {
  (void)held;
  ai::PolicyGenerationRequest request{
      .profile_id = profile_id, .auto_maintain = auto_maintain, .mode_revision = {}, .run_identity = std::nullopt};
  const std::filesystem::path data_dir = TRY(app.data_folder());
  const AppSettings settings = TRY(app.load_settings(data_dir));
  TRY(nodes::ensure_ai_proxy_mode(settings));
  // Taken from the same settings that just passed the mode check, so the request names the mode
  // revision that was checked.
  request.mode_revision = settings.proxy_mode_revision;
  const ProfileRecord record = TRY(app.profile_store().load_profile_record(data_dir, profile_id));
  if (!record.active_revision_id) return fail(AppError::not_found(std::string(ai::kProfileWithoutRevisionText)));
  const PersistentAppState state = TRY(storage::load_persistent_state(app.platform().fs, data_dir));
  // Stays empty unless the profile is the active one: with profile A active, a generation for
  // profile B carries no run identity.
  if (state.active_profile_id == profile_id) request.run_identity = core::core_run_identity(app.core_runtime());
  return request;
}

Result<OpenAiPolicyTask> begin_generation(Application& app, ai::PolicyGenerationRequest request) {
  // Registration comes before the spawn, so a refusal here returns with nothing spawned. It also
  // reads `request.profile_id` before the request is moved into the task.
  OpenAiPolicyTask first = TRY(app.policy_tasks().begin(request.profile_id));
  (void)app.runtime().spawn(ai::run_openai_policy_task(app.policy_tasks(), policy_generation_services(app), std::move(request)));
  return first;
}

}  // namespace

ai::PolicyGenerationServices policy_generation_services(Application& app) {
  return ai::PolicyGenerationServices{
      .runtime = app.runtime(),
      .fs = app.platform().fs,
      .store = app.profile_store(),
      .core = app.core_services(),
      .data_folder = [&app] { return app.data_folder(); },
      .node_rules = failover_node_rules(),
      .targets = app.probe_targets(),
      .clock = system_clock(),
      .commit = [&app](ai::PolicyCommitInput input) {
        // The commit's services are built when the commit runs, not when the generation starts, so
        // its staged change is made from the application as it is then.
        return ai::apply_openai_failover_group(policy_commit_services(app), std::move(input));
      },
  };
}

Result<OpenAiPolicyTask> start_openai_policy_generation(Application& app, const Uuid& profile_id, bool auto_maintain) {
  ConfigurationMutationLease lease = TRY(app.configuration_mutation_guard().try_acquire());
  ai::PolicyGenerationRequest request = TRY(checked_request(std::move(lease), app, profile_id, auto_maintain));
  return begin_generation(app, std::move(request));
}

// `profile_id` is taken by value because the coroutine uses it after a suspension, when a
// reference to the caller's object might no longer be valid.
asio::awaitable<Result<OpenAiPolicyTask>> start_openai_policy_generation_past_brief_hold(Application& app,
                                                                                         Uuid profile_id,
                                                                                         bool auto_maintain) {
  auto acquiring = app.configuration_mutation_guard().acquire_past_brief_hold();
  Result<ConfigurationMutationLease> acquired = co_await std::move(acquiring);
  ConfigurationMutationLease lease = CO_TRY(std::move(acquired));
  ai::PolicyGenerationRequest request = CO_TRY(checked_request(std::move(lease), app, profile_id, auto_maintain));
  co_return begin_generation(app, std::move(request));
}

}  // namespace brimvale::app
