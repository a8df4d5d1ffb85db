#pragma once
// The release hosts for tests: one HTTPS server on 127.0.0.1 that every release host is mapped to
// (CURLOPT_CONNECT_TO), its certificate signed by the shared test authority for those host names.
// Each path follows a script of answers; every request is journaled with its headers (Host says
// which host was asked). Helpers write the release descriptions and manifests the sources serve.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/subscription_server.h"
#include "update/release.h"
#include "update/release_check.h"

namespace brimvale::testing {

// The paths the sources ask, as the hosts serve them.
inline constexpr std::string_view kGithubLatestPath = "/repos/TALQO/brimvale/releases/latest";
inline constexpr std::string_view kAcceleratorLatestPath = "/api/update/github/latest";
inline constexpr std::string_view kDownloadCentreLatestPath = "/api/releases/brimvale/latest";
// v0.7.55's package on the code-hosting service, as its manifest names it.
inline constexpr std::string_view kGithubPackagePath =
    "/TALQO/brimvale/releases/download/v0.7.55/Brimvale_0.7.55_x64-setup.exe";
[[nodiscard]] std::string github_manifest_path(std::string_view version);
[[nodiscard]] std::string accelerator_manifest_path(std::string_view version);

struct ReleaseShape {
  std::string tag = "v0.7.55";
  bool draft = false;
  bool prerelease = false;
  bool manifest_asset = true;
};
// A latest-release description as the code-hosting service writes it.
[[nodiscard]] std::string release_description(const ReleaseShape& shape = {});

struct ManifestShape {
  std::string version = "0.7.55";
  // The package URL the entry lists; empty: the expected one of the source (the code-hosting form
  // for every source but hk).
  std::string url = {};
  bool download_centre = false;
  std::string signature = "dW50cnVzdGVkIGNvbW1lbnQ6IHNpZ25hdHVyZQ==";
  std::string sha256 = std::string(64, 'a');
  std::uint64_t size = 1024;
  std::string key = "windows-x86_64-nsis";
  std::optional<std::string> notes = "Fixes";
};
[[nodiscard]] std::string release_manifest(const ManifestShape& shape = {});

// A github candidate as a check accepts it, for a package of `bytes`.
[[nodiscard]] update::UpdateCandidate accepted_candidate(std::string_view bytes, std::string_view version = "0.7.55",
                                                         std::string_view signature = "c2lnbmF0dXJl");

// Every release host mapped to a closed loopback port: for applications a test builds without a
// release server, so no check of theirs reaches an outside host.
[[nodiscard]] update::ReleaseNetwork unreachable_release_network();

class ReleaseServer {
 public:
  ReleaseServer();

  void script(std::string_view path, std::vector<ScriptedAnswer> answers) {
    server_.script(std::string(path), std::move(answers));
  }
  [[nodiscard]] std::vector<SeenRequest> journal() const { return server_.journal(); }
  // The requests whose path (without query) is `path`.
  [[nodiscard]] std::vector<SeenRequest> requests_for(std::string_view path) const;
  // "127.0.0.1:PORT", the driver's --release-server.
  [[nodiscard]] std::string address() const;
  // The driver's options that send every release transfer here and trust its certificate.
  [[nodiscard]] std::vector<std::string> driver_options() const;
  // The same for an application built in the test's own process.
  [[nodiscard]] update::ReleaseNetwork network() const;
  // driver_options() and the option that checks packages against the public key whose file is
  // `key_file`.
  [[nodiscard]] std::vector<std::string> driver_options_trusting(const std::filesystem::path& key_file) const;
  // v0.7.55 found on the code-hosting service: its manifest names `package` with `signature`, and the
  // package's downloads follow `downloads`.
  void offer_on_github(std::string_view package, const std::string& signature, std::vector<ScriptedAnswer> downloads);

 private:
  SubscriptionServer server_;
};

}  // namespace brimvale::testing
