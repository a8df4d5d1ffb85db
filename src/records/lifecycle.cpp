#include "records/lifecycle.h"

#include <nlohmann/json.hpp>

#include "util/lifecycle_word.h"

namespace brimvale {

namespace {

// The one place this record is rendered, so the shared writer can take over without touching callers.
std::string render_compact(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

AppLifecycleStatus app_lifecycle_status(std::uint64_t word) {
  return {lifecycle::generation_of(word), std::string(lifecycle::phase_word(lifecycle::phase_of(word)))};
}

std::string to_json(const AppLifecycleStatus& status) {
  nlohmann::ordered_json value;
  value["generation"] = status.generation;
  value["phase"] = status.phase;
  return render_compact(value);
}

}  // namespace brimvale
