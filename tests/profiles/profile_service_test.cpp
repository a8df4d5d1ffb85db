/*
 * Runs the profile service on a scratch folder, with a file system that can be told to fail at a
 * chosen step and a clock the tests advance. The usual path is to create a record, add a revision
 * to it and select that revision, which updates the record, the persistent state and the active
 * config file together. Later calls find their data through those three. The helpers read settings
 * from disk at each use, so a stored change reaches the next call.
 */
#include "profiles/profile_service.h"

#include <chrono>

#include <gtest/gtest.h>

#include "config/effective_fixture.h"
#include "config/user_rule_grammar.h"
#include "storage/data_folder.h"
#include "storage/settings_store.h"
#include "storage/state_update.h"
#include "support/faulty_file_system.h"
#include "support/manual_clock.h"
#include "support/scratch_folder.h"
#include "support/test_application.h"

namespace brimvale::profiles {
namespace {

using namespace std::chrono_literals;
using test::FsStep;

// Holds exactly one proxy, which is where the node count of 1 in the details test comes from.
constexpr std::string_view kSource =
    "proxies:\n  - {name: US 1, type: ss, server: a, port: 1}\nrules:\n  - MATCH,DIRECT\n";
// Has a path and a query besides its host, so the details test can tell the host alone from the
// whole address.
constexpr std::string_view kUrl = "https://sub.example.com/link?token=secret";

ProfileSource remote(std::string_view url = kUrl) {
  return ProfileSource{ProfileSource::RemoteSubscription{std::string(url), "clash.meta"}};
}

class ProfileServiceTest : public ::testing::Test {
 protected:
  // The body runs after all members are initialised, so `data_dir_` is ready although it is
  // declared further down. EXPECT is used because googletest's ASSERT macros return from the
  // function, which a constructor does not allow.
  ProfileServiceTest() {
    auto settings = storage::load_app_settings(fs_, data_dir_, &routing::normalize_user_rules);
    EXPECT_TRUE(settings);
  }

  // Gives a record with no revision that is not yet active. The result is unwrapped unchecked, so
  // a fault that would hit this step must be added afterwards.
  ProfileRecord new_profile(ProfileSource source = remote()) {
    return *store_.create_profile_record(data_dir_, "Sub", std::move(source));
  }
  // The clock moves first, so each revision is one second later than the record or revision made
  // before it. The stored config is the fixed text "effective\n", whatever the source says, which
  // makes it easy to recognise once it is active.
  ConfigRevision new_revision(const ProfileRecord& record, std::string_view source = kSource) {
    clock_.advance(1s);
    return *store_.create_config_revision(data_dir_, record.id, source, "effective\n", std::nullopt,
                                          ValidationReport{true, {}, {}, true}, record.openai_policy);
  }
  // Passes no config text, so the text stored with the revision becomes the active one. Returns
  // the updated record; if the selection fails, the test is marked as failed and goes on with the
  // old record.
  ProfileRecord select(const ProfileRecord& record, const ConfigRevision& revision) {
    auto selected = select_profile_revision(store_, data_dir_, record.id, revision.id, std::nullopt);
    EXPECT_TRUE(selected) << (selected ? "" : selected.error().text);
    return selected.value_or(record);
  }
  // Loads, changes and stores the whole settings. A failing ASSERT returns from this helper only,
  // so the calling test would still run on.
  void change_settings(const std::function<void(AppSettings&)>& change) {
    auto settings = *storage::load_app_settings(fs_, data_dir_, &routing::normalize_user_rules);
    change(settings);
    ASSERT_TRUE(storage::store_app_settings(fs_, data_dir_, settings));
  }
  AppSettings settings() { return *storage::load_app_settings(fs_, data_dir_, &routing::normalize_user_rules); }
  std::filesystem::path active_path() const { return data_dir_ / storage::kRuntimeFolder / storage::kActiveConfigFile; }

