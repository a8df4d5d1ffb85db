/*
 * Drives the atomic write of one document through successes, injected failures and odd names, then
 * checks what is left on disk. A test sets up a scratch folder, calls the writer with a plain or
 * fault-injecting file system, and compares the target's bytes and the side files beside it with
 * what it expects. The fault table holds the main contract: a failure up to and including the
 * rename leaves the target as it was, or brought back from an old backup, while a later failure is
 * still reported although the new bytes are in place. Further tests map side file names back to
 * documents and check permissions.
 */
#include "storage/atomic_writer.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/faulty_file_system.h"
#include "support/scratch_folder.h"
#include "util/uuid.h"

namespace brimvale::storage {
namespace {

using test::FaultyFileSystem;
using test::FsStep;
using test::entry_names;
using test::read_bytes;
using test::write_bytes;

// The old and new documents are both 17 bytes long, so their size cannot tell them apart and the
// tests have to compare bytes.
constexpr std::string_view kOld = "{\n  \"old\": true\n}";
constexpr std::string_view kNew = "{\n  \"new\": true\n}";
constexpr std::string_view kStale = "stale backup";
// This views a string literal, so data() ends in a NUL and can be handed to the fault cases as a
// plain C string.
constexpr std::string_view kBackupName = ".settings.json.backup";

// ".settings.json.{uuid}.tmp" with a new random UUID in its lower-case hyphenated form.
bool is_temporary_name(std::string_view name) {
  constexpr std::string_view prefix = ".settings.json.";
  constexpr std::string_view suffix = ".tmp";
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  // For ".settings.json.tmp" the prefix (15) and suffix (4) overlap in 18 characters. The unsigned
  // count then wraps to a huge value, substr cuts it to what is left, and the middle becomes
  // "tmp", which is no UUID.
  const auto middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  const auto id = Uuid::parse(middle);
  // Printing the parsed id and comparing it with the input turns away spellings the parser might
  // accept but the writer does not use, such as upper case or missing hyphens.
  return id && id->version() == 4 && id->to_string() == middle;
}

// The side files beside the target, by kind: "tmp" for ".settings.json.{uuid}.tmp", "backup" for the
// backup name, anything else under its own name.
std::multiset<std::string> side_files(const std::filesystem::path& folder) {
  // A multiset keeps duplicates, so two leftover temporary files show up as two "tmp" entries and
  // cannot pass for one.
  std::multiset<std::string> kinds;
  // When creating the folder is the step that fails there is nothing to list, and that counts as
  // no side files.
  if (!std::filesystem::exists(folder)) return kinds;
  for (const auto& name : entry_names(folder)) {
    // The target is not a side file; its presence and bytes are checked separately through
    // content_of.
    if (name == "settings.json") continue;
    if (is_temporary_name(name)) {
      kinds.insert("tmp");
    } else if (name == kBackupName) {
      kinds.insert("backup");
    } else {
      // An unexpected name is kept as it is, so a failed comparison prints the stray file itself.
      kinds.insert(name);
    }
  }
  return kinds;
}

// Gives nothing for a missing file and an empty string for an empty one, so a target that vanished
// is not mistaken for one that was cut to zero bytes.
std::optional<std::string> content_of(const std::filesystem::path& path) {
  if (!std::filesystem::exists(path)) return std::nullopt;
  return read_bytes(path);
}

// One injected failure with the state before and after it. The defaults describe the common case:
// an old target, no leftover backup, an existing folder and EIO as the error.
struct FaultCase {
  std::string name;
  test::Fault fault;
  bool old_target = true;
  bool stale_backup = false;
  bool folder_missing = false;
  // Left empty, this means that no target may exist after the failed write.
  std::optional<std::string_view> target_after;
  std::multiset<std::string> side_after = {};
  std::string error_text = "Input/output error (os error 5)";
};

TEST(AtomicWriter, FaultAtEachStepLeavesOldOrNewBytesAndNoTemporaryFile) {
  // The cases follow the order of the writer's steps. In "deleting the backup after the rename",
  // skip=1 lets the first removal at the backup name pass, the one that clears the way for the
  // link, and fails the second. The target is new by then, and the backup that stays behind holds
  // the old bytes. Where only an old backup exists, the expected target is that backup's content,
  // not a missing file.
  const std::vector<FaultCase> cases = {
      {.name = "creating the folder",
       .fault = {FsStep::MakeDirectory, EIO, "/data"},
       .old_target = false,
       .folder_missing = true,
       .target_after = std::nullopt,
       .side_after = {}},
      {.name = "creating the temporary file",
       .fault = {FsStep::CreateFile, ENOSPC, ".tmp"},
       .target_after = kOld,
       .side_after = {},
       .error_text = "No space left on device (os error 28)"},
      {.name = "writing", .fault = {FsStep::Write, EIO, ".tmp"}, .target_after = kOld, .side_after = {}},
      {.name = "syncing the file", .fault = {FsStep::Sync, EIO, ".tmp"}, .target_after = kOld, .side_after = {}},
      {.name = "closing the file", .fault = {FsStep::Close, EIO, ".tmp"}, .target_after = kOld, .side_after = {}},
      {.name = "looking at the target",
       .fault = {FsStep::Status, EACCES, "/settings.json"},
       .target_after = kOld,
       .side_after = {},
       .error_text = "Permission denied (os error 13)"},
      {.name = "deleting an old backup",
       .fault = {FsStep::RemoveFile, EIO, kBackupName.data()},
       .stale_backup = true,
       .target_after = kOld,
       .side_after = {"backup"}},
      {.name = "linking the backup",
       .fault = {FsStep::Link, EIO, kBackupName.data()},
       .target_after = kOld,
       .side_after = {}},
      {.name = "renaming into place",
       .fault = {FsStep::Rename, EIO, ".tmp"},
       .stale_backup = true,
       .target_after = kOld,
       .side_after = {}},
      {.name = "renaming into place without a target",
       .fault = {FsStep::Rename, EIO, ".tmp"},
       .old_target = false,
       .target_after = std::nullopt,
       .side_after = {}},
      {.name = "renaming into place where only an old backup exists",
       .fault = {FsStep::Rename, EIO, ".tmp"},
       .old_target = false,
       .stale_backup = true,
       .target_after = kStale,
       .side_after = {}},
      {.name = "deleting the backup after the rename",
       .fault = {FsStep::RemoveFile, EIO, kBackupName.data(), /*skip=*/1},
       .target_after = kNew,
       .side_after = {"backup"}},
      {.name = "opening the folder to sync it",
       .fault = {FsStep::OpenDirectory, EIO, "/data"},
       .target_after = kNew,
       .side_after = {}},
      {.name = "syncing the folder", .fault = {FsStep::Sync, EIO, "/data"}, .target_after = kNew, .side_after = {}},
      {.name = "closing the folder", .fault = {FsStep::Close, EIO, "/data"}, .target_after = kNew, .side_after = {}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScratchFolder scratch;
    const auto folder = scratch / "data";
    const auto target = folder / "settings.json";
    // The folder is left out only for the case that fails while creating it; in the other cases it
    // has to exist before the files below can be planted.
    if (!c.folder_missing) std::filesystem::create_directory(folder);
    if (c.old_target) write_bytes(target, kOld);
    if (c.stale_backup) write_bytes(folder / kBackupName, kStale);

    FaultyFileSystem fs;
    fs.add_fault(c.fault);
    const auto written = write_file_atomically(fs, target, kNew);

    ASSERT_FALSE(written.has_value());
    // The error is expected even where the target already holds the new bytes, as when syncing the
    // folder fails: the caller must hear that the write did not fully complete.
    EXPECT_EQ(written.error(), AppError::io(c.error_text));
    EXPECT_EQ(content_of(target), c.target_after);
    EXPECT_EQ(side_files(folder), c.side_after);
    // A backup that remains is either the planted one, which the writer failed to delete, or the
    // link it made to the old document. The bytes tell which, as the name is the same.
    if (c.side_after.contains("backup")) {
      EXPECT_EQ(read_bytes(folder / kBackupName), c.stale_backup ? kStale : kOld);
    }
  }
}

TEST(AtomicWriter, RepeatedFailuresAgainstAFolderInPlaceOfTheTargetLeaveNoSideFiles) {
  test::ScratchFolder scratch;
  const auto target = scratch / "settings.json";
  // A folder stands where the document should go, so a file cannot be renamed over it. This
  // failure comes from the real file system and not from an injected fault.
  std::filesystem::create_directory(target);
  platform::LinuxFileSystem fs;

  // Repeating the attempt shows that leftovers do not pile up and that one failure does not change
  // the outcome of the next.
  for (int attempt = 0; attempt < 3; ++attempt) ASSERT_FALSE(write_file_atomically(fs, target, kNew).has_value());
  EXPECT_EQ(side_files(scratch.path()), std::multiset<std::string>{});
  EXPECT_TRUE(std::filesystem::is_directory(target));
}

// Something other than a file at the backup name is no backup of the writer's: the write goes on
// without one and leaves that entry exactly as it was.
TEST(AtomicWriter, AnEntryThatIsNoFileAtTheBackupNameNeverBlocksAWrite) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*plant)(const std::filesystem::path& backup);
  };
  const Case cases[] = {
      {"a folder", [](const std::filesystem::path& backup) { std::filesystem::create_directories(backup / "inside"); }},
      {"a link to nothing",
       [](const std::filesystem::path& backup) { std::filesystem::create_symlink(backup.parent_path() / "nowhere", backup); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScratchFolder scratch;
    const auto target = scratch / "settings.json";
    platform::LinuxFileSystem fs;
    // The first write puts a target in place, so each write in the loop below replaces an existing
    // document and has a reason to want a backup.
    ASSERT_TRUE(write_file_atomically(fs, target, kOld).has_value());
    c.plant(scratch / kBackupName);
    // symlink_status looks at the entry itself. Following the link would report the dangling one
    // as not found and hide whether it survived.
    const auto before = std::filesystem::symlink_status(scratch / kBackupName).type();

    // New bytes first, then old ones, so each round really changes the target and the second shows
    // that the first left the folder usable.
    for (std::string_view content : {kNew, kOld}) {
      const auto written = write_file_atomically(fs, target, content);
      ASSERT_TRUE(written.has_value()) << written.error().text;
      EXPECT_EQ(read_bytes(target), content);
    }
    EXPECT_EQ(std::filesystem::symlink_status(scratch / kBackupName).type(), before);
    EXPECT_EQ(side_files(scratch.path()), std::multiset<std::string>{"backup"});
  }
}

// A command shows an error's text alone: the document's path in the data folder comes first.
TEST(AtomicWriter, ADocumentsWriteFailureNamesItByItsPathInTheDataFolder) {
  test::ScratchFolder scratch;
  const auto data = scratch / "data";
  const auto target = data / "profiles" / "p1" / "metadata.json";
  FaultyFileSystem fs;
  // No path is given for this fault. The folders "profiles/p1" do not exist yet, so the writer has
  // to create them before it reaches the failing write.
  fs.add_fault({.step = FsStep::Write, .error = ENOSPC});
  const auto written = write_document_atomically(fs, data, target, kNew);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().text, "profiles/p1/metadata.json: No space left on device (os error 28)");
  EXPECT_EQ(written.error().document, "profiles/p1/metadata.json");
}

struct SuccessCase {
  std::string name;
  // These go through the writer itself and so leave the state a real earlier write would leave,
  // unlike the planted backup.
  std::vector<std::string> earlier_writes = {};
  bool stale_backup = false;
  std::string content;
};

TEST(AtomicWriter, SuccessLeavesExactlyTheNewBytesAndNoSideFiles) {
  std::string binary(70000, '\0');
  // Since 7 is odd, i * 7 runs through all 256 byte values in every 256 steps, NUL and newline
  // included: index 37 gives 259, stored as 3. A writer that stopped at a NUL or translated line
  // ends would be caught.
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7);
  const std::vector<SuccessCase> cases = {
      {.name = "new target", .content = std::string(kNew)},
      {.name = "existing target with an old backup",
       .earlier_writes = {std::string(kOld)},
       .stale_backup = true,
       .content = std::string(kNew)},
      {.name = "two writes in a row", .earlier_writes = {std::string(kOld)}, .content = std::string(kNew)},
      {.name = "empty content", .earlier_writes = {std::string(kOld)}, .content = ""},
      {.name = "binary content", .content = binary},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScratchFolder scratch;
    const auto target = scratch / "settings.json";
    FaultyFileSystem fs;
    for (const auto& earlier : c.earlier_writes) ASSERT_TRUE(write_file_atomically(fs, target, earlier).has_value());
    // The stale backup is planted after the earlier writes, because a successful write would have
    // removed it.
    if (c.stale_backup) write_bytes(scratch / kBackupName, kStale);

    ASSERT_TRUE(write_file_atomically(fs, target, c.content).has_value());
    EXPECT_EQ(read_bytes(target), c.content);
    EXPECT_EQ(side_files(scratch.path()), std::multiset<std::string>{});
  }
}

