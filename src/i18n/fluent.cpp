/*
 * Reads Fluent catalog text into messages and turns a message's pattern into display text. The
 * parser moves one cursor, `pos_`, through the text; an entry that fails comes back as a
 * SyntaxError, which the main loop turns into a numbered line before it skips ahead and reads on.
 * A value is first gathered as raw pieces and baked into its final pattern only after its last
 * line, because the indentation to remove is known only then. Parsed messages own their text, so
 * bundles and formatting work without the catalog they came from.
 */
#include "i18n/fluent.h"

#include <fmt/core.h>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <utility>

#include "util/result.h"
#include "util/utf8.h"

// TRY for the parser's own error type: yields the value or returns the syntax error.
#define PARSE_TRY(expr)                                                            \
  ({                                                                               \
    auto brimvale_parse_result_ = (expr);                                          \
    if (!brimvale_parse_result_.has_value())                                       \
      return std::unexpected(std::move(brimvale_parse_result_).error());           \
    ::brimvale::detail::take_value(std::move(brimvale_parse_result_));             \
  })

namespace brimvale::fluent {
namespace {

constexpr std::string_view kFirstStrongIsolate = "\xE2\x81\xA8";     // U+2068
constexpr std::string_view kPopDirectionalIsolate = "\xE2\x81\xA9";  // U+2069
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";   // U+FFFD
constexpr std::size_t kMaxCommentMarks = 3;

// `pos` is a byte offset into the text; only `run` turns it into a line number, so the parsing
// methods need not keep track of lines.
struct SyntaxError {
  std::size_t pos;
  std::string message;
};

template <typename T>
using Parsed = std::expected<T, SyntaxError>;

std::unexpected<SyntaxError> syntax_error(std::size_t pos, std::string message) {
  return std::unexpected(SyntaxError{pos, std::move(message)});
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Fits the characters after an identifier's first: a digit, "_" or "-" passes here, so the first
// one is tested with is_alpha.
bool is_identifier_char(char c) { return is_alpha(c) || is_digit(c) || c == '_' || c == '-'; }
bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Characters that end a pattern when they open a continued line: attributes, variant keys, a
// closing brace.
bool ends_pattern_on_new_line(char c) { return c == '.' || c == '[' || c == '*' || c == '}'; }

// The blank lines and indentation in front of a continued line of a value: one line break per line
// end passed, then the line's indentation, which dedenting later shortens by the common indent.
struct Indent {
  // Holds the line breaks first and then `length` spaces, so cutting up to `length` characters
  // from the end never reaches a line break.
  std::string value;
  std::size_t length = 0;
};

using RawElement = std::variant<std::string, Indent, VariableRef, StringLiteral>;

// Joins adjacent text, drops empty text and removes the common indentation of continued lines.
Pattern bake(std::vector<RawElement> raw, std::size_t common_indent) {
  if (!raw.empty()) {
    if (auto* last = std::get_if<std::string>(&raw.back())) {
      // Only text at the very end of a value loses its trailing spaces; spaces in front of a
      // placeable stay. For a run of nothing but spaces find_last_not_of gives npos, and npos + 1
      // wraps to 0, so the whole run goes.
      last->erase(last->find_last_not_of(' ') + 1);
    }
  }
  Pattern pattern;
  const auto add_text = [&pattern](std::string text) {
    // An empty piece must not become an element: format_pattern adds isolation marks as soon as a
    // pattern has more than one.
    if (text.empty()) return;
    if (!pattern.empty()) {
      if (auto* previous = std::get_if<std::string>(&pattern.back())) {
        *previous += text;
        return;
      }
    }
    pattern.emplace_back(std::move(text));
  };
  for (auto& element : raw) {
    if (auto* indent = std::get_if<Indent>(&element)) {
      // With continued lines indented by 4 and 6 spaces the common indent is 4: the first piece
      // becomes a bare line break, the second a line break and 2 spaces.
      add_text(indent->value.substr(0, indent->value.size() - std::min(common_indent, indent->length)));
    } else if (auto* text = std::get_if<std::string>(&element)) {
      add_text(std::move(*text));
    } else if (auto* variable = std::get_if<VariableRef>(&element)) {
      pattern.emplace_back(std::move(*variable));
    } else {
      // A literal stays an element of its own instead of joining the text around it, because
      // format_pattern isolates it as it does a variable.
      pattern.emplace_back(std::move(std::get<StringLiteral>(element)));
    }
  }
  return pattern;
}

// Methods that succeed leave `pos_` behind what they read. After a failure `pos_` may stand
// anywhere in the entry, so the caller has to set it again before reading on. The text is only
// viewed and must outlive the parser.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Resource run() {
    Resource resource;
    // The encoding check covers the whole text before any entry is read, so its errors come first
    // in the list whatever their line; the sort at the end puts them in place.
    report_invalid_utf8(resource.errors);
    while (pos_ < text_.size()) {
      const std::size_t start = pos_;
      auto entry = parse_entry();
      if (!entry) {
        resource.errors.push_back({line_of(entry.error().pos), std::move(entry.error().message)});
        // Skipping starts at the entry, not at the point of failure, and passes at least one line
        // end or reaches the end of the text, so the loop advances each time. A placeable left
        // open on one line can fail on the next; the message on that next line is still read.
        skip_junk(start);
        continue;
      }
      if (*entry) resource.messages.push_back(std::move(**entry));
    }
    // Stable, so on one line the encoding error stays ahead of the syntax error.
    std::stable_sort(resource.errors.begin(), resource.errors.end(),
                     [](const ParseError& a, const ParseError& b) { return a.line < b.line; });
    return resource;
  }

