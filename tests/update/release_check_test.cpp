// The release check against a release server of the test's own that every release host is mapped to.

#include "update/release_check.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/installed_app_log.h"
#include "support/release_server.h"
#include "util/task_runtime.h"

namespace brimvale::update {
namespace {

using namespace std::chrono_literals;
using testing::ReleaseServer;
using testing::ScriptedAnswer;

constexpr std::string_view kTaskId = "0b0e6bb4-6a6f-4c5e-9a0b-3d2b1e9f7c11";

class ReleaseCheck : public ::testing::Test {
 protected:
  // Two results are nested: the outer one says whether block_on ran the task to its end, the inner
  // one is the check's own answer. If the outer one is empty, the test is marked failed and a "not
  // run" error is returned, so callers never dereference it.
  Result<UpdateCandidate> check(UpdateSource source, std::optional<std::string> tag = std::nullopt,
                                std::optional<std::string> proxy = std::nullopt) {
    auto done = runtime_.block_on(check_release_source(host_, source, std::move(tag), std::move(proxy)));
    EXPECT_TRUE(done);
    return done ? std::move(*done) : fail(AppError::update("not run"));
  }
  Result<SweepOutcome> sweep() {
    auto done = runtime_.block_on(sweep_release_sources(host_, std::nullopt, std::string(kTaskId)));
    EXPECT_TRUE(done);
    return done ? std::move(*done) : fail(AppError::update("not run"));
  }
  // Scripts both answers a full GitHub check needs. The manifest path is fixed to 0.7.55, so a
  // description passed in must carry that tag for the second request to find its answer.
  void serve_github(std::string release = testing::release_description()) {
    server_.script(testing::kGithubLatestPath, {{.status = 200, .body = std::move(release)}});
    server_.script(testing::github_manifest_path("0.7.55"), {{.status = 200, .body = testing::release_manifest()}});
  }
  static std::string error_of(const auto& result) { return result ? "" : result.error().text; }

