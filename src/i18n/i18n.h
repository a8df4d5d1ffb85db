#pragma once
// The interface languages: the registry of the 11 supported languages, the choice of language and
// formatting locale from the stored preference, the process-wide locale state, and the translation
// of the few texts the native side shows itself (the tray labels) through the page's catalogs.

#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/preferred_languages.h"
#include "records/locale.h"
#include "i18n/fluent.h"

namespace brimvale::i18n {

// The process-wide state is the record the page reads.
using LocaleState = LocaleStatus;

inline constexpr std::string_view kSystemPreference = "system";
// Every text is written in this language; the catalogs translate from it.
inline constexpr std::string_view kSourceLanguage = "zh-Hans";
// The language of "system" when the operating system names no supported one, and the first fallback
// of a missing translation.
inline constexpr std::string_view kEnglish = "en";

// One row of the registry: the language id and its default formatting locale.
struct Language {
  std::string_view id;
  std::string_view format;
  bool operator==(const Language&) const = default;
};

// The 11 supported languages, in the order the page lists them.
[[nodiscard]] std::span<const Language> language_registry();

// True for exactly "system" or exactly one of the registry ids (case counts, nothing trimmed).
[[nodiscard]] bool is_supported_locale_preference(std::string_view text);

struct LocaleMatch {
  Language language;
  std::string format_locale;
  bool operator==(const LocaleMatch&) const = default;
};

// The supported language a BCP 47 tag (or a tag written with "_") stands for, with the formatting
// locale: the tag's canonical form when it names a region, else the language's default.
[[nodiscard]] std::optional<LocaleMatch> match_supported_locale(std::string_view tag);

// The state for a stored preference; `selection_pending` is false. "system" takes the first of the
// operating system's languages that matches, else English.
[[nodiscard]] LocaleState resolve_locale(std::string_view preference, const platform::PreferredLanguages& system);

// The state for a preference other than "system"; one that matches no language gives Simplified Chinese.
[[nodiscard]] LocaleState resolve_explicit_locale(std::string_view preference);

// The state before the stored settings are read: Simplified Chinese.
[[nodiscard]] LocaleState initial_locale_state();

// Replaces the process-wide state as a whole and returns it.
LocaleState set_locale_state(LocaleState state);

// The process-wide state (the answer of the command `app_locale`).
[[nodiscard]] LocaleStatus app_locale();

// "ui-" and the first 14 hex digits of the SHA-256 of the text without white space at its ends.
[[nodiscard]] std::string message_id(std::string_view text);

// One language's message catalog text.
struct Catalog {
  std::string_view language;
  std::string_view text;
};

// The page's catalogs as the build embedded them, in the order ar, de, en, es, fr, ja, ko, pt-BR, ru,
// zh-Hans, zh-Hant.
[[nodiscard]] std::span<const Catalog> embedded_catalogs();

// Looks Simplified Chinese texts up in a set of catalogs, parsing each catalog once, on first use.
class NativeTranslator {
 public:
  explicit NativeTranslator(std::span<const Catalog> catalogs);

  // The text in `language`, else in English, else as the source catalog has it, else the text as
  // given. A catalog that does not read or holds an id twice is skipped and tried again next time.
  [[nodiscard]] std::string localize(std::string_view text, std::string_view language);

  // A text that holds Chinese, found as the page finds it: a whole message of the source catalog; else
  // the first of its messages with variables whose text it fits (most literal characters first, equal
  // counts in catalog order, each variable taking as few characters as it can), with each value that
  // holds Chinese and is itself a whole message shown in `language` too. Written in `language` as
  // `localize` writes it; any other text is answered as given.
  [[nodiscard]] std::string translate_text(std::string_view text, std::string_view language);

 private:
  struct TextPattern {
    std::string id;
    fluent::Pattern value;
  };

  const fluent::Bundle* bundle_for(std::string_view language);
  // The message in `language`, else in English, else in the source catalog; none where no bundle
  // formats it without errors.
  std::optional<std::string> format_message(std::string_view id, std::string_view language,
                                            const fluent::Arguments& arguments);
  // The source catalog's messages with variables, in the order they are tried.
  const std::vector<TextPattern>& text_patterns();

  std::span<const Catalog> catalogs_;
  // Held for a whole lookup, so two lookups never build the same bundle twice; guards bundles_ and
  // patterns_.
  std::mutex mutex_;
  std::map<std::string, fluent::Bundle, std::less<>> bundles_;
  std::optional<std::vector<TextPattern>> patterns_;
};

// The text in the current language, through the embedded catalogs.
[[nodiscard]] std::string localize_native_text(std::string_view text);

}  // namespace brimvale::i18n
