/*
 * Reads JSON strictly into records described by tables of fields, and words the failures. The same
 * readers run over two sources: one walks document text byte by byte, the other walks a Value
 * already in memory. A reader peeks at the kind of the next value and then calls the matching
 * read, because the typed reads take that kind for granted. Tagged and untagged shapes are first
 * taken whole as a Value and then read again through the tree source. Faults travel back as return
 * values; in a document they end up with a line and column, while a value read directly reports
 * none.
 */
#include "util/json_read.h"

#include <fmt/format.h>

#include <algorithm>
#include <bitset>
#include <charconv>
#include <cstring>

#include "util/float_text.h"
#include "util/utf8.h"

namespace brimvale::json {

// Returns null both for a missing key and for a value that is no object. Of a repeated key the
// first member is found; after normalise() keys are unique. The pointer points into this value, so
// it ends with it or with a change to its members.
const Value* Value::find(std::string_view key) const {
  const auto* object = std::get_if<Object>(&data);
  if (object == nullptr) return nullptr;
  for (const auto& [name, value] : *object)
    if (name == key) return &value;
  return nullptr;
}

namespace {

// Arrays and objects open at once, the root counted.
constexpr int kMaxDepth = 127;

// Texts of the syntax faults. with_position() appends " at line … column …" directly, so they
// carry no closing punctuation.
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kUnexpectedEndOfHex = "unexpected end of hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

// These fill the "expected …" half of type, length and value faults, so they are phrases and not
// whole messages.
constexpr std::string_view kVariantIdentifier = "variant identifier";
constexpr std::string_view kUnit = "unit";
constexpr std::string_view kStringOrMap = "string or map";
constexpr std::string_view kSingleKeyMap = "map with a single key";
constexpr std::string_view kFewerElements = "fewer elements in array";

// fault_at() fixes the byte position at once. unplaced() leaves it open, so that place() or
// place_in_record() of the source can fill it in later; a position once set is kept by both.
Fault fault_at(std::string_view message, std::size_t at) { return Fault{std::string(message), at}; }
Fault unplaced(std::string message) { return Fault{std::move(message)}; }

// A string as the diagnostics quote it: in double quotes, with quotes, backslashes and control
// characters escaped.
std::string in_quotes(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string describe_number(const Number& n) {
  switch (n.form) {
    case Number::Form::Unsigned: return fmt::format("integer `{}`", n.u);
    case Number::Form::Signed: return fmt::format("integer `{}`", n.i);
    case Number::Form::Float: break;
  }
  return fmt::format("floating point `{}`", shortest_float_text(n.f));
}

// The case numbers are the positions of the alternatives in Value's variant: null, bool, unsigned,
// signed, double, string, array, object. TreeSource::peek() relies on the same order, so a change
// to the variant must be carried into both.
std::string describe(const Value& v) {
  switch (v.data.index()) {
    case 0: return "null";
    case 1: return fmt::format("boolean `{}`", std::get<bool>(v.data));
    case 2: return describe_number({Number::Form::Unsigned, std::get<std::uint64_t>(v.data)});
    // The number is built by position as form, u, i, f; the zero fills the unsigned slot that this
    // form does not use.
    case 3: return describe_number({Number::Form::Signed, 0, std::get<std::int64_t>(v.data)});
    case 4: return describe_number({Number::Form::Float, 0, 0, std::get<double>(v.data)});
    case 5: return "string " + in_quotes(std::get<std::string>(v.data));
    case 6: return "sequence";
    default: return "map";
  }
}

// Gives, for example, "invalid type: null, expected struct X". The fault has no position yet, as
// the same text serves documents and trees.
Fault type_fault(std::string_view found, std::string_view expected) {
  return unplaced(fmt::format("invalid type: {}, expected {}", found, expected));
}

Fault length_fault(std::size_t n, std::string_view expected) {
  return unplaced(fmt::format("invalid length {}, expected {}", n, expected));
}

bool is_space(unsigned char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a byte that is no hexadecimal digit, which hex4() tests by its sign.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Pure ASCII is valid UTF-8 and needs just this loop. The first byte from 0x80 up hands the whole
// text to the full check.
bool utf8_ok(std::string_view bytes) {
  for (const char c : bytes)
    if (static_cast<unsigned char>(c) >= 0x80) return utf8::is_valid(bytes);
  return true;
}

// A word that is not in the list gives words.size(), which callers must compare against before
// they use the index.
std::size_t find_word(std::span<const std::string_view> words, std::string_view word) {
  for (std::size_t i = 0; i < words.size(); ++i)
    if (words[i] == word) return i;
  return words.size();
}

// Sorts every object's members by key, the later of a repeated key winning, as the argument tree holds them.
void normalise(Value& v) {
  // Children are normalised before their container, so the members moved around below are already
  // in their final form.
  if (auto* array = std::get_if<Array>(&v.data)) {
    for (auto& element : *array) normalise(element);
    return;
  }
  auto* object = std::get_if<Object>(&v.data);
  if (object == nullptr) return;
  for (auto& member : *object) normalise(member.second);
  // The sort must be stable: it leaves equal keys in the order they were written, and that order
  // decides which one wins below. {"b":1,"a":2,"b":3} sorts to a:2, b:1, b:3, and the loop then
  // replaces b:1 with b:3.
  std::stable_sort(object->begin(), object->end(), [](const Member& a, const Member& b) { return a.first < b.first; });
  Object kept;
  kept.reserve(object->size());
  for (auto& member : *object) {
    if (!kept.empty() && kept.back().first == member.first) {
      kept.back() = std::move(member);
    } else {
      kept.push_back(std::move(member));
    }
  }
  *object = std::move(kept);
}

// ---- Document text ---------------------------------------------------------------------------------

// Positions follow one rule: a fault records how many bytes had been looked at when reading stopped
// (the offending byte included), so its column is that byte's column, counted from 1.
class DocumentSource final : public Source {
 public:
  // The text is borrowed and not copied, so it must outlive the source and every view next_key()
  // hands out.
  explicit DocumentSource(std::string_view text)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), len_(text.size()) {}

  // Leaves the value itself unread but does consume what stands before it: whitespace and, for an
  // object member, the colon that next_key() left. The typed reads start at the value's first byte
  // without checking it, so a peek has to come before them.
  Read<Kind> peek() override {
    JSON_TRY(value_start());
    if (i_ == len_) return std::unexpected(fault_at(kEofValue, len_));
    switch (p_[i_]) {
      case 'n': return Kind::Null;
      case 't':
      case 'f': return Kind::Bool;
      case '"': return Kind::String;
      case '[': return Kind::Array;
      case '{': return Kind::Object;
      default:
        if (p_[i_] == '-' || is_digit(p_[i_])) return Kind::Number;
        return std::unexpected(at_next(kExpectedValue));
    }
  }

  // Expects the reader at the first byte of a value, as peek() leaves it. A scalar is read through
  // first, so a syntax error inside it is reported in place of the type error, and its content can
  // be quoted. Arrays and objects are named without being read.
  Fault invalid_type(std::string_view expected) override {
    std::string found;
    switch (p_[i_]) {
      case 'n':
        if (auto r = null(); !r) return r.error();
        found = "null";
        break;
      case 't':
      case 'f': {
        auto r = boolean();
        if (!r) return r.error();
        found = *r ? "boolean `true`" : "boolean `false`";
        break;
      }
      case '"': {
        auto r = string();
        if (!r) return r.error();
        found = "string " + in_quotes(*r);
        break;
      }
      case '[': found = "sequence"; break;
      case '{': found = "map"; break;
      default: {
        if (p_[i_] != '-' && !is_digit(p_[i_])) return at_next(kExpectedValue);
        auto r = number();
        if (!r) return r.error();
        found = describe_number(*r);
      }
    }
    return place(type_fault(found, expected));
  }

  Read<std::string> string() override {
    const std::string_view text = JSON_TRY(string_view());
    return std::string(text);
  }

  // Accepts just strings written without escapes. scratch_ may still hold an earlier string, so
  // its being filled proves nothing; the view must actually point at it.
  Read<std::string> unescaped_string(std::string_view expected) override {
    const std::string_view text = JSON_TRY(string_view());
    // An escape makes string_view() hand out its unescaped copy.
    if (!scratch_.empty() && text.data() == scratch_.data()) {
      return std::unexpected(place(type_fault("string " + in_quotes(text), expected)));
    }
    return std::string(text);
  }

  Read<bool> boolean() override {
    const bool value = p_[i_] == 't';
    // The first byte has already told true from false, so it is stepped over and literal_rest()
    // compares what follows.
    ++i_;
    JSON_TRY(literal_rest(value ? "rue" : "alse"));
    return value;
  }

  Read<Number> number() override { return parse_number(true); }

  Read<void> null() override {
    ++i_;
    return literal_rest("ull");
  }

  Read<void> begin_object() override { return open(); }

  // Returns nothing at the closing brace and leaves that brace for end_object(). The key may be a
  // view into scratch_, so it must be used or copied before another string is read, the member's
  // own value included.
  Read<std::optional<std::string_view>> next_key() override {
    skip_space();
    if (i_ == len_) return std::unexpected(fault_at(kEofObject, len_));
    if (p_[i_] == '}') return std::optional<std::string_view>{};
    // From the second member on a comma is required, and a brace right after it is refused. In
    // {"a":1,} the fault lies at the brace, column 8.
    if (!first_[depth_]) {
      if (p_[i_] != ',') return std::unexpected(at_next(kExpectedObjectEnd));
      ++i_;
      skip_space();
      if (i_ == len_) return std::unexpected(fault_at(kEofValue, len_));
      if (p_[i_] == '}') return std::unexpected(at_next(kTrailingComma));
    }
    first_[depth_] = false;
    if (p_[i_] != '"') return std::unexpected(at_next(kKeyMustBeString));
    const std::string_view key = JSON_TRY(string_view());
    // The colon is read with the member's value, so that a record's verdict on the key comes first.
    colon_pending_ = true;
    return std::optional<std::string_view>(key);
  }

  Read<void> end_object() override {
    skip_space();
    ++i_;  // the closing brace next_key() stopped at
    --depth_;
    return {};
  }

  Read<void> begin_array() override { return open(); }

  // Answers whether another element follows and moves to its start; the closing bracket stays for
  // end_array(). If the text ends right after a comma this still says true, and the element's own
  // peek() reports the end of input.
  Read<bool> next_element() override {
    skip_space();
    if (i_ == len_) return std::unexpected(fault_at(kEofList, len_));
    if (p_[i_] == ']') return false;
    if (!first_[depth_]) {
      if (p_[i_] != ',') return std::unexpected(at_next(kExpectedListEnd));
      ++i_;
      skip_space();
      if (i_ < len_ && p_[i_] == ']') return std::unexpected(at_next(kTrailingComma));
    }
    first_[depth_] = false;
    return true;
  }

  // Can be called without next_element() having said false: read_array_form() stops asking after
  // its last field. Surplus elements therefore show up here as a comma. For [1,2,3] read into two
  // fields, the fault is "trailing characters" at column 6, the 3.
  Read<void> end_array() override {
    skip_space();
    if (i_ == len_) return std::unexpected(fault_at(kEofList, len_));
    if (p_[i_] == ',') {
      ++i_;
      skip_space();
      if (i_ < len_ && p_[i_] == ']') return std::unexpected(at_next(kTrailingComma));
      return std::unexpected(at_next(kTrailingCharacters));
    }
    if (p_[i_] != ']') return std::unexpected(at_next(kTrailingCharacters));
    ++i_;
    --depth_;
    return {};
  }

  Read<void> skip() override;
  Read<Value> take() override;
  Read<std::size_t> word(std::span<const std::string_view> words) override;

  Fault place(Fault fault) override {
    // An unplaced fault gets the byte after those already read, limited to the length of the text
    // so that it never points past the end.
    if (fault.at == Fault::kUnplaced) fault.at = std::min(i_ + 1, len_);
    return fault;
  }

  // Steps over a closing bracket first, so that a missing field is reported at or just past the
  // end of its record. This moves the reader without lowering depth_, so it suits just a fault
  // that ends the reading.
  Fault place_in_record(Fault fault) override {
    if (fault.at != Fault::kUnplaced) return fault;
    skip_space();
    if (i_ < len_ && (p_[i_] == '}' || p_[i_] == ']')) ++i_;
    return place(std::move(fault));
  }

  // Only whitespace may follow the root value.
  Read<void> finish() {
    skip_space();
    if (i_ != len_) return std::unexpected(at_next(kTrailingCharacters));
    return {};
  }

  [[nodiscard]] std::string position_text(std::size_t at) const {
    at = std::min(at, len_);
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t k = 0; k < at; ++k) {
      if (p_[k] == '\n') {
        ++line;
        line_start = k + 1;
      }
    }
    return fmt::format(" at line {} column {}", line, at - line_start);
  }

 private:
  void skip_space() {
    while (i_ < len_ && is_space(p_[i_])) ++i_;
  }

  // A fault at the byte about to be read.
  Fault at_next(std::string_view message) const { return fault_at(message, std::min(i_ + 1, len_)); }
  // A fault at the byte just read.
  Fault at_last(std::string_view message) const { return fault_at(message, i_); }

  // Settles the colon that next_key() left unread. Both peek() and word() begin here, so whichever
  // reads a member's value first consumes it, and exactly once because the flag is cleared before
  // the read.
  Read<void> value_start() {
    if (!colon_pending_) {
      skip_space();
      return {};
    }
    colon_pending_ = false;
    JSON_TRY(colon());
    skip_space();
    return {};
  }

  Read<void> colon() {
    skip_space();
    if (i_ == len_) return std::unexpected(fault_at(kEofObject, len_));
    if (p_[i_] != ':') return std::unexpected(at_next(kExpectedColon));
    ++i_;
    return {};
  }

  Read<void> open() {
    // The limit is tested before the bracket is consumed, so the fault points at the bracket that
    // would open level 128. It bounds the recursion of take_value() as well as the index into
    // first_.
    if (depth_ + 1 > kMaxDepth) return std::unexpected(at_next(kRecursionLimit));
    ++i_;
    ++depth_;
    // Set anew at each opening, since an earlier container at the same depth has left the flag
    // cleared.
    first_[depth_] = true;
    return {};
  }

  Read<void> literal_rest(std::string_view rest) {
    for (const char expected : rest) {
      if (i_ == len_) return std::unexpected(fault_at(kEofValue, len_));
      // The byte is consumed before the comparison, so at_last() points at the one that differs:
      // "nulx" fails at column 4, while "nul" fails as an end of input.
      if (p_[i_++] != static_cast<unsigned char>(expected)) return std::unexpected(at_last(kExpectedIdent));
    }
    return {};
  }

  Read<std::uint32_t> hex4() {
    // Checked up front so that the loop can read four bytes without further tests. With fewer
    // left, the end of input is reported even if one of them is no hexadecimal digit.
    if (i_ + 4 > len_) return std::unexpected(fault_at(kEofString, len_));
    std::uint32_t n = 0;
    for (int k = 0; k < 4; ++k) {
      const int digit = hex_value(p_[i_++]);
      if (digit < 0) return std::unexpected(at_last(kInvalidEscape));
      n = (n << 4) | static_cast<std::uint32_t>(digit);
    }
    return n;
  }

  Read<void> unicode_escape(std::string& out) {
    const std::uint32_t first = JSON_TRY(hex4());
    // A trailing surrogate cannot start a character, so it is refused here. What lies outside both
    // surrogate ranges is a complete code point; a leading surrogate goes on to look for its
    // partner.
    if (first >= 0xDC00 && first <= 0xDFFF) return std::unexpected(at_last(kLoneSurrogate));
    if (first < 0xD800 || first > 0xDBFF) {
      utf8::append_code_point(out, first);
      return {};
    }
    for (const char expected : std::string_view("\\u")) {
      if (i_ == len_) return std::unexpected(fault_at(kEofString, len_));
      if (p_[i_++] != static_cast<unsigned char>(expected)) return std::unexpected(at_last(kUnexpectedEndOfHex));
    }
    const std::uint32_t second = JSON_TRY(hex4());
    if (second < 0xDC00 || second > 0xDFFF) return std::unexpected(at_last(kLoneSurrogate));
    utf8::append_code_point(out, 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00));
    return {};
  }

