/*
 * Runs profile deletion on a real directory tree and compares what is left on disk. Each test
 * builds a Scene, may add file system faults or write a deletion journal by hand, and then
 * deletes, recovers or removes the folder directly. A deletion journals its intent, detaches the
 * profile from state, active config, settings and its folder, and then purges the staged folder
 * and the journal. A failed detach is rolled back; if the journal cannot be removed it stays, and
 * recovery finishes the deletion from it. These operations share one lock and refuse to work once
 * it is damaged.
 */
#include "storage/profile_deletion.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "profile_fixture.h"

namespace brimvale::storage {
namespace {

using test::FsStep;
using test::ProfileFixture;
using test::read_bytes;
using test::write_bytes;

// Fault suffixes name the profile's folder by this word, replaced with its id once it exists.
constexpr std::string_view kProfileFolderWord = "{profile}";

// The suffix becomes the deleted-profile prefix followed by the id, so the fault matches the name
// the folder is renamed to when it is staged, not its normal name. Other suffixes pass through
// unchanged, which lets a fault table hold the placeholder before any id exists.
test::Fault for_profile(test::Fault fault, const Uuid& id) {
  if (fault.path_suffix == kProfileFolderWord) fault.path_suffix = std::string(kDeletedProfilePrefix) + id.to_string();
  return fault;
}

// A profile with one revision, active in every place, the core stopped, and the manual outbound
// choice pointing at it.
struct Scene {
  // Members are initialized in declaration order, and deletions is built from f and lock, so both
  // must stay above it.
  ProfileFixture f;
  ProfileRecordsLock lock;
  ProfileRecord profile;
  ProfileDeletions deletions{f.store, f.documents(), lock};

  // With active = false the profile is still activated first, and only then is the state pointed
  // at a random other id marked as running. The active config file therefore keeps the text
  // "effective\n", which lets a test see whether deletion touched it.
  explicit Scene(bool active = true) {
    profile = *f.store.create_profile_record(f.data_dir(), "p", ProfileSource{ProfileSource::Inline{"x"}});
    const auto revision = f.store.create_config_revision(f.data_dir(), profile.id, "s", "effective\n",
                                                         std::nullopt, {}, OpenAiPolicy{})->id;
    f.write_state(std::nullopt, false);
    f.write_manual_outbound(profile.id);
    profile = *f.store.activate_config_revision(f.data_dir(), profile.id, revision, true, std::nullopt,
                                                f.state_writer());
    if (!active) f.write_state(Uuid::generate_v4(), true);
  }

  [[nodiscard]] std::filesystem::path folder() const { return profile_directory(f.data_dir(), profile.id); }
  [[nodiscard]] std::filesystem::path staged() const { return deleted_profile_directory(f.data_dir(), profile.id); }
  [[nodiscard]] std::filesystem::path journal() const { return profile_deletion_journal_path(f.data_dir()); }

