/*
 * Checks is_openai_manual_pick_current, which compares a captured OpenAiPickContext with what
 * holds at the time of the call: the stored state, the stored settings, the stored selection and
 * the core run. The fixture first makes all of them agree. The cases then change one thing, expect
 * false, and mostly put it back and expect true, so that a false answer can be traced to that one
 * change.
 */
#include "nodes/openai_manual_pick.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "config/user_rule_grammar.h"
#include "platform/linux_file_system.h"
#include "storage/data_folder.h"
#include "storage/profile_documents.h"
#include "storage/profile_store.h"
#include "storage/settings_store.h"
#include "storage/state_update.h"
#include "support/scratch_folder.h"
#include "support/test_application.h"

namespace brimvale::profiles {
namespace {

// A data folder whose active profile and revision, settings and core run match what a group's
// synchronisation captured; each case then changes one thing.
class OpenAiManualPick : public ::testing::Test {
 protected:
  // The settings are read back after the save, so the context holds what is really on disk,
  // including the mode revision. Failures use EXPECT_TRUE, since an ASSERT macro returns and
  // cannot be used in a constructor.
  OpenAiManualPick() {
    const ProfileRecord record = *store_.create_profile_record(
        data_dir_, "Sub", ProfileSource{ProfileSource::RemoteSubscription{"https://sub.example/x", "clash.meta"}});
    expected_.profile_id = record.id;
    expected_.revision_id = Uuid::generate_v4();
    expected_.run = core::CoreRunIdentity{.pid = 42, .started_at = Timestamp{.seconds = 1'800'000'000}};
    EXPECT_TRUE(storage::update_persistent_state(fs_, data_dir_, [&](PersistentAppState& state) {
      state.active_profile_id = expected_.profile_id;
      state.active_revision_id = expected_.revision_id;
    }));
    change_settings([](AppSettings& settings) { settings.proxy_mode = ProxyMode::Ai; });
    const AppSettings settings = stored_settings();
    expected_.proxy_mode_revision = settings.proxy_mode_revision;
    expected_.controller_port = settings.controller_port;
    expected_.controller_secret = settings.controller_secret;
    current_run_ = expected_.run;
  }

  // The constructor calls this before it has saved any settings, so it relies on the load giving a
  // value for a fresh folder too.
  AppSettings stored_settings() { return *storage::load_app_settings(fs_, data_dir_, &routing::normalize_user_rules); }
  // Must return void because of ASSERT_TRUE, which leaves only this helper and not the case that
  // called it.
  void change_settings(const std::function<void(AppSettings&)>& change) {
    AppSettings settings = stored_settings();
    change(settings);
    ASSERT_TRUE(storage::store_app_settings(fs_, data_dir_, settings));
  }
  // The run is passed as a callback that reads current_run_ at call time, so a case only has to
  // assign the member.
  bool current() {
    return is_openai_manual_pick_current(
        fs_, data_dir_, [this] { return current_run_; }, &routing::normalize_user_rules, expected_);
  }

  // The order matters: members are initialised from top to bottom, and folders_, store_ and
  // data_dir_ use the ones above them.
  test::ScratchFolder scratch_;
  platform::LinuxFileSystem fs_;
  test::ScratchUserFolders folders_{scratch_.path()};
  storage::ProfileStore store_{fs_};
  std::filesystem::path data_dir_ = *storage::resolve_app_data_dir(folders_, fs_);
  OpenAiPickContext expected_;
  std::optional<core::CoreRunIdentity> current_run_;
};

TEST_F(OpenAiManualPick, HoldsWhileNothingItReliesOnChangedAndAThemeOnlySaveKeepsIt) {
  EXPECT_TRUE(current());
  // The settings file does change here, so the answer must rest on single fields and not on the
  // document as a whole.
  change_settings([](AppSettings& settings) { settings.theme = "dark"; });
  EXPECT_TRUE(current());
}

TEST_F(OpenAiManualPick, EachChangeOfTheSettingsItReliesOnTurnsItFalse) {
  // Each change is sure to give a different value: appending to the secret alters any text, and a
  // port of 65535 would wrap to 0.
  const std::vector<std::pair<std::string, std::function<void(AppSettings&)>>> changes = {
      {"manual proxy mode", [](AppSettings& s) { s.proxy_mode = ProxyMode::Manual; }},
      {"new mode revision", [](AppSettings& s) { s.proxy_mode_revision = Uuid::generate_v4(); }},
      {"controller port", [](AppSettings& s) { s.controller_port = static_cast<std::uint16_t>(s.controller_port + 1); }},
      {"controller secret", [](AppSettings& s) { s.controller_secret += "x"; }},
  };
  for (const auto& [what, change] : changes) {
    // Saving this copy again undoes the change, so the changes do not pile up from one round to
    // the next.
    const AppSettings before = stored_settings();
    change_settings(change);
    EXPECT_FALSE(current()) << what;
    ASSERT_TRUE(storage::store_app_settings(fs_, data_dir_, before));
    EXPECT_TRUE(current()) << what;
  }
}

TEST_F(OpenAiManualPick, AnotherRunOrRevisionOrAStoredManualPickTurnsItFalse) {
  // Only the pid differs; the same start time is not enough for the run to count as the same.
  current_run_ = core::CoreRunIdentity{.pid = 43, .started_at = expected_.run->started_at};
  EXPECT_FALSE(current());
  // No core run at all does not match the captured one either.
  current_run_.reset();
  EXPECT_FALSE(current());
  current_run_ = expected_.run;

  ASSERT_TRUE(storage::update_persistent_state(fs_, data_dir_, [](PersistentAppState& state) {
    state.active_revision_id = Uuid::generate_v4();
  }));
  EXPECT_FALSE(current());
  ASSERT_TRUE(storage::update_persistent_state(fs_, data_dir_, [&](PersistentAppState& state) {
    state.active_revision_id = expected_.revision_id;
  }));
  EXPECT_TRUE(current());

  // Everything else matches at this point, as the line before proved, so the stored selection
  // alone turns the answer.
  ASSERT_TRUE(storage::store_openai_selection(store_, data_dir_, expected_.profile_id, "HK 1"));
  EXPECT_FALSE(current());
}

// A missing selection file means that nothing was picked and gives true, while a damaged one gives
// false: what cannot be read is not taken as unchanged.
TEST_F(OpenAiManualPick, UnreadableDocumentsGiveFalseWithoutAWord) {
  test::write_bytes(storage::profile_directory(data_dir_, expected_.profile_id) / "openai-selection.json", "{oops");
  EXPECT_FALSE(current());
  std::filesystem::remove(storage::profile_directory(data_dir_, expected_.profile_id) / "openai-selection.json");
  EXPECT_TRUE(current());
  test::write_bytes(data_dir_ / "settings.json", "{");
  EXPECT_FALSE(current());
}

}  // namespace
}  // namespace brimvale::profiles
