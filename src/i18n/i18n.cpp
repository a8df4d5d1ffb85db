/*
 * Decides which language the program shows and translates native text into it. A language tag is
 * split into subtags, reduced to a registry language and turned into a locale state, of which the
 * process keeps one copy behind a reader-writer lock. The translator finds a text by an id hashed
 * from the text itself and tries the wanted language, then English, then the source language. Text
 * with values already filled in is matched against the source catalog's patterns to get the values
 * back. Bundles and patterns are built at first use and cached, with the translator's lock held.
 */
#include "i18n/i18n.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <utility>
#include <variant>
#include <vector>

#include <unicode/uscript.h>
#include <unicode/utf8.h>

#include "util/sha256.h"
#include "util/utf8.h"

namespace brimvale::i18n {
namespace {

// Each row pairs an id, compared exactly, with the format locale used when a tag names no region.
// The languages used as fallbacks must keep their rows, because registry_row dereferences the
// result without a test.
constexpr std::array<Language, 11> kRegistry = {{
    {"zh-Hans", "zh-CN"},
    {"zh-Hant", "zh-TW"},
    {"en", "en"},
    {"ja", "ja-JP"},
    {"ko", "ko-KR"},
    {"de", "de-DE"},
    {"fr", "fr-FR"},
    {"es", "es"},
    {"pt-BR", "pt-BR"},
    {"ru", "ru-RU"},
    {"ar", "ar"},
}};

constexpr std::string_view kTraditionalChinese = "zh-Hant";
constexpr std::string_view kPortuguese = "pt-BR";
// Chinese written in these regions is Traditional unless the tag names a script.
constexpr std::string_view kTraditionalChineseRegions[] = {"TW", "HK", "MO"};
// Part of how ids are formed: with another length or prefix, ids computed from a text no longer
// match those in the catalogs.
constexpr std::size_t kMessageIdHexDigits = 14;
constexpr std::string_view kMessageIdPrefix = "ui-";

const Language* find_language(std::string_view id) {
  const auto found = std::find_if(kRegistry.begin(), kRegistry.end(), [&](const Language& l) { return l.id == id; });
  return found == kRegistry.end() ? nullptr : &*found;
}

// The registry rows every fallback relies on.
const Language& registry_row(std::string_view id) { return *find_language(id); }

// True for an empty string, so the subtag tests below rely on their length checks to refuse one.
// The cast matters because the character tests are undefined for negative values.
bool all_of_chars(std::string_view s, int (*test)(int)) {
  return std::all_of(s.begin(), s.end(), [test](char c) { return test(static_cast<unsigned char>(c)) != 0; });
}
bool is_alpha(std::string_view s) { return all_of_chars(s, std::isalpha); }
bool is_digits(std::string_view s) { return all_of_chars(s, std::isdigit); }
bool is_alphanumeric(std::string_view s) { return all_of_chars(s, std::isalnum); }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}
// Gives script subtags the one spelling candidate_language compares with: "HANT" and "hant" both
// become "Hant".
std::string title(std::string_view s) {
  std::string out = lower(s);
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

// A BCP 47 language identifier: language, optional script and region, variants; no extensions.
struct LanguageIdentifier {
  std::string language;
  std::string script;
  std::string region;
  std::vector<std::string> variants;

  // An empty script or region leaves no stray dash: "zh" with only the region "TW" gives "zh-TW".
  [[nodiscard]] std::string canonical() const {
    std::string out = language;
    for (const std::string* part : {&script, &region}) {
      if (!part->empty()) out += "-" + *part;
    }
    for (const auto& variant : variants) out += "-" + variant;
    return out;
  }
};

// Four letters are left out because that is the length of a script: "Hant" alone is not a
// language.
bool is_language_subtag(std::string_view s) {
  return is_alpha(s) && ((s.size() >= 2 && s.size() <= 3) || (s.size() >= 5 && s.size() <= 8));
}
bool is_script_subtag(std::string_view s) { return s.size() == 4 && is_alpha(s); }
bool is_region_subtag(std::string_view s) {
  return (s.size() == 2 && is_alpha(s)) || (s.size() == 3 && is_digits(s));
}
// A four-character variant must open with a digit, so "1996" passes and "abcd" does not.
bool is_variant_subtag(std::string_view s) {
  if (!is_alphanumeric(s)) return false;
  return (s.size() >= 5 && s.size() <= 8) ||
         (s.size() == 4 && std::isdigit(static_cast<unsigned char>(s[0])) != 0);
}

// The result has at least one entry, even for an empty tag, and parse_language_identifier relies
// on that. Empty subtags are kept, so "en--US" is refused later instead of being read as "en-US".
// The views point into `tag`.
std::vector<std::string_view> split_subtags(std::string_view tag) {
  std::vector<std::string_view> subtags;
  while (true) {
    const std::size_t dash = tag.find('-');
    subtags.push_back(tag.substr(0, dash));
    if (dash == std::string_view::npos) return subtags;
    tag.remove_prefix(dash + 1);
  }
}

std::optional<LanguageIdentifier> parse_language_identifier(std::string_view tag) {
  const auto subtags = split_subtags(tag);
  auto next = subtags.begin();
  if (!is_language_subtag(*next)) return std::nullopt;
  LanguageIdentifier id;
  id.language = lower(*next++);
  if (next != subtags.end() && is_script_subtag(*next)) id.script = title(*next++);
  if (next != subtags.end() && is_region_subtag(*next)) id.region = upper(*next++);
  // Whatever follows the region must be a variant. An extension such as "-u-" fails the length
  // test, and the whole tag is refused instead of being cut short.
  for (; next != subtags.end(); ++next) {
    if (!is_variant_subtag(*next)) return std::nullopt;
    id.variants.push_back(lower(*next));
  }
  return id;
}

// The registry id a parsed tag stands for, before it is checked against the registry.
std::optional<std::string> candidate_language(const LanguageIdentifier& id) {
  if (id.language == "zh") {
    // A script outweighs the region: "zh-Hans-HK" is Simplified although HK alone would mean
    // Traditional. Any other script matches no catalog language.
    if (id.script == "Hant") return std::string(kTraditionalChinese);
    if (id.script == "Hans") return std::string(kSourceLanguage);
    if (!id.script.empty()) return std::nullopt;
    const bool traditional = std::find(std::begin(kTraditionalChineseRegions), std::end(kTraditionalChineseRegions),
                                       id.region) != std::end(kTraditionalChineseRegions);
    return std::string(traditional ? kTraditionalChinese : kSourceLanguage);
  }
  // Portuguese of any region maps to the one Portuguese row; "pt-PT" still keeps its own region
  // for formatting.
  if (id.language == "pt") return std::string(kPortuguese);
  return id.language;
}

// The preference is kept apart from the language it led to, so a state that follows the system
// still says so after a language was found.
LocaleState state_of(std::string_view preference, const LocaleMatch& match) {
  return LocaleState{std::string(preference), std::string(match.language.id), match.format_locale, false};
}

// Starts out with the source language, so app_locale has an answer before any state is set.
struct SharedLocaleState {
  std::shared_mutex mutex;  // guards state
  LocaleState state = initial_locale_state();
};

SharedLocaleState& shared_locale_state() {
  static SharedLocaleState shared;
  return shared;
}

NativeTranslator& process_translator() {
  // A function-local static is built once, at the first call, even when several threads make it
  // together; callers share its cached bundles.
  static NativeTranslator translator(embedded_catalogs());
  return translator;
}

}  // namespace

std::span<const Language> language_registry() { return kRegistry; }

// Takes only exact registry ids and the system preference: "en-US" is refused here, although
// match_supported_locale would resolve it to "en".
bool is_supported_locale_preference(std::string_view text) {
  return text == kSystemPreference || find_language(text) != nullptr;
}

std::optional<LocaleMatch> match_supported_locale(std::string_view tag) {
  std::string dashed(tag);
  std::replace(dashed.begin(), dashed.end(), '_', '-');
  const auto id = parse_language_identifier(dashed);
  if (!id) return std::nullopt;
  const auto candidate = candidate_language(*id);
  if (!candidate) return std::nullopt;
  const Language* language = find_language(*candidate);
  if (language == nullptr) return std::nullopt;
  // "de" names no region and takes "de-DE" from the registry. "pt_PT" becomes "pt-PT", finds the
  // row "pt-BR" and keeps "pt-PT" as its format locale.
  return LocaleMatch{*language, id->region.empty() ? std::string(language->format) : id->canonical()};
}

LocaleState resolve_locale(std::string_view preference, const platform::PreferredLanguages& system) {
  if (preference != kSystemPreference) return resolve_explicit_locale(preference);
  if (const auto tags = system.preferred_ui_languages()) {
    // The first tag with a supported language wins. With no list, or none that matches, the result
    // is English, not the source language an unknown explicit preference falls back to.
    for (const auto& tag : *tags) {
      if (const auto match = match_supported_locale(tag)) return state_of(kSystemPreference, *match);
    }
  }
  const Language& english = registry_row(kEnglish);
  return state_of(kSystemPreference, LocaleMatch{english, std::string(english.format)});
}

LocaleState resolve_explicit_locale(std::string_view preference) {
  // The stored preference is the matched id, not the given text: "en-GB" is stored as "en", with
  // "en-GB" as the format locale.
  if (const auto match = match_supported_locale(preference)) return state_of(match->language.id, *match);
  const Language& source = registry_row(kSourceLanguage);
  return state_of(source.id, LocaleMatch{source, std::string(source.format)});
}

LocaleState initial_locale_state() { return resolve_explicit_locale(kSourceLanguage); }

LocaleState set_locale_state(LocaleState state) {
  auto& shared = shared_locale_state();
  std::unique_lock lock(shared.mutex);
  shared.state = std::move(state);
  // Copied while the lock is held, so the caller gets the state it stored even if another thread
  // sets a new one right after.
  return shared.state;
}

LocaleStatus app_locale() {
  auto& shared = shared_locale_state();
  std::shared_lock lock(shared.mutex);
  return shared.state;
}

// Trims first, so white space around a text does not change its id. The result is 17 characters:
// the prefix and the first 14 hex digits of the digest.
std::string message_id(std::string_view text) {
  const std::string digest = sha256_hex(utf8::trim_white_space(text));
  return std::string(kMessageIdPrefix) + digest.substr(0, kMessageIdHexDigits);
}

NativeTranslator::NativeTranslator(std::span<const Catalog> catalogs) : catalogs_(catalogs) {}

// Gives the text back unchanged when it is blank, when the source language is wanted or when no
// message is found. A translation comes without the white space that surrounded the text;
// translate_text keeps it.
std::string NativeTranslator::localize(std::string_view text, std::string_view language) {
  const std::string_view trimmed = utf8::trim_white_space(text);
  if (trimmed.empty() || language == kSourceLanguage) return std::string(text);
  const std::string id = message_id(trimmed);
  std::lock_guard lock(mutex_);
  return format_message(id, language, {}).value_or(std::string(text));
}

std::optional<std::string> NativeTranslator::format_message(std::string_view id, std::string_view language,
                                                            const fluent::Arguments& arguments) {
  // A language is passed over when its catalog cannot be used, when it lacks the message or when a
  // variable has no argument, so a text with an unfilled "{$name}" is not returned. Callers hold
  // `mutex_`, because bundle_for may add to the cache.
  for (const std::string_view candidate : {language, kEnglish, kSourceLanguage}) {
    const fluent::Bundle* bundle = bundle_for(candidate);
    if (bundle == nullptr) continue;
    const fluent::Message* message = bundle->message(id);
    if (message == nullptr) continue;
    auto formatted = fluent::format_pattern(message->value, arguments);
    if (formatted.errors.empty()) return std::move(formatted.text);
  }
  return std::nullopt;
}

namespace {

bool holds_han(std::string_view text) {
  std::int32_t at = 0;
  const auto size = static_cast<std::int32_t>(text.size());
  while (at < size) {
    UChar32 c = 0;
    U8_NEXT(text.data(), at, size, c);
    UErrorCode status = U_ZERO_ERROR;
    // U8_NEXT moves `at` forward and gives a negative value for malformed bytes, which are
    // skipped.
    if (c >= 0 && uscript_getScript(c, &status) == USCRIPT_HAN && U_SUCCESS(status)) return true;
  }
  return false;
}

// Lengths as the page's script counts them: UTF-16 code units.
std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  for (const char byte : text) {
    const auto b = static_cast<unsigned char>(byte);
    // Continuation bytes add nothing. A lead byte from 0xF0 on opens a four-byte character, which
    // takes two units in UTF-16; any other character takes one.
    if ((b & 0xC0) != 0x80) units += b >= 0xF0 ? 2 : 1;
  }
  return units;
}

const std::string* literal_of(const fluent::PatternElement& element) {
  if (const auto* text = std::get_if<std::string>(&element)) return text;
  if (const auto* literal = std::get_if<fluent::StringLiteral>(&element)) return &literal->value;
  return nullptr;
}

// Whether `text` from `at` on fits the pattern's elements from `index` on, each variable taking as few
// characters as it can and no character split; `values` holds what each variable element took.
bool fits_from(const fluent::Pattern& pattern, std::size_t index, std::string_view text, std::size_t at,
               std::vector<std::string_view>& values) {
  // The pattern must use up the whole text; a rest left over makes the last variable try a longer
  // value.
  if (index == pattern.size()) return at == text.size();
  if (const std::string* literal = literal_of(pattern[index])) {
    return text.substr(at).starts_with(*literal) && fits_from(pattern, index + 1, text, at + literal->size(), values);
  }
  // Starts with an empty value and grows it. For a variable, "/" and another variable, the text
  // "x/y/z" gives "x" and "y/z".
  for (std::size_t end = at; end <= text.size(); ++end) {
    if (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) continue;
    // Overwritten at each try, so `values` means something only once the whole match has
    // succeeded.
    values[index] = text.substr(at, end - at);
    if (fits_from(pattern, index + 1, text, end, values)) return true;
  }
  return false;
}

}  // namespace