  Read<void> escape(std::string& out) {
    if (i_ == len_) return std::unexpected(fault_at(kEofString, len_));
    // The backslash has already been consumed by string_view(), so this is the letter that selects
    // the escape.
    const unsigned char c = p_[i_++];
    switch (c) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': return unicode_escape(out);
      default: return std::unexpected(at_last(kInvalidEscape));
    }
    return {};
  }

  // The string starting at the opening quote; the view lives until the next string is read.
  Read<std::string_view> string_view() {
    // Without escapes the result is a view straight into the input and nothing is copied. From the
    // first escape on, the text is assembled in scratch_: the run before each backslash, then the
    // decoded character, and the last run after the loop. For "a\nb" that is "a", a line break,
    // then "b".
    ++i_;
    std::size_t start = i_;
    bool copied = false;
    for (;;) {
      while (i_ < len_ && p_[i_] != '"' && p_[i_] != '\\' && p_[i_] >= 0x20) ++i_;
      if (i_ == len_) return std::unexpected(fault_at(kEofString, len_));
      const unsigned char c = p_[i_];
      if (c == '"') break;
      if (c < 0x20) {
        ++i_;
        return std::unexpected(at_last(kControlCharacter));
      }
      // Cleared at the first escape of this string and not again, so that the pieces collected so
      // far survive later escapes.
      if (!copied) scratch_.clear();
      copied = true;
      scratch_.append(reinterpret_cast<const char*>(p_ + start), i_ - start);
      ++i_;
      JSON_TRY(escape(scratch_));
      // The next raw run begins behind the escape; without this the escape's own characters would
      // be copied as well.
      start = i_;
    }
    std::string_view text(reinterpret_cast<const char*>(p_ + start), i_ - start);
    if (copied) {
      scratch_.append(text);
      text = scratch_;
    }
    // The closing quote is consumed before the UTF-8 check, so malformed text is reported at the
    // column of that quote.
    ++i_;
    if (!utf8_ok(text)) return std::unexpected(at_last(kInvalidCodePoint));
    return text;
  }

