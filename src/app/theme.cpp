/*
 * Turns a settings theme word into a native window theme through one fixed table and hands it to
 * the shell.
 */
#include "app/theme.h"

#include <array>
#include <utility>

namespace brimvale::app {

namespace {

constexpr std::array<std::pair<std::string_view, Theme>, 4> kThemeWords = {{
    {"light", Theme::Light},
    {"dark", Theme::Dark},
    {"purple", Theme::Dark},
    {"system", Theme::System},
}};

}  // namespace

Result<Theme> parse_app_theme(std::string_view word) {
  for (const auto& [known, theme] : kThemeWords) {
    // No trimming or case folding happens, so "Dark" falls through to the error below.
    if (word == known) return theme;
  }
  return fail(AppError::invalid_input(std::string(kInvalidThemeText)));
}

Result<void> apply_theme_setting(Shell& shell, std::string_view word) {
  const Theme theme = TRY(parse_app_theme(word));
  shell.set_theme(theme);
  return {};
}

}  // namespace brimvale::app
