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

nlohmann::ordered_json app_lifecycle_status_json(const AppLifecycleStatus& status) {
  nlohmann::ordered_json value;
  value["generation"] = status.generation;
  value["phase"] = status.phase;
  return value;
}

std::string write_app_lifecycle_status(const AppLifecycleStatus& status) {
  return render_compact(app_lifecycle_status_json(status));
}

}  // namespace brimvale