  // The order of these members matters: the folders need the scratch path, the store needs the
  // file system and clock, the services need the folders and store, and the data folder is asked
  // of the services.
  test::ScratchFolder scratch_;
  test::FaultyFileSystem fs_;
  test_support::ManualClock clock_;
  test::ScratchUserFolders folders_{scratch_.path()};
  storage::ProfileStore store_{fs_, clock_};
  ProfileServices services_{folders_, store_, &routing::normalize_user_rules, testing::test_node_rules()};
  std::filesystem::path data_dir_ = *services_.data_dir();
};

TEST_F(ProfileServiceTest, SelectionMakesTheRevisionActiveEverywhereAndShiftsTheLastKnownGood) {
  const auto record = new_profile();
  const auto first = new_revision(record);
  const auto second = new_revision(record);

  const auto after_first = select(record, first);
  EXPECT_EQ(after_first.active_revision_id, first.id);
  // Nothing was active before the first selection, so there is no earlier revision to remember.
  EXPECT_EQ(after_first.last_known_good_revision_id, std::nullopt);
  EXPECT_EQ(test::read_bytes(active_path()), "effective\n");

  const auto after_second = select(record, second);
  // The revision that was active until now becomes the one to fall back on.
  EXPECT_EQ(after_second.last_known_good_revision_id, first.id);
  const auto state = *storage::load_persistent_state(fs_, data_dir_);
  EXPECT_EQ(state.active_profile_id, record.id);
  EXPECT_EQ(state.active_revision_id, second.id);

  // Selecting the active revision again must not shift anything: a second shift would make
  // `second` its own fallback and lose `first`.
  const auto again = select(after_second, second);
  EXPECT_EQ(again.last_known_good_revision_id, first.id);
  EXPECT_EQ(again.updated_at, after_second.updated_at);
}

TEST_F(ProfileServiceTest, AFailedSelectionPutsBackTheRecordTheStateAndAnAbsentActiveConfig) {
  const auto record = new_profile();
  const auto revision = new_revision(record);
  // Taken after the revision is added and just before the selection, so a difference later can
  // only come from the selection.
  const std::string metadata_before = test::read_bytes(storage::profile_directory(data_dir_, record.id) /
                                                       storage::kProfileMetadataFile);
  const auto state_before = *storage::load_persistent_state(fs_, data_dir_);
  // Fails the rename that would put the new active config in place.
  fs_.add_fault({.step = FsStep::Rename, .path_suffix = std::string(storage::kActiveConfigFile)});

  auto selected = select_profile_revision(store_, data_dir_, record.id, revision.id, "new\n");
  ASSERT_FALSE(selected);
  EXPECT_EQ(selected.error().kind, AppError::Kind::Io);
  EXPECT_EQ(test::read_bytes(storage::profile_directory(data_dir_, record.id) / storage::kProfileMetadataFile),
            metadata_before);
  EXPECT_EQ(storage::load_persistent_state(fs_, data_dir_)->active_revision_id, state_before.active_revision_id);
  // There was no active config before, so putting things back means that no file exists, not an
  // empty one.
  EXPECT_FALSE(std::filesystem::exists(active_path()));
}

TEST_F(ProfileServiceTest, ASelectionWhoseRestoreFailsTooNamesEveryFailedStep) {
  const auto record = new_profile();
  const auto revision = new_revision(record);
  // With an old config in place the restore has to write it back, a step that can fail as well.
  test::write_bytes(active_path(), "old\n");
  // Two failures are needed: the first stops the selection, the second stops the restore of the
  // old config.
  fs_.add_fault({.step = FsStep::Rename, .path_suffix = std::string(storage::kActiveConfigFile), .times = 2});

  auto selected = select_profile_revision(store_, data_dir_, record.id, revision.id, "new\n");
  ASSERT_FALSE(selected);
  EXPECT_EQ(selected.error().kind, AppError::Kind::Io);
  EXPECT_TRUE(selected.error().text.starts_with(std::string(kSelectionRestoreFailedPrefix))) << selected.error().text;
  const std::string& text = selected.error().text;
  // The first and last separator being the same means at most one; the next check rules out none.
  // So the text joins exactly two parts, the selection's error and one restore error.
  EXPECT_EQ(text.find("；"), text.rfind("；")) << "one failed restore, joined once";
  EXPECT_NE(text.find("；"), std::string::npos);
  // Neither rename took place, so the old file was not replaced.
  EXPECT_EQ(test::read_bytes(active_path()), "old\n");
}

TEST_F(ProfileServiceTest, DetailsSummariseTheActiveSourceOrHaveNoSummary) {
  const auto record = new_profile();
  const auto revision = new_revision(record);
  auto details = load_profile_details(services_, record.id);
  ASSERT_TRUE(details);
  // The revision exists and is counted, but a summary is made from the active revision and none is
  // selected yet.
  EXPECT_EQ(details->summary, std::nullopt);
  EXPECT_EQ(details->revisions.size(), 1u);
  EXPECT_EQ(std::get<PublicProfileSource::RemoteSubscription>(details->profile.source.kind).host, "sub.example.com");

  select(record, revision);
  details = load_profile_details(services_, record.id);
  ASSERT_TRUE(details && details->summary);
  EXPECT_EQ((*details->summary)["nodeCount"], 1);

  // With an active revision, a missing source is an error here and not an empty summary. The
  // subscription list treats the same loss more mildly.
  std::filesystem::remove(storage::revision_directory(data_dir_, record.id, revision.id) / storage::kSourceConfigFile);
  details = load_profile_details(services_, record.id);
  ASSERT_FALSE(details);
  EXPECT_EQ(details.error().kind, AppError::Kind::NotFound);
}

TEST_F(ProfileServiceTest, SavingTheSameRoutingModeStillMovesTheProfileToTheTop) {
  const auto first = new_profile();
  // Without these steps the times would be equal and the order would prove nothing. Now `second`
  // is newer than `first` until the save, one second later, moves `first` ahead.
  clock_.advance(1s);
  const auto second = new_profile();
  clock_.advance(1s);
  ASSERT_TRUE(save_profile_routing_mode(services_, first.id, RoutingMode::Rule));
  EXPECT_EQ(store_.list_profile_records(data_dir_)->front().id, first.id);
  auto details = save_profile_routing_mode(services_, second.id, RoutingMode::Global);
  ASSERT_TRUE(details);
  EXPECT_EQ(details->profile.routing_mode, RoutingMode::Global);
}

TEST_F(ProfileServiceTest, TheSubscriptionListLeavesOutOtherSourcesAndShowsWhatItCouldRead) {
  // Pasted text is not a subscription, so of the three profiles only two appear in the list.
  new_profile(ProfileSource{ProfileSource::Inline{"pasted"}});
  const auto bare = new_profile(remote("https://bare.example.com/"));
  const auto active = new_profile();
  const auto revision = new_revision(active);
  select(active, revision);
  // Takes away the source needed for the summary. The entry must still appear with its revision
  // count and fetch time, since one unreadable file should not hide the whole list.
  std::filesystem::remove(storage::revision_directory(data_dir_, active.id, revision.id) / storage::kSourceConfigFile);

  auto entries = list_profiles_snapshot(services_);
  ASSERT_TRUE(entries) << entries.error().text;
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].profile.id, active.id);
  EXPECT_TRUE((*entries)[0].active);
  EXPECT_EQ((*entries)[0].summary, std::nullopt);
  EXPECT_EQ((*entries)[0].revision_count, 1u);
  EXPECT_EQ((*entries)[0].latest_fetched_at, revision.fetched_at);
  EXPECT_EQ((*entries)[1].profile.id, bare.id);
  // A subscription without a revision is listed too, with a count of zero and no validation.
  EXPECT_EQ((*entries)[1].revision_count, 0u);
  EXPECT_EQ((*entries)[1].latest_validation, std::nullopt);
  EXPECT_FALSE((*entries)[1].active);
}