 private:
  [[nodiscard]] bool at_end(std::size_t p) const { return p >= text_.size(); }
  // Past the end this yields a zero character, which matches none of the characters looked for, so
  // lookahead needs no bounds check.
  [[nodiscard]] char at(std::size_t p) const { return at_end(p) ? '\0' : text_[p]; }
  // The end of the text counts as a line end. A "\r" counts only with "\n" behind it; a lone one
  // inside a value leads to "expected the end of the line".
  [[nodiscard]] bool at_line_end(std::size_t p) const {
    return at_end(p) || text_[p] == '\n' || (text_[p] == '\r' && at(p + 1) == '\n');
  }
  // `p` must be at a line end or at the end of the text: a "\r" is taken as the start of "\r\n"
  // without another look.
  [[nodiscard]] std::size_t after_line_end(std::size_t p) const {
    if (at_end(p)) return p;
    return text_[p] == '\r' ? p + 2 : p + 1;
  }
  [[nodiscard]] std::size_t skip_spaces(std::size_t p) const {
    while (at(p) == ' ') ++p;
    return p;
  }
  // Entries are read in order, so the newlines are counted on from the last position asked about:
  // counting each time from the start made reading a catalog of many messages quadratic.
  [[nodiscard]] std::size_t line_of(std::size_t p) const {
    p = std::min(p, text_.size());
    // An error can lie on a later line than the one where reading resumes, so a position before
    // the last one is possible; the count then starts over.
    if (p < counted_to_) {
      counted_to_ = 0;
      newlines_before_ = 0;
    }
    newlines_before_ += static_cast<std::size_t>(std::count(text_.begin() + counted_to_, text_.begin() + p, '\n'));
    counted_to_ = p;
    return 1 + newlines_before_;
  }

  void report_invalid_utf8(std::vector<ParseError>& errors) const {
    std::size_t line = 1;
    for (std::size_t begin = 0; begin < text_.size(); ++line) {
      // The byte "\n" never occurs inside a multi-byte UTF-8 sequence, so cutting at line breaks
      // splits no character. Without a final line break find gives npos, and min makes that the
      // text's length.
      const std::size_t end = std::min(text_.find('\n', begin), text_.size());
      if (!utf8::is_valid(text_.substr(begin, end - begin))) errors.push_back({line, "invalid UTF-8"});
      begin = end + 1;
    }
  }

  // Recovery: the faulty entry runs up to the next line that can start an entry.
  void skip_junk(std::size_t entry_start) {
    std::size_t p = entry_start;
    while (!at_end(p)) {
      const std::size_t newline = text_.find('\n', p);
      if (newline == std::string_view::npos) {
        p = text_.size();
        break;
      }
      p = newline + 1;
      const char c = at(p);
      // "-" stops the skipping although terms are refused, so each term is reported on its own.
      // Indented lines and lines opening with a brace go with the faulty entry.
      if (is_alpha(c) || c == '#' || c == '-') break;
    }
    pos_ = p;
  }

