/*
 * Checks the profile store over a scratch data folder: creating records and revisions, listing
 * them, keeping the active config and activating a revision. Tests compare what the store returns
 * with what is on disk, so a wrong answer and a wrong write both show. The activation tests start
 * from activated_profile, which makes the first of two revisions active and then moves the clock,
 * so activating the second has old content to differ from. Failures come from faults chosen by
 * file system step and path suffix, some of which let earlier matches pass.
 */
#include "storage/profile_store.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux_file_system.h"
#include "profile_fixture.h"
#include "util/sha256.h"

namespace brimvale::storage {
namespace {

using test::FsStep;
using test::ProfileFixture;
using test::read_bytes;
using test::write_bytes;

ProfileSource inline_source() { return ProfileSource{ProfileSource::Inline{"pasted"}}; }

// Counts units, not bytes: "配" twice is two code points but six bytes in UTF-8.
std::string repeated(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

struct NameCase {
  std::string given;
  std::string stored;
};

TEST(ProfileStoreTest, DisplayNamesAreTrimmedAndCutToTheirFirst128CodePoints) {
  // Trimming has to come before cutting: the first 128 code points of the first name include two
  // spaces, so the other order would leave 126 letters. The second name is trimmed of a tab, an
  // ideographic space and a newline, then falls from 130 to 128 code points, or 384 bytes. The
  // third keeps its inner double space. The last is 128 code points in 256 bytes, so a limit
  // counted in bytes would shorten it.
  const std::vector<NameCase> cases = {
      {"  " + repeated("a", 200) + "  ", repeated("a", 128)},
      {"\t\u3000" + repeated("配", 130) + "\n", repeated("配", 128)},
      {" Home  net ", "Home  net"},
      {repeated("é", 128), repeated("é", 128)},
  };
  for (const auto& c : cases) {
    ProfileFixture f;
    const auto created = f.store.create_profile_record(f.data_dir(), c.given, inline_source());
    ASSERT_TRUE(created) << created.error().text;
    EXPECT_EQ(created->display_name, c.stored);
    const auto loaded = f.store.load_profile_record(f.data_dir(), created->id);
    ASSERT_TRUE(loaded) << loaded.error().text;
    // The created record holds the trimmed name, and the loaded one must equal it in full, so the
    // name cannot be changed in the answer alone.
    EXPECT_EQ(*loaded, *created);
    EXPECT_TRUE(std::filesystem::is_directory(profile_directory(f.data_dir(), created->id) / kRevisionsFolder));
  }
}

TEST(ProfileStoreTest, BlankDisplayNameIsRefusedAndCreatesNothing) {
  // The last name mixes ASCII whitespace with an ideographic space, so a check that knew only
  // ASCII blanks would accept it.
  for (const std::string name : {"", "    ", "\t\n\u3000"}) {
    ProfileFixture f;
    const auto created = f.store.create_profile_record(f.data_dir(), name, inline_source());
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), AppError::invalid_input("配置名称为空"));
    // A refused name must leave no folder behind that a later listing would meet.
    EXPECT_TRUE(test::entry_names(f.data_dir() / kProfilesFolder).empty());
  }
}

TEST(ProfileStoreTest, NewRecordStartsWithoutRevisionsAtTheCurrentTime) {
  ProfileFixture f;
  const auto record = *f.store.create_profile_record(f.data_dir(), "x", inline_source());
  EXPECT_EQ(record.schema_version, 3u);
  EXPECT_EQ(record.id.version(), 4);
  EXPECT_EQ(record.routing_mode, RoutingMode::Rule);
  EXPECT_FALSE(record.active_revision_id);
  EXPECT_FALSE(record.last_known_good_revision_id);
  // The clock stands still during the test, so the time can be compared exactly and not within a
  // range.
  EXPECT_EQ(record.created_at, Timestamp::from_sys_time(f.clock.now()));
  EXPECT_EQ(record.updated_at, record.created_at);
}

TEST(ProfileStoreTest, MissingProfileIsNotFoundAndBrokenRecordIsAnIoError) {
  ProfileFixture f;
  const auto id = Uuid::generate_v4();
  EXPECT_EQ(f.store.load_profile_record(f.data_dir(), id).error(), AppError::not_found("profile " + id.to_string()));

  // The folder and file are made by hand, since a record written by the store would be complete.
  std::filesystem::create_directories(profile_directory(f.data_dir(), id));
  // Cut off after the first member. The file exists, so the result has to be an I/O error and not
  // the not-found error of a missing profile.
  write_bytes(profile_directory(f.data_dir(), id) / kProfileMetadataFile, "{\"schemaVersion\": 3,");
  const auto broken = f.store.load_profile_record(f.data_dir(), id);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, AppError::Kind::Io);
  EXPECT_NE(broken.error().text.find("line 1"), std::string::npos) << broken.error().text;
}

