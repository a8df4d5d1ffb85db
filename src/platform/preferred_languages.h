#pragma once
// The operating system's list of the current user's preferred user-interface languages.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace brimvale::platform {

class PreferredLanguages {
 public:
  virtual ~PreferredLanguages() = default;

  // BCP 47 tags, most preferred first; empty when the user named none.
  [[nodiscard]] virtual Result<std::vector<std::string>> preferred_ui_languages() const = 0;
};

// The POSIX locale variables as gettext reads them: each entry of the colon list `LANGUAGE`, then the
// messages locale, which is the first non-empty one of `LC_ALL`, `LC_MESSAGES` and `LANG`.
class EnvironmentPreferredLanguages final : public PreferredLanguages {
 public:
  // Looks a variable up; none when it is not set.
  using Lookup = std::function<std::optional<std::string>(const char* name)>;

  EnvironmentPreferredLanguages();  // the process environment
  explicit EnvironmentPreferredLanguages(Lookup lookup);

  [[nodiscard]] Result<std::vector<std::string>> preferred_ui_languages() const override;

 private:
  Lookup lookup_;
};

// The BCP 47 tag of a POSIX locale name: "fil_PH.UTF-8@euro" gives "fil-PH". Code set and modifier
// are dropped; "C", "POSIX" (with any code set) and an empty name give none, as they name no language.
[[nodiscard]] std::optional<std::string> posix_locale_to_bcp47(std::string_view name);

}  // namespace brimvale::platform
