/*
 * Reads YAML text into a tree of values, lets callers look up and edit that tree, and writes it
 * out again as block-style text. Reading runs the yaml-cpp parser, whose events drive TreeBuilder:
 * collections open as frames on a stack, and a finished value goes into the frame below it or
 * becomes the root. Anchored values are copied aside for aliases, and values read and values
 * copied draw on one budget. The rule that decides the kind of an unquoted scalar also tells the
 * writer when a string needs quotes.
 */
#include "util/yaml_value.h"

#include <algorithm>
#include <cassert>
#include <deque>
#include <optional>
#include <spanstream>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

#include "util/ascii_case.h"

namespace brimvale::yaml {

Value Value::sequence(std::vector<Value> items) {
  Value value;
  value.kind_ = Kind::Sequence;
  value.data_ = std::move(items);
  return value;
}

Value Value::mapping() {
  Value value;
  value.kind_ = Kind::Mapping;
  value.data_ = Entries{};
  return value;
}

namespace {

// What a value of another kind answers for a text, items or entries it has not got. The mutable
// lists start empty on every call, so nothing put into them lasts.
template <typename T>
T& nothing_held() {
  // One list per type and thread: two values of the wrong kind share it, and a second call clears
  // what the first handed out.
  thread_local T none;
  none.clear();
  return none;
}

// A set or set-if-missing on a value that is no mapping is the caller's fault: the checked build stops
// at it. Elsewhere the edit is dropped and the value answered is kept apart from every tree until the
// thread ends, so no later call replaces or destroys what an earlier one handed out.
Value& dropped_edit(Value value) {
  // A deque, because adding at its end leaves references to earlier elements valid, which a vector
  // would not when it grows.
  thread_local std::deque<Value> dropped;
  return dropped.emplace_back(std::move(value));
}

}  // namespace

const std::string& Value::text() const {
  if (const auto* text = std::get_if<std::string>(&data_)) return *text;
  static const std::string none;
  return none;
}

std::vector<Value>& Value::items() {
  if (auto* items = std::get_if<Items>(&data_)) return *items;
  return nothing_held<Items>();
}

const std::vector<Value>& Value::items() const {
  if (const auto* items = std::get_if<Items>(&data_)) return *items;
  static const Items none;
  return none;
}

std::vector<Entry>& Value::entries() {
  if (auto* entries = std::get_if<Entries>(&data_)) return *entries;
  return nothing_held<Entries>();
}

const std::vector<Entry>& Value::entries() const {
  if (const auto* entries = std::get_if<Entries>(&data_)) return *entries;
  static const Entries none;
  return none;
}

Value* Value::find(std::string_view key) {
  auto* entries = std::get_if<Entries>(&data_);
  if (entries == nullptr) return nullptr;
  // Compares key texts and ignores plain_key, so `1` and `'1'` are the same key here.
  for (auto& entry : *entries)
    if (entry.key == key) return &entry.value;
  return nullptr;
}

const Value* Value::find(std::string_view key) const { return const_cast<Value*>(this)->find(key); }

const std::string* Value::find_string(std::string_view key) const {
  const Value* value = find(key);
  return value != nullptr && value->is_string() ? &value->text() : nullptr;
}

Value& Value::set(std::string_view key, Value value) {
  assert(is_mapping() && "set on a value that is no mapping");
  auto* all = std::get_if<Entries>(&data_);
  if (all == nullptr) return dropped_edit(std::move(value));
  // An existing key keeps its place and its plain_key. The reference returned points into the
  // entry list, so a later addition or removal may leave it dangling.
  if (Value* existing = find(key)) return *existing = std::move(value);
  all->push_back(Entry{std::string(key), std::move(value)});
  return all->back().value;
}

Value& Value::set_if_missing(std::string_view key, Value value) {
  assert(is_mapping() && "set_if_missing on a value that is no mapping");
  auto* all = std::get_if<Entries>(&data_);
  if (all == nullptr) return dropped_edit(std::move(value));
  if (Value* existing = find(key)) return *existing;
  all->push_back(Entry{std::string(key), std::move(value)});
  return all->back().value;
}

bool Value::remove(std::string_view key) {
  auto* all = std::get_if<Entries>(&data_);
  if (all == nullptr) return false;
  auto found = std::ranges::find(*all, key, &Entry::key);
  if (found == all->end()) return false;
  // The last entry fills the gap, so the rest need not shift but the order changes: removing b
  // from a, b, c, d leaves a, d, c. The test avoids moving an entry onto itself.
  if (found != all->end() - 1) *found = std::move(all->back());
  all->pop_back();
  return true;
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Empty text fails, so `0x` or a lone sign is no number.
bool all_of(std::string_view text, bool (*pred)(char)) { return !text.empty() && std::ranges::all_of(text, pred); }

std::string_view without_sign(std::string_view text) {
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
  return text;
}

bool is_core_int(std::string_view text) {
  // Octal and hexadecimal take no sign: `-0x1F` fails here and as a float, and ends up a string.
  if (text.starts_with("0o")) return all_of(text.substr(2), [](char c) { return c >= '0' && c <= '7'; });
  if (text.starts_with("0x")) return all_of(text.substr(2), is_hex);
  return all_of(without_sign(text), is_digit);
}

// [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?, or the infinities and NaN.
bool is_core_float(std::string_view text) {
  if (text == ".nan" || text == ".NaN" || text == ".NAN") return true;
  std::string_view body = without_sign(text);
  if (body == ".inf" || body == ".Inf" || body == ".INF") return true;
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < body.size() && is_digit(body[i])) ++i;
    return i - start;
  };
  if (i < body.size() && body[i] == '.') {
    ++i;
    // A leading dot needs digits after it, while `1.` is complete without them.
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < body.size() && body[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  // Anything left over refuses the text: `1.2.3` stops at the second dot with 3 of its 5
  // characters read.
  return i == body.size();
}

}  // namespace

// Int has to be tried before Float, because a decimal integer passes the float test too. `12` is
// an Int, `1e3` a Float, and `yes` a String, since only the listed spellings of true and false are
// Bool.
Kind resolve_plain_scalar(std::string_view text) {
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") return Kind::Null;
  if (text == "true" || text == "True" || text == "TRUE" || text == "false" || text == "False" || text == "FALSE")
    return Kind::Bool;
  if (is_core_int(text)) return Kind::Int;
  if (is_core_float(text)) return Kind::Float;
  return Kind::String;
}

// ---------------------------------------------------------------------------------------------------
// Reading

namespace {

constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";
constexpr std::string_view kNullTag = "tag:yaml.org,2002:null";
constexpr std::string_view kBoolTag = "tag:yaml.org,2002:bool";
constexpr std::string_view kIntTag = "tag:yaml.org,2002:int";
constexpr std::string_view kFloatTag = "tag:yaml.org,2002:float";
constexpr std::string_view kMergeTag = "tag:yaml.org,2002:merge";
constexpr std::string_view kMergeKey = "<<";

// A failure of our own inside the reader's callbacks; it carries the position like the reader's own.
struct ReadFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string at(const YAML::Mark& mark, std::string_view what) {
  return fmt::format("yaml-cpp: error at line {}, column {}: {}", mark.line + 1, mark.column + 1, what);
}

// Counts the value itself and the values below it, but not the keys: `{a: [1, 2]}` gives 4.
std::size_t count_values(const Value& value) {
  std::size_t count = 1;
  for (const auto& item : value.items()) count += count_values(item);
  for (const auto& entry : value.entries()) count += count_values(entry.value);
  return count;
}

// A canonical text for a boolean or null whatever its spelling, so output does not depend on it.
Value typed_scalar(Kind kind, std::string text) {
  switch (kind) {
    case Kind::Null:
      return Value::null();
    case Kind::Bool:
      // The first letter is enough, because resolve has already matched the text against the six
      // spellings.
      return Value::boolean(text[0] == 't' || text[0] == 'T');
    default:
      return Value::scalar(kind, std::move(text));
  }
}

// Holds the state of one read. Scalars and aliases go through add, collections through open and
// close; they all meet in place, which finds out from the top of the stack where a value belongs.
class TreeBuilder final : public YAML::EventHandler {
 public:
  TreeBuilder(std::size_t value_budget, const TopLevelItemFilter* keep) : budget_(value_budget), keep_(keep) {}

