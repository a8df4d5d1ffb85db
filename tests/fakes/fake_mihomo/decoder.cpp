/*
 * Reads yaml-cpp nodes by the typing rules of Go's yaml.v3 and words its errors as the Go side
 * does. yaml_kind settles what a node is, and the three decode functions build on it, converting
 * some neighbouring kinds and refusing the rest with a text that names the field. Repeated keys
 * are looked for in a separate pass over the tree, which gathers all its errors into a list for
 * unmarshal_errors to join.
 */
#include "decoder.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

namespace fake_mihomo {
namespace {

constexpr const char* kTagStr = "tag:yaml.org,2002:str";
constexpr const char* kTagInt = "tag:yaml.org,2002:int";
constexpr const char* kTagFloat = "tag:yaml.org,2002:float";
constexpr const char* kTagBool = "tag:yaml.org,2002:bool";
constexpr const char* kTagNull = "tag:yaml.org,2002:null";

// The difference between Syntax and Range shows only in the message of decode_int; yaml_kind
// treats both as not an integer.
enum class IntError { None, Syntax, Range };

struct ParsedInt {
  long long value = 0;
  IntError error = IntError::None;
};

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // Higher than any base in use, so the caller's comparison with the base refuses the character.
  return 99;
}

// Go's underscoreOK: with base prefix detection, `_` may only stand between digits or right after
// the base prefix (a leading 0 counts as the octal prefix).
bool underscores_ok(std::string_view digits, bool has_prefix) {
  // The start value decides about a leading underscore: "0x_1" passes because the prefix counts as
  // a digit, "_1" does not. "1__0" and "1_" fail as well.
  char saw = has_prefix ? '0' : '^';
  for (const char c : digits) {
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      saw = '0';
    }
  }
  return saw != '_';
}

// strconv.ParseInt(text, 0, 64): an optional sign, then 0x, 0o, 0b or a leading 0 (octal) pick the
// base, and `_` may separate digits.
ParsedInt go_parse_int(std::string_view text) {
  std::string_view rest = text;
  bool negative = false;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  if (rest.empty()) return {0, IntError::Syntax};
  int base = 10;
  bool prefix = false;
  // "0x1F" gives 31 and "010" gives 8. A single "0" is too short for this branch and is read as
  // decimal.
  if (rest.size() >= 2 && rest[0] == '0') {
    const char marker = static_cast<char>(std::tolower(static_cast<unsigned char>(rest[1])));
    if (marker == 'x' || marker == 'o' || marker == 'b') {
      base = marker == 'x' ? 16 : marker == 'o' ? 8 : 2;
      rest.remove_prefix(2);
    } else {
      base = 8;
      rest.remove_prefix(1);
    }
    prefix = true;
  }
  if (!underscores_ok(rest, prefix)) return {0, IntError::Syntax};
  unsigned long long magnitude = 0;
  bool any = prefix && base == 8;  // "0" alone, or "0_7", is a number
  bool overflow = false;
  for (const char c : rest) {
    if (c == '_') continue;
    const int d = digit_value(c);
    if (d >= base) return {0, IntError::Syntax};
    any = true;
    // Tested before multiplying, because unsigned arithmetic would wrap silently.
    if (magnitude > (std::numeric_limits<unsigned long long>::max() - d) / base) overflow = true;
    else magnitude = magnitude * base + d;
  }
  // Refuses a bare "0x", "0o" or "0b", which has no digit after its prefix.
  if (!any) return {0, IntError::Syntax};
  const unsigned long long limit = negative ? 9223372036854775808ULL : 9223372036854775807ULL;
  if (overflow || magnitude > limit) return {0, IntError::Range};
  // The smallest value has a magnitude one above the largest long long, so it cannot be cast and
  // then negated like the others.
  if (negative) return {magnitude == limit ? std::numeric_limits<long long>::min() : -static_cast<long long>(magnitude)};
  return {static_cast<long long>(magnitude)};
}

std::string plain_without_underscores(const std::string& text) {
  std::string out = text;
  std::erase(out, '_');
  return out;
}

// Returns the start position unchanged when no digit stands there, which is how is_yaml_float
// notices a missing digit.
std::size_t skip_digits(std::string_view text, std::size_t at) {
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
  return at;
}

