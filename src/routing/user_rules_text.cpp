/*
 * Turns a text of user rules, given as plain lines or as YAML, into a normalised list. The first
 * significant line decides the form and with it how the rule texts are read. A separate pass over
 * the raw lines then collects the metadata, which is not part of the rule texts, and the two
 * results are paired by position. That pairing holds only while each rule has a line of its own,
 * so the counts must agree as soon as any metadata is present.
 */
#include "routing/user_rules_text.h"

#include <algorithm>
#include <optional>
#include <string>

#include "config/user_rule_grammar.h"
#include "util/utf8.h"
#include "util/yaml_value.h"

namespace brimvale::routing {

namespace {

AppError invalid(std::string_view text) { return AppError::invalid_input(std::string(text)); }

// Split at line feeds; a carriage return before a line feed is dropped and a final line feed starts
// no further line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto feed = text.find('\n');
    // Without a further line feed `substr` takes the whole rest. "a\r\nb\n" gives "a" and "b";
    // blank lines in between are kept as empty entries. The views point into the caller's text.
    std::string_view line = text.substr(0, feed);
    if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (feed == std::string_view::npos) break;
    text.remove_prefix(feed + 1);
  }
  return lines;
}

bool is_significant(std::string_view trimmed) { return !trimmed.empty() && !trimmed.starts_with('#'); }

// Only the opening of the line is looked at. "- " needs its space, and a line such as `port: 1` is
// taken as a plain rule and left for normalising to judge.
bool starts_yaml(std::string_view first) {
  return first.starts_with("rules:") || first.starts_with("- ") || first.starts_with('[') || first.starts_with('{') ||
         first == "---";
}

std::vector<std::string> plain_rules(const std::vector<std::string_view>& lines) {
  std::vector<std::string> rules;
  for (const std::string_view line : lines) {
    const std::string_view trimmed = utf8::trim_white_space(line);
    if (is_significant(trimmed)) rules.emplace_back(trimmed);
  }
  return rules;
}

Result<std::vector<std::string>> yaml_rules(std::string_view text) {
  const auto parsed = yaml::parse(text);
  if (!parsed) return fail(invalid(kRulesYamlUnreadableText));
  // Only the first document would be read: the rules of the others must not go missing unsaid.
  const auto more = yaml::has_later_document(text);
  if (!more) return fail(invalid(kRulesYamlUnreadableText));
  if (*more) return fail(invalid(kRulesYamlManyDocumentsText));
  // Points into `parsed`, at the root or at the value under its lone key; the strings are copied
  // out before it goes.
  const yaml::Value* list = &*parsed;
  // A mapping with two or more keys is refused as a whole configuration even if `rules` is among
  // them. An empty mapping and a scalar root end in that same branch.
  if (parsed->is_mapping() && parsed->entries().size() == 1) {
    const yaml::Entry& lone = parsed->entries().front();
    if (lone.key != "rules" || lone.plain_key || !lone.value.is_sequence()) return fail(invalid(kRulesYamlLoneKeyText));
    list = &lone.value;
  } else if (!parsed->is_sequence()) {
    return fail(invalid(kRulesYamlWholeConfigText));
  }
  std::vector<std::string> rules;
  rules.reserve(list->items().size());
  for (const yaml::Value& item : list->items()) {
    // The value layer resolves plain scalars by the core schema, so `123` or `true` is no string here.
    if (!item.is_string()) return fail(invalid(kRulesYamlItemText));
    rules.push_back(item.text());
  }
  return rules;
}

// What the metadata pass gives: one entry per rule line, with the metadata it received.
using RuleLineMetadata = std::vector<std::optional<TextMetadata>>;

Result<RuleLineMetadata> read_metadata(const std::vector<std::string_view>& lines) {
  RuleLineMetadata rule_lines;
  std::optional<TextMetadata> pending;
  for (const std::string_view line : lines) {
    const std::string_view trimmed = utf8::trim_white_space(line);
    // Tested before the comment check below, which would otherwise skip a marker that is itself a
    // comment. The metadata waits for the next rule line, across blanks and ordinary comments.
    if (trimmed.starts_with(kRuleMetadataMarker)) {
      if (pending) return fail(invalid(kRuleMetadataRepeatedText));
      auto metadata = deserialize_text_metadata(utf8::trim_white_space(trimmed.substr(kRuleMetadataMarker.size())));
      if (!metadata) return fail(invalid(kRuleMetadataInvalidText));
      pending = std::move(*metadata);
      continue;
    }
    // Only a bare `rules:` is skipped. A line `rules: [a, b]` counts as one rule line though it
    // holds two rules, so with metadata above it the count check in `parse_user_rules_text`
    // refuses the text.
    if (trimmed.empty() || trimmed.starts_with('#') || trimmed == "---" || trimmed == "rules:") continue;
    // The exchange empties `pending`, so metadata goes to one rule only: a marker followed by two
    // rules gives an entry with metadata and an empty one.
    rule_lines.push_back(std::exchange(pending, std::nullopt));
  }
  if (pending) return fail(invalid(kRuleMetadataAtEndText));
  return rule_lines;
}

}  // namespace

Result<std::vector<UserRule>> parse_user_rules_text(std::string_view text) {
  const std::vector<std::string_view> lines = split_lines(text);
  // The line limit counts blank lines and comments too, unlike the limit on rules further down.
  if (text.size() > kMaxUserRulesTextBytes || lines.size() > kMaxUserRulesTextLines) {
    return fail(invalid(kRulesTextTooLongText));
  }
  const auto first = std::ranges::find_if(lines, [](std::string_view line) {
    return is_significant(utf8::trim_white_space(line));
  });
  if (first == lines.end()) {
    // Metadata with no rule to belong to is refused rather than dropped; a text that is blank or
    // has only ordinary comments is a valid empty list.
    const bool has_metadata = std::ranges::any_of(lines, [](std::string_view line) {
      return utf8::trim_white_space(line).starts_with(kRuleMetadataMarker);
    });
    if (has_metadata) return fail(invalid(kRuleMetadataWithoutRulesText));
    return std::vector<UserRule>{};
  }

  const std::vector<std::string> rules =
      starts_yaml(utf8::trim_white_space(*first)) ? TRY(yaml_rules(text)) : plain_rules(lines);
  if (rules.size() > kMaxUserRules) return fail(invalid(kTooManyRulesText));

  const RuleLineMetadata rule_lines = TRY(read_metadata(lines));
  const bool carries_metadata = std::ranges::any_of(rule_lines, [](const auto& value) { return value.has_value(); });
  // Without metadata the counts may differ, as with several rules in one bracketed line, because
  // nothing has to be paired.
  if (carries_metadata && rule_lines.size() != rules.size()) return fail(invalid(kRuleMetadataOnePerLineText));

  std::vector<UserRule> listed;
  listed.reserve(rules.size());
  for (std::size_t i = 0; i < rules.size(); ++i) {
    // The index check covers the case of fewer rule lines than rules. A rule without metadata
    // takes the default values.
    const TextMetadata metadata = i < rule_lines.size() && rule_lines[i] ? *rule_lines[i] : TextMetadata{};
    listed.push_back(UserRule{.id = metadata.id, .enabled = metadata.enabled, .rule = rules[i], .note = metadata.note});
  }
  // Rule syntax is judged only here, over the whole list, so plain and YAML input meet the same
  // rules.
  return normalize_user_rules(listed);
}

}  // namespace brimvale::routing