  std::optional<Value> take_root() { return std::move(root_); }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override { add(mark, Value::null(), anchor, true); }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    // A collection's anchor is complete only once it closes, so an alias inside its own anchor is
    // refused here and no value can contain itself.
    if (anchor >= anchors_.size() || !anchors_[anchor].complete)
      throw ReadFailure(at(mark, "the alias refers to an unknown or unfinished anchor"));
    // Charged before the copy is made, and in full each time: with `&x [1, 2]`, each `*x` costs 3.
    // Aliases to collections that hold further aliases therefore use up the budget at their
    // expanded size.
    charge(mark, anchors_[anchor].size);
    add(mark, anchors_[anchor].value, 0, false, false);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& text) override {
    // A plain `<<` and a `!!merge <<` are the merge key; a quoted one or `!!str <<` is an ordinary key.
    const bool merge_key = (tag == "?" || tag == kMergeTag) && text == kMergeKey && in_mapping_awaiting_key();
    auto [value, plain_non_string] = resolve(mark, tag, text);
    // merge_key is settled before this call, because placing the key ends the state it tests for.
    // The flag then goes on the frame that now holds the key.
    add(mark, std::move(value), anchor, plain_non_string);
    if (merge_key) stack_.back().key_is_merge = true;
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(mark, Value::sequence(), anchor);
  }
  void OnSequenceEnd() override { close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(mark, Value::mapping(), anchor);
  }
  void OnMapEnd() override { close(); }

