/*
 * Runs activation and profile deletion against the real state and settings documents and checks
 * which values change and which stay. Every test starts from RealDocuments, whose constructor
 * stores both documents, creates a profile with one revision and activates it, so the state
 * already names both ids when the test acts. Results are loaded from disk again after the action,
 * or compared as raw bytes where exact restoration matters.
 */
#include "storage/profile_references.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "profile_fixture.h"
#include "rule_normalizer.h"
#include "storage/settings_store.h"

namespace brimvale::storage {
namespace {

using test::FsStep;
using test::kTestRuleNormalizer;
using test::ProfileFixture;
using test::read_bytes;
using test::write_bytes;

// A profile with one revision, activated through the real state writer over stored settings and
// state that hold more than the references, so a test sees what else is kept.
struct RealDocuments {
  // Declaration order matters: deletions is built from f and lock, so both have to come before it.
  ProfileFixture f;
  ProfileRecordsLock lock;
  ProfileDeletions deletions{f.store, settings_reference_documents(f.fs, kTestRuleNormalizer, f.clock), lock};
  ProfileRecord profile;
  Uuid revision;

  RealDocuments() {
    AppSettings settings = default_app_settings();
    settings.theme = "dark";
    // EXPECT is used here because gtest's ASSERT macros return from the function and do not
    // compile in a constructor.
    EXPECT_TRUE(store_app_settings(f.fs, f.data_dir(), settings).has_value());
    PersistentAppState state = *load_persistent_state(f.fs, f.data_dir());
    state.system_proxy_snapshot_present = true;
    state.clean_shutdown = false;
    EXPECT_TRUE(store_persistent_state(f.fs, f.data_dir(), state).has_value());

    profile = *f.store.create_profile_record(f.data_dir(), "p", ProfileSource{ProfileSource::Inline{"x"}});
    revision = f.store.create_config_revision(f.data_dir(), profile.id, "s", "effective\n", std::nullopt, {},
                                              OpenAiPolicy{})->id;
    // Moves time between creation and activation, so an updated_at left over from creation would
    // not match the activation time.
    f.clock.advance(std::chrono::seconds(30));
    // The returned record replaces the created one, so profile already carries the active
    // revision. The flag true is what makes activation write active.yaml and call the state
    // writer.
    profile = *f.store.activate_config_revision(f.data_dir(), profile.id, revision, true, std::nullopt,
                                                persistent_state_writer(f.fs, f.clock));
  }

