// What a kill -9 leaves behind, as a tool driving brimvale-headless meets it: the next start removes
// the configuration test's files of a rules save killed while the core tests its configuration, the
// temporary file of a route write killed before its rename, the settings' backup of a write killed
// before its rename (or makes a lone backup the settings again), and the folder of an installer killed
// while it runs; what lies in the same places and is not such a leftover stays.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/unique_fd.h"
#include "support/fake_core_harness.h"
#include "support/headless_run.h"
#include "support/release_server.h"
#include "support/scratch_folder.h"
#include "support/script_folder.h"
#include "support/signing_key.h"

namespace brimvale::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

bool has_name_starting(const std::filesystem::path& folder, std::string_view prefix) {
  for (const auto& name : names_in(folder)) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

// The route document's temporary files as its writer names them beside it.
std::vector<std::filesystem::path> route_temporaries(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> found;
  for (const auto& name : names_in(folder)) {
    if (name.starts_with(".domains.json.") && name.ends_with(".tmp")) found.push_back(folder / name);
  }
  return found;
}

// Files that are someone else's in the places the leftovers lie.
void plant(const std::vector<std::filesystem::path>& files) {
  for (const auto& path : files) {
    std::filesystem::create_directories(path.parent_path());
    test::write_bytes(path, "someone's");
  }
}

json save_route(int id, const json& tools, std::uint64_t expected) {
  return {{"id", id},
          {"command", "save_domain_route"},
          {"args",
           {{"policy", {{"tools", tools}, {"customDomains", json::array()}, {"target", ""}}},
            {"expectedRevision", expected}}}};
}

// The driver on the fake core, its temporary folder in the test's scripts folder.
class HeadlessLeftovers : public ::testing::Test {
 protected:
  HeadlessLeftovers() {
    control(json::object());
    core_ = scripts_.write_script("bin/mihomo", fake_core::fake_core_launcher((scripts_ / "control.json").string()));
    std::filesystem::create_directories(temporary());
  }

  // Replaces the fake's control file in one rename.
  void control(json script) const {
    script["journal"] = (scripts_ / "journal.jsonl").string();
    (void)scripts_.write_file("control.json.new", script.dump());
    std::filesystem::rename(scripts_ / "control.json.new", scripts_ / "control.json");
  }

  [[nodiscard]] Environment environment() const {
    return {{"MIHOMO_BIN", core_.string()}, {"TMPDIR", temporary().string()}};
  }

  // The start after the kill, ended at once by its empty input.
  void start_next() const {
    control(json::object());
    const ProgramRun next = run_headless(home_.path(), "", {}, environment());
    ASSERT_EQ(next.exit_code, 0) << next.err;
  }

  [[nodiscard]] std::filesystem::path data() const { return app_data_folder(home_.path()); }
  [[nodiscard]] std::filesystem::path runtime() const { return data() / "runtime"; }
  [[nodiscard]] std::filesystem::path routing() const { return data() / "local-routing"; }
  [[nodiscard]] std::filesystem::path temporary() const { return scripts_ / "tmp"; }

  test::ScratchFolder home_;
  ScriptFolder scripts_;
  std::filesystem::path core_;
};

TEST_F(HeadlessLeftovers, ARulesSaveKilledWhileTheCoreTestsItsConfigurationLeavesNoTestFile) {
  control(json{{"test", {{"delayMs", 120000}}}});
  HeadlessChild saving(home_.path(), {}, environment());
  saving.send(json{{"id", 1},
                   {"command", "save_user_rules"},
                   {"args",
                    {{"rules", {{{"id", ""}, {"enabled", true}, {"rule", "DOMAIN,a.example,DIRECT"}, {"note", ""}}}},
                     {"expectedRevision", 0}}}}
                  .dump());
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!(has_name_starting(runtime(), "user-rules-validation-") && has_name_starting(runtime(), "validation-output-")) &&
         std::chrono::steady_clock::now() < deadline) {
    saving.collect_output(20ms);
  }
  ASSERT_TRUE(has_name_starting(runtime(), "user-rules-validation-"));
  ASSERT_TRUE(has_name_starting(runtime(), "validation-output-"));
  (void)saving.stop(SIGKILL);
  const std::filesystem::path kept = runtime() / "user-rules-validation-notes.yaml";
  plant({kept});

  start_next();
  for (const auto& name : names_in(runtime())) {
    EXPECT_FALSE(name.starts_with("validation-output-")) << name;
    if (name.starts_with("user-rules-validation-")) {
      EXPECT_EQ(name, "user-rules-validation-notes.yaml");
    }
  }
  EXPECT_TRUE(std::filesystem::exists(kept));
}