TEST(AtomicWriter, ShortAndInterruptedWritesStillStoreEveryByte) {
  test::ScratchFolder scratch;
  const auto target = scratch / "settings.json";
  FaultyFileSystem fs;
  fs.limit_writes_to(7);
  // The first two writes store at most 14 bytes, the next three fail with EINTR, and the rest go
  // through. At 7 bytes a call, 1000 bytes need at least 143 successful writes, so the writer must
  // both resume at the right offset and retry.
  fs.add_fault({FsStep::Write, EINTR, ".tmp", /*skip=*/2, /*times=*/3});
  const std::string content(1000, 'x');

  ASSERT_TRUE(write_file_atomically(fs, target, content).has_value());
  EXPECT_EQ(read_bytes(target), content);
}

TEST(AtomicWriter, TargetWithoutParentFolderFailsBeforeTouchingAnything) {
  // The three paths lack a parent in different ways: the parent of "" and of "settings.json" is
  // empty, while "/" is its own parent, so testing for an empty parent would not catch it.
  for (const std::filesystem::path target : {"", "/", "settings.json"}) {
    SCOPED_TRACE(target);
    FaultyFileSystem fs;
    const auto written = write_file_atomically(fs, target, kNew);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), AppError::io("文件没有父目录"));
    // An empty call list proves that the path was refused before any file system step, so there is
    // nothing to clean up.
    EXPECT_TRUE(fs.calls().empty());
  }
}

