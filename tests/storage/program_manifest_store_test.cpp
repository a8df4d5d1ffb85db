/*
 * Exercises loading, storing and validating the program manifest on real files in a scratch
 * folder. manifest_text serialises a document without going through the store, so a test can
 * compare written bytes exactly or plant a file in an older layout. kCheck goes into each load,
 * store and validation and lets one program name trigger a refusal. After a refusal or an injected
 * fault, the tests look at the file and the folder listing as well, since the old manifest must
 * survive and no stray file may stay behind.
 */
#include "storage/program_manifest_store.h"

#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "failure.h"
#include "platform/linux_file_system.h"
#include "support/faulty_file_system.h"
#include "support/scratch_folder.h"
#include "util/json_write.h"

namespace brimvale::storage {
namespace {

using test::expect_failure;
using test::FsStep;
using test::read_bytes;
using test::write_bytes;

constexpr std::string_view kRefusedName = "refused";
// Differs from the duplicate-id text, which lets the validation test tell which of two faults was
// reported.
constexpr std::string_view kEntryRuleText = "程序名称不能为空，且不能超过 128 字";

// The entry rules stand-in: an entry named kRefusedName breaks them.
Result<void> check_test_entry(const ProxyProgram& program) {
  if (program.name == kRefusedName) return fail(AppError::invalid_input(std::string(kEntryRuleText)));
  return {};
}
const ProgramEntryCheck kCheck = check_test_entry;

// The id becomes the last twelve hex digits of the UUID: 200 ends in 0000000000c8. Equal ids give
// equal UUIDs, and the default is 1, so a list of several programs needs explicit ids to be valid.
ProxyProgram program(std::string name, std::uint8_t id = 1) {
  ProxyProgram p;
  p.id = *Uuid::parse(fmt::format("00000000-0000-4000-8000-{:012x}", id));
  p.name = std::move(name);
  p.executable = "C:\\Tools\\app.exe";
  return p;
}

// The schema number is written as given, which is how files of layouts 1 and 2 get onto the disk.
// The revision has to match the stored one wherever bytes or sizes are compared.
std::string manifest_text(std::uint32_t schema, std::vector<ProxyProgram> programs, std::uint64_t revision = 5) {
  return to_pretty_json(
      to_json_value(ProgramDocument{.schema_version = schema, .revision = revision, .programs = std::move(programs)}));
}

class ProgramManifestStoreTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return folder_ / "proxy-programs.json"; }
  // Each layout has its own backup name: backup(2) is proxy-programs.v2.backup.json, so copies of
  // layouts 1 and 2 can lie side by side.
  std::filesystem::path backup(int version) const {
    return folder_ / ("proxy-programs.v" + std::to_string(version) + ".backup.json");
  }

  test::ScratchFolder folder_;
  platform::LinuxFileSystem fs_;
};

TEST_F(ProgramManifestStoreTest, WithoutAFileTheEmptyManifestIsReadAndNothingIsWritten) {
  const auto loaded = load_proxy_programs_document(fs_, folder_.path(), kCheck);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text;
  EXPECT_EQ(*loaded, (ProgramDocument{.schema_version = 3, .revision = 0, .programs = {}}));
  EXPECT_TRUE(test::entry_names(folder_.path()).empty());
}

TEST_F(ProgramManifestStoreTest, AStoredManifestIsLayoutThreeAndReadsBack) {
  const std::vector<ProxyProgram> programs = {program("浏览器", 1), program("Tool", 2)};
  ASSERT_TRUE(store_proxy_programs_document(fs_, folder_.path(), programs, 7, kCheck).has_value());
  EXPECT_EQ(read_bytes(file()), manifest_text(3, programs, 7));
  const auto loaded = load_proxy_programs_document(fs_, folder_.path(), kCheck);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text;
  EXPECT_EQ(loaded->programs, programs);
  EXPECT_EQ(loaded->revision, 7u);
  EXPECT_EQ(test::entry_names(folder_.path()), std::set<std::string>{"proxy-programs.json"});
}

TEST_F(ProgramManifestStoreTest, TheLimitIsInclusiveForReadingAndWriting) {
  std::string text = manifest_text(3, {program("a")});
  // JSON allows spaces after the value, so the padding changes the size and nothing else. The
  // unpadded text must be shorter than the limit, or the unsigned subtraction would wrap.
  text.append(kProgramManifestLimit - text.size(), ' ');
  write_bytes(file(), text);
  ASSERT_TRUE(load_proxy_programs_document(fs_, folder_.path(), kCheck).has_value());
  write_bytes(file(), text + " ");
  expect_failure(load_proxy_programs_document(fs_, folder_.path(), kCheck), AppError::Kind::Io,
                 kProgramManifestTooLargeText);

  // The oversized file has to go first, so that the store below starts without a manifest.
  std::filesystem::remove(file());
  auto big = program("");
  // The document is measured while the name is still empty, and each 'n' then adds exactly one
  // byte because it needs no escaping. The measured revision is 1, as in the store below, since
  // its digits count too. kCheck sets no length limit on names.
  big.name = std::string(kProgramManifestLimit - manifest_text(3, {big}, 1).size(), 'n');
  ASSERT_TRUE(store_proxy_programs_document(fs_, folder_.path(), {big}, 1, kCheck).has_value());
  EXPECT_EQ(read_bytes(file()).size(), kProgramManifestLimit);
  big.name += 'n';
  expect_failure(store_proxy_programs_document(fs_, folder_.path(), {big}, 2, kCheck), AppError::Kind::Io,
                 kProgramManifestTooLargeText);
  // The refused document was one byte longer, so an unchanged size shows that the earlier manifest
  // is still there.
  EXPECT_EQ(read_bytes(file()).size(), kProgramManifestLimit);
}

