// The variables a core reads as the defaults of its flags, set in the user's session: the driver's
// cores (every configuration test, the user's core, the benchmark core, the version probe) run on the
// client's own controller address and file, as the fake core's journal shows.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai_headless_fixture.h"
#include "support/fake_core_harness.h"
#include "support/headless_run.h"

namespace brimvale::testing {
namespace {

using nlohmann::json;

// "rules:\n  - MATCH,FromTheVariable\n": a configuration the core refuses, in base64.
constexpr std::string_view kRefusedConfigString = "cnVsZXM6CiAgLSBNQVRDSCxGcm9tVGhlVmFyaWFibGUK";

class CoreEnvironmentHeadless : public AiHeadless {
 protected:
  // The journal entries of one kind, each with the argv of the core that wrote it.
  [[nodiscard]] std::vector<std::pair<json, json>> entries_with_argv(std::string_view kind) const {
    std::map<std::uint64_t, json> argv_of;
    std::vector<std::pair<json, json>> found;
    for (const json& entry : fake_core::read_journal(journal())) {
      const std::uint64_t pid = entry.value("pid", 0ULL);
      if (entry.value("kind", "") == "invocation") argv_of[pid] = entry["argv"];
      if (entry.value("kind", "") == kind) found.emplace_back(entry, argv_of[pid]);
    }
    return found;
  }
};

TEST_F(CoreEnvironmentHeadless, CoresRunOnTheClientsAddressAndFileWhateverTheSessionSets) {
  set_control({{"version", "v1.19.77"}});
  const int foreign_port = fake_core::free_port();
  const std::string socket = (home_.path() / "controller.sock").string();
  auto app = launch({}, {{"CLASH_OVERRIDE_EXTERNAL_CONTROLLER", "0.0.0.0:" + std::to_string(foreign_port)},
                         {"CLASH_OVERRIDE_EXTERNAL_CONTROLLER_UNIX", socket},
                         {"CLASH_OVERRIDE_SECRET", "x"},
                         {"CLASH_CONFIG_STRING", std::string(kRefusedConfigString)}});

  // A valid profile is accepted and an invalid one refused with its own text, not the variable's.
  const std::string profile = paste_and_activate(*app);
  const json refused = ask(*app, "create_inline_profile",
                           {{"displayName", "Broken"}, {"source", "rules:\n  - MATCH,OnlyInTheCandidate\n"}});
  ASSERT_TRUE(refused.contains("err")) << refused;
  const std::string refusal = refused["err"].dump();
  EXPECT_NE(refusal.find("OnlyInTheCandidate"), std::string::npos) << refusal;
  EXPECT_EQ(refusal.find("FromTheVariable"), std::string::npos) << refusal;

  start_core(*app);
  const json status = ask(*app, "runtime_status")["ok"];
  EXPECT_EQ(status["state"], "running") << status;
  const json task_started = ask(*app, "start_openai_policy_generation", {{"profileId", profile}});
  ASSERT_TRUE(task_started.contains("ok")) << task_started;
  EXPECT_EQ(finished_task(*app)["phase"], "completed");
  ASSERT_EQ(benchmark_runs().size(), 1U);

  const json probed = ask(*app, "probe_mihomo");
  ASSERT_TRUE(probed.contains("ok")) << probed;
  EXPECT_NE(probed["ok"].dump().find("v1.19.77"), std::string::npos) << probed;
  EXPECT_TRUE(ask(*app, "stop_mihomo").contains("ok"));
  (void)app->stop();

  // The user's core on the settings' controller port and the benchmark core on its own loopback one;
  // never the session's address, and no socket.
  const auto asked = entries_with_argv("controller-asked");
  ASSERT_EQ(asked.size(), 2U);
  std::vector<std::string> addresses;
  for (const auto& [entry, argv] : asked) {
    EXPECT_FALSE(entry.contains("unix")) << entry;
    EXPECT_FALSE(entry.contains("pipe")) << entry;
    addresses.push_back(entry["address"]);
    EXPECT_TRUE(addresses.back().starts_with("127.0.0.1:")) << entry;
    EXPECT_NE(addresses.back(), "127.0.0.1:" + std::to_string(foreign_port));
  }
  EXPECT_EQ(addresses[0], "127.0.0.1:" + std::to_string(settings_.controller_port));
  EXPECT_FALSE(std::filesystem::exists(socket));

  // Every run read the file its command line named: the candidate for each test.
  const auto sources = entries_with_argv("config-source");
  ASSERT_GE(sources.size(), 4U);
  for (const auto& [entry, argv] : sources) {
    EXPECT_EQ(entry["from"], "file") << entry << argv;
    const std::vector<std::string> args = argv;
    const auto file = std::find(args.begin(), args.end(), "-f");
    ASSERT_NE(file, args.end()) << argv;
    EXPECT_EQ(entry["path"], std::filesystem::absolute(*(file + 1)).lexically_normal().string()) << argv;
  }
}

}  // namespace
}  // namespace brimvale::testing