 private:
  // A collection that has been opened but not yet closed.
  struct Frame {
    Value value;
    YAML::anchor_t anchor = 0;
    YAML::Mark mark;
    std::optional<std::string> key;  // a mapping's key waiting for its value
    // Passed on to the entry, where it tells append_key to write the key without quotes.
    bool plain_key = false;
    bool key_is_merge = false;  // the waiting key is a plain `<<`
    std::unordered_set<std::string> keys;  // only for large mappings, to find repeated keys quickly
    // The mappings a `<<` names, in their order, and where its entry stood.
    std::optional<std::vector<Value>> merge_sources;
    // The number of entries when `<<` was read; it stays right because later entries are added
    // behind it.
    std::size_t merge_position = 0;
  };
  struct Anchor {
    Value value;
    // What one alias to this anchor costs the budget.
    std::size_t size = 0;
    bool complete = false;
  };

  static std::pair<Value, bool> resolve(const YAML::Mark& mark, std::string_view tag, const std::string& text) {
    // yaml-cpp hands over `?` for an untagged plain scalar and `!` for a quoted one; the latter
    // falls through to the next test and stays a string.
    if (tag == "?") {
      const Kind kind = resolve_plain_scalar(text);
      if (kind == Kind::String) return {Value::string(text), false};
      return {typed_scalar(kind, text), true};
    }
    if (tag == kStrTag || !tag.starts_with("tag:yaml.org,2002:")) return {Value::string(text), false};
    const Kind wanted = tag == kNullTag    ? Kind::Null
                        : tag == kBoolTag  ? Kind::Bool
                        : tag == kIntTag   ? Kind::Int
                        : tag == kFloatTag ? Kind::Float
                                           : Kind::String;
    if (wanted == Kind::String) return {Value::string(text), false};
    const Kind found = resolve_plain_scalar(text);
    // An integer spelling may serve as a float, so `!!float 3` is a Float with the text `3`, while
    // `!!int 3.5` fails.
    if (found != wanted && !(wanted == Kind::Float && found == Kind::Int))
      throw ReadFailure(at(mark, fmt::format("cannot read the scalar as {}", tag)));
    return {typed_scalar(wanted, text), false};
  }

  void charge(const YAML::Mark& mark, std::size_t values) {
    // Comparing before subtracting keeps the unsigned budget from wrapping round.
    if (values > budget_) throw ReadFailure(at(mark, "the document expands to too many values"));
    budget_ -= values;
  }

