/*
 * Checks the YAML value tree together with its reader and writer: how scalars get their kind, how
 * mappings are edited, what text is written, and which documents are refused. Many tests run in a
 * circle, parsing text or building a tree, emitting it, and comparing the text or the tree parsed
 * back from it. Comparing emitted text also pins key order and quoting. The tests for setting on a
 * value that is no mapping depend on NDEBUG, since checked builds stop there and others carry on.
 */
#include "util/yaml_value.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace brimvale::yaml {
namespace {

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failed
// parse the failure is recorded and the caller goes on with a null value.
Value parsed(std::string_view text) {
  auto value = parse(text);
  EXPECT_TRUE(value.has_value()) << value.error();
  return value.value_or(Value::null());
}

// Keeps the order in which entries() yields them, so a test can check the place of a key as well
// as its presence.
std::vector<std::string> keys_of(const Value& mapping) {
  std::vector<std::string> keys;
  for (const auto& entry : mapping.entries()) keys.push_back(entry.key);
  return keys;
}

TEST(YamlScalars, ResolveByTheCoreSchema) {
  struct Case {
    std::string_view text;
    Kind kind;
  };
  // The words yes and on are booleans in YAML 1.1 but plain text in the core schema, which has no
  // binary integers either, so 0b11 is a string. Quotes, a block literal or a tag such as !custom
  // make even 12 a string, and a missing value counts as null.
  const Case cases[] = {
      {"v: yes", Kind::String},   {"v: on", Kind::String},     {"v: true", Kind::Bool},
      {"v: False", Kind::Bool},   {"v: 'true'", Kind::String}, {"v: \"12\"", Kind::String},
      {"v: 12", Kind::Int},       {"v: -3", Kind::Int},        {"v: 0x1F", Kind::Int},
      {"v: 0o17", Kind::Int},     {"v: 0b11", Kind::String},   {"v: 1e3", Kind::Float},
      {"v: .5", Kind::Float},     {"v: -.inf", Kind::Float},   {"v: .nan", Kind::Float},
      {"v: 1.2.3", Kind::String}, {"v: ~", Kind::Null},        {"v:", Kind::Null},
      {"v: NULL", Kind::Null},    {"v: !!str 12", Kind::String}, {"v: !custom 12", Kind::String},
      {"v: |\n  12\n", Kind::String},
  };
  for (const auto& c : cases) {
    const Value root = parsed(c.text);
    // find gives a null pointer for an absent key, so this must hold before the next line
    // dereferences it.
    ASSERT_NE(root.find("v"), nullptr) << c.text;
    EXPECT_EQ(root.find("v")->kind(), c.kind) << c.text;
  }
}

// The name of a proxy entry of a core configuration: a string, through any tag, and nothing else.
TEST(YamlProxyName, IsTheStringUnderNameAndNothingForOtherKinds) {
  const struct {
    std::string_view entry;
    std::optional<std::string> name;
  } cases[] = {
      {"{name: node-a, type: ss}", "node-a"},   {"{name: '123', type: ss}", "123"},
      {"{name: !!str 123, type: ss}", "123"},   {"{name: !custom node-b}", "node-b"},
      {"{name: 123, type: ss}", std::nullopt},  {"{name: true}", std::nullopt},
      {"{name: ~}", std::nullopt},              {"{name: [a]}", std::nullopt},
      {"{name: {a: 1}}", std::nullopt},         {"{type: ss}", std::nullopt},
      {"{name: \"香港 01\"}", "香港 01"},
  };
  for (const auto& c : cases) {
    const Value entry = parsed(c.entry);
    const std::string* name = entry.find_string("name");
    // A missing name and a name of another kind both give a null pointer. Turning the pointer into
    // an optional compares the text itself, not an address.
    EXPECT_EQ(name != nullptr ? std::optional<std::string>(*name) : std::nullopt, c.name) << c.entry;
  }
}

TEST(YamlEdits, SetKeepsPlaceSetIfMissingNeverOverridesRemoveMovesTheLastEntryIntoTheHole) {
  Value root = parsed("a: 1\nb: 2\nc: 3\nd: 4\n");
  root.set("b", Value::string("two"));
  // A new key goes to the end, whereas b above keeps its second place.
  root.set("e", Value::integer(5));
  EXPECT_EQ(keys_of(root), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(root.find("b")->text(), "two");

  // The key a exists and keeps 1, while f is new and is appended, giving a, b, c, d, e, f for the
  // removals below.
  root.set_if_missing("a", Value::integer(9));
  root.set_if_missing("f", Value::integer(6));
  EXPECT_EQ(root.find("a")->text(), "1");

  // The last entry f fills the gap left by b, so removal does not preserve order. Removing e next,
  // by then the last entry, moves nothing.
  EXPECT_TRUE(root.remove("b"));
  EXPECT_EQ(keys_of(root), (std::vector<std::string>{"a", "f", "c", "d", "e"}));
  EXPECT_TRUE(root.remove("e"));
  EXPECT_EQ(keys_of(root), (std::vector<std::string>{"a", "f", "c", "d"}));
  EXPECT_FALSE(root.remove("missing"));
}

#ifndef NDEBUG
TEST(YamlEditsDeathTest, SettingOnAValueThatIsNoMappingStopsTheCheckedBuild) {
  // In this style the child process runs the test binary anew up to the death statement instead of
  // continuing from a bare fork, which matters if other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const char* text : {"[a, b]", "plain", "~"}) {
    // The expected text is a pattern searched for in the child's error output, so part of the
    // message is enough.
    EXPECT_DEATH((void)parsed(text).set("k", Value::integer(1)), "set on a value that is no mapping") << text;
    EXPECT_DEATH((void)parsed(text).set_if_missing("k", Value::integer(1)), "set_if_missing on a value") << text;
  }
}
#else
TEST(YamlEdits, SettingOnAValueThatIsNoMappingLeavesItAndHandsOutAReferenceThatLasts) {
  Value list = parsed("[a, b]");
  // The list must stay unchanged, so the returned reference is to a value outside it. Later calls
  // must not reuse that value: first still holds inner: 1 after two more calls, and second still
  // reads 2 after the third.
  Value& first = list.set("k", Value::mapping());
  first.set("inner", Value::integer(1));
  Value& second = list.set_if_missing("k", Value::integer(2));
  list.set("k", Value::integer(3));
  EXPECT_EQ(list, parsed("[a, b]"));
  EXPECT_EQ(first.find("inner")->text(), "1");
  EXPECT_EQ(second.text(), "2");
}
#endif

TEST(YamlEmit, StringsThatWouldReadAsAnotherTypeSurviveTheRoundTrip) {
  Value root = Value::mapping();
  // Covers words and numbers that would resolve to another kind, characters with a meaning in
  // YAML, outer spaces, line breaks and text beyond ASCII. Written without quotes where they are
  // needed, "true" would come back as a boolean and fail the comparison below.
  const std::string texts[] = {"true", "1e3", "123456", "yes", "No", "null", "~", "", "0x1F", "1_000",
                               "12:30", "2001-12-14", "-", "- a", "a: b", "a #b", " lead", "trail ",
                               "it's", "line\nbreak", "tab\there", "[x]", "{x}", "*ref", "&anchor",
                               "!tag", "%x", "@x", "`x", "'q'", "\"q\"", "=", "<<", ".5", "+1",
                               "\u2028", "🇺🇸 美国 01", "DOMAIN-SUFFIX,openai.com,🤖 OpenAI 自动灾备"};
  for (std::size_t i = 0; i < std::size(texts); ++i) root.set("k" + std::to_string(i), Value::string(texts[i]));
  root.set("true", Value::string("key that reads as a boolean"));
  // A real integer and a real boolean among the strings show that quoting does not spread to
  // values that must keep their kind.
  root.set("n", Value::integer(7));
  root.set("b", Value::boolean(false));

  const std::string text = emit(root);
  const Value back = parsed(text);
  EXPECT_EQ(back, root) << text;
  // Writing the tree read back must give the same text, so repeated load and save cycles do not
  // alter a document.
  EXPECT_EQ(emit(back), text);
}

TEST(YamlEmit, WritesBlockStyleWithTwoSpacesAndKeepsKeyOrder) {
  // The input mixes flow collections with an unindented list, and all of it must come out as
  // indented blocks. Only empty collections stay as [] and {}, and 0x10 keeps its spelling instead
  // of becoming 16.
  const Value root = parsed(
      "z: 1\nlist:\n- a\n- {name: node, port: 443}\n- [x, z]\nmap: {inner: {deep: []}, empty: {}}\nmixed-port: 0x10\n");
  EXPECT_EQ(emit(root),
            "z: 1\n"
            "list:\n"
            "  - a\n"
            "  - name: node\n"
            "    port: 443\n"
            "  - - x\n"
            "    - z\n"
            "map:\n"
            "  inner:\n"
            "    deep: []\n"
            "  empty: {}\n"
            "mixed-port: 0x10\n");
}

// A reader takes an implicit key only up to 1,024 characters: a key whose written form, quotes and
// escapes included, is longer is written as an explicit key, at every depth and after "- ".
TEST(YamlEmit, KeysLongerThanTheImplicitLimitAreWrittenExplicitly) {
  std::string chinese;
  // Only 600 characters but 1,800 bytes in UTF-8. It is expected as an explicit key below, so the
  // writer's limit goes by bytes.
  for (int i = 0; i < 600; ++i) chinese += "节";
  // Exactly at the limit, so this key must still be written the ordinary way.
  const std::string at_limit(1024, 'a');
  const std::string quoted_over = "-" + std::string(1022, 'b');  // 1,023 characters, 1,025 written
  // Written as 1,021 letters, two bytes for the line feed and two quotes, 1,025 in all. Only the
  // round trip below covers this key.
  const std::string escaped_over = std::string(1021, 'c') + "\n";  // a line feed is written as two bytes
  Value providers = Value::mapping();
  for (const auto& key : {std::string(5000, 'p'), chinese, at_limit, quoted_over, escaped_over}) {
    Value provider = Value::mapping();
    provider.set("type", Value::string("http"));
    providers.set(key, provider);
  }
  Value entry = Value::mapping();
  // As the first key of a list item, the question mark follows the dash on the same line and the
  // colon lines up beneath it.
  entry.set(chinese, Value::string("first key of a list item"));
  entry.set("short", Value::sequence());
  Value list = Value::sequence();
  list.items().push_back(entry);
  Value root = Value::mapping();
  root.set("proxy-providers", providers);
  root.set("list", list);
  root.set(std::string(2000, 'k'), Value::string("scalar"));

  const std::string text = emit(root);
  // The round trip proves the content; the searches below pin the layout, each starting at a line
  // break so that the indentation counts too. A failure prints only the first 300 bytes.
  EXPECT_EQ(parsed(text), root) << text.substr(0, 300);
  EXPECT_NE(text.find("\n  " + at_limit + ":\n"), std::string::npos);
  EXPECT_NE(text.find("\n  ? " + std::string(5000, 'p') + "\n  :\n    type: http\n"), std::string::npos);
  EXPECT_NE(text.find("\n  ? " + chinese + "\n  :\n"), std::string::npos);
  EXPECT_NE(text.find("\n  ? '" + quoted_over + "'\n  :\n"), std::string::npos);
  EXPECT_NE(text.find("\n  - ? " + chinese + "\n    : first key of a list item\n    short: []\n"), std::string::npos);
  EXPECT_NE(text.find("\n? " + std::string(2000, 'k') + "\n: scalar\n"), std::string::npos);
  EXPECT_EQ(text.find("\n  " + chinese + ":"), std::string::npos);
}

TEST(YamlParse, PlainKeysOfOtherTypesStayPlainAndAliasesAreCopied) {
  // The key 1 is an integer and stays bare, but '2' is a string and would read back as an integer
  // without its quotes. The alias becomes a full copy, so neither anchor nor alias is written.
  const Value root = parsed("1: one\n'2': two\nbase: &b {x: 1}\ncopy: *b\n");
  EXPECT_EQ(emit(root), "1: one\n'2': two\nbase:\n  x: 1\ncopy:\n  x: 1\n");
}

TEST(YamlParse, MergeKeysLendTheKeysAMappingLacksAndLeaveNoKeyBehind) {
  struct Case {
    std::string_view text;
    std::string_view emitted;
  };
  const Case cases[] = {
      // Keys of the mapping itself win wherever they stand; the merged ones take the place of `<<`.
      {"d: &d {type: select, interval: 300}\ng:\n  name: a\n  <<: *d\n  interval: 60\n",
       "d:\n  type: select\n  interval: 300\ng:\n  name: a\n  type: select\n  interval: 60\n"},
      // In a list, an earlier mapping wins over a later one.
      {"a: &a {x: 1}\nb: &b {x: 2, v: 2}\nm:\n  <<: [*a, *b]\n",
       "a:\n  x: 1\nb:\n  x: 2\n  v: 2\nm:\n  x: 1\n  v: 2\n"},
      // A merged anchor that merges itself arrives merged; an inline mapping merges too.
      {"a: &a {x: 1}\nb: &b {<<: *a, v: 2}\nc: {<<: *b}\nd: {<<: {z: 3}}\n",
       "a:\n  x: 1\nb:\n  x: 1\n  v: 2\nc:\n  x: 1\n  v: 2\nd:\n  z: 3\n"},
      // A quoted '<<' or a `!!str <<` is an ordinary key and is written quoted; `!!merge <<` merges.
      {"m:\n  '<<': {x: 1}\n", "m:\n  '<<':\n    x: 1\n"},
      {"m:\n  \"<<\": {x: 1}\n", "m:\n  '<<':\n    x: 1\n"},
      {"m:\n  !!str <<: {x: 1}\n", "m:\n  '<<':\n    x: 1\n"},
      {"a: &a {x: 1}\nm:\n  !!merge <<: *a\n  v: 2\n", "a:\n  x: 1\nm:\n  x: 1\n  v: 2\n"},
      {"m: {<<: []}\n", "m: {}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(emit(parsed(c.text)), c.emitted) << c.text;

  const Value groups = parsed("defaults: &g {type: url-test, proxies: [n1, n2]}\ngroups:\n  - {name: auto, <<: *g}\n");
  const Value& group = groups.find("groups")->items().at(0);
  EXPECT_EQ(keys_of(group), (std::vector<std::string>{"name", "type", "proxies"}));
  EXPECT_EQ(*group.find_string("type"), "url-test");

  for (std::string_view bad : {"m: {<<: 5}\n", "m: {<<: [{x: 1}, 2]}\n", "m: {<<: ~}\n", "m: {<<: {x: 1}, <<: {y: 1}}\n"}) {
    const auto result = parse(bad);
    ASSERT_FALSE(result.has_value()) << bad;
    EXPECT_NE(result.error().find("line 1"), std::string::npos) << result.error();
  }
  EXPECT_NE(parse("m: {<<: 5}\n").error().find("map merge requires map or sequence of maps as the value"),
            std::string::npos);
}

// Collections of one depth follow each other, longer and shorter, nested and merged: each keeps
// exactly what the text gave it.
TEST(YamlParse, NeighbouringCollectionsOfOneDepthKeepOnlyTheirOwnContent) {
  const Value root = parsed(
      "a: [1, 2, 3, 4, 5]\nb: [6]\nc: []\nd: [[7, 8, 9], [10], [], [{x: 1, y: 2, z: 3}, {w: 4}]]\n"
      "base: &b {p: 1, q: 2}\nm: {<<: *b, r: 3}\nn: {s: 4}\n");
  // The expected tree is built through the Value functions and not by parsing, so a reader's
  // mistake cannot appear on both sides of the comparison.
  const auto ints = [](std::initializer_list<int> values) {
    std::vector<Value> items;
    for (int v : values) items.push_back(Value::integer(v));
    return Value::sequence(std::move(items));
  };
  const auto map = [](std::initializer_list<std::pair<std::string_view, int>> pairs) {
    Value mapping = Value::mapping();
    for (const auto& [key, v] : pairs) mapping.set(key, Value::integer(v));
    return mapping;
  };
  Value expected = Value::mapping();
  expected.set("a", ints({1, 2, 3, 4, 5}));
  expected.set("b", ints({6}));
  expected.set("c", Value::sequence());
  expected.set("d", Value::sequence({ints({7, 8, 9}), ints({10}), Value::sequence(),
                                     Value::sequence({map({{"x", 1}, {"y", 2}, {"z", 3}}), map({{"w", 4}})})}));
  expected.set("base", map({{"p", 1}, {"q", 2}}));
  // The merge key stands before r, so the borrowed p and q come first.
  expected.set("m", map({{"p", 1}, {"q", 2}, {"r", 3}}));
  expected.set("n", map({{"s", 4}}));
  EXPECT_EQ(root, expected) << emit(root);
}

TEST(YamlParse, RefusesRepeatedKeysAndNonScalarKeys) {
  EXPECT_FALSE(parse("a: 1\na: 2\n").has_value());
  std::string many;
  // Forty different keys must pass, which shows that the refusal below comes from the repeated k3
  // and not from the size. The two-line case above covers a small mapping.
  for (int i = 0; i < 40; ++i) many += "k" + std::to_string(i) + ": 1\n";
  EXPECT_TRUE(parse(many).has_value());
  EXPECT_FALSE(parse(many + "k3: 2\n").has_value());
  EXPECT_FALSE(parse("? [a]\n: b\n").has_value());
}

TEST(YamlParse, EmptyTextIsNullAndOnlyTheFirstDocumentCounts) {
  EXPECT_TRUE(parsed("").is_null());
  EXPECT_TRUE(parsed("# only a comment\n").is_null());
  EXPECT_EQ(emit(parsed("a: 1\n---\nb: 2\n")), "a: 1\n");
}

TEST(YamlParse, HostileDocumentsFailWithTheReadersMessage) {
  std::string nested_flow(10000, '[');
  nested_flow += std::string(10000, ']');
  std::string nested_block;
  for (int i = 0; i < 10000; ++i) nested_block += "- ";
  nested_block += "x\n";

  std::string laughs = "a0: &a0 [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  // Each level lists the one before ten times: a0 has 10 scalars, a1 stands for 100 and a9 for 10
  // to the power of 10. Since aliases are copied, the reader has to give up long before expanding
  // them all.
  for (int i = 1; i < 10; ++i) {
    laughs += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int k = 0; k < 10; ++k) laughs += (k ? ", *a" : "*a") + std::to_string(i - 1);
    laughs += "]\n";
  }
  const std::string huge_scalar = "v: " + std::string(16 * 1024 * 1024, 'x') + "\n";

  // Pointers avoid copying the texts into the list, one of which is over 16 MiB.
  for (const std::string* text : std::initializer_list<const std::string*>{&nested_flow, &nested_block, &laughs, &huge_scalar}) {
    const auto result = parse(*text);
    ASSERT_FALSE(result.has_value());
    EXPECT_FALSE(result.error().empty());
  }
  // The alias stands inside the very node its anchor names, so there is no finished value to copy
  // yet.
  EXPECT_FALSE(parse("a: &x [1, *x]\n").has_value());
  EXPECT_FALSE(parse("a: *missing\n").has_value());
}

}  // namespace
}  // namespace brimvale::yaml