TEST_F(ProfileServiceTest, TheActiveBuildRefusesBeforeReadingWhatIsNotThere) {
  auto none = build_active_effective_config(services_, settings());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), AppError::not_found(std::string(kNoActiveProfileText)));

  // No profile is ever created with this id. The missing revision is still the error reported, so
  // that check comes before the profile is looked up.
  const Uuid ghost = Uuid::generate_v4();
  ASSERT_TRUE(storage::update_persistent_state(fs_, data_dir_, [&](auto& state) { state.active_profile_id = ghost; }));
  auto no_revision = build_active_effective_config(services_, settings());
  ASSERT_FALSE(no_revision);
  EXPECT_EQ(no_revision.error(), AppError::not_found(std::string(kNoActiveRevisionText)));

  ASSERT_TRUE(storage::update_persistent_state(
      fs_, data_dir_, [&](auto& state) { state.active_revision_id = Uuid::generate_v4(); }));
  // A changed copy handed to the builder and not stored. Profile and revision ids both lead
  // nowhere, yet the answer is the conflict, so the old outbound setting is checked before either
  // is read.
  auto with_legacy = settings();
  with_legacy.manual_outbound = ManualOutbound{ghost, "n", "i"};
  auto legacy = build_active_effective_config(services_, with_legacy);
  ASSERT_FALSE(legacy);
  EXPECT_EQ(legacy.error(), AppError::conflict(std::string(kLegacyFixedOutboundText)));
}