const std::vector<NativeTranslator::TextPattern>& NativeTranslator::text_patterns() {
  if (patterns_) return *patterns_;
  std::vector<std::pair<std::size_t, TextPattern>> ranked;
  const auto source = std::find_if(catalogs_.begin(), catalogs_.end(),
                                   [](const Catalog& c) { return c.language == kSourceLanguage; });
  if (source != catalogs_.end()) {
    for (fluent::Message& message : fluent::parse_resource(source->text).messages) {
      // Messages without variables are found by their id, so only those with variables need
      // matching.
      if (!message.id.starts_with(kMessageIdPrefix) || fluent::variable_names(message.value).empty()) continue;
      std::size_t specificity = 0;
      for (const auto& element : message.value)
        if (const std::string* literal = literal_of(element)) specificity += utf16_length(*literal);
      // A pattern of variables alone would fit any text.
      if (specificity == 0) continue;
      ranked.emplace_back(specificity, TextPattern{std::move(message.id), std::move(message.value)});
    }
  }
  // The patterns with the most fixed text are tried first, so a general one cannot take a text
  // that a more specific one fits. Equal ones keep their catalog order.
  std::ranges::stable_sort(ranked, std::ranges::greater{}, &std::pair<std::size_t, TextPattern>::first);
  // Set even when there is no source catalog, so an empty list is also built only once.
  patterns_.emplace();
  for (auto& [specificity, pattern] : ranked) patterns_->push_back(std::move(pattern));
  return *patterns_;
}