TEST(ProfileStoreTest, RevisionFilesHoldTheGivenBytesAndHashToTheirRecordedDigests) {
  ProfileFixture f;
  const auto profile = *f.store.create_profile_record(f.data_dir(), "p", inline_source());
  // The source holds a character outside ASCII and the effective config a carriage return, so
  // re-encoding or newline conversion would change the bytes compared below.
  const std::string source = "proxies: []\n# 源\n";
  const std::string effective = "mixed-port: 7890\r\nmode: rule\n";
  const auto revision = f.store.create_config_revision(f.data_dir(), profile.id, source, effective, std::nullopt,
                                                       ValidationReport{.valid = true, .warnings = {}, .errors = {}, .native_core_validated = true}, OpenAiPolicy{});
  ASSERT_TRUE(revision) << revision.error().text;

  const auto folder = revision_directory(f.data_dir(), profile.id, revision->id);
  EXPECT_EQ(read_bytes(folder / kSourceConfigFile), source);
  EXPECT_EQ(read_bytes(folder / kEffectiveConfigFile), effective);
  // Hashes the bytes read back from disk, not the strings passed in, so the digest is tied to the
  // file as it was stored.
  EXPECT_EQ(revision->source_sha256, sha256_hex(read_bytes(folder / kSourceConfigFile)));
  EXPECT_EQ(revision->effective_sha256, sha256_hex(read_bytes(folder / kEffectiveConfigFile)));
  // The two texts differ, so equal digests would mean one was recorded in both fields.
  EXPECT_NE(revision->source_sha256, revision->effective_sha256);
  EXPECT_EQ(revision->profile_id, profile.id);
  EXPECT_EQ(revision->fetched_at, Timestamp::from_sys_time(f.clock.now()));
  EXPECT_EQ(*f.store.load_config_revision(f.data_dir(), profile.id, revision->id), *revision);
  EXPECT_EQ(*f.store.read_revision_file(f.data_dir(), profile.id, revision->id, RevisionFile::Effective), effective);
}

TEST(ProfileStoreTest, RevisionOfMissingProfileWritesNothing) {
  ProfileFixture f;
  const auto id = Uuid::generate_v4();
  const auto revision = f.store.create_config_revision(f.data_dir(), id, "a", "b", std::nullopt, {},
                                                       OpenAiPolicy{});
  EXPECT_EQ(revision.error(), AppError::not_found("profile " + id.to_string()));
  // No folder may appear under the unknown id, or a revision would lie there without a profile
  // record.
  EXPECT_TRUE(test::entry_names(f.data_dir() / kProfilesFolder).empty());
}

