#pragma once
// The locale record that `app_locale` and `set_app_locale` return to the page.

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace brimvale {

struct LocaleStatus {
  std::string preference;     // "system" or a language id of the registry
  std::string language;       // the language id in force
  std::string format_locale;  // the BCP 47 tag the page formats dates and numbers with
  bool selection_pending = false;  // the first-start language choice is still open

  bool operator==(const LocaleStatus&) const = default;
};

// The record as a JSON object: `preference`, `language`, `formatLocale`, `selectionPending`.
[[nodiscard]] nlohmann::ordered_json to_json_value(const LocaleStatus& status);


}  // namespace brimvale
