/*
 * Builds the JSON a release host answers with and serves it from one local HTTPS server in place
 * of the real hosts. offer_on_github scripts the three requests of an update in turn: the
 * latest-release description, the manifest under that tag, then the package. network and
 * driver_options hand the same address and test CA to the code under test, in process or as a
 * child. accepted_candidate needs no server and passes a manifest straight to the acceptance
 * check.
 */
#include "support/release_server.h"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/test_certificates.h"
#include "util/json_read.h"
#include "util/sha256.h"

namespace brimvale::testing {

// `version` comes without the leading v: "0.7.55" gives .../download/v0.7.55/latest-brimvale.json,
// in the same folder as kGithubPackagePath.
std::string github_manifest_path(std::string_view version) {
  return "/TALQO/brimvale/releases/download/v" + std::string(version) + "/latest-brimvale.json";
}

std::string accelerator_manifest_path(std::string_view version) {
  return "/api/update/github/v" + std::string(version) + "/latest-brimvale.json";
}

std::string release_description(const ReleaseShape& shape) {
  nlohmann::ordered_json assets = nlohmann::ordered_json::array();
  assets.push_back({{"name", "Brimvale_setup.exe"}});
  if (shape.manifest_asset) assets.push_back({{"name", "latest-brimvale.json"}});
  return nlohmann::ordered_json{{"tag_name", shape.tag},
                                {"draft", shape.draft},
                                {"prerelease", shape.prerelease},
                                {"assets", assets}}
      .dump();
}

std::string release_manifest(const ManifestShape& shape) {
  // A given url is used as it stands, even with download_centre set. Only an empty one is derived
  // from the version.
  std::string url = shape.url;
  if (url.empty()) {
    const std::string file = "Brimvale_" + shape.version + "_x64-setup.exe";
    url = shape.download_centre
              ? "https://" + std::string(update::kFileHost) + "/releases/brimvale/v" + shape.version + "/" + file
              : "https://" + std::string(update::kWebHost) + "/TALQO/brimvale/releases/download/v" + shape.version +
                    "/" + file;
  }
  nlohmann::ordered_json manifest{{"version", shape.version}};
  // Without notes the key is left out altogether, not written as null.
  if (shape.notes) manifest["notes"] = *shape.notes;
  manifest["pub_date"] = "2026-12-01T08:00:00Z";
  manifest["platforms"] = {{shape.key,
                            {{"url", url}, {"signature", shape.signature}, {"sha256", shape.sha256}, {"size", shape.size}}}};
  return manifest.dump();
}

update::ReleaseNetwork unreachable_release_network() {
  update::ReleaseNetwork network;
  network.connect_to = update::release_hosts_mapped_to("127.0.0.1:1");
  return network;
}

ReleaseServer::ReleaseServer()
    : server_(SubscriptionServer::Scheme::Https, TestCertificates::shared().release_server()) {}

std::vector<SeenRequest> ReleaseServer::requests_for(std::string_view path) const {
  std::vector<SeenRequest> found;
  for (const SeenRequest& request : server_.journal()) {
    // Without a query, find gives npos and substr keeps the whole target; "/a?x=1" compares as
    // "/a". The match is exact, not by prefix.
    if (std::string_view(request.target).substr(0, request.target.find('?')) == path) found.push_back(request);
  }
  return found;
}

std::string ReleaseServer::address() const { return "127.0.0.1:" + std::to_string(server_.port()); }

std::vector<std::string> ReleaseServer::driver_options() const {
  return {"--release-server=" + address(), "--release-ca=" + TestCertificates::shared().ca_file()};
}

std::vector<std::string> ReleaseServer::driver_options_trusting(const std::filesystem::path& key_file) const {
  std::vector<std::string> options = driver_options();
  options.push_back("--release-key=" + key_file.string());
  return options;
}

void ReleaseServer::offer_on_github(std::string_view package, const std::string& signature,
                                    std::vector<ScriptedAnswer> downloads) {
  script(kGithubLatestPath, {{.body = release_description()}});
  // Hash and size are taken from `package`, while the bytes served come from `downloads`, so a
  // body that differs from `package` no longer fits the manifest. The version must agree with the
  // default shapes and kGithubPackagePath, or the chain of requests breaks.
  script(github_manifest_path("0.7.55"),
         {{.body = release_manifest({.signature = signature, .sha256 = sha256_hex(package), .size = package.size()})}});
  script(kGithubPackagePath, std::move(downloads));
}

update::ReleaseNetwork ReleaseServer::network() const {
  update::ReleaseNetwork network;
  network.connect_to = update::release_hosts_mapped_to(address());
  network.ca_file = TestCertificates::shared().ca_file();
  return network;
}

update::UpdateCandidate accepted_candidate(std::string_view bytes, std::string_view version, std::string_view signature) {
  const std::string url =
      fmt::format("https://github.com/TALQO/brimvale/releases/download/v{0}/Brimvale_{0}_x64-setup.exe", version);
  // The values are pasted in unescaped, so a quote or backslash in version or signature would
  // break the JSON.
  const std::string manifest = fmt::format(
      R"({{"version":"{}","platforms":{{"windows-x86_64-nsis":{{"url":"{}","signature":"{}","sha256":"{}","size":{}}}}}}})",
      version, url, signature, sha256_hex(bytes), bytes.size());
  update::UpdaterAnswer answer{.version = std::string(version),
                               .notes = std::nullopt,
                               .published_at = std::nullopt,
                               .package_url = url,
                               .signature = std::string(signature),
                               .target = "windows-x86_64-nsis",
                               .manifest = *json::parse_value_tree(manifest)};
  auto accepted = update::accept_release_manifest(std::move(answer), UpdateSource::Github, "windows-x86_64", "nsis");
  // The text after EXPECT_TRUE is evaluated only on failure, so error() is not touched when a
  // value is there. A failure does not stop the test, which goes on with an empty candidate.
  EXPECT_TRUE(accepted) << accepted.error().text;
  return accepted.value_or(update::UpdateCandidate{});
}

}  // namespace brimvale::testing
