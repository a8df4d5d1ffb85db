#include "app/policy_commit_services.h"

#include "app/profile_apply_services.h"
#include "core/runtime.h"

namespace brimvale::app {

ai::PolicyCommitServices policy_commit_services(Application& app) {
  return ai::PolicyCommitServices{
      .staged = profile_apply_services(app).staged,
      .mutation_guard = app.configuration_mutation_guard(),
      .current_run = [&app] { return core::core_run_identity(app.core_runtime()); },
  };
}

}  // namespace brimvale::app