TEST(AtomicWriter, SideNamesCarryTheFileNameWithInvalidBytesReplaced) {
  test::ScratchFolder scratch;
  // The byte 0xFF can never occur in UTF-8. The side names are expected to carry U+FFFD in its
  // place, which is EF BF BD in UTF-8.
  const auto target = scratch / "a\xFF.json";
  // Without an existing target there would be nothing to link as a backup, and the search for the
  // Link call below would find none.
  write_bytes(target, kOld);
  FaultyFileSystem fs;
  fs.add_fault({FsStep::Rename, EIO, ".tmp"});

  ASSERT_FALSE(write_file_atomically(fs, target, kNew).has_value());
  const auto calls = fs.calls();
  const auto created = std::ranges::find_if(calls, [](const auto& call) { return call.step == FsStep::CreateFile; });
  ASSERT_NE(created, calls.end());
  const std::string temporary = created->path.filename().string();
  EXPECT_TRUE(temporary.starts_with(".a\xEF\xBF\xBD.json.") && temporary.ends_with(".tmp")) << temporary;
  const auto backup_link = std::ranges::find_if(calls, [](const auto& call) { return call.step == FsStep::Link; });
  ASSERT_NE(backup_link, calls.end());
  // For a link, the second path is the new name being created, here the backup.
  EXPECT_EQ(backup_link->second_path.filename(), ".a\xEF\xBF\xBD.json.backup");
}

