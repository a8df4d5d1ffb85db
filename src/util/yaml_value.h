#pragma once
// The YAML value layer: core configurations are read into an ordered value tree, edited with three
// kinds of change and written back as block-style YAML.
//
// Scalars resolve by the YAML 1.2 core schema: a quoted scalar is always a string, `yes` and `on` are
// strings, `0x1F` is an integer. The writer quotes every string that a reader could take for another
// type (YAML 1.1 booleans and anything that starts like a number included), so a numeric secret or a
// node named "true" survives a round trip. The same tree always gives the same bytes.
//
// A plain `<<` key is the YAML 1.1 merge key and is applied while reading, as the core's reader does:
// its value, a mapping or a list of mappings, lends the mapping every key it does not hold itself (an
// earlier mapping of the list wins over a later one). The tree never holds a merge key, so everything
// that reads or edits it sees the merged mapping. A quoted '<<' is an ordinary key.
//
// A hostile document cannot exhaust the process: the text, the nesting depth and the number of
// values that alias expansion may create are bounded, and breaking a bound is an ordinary reading
// failure.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brimvale::yaml {

inline constexpr std::size_t kMaxDocumentBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kMaxDepth = 128;
// Values that aliases may add beyond one per byte of the document.
inline constexpr std::size_t kAliasExpansionAllowance = 200000;

enum class Kind : std::uint8_t { Null, Bool, Int, Float, String, Sequence, Mapping };

struct Entry;

// A scalar holds its text; a sequence its items; a mapping its entries: one of the three at a time,
// so a large tree keeps no empty containers beside each value.
class Value {
 public:
  Value() = default;

  [[nodiscard]] static Value null() { return Value(Kind::Null, "null"); }
  [[nodiscard]] static Value boolean(bool value) { return Value(Kind::Bool, value ? "true" : "false"); }
  [[nodiscard]] static Value integer(std::int64_t value) { return Value(Kind::Int, std::to_string(value)); }
  [[nodiscard]] static Value string(std::string text) { return Value(Kind::String, std::move(text)); }
  [[nodiscard]] static Value sequence(std::vector<Value> items = {});
  [[nodiscard]] static Value mapping();
  // A scalar of a known kind with its text as written (an integer "0x1F", a float ".inf").
  [[nodiscard]] static Value scalar(Kind kind, std::string text) { return Value(kind, std::move(text)); }

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] bool is_null() const { return kind_ == Kind::Null; }
  [[nodiscard]] bool is_bool() const { return kind_ == Kind::Bool; }
  [[nodiscard]] bool is_string() const { return kind_ == Kind::String; }
  [[nodiscard]] bool is_sequence() const { return kind_ == Kind::Sequence; }
  [[nodiscard]] bool is_mapping() const { return kind_ == Kind::Mapping; }
  [[nodiscard]] bool is_scalar() const { return kind_ != Kind::Sequence && kind_ != Kind::Mapping; }

  // A scalar's text: a string's content, or the other kinds' text as written (empty for a collection).
  [[nodiscard]] const std::string& text() const;
  // True only for the boolean true.
  [[nodiscard]] bool is_true() const { return kind_ == Kind::Bool && text() == "true"; }

  // The elements of a sequence. Any other kind has none: it answers an empty list, and what is put
  // into that list is not kept.
  [[nodiscard]] std::vector<Value>& items();
  [[nodiscard]] const std::vector<Value>& items() const;
  // The entries of a mapping in their order; any other kind has none, as above.
  [[nodiscard]] std::vector<Entry>& entries();
  [[nodiscard]] const std::vector<Entry>& entries() const;

  // Mapping access by key; none for a missing key or a value that is no mapping.
  [[nodiscard]] Value* find(std::string_view key);
  [[nodiscard]] const Value* find(std::string_view key) const;
  [[nodiscard]] bool contains(std::string_view key) const { return find(key) != nullptr; }
  // The string under `key`, or nullptr when it is missing or not a string.
  [[nodiscard]] const std::string* find_string(std::string_view key) const;

  // The three edits of a mapping. Set: an existing key keeps its place, a new key goes to the end.
  // Set if missing: only a missing key is added, at the end; the value there is returned either way.
  // Remove: the mapping's last entry moves into the removed entry's place; false when it was missing.
  Value& set(std::string_view key, Value value);
  Value& set_if_missing(std::string_view key, Value value);
  bool remove(std::string_view key);

  bool operator==(const Value&) const = default;

 private:
  using Items = std::vector<Value>;
  using Entries = std::vector<Entry>;

  Value(Kind kind, std::string text) : kind_(kind), data_(std::move(text)) {}

  Kind kind_ = Kind::Null;
  std::variant<std::string, Items, Entries> data_ = std::string("null");
};

struct Entry {
  std::string key;
  Value value;
  // The key was a plain scalar of another type than string (`1:`), and is written back plain.
  bool plain_key = false;

  bool operator==(const Entry&) const = default;
};

// The kind a plain (unquoted, untagged) scalar resolves to in the core schema.
[[nodiscard]] Kind resolve_plain_scalar(std::string_view text);

// The first document of `text`; an empty text is null. The failure is the reader's message.
[[nodiscard]] std::expected<Value, std::string> parse(std::string_view text);

// Whether a second document follows the first one of `text` ("---" between them). The failure is the
// reader's message.
[[nodiscard]] std::expected<bool, std::string> has_later_document(std::string_view text);

// Whether to keep an item of a list that is the value of `key` in the root mapping.
using TopLevelItemFilter = std::function<bool(std::string_view key, const Value& item)>;
// The same, keeping of the root mapping's lists only the items `keep` accepts, so a reader that wants
// one entry of a large document does not hold the rest. Anchors on dropped items still serve aliases.
[[nodiscard]] std::expected<Value, std::string> parse(std::string_view text, const TopLevelItemFilter* keep);

// Block-style YAML, two spaces per level, ending with a line break. `size_hint` is the room to
// reserve for the text, so a large document is not copied while it grows.
[[nodiscard]] std::string emit(const Value& root, std::size_t size_hint = 0);

}  // namespace brimvale::yaml
