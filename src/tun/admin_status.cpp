/*
 * Turns one reading of the process's elevation into the helper status record, and names helper
 * states for the log. The mapping is kept apart from the system call, so it can be run on any
 * reading.
 */
#include "tun/admin_status.h"

#include <string>

namespace brimvale::tun {

TunHelperStatus admin_status_from(const platform::ElevationReading& reading) {
  TunHelperStatus status;
  status.supported = true;
  status.protocol_version = 0;
  // Tested first, so `elevated` is looked at only when the reading succeeded. This is also the one
  // branch that sets `last_error`.
  if (reading.failed) {
    status.state = TunHelperState::Unreachable;
    status.message = std::string(kAdminUnreadablePrefix) + reading.error;
    status.last_error = status.message;
  } else if (reading.elevated) {
    status.state = TunHelperState::Ready;
    status.message = std::string(kAdminReadyText);
  } else {
    status.state = TunHelperState::RequiresApproval;
    status.message = std::string(kAdminSessionText);
  }
  return status;
}

TunHelperStatus windows_tun_admin_status() { return admin_status_from(platform::read_process_elevation()); }

std::string_view tun_helper_state_log_name(TunHelperState state) {
  switch (state) {
    case TunHelperState::Unsupported: return "Unsupported";
    case TunHelperState::NotInstalled: return "NotInstalled";
    case TunHelperState::RequiresApproval: return "RequiresApproval";
    case TunHelperState::Checking: return "Checking";
    case TunHelperState::Ready: return "Ready";
    case TunHelperState::Outdated: return "Outdated";
    case TunHelperState::Unreachable: return "Unreachable";
    case TunHelperState::NeedsRepair: return "NeedsRepair";
    case TunHelperState::InvalidInstallation: return "InvalidInstallation";
  }
  // Reached by a value outside the listed states. The switch has no default label, so compilers
  // that check enum switches can report a state added without a name.
  return "Unsupported";
}

}  // namespace brimvale::tun