// yaml.v3's float form: [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?, and the infinities and NaN.
bool is_yaml_float(std::string_view text) {
  static const std::set<std::string_view> specials = {".nan", ".NaN", ".NAN", ".inf", ".Inf", ".INF", "+.inf", "+.Inf",
                                                      "+.INF", "-.inf", "-.Inf", "-.INF"};
  if (specials.contains(text)) return true;
  std::size_t at = 0;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
  if (at < text.size() && text[at] == '.') {
    const std::size_t end = skip_digits(text, at + 1);
    if (end == at + 1) return false;
    at = end;
  } else {
    const std::size_t end = skip_digits(text, at);
    if (end == at) return false;
    at = end;
    // Digits after the point are optional when some stand before it, so "5." is a float while "."
    // is not.
    if (at < text.size() && text[at] == '.') at = skip_digits(text, at + 1);
  }
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    const std::size_t end = skip_digits(text, at);
    if (end == at) return false;
    at = end;
  }
  // The whole text must be used up: "1.2.3" stops at the second point and stays a string.
  return at == text.size();
}

const char* go_type_name(YamlKind kind) {
  switch (kind) {
    case YamlKind::Bool: return "bool";
    case YamlKind::Int: return "int";
    case YamlKind::Float: return "float64";
    case YamlKind::String: return "string";
    case YamlKind::Sequence: return "[]interface {}";
    case YamlKind::Map: return "map[string]interface {}";
    case YamlKind::Null: break;
  }
  return "<nil>";
}

// strconv.Quote as far as the texts of a configuration meet it.
std::string go_quote(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string unconvertible(const std::string& field, const char* wanted, YamlKind got) {
  return fmt::format("'{}' expected type '{}', got unconvertible type '{}'", field, wanted, go_type_name(got));
}

// The value of a node yaml.v3 resolved as an integer.
long long int_value(const YAML::Node& node) {
  // The error is not looked at, so this is only for nodes that yaml_kind called Int.
  const ParsedInt parsed = go_parse_int(plain_without_underscores(node.Scalar()));
  return parsed.value;
}

}  // namespace

// An explicit tag decides before the text does. yaml-cpp gives quoted scalars the tag "!" and
// plain ones "?", so a quoted 80 is a String and a plain 80 an Int. A node that is not there
// counts as Null.
YamlKind yaml_kind(const YAML::Node& node) {
  if (!node || node.IsNull()) return YamlKind::Null;
  if (node.IsSequence()) return YamlKind::Sequence;
  if (node.IsMap()) return YamlKind::Map;
  const std::string& tag = node.Tag();
  if (tag == "!" || tag == kTagStr) return YamlKind::String;
  if (tag == kTagInt) return YamlKind::Int;
  if (tag == kTagFloat) return YamlKind::Float;
  if (tag == kTagBool) return YamlKind::Bool;
  if (tag == kTagNull) return YamlKind::Null;
  if (tag != "?") return YamlKind::String;
  const std::string& text = node.Scalar();
  // Only these spellings are booleans; "yes" and "on" stay strings.
  if (text == "true" || text == "True" || text == "TRUE" || text == "false" || text == "False" || text == "FALSE") return YamlKind::Bool;
  // Integers must be tried first, as "80" fits the float form too. What fails here may still be a
  // float: "08" is no octal number and 9223372036854775808 is out of range, and both become Float.
  if (go_parse_int(plain_without_underscores(text)).error == IntError::None) return YamlKind::Int;
  if (is_yaml_float(plain_without_underscores(text))) return YamlKind::Float;
  return YamlKind::String;
}

