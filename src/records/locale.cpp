#include "records/locale.h"

#include <nlohmann/json.hpp>

namespace brimvale {
namespace {

std::string dump_compact(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

nlohmann::ordered_json locale_status_json(const LocaleStatus& status) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["preference"] = status.preference;
  out["language"] = status.language;
  out["formatLocale"] = status.format_locale;
  out["selectionPending"] = status.selection_pending;
  return out;
}

std::string write_locale_status(const LocaleStatus& status) { return dump_compact(locale_status_json(status)); }

}  // namespace brimvale