TEST_F(HeadlessLeftovers, ARouteWriteKilledBeforeItsRenameLeavesNoTemporaryFileAndTheOlderDocument) {
  const ProgramRun first = run_headless(home_.path(), save_route(1, {"openai"}, 0).dump() + "\n", {}, environment());
  ASSERT_EQ(first.exit_code, 0) << first.err;
  ASSERT_NE(first.out.find(R"({"id":1,"ok":)"), std::string::npos) << first.out;
  const std::filesystem::path document = routing() / "domains.json";
  const std::string older = test::read_bytes(document);

  // The second save's document written in full beside the first, its rename held until the kill.
  HeadlessChild writing(home_.path(), {"--hold-rename-to=domains.json"}, environment());
  writing.send(save_route(1, {"openai", "claude"}, 1).dump());
  const auto written = [&] {
    for (const auto& file : route_temporaries(routing())) {
      const std::string bytes = test::read_bytes(file);
      if (json::accept(bytes) && json::parse(bytes).value("revision", 0) == 2) return true;
    }
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!written() && std::chrono::steady_clock::now() < deadline) writing.collect_output(20ms);
  ASSERT_TRUE(written());
  (void)writing.stop(SIGKILL);
  ASSERT_EQ(route_temporaries(routing()).size(), 1U);
  ASSERT_EQ(test::read_bytes(document), older);

  // What the route writer's older naming left, and a file that only looks like it.
  const std::filesystem::path old_form = routing() / ".tmpAb12Cd";
  const std::filesystem::path kept = routing() / ".tmpAb12Cd.kept";
  plant({old_form, kept});

  start_next();
  EXPECT_TRUE(route_temporaries(routing()).empty());
  EXPECT_FALSE(std::filesystem::exists(old_form));
  EXPECT_TRUE(std::filesystem::exists(kept));
  EXPECT_EQ(test::read_bytes(document), older);
}

// The writer's backup of the settings holds the controller secret: a kill leaves it only beside the
// document, which the next start keeps as it is; without the document, it becomes the document again.
TEST_F(HeadlessLeftovers, ASettingsWriteKilledBeforeItsRenameLeavesNoBackupAndALoneBackupIsTheSettingsAgain) {
  start_next();
  const std::filesystem::path settings = data() / "settings.json";
  const std::filesystem::path backup = data() / ".settings.json.backup";
  const std::string older = test::read_bytes(settings);

  // The theme's write has its backup made and its rename held until the kill.
  HeadlessChild writing(home_.path(), {"--hold-rename-to=settings.json"}, environment());
  writing.send(json{{"id", 1}, {"command", "set_app_theme"}, {"args", {{"theme", "dark"}}}}.dump());
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!std::filesystem::exists(backup) && std::chrono::steady_clock::now() < deadline) writing.collect_output(20ms);
  ASSERT_TRUE(std::filesystem::exists(backup));
  (void)writing.stop(SIGKILL);
  ASSERT_TRUE(std::filesystem::exists(backup));

  start_next();
  EXPECT_FALSE(std::filesystem::exists(backup));
  EXPECT_EQ(test::read_bytes(settings), older);

  // The document gone and only its backup left: the backup takes its name back, secret and all.
  std::filesystem::rename(settings, backup);
  start_next();
  EXPECT_FALSE(std::filesystem::exists(backup));
  ASSERT_TRUE(std::filesystem::exists(settings));
  EXPECT_EQ(json::parse(test::read_bytes(settings))["controllerSecret"], json::parse(older)["controllerSecret"]);
}

