/*
 * Reads the JSON object that scripts the fake and hands out typed values from it. Both loaders
 * share one cached copy of the last object that parsed: load_control reports a bad file to its
 * caller, while current_control hides it behind that copy. The two member readers turn a missing
 * or wrongly typed member into an empty string or the fallback.
 */
#include "control.h"

#include "support.h"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

namespace fake_mihomo {
namespace {

std::mutex control_mutex;
// Guarded by control_mutex. It stays an empty object until a read succeeds, so callers can look up
// members at once.
nlohmann::json last_good = nlohmann::json::object();

std::expected<nlohmann::json, std::string> read_control_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot open control file " + path);
  std::stringstream buffer;
  buffer << in.rdbuf();
  auto parsed = nlohmann::json::parse(buffer.str(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::unexpected("control file " + path + " is not a JSON object");
  return parsed;
}

}  // namespace

std::expected<nlohmann::json, std::string> load_control() {
  const char* path = std::getenv(kControlEnv);
  if (path == nullptr || *path == '\0') return nlohmann::json::object();
  auto loaded = read_control_file(path);
  if (!loaded) return loaded;
  std::lock_guard lock(control_mutex);
  last_good = *loaded;
  return loaded;
}

nlohmann::json current_control() {
  const char* path = std::getenv(kControlEnv);
  std::lock_guard lock(control_mutex);
  if (path == nullptr || *path == '\0') return last_good;
  // A failed read skips the assignment, so the previous object survives.
  if (auto loaded = read_control_file(path)) last_good = std::move(*loaded);
  return last_good;
}

std::string control_bytes(const nlohmann::json& object, const std::string& key) {
  if (!object.is_object()) return {};
  // Text wins when both forms are present; Base64 that does not decode gives an empty string.
  if (auto it = object.find(key); it != object.end() && it->is_string()) return it->get<std::string>();
  if (auto it = object.find(key + "Base64"); it != object.end() && it->is_string())
    return base64_decode(it->get<std::string>()).value_or("");
  return {};
}

long control_ms(const nlohmann::json& object, const char* key, long fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return fallback;
  const long value = it->get<long>();
  return value < 0 ? fallback : value;
}

}  // namespace fake_mihomo
