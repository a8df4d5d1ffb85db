/*
 * Turns a JSON tree into text by appending to one string. The compact and pretty functions share a
 * recursive writer that differs only in line breaks, indentation and the space after a colon.
 * Strings and floats go through the same append functions that are offered to outside encoders, so
 * both routes give the same text. A held `json::Value` is first converted to an `ordered_json`
 * tree, which can then be written like any other.
 */
#include "util/json_write.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <variant>

#include "util/float_text.h"
#include "util/utf8.h"

namespace brimvale {
namespace {

constexpr std::size_t kInitialCapacity = 128;
constexpr std::string_view kIndentUnit = "  ";

// Copies `text` in runs: bytes that need no escape are only counted, and the run before an escaped
// byte is appended in one piece. The text must already be well-formed UTF-8, since bytes from 0x80
// up pass through unchecked.
void append_escaped_valid(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Where `char` is signed, a non-ASCII byte would be negative and so fall below 0x20; the cast
    // keeps it out of the escapes.
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
    out.append(text.substr(run_start, i - run_start));
    run_start = i + 1;
    switch (byte) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default:
        out.append("\\u00");
        out.push_back(kHex[byte >> 4]);
        out.push_back(kHex[byte & 0x0F]);
    }
  }
  out.append(text.substr(run_start));
}

void append_float_text(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  out.append(shortest_float_text(value));
}

// Writes one value and, by recursion, all it holds. `depth` is the nesting level of the value
// itself, so members are written at `depth + 1` and the closing bracket at `depth`. It keeps a
// reference to the output string, which must outlive it.
template <typename Json>
class Writer {
 public:
  Writer(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}

  void write(const Json& value, std::size_t depth) {
    using Type = nlohmann::detail::value_t;
    switch (value.type()) {
      case Type::object:
        write_object(value, depth);
        return;
      case Type::array:
        write_array(value, depth);
        return;
      case Type::string:
        append_json_string(out_, value.template get_ref<const std::string&>());
        return;
      case Type::boolean:
        out_.append(value.template get<bool>() ? "true" : "false");
        return;
      case Type::number_integer:
        append_integer(value.template get<std::int64_t>());
        return;
      case Type::number_unsigned:
        append_integer(value.template get<std::uint64_t>());
        return;
      case Type::number_float:
        append_json_float(out_, value.template get<double>());
        return;
      case Type::binary:
        write_binary(value.get_binary(), depth);
        return;
      case Type::null:
      case Type::discarded:
        break;
    }
    out_.append("null");
  }

 private:
  void write_object(const Json& value, std::size_t depth) {
    // Tested before the bracket is written, so that the pretty form has no line break inside an
    // empty object.
    if (value.empty()) {
      out_.append("{}");
      return;
    }
    out_.push_back('{');
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      begin_member(first, depth + 1);
      append_json_string(out_, it.key());
      out_.append(pretty_ ? ": " : ":");
      write(it.value(), depth + 1);
    }
    end_container(depth, '}');
  }

  void write_array(const Json& value, std::size_t depth) {
    write_sequence(value, depth, [&](const Json& element) { write(element, depth + 1); });
  }

  // Nothing of ours stores binary values; should one appear it is written as its bytes.
  void write_binary(const typename Json::binary_t& bytes, std::size_t depth) {
    // Bytes come out as an array of numbers, so 0x00 and 0xff give `[0,255]` in compact form.
    write_sequence(bytes, depth, [&](std::uint8_t byte) { append_integer(byte); });
  }

  template <typename Elements, typename WriteElement>
  void write_sequence(const Elements& elements, std::size_t depth, WriteElement write_element) {
    if (elements.empty()) {
      out_.append("[]");
      return;
    }
    out_.push_back('[');
    bool first = true;
    for (const auto& element : elements) {
      begin_member(first, depth + 1);
      write_element(element);
    }
    end_container(depth, ']');
  }

  // The comma goes before each member but the first, which leaves none after the last. In pretty
  // form `[1,2]` becomes `[`, then `1,` and `2` on indented lines of their own, then `]` on a line
  // at the container's level.
  void begin_member(bool& first, std::size_t depth) {
    if (!first) out_.push_back(',');
    first = false;
    if (pretty_) new_line(depth);
  }

  void end_container(std::size_t depth, char close) {
    if (pretty_) new_line(depth);
    out_.push_back(close);
  }

  void new_line(std::size_t depth) {
    out_.push_back('\n');
    for (std::size_t i = 0; i < depth; ++i) out_.append(kIndentUnit);
  }

  template <typename Integer>
  void append_integer(Integer number) {
    // The longest 64-bit integers, such as -9223372036854775808, take 20 characters, so the
    // conversion cannot run out of room and its error code is not read. The result has no
    // terminating zero, hence the pointer pair below.
    std::array<char, 24> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), number);
    out_.append(buffer.data(), result.ptr);
  }

  std::string& out_;
  bool pretty_;
};

template <typename Json>
std::string render(const Json& value, bool pretty) {
  std::string out;
  out.reserve(kInitialCapacity);
  Writer<Json>(out, pretty).write(value, 0);
  return out;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  // Well-formed text is escaped straight from the caller's bytes; a repaired text is made only
  // when the check fails.
  if (utf8::is_valid(text)) {
    append_escaped_valid(out, text);
  } else {
    append_escaped_valid(out, utf8::make_valid(text));
  }
  out.push_back('"');
}

void append_json_float(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  append_float_text(out, value);
}

nlohmann::ordered_json to_json_value(const json::Value& value) {
  return std::visit(
      []<typename V>(const V& held) -> nlohmann::ordered_json {
        if constexpr (std::is_same_v<V, json::Array>) {
          // Started as an array explicitly, because a default-made value is null and an empty list
          // would then be written as `null` instead of `[]`.
          nlohmann::ordered_json out = nlohmann::ordered_json::array();
          for (const json::Value& element : held) out.push_back(to_json_value(element));
          return out;
        } else if constexpr (std::is_same_v<V, json::Object>) {
          nlohmann::ordered_json out = nlohmann::ordered_json::object();
          // Assigning through the key overwrites a repeated one in place: a held `a:1, b:2, a:3`
          // becomes `a:3, b:2`.
          for (const auto& [key, member] : held) out[key] = to_json_value(member);
          return out;
        } else {
          // Null, booleans, numbers and strings convert directly, and signed and unsigned integers
          // keep their kinds.
          return held;
        }
      },
      value.data);
}

std::string to_compact_json(const nlohmann::ordered_json& value) { return render(value, false); }
std::string to_compact_json(const nlohmann::json& value) { return render(value, false); }
std::string to_pretty_json(const nlohmann::ordered_json& value) { return render(value, true); }
std::string to_pretty_json(const nlohmann::json& value) { return render(value, true); }

}  // namespace brimvale
