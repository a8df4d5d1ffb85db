/*
 * Turns the login item's status into ordered JSON, with its state as a fixed word.
 */
#include "records/startup_status.h"

#include "util/json_write.h"

namespace brimvale {

std::string_view startup_state_word(StartupState state) {
  // With no default label, compilers can warn when a new enumerator has no word here.
  switch (state) {
    case StartupState::Unknown:
      return "unknown";
    case StartupState::Disabled:
      return "disabled";
    case StartupState::RequiresApproval:
      return "requires_approval";
    case StartupState::Registered:
      return "registered";
    case StartupState::NeedsRepair:
      return "needs_repair";
  }
  // Reached only by a value outside the enumerators, such as one cast from a stray number.
  return "unknown";
}

nlohmann::ordered_json startup_status_to_json_value(const StartupStatus& status) {
  // Starts as null and becomes an object at the first keyed assignment.
  nlohmann::ordered_json record;
  record["launchRequested"] = status.launch_requested;
  record["registered"] = status.registered;
  record["systemAllows"] = status.system_allows;
  record["desiredRunning"] = status.desired_running;
  record["state"] = startup_state_word(status.state);
  record["repairAvailable"] = status.repair_available;
  record["message"] = status.message;
  return record;
}

}  // namespace brimvale
