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

// The core sets no death signal of its own and here ignores SIGTERM, so only the application's own
// mechanism can end it and its child; every one of the kills must.
TEST(NoSurvivor, KillingTheApplicationTakesTheCoreAndWhatItStartedAlong) {
  constexpr int kKills = 20;
  for (int kill = 0; kill < kKills; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill + 1));
    const test::ScratchFolder home;
    const ScriptFolder scripts;
    const std::string journal = (scripts / "journal.jsonl").string();
    const std::filesystem::path grandchild_file = scripts / "grandchild.pid";
    // The version question hangs, so the core is still running when the application dies; the core's
    // own child has no death signal and can only go with the process group.
    (void)scripts.write_file("control.json", nlohmann::json{{"journal", journal},
                                                            {"ignoreSigterm", true},
                                                            {"versionOutput", {{"delayMs", 60000}}},
                                                            {"grandchild", {{"pidFile", grandchild_file.string()}}}}
                                                 .dump());
    const std::filesystem::path core =
        scripts.write_script("bin/mihomo", fake_core::fake_core_launcher((scripts / "control.json").string()));
    HeadlessChild app(home.path(), {}, {{"MIHOMO_BIN", core.string()}, {"PATH", ""}});
    app.send(R"({"id":1,"command":"probe_mihomo"})");

    const pid_t grandchild = pid_written(grandchild_file, 20000ms);
    ASSERT_GT(grandchild, 0);
    pid_t core_pid = 0;
    for (const auto& entry : fake_core::read_journal(journal)) {
      if (entry["kind"] == "invocation") core_pid = entry.value("pid", 0);
    }
    ASSERT_GT(core_pid, 0);
    EXPECT_FALSE(process_ends_within(grandchild, 100ms));

    const ProgramRun ended = app.stop(SIGKILL);
    EXPECT_EQ(ended.exit_code, 128 + SIGKILL);
    const bool grandchild_ended = process_ends_within(grandchild, 10000ms);
    const bool core_ended = process_ends_within(core_pid, 10000ms);
    if (!grandchild_ended) ::kill(grandchild, SIGKILL);
    if (!core_ended) ::kill(core_pid, SIGKILL);
    ASSERT_TRUE(grandchild_ended) << "the core's child survived";
    ASSERT_TRUE(core_ended) << "the core survived";
  }
}

}  // namespace
}  // namespace brimvale::testing
