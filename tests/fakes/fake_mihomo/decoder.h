#pragma once
// How the core's two readers see a value. Its YAML reader (yaml.v3) turns a plain scalar into a null,
// a boolean, an integer, a float or a string, and refuses a mapping that writes one key twice. Its
// structure decoder, which reads proxies, groups and providers from those values, converts weakly
// typed input: an integer is a boolean (non-zero is true), a string is an integer when Go's
// `strconv.ParseInt(s, 0, 64)` reads it, an integer is a string; nothing else is converted.

#include <yaml-cpp/yaml.h>

#include <expected>
#include <string>
#include <vector>

namespace fake_mihomo {

enum class YamlKind { Null, Bool, Int, Float, String, Sequence, Map };

// The kind yaml.v3 gives a node decoded into an interface value.
[[nodiscard]] YamlKind yaml_kind(const YAML::Node& node);

// The structure decoder's conversions; `field` names the key in the error, as the decoder names it.
[[nodiscard]] std::expected<long long, std::string> decode_int(const YAML::Node& node, const std::string& field);
[[nodiscard]] std::expected<bool, std::string> decode_bool(const YAML::Node& node, const std::string& field);
[[nodiscard]] std::expected<std::string, std::string> decode_string(const YAML::Node& node, const std::string& field);

// yaml.v3's refusals of keys written twice, in document order, each "line N: …" as its unmarshal error
// lists them: in a mapping the core reads as a Go map, `mapping key "port" already defined at line M`;
// in one it reads into a structure (`struct_type`, with the keys it knows in `struct_fields`), `field
// port already set in type config.RawConfig`, where only known keys count. `generic_keys` are the
// structure's keys whose values are read as maps all the way down.
struct StructShape {
  const char* type;
  std::vector<std::string> fields;
  std::vector<std::string> generic_keys;
};
[[nodiscard]] std::vector<std::string> duplicate_key_errors(const YAML::Node& root, const StructShape& shape);
// The same check for a value read as a map all the way down.
void collect_generic_duplicates(const YAML::Node& node, std::vector<std::string>& errors);

// The error yaml.v3 gives for a list of such refusals.
[[nodiscard]] std::string unmarshal_errors(const std::vector<std::string>& errors);

}  // namespace fake_mihomo
