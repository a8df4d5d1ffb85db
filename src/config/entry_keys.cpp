/*
 * Finds and edits mapping fields by the key matching the core's decoder uses, so that other steps
 * see the same field the core will. Everything rests on `key_folds_to`, which compares one key
 * with one field name, and on `field_entries`, which gathers the matching entries. The readers
 * differ in how they treat several matches: the `field_` ones refuse them, the `any_` ones take
 * the first. The writers put the value under the exact key. The pointers handed out lead into the
 * mapping itself, so they must not be kept across a change to its entries.
 */
#include "config/entry_keys.h"

#include <fmt/format.h>

#include "util/ascii_case.h"

namespace brimvale::profiles {
namespace {

using yaml::Entry;
using yaml::Value;

// The two letters outside ASCII that fold to ASCII ones: LATIN SMALL LETTER LONG S and KELVIN SIGN.
constexpr std::string_view kLongS = "\xC5\xBF";
constexpr std::string_view kKelvinSign = "\xE2\x84\xAA";

// Applied to both the key and the field, so under `FoldedDashes` `Private_Key` and `private-key`
// compare equal, while under `Folded` the underscore still sets them apart.
char comparable(char c, KeyMatching matching) {
  if (matching == KeyMatching::FoldedDashes && c == '_') return '-';
  return fold_ascii(c);
}

}  // namespace

// Walks the field one byte at a time while `at` moves through the key at its own pace, because a
// folded letter may take two or three bytes there. For the field `smux`, the key `ſmux` moves `at`
// through 2, 3, 4 and 5, which is its full length, and matches.
bool key_folds_to(std::string_view key, std::string_view field, KeyMatching matching) {
  if (key == field) return true;
  if (matching == KeyMatching::Exact) return false;
  std::size_t at = 0;
  for (const char wanted : field) {
    if (at >= key.size()) return false;
    const char target = comparable(wanted, matching);
    if (key.substr(at).starts_with(kLongS)) {
      if (target != 's') return false;
      at += kLongS.size();
    } else if (key.substr(at).starts_with(kKelvinSign)) {
      if (target != 'k') return false;
      at += kKelvinSign.size();
    } else {
      // Any other byte above ASCII belongs to a letter that folds to no ASCII one.
      if (static_cast<unsigned char>(key[at]) >= 0x80 || comparable(key[at], matching) != target) return false;
      ++at;
    }
  }
  // Refuses a key that merely begins with the field: `paths` stops at 4 of 5 bytes for `path`.
  return at == key.size();
}

std::vector<const Entry*> field_entries(const Value& entry, std::string_view field, KeyMatching matching) {
  std::vector<const Entry*> found;
  for (const Entry& candidate : entry.entries()) {
    // An exact key discards folded ones collected before it, so its position in the mapping does
    // not matter.
    if (candidate.key == field) return {&candidate};
    if (key_folds_to(candidate.key, field, matching)) found.push_back(&candidate);
  }
  return found;
}

// A successful result can still hold nullptr, so callers test both. `Path` beside `PATH` is an
// error, but adding `path` settles the choice.
Result<const Entry*> field_entry(const Value& entry, std::string_view field, KeyMatching matching,
                                 std::string_view where) {
  const auto found = field_entries(entry, field, matching);
  if (found.empty()) return nullptr;
  if (found.size() == 1) return found.front();
  std::string keys;
  for (const Entry* candidate : found) {
    if (!keys.empty()) keys += "、";
    keys += candidate->key;
  }
  return fail(AppError::config(fmt::format(fmt::runtime(kAmbiguousFieldText), where, keys, field)));
}

Result<const std::string*> field_string(const Value& entry, std::string_view field, KeyMatching matching,
                                        std::string_view where) {
  const Entry* found = TRY(field_entry(entry, field, matching, where));
  return found != nullptr && found->value.is_string() ? &found->value.text() : nullptr;
}

const Value* any_field_value(const Value& entry, std::string_view field, KeyMatching matching) {
  const auto found = field_entries(entry, field, matching);
  return found.empty() ? nullptr : &found.front()->value;
}

Value* any_field_value(Value& entry, std::string_view field, KeyMatching matching) {
  // Dropping const is allowed because the mapping came in as non-const.
  return const_cast<Value*>(any_field_value(std::as_const(entry), field, matching));
}

const std::string* any_field_string(const Value& entry, std::string_view field, KeyMatching matching) {
  const Value* value = any_field_value(entry, field, matching);
  return value != nullptr && value->is_string() ? &value->text() : nullptr;
}

std::vector<Value*> field_values(Value& entry, std::string_view field, KeyMatching matching) {
  std::vector<Value*> values;
  for (const Entry* found : field_entries(entry, field, matching)) values.push_back(const_cast<Value*>(&found->value));
  return values;
}

// The variants are copied out first, since removing entries while walking them would disturb the
// loop.
void set_field(Value& entry, std::string_view field, Value value, KeyMatching matching) {
  std::vector<std::string> variants;
  for (const Entry& candidate : entry.entries())
    if (candidate.key != field && key_folds_to(candidate.key, field, matching)) variants.push_back(candidate.key);
  for (const auto& key : variants) entry.remove(key);
  entry.set(field, std::move(value));
}

// A key with a null value counts as present, so the default is not written over it.
void set_field_if_missing(Value& entry, std::string_view field, Value value, KeyMatching matching) {
  if (field_entries(entry, field, matching).empty()) entry.set(field, std::move(value));
}

}  // namespace brimvale::profiles
