#include "nodes/node_metadata.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include "nodes/region_rules_document.h"
#include "util/utf8.h"

namespace brimvale::nodes {
namespace {

constexpr UChar32 kFullWidthFirst = 0xFF01;  // "！"
constexpr UChar32 kFullWidthLast = 0xFF5E;   // "～"
constexpr UChar32 kFullWidthOffset = 0xFEE0;
constexpr UChar32 kIdeographicSpace = 0x3000;
constexpr UChar32 kRegionalIndicatorA = 0x1F1E6;
constexpr UChar32 kRegionalIndicatorZ = 0x1F1FF;

constexpr double kMinMultiplier = 0.01;
constexpr double kMaxMultiplier = 1000.0;

// The document and the patterns are part of the build: failing to read them is a defect of the
// program, not of any input, and nothing sensible can be answered without them.
[[noreturn]] void built_in_defect(std::string_view what) {
  std::fprintf(stderr, "internal error: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

// Well-formed UTF-8 to UTF-16 with the full-width forms and the ideographic space made ASCII.
std::u16string widened_with_ascii_forms(std::string_view text) {
  std::u16string wide;
  wide.reserve(text.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t at = 0; at < length;) {
    UChar32 c = 0;
    U8_NEXT(bytes, at, length, c);
    if (c >= kFullWidthFirst && c <= kFullWidthLast) c -= kFullWidthOffset;
    else if (c == kIdeographicSpace) c = ' ';
    if (c <= 0xFFFF) {
      wide.push_back(static_cast<char16_t>(c));
    } else {
      wide.push_back(static_cast<char16_t>(U16_LEAD(c)));
      wide.push_back(static_cast<char16_t>(U16_TRAIL(c)));
    }
  }
  return wide;
}

std::string narrowed(const std::u16string& wide) {
  std::string out;
  out.reserve(wide.size() * 3);
  const auto length = static_cast<std::int32_t>(wide.size());
  for (std::int32_t at = 0; at < length;) {
    UChar32 c = 0;
    U16_NEXT(wide.data(), at, length, c);
    utf8::append_code_point(out, static_cast<std::uint32_t>(c));
  }
  return out;
}

// The full lower-case mapping of the root locale, with its context rules (a word-final capital
// sigma); none when the library refuses.
std::optional<std::u16string> full_lower_case(const std::u16string& wide) {
  std::u16string lower(wide.size() + 8, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t written = u_strToLower(lower.data(), static_cast<std::int32_t>(lower.size()), wide.data(),
                                      static_cast<std::int32_t>(wide.size()), "", &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    lower.assign(static_cast<std::size_t>(written), u'\0');
    status = U_ZERO_ERROR;
    written = u_strToLower(lower.data(), static_cast<std::int32_t>(lower.size()), wide.data(),
                           static_cast<std::int32_t>(wide.size()), "", &status);
  }
  if (U_FAILURE(status)) return std::nullopt;
  lower.resize(static_cast<std::size_t>(written));
  return lower;
}

// ---- the alias table ----

struct Alias {
  std::string text;  // normalised
  std::string code;
  bool ascii = false;
};

// Aliases bucketed by a hash of their first two bytes, so a name is scanned once, position by
// position, against the few aliases that can start there. Each bucket lists alias indices in table
// order; a collision only costs a comparison.
constexpr std::size_t kBucketBits = 12;
constexpr std::size_t kBucketCount = std::size_t{1} << kBucketBits;

std::size_t bucket_of(char first, char second) {
  const auto a = static_cast<std::size_t>(static_cast<unsigned char>(first));
  const auto b = static_cast<std::size_t>(static_cast<unsigned char>(second));
  return ((a << 6) ^ b) & (kBucketCount - 1);
}

struct AliasTable {
  std::vector<Alias> aliases;                // row by row, alias by alias
  std::vector<std::uint32_t> bucket_starts;  // kBucketCount + 1 offsets into `bucketed`
  std::vector<std::uint32_t> bucketed;       // alias indices of aliases of two bytes or more
  std::vector<std::uint32_t> single_bytes;   // alias indices of one-byte aliases
};

AliasTable build_alias_table(const RegionRules& rules) {
  AliasTable table;
  for (const Region& region : rules.regions) {
    for (const std::string& alias : region.aliases) {
      std::string text = normalize_node_name(alias);
      if (text.empty()) continue;  // an empty alias would claim every name
      const bool ascii = is_ascii(text);
      table.aliases.push_back(Alias{std::move(text), region.code, ascii});
    }
  }
  std::vector<std::vector<std::uint32_t>> buckets(kBucketCount);
  for (std::uint32_t index = 0; index < table.aliases.size(); ++index) {
    const std::string& text = table.aliases[index].text;
    if (text.size() == 1) table.single_bytes.push_back(index);
    else buckets[bucket_of(text[0], text[1])].push_back(index);
  }
  table.bucket_starts.reserve(kBucketCount + 1);
  for (const auto& bucket : buckets) {
    table.bucket_starts.push_back(static_cast<std::uint32_t>(table.bucketed.size()));
    table.bucketed.insert(table.bucketed.end(), bucket.begin(), bucket.end());
  }
  table.bucket_starts.push_back(static_cast<std::uint32_t>(table.bucketed.size()));
  return table;
}

const AliasTable& alias_table() {
  static const AliasTable table = build_alias_table(region_rules());
  return table;
}

struct Match {
  std::size_t start = 0;
  std::size_t end = 0;
  const Alias* alias = nullptr;
};

// Every occurrence of every alias, each alias's occurrences left to right and not overlapping one
// another (the next one is looked for after the end of the previous one, counted or not); an ASCII
// alias counts only where no ASCII letter borders it.
std::vector<Match> alias_occurrences(std::string_view text) {
  const AliasTable& table = alias_table();
  std::vector<Match> found;
  // Where each alias found so far may next occur; few aliases occur in one name.
  std::vector<std::pair<std::uint32_t, std::size_t>> resume_at;
  auto try_alias = [&](std::uint32_t index, std::size_t at) {
    const Alias& alias = table.aliases[index];
    if (text.compare(at, alias.text.size(), alias.text) != 0) return;
    auto previous = std::find_if(resume_at.begin(), resume_at.end(), [index](const auto& p) { return p.first == index; });
    if (previous != resume_at.end() && at < previous->second) return;
    const std::size_t end = at + alias.text.size();
    if (previous != resume_at.end()) previous->second = end;
    else resume_at.emplace_back(index, end);
    if (alias.ascii) {
      if (at > 0 && is_ascii_letter(text[at - 1])) return;
      if (end < text.size() && is_ascii_letter(text[end])) return;
    }
    found.push_back(Match{at, end, &alias});
  };
  for (std::size_t at = 0; at < text.size(); ++at) {
    for (std::uint32_t index : table.single_bytes) try_alias(index, at);
    if (at + 1 >= text.size()) continue;
    const std::size_t bucket = bucket_of(text[at], text[at + 1]);
    for (std::uint32_t i = table.bucket_starts[bucket]; i < table.bucket_starts[bucket + 1]; ++i) {
      try_alias(table.bucketed[i], at);
    }
  }
  return found;
}

// The longest spans first; a match inside an accepted span is dropped, unless it is the very same
// span claimed for another region (an alias two regions share).
void accept_longest_spans(std::vector<Match> matches, RegionMatches& out) {
  std::stable_sort(matches.begin(), matches.end(),
                   [](const Match& a, const Match& b) { return a.end - a.start > b.end - b.start; });
  std::vector<const Match*> accepted;
  for (const Match& match : matches) {
    const bool dropped = std::any_of(accepted.begin(), accepted.end(), [&match](const Match* span) {
      const bool inside = match.start >= span->start && match.end <= span->end;
      const bool shared = match.start == span->start && match.end == span->end && match.alias->code != span->alias->code;
      return inside && !shared;
    });
    if (dropped) continue;
    accepted.push_back(&match);
    out.regions.push_back(match.alias->code);
    out.evidence.push_back(match.alias->text);
  }
}

// Two regional indicators in a row spell a region code; a third starts the next pair.
void add_flag_codes(std::string_view text, RegionMatches& out) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  char held = 0;  // the letter of a first indicator waiting for its pair, or 0
  for (std::int32_t at = 0; at < length;) {
    UChar32 c = 0;
    U8_NEXT(bytes, at, length, c);
    if (c < kRegionalIndicatorA || c > kRegionalIndicatorZ) {
      held = 0;
      continue;
    }
    const char letter = static_cast<char>('A' + (c - kRegionalIndicatorA));
    if (held == 0) {
      held = letter;
      continue;
    }
    std::string code{held, letter};
    out.regions.push_back(code);
    out.evidence.push_back(std::move(code));
    held = 0;
  }
}

void sort_distinct(std::vector<std::string>& texts) {
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
}

RegionMatches match_normalized(std::string_view text) {
  RegionMatches out;
  accept_longest_spans(alias_occurrences(text), out);
  add_flag_codes(text, out);
  sort_distinct(out.regions);
  sort_distinct(out.evidence);
  return out;
}

RegionStatus status_of(const std::vector<std::string>& regions) {
  if (regions.empty()) return RegionStatus::Unknown;
  if (regions.size() > 1) return RegionStatus::Ambiguous;
  const auto& rows = region_rules().regions;
  const auto row = std::find_if(rows.begin(), rows.end(), [&](const Region& r) { return r.code == regions.front(); });
  return row == rows.end() ? RegionStatus::Unknown : row->status;
}

// ---- multipliers ----

struct CodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

struct MultiplierPattern {
  std::unique_ptr<pcre2_code, CodeDeleter> code;
  std::uint32_t number_group = 0;  // the group named `n`
};

// A number followed by x, × or 倍; x or × followed by a number; 倍率 with an optional ":" or "=" and a
// number. Unicode-aware, so \s is any white space.
constexpr std::string_view kMultiplierPatterns[] = {
    R"re((?P<n>[+-]?[0-9]+(?:\.[0-9]+)?)\s*[x×倍])re",
    R"re([x×]\s*(?P<n>[+-]?[0-9]+(?:\.[0-9]+)?))re",
    R"re(倍率\s*[:=]?\s*(?P<n>[+-]?[0-9]+(?:\.[0-9]+)?))re",
};

using MultiplierPatterns = std::array<MultiplierPattern, std::size(kMultiplierPatterns)>;

MultiplierPattern compile_pattern(std::string_view pattern) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  MultiplierPattern compiled;
  compiled.code.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF | PCRE2_UCP,
                                    &error, &offset, nullptr));
  if (!compiled.code) built_in_defect("a multiplier pattern does not compile");
  (void)pcre2_jit_compile(compiled.code.get(), PCRE2_JIT_COMPLETE);  // without JIT it only runs slower
  const int group = pcre2_substring_number_from_name(compiled.code.get(), reinterpret_cast<PCRE2_SPTR>("n"));
  if (group <= 0) built_in_defect("a multiplier pattern has no number group");
  compiled.number_group = static_cast<std::uint32_t>(group);
  return compiled;
}

const MultiplierPatterns& multiplier_patterns() {
  static const MultiplierPatterns patterns = [] {
    MultiplierPatterns made;
    for (std::size_t i = 0; i < made.size(); ++i) made[i] = compile_pattern(kMultiplierPatterns[i]);
    return made;
  }();
  return patterns;
}

// The compiled patterns are shared by every thread; the match data is each thread's own.
pcre2_match_data* thread_match_data() {
  thread_local const std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(pcre2_match_data_create(4, nullptr));
  return data.get();
}

bool is_multiplier_border(char c) { return c == '.' || is_ascii_letter(c) || is_ascii_digit(c); }

struct MultiplierReading {
  std::vector<double> values;  // distinct by numeric equality
  bool invalid = false;
};

void read_multiplier_value(std::string_view number, MultiplierReading& reading) {
  if (number.starts_with('+')) number.remove_prefix(1);
  double value = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error != std::errc{} || end != number.data() + number.size() || !std::isfinite(value) ||
      value < kMinMultiplier || value > kMaxMultiplier) {
    reading.invalid = true;
    return;
  }
  if (std::find(reading.values.begin(), reading.values.end(), value) == reading.values.end()) {
    reading.values.push_back(value);
  }
}