  void open(const YAML::Mark& mark, Value value, YAML::anchor_t anchor) {
    // Runs before the push, so exactly kMaxDepth collections may be open at once and the next one
    // is refused.
    if (stack_.size() >= kMaxDepth)
      throw ReadFailure(at(mark, fmt::format("the document nests deeper than {} levels", kMaxDepth)));
    if (in_mapping_awaiting_key()) throw ReadFailure(at(mark, "mapping keys must be scalars"));
    charge(mark, 1);
    Frame frame;
    frame.value = std::move(value);
    frame.anchor = anchor;
    frame.mark = mark;
    stack_.push_back(std::move(frame));
  }

  void close() {
    // Taken off the stack first, so that place finds the parent on top.
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    if (frame.value.is_mapping() && frame.key)
      throw ReadFailure(at(frame.mark, "a mapping key has no value"));
    // Merging waits for the end because keys written after `<<` win as well. It must still come
    // before place, which stores the value under its anchor and in the parent.
    if (frame.merge_sources) apply_merge(frame);
    // Collections grow by doubling while they are read; a large document would keep that slack.
    if (frame.value.is_sequence()) frame.value.items().shrink_to_fit();
    if (frame.value.is_mapping()) frame.value.entries().shrink_to_fit();
    place(frame.mark, std::move(frame.value), frame.anchor, false, true);
  }

  // A value read from the text (counted here) or copied from an anchor (counted by the caller).
  void add(const YAML::Mark& mark, Value value, YAML::anchor_t anchor, bool plain_non_string, bool count = true) {
    if (count) charge(mark, 1);
    place(mark, std::move(value), anchor, plain_non_string, count);
  }

  void place(const YAML::Mark& mark, Value value, YAML::anchor_t anchor, bool plain_non_string, bool measured) {
    // Copied before the value is moved on and before the filter can drop it, so an alias to a
    // dropped item still resolves.
    if (anchor != 0) remember(anchor, value, measured);
    if (stack_.empty()) {
      if (!root_) root_ = std::move(value);
      return;
    }
    Frame& parent = stack_.back();
    if (parent.value.is_sequence()) {
      // Two open frames with a key in the first mean an item of a sequence directly under the root
      // mapping: for `rules: [a, b]` the filter sees `rules` with each item in turn. Items of a
      // root sequence or of deeper ones are kept without asking. Dropped items have been charged
      // to the budget all the same.
      if (keep_ != nullptr && stack_.size() == 2 && stack_[0].key && !(*keep_)(*stack_[0].key, value)) return;
      parent.value.items().push_back(std::move(value));
      return;
    }
    if (!parent.key) {
      // An alias can bring a collection here; one written out as a key has already been refused by
      // open.
      if (!value.is_scalar()) throw ReadFailure(at(mark, "mapping keys must be scalars"));
      parent.key = value.text();
      parent.plain_key = plain_non_string;
      return;
    }
    if (parent.key_is_merge) {
      take_merge(mark, parent, std::move(value));
      return;
    }
    add_entry(mark, parent, std::move(value));
  }

  // A `<<` entry names the mappings whose entries this mapping takes; it leaves no key of its own.
  static void take_merge(const YAML::Mark& mark, Frame& parent, Value value) {
    if (parent.merge_sources)
      throw ReadFailure(at(mark, fmt::format("mapping key \"{}\" already defined", kMergeKey)));
    std::vector<Value> sources;
    if (value.is_mapping()) {
      // A single mapping is treated as a list of one. An empty sequence is accepted in the next
      // branch and merges nothing.
      sources.push_back(std::move(value));
    } else if (value.is_sequence() && std::ranges::all_of(value.items(), &Value::is_mapping)) {
      sources = std::move(value.items());
    } else {
      throw ReadFailure(at(mark, "map merge requires map or sequence of maps as the value"));
    }
    parent.merge_sources = std::move(sources);
    parent.merge_position = parent.value.entries().size();
    // With the key cleared, the next scalar is taken as a key again; add_entry is not called,
    // which keeps `<<` out of the entries.
    parent.key.reset();
    parent.plain_key = false;
    parent.key_is_merge = false;
  }

