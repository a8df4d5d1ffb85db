#pragma once
// The profile service and its apply transaction, wired to the application's own objects: the user
// folders, the profile store, the staged change and the configuration-change lock.

#include "app/application.h"
#include "config/effective.h"
#include "profiles/profile_apply.h"
#include "profiles/profile_service.h"

namespace brimvale::app {

// The region rule of the application's failover group. No cost resolver exists yet, so a build that
// needs the group refuses it rather than leaving it out.
[[nodiscard]] profiles::FailoverNodeRules failover_node_rules();

// Both refer to `app`, which must outlive them.
[[nodiscard]] profiles::ProfileServices profile_services_of(Application& app);
[[nodiscard]] profiles::ProfileApplyServices profile_apply_services(Application& app);

}  // namespace brimvale::app