TEST(AtomicWriter, SideFileNamesGiveBackTheirDocumentAndNoOtherNameDoes) {
  // Holds what each of the two lookup functions must answer for one name; an empty value means the
  // name is not of that kind.
  struct Case {
    std::string name;
    std::optional<std::string> temporary_of;
    std::optional<std::string> backup_of;
  };
  const std::string id = "0b6c4b1e-9a39-4c5e-8e43-2f1c9d7a0e55";
  // Only the first dot belongs to the side name, so "..permissions-v1.{id}.tmp" leads back to
  // ".permissions-v1". A name ending in ".tmp.backup" is judged by its last suffix: it is the
  // backup of a document whose own name ends in ".tmp".
  const std::vector<Case> cases = {
      {".settings.json." + id + ".tmp", "settings.json", std::nullopt},
      {"..permissions-v1." + id + ".tmp", ".permissions-v1", std::nullopt},
      {".settings.json.backup", std::nullopt, "settings.json"},
      {".." + id + ".tmp", std::nullopt, std::nullopt},                          // no document name
      {".settings.json.0B6C4B1E-9A39-4C5E-8E43-2F1C9D7A0E55.tmp", std::nullopt, std::nullopt},  // not as written
      {".settings.json.0b6c4b1e9a394c5e8e432f1c9d7a0e55.tmp", std::nullopt, std::nullopt},
      {".settings.json." + id + "x.tmp", std::nullopt, std::nullopt},
      {".settings.json-" + id + ".tmp", std::nullopt, std::nullopt},
      {"settings.json." + id + ".tmp", std::nullopt, std::nullopt},
      {".settings.json." + id + ".tmp.backup", std::nullopt, "settings.json." + id + ".tmp"},
      {".backup", std::nullopt, std::nullopt},
      {".tmp", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each name is put to both functions, which shows that no listed name is taken for a temporary
    // file and a backup at once.
    EXPECT_EQ(temporary_file_target(c.name), c.temporary_of);
    EXPECT_EQ(backup_file_target(c.name), c.backup_of);
  }
}

TEST(AtomicWriter, TheTemporaryFileItCreatesIsKnownAsItsOwn) {
  test::ScratchFolder scratch;
  const auto target = scratch / "settings.json";
  FaultyFileSystem fs;
  fs.add_fault({FsStep::Rename, EIO, ".tmp"});
  ASSERT_FALSE(write_file_atomically(fs, target, kNew).has_value());
  const auto calls = fs.calls();
  const auto created = std::ranges::find_if(calls, [](const auto& call) { return call.step == FsStep::CreateFile; });
  ASSERT_NE(created, calls.end());
  // Feeds the name the writer really used back into the lookup, so a change to the naming on one
  // side alone fails here. It comes from the recorded call because the file is gone after the
  // failed rename.
  EXPECT_EQ(temporary_file_target(created->path.filename().string()), "settings.json");
}

TEST(AtomicWriter, NewFoldersAreOwnerOnlyAndTheDocumentIsOwnerReadWrite) {
  test::ScratchFolder scratch;
  const auto target = scratch / "a" / "b" / "doc.json";
  platform::LinuxFileSystem fs;
  ASSERT_TRUE(write_file_atomically(fs, target, kOld).has_value());
  // Both missing levels are checked, since a writer could restrict the last folder and leave the
  // ones above it open.
  EXPECT_EQ(test::mode_of(scratch / "a"), 0700u);
  EXPECT_EQ(test::mode_of(scratch / "a" / "b"), 0700u);
  EXPECT_EQ(test::mode_of(target), 0600u);

  // A document another program left readable by everyone comes back owner-only after a write.
  std::filesystem::permissions(target, std::filesystem::perms(0644));
  ASSERT_TRUE(write_file_atomically(fs, target, kNew).has_value());
  EXPECT_EQ(test::mode_of(target), 0600u);
}

}  // namespace
}  // namespace brimvale::storage
