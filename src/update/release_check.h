#pragma once
// Asking the release sources what the current stable release is: the latest-release query of the
// code-hosting sources, the manifest fetch of our own updater, the check of one source and the sweep
// over the sources in order until one answers.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "records/enums.h"
#include "records/update.h"
#include "update/failure_report.h"
#include "update/release.h"
#include "util/http_client.h"
#include "util/result.h"

namespace brimvale {
class TaskRuntime;
}

namespace brimvale::update {

inline constexpr std::chrono::milliseconds kReleaseConnectTimeout{6'000};
inline constexpr std::chrono::milliseconds kReleaseRequestTimeout{12'000};
inline constexpr std::chrono::milliseconds kSourceCheckLimit{12'000};
// "{source} …": a source that did not answer within its limit.
inline constexpr std::string_view kSourceTimeout = "{} 检查更新超时，请稍后重试";
inline constexpr std::string_view kQueryUserAgent = "Brimvale";
inline constexpr std::string_view kQueryAccept = "application/vnd.github+json";
// The updater names itself with the running version: "Brimvale-Updater/{version}".
inline constexpr std::string_view kUpdaterUserAgent = "Brimvale-Updater/{}";

// How release transfers reach their hosts and whom they trust.
struct ReleaseNetwork {
  // CURLOPT_CONNECT_TO entries; empty: the hosts themselves.
  std::vector<std::string> connect_to = {};
  // The certificates a release host's chain must end in; none: the system's.
  std::optional<std::string> ca_file = std::nullopt;
  // The minisign public key the package signature is checked against; none: the built-in one.
  std::optional<std::string> public_key_file = std::nullopt;
  std::chrono::milliseconds connect_timeout = kReleaseConnectTimeout;
  std::chrono::milliseconds request_timeout = kReleaseRequestTimeout;
  std::chrono::milliseconds source_limit = kSourceCheckLimit;
};

// Every release host on port 443 mapped to `address` ("127.0.0.1:PORT").
[[nodiscard]] std::vector<std::string> release_hosts_mapped_to(std::string_view address);

// What a check reaches: the runtime its transfers run on, the network, and the build's updater
// target ("windows-x86_64"; empty when the build has none) with its installer kind.
struct ReleaseCheckHost {
  TaskRuntime& runtime;
  const ReleaseNetwork& network;
  std::string target;
  std::string installer_kind;
};

// The client of the latest-release query: https only, no redirects, no proxy but the local one for
// github_proxy.
[[nodiscard]] Result<std::shared_ptr<const http::HttpClient>> build_release_query_client(
    const ReleaseCheckHost& host, UpdateSource source, const std::optional<std::string>& local_proxy);

// The tag of the source's latest stable release, checked before it goes into any URL.
[[nodiscard]] asio::awaitable<Result<std::string>> query_latest_release(const http::HttpClient& client,
                                                                        UpdateSource source);

// The updater's manifest fetch from `url`: the entry for this build and the manifest, none when the
// source answered 204. Redirects of github and github_proxy are followed hop by hop under the
// redirect policy; the other sources follow none.
// The updater's client: https only, the proxy by source (github_proxy fails without the local one;
// hk without it keeps the system's proxy discovery).
[[nodiscard]] Result<std::shared_ptr<const http::HttpClient>> build_updater_client(
    const ReleaseCheckHost& host, UpdateSource source, const std::optional<std::string>& local_proxy);
using ManifestFetch = std::expected<std::optional<UpdaterAnswer>, UpdaterError>;
[[nodiscard]] asio::awaitable<ManifestFetch> fetch_release_manifest(const ReleaseCheckHost& host,
                                                                    const http::HttpClient& client,
                                                                    UpdateSource source, std::string url);

[[nodiscard]] asio::awaitable<Result<UpdateCandidate>> check_release_source(
    const ReleaseCheckHost& host, UpdateSource source, std::optional<std::string> tag,
    std::optional<std::string> local_proxy);

struct SweepOutcome {
  UpdateCandidate candidate;
  UpdateSource source = UpdateSource::Hk;
  std::vector<UpdateChannelStatus> channels;
};

// The sources in order until one answers, one log line each; github_proxy only with a local proxy.
// All failing: one update error of their texts joined by "；".
[[nodiscard]] asio::awaitable<Result<SweepOutcome>> sweep_release_sources(const ReleaseCheckHost& host,
                                                                          std::optional<std::string> local_proxy,
                                                                          std::string task_id);

}  // namespace brimvale::update
