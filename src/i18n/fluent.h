#pragma once
// A reader and formatter for the part of the Fluent message format that the message catalogs use:
// comments, messages whose value is text with `{ $variable }` and `{ "string literal" }` placeables,
// and values continued on indented lines. Terms, attributes, selectors, functions, number literals
// and message references are reported as errors rather than guessed at, so a catalog either reads
// as the page's Fluent runtime reads it or is refused.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brimvale::fluent {

struct VariableRef {
  std::string name;
  bool operator==(const VariableRef&) const = default;
};

struct StringLiteral {
  std::string value;
  bool operator==(const StringLiteral&) const = default;
};

// Plain text (adjacent text and continued lines already joined), or one placeable.
using PatternElement = std::variant<std::string, VariableRef, StringLiteral>;
using Pattern = std::vector<PatternElement>;

struct Message {
  std::string id;
  Pattern value;  // never empty: a message without a value is a parse error
  std::size_t line = 0;
};

struct ParseError {
  std::size_t line = 0;  // counted from 1
  std::string message;
};

struct Resource {
  std::vector<Message> messages;  // in file order
  std::vector<ParseError> errors;
};

// Reads a whole catalog text. A faulty entry is skipped up to the next line that can start an entry
// and reported with its line; the rest of the text is still read.
[[nodiscard]] Resource parse_resource(std::string_view text);

// The text an error is shown as: "line {line}: {message}".
[[nodiscard]] std::string describe(const ParseError& error);

// The names of the variables a pattern uses, each once, in order of first use.
[[nodiscard]] std::vector<std::string> variable_names(const Pattern& pattern);

using Arguments = std::map<std::string, std::string, std::less<>>;

struct Formatted {
  std::string text;
  std::vector<std::string> errors;  // e.g. "Unknown variable: $name"; the text then shows "{$name}"
};

// The pattern's text. In a pattern of more than one element every placeable's value is wrapped in
// U+2068 and U+2069, so right-to-left text and the values around it keep their own direction.
[[nodiscard]] Formatted format_pattern(const Pattern& pattern, const Arguments& arguments = {});

// The messages of one language, by id.
class Bundle {
 public:
  // Adds every message of `resource` whose id is new; returns one error text per id already there.
  [[nodiscard]] std::vector<std::string> add_resource(Resource resource);

  [[nodiscard]] const Message* message(std::string_view id) const;

 private:
  std::map<std::string, Message, std::less<>> messages_;
};

}  // namespace brimvale::fluent
