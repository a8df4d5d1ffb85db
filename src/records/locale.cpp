/*
 * Turns the locale status into the JSON object the page reads, with the keys in the order they are
 * assigned.
 */
#include "records/locale.h"

#include <nlohmann/json.hpp>

namespace brimvale {
nlohmann::ordered_json to_json_value(const LocaleStatus& status) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["preference"] = status.preference;
  out["language"] = status.language;
  out["formatLocale"] = status.format_locale;
  out["selectionPending"] = status.selection_pending;
  return out;
}

}  // namespace brimvale
