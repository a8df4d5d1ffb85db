#pragma once
// The outside targets of the network checks moved onto loopback HTTPS servers of a test.

#include <string>

#include "proxy/network_safety.h"

namespace brimvale::testing {

// The three targets in report order (google 204, cloudflare 204, the OpenAI-specific openai 401) at
// https://127.0.0.1 on the given ports, the client trusting only the authority in `ca_file`.
void point_probes_at_loopback(proxy::ProbeClientSettings& probes, int google, int cloudflare, int openai,
                              const std::string& ca_file);

}  // namespace brimvale::testing
