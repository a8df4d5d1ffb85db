#pragma once
// The strict JSON reader every stored document and command argument goes through.
//
// Records are described once, as field tables, and one engine reads them from document text (a pull
// parser over the bytes, errors ending in " at line L column C") or from a value tree (errors without
// position). A read never repairs: the first fault ends it with one error. The public functions return
// Result<T>; the error is AppError::Kind::InvalidInput whose `text` is the bare reading text, so a
// caller can embed it ("invalid args `{}` for command `{}`: {}") or wrap it in its own kind.
//
// Describing a record (enumerations, tagged records: see records/network.h):
//
//   struct Endpoint { std::string host; std::uint16_t port = 0; std::optional<std::string> note; bool tls = true; };
//   template <> struct json::Record<Endpoint> {
//     static constexpr std::string_view name = "Endpoint";
//     static constexpr json::Unknown unknown = json::Unknown::Refuse;  // may be left out: Skip
//     static constexpr json::FieldSpec fields[] = {
//         json::required<&Endpoint::host>("host"),
//         json::required<&Endpoint::port>("port"),
//         json::optional<&Endpoint::note>("note"),           // a std::optional member
//         json::with_default<&Endpoint::tls, true>("tls"),   // or a lambda making the value
//     };
//   };
//   Result<Endpoint> e = json::read_document<Endpoint>(text);   // or json::read_value<Endpoint>(tree)

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/json_value.h"
#include "util/result.h"

namespace brimvale::json {

// ---- Faults and the source of values --------------------------------------------------------------

// A reading fault while a read is under way. `at` is the count of bytes of document text up to and
// including the byte at which reading stopped; kUnplaced until the document source places it.
struct Fault {
  static constexpr std::size_t kUnplaced = static_cast<std::size_t>(-1);
  std::string message;
  std::size_t at = kUnplaced;
};

template <typename T>
using Read = std::expected<T, Fault>;

}  // namespace brimvale::json

// `auto v = JSON_TRY(expr);` inside a function returning json::Read<U>.
#define JSON_TRY(expr)                                                             \
  ({                                                                               \
    auto brimvale_json_try_ = (expr);                                              \
    if (!brimvale_json_try_.has_value())                                           \
      return std::unexpected(std::move(brimvale_json_try_).error());               \
    ::brimvale::detail::take_value(std::move(brimvale_json_try_));                 \
  })

namespace brimvale::json {

enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

struct Number {
  enum class Form : std::uint8_t { Unsigned, Signed, Float };
  Form form = Form::Unsigned;
  std::uint64_t u = 0;  // Unsigned
  std::int64_t i = 0;   // Signed (always negative)
  double f = 0;         // Float
};

// Where values come from: document text or a value tree. The typed readers below and the record
// engine are written once against this interface.
class Source {
 public:
  virtual ~Source() = default;

