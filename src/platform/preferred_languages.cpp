/*
 * Builds the language list from locale variables: a lookup function supplies each variable's text,
 * each name found is converted to a tag, and names that convert to nothing are left out, so the
 * list may be empty but repeats are kept.
 */
#include "platform/preferred_languages.h"

#include <cstdlib>
#include <utility>

namespace brimvale::platform {
namespace {

// In the order gettext gives them precedence for the messages category.
constexpr const char* kMessagesLocaleVariables[] = {"LC_ALL", "LC_MESSAGES", "LANG"};

std::optional<std::string> process_variable(const char* name) {
  const char* value = std::getenv(name);
  // Building a std::string from a null pointer is undefined.
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void add_tag(std::vector<std::string>& tags, std::string_view posix_name) {
  if (auto tag = posix_locale_to_bcp47(posix_name)) tags.push_back(std::move(*tag));
}

}  // namespace

EnvironmentPreferredLanguages::EnvironmentPreferredLanguages() : lookup_(process_variable) {}

EnvironmentPreferredLanguages::EnvironmentPreferredLanguages(Lookup lookup) : lookup_(std::move(lookup)) {}

Result<std::vector<std::string>> EnvironmentPreferredLanguages::preferred_ui_languages() const {
  std::vector<std::string> tags;
  if (const auto list = lookup_("LANGUAGE")) {
    std::string_view rest = *list;
    while (!rest.empty()) {
      const std::size_t colon = rest.find(':');
      // With no colon left, substr takes the whole rest; the empty entry in "de::fr" adds no tag.
      add_tag(tags, rest.substr(0, colon));
      rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    }
  }
  for (const char* variable : kMessagesLocaleVariables) {
    const auto value = lookup_(variable);
    if (!value || value->empty()) continue;
    add_tag(tags, *value);
    // Ends the search even when no tag was added: LC_ALL=C hides LANG=de_DE.
    break;
  }
  return tags;
}

std::optional<std::string> posix_locale_to_bcp47(std::string_view name) {
  name = name.substr(0, name.find('@'));
  name = name.substr(0, name.find('.'));
  // Compared after the cuts, so "C.UTF-8" is caught as "C".
  if (name.empty() || name == "C" || name == "POSIX") return std::nullopt;
  std::string tag(name);
  for (char& c : tag) {
    if (c == '_') c = '-';
  }
  return tag;
}

}  // namespace brimvale::platform