  // The profile is gone from every place and nothing of the deletion is left.
  void expect_fully_deleted() const {
    // symlink_status looks at the entry itself, so a dangling link left at this path would still
    // count as existing; a plain exists(path) would follow it and miss it.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(folder())));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(staged())));
    EXPECT_FALSE(std::filesystem::exists(journal()));
    EXPECT_EQ(f.store.load_profile_record(f.data_dir(), profile.id).error().kind, AppError::Kind::NotFound);
    // Empty is the right expectation only because a scene creates a single profile.
    EXPECT_TRUE(f.store.list_profile_records(f.data_dir())->empty());
    // This holds only if the manual outbound choice pointed at the deleted profile, so a test that
    // aims it elsewhere cannot use this helper.
    EXPECT_TRUE(f.settings_on_disk()["manualOutbound"].is_null());
  }
};

TEST(ProfileDeletionTest, DeletingTheStoppedActiveProfileClearsEveryReference) {
  Scene s;
  const auto deleted = s.deletions.run_profile_deletion(s.f.data_dir(), s.profile.id);
  ASSERT_TRUE(deleted) << deleted.error().text;
  s.expect_fully_deleted();
  // The state file survives with its ids set to null and the running wish off, while the active
  // config file is removed altogether.
  const auto state = s.f.state_on_disk();
  EXPECT_TRUE(state["activeProfileId"].is_null());
  EXPECT_TRUE(state["activeRevisionId"].is_null());
  EXPECT_EQ(state["desiredRunning"], false);
  EXPECT_FALSE(std::filesystem::exists(s.f.active_path()));
}

TEST(ProfileDeletionTest, JournalRecordsWhetherTheProfileWasActive) {
  for (const bool active : {true, false}) {
    Scene s(active);
    // The journal is the only write allowed to finish: the first detaching write fails.
    s.f.fs.add_fault({.step = FsStep::Rename, .path_suffix = "settings.json", .times = -1});
    // Which of the two rename faults stops the run depends on active: with another profile active
    // the state file is left unchanged, so the settings write has to be the one that fails.
    s.f.fs.add_fault({.step = FsStep::Rename, .path_suffix = "state.json", .times = -1});
    // Rollback ends by removing the journal, so that removal must fail too or there would be no
    // file left to read.
    s.f.fs.add_fault({.step = FsStep::RemoveFile, .path_suffix = "profile-deletion.json", .times = -1});
    ASSERT_FALSE(s.deletions.run_profile_deletion(s.f.data_dir(), s.profile.id));
    // The comparison pins the exact text: two-space indent, profile_id before was_active, and no
    // newline at the end.
    EXPECT_EQ(read_bytes(s.journal()), "{\n  \"profile_id\": \"" + s.profile.id.to_string() +
                                           "\",\n  \"was_active\": " + (active ? "true" : "false") + "\n}");
  }
}

TEST(ProfileDeletionTest, AnotherActiveProfileKeepsStateAndActiveConfig) {
  Scene s(false);
  // This state names another profile with the core marked as running, so the test also shows that
  // a running core only blocks deletion of the profile it is running.
  const auto state = read_bytes(s.f.state_path());
  ASSERT_TRUE(s.deletions.run_profile_deletion(s.f.data_dir(), s.profile.id));
  s.expect_fully_deleted();
  EXPECT_EQ(read_bytes(s.f.state_path()), state);
  EXPECT_EQ(read_bytes(s.f.active_path()), "effective\n");
}

TEST(ProfileDeletionTest, ManualOutboundOfAnotherProfileStays) {
  Scene s;
  const auto other = Uuid::generate_v4();
  // Overwrites the choice made by the scene. Deletion clears manualOutbound only when its
  // profileId is the deleted profile.
  s.f.write_manual_outbound(other);
  ASSERT_TRUE(s.deletions.run_profile_deletion(s.f.data_dir(), s.profile.id));
  EXPECT_EQ(s.f.settings_on_disk()["manualOutbound"]["profileId"], other.to_string());
}

TEST(ProfileDeletionTest, RefusalsChangeNothing) {
  struct Refusal {
    const char* name;
    std::function<void(Scene&)> arrange;
    AppError error;
  };
  const Uuid missing = Uuid::generate_v4();
  // Each entry brings a fresh scene into a condition that must stop the deletion before it
  // detaches anything. The leftover journal names a random other profile: any pending deletion
  // blocks a new one, not just one for the same id.
  const std::vector<Refusal> refusals = {
      {"running", [](Scene& s) { s.f.write_state(s.profile.id, true); },
       AppError::conflict("请先停止当前代理，再删除正在使用的配置。")},
      {"leftover journal",
       [](Scene& s) { write_bytes(s.journal(), R"({"profile_id": ")" + Uuid::generate_v4().to_string() +
                                                 R"(", "was_active": false})"); },
       AppError::conflict("上次删除尚未清理完成，请重启应用后重试。")},
      {"damaged lock", [](Scene& s) { s.lock.damage_for_test(); }, AppError::io("订阅记录锁已损坏")},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    Scene s;
    refusal.arrange(s);
    // The snapshots are taken after arrange, because arrange may itself rewrite the state file;
    // only changes made by the deletion should count.
    const auto state = read_bytes(s.f.state_path());
    const auto settings = read_bytes(s.f.settings_path());
    const auto metadata = read_bytes(s.folder() / kProfileMetadataFile);
    const auto deleted = s.deletions.run_profile_deletion(s.f.data_dir(), s.profile.id);
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error(), refusal.error);
    EXPECT_EQ(read_bytes(s.f.state_path()), state);
    EXPECT_EQ(read_bytes(s.f.settings_path()), settings);
    EXPECT_EQ(read_bytes(s.folder() / kProfileMetadataFile), metadata);
    EXPECT_EQ(read_bytes(s.f.active_path()), "effective\n");
  }
  // The loop deletes the scene's own profile, so an unknown id needs a separate check.
  Scene s;
  EXPECT_EQ(s.deletions.run_profile_deletion(s.f.data_dir(), missing).error(),
            AppError::not_found("profile " + missing.to_string()));
}