TEST(ProfileStoreTest, RevisionWithoutValidationIsAbsentEverywhere) {
  ProfileFixture f;
  const auto profile = *f.store.create_profile_record(f.data_dir(), "p", inline_source());
  EXPECT_TRUE(f.store.list_config_revisions(f.data_dir(), profile.id)->empty());

  // The writer stopped before validation.json: the revision never came to exist.
  f.fs.add_fault({.step = FsStep::CreateFile, .path_suffix = ".tmp", .skip = 2, .times = -1});
  // The skip of 2 lets the temporary files of the source and effective configs through, so the
  // third creation is the first to fail.
  ASSERT_FALSE(f.store.create_config_revision(f.data_dir(), profile.id, "s", "e", std::nullopt, {},
                                              OpenAiPolicy{}));
  const auto revisions = test::entry_names(profile_directory(f.data_dir(), profile.id) / kRevisionsFolder);
  ASSERT_EQ(revisions.size(), 1u);
  // The failed call returns no id, so it is taken from the name of the folder left behind. The
  // size check above must come first, as begin is dereferenced here.
  const auto revision_id = *Uuid::parse(*revisions.begin());
  const auto folder = revision_directory(f.data_dir(), profile.id, revision_id);
  // Both configs are complete, so what makes the revision absent in the checks below is the lack
  // of validation.json alone.
  EXPECT_EQ(read_bytes(folder / kSourceConfigFile), "s");
  EXPECT_EQ(read_bytes(folder / kEffectiveConfigFile), "e");

  const auto not_found =
      AppError::not_found("revision " + revision_id.to_string() + " for profile " + profile.id.to_string());
  EXPECT_TRUE(f.store.list_config_revisions(f.data_dir(), profile.id)->empty());
  EXPECT_EQ(f.store.load_config_revision(f.data_dir(), profile.id, revision_id).error(), not_found);
  // An id with no folder at all must give the same kind of message as the half-written revision.
  const auto other = Uuid::generate_v4();
  EXPECT_EQ(f.store.read_revision_file(f.data_dir(), profile.id, other, RevisionFile::Source).error(),
            AppError::not_found("revision " + other.to_string() + " for profile " + profile.id.to_string()));
}

TEST(ProfileStoreTest, RevisionsWithoutTheirFolderListEmptyAndListNewestFirst) {
  ProfileFixture f;
  const auto profile = *f.store.create_profile_record(f.data_dir(), "p", inline_source());
  // std::filesystem::remove deletes a directory only when it is empty, which holds here as no
  // revision has been made yet.
  std::filesystem::remove(profile_directory(f.data_dir(), profile.id) / kRevisionsFolder);
  ASSERT_TRUE(f.store.list_config_revisions(f.data_dir(), profile.id));
  EXPECT_TRUE(f.store.list_config_revisions(f.data_dir(), profile.id)->empty());

  // The revisions folder is still gone at this point, so the first creation has to bring it back.
  std::vector<Uuid> created;
  for (int i = 0; i < 3; ++i) {
    created.push_back(f.store.create_config_revision(f.data_dir(), profile.id, "s", "e", std::nullopt, {},
                                                     OpenAiPolicy{})->id);
    // Gives each revision its own time. With equal times the newest-first order would rest on how
    // ties are broken.
    f.clock.advance(std::chrono::seconds(1));
  }
  const auto listed = *f.store.list_config_revisions(f.data_dir(), profile.id);
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].id, created[2]);
  EXPECT_EQ(listed[1].id, created[1]);
  EXPECT_EQ(listed[2].id, created[0]);
}

