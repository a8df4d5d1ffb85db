#pragma once
// Where the core keeps what its providers fetch. The core writes every body an http provider fetches
// over the provider's `path`, anywhere inside its home, and that home holds the application's own
// files; so no path of the source reaches the core: each http provider gets a cache file of its own
// in kProviderCacheFolder, named by a hash of its kind, name and address. A `file` provider is only
// read and keeps its path, unless that path names a file of the data folder.

#include <string>
#include <string_view>

#include "config/effective.h"
#include "util/result.h"
#include "util/yaml_value.h"

namespace brimvale::profiles {

// In the core's home.
inline constexpr std::string_view kProviderCacheFolder = "provider-cache";

// The home-relative cache path of an http provider of `kind` ("proxy" or "rule").
[[nodiscard]] std::string provider_cache_path(std::string_view kind, std::string_view name, std::string_view url);

// Gives every http provider of `proxy-providers` and `rule-providers` its cache path, and refuses a
// `file` provider whose path resolves, against the core's home, into the data folder.
[[nodiscard]] Result<void> confine_provider_paths(yaml::Value& root, const CoreHome& home);

}  // namespace brimvale::profiles
