#pragma once
// nlohmann's serializer of std::optional, ours: an absent value is written as null, never left out
// (`record["pid"] = maybe_pid;`). Writing only; documents and arguments are read by the strict reader,
// not by nlohmann. The precompiled headers carry it right after nlohmann's own, so every file sees this
// serializer before anything instantiates another for an optional.

#include <optional>

#include <nlohmann/json.hpp>

template <typename T>
struct nlohmann::adl_serializer<std::optional<T>> {
  template <typename Json>
  static void to_json(Json& json, const std::optional<T>& value) {
    if (value) {
      json = *value;
    } else {
      json = nullptr;
    }
  }
};