TEST(ProfileStoreTest, ListingIsNewestFirstStableAndSkipsWhatIsNoProfileFolder) {
  ProfileFixture f;
  std::vector<ProfileRecord> same_time;
  // The clock does not move in this loop, so the four records tie on updated_at.
  for (int i = 0; i < 4; ++i) {
    same_time.push_back(*f.store.create_profile_record(f.data_dir(), "same " + std::to_string(i), inline_source()));
  }
  f.clock.advance(std::chrono::minutes(1));
  const auto newest = *f.store.create_profile_record(f.data_dir(), "newest", inline_source());

  const auto profiles = f.data_dir() / kProfilesFolder;
  std::filesystem::create_directories(profiles / Uuid::generate_v4().to_string());  // no metadata.json
  write_bytes(profiles / "stray-file", "x");
  // A link to a real profile folder elsewhere must not add that profile a second time.
  std::filesystem::create_directory_symlink(profile_directory(f.data_dir(), newest.id),
                                            profiles / Uuid::generate_v4().to_string());

  // Records with one updatedAt keep the order the folder listing gives them.
  platform::LinuxFileSystem real;
  platform::ScopedFd folder(real, *real.open_directory(profiles));
  // The newest record leads because it was made a minute later; the four tied ones follow in the
  // order found below.
  std::vector<Uuid> expected = {newest.id};
  // The ids are random and a directory need not list entries in creation order, so the order of
  // the ties is read from the real file system instead of assumed.
  const auto names = real.list_directory(folder.get());
  ASSERT_TRUE(names);
  // The names also include the folder without metadata, the stray file, the link and the newest
  // profile. None matches a tied record, so they add nothing to expected.
  for (const auto& name : *names) {
    for (const auto& record : same_time) {
      if (record.id.to_string() == name) expected.push_back(record.id);
    }
  }

  const auto listed = f.store.list_profile_records(f.data_dir());
  ASSERT_TRUE(listed) << listed.error().text;
  std::vector<Uuid> ids;
  for (const auto& record : *listed) ids.push_back(record.id);
  // Comparing the whole list of five ids checks the order and also that no stray entry or
  // duplicate got in.
  EXPECT_EQ(ids, expected);

  // A later update moves a record to the front.
  f.clock.advance(std::chrono::minutes(1));
  // This record was third of the tied four. Its new time is two minutes after its creation and one
  // minute after the newest record, so it has to pass both groups.
  auto touched = same_time[2];
  touched.updated_at = Timestamp::from_sys_time(f.clock.now());
  ASSERT_TRUE(f.store.store_profile_record(f.data_dir(), touched));
  EXPECT_EQ(f.store.list_profile_records(f.data_dir())->front().id, touched.id);
}

TEST(ProfileStoreTest, OneBrokenRecordIsLeftOutAndStillCountsAsPresent) {
  ProfileFixture f;
  const auto record = *f.store.create_profile_record(f.data_dir(), "p", inline_source());
  const auto other = *f.store.create_profile_record(f.data_dir(), "q", inline_source());
  // Valid JSON, but an array and not a record, so it parses and still cannot be loaded as a
  // profile.
  write_bytes(profile_directory(f.data_dir(), record.id) / kProfileMetadataFile, "[]");
  const auto listed = f.store.list_profile_records(f.data_dir());
  ASSERT_TRUE(listed) << listed.error().text;
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().id, other.id);
  // Presence does not depend on a readable record, so a damaged profile is still told apart from
  // an unknown id.
  EXPECT_TRUE(f.store.check_profile_present(f.data_dir(), record.id));
  EXPECT_EQ(f.store.check_profile_present(f.data_dir(), Uuid::generate_v4()).error().kind, AppError::Kind::NotFound);
}

TEST(ProfileStoreTest, ActiveConfigIsAbsentUntilWrittenAndRemovalOfAbsentFileSucceeds) {
  ProfileFixture f;
  // An absent file is a successful read without a value, not an error.
  EXPECT_EQ(*f.store.read_active_config(f.data_dir()), std::nullopt);
  EXPECT_TRUE(f.store.store_active_config(f.data_dir(), std::nullopt));
  ASSERT_TRUE(f.store.store_active_config(f.data_dir(), "mode: rule\n"));
  EXPECT_EQ(*f.store.read_active_config(f.data_dir()), "mode: rule\n");
  // Storing no value means removing the file. The same call passed above when there was nothing to
  // remove.
  ASSERT_TRUE(f.store.store_active_config(f.data_dir(), std::nullopt));
  EXPECT_FALSE(std::filesystem::exists(f.active_path()));

  // The bytes 0xff and 0xfe cannot occur in UTF-8, so the read must fail and not hand them back as
  // text.
  write_bytes(f.active_path(), "\xff\xfe");
  EXPECT_EQ(f.store.read_active_config(f.data_dir()).error().kind, AppError::Kind::Io);
}

