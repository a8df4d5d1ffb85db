#pragma once
// Enumerations that records of several subjects share, with their words.

#include <cstdint>
#include <string_view>

#include "util/json_read.h"

namespace brimvale {

// How traffic reaches the core. The number is the value wherever the mode is stored as one byte.
enum class NetworkMode : std::uint8_t { Manual, SystemProxy, Tun };

// The mode as log lines name it.
[[nodiscard]] constexpr std::string_view network_mode_log_word(NetworkMode mode) {
  switch (mode) {
    case NetworkMode::Manual: return "Manual";
    case NetworkMode::SystemProxy: return "SystemProxy";
    case NetworkMode::Tun: return "Tun";
  }
  return "Manual";
}

// The mode the core runs a profile's configuration with; "rule" is the default.
enum class RoutingMode : std::uint8_t { Rule, Global, Direct };

// How an import or refresh reaches the subscription server.
enum class DownloadPath : std::uint8_t { FollowCore, Direct, LocalProxy };

// Where update checks and downloads go. The number is the value wherever the source is stored as one byte.
enum class UpdateSource : std::uint8_t { Github, GithubAccelerator, GithubProxy, Hk };

}  // namespace brimvale

namespace brimvale::json {

template <>
struct Words<NetworkMode> {
  static constexpr Word<NetworkMode> words[] = {
      {"manual", NetworkMode::Manual},
      {"system_proxy", NetworkMode::SystemProxy},
      {"tun", NetworkMode::Tun},
  };
};

template <>
struct Words<RoutingMode> {
  static constexpr Word<RoutingMode> words[] = {
      {"rule", RoutingMode::Rule},
      {"global", RoutingMode::Global},
      {"direct", RoutingMode::Direct},
  };
};

template <>
struct Words<DownloadPath> {
  static constexpr Word<DownloadPath> words[] = {
      {"follow_core", DownloadPath::FollowCore},
      {"direct", DownloadPath::Direct},
      {"local_proxy", DownloadPath::LocalProxy},
  };
};

// "auto" and "gitee" are older words for "hk"; they stand before it because the refusal lists the
// words in this order.
template <>
struct Words<UpdateSource> {
  static constexpr Word<UpdateSource> words[] = {
      {"github", UpdateSource::Github},
      {"github_accelerator", UpdateSource::GithubAccelerator},
      {"github_proxy", UpdateSource::GithubProxy},
      {"auto", UpdateSource::Hk},
      {"gitee", UpdateSource::Hk},
      {"hk", UpdateSource::Hk},
  };
};

// The word a value is written as: the last row naming it, so older spellings listed before the
// current word are read but never written.
template <DescribedEnum E>
constexpr std::string_view word_of(E value) {
  std::string_view found;
  for (const auto& row : Words<E>::words)
    if (row.value == value) found = row.word;
  return found;
}

}  // namespace brimvale::json