  // One blank line, comment line or message, with its line end.
  Parsed<std::optional<Message>> parse_entry() {
    // Needs `pos_` inside the text, which the loop in `run` ensures.
    const char c = text_[pos_];
    if (at_line_end(pos_)) {
      pos_ = after_line_end(pos_);
      return std::nullopt;
    }
    if (c == ' ') {
      const std::size_t p = skip_spaces(pos_);
      if (!at_line_end(p)) return syntax_error(p, "indented text outside a message");
      pos_ = after_line_end(p);
      return std::nullopt;
    }
    if (c == '#') {
      PARSE_TRY(parse_comment());
      return std::nullopt;
    }
    if (c == '-') return syntax_error(pos_, "terms are not supported");
    if (!is_alpha(c)) return syntax_error(pos_, "expected a message, a comment or a blank line");
    return std::optional<Message>(PARSE_TRY(parse_message()));
  }

  // The marks must be followed by a space or the line's end: "#" alone passes, "#text" does not.
  // The rest of the line is not examined.
  Parsed<void> parse_comment() {
    std::size_t p = pos_;
    while (at(p) == '#') ++p;
    if (p - pos_ > kMaxCommentMarks) return syntax_error(pos_, "a comment starts with at most three \"#\"");
    if (!at_line_end(p) && at(p) != ' ') return syntax_error(p, "expected a space after \"#\"");
    while (!at_line_end(p)) ++p;
    pos_ = after_line_end(p);
    return {};
  }

  Parsed<Message> parse_message() {
    const std::size_t start = pos_;
    std::size_t p = pos_;
    while (is_identifier_char(at(p))) ++p;
    std::string id(text_.substr(start, p - start));
    p = skip_spaces(p);
    if (at(p) != '=') return syntax_error(p, fmt::format("expected \"=\" after the message id \"{}\"", id));
    // Only spaces are skipped, not line ends, so a value that starts on the next line reaches
    // parse_pattern as a continued line with its indentation intact.
    pos_ = skip_spaces(p + 1);
    Pattern value = PARSE_TRY(parse_pattern());
    // parse_pattern stops at a line end, at the end of the text or at a lone "\r"; the last is
    // refused here.
    if (!at_line_end(pos_)) return syntax_error(pos_, "expected the end of the line");
    // Comes before the test for an empty value, so a message holding nothing but an attribute is
    // reported for the attribute. It only looks ahead and leaves `pos_` at the end of the value.
    PARSE_TRY(refuse_unsupported_continuation());
    if (value.empty()) return syntax_error(start, fmt::format("message \"{}\" has no value", id));
    pos_ = after_line_end(pos_);
    return Message{std::move(id), std::move(value), line_of(start)};
  }

  // After a value, an indented line opening with "." is an attribute and one opening with "[" or
  // "*" a variant: Fluent syntax this reader does not take, so it says so instead of skipping it.
  Parsed<void> refuse_unsupported_continuation() const {
    std::size_t p = pos_;
    while (!at_end(p)) {
      p = after_line_end(p);
      const std::size_t first = skip_spaces(p);
      if (at_end(first)) return {};
      if (at_line_end(first)) {
        p = first;
        continue;
      }
      // An unindented line belongs to the next entry, and parse_entry judges it.
      if (first == p) return {};
      const char c = text_[first];
      if (c == '.') return syntax_error(first, "attributes are not supported");
      if (c == '}') return syntax_error(first, "unbalanced closing brace");
      if (ends_pattern_on_new_line(c)) return syntax_error(first, "variants are not supported");
      return {};
    }
    return {};
  }

