/*
 * Pins down what the JSON reader returns and the exact wording of its errors. Local record types
 * are described to it by specialising Record, Words, Reader and Untagged, which has to happen
 * before a read instantiates them. Each table row then goes through doc(), which reads straight
 * from text, or tree(), which builds a value tree first and reads the record from that. The show()
 * overloads flatten a result into one string, so success and failure are compared the same way.
 * The two paths differ in places: errors found while reading from a tree carry no position, and
 * repeated keys are already merged there.
 */
#include "util/json_read.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "records/network.h"

namespace brimvale {
namespace {

// ---- A small record set covering each kind of table -----------------------------------------------

enum class Channel : std::uint8_t { Github, Accelerator, Proxy, Hk };
// Enumerations with one, two and more words exist because the "expected" part of the error is
// phrased differently for each: `only`, then `left` or `right`, then "one of" and a list.
enum class Lone : std::uint8_t { Only };
enum class Pair : std::uint8_t { Left, Right };

// The member initialisers 0 and false differ from the table defaults 3 and true, so a result
// ending in "3,true" proves that the defaults came from the table and not from the struct.
struct Endpoint {
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::string> note;
  std::uint8_t retries = 0;
  bool secure = false;
};

// The digit is the number of fields. Together with Empty these types cover the wordings for an
// unknown key when there are none, one, two or more names to suggest.
struct Strict2 {
  std::uint32_t id = 0;
  std::string name;
};
struct Strict1 {
  bool on = false;
};
struct Strict3 {
  std::int32_t a = 0;
  std::int64_t b = 0;
  double c = 0;
};
struct Empty {};

// Covers a record inside a record, a sequence, a map and an enumeration. The initialiser Github is
// not the table default Hk, which shows which of them was applied.
struct Profile {
  Endpoint endpoint;
  std::vector<std::string> tags;
  Channel source = Channel::Github;
  std::map<std::string, std::uint32_t> limits;
};

struct Coordinates {
  std::uint32_t x = 0;
  std::string label;
};

struct ByPath {
  std::string path;
};
struct ByName {
  std::string name;
  std::uint32_t version = 0;
};
// The JSON carries no tag saying which alternative is meant; it is found by trying them.
struct Binding {
  std::variant<ByPath, ByName> target;
};

// A value carried as text, like UUIDs and date-times: an even count of hexadecimal digits.
struct Bytes {
  std::string hex;
};
// Refuses on length alone: "0a1" has 3 characters and gives "odd digit count 3", while "0a1b"
// passes and is kept as text.
std::expected<Bytes, std::string> parse_bytes(std::string_view text) {
  if (text.size() % 2 != 0) return std::unexpected(fmt::format("odd digit count {}", text.size()));
  return Bytes{std::string(text)};
}
struct Blob {
  Bytes data;
};

}  // namespace
}  // namespace brimvale

