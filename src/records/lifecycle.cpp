/*
 * Splits a packed lifecycle word into its generation and phase, turns the phase into text, and
 * writes the pair as a JSON object.
 */
#include "records/lifecycle.h"

#include <nlohmann/json.hpp>

#include "util/lifecycle_word.h"

namespace brimvale {

AppLifecycleStatus app_lifecycle_status(std::uint64_t word) {
  return {lifecycle::generation_of(word), std::string(lifecycle::phase_word(lifecycle::phase_of(word)))};
}

nlohmann::ordered_json to_json_value(const AppLifecycleStatus& status) {
  nlohmann::ordered_json value;
  value["generation"] = status.generation;
  value["phase"] = status.phase;
  return value;
}

}  // namespace brimvale