  // The keys of the mapping itself win over merged ones, and an earlier source wins over a later
  // one; the merged entries take the place where `<<` stood.
  static void apply_merge(Frame& frame) {
    // With x: 1, then `<<` naming {y: 9, z: 3} and {z: 4, w: 5}, then y: 2, the result is x: 1, z:
    // 3, w: 5, y: 2.
    auto& entries = frame.value.entries();
    // One set settles both rules: it starts with the mapping's own keys, and each source adds its
    // keys before the next is read.
    std::unordered_set<std::string> taken;
    for (const auto& entry : entries) taken.insert(entry.key);
    std::vector<Entry> merged;
    for (auto& source : *frame.merge_sources)
      for (auto& entry : source.entries())
        if (taken.insert(entry.key).second) merged.push_back(std::move(entry));
    entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(frame.merge_position),
                   std::make_move_iterator(merged.begin()), std::make_move_iterator(merged.end()));
  }

  static void add_entry(const YAML::Mark& mark, Frame& parent, Value value) {
    auto& entries = parent.value.entries();
    // Searching entry by entry is fine for small mappings, but would take quadratic time over a
    // large one. At the 17th key the set is filled from the 16 entries present, and from then on
    // it grows with each new key.
    constexpr std::size_t kLinearSearchLimit = 16;
    bool repeated = false;
    if (entries.size() < kLinearSearchLimit) {
      repeated = parent.value.contains(*parent.key);
    } else {
      if (parent.keys.empty())
        for (const auto& entry : entries) parent.keys.insert(entry.key);
      repeated = !parent.keys.insert(*parent.key).second;
    }
    if (repeated) throw ReadFailure(at(mark, fmt::format("mapping key \"{}\" already defined", *parent.key)));
    if (entries.size() >= kLinearSearchLimit && parent.keys.empty()) parent.keys.insert(*parent.key);
    // The key's text is moved out here, so the reset below is needed before the next scalar can be
    // taken as a key.
    entries.push_back(Entry{std::move(*parent.key), std::move(value), parent.plain_key});
    parent.key.reset();
    parent.plain_key = false;
  }

  void remember(YAML::anchor_t anchor, const Value& value, bool measured) {
    // Ids index the list directly. Slots created on the way stay incomplete until filled, and id 0
    // stands for no anchor, so slot 0 is never filled.
    if (anchors_.size() <= anchor) anchors_.resize(anchor + 1);
    Anchor& slot = anchors_[anchor];
    slot.value = value;
    slot.size = measured ? count_values(value) : 1;
    slot.complete = true;
  }

  [[nodiscard]] bool in_mapping_awaiting_key() const {
    return !stack_.empty() && stack_.back().value.is_mapping() && !stack_.back().key;
  }

  // Values that may still be read or copied.
  std::size_t budget_;
  // Not owned. Null keeps all items; otherwise the filter must outlive the read.
  const TopLevelItemFilter* keep_;
  std::vector<Frame> stack_;
  std::vector<Anchor> anchors_;
  std::optional<Value> root_;
};

}  // namespace

std::expected<Value, std::string> parse(std::string_view text) { return parse(text, nullptr); }

std::expected<Value, std::string> parse(std::string_view text, const TopLevelItemFilter* keep) {
  if (text.size() > kMaxDocumentBytes)
    return std::unexpected(fmt::format("the document is larger than {} bytes", kMaxDocumentBytes));
  std::ispanstream stream(std::span<const char>(text.data(), text.size()));
  // The budget is one value per byte of text plus a fixed allowance, so a longer document may
  // expand further.
  TreeBuilder builder(text.size() + kAliasExpansionAllowance, keep);
  try {
    YAML::Parser parser(stream);
    // Reads the first document only; has_later_document tells whether another follows.
    parser.HandleNextDocument(builder);
  } catch (const YAML::Exception& error) {
    return std::unexpected(std::string(error.what()));
  } catch (const ReadFailure& error) {
    return std::unexpected(std::string(error.what()));
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("the document is too large to read"));
  }
  // Text without a document, such as empty text, leaves no root and reads as null.
  return builder.take_root().value_or(Value::null());
}

namespace {

// Reads a document through without keeping any of it.
class DocumentSkipper final : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

}  // namespace

