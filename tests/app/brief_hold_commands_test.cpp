// Right after a start or a switch, the background step it woke (the connection re-check) holds the
// configuration-change lock for a moment. Every command a user may give at that moment waits that
// brief hold out and succeeds, instead of being refused as busy.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "records/profile.h"
#include "storage/config_mutation.h"
#include "storage/settings_store.h"
#include "support/brief_lock_hold.h"
#include "support/fake_core_app.h"
#include "support/installed_app_log.h"

namespace brimvale::app {
namespace {

using nlohmann::json;

// Prepares profiles, settings and a subscription edit while the lock is free, then sends one
// command after another with the lock freshly taken before each. `ok()` carries both the
// preparation and the commands under test, and fails the test on any error reply. `log_` is
// declared before `core_`, so it is constructed before the application and outlives it.
class BriefHoldCommands : public ::testing::Test {
 protected:
  IpcValue ok(std::string_view command, const json& args = json::object()) {
    const CommandReply reply = core_.test_app().call(command, args.dump());
    // The message is evaluated only on failure, so `error()` is not read from a successful reply.
    EXPECT_TRUE(reply) << command << ": " << reply.error().dump();
    return reply.value_or(IpcValue());
  }

  std::string paste(std::string_view name) {
    return ok("create_inline_profile", {{"displayName", name}, {"source", test::kOneGroupSource}})["profile"]["id"];
  }

  std::string subscription() {
    // Written straight to the profile store, so the test needs no command to import the feed's
    // address.
    const auto created = core_.app().profile_store().create_profile_record(
        data_, "Feed",
        ProfileSource{ProfileSource::RemoteSubscription{.url = "https://sub.example/s", .user_agent = "clash.meta"}});
    EXPECT_TRUE(created) << created.error().text;
    return created ? created->id.to_string() : std::string();
  }

  test::InstalledAppLog log_;
  test::FakeCoreApp core_;
  std::filesystem::path data_ = core_.data_folder();
};

TEST_F(BriefHoldCommands, EachCommandWaitsOutABriefHoldOfTheLockAndSucceeds) {
  // The last one pasted is the active profile.
  const std::string unused = paste("Unused");
  const std::string first = paste("First");
  (void)paste("Second");
  const std::string feed = subscription();
  // Stored behind the commands' back, so the startup repair below runs with launch at login
  // switched on.
  AppSettings settings = core_.app().load_settings(data_).value();
  settings.launch_at_login = true;
  ASSERT_TRUE(storage::store_app_settings(core_.app().platform().fs, data_, settings));
  // Read after the store above, so sending the view back keeps that change.
  json view = ok("get_settings");
  // Flipped so that the update carries a real change.
  view["silentStartup"] = !view["silentStartup"].get<bool>();
  const IpcValue edit = ok("read_subscription_edit", {{"profileId", feed}});

  struct Case {
    std::string_view command;
    json args;
  };
  // The rows run in order on the same application. `first` is not active when its turn comes, and
  // `unused` is never activated before it is deleted.
  const Case cases[] = {
      {"activate_profile", {{"profileId", first}}},
      {"create_inline_profile", {{"displayName", "Third"}, {"source", test::kOneGroupSource}}},
      {"set_app_theme", {{"theme", "dark"}}},
      {"set_app_locale", {{"preference", "en"}}},
      {"update_settings", {{"settings", view}}},
      {"repair_startup_registration", json::object()},
      {"save_subscription_edit", {{"input", json::parse(edit.dump())}, {"confirmed", true}}},
      {"save_update_preferences", {{"source", "github"}, {"autoCheck", false}, {"autoDownload", false}}},
      {"delete_profile", {{"profileId", unused}, {"confirmed", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const brimvale::testing::BriefLockHold hold(core_.app().configuration_mutation_guard());
    // Without this check a hold that failed to get the lock would let the command pass without
    // having waited.
    ASSERT_TRUE(hold.held());
    (void)ok(c.command, c.args);
  }
  // A command that succeeded must not have left a failure in the log either.
  EXPECT_EQ(log_.failure_lines(), std::vector<std::string>{});
}

}  // namespace
}  // namespace brimvale::app