namespace brimvale::json {

// Six words for four values: "auto", "gitee" and "hk" are all read as Hk. The error for an unknown
// word lists them in the order of this table, aliases included, so reordering rows changes the
// message.
template <>
struct Words<Channel> {
  static constexpr Word<Channel> words[] = {
      {"github", Channel::Github}, {"github_accelerator", Channel::Accelerator}, {"github_proxy", Channel::Proxy},
      {"auto", Channel::Hk},       {"gitee", Channel::Hk},                       {"hk", Channel::Hk},
  };
};
template <>
struct Words<Lone> {
  static constexpr Word<Lone> words[] = {{"only", Lone::Only}};
};
template <>
struct Words<Pair> {
  static constexpr Word<Pair> words[] = {{"left", Pair::Left}, {"right", Pair::Right}};
};

// The order of the fields is part of the format. It gives each key its place in the array form,
// and it decides which missing key is reported first: "{}" complains about `host`, not `port`. No
// Unknown rule is set here, and extra keys are then skipped.
template <>
struct Record<Endpoint> {
  static constexpr std::string_view name = "Endpoint";
  static constexpr FieldSpec fields[] = {
      required<&Endpoint::host>("host"),
      required<&Endpoint::port>("port"),
      optional<&Endpoint::note>("note"),
      with_default<&Endpoint::retries, std::uint8_t{3}>("retries"),
      with_default<&Endpoint::secure, true>("secure"),
  };
};
// Refuse turns an extra key into an error that lists the known keys in table order.
template <>
struct Record<Strict2> {
  static constexpr std::string_view name = "Strict2";
  static constexpr Unknown unknown = Unknown::Refuse;
  static constexpr FieldSpec fields[] = {required<&Strict2::id>("id"), required<&Strict2::name>("name")};
};
template <>
struct Record<Strict1> {
  static constexpr std::string_view name = "Strict1";
  static constexpr Unknown unknown = Unknown::Refuse;
  static constexpr FieldSpec fields[] = {required<&Strict1::on>("on")};
};
template <>
struct Record<Strict3> {
  static constexpr std::string_view name = "Strict3";
  static constexpr Unknown unknown = Unknown::Refuse;
  static constexpr FieldSpec fields[] = {
      required<&Strict3::a>("a"), required<&Strict3::b>("b"), required<&Strict3::c>("c")};
};
template <>
struct Record<Empty> {
  static constexpr std::string_view name = "Empty";
  static constexpr Unknown unknown = Unknown::Refuse;
  // A std::array, because C++ has no plain array of length zero.
  static constexpr std::array<FieldSpec, 0> fields{};
};
template <>
struct Record<Profile> {
  static constexpr std::string_view name = "Profile";
  // with_default without a value gives an empty container for tags and limits. The default for
  // source is given as a lambda, so both ways of stating one, a constant as in Endpoint and a
  // function, are covered.
  static constexpr FieldSpec fields[] = {
      required<&Profile::endpoint>("endpoint"),
      with_default<&Profile::tags>("tags"),
      with_default<&Profile::source, [] { return Channel::Hk; }>("source"),
      with_default<&Profile::limits>("limits"),
  };
};
// TupleStruct accepts the array form only; an object is refused even when its keys carry the right
// names.
template <>
struct Record<Coordinates> {
  static constexpr std::string_view name = "Coordinates";
  static constexpr Form form = Form::TupleStruct;
  static constexpr FieldSpec fields[] = {required<&Coordinates::x>("x"), required<&Coordinates::label>("label")};
};
// Refusing extra keys matters for Binding: an object with path, name and version then fits neither
// alternative, instead of being taken as a path with two keys ignored.
template <>
struct Record<ByPath> {
  static constexpr std::string_view name = "ByPath";
  static constexpr Unknown unknown = Unknown::Refuse;
  static constexpr FieldSpec fields[] = {required<&ByPath::path>("path")};
};
template <>
struct Record<ByName> {
  static constexpr std::string_view name = "ByName";
  static constexpr Unknown unknown = Unknown::Refuse;
  static constexpr FieldSpec fields[] = {required<&ByName::name>("name"), required<&ByName::version>("version")};
};
// The reader takes a string and hands it to parse_bytes. The last argument is what a type error
// says was expected, as in "expected hex digits".
template <>
struct Reader<Bytes> : TextReader<Bytes, &parse_bytes, "hex digits"> {};
template <>
struct Record<Blob> {
  static constexpr std::string_view name = "Blob";
  static constexpr FieldSpec fields[] = {required<&Blob::data>("data")};
};
// The alternatives are tried in this order, and the name appears in the error given when none
// fits.
template <>
struct Untagged<Binding> {
  static constexpr std::string_view name = "Binding";
  static constexpr Alternative alternatives[] = {alternative<Binding, ByPath>(), alternative<Binding, ByName>()};
};

}  // namespace brimvale::json