  // The first line's own text does not take part in the common indentation: "x" followed by lines
  // indented by 4 and 6 spaces gives "x", then a line with no indentation and one with 2 spaces.
  Parsed<Pattern> parse_pattern() {
    std::vector<RawElement> raw;
    // The largest value lets the first continued line set the indent; a value on one line never
    // uses it.
    std::size_t common_indent = std::numeric_limits<std::size_t>::max();
    while (true) {
      if (std::string run = take_text_run(); !run.empty()) {
        raw.emplace_back(std::move(run));
        continue;
      }
      const char c = at(pos_);
      if (c == '{') {
        std::visit([&raw](auto&& element) { raw.emplace_back(std::move(element)); }, PARSE_TRY(parse_placeable()));
        continue;
      }
      if (c == '}') return syntax_error(pos_, "unbalanced closing brace");
      auto indent = take_continuation_indent();
      if (!indent) break;
      // A value that starts on the line below its id keeps no leading line break.
      if (raw.empty()) indent->value.erase(0, indent->value.find_first_not_of('\n'));
      // A value starting below its id counts its first line too: lines indented by 4 and 6 spaces
      // bake to no indentation and 2 spaces.
      common_indent = std::min(common_indent, indent->length);
      raw.emplace_back(std::move(*indent));
    }
    return bake(std::move(raw), common_indent);
  }

  std::string take_text_run() {
    const std::size_t start = pos_;
    while (!at_end(pos_)) {
      const char c = text_[pos_];
      if (c == '{' || c == '}' || c == '\n' || c == '\r') break;
      ++pos_;
    }
    return std::string(text_.substr(start, pos_ - start));
  }

  // At a line end: when the value goes on (an indented text line or a placeable after any blank
  // lines), moves there and returns what lies between; otherwise stays put.
  std::optional<Indent> take_continuation_indent() {
    if (at_end(pos_) || !at_line_end(pos_)) return std::nullopt;
    std::size_t p = pos_;
    std::size_t line_ends = 0;
    std::size_t line_start = 0;
    do {
      // Each pass counts one line end, so a blank line between two text lines gives two line
      // breaks. Spaces on blank lines are dropped, since only the last line's start is kept.
      p = after_line_end(p);
      ++line_ends;
      line_start = p;
      p = skip_spaces(p);
    } while (!at_end(p) && at_line_end(p));
    // Blank lines at the end of the text are not part of the value.
    if (at_end(p)) return std::nullopt;
    const char c = text_[p];
    const std::size_t length = p - line_start;
    if (ends_pattern_on_new_line(c)) return std::nullopt;
    // Text needs at least one space to continue a value, while an opening brace may stand at the
    // start of the line.
    if (c != '{' && length == 0) return std::nullopt;
    pos_ = p;
    return Indent{std::string(line_ends, '\n') + std::string(length, ' '), length};
  }

  void skip_blank() {
    // The end of the text also counts as a line end, and after_line_end does not move there;
    // without the at_end test this loop would not finish.
    while (at(pos_) == ' ' || (at_line_end(pos_) && !at_end(pos_))) {
      pos_ = at(pos_) == ' ' ? pos_ + 1 : after_line_end(pos_);
    }
  }

  Parsed<std::variant<VariableRef, StringLiteral>> parse_placeable() {
    // Kept so that an unclosed placeable is reported where it opens, even when blank lines were
    // skipped since.
    const std::size_t start = pos_++;  // at "{"
    skip_blank();
    std::variant<VariableRef, StringLiteral> element;
    const char c = at(pos_);
    if (c == '$') {
      const std::size_t name = ++pos_;
      if (!is_alpha(at(pos_))) return syntax_error(pos_, "expected a variable name after \"$\"");
      while (is_identifier_char(at(pos_))) ++pos_;
      element = VariableRef{std::string(text_.substr(name, pos_ - name))};
    } else if (c == '"') {
      element = StringLiteral{PARSE_TRY(parse_string_literal())};
    } else if (c == '}') {
      return syntax_error(pos_, "empty placeable");
    } else if (is_alpha(c) || c == '-' || c == '{' || is_digit(c)) {
      return syntax_error(pos_, "only variables and string literals are supported in placeables");
    } else {
      return syntax_error(pos_, "expected a variable or a string literal");
    }
    skip_blank();
    if (at(pos_) == '}') {
      ++pos_;
      return element;
    }
    if (at(pos_) == '-' && at(pos_ + 1) == '>') return syntax_error(pos_, "selectors are not supported");
    return syntax_error(start, "unclosed placeable");
  }

