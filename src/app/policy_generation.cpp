#include "app/policy_generation.h"

#include <optional>
#include <utility>

#include "app/policy_commit_services.h"
#include "app/profile_apply_services.h"
#include "core/runtime.h"
#include "nodes/manual_outbound.h"
#include "storage/settings_store.h"

namespace brimvale::app {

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
        return ai::apply_openai_failover_group(policy_commit_services(app), std::move(input));
      },
  };
}

Result<OpenAiPolicyTask> start_openai_policy_generation(Application& app, const Uuid& profile_id, bool auto_maintain) {
  ai::PolicyGenerationRequest request{
      .profile_id = profile_id, .auto_maintain = auto_maintain, .mode_revision = {}, .run_identity = std::nullopt};
  {
    // For the checks only: the task runs without the lock and its commit takes it again.
    const ConfigurationMutationLease lease = TRY(app.configuration_mutation_guard().try_acquire());
    const std::filesystem::path data_dir = TRY(app.data_folder());
    const AppSettings settings = TRY(app.load_settings(data_dir));
    TRY(nodes::ensure_ai_proxy_mode(settings));
    request.mode_revision = settings.proxy_mode_revision;
    const ProfileRecord record = TRY(app.profile_store().load_profile_record(data_dir, profile_id));
    if (!record.active_revision_id) return fail(AppError::not_found(std::string(ai::kProfileWithoutRevisionText)));
    const PersistentAppState state = TRY(storage::load_persistent_state(app.platform().fs, data_dir));
    if (state.active_profile_id == profile_id) request.run_identity = core::core_run_identity(app.core_runtime());
  }
  OpenAiPolicyTask first = TRY(app.policy_tasks().begin(profile_id));
  (void)app.runtime().spawn(ai::run_openai_policy_task(app.policy_tasks(), policy_generation_services(app), std::move(request)));
  return first;
}

}  // namespace brimvale::app