  Read<Number> parse_number(bool check_range);
  Read<Value> take_value();

  const unsigned char* p_;
  std::size_t len_;
  // Index of the next byte to read, which is also the number of bytes already read. It never
  // exceeds len_; fault positions are derived from it.
  std::size_t i_ = 0;
  // Containers opened through open() and not yet closed. Those passed over by skip() are not
  // counted.
  int depth_ = 0;
  // True between a key from next_key() and the start of its value.
  bool colon_pending_ = false;
  // For each open level, whether its first member or element is still to come. Index 0 is the
  // level outside the root, hence one bit more than the depth limit.
  std::bitset<kMaxDepth + 1> first_;
  // Holds the unescaped form of the last string that contained an escape; views of it end when the
  // next such string is read.
  std::string scratch_;
};

// Checks the JSON number grammar by hand and gathers the integer value on the way. A number
// without fraction or exponent that fits 64 bits stays an exact integer; the others become a
// float, converted from the original characters.
Read<Number> DocumentSource::parse_number(bool check_range) {
  const std::size_t start = i_;
  const bool negative = p_[i_] == '-';
  if (negative) ++i_;
  if (i_ == len_) return std::unexpected(fault_at(kEofValue, len_));
  const unsigned char lead = p_[i_++];
  std::uint64_t significand = 0;
  bool overflow = false;
  if (lead == '0') {
    // A leading zero must stand alone: "01" is refused at its second digit, while "0", "0.5" and
    // "0e1" go on.
    if (i_ < len_ && is_digit(p_[i_])) return std::unexpected(at_next(kInvalidNumber));
  } else if (is_digit(lead)) {
    significand = lead - '0';
    while (i_ < len_ && is_digit(p_[i_])) {
      const std::uint64_t digit = p_[i_] - '0';
      // Tests before multiplying, since unsigned arithmetic would wrap silently. With
      // 1844674407370955161 gathered, a following 5 still fits and gives the largest 64-bit value;
      // a following 6 sets overflow. The remaining digits are then just stepped over.
      if (!overflow && significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
      if (!overflow) significand = significand * 10 + digit;
      ++i_;
    }
  } else {
    return std::unexpected(at_last(kInvalidNumber));
  }
  // An integer too large for 64 bits is not an error here; it is carried on as a floating point
  // number.
  bool is_float = overflow;
  if (i_ < len_ && p_[i_] == '.') {
    is_float = true;
    ++i_;
    if (i_ == len_) return std::unexpected(fault_at(kEofValue, len_));
    if (!is_digit(p_[i_])) return std::unexpected(at_next(kInvalidNumber));
    while (i_ < len_ && is_digit(p_[i_])) ++i_;
  }
  if (i_ < len_ && (p_[i_] == 'e' || p_[i_] == 'E')) {
    is_float = true;
    ++i_;
    if (i_ < len_ && (p_[i_] == '+' || p_[i_] == '-')) ++i_;
    if (i_ == len_) return std::unexpected(fault_at(kEofValue, len_));
    if (!is_digit(p_[i_++])) return std::unexpected(at_last(kInvalidNumber));
    while (i_ < len_ && is_digit(p_[i_])) ++i_;
  }
  Number n;
  if (!is_float) {
    // "-0" is the integer zero, like "0"; a negative magnitude beyond the signed range is a float.
    if (!negative || significand == 0) {
      n.u = significand;
      return n;
    }
    // The bound is 2^63 inclusive, because the signed range reaches one further below zero than
    // above: -9223372036854775808 is still an integer.
    if (significand <= (std::uint64_t{1} << 63)) {
      n.form = Number::Form::Signed;
      // Negated as an unsigned number, which wraps by definition. Negating the signed value
      // instead would overflow for 2^63.
      n.i = static_cast<std::int64_t>(0 - significand);
      return n;
    }
  }
  n.form = Number::Form::Float;
  // Without the range check n.f is not filled in. That is enough for skip(), which discards the
  // number, so a skipped 1e999 passes although reading it would be refused.
  if (!check_range) return n;
  const char* first = reinterpret_cast<const char*>(p_ + start);
  const char* last = reinterpret_cast<const char*>(p_ + i_);
  // The grammar was checked above, so the whole span from the sign to the last digit is one number
  // and `end` needs no test. from_chars also ignores the locale, so the decimal point is always a
  // dot.
  const auto [end, ec] = std::from_chars(first, last, n.f);
  if (ec == std::errc::result_out_of_range) {
    // Too small rounds to zero; too large has no value.
    const std::string_view text(first, static_cast<std::size_t>(last - first));
    const std::size_t e = text.find_first_of("eE");
    const bool tiny = e != std::string_view::npos && text.substr(e + 1).starts_with('-');
    if (!tiny) return std::unexpected(at_last(kNumberOutOfRange));
    n.f = negative ? -0.0 : 0.0;
  }
  return n;
}

Read<Value> DocumentSource::take() { return take_value(); }

// Calls itself for each nested value, with open() limiting how deep that goes. Members keep their
// written order and repeated keys are all kept, which read_tagged_value() needs to notice a
// repeated tag; to_value_tree() is what sorts and merges them.
Read<Value> DocumentSource::take_value() {
  switch (JSON_TRY(peek())) {
    case Kind::Null: JSON_TRY(null()); return Value{nullptr};
    case Kind::Bool: return Value{JSON_TRY(boolean())};
    case Kind::String: return Value{JSON_TRY(string())};
    case Kind::Number: {
      const Number n = JSON_TRY(number());
      if (n.form == Number::Form::Unsigned) return Value{n.u};
      if (n.form == Number::Form::Signed) return Value{n.i};
      return Value{n.f};
    }
    case Kind::Array: {
      JSON_TRY(begin_array());
      Array array;
      while (JSON_TRY(next_element())) array.push_back(JSON_TRY(take_value()));
      JSON_TRY(end_array());
      return Value{std::move(array)};
    }
    case Kind::Object: break;
  }
  JSON_TRY(begin_object());
  Object object;
  while (const auto key = JSON_TRY(next_key())) {
    // Copied before the value is read: the key may lie in scratch_, and an escaped string inside
    // the value would overwrite it.
    std::string name(*key);
    object.emplace_back(std::move(name), JSON_TRY(take_value()));
  }
  JSON_TRY(end_object());
  return Value{std::move(object)};
}

// Skipped values may nest without limit: an explicit stack of the open brackets keeps the depth off
// the call stack.
Read<void> DocumentSource::skip() {
  // Stands in for depth_ and first_, which this method leaves alone. For [1,{}] it goes "[", then
  // "[{" at the inner brace, "[" again as that closes, and empty at the end, when the method
  // returns.
  std::string open;  // '[' or '{' per level
  for (;;) {
    // A value starts here.
    switch (JSON_TRY(peek())) {
      case Kind::Null: JSON_TRY(null()); break;
      case Kind::Bool: JSON_TRY(boolean()); break;
      case Kind::String: JSON_TRY(string_view()); break;
      // The text is still held to the full grammar, and skipped strings to their escapes and
      // UTF-8; just the range of a number goes unchecked.
      case Kind::Number: JSON_TRY(parse_number(false)); break;
      case Kind::Array:
      case Kind::Object: {
        // Consumed directly and not through open(), which would apply the nesting limit.
        const char bracket = static_cast<char>(p_[i_++]);
        open.push_back(bracket);
        skip_space();
        const char closer = bracket == '[' ? ']' : '}';
        // An empty container is complete at once, so it leaves the switch and counts as a finished
        // value. Otherwise `continue` returns to the outer loop to read the first element, for an
        // object after its first key and colon.
        if (i_ < len_ && p_[i_] == closer) {
          ++i_;
          open.pop_back();
          break;
        }
        if (bracket == '[') continue;
        if (i_ == len_) return std::unexpected(fault_at(kEofObject, len_));
        if (p_[i_] != '"') return std::unexpected(at_next(kKeyMustBeString));
        JSON_TRY(string_view());
        JSON_TRY(colon());
        continue;
      }
    }
    // After a value: close brackets or move on to the next element.
    for (;;) {
      // No bracket is open any more, so the value just finished was the one to be skipped.
      if (open.empty()) return {};
      const char bracket = open.back();
      const char closer = bracket == '[' ? ']' : '}';
      skip_space();
      if (i_ == len_) return std::unexpected(fault_at(bracket == '[' ? kEofList : kEofObject, len_));
      if (p_[i_] == closer) {
        ++i_;
        open.pop_back();
        // The container that closed is itself a finished value of the level around it, so the same
        // checks run again one level up.
        continue;
      }
      if (p_[i_] != ',') return std::unexpected(at_next(bracket == '[' ? kExpectedListEnd : kExpectedObjectEnd));
      ++i_;
      skip_space();
      if (i_ < len_ && p_[i_] == closer) return std::unexpected(at_next(kTrailingComma));
      if (bracket == '{') {
        if (i_ == len_) return std::unexpected(fault_at(kEofValue, len_));
        if (p_[i_] != '"') return std::unexpected(at_next(kKeyMustBeString));
        JSON_TRY(string_view());
        JSON_TRY(colon());
      }
      // Leaves the inner loop; the outer one then reads the value after the comma, or after the
      // key and colon of an object.
      break;
    }
  }
}

// Accepts a word as a plain string or as an object with the word as its single key and null as its
// value, and returns its index in `words`.
Read<std::size_t> DocumentSource::word(std::span<const std::string_view> words) {
  JSON_TRY(value_start());
  if (i_ == len_) return std::unexpected(fault_at(kEofValue, len_));
  const auto lookup = [&](std::string_view found) -> Read<std::size_t> {
    const std::size_t index = find_word(words, found);
    if (index == words.size()) return std::unexpected(place(unplaced(unknown_variant(found, words))));
    return index;
  };
  if (p_[i_] == '"') {
    const std::string_view found = JSON_TRY(string_view());
    return lookup(found);
  }
  if (p_[i_] != '{') return std::unexpected(at_next(kExpectedValue));
  // The object form: {"word": null} and nothing more.
  JSON_TRY(open());
  const Kind key_kind = JSON_TRY(peek());
  if (key_kind != Kind::String) return std::unexpected(invalid_type(kVariantIdentifier));
  const std::string_view found = JSON_TRY(string_view());
  // Looked up before the colon is read, so an unknown word is reported ahead of a fault in what
  // follows it. It also ends the use of `found`, a view that another string could overwrite.
  const std::size_t index = JSON_TRY(lookup(found));
  JSON_TRY(colon());
  if (JSON_TRY(peek()) != Kind::Null) return std::unexpected(invalid_type(kUnit));
  JSON_TRY(null());
  skip_space();
  if (i_ == len_) return std::unexpected(fault_at(kEofObject, len_));
  if (p_[i_] != '}') return std::unexpected(at_last(kExpectedValue));
  ++i_;
  --depth_;
  return index;
}

// ---- Value tree ------------------------------------------------------------------------------------

class TreeSource final : public Source {
 public:
  // Keeps a pointer into the tree, which must outlive the source and stay unchanged while it is
  // read.
  explicit TreeSource(const Value& root) : current_(&root) {}

  Read<Kind> peek() override {
    switch (current_->data.index()) {
      case 0: return Kind::Null;
      case 1: return Kind::Bool;
      case 2:
      case 3:
      case 4: return Kind::Number;
      case 5: return Kind::String;
      case 6: return Kind::Array;
      default: return Kind::Object;
    }
  }

  Fault invalid_type(std::string_view expected) override { return type_fault(describe(*current_), expected); }
  // std::get throws if the value holds another kind, so this read and the next one need a matching
  // peek() first.
  Read<std::string> string() override { return std::get<std::string>(current_->data); }
  Read<bool> boolean() override { return std::get<bool>(current_->data); }

  Read<Number> number() override {
    Number n;
    if (const auto* u = std::get_if<std::uint64_t>(&current_->data)) {
      n.u = *u;
    } else if (const auto* i = std::get_if<std::int64_t>(&current_->data)) {
      n.form = Number::Form::Signed;
      n.i = *i;
    } else {
      n.form = Number::Form::Float;
      n.f = std::get<double>(current_->data);
    }
    return n;
  }

  Read<void> null() override { return {}; }

  // Remembers the container, as current_ will move on to its children; end_object() puts it back.
  Read<void> begin_object() override {
    frames_.push_back({current_, 0});
    return {};
  }

  Read<std::optional<std::string_view>> next_key() override {
    Frame& frame = frames_.back();
    const auto& object = std::get<Object>(frame.container->data);
    if (frame.next == object.size()) return std::optional<std::string_view>{};
    const Member& member = object[frame.next++];
    // The member's value becomes the current one right away, so the read that follows a key finds
    // it. At the end of the object the frame stays in place until end_object().
    current_ = &member.second;
    return std::optional<std::string_view>(member.first);
  }

  Read<void> end_object() override {
    current_ = frames_.back().container;
    frames_.pop_back();
    return {};
  }

  Read<void> begin_array() override {
    frames_.push_back({current_, 0});
    return {};
  }

  Read<bool> next_element() override {
    Frame& frame = frames_.back();
    const auto& array = std::get<Array>(frame.container->data);
    if (frame.next == array.size()) return false;
    current_ = &array[frame.next++];
    return true;
  }

  Read<void> end_array() override {
    const Frame frame = frames_.back();
    const std::size_t size = std::get<Array>(frame.container->data).size();
    // Elements left over are a fault, as in the document source but worded by length: three
    // elements read into two fields give "invalid length 3, expected fewer elements in array".
    if (frame.next != size) return std::unexpected(length_fault(size, kFewerElements));
    current_ = frame.container;
    frames_.pop_back();
    return {};
  }

  // Nothing to do: the position lives in the frame of the parent, and its next call selects the
  // following child.
  Read<void> skip() override { return {}; }
  Read<Value> take() override { return *current_; }

  Read<std::size_t> word(std::span<const std::string_view> words) override {
    const auto lookup = [&](std::string_view found) -> Read<std::size_t> {
      const std::size_t index = find_word(words, found);
      if (index == words.size()) return std::unexpected(unplaced(unknown_variant(found, words)));
      return index;
    };
    if (const auto* text = std::get_if<std::string>(&current_->data)) return lookup(*text);
    const auto* object = std::get_if<Object>(&current_->data);
    if (object == nullptr) return std::unexpected(invalid_type(kStringOrMap));
    // Checked before front() is used, which an empty object does not allow.
    if (object->size() != 1) return std::unexpected(unplaced(fmt::format("invalid value: map, expected {}", kSingleKeyMap)));
    const std::size_t index = JSON_TRY(lookup(object->front().first));
    const Value& content = object->front().second;
    if (content.data.index() != 0) return std::unexpected(type_fault(describe(content), kUnit));
    return index;
  }

  // A tree has no text positions, so faults stay unplaced. When the tree was taken out of a
  // document, the source it came from places them afterwards.
  Fault place(Fault fault) override { return fault; }
  Fault place_in_record(Fault fault) override { return fault; }

 private:
  struct Frame {
    const Value* container;
    // Index of the child to hand out next, thus also the number already handed out; end_array()
    // compares it with the size.
    std::size_t next;
  };
  const Value* current_;
  std::vector<Frame> frames_;
};

// ---- Records ---------------------------------------------------------------------------------------

std::string record_expectation(const RecordSpec& spec) {
  switch (spec.form) {
    case Form::Struct: return fmt::format("struct {}", spec.name);
    case Form::StructVariant: return fmt::format("struct variant {}", spec.name);
    case Form::TupleStruct: break;
  }
  return fmt::format("tuple struct {}", spec.name);
}

// Used when an array is too short: "struct X with 1 element", "struct X with 2 elements".
std::string length_expectation(const RecordSpec& spec) {
  const std::size_t n = spec.fields.size();
  return fmt::format("{} with {} element{}", record_expectation(spec), n, n == 1 ? "" : "s");
}

std::size_t find_field(const RecordSpec& spec, std::string_view key) {
  for (std::size_t i = 0; i < spec.fields.size(); ++i)
    if (spec.fields[i].key == key) return i;
  return spec.fields.size();
}

Fault unknown_field(std::string_view key, const RecordSpec& spec) {
  // Worded separately because expected_list() has no sensible form for an empty list.
  if (spec.fields.empty()) return unplaced(fmt::format("unknown field `{}`, there are no fields", key));
  std::vector<std::string_view> keys;
  keys.reserve(spec.fields.size());
  for (const auto& field : spec.fields) keys.push_back(field.key);
  return unplaced(fmt::format("unknown field `{}`, expected {}", key, expected_list(keys)));
}

Fault duplicate_field(std::string_view key) { return unplaced(fmt::format("duplicate field `{}`", key)); }
Fault missing_field(std::string_view key) { return unplaced(fmt::format("missing field `{}`", key)); }

// Reads members in whatever order they come and deals with absent fields afterwards. Fields are
// written into the record as they are read, so after a fault it may be partly filled.
Read<void> read_object_form(Source& s, const RecordSpec& spec, void* record) {
  JSON_TRY(s.begin_object());
  // One bit per field, indexed without a range check, so a spec must not have more than 64 fields.
  std::bitset<64> seen;
  while (const auto key = JSON_TRY(s.next_key())) {
    const std::size_t index = find_field(spec, *key);
    // A key of no field is passed over with its value, however often it comes.
    if (index == spec.fields.size()) {
      // The key is judged before its value is read. This is also the last moment at which the
      // key's view can be relied on, since reading the value may replace it.
      if (spec.unknown == Unknown::Refuse) return std::unexpected(s.place_in_record(unknown_field(*key, spec)));
      JSON_TRY(s.skip());
      continue;
    }
    if (seen[index]) return std::unexpected(s.place_in_record(duplicate_field(*key)));
    seen[index] = true;
    JSON_TRY(spec.fields[index].read(s, record));
  }
  // Runs while the reader still stands at the closing brace, where place_in_record() expects it. A
  // field that is neither required nor given a default is left as the caller set it up.
  for (std::size_t i = 0; i < spec.fields.size(); ++i) {
    if (seen[i]) continue;
    const FieldSpec& field = spec.fields[i];
    if (field.presence == Presence::Required) return std::unexpected(s.place_in_record(missing_field(field.key)));
    if (field.presence == Presence::Default) field.set_default(record);
  }
  return s.end_object();
}

// Elements are matched to fields by position, in the order of the spec.
Read<void> read_array_form(Source& s, const RecordSpec& spec, void* record) {
  JSON_TRY(s.begin_array());
  for (std::size_t i = 0; i < spec.fields.size(); ++i) {
    if (JSON_TRY(s.next_element())) {
      JSON_TRY(spec.fields[i].read(s, record));
      continue;
    }
    // The array ended: the rest may only be keys with defaults.
    for (std::size_t j = i; j < spec.fields.size(); ++j) {
      if (spec.fields[j].presence != Presence::Default)
        return std::unexpected(s.place_in_record(length_fault(j, length_expectation(spec))));
    }
    for (std::size_t j = i; j < spec.fields.size(); ++j) spec.fields[j].set_default(record);
    break;
  }
  // If every field was read, nobody has yet asked whether the array goes on; end_array() refuses
  // what is left over.
  return s.end_array();
}

// Reads the body of a tagged record from its value taken whole, the tag removed.
Read<void> read_tagged_value(Value& whole, const TaggedSpec& spec, void* out) {
  std::vector<std::string_view> words;
  words.reserve(spec.variants.size());
  for (const auto& variant : spec.variants) words.push_back(variant.word);
  // The tag must be a string that names a variant. Other kinds are a type fault, unknown words a
  // fault that lists the known ones.
  const auto variant_of = [&](const Value& tag) -> Read<std::size_t> {
    const auto* text = std::get_if<std::string>(&tag.data);
    if (text == nullptr) return std::unexpected(type_fault(describe(tag), kVariantIdentifier));
    const std::size_t index = find_word(words, *text);
    if (index == words.size()) return std::unexpected(unplaced(unknown_variant(*text, words)));
    return index;
  };
  std::size_t index = 0;
  if (auto* array = std::get_if<Array>(&whole.data)) {
    // In the array form the tag is the first element. Once it is erased, the rest lines up with
    // the fields of the variant's own record.
    if (array->empty()) return std::unexpected(missing_field(spec.tag));
    index = JSON_TRY(variant_of(array->front()));
    array->erase(array->begin());
  } else {
    auto& object = std::get<Object>(whole.data);
    std::optional<std::size_t> tag_at;
    // Goes on after the tag is found, so that a second one is refused. An unknown word in the
    // first tag is reported before a repetition is noticed.
    for (std::size_t i = 0; i < object.size(); ++i) {
      if (object[i].first != spec.tag) continue;
      if (tag_at) return std::unexpected(duplicate_field(spec.tag));
      index = JSON_TRY(variant_of(object[i].second));
      tag_at = i;
    }
    if (!tag_at) return std::unexpected(missing_field(spec.tag));
    // The tag is no field of the variant, so leaving it in would fail a record that refuses
    // unknown keys. With the tag "kind", {"kind":"a","x":1} is read on as {"x":1}.
    object.erase(object.begin() + static_cast<std::ptrdiff_t>(*tag_at));
  }
  TreeSource body(whole);
  return spec.variants[index].read(body, out);
}

Fault with_position(const DocumentSource& source, Fault fault) {
  fault.message += source.position_text(fault.at);
  return fault;
}

}  // namespace

