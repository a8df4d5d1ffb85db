/*
 * Starts real child processes through the installer launcher and checks what they were given, then
 * checks which of the folders left behind the sweep removes. Both halves hang on the
 * .installer-lock file: the launcher passes it to the installer as an open descriptor, and the
 * sweep spares a folder as long as that lock is held. The children report through a record file
 * named in an environment variable, so a case has to wait for the child's end before it reads that
 * file.
 */
#include "platform/installer_launch.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "platform/child_environment.h"
#include "platform/system_error.h"
#include "support/program_run.h"
#include "support/scratch_folder.h"

namespace brimvale::platform {
namespace {

using brimvale::test::read_bytes;
using brimvale::test::ScratchFolder;

// Only a view: the string must live until launch returns. A temporary made inside the call's
// arguments does, since it lasts to the end of the full expression.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::vector<std::filesystem::path> entries_of(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> entries;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) entries.push_back(entry.path());
  return entries;
}

// Waits for the child and reaps it, so it works once per pid and only for a child of this process.
// An end by signal is given as 128 plus its number, so SIGKILL, which is 9, gives 137; -1 means
// the wait failed.
int exit_code_of(int pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class InstallerLaunch : public ::testing::Test {
 protected:
  // The variable is set before any launch because children get their environment at the start.
  // root_ has to be created here, as a launch into a missing folder fails.
  void SetUp() override {
    ASSERT_EQ(::setenv("BRIMVALE_FAKE_INSTALLER_RECORD", record_.c_str(), 1), 0);
    std::filesystem::create_directory(root_);
  }
  void TearDown() override { ::unsetenv("BRIMVALE_FAKE_INSTALLER_RECORD"); }

  ScratchFolder scratch_;
  std::filesystem::path record_ = scratch_ / "record.txt";
  std::filesystem::path root_ = scratch_ / "tmp";
};

TEST_F(InstallerLaunch, TheInstallerRunsFromAPrivateFolderWithOnlyNullStreamsInASessionOfItsOwn) {
  const std::string package = read_bytes(testing::build_path("fake-installer"));
  // A descriptor that would pass on to a child unless the start closes it (as the instance lock would).
  const int inherited = ::open("/dev/zero", O_RDONLY);
  // A number below 3 would stand for a standard stream, which the child has anyway, and the check
  // for a leak would prove nothing.
  ASSERT_GE(inherited, 3);
  // The mask holds for the whole process, so it is put back before the first assertion that could
  // leave the case early.
  const mode_t old_mask = ::umask(077);

  auto launcher = make_installer_launcher(root_);
  const auto started = launcher->launch(
      {.file_name = "brimvale_0.7.55_x64-setup.exe",
       .package = bytes_of(package),
       .arguments = installer_arguments("/opt/brimvale/brimvale", 4321)});
  ::umask(old_mask);
  ::close(inherited);
  ASSERT_TRUE(started) << started.error().text;
  EXPECT_EQ(exit_code_of(started->pid), 0);

  const auto entries = entries_of(root_);
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(started->folder, entries[0]);
  EXPECT_EQ(started->path, entries[0] / "brimvale_0.7.55_x64-setup.exe");
  EXPECT_EQ(read_bytes(started->path), package);
  // The first argument is the program's own path. Descriptor 3 is the lock file, which the
  // installer keeps open for as long as it runs; the descriptor opened above would appear as one
  // more fd line had it leaked.
  const std::string expected = "arg=" + started->path.string() +
                               "\narg=--install-mode=passive\narg=--update-of=/opt/brimvale/brimvale\n"
                               "arg=--wait-pid=4321\nfolder=" + started->folder.string() +
                               "\nfolder_mode=700\nfile_mode=700\nown_session=yes\n"
                               "fd=0 /dev/null\nfd=1 /dev/null\nfd=2 /dev/null\nfd=3 " +
                               (started->folder / ".installer-lock").string() + "\n";
  EXPECT_EQ(read_bytes(record_), expected);
}

TEST_F(InstallerLaunch, TheInstallerHasTheUsersEnvironmentWithoutWhatTheApplicationSetForItself) {
  ASSERT_EQ(::setenv("BRIMVALE_INSTALLER_TEST_OWN", "own", 1), 0);
  ASSERT_EQ(::setenv("BRIMVALE_INSTALLER_TEST_USERS", "users", 1), 0);
  // The variable stays set in this process; only children started later must not see it.
  keep_from_children("BRIMVALE_INSTALLER_TEST_OWN");
  auto launcher = make_installer_launcher(root_);
  const auto started = launcher->launch(
      {.file_name = "setup.sh", .package = bytes_of("#!/bin/sh\nenv > \"$BRIMVALE_FAKE_INSTALLER_RECORD\"\n"), .arguments = {}});
  ::unsetenv("BRIMVALE_INSTALLER_TEST_OWN");
  ::unsetenv("BRIMVALE_INSTALLER_TEST_USERS");
  ASSERT_TRUE(started) << started.error().text;
  EXPECT_EQ(exit_code_of(started->pid), 0);
  // The added line break lets the first variable match the same pattern as the rest, which starts
  // at a line's beginning.
  const std::string environment = "\n" + read_bytes(record_);
  EXPECT_NE(environment.find("\nBRIMVALE_INSTALLER_TEST_USERS=users\n"), std::string::npos) << environment;
  // Searched without the equals sign, so even an empty value left in the environment would be
  // found.
  EXPECT_EQ(environment.find("BRIMVALE_INSTALLER_TEST_OWN"), std::string::npos) << environment;
}

// A folder as a kill between the package's write and the installer's start leaves it.
std::filesystem::path abandoned_folder(const std::filesystem::path& root, std::string_view name) {
  const auto folder = root / name;
  std::filesystem::create_directories(folder);
  // The lock file is there but nobody holds a lock on it, which is the mark of an abandoned
  // folder.
  brimvale::test::write_bytes(folder / ".installer-lock", "");
  brimvale::test::write_bytes(folder / "setup.exe", "the whole package");
  return folder;
}

TEST_F(InstallerLaunch, TheSweepRemovesOnlyOurFoldersWhoseInstallerNoLongerHoldsTheLock) {
  auto launcher = make_installer_launcher(root_);
  // exec replaces the shell with sleep under the same pid, so killing that pid later ends the
  // process that holds the lock; a sleep started as the shell's child could outlive it and keep
  // the lock.
  const auto running = launcher->launch(
      {.file_name = "setup.sh", .package = bytes_of("#!/bin/sh\nexec sleep 300\n"), .arguments = {}});
  ASSERT_TRUE(running) << running.error().text;

  const auto cut_off = abandoned_folder(root_, "brimvale-update-Ab12Cd");
  // Each folder from here on has one reason to be kept: no lock file, a link instead of a folder,
  // seven characters after the prefix where the others have six, or a lock that is held.
  const auto without_lock = root_ / "brimvale-update-NoLock";
  std::filesystem::create_directories(without_lock);
  const auto elsewhere = abandoned_folder(scratch_ / "elsewhere", "brimvale-update-Linked");
  std::filesystem::create_directory_symlink(elsewhere, root_ / "brimvale-update-Linked");
  const auto other_name = abandoned_folder(root_, "brimvale-update-toolong");
  const auto held = abandoned_folder(root_, "brimvale-update-Held00");
  // flock belongs to the open file and not to the process, so this lock stands in the sweep's way
  // although both run in the same process.
  const int holder = ::open((held / ".installer-lock").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);

  EXPECT_EQ(remove_abandoned_installer_folders(root_), 1U);
  EXPECT_FALSE(std::filesystem::exists(cut_off));
  for (const auto& kept : {running->folder, without_lock, elsewhere, other_name, held}) {
    EXPECT_TRUE(std::filesystem::exists(kept)) << kept;
  }
  EXPECT_TRUE(std::filesystem::is_symlink(root_ / "brimvale-update-Linked"));

  // The installer's end, or the end of whoever held a lock, frees its folder.
  ::close(holder);
  ASSERT_EQ(::kill(running->pid, SIGKILL), 0);
  // Waiting comes before the next sweep: the lock is surely free only once the process has ended
  // and its descriptors are closed.
  EXPECT_EQ(exit_code_of(running->pid), 128 + SIGKILL);
  // The two are the killed installer's folder and the one whose holder was closed; the other three
  // are still kept for their own reasons.
  EXPECT_EQ(remove_abandoned_installer_folders(root_), 2U);
  EXPECT_FALSE(std::filesystem::exists(running->folder));
  EXPECT_FALSE(std::filesystem::exists(held));
  EXPECT_TRUE(std::filesystem::exists(elsewhere / "setup.exe"));
}

TEST_F(InstallerLaunch, AFailedStartGivesTheSystemsReasonAndLeavesNothingBehind) {
  struct Case {
    std::string_view name;
    std::string file_name;
    std::string package;
    std::filesystem::path root;
    std::string error;
  };
  // The first case fails when the file is executed, so its folder and package were already written
  // and must be removed again. The last name would lead out of the private folder and is refused
  // with a text of its own.
  const Case cases[] = {
      {"not a program", "setup.exe", "plain text, no program", root_, SystemError{ENOEXEC}.text()},
      {"no temporary folder", "setup.exe", "#!/bin/true\n", scratch_ / "missing", SystemError{ENOENT}.text()},
      {"a file name with a folder", "../setup.exe", "#!/bin/true\n", root_, "安装包文件名无效：../setup.exe"},
  };
  for (const auto& c : cases) {
    auto launcher = make_installer_launcher(c.root);
    const auto started = launcher->launch(
        {.file_name = c.file_name, .package = bytes_of(c.package), .arguments = installer_arguments("/app", 1)});
    ASSERT_FALSE(started) << c.name;
    EXPECT_EQ(started.error().text, c.error) << c.name;
    // root_ is checked in every case, also where the launch was pointed at a folder that does not
    // exist.
    EXPECT_TRUE(entries_of(root_).empty()) << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(record_));
}

TEST(InstallerStartFailure, TheStepsTextIsTheDisplayTextOfTheLaunchFailureAndTheRecoveryNote) {
  // The text is built in three layers: installer_start_failure puts its prefix before the system's
  // reason, the display format adds the update prefix, and the suffix follows directly with its
  // own full stop.
  const std::string display = fmt::format("应用更新失败: {}", installer_start_failure("Exec format error (os error 8)"));
  EXPECT_EQ(fmt::format("{}{}", display, kInstallerStepFailureSuffix),
            "应用更新失败: 安装启动失败：Exec format error (os error 8)。升级状态恢复步骤已完成；代理保持停止，请重新打开应用后核对状态。");
}

}  // namespace
}  // namespace brimvale::platform
