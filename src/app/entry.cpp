#include "app/entry.h"

#include <unistd.h>

#include "update/update_probe.h"

namespace brimvale::app {

std::vector<std::string_view> command_line_of(int argc, char* const* argv) {
  return {argv, argv + argc};
}

std::optional<int> triage_command_line(std::span<const std::string_view> command_line) {
  // The probe comes first: an installer asking it must never start a second application.
  switch (update::handle_update_probe(command_line, STDOUT_FILENO)) {
    case update::ProbeOutcome::Answered:
      return kExitNormal;
    case update::ProbeOutcome::OutputFailed:
      return kExitFatal;
    case update::ProbeOutcome::NotAsked:
      break;
  }
  return std::nullopt;
}

}  // namespace brimvale::app