// One name gives `a`, two give `a` or `b`, three give one of `a`, `b`, `c`. The callers in this
// file handle an empty list themselves.
std::string expected_list(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::string unknown_variant(std::string_view word, std::span<const std::string_view> words) {
  if (words.empty()) return fmt::format("unknown variant `{}`, there are no variants", word);
  return fmt::format("unknown variant `{}`, expected {}", word, expected_list(words));
}

// For a number of the right type whose value is not acceptable, in contrast to invalid_float(),
// which reports a float as the wrong type altogether.
Fault invalid_value(const Number& found, std::string_view expected) {
  return unplaced(fmt::format("invalid value: {}, expected {}", describe_number(found), expected));
}

Fault invalid_float(double found, std::string_view expected) {
  return type_fault(describe_number({Number::Form::Float, 0, 0, found}), expected);
}

// The shape of the input picks the reader: an array fits every form, an object fits all but a
// tuple struct. `record` goes untyped to the functions in the spec, so it must point to the type
// they were written for.
Read<void> read_record(Source& source, const RecordSpec& spec, void* record) {
  const Kind kind = JSON_TRY(source.peek());
  if (kind == Kind::Object && spec.form != Form::TupleStruct) return read_object_form(source, spec, record);
  if (kind == Kind::Array) return read_array_form(source, spec, record);
  return std::unexpected(source.invalid_type(record_expectation(spec)));
}

Read<void> read_tagged(Source& source, const TaggedSpec& spec, void* out) {
  const Kind kind = JSON_TRY(source.peek());
  if (kind != Kind::Object && kind != Kind::Array)
    return std::unexpected(source.invalid_type(fmt::format("internally tagged enum {}", spec.name)));
  // Taken whole because the tag may stand behind other members, and the variant that decides how
  // to read them is unknown until it is found.
  Value whole = JSON_TRY(source.take());
  auto read = read_tagged_value(whole, spec, out);
  // A fault inside the body comes from the tree and has no position of its own, so it is placed
  // where the source now stands, behind the whole value.
  if (!read) return std::unexpected(source.place(std::move(read).error()));
  return {};
}

Read<void> read_untagged(Source& source, std::string_view name, std::span<const Alternative> alternatives,
                         void* out) {
  const Value whole = JSON_TRY(source.take());
  for (const auto& alternative : alternatives) {
    // Each alternative starts on a fresh source, as a failed attempt may have stopped in the
    // middle of the tree. The first that succeeds wins, so the order of the list matters; the
    // faults of the others are dropped in favour of one common message.
    TreeSource tree(whole);
    if (alternative.read(tree, out)) return {};
  }
  return std::unexpected(source.place(unplaced(fmt::format("data did not match any variant of untagged enum {}", name))));
}

Result<void> read_document_into(std::string_view text, ReadThunk read, void* out) {
  DocumentSource source(text);
  auto result = read(source, out);
  // Trailing text is looked for just after a successful read; otherwise the earlier fault stands.
  if (result) result = source.finish();
  // place() must run before with_position(), which needs a real offset; faults that already have
  // one pass through it unchanged.
  if (!result) return fail(AppError::invalid_input(with_position(source, source.place(std::move(result).error())).message));
  return {};
}

Result<void> read_value_into(const Value& value, ReadThunk read, void* out) {
  TreeSource source(value);
  auto result = read(source, out);
  // The message goes out without line and column, since a value in memory has none.
  if (!result) return fail(AppError::invalid_input(std::move(result).error().message));
  return {};
}

Result<Value> parse_value_tree(std::string_view text) { return to_value_tree(TRY(read_document<Value>(text))); }

// Works on its own copy and returns it, so a caller's tree changes only if it was moved in.
Value to_value_tree(Value taken) {
  normalise(taken);
  return taken;
}

}  // namespace brimvale::json
