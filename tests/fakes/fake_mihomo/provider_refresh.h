#pragma once
// A running core fetches each http provider again every `interval`, counted from its last fetch (or
// from its cache file's time), and at once when the apply found that cache older than the interval.
// The refreshes of one applied configuration end when another is applied.

#include "config.h"
#include "state.h"

#include <string>
#include <vector>

namespace fake_mihomo {

// Starts the refreshes of the providers an apply just loaded; `state` must already hold that
// configuration. A provider without an interval is never fetched again.
void start_provider_refreshes(CoreState& state, const std::vector<ProviderLoad>& loads, const std::string& home);

}  // namespace fake_mihomo
