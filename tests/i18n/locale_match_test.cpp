/*
 * Checks through tables of cases how a language tag or a stored preference becomes a language id
 * plus a format locale. The checks climb in steps: first the language registry, then the filter
 * for preferences, then the matching of one tag, and last resolve_locale, which joins a preference
 * with the system's list of languages. That list comes from a fake, so the results do not depend
 * on the settings of the machine. The cases share no state and need no order.
 */
#include <gtest/gtest.h>

#include "i18n/i18n.h"
#include "support/fake_preferred_languages.h"

namespace brimvale::i18n {
namespace {

using testing::FakePreferredLanguages;

// Both vectors are compared element by element, so a row that moves fails the test just as a
// changed format locale does.
TEST(LanguageRegistry, HoldsElevenLanguagesInPageOrderWithTheirFormats) {
  const std::vector<Language> expected = {
      {"zh-Hans", "zh-CN"}, {"zh-Hant", "zh-TW"}, {"en", "en"},       {"ja", "ja-JP"},
      {"ko", "ko-KR"},      {"de", "de-DE"},      {"fr", "fr-FR"},    {"es", "es"},
      {"pt-BR", "pt-BR"},   {"ru", "ru-RU"},      {"ar", "ar"},
  };
  const auto registry = language_registry();
  EXPECT_EQ(std::vector<Language>(registry.begin(), registry.end()), expected);
}

// The match is exact: "pt-BR" passes while "pt-br", "pt" and " en" do not, so case is not folded,
// blanks are not trimmed and a bare language does not stand for its regional id.
TEST(LocalePreference, AcceptsOnlySystemAndExactRegistryIds) {
  const std::pair<std::string_view, bool> cases[] = {
      {"system", true}, {"pt-BR", true}, {"zh-Hant", true}, {"ar", true},
      {"pt-br", false}, {"zh-CN", false}, {" en", false}, {"en ", false}, {"EN", false},
      {"pt", false},    {"System", false}, {"", false},
  };
  for (const auto& [text, accepted] : cases) EXPECT_EQ(is_supported_locale_preference(text), accepted) << text;
}

struct MatchCase {
  std::string_view tag;
  std::optional<std::pair<std::string_view, std::string_view>> expected;  // language id, format locale
};

// A tag that adds nothing to the language takes the format locale of its registry row, so "de"
// gives de-DE. A tag with a region keeps it, with case and separators put right: "DE-at" gives
// de-AT and "zh_TW" gives zh-TW.
TEST(MatchSupportedLocale, MapsTagsToLanguagesAndFormatLocales) {
  const MatchCase cases[] = {
      {"en-GB", {{"en", "en-GB"}}},
      {"EN", {{"en", "en"}}},
      {"zh_TW", {{"zh-Hant", "zh-TW"}}},
      {"zh-Hant", {{"zh-Hant", "zh-TW"}}},
      {"zh-CN", {{"zh-Hans", "zh-CN"}}},
      {"zh-Hans-SG", {{"zh-Hans", "zh-Hans-SG"}}},
      {"zh-HK", {{"zh-Hant", "zh-HK"}}},
      {"zh-MO", {{"zh-Hant", "zh-MO"}}},
      {"zh-Hans-HK", {{"zh-Hans", "zh-Hans-HK"}}},  // a named script beats the region
      {"zh", {{"zh-Hans", "zh-CN"}}},
      {"pt-PT", {{"pt-BR", "pt-PT"}}},
      {"pt", {{"pt-BR", "pt-BR"}}},
      {"es-419", {{"es", "es-419"}}},
      {"de", {{"de", "de-DE"}}},
      {"de-AT", {{"de", "de-AT"}}},
      {"DE-at", {{"de", "de-AT"}}},
      {"sr-latn-rs", std::nullopt},
      {"en-latn-us", {{"en", "en-Latn-US"}}},
      {"de-CH-1996", {{"de", "de-CH-1996"}}},  // variants stay in the format locale
      {"ar-EG", {{"ar", "ar-EG"}}},
      {"nl-NL", std::nullopt},
      {"fil-PH", std::nullopt},
      {"zh-Latn", std::nullopt},
      {"", std::nullopt},
      {"en-", std::nullopt},
      {"-en", std::nullopt},
      {"en--US", std::nullopt},
      {"e", std::nullopt},
      {"english", std::nullopt},  // seven letters parse as a language, but no registry row
      {"en-US-u-ca-gregory", std::nullopt},  // extensions are no part of a language identifier
      {"de_DE.UTF-8", std::nullopt},
      {"C", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto match = match_supported_locale(c.tag);
    // The id in the failure message is read only when the check fails, which is just when a match
    // exists. The continue keeps a case without an expectation away from the reads below.
    if (!c.expected) {
      EXPECT_FALSE(match.has_value()) << c.tag << " gave " << match->language.id;
      continue;
    }
    // This must be an ASSERT: the next two lines read through the match, which an empty one does
    // not allow.
    ASSERT_TRUE(match.has_value()) << c.tag;
    EXPECT_EQ(match->language.id, c.expected->first) << c.tag;
    EXPECT_EQ(match->format_locale, c.expected->second) << c.tag;
  }
}

struct ResolveCase {
  std::string_view preference;
  Result<std::vector<std::string>> system;
  LocaleState expected;
};

TEST(ResolveLocale, FollowsTheSystemListOrFallsBackAsTheRulesSay) {
  const std::vector<std::string> none;
  // An unknown or failed system list ends in English, while an unknown explicit preference ends in
  // Simplified Chinese. An explicit preference wins over the system: "fr" stays French beside a
  // list of "de-AT". Tags that are no registry id still resolve here, as "en-GB" does to en with
  // its own format locale.
  const ResolveCase cases[] = {
      {"system", std::vector<std::string>{"fil-PH", "de-AT"}, {"system", "de", "de-AT", false}},
      {"system", std::vector<std::string>{"zh-HK", "en-US"}, {"system", "zh-Hant", "zh-HK", false}},
      {"system", std::vector<std::string>{"nl-NL"}, {"system", "en", "en", false}},
      {"system", none, {"system", "en", "en", false}},
      {"system", fail(AppError::platform("no list")), {"system", "en", "en", false}},
      {"system", std::vector<std::string>{"ja"}, {"system", "ja", "ja-JP", false}},
      {"fr", std::vector<std::string>{"de-AT"}, {"fr", "fr", "fr-FR", false}},
      {"zh-CN", none, {"zh-Hans", "zh-Hans", "zh-CN", false}},
      {"xx", none, {"zh-Hans", "zh-Hans", "zh-CN", false}},
      {"", none, {"zh-Hans", "zh-Hans", "zh-CN", false}},
      {"SYSTEM", std::vector<std::string>{"de-AT"}, {"zh-Hans", "zh-Hans", "zh-CN", false}},
      {"en-GB", none, {"en", "en", "en-GB", false}},
      {"ar", none, {"ar", "ar", "ar", false}},
  };
  for (const auto& c : cases) {
    const FakePreferredLanguages system(c.system);
    EXPECT_EQ(resolve_locale(c.preference, system), c.expected) << c.preference;
  }
}

TEST(ResolveLocale, InitialStateIsSimplifiedChinese) {
  EXPECT_EQ(initial_locale_state(), (LocaleState{"zh-Hans", "zh-Hans", "zh-CN", false}));
}

}  // namespace
}  // namespace brimvale::i18n