  // The kind of the next value (document text: after whitespace; a value that cannot start is an error).
  [[nodiscard]] virtual Read<Kind> peek() = 0;
  // "invalid type: {found}, expected {expected}" for the next value (consumed where it is a scalar).
  [[nodiscard]] virtual Fault invalid_type(std::string_view expected) = 0;
  // Each of these reads the next value of the kind peek() gave.
  [[nodiscard]] virtual Read<std::string> string() = 0;
  // The next string (peek() gave String) as its text stands: document text refuses a string written
  // with an escape as of the wrong type, naming `expected`. A value tree holds no escapes.
  [[nodiscard]] virtual Read<std::string> unescaped_string(std::string_view expected) {
    (void)expected;
    return string();
  }
  [[nodiscard]] virtual Read<bool> boolean() = 0;
  [[nodiscard]] virtual Read<Number> number() = 0;
  [[nodiscard]] virtual Read<void> null() = 0;
  // Objects: begin, then next_key() until it gives nullopt, reading (or skipping) each member's value,
  // then end. The key view lives until the member's value is read.
  [[nodiscard]] virtual Read<void> begin_object() = 0;
  [[nodiscard]] virtual Read<std::optional<std::string_view>> next_key() = 0;
  [[nodiscard]] virtual Read<void> end_object() = 0;
  // Arrays: begin, next_element() before each element, end (which refuses elements left over).
  [[nodiscard]] virtual Read<void> begin_array() = 0;
  [[nodiscard]] virtual Read<bool> next_element() = 0;
  [[nodiscard]] virtual Read<void> end_array() = 0;
  // Passes over the next value (document text: still checked to be well-formed, at any depth).
  [[nodiscard]] virtual Read<void> skip() = 0;
  // The next value taken whole.
  [[nodiscard]] virtual Read<Value> take() = 0;
  // The next value as a word of `words` in the string or the single-entry object form: its index.
  [[nodiscard]] virtual Read<std::size_t> word(std::span<const std::string_view> words) = 0;
  // Gives a fault raised about the value just read its position.
  [[nodiscard]] virtual Fault place(Fault fault) = 0;
  // Gives a fault raised by a record about itself (missing key, unknown key …) its position.
  [[nodiscard]] virtual Fault place_in_record(Fault fault) = 0;
};

// ---- Error texts built from names -----------------------------------------------------------------

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
[[nodiscard]] std::string expected_list(std::span<const std::string_view> names);
[[nodiscard]] std::string unknown_variant(std::string_view word, std::span<const std::string_view> words);
[[nodiscard]] Fault invalid_value(const Number& found, std::string_view expected);
[[nodiscard]] Fault invalid_float(double found, std::string_view expected);

// ---- Field tables ---------------------------------------------------------------------------------

enum class Unknown : std::uint8_t { Skip, Refuse };
// Struct: "struct X"; StructVariant: "struct variant Enum::Variant" (name "Enum::Variant");
// TupleStruct: "tuple struct X", read only from an array.
enum class Form : std::uint8_t { Struct, StructVariant, TupleStruct };
// Required: absent is an error. Optional: absent or null is none in the object form, but the array
// form must hold the element. Default: absent (or past the end of the array form) takes the default.
enum class Presence : std::uint8_t { Required, Optional, Default };

struct FieldSpec {
  std::string_view key;
  Presence presence = Presence::Required;
  Read<void> (*read)(Source&, void* record) = nullptr;
  void (*set_default)(void* record) = nullptr;
};

struct RecordSpec {
  std::string_view name;
  Form form = Form::Struct;
  Unknown unknown = Unknown::Skip;
  std::span<const FieldSpec> fields;
};

// The engine: reads the record described by `spec` into `record` (already default-constructed).
[[nodiscard]] Read<void> read_record(Source& source, const RecordSpec& spec, void* record);

// Specialise to describe a record: `name`, `fields`, optionally `unknown` and `form`.
template <typename T>
struct Record;

// Specialise to describe an enumeration without content: `static constexpr Word<E> words[]`, in the
// order of the unknown-word list; an alternative spelling is one more row with the same value.
template <typename E>
struct Word {
  std::string_view word;
  E value;
};
template <typename E>
struct Words;

// Specialise to describe a record tagged by a key: `name`, `tag`, `static constexpr VariantSpec variants[]`.
struct VariantSpec {
  std::string_view word;
  Read<void> (*read)(Source&, void* out) = nullptr;
};
template <typename T>
struct Tagged;

// Specialise to describe an untagged choice: `name`, `static constexpr Alternative alternatives[]`.
struct Alternative {
  Read<void> (*read)(Source&, void* out) = nullptr;
};
template <typename T>
struct Untagged;

struct TaggedSpec {
  std::string_view name;
  std::string_view tag;
  std::span<const VariantSpec> variants;
};
[[nodiscard]] Read<void> read_tagged(Source& source, const TaggedSpec& spec, void* out);
[[nodiscard]] Read<void> read_untagged(Source& source, std::string_view name,
                                       std::span<const Alternative> alternatives, void* out);

// ---- Readers by type ------------------------------------------------------------------------------

// Reader<T>::read(Source&) -> Read<T>. Specialise for a type of your own (see TextReader for values
// held as strings, such as UUIDs and date-times).
template <typename T>
struct Reader;

template <typename T>
concept Readable = requires(Source& s) {
  { Reader<T>::read(s) } -> std::same_as<Read<T>>;
};

template <typename T>
concept DescribedRecord = requires { Record<T>::name; Record<T>::fields; };
template <typename T>
concept DescribedEnum = requires { Words<T>::words; };
template <typename T>
concept DescribedTagged = requires { Tagged<T>::tag; Tagged<T>::variants; };
template <typename T>
concept DescribedUntagged = requires { Untagged<T>::alternatives; };

namespace detail {

inline Read<void> expect_kind(Source& s, Kind kind, std::string_view expected) {
  const Kind found = JSON_TRY(s.peek());
  if (found != kind) return std::unexpected(s.invalid_type(expected));
  return {};
}

template <std::size_t N>
struct FixedName {
  char text[N];
  constexpr FixedName(const char (&s)[N]) {
    for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
  }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

}  // namespace detail

template <>
struct Reader<std::string> {
  static Read<std::string> read(Source& s) {
    JSON_TRY(detail::expect_kind(s, Kind::String, "a string"));
    return s.string();
  }
};

// Text taken as it stands in the document, refusing escapes ("a borrowed string"): built-in tables
// whose texts are compared byte for byte with what they are written as.
struct UnescapedTextReader {
  static Read<std::string> read(Source& s) {
    static constexpr std::string_view kExpected = "a borrowed string";
    JSON_TRY(detail::expect_kind(s, Kind::String, kExpected));
    return s.unescaped_string(kExpected);
  }
};

template <>
struct Reader<bool> {
  static Read<bool> read(Source& s) {
    JSON_TRY(detail::expect_kind(s, Kind::Bool, "a boolean"));
    return s.boolean();
  }
};

template <>
struct Reader<double> {
  static Read<double> read(Source& s) {
    JSON_TRY(detail::expect_kind(s, Kind::Number, "f64"));
    const Number n = JSON_TRY(s.number());
    switch (n.form) {
      case Number::Form::Unsigned: return static_cast<double>(n.u);
      case Number::Form::Signed: return static_cast<double>(n.i);
      case Number::Form::Float: break;
    }
    return n.f;
  }
};

// An integer of type T whose errors name it `name` ("u16", "i64", "usize" …).
template <std::integral T, detail::FixedName Name>
struct IntegerReader {
  static Read<T> read(Source& s) {
    JSON_TRY(detail::expect_kind(s, Kind::Number, Name.view()));
    const Number n = JSON_TRY(s.number());
    using Limits = std::numeric_limits<T>;
    switch (n.form) {
      case Number::Form::Unsigned:
        if (n.u <= static_cast<std::uint64_t>(Limits::max())) return static_cast<T>(n.u);
        break;
      case Number::Form::Signed:
        if constexpr (std::is_signed_v<T>) {
          if (n.i >= static_cast<std::int64_t>(Limits::min())) return static_cast<T>(n.i);
        }
        break;
      case Number::Form::Float:
        return std::unexpected(s.place(invalid_float(n.f, Name.view())));
    }
    return std::unexpected(s.place(invalid_value(n, Name.view())));
  }
};

template <> struct Reader<std::uint8_t> : IntegerReader<std::uint8_t, "u8"> {};
template <> struct Reader<std::uint16_t> : IntegerReader<std::uint16_t, "u16"> {};
template <> struct Reader<std::uint32_t> : IntegerReader<std::uint32_t, "u32"> {};
template <> struct Reader<std::uint64_t> : IntegerReader<std::uint64_t, "u64"> {};
template <> struct Reader<std::int8_t> : IntegerReader<std::int8_t, "i8"> {};
template <> struct Reader<std::int16_t> : IntegerReader<std::int16_t, "i16"> {};
template <> struct Reader<std::int32_t> : IntegerReader<std::int32_t, "i32"> {};
template <> struct Reader<std::int64_t> : IntegerReader<std::int64_t, "i64"> {};
// A machine-word count (std::size_t is the same type as u64 here; name the reader on the field).
using UsizeReader = IntegerReader<std::uint64_t, "usize">;

template <typename T>
struct Reader<std::optional<T>> {
  static Read<std::optional<T>> read(Source& s) {
    if (JSON_TRY(s.peek()) == Kind::Null) {
      JSON_TRY(s.null());
      return std::optional<T>{};
    }
    return std::optional<T>(JSON_TRY(Reader<T>::read(s)));
  }
};

template <typename T>
struct Reader<std::vector<T>> {
  static Read<std::vector<T>> read(Source& s) {
    JSON_TRY(detail::expect_kind(s, Kind::Array, "a sequence"));
    JSON_TRY(s.begin_array());
    std::vector<T> out;
    while (JSON_TRY(s.next_element())) out.push_back(JSON_TRY(Reader<T>::read(s)));
    JSON_TRY(s.end_array());
    return out;
  }
};

// A map keeps keys in ascending byte order; a key given twice keeps its later value.
template <typename T>
struct Reader<std::map<std::string, T>> {
  static Read<std::map<std::string, T>> read(Source& s) {
    JSON_TRY(detail::expect_kind(s, Kind::Object, "a map"));
    JSON_TRY(s.begin_object());
    std::map<std::string, T> out;
    while (const auto key = JSON_TRY(s.next_key())) {
      std::string name(*key);
      out.insert_or_assign(std::move(name), JSON_TRY(Reader<T>::read(s)));
    }
    JSON_TRY(s.end_object());
    return out;
  }
};

template <>
struct Reader<Value> {
  static Read<Value> read(Source& s) { return s.take(); }
};

// A value held as a JSON string and converted by `Parse` (std::string_view -> std::expected<T, E>,
// E being std::string or AppError), whose error text becomes the reading error placed after the string.
// UUID and date-time fields plug in here once their parsers exist, e.g.
//   template <> struct Reader<Uuid> : TextReader<Uuid, &parse_uuid, "a formatted UUID string"> {};
//   template <> struct Reader<Instant>
//       : TextReader<Instant, &parse_rfc3339, "an RFC 3339 formatted date and time string"> {};
template <typename T, auto Parse, detail::FixedName Expected>
struct TextReader {
  static Read<T> read(Source& s) {
    JSON_TRY(detail::expect_kind(s, Kind::String, Expected.view()));
    const std::string text = JSON_TRY(s.string());
    auto parsed = Parse(std::string_view(text));
    if (parsed) return T(std::move(*parsed));
    if constexpr (requires { parsed.error().text; }) {
      return std::unexpected(s.place(Fault{std::move(parsed).error().text}));
    } else {
      return std::unexpected(s.place(Fault{std::string(std::move(parsed).error())}));
    }
  }
};

template <typename E>
inline constexpr auto word_names = [] {
  std::array<std::string_view, std::size(Words<E>::words)> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = Words<E>::words[i].word;
  return names;
}();

template <DescribedEnum E>
struct Reader<E> {
  static Read<E> read(Source& s) {
    const std::size_t index = JSON_TRY(s.word(word_names<E>));
    return Words<E>::words[index].value;
  }
};

template <typename T>
constexpr RecordSpec record_spec() {
  RecordSpec spec{Record<T>::name, Form::Struct, Unknown::Skip, std::span<const FieldSpec>(Record<T>::fields)};
  if constexpr (requires { Record<T>::form; }) spec.form = Record<T>::form;
  if constexpr (requires { Record<T>::unknown; }) spec.unknown = Record<T>::unknown;
  return spec;
}
template <typename T>
inline constexpr RecordSpec record_spec_v = record_spec<T>();

template <DescribedRecord T>
struct Reader<T> {
  static_assert(std::size(Record<T>::fields) <= 64, "a record holds at most 64 keys");
  static Read<T> read(Source& s) {
    T out{};
    JSON_TRY(read_record(s, record_spec_v<T>, &out));
    return out;
  }
};

template <DescribedTagged T>
struct Reader<T> {
  static Read<T> read(Source& s) {
    T out{};
    JSON_TRY(read_tagged(s, TaggedSpec{Tagged<T>::name, Tagged<T>::tag, Tagged<T>::variants}, &out));
    return out;
  }
};

template <DescribedUntagged T>
struct Reader<T> {
  static Read<T> read(Source& s) {
    T out{};
    JSON_TRY(read_untagged(s, Untagged<T>::name, Untagged<T>::alternatives, &out));
    return out;
  }
};

// ---- Building the tables --------------------------------------------------------------------------

namespace detail {

template <typename M>
struct MemberOf;
template <typename C, typename V>
struct MemberOf<V C::*> {
  using Owner = C;
  using Type = V;
};
template <auto Member>
using OwnerOf = typename MemberOf<decltype(Member)>::Owner;
template <auto Member>
using TypeOf = typename MemberOf<decltype(Member)>::Type;

template <auto Member, typename R>
Read<void> read_member(Source& s, void* record) {
  static_cast<OwnerOf<Member>*>(record)->*Member = JSON_TRY(R::read(s));
  return {};
}

struct ValueInit {};

template <auto Member, auto Default>
void set_default(void* record) {
  auto& member = static_cast<OwnerOf<Member>*>(record)->*Member;
  if constexpr (std::is_same_v<std::remove_cvref_t<decltype(Default)>, ValueInit>) {
    member = TypeOf<Member>{};
  } else if constexpr (std::is_invocable_v<decltype(Default)>) {
    member = Default();
  } else {
    member = Default;
  }
}

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T, typename Alt>
Read<void> read_alternative(Source& s, void* out) {
  *static_cast<T*>(out) = T{JSON_TRY(Reader<Alt>::read(s))};
  return {};
}

}  // namespace detail

template <auto Member, typename R = Reader<detail::TypeOf<Member>>>
constexpr FieldSpec required(std::string_view key) {
  return {key, Presence::Required, &detail::read_member<Member, R>, nullptr};
}

template <auto Member, typename R = Reader<detail::TypeOf<Member>>>
constexpr FieldSpec optional(std::string_view key) {
  static_assert(detail::IsOptional<detail::TypeOf<Member>>::value, "an optional key needs a std::optional member");
  return {key, Presence::Optional, &detail::read_member<Member, R>, nullptr};
}

// `Default` is a value assignable to the member, a captureless lambda making it, or omitted for the
// value-initialised member.
template <auto Member, auto Default = detail::ValueInit{}, typename R = Reader<detail::TypeOf<Member>>>
constexpr FieldSpec with_default(std::string_view key) {
  return {key, Presence::Default, &detail::read_member<Member, R>, &detail::set_default<Member, Default>};
}

// A variant of tagged record T (constructible from Alt) under the tag word `word`.
template <typename T, typename Alt>
constexpr VariantSpec variant(std::string_view word) {
  return {word, &detail::read_alternative<T, Alt>};
}

// An alternative of untagged choice T (constructible from Alt).
template <typename T, typename Alt>
constexpr Alternative alternative() {
  return {&detail::read_alternative<T, Alt>};
}

// ---- Reading --------------------------------------------------------------------------------------

using ReadThunk = Read<void> (*)(Source&, void* out);

[[nodiscard]] Result<void> read_document_into(std::string_view text, ReadThunk read, void* out);
[[nodiscard]] Result<void> read_value_into(const Value& value, ReadThunk read, void* out);

namespace detail {
template <typename T>
Read<void> read_into(Source& s, void* out) {
  *static_cast<T*>(out) = JSON_TRY(Reader<T>::read(s));
  return {};
}
}  // namespace detail

// One JSON text (bytes; strings must be UTF-8) holding one T, only whitespace after it.
template <Readable T>
[[nodiscard]] Result<T> read_document(std::string_view text) {
  T out{};
  TRY(read_document_into(text, &detail::read_into<T>, &out));
  return out;
}

// A T from a value of a command's argument tree.
template <Readable T>
[[nodiscard]] Result<T> read_value(const Value& value) {
  T out{};
  TRY(read_value_into(value, &detail::read_into<T>, &out));
  return out;
}

// Parses a command's argument text into a value tree: keys in ascending byte order, a repeated key
// keeping its later value, the same limits and errors as a document.
[[nodiscard]] Result<Value> parse_value_tree(std::string_view text);

// A value taken whole from a document (document order, repeated keys kept) in the argument tree's
// form, as parse_value_tree gives it: for a driver that reads an envelope and hands on one member.
[[nodiscard]] Value to_value_tree(Value taken);

}  // namespace brimvale::json

// Identifiers and points in time are carried as JSON strings.
#include "util/rfc3339.h"
#include "util/uuid.h"

namespace brimvale::json {

template <>
struct Reader<Uuid> : TextReader<Uuid, &Uuid::parse, "a formatted UUID string"> {};

template <>
struct Reader<Timestamp> : TextReader<Timestamp, &parse_rfc3339, "an RFC 3339 formatted date and time string"> {};

}  // namespace brimvale::json