std::expected<bool, std::string> has_later_document(std::string_view text) {
  if (text.size() > kMaxDocumentBytes)
    return std::unexpected(fmt::format("the document is larger than {} bytes", kMaxDocumentBytes));
  std::ispanstream stream(std::span<const char>(text.data(), text.size()));
  DocumentSkipper skipper;
  try {
    YAML::Parser parser(stream);
    // Passes over the document that parse would read; the answer is whether a second one comes
    // after it. Both are read through, so a syntax error in either gives an error, not an answer.
    if (!parser.HandleNextDocument(skipper)) return false;
    return parser.HandleNextDocument(skipper);
  } catch (const YAML::Exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

// ---------------------------------------------------------------------------------------------------
// Writing

namespace {

// The code point starting at `text[i]` and its length; an invalid byte counts as itself.
std::pair<char32_t, std::size_t> code_point_at(std::string_view text, std::size_t i) {
  const auto byte = static_cast<unsigned char>(text[i]);
  // The high bits give the length: 110 means two bytes, 1110 three, 11110 four. A sequence cut off
  // by the end of the text falls back to a single byte.
  const std::size_t length = byte < 0x80 ? 1 : byte >> 5 == 0x6 ? 2 : byte >> 4 == 0xE ? 3 : byte >> 3 == 0x1E ? 4 : 1;
  if (length == 1 || i + length > text.size()) return {byte, 1};
  // Keeps the payload bits of the lead byte. E2 80 A8 starts with 2, becomes 0x80 after the second
  // byte and U+2028 after the third.
  char32_t cp = byte & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  return {cp, length};
}

// Characters that only a double-quoted scalar can carry: controls, line and paragraph separators,
// the byte-order mark.
bool needs_escape(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF;
}

bool has_escapes(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto [cp, length] = code_point_at(text, i);
    if (needs_escape(cp)) return true;
    i += length;
  }
  return false;
}

// Whether a string may be written plain: it must read back as this very string by any reader the
// core may use, so it is refused when it looks like any other type in YAML 1.1 or 1.2.
bool plain_is_safe(std::string_view text) {
  if (text.empty() || resolve_plain_scalar(text) != Kind::String) return false;
  // `yes` is a string to resolve_plain_scalar but a boolean in YAML 1.1. Ignoring case also
  // catches mixed spellings such as `tRuE`.
  for (std::string_view word : {"yes", "no", "on", "off", "y", "n", "true", "false", "null", "~", "<<", "="})
    if (equal_folding_ascii(text, word)) return false;
  const char first = text.front();
  // Most of these can begin another construct, such as a list item, a comment, an anchor or a
  // quoted scalar. Refusing more than strictly needed costs only a pair of quotes.
  if (std::string_view("-?:,[]{}#&*!|>'\"%@` \t").find(first) != std::string_view::npos) return false;
  // Covers numbers that the tests above do not know, such as the YAML 1.1 spelling `1_000`, and
  // dates.
  if (is_digit(first) || first == '.' || first == '+') return false;
  if (text.back() == ' ' || text.back() == ':') return false;
  // Inside a plain scalar, a colon with a space would start a value and a space with `#` a
  // comment.
  if (text.find(": ") != std::string_view::npos || text.find(" #") != std::string_view::npos) return false;
  if (text.find_first_of("[]{}") != std::string_view::npos) return false;
  return !has_escapes(text);
}

void append_double_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const auto [cp, length] = code_point_at(text, i);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (!needs_escape(cp)) {
          out.append(text.substr(i, length));
        } else if (cp <= 0xFF) {
          // Four digits are enough, because the highest code point that needs_escape names is
          // FEFF.
          out += fmt::format("\\x{:02X}", static_cast<unsigned>(cp));
        } else {
          out += fmt::format("\\u{:04X}", static_cast<unsigned>(cp));
        }
    }
    i += length;
  }
  out += '"';
}

void append_string(std::string& out, std::string_view text) {
  if (plain_is_safe(text)) {
    out.append(text);
  } else if (has_escapes(text)) {
    append_double_quoted(out, text);
  } else {
    // Line breaks and other controls went to the branch above, so the quote is the one character
    // to double: `a: it's` becomes `'a: it''s'`.
    out += '\'';
    for (char c : text) {
      if (c == '\'') out += '\'';
      out += c;
    }
    out += '\'';
  }
}