TEST(ProfileDeletionTest, FailedDetachIsRolledBackByteForByte) {
  // One fault for each place the profile is detached from. Whatever was already detached when the
  // fault hits has to be put back.
  const std::vector<std::pair<FsStep, std::string>> faults = {
      {FsStep::Rename, "state.json"},
      {FsStep::RemoveFile, "active.yaml"},
      {FsStep::Rename, "settings.json"},
      {FsStep::Rename, std::string(kProfileFolderWord)},
  };
  for (const auto& [step, suffix] : faults) {
    SCOPED_TRACE(suffix);
    Scene s;
    const auto state = read_bytes(s.f.state_path());
    const auto settings = read_bytes(s.f.settings_path());
    const auto metadata = read_bytes(s.folder() / kProfileMetadataFile);
    // times keeps its default here, unlike the -1 of the crash cases, and journal removal is not
    // faulted, so the rollback can complete.
    s.f.fs.add_fault(for_profile({.step = step, .path_suffix = suffix}, s.profile.id));
    const auto deleted = s.deletions.run_profile_deletion(s.f.data_dir(), s.profile.id);
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().kind, AppError::Kind::Io);
    // That text is reserved for a deletion whose journal stays behind. After a complete rollback
    // the caller must see the original failure instead, since no restart is needed.
    EXPECT_NE(deleted.error().text, "删除尚未完成，记录已保留；请重启应用完成恢复后重试。");
    EXPECT_EQ(read_bytes(s.f.state_path()), state);
    EXPECT_EQ(read_bytes(s.f.settings_path()), settings);
    EXPECT_EQ(read_bytes(s.folder() / kProfileMetadataFile), metadata);
    EXPECT_EQ(read_bytes(s.f.active_path()), "effective\n");
    EXPECT_FALSE(std::filesystem::exists(s.journal()));
    EXPECT_FALSE(std::filesystem::exists(s.staged()));
  }
}

