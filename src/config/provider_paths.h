#pragma once
// The files the core opens for a configuration. The core writes every body an http provider fetches
// over the provider's `path`, anywhere inside its home, and that home holds the application's own
// files; so no path of the source reaches the core: each http provider gets a cache file of its own
// in kProviderCacheFolder, named by a hash of its kind, name and address. A `file` provider is only
// read and keeps its path, and so do the certificate and key files of proxies, unless the path leads
// into the data folder or through /proc (core_paths.h): a file read there could carry the
// controller secret into the core's error texts.

#include <string>
#include <string_view>

#include "config/effective.h"
#include "util/result.h"
#include "util/yaml_value.h"

namespace brimvale::profiles {

// In the core's home.
inline constexpr std::string_view kProviderCacheFolder = "provider-cache";

inline constexpr std::string_view kFileProviderInDataFolderText =
    "{}.{} 的 path 指向应用数据目录内的文件，不能作为 file 提供者读取";
inline constexpr std::string_view kFileFieldInDataFolderText = "{} 的 {} 指向应用数据目录内的文件，不能交给内核读取";
inline constexpr std::string_view kFileFieldThroughProcText = "{} 的 {} 经由 /proc 指向文件，不能交给内核读取";

// The home-relative cache path of an http provider of `kind` ("proxy" or "rule").
[[nodiscard]] std::string provider_cache_path(std::string_view kind, std::string_view name, std::string_view url);

// Gives every http provider of `proxy-providers` and `rule-providers` its cache path; refuses a `file`
// provider whose path leads into the data folder or through /proc, and an inline provider's proxy
// whose file fields do. The fields are found as the core's decoder finds them.
[[nodiscard]] Result<void> confine_provider_paths(yaml::Value& root, const CoreHome& home);

// Refuses a proxy of `proxies` whose certificate or key files lead into the data folder or through
// /proc, or whose name or file fields the core would pick at random among several spellings.
[[nodiscard]] Result<void> confine_proxy_files(const yaml::Value& root, const CoreHome& home);

}  // namespace brimvale::profiles
