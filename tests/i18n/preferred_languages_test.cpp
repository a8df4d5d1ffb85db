/*
 * Checks how POSIX locale settings become an ordered list of language tags. A single name is
 * converted first, then the environment variables are combined by their precedence, and last the
 * list is passed to resolve_locale to show that both parts fit together. The environment is a map
 * given to the reader as a function, so the variables of the real process play no part.
 */
#include "platform/preferred_languages.h"

#include <gtest/gtest.h>

#include <map>

#include "i18n/i18n.h"
#include "support/fake_preferred_languages.h"

namespace brimvale::platform {
namespace {

using Environment = std::map<std::string, std::string>;

// The lambda keeps its own copy of the map, so the returned object stays usable after a temporary
// argument is gone. A missing name gives nullopt, which differs from a variable set to an empty
// text.
EnvironmentPreferredLanguages reading(const Environment& environment) {
  return EnvironmentPreferredLanguages([environment](const char* name) -> std::optional<std::string> {
    const auto found = environment.find(name);
    if (found == environment.end()) return std::nullopt;
    return found->second;
  });
}

// Encoding and modifier are cut and the underscore becomes a hyphen: "fil_PH.UTF-8@euro" gives
// fil-PH. "C" and "POSIX" name no language, so they give no tag, with or without an encoding.
TEST(PosixLocaleName, BecomesABcp47Tag) {
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"fil_PH.UTF-8@euro", "fil-PH"},
      {"de_AT", "de-AT"},
      {"zh_TW.Big5", "zh-TW"},
      {"sr_RS@latin", "sr-RS"},
      {"en", "en"},
      {"pt-BR", "pt-BR"},
      {"C", std::nullopt},
      {"C.UTF-8", std::nullopt},
      {"POSIX", std::nullopt},
      {"", std::nullopt},
      {".UTF-8", std::nullopt},
  };
  for (const auto& [name, tag] : cases) EXPECT_EQ(posix_locale_to_bcp47(name), tag) << name;
}

struct EnvironmentCase {
  Environment environment;
  std::vector<std::string> expected;
};

TEST(EnvironmentPreferredLanguages, ListsLanguageThenTheMessagesLocale) {
  // LANGUAGE comes first, with empty parts skipped, and one messages locale follows: the first
  // non-empty one of LC_ALL, LC_MESSAGES and LANG. So "fr::ja_JP" with LANG "de_DE.UTF-8" gives
  // fr, ja-JP, de-DE.
  const EnvironmentCase cases[] = {
      {{{"LANGUAGE", "fil_PH:de_AT"}}, {"fil-PH", "de-AT"}},
      {{{"LANGUAGE", "fr::ja_JP"}, {"LANG", "de_DE.UTF-8"}}, {"fr", "ja-JP", "de-DE"}},
      {{{"LANGUAGE", ""}, {"LANG", "ko_KR.UTF-8"}}, {"ko-KR"}},
      {{{"LC_ALL", "ru_RU.UTF-8"}, {"LC_MESSAGES", "ja_JP.UTF-8"}, {"LANG", "de_DE.UTF-8"}}, {"ru-RU"}},
      {{{"LC_MESSAGES", "ja_JP.UTF-8"}, {"LANG", "de_DE.UTF-8"}}, {"ja-JP"}},
      {{{"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANG", "es_ES.UTF-8"}}, {"es-ES"}},
      // A set LC_ALL of "C" decides the messages locale: LANG is not read past it.
      {{{"LC_ALL", "C.UTF-8"}, {"LANG", "de_DE.UTF-8"}}, {}},
      {{{"LANG", "C"}}, {}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    const auto languages = reading(c.environment).preferred_ui_languages();
    // An empty list is still a success, and the ASSERT protects the read through the result below.
    ASSERT_TRUE(languages.has_value());
    EXPECT_EQ(*languages, c.expected) << ::testing::PrintToString(c.environment);
  }
}

TEST(EnvironmentPreferredLanguages, SystemPreferenceSkipsUnsupportedLanguages) {
  // The list is fil-PH, de-AT, en-US. The first has no registry row, so German is taken with its
  // Austrian format locale, and English is not reached.
  const auto system = reading({{"LANGUAGE", "fil_PH:de_AT"}, {"LANG", "en_US.UTF-8"}});
  EXPECT_EQ(i18n::resolve_locale("system", system), (i18n::LocaleState{"system", "de", "de-AT", false}));
}

}  // namespace
}  // namespace brimvale::platform
