/*
 * Checks, on real folders in a scratch area, how the application's data folder is laid out,
 * tightened, swept of leftovers and located. The layout tests run ensure_data_layout and read back
 * modes, entry names and the .permissions-v1 marker, whose presence decides whether the tree is
 * walked again. The sweep tests plant the leftovers of interrupted writes and compare the report
 * of remove_stale_temporary_files with what is then on disk. LinuxFileSystem serves where the
 * result on disk is enough, while FaultyFileSystem makes a chosen step fail or counts the steps
 * taken. The location tests change the process environment and rely on ScopedVariable to restore
 * it.
 */
#include "storage/data_folder.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux_user_folders.h"
#include "storage/data_tree_walk.h"
#include "support/faulty_file_system.h"
#include "support/manual_clock.h"
#include "support/scratch_folder.h"

namespace brimvale::storage {
namespace {

using test::FaultyFileSystem;
using test::FsStep;
using test::mode_of;
using test::read_bytes;
using test::write_bytes;

// Sets or clears an environment variable for one test and puts the old value back afterwards.
class ScopedVariable {
 public:
  // Keeps the name as a bare pointer, so the string must outlive the object; the callers here pass
  // literals.
  ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied into a string before apply runs, because the pointer from getenv may
    // no longer be valid after setenv or unsetenv.
    if (const char* old = std::getenv(name)) old_ = old;
    apply(value);
  }
  ~ScopedVariable() { apply(old_); }
  // A copy would restore the variable a second time, possibly over a value set in between.
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  void apply(const std::optional<std::string>& value) {
    // An empty optional removes the variable, while an empty string sets it to nothing. The XDG
    // cases below need both states, and the destructor needs the first to restore a variable that
    // was not set before.
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

TEST(DataFolder, FirstLayoutCreatesTheFoldersAndTheMarker) {
  test::ScratchFolder scratch;
  const auto folder = scratch / "home" / "app";
  platform::LinuxFileSystem fs;

  const auto resolved = ensure_data_layout(fs, folder);
  ASSERT_TRUE(resolved.has_value()) << resolved.error().text;
  EXPECT_EQ(*resolved, folder);
  // The whole set is compared, so a temporary file left behind by the marker write would fail here
  // as well as a missing folder.
  EXPECT_EQ(test::entry_names(folder),
            (std::set<std::string>{"profiles", "runtime", "logs", "diagnostics", ".permissions-v1"}));
  EXPECT_EQ(read_bytes(folder / ".permissions-v1"), "ok\n");
  EXPECT_EQ(mode_of(folder / ".permissions-v1"), 0600u);
  for (const auto* name : {"profiles", "runtime", "logs", "diagnostics"}) EXPECT_EQ(mode_of(folder / name), 0700u);
  EXPECT_EQ(mode_of(folder), 0700u);
  // The parent did not exist either, so the layout creates it on the way and gives it the same
  // private mode.
  EXPECT_EQ(mode_of(scratch / "home"), 0700u);
}

TEST(DataFolder, WalkRepairsModesInsideAndFollowsNoLink) {
  test::ScratchFolder scratch;
  const auto folder = scratch / "data";
  const auto outside = scratch / "outside";
  std::filesystem::create_directories(folder / "profiles" / "p1" / "revisions");
  std::filesystem::create_directories(outside / "nested");
  write_bytes(folder / "settings.json", "{}");
  write_bytes(folder / "profiles" / "p1" / "metadata.json", "{}");
  write_bytes(folder / "profiles" / "p1" / "revisions" / "loose.yaml", "a: 1");
  write_bytes(outside / "secret.txt", "x");
  write_bytes(outside / "nested" / "deep.txt", "y");
  // One link to a folder and one to a file, because a walk could go wrong in two ways: by
  // descending into the first or by changing the mode of the second's target.
  std::filesystem::create_directory_symlink(outside, folder / "profiles" / "linked-folder");
  std::filesystem::create_symlink(outside / "secret.txt", folder / "linked-file");
  // Modes are set explicitly, since those given at creation depend on the umask of the process
  // running the test.
  for (const auto& path : {folder, folder / "profiles", folder / "profiles" / "p1", outside, outside / "nested"}) {
    std::filesystem::permissions(path, std::filesystem::perms(0755));
  }
  // 0500 has no group or other bits to strip but lacks the owner's write bit. A pass that only
  // removed bits would leave it as it is, so the later 0700 shows that the exact mode is set. This
  // comes after loose.yaml is written, as an ordinary user could not create a file in the folder
  // afterwards.
  std::filesystem::permissions(folder / "profiles" / "p1" / "revisions", std::filesystem::perms(0500));
  for (const auto& path : {folder / "settings.json", folder / "profiles" / "p1" / "metadata.json",
                           outside / "secret.txt", outside / "nested" / "deep.txt"}) {
    std::filesystem::permissions(path, std::filesystem::perms(0644));
  }
  std::filesystem::permissions(folder / "profiles" / "p1" / "revisions" / "loose.yaml", std::filesystem::perms(0666));

  platform::LinuxFileSystem fs;
  ASSERT_TRUE(ensure_data_layout(fs, folder).has_value());

  // Folders at each depth end at 0700, whether they began too open (0755) or too narrow (0500).
  for (const auto& path : {folder, folder / "profiles", folder / "profiles" / "p1",
                           folder / "profiles" / "p1" / "revisions"}) {
    EXPECT_EQ(mode_of(path), 0700u) << path;
  }
  // Files lose the group and other bits and get no execute bit: 0644 and 0666 both become 0600.
  for (const auto& path : {folder / "settings.json", folder / "profiles" / "p1" / "metadata.json",
                           folder / "profiles" / "p1" / "revisions" / "loose.yaml"}) {
    EXPECT_EQ(mode_of(path), 0600u) << path;
  }
  EXPECT_TRUE(std::filesystem::is_symlink(folder / "profiles" / "linked-folder"));
  EXPECT_TRUE(std::filesystem::is_symlink(folder / "linked-file"));
  // The targets keep their loose modes, both the linked folder itself and what lies below it.
  EXPECT_EQ(mode_of(outside), 0755u);
  EXPECT_EQ(mode_of(outside / "nested"), 0755u);
  EXPECT_EQ(mode_of(outside / "secret.txt"), 0644u);
  EXPECT_EQ(mode_of(outside / "nested" / "deep.txt"), 0644u);
  EXPECT_EQ(read_bytes(folder / ".permissions-v1"), "ok\n");
}

// A hard link gives a file of someone else a name inside the data folder; its mode is the file's, not
// the name's, so the pass leaves it alone while it still tightens the application's own files.
TEST(DataFolder, WalkChangesNoFileThatHasASecondName) {
  test::ScratchFolder scratch;
  const auto folder = scratch / "data";
  const auto outside = scratch / "outside";
  std::filesystem::create_directories(folder / "profiles" / "p1");
  std::filesystem::create_directory(outside);
  write_bytes(outside / "shared.txt", "someone else's");
  write_bytes(outside / "settings.json", "{}");
  write_bytes(folder / "profiles" / "p1" / "metadata.json", "{}");
  // Both names of a hard link lead to one inode with one mode, so a change made through the name
  // inside the data folder would show at the outside path checked below.
  std::filesystem::create_hard_link(outside / "shared.txt", folder / "profiles" / "p1" / "shared.txt");
  // The second link carries the name of one of the application's own documents, so a matching name
  // must not be enough to have the mode changed.
  std::filesystem::create_hard_link(outside / "settings.json", folder / "settings.json");
  for (const auto& path : {outside / "shared.txt", outside / "settings.json", folder / "profiles" / "p1" / "metadata.json"}) {
    std::filesystem::permissions(path, std::filesystem::perms(0644));
  }

  platform::LinuxFileSystem fs;
  ASSERT_TRUE(ensure_data_layout(fs, folder).has_value());
  EXPECT_EQ(mode_of(outside / "shared.txt"), 0644u);
  EXPECT_EQ(mode_of(outside / "settings.json"), 0644u);
  // The control: this file has a single name and is tightened in the same pass, so the unchanged
  // modes above do not come from a walk that did nothing.
  EXPECT_EQ(mode_of(folder / "profiles" / "p1" / "metadata.json"), 0600u);
}

// The data folder is a link to a folder of the user's: only what the application owns there changes.
TEST(DataFolder, ALinkedDataFolderKeepsTheModesOfTheUsersOwnEntries) {
  test::ScratchFolder scratch;
  const auto users = scratch / "documents";
  std::filesystem::create_directories(users / "photos");
  std::filesystem::create_directories(users / "profiles" / "p1");
  std::filesystem::create_directories(users / ".deleted-profile-p2");
  const std::string id = "0b6c4b1e-9a39-4c5e-8e43-2f1c9d7a0e55";
  // Near misses of the application's names: profiles.txt and logs.txt begin like layout folders,
  // settings.json.old begins like a document, and the .tmp entry has the writer's form but belongs
  // to readme.txt.
  const std::vector<std::string> users_files = {"readme.txt", "photos/holiday.jpg", "profiles.txt", ".readme.txt." + id + ".tmp",
                                                "settings.json.old", "logs.txt"};
  // Besides the documents, the application owns their temporary files and backups, and what lies
  // in profiles and in a .deleted-profile- folder.
  const std::vector<std::string> own_files = {"settings.json", "state.json", "app-log-v1.json", "profiles/p1/metadata.json",
                                              ".settings.json." + id + ".tmp", ".settings.json.backup",
                                              "proxy-programs.v1.backup.json", ".deleted-profile-p2/metadata.json"};
  for (const auto& name : users_files) write_bytes(users / name, "x");
  for (const auto& name : own_files) write_bytes(users / name, "x");
  for (const auto& name : users_files) std::filesystem::permissions(users / name, std::filesystem::perms(0644));
  for (const auto& name : own_files) std::filesystem::permissions(users / name, std::filesystem::perms(0644));
  // Joining the empty name yields the users folder itself, so the top folder is loosened with the
  // others.
  for (const auto& name : {"", "photos", "profiles", "profiles/p1", ".deleted-profile-p2"}) {
    std::filesystem::permissions(users / name, std::filesystem::perms(0755));
  }
  std::filesystem::create_directory_symlink(users, scratch / "data");

  platform::LinuxFileSystem fs;
  ASSERT_TRUE(ensure_data_layout(fs, scratch / "data").has_value());
  // A folder that is not the application's is neither changed nor entered, so photos stays 0755
  // and holiday.jpg inside it stays 0644.
  for (const auto& name : users_files) EXPECT_EQ(mode_of(users / name), 0644u) << name;
  EXPECT_EQ(mode_of(users / "photos"), 0755u);
  for (const auto& name : own_files) EXPECT_EQ(mode_of(users / name), 0600u) << name;
  // The link's target counts as the data folder, so it is tightened to 0700 even though it also
  // holds entries of the user's.
  for (const auto& name : {"", "profiles", "profiles/p1", ".deleted-profile-p2"}) {
    EXPECT_EQ(mode_of(users / name), 0700u) << name;
  }
}

TEST(DataFolder, WalkOfALinkChangesNothing) {
  test::ScratchFolder scratch;
  std::filesystem::create_directory(scratch / "real");
  std::filesystem::permissions(scratch / "real", std::filesystem::perms(0755));
  std::filesystem::create_directory_symlink(scratch / "real", scratch / "link");

  FaultyFileSystem fs;
  // The walk is called directly here, because ensure_data_layout resolves a linked folder to its
  // target first. Given the link itself, the walk reports success and does nothing.
  ASSERT_TRUE(walk_data_tree(fs, scratch / "link").has_value());
  EXPECT_EQ(mode_of(scratch / "real"), 0755u);
  // The unchanged mode alone could also mean that the folder was listed and left alone; the count
  // shows that it was not listed at all.
  EXPECT_EQ(fs.count(FsStep::ListDirectory), 0u);
}

TEST(DataFolder, WithTheMarkerPresentTheTreeIsNotVisitedAgain) {
  test::ScratchFolder scratch;
  const auto folder = scratch / "data";
  platform::LinuxFileSystem real;
  ASSERT_TRUE(ensure_data_layout(real, folder).has_value());
  // Written after the first layout with a loose mode, this file is the probe: it stays 0644 while
  // the marker stops the walk and becomes 0600 once a walk runs.
  write_bytes(folder / "settings.json", "{}");
  std::filesystem::permissions(folder / "settings.json", std::filesystem::perms(0644));

  // A second file system object, so that its counts start at zero and leave out the steps of the
  // first layout.
  FaultyFileSystem fs;
  ASSERT_TRUE(ensure_data_layout(fs, folder).has_value());
  EXPECT_EQ(fs.count(FsStep::ListDirectory), 0u);
  // No file is created either, so a marker that is already there is not written anew.
  EXPECT_EQ(fs.count(FsStep::CreateFile), 0u);
  EXPECT_EQ(mode_of(folder / "settings.json"), 0644u);

  // Deleting the marker brings the pass back.
  std::filesystem::remove(folder / ".permissions-v1");
  ASSERT_TRUE(ensure_data_layout(fs, folder).has_value());
  EXPECT_EQ(mode_of(folder / "settings.json"), 0600u);
  EXPECT_EQ(read_bytes(folder / ".permissions-v1"), "ok\n");
}

// One step that fails during the layout and the error text the caller must get. The default text
// is that of EIO; a case with another errno brings its own.
struct LayoutFault {
  std::string name;
  test::Fault fault;
  std::string error_text = "Input/output error (os error 5)";
};

TEST(DataFolder, AFailedWalkOrMarkerWriteLeavesNoMarkerAndTheNextCallRetries) {
  // The cases follow the order of the work: list, inspect, open and repair the tree, then write
  // the marker. The last two show that the marker is written to a .tmp file and renamed into
  // place, so a full disk cannot leave a half-written marker under the final name.
  const std::vector<LayoutFault> cases = {
      {"listing a folder", {FsStep::ListDirectory, EIO, "/profiles"}},
      {"reading an entry", {FsStep::LinkStatusAt, EACCES, "/profiles/p1"}, "Permission denied (os error 13)"},
      {"opening a subfolder", {FsStep::OpenDirectoryAt, EIO, "/runtime"}},
      {"repairing a folder", {FsStep::SetMode, EPERM, "/profiles/p1"}, "Operation not permitted (os error 1)"},
      {"repairing a file", {FsStep::SetModeAt, EPERM, "/settings.json"}, "Operation not permitted (os error 1)"},
      {"writing the marker", {FsStep::Write, ENOSPC, ".tmp"}, "No space left on device (os error 28)"},
      {"renaming the marker into place", {FsStep::Rename, EIO, "/.permissions-v1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScratchFolder scratch;
    const auto folder = scratch / "data";
    // The loose folder and file give the two repair cases something to repair; without them
    // SetMode and SetModeAt might not be reached on these paths and the fault would not fire.
    std::filesystem::create_directories(folder / "profiles" / "p1");
    write_bytes(folder / "settings.json", "{}");
    std::filesystem::permissions(folder / "settings.json", std::filesystem::perms(0644));
    std::filesystem::permissions(folder / "profiles" / "p1", std::filesystem::perms(0755));

    FaultyFileSystem fs;
    fs.add_fault(c.fault);
    const auto failed = ensure_data_layout(fs, folder);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), AppError::io(c.error_text));
    // This is the rule that makes a retry possible: a marker left after a partial walk would stop
    // later calls from finishing the repairs.
    EXPECT_FALSE(std::filesystem::exists(folder / ".permissions-v1"));

    // The same file system object is used again. The fault was used up by the first call, so this
    // one meets a healthy disk and must complete whatever the first left undone.
    ASSERT_TRUE(ensure_data_layout(fs, folder).has_value());
    EXPECT_EQ(read_bytes(folder / ".permissions-v1"), "ok\n");
    EXPECT_EQ(mode_of(folder / "settings.json"), 0600u);
    EXPECT_EQ(mode_of(folder / "profiles" / "p1"), 0700u);
  }
}

TEST(DataFolder, AnUnreadableMarkerIsAnErrorNotAMissingMarker) {
  test::ScratchFolder scratch;
  const auto folder = scratch / "data";
  platform::LinuxFileSystem real;
  ASSERT_TRUE(ensure_data_layout(real, folder).has_value());

  FaultyFileSystem fs;
  // The marker exists, but asking for it is denied. Only an answer that it is absent may start the
  // walk; any other failure goes back to the caller.
  fs.add_fault({FsStep::Status, EACCES, "/.permissions-v1"});
  const auto failed = ensure_data_layout(fs, folder);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), AppError::io("Permission denied (os error 13)"));
  // The call ends at the marker check, before a folder is listed.
  EXPECT_EQ(fs.count(FsStep::ListDirectory), 0u);
}

TEST(DataFolder, AFolderReachedThroughALinkResolvesToItsTarget) {
  test::ScratchFolder scratch;
  std::filesystem::create_directory(scratch / "real");
  std::filesystem::create_directory_symlink(scratch / "real", scratch / "link");
  platform::LinuxFileSystem fs;

  const auto resolved = ensure_data_layout(fs, scratch / "link");
  ASSERT_TRUE(resolved.has_value());
  // The caller gets the real path and not the link, so later paths built from it do not pass
  // through the link.
  EXPECT_EQ(*resolved, std::filesystem::canonical(scratch / "real"));
  EXPECT_TRUE(std::filesystem::is_directory(scratch / "real" / "profiles"));
  EXPECT_EQ(read_bytes(scratch / "real" / ".permissions-v1"), "ok\n");
}

TEST(DataFolder, AFileInPlaceOfALayoutFolderFails) {
  test::ScratchFolder scratch;
  const auto folder = scratch / "data";
  std::filesystem::create_directory(folder);
  write_bytes(folder / "profiles", "not a folder");
  platform::LinuxFileSystem fs;

  const auto failed = ensure_data_layout(fs, folder);
  ASSERT_FALSE(failed.has_value());
  // Making a folder over a plain file gives EEXIST. The same name held by a folder is accepted, as
  // the tests that create profiles beforehand show, so the kind of the entry must be looked at
  // before the error is ignored.
  EXPECT_EQ(failed.error(), AppError::io("File exists (os error 17)"));
  EXPECT_FALSE(std::filesystem::exists(folder / ".permissions-v1"));
}

// The writer's temporary files of killed writes, in the application's folders and beside its documents
// at the top; nothing of the user's, no other side file and nothing behind a link.
TEST(DataFolder, SweepRemovesOnlyTheWritersTemporaryFiles) {
  test::ScratchFolder scratch;
  const auto folder = scratch / "data";
  const auto outside = scratch / "outside";
  const std::string id = "0b6c4b1e-9a39-4c5e-8e43-2f1c9d7a0e55";
  const std::string other_id = "6f1d2c3b-4a5e-4f60-8172-93a4b5c6d7e8";
  std::filesystem::create_directories(folder / "profiles" / "p1" / "revisions" / "r1");
  std::filesystem::create_directories(folder / "local-routing");
  std::filesystem::create_directories(outside);
  // The pattern is a dot, the document's name, a dot, a UUID and .tmp. One document may have
  // several leftovers, as settings.json does here, and each is removed.
  const std::vector<std::string> stale = {
      ".settings.json." + id + ".tmp",
      ".settings.json." + other_id + ".tmp",
      ".app-log-v1.json." + id + ".tmp",
      "profiles/p1/.metadata.json." + id + ".tmp",
      "profiles/p1/revisions/r1/.source.yaml." + id + ".tmp",
      "local-routing/.domains.json." + id + ".tmp",
  };
  // Each entry fails the pattern in one respect: a finished document, a name that is not the
  // application's, a middle part that is no UUID, and a name without a document in it.
  const std::vector<std::string> kept = {
      "settings.json",
      ".readme.txt." + id + ".tmp",  // beside a file that is not the application's
      ".settings.json.not-a-uuid.tmp",
      "profiles/p1/revisions/r1/.tmp" + id,
  };
  for (const auto& name : stale) write_bytes(folder / name, "cut off");
  for (const auto& name : kept) write_bytes(folder / name, "kept");
  // A folder with a perfectly matching name: the name is not enough, the entry must also be a
  // file.
  std::filesystem::create_directory(folder / "profiles" / (".metadata.json." + id + ".tmp"));
  // This file would match if the sweep went through the linked folder made on the next line, so
  // its survival shows that links are not followed.
  write_bytes(outside / (".metadata.json." + id + ".tmp"), "outside");
  std::filesystem::create_directory_symlink(outside, folder / "profiles" / "linked");

  platform::LinuxFileSystem fs;
  const StaleFileSweep swept = remove_stale_temporary_files(fs, folder);
  EXPECT_EQ(swept.removed, stale.size());
  // What is passed over on purpose, such as the folder with a matching name, does not count as a
  // failure.
  EXPECT_EQ(swept.failed, 0u);
  for (const auto& name : stale) EXPECT_FALSE(std::filesystem::exists(folder / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(folder / name)) << name;
  EXPECT_TRUE(std::filesystem::is_directory(folder / "profiles" / (".metadata.json." + id + ".tmp")));
  EXPECT_TRUE(std::filesystem::exists(outside / (".metadata.json." + id + ".tmp")));
}

// A killed write can leave the writer's backup: beside its document it goes, without its document it
// is the last copy and becomes the document again.
TEST(DataFolder, SweepRemovesABackupBesideItsDocumentAndRestoresOneWithout) {
  test::ScratchFolder scratch;
  const auto folder = scratch / "data";
  std::filesystem::create_directories(folder / "profiles" / "p1" / "revisions" / "r1");
  write_bytes(folder / "settings.json", "current");
  // The backup is made as a second name of the same file, not as a copy. Removing it must take
  // away just that name, which the link count of 1 and the unchanged content confirm below.
  std::filesystem::create_hard_link(folder / "settings.json", folder / ".settings.json.backup");
  write_bytes(folder / "profiles" / "p1" / "revisions" / "r1" / "source.yaml", "new");
  write_bytes(folder / "profiles" / "p1" / "revisions" / "r1" / ".source.yaml.backup", "old");
  // No state.json stands beside this one, nor a metadata.json beside the next, so these two must
  // be renamed back to their documents.
  write_bytes(folder / ".state.json.backup", "last state");
  write_bytes(folder / "profiles" / "p1" / ".metadata.json.backup", "last record");
  write_bytes(folder / ".readme.txt.backup", "someone's");  // beside no document of the application

  platform::LinuxFileSystem fs;
  const StaleFileSweep swept = remove_stale_temporary_files(fs, folder);
  // The backups of settings.json and source.yaml. The two restored ones are reported in their own
  // list and not counted here.
  EXPECT_EQ(swept.removed, 2u);
  // Sorted before comparing, because the order in which a folder lists its entries is not fixed.
  std::vector<std::string> restored = swept.restored;
  std::ranges::sort(restored);
  // The report names the document that came back, relative to the data folder, and not the backup
  // it came from.
  EXPECT_EQ(restored, (std::vector<std::string>{"profiles/p1/metadata.json", "state.json"}));
  EXPECT_EQ(swept.failed, 0u);
  EXPECT_FALSE(std::filesystem::exists(folder / ".settings.json.backup"));
  EXPECT_EQ(read_bytes(folder / "settings.json"), "current");
  EXPECT_EQ(std::filesystem::hard_link_count(folder / "settings.json"), 1u);
  EXPECT_FALSE(std::filesystem::exists(folder / "profiles" / "p1" / "revisions" / "r1" / ".source.yaml.backup"));
  EXPECT_EQ(read_bytes(folder / "profiles" / "p1" / "revisions" / "r1" / "source.yaml"), "new");
  EXPECT_FALSE(std::filesystem::exists(folder / ".state.json.backup"));
  EXPECT_EQ(read_bytes(folder / "state.json"), "last state");
  EXPECT_FALSE(std::filesystem::exists(folder / "profiles" / "p1" / ".metadata.json.backup"));
  EXPECT_EQ(read_bytes(folder / "profiles" / "p1" / "metadata.json"), "last record");
  EXPECT_EQ(read_bytes(folder / ".readme.txt.backup"), "someone's");
  EXPECT_FALSE(std::filesystem::exists(folder / "readme.txt"));
}

// A backup goes only where its document stands as the start reads it; beside anything else at the
// document's name it may be the only good copy. Something other than a file at a backup name is kept
// under a name of its own, so that no later backup meets it.
TEST(DataFolder, SweepRemovesABackupOnlyBesideItsDocumentAndKeepsWhatIsNoFileAtABackupName) {
  test::ScratchFolder scratch;
  const auto folder = scratch / "data";
  std::filesystem::create_directories(folder / "profiles" / "p1");
  std::filesystem::create_directories(folder / "local-routing");
  write_bytes(scratch / "elsewhere.json", "linked");
  // A folder at the document's name cannot be read as settings, so the backup beside it must stay.
  // It is not restored either, since the name is taken.
  std::filesystem::create_directory(folder / "settings.json");
  write_bytes(folder / ".settings.json.backup", "good settings");
  // At the top of the data folder a link to an existing file counts as a readable document, so
  // this is the one backup that may go.
  std::filesystem::create_symlink(scratch / "elsewhere.json", folder / "state.json");
  write_bytes(folder / ".state.json.backup", "older state");
  // This link leads nowhere. The name is occupied but gives no content, so the backup may hold the
  // last good rules.
  std::filesystem::create_symlink(scratch / "nowhere", folder / "user-rules.json");
  write_bytes(folder / ".user-rules.json.backup", "good rules");
  // The same kind of link as for state.json, yet the opposite outcome: documents in local-routing
  // are not read through links, so this one does not stand in for its backup.
  std::filesystem::create_symlink(scratch / "elsewhere.json", folder / "local-routing" / "domains.json");
  write_bytes(folder / "local-routing" / ".domains.json.backup", "good route");
  // The next two are not files at backup names: a folder with something in it, which a plain
  // removal would refuse, and a dangling link, which a check that follows links would report as
  // absent.
  std::filesystem::create_directories(folder / ".app-log-v1.json.backup" / "inside");
  std::filesystem::create_symlink(scratch / "nowhere", folder / "profiles" / "p1" / ".metadata.json.backup");
  std::filesystem::create_directories(folder / ".readme.txt.backup");  // beside no document of the application

  platform::LinuxFileSystem fs;
  // A clock that stands still makes the time in the new names predictable; the stamp below is its
  // starting time.
  const test_support::ManualClock clock;
  const StaleFileSweep swept = remove_stale_temporary_files(fs, folder, clock);
  EXPECT_EQ(swept.removed, 1u) << "only the backup beside a link to a file";
  EXPECT_FALSE(std::filesystem::exists(folder / ".state.json.backup"));
  EXPECT_EQ(read_bytes(folder / ".settings.json.backup"), "good settings");
  EXPECT_EQ(read_bytes(folder / ".user-rules.json.backup"), "good rules");
  EXPECT_EQ(read_bytes(folder / "local-routing" / ".domains.json.backup"), "good route") << "the route refuses links";
  // Nothing is restored: each document name in question is occupied, and the entries at the other
  // two backup names are no files.
  EXPECT_TRUE(swept.restored.empty());
  EXPECT_EQ(swept.failed, 0u);

  std::vector<std::pair<std::string, std::string>> set_aside;
  // Each entry pairs the old name with the new one, both relative to the data folder.
  for (const SetAsideBackup& entry : swept.set_aside) set_aside.emplace_back(entry.entry, entry.kept);
  std::ranges::sort(set_aside);
  const std::string stamp = ".unreadable-20260131T001530Z";
  EXPECT_EQ(set_aside, (std::vector<std::pair<std::string, std::string>>{
                           {".app-log-v1.json.backup", ".app-log-v1.json.backup" + stamp},
                           {"profiles/p1/.metadata.json.backup", "profiles/p1/.metadata.json.backup" + stamp},
                       }));
  // Setting aside is a rename, so the folder keeps its content and the link stays a link instead
  // of being replaced by its target.
  EXPECT_TRUE(std::filesystem::is_directory(folder / (".app-log-v1.json.backup" + stamp) / "inside"));
  EXPECT_TRUE(std::filesystem::is_symlink(folder / "profiles" / "p1" / (".metadata.json.backup" + stamp)));
  // A folder at a backup name of something the application does not own keeps its name.
  EXPECT_TRUE(std::filesystem::is_directory(folder / ".readme.txt.backup"));
}

TEST(DataFolder, SweepCountsWhatItCouldNotRemoveAndGoesOn) {
  test::ScratchFolder scratch;
  const auto folder = scratch / "data";
  const std::string id = "0b6c4b1e-9a39-4c5e-8e43-2f1c9d7a0e55";
  std::filesystem::create_directories(folder / "profiles" / "p1");
  std::filesystem::create_directories(folder / "runtime");
  write_bytes(folder / (".settings.json." + id + ".tmp"), "x");
  write_bytes(folder / (".state.json." + id + ".tmp"), "x");
  write_bytes(folder / "profiles" / "p1" / (".metadata.json." + id + ".tmp"), "x");
  write_bytes(folder / "runtime" / (".active.yaml." + id + ".tmp"), "x");
  write_bytes(folder / ".app-log-v1.json.backup", "x");

  FaultyFileSystem fs;
  // Three different failures in one sweep: a removal, the listing of a whole folder, and the
  // rename that would restore a backup. None may stop the work on the remaining entries.
  fs.add_fault({FsStep::RemoveFileAt, EACCES, "/.settings.json." + id + ".tmp"});
  fs.add_fault({FsStep::ListDirectory, EIO, "/profiles"});
  fs.add_fault({FsStep::Rename, EIO, "/.app-log-v1.json.backup"});
  const StaleFileSweep swept = remove_stale_temporary_files(fs, folder);
  // The two are the .state.json leftover at the top and the .active.yaml one in runtime.
  EXPECT_EQ(swept.removed, 2u);
  EXPECT_TRUE(swept.restored.empty());
  // One for each fault. The leftover below profiles adds nothing of its own: the folder could not
  // be listed, so the sweep did not see it.
  EXPECT_EQ(swept.failed, 3u);
  // app-log-v1.json does not exist, so this backup is the last copy; when the rename fails it must
  // stay where it is for a later sweep.
  EXPECT_TRUE(std::filesystem::exists(folder / ".app-log-v1.json.backup"));
  EXPECT_FALSE(std::filesystem::exists(folder / "runtime" / (".active.yaml." + id + ".tmp")));
  EXPECT_TRUE(std::filesystem::exists(folder / "profiles" / "p1" / (".metadata.json." + id + ".tmp")));
}

// An empty optional stands for an unset variable, which is a different case from one set to an
// empty string.
struct DataHomeCase {
  std::string name;
  std::optional<std::string> xdg_data_home;
  std::string expected;
};

TEST(DataFolder, DataHomeFollowsTheXdgRule) {
  const std::vector<DataHomeCase> cases = {
      {"absolute XDG_DATA_HOME", "/srv/xdg/data", "/srv/xdg/data"},
      {"relative XDG_DATA_HOME is ignored", "relative/data", "/home/someone/.local/share"},
      {"empty XDG_DATA_HOME is ignored", "", "/home/someone/.local/share"},
      {"unset XDG_DATA_HOME", std::nullopt, "/home/someone/.local/share"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both variables are fixed, so the result does not depend on the account that runs the test.
    // They are created anew for each case and restored at the end of it.
    ScopedVariable home("HOME", "/home/someone");
    ScopedVariable data_home("XDG_DATA_HOME", c.xdg_data_home);
    platform::LinuxUserFolders folders;
    const auto resolved = folders.data_home();
    ASSERT_TRUE(resolved.has_value());
    EXPECT_EQ(*resolved, c.expected);
  }
}

TEST(DataFolder, ResolutionJoinsTheIdentifierAndRunsTheLayout) {
  test::ScratchFolder scratch;
  std::filesystem::create_directory(scratch / "real");
  // The link is in the middle of the resolved path, not at its end: the application's folder is to
  // be created behind it.
  std::filesystem::create_directory_symlink(scratch / "real", scratch / "xdg");
  ScopedVariable data_home("XDG_DATA_HOME", (scratch / "xdg").string());
  platform::LinuxUserFolders folders;
  platform::LinuxFileSystem fs;

  const auto located = locate_app_data_dir(folders);
  ASSERT_TRUE(located.has_value());
  // Locating merely joins the identifier to the data home. The link stays in the path and nothing
  // is created, unlike the resolving call further down.
  EXPECT_EQ(*located, scratch / "xdg" / "com.talqo.corvidstation");
  EXPECT_FALSE(std::filesystem::exists(*located));

  const auto resolved = resolve_app_data_dir(folders, fs);
  ASSERT_TRUE(resolved.has_value()) << resolved.error().text;
  // The link is now replaced by its target. That is possible only after the layout has run, since
  // a folder must exist before its real path can be asked for.
  const auto expected = std::filesystem::canonical(scratch / "real") / "com.talqo.corvidstation";
  EXPECT_EQ(*resolved, expected);
  EXPECT_EQ(read_bytes(expected / ".permissions-v1"), "ok\n");
}

// Fails every lookup with the same recognisable error, so a test can tell that this error reached
// the caller unchanged.
class UnknownUserFolders final : public platform::UserFolders {
 public:
  Result<std::filesystem::path> data_home() override { return fail(AppError::io("no home here")); }
  Result<std::filesystem::path> config_home() override { return fail(AppError::io("no home here")); }
  Result<std::filesystem::path> home() override { return fail(AppError::io("no home here")); }
};

TEST(DataFolder, AResolverFailureIsReturnedAndNothingIsCreated) {
  UnknownUserFolders folders;
  FaultyFileSystem fs;
  const auto resolved = resolve_app_data_dir(folders, fs);
  ASSERT_FALSE(resolved.has_value());
  EXPECT_EQ(resolved.error(), AppError::io("no home here"));
  // The recorded calls are checked and not just the disk: the failure must return before the file
  // system is used at all.
  EXPECT_TRUE(fs.calls().empty());
}

}  // namespace
}  // namespace brimvale::storage
