// The installer's clean-up of the login item, as the uninstaller runs it: the real executables with
// "--installer-remove-login" and a registry store in a folder of the test's own.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/registry_store.h"
#include "support/program_run.h"
#include "support/scratch_folder.h"

namespace brimvale::testing {
namespace {

using platform::FileRegistryStore;
using platform::registry_text;
using platform::RegistryValue;

// The store is a file, but its keys are spelled like the Windows registry paths that the programs
// use.
constexpr std::string_view kRun = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr std::string_view kApproved = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
constexpr const char* kForeignCommand = "\"/usr/local/bin/another-brimvale\" --autostart";

// Both programs share the entry, and the headless one ends at once on its empty stdin when it starts.
const char* const kPrograms[] = {"brimvale", "brimvale-headless"};

// The test and the started program meet in one file: the test writes through store, the program
// finds the same file through its configuration folder, and the test reads the outcome back
// through value.
class InstallerCleanupTest : public ::testing::Test {
 protected:
  // The order of these members matters: store_file is built from config and store from store_file,
  // and members are initialised in the order they are declared.
  test::ScratchFolder config;
  // This path must be the one the programs derive from the configuration folder. If the two
  // differ, they work on different files and the values written here are not seen.
  std::filesystem::path store_file = config / "com.talqo.corvidstation" / "registry-v1.txt";
  FileRegistryStore store{store_file};

  ProgramRun run(const char* program, std::vector<std::string> arguments) {
    // By convention the first entry of argv is the program itself, so the arguments under test
    // start after it.
    ProgramLaunch launch{.path = build_path(program)};
    launch.argv.push_back(launch.path);
    launch.argv.insert(launch.argv.end(), arguments.begin(), arguments.end());
    // Points the program at the scratch folder, which keeps the user's real configuration out of
    // the test.
    launch.environment = {{"XDG_CONFIG_HOME", config.path().string()}};
    return run_program(launch);
  }

  // The value the application itself writes when the login item is turned on.
  static std::string own_command() { return build_path("brimvale") + " --autostart"; }

  // An absent value and a failed read both return nullopt, but the failed read also marks the test
  // as failed, so a check for absence cannot pass by mistake.
  std::optional<RegistryValue> value(std::string_view key, std::string_view name) {
    auto read = store.read_value(key, name);
    EXPECT_TRUE(read) << read.error().text;
    return read ? *read : std::nullopt;
  }
};

// The folder itself is inspected, not only the store: a clean-up that left an empty file or folder
// behind would fail here.
TEST_F(InstallerCleanupTest, WithNothingStoredItSucceedsSilentlyAndCreatesNothing) {
  for (const char* program : kPrograms) {
    SCOPED_TRACE(program);
    const ProgramRun result = run(program, {"--installer-remove-login"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(test::entry_names(config.path()).empty());
  }
}

TEST_F(InstallerCleanupTest, OurValuesGoAndEveryOtherStays) {
  // The values are written anew for each program, because the first run has already removed two of
  // them.
  for (const char* program : kPrograms) {
    SCOPED_TRACE(program);
    ASSERT_TRUE(store.write_value(kRun, "Brimvale", registry_text(own_command())));
    ASSERT_TRUE(store.write_value(kRun, "Quillmarn", registry_text("\"" + build_path("quillmarn") + "\"")));
    // The same command under another name: it has to stay, so the command alone does not make a
    // value ours.
    ASSERT_TRUE(store.write_value(kRun, "Unrelated", registry_text(own_command())));
    const RegistryValue approval{platform::RegistryType::Binary, {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}};
    // The approval lies under a different key and has the same name as the entry, which shows that
    // the removal is limited to the Run key.
    ASSERT_TRUE(store.write_value(kApproved, "Brimvale", approval));

    const ProgramRun result = run(program, {"--installer-remove-login"});

    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out + result.err, "");
    EXPECT_FALSE(value(kRun, "Brimvale"));
    EXPECT_FALSE(value(kRun, "Quillmarn"));
    EXPECT_EQ(value(kRun, "Unrelated"), registry_text(own_command()));
    EXPECT_EQ(value(kApproved, "Brimvale"), approval);
  }
}

// The counterpart to the unrelated name above: here the name is ours and the command is not. The
// value is written once, since both programs must leave it in place. Finding nothing to remove
// still counts as success.
TEST_F(InstallerCleanupTest, AForeignValueUnderOurNameSurvives) {
  ASSERT_TRUE(store.write_value(kRun, "Brimvale", registry_text(kForeignCommand)));
  for (const char* program : kPrograms) {
    SCOPED_TRACE(program);
    const ProgramRun result = run(program, {"--installer-remove-login"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out + result.err, "");
    EXPECT_EQ(value(kRun, "Brimvale"), registry_text(kForeignCommand));
  }
}

// The failure shows only in the exit code, and the output stays empty, so a caller has to look at
// the code.
TEST_F(InstallerCleanupTest, AStoreThatCannotBeReadEndsWithOne) {
  // A folder in place of the store's file: no permission setting stops root, but this does.
  std::filesystem::create_directories(store_file);
  for (const char* program : kPrograms) {
    SCOPED_TRACE(program);
    const ProgramRun result = run(program, {"--installer-remove-login"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out + result.err, "");
  }
}

// The file must keep its exact bytes: a store that cannot be understood is not to be replaced by a
// fresh one.
TEST_F(InstallerCleanupTest, ADamagedStoreEndsWithOneAndIsKept) {
  std::filesystem::create_directories(store_file.parent_path());
  test::write_bytes(store_file, "not a registry\n");
  const ProgramRun result = run("brimvale", {"--installer-remove-login"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(test::read_bytes(store_file), "not a registry\n");
}

// The switch counts only when it is the sole argument and spelled exactly. A second argument, even
// the switch repeated, another case, a trailing "=" or a leading blank leaves the entry alone.
TEST_F(InstallerCleanupTest, OnlyTheSingleArgumentRemovesAnything) {
  const std::vector<std::string> command_lines[] = {
      {"--installer-remove-login", "--autostart"},
      {"--autostart", "--installer-remove-login"},
      {"--installer-remove-login", "--installer-remove-login"},
      {"--brimvale-update-probe", "--installer-remove-login"},
      {"--installer-remove-login="},
      {"--Installer-remove-login"},
      {" --installer-remove-login"},
  };
  // Written once before the loop: the entry has to survive each command line, so it is still there
  // for the next one.
  ASSERT_TRUE(store.write_value(kRun, "Brimvale", registry_text(own_command())));
  for (const auto& arguments : command_lines) {
    SCOPED_TRACE(arguments.front() + (arguments.size() > 1 ? " " + arguments.back() : ""));
    // The result is dropped on purpose, because these command lines are judged by the store alone.
    run("brimvale-headless", arguments);
    EXPECT_TRUE(value(kRun, "Brimvale").has_value());
  }
}

}  // namespace
}  // namespace brimvale::testing
