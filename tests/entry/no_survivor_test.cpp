// Nothing the application started outlives it, even when it is killed without a chance to clean up.

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_core_harness.h"
#include "support/headless_run.h"
#include "support/scratch_folder.h"
#include "support/script_folder.h"

namespace brimvale::testing {
namespace {

using namespace std::chrono_literals;

// The pid in `file` once the fake wrote it; 0 when it did not within `limit`.
pid_t pid_written(const std::filesystem::path& file, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(20ms);
  }
  return 0;
}

TEST(NoSurvivor, KillingTheApplicationTakesTheCoreAndWhatItStartedAlong) {
  const test::ScratchFolder home;
  const ScriptFolder scripts;
  const std::string journal = (scripts / "journal.jsonl").string();
  const std::filesystem::path grandchild_file = scripts / "grandchild.pid";
  // The version question hangs, so the core is still running when the application dies; the core's
  // own child has no death signal and can only go with the process group.
  (void)scripts.write_file("control.json", nlohmann::json{{"journal", journal},
                                                          {"versionOutput", {{"delayMs", 4000}}},
                                                          {"grandchild", {{"pidFile", grandchild_file.string()}}}}
                                               .dump());
  const std::filesystem::path core =
      scripts.write_script("bin/mihomo", fake_core::fake_core_launcher((scripts / "control.json").string()));
  HeadlessChild app(home.path(), {}, {{"MIHOMO_BIN", core.string()}, {"PATH", ""}});
  app.send(R"({"id":1,"command":"probe_mihomo"})");

  const pid_t grandchild = pid_written(grandchild_file, 10000ms);
  ASSERT_GT(grandchild, 0);
  pid_t core_pid = 0;
  for (const auto& entry : fake_core::read_journal(journal)) {
    if (entry["kind"] == "invocation") core_pid = entry.value("pid", 0);
  }
  ASSERT_GT(core_pid, 0);
  EXPECT_FALSE(process_ends_within(grandchild, 100ms));

  const ProgramRun ended = app.stop(SIGKILL);
  EXPECT_EQ(ended.exit_code, 128 + SIGKILL);
  EXPECT_TRUE(process_ends_within(grandchild, 5000ms)) << "the core's child survived";
  EXPECT_TRUE(process_ends_within(core_pid, 5000ms)) << "the core survived";
}

}  // namespace
}  // namespace brimvale::testing