namespace brimvale {
namespace {

// ---- What a successful read shows -----------------------------------------------------------------

std::string show(const std::string& s) { return fmt::format("\"{}\"", s); }
std::string show(bool b) { return b ? "true" : "false"; }
std::string show(double d) { return fmt::format("{}", d); }
// Takes the integer types, std::uint8_t among them, which fmt prints as a number and not as a
// character. bool also fits the constraint, but the plain overload above wins for it.
template <std::integral T>
std::string show(T n) {
  return fmt::format("{}", n);
}
// The content is not shown, so rows that use json::Value check only whether the text was accepted
// and, if not, why. The last test compares real trees.
std::string show(const json::Value&) { return "value"; }
// Prints the position in the enumeration, so "source3" in the tables is Hk.
std::string show(Channel s) { return fmt::format("source{}", static_cast<int>(s)); }
std::string show(Lone) { return "only"; }
std::string show(Pair p) { return p == Pair::Left ? "left" : "right"; }
std::string show(NetworkMode m) { return fmt::format("mode{}", static_cast<int>(m)); }
// The overloads for strings, bool and numbers have to stand above these templates: a call on a
// standard or built-in type inside a template finds only what was declared earlier. Types of this
// namespace are also found by their arguments, so their overloads may follow.
template <typename T>
std::string show(const std::optional<T>& o) {
  return o ? show(*o) : "none";
}
template <typename T>
std::string show(const std::vector<T>& v) {
  std::string out = "[";
  // A length above 1 means that something already follows the opening bracket, so a comma is due.
  for (const auto& e : v) out += (out.size() > 1 ? "," : "") + show(e);
  return out + "]";
}
template <typename T>
std::string show(const std::map<std::string, T>& m) {
  std::string out = "{";
  // std::map iterates in key order, so the expected text is sorted whatever the order in the
  // input.
  for (const auto& [k, v] : m) out += (out.size() > 1 ? "," : "") + k + ":" + show(v);
  return out + "}";
}
std::string show(const Endpoint& e) {
  return fmt::format("Endpoint({},{},{},{},{})", show(e.host), e.port, show(e.note), show(e.retries), show(e.secure));
}
std::string show(const Strict2& s) { return fmt::format("Strict2({},{})", s.id, show(s.name)); }
std::string show(const Strict1& s) { return fmt::format("Strict1({})", show(s.on)); }
std::string show(const Strict3& s) { return fmt::format("Strict3({},{},{})", s.a, s.b, show(s.c)); }
std::string show(const Empty&) { return "Empty"; }
std::string show(const Profile& p) {
  return fmt::format("Profile({},{},{},{})", show(p.endpoint), show(p.tags), show(p.source), show(p.limits));
}
std::string show(const Blob& b) { return fmt::format("Blob({})", b.data.hex); }
std::string show(const Coordinates& c) { return fmt::format("Coordinates({},{})", c.x, show(c.label)); }
// With two alternatives, whatever is not ByPath must be ByName, and std::get cannot throw here.
std::string show(const Binding& b) {
  if (const auto* p = std::get_if<ByPath>(&b.target)) return fmt::format("ByPath({})", show(p->path));
  const auto& n = std::get<ByName>(b.target);
  return fmt::format("ByName({},{})", show(n.name), n.version);
}
// Whatever the named branches do not match is shown as "stop", so a new action needs a branch of
// its own before the last one. A mode that may be absent prints as "none".
std::string show(const Request& r) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Request::Refresh>) return "refresh";
        else if constexpr (std::is_same_v<V, Request::Start>) return "start " + show(v.mode);
        else if constexpr (std::is_same_v<V, Request::Switch>) return "switch " + show(v.mode);
        else return "stop " + show(v.mode);
      },
      r.action);
}

// Document reader: the record from text.
template <typename T>
std::string doc(std::string_view input) {
  // The reader gives either the record or an error; both become plain text, so a row need not say
  // which of them it expects.
  auto read = json::read_document<T>(input);
  return read ? show(*read) : read.error().text;
}

// Value-tree reader: the text parsed as a command's argument tree, then the record from the tree.
template <typename T>
std::string tree(std::string_view input) {
  // The "parse: " prefix separates text that was not valid JSON from a valid tree that did not
  // suit the record.
  auto parsed = json::parse_value_tree(input);
  if (!parsed) return "parse: " + parsed.error().text;
  auto read = json::read_value<T>(*parsed);
  return read ? show(*read) : read.error().text;
}

struct Case {
  // A plain function pointer lets rows with different target types share one table, since each row
  // names its own instantiation of doc or tree.
  std::string (*read)(std::string_view);
  std::string input;
  std::string expected;
};

void run(const std::vector<Case>& cases) {
  // EXPECT and not ASSERT, so one wrong row does not hide the ones after it.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.input), c.expected) << "input: " << c.input;
}