// A folder at a backup name once stopped every start, the write of state.json refused by it; it is
// kept aside under a name that says so instead. A write meeting such a folder later goes on without a
// backup. A backup beside a folder at its document's name stays: it is the only good copy.
TEST_F(HeadlessLeftovers, AFolderAtABackupNameIsKeptAsideAndABackupBesideAFolderAtItsDocumentStays) {
  start_next();
  const auto logged = [this](std::string_view prefix) {
    for (const StoredLogEntry& entry : read_app_log_file(data() / "app-log-v1.json")) {
      if (entry.message.starts_with(prefix)) return entry.message;
    }
    return std::string();
  };
  std::filesystem::create_directories(data() / ".state.json.backup" / "inside");
  start_next();
  std::string kept;
  for (const auto& name : names_in(data())) {
    if (name.starts_with(".state.json.backup.unreadable-")) kept = name;
  }
  ASSERT_FALSE(kept.empty());
  EXPECT_FALSE(std::filesystem::exists(data() / ".state.json.backup"));
  EXPECT_TRUE(std::filesystem::is_directory(data() / kept / "inside"));
  EXPECT_EQ(logged("备份位置 "), "备份位置 .state.json.backup 不是文件，已另存为 " + kept);

  {
    HeadlessChild writing(home_.path(), {}, environment());
    std::filesystem::create_directories(data() / ".settings.json.backup");
    writing.send(json{{"id", 1}, {"command", "set_app_theme"}, {"args", {{"theme", "dark"}}}}.dump());
    const auto answered = writing.wait_for_line(R"({"id":1,)", 60s);
    ASSERT_TRUE(answered.has_value());
    EXPECT_TRUE(answered->starts_with(R"({"id":1,"ok":)")) << *answered;
    ASSERT_EQ(writing.stop().exit_code, 0);
  }
  EXPECT_EQ(json::parse(test::read_bytes(data() / "settings.json"))["theme"], "dark");
  std::filesystem::remove(data() / ".settings.json.backup");

  const std::filesystem::path settings = data() / "settings.json";
  const std::string good = test::read_bytes(settings);
  std::filesystem::rename(settings, data() / ".settings.json.backup");
  std::filesystem::create_directory(settings);
  const ProgramRun refused = run_headless(home_.path(), "", {}, environment());
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_EQ(test::read_bytes(data() / ".settings.json.backup"), good);

  std::filesystem::remove(settings);
  start_next();
  EXPECT_EQ(test::read_bytes(settings), good);
  EXPECT_EQ(logged("settings.json 缺失"), "settings.json 缺失，已用中断写入留下的备份恢复");
}

TEST_F(HeadlessLeftovers, AnInstallerKilledWhileItRunsLeavesNoFolderOnceItsLockIsFree) {
  // The installer says who it is and sleeps, holding the folder's lock it inherited.
  const std::filesystem::path pid_file = scripts_ / "installer.pid";
  const std::string installer = "#!/bin/sh\necho $$ > '" + pid_file.string() + ".new' && mv '" + pid_file.string() +
                                ".new' '" + pid_file.string() + "'\nexec sleep 600\n";
  ReleaseServer server;
  const SigningKey key;
  server.offer_on_github(installer, key.signature(installer), {{.body = installer}});
  std::vector<std::string> options = server.driver_options_trusting(key.public_key_path());
  options.emplace_back(kStartUpdateCheckPastTheRun);
  HeadlessConversation installing(home_.path(), options, environment(), 120s);
  const auto ok = [&installing](std::string_view command, const json& args = json::object()) {
    const json reply = installing.ask(command, args);
    EXPECT_TRUE(reply.contains("ok")) << command << ": " << reply.dump();
    return reply.value("ok", json());
  };
  (void)ok("save_update_preferences", {{"source", "github"}, {"autoCheck", false}, {"autoDownload", false}});
  ASSERT_EQ(ok("check_app_update")["phase"], "available");
  ASSERT_EQ(ok("download_app_update", {{"versionTag", "v0.7.55"}})["phase"], "ready");
  installing.send("install_app_update", {{"versionTag", "v0.7.55"}, {"confirmed", true}});

  ASSERT_TRUE(fake_core::eventually([&] { return std::filesystem::exists(pid_file); }, 120s));
  const pid_t installer_pid = std::stoi(test::read_bytes(pid_file));
  // The driver too, should it not have ended by itself yet; the installer leads a session of its own.
  (void)installing.stop(SIGKILL);
  ASSERT_EQ(::kill(-installer_pid, SIGKILL), 0);
  ASSERT_TRUE(process_ends_within(installer_pid, 30s));
  const auto left = names_in(temporary());
  ASSERT_EQ(left.size(), 1U);
  const std::filesystem::path folder = temporary() / left[0];
  ASSERT_TRUE(left[0].starts_with("brimvale-update-")) << left[0];
  ASSERT_TRUE(std::filesystem::exists(folder / ".installer-lock"));
  ASSERT_TRUE(std::filesystem::exists(folder / "Brimvale_0.7.55_x64-setup.exe"));

  // A folder that is not ours by its name, and one whose installer still holds the lock.
  const std::filesystem::path other = temporary() / "brimvale-update-other" / "setup.exe";
  const std::filesystem::path held = temporary() / "brimvale-update-Lk34Mn" / ".installer-lock";
  plant({other, held});
  const platform::UniqueFd lock(::open(held.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);

  start_next();
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_TRUE(std::filesystem::exists(other));
  EXPECT_TRUE(std::filesystem::exists(held));
}

}  // namespace
}  // namespace brimvale::testing
