/*
 * Both overloads go through one template, so they cannot differ in settings.
 */
#include "util/compact_json.h"

namespace brimvale {

namespace {

template <typename Json>
std::string dump_compact(const Json& value) {
  // Indent -1 selects one line; false keeps non-ASCII characters unescaped.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string to_compact_json(const nlohmann::ordered_json& value) { return dump_compact(value); }

std::string to_compact_json(const nlohmann::json& value) { return dump_compact(value); }

}  // namespace brimvale
