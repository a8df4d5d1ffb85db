#pragma once
// nlohmann::json's two value types and their serializers, compiled once in json_templates.cpp rather than
// again in every test file that writes or compares JSON (they are a quarter of such a file's code). The
// tests' files see these declarations through their precompiled header; a file built without it compiles
// its own copies, which the linker folds into these.

#include <nlohmann/json.hpp>

#include "util/json_optional.h"  // the compiled copies are made with the serializer every file sees

extern template class nlohmann::basic_json<>;
extern template class nlohmann::basic_json<nlohmann::ordered_map>;
extern template class nlohmann::detail::serializer<nlohmann::json>;
extern template class nlohmann::detail::serializer<nlohmann::ordered_json>;