// nested(3) is "[[[]]]"; the innermost list is empty.
std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(JsonRead, SyntaxErrorsCarryTheirTextAndPosition) {
  run({
      {doc<json::Value>, "", "EOF while parsing a value at line 1 column 0"},
      {doc<json::Value>, "[1,", "EOF while parsing a value at line 1 column 3"},
      {doc<json::Value>, "[1", "EOF while parsing a list at line 1 column 2"},
      {doc<json::Value>, "{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {doc<json::Value>, "{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {doc<json::Value>, "\"abc", "EOF while parsing a string at line 1 column 4"},
      {doc<json::Value>, "{\"a\" 1}", "expected `:` at line 1 column 6"},
      {doc<json::Value>, "[1 2]", "expected `,` or `]` at line 1 column 4"},
      {doc<json::Value>, "{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {doc<json::Value>, "nul", "EOF while parsing a value at line 1 column 3"},
      {doc<json::Value>, "nulx", "expected ident at line 1 column 4"},
      {doc<json::Value>, "[tru]", "expected ident at line 1 column 5"},
      {doc<json::Value>, "  x", "expected value at line 1 column 3"},
      {doc<json::Value>, "[1,,2]", "expected value at line 1 column 4"},
      {doc<json::Value>, "\"a\\qb\"", "invalid escape at line 1 column 4"},
      {doc<json::Value>, "\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {doc<json::Value>, "\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {doc<json::Value>, "01", "invalid number at line 1 column 2"},
      {doc<json::Value>, "-x", "invalid number at line 1 column 2"},
      {doc<json::Value>, "1.x", "invalid number at line 1 column 3"},
      {doc<json::Value>, "1e+", "EOF while parsing a value at line 1 column 3"},
      {doc<json::Value>, "[1ex]", "invalid number at line 1 column 4"},
      {doc<json::Value>, "1e400", "number out of range at line 1 column 5"},
      {doc<json::Value>, "\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {doc<json::Value>, "{1:2}", "key must be a string at line 1 column 2"},
      {doc<json::Value>, "\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {doc<json::Value>, "\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {doc<json::Value>, "\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
      {doc<json::Value>, "[1,]", "trailing comma at line 1 column 4"},
      {doc<json::Value>, "{\"a\":1,}", "trailing comma at line 1 column 8"},
      {doc<json::Value>, "{} {}", "trailing characters at line 1 column 4"},
      {doc<json::Value>, "[1]\n\n  x", "trailing characters at line 3 column 3"},
      {doc<json::Value>, "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {doc<std::string>, "\"caf\xC3\"", "invalid unicode code point at line 1 column 6"},
      {doc<std::string>, "\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 5"},
      // Whitespace around the root is fine; escapes decode, surrogate pairs included.
      {doc<std::string>, " \t\r\n\"a\\u00e9\\uD83D\\uDE00\\n\" \n", "\"a\xC3\xA9\xF0\x9F\x98\x80\n\""},
      // The page's argument text follows the same rules.
      {tree<json::Value>, "{\"a\":[1,]}", "parse: trailing comma at line 1 column 9"},
  });
}

TEST(JsonRead, NestingIsLimitedTo127OpenLevelsButNotInsideSkippedValues) {
  // Far beyond the limit of 127, but under a key that Endpoint does not know. The value is skipped
  // without being built, and the limit does not apply there.
  auto deep_skipped = "{\"host\":\"h\",\"port\":1,\"deep\":" + nested(5000) + "}";
  // The 128th opening bracket is the one refused, hence column 128. The tree parser has the same
  // limit. Skipping is not a licence for bad JSON: commas, colons and UTF-8 inside an ignored
  // value are still checked.
  run({
      {doc<json::Value>, nested(127), std::string(doc<json::Value>(nested(127)))},
      {doc<json::Value>, nested(128), "recursion limit exceeded at line 1 column 128"},
      {tree<json::Value>, nested(128), "parse: recursion limit exceeded at line 1 column 128"},
      {doc<Endpoint>, deep_skipped, "Endpoint(\"h\",1,none,3,true)"},
      {doc<Endpoint>, "{\"host\":\"h\",\"port\":1,\"deep\":[[1,{\"a\":[]},\"x\"]]}", "Endpoint(\"h\",1,none,3,true)"},
      // A skipped value must still be well-formed.
      {doc<Endpoint>, "{\"x\":[1,]}", "trailing comma at line 1 column 9"},
      {doc<Endpoint>, "{\"x\":{\"a\" 1}}", "expected `:` at line 1 column 11"},
      {doc<Endpoint>, "{\"x\":\"\xFF\"}", "invalid unicode code point at line 1 column 8"},
      {doc<Endpoint>, "{\"x\":[1 2]}", "expected `,` or `]` at line 1 column 9"},
  });
  // Holds the lower side of the limit: 127 levels must not end in the recursion error that 128
  // gives.
  EXPECT_FALSE(doc<json::Value>(nested(127)).starts_with("recursion"));
}

TEST(JsonRead, RecordsInObjectForm) {
  run({
      {doc<Endpoint>, "{\"host\":\"h\",\"port\":8080}", "Endpoint(\"h\",8080,none,3,true)"},
      {doc<Endpoint>, "{\"secure\":false,\"note\":\"n\",\"port\":1,\"host\":\"h\",\"retries\":0}",
       "Endpoint(\"h\",1,\"n\",0,false)"},
      {doc<Endpoint>, "{\"host\":\"h\",\"port\":1,\"note\":null}", "Endpoint(\"h\",1,none,3,true)"},
      {doc<Endpoint>, "{\"ho\\u0073t\":\"h\",\"port\":1}", "Endpoint(\"h\",1,none,3,true)"},
      {doc<Endpoint>, "{\"host\":\"h\"}", "missing field `port` at line 1 column 12"},
      {doc<Endpoint>, "{}", "missing field `host` at line 1 column 2"},
      {doc<Endpoint>, "{\n  \"port\": 1\n}", "missing field `host` at line 3 column 1"},
      {doc<Endpoint>, "{\"host\":\"h\",\"port\":1,\"host\":\"h\"}", "duplicate field `host` at line 1 column 28"},
      {doc<Endpoint>, "{\"host\":\"h\",\"port\":1,\"x\":1,\"x\":1}", "Endpoint(\"h\",1,none,3,true)"},
      {doc<Endpoint>, "{\"host\":\"h\",\"port\":1,\"retries\":null}", "invalid type: null, expected u8 at line 1 column 36"},
      {doc<Endpoint>, "{\"host\":null,\"port\":1}", "invalid type: null, expected a string at line 1 column 13"},
      {doc<Endpoint>, "{\"host\":\"h\",\"port\":\"80\"}", "invalid type: string \"80\", expected u16 at line 1 column 24"},
      {doc<Endpoint>, "{\"Host\":\"h\",\"port\":1}", "missing field `host` at line 1 column 21"},
      {doc<Endpoint>, "\"h\"", "invalid type: string \"h\", expected struct Endpoint at line 1 column 3"},
      {doc<Endpoint>, "true", "invalid type: boolean `true`, expected struct Endpoint at line 1 column 4"},
      {tree<Endpoint>, "{\"port\":8080,\"host\":\"h\",\"extra\":{}}", "Endpoint(\"h\",8080,none,3,true)"},
      {tree<Endpoint>, "{\"host\":\"h\"}", "missing field `port`"},
      {tree<Endpoint>, "{\"host\":\"a\",\"host\":\"b\",\"port\":1}", "Endpoint(\"b\",1,none,3,true)"},
      {tree<Endpoint>, "{\"host\":\"h\",\"port\":1,\"secure\":null}", "invalid type: null, expected a boolean"},
      {tree<Endpoint>, "[\"h\"]", "invalid length 1, expected struct Endpoint with 5 elements"},
      {tree<Endpoint>, "7", "invalid type: integer `7`, expected struct Endpoint"},
      {doc<Profile>, "{\"endpoint\":{\"host\":\"h\",\"port\":1},\"tags\":[\"a\",\"b\"],\"limits\":{\"z\":1,\"a\":2,\"z\":3}}",
       "Profile(Endpoint(\"h\",1,none,3,true),[\"a\",\"b\"],source3,{a:2,z:3})"},
      {doc<Profile>, "{\"endpoint\":{\"host\":\"h\"}}", "missing field `port` at line 1 column 25"},
      {doc<Profile>, "{\"endpoint\":{\"host\":\"h\",\"port\":1},\"tags\":{}}",
       "invalid type: map, expected a sequence at line 1 column 42"},
      {doc<Profile>, "{\"endpoint\":{\"host\":\"h\",\"port\":1},\"limits\":[]}",
       "invalid type: sequence, expected a map at line 1 column 44"},
  });
}

TEST(JsonRead, UnknownKeysAreSkippedOrRefusedWithTheKeyList) {
  // From text, the error about a key is placed at the colon after it: in {"nam":"x"} the key ends
  // at column 6 and column 7 is reported. From a tree, keys are visited in byte order and not as
  // written. That is why "id" with a wrong type is reported before the unknown "zz", and `a`
  // before `b`.
  run({
      {doc<Strict1>, "{\"on\":true,\"off\":1}", "unknown field `off`, expected `on` at line 1 column 17"},
      {doc<Strict2>, "{\"nam\":\"x\"}", "unknown field `nam`, expected `id` or `name` at line 1 column 7"},
      {doc<Strict3>, "{\"d\" : 1}", "unknown field `d`, expected one of `a`, `b`, `c` at line 1 column 6"},
      {doc<Empty>, "{\"x\":1}", "unknown field `x`, there are no fields at line 1 column 5"},
      {doc<Empty>, "{}", "Empty"},
      {tree<Strict2>, "{\"zz\":1,\"id\":\"no\"}", "invalid type: string \"no\", expected u32"},
      {tree<Strict2>, "{\"b\":1,\"a\":1}", "unknown field `a`, expected `id` or `name`"},
      {doc<Strict3>, "{\"a\":-5,\"b\":-9223372036854775808,\"c\":1e20}", "Strict3(-5,-9223372036854775808,1e+20)"},
  });
}

TEST(JsonRead, ArrayFormDefaultsAndExtraElements) {
  // Elements fill the fields in table order, and a shorter array is accepted if each field left
  // over has a default. For Endpoint three elements are therefore enough, while two leave note
  // unfilled and fail with "invalid length 2". Surplus elements fail on both paths with different
  // words: text stops at the sixth element with "trailing characters", a tree knows the full
  // length and reports 6.
  run({
      {doc<Endpoint>, "[\"h\",1,null,4,false]", "Endpoint(\"h\",1,none,4,false)"},
      {doc<Endpoint>, "[\"h\",1,\"n\"]", "Endpoint(\"h\",1,\"n\",3,true)"},
      // An optional key without a default must be written out in this form.
      {doc<Endpoint>, "[\"h\",1]", "invalid length 2, expected struct Endpoint with 5 elements at line 1 column 7"},
      {doc<Endpoint>, "[]", "invalid length 0, expected struct Endpoint with 5 elements at line 1 column 2"},
      {doc<Strict1>, "[]", "invalid length 0, expected struct Strict1 with 1 element at line 1 column 2"},
      {doc<Endpoint>, "[\"h\",1,null,4,false,0]", "trailing characters at line 1 column 21"},
      {doc<Endpoint>, "[\"h\",1,null,4,false,]", "trailing comma at line 1 column 21"},
      {tree<Endpoint>, "[\"h\",1,null,4,false,0]", "invalid length 6, expected fewer elements in array"},
      {tree<Endpoint>, "[\"h\",1,null]", "Endpoint(\"h\",1,none,3,true)"},
      {tree<Endpoint>, "[\"h\"]", "invalid length 1, expected struct Endpoint with 5 elements"},
      {doc<Profile>, "[[\"h\",1,null]]", "Profile(Endpoint(\"h\",1,none,3,true),[],source3,{})"},
      {doc<std::vector<Strict2>>, "[[1,\"a\"],{\"name\":\"b\",\"id\":2}]", "[Strict2(1,\"a\"),Strict2(2,\"b\")]"},
      {doc<Coordinates>, "[3,\"c\"]", "Coordinates(3,\"c\")"},
      {doc<Coordinates>, "[3]", "invalid length 1, expected tuple struct Coordinates with 2 elements at line 1 column 3"},
      {doc<Coordinates>, "{\"x\":3,\"label\":\"c\"}", "invalid type: map, expected tuple struct Coordinates at line 1 column 1"},
  });
}

TEST(JsonRead, IntegerKindsAndNumbers) {
  // An integer outside the target's range is an "invalid value", such as 70000 for u16 with its
  // maximum of 65535. A number with a fraction or an exponent is an "invalid type", even when it
  // is whole like 8080.0 or 1e2. An integer that fits neither 64-bit type is read as floating
  // point: 18446744073709551615 is the last u64, and one more becomes 1.8446744073709552e19. Too
  // small a number quietly becomes 0, as with 1e-400, whereas 1e400 is refused in the syntax test.
  run({
      {doc<std::uint16_t>, "65535", "65535"},
      {doc<std::uint16_t>, "70000", "invalid value: integer `70000`, expected u16 at line 1 column 5"},
      {doc<std::uint16_t>, "-1", "invalid value: integer `-1`, expected u16 at line 1 column 2"},
      {doc<std::uint16_t>, "8080.0", "invalid type: floating point `8080.0`, expected u16 at line 1 column 6"},
      {doc<std::uint16_t>, "1e2", "invalid type: floating point `100.0`, expected u16 at line 1 column 3"},
      {doc<std::uint16_t>, "-0", "0"},
      {doc<std::uint16_t>, "-0.0", "invalid type: floating point `-0.0`, expected u16 at line 1 column 4"},
      {doc<std::uint8_t>, "256", "invalid value: integer `256`, expected u8 at line 1 column 3"},
      {doc<std::uint32_t>, "4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {doc<std::uint64_t>, "18446744073709551615", "18446744073709551615"},
      {doc<std::uint64_t>, "18446744073709551616",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 20"},
      {doc<std::int32_t>, "-2147483649", "invalid value: integer `-2147483649`, expected i32 at line 1 column 11"},
      {doc<std::int64_t>, "-9223372036854775809",
       "invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 20"},
      {doc<std::int64_t>, "9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
      {doc<std::uint16_t>, "true", "invalid type: boolean `true`, expected u16 at line 1 column 4"},
      {doc<double>, "3", "3"},
      {doc<double>, "-2.5e-3", "-0.0025"},
      {doc<double>, "1e-400", "0"},
      {doc<double>, "\"1\"", "invalid type: string \"1\", expected f64 at line 1 column 3"},
      {doc<bool>, "1", "invalid type: integer `1`, expected a boolean at line 1 column 1"},
      {doc<bool>, "\"true\"", "invalid type: string \"true\", expected a boolean at line 1 column 6"},
      {doc<std::string>, "\"a\\\"b\\u0001\"", "\"a\"b\x01\""},
      {doc<std::uint32_t>, "\"q\\\"\\n\"", "invalid type: string \"q\\\"\\n\", expected u32 at line 1 column 7"},
      {tree<std::uint16_t>, "70000", "invalid value: integer `70000`, expected u16"},
      {tree<std::uint16_t>, "8080.0", "invalid type: floating point `8080.0`, expected u16"},
      {tree<std::uint16_t>, "-1", "invalid value: integer `-1`, expected u16"},
      {tree<std::uint16_t>, "0.000001", "invalid type: floating point `1e-6`, expected u16"},
      {tree<std::vector<std::uint8_t>>, "{}", "invalid type: map, expected a sequence"},
  });
}

TEST(JsonRead, EnumerationFormsAndAliases) {
  // Shared by the rows of both paths; the text reader's rows add their position to it.
  const std::string six = "expected one of `github`, `github_accelerator`, `github_proxy`, `auto`, `gitee`, `hk`";
  // A value is a word or an object with that word as its single key and null as its value. The two
  // paths report other shapes differently: text gives "expected value" for {}, null, numbers and
  // arrays, while a tree names what it found. A null for an optional enumeration is settled before
  // the words are looked at. NetworkMode has no alias "auto", so a word of Channel does not leak
  // into it.
  run({
      {doc<Channel>, "\"gitee\"", "source3"},
      {doc<Channel>, "\"auto\"", "source3"},
      {doc<Channel>, "\"github_proxy\"", "source2"},
      {doc<Channel>, "{\"hk\":null}", "source3"},
      {doc<Channel>, "{ \"github\" : null }", "source0"},
      {doc<Channel>, "\"Hk\"", "unknown variant `Hk`, " + six + " at line 1 column 4"},
      {doc<Lone>, "\"x\"", "unknown variant `x`, expected `only` at line 1 column 3"},
      {doc<Pair>, "\"x\"", "unknown variant `x`, expected `left` or `right` at line 1 column 3"},
      {doc<Pair>, "{\"up\":null}", "unknown variant `up`, expected `left` or `right` at line 1 column 6"},
      {doc<Pair>, "{\"left\":1}", "invalid type: integer `1`, expected unit at line 1 column 10"},
      {doc<Pair>, "{\"left\":null,\"right\":null}", "expected value at line 1 column 12"},
      {doc<Pair>, "{}", "expected value at line 1 column 2"},
      {doc<Pair>, "null", "expected value at line 1 column 1"},
      {doc<Pair>, "1", "expected value at line 1 column 1"},
      {doc<Pair>, "[\"left\"]", "expected value at line 1 column 1"},
      {doc<Pair>, "{\"left\":null", "EOF while parsing an object at line 1 column 12"},
      {doc<std::optional<Pair>>, "null", "none"},
      {tree<Channel>, "\"gitee\"", "source3"},
      {tree<Channel>, "{\"github\":null}", "source0"},
      {tree<Channel>, "\"x\"", "unknown variant `x`, " + six},
      {tree<Pair>, "{\"left\":null,\"right\":null}", "invalid value: map, expected map with a single key"},
      {tree<Pair>, "{}", "invalid value: map, expected map with a single key"},
      {tree<Pair>, "{\"left\":1}", "invalid type: integer `1`, expected unit"},
      {tree<Pair>, "null", "invalid type: null, expected string or map"},
      {tree<Pair>, "[]", "invalid type: sequence, expected string or map"},
      {tree<NetworkMode>, "\"auto\"", "unknown variant `auto`, expected one of `manual`, `system_proxy`, `tun`"},
  });
}

TEST(JsonRead, ProxyControlRequestIsTaggedByAction) {
  const std::string four = "expected one of `refresh`, `start`, `switch`, `stop`";
  // The action decides which other keys count: switch needs a mode, start and stop may go without,
  // and refresh ignores whatever else is there. In the array form the first element is the action
  // and is not counted, so ["start"] has length 0, and here the mode must be written out. The
  // action may follow its fields, so a repeated key is reported at the closing brace: column 35
  // for the two actions. Broken syntax is still reported where it stands.
  run({
      {tree<Request>, "{\"action\":\"switch\"}", "missing field `mode`"},
      {tree<Request>, "{\"mode\":\"tun\",\"action\":\"switch\"}", "switch mode2"},
      {tree<Request>, "{\"action\":\"start\"}", "start none"},
      {tree<Request>, "{\"action\":\"stop\",\"mode\":null}", "stop none"},
      {tree<Request>, "{\"action\":\"refresh\",\"mode\":\"tun\",\"x\":1}", "refresh"},
      {tree<Request>, "{\"action\":\"stop\",\"reason\":\"x\"}", "unknown field `reason`, expected `mode`"},
      {tree<Request>, "{\"action\":\"pause\"}", "unknown variant `pause`, " + four},
      {tree<Request>, "{\"mode\":\"tun\"}", "missing field `action`"},
      {tree<Request>, "{\"action\":1}", "invalid type: integer `1`, expected variant identifier"},
      {tree<Request>, "\"switch\"", "invalid type: string \"switch\", expected internally tagged enum Request"},
      {tree<Request>, "[\"switch\",\"tun\"]", "switch mode2"},
      {tree<Request>, "[\"refresh\"]", "refresh"},
      {tree<Request>, "[]", "missing field `action`"},
      {tree<Request>, "[\"start\"]", "invalid length 0, expected struct variant Request::Start with 1 element"},
      {tree<Request>, "[\"refresh\",1]", "invalid length 1, expected fewer elements in array"},
      {tree<Request>, "{\"action\":\"switch\",\"mode\":\"Tun\"}",
       "unknown variant `Tun`, expected one of `manual`, `system_proxy`, `tun`"},
      {doc<Request>, "{\"mode\":\"tun\",\"action\":\"switch\"}", "switch mode2"},
      {doc<Request>, "{\"action\":\"switch\",\"action\":\"stop\"}", "duplicate field `action` at line 1 column 35"},
      {doc<Request>, "{\"action\":\"start\",\"mode\":\"tun\",\"mode\":\"tun\"}", "duplicate field `mode` at line 1 column 44"},
      {doc<Request>, "{\"action\":\"switch\"}", "missing field `mode` at line 1 column 19"},
      {doc<Request>, "{\"action\":\"switch\",\"mode\":[}", "expected value at line 1 column 28"},
  });
}

TEST(JsonRead, UntaggedChoiceTriesAlternativesInOrder) {
  // A failed alternative leaves no trace of its own reason: {"name":"x"} lacks only a version, yet
  // the error speaks of the whole choice. With all three keys, both strict records refuse the ones
  // they do not know. A syntax error is not a failed match and keeps its own message.
  run({
      {tree<Binding>, "{\"path\":\"/bin/x\"}", "ByPath(\"/bin/x\")"},
      {tree<Binding>, "{\"name\":\"x\",\"version\":2}", "ByName(\"x\",2)"},
      {doc<Binding>, "{\"version\":2,\"name\":\"x\"}", "ByName(\"x\",2)"},
      {tree<Binding>, "{\"path\":\"p\",\"name\":\"x\",\"version\":2}", "data did not match any variant of untagged enum Binding"},
      {doc<Binding>, "{\"name\":\"x\"}", "data did not match any variant of untagged enum Binding at line 1 column 12"},
      {doc<Binding>, "{\"name\":\"x\",}", "trailing comma at line 1 column 13"},
  });
}

TEST(JsonRead, TextValuesAreConvertedAfterTheStringIsRead) {
  // The converter's own message is passed on, and the text reader adds a position. The string
  // "0a1" ends at column 13 and the error names column 14, the byte after it. A value that is not
  // a string never reaches parse_bytes; 12 fails with the type error instead.
  run({
      {doc<Blob>, "{\"data\":\"0a1b\"}", "Blob(0a1b)"},
      {doc<Blob>, "{\"data\":\"0a1\" }", "odd digit count 3 at line 1 column 14"},
      {doc<Blob>, "{\"data\":12}", "invalid type: integer `12`, expected hex digits at line 1 column 11"},
      {tree<Blob>, "[\"abc\"]", "odd digit count 3"},
  });
}

TEST(JsonRead, ValueTreeKeepsKeysInByteOrderWithTheLaterRepeatWinning) {
  // The first "b" is a number and the second an object, so the expected tree shows that a later
  // value replaces the earlier one whole, even with another type.
  auto tree = json::parse_value_tree("{\"b\":1,\"a\":[true,null,-2,2.5,\"s\"],\"b\":{\"y\":1,\"x\":2}}");
  ASSERT_TRUE(tree.has_value());
  // Integers without a sign are held as std::uint64_t and negative ones as std::int64_t, so 2 and
  // -2 need different types here for the comparison to succeed.
  const json::Object inner{{"x", json::Value{std::uint64_t{2}}}, {"y", json::Value{std::uint64_t{1}}}};
  const json::Array list{json::Value{true}, json::Value{nullptr}, json::Value{std::int64_t{-2}}, json::Value{2.5},
                         json::Value{std::string("s")}};
  const json::Value expected{json::Object{{"a", json::Value{list}}, {"b", json::Value{inner}}}};
  EXPECT_EQ(*tree, expected);
  ASSERT_NE(tree->find("b"), nullptr);
  // A missing key gives a null pointer, not an error, so callers have to test the result before
  // using it.
  EXPECT_EQ(tree->find("c"), nullptr);
}

}  // namespace
}  // namespace brimvale
