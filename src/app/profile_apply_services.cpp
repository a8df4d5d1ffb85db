/*
 * Assembles the profile services and adds the failover group's node rules to the staged change
 * that the apply transaction works with.
 */
#include "app/profile_apply_services.h"

#include "ai/openai_cost.h"
#include "app/staged_changes.h"
#include "nodes/node_metadata.h"

namespace brimvale::app {

profiles::FailoverNodeRules failover_node_rules() {
  return profiles::FailoverNodeRules{.is_supported_region_node = &nodes::is_supported_region_node,
                                     .resolve_node_costs = &ai::resolve_node_costs};
}

profiles::ProfileServices profile_services_of(Application& app) { return app.profile_services(); }

profiles::ProfileApplyServices profile_apply_services(Application& app) {
  routing::StagedChangeServices staged = staged_change_services(app);
  // `staged_change_services` has its rules replaced here, before the move below; the policy commit
  // takes its staged change from this function and so works with the same rules.
  staged.node_rules = failover_node_rules();
  return profiles::ProfileApplyServices{
      .staged = std::move(staged),
      .profiles = profile_services_of(app),
      .mutation_guard = app.configuration_mutation_guard(),
  };
}

}  // namespace brimvale::app
