/*
 * Checks the Fluent reader, formatter and bundle through their public functions. Text goes through
 * parse_resource, which returns messages and errors side by side; a message's value then goes to
 * format_pattern for the final string. Tables cover accepted values and rejected syntax, and
 * single tests cover ids and line numbers, recovery after a faulty entry, variables and duplicate
 * ids. The tests share no state, only the small helpers at the top.
 */
#include "i18n/fluent.h"

#include <gtest/gtest.h>

namespace brimvale::fluent {
namespace {

// UTF-8 for U+2068 and U+2069, the marks Fluent puts around an inserted value so its writing
// direction can't disturb the surrounding text.
constexpr std::string_view kIsolateOpen = "\xE2\x81\xA8";
constexpr std::string_view kIsolateClose = "\xE2\x81\xA9";

// Builds the expected form of a placeable that stands beside other text; one that makes up the
// whole value carries no marks.
std::string isolated(std::string_view value) {
  return std::string(kIsolateOpen) + std::string(value) + std::string(kIsolateClose);
}

// The one message of `text`, formatted with `arguments`; fails the test on a reading error.
std::string format_only_message(std::string_view text, const Arguments& arguments = {}) {
  // The checks here don't stop the test, so a text with no message returns an empty string instead
  // of indexing an empty list.
  const Resource resource = parse_resource(text);
  EXPECT_TRUE(resource.errors.empty()) << text << ": " << (resource.errors.empty() ? "" : describe(resource.errors[0]));
  EXPECT_EQ(resource.messages.size(), 1u) << text;
  if (resource.messages.empty()) return {};
  const Formatted formatted = format_pattern(resource.messages[0].value, arguments);
  EXPECT_TRUE(formatted.errors.empty()) << text;
  return formatted.text;
}

// The expected text is an owning string because many rows assemble it at run time with isolated().
struct ValueCase {
  std::string_view text;
  std::string expected;
};

TEST(FluentReader, ReadsValuesAsTheFluentSyntaxDefinesThem) {
  const ValueCase cases[] = {
      {"a = Quit", "Quit"},
      {"a=Quit", "Quit"},
      {"a   =   Quit  ", "Quit"},
      {"a = 退出\r\n", "退出"},
      {"a = tab\tinside", "tab\tinside"},
      {"a = 启动 {\"\\u000A\"} 完成", "启动 " + isolated("\n") + " 完成"},
      {"a = {\"{\"}x{\"}\"}", isolated("{") + "x" + isolated("}")},
      {"a = say {\"\\\"hi\\\"\"} \\ ok", "say " + isolated("\"hi\"") + " \\ ok"},
      {"a = {\"\\U01F600\"}", "\xF0\x9F\x98\x80"},  // a lone placeable is not isolated
      {"a = {\"\\uD800\"}", "\xEF\xBF\xBD"},
      {"a = { \"\" }", ""},
      // Continued lines: joined by line breaks, the common indentation removed.
      {"a = first   \n    second\n      third  \n", "first   \nsecond\n  third"},
      {"a =\n    block\n    text\n", "block\ntext"},
      {"a =\n\n    after blank\n\n    lines\n\n\nb = x", "after blank\n\nlines"},
      {"a = x\n{\"y\"}", "x\n" + isolated("y")},
      {"a = {\n  \"spread\"\n  }", "spread"},
  };
  for (const auto& c : cases) {
    const Resource resource = parse_resource(c.text);
    // Must be an assertion, since messages[0] is read next; a failure ends the whole test, and
    // later rows don't run.
    ASSERT_FALSE(resource.messages.empty()) << c.text;
    EXPECT_EQ(format_pattern(resource.messages[0].value).text, c.expected) << c.text;
    EXPECT_TRUE(resource.errors.empty()) << c.text;
  }
}

TEST(FluentReader, KeepsIdsLinesAndOrderAndSkipsComments) {
  const Resource resource = parse_resource(
      "# Brimvale en\n"
      "## group\n"
      "### resource\n"
      "#\n"
      "\n"
      "   \n"
      "ui-91a1d31663b93d = Show main window\n"
      "language-heading = Interface language\n"
      "ui_x-2 = Last\n");
  EXPECT_TRUE(resource.errors.empty());
  ASSERT_EQ(resource.messages.size(), 3u);
  EXPECT_EQ(resource.messages[0].id, "ui-91a1d31663b93d");
  EXPECT_EQ(resource.messages[0].line, 7u);
  EXPECT_EQ(resource.messages[1].id, "language-heading");
  EXPECT_EQ(resource.messages[2].id, "ui_x-2");
  EXPECT_EQ(resource.messages[2].line, 9u);
}

// One rejected text with the line, counted from 1, and the exact wording of its error.
struct ErrorCase {
  std::string_view text;
  std::size_t line;
  std::string_view message;
};

TEST(FluentReader, ReportsWhatItDoesNotReadWithItsLine) {
  const ErrorCase cases[] = {
      {"a = ok\nb\n", 2, "expected \"=\" after the message id \"b\""},
      {"a = ok\nb =\n", 2, "message \"b\" has no value"},
      {"a = ok\nb = {\n", 3, "expected a variable or a string literal"},
      {"b = unclosed { $x\n", 1, "unclosed placeable"},
      {"b = { $x\n\n  $y }\n", 1, "unclosed placeable"},
      {"b = stray } brace\n", 1, "unbalanced closing brace"},
      {"b = {}\n", 1, "empty placeable"},
      {"b = {\"open\n", 1, "unterminated string literal"},
      {"b = {\"\\n\"}\n", 1, "unknown escape sequence"},
      {"b = {\"\\u12\"}\n", 1, "unknown escape sequence"},
      {"b = {\"\\U110000\"}\n", 1, "escape beyond U+10FFFF"},
      {"b = { $ }\n", 1, "expected a variable name after \"$\""},
      {"b = { other-message }\n", 1, "only variables and string literals are supported in placeables"},
      {"b = { NUMBER($n) }\n", 1, "only variables and string literals are supported in placeables"},
      {"b = { 5 }\n", 1, "only variables and string literals are supported in placeables"},
      {"b = { $n ->\n  *[other] x\n}\n", 1, "selectors are not supported"},
      {"-term = Brimvale\n", 1, "terms are not supported"},
      {"a = x\n    .title = y\n", 2, "attributes are not supported"},
      {"a = x\n\n    [one] y\n", 3, "variants are not supported"},
      {"a = x\n  }\n", 2, "unbalanced closing brace"},
      {"#comment\n", 1, "expected a space after \"#\""},
      {"#### deep\n", 1, "a comment starts with at most three \"#\""},
      {"  indented = x\n", 1, "indented text outside a message"},
      {"= x\n", 1, "expected a message, a comment or a blank line"},
      {"a = lone\rcarriage\n", 1, "expected the end of the line"},
      {"a = ok\nb = \xFF\n", 2, "invalid UTF-8"},
  };
  for (const auto& c : cases) {
    const Resource resource = parse_resource(c.text);
    // Exactly one error is required, so a reader that also complains about the remains of the same
    // entry fails here. Whether good neighbours survive is left to the next test.
    ASSERT_EQ(resource.errors.size(), 1u) << c.text;
    EXPECT_EQ(resource.errors[0].line, c.line) << c.text;
    EXPECT_EQ(resource.errors[0].message, c.message) << c.text;
  }
}

TEST(FluentReader, AFaultyEntryLosesOnlyItselfAndIsDescribedWithItsLine) {
  // The indented third line belongs to the broken entry and must go with it, without an error of
  // its own; reading resumes at "c".
  const Resource resource = parse_resource(
      "a = one\n"
      "b = { $broken\n"
      "  continued junk\n"
      "c = three\n");
  ASSERT_EQ(resource.errors.size(), 1u);
  EXPECT_EQ(describe(resource.errors[0]), "line 2: unclosed placeable");
  ASSERT_EQ(resource.messages.size(), 2u);
  EXPECT_EQ(resource.messages[0].id, "a");
  EXPECT_EQ(resource.messages[1].id, "c");
  EXPECT_EQ(format_pattern(resource.messages[1].value).text, "three");
}

TEST(FluentFormat, IsolatesVariablesAndReportsMissingOnes) {
  // The same variable syntax is tried inside a sentence, where the value gets isolation marks, and
  // then alone, where it gets none.
  const std::string detail = "ui-ai-pin-detail = 你固定的「{ $node }」已不符合本组的使用条件。";
  EXPECT_EQ(format_only_message(detail, {{"node", "香港 01"}}), "你固定的「" + isolated("香港 01") + "」已不符合本组的使用条件。");
  EXPECT_EQ(format_only_message("a = { $name }", {{"name", "alone"}}), "alone");

  const Resource resource = parse_resource("a = { $name }：{ $detail } · { $name }");
  ASSERT_EQ(resource.messages.size(), 1u);
  // Names are listed once each, in order of first appearance, although $name occurs twice in the
  // text.
  EXPECT_EQ(variable_names(resource.messages[0].value), (std::vector<std::string>{"name", "detail"}));
  // A missing argument doesn't stop formatting: the reference itself, "{$detail}", stands in its
  // place, isolated like a value, and the error is returned beside the text.
  const Formatted missing = format_pattern(resource.messages[0].value, {{"name", "A"}});
  EXPECT_EQ(missing.errors, (std::vector<std::string>{"Unknown variable: $detail"}));
  EXPECT_EQ(missing.text, isolated("A") + "：" + isolated("{$detail}") + " · " + isolated("A"));
}

TEST(FluentBundle, KeepsTheFirstOfTwoMessagesWithOneIdAndReportsTheSecond) {
  Bundle bundle;
  EXPECT_TRUE(bundle.add_resource(parse_resource("a = first\nb = other\n")).empty());
  // A clash comes back as an error string and leaves the stored message alone. The parsed
  // resources are temporaries, yet the lookups below come later, so the bundle has to keep the
  // messages itself.
  const auto errors = bundle.add_resource(parse_resource("a = second\n"));
  EXPECT_EQ(errors, (std::vector<std::string>{"Attempt to override an existing message: \"a\""}));
  // Asserted because the pointer is dereferenced next; an unknown id gives a null pointer, as the
  // last check shows.
  ASSERT_NE(bundle.message("a"), nullptr);
  EXPECT_EQ(format_pattern(bundle.message("a")->value).text, "first");
  EXPECT_EQ(bundle.message("c"), nullptr);
}

}  // namespace
}  // namespace brimvale::fluent
