#pragma once
// The control file that scripts the fake: named by FAKE_MIHOMO_CONTROL, JSON. Start-up keys are read
// once; everything a request consults is read again for each request, so a test can change the
// behaviour of a running fake by replacing the file (write a new file and rename it over the old).

#include <nlohmann/json.hpp>

#include <expected>
#include <string>

namespace fake_mihomo {

inline constexpr const char* kControlEnv = "FAKE_MIHOMO_CONTROL";
inline constexpr const char* kJournalEnv = "FAKE_MIHOMO_JOURNAL";

// Loads the file named by the environment: an object, or an empty object when the variable is unset.
// A file that is missing or not a JSON object is an error at start-up.
[[nodiscard]] std::expected<nlohmann::json, std::string> load_control();

// The control as it is now; when the file cannot be read or parsed (a test half-way through writing
// it), the last good content is returned.
[[nodiscard]] nlohmann::json current_control();

// Bytes of an output field: "<key>" as text, or "<key>Base64" decoded (for raw bytes).
[[nodiscard]] std::string control_bytes(const nlohmann::json& object, const std::string& key);

// Reads a non-negative integer member, else the fallback.
[[nodiscard]] long control_ms(const nlohmann::json& object, const char* key, long fallback);

}  // namespace fake_mihomo