  // Starts at the opening quote and ends behind the closing one, which must be on the same line.
  // Braces inside are plain characters.
  Parsed<std::string> parse_string_literal() {
    const std::size_t start = pos_++;
    std::string value;
    while (true) {
      if (at_end(pos_) || text_[pos_] == '\n' || text_[pos_] == '\r') {
        return syntax_error(start, "unterminated string literal");
      }
      const char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        return value;
      }
      if (c != '\\') {
        value += c;
        ++pos_;
        continue;
      }
      PARSE_TRY(parse_escape(value));
    }
  }

  Parsed<void> parse_escape(std::string& value) {
    const std::size_t start = pos_;
    const char kind = at(pos_ + 1);
    if (kind == '\\' || kind == '"') {
      value += kind;
      pos_ += 2;
      return {};
    }
    const std::size_t digits = kind == 'u' ? 4 : kind == 'U' ? 6 : 0;
    if (digits == 0) return syntax_error(start, "unknown escape sequence");
    std::uint32_t cp = 0;
    for (std::size_t i = 0; i < digits; ++i) {
      const char h = at(pos_ + 2 + i);
      if (!is_hex_digit(h)) return syntax_error(start, "unknown escape sequence");
      // Setting bit 0x20 turns "A" to "F" into lower case, so "F" gives 'f' - 'a' + 10 = 15.
      cp = cp * 16 + static_cast<std::uint32_t>(is_digit(h) ? h - '0' : (h | 0x20) - 'a' + 10);
    }
    if (cp > 0x10FFFF) return syntax_error(start, "escape beyond U+10FFFF");
    pos_ += 2 + digits;
    // A lone surrogate has no UTF-8 form.
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      value += kReplacementCharacter;
    } else {
      utf8::append_code_point(value, cp);
    }
    return {};
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  // `newlines_before_` is the number of line breaks in front of `counted_to_`; the two must change
  // together.
  mutable std::size_t counted_to_ = 0;
  mutable std::size_t newlines_before_ = 0;
};

}  // namespace

Resource parse_resource(std::string_view text) { return Parser(text).run(); }

std::string describe(const ParseError& error) { return fmt::format("line {}: {}", error.line, error.message); }

std::vector<std::string> variable_names(const Pattern& pattern) {
  std::vector<std::string> names;
  for (const auto& element : pattern) {
    const auto* variable = std::get_if<VariableRef>(&element);
    if (variable && std::find(names.begin(), names.end(), variable->name) == names.end()) {
      names.push_back(variable->name);
    }
  }
  return names;
}

Formatted format_pattern(const Pattern& pattern, const Arguments& arguments) {
  Formatted out;
  const bool isolate = pattern.size() > 1;
  for (const auto& element : pattern) {
    if (const auto* text = std::get_if<std::string>(&element)) {
      out.text += *text;
      continue;
    }
    std::string value;
    if (const auto* literal = std::get_if<StringLiteral>(&element)) {
      value = literal->value;
    } else {
      const auto& name = std::get<VariableRef>(element).name;
      const auto found = arguments.find(name);
      if (found == arguments.end()) {
        out.errors.push_back(fmt::format("Unknown variable: ${}", name));
        // fmt writes a doubled brace as one, so for `name` this gives "{$name}".
        value = fmt::format("{{${}}}", name);
      } else {
        value = found->second;
      }
    }
    if (isolate) out.text += kFirstStrongIsolate;
    out.text += value;
    if (isolate) out.text += kPopDirectionalIsolate;
  }
  return out;
}

// The first message with an id wins, whether the earlier one came from another resource or from
// this one.
std::vector<std::string> Bundle::add_resource(Resource resource) {
  std::vector<std::string> errors;
  for (auto& message : resource.messages) {
    if (messages_.contains(message.id)) {
      errors.push_back(fmt::format("Attempt to override an existing message: \"{}\"", message.id));
      continue;
    }
    // Copied beforehand, because `message` is handed over as a whole in the next call.
    std::string id = message.id;
    messages_.emplace(std::move(id), std::move(message));
  }
  return errors;
}

// The pointer leads into the bundle's map and stays valid while the bundle grows; an unknown id
// gives null.
const Message* Bundle::message(std::string_view id) const {
  const auto found = messages_.find(id);
  return found == messages_.end() ? nullptr : &found->second;
}

}  // namespace brimvale::fluent