  test::InstalledAppLog log_;
  TaskRuntime runtime_;
  ReleaseServer server_;
  // Members are initialised in declaration order: the server must exist before its network is
  // taken, and host_ uses runtime_ and network_, so it stays last.
  ReleaseNetwork network_ = server_.network();
  ReleaseCheckHost host_{.runtime = runtime_, .network = network_, .target = "windows-x86_64", .installer_kind = "nsis"};
};

TEST_F(ReleaseCheck, GithubAsksForTheLatestStableReleaseThenItsManifest) {
  serve_github();
  const auto candidate = check(UpdateSource::Github);
  ASSERT_TRUE(candidate) << candidate.error().text;
  EXPECT_EQ(candidate->answer.version, "0.7.55");
  EXPECT_EQ(candidate->platform_key, "windows-x86_64-nsis");
  const auto query = server_.requests_for(testing::kGithubLatestPath);
  ASSERT_EQ(query.size(), 1U);
  // All release hosts lead to the same test server, so the Host header is what shows which one the
  // check meant to reach.
  EXPECT_EQ(*query[0].header("Host"), "api.github.com");
  EXPECT_EQ(*query[0].header("User-Agent"), "Brimvale");
  EXPECT_EQ(*query[0].header("Accept"), "application/vnd.github+json");
  const auto manifest = server_.requests_for(testing::github_manifest_path("0.7.55"));
  ASSERT_EQ(manifest.size(), 1U);
  EXPECT_EQ(*manifest[0].header("Host"), "github.com");
  EXPECT_EQ(*manifest[0].header("Accept"), "application/json");
}

TEST_F(ReleaseCheck, TheLatestReleaseMustBeAStableOneWithItsManifestAndAStrictTag) {
  // A description padded with blanks to `size` bytes.
  const auto padded = [](std::size_t size) {
    std::string body = testing::release_description();
    // The blanks go in before the last character, inside the JSON object, so the text stays valid
    // and only its length grows. The subtraction is unsigned, so size must not be smaller than the
    // body.
    body.insert(body.size() - 1, size - body.size(), ' ');
    return body;
  };
  struct Case {
    std::string_view name;
    ScriptedAnswer answer;
    std::string_view error;  // empty: the check goes on to the manifest
  };
  // A missing draft flag counts as not ready, just like a draft. The limit is 512 * 1024 = 524288
  // bytes, which passes, while 524289 fails. The chunked row announces no length, so the limit has
  // to hold for the bytes actually received as well.
  const Case cases[] = {
      {"a draft", {.body = testing::release_description({.draft = true})}, "GitHub 当前稳定发行的更新清单尚未就绪"},
      {"a pre-release", {.body = testing::release_description({.prerelease = true})}, "GitHub 当前稳定发行的更新清单尚未就绪"},
      {"no manifest asset", {.body = testing::release_description({.manifest_asset = false})},
       "GitHub 当前稳定发行的更新清单尚未就绪"},
      {"draft missing", {.body = R"({"tag_name":"v0.7.55","prerelease":false,"assets":[{"name":"latest-brimvale.json"}]})"},
       "GitHub 当前稳定发行的更新清单尚未就绪"},
      {"a tag without v", {.body = testing::release_description({.tag = "0.7.55"})}, "发布标签必须以 v 开头"},
      {"a tag that is no text", {.body = R"({"tag_name":7,"draft":false,"prerelease":false,"assets":[{"name":"latest-brimvale.json"}]})"},
       "GitHub 发行标签无效"},
      {"no assets", {.body = R"({"tag_name":"v0.7.55","draft":false,"prerelease":false})"}, "GitHub 发行缺少工件列表"},
      {"not JSON", {.body = "<html>"}, "GitHub 发行数据格式无效"},
      {"503", {.status = 503, .body = "busy"}, "GitHub 发行查询返回 HTTP 503 Service Unavailable"},
      {"exactly 512 KiB", {.body = padded(524'288)}, ""},
      {"a byte more", {.body = padded(524'289)}, "GitHub 发行数据超过大小限制"},
      {"a byte more without a length", {.body = padded(524'289), .chunked = true}, "GitHub 发行数据超过大小限制"},
  };
  // Only the row of exactly 512 KiB is expected to get this far; without this script it would fail
  // after its description had been accepted.
  server_.script(testing::github_manifest_path("0.7.55"), {{.status = 200, .body = testing::release_manifest()}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.script(testing::kGithubLatestPath, {c.answer});
    EXPECT_EQ(error_of(check(UpdateSource::Github)), c.error);
  }
}

TEST_F(ReleaseCheck, GithubRedirectsAreFollowedHopByHopOnlyToTheOfficialAssetOrigins) {
  const std::string manifest_path = testing::github_manifest_path("0.7.55");
  const auto hop = [](std::string to) {
    return ScriptedAnswer{.status = 302, .headers = {{"Location", std::move(to)}}};
  };
  const std::string asset = fmt::format("https://{}", kReleaseAssetHost);
  constexpr std::string_view kRefused =
      "GitHub 直连 更新清单读取或验证未完成，请稍后重试：更新文件签名验证未通过；未开始安装";
  struct Case {
    std::string_view name;
    std::vector<std::pair<std::string, ScriptedAnswer>> scripts;
    std::string_view error;
  };
  // The path from the manifest through /h1 and /h2 to /h3 is three redirects and passes. Its last
  // Location is the relative "/h3", which has to be resolved against the asset host. One more hop
  // to /h4 makes four and is refused.
  const Case cases[] = {
      {"three hops",
       {{manifest_path, hop(asset + "/h1")}, {"/h1", hop(asset + "/h2")}, {"/h2", hop("/h3")},
        {"/h3", {.body = testing::release_manifest()}}},
       ""},
      {"a fourth hop",
       {{manifest_path, hop(asset + "/h1")}, {"/h1", hop(asset + "/h2")}, {"/h2", hop(asset + "/h3")},
        {"/h3", hop(asset + "/h4")}, {"/h4", {.body = testing::release_manifest()}}},
       kRefused},
      {"the main host off the download path", {{manifest_path, hop("https://github.com/TALQO/brimvale")}}, kRefused},
      {"plain http", {{manifest_path, hop(fmt::format("http://{}/h1", kReleaseAssetHost))}}, kRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [path, answer] : c.scripts) server_.script(path, {answer});
    // Naming the tag skips the query for the latest release, which is why that path is not
    // scripted here.
    EXPECT_EQ(error_of(check(UpdateSource::Github, "v0.7.55")), c.error);
  }
  // A valid manifest is waiting at /h4, so the refusal must come before the request is sent, not
  // from what the answer holds.
  EXPECT_TRUE(server_.requests_for("/h4").empty());
}

TEST_F(ReleaseCheck, TheDownloadCentreFollowsNoRedirectAndAcceptsWhateverVersionItNames) {
  // No tag is chosen, so there is no version to compare with, and the low 0.1.0 is accepted as it
  // stands.
  const std::string manifest = testing::release_manifest({.version = "0.1.0", .download_centre = true});
  server_.script(testing::kDownloadCentreLatestPath, {{.body = manifest}});
  const auto older = check(UpdateSource::Hk);
  ASSERT_TRUE(older) << older.error().text;
  EXPECT_EQ(older->answer.version, "0.1.0");
  EXPECT_TRUE(server_.requests_for(testing::kGithubLatestPath).empty());

  // The target is the same asset host that GitHub redirects may lead to, yet here the 302 itself
  // is the error.
  server_.script(testing::kDownloadCentreLatestPath,
                 {{.status = 302, .headers = {{"Location", fmt::format("https://{}/x", kReleaseAssetHost)}}}});
  EXPECT_EQ(error_of(check(UpdateSource::Hk)), "下载中心 更新清单读取或验证未完成，请稍后重试：下载服务返回 HTTP 302");
  server_.script(testing::kDownloadCentreLatestPath, {{.status = 204}});
  EXPECT_EQ(error_of(check(UpdateSource::Hk)), "更新来源没有返回更新清单，请稍后重试");
}

TEST_F(ReleaseCheck, AChosenTagMustMatchTheVersionItsManifestNames) {
  server_.script(testing::github_manifest_path("0.7.55"),
                 {{.body = testing::release_manifest({.version = "0.7.56"})}});
  EXPECT_EQ(error_of(check(UpdateSource::Github, "v0.7.55")), "所选发布标签与更新清单版本不一致");
  // No proxy is passed, so this source fails with its own text before the version mismatch can
  // matter.
  EXPECT_EQ(error_of(check(UpdateSource::GithubProxy, "v0.7.55")), "Brimvale 本地代理未运行");
}

TEST_F(ReleaseCheck, TheSweepEndsAtTheFirstSourceThatAnswers) {
  serve_github();
  const auto swept = sweep();
  ASSERT_TRUE(swept) << swept.error().text;
  EXPECT_EQ(swept->source, UpdateSource::Github);
  EXPECT_EQ(swept->channels, (std::vector<UpdateChannelStatus>{{UpdateSource::Github, "v0.7.55", std::nullopt}}));
  // The accelerator comes after GitHub in the sweep, so a request here would mean the sweep went
  // on after a success.
  EXPECT_TRUE(server_.requests_for(testing::kAcceleratorLatestPath).empty());
  EXPECT_TRUE(log_.holds(
      fmt::format("update task={} source=Github phase=check result=version=0.7.55 platform=windows-x86_64-nsis", kTaskId)));
}

TEST_F(ReleaseCheck, WhenEverySourceFailsTheirTextsAreJoinedInOrder) {
  server_.script(testing::kGithubLatestPath, {{.status = 503}});
  // The accelerator fails with the same text as GitHub, which is why {0} appears twice in the
  // joined error. The GithubProxy source adds no text of its own to it.
  server_.script(testing::kAcceleratorLatestPath, {{.status = 503}});
  server_.script(testing::kDownloadCentreLatestPath, {{.status = 204}});
  const auto swept = sweep();
  ASSERT_FALSE(swept);
  constexpr std::string_view kGithub = "应用更新失败: GitHub 发行查询返回 HTTP 503 Service Unavailable";
  constexpr std::string_view kHk = "应用更新失败: 更新来源没有返回更新清单，请稍后重试";
  EXPECT_EQ(swept.error().text, fmt::format("{0}；{0}；{1}", kGithub, kHk));
  EXPECT_EQ(swept.error().kind, AppError::Kind::Update);
  EXPECT_TRUE(log_.holds(fmt::format("update task={} source=Hk phase=check result={}", kTaskId, kHk)));
}

TEST_F(ReleaseCheck, ASourceThatTakesLongerThanItsLimitIsLeftBehind) {
  network_.source_limit = 500ms;
  // Four bytes arrive every 200 ms, so only a few pieces fit into the 500 ms limit. The connection
  // is never idle for long, which means the limit has to cover the whole check of a source and not
  // just the wait for the next bytes.
  server_.script(testing::kGithubLatestPath,
                 {{.body = testing::release_description(), .piece_bytes = 4, .piece_delay = 200ms}});
  server_.script(testing::kAcceleratorLatestPath, {{.status = 404}});
  server_.script(testing::kDownloadCentreLatestPath, {{.body = testing::release_manifest({.download_centre = true})}});
  const auto swept = sweep();
  ASSERT_TRUE(swept) << swept.error().text;
  EXPECT_EQ(swept->source, UpdateSource::Hk);
  // Failed sources keep their place ahead of the one that answered, so indexes 0 and 1 are GitHub
  // and the accelerator.
  ASSERT_EQ(swept->channels.size(), 3U);
  EXPECT_EQ(swept->channels[0].error, "应用更新失败: GitHub 直连 检查更新超时，请稍后重试");
  EXPECT_EQ(swept->channels[1].error, "应用更新失败: GitHub 发行查询返回 HTTP 404 Not Found");
}

}  // namespace
}  // namespace brimvale::update
