// The login item as the desktop shell switches it, over the registry double.

#include "platform/login_item_addon.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_registry.h"
#include "support/build_paths.h"

namespace brimvale::platform {
namespace {

using test_support::FakeRegistryStore;
using test_support::FixedExecutable;
using test_support::RegistryFault;
using test_support::RegistryOperation;

// Switches the login item on and off over a registry double and a fixed executable path, and looks
// at what the caller is told and what the registry holds afterwards. Enabling needs the program's
// path and touches both the Run value and a companion key, so a failure at any of these points has
// to come back as the plain system text. Disabling must cope with an item that was never there.
// The last test asks the real system for the running program's path.
TEST(RegistryLoginItemAddOn, FailuresComeBackAsTheStoreText) {
  struct Case {
    const char* label;
    RegistryFault fault;
    const char* text;
  };
  const Case cases[] = {
      {"writing the Run value", {.operation = RegistryOperation::Write, .key = std::string(kRunKeyPath)},
       "Input/output error (os error 5)"},
      {"opening the companion key", {.operation = RegistryOperation::OpenKey, .error_code = EACCES},
       "Permission denied (os error 13)"},
      {"marking the companion", {.operation = RegistryOperation::Write, .key = std::string(kStartupApprovedKeyPath)},
       "Input/output error (os error 5)"},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.label);
    FakeRegistryStore registry;
    // The companion key exists beforehand, so the faults on opening and marking it meet a key that
    // is really there. The registry is new for each case, which keeps one case's fault out of the
    // next.
    registry.create_key(kStartupApprovedKeyPath);
    registry.add_fault(entry.fault);
    const FixedExecutable executable("/opt/brimvale/brimvale");
    RegistryLoginItemAddOn add_on(registry, executable, "Brimvale", "--autostart");

    const auto enabled = add_on.enable();
    ASSERT_FALSE(enabled);
    EXPECT_EQ(enabled.error(), entry.text);
  }
}

TEST(RegistryLoginItemAddOn, AnUnknownExecutableWritesNothing) {
  FakeRegistryStore registry;
  const FixedExecutable executable(AppError::io("No such file or directory (os error 2)"));
  RegistryLoginItemAddOn add_on(registry, executable, "Brimvale", "--autostart");

  EXPECT_EQ(add_on.enable().error(), "No such file or directory (os error 2)");
  // No recorded change means that the failed path lookup left neither a Run value nor a companion
  // mark behind.
  EXPECT_TRUE(registry.changes().empty());
}

TEST(RegistryLoginItemAddOn, DisablingAnAbsentItemSucceedsAndLeavesTheCompanion) {
  FakeRegistryStore registry;
  const RegistryValue disabled{RegistryType::Binary, {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}};
  registry.set(kStartupApprovedKeyPath, "Brimvale", disabled);
  const FixedExecutable executable("/opt/brimvale/brimvale");
  RegistryLoginItemAddOn add_on(registry, executable, "Brimvale", "--autostart");

  EXPECT_TRUE(add_on.disable());
  EXPECT_EQ(registry.value(kStartupApprovedKeyPath, "Brimvale"), disabled);
}

TEST(ProcSelfExecutable, NamesThisTestProgram) {
  // Holds only while the test program keeps this name and lies directly in the build folder;
  // renaming the target means changing this text too.
  EXPECT_EQ(ProcSelfExecutable().running_executable(),
            Result<std::filesystem::path>(std::string(brimvale::test::build_dir()) + "/brimvale_platform_tests"));
}

}  // namespace
}  // namespace brimvale::platform