// A profile with two revisions, the first active in all three places.
struct ActivatedProfile {
  // The record as activation of the first revision returned it. Later activations do not change
  // this copy, so tests can compare against it.
  ProfileRecord record;
  Uuid first;
  Uuid second;
};

// Leaves the first revision active in the record, active.yaml and state.json, with the second
// ready to be activated. The tests rely on the two having different effective texts, since that is
// how they tell whose config is in active.yaml.
ActivatedProfile activated_profile(ProfileFixture& f) {
  const auto record = *f.store.create_profile_record(f.data_dir(), "p", inline_source());
  const auto first = f.store.create_config_revision(f.data_dir(), record.id, "s1", "effective one\n", std::nullopt,
                                                    {}, OpenAiPolicy{})->id;
  OpenAiPolicy policy;
  // Gives the second revision a policy of its own, so a test can check that activation copies the
  // policy from the revision into the record.
  policy.enabled = true;
  const auto second = f.store.create_config_revision(f.data_dir(), record.id, "s2", "effective two\n",
                                                     std::nullopt, {}, policy)->id;
  // Seeds the state file before activation. Without it the writer would start from an empty object
  // and the file would lack desiredRunning.
  f.write_state(std::nullopt, false);
  const auto active =
      *f.store.activate_config_revision(f.data_dir(), record.id, first, true, std::nullopt, f.state_writer());
  // The next activation then falls five seconds after this one, so a changed updated_at can be
  // told from a kept one.
  f.clock.advance(std::chrono::seconds(5));
  return {active, first, second};
}

TEST(ProfileStoreTest, ActivationWritesRecordActiveConfigAndStateAndShiftsLastKnownGood) {
  ProfileFixture f;
  const auto p = activated_profile(f);
  EXPECT_EQ(p.record.active_revision_id, p.first);
  // Nothing was active before the first activation, so there is no earlier revision to remember.
  EXPECT_EQ(p.record.last_known_good_revision_id, std::nullopt);

  const auto record =
      f.store.activate_config_revision(f.data_dir(), p.record.id, p.second, true, std::nullopt, f.state_writer());
  ASSERT_TRUE(record) << record.error().text;
  EXPECT_EQ(record->active_revision_id, p.second);
  // The revision that was active until now becomes the last known good one.
  EXPECT_EQ(record->last_known_good_revision_id, p.first);
  EXPECT_EQ(record->updated_at, Timestamp::from_sys_time(f.clock.now()));
  EXPECT_EQ(record->openai_policy, f.store.load_config_revision(f.data_dir(), p.record.id, p.second)->openai_policy);
  EXPECT_EQ(*f.store.load_profile_record(f.data_dir(), p.record.id), *record);
  // No config text was passed, so active.yaml gets the effective config of the revision itself.
  EXPECT_EQ(read_bytes(f.active_path()), "effective two\n");
  EXPECT_EQ(f.state_on_disk()["activeProfileId"], p.record.id.to_string());
  EXPECT_EQ(f.state_on_disk()["activeRevisionId"], p.second.to_string());
}

TEST(ProfileStoreTest, ActivatingTheActiveRevisionKeepsItsTimeButStillWritesEverything) {
  ProfileFixture f;
  const auto p = activated_profile(f);
  // With the file gone, its return proves a write even though the active revision stays the same.
  std::filesystem::remove(f.active_path());
  // Text passed by the caller takes the place of the revision's own effective config, which would
  // be "effective one".
  const auto record = f.store.activate_config_revision(f.data_dir(), p.record.id, p.first, true, "given bytes",
                                                       f.state_writer());
  ASSERT_TRUE(record) << record.error().text;
  // The clock is five seconds past the first activation, so an equal time means it was kept on
  // purpose.
  EXPECT_EQ(record->updated_at, p.record.updated_at);
  // Shifting here would make the active revision its own last known good one.
  EXPECT_EQ(record->last_known_good_revision_id, std::nullopt);
  EXPECT_EQ(read_bytes(f.active_path()), "given bytes");
}

