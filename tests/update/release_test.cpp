/*
 * Checks the release rules that work on values alone: strict versions, addresses and file names
 * for each source, package digests, manifest acceptance and redirects. The tests are largely
 * tables in which an empty error means success, and the expected text shows which check refused.
 * For acceptance, manifest entries are turned into JSON, parsed and placed in an updater answer
 * that agrees with them, so a case can spoil one value at a time. Some cases break two rules at
 * once and so fix the order of the checks.
 */
#include "update/release.h"

#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

#include "util/json_read.h"

namespace brimvale::update {
namespace {

constexpr std::string_view kNotStrict = "版本号必须是严格的 X.Y.Z 稳定版本";
constexpr std::string_view kRange = "版本号超出范围";
constexpr std::string_view kTagWithoutV = "发布标签必须以 v 开头";

std::string error_of(const auto& result) { return result.has_value() ? "" : result.error().text; }

TEST(StableVersion, OnlyThreePlainNumbersWithin64BitsAreStrict) {
  struct Case {
    std::string_view text;
    std::string_view error;  // empty: strict
  };
  // The largest part accepted is 18446744073709551615, which is 2^64 - 1; one more gives kRange.
  // Form is judged over the whole text first, so "18446744073709551616.0.x" reports kNotStrict
  // although its first part is also too large. Leading zeros are refused here, unlike in the
  // target of a receipt.
  const Case cases[] = {
      {"0.7.54", ""},
      {"0.0.0", ""},
      {"18446744073709551615.0.1", ""},
      {"0.07.54", kNotStrict},
      {"0.7", kNotStrict},
      {"0.7.54.1", kNotStrict},
      {"0.7.54-beta", kNotStrict},
      {"+0.7.54", kNotStrict},
      {"0.7.", kNotStrict},
      {" 0.7.54", kNotStrict},
      {"", kNotStrict},
      {"18446744073709551616.0.0", kRange},
      {"0.0.99999999999999999999", kRange},
      {"18446744073709551616.0.x", kNotStrict},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of(parse_stable_version(c.text)), c.error);
  }
  EXPECT_EQ(parse_stable_version("1.22.333"), (StableVersion{1, 22, 333}));
  // Parts are ordered as numbers: 54 is below 100, although as text "100" would sort before "54".
  EXPECT_LT(*parse_stable_version("0.7.54"), *parse_stable_version("0.7.100"));
  EXPECT_LT(*parse_stable_version("0.99.99"), *parse_stable_version("1.0.0"));
}

TEST(ReleaseUrls, EachSourceKeepsItsDataWhereTheReleaseTableSays) {
  const std::string repo = fmt::format("https://{}/TALQO/brimvale", kWebHost);
  const std::string accelerator = fmt::format("https://{}/api/update/github", kAcceleratorHost);
  const std::string files = fmt::format("https://{}/releases/brimvale", kFileHost);
  struct Case {
    UpdateSource source;
    std::optional<std::string_view> tag;
    std::string url_or_error;
    bool expects_version;
  };
  // GithubProxy shares the addresses of Github, while Hk has a manifest name of its own and is the
  // one source that works without a tag. An empty tag is still a tag and fails on the missing v;
  // "v" passes that check and fails as a version. The strict form also keeps "/../x" out of the
  // address.
  const Case cases[] = {
      {UpdateSource::Github, "v0.7.55", repo + "/releases/download/v0.7.55/latest-brimvale.json", true},
      {UpdateSource::GithubProxy, "v0.7.55", repo + "/releases/download/v0.7.55/latest-brimvale.json", true},
      {UpdateSource::GithubAccelerator, "v0.7.55", accelerator + "/v0.7.55/latest-brimvale.json", true},
      {UpdateSource::Hk, "v0.7.55", files + "/v0.7.55/latest-brimvale-hk.json", true},
      {UpdateSource::Hk, std::nullopt, fmt::format("https://{}/api/releases/brimvale/latest", kDownloadCentreHost),
       false},
      {UpdateSource::Github, std::nullopt, "GitHub 更新清单需要已确认的稳定发布标签", false},
      {UpdateSource::GithubAccelerator, std::nullopt, "GitHub 更新清单需要已确认的稳定发布标签", false},
      {UpdateSource::GithubProxy, std::nullopt, "GitHub 更新清单需要已确认的稳定发布标签", false},
      {UpdateSource::Hk, "0.7.55", std::string(kTagWithoutV), false},
      {UpdateSource::Github, "", std::string(kTagWithoutV), false},
      {UpdateSource::Github, "v", std::string(kNotStrict), false},
      {UpdateSource::Github, "v0.7.55/../x", std::string(kNotStrict), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", json::word_of(c.source), c.tag.value_or("(none)")));
    const auto endpoint = release_manifest_endpoint(c.source, c.tag);
    // The row does not say whether it expects an error. If a row meant to give an address fails,
    // its error text is compared with that address and the test reports it.
    if (!endpoint) {
      EXPECT_EQ(endpoint.error().text, c.url_or_error);
      continue;
    }
    EXPECT_EQ(endpoint->url, c.url_or_error);
    EXPECT_EQ(endpoint->expected.has_value(), c.expects_version);
    if (c.expects_version) {
      EXPECT_EQ(endpoint->expected, (StableVersion{0, 7, 55}));
    }
  }

  EXPECT_EQ(release_page_url(UpdateSource::GithubAccelerator, "v0.7.55"), repo + "/releases/tag/v0.7.55");
  // The page is the same for each version, but the tag is still checked first, as the two refusals
  // below show.
  EXPECT_EQ(release_page_url(UpdateSource::Hk, "v0.7.55"),
            fmt::format("https://{}/projects/brimvale", kDownloadCentreHost));
  EXPECT_EQ(error_of(release_page_url(UpdateSource::Hk, "0.7.54")), kTagWithoutV);
  EXPECT_EQ(error_of(release_page_url(UpdateSource::Hk, "v0.7")), kNotStrict);
  EXPECT_EQ(latest_release_url(UpdateSource::Github),
            fmt::format("https://{}/repos/TALQO/brimvale/releases/latest", kApiHost));
  EXPECT_EQ(latest_release_url(UpdateSource::GithubAccelerator), accelerator + "/latest");
  // Hk has no separate query for the latest release, because its manifest address without a tag
  // already serves that purpose.
  EXPECT_EQ(latest_release_url(UpdateSource::Hk), std::nullopt);
}

TEST(ReleaseUrls, PackageFileNamesFollowThePlatformKey) {
  EXPECT_EQ(installer_file_name("0.7.55", "windows-x86_64-nsis"), "Quillmarn_0.7.55_x64-setup.exe");
  EXPECT_EQ(installer_file_name("0.7.55", "windows-x86_64-msi"), "Quillmarn_0.7.55_x64_en-US.msi");
  EXPECT_EQ(installer_file_name("0.7.55", "linux-aarch64"), "Quillmarn_0.7.55_aarch64.AppImage");
  EXPECT_EQ(error_of(installer_file_name("0.7.55", "windows-riscv64")), "此系统架构暂不支持内置更新");
  EXPECT_EQ(error_of(installer_file_name("v0.7.55", "windows-x86_64")), kNotStrict);
  // The order is the order of preference. An MSI installation gets its own key only, with no
  // fallback to the plain one. An empty installer kind is treated like nsis on Windows, and on
  // Linux the kind makes no difference.
  EXPECT_EQ(platform_key_candidates("windows-x86_64", "msi"), (std::vector<std::string>{"windows-x86_64-msi"}));
  EXPECT_EQ(platform_key_candidates("windows-x86_64", "nsis"),
            (std::vector<std::string>{"windows-x86_64-nsis", "windows-x86_64"}));
  EXPECT_EQ(platform_key_candidates("windows-x86_64", ""),
            (std::vector<std::string>{"windows-x86_64-nsis", "windows-x86_64"}));
  EXPECT_EQ(platform_key_candidates("linux-x86_64", "msi"), (std::vector<std::string>{"linux-x86_64"}));
}

// A manifest listing `entries` (key, url) with a fixed signature, digest and size.
struct ManifestEntry {
  std::string key;
  std::string url;
  // Kept as text and written into the JSON without quotes, so a case can supply a fraction, a
  // negative number or even a quoted string.
  std::string size = "1048576";
  std::string sha256 = std::string(64, 'a');
  std::string signature = "c2lnbmF0dXJl";
};

// Values are pasted in without escaping, so they must not contain quotes or backslashes, apart
// from a size that is quoted on purpose. Doubled braces in the format strings produce single ones
// in the output.
std::string manifest_text(std::string_view version, const std::vector<ManifestEntry>& entries,
                          std::string_view notes = "notes") {
  std::string platforms;
  for (const auto& entry : entries) {
    if (!platforms.empty()) platforms += ",";
    platforms += fmt::format(R"("{}":{{"url":"{}","signature":"{}","sha256":"{}","size":{}}})", entry.key, entry.url,
                             entry.signature, entry.sha256, entry.size);
  }
  return fmt::format(R"({{"version":"{}","notes":"{}","platforms":{{{}}}}})", version, notes, platforms);
}

// Dereferences the parse result directly, so the text must be valid JSON.
json::Value manifest_value(const std::string& text) { return *json::parse_value_tree(text); }

std::string github_package(std::string_view file) {
  return fmt::format("https://{}/TALQO/brimvale/releases/download/v0.7.55/{}", kWebHost, file);
}

// Builds an answer that agrees with itself: address and signature come from entries[chosen], and
// the manifest is made from the same entries. The version is always 0.7.55, so the addresses must
// name it too, and chosen must be a valid index.
UpdaterAnswer answer_for(const std::vector<ManifestEntry>& entries, std::size_t chosen,
                         std::string_view notes = "notes") {
  return UpdaterAnswer{.version = "0.7.55",
                       .notes = std::string(notes),
                       .published_at = std::nullopt,
                       .package_url = entries[chosen].url,
                       .signature = entries[chosen].signature,
                       .target = "windows-x86_64",
                       .manifest = manifest_value(manifest_text("0.7.55", entries, notes))};
}

TEST(PackageDigest, TheUrlMustBeOneOfTheTwoNamesAndTheEntryMustCarryDigestAndSize) {
  struct Case {
    std::string name;
    UpdateSource source;
    std::string url;
    std::string sha256;
    std::string size;
    std::string error;
  };
  const std::string former = github_package("Quillmarn_0.7.55_x64-setup.exe");
  // 62 + 2 = 64 hex digits make 32 bytes, the first 0xAA and the last 0x0F. Using both letter
  // cases shows that either is read, and the different last byte shows that the order is kept.
  const std::string sha = std::string(62, 'A') + "0f";
  // The size limit is 256 * 1024 * 1024 = 268435456, which passes, and one byte more does not. The
  // row for another version changes only the tag in the path, so a matching file name alone is not
  // enough. The digest rows separate a wrong length from a wrong character.
  const Case cases[] = {
      {"former name", UpdateSource::Github, former, sha, "268435456", ""},
      {"current name", UpdateSource::Github, github_package("Brimvale_0.7.55_x64-setup.exe"), sha, "1", ""},
      {"accelerator lists the code-hosting form", UpdateSource::GithubAccelerator, former, sha, "1", ""},
      {"hk keeps its own files",
       UpdateSource::Hk,
       fmt::format("https://{}/releases/brimvale/v0.7.55/Quillmarn_0.7.55_x64-setup.exe", kFileHost),
       sha,
       "1",
       ""},
      {"hk refuses the code-hosting form", UpdateSource::Hk, former, sha, "1",
       "更新包地址与更新来源、版本或架构不一致；请稍后重试"},
      {"extra query", UpdateSource::Github, former + "?x=1", sha, "1",
       "更新包地址与更新来源、版本或架构不一致；请稍后重试"},
      {"other version", UpdateSource::Github,
       fmt::format("https://{}/TALQO/brimvale/releases/download/v0.7.56/Quillmarn_0.7.55_x64-setup.exe", kWebHost),
       sha, "1", "更新包地址与更新来源、版本或架构不一致；请稍后重试"},
      {"short digest", UpdateSource::Github, former, std::string(63, 'a'), "1", "更新清单缺少有效 SHA-256 摘要"},
      {"digest not hex", UpdateSource::Github, former, std::string(63, 'a') + "g", "1", "更新清单缺少有效 SHA-256 摘要"},
      {"size over 256 MiB", UpdateSource::Github, former, sha, "268435457", "更新包大小无效或超过 256 MiB 限制"},
      {"size zero", UpdateSource::Github, former, sha, "0", "更新包大小无效或超过 256 MiB 限制"},
      {"size negative", UpdateSource::Github, former, sha, "-1", "更新包大小无效或超过 256 MiB 限制"},
      {"size fraction", UpdateSource::Github, former, sha, "1.5", "更新包大小无效或超过 256 MiB 限制"},
      {"size as text", UpdateSource::Github, former, sha, "\"1\"", "更新包大小无效或超过 256 MiB 限制"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The entry and the address being checked are both c.url, so a refusal comes from the address
    // rules and not from a difference between the two.
    const auto manifest = manifest_value(
        manifest_text("0.7.55", {{.key = "windows-x86_64", .url = c.url, .size = c.size, .sha256 = c.sha256}}));
    const auto digest = verify_package_url_and_digest(c.source, "windows-x86_64", "0.7.55", c.url, manifest);
    EXPECT_EQ(error_of(digest), c.error);
    if (digest) {
      EXPECT_EQ(digest->sha256[0], 0xAA);
      EXPECT_EQ(digest->sha256[31], 0x0F);
    }
  }
}

TEST(ManifestAcceptance, ChecksRunInOrderAndTheAcceleratorRewritesOnlyTheDownloadUrl) {
  const std::string nsis = github_package("Quillmarn_0.7.55_x64-setup.exe");
  const std::string msi = github_package("Quillmarn_0.7.55_x64_en-US.msi");
  // The first two entries share address and signature, so the answer fits either key and
  // acceptance has to choose between them. The MSI entry differs by its address.
  const std::vector<ManifestEntry> both = {{.key = "windows-x86_64", .url = nsis},
                                           {.key = "windows-x86_64-nsis", .url = nsis},
                                           {.key = "windows-x86_64-msi", .url = msi}};

  auto accepted = accept_release_manifest(answer_for(both, 0), UpdateSource::Github, "windows-x86_64", "nsis");
  ASSERT_TRUE(accepted) << accepted.error().text;
  EXPECT_EQ(accepted->platform_key, "windows-x86_64-nsis");  // listed under both: the installer's own key wins
  EXPECT_EQ(accepted->download_url, nsis);
  EXPECT_EQ(accepted->download_timeout, std::chrono::seconds(600));
  EXPECT_EQ(accepted->version, (StableVersion{0, 7, 55}));
  EXPECT_EQ(accepted->digest.size, 1048576u);

  auto through_accelerator =
      accept_release_manifest(answer_for(both, 0), UpdateSource::GithubAccelerator, "windows-x86_64", "nsis");
  ASSERT_TRUE(through_accelerator) << through_accelerator.error().text;
  // This address has to stay as the manifest lists it, since the same answer goes through
  // acceptance again below. The accelerator's form appears in download_url only.
  EXPECT_EQ(through_accelerator->answer.package_url, nsis);
  EXPECT_EQ(through_accelerator->download_url,
            fmt::format("https://{}/api/update/github/v0.7.55/Quillmarn_0.7.55_x64-setup.exe", kAcceleratorHost));
  // The held answer passes acceptance again unchanged.
  EXPECT_TRUE(accept_release_manifest(through_accelerator->answer, UpdateSource::GithubAccelerator, "windows-x86_64",
                                      "nsis"));

  // An MSI installation never takes the plain key, even when the updater chose its package.
  const std::vector<ManifestEntry> plain_only = {{.key = "windows-x86_64", .url = nsis}};
  // The entry matches the answer's address and signature, but the only candidate key for an MSI
  // installation is windows-x86_64-msi, which this manifest lacks.
  EXPECT_EQ(error_of(accept_release_manifest(answer_for(plain_only, 0), UpdateSource::Github, "windows-x86_64", "msi")),
            "更新包的平台、架构或安装格式与当前应用不匹配，请使用对应系统的完整安装包");

  struct Case {
    std::string name;
    // Receives a valid answer and spoils one part of it. One of the lambdas captures the entries,
    // so a plain function pointer would not do.
    std::function<void(UpdaterAnswer&)> change;
    std::string error;
  };
  const std::string invalid = "更新清单的版本或签名无效，请重新检查更新";
  // Two rows break a later rule as well and so pin the order. "0.7.55-rc1" also differs from the
  // manifest's version, but the strict form is reported. The signature of 4097 bytes also differs
  // from its entry, but the length is reported.
  const std::vector<Case> cases = {
      {"reported version not strict", [](UpdaterAnswer& a) { a.version = "0.7.55-rc1"; }, std::string(kNotStrict)},
      {"blank signature", [](UpdaterAnswer& a) { a.signature = " \n\t"; }, invalid},
      {"signature over 4096 bytes", [](UpdaterAnswer& a) { a.signature = std::string(4097, 's'); }, invalid},
      {"raw version differs",
       [&](UpdaterAnswer& a) { a.manifest = manifest_value(manifest_text("0.7.56", both)); }, invalid},
      {"signature differs from the entry", [](UpdaterAnswer& a) { a.signature = "b3RoZXI="; },
       "更新包的平台、架构或安装格式与当前应用不匹配，请使用对应系统的完整安装包"},
      {"foreign target", [](UpdaterAnswer& a) { a.target = "linux-x86_64"; },
       "更新器的平台信息不一致，请重新检查更新或使用完整安装包"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, so that one change does not carry over into the next.
    auto answer = answer_for(both, 0);
    c.change(answer);
    EXPECT_EQ(error_of(accept_release_manifest(answer, UpdateSource::Github, "windows-x86_64", "nsis")), c.error);
  }
  // The updater may report its target as the system alone, with the architecture, or with the
  // installer kind as well.
  for (const std::string_view target : {"windows", "windows-x86_64", "windows-x86_64-nsis"}) {
    auto answer = answer_for(both, 0);
    answer.target = target;
    EXPECT_TRUE(accept_release_manifest(answer, UpdateSource::Github, "windows-x86_64", "nsis")) << target;
  }
}

TEST(ManifestAcceptance, TheCompactManifestMayTakeExactly512KiB) {
  const std::vector<ManifestEntry> entries = {
      {.key = "windows-x86_64", .url = github_package("Quillmarn_0.7.55_x64-setup.exe")}};
  // Measures the manifest with empty notes. Each "n" then adds one byte, so kManifestLimit - bare
  // of them reach the limit exactly, and one more is refused. This works because manifest_text
  // puts no blanks between tokens, which makes its length that of the compact form.
  const std::size_t bare = manifest_text("0.7.55", entries, "").size();
  const std::string at_limit(kManifestLimit - bare, 'n');
  EXPECT_TRUE(accept_release_manifest(answer_for(entries, 0, at_limit), UpdateSource::Github, "windows-x86_64", "nsis"));
  EXPECT_EQ(error_of(accept_release_manifest(answer_for(entries, 0, at_limit + "n"), UpdateSource::Github,
                                             "windows-x86_64", "nsis")),
            "更新清单的版本或签名无效，请重新检查更新");
}

TEST(RedirectPolicy, OnlyTheOfficialAssetOriginsWithinThreeHops) {
  const std::string asset = fmt::format("https://{}/a/b?sig=1", kReleaseAssetHost);
  struct Case {
    std::string next;
    // Number of addresses already requested, the first one included: 1 means the first redirect is
    // being judged, 3 the third and last one allowed.
    std::size_t visited;
    bool allowed;
  };
  // Port 443 is the https default and passes when written out, but 8443 does not. Hosts must match
  // as a whole, so a longer name that begins with the asset host is refused, while letter case is
  // ignored. The three ".." steps lead to /TALQO/other/x, outside the download path, and %2E%2E is
  // ".." in encoded form.
  const Case cases[] = {
      {asset, 1, true},
      {asset, 3, true},
      {asset, 4, false},  // the fourth redirect
      {fmt::format("https://{}/x", kObjectStorageHost), 2, true},
      {fmt::format("https://{}/TALQO/brimvale/releases/download/v0.7.55/f", kWebHost), 1, true},
      {fmt::format("https://{}:443/TALQO/brimvale/releases/download/v0.7.55/f", kWebHost), 1, true},
      {fmt::format("https://{}/TALQO/brimvale", kWebHost), 1, false},
      {fmt::format("https://{}/TALQO/brimvale/releases/download/../../../other/x", kWebHost), 1, false},
      {fmt::format("https://{}/TALQO/brimvale/releases/download/%2E%2E/x", kWebHost), 1, false},
      {fmt::format("http://{}/a", kReleaseAssetHost), 1, false},
      {fmt::format("https://{}:8443/a", kReleaseAssetHost), 1, false},
      {fmt::format("https://user@{}/a", kReleaseAssetHost), 1, false},
      {fmt::format("https://user:pw@{}/a", kReleaseAssetHost), 1, false},
      {fmt::format("https://{}.evil.test/a", kReleaseAssetHost), 1, false},
      {fmt::format("https://{}/a", kApiHost), 1, false},
      {fmt::format("HTTPS://{}/a", "Release-Assets.GitHubUserContent.com"), 1, true},
      {"not a url", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} after {}", c.next, c.visited));
    // Only the length of this list matters to the rows: it repeats one unrelated address, and a
    // list of three still passes.
    const std::vector<std::string> visited(c.visited, "https://example.test/");
    EXPECT_EQ(redirect_allowed(c.next, visited), c.allowed);
  }
}

// The label is the text shown in messages, while the log name is the spelling of the enumerator.
TEST(UpdateSources, LabelsAndLogNames) {
  EXPECT_EQ(source_label(UpdateSource::GithubProxy), "GitHub（Brimvale 代理）");
  EXPECT_EQ(source_label(UpdateSource::Hk), "下载中心");
  EXPECT_EQ(source_log_name(UpdateSource::GithubAccelerator), "GithubAccelerator");
}

}  // namespace
}  // namespace brimvale::update