std::string NativeTranslator::translate_text(std::string_view text, std::string_view language) {
  const std::string_view trimmed = utf8::trim_white_space(text);
  // Text without Han characters is taken as not being source text and stays as it is.
  if (trimmed.empty() || language == kSourceLanguage || !holds_han(trimmed)) return std::string(text);
  std::lock_guard lock(mutex_);
  std::optional<std::string> shown = format_message(message_id(trimmed), language, {});
  // Requires a usable source bundle, which also makes the dereference in the loop below valid.
  if (!shown && bundle_for(kSourceLanguage) != nullptr) {
    for (const TextPattern& pattern : text_patterns()) {
      // One slot per element, since fits_from stores by element index; the slots of literals stay
      // empty.
      std::vector<std::string_view> values(pattern.value.size());
      if (!fits_from(pattern.value, 0, trimmed, 0, values)) continue;
      fluent::Arguments arguments;
      for (std::size_t i = 0; i < pattern.value.size(); ++i) {
        const auto* variable = std::get_if<fluent::VariableRef>(&pattern.value[i]);
        // A variable that occurs twice keeps its first value; the match does not require both
        // places to agree.
        if (variable == nullptr || arguments.contains(variable->name)) continue;
        std::string value(values[i]);
        // A filled-in value can itself be a source text, so it is translated too if the source
        // catalog has it; otherwise it goes in as it stands.
        if (holds_han(value)) {
          const std::string_view inner = utf8::trim_white_space(value);
          if (bundle_for(kSourceLanguage)->message(message_id(inner)) != nullptr)
            value = format_message(message_id(inner), language, {}).value_or(value);
        }
        arguments.emplace(variable->name, std::move(value));
      }
      shown = format_message(pattern.id, language, arguments);
      // The first pattern that fits decides. If its message cannot be formatted, the text comes
      // back unchanged.
      break;
    }
  }
  if (!shown) return std::string(text);
  // `trimmed` is a view into `text`, so the pointer difference is the length of the leading white
  // space: with two spaces in front it is 2. The white space on both sides is put back around the
  // translation.
  std::string written(text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data())));
  written += *shown;
  written += text.substr(static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
  return written;
}

const fluent::Bundle* NativeTranslator::bundle_for(std::string_view language) {
  if (const auto cached = bundles_.find(language); cached != bundles_.end()) return &cached->second;
  const auto catalog =
      std::find_if(catalogs_.begin(), catalogs_.end(), [&](const Catalog& c) { return c.language == language; });
  if (catalog == catalogs_.end()) return nullptr;
  auto resource = fluent::parse_resource(catalog->text);
  // One syntax error or one repeated id rules out the whole catalog, and format_message then goes
  // on to the next language.
  if (!resource.errors.empty()) return nullptr;
  fluent::Bundle bundle;
  if (!bundle.add_resource(std::move(resource)).empty()) return nullptr;
  return &bundles_.emplace(std::string(language), std::move(bundle)).first->second;
}

std::string localize_native_text(std::string_view text) {
  // app_locale releases its lock before localize takes the translator's, so the two are not held
  // together here. The returned status lives until the call ends, which keeps the language passed
  // from it valid.
  return process_translator().localize(text, app_locale().language);
}

}  // namespace brimvale::i18n
