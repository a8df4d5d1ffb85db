/*
 * Recognises the probe command line and writes one JSON line of program identity to a descriptor.
 * The outcome keeps a failed write apart from a command line that was no probe.
 */
#include "update/update_probe.h"

#include <nlohmann/json.hpp>

#include "platform/fd_write.h"
#include "platform/platform_words.h"
#include "util/app_identity.h"
#include "util/json_write.h"

namespace brimvale::update {

bool is_update_probe(std::span<const std::string_view> command_line) {
  return command_line.size() == 2 && command_line[1] == kUpdateProbeSwitch;
}

std::string update_probe_line() {
  nlohmann::ordered_json answer;
  answer["arch"] = platform::kTargetArch;
  answer["identifier"] = kAppIdentifier;
  answer["os"] = platform::kTargetOs;
  // ordered_json keeps insertion order, so a new key must be inserted at its sorted place.
  answer["version"] = kAppVersion;
  return to_compact_json(answer) + "\n";
}

ProbeOutcome handle_update_probe(std::span<const std::string_view> command_line, int out) {
  if (!is_update_probe(command_line)) return ProbeOutcome::NotAsked;
  return platform::write_all(out, update_probe_line()) ? ProbeOutcome::Answered
                                                          : ProbeOutcome::OutputFailed;
}

}  // namespace brimvale::update