TEST(ProfileStoreTest, ActivationWithoutTheFlagTouchesNeitherActiveConfigNorState) {
  ProfileFixture f;
  const auto p = activated_profile(f);
  const auto state_before = read_bytes(f.state_path());
  bool called = false;
  // The writer reports success and only notes that it ran, so a wrong call shows in the flag and
  // not as a failed activation.
  const auto record = f.store.activate_config_revision(
      f.data_dir(), p.record.id, p.second, false, std::nullopt,
      [&](const std::filesystem::path&, const Uuid&, const Uuid&) -> Result<void> {
        called = true;
        return {};
      });
  ASSERT_TRUE(record);
  // The record moves to the second revision even without the flag, while active.yaml and
  // state.json stay with the first.
  EXPECT_EQ(record->active_revision_id, p.second);
  EXPECT_FALSE(called);
  EXPECT_EQ(read_bytes(f.active_path()), "effective one\n");
  EXPECT_EQ(read_bytes(f.state_path()), state_before);
}

// files_written counts from the front of the writing order: 2 means the record and active.yaml are
// new and state.json is old.
struct ActivationFault {
  const char* name;
  FsStep step;
  std::string path_suffix;
  int files_written;  // how many of record, active.yaml, state.json hold the new content afterwards
};

// A failed step leaves its own file and every later one byte for byte as they were; earlier steps
// stay written (the caller that needs all or nothing restores them).
TEST(ProfileStoreTest, FailureAtEachActivationStepLeavesThatFileAndLaterOnesUntouched) {
  // The first three faults hit reads that come before any write, so they give 0. A rename puts the
  // finished temporary file in place, so when it fails the target keeps its old bytes. The state
  // is read by the writer after the record and active.yaml are in place, which is why even that
  // read gives 2.
  const std::vector<ActivationFault> faults = {
      {"effective read", FsStep::ReadFile, "effective.yaml", 0},
      {"revision read", FsStep::ReadFile, "validation.json", 0},
      {"record read", FsStep::ReadFile, "metadata.json", 0},
      {"record write", FsStep::Rename, "metadata.json", 0},
      {"active config write", FsStep::Rename, "active.yaml", 1},
      {"active config sync", FsStep::Sync, ".tmp", 1},
      {"state read", FsStep::ReadFile, "state.json", 2},
      {"state write", FsStep::Rename, "state.json", 2},
  };
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.name);
    // A new fixture for each case keeps a fault from carrying over into the next one.
    ProfileFixture f;
    const auto p = activated_profile(f);
    const auto metadata = profile_directory(f.data_dir(), p.record.id) / kProfileMetadataFile;
    // Has to follow the order in which activation writes the files, because the loop below
    // compares the index with files_written.
    const std::vector<std::filesystem::path> files = {metadata, f.active_path(), f.state_path()};
    std::vector<std::string> before;
    for (const auto& file : files) before.push_back(read_bytes(file));

    // Syncs of earlier temporary files pass; the fault claims the one of active.yaml.
    const int skip = fault.step == FsStep::Sync ? 1 : 0;
    // Added after activated_profile, whose own activation would otherwise run into the fault.
    f.fs.add_fault({.step = fault.step, .path_suffix = fault.path_suffix, .skip = skip});
    const auto record =
        f.store.activate_config_revision(f.data_dir(), p.record.id, p.second, true, std::nullopt, f.state_writer());
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error().kind, AppError::Kind::Io);
    for (std::size_t i = 0; i < files.size(); ++i) {
      // With files_written at 1, index 0 must differ from before and indexes 1 and 2 must match
      // it.
      if (static_cast<int>(i) < fault.files_written) {
        EXPECT_NE(read_bytes(files[i]), before[i]) << files[i];
      } else {
        EXPECT_EQ(read_bytes(files[i]), before[i]) << files[i];
      }
    }
  }
}

}  // namespace
}  // namespace brimvale::storage
