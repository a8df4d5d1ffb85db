#pragma once
// The commit of a generated AI policy wired to the application: its staged change with the failover
// group's node rules, its configuration-change lock, the core's run identity and the failover group's
// synchronisation. The generation task adds its own cancellation check when it calls the commit.

#include "ai/policy_commit.h"
#include "app/application.h"

namespace brimvale::app {

// Refers to `app`, which must outlive it.
[[nodiscard]] ai::PolicyCommitServices policy_commit_services(Application& app);

}  // namespace brimvale::app
