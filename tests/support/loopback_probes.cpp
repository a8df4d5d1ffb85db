/*
 * Replaces the whole list of probe targets with three loopback URLs, so none of the earlier
 * targets remains, and sets the authority file the client is to use.
 */
#include "support/loopback_probes.h"

#include <fmt/format.h>

namespace brimvale::testing {

void point_probes_at_loopback(proxy::ProbeClientSettings& probes, int google, int cloudflare, int openai,
                              const std::string& ca_file) {
  probes.targets = {{"google", fmt::format("https://127.0.0.1:{}/generate_204", google), 204, false},
                    {"cloudflare", fmt::format("https://127.0.0.1:{}/", cloudflare), 204, false},
                    {"openai", fmt::format("https://127.0.0.1:{}/v1/models", openai), 401, true}};
  probes.ca_file = ca_file;
}

}  // namespace brimvale::testing
