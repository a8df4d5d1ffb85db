/*
 * Writes the TUN helper status as a JSON object in the order of the assignments; the state goes
 * out as its word from `Words<TunHelperState>`, so a new enumerator needs a row there too.
 */
#include "records/tun.h"

#include "records/enums.h"
#include "util/json_write.h"

namespace brimvale {

nlohmann::ordered_json to_json_value(const TunHelperStatus& status) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["supported"] = status.supported;
  out["state"] = json::word_of(status.state);
  out["message"] = status.message;
  out["protocolVersion"] = status.protocol_version;
  out["helperVersion"] = status.helper_version;
  out["runtimeRunning"] = status.runtime_running;
  out["runtimePid"] = status.runtime_pid;
  out["runtimeVersion"] = status.runtime_version;
  out["lastError"] = status.last_error;
  return out;
}

}  // namespace brimvale