void scan_pattern(const MultiplierPattern& pattern, std::string_view text, MultiplierReading& reading) {
  pcre2_match_data* data = thread_match_data();
  if (data == nullptr) return;
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  PCRE2_SIZE from = 0;
  while (from <= text.size()) {
    const int rc = pcre2_match(pattern.code.get(), subject, text.size(), from, PCRE2_NO_UTF_CHECK, data, nullptr);
    if (rc < 0) return;
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
    const PCRE2_SIZE start = ovector[0];
    const PCRE2_SIZE end = ovector[1];
    const bool bordered = (start > 0 && is_multiplier_border(text[start - 1])) ||
                          (end < text.size() && is_multiplier_border(text[end]));
    const PCRE2_SIZE group_start = ovector[2 * pattern.number_group];
    const PCRE2_SIZE group_end = ovector[2 * pattern.number_group + 1];
    if (!bordered && group_start != PCRE2_UNSET) {
      read_multiplier_value(text.substr(group_start, group_end - group_start), reading);
    }
    if (end == start) break;  // the patterns never match empty; never loop on one that did
    from = end;
  }
}

void set_multiplier(std::string_view text, NodeMetadata& metadata) {
  MultiplierReading reading;
  for (const MultiplierPattern& pattern : multiplier_patterns()) scan_pattern(pattern, text, reading);
  metadata.name_multiplier = std::nullopt;
  if (reading.invalid) {
    metadata.multiplier_source = MultiplierSource::Invalid;
  } else if (reading.values.empty()) {
    metadata.multiplier_source = MultiplierSource::Unknown;
  } else if (reading.values.size() == 1) {
    metadata.multiplier_source = MultiplierSource::Name;
    metadata.name_multiplier = reading.values.front();
  } else {
    metadata.multiplier_source = MultiplierSource::Conflict;
  }
}

}  // namespace

