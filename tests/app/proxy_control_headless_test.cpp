// A start in the system-proxy mode as a tool driving brimvale-headless sees it, with the fake core and
// the Internet Settings kept in the driver's registry store: the takeover while it runs, and the
// user's values back once it has quit.

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/internet_settings.h"
#include "platform/linux_file_system.h"
#include "platform/registry_store.h"
#include "storage/data_folder.h"
#include "storage/profile_references.h"
#include "storage/profile_store.h"
#include "storage/settings_store.h"
#include "support/fake_core_harness.h"
#include "support/headless_run.h"
#include "support/scratch_folder.h"
#include "support/script_folder.h"
#include "support/test_application.h"

namespace brimvale::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Starts the headless program once as a child process, with a profile, system-proxy settings and a
// user's proxy value already stored, and compares the registry store while it runs and after it
// stops. The documents have to be on disk before the child is launched, because the child learns
// of them by reading the scratch home. The live reads then fall between the answer to the start
// command and the stop, and the restored values are read once the stop has returned.
constexpr std::string_view kHeadlessSource = "proxies: []\nproxy-groups: []\nrules:\n  - MATCH,DIRECT\n";
constexpr std::string_view kHeadlessUserServer = "corp.example:8080";

TEST(HeadlessProxyControl, SystemProxyStartTakesOverAndTheQuitGivesTheUserValuesBack) {
  const test::ScratchFolder home;
  test::ScratchUserFolders folders(home.path());
  platform::LinuxFileSystem fs;
  const auto data = storage::resolve_app_data_dir(folders, fs);
  ASSERT_TRUE(data) << data.error().text;

  const storage::ProfileStore store(fs);
  const auto record = store.create_profile_record(*data, "Pasted", ProfileSource{ProfileSource::Inline{"pasted"}});
  ASSERT_TRUE(record) << record.error().text;
  // A start needs an active revision, not just a profile record, so the source is stored as a
  // revision and then activated before the child runs.
  const auto revision =
      store.create_config_revision(*data, record->id, kHeadlessSource, kHeadlessSource, std::nullopt,
                                   ValidationReport{}, OpenAiPolicy{});
  ASSERT_TRUE(revision) << revision.error().text;
  ASSERT_TRUE(store.activate_config_revision(*data, record->id, revision->id, true, std::nullopt,
                                             storage::persistent_state_writer(fs)));
  AppSettings settings = storage::default_app_settings();
  settings.network_mode = NetworkMode::SystemProxy;
  settings.mixed_port = static_cast<std::uint16_t>(fake_core::free_port());
  settings.controller_port = static_cast<std::uint16_t>(fake_core::free_port());
  ASSERT_TRUE(storage::store_app_settings(fs, *data, settings));

  const auto registry_path = platform::default_registry_store_path(folders);
  ASSERT_TRUE(registry_path);
  {
    // The inner scope ends this store before the child is launched, so the values reach the child
    // through the file alone.
    platform::FileRegistryStore registry(*registry_path);
    platform::RegistryInternetSettings internet(registry);
    ASSERT_TRUE(internet.write_value(platform::InternetTextValue::ProxyServer, std::string(kHeadlessUserServer)));
    // The server text is set while the switch is off, so a correct restore has to bring back both
    // values: clearing the text or leaving the switch at 1 would fail.
    ASSERT_TRUE(internet.write_enable(0));
  }
  // Each call opens the store anew, so a read shows what the child has written since, not
  // something an earlier object held.
  const auto live = [&registry_path] {
    platform::FileRegistryStore registry(*registry_path);
    platform::RegistryInternetSettings internet(registry);
    return internet.read().value();
  };

  const ScriptFolder scripts;
  (void)scripts.write_file("control.json", json{{"journal", (scripts / "journal.jsonl").string()}}.dump());
  const auto core = scripts.write_script("bin/mihomo", fake_core::fake_core_launcher((scripts / "control.json").string()));
  HeadlessChild app(home.path(), {}, {{"MIHOMO_BIN", core.string()}});
  app.send(R"({"id":1,"command":"proxy_control_action","args":{"request":{"action":"start"}}})");
  const auto answer = app.wait_for_line(R"({"id":1,)", 30000ms);
  ASSERT_TRUE(answer);
  const json started = json::parse(*answer);
  ASSERT_TRUE(started.contains("ok")) << *answer;
  EXPECT_EQ(started["ok"]["network"]["state"], "system_proxy");
  // Beginning the operation takes serial 1 and finishing it takes serial 2, so the answer carries
  // the finished snapshot.
  EXPECT_EQ(started["ok"]["serial"], 2);
  EXPECT_EQ(live().proxy_server, fmt::format("127.0.0.1:{}", settings.mixed_port));
  EXPECT_EQ(live().proxy_enable, 1U);
  const PersistentAppState running = storage::load_persistent_state(fs, *data).value();
  EXPECT_TRUE(running.desired_running);
  EXPECT_FALSE(running.clean_shutdown);

  const ProgramRun ended = app.stop();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  EXPECT_EQ(live().proxy_server, std::string(kHeadlessUserServer));
  EXPECT_EQ(live().proxy_enable, 0U);
  // The snapshot file must be gone after the restore, not merely unused.
  EXPECT_FALSE(std::filesystem::exists(*data / "runtime" / "system-proxy-snapshot.json"));
  const std::string out = without_traffic_samples(ended.out);
  // This is the earlier, busy half of the same start, published as an event with serial 1 and
  // nothing completed yet.
  EXPECT_NE(out.find(R"("event":"proxy-control-state","payload":{"serial":1,"completed":0,"busy":"starting")"),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace brimvale::testing