TEST_F(ProgramManifestStoreTest, ValidationChecksLayoutCountEntriesThenIds) {
  std::vector<ProxyProgram> hundred;
  // Ids 0 to 99 are distinct and the extra entry takes 200, so in the 101-entry case only the
  // count is wrong. The shared name shows that equal names are accepted.
  for (int i = 0; i < 100; ++i) hundred.push_back(program("p", static_cast<std::uint8_t>(i)));
  auto hundred_and_one = hundred;
  hundred_and_one.push_back(program("p", 200));

  const auto doc = [](std::uint32_t schema, std::vector<ProxyProgram> programs) {
    return ProgramDocument{.schema_version = schema, .revision = 0, .programs = std::move(programs)};
  };
  EXPECT_TRUE(validate_program_document(doc(1, hundred), kCheck).has_value());
  EXPECT_TRUE(validate_program_document(doc(3, {}), kCheck).has_value());
  // The duplicate case uses ids 1, 2, 1, so the equal pair is found even though another entry
  // stands between them.
  const struct {
    const char* name;
    ProgramDocument document;
    std::string_view text;
  } cases[] = {
      {"layout 0", doc(0, {}), kProgramManifestInvalidText},
      {"layout 4", doc(4, {}), kProgramManifestInvalidText},
      {"101 entries", doc(3, hundred_and_one), kProgramManifestInvalidText},
      {"duplicate id", doc(3, {program("a", 1), program("b", 2), program("c", 1)}), kDuplicateProgramIdText},
      // The entry between two equal ids breaks its rules first.
      {"entry rule first", doc(3, {program("a", 1), program(std::string(kRefusedName), 2), program("c", 1)}),
       kEntryRuleText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_failure(validate_program_document(c.document, kCheck), AppError::Kind::InvalidInput, c.text);
  }
}

TEST_F(ProgramManifestStoreTest, AnOldLayoutGetsOneBackupThatIsNeverReplaced) {
  const std::string v2 = manifest_text(2, {program("old")});
  write_bytes(file(), v2);
  ASSERT_TRUE(store_proxy_programs_document(fs_, folder_.path(), {program("new")}, 6, kCheck).has_value());
  EXPECT_EQ(read_bytes(backup(2)), v2);
  EXPECT_EQ(read_bytes(file()), manifest_text(3, {program("new")}, 6));

  // The manifest is in layout 3 by now, so this store has nothing to back up and the copy made by
  // the first one must stay as it was.
  ASSERT_TRUE(store_proxy_programs_document(fs_, folder_.path(), {program("newer")}, 7, kCheck).has_value());
  EXPECT_EQ(read_bytes(backup(2)), v2);

  // A version-1 file meets the backup it already has and leaves it; the store goes ahead.
  write_bytes(file(), manifest_text(1, {program("older")}));
  // This text is no manifest at all, yet the store succeeds: an existing backup is kept whatever
  // it holds.
  write_bytes(backup(1), "kept");
  ASSERT_TRUE(store_proxy_programs_document(fs_, folder_.path(), {program("x")}, 8, kCheck).has_value());
  EXPECT_EQ(read_bytes(backup(1)), "kept");
  EXPECT_EQ(test::entry_names(folder_.path()),
            (std::set<std::string>{"proxy-programs.json", "proxy-programs.v1.backup.json",
                                   "proxy-programs.v2.backup.json"}));
}

TEST_F(ProgramManifestStoreTest, TheCurrentLayoutGetsNoBackup) {
  write_bytes(file(), manifest_text(3, {program("a")}));
  ASSERT_TRUE(store_proxy_programs_document(fs_, folder_.path(), {program("b")}, 6, kCheck).has_value());
  EXPECT_EQ(test::entry_names(folder_.path()), std::set<std::string>{"proxy-programs.json"});
}

TEST_F(ProgramManifestStoreTest, ADamagedManifestIsNeverOverwritten) {
  // Both texts are in layout 2, which would normally earn a backup. The listing below therefore
  // also shows that the old file is validated before a backup is made.
  const std::string damaged = R"({"schemaVersion":2,"revision":1,"programs":[],"extra":true})";
  const std::string refused_entry = manifest_text(2, {program(std::string(kRefusedName))});
  for (const auto& text : {damaged, refused_entry}) {
    SCOPED_TRACE(text);
    write_bytes(file(), text);
    EXPECT_FALSE(store_proxy_programs_document(fs_, folder_.path(), {program("a")}, 2, kCheck).has_value());
    EXPECT_EQ(read_bytes(file()), text);
    EXPECT_EQ(test::entry_names(folder_.path()), std::set<std::string>{"proxy-programs.json"});
  }
}

TEST_F(ProgramManifestStoreTest, AFailedBackupWritesNothingAndLeavesNoTemporaryFile) {
  const std::string v2 = manifest_text(2, {program("old")});
  // The old layout must not be replaced before its copy exists, so a fault in any of these steps
  // has to end the whole store.
  for (const auto step : {FsStep::Write, FsStep::Sync, FsStep::Link}) {
    SCOPED_TRACE(static_cast<int>(step));
    write_bytes(file(), v2);
    test::FaultyFileSystem faulty;
    faulty.add_fault({.step = step, .error = EIO});
    const auto stored = store_proxy_programs_document(faulty, folder_.path(), {program("new")}, 6, kCheck);
    ASSERT_FALSE(stored.has_value());
    EXPECT_EQ(stored.error().kind, AppError::Kind::Io);
    EXPECT_EQ(read_bytes(file()), v2);
    EXPECT_EQ(test::entry_names(folder_.path()), std::set<std::string>{"proxy-programs.json"});
  }
}

}  // namespace
}  // namespace brimvale::storage
