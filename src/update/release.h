#pragma once
// Where releases live and which answers count as a release: the sources and their hosts, the
// strict version rule, manifest and package URLs, manifest acceptance and the redirect policy of
// the code-hosting sources.

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "records/enums.h"
#include "util/json_value.h"
#include "util/result.h"

namespace brimvale::update {

// The hosts behind the sources, in one place. Tests reach them through a connect-to mapping, never
// by other names.
inline constexpr std::string_view kApiHost = "api.github.com";
inline constexpr std::string_view kWebHost = "github.com";
inline constexpr std::string_view kAcceleratorHost = "update.brimvale.app";
inline constexpr std::string_view kDownloadCentreHost = "download.brimvale.app";
inline constexpr std::string_view kFileHost = "files.brimvale.app";
// The code-hosting service's asset hosts a redirect may lead to with any path.
inline constexpr std::string_view kReleaseAssetHost = "release-assets.githubusercontent.com";
inline constexpr std::string_view kObjectStorageHost = "objects.githubusercontent.com";
// Every host a release transfer may name, for mapping them all to one test server.
inline constexpr std::array<std::string_view, 7> kReleaseHosts = {
    kApiHost, kWebHost, kAcceleratorHost, kDownloadCentreHost, kFileHost, kReleaseAssetHost, kObjectStorageHost};

inline constexpr std::string_view kRepositoryPath = "/TALQO/brimvale";
// The only paths of the web host a redirect may lead to.
inline constexpr std::string_view kRepositoryDownloadPath = "/TALQO/brimvale/releases/download/";
inline constexpr std::string_view kManifestName = "latest-brimvale.json";
inline constexpr std::string_view kDownloadCentreManifestName = "latest-brimvale-hk.json";

inline constexpr std::size_t kManifestLimit = 524'288;       // compact manifest and release description
inline constexpr std::size_t kSignatureLimit = 4'096;
inline constexpr std::uint64_t kPackageSizeLimit = 268'435'456;  // 256 MiB
inline constexpr std::size_t kRedirectLimit = 3;
inline constexpr std::chrono::seconds kDownloadTimeout{600};
inline constexpr std::string_view kRedirectRefused = "Update redirect is outside the official asset origins";

// The sources in the order a check asks them.
inline constexpr std::array<UpdateSource, 4> kSourceOrder = {
    UpdateSource::Github, UpdateSource::GithubAccelerator, UpdateSource::GithubProxy, UpdateSource::Hk};

// The label messages and views use ("GitHub 直连", …).
[[nodiscard]] std::string_view source_label(UpdateSource source);
// The name log lines use ("Github", "GithubAccelerator", …).
[[nodiscard]] std::string_view source_log_name(UpdateSource source);

struct StableVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;

  auto operator<=>(const StableVersion&) const = default;
};

// "X.Y.Z": three decimal numbers without sign, suffix or leading zeros, each within 64 bits.
[[nodiscard]] Result<StableVersion> parse_stable_version(std::string_view text);
// The release page of `tag` ("v" and a strict version) for the source.
[[nodiscard]] Result<std::string> release_page_url(UpdateSource source, std::string_view tag);

struct ManifestEndpoint {
  std::string url;
  std::optional<StableVersion> expected;  // present exactly when a tag was given
};
[[nodiscard]] Result<ManifestEndpoint> release_manifest_endpoint(UpdateSource source,
                                                                 std::optional<std::string_view> tag);
// The latest-release query of a code-hosting source (none for hk).
[[nodiscard]] std::optional<std::string> latest_release_url(UpdateSource source);
[[nodiscard]] Result<std::string> accelerator_asset_url(std::string_view version, std::string_view file_name);
// The package's file name in its former-name form.
[[nodiscard]] Result<std::string> installer_file_name(std::string_view version, std::string_view platform_key);

struct PackageDigest {
  std::array<std::uint8_t, 32> sha256{};
  std::uint64_t size = 0;

  bool operator==(const PackageDigest&) const = default;
};
// Checks the package URL against the two names the release may use and reads the entry's digest
// and size from the raw manifest.
[[nodiscard]] Result<PackageDigest> verify_package_url_and_digest(UpdateSource source, std::string_view platform_key,
                                                                  std::string_view version,
                                                                  std::string_view package_url,
                                                                  const json::Value& manifest);

// The manifest keys that may serve the build, best first.
[[nodiscard]] std::vector<std::string> platform_key_candidates(std::string_view target, std::string_view installer_kind);

// What the manifest fetch reports: the entry it picked for this build, and the manifest as read.
struct UpdaterAnswer {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> published_at;
  std::string package_url;
  std::string signature;  // Base64 of a minisign signature file
  std::string target;     // the key or target the fetch picked the entry by
  json::Value manifest;

  bool operator==(const UpdaterAnswer&) const = default;
};

// An accepted release. `answer` stays as fetched, so its acceptance can be run again before an
// install; `download_url` is where the package is fetched from (the accelerator's own form for it).
struct UpdateCandidate {
  UpdaterAnswer answer;
  std::string download_url;
  std::chrono::seconds download_timeout = kDownloadTimeout;
  std::string platform_key;
  StableVersion version;
  PackageDigest digest;
  UpdateSource source = UpdateSource::Hk;

  bool operator==(const UpdateCandidate&) const = default;
};

[[nodiscard]] Result<UpdateCandidate> accept_release_manifest(UpdaterAnswer answer, UpdateSource source,
                                                              std::string_view target,
                                                              std::string_view installer_kind);

// Whether a redirect to `next` may be followed, given every URL requested so far (the first
// included). Applies to the manifest and package transfers of github and github_proxy.
[[nodiscard]] bool redirect_allowed(std::string_view next, std::span<const std::string> visited);

}  // namespace brimvale::update
