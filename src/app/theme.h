#pragma once
// The theme words of the settings and the native window theme each one gives. The page draws its own
// colours for every word; the windows only know light, dark or the system's choice.

#include <string_view>

#include "app/shell.h"
#include "util/result.h"

namespace brimvale::app {

inline constexpr std::string_view kInvalidThemeText = "无效主题";

// "light", "dark", "purple" (a dark page theme) or "system", compared exactly; else InvalidInput
// kInvalidThemeText.
[[nodiscard]] Result<Theme> parse_app_theme(std::string_view word);

// Sets the word's native theme on every window; an invalid word changes nothing and is returned.
[[nodiscard]] Result<void> apply_theme_setting(Shell& shell, std::string_view word);

}  // namespace brimvale::app
