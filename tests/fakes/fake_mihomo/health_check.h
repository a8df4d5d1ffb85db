#pragma once
// The core's own health checks: after every load, and every `interval` after it, each URLTest,
// Fallback and LoadBalance group tests its members with its own URL, time-out and expected status, so
// history, alive and the groups' choices change without any client request. A lazy group is tested
// again only when it carried a connection since its last check. The control key "healthChecks":
// false stops them.

#include "state.h"

namespace fake_mihomo {

// Starts the checks of the configuration loaded now; they end by themselves once another is loaded.
void start_health_checks(CoreState& state);

}  // namespace fake_mihomo
