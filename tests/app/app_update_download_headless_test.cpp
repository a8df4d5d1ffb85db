// The package download as a tool driving brimvale-headless sees it, the core stopped, against the
// release server every release host is mapped to, with packages signed by a key of the test's own.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "storage/settings_store.h"
#include "support/fake_core_harness.h"
#include "support/headless_run.h"
#include "support/loopback_server.h"
#include "support/release_server.h"
#include "support/scratch_folder.h"
#include "support/script_folder.h"
#include "support/signing_key.h"
#include "update/release.h"
#include "util/sha256.h"

namespace brimvale::testing {
namespace {

using nlohmann::json;

constexpr std::string_view kAcceleratorPackagePath = "/api/update/github/v0.7.55/Brimvale_0.7.55_x64-setup.exe";
constexpr std::string_view kCentrePackagePath = "/releases/brimvale/v0.7.55/Brimvale_0.7.55_x64-setup.exe";
// Where the code-hosting service keeps its release files: github's package is sent on there.
constexpr std::string_view kAssetPath = "/brimvale/Brimvale_0.7.55_x64-setup.exe";

std::string download_request(int id, std::string_view command, const json& args = json::object()) {
  return json{{"id", id}, {"command", command}, {"args", args}}.dump() + "\n";
}

std::string package_bytes() {
  std::string bytes(200'000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) % 251);
  return bytes;
}

// A release whose manifest names `package`, signed with `signature`, as the sources publish it.
struct Release {
  ReleaseServer server;
  SigningKey key;

  // Found on github.
  void publish(const std::string& package, const std::string& signature, std::vector<ScriptedAnswer> downloads) {
    server.offer_on_github(package, signature, std::move(downloads));
  }

  // The accelerator's copy of the release, its manifest giving `sha256` for the package.
  void publish_on_accelerator(const std::string& package, const std::string& signature, const std::string& sha256,
                              std::vector<ScriptedAnswer> downloads) {
    server.script(accelerator_manifest_path("0.7.55"),
                  {{.body = release_manifest({.signature = signature, .sha256 = sha256, .size = package.size()})}});
    server.script(kAcceleratorPackagePath, std::move(downloads));
  }

  // Found on the download centre alone: github and the accelerator know no release.
  void publish_on_download_centre(const std::string& package, const std::string& signature,
                                  std::vector<ScriptedAnswer> downloads) {
    server.script(kDownloadCentreLatestPath, {{.body = release_manifest({.download_centre = true,
                                                                          .signature = signature,
                                                                          .sha256 = sha256_hex(package),
                                                                          .size = package.size()})}});
    server.script(kCentrePackagePath, std::move(downloads));
  }

  // The start's automatic check takes the update operation for a moment even when it is off, and would
  // refuse a command of the test that came then: it is moved past the run.
  std::vector<std::string> options(const std::vector<std::string>& more = {}) {
    auto out = server.driver_options_trusting(key.public_key_path());
    out.emplace_back(kStartUpdateCheckPastTheRun);
    out.insert(out.end(), more.begin(), more.end());
    return out;
  }
};

// Requests sent in turn; each answer is waited for by its id, so one may run while others go. An
// answer read while another was awaited is kept for its own wait.
class Session {
 public:
  Session(const std::filesystem::path& home, std::vector<std::string> options, const Environment& environment = {})
      : child_(home, std::move(options), environment) {}
  int send(std::string_view command, const json& args = json::object()) {
    const int id = ++last_id_;
    const std::string line = download_request(id, command, args);
    child_.send(line.substr(0, line.size() - 1));
    return id;
  }
  json answer(int id) {
    auto answered = answer_within(id, std::chrono::seconds(120));
    EXPECT_TRUE(answered) << "request " << id;
    return answered ? std::move(*answered) : json::object();
  }
  json ask(std::string_view command, const json& args = json::object()) { return answer(send(command, args)); }
  // The check that finds the release, then the first status read, which looks at the installation
  // receipt under the operation flag: done before the download, so the reads while it runs never
  // hold the flag the download takes. The check's answer.
  json check_for_download() {
    json checked = ask("check_app_update");
    (void)ask("app_update_status");
    return checked;
  }
  // The answer to `id` when it comes within `limit`.
  std::optional<json> answer_within(int id, std::chrono::milliseconds limit) {
    if (auto kept = kept_.extract(id)) return std::move(kept.mapped());
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (auto left = limit; left.count() > 0; left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  deadline - std::chrono::steady_clock::now())) {
      const auto line = child_.wait_for_line(R"({"id":)", left);
      if (!line) return std::nullopt;
      json answered = json::parse(*line);
      const int of = answered["id"].get<int>();
      if (of == id) return answered;
      kept_.emplace(of, std::move(answered));
    }
    return std::nullopt;
  }
  ProgramRun stop() { return child_.stop(); }

 private:
  HeadlessChild child_;
  int last_id_ = 0;
  std::map<int, json> kept_;
};

const json kQuiet = {{"source", "github"}, {"autoCheck", false}, {"autoDownload", false}};

TEST(HeadlessAppUpdateDownload, AVerifiedDownloadIsReadyAndOnlyTheCheckedTagIsTaken) {
  Release release;
  const std::string package = package_bytes();
  release.publish(package, release.key.signature(package), {{.body = package}});
  const test::ScratchFolder home;
  Session app(home.path(), release.options());
  (void)app.ask("save_update_preferences", kQuiet);
  constexpr std::string_view kRefused = "应用更新失败: 更新版本已变化或不是新版本，请重新检查";
  // Before any check, and with the bare version after one: refused, the status as it was.
  EXPECT_EQ(app.ask("download_app_update", {{"versionTag", "v0.7.55"}})["err"]["message"], kRefused);
  EXPECT_EQ(app.ask("app_update_status")["ok"]["phase"], "idle");
  const json checked = app.ask("check_app_update")["ok"];
  EXPECT_EQ(checked["phase"], "available");
  EXPECT_EQ(app.ask("download_app_update", {{"versionTag", "0.7.55"}})["err"]["message"], kRefused);
  EXPECT_EQ(app.ask("app_update_status")["ok"], checked);

  const json ready = app.ask("download_app_update", {{"versionTag", "v0.7.55"}})["ok"];
  EXPECT_EQ(app.stop().exit_code, 0);
  ASSERT_EQ(ready["phase"], "ready") << ready.dump();
  EXPECT_EQ(ready["stage"], "verified");
  // The attempts' messages were the progress; the page words the ready state itself.
  EXPECT_EQ(ready["message"], nullptr);
  EXPECT_EQ(ready["networkPath"], "GitHub 直连");
  EXPECT_EQ(ready["downloadedBytes"], package.size());
  ASSERT_EQ(ready["attempts"].size(), 1U);
  EXPECT_EQ(ready["attempts"][0]["result"], "更新签名与 SHA-256 验证通过");
  EXPECT_EQ(ready["attempts"][0]["source"], "github");
  const auto downloads = release.server.requests_for(kGithubPackagePath);
  ASSERT_EQ(downloads.size(), 1U);
  EXPECT_EQ(*downloads[0].header("Accept"), "application/octet-stream");

  const std::string prefix = "update task=" + ready["taskId"].get<std::string>() + " source=Github phase=verified attempt=1 ";
  const auto log = read_app_log_file(app_data_folder(home.path()) / "app-log-v1.json");
  const auto verified = std::ranges::find_if(log, [&](const StoredLogEntry& e) { return e.message.starts_with(prefix); });
  ASSERT_NE(verified, log.end()) << prefix;
  EXPECT_NE(verified->message.find(" code=ok http=None 更新签名与 SHA-256 验证通过"), std::string::npos)
      << verified->message;
  // The refusals wrote nothing: the only failure lines would name a download task.
  EXPECT_FALSE(std::ranges::any_of(log, [](const StoredLogEntry& e) { return e.message.starts_with("软件更新失败"); }));
}

TEST(HeadlessAppUpdateDownload, APackageThatFailsItsChecksIsRefusedAndNotKept) {
  const std::string package = package_bytes();
  SigningKey other;
  struct Case {
    std::string_view name;
    std::string served;
    bool signed_by_other = false;
    std::string_view error;
    std::string_view kind;
  };
  const Case cases[] = {
      {"another key's signature", package, true, "应用更新失败: 更新文件签名验证未通过；未开始安装", "signature"},
      {"one byte more", package + "x", false, "应用更新失败: 更新包大小与发布清单不符；未开始安装", "integrity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Release release;
    const std::string signature = c.signed_by_other ? other.signature(package) : release.key.signature(package);
    release.publish(package, signature, {{.body = c.served}});
    const test::ScratchFolder home;
    Session app(home.path(), release.options());
    (void)app.ask("save_update_preferences", kQuiet);
    EXPECT_EQ(app.ask("check_app_update")["ok"]["phase"], "available");
    EXPECT_EQ(app.ask("download_app_update", {{"versionTag", "v0.7.55"}})["err"]["message"], c.error);
    const json status = app.ask("app_update_status")["ok"];
    EXPECT_EQ(status["phase"], "failed");
    EXPECT_EQ(status["errorKind"], c.kind);
    EXPECT_EQ(status["error"], c.error);
    // One route only: a failed check of the bytes moves to no other source.
    EXPECT_EQ(status["attempts"].size(), 1U);
    EXPECT_EQ(release.server.requests_for(kGithubPackagePath).size(), 1U);
    EXPECT_EQ(app.ask("install_app_update", {{"versionTag", "v0.7.55"}, {"confirmed", true}})["err"]["message"],
              "应用更新失败: 请先下载并验证当前选定的新版本");
    EXPECT_EQ(app.stop().exit_code, 0);
  }
}

// Every proxy variable of the environment naming `listener`'s port.
Environment environment_proxy_at(const SilentListener& listener) {
  const std::string proxy = "http://127.0.0.1:" + std::to_string(listener.port());
  return {{"http_proxy", proxy},
          {"https_proxy", proxy},
          {"HTTPS_PROXY", proxy},
          {"all_proxy", proxy},
          {"ALL_PROXY", proxy}};
}

const json kDownload = {{"versionTag", "v0.7.55"}};

// github's answer that sends its package on to the asset host, and the driver's option that makes the
// asset host refuse every connection.
ScriptedAnswer sent_to_refused_asset_host() {
  const std::string location = "https://" + std::string(update::kReleaseAssetHost) + std::string(kAssetPath);
  return {.status = 302, .headers = {{"Location", location}}};
}
constexpr std::string_view kAssetHostRefused = "--release-refused-host=release-assets.githubusercontent.com";

TEST(HeadlessAppUpdateDownload, AGithubThatRefusesFallsBackOnlyToTheSamePackageAndOnlyTheDownloadCentreTakesAProxy) {
  enum class Accelerator { SamePackage, OtherDigest, NoRelease };
  struct Case {
    std::string_view name;
    Accelerator accelerator;
  };
  const Case cases[] = {{"the same package", Accelerator::SamePackage},
                        {"another SHA-256", Accelerator::OtherDigest},
                        {"no release on the accelerator", Accelerator::NoRelease}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Release release;
    const std::string package = package_bytes();
    const std::string signature = release.key.signature(package);
    // github sends its package on to the asset host, whose connections are refused.
    release.publish(package, signature, {sent_to_refused_asset_host()});
    if (c.accelerator != Accelerator::NoRelease) {
      const std::string digest =
          c.accelerator == Accelerator::SamePackage ? sha256_hex(package) : std::string(64, 'b');
      release.publish_on_accelerator(package, signature, digest, {{.body = package}});
    }
    // A proxy the environment names holds what reaches it without an answer.
    SilentListener environment_proxy;
    const test::ScratchFolder home;
    Session app(home.path(),
                release.options({std::string(kAssetHostRefused),
                                 "--update-stall-ms=20000"}),
                environment_proxy_at(environment_proxy));
    (void)app.ask("save_update_preferences", kQuiet);
    const json checked = app.ask("check_app_update");
    ASSERT_EQ(checked.value("/ok/phase"_json_pointer, ""), "available") << checked.dump();
    const json answer = app.ask("download_app_update", kDownload);
    const json status = app.ask("app_update_status")["ok"];
    EXPECT_EQ(app.stop().exit_code, 0);

    ASSERT_TRUE(status.contains("attempts")) << answer.dump();
    ASSERT_GE(status["attempts"].size(), 1U) << status.dump();
    EXPECT_EQ(status["attempts"][0]["source"], "github");
    EXPECT_EQ(status["attempts"][0]["errorKind"], "connection");
    EXPECT_EQ(release.server.requests_for(kGithubPackagePath).size(), 1U);
    EXPECT_EQ(release.server.requests_for(kAssetPath).size(), 0U);
    EXPECT_EQ(release.server.requests_for(accelerator_manifest_path("0.7.55")).size(), 1U);
    const std::size_t proxied = environment_proxy.connections_seen();
    switch (c.accelerator) {
      case Accelerator::SamePackage:
        ASSERT_EQ(answer.value("/ok/phase"_json_pointer, ""), "ready") << answer.dump();
        EXPECT_EQ(status["networkPath"], "GitHub 加速代理");
        ASSERT_EQ(status["attempts"].size(), 2U);
        EXPECT_EQ(status["attempts"][1]["source"], "github_accelerator");
        EXPECT_EQ(status["attempts"][1]["result"], "更新签名与 SHA-256 验证通过");
        EXPECT_EQ(release.server.requests_for(kAcceleratorPackagePath).size(), 1U);
        EXPECT_EQ(proxied, 0U);
        break;
      case Accelerator::OtherDigest:
        EXPECT_EQ(answer.value("/err/message"_json_pointer, ""),
                  "应用更新失败: 备用路径的更新包与已核对版本不一致；请重新检查更新");
        EXPECT_EQ(status["phase"], "failed");
        EXPECT_EQ(status["errorKind"], "identity");
        EXPECT_EQ(status["attempts"].size(), 1U);
        // No transfer of the other package, and no lookup on the route after it.
        EXPECT_EQ(release.server.requests_for(kAcceleratorPackagePath).size(), 0U);
        EXPECT_EQ(proxied, 0U);
        break;
      case Accelerator::NoRelease: {
        // Both fallback lookups fail and are named in the channels; the download centre's, without a
        // local proxy, goes where the environment says and meets the silent proxy until its limit.
        const json& channels = status["info"]["channels"];
        ASSERT_EQ(channels.size(), 3U) << channels.dump();
        EXPECT_EQ(channels[1]["source"], "github_accelerator");
        EXPECT_EQ(channels[1]["version"], nullptr);
        EXPECT_EQ(channels[2]["source"], "hk");
        EXPECT_EQ(channels[2]["version"], nullptr);
        EXPECT_EQ(answer.value("/err/message"_json_pointer, ""), channels[2]["error"]);
        EXPECT_EQ(status["attempts"].size(), 1U);
        EXPECT_EQ(proxied, 1U);
        break;
      }
    }
  }
}

// A package host that is reached but whose TLS handshake or answer framing fails has a connection
// fault, not a package fault: the route ends as "connection" and the next route is asked.
TEST(HeadlessAppUpdateDownload, AHandshakeOrFramingFailureOfThePackageHostEndsTheRouteAsConnection) {
  // Speaks plain HTTP where TLS is expected: the client's handshake fails at its first answer.
  LoopbackServer plain_host([](const SeenRequest&) { return Answer{.status = 400}; });
  const std::string asset_host_without_tls =
      "--release-host=" + std::string(update::kReleaseAssetHost) + "=127.0.0.1:" + std::to_string(plain_host.port());
  struct Case {
    std::string_view name;
    ScriptedAnswer github_answer;
    std::vector<std::string> options;
    std::size_t asset_requests;
  };
  const std::string package = package_bytes();
  const Case cases[] = {
      {"the asset host fails the TLS handshake", sent_to_refused_asset_host(), {asset_host_without_tls}, 0},
      {"an unreadable Content-Length", {.headers = {{"Content-Length", "abc"}}, .body = package}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Release release;
    const std::string signature = release.key.signature(package);
    release.publish(package, signature, {c.github_answer});
    release.publish_on_accelerator(package, signature, sha256_hex(package), {{.body = package}});
    const test::ScratchFolder home;
    Session app(home.path(), release.options(c.options));
    (void)app.ask("save_update_preferences", kQuiet);
    ASSERT_EQ(app.check_for_download()["ok"]["phase"], "available");
    const json answer = app.ask("download_app_update", kDownload);
    const json status = app.ask("app_update_status")["ok"];
    EXPECT_EQ(app.stop().exit_code, 0);

    ASSERT_EQ(answer.value("/ok/phase"_json_pointer, ""), "ready") << answer.dump();
    ASSERT_EQ(status["attempts"].size(), 2U) << status["attempts"].dump();
    EXPECT_EQ(status["attempts"][0]["source"], "github");
    EXPECT_EQ(status["attempts"][0]["errorKind"], "connection");
    EXPECT_EQ(status["attempts"][1]["source"], "github_accelerator");
    EXPECT_EQ(release.server.requests_for(kAcceleratorPackagePath).size(), 1U);
    EXPECT_EQ(release.server.requests_for(kAssetPath).size(), c.asset_requests);
  }
}

TEST(HeadlessAppUpdateDownload, TheDownloadCentreRetriesWhatMayRecoverOnceAndSaysWhyItStopped) {
  using namespace std::chrono_literals;
  const std::string package = package_bytes();
  constexpr std::string_view kStalled =
      "应用更新失败: 下载中心：下载暂时没有进展；请稍后重试。尚未开始安装，当前应用与代理保持运行";
  struct Case {
    std::string_view name;
    std::vector<ScriptedAnswer> downloads;
    std::vector<std::string> options;
    std::string_view error;  // empty: the download is ready
    std::optional<std::string_view> kind;
    std::size_t attempts;
    std::optional<std::string_view> retry_message = std::nullopt;  // shown during the back-off
  };
  const Case cases[] = {
      {"503, then the package",
       {{.status = 503}, {.body = package}},
       {},
       "",
       std::nullopt,
       2,
       "下载服务返回 HTTP 503，即将重试 下载中心（2/2）"},
      {"an unreadable Content-Length, then the package",
       {{.headers = {{"Content-Length", "abc"}}, .body = package}, {.body = package}},
       {},
       "",
       std::nullopt,
       2,
       "下载连接暂时中断，即将重试 下载中心（2/2）"},
      {"404",
       {{.status = 404}},
       {},
       "应用更新失败: 下载中心：下载服务返回 HTTP 404；请稍后重试。尚未开始安装，当前应用与代理保持运行",
       "http",
       1},
      {"silent after the first bytes, twice",
       {{.body = package, .piece_bytes = 4096, .stall_after = 4096, .stall_for = 5s}},
       {"--update-stall-ms=1000"},
       kStalled,
       "idle",
       2,
       "下载暂时没有进展，即将重试 下载中心（2/2）"},
      {"slower than the whole budget",
       {{.body = package, .piece_bytes = 1000, .piece_delay = 200ms}},
       {"--update-budget-ms=2000"},
       "应用更新失败: 本次下载等待时间已到，请稍后重试；当前应用与代理保持运行",
       "budget",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Release release;
    release.publish_on_download_centre(package, release.key.signature(package), c.downloads);
    // The product's back-off of one second: long enough for the reads below to see it.
    const test::ScratchFolder home;
    Session app(home.path(), release.options(c.options));
    (void)app.ask("save_update_preferences", kQuiet);
    ASSERT_EQ(app.check_for_download()["ok"]["phase"], "available");
    const int download = app.send("download_app_update", kDownload);
    std::set<std::string> retry_messages;
    std::optional<json> answer;
    json seen;
    for (const auto until = std::chrono::steady_clock::now() + 120s;
         !answer && std::chrono::steady_clock::now() < until;) {
      seen = app.ask("app_update_status")["ok"];
      if (seen["stage"] == "retrying") retry_messages.insert(seen["message"].get<std::string>());
      answer = app.answer_within(download, 20ms);
    }
    ASSERT_TRUE(answer) << seen.dump();
    const json status = app.ask("app_update_status")["ok"];
    EXPECT_EQ(app.stop().exit_code, 0);

    EXPECT_EQ(retry_messages, c.retry_message ? std::set<std::string>{std::string(*c.retry_message)}
                                              : std::set<std::string>{});

    EXPECT_EQ(status["networkPath"], "下载中心");
    if (c.error.empty()) {
      ASSERT_EQ(answer->value("/ok/phase"_json_pointer, ""), "ready") << answer->dump();
    } else {
      EXPECT_EQ(answer->value("/err/message"_json_pointer, ""), c.error);
      EXPECT_EQ(status["phase"], "failed");
    }
    EXPECT_EQ(status["errorKind"], c.kind ? json(*c.kind) : json(nullptr));
    // The budget cuts its one transfer off before the attempt is recorded.
    EXPECT_EQ(status["attempts"].size(), c.attempts) << status["attempts"].dump();
    EXPECT_EQ(release.server.requests_for(kCentrePackagePath).size(), std::max<std::size_t>(c.attempts, 1));
    if (c.attempts == 2) {
      EXPECT_EQ(status["attempts"][0]["number"], 1);
      EXPECT_EQ(status["attempts"][1]["number"], 2);
    }
  }
}

TEST(HeadlessAppUpdateDownload, ACancelDuringTheTransferEndsItCancelledAndStartsNoOtherRoute) {
  using namespace std::chrono_literals;
  Release release;
  const std::string package = package_bytes();
  // About twenty seconds for the whole body.
  release.publish(package, release.key.signature(package),
                  {{.body = package, .piece_bytes = 1000, .piece_delay = 100ms}});
  const test::ScratchFolder home;
  Session app(home.path(), release.options());
  (void)app.ask("save_update_preferences", kQuiet);
  ASSERT_EQ(app.check_for_download()["ok"]["phase"], "available");
  const int download = app.send("download_app_update", kDownload);
  bool arriving = false;
  for (const auto until = std::chrono::steady_clock::now() + 60s;
       !arriving && std::chrono::steady_clock::now() < until;) {
    const json status = app.ask("app_update_status")["ok"];
    arriving = status["phase"] == "downloading" && status["downloadedBytes"].get<std::uint64_t>() > 0;
    if (!arriving) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(arriving);
  EXPECT_EQ(app.ask("cancel_app_update")["ok"], nullptr);
  const json answer = app.answer(download);
  const json status = app.ask("app_update_status")["ok"];
  EXPECT_EQ(app.stop().exit_code, 0);

  EXPECT_TRUE(answer["err"]["message"].get<std::string>().starts_with("应用更新失败: 下载已取消")) << answer.dump();
  EXPECT_EQ(status["phase"], "cancelled");
  EXPECT_EQ(status["error"], answer["err"]["message"]);
  EXPECT_LT(status["downloadedBytes"].get<std::uint64_t>(), package.size());
  EXPECT_EQ(release.server.requests_for(accelerator_manifest_path("0.7.55")).size(), 0U);
}

// The connections the fake core's mixed port carried to their destination.
std::size_t carried_by_core(const std::string& core_journal) {
  std::size_t carried = 0;
  for (const json& entry : fake_core::read_journal(core_journal)) {
    if (entry.value("kind", "") == "proxy" && entry.value("outcome", "") == "connected") ++carried;
  }
  return carried;
}

TEST(HeadlessAppUpdateDownload, WithTheCoreRunningTheRoutesOfTheLocalProxyGoThroughItsMixedPort) {
  using namespace std::chrono_literals;
  struct Case {
    std::string_view name;
    bool on_download_centre;
    std::string_view network_path;
    std::string_view package_path;
    std::size_t carried;  // by the core during the download
  };
  const Case cases[] = {
      {"found on the download centre", true, "下载中心（Brimvale 代理）", kCentrePackagePath, 1},
      // The fresh lookup and the package both go through the core.
      {"found on github, refused there and unknown to the accelerator", false, "GitHub（Brimvale 代理）", kGithubPackagePath, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptFolder scripts;
    const std::string core_journal = (scripts / "journal.jsonl").string();
    (void)scripts.write_file("control.json", json{{"journal", core_journal}}.dump());
    const auto core =
        scripts.write_script("bin/mihomo", fake_core::fake_core_launcher((scripts / "control.json").string()));
    const test::ScratchFolder home;
    (void)store_settings_on_free_ports(home.path(), storage::default_app_settings());
    Release release;
    const std::string package = package_bytes();
    const std::string signature = release.key.signature(package);
    if (c.on_download_centre) {
      release.publish_on_download_centre(package, signature, {{.body = package}});
    } else {
      // The direct request is sent on to the refused asset host; the one through the core gets the package.
      release.publish(package, signature, {sent_to_refused_asset_host(), {.body = package}});
    }
    Session app(home.path(), release.options({std::string(kAssetHostRefused)}), {{"MIHOMO_BIN", core.string()}});
    (void)app.ask("save_update_preferences", kQuiet);
    const json created = app.ask(
        "create_inline_profile",
        {{"displayName", "Pasted"}, {"source", "proxies: []\nproxy-groups: []\nrules:\n  - MATCH,DIRECT\n"}});
    ASSERT_TRUE(created.contains("ok")) << created.dump();
    ASSERT_TRUE(app.ask("activate_profile", {{"profileId", created["ok"]["profile"]["id"]}}).contains("ok"));
    const json started = app.ask("start_active_profile");
    ASSERT_EQ(started.value("/ok/state"_json_pointer, ""), "running") << started.dump();
    // The core answers its controller before it has applied its configuration: wait for that.
    ASSERT_TRUE(fake_core::eventually([&] { return fake_core::count_journal(core_journal, "running") > 0; }, 30s));

    const json checked = app.check_for_download();
    ASSERT_EQ(checked.value("/ok/phase"_json_pointer, ""), "available") << checked.dump();
    const std::size_t carried_before = carried_by_core(core_journal);
    const json answer = app.ask("download_app_update", kDownload);
    const std::size_t carried_after = carried_by_core(core_journal);
    EXPECT_EQ(app.stop().exit_code, 0);

    ASSERT_EQ(answer.value("/ok/phase"_json_pointer, ""), "ready") << answer.dump();
    EXPECT_EQ(answer["ok"]["networkPath"], c.network_path);
    EXPECT_EQ(release.server.requests_for(c.package_path).size(), c.on_download_centre ? 1U : 2U);
    EXPECT_EQ(carried_after, carried_before + c.carried);
  }
}

}  // namespace
}  // namespace brimvale::testing