TEST_F(ProfileServiceTest, BothBuildersUseTheProfilesRoutingModeAndTheRightPolicy) {
  auto record = new_profile();
  const auto revision = new_revision(record);
  select(record, revision);
  ASSERT_TRUE(save_profile_routing_mode(services_, record.id, RoutingMode::Direct));

  auto active = build_active_effective_config(services_, settings());
  ASSERT_TRUE(active) << active.error().text;
  // The stored config is just "effective\n", so this line shows that the text was built anew with
  // the profile's own mode.
  EXPECT_NE(active->text.find("mode: direct\n"), std::string::npos);

  // Makes two ports equal in the stored settings. The builder below is given no settings, so it
  // must load them itself to notice.
  change_settings([](AppSettings& s) { s.controller_port = s.mixed_port; });
  auto stored = build_revision_effective_config(services_, data_dir_, record.id, revision.id);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), AppError::config(std::string(kEqualPortsText)));
}

TEST_F(ProfileServiceTest, AnExistingSubscriptionIsFoundOnlyByItsExactUrl) {
  // Finding nothing is a success with an empty optional; an error is kept for real trouble.
  auto none = find_existing_subscription(services_, data_dir_, kUrl);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);

  const auto record = new_profile();
  // The address matches but there is no revision to return, so the answer is a conflict and not
  // "not found".
  auto without_revision = find_existing_subscription(services_, data_dir_, kUrl);
  ASSERT_FALSE(without_revision);
  EXPECT_EQ(without_revision.error(), AppError::conflict(std::string(kSubscriptionWithoutRevisionText)));

  const auto revision = new_revision(record);
  select(record, revision);
  auto found = find_existing_subscription(services_, data_dir_, kUrl);
  ASSERT_TRUE(found && *found);
  EXPECT_FALSE((*found)->updated);
  EXPECT_EQ((*found)->revision.id, revision.id);
  // One slash more at the end is another address: the text is compared as it stands, without
  // normalising.
  auto slash = find_existing_subscription(services_, data_dir_, std::string(kUrl) + "/");
  ASSERT_TRUE(slash);
  EXPECT_EQ(*slash, std::nullopt);

  // The same source gives a result, meaning there is nothing to update. One added newline below is
  // enough to give an empty optional, so the comparison is exact.
  auto unchanged = unchanged_refresh_result(services_, data_dir_, record, revision, kSource);
  ASSERT_TRUE(unchanged && *unchanged);
  auto changed = unchanged_refresh_result(services_, data_dir_, record, revision, std::string(kSource) + "\n");
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, std::nullopt);
}

TEST_F(ProfileServiceTest, AnImportWhoseCheckRecordCannotBeSavedStillSucceeds) {
  const auto record = new_profile();
  const auto revision = new_revision(record);
  const auto imported = *existing_revision_result(record, revision, kSource);
  storage::SubscriptionCheck check;
  check.request_started_at = Timestamp::from_sys_time(clock_.now());

  const auto saved = finish_subscription_import(services_, data_dir_, imported, check, true);
  EXPECT_TRUE(saved.created);
  EXPECT_TRUE(saved.activated);
  EXPECT_EQ(saved.observation_error, std::nullopt);

  // Added after the first import has saved its check, so only the second one fails.
  fs_.add_fault({.step = FsStep::Rename, .path_suffix = std::string(storage::kSubscriptionStatusFile)});
  // Gives the second check a later start than the one already saved.
  clock_.advance(1s);
  check.request_started_at = Timestamp::from_sys_time(clock_.now());
  const auto unsaved = finish_subscription_import(services_, data_dir_, imported, check, false);
  // The failed save is reported as text inside the result, so the import itself still counts as
  // done.
  EXPECT_EQ(unsaved.observation_error, std::string(kObservationNotSavedText));
  EXPECT_EQ(unsaved.open_ai_generation, OpenAiGenerationState::NotRequested);
}

}  // namespace
}  // namespace brimvale::profiles
