// The package download as a tool driving brimvale-headless sees it, the core stopped, against the
// release server every release host is mapped to, with packages signed by a key of the test's own.

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/headless_run.h"
#include "support/release_server.h"
#include "support/scratch_folder.h"
#include "support/signing_key.h"
#include "util/sha256.h"

namespace brimvale::testing {
namespace {

using nlohmann::json;

constexpr std::string_view kPackagePath = "/TALQO/brimvale/releases/download/v0.7.55/Brimvale_0.7.55_x64-setup.exe";

std::string package_bytes() {
  std::string bytes(200'000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) % 251);
  return bytes;
}

// A release on github whose manifest names `package`, signed with `signature`.
struct Release {
  ReleaseServer server;
  test::ScratchFolder folder;
  SigningKey key;

  void publish(const std::string& package, const std::string& signature, std::vector<ScriptedAnswer> downloads) {
    server.script(kGithubLatestPath, {{.body = release_description()}});
    server.script(github_manifest_path("0.7.55"),
                  {{.body = release_manifest({.signature = signature,
                                              .sha256 = sha256_hex(package),
                                              .size = package.size()})}});
    server.script(kPackagePath, std::move(downloads));
  }

  std::vector<std::string> options() {
    const auto key_file = folder.path() / "release.pub";
    test::write_bytes(key_file, key.public_key_file());
    auto out = server.driver_options();
    out.push_back("--release-key=" + key_file.string());
    return out;
  }
};

// How long an answer may take: downloads take their time.
constexpr std::chrono::seconds kAnswerLimit{120};

const json kQuiet = {{"source", "github"}, {"autoCheck", false}, {"autoDownload", false}};

TEST(HeadlessAppUpdateDownload, AVerifiedDownloadIsReadyAndOnlyTheCheckedTagIsTaken) {
  Release release;
  const std::string package = package_bytes();
  release.publish(package, release.key.signature(package), {{.body = package}});
  const test::ScratchFolder home;
  HeadlessConversation app(home.path(), release.options(), {}, kAnswerLimit);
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
  EXPECT_EQ(ready["networkPath"], "GitHub 直连");
  EXPECT_EQ(ready["downloadedBytes"], package.size());
  ASSERT_EQ(ready["attempts"].size(), 1U);
  EXPECT_EQ(ready["attempts"][0]["result"], "更新签名与 SHA-256 验证通过");
  EXPECT_EQ(ready["attempts"][0]["source"], "github");
  const auto downloads = release.server.requests_for(kPackagePath);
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
    HeadlessConversation app(home.path(), release.options(), {}, kAnswerLimit);
    (void)app.ask("save_update_preferences", kQuiet);
    EXPECT_EQ(app.ask("check_app_update")["ok"]["phase"], "available");
    EXPECT_EQ(app.ask("download_app_update", {{"versionTag", "v0.7.55"}})["err"]["message"], c.error);
    const json status = app.ask("app_update_status")["ok"];
    EXPECT_EQ(status["phase"], "failed");
    EXPECT_EQ(status["errorKind"], c.kind);
    EXPECT_EQ(status["error"], c.error);
    // One route only: a failed check of the bytes moves to no other source.
    EXPECT_EQ(status["attempts"].size(), 1U);
    EXPECT_EQ(release.server.requests_for(kPackagePath).size(), 1U);
    EXPECT_EQ(app.ask("install_app_update", {{"versionTag", "v0.7.55"}, {"confirmed", true}})["err"]["message"],
              "应用更新失败: 请先下载并验证当前选定的新版本");
    EXPECT_EQ(app.stop().exit_code, 0);
  }
}
}  // namespace
}  // namespace brimvale::testing
