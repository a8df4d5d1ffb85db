/*
 * Covers reading, writing and guarded writing of the route configuration file in a scratch folder,
 * with faults injected for failures that a real disk does not produce on demand. A read returns an
 * optional inside a result, which keeps an absent file apart from a failed read. Refusals with a
 * fixed text are matched against it, so that one reason cannot pass for another. Where a write is
 * refused or fails, the tests also check that the old content stands or that nothing new appeared
 * on disk.
 */
#include "storage/route_config_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "failure.h"
#include "platform/linux_file_system.h"
#include "support/faulty_file_system.h"
#include "support/scratch_folder.h"

namespace brimvale::storage {
namespace {

using test::expect_failure;
using test::FsStep;
using test::read_bytes;
using test::write_bytes;

class RouteConfigFileTest : public ::testing::Test {
 protected:
  // Writes do not create the parent folder, so it has to exist before a test starts. The scratch
  // folder is a member and is already built when this body runs.
  RouteConfigFileTest() { std::filesystem::create_directory(folder()); }

  std::filesystem::path folder() const { return scratch_ / "local-routing"; }
  std::filesystem::path file() const { return folder() / "domains.json"; }

  test::ScratchFolder scratch_;
  platform::LinuxFileSystem fs_;
};

TEST_F(RouteConfigFileTest, AMissingFileIsNoneAndAWrittenOneReadsBackWithoutLeftovers) {
  const auto missing = read_route_config_file(fs_, file());
  ASSERT_TRUE(missing.has_value()) << missing.error().text;
  // The outer result succeeded; it is the inner optional that is empty.
  EXPECT_FALSE(missing->has_value());

  ASSERT_TRUE(write_route_config_file(fs_, file(), "first").has_value());
  // The first write creates the file and this one replaces it, so the listing below covers
  // leftovers of both.
  ASSERT_TRUE(write_route_config_file(fs_, file(), "路由 second").has_value());
  const auto read = read_route_config_file(fs_, file());
  ASSERT_TRUE(read.has_value()) << read.error().text;
  EXPECT_EQ(**read, "路由 second");
  EXPECT_EQ(test::entry_names(folder()), std::set<std::string>{"domains.json"});
}

TEST_F(RouteConfigFileTest, TheSizeLimitIsInclusiveBothWays) {
  const std::string at_limit(kRouteConfigFileLimit, 'a');
  ASSERT_TRUE(write_route_config_file(fs_, file(), at_limit).has_value());
  const auto read = read_route_config_file(fs_, file());
  ASSERT_TRUE(read.has_value()) << read.error().text;
  EXPECT_EQ((*read)->size(), kRouteConfigFileLimit);

  // Writing and reading report excess size with different texts: one speaks of the content handed
  // in, the other of the file found.
  expect_failure(write_route_config_file(fs_, file(), at_limit + "a"), AppError::Kind::Io, kRouteContentTooLargeText);
  EXPECT_EQ(read_bytes(file()).size(), kRouteConfigFileLimit);
  // The oversized file is planted directly, because the writer would refuse to make it.
  write_bytes(file(), at_limit + "a");
  expect_failure(read_route_config_file(fs_, file()), AppError::Kind::Io, kRouteConfigTooLargeText);
}

TEST_F(RouteConfigFileTest, ALinkAnywhereOnThePathIsRefusedAndNothingBehindItIsTouched) {
  const auto elsewhere = scratch_ / "elsewhere";
  std::filesystem::create_directory(elsewhere);
  write_bytes(elsewhere / "domains.json", "outside");

  // Here the last part of the path is the link. The second half of the test links the parent
  // folder instead, where the file itself is a regular one and looking at it alone would not
  // reveal the link.
  std::filesystem::create_symlink(elsewhere / "domains.json", file());
  expect_failure(read_route_config_file(fs_, file()), AppError::Kind::Conflict, kRouteConfigLinkText);
  expect_failure(write_route_config_file(fs_, file(), "new"), AppError::Kind::Conflict, kRouteConfigLinkText);
  // Removes the link and not its target, which the second half still needs.
  std::filesystem::remove(file());

  const auto linked_folder = scratch_ / "linked";
  std::filesystem::create_directory_symlink(elsewhere, linked_folder);
  expect_failure(read_route_config_file(fs_, linked_folder / "domains.json"), AppError::Kind::Conflict,
               kRouteConfigLinkText);
  expect_failure(write_route_config_file(fs_, linked_folder / "domains.json", "new"), AppError::Kind::Conflict,
               kRouteConfigLinkText);
  EXPECT_EQ(read_bytes(elsewhere / "domains.json"), "outside");
  // The unchanged text alone would not reveal a temporary file dropped into the linked folder; the
  // listing does.
  EXPECT_EQ(test::entry_names(elsewhere), std::set<std::string>{"domains.json"});
}

TEST_F(RouteConfigFileTest, OnlyRegularUtf8FilesAreRead) {
  std::filesystem::create_directory(file());
  expect_failure(read_route_config_file(fs_, file()), AppError::Kind::Io, kRouteConfigNotRegularText);
  std::filesystem::remove(file());

  // A pipe would block the reader; it is refused before it is opened.
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  expect_failure(read_route_config_file(fs_, file()), AppError::Kind::Io, kRouteConfigNotRegularText);
  std::filesystem::remove(file());

  // The byte 0xff cannot occur in UTF-8. The text is otherwise well-formed JSON, so the encoding
  // alone causes the refusal, and its kind is Config instead of Io.
  write_bytes(file(), "{\"a\":\"\xff\"}");
  expect_failure(read_route_config_file(fs_, file()), AppError::Kind::Config, kRouteConfigNotUtf8Text);
}

TEST_F(RouteConfigFileTest, FailuresToLookAtThePathHaveTheirOwnTexts) {
  // The file exists and is readable, so each failure below comes from its injected fault alone. A
  // separate faulty file system per block keeps one fault from reaching the next.
  write_bytes(file(), "{}");
  {
    test::FaultyFileSystem faulty;
    faulty.add_fault({.step = FsStep::LinkStatus, .error = EACCES, .path_suffix = "local-routing"});
    expect_failure(read_route_config_file(faulty, file()), AppError::Kind::Io, kRouteConfigUncheckableText);
  }
  {
    test::FaultyFileSystem faulty;
    faulty.add_fault({.step = FsStep::Status, .error = EACCES, .path_suffix = "domains.json"});
    expect_failure(read_route_config_file(faulty, file()), AppError::Kind::Io, kRouteConfigUnreadableText);
  }
  {
    test::FaultyFileSystem faulty;
    faulty.add_fault({.step = FsStep::ReadFile, .error = EIO});
    const auto read = read_route_config_file(faulty, file());
    ASSERT_FALSE(read.has_value());
    // A failure of the read itself carries the system's own error text, unlike the two checks
    // before it, which have fixed ones.
    EXPECT_EQ(read.error().text, platform::SystemError{EIO}.text());
  }
}

TEST_F(RouteConfigFileTest, AFailedWriteKeepsTheOldFileAndLeavesNoTemporaryFile) {
  write_bytes(file(), "old");
  // An empty text means that the message is not compared for that row, only the kind. The rename
  // row has a fixed text.
  const struct {
    const char* name;
    test::Fault fault;
    std::string_view text;
  } cases[] = {
      {"write", {.step = FsStep::Write, .error = ENOSPC}, {}},
      {"sync", {.step = FsStep::Sync, .error = EIO}, {}},
      {"rename", {.step = FsStep::Rename, .error = EIO}, kRouteConfigRenameFailedText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FaultyFileSystem faulty;
    faulty.add_fault(c.fault);
    const auto written = write_route_config_file(faulty, file(), "new");
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().kind, AppError::Kind::Io);
    if (!c.text.empty()) {
      EXPECT_EQ(written.error().text, c.text);
    }
    EXPECT_EQ(read_bytes(file()), "old");
    EXPECT_EQ(test::entry_names(folder()), std::set<std::string>{"domains.json"});
  }
}

TEST_F(RouteConfigFileTest, AWriteNeedsAnExistingParentFolder) {
  expect_failure(write_route_config_file(fs_, folder() / "missing" / "domains.json", "x"), AppError::Kind::Io,
               kRouteConfigFolderMissingText);
  // A bare file name has an empty parent path, which is reported differently from a parent folder
  // that does not exist.
  expect_failure(write_route_config_file(fs_, "domains.json", "x"), AppError::Kind::Io, kRouteConfigNoParentText);
  EXPECT_FALSE(std::filesystem::exists(folder() / "missing"));
}

TEST_F(RouteConfigFileTest, TheGuardedWriteReplacesOnlyTheContentItWasGiven) {
  // An empty expected value stands for a caller that found no file. The write goes ahead only if
  // the disk still matches: with "model = 2" on disk and "model = 1" expected it is refused, and
  // so is a file that appeared or vanished in between.
  const struct {
    const char* name;
    std::optional<std::string> on_disk;
    std::optional<std::string> expected;
    bool written;
  } cases[] = {
      {"both absent", std::nullopt, std::nullopt, true},
      {"the same text", "model = 1\n", "model = 1\n", true},
      {"absence expected, a file there", "model = 1\n", std::nullopt, false},
      {"a text expected, no file", std::nullopt, "model = 1\n", false},
      {"another text", "model = 2\n", "model = 1\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous row left; removing an absent file is no error.
    std::filesystem::remove(file());
    if (c.on_disk) write_bytes(file(), *c.on_disk);
    const auto written = write_route_config_file_if_unchanged(fs_, file(), c.expected, "new");
    if (c.written) {
      ASSERT_TRUE(written.has_value()) << written.error().text;
      EXPECT_EQ(read_bytes(file()), "new");
    } else {
      expect_failure(written, AppError::Kind::Conflict, kRouteConfigChangedMeanwhileText);
      // A refused write neither creates the file nor removes it.
      EXPECT_EQ(std::filesystem::exists(file()), c.on_disk.has_value());
      if (c.on_disk) {
        EXPECT_EQ(read_bytes(file()), *c.on_disk);
      }
    }
    EXPECT_EQ(test::entry_names(folder()).size(), std::filesystem::exists(file()) ? 1U : 0U);
  }
}

TEST_F(RouteConfigFileTest, TheGuardedWriteRefusesOversizedContentBeforeTouchingTheDisk) {
  test::FaultyFileSystem faulty;
  const std::string over(kRouteConfigFileLimit + 1, 'a');
  expect_failure(write_route_config_file_if_unchanged(faulty, file(), std::nullopt, over), AppError::Kind::Io,
                 kRouteContentTooLargeText);
  // No recorded call means that the size is checked even before the disk is compared with the
  // expected content.
  EXPECT_TRUE(faulty.calls().empty());
}

}  // namespace
}  // namespace brimvale::storage