std::expected<long long, std::string> decode_int(const YAML::Node& node, const std::string& field) {
  const YamlKind kind = yaml_kind(node);
  if (kind == YamlKind::Int) return int_value(node);
  if (kind == YamlKind::Float) {
    const double value = std::strtod(plain_without_underscores(node.Scalar()).c_str(), nullptr);
    // The fraction is cut off, so 80.9 gives 80. A text such as "1e999" becomes infinity in
    // strtod, and casting that is undefined in C++, hence the fixed result.
    return std::isfinite(value) ? static_cast<long long>(value) : std::numeric_limits<long long>::min();
  }
  if (kind != YamlKind::String) return std::unexpected(unconvertible(field, "int", kind));
  // The text of a string goes in with its underscores, so their placement is checked: a quoted
  // "1__0" is a syntax error, while a plain 1__0 is an integer and gives 10.
  const ParsedInt parsed = go_parse_int(node.Scalar());
  if (parsed.error == IntError::None) return parsed.value;
  return std::unexpected(fmt::format("cannot parse '{}' as int: strconv.ParseInt: parsing {}: {}", field, go_quote(node.Scalar()),
                                     parsed.error == IntError::Range ? "value out of range" : "invalid syntax"));
}

// Integers count as true unless they are zero. Strings are refused, so a quoted "true" is an
// error, and so are floats and null.
std::expected<bool, std::string> decode_bool(const YAML::Node& node, const std::string& field) {
  const YamlKind kind = yaml_kind(node);
  if (kind == YamlKind::Bool) return node.Scalar().front() == 't' || node.Scalar().front() == 'T';
  if (kind == YamlKind::Int) return int_value(node) != 0;
  return std::unexpected(unconvertible(field, "bool", kind));
}

std::expected<std::string, std::string> decode_string(const YAML::Node& node, const std::string& field) {
  const YamlKind kind = yaml_kind(node);
  if (kind == YamlKind::String) return node.Scalar();
  // The number is written out again in decimal, so the original spelling is lost: 0x10 becomes
  // "16".
  if (kind == YamlKind::Int) return std::to_string(int_value(node));
  return std::unexpected(unconvertible(field, "string", kind));
}

void collect_generic_duplicates(const YAML::Node& node, std::vector<std::string>& errors) {
  if (node.IsSequence()) {
    for (const auto& item : node) collect_generic_duplicates(item, errors);
    return;
  }
  if (!node.IsMap()) return;
  std::vector<std::pair<std::string, int>> keys;
  // yaml-cpp counts lines from zero, the messages from one.
  for (const auto& entry : node)
    if (entry.first.IsScalar()) keys.emplace_back(entry.first.Scalar(), entry.first.Mark().line + 1);
  // yaml.v3 checks a mapping's keys before it reads any value, and reads none of a mapping it refused.
  const std::size_t before = errors.size();
  // Every pair is compared, so a key that stands three times gives three errors, not two.
  for (std::size_t i = 0; i < keys.size(); ++i)
    for (std::size_t j = i + 1; j < keys.size(); ++j)
      if (keys[i].first == keys[j].first)
        errors.push_back(fmt::format("line {}: mapping key {} already defined at line {}", keys[j].second, go_quote(keys[j].first), keys[i].second));
  // The list is shared by the whole walk, so only growth since this mapping began tells that it
  // was refused. Its siblings are still searched.
  if (errors.size() > before) return;
  for (const auto& entry : node) collect_generic_duplicates(entry.second, errors);
}

// Checks the top level against the known fields of the shape; keys outside it are skipped, even
// when repeated. Unlike the nested search, a field that stands three times gives two errors here.
std::vector<std::string> duplicate_key_errors(const YAML::Node& root, const StructShape& shape) {
  std::vector<std::string> errors;
  if (!root.IsMap()) return errors;
  std::set<std::string> seen;
  for (const auto& entry : root) {
    if (!entry.first.IsScalar()) continue;
    const std::string& key = entry.first.Scalar();
    if (std::find(shape.fields.begin(), shape.fields.end(), key) == shape.fields.end()) continue;
    if (!seen.insert(key).second) {
      errors.push_back(fmt::format("line {}: field {} already set in type {}", entry.first.Mark().line + 1, key, shape.type));
      // The value of a repeated field is not searched any further.
      continue;
    }
    if (std::find(shape.generic_keys.begin(), shape.generic_keys.end(), key) != shape.generic_keys.end())
      collect_generic_duplicates(entry.second, errors);
  }
  return errors;
}

// Puts each error on its own line, indented by two spaces, under one heading.
std::string unmarshal_errors(const std::vector<std::string>& errors) {
  std::string text = "yaml: unmarshal errors:";
  for (const auto& error : errors) text += "\n  " + error;
  return text;
}

}  // namespace fake_mihomo