void indent(std::string& out, std::size_t depth) { out.append(depth * 2, ' '); }

void append_scalar(std::string& out, const Value& value) {
  if (value.is_string()) {
    append_string(out, value.text());
  } else {
    out.append(value.text());
  }
}

// A reader takes an implicit key only when it ends within 1,024 characters of its start; a longer
// one is written as an explicit key (`? key`, then `: value` on the next line at the same indent).
// Counting bytes keeps the limit for readers that count bytes and for those that count characters.
constexpr std::size_t kImplicitKeyLimit = 1024;

void append_key(std::string& out, const Entry& entry, std::size_t depth) {
  std::string key;
  if (entry.plain_key) {
    // A key read as a number, boolean or null goes out bare, because quotes would turn it into a
    // string.
    key = entry.key;
  } else {
    append_string(key, entry.key);
  }
  // Measured after quoting, since quotes and escapes count towards the limit too.
  if (key.size() <= kImplicitKeyLimit) {
    out += key;
  } else {
    out += "? ";
    out += key;
    out += '\n';
    // The `:` must stand in the same column as the `?`, hence the mapping's own depth.
    indent(out, depth);
  }
  out += ':';
}

bool is_empty_collection(const Value& value) {
  return (value.is_sequence() && value.items().empty()) || (value.is_mapping() && value.entries().empty());
}

// Takes scalars and empty collections only: a filled one would come out as `[]` or `{}` and lose
// its contents.
void append_inline(std::string& out, const Value& value) {
  if (value.is_sequence()) {
    out += "[]";
  } else if (value.is_mapping()) {
    out += "{}";
  } else {
    append_scalar(out, value);
  }
}

void append_block(std::string& out, const Value& value, std::size_t depth);

// The body of a mapping whose first line is already indented (after "- " or at a line start).
void append_mapping_entries(std::string& out, const Value& mapping, std::size_t depth, bool first_indented) {
  bool first = true;
  for (const auto& entry : mapping.entries()) {
    // Within a sequence the first key follows `- ` on the same line, and those two characters
    // already put it at this depth.
    if (!(first && first_indented)) indent(out, depth);
    first = false;
    append_key(out, entry, depth);
    // An empty collection has no lines to put below the key, and a key with nothing after it would
    // read back as null.
    if (entry.value.is_scalar() || is_empty_collection(entry.value)) {
      out += ' ';
      append_inline(out, entry.value);
      out += '\n';
    } else {
      out += '\n';
      append_block(out, entry.value, depth + 1);
    }
  }
}

void append_sequence_items(std::string& out, const Value& sequence, std::size_t depth, bool first_indented) {
  bool first = true;
  for (const auto& item : sequence.items()) {
    if (!(first && first_indented)) indent(out, depth);
    first = false;
    out += "- ";
    if (item.is_scalar() || is_empty_collection(item)) {
      append_inline(out, item);
      out += '\n';
    } else if (item.is_mapping()) {
      // `- ` is as wide as one level of indent, so the item's later keys at depth + 1 line up with
      // its first.
      append_mapping_entries(out, item, depth + 1, true);
    } else {
      // The inner sequence starts on the same line: [[1, 2]] is written as `- - 1`, then `- 2`
      // indented by two spaces.
      append_sequence_items(out, item, depth + 1, true);
    }
  }
}

// A non-empty collection starting on a fresh line at `depth`.
void append_block(std::string& out, const Value& value, std::size_t depth) {
  if (value.is_mapping()) {
    append_mapping_entries(out, value, depth, false);
  } else {
    append_sequence_items(out, value, depth, false);
  }
}

}  // namespace

std::string emit(const Value& root, std::size_t size_hint) {
  std::string out;
  // The hint merely saves regrowth; the text may turn out shorter or longer.
  out.reserve(size_hint);
  if (root.is_scalar() || is_empty_collection(root)) {
    append_inline(out, root);
    out += '\n';
  } else {
    append_block(out, root, 0);
  }
  return out;
}

}  // namespace brimvale::yaml