// Each fault stands for a crash at that step: it keeps failing until the process "restarts", and it
// leaves the journal behind. Recovery after the restart always ends with the profile gone.
TEST(ProfileDeletionTest, CrashAtAnyStepIsFinishedByRecovery) {
  struct Crash {
    const char* name;
    std::vector<test::Fault> faults;
    std::string error;  // the text the interrupted deletion reports; empty: only its kind is checked
  };
  // Without this fault the rollback would succeed and remove the journal, and the case would be an
  // ordinary failed deletion instead of a crash.
  const test::Fault keep_journal{.step = FsStep::RemoveFile, .path_suffix = "profile-deletion.json", .times = -1};
  // The first four cases fail while detaching and need keep_journal to block the rollback's
  // cleanup. The last three fail during the purge, after the profile is detached; there the
  // journal stays because the deletion is unfinished. An empty error text marks these purge cases,
  // and the listing check below relies on that.
  const std::vector<Crash> crashes = {
      {"clearing state", {{.step = FsStep::Rename, .path_suffix = "state.json", .times = -1}, keep_journal},
       "删除尚未完成，记录已保留；请重启应用完成恢复后重试。"},
      {"removing active config", {{.step = FsStep::RemoveFile, .path_suffix = "active.yaml", .times = -1}, keep_journal},
       "删除尚未完成，记录已保留；请重启应用完成恢复后重试。"},
      {"clearing settings", {{.step = FsStep::Rename, .path_suffix = "settings.json", .times = -1}, keep_journal},
       "删除尚未完成，记录已保留；请重启应用完成恢复后重试。"},
      {"staging the folder", {{.step = FsStep::Rename, .path_suffix = std::string(kProfileFolderWord), .times = -1}, keep_journal},
       "删除尚未完成，记录已保留；请重启应用完成恢复后重试。"},
      {"removing a staged file", {{.step = FsStep::RemoveFileAt, .path_suffix = "source.yaml", .times = -1}}, ""},
      {"removing the staging folder", {{.step = FsStep::RemoveDirectoryAt, .path_suffix = "revisions", .times = -1}},
       ""},
      {"removing the journal", {keep_journal}, ""},
  };
  for (const auto& crash : crashes) {
    SCOPED_TRACE(crash.name);
    Scene s;
    for (const auto& fault : crash.faults) s.f.fs.add_fault(for_profile(fault, s.profile.id));
    const auto deleted = s.deletions.run_profile_deletion(s.f.data_dir(), s.profile.id);
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().kind, AppError::Kind::Io);
    if (!crash.error.empty()) {
      EXPECT_EQ(deleted.error().text, crash.error);
    }
    ASSERT_TRUE(std::filesystem::exists(s.journal()));
    // A failed purge leaves the profile detached: no listing shows it any more.
    if (crash.error.empty()) {
      EXPECT_TRUE(s.f.store.list_profile_records(s.f.data_dir())->empty());
    }

    s.f.fs.clear_faults();  // the restart: the faulty disk works again
    // Recovery is given only the data directory; the profile to finish comes from the journal.
    const auto recovered = s.deletions.recover_pending_profile_deletion(s.f.data_dir());
    ASSERT_TRUE(recovered) << recovered.error().text;
    s.expect_fully_deleted();
    EXPECT_TRUE(s.f.state_on_disk()["activeProfileId"].is_null());
    EXPECT_FALSE(std::filesystem::exists(s.f.active_path()));
  }
}

TEST(ProfileDeletionTest, JournalWrittenBeforeAnyDetachIsFinishedByRecovery) {
  Scene s;
  // Writes the journal directly while the profile is still intact everywhere, which is the disk as
  // a crash right after journaling would leave it.
  ASSERT_TRUE(serialize_profile_deletion_pretty(s.f.fs, s.journal(), {.profile_id = s.profile.id, .was_active = true}));
  ASSERT_TRUE(s.deletions.recover_pending_profile_deletion(s.f.data_dir()));
  s.expect_fully_deleted();
  EXPECT_FALSE(std::filesystem::exists(s.f.active_path()));
  // With nothing pending, recovery does nothing.
  EXPECT_TRUE(s.deletions.recover_pending_profile_deletion(s.f.data_dir()));
}

TEST(ProfileDeletionTest, RecoveryLeavesStateOfAnotherActiveProfile) {
  Scene s(false);
  const auto state = read_bytes(s.f.state_path());
  // The journal claims the profile was active although the state now names another one. Recovery
  // must go by the current state; trusting the flag alone would clear the other profile's state
  // and active config.
  ASSERT_TRUE(serialize_profile_deletion_pretty(s.f.fs, s.journal(), {.profile_id = s.profile.id, .was_active = true}));
  ASSERT_TRUE(s.deletions.recover_pending_profile_deletion(s.f.data_dir()));
  s.expect_fully_deleted();
  EXPECT_EQ(read_bytes(s.f.state_path()), state);
  EXPECT_EQ(read_bytes(s.f.active_path()), "effective\n");
}

TEST(ProfileDeletionTest, JournalWithoutWasActiveFailsRecoveryWithTheReadersText) {
  Scene s;
  // Valid JSON with a usable id but no was_active. Recovery must not fall back to a default for
  // the flag, and it has to fail before touching the profile folder.
  write_bytes(s.journal(), R"({"profile_id": ")" + s.profile.id.to_string() + R"("})");
  const auto recovered = s.deletions.recover_pending_profile_deletion(s.f.data_dir());
  ASSERT_FALSE(recovered);
  EXPECT_EQ(recovered.error().kind, AppError::Kind::Io);
  EXPECT_NE(recovered.error().text.find("was_active"), std::string::npos) << recovered.error().text;
  EXPECT_TRUE(std::filesystem::exists(s.folder() / kProfileMetadataFile));
}