const RegionRules& region_rules() {
  static const RegionRules rules = [] {
    auto read = deserialize_region_rules(built_in_region_rules_text());
    if (!read) built_in_defect("the built-in region rules do not read: " + read.error().text);
    return std::move(*read);
  }();
  return rules;
}

std::string normalize_node_name(std::string_view name) {
  std::string repaired;
  if (!utf8::is_valid(name)) {
    repaired = utf8::make_valid(name);
    name = repaired;
  }
  if (is_ascii(name)) return ascii_lowered(name);
  const std::u16string wide = widened_with_ascii_forms(name);
  if (auto lower = full_lower_case(wide)) return narrowed(*lower);
  return ascii_lowered(narrowed(wide));
}

RegionMatches match_node_regions(std::string_view name) { return match_normalized(normalize_node_name(name)); }

NodeMetadata classify_node_region(std::string_view name) {
  const std::string text = normalize_node_name(name);
  RegionMatches found = match_normalized(text);
  const RegionRules& rules = region_rules();
  NodeMetadata metadata;
  metadata.region_status = status_of(found.regions);
  metadata.region_reason = std::string(region_reason(metadata.region_status));
  metadata.eligible = metadata.region_status == RegionStatus::Supported;
  metadata.regions = std::move(found.regions);
  metadata.evidence = std::move(found.evidence);
  metadata.rule_version = rules.version;
  metadata.rule_source = rules.source;
  metadata.checked_at = rules.checked_at;
  set_multiplier(text, metadata);
  return metadata;
}

bool is_supported_region_node(std::string_view name) {
  return status_of(match_node_regions(name).regions) == RegionStatus::Supported;
}

}  // namespace brimvale::nodes
