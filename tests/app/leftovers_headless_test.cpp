// What a kill -9 leaves behind, as a tool driving brimvale-headless meets it: the next start removes
// the configuration test's files of a rules save that was killed, the temporary files of a cut-off
// route write, and the installer folder of a launch cut off between the package's write and its start.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_core_harness.h"
#include "support/headless_run.h"
#include "support/scratch_folder.h"
#include "support/script_folder.h"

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

TEST(HeadlessLeftovers, TheNextStartRemovesWhatKilledRulesSavesRouteWritesAndInstallerLaunchesLeft) {
  const test::ScratchFolder home;
  const ScriptFolder scripts;
  const auto control = [&scripts](json script) {
    script["journal"] = (scripts / "journal.jsonl").string();
    (void)scripts.write_file("control.json.new", script.dump());
    std::filesystem::rename(scripts / "control.json.new", scripts / "control.json");
  };
  control(json::object());
  const auto core = scripts.write_script("bin/mihomo", fake_core::fake_core_launcher((scripts / "control.json").string()));
  const auto temporary = home / "tmp";
  std::filesystem::create_directories(temporary);
  const Environment environment = {{"MIHOMO_BIN", core.string()}, {"TMPDIR", temporary.string()}};
  const auto data = app_data_folder(home.path());
  const auto runtime = data / "runtime";

  // A rules save killed while the core tests its configuration.
  control(json{{"test", {{"delayMs", 120000}}}});
  HeadlessChild saving(home.path(), {}, environment);
  saving.send(json{{"id", 1},
                   {"command", "save_user_rules"},
                   {"args",
                    {{"rules", {{{"id", ""}, {"enabled", true}, {"rule", "DOMAIN,a.example,DIRECT"}, {"note", ""}}}},
                     {"expectedRevision", 0}}}}
                  .dump());
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!(has_name_starting(runtime, "user-rules-validation-") && has_name_starting(runtime, "validation-output-")) &&
         std::chrono::steady_clock::now() < deadline) {
    saving.collect_output(20ms);
  }
  ASSERT_TRUE(has_name_starting(runtime, "user-rules-validation-"));
  ASSERT_TRUE(has_name_starting(runtime, "validation-output-"));
  (void)saving.stop(SIGKILL);

  // A route write and an installer launch cut off: what their kill leaves, in the current and the
  // older naming of the route writer.
  const std::vector<std::filesystem::path> cut_off = {
      data / "local-routing" / ".tmpAb12Cd",
      data / "local-routing" / ".domains.json.0b6c4b1e-9a39-4c5e-8e43-2f1c9d7a0e55.tmp",
      temporary / "brimvale-update-Xy12Zw" / ".installer-lock",
      temporary / "brimvale-update-Xy12Zw" / "setup.exe",
  };
  for (const auto& path : cut_off) {
    std::filesystem::create_directories(path.parent_path());
    test::write_bytes(path, "left by a kill");
  }
  const std::vector<std::filesystem::path> kept = {
      data / "local-routing" / ".tmpAb12Cd.kept",
      runtime / "user-rules-validation-notes.yaml",
      temporary / "brimvale-update-other" / "setup.exe",
  };
  for (const auto& path : kept) {
    std::filesystem::create_directories(path.parent_path());
    test::write_bytes(path, "someone's");
  }

  control(json::object());
  const ProgramRun next = run_headless(home.path(), "", {}, environment);
  ASSERT_EQ(next.exit_code, 0) << next.err;
  for (const auto& name : names_in(runtime)) {
    EXPECT_FALSE(name.starts_with("validation-output-")) << name;
    if (name.starts_with("user-rules-validation-")) {
      EXPECT_EQ(name, "user-rules-validation-notes.yaml");
    }
  }
  for (const auto& path : cut_off) EXPECT_FALSE(std::filesystem::exists(path)) << path;
  EXPECT_FALSE(std::filesystem::exists(temporary / "brimvale-update-Xy12Zw"));
  for (const auto& path : kept) EXPECT_TRUE(std::filesystem::exists(path)) << path;
}

}  // namespace
}  // namespace brimvale::testing