TEST(ProfileDeletionTest, RemovalNeverFollowsALinkOutOfTheProfile) {
  for (const bool journaled : {true, false}) {
    SCOPED_TRACE(journaled ? "deletion" : "direct removal");
    // The profile must not be the active one, because direct removal refuses that.
    Scene s(false);
    const auto outside = s.f.scratch / "outside";
    std::filesystem::create_directories(outside / "inner");
    write_bytes(outside / "keep.txt", "keep");
    write_bytes(outside / "inner" / "keep.txt", "keep");
    // One link sits at the top of the profile folder and points to a directory, the other lies
    // deeper and points to a file. A removal that descended through the first would delete both
    // keep.txt files.
    std::filesystem::create_directory_symlink(outside, s.folder() / "linked-folder");
    std::filesystem::create_symlink(outside / "keep.txt", s.folder() / kRevisionsFolder / "linked-file");

    const auto removed = journaled ? s.deletions.run_profile_deletion(s.f.data_dir(), s.profile.id)
                                   : s.deletions.remove_profile_directory(s.f.data_dir(), s.profile.id);
    ASSERT_TRUE(removed) << removed.error().text;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(s.folder())));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(s.staged())));
    EXPECT_EQ(read_bytes(outside / "keep.txt"), "keep");
    EXPECT_EQ(read_bytes(outside / "inner" / "keep.txt"), "keep");
  }
}

TEST(ProfileDeletionTest, DirectRemovalRefusesTheActiveAndMissingProfiles) {
  Scene s;
  // Direct removal refuses an active profile even with the core stopped, whereas
  // run_profile_deletion accepts it and clears the references.
  EXPECT_EQ(s.deletions.remove_profile_directory(s.f.data_dir(), s.profile.id).error(),
            AppError::conflict("正在使用的配置不能删除"));
  EXPECT_TRUE(std::filesystem::exists(s.folder() / kProfileMetadataFile));
  const auto missing = Uuid::generate_v4();
  EXPECT_EQ(s.deletions.remove_profile_directory(s.f.data_dir(), missing).error(),
            AppError::not_found("profile " + missing.to_string()));
}

TEST(ProfileDeletionTest, HolderThatUnwindsDamagesTheLockForEveryLaterTaker) {
  Scene s;
  // Only this copy of the callbacks throws; s.deletions keeps working ones. The two objects share
  // s.lock, so later errors can come only from the damage done to the lock.
  auto documents = s.f.documents();
  documents.take_copies = [](const std::filesystem::path&) -> Result<ProfileReferenceDocuments::Copies> {
    throw std::runtime_error("internal fault");
  };
  const ProfileDeletions faulty(s.f.store, documents, s.lock);
  EXPECT_THROW((void)faulty.run_profile_deletion(s.f.data_dir(), s.profile.id), std::runtime_error);

  const auto damaged = AppError::io("订阅记录锁已损坏");
  // Gives recovery a pending deletion to act on, since without a journal it succeeds with nothing
  // to do.
  ASSERT_TRUE(serialize_profile_deletion_pretty(s.f.fs, s.journal(), {.profile_id = s.profile.id, .was_active = true}));
  EXPECT_EQ(s.deletions.run_profile_deletion(s.f.data_dir(), s.profile.id).error(), damaged);
  EXPECT_EQ(s.deletions.recover_pending_profile_deletion(s.f.data_dir()).error(), damaged);
  EXPECT_EQ(s.deletions.remove_profile_directory(s.f.data_dir(), s.profile.id).error(), damaged);
  // The folder and the journal are both still there, so none of the three refused calls did part
  // of its work first.
  EXPECT_TRUE(std::filesystem::exists(s.folder() / kProfileMetadataFile));
  EXPECT_TRUE(std::filesystem::exists(s.journal()));
}

}  // namespace
}  // namespace brimvale::storage
