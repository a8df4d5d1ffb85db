/*
 * Writes the connection-feedback snapshot as JSON and names its phases for logs. The page gets the
 * lower-case words from the header's tables, while logs use the separate name array here, so a new
 * phase needs an entry in both.
 */
#include "records/feedback.h"

#include <array>

#include <nlohmann/json.hpp>

#include "util/json_write.h"

namespace brimvale {
namespace {

// Indexed by the phase's value.
constexpr std::array<std::string_view, 10> kPhaseLogNames = {
    "Idle", "Validating", "Starting", "Applying", "TunInterface", "TunRoute", "TunDns", "TunInternet", "Enabled", "Failed",
};

}  // namespace

// The index is not checked, so the array must follow the enum's order: TunInterface has value 4
// and picks the fifth name.
std::string_view feedback_phase_log_name(FeedbackPhase phase) { return kPhaseLogNames[static_cast<std::size_t>(phase)]; }

nlohmann::ordered_json to_json_value(const ConnectionFeedbackSnapshot& snapshot) {
  nlohmann::ordered_json value;
  value["revision"] = snapshot.revision;
  value["operation"] = snapshot.operation;
  value["phase"] = json::word_of(snapshot.phase);
  value["mode"] = json::word_of(snapshot.mode);
  value["health"] = json::word_of(snapshot.health);
  value["retrying"] = snapshot.retrying;
  value["elapsedMs"] = snapshot.elapsed_ms;
  if (snapshot.issue) {
    value["issue"] = user_message_to_record(*snapshot.issue);
  } else {
    value["issue"] = nullptr;
  }
  value["checks"] = to_json_value(snapshot.checks);
  return value;
}

}  // namespace brimvale
