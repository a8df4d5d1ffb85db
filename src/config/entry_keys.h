#pragma once
// Fields of the entries the core reads with its own structure decoder: every entry of `proxies`,
// `proxy-providers`, `rule-providers`, `proxy-groups` and `listeners`, and every mapping nested in
// one (`health-check`, `override`, `smux` …). The decoder takes a field's exact key when it is
// present, even with a null value; otherwise any key equal to it under Unicode simple case folding
// (ASCII case, `ſ` as s, the Kelvin sign as k), and among several such keys it takes one at random.
// Free maps inside an entry (a provider's `header`, `ws-opts.headers`) keep their keys as written and
// are not read through this.
//
// A step that rewrites such a field must find it as the decoder does and remove every variant, or a
// variant it left takes effect; a step that uses the value must refuse an entry whose variants leave
// the choice to chance.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"
#include "util/yaml_value.h"

namespace brimvale::profiles {

enum class KeyMatching : std::uint8_t {
  // Fields the decoder reads only as written: a proxy's `type`, a group's `name`.
  Exact,
  Folded,
  // Folded with `_` read as `-` on both sides: proxies, their `smux` block and listeners.
  FoldedDashes,
};

inline constexpr std::string_view kAmbiguousFieldText = "{} 同时含有 {}，内核会任取其一作为 {}；请只保留一个";

// Whether `key` names the ASCII field `field` under folding (the exact key included).
[[nodiscard]] bool key_folds_to(std::string_view key, std::string_view field, KeyMatching matching);

// The entries of `entry` the decoder may take for `field`: the exact key alone when present, else
// every key that folds to it, in the mapping's order. None for an entry that is no mapping.
[[nodiscard]] std::vector<const yaml::Entry*> field_entries(const yaml::Value& entry, std::string_view field,
                                                            KeyMatching matching);

// The one entry the decoder takes for `field`, or nullptr when no key names it. Several folded keys
// and no exact one are a configuration error naming `where` (the entry, as "proxy-providers.a") and
// the keys.
[[nodiscard]] Result<const yaml::Entry*> field_entry(const yaml::Value& entry, std::string_view field,
                                                     KeyMatching matching, std::string_view where);

// The string the decoder takes for `field`, or nullptr when no key names it or its value is no
// string; refused as field_entry refuses.
[[nodiscard]] Result<const std::string*> field_string(const yaml::Value& entry, std::string_view field,
                                                      KeyMatching matching, std::string_view where);

// The value of the first key the decoder may take for `field`, for steps that only test presence or
// that run after the entry was checked with field_entry; nullptr when none.
[[nodiscard]] const yaml::Value* any_field_value(const yaml::Value& entry, std::string_view field, KeyMatching matching);
[[nodiscard]] yaml::Value* any_field_value(yaml::Value& entry, std::string_view field, KeyMatching matching);
// The same, a string or nullptr.
[[nodiscard]] const std::string* any_field_string(const yaml::Value& entry, std::string_view field,
                                                  KeyMatching matching);

// Every value the decoder may take for `field`, for a step that edits the field wherever it is.
[[nodiscard]] std::vector<yaml::Value*> field_values(yaml::Value& entry, std::string_view field, KeyMatching matching);

// Sets `field` under its exact key after removing every other key that folds to it, so the value
// written is the one the core reads. An exact key keeps its place.
void set_field(yaml::Value& entry, std::string_view field, yaml::Value value, KeyMatching matching);

// Adds `field` under its exact key only when no key names it.
void set_field_if_missing(yaml::Value& entry, std::string_view field, yaml::Value value, KeyMatching matching);

}  // namespace brimvale::profiles