  [[nodiscard]] PersistentAppState state() { return *load_persistent_state(f.fs, f.data_dir()); }
  [[nodiscard]] AppSettings settings() { return *load_app_settings(f.fs, f.data_dir(), kTestRuleNormalizer); }
  // Changes the outbound in the settings as stored, so the dark theme stays in the file. The
  // function returns void because ASSERT_TRUE needs that.
  void choose_outbound(const Uuid& profile_id) {
    AppSettings chosen = settings();
    chosen.manual_outbound = ManualOutbound{profile_id, "HK 01", "id"};
    ASSERT_TRUE(store_app_settings(f.fs, f.data_dir(), chosen).has_value());
  }
};

TEST(ProfileReferencesTest, ActivationNamesTheRevisionInTheStateAndKeepsTheRest) {
  RealDocuments d;
  const auto state = d.state();
  EXPECT_EQ(state.active_profile_id, d.profile.id);
  EXPECT_EQ(state.active_revision_id, d.revision);
  // The clock has not moved since the constructor activated the revision, so now is still the
  // activation time, 30 seconds after creation.
  EXPECT_EQ(state.updated_at, Timestamp::from_sys_time(d.f.clock.now()));
  EXPECT_EQ(state.schema_version, kSettingsSchemaVersion);
  EXPECT_TRUE(state.system_proxy_snapshot_present);
  EXPECT_FALSE(state.clean_shutdown);
}

TEST(ProfileReferencesTest, DeletingTheActiveProfileClearsTheStateAndItsOutboundChoiceOnly) {
  RealDocuments d;
  d.choose_outbound(d.profile.id);
  // Without this step the time written by the activation would equal the one expected from the
  // deletion, and a missing update would go unseen.
  d.f.clock.advance(std::chrono::seconds(5));
  ASSERT_TRUE(d.deletions.run_profile_deletion(d.f.data_dir(), d.profile.id).has_value());

  const auto state = d.state();
  EXPECT_FALSE(state.active_profile_id.has_value());
  EXPECT_FALSE(state.active_revision_id.has_value());
  EXPECT_FALSE(state.desired_running);
  EXPECT_EQ(state.updated_at, Timestamp::from_sys_time(d.f.clock.now()));
  EXPECT_TRUE(state.system_proxy_snapshot_present);
  const auto settings = d.settings();
  EXPECT_FALSE(settings.manual_outbound.has_value());
  EXPECT_EQ(settings.theme, "dark");
  // The activation in the constructor wrote this file, so its absence shows that the deletion took
  // it away.
  EXPECT_FALSE(std::filesystem::exists(d.f.active_path()));
}

TEST(ProfileReferencesTest, AnotherProfilesOutboundChoiceStays) {
  RealDocuments d;
  // No stored profile has this id; the test only needs a choice that differs from the deleted
  // profile.
  const auto other = Uuid::generate_v4();
  d.choose_outbound(other);
  ASSERT_TRUE(d.deletions.run_profile_deletion(d.f.data_dir(), d.profile.id).has_value());
  EXPECT_EQ(d.settings().manual_outbound->profile_id, other);
}

TEST(ProfileReferencesTest, AFailedDetachPutsBothDocumentsBackByteForByte) {
  RealDocuments d;
  d.choose_outbound(d.profile.id);
  // Taken after choose_outbound, which rewrites the settings. An earlier copy would lack the
  // choice that has to come back.
  const std::string settings_before = read_bytes(d.f.settings_path());
  const std::string state_before = read_bytes(d.f.state_path());
  // The folder cannot be moved to staging, after both documents were changed.
  d.f.fs.add_fault({.step = FsStep::Rename, .path_suffix = std::string(kDeletedProfilePrefix) + d.profile.id.to_string()});
  ASSERT_FALSE(d.deletions.run_profile_deletion(d.f.data_dir(), d.profile.id).has_value());
  // Bytes are compared instead of loaded fields, so a new updated_at, another key order or changed
  // spacing would show as well.
  EXPECT_EQ(read_bytes(d.f.settings_path()), settings_before);
  EXPECT_EQ(read_bytes(d.f.state_path()), state_before);
  // The rename failed, so the profile folder still has to be in its place with a readable record.
  EXPECT_TRUE(d.f.store.load_profile_record(d.f.data_dir(), d.profile.id).has_value());
}

// A deletion writes only the settings' own keys, never the rules: a damaged rules document neither
// stops it nor is touched by it.
TEST(ProfileReferencesTest, ADamagedRulesDocumentNeitherStopsADeletionNorIsTouchedByIt) {
  RealDocuments d;
  // A lone brace is not complete JSON, so a deletion that needed to parse the rules would fail
  // here.
  write_bytes(d.f.data_dir() / kUserRulesFile, "{");
  const auto deleted = d.deletions.run_profile_deletion(d.f.data_dir(), d.profile.id);
  ASSERT_TRUE(deleted.has_value()) << deleted.error().text;
  EXPECT_FALSE(std::filesystem::exists(profile_deletion_journal_path(d.f.data_dir())));
  EXPECT_FALSE(d.f.store.load_profile_record(d.f.data_dir(), d.profile.id).has_value());
  EXPECT_EQ(read_bytes(d.f.data_dir() / kUserRulesFile), "{");
}

}  // namespace
}  // namespace brimvale::storage
