// The login item: switching it with read-back and roll-back, ownership, migration of the former
// product's value, the installer's clean-up, the status shown on the settings page and its repair.

#include "storage/login_item.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_registry.h"

namespace brimvale::storage {
namespace {

using platform::kRunKeyPath;
using platform::kStartupApprovedKeyPath;
using platform::RegistryType;
using platform::RegistryValue;
using test_support::FakeRegistryStore;
using test_support::FixedExecutable;
using test_support::RegistryCall;
using test_support::RegistryFault;
using test_support::RegistryOperation;

// Ownership is judged by the folder of this path, so the commands below either sit in
// /opt/brimvale or, like the foreign one, outside it. The foreign command carries the same
// argument, which leaves the path as the only difference.
constexpr const char* kExecutable = "/opt/brimvale/brimvale";
constexpr const char* kUnquotedCommand = "/opt/brimvale/brimvale --autostart";
constexpr const char* kQuotedCommand = "\"/opt/brimvale/brimvale\" --autostart";
constexpr const char* kForeignCommand = "/usr/bin/other-program --autostart";

// The registry's own form of text, built here without the code under test.
std::vector<std::uint8_t> utf16le_with_terminator(std::u16string_view text) {
  // Each unit goes in low byte first, so '/' (0x2F) becomes 2F 00. The two zero bytes at the end
  // are the terminator, which belongs to the stored value and counts in comparisons.
  std::vector<std::uint8_t> bytes;
  for (char16_t unit : text) {
    bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  bytes.insert(bytes.end(), {0, 0});
  return bytes;
}

RegistryValue approval_value(std::vector<std::uint8_t> data) { return {RegistryType::Binary, std::move(data)}; }

// The first byte carries the verdict, 2 for allowed and 3 for disabled. These constants are built
// at start-up in the order they are written, so they must stay above kStatusCases, which copies
// them.
const RegistryValue kAllowedApproval = approval_value({2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
// The non-zero bytes after the first make a faithful copy or restore recognisable: a fresh 3
// followed by zeros would not compare equal.
const RegistryValue kDisabledApproval = approval_value({3, 0, 0, 0, 0x1d, 0x7a, 0x30, 0x51, 0x9c, 0x01, 0xd8, 0x01});

// An add-on that claims success without touching the Run value; it may set the companion, as a
// half-working shell would.
class SilentAddOn final : public platform::LoginItemAddOn {
 public:
  // The store is held by reference and must outlive the add-on. With no approval given, neither
  // call changes anything, so the read-back is the only way to notice that the switch did not
  // happen.
  SilentAddOn(FakeRegistryStore& registry, std::optional<RegistryValue> approval_written)
      : registry_(registry), approval_written_(std::move(approval_written)) {}
  std::expected<void, std::string> enable() override {
    if (approval_written_) registry_.set(kStartupApprovedKeyPath, kLoginItemName, *approval_written_);
    return {};
  }
  std::expected<void, std::string> disable() override { return {}; }

 private:
  FakeRegistryStore& registry_;
  std::optional<RegistryValue> approval_written_;
};

class FailingAddOn final : public platform::LoginItemAddOn {
 public:
  std::expected<void, std::string> enable() override { return std::unexpected("login item refused by the shell"); }
  std::expected<void, std::string> disable() override { return std::unexpected("login item refused by the shell"); }
};

// Counts the saves of the new settings and fails them on request.
struct SettingsSaves {
  // Counted before the failure is considered, so a refused save still shows as 1, and a count of 0
  // means that the save was not reached.
  int count = 0;
  std::optional<AppError> failure = std::nullopt;

  // The returned function refers back to this object, which has to stay alive and in place for as
  // long as the function may be called.
  std::function<Result<void>()> saver() {
    return [this]() -> Result<void> {
      ++count;
      if (failure) return fail(*failure);
      return {};
    };
  }
};

// Joins the real registry add-on to a fake registry, so a switch runs the production code down to
// the registry calls. Members depend on those above them: add_on is built from registry and
// executable, and login_item from registry and add_on, so their order must be kept.
class LoginItemTest : public ::testing::Test {
 protected:
  FakeRegistryStore registry;
  FixedExecutable executable{kExecutable};
  platform::RegistryLoginItemAddOn add_on{registry, executable, std::string(kLoginItemName),
                                          std::string(kAutostartArgument)};
  LoginItemPlatform login_item{registry, add_on};
  SettingsSaves saves;
};

// ---- switching --------------------------------------------------------------------------------------

TEST_F(LoginItemTest, TurningOnWritesTheUnquotedCommandAndMarksTheCompanionAllowed) {
  // The companion is marked only where its key already exists, so the key is created first; the
  // next test leaves this out and sees no key appear.
  registry.create_key(kStartupApprovedKeyPath);

  ASSERT_TRUE(apply_launch_at_login(login_item, false, true, saves.saver()));

  EXPECT_EQ(registry.value(kRunKeyPath, "Brimvale"),
            (RegistryValue{RegistryType::Sz, utf16le_with_terminator(u"/opt/brimvale/brimvale --autostart")}));
  EXPECT_EQ(registry.value(kStartupApprovedKeyPath, "Brimvale"),
            approval_value({2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(saves.count, 1);
}

TEST_F(LoginItemTest, TurningOnLeavesAMissingCompanionKeyMissing) {
  ASSERT_TRUE(apply_launch_at_login(login_item, false, true, saves.saver()));

  EXPECT_EQ(registry.text(kRunKeyPath, "Brimvale"), kUnquotedCommand);
  EXPECT_FALSE(registry.key_exists(kStartupApprovedKeyPath).value());
  EXPECT_EQ(saves.count, 1);
}

TEST_F(LoginItemTest, TurningOffDeletesOnlyTheRunValue) {
  registry.set_text(kRunKeyPath, "Brimvale", kUnquotedCommand);
  registry.set(kStartupApprovedKeyPath, "Brimvale", kDisabledApproval);

  ASSERT_TRUE(apply_launch_at_login(login_item, true, false, saves.saver()));

  EXPECT_FALSE(registry.value(kRunKeyPath, "Brimvale"));
  EXPECT_EQ(registry.value(kStartupApprovedKeyPath, "Brimvale"), kDisabledApproval);
  EXPECT_EQ(saves.count, 1);
}

TEST_F(LoginItemTest, AnUnchangedChoiceIsSavedWithoutTouchingTheRegistry) {
  for (bool choice : {false, true}) {
    // Equal flags skip the snapshot as well as the switch: calls() would list reads too, and it
    // stays empty for both choices.
    ASSERT_TRUE(apply_launch_at_login(login_item, choice, choice, saves.saver()));
  }
  EXPECT_TRUE(registry.calls().empty());
  EXPECT_EQ(saves.count, 2);

  saves.failure = AppError::io("No space left on device (os error 28)");
  EXPECT_EQ(apply_launch_at_login(login_item, true, true, saves.saver()).error(), *saves.failure);
}

TEST_F(LoginItemTest, ARunValueMissingAfterASuccessfulEnableRestoresBothValuesAndRefusesTheSave) {
  registry.set(kStartupApprovedKeyPath, "Brimvale", kDisabledApproval);
  // This add-on turns the companion from disabled to allowed but writes no Run value, so the
  // read-back has a missing value to find and the roll-back a real change to undo.
  SilentAddOn silent(registry, kAllowedApproval);
  const LoginItemPlatform half_working{registry, silent};

  const auto outcome = apply_launch_at_login(half_working, false, true, saves.saver());

  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), AppError::platform("登录项写入后核对不一致，设置未保存"));
  EXPECT_FALSE(registry.value(kRunKeyPath, "Brimvale"));
  EXPECT_EQ(registry.value(kStartupApprovedKeyPath, "Brimvale"), kDisabledApproval);
  // The read-back comes before the save, so a mismatch leaves the saved settings at the old choice
  // as well.
  EXPECT_EQ(saves.count, 0);
}

TEST_F(LoginItemTest, ARunValueLeftBehindByADisableIsPutBackAndRefusesTheSave) {
  registry.set_text(kRunKeyPath, "Brimvale", kQuotedCommand);
  // The earlier value is in the quoted form, which the add-on does not write. Putting it back has
  // to use the snapshot, as enabling again would leave the unquoted command.
  const RegistryValue before = *registry.value(kRunKeyPath, "Brimvale");
  SilentAddOn silent(registry, std::nullopt);
  const LoginItemPlatform half_working{registry, silent};

  const auto outcome = apply_launch_at_login(half_working, true, false, saves.saver());

  EXPECT_EQ(outcome.error(), AppError::platform("登录项写入后核对不一致，设置未保存"));
  EXPECT_EQ(registry.value(kRunKeyPath, "Brimvale"), before);
  EXPECT_EQ(saves.count, 0);
}

TEST_F(LoginItemTest, AnAddOnFailureKeepsItsTextAndChangesNothing) {
  registry.set(kStartupApprovedKeyPath, "Brimvale", kDisabledApproval);
  FailingAddOn failing;
  const LoginItemPlatform refused{registry, failing};

  for (bool requested : {true, false}) {
    SCOPED_TRACE(requested ? "enable" : "disable");
    const auto outcome = apply_launch_at_login(refused, !requested, requested, saves.saver());
    EXPECT_EQ(outcome.error(), AppError::platform("login item refused by the shell"));
  }
  EXPECT_FALSE(registry.value(kRunKeyPath, "Brimvale"));
  EXPECT_EQ(registry.value(kStartupApprovedKeyPath, "Brimvale"), kDisabledApproval);
  EXPECT_EQ(saves.count, 0);
}

TEST_F(LoginItemTest, AFailedSaveAfterTheSwitchTakesTheLoginItemBack) {
  // The companion key exists but holds no value, so enabling adds two values where there were
  // none. Taking the switch back therefore means deleting both, not writing some neutral
  // companion.
  registry.create_key(kStartupApprovedKeyPath);
  saves.failure = AppError::io("Read-only file system (os error 30)");

  const auto outcome = apply_launch_at_login(login_item, false, true, saves.saver());

  EXPECT_EQ(outcome.error(), *saves.failure);
  EXPECT_FALSE(registry.value(kRunKeyPath, "Brimvale"));
  EXPECT_FALSE(registry.value(kStartupApprovedKeyPath, "Brimvale"));
  EXPECT_EQ(saves.count, 1);
}

TEST_F(LoginItemTest, ARestoreThatFailsIsReportedAndTheOtherIsStillAttempted) {
  struct Case {
    const char* label;
    // The fault hits calls that match its operation and key, after letting the first pass_first of
    // them through.
    RegistryFault fault;
    const char* reported;
    bool run_restored;
    bool approval_restored;
  };
  // Enabling writes the Run value and the allowed mark. In the first row the delete of the Run
  // value fails, yet the old mark is put back; in the second the restore of the mark fails, yet
  // the Run value is removed.
  const Case cases[] = {
      {"the Run value stays",
       {.operation = RegistryOperation::Delete, .key = std::string(kRunKeyPath), .error_code = EACCES},
       "Permission denied (os error 13)", false, true},
      // The add-on's own write to the companion passes; the restore of it fails.
      {"the companion stays",
       {.operation = RegistryOperation::Write, .key = std::string(kStartupApprovedKeyPath), .pass_first = 1},
       "Input/output error (os error 5)", true, false},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.label);
    FakeRegistryStore store;
    store.set(kStartupApprovedKeyPath, "Brimvale", kDisabledApproval);
    store.add_fault(entry.fault);
    platform::RegistryLoginItemAddOn real_add_on(store, executable, "Brimvale", "--autostart");
    SettingsSaves refused{.failure = AppError::io("Read-only file system (os error 30)")};

    const auto outcome = apply_launch_at_login({store, real_add_on}, false, true, refused.saver());

    // The message carries the error of the failed restore, not that of the save, because the login
    // item is now what the user has to check by hand.
    EXPECT_EQ(outcome.error(),
              AppError::platform(std::string("设置保存失败，登录项回退也未完成，请核对系统登录项：文件操作失败: ") +
                                 entry.reported));
    // There was no Run value before the switch, so restored means absent here, whereas the
    // companion is restored when its old bytes are back.
    EXPECT_EQ(!store.value(kRunKeyPath, "Brimvale").has_value(), entry.run_restored);
    EXPECT_EQ(store.value(kStartupApprovedKeyPath, "Brimvale") == kDisabledApproval, entry.approval_restored);
  }
}

TEST_F(LoginItemTest, AnUnreadableValueStopsTheSwitchBeforeAnythingIsWritten) {
  // The Run value read for the snapshot, the companion, then the Run value once more before the switch.
  const RegistryFault faults[] = {
      {.operation = RegistryOperation::Read, .key = std::string(kRunKeyPath)},
      {.operation = RegistryOperation::Read, .key = std::string(kStartupApprovedKeyPath)},
      {.operation = RegistryOperation::Read, .key = std::string(kRunKeyPath), .pass_first = 1},
  };
  for (const RegistryFault& fault : faults) {
    FakeRegistryStore store;
    store.add_fault(fault);
    platform::RegistryLoginItemAddOn real_add_on(store, executable, "Brimvale", "--autostart");
    SettingsSaves counted;

    const auto outcome = apply_launch_at_login({store, real_add_on}, false, true, counted.saver());

    EXPECT_EQ(outcome.error(), AppError::io("Input/output error (os error 5)"));
    EXPECT_TRUE(store.changes().empty());
    EXPECT_EQ(counted.count, 0);
  }
}

// ---- ownership ----------------------------------------------------------------------------------

struct OwnershipCase {
  const char* command;
  bool owned;
};

// A command is ours when its path, after folding A–Z, is brimvale or quillmarn in the folder of
// the running executable, followed by nothing or by one space and --autostart. Quotes must wrap
// the path alone and come in pairs. A bare unquoted path may end in one space, but a quoted one
// may not, nor may a space follow the argument. Paths are compared as text, so sub/../brimvale is
// refused although it would lead to the same folder.
const OwnershipCase kOwnershipCases[] = {
    {"\"/opt/brimvale/brimvale\"", true},
    {"\"/opt/brimvale/brimvale\" --autostart", true},
    {"/opt/brimvale/brimvale", true},
    {"/opt/brimvale/brimvale ", true},
    {"/opt/brimvale/brimvale --autostart", true},
    {"\"/opt/brimvale/quillmarn\" --autostart", true},
    {"/opt/brimvale/quillmarn", true},
    {"/OPT/BRIMVALE/QUILLMARN --autostart", true},
    {"/Opt/Brimvale/Brimvale --AUTOSTART", true},
    {"/opt/brimvale/brimvale  --autostart", false},
    {"\"/opt/brimvale/brimvale\"--autostart", false},
    {"\"/opt/brimvale/brimvale\" ", false},
    {"/opt/brimvale/brimvale --autostart ", false},
    {"/opt/brimvale/brimvale --minimized", false},
    {"/opt/brimvale/brimvale-headless --autostart", false},
    {"/opt/brimvale/brimvale.exe --autostart", false},
    {"\"/opt/brimvale/brimvale --autostart", false},
    {"/opt/brimvale/brimvale\" --autostart", false},
    {"/other/folder/brimvale --autostart", false},
    {"/opt/brimvale/sub/../brimvale --autostart", false},
    {"x /opt/brimvale/brimvale --autostart", false},
    {"/usr/bin/run /opt/brimvale/brimvale --autostart", false},
    {"", false},
    // Only A–Z fold: "İ" is not "i".
    {"/opt/brİmvale/brimvale --autostart", false},
};

TEST(LoginItemOwnership, OnlyTheExactFormsOfOurExecutablesAreOurs) {
  for (const OwnershipCase& entry : kOwnershipCases) {
    SCOPED_TRACE(entry.command);
    EXPECT_EQ(is_own_login_command(entry.command, kExecutable), entry.owned);
  }
}

TEST(LoginItemOwnership, TheRunningExecutableNamesTheFolderNotTheFile) {
  // A renamed program still recognises the values of the installed names beside it.
  EXPECT_TRUE(is_own_login_command(kUnquotedCommand, "/opt/brimvale/brimvale-headless"));
  EXPECT_FALSE(is_own_login_command("/opt/brimvale/brimvale-headless --autostart", "/opt/brimvale/brimvale-headless"));
  // Without a folder in the executable's path nothing matches, not even a command that repeats the
  // name exactly.
  EXPECT_FALSE(is_own_login_command("brimvale --autostart", "brimvale"));
  EXPECT_FALSE(is_own_login_command(" --autostart", ""));
}

// ---- migration ----------------------------------------------------------------------------------

TEST_F(LoginItemTest, OurUnquotedValueIsRewrittenQuoted) {
  registry.set_text(kRunKeyPath, "Brimvale", kUnquotedCommand);

  ASSERT_TRUE(migrate_legacy_login_item(registry, executable, true));

  // Type and raw bytes are compared instead of decoded text, so a wrong value type or a missing
  // terminator fails too.
  EXPECT_EQ(registry.value(kRunKeyPath, "Brimvale"),
            (RegistryValue{RegistryType::Sz, utf16le_with_terminator(u"\"/opt/brimvale/brimvale\" --autostart")}));
}

TEST_F(LoginItemTest, AForeignValueUnderOurNameBlocksTheMigrationOfTheFormerValue) {
  registry.set_text(kRunKeyPath, "Brimvale", kForeignCommand);
  registry.set_text(kRunKeyPath, "Quillmarn", "/opt/brimvale/quillmarn --autostart");

  // A foreign command under our name is no error: the migration reports success and changes
  // nothing. Moving the former value would overwrite that command, so it stays where it is,
  // although it passes the ownership check.
  ASSERT_TRUE(migrate_legacy_login_item(registry, executable, true));

  EXPECT_EQ(registry.text(kRunKeyPath, "Brimvale"), kForeignCommand);
  EXPECT_EQ(registry.text(kRunKeyPath, "Quillmarn"), "/opt/brimvale/quillmarn --autostart");
  EXPECT_TRUE(registry.changes().empty());
}

TEST_F(LoginItemTest, TheFormerValueMovesToOurNameWithItsApprovalWhenLaunchAtLoginIsOn) {
  // The upper-case path matches because ownership folds A–Z. The new value is built from the
  // running executable, so it comes out as the lower-case quoted command and not as a quoted copy
  // of the old text.
  registry.set_text(kRunKeyPath, "Quillmarn", "/OPT/BRIMVALE/QUILLMARN --autostart");
  registry.set(kStartupApprovedKeyPath, "Quillmarn", kDisabledApproval);

  ASSERT_TRUE(migrate_legacy_login_item(registry, executable, true));

  EXPECT_EQ(registry.text(kRunKeyPath, "Brimvale"), kQuotedCommand);
  EXPECT_FALSE(registry.value(kRunKeyPath, "Quillmarn"));
  // The disabled mark travels with the command. Without the copy a missing companion would read as
  // allowed, and the rename would undo the disabling.
  EXPECT_EQ(registry.value(kStartupApprovedKeyPath, "Brimvale"), kDisabledApproval);
  // The system's record of the former name stays.
  EXPECT_EQ(registry.value(kStartupApprovedKeyPath, "Quillmarn"), kDisabledApproval);
}

TEST_F(LoginItemTest, TheFormerValueIsOnlyDeletedWhenLaunchAtLoginIsOff) {
  registry.set_text(kRunKeyPath, "Quillmarn", "/OPT/BRIMVALE/QUILLMARN --autostart");
  registry.set(kStartupApprovedKeyPath, "Quillmarn", kDisabledApproval);

  ASSERT_TRUE(migrate_legacy_login_item(registry, executable, false));

  EXPECT_FALSE(registry.value(kRunKeyPath, "Brimvale"));
  EXPECT_FALSE(registry.value(kRunKeyPath, "Quillmarn"));
  EXPECT_FALSE(registry.value(kStartupApprovedKeyPath, "Brimvale"));
  // Comparing the complete list of changes also catches a value that was written and then deleted
  // again, which the checks above would miss.
  const std::vector<RegistryCall> only_the_delete = {
      {RegistryOperation::Delete, std::string(kRunKeyPath), "Quillmarn"}};
  EXPECT_EQ(registry.changes(), only_the_delete);
}

TEST_F(LoginItemTest, AnExistingApprovalUnderOurNameIsKept) {
  registry.set_text(kRunKeyPath, "Quillmarn", "/opt/brimvale/quillmarn");
  // Both names have a verdict here and the two disagree, which shows that the former name's is
  // copied only when ours has none.
  registry.set(kStartupApprovedKeyPath, "Brimvale", kAllowedApproval);
  registry.set(kStartupApprovedKeyPath, "Quillmarn", kDisabledApproval);

  ASSERT_TRUE(migrate_legacy_login_item(registry, executable, true));

  EXPECT_EQ(registry.value(kStartupApprovedKeyPath, "Brimvale"), kAllowedApproval);
  EXPECT_EQ(registry.text(kRunKeyPath, "Brimvale"), kQuotedCommand);
}

TEST_F(LoginItemTest, MigrationLeavesValuesThatAreNotOursOrNotText) {
  struct Case {
    const char* label;
    std::optional<std::string> brimvale;  // text of the Run value "Brimvale"
    RegistryValue quillmarn;
  };
  // The first three former values fail the ownership check in different ways: wrong folder, a type
  // that is not text, and two spaces before the argument. In the last row our value is already
  // quoted and needs no rewrite.
  const Case cases[] = {
      {"foreign former value", std::nullopt, platform::registry_text(kForeignCommand)},
      {"former value not text", std::nullopt, {RegistryType::Binary, {1, 2, 3}}},
      {"former value with two spaces", std::nullopt, platform::registry_text("/opt/brimvale/quillmarn  --autostart")},
      {"ours quoted, foreign former", kQuotedCommand, platform::registry_text(kForeignCommand)},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.label);
    FakeRegistryStore store;
    if (entry.brimvale) store.set_text(kRunKeyPath, "Brimvale", *entry.brimvale);
    store.set(kRunKeyPath, "Quillmarn", entry.quillmarn);

    ASSERT_TRUE(migrate_legacy_login_item(store, executable, true));

    EXPECT_EQ(store.value(kRunKeyPath, "Quillmarn"), entry.quillmarn);
    EXPECT_EQ(store.text(kRunKeyPath, "Brimvale"), entry.brimvale);
  }
}

TEST_F(LoginItemTest, MigrationWithoutARunKeyDoesNothing) {
  // This lookup would fail if its result were needed. The migration still succeeds, so it must
  // open the Run key first and stop when the key is missing.
  FixedExecutable unknown(AppError::io("No such file or directory (os error 2)"));
  ASSERT_TRUE(migrate_legacy_login_item(registry, unknown, true));
  EXPECT_EQ(registry.calls(), (std::vector<RegistryCall>{{RegistryOperation::OpenKey, std::string(kRunKeyPath), ""}}));
}

TEST_F(LoginItemTest, MigrationFailuresAreReturned) {
  struct Case {
    const char* label;
    RegistryFault fault;
  };
  // Each row breaks one step of the same move. Unlike a missing Run key, which counts as nothing
  // to do, a failing call is returned to the caller.
  const Case cases[] = {
      {"opening the Run key", {.operation = RegistryOperation::OpenKey, .key = std::string(kRunKeyPath)}},
      {"opening the companion key",
       {.operation = RegistryOperation::OpenKey, .key = std::string(kStartupApprovedKeyPath)}},
      {"reading our approval",
       {.operation = RegistryOperation::Read, .key = std::string(kStartupApprovedKeyPath), .name = "Brimvale"}},
      {"copying the approval", {.operation = RegistryOperation::Write, .key = std::string(kStartupApprovedKeyPath)}},
      {"writing the Run value", {.operation = RegistryOperation::Write, .key = std::string(kRunKeyPath)}},
      {"deleting the former value", {.operation = RegistryOperation::Delete, .name = "Quillmarn"}},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.label);
    FakeRegistryStore store;
    store.set_text(kRunKeyPath, "Quillmarn", "/opt/brimvale/quillmarn --autostart");
    // The approval stands under the former name alone, because the copying step needs one to copy
    // and none under our name.
    store.set(kStartupApprovedKeyPath, "Quillmarn", kAllowedApproval);
    store.add_fault(entry.fault);

    EXPECT_EQ(migrate_legacy_login_item(store, executable, true).error(),
              AppError::io("Input/output error (os error 5)"));
  }
}

// ---- installer clean-up --------------------------------------------------------------------------

TEST_F(LoginItemTest, RemovalDeletesOurValuesAndLeavesEveryOther) {
  registry.set_text(kRunKeyPath, "Brimvale", kQuotedCommand);
  registry.set_text(kRunKeyPath, "Quillmarn", "/opt/brimvale/QUILLMARN");
  // This command is ours but the value name is not. Removal goes by name and command together, so
  // the value stays.
  registry.set_text(kRunKeyPath, "Other", kUnquotedCommand);
  registry.set(kStartupApprovedKeyPath, "Brimvale", kAllowedApproval);

  ASSERT_TRUE(remove_own_login_items(registry, executable));

  EXPECT_FALSE(registry.value(kRunKeyPath, "Brimvale"));
  EXPECT_FALSE(registry.value(kRunKeyPath, "Quillmarn"));
  EXPECT_EQ(registry.text(kRunKeyPath, "Other"), kUnquotedCommand);
  EXPECT_EQ(registry.value(kStartupApprovedKeyPath, "Brimvale"), kAllowedApproval);
}

TEST_F(LoginItemTest, RemovalLeavesForeignUnreadableAndNonTextValues) {
  registry.set_text(kRunKeyPath, "Brimvale", kForeignCommand);
  registry.set(kRunKeyPath, "Quillmarn", {RegistryType::Sz, {0x2f, 0x00, 0x00}});  // odd length: not text

  ASSERT_TRUE(remove_own_login_items(registry, executable));
  EXPECT_TRUE(registry.changes().empty());

  registry.set_text(kRunKeyPath, "Brimvale", kQuotedCommand);
  // The value is ours this time, but it cannot be read, so ownership is not established and it is
  // left in place without an error.
  registry.add_fault({.operation = RegistryOperation::Read, .name = "Brimvale"});
  ASSERT_TRUE(remove_own_login_items(registry, executable));
  EXPECT_EQ(registry.text(kRunKeyPath, "Brimvale"), kQuotedCommand);
}

TEST_F(LoginItemTest, RemovalFailures) {
  registry.set_text(kRunKeyPath, "Brimvale", kQuotedCommand);
  // The executable's path is needed to decide ownership, so failing to find it ends the clean-up
  // with that error and deletes nothing.
  EXPECT_EQ(remove_own_login_items(registry, FixedExecutable(AppError::io("Permission denied (os error 13)"))).error(),
            AppError::io("Permission denied (os error 13)"));

  registry.add_fault({.operation = RegistryOperation::Delete, .error_code = EROFS});
  EXPECT_EQ(remove_own_login_items(registry, executable).error(), AppError::io("Read-only file system (os error 30)"));

  // This store has no Run key, yet a key that fails to open is reported as an error and not taken
  // for a missing one.
  FakeRegistryStore unopenable;
  unopenable.add_fault({.operation = RegistryOperation::OpenKey});
  EXPECT_EQ(remove_own_login_items(unopenable, executable).error(), AppError::io("Input/output error (os error 5)"));
}

// ---- status -------------------------------------------------------------------------------------

struct StatusCase {
  const char* label;
  bool requested;
  // Foreign puts another program's command under our name: the status asks whether the Run value
  // exists, not whose it is.
  enum class Run : std::uint8_t { Absent, Foreign, Fails } run;
  std::optional<RegistryValue> approval;
  StartupState state;
  // An empty optional means not known. A successful read of the Run value settles registered,
  // while system_allows also needs that value to be present.
  std::optional<bool> registered;
  std::optional<bool> system_allows;
  bool repair_available;
  const char* message;
};

// Rows with an absent or unreadable Run value still store a companion but expect no system_allows,
// because the companion counts only beside an existing Run value. Repair is offered when launch is
// requested, the Run value could be read and the system has not disabled the item, so the row with
// a disabled mark does not get it.
const StatusCase kStatusCases[] = {
    {"read fails", true, StatusCase::Run::Fails, kAllowedApproval, StartupState::Unknown, std::nullopt, std::nullopt,
     false, "系统登录项读取失败，请稍后核对；本次未修改设置。"},
    {"off, absent", false, StatusCase::Run::Absent, kDisabledApproval, StartupState::Disabled, false, std::nullopt,
     false, "未登记登录项，不随系统启动。"},
    {"off, present", false, StatusCase::Run::Foreign, kDisabledApproval, StartupState::NeedsRepair, true, false,
     false, "系统仍存在登录项，与“不随系统启动”的设置不一致，请核对系统登录项。"},
    {"on, absent", true, StatusCase::Run::Absent, kDisabledApproval, StartupState::NeedsRepair, false, std::nullopt,
     true, "登录启动已开启，但系统登录项未登记或关联已失效。点击“修复登录启动”重新关联应用；不会改变代理状态。"},
    {"on, present, disabled", true, StatusCase::Run::Foreign, kDisabledApproval, StartupState::RequiresApproval, true,
     false, false, "系统已禁用此登录项，请在系统登录项设置中允许；应用不会自行解除禁用。"},
    {"on, present, unknown", true, StatusCase::Run::Foreign, approval_value({6}), StartupState::Registered, true,
     std::nullopt, true, "已登记登录项，系统允许状态尚未核实；登记成功不等于已完成重启验收。"},
    {"on, present, allowed", true, StatusCase::Run::Foreign, kAllowedApproval, StartupState::Registered, true, true,
     true, "已登记登录项，未发现系统禁用标记；实际登录运行仍以验收结果为准。"},
};

StartupDocuments documents_of(bool launch_at_login, bool desired_running) {
  // The flags are captured by value, so the loaders stay valid after this function has returned.
  return {[launch_at_login]() -> Result<bool> { return launch_at_login; },
          [desired_running]() -> Result<bool> { return desired_running; }};
}

TEST(StartupStatusTable, EachSituationGivesItsRow) {
  for (const StatusCase& entry : kStatusCases) {
    SCOPED_TRACE(entry.label);
    FakeRegistryStore store;
    if (entry.run == StatusCase::Run::Foreign) store.set_text(kRunKeyPath, "Brimvale", kForeignCommand);
    if (entry.run == StatusCase::Run::Fails) {
      store.add_fault({.operation = RegistryOperation::Read, .key = std::string(kRunKeyPath)});
    }
    if (entry.approval) store.set(kStartupApprovedKeyPath, "Brimvale", *entry.approval);

    const auto status = read_startup_status(store, documents_of(entry.requested, true));

    ASSERT_TRUE(status);
    EXPECT_EQ(*status, (StartupStatus{.launch_requested = entry.requested,
                                      .registered = entry.registered,
                                      .system_allows = entry.system_allows,
                                      .desired_running = true,
                                      .state = entry.state,
                                      .repair_available = entry.repair_available,
                                      .message = entry.message}));
  }
}

TEST(StartupStatusTable, TheCompanionReadsAsAllowedUnknownOrDisabled) {
  struct Case {
    const char* label;
    std::optional<RegistryValue> approval;
    bool fails;
    std::optional<bool> system_allows;
  };
  // Only the first byte counts, so one byte is as good as twelve, and a 2 in second place does not
  // help. No value at all means allowed, whereas an empty, unfamiliar or unreadable one means
  // unknown; a failed read here does not fail the whole status.
  const Case cases[] = {
      {"no value", std::nullopt, false, true},
      {"first byte 2", approval_value({2}), false, true},
      {"first byte 3 of twelve", kDisabledApproval, false, false},
      {"empty", approval_value({}), false, std::nullopt},
      {"first byte 6", approval_value({6, 0, 0}), false, std::nullopt},
      {"first byte 0", approval_value({0, 2}), false, std::nullopt},
      {"read fails", kDisabledApproval, true, std::nullopt},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.label);
    FakeRegistryStore store;
    store.set_text(kRunKeyPath, "Brimvale", kQuotedCommand);
    if (entry.approval) store.set(kStartupApprovedKeyPath, "Brimvale", *entry.approval);
    if (entry.fails) {
      store.add_fault({.operation = RegistryOperation::Read, .key = std::string(kStartupApprovedKeyPath)});
    }

    EXPECT_EQ(read_startup_status(store, documents_of(true, false))->system_allows, entry.system_allows);
  }
}

TEST(StartupStatusTable, TheCompanionIsNotReadWithoutARunValue) {
  FakeRegistryStore store;
  store.set(kStartupApprovedKeyPath, "Brimvale", kDisabledApproval);
  ASSERT_TRUE(read_startup_status(store, documents_of(true, false)));
  // One read is the whole traffic: with no Run value there is no login item the companion could
  // apply to.
  const std::vector<RegistryCall> only_the_run_value = {
      {RegistryOperation::Read, std::string(kRunKeyPath), "Brimvale"}};
  EXPECT_EQ(store.calls(), only_the_run_value);
}

TEST(StartupStatusTable, UnreadableDocumentsAreErrors) {
  FakeRegistryStore store;
  const AppError broken = AppError::io("expected value at line 1 column 1");
  const auto failing = [broken]() -> Result<bool> { return fail(broken); };
  const auto yes = []() -> Result<bool> { return true; };

  // The launch setting is loaded before the registry is touched, so its failure leaves the call
  // log empty.
  EXPECT_EQ(read_startup_status(store, {failing, yes}).error(), broken);
  EXPECT_TRUE(store.calls().empty());
  // A failing second document is returned as an error, whereas a failed registry read only leaves
  // fields unknown.
  EXPECT_EQ(read_startup_status(store, {yes, failing}).error(), broken);
}

TEST(StartupStatusRecord, KeysInOrderWithNullForUnknown) {
  const StartupStatus status{.launch_requested = true,
                             .registered = std::nullopt,
                             .system_allows = false,
                             .desired_running = true,
                             .state = StartupState::RequiresApproval,
                             .repair_available = false,
                             .message = "系统"};
  // The key order is part of the expected text. The default nlohmann type sorts keys by name,
  // which would put desiredRunning first, so the value must come from a type that keeps insertion
  // order. An unset optional becomes null, and dump() leaves the message as unescaped UTF-8 by
  // default.
  EXPECT_EQ(startup_status_to_json_value(status).dump(),
            "{\"launchRequested\":true,\"registered\":null,\"systemAllows\":false,\"desiredRunning\":true,"
            "\"state\":\"requires_approval\",\"repairAvailable\":false,\"message\":\"系统\"}");

  const std::pair<StartupState, const char*> words[] = {
      {StartupState::Unknown, "unknown"},         {StartupState::Disabled, "disabled"},
      {StartupState::RequiresApproval, "requires_approval"}, {StartupState::Registered, "registered"},
      {StartupState::NeedsRepair, "needs_repair"},
  };
  for (const auto& [state, word] : words) EXPECT_EQ(startup_state_word(state), word);
}

// ---- repair -------------------------------------------------------------------------------------

SettingLoad setting(bool value) {
  return [value]() -> Result<bool> { return value; };
}

TEST_F(LoginItemTest, RepairRegistersTheItemAgain) {
  ASSERT_TRUE(repair_login_item(login_item, setting(true)));

  // The unquoted form shows that repair goes through the add-on instead of writing the quoted
  // command that the migration uses.
  EXPECT_EQ(registry.text(kRunKeyPath, "Brimvale"), kUnquotedCommand);
  EXPECT_EQ(read_startup_status(registry, documents_of(true, false))->state, StartupState::Registered);
}

TEST_F(LoginItemTest, RepairRefusals) {
  FailingAddOn failing;
  SilentAddOn silent(registry, std::nullopt);
  struct Case {
    const char* label;
    bool launch_at_login;
    std::optional<RegistryValue> approval;
    platform::LoginItemAddOn& add_on;
    AppError expected;
  };
  // Each row is stopped for a different reason, and the exact text tells them apart. A disabled
  // mark ends the repair because that choice is not the application's to change. The silent add-on
  // reports success, so its row depends on looking for the Run value afterwards.
  const Case cases[] = {
      {"setting off", false, std::nullopt, add_on,
       AppError::conflict("登录启动尚未开启；请先选择需要的启动方式并保存")},
      {"disabled by the user", true, kDisabledApproval, add_on,
       AppError::platform("系统已禁用此登录项，请在系统设置中允许；应用未改变该选择")},
      {"add-on fails", true, std::nullopt, failing, AppError::platform("login item refused by the shell")},
      {"value still missing", true, kAllowedApproval, silent,
       AppError::platform("登录启动关联尚未确认，请稍后核对系统状态")},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.label);
    FakeRegistryStore store;
    if (entry.approval) store.set(kStartupApprovedKeyPath, "Brimvale", *entry.approval);
    EXPECT_EQ(repair_login_item({store, entry.add_on}, setting(entry.launch_at_login)).error(), entry.expected);
    EXPECT_TRUE(store.changes().empty());
  }
}

TEST_F(LoginItemTest, RepairReadFailures) {
  const AppError broken = AppError::io("expected value at line 1 column 1");
  EXPECT_EQ(repair_login_item(login_item, [broken]() -> Result<bool> { return fail(broken); }).error(), broken);

  registry.add_fault({.operation = RegistryOperation::Read, .key = std::string(kRunKeyPath)});
  // The status turns a failed read of the Run value into the unknown state; repair returns the
  // error instead.
  EXPECT_EQ(repair_login_item(login_item, setting(true)).error(), AppError::io("Input/output error (os error 5)"));
}

// ---- the rest -----------------------------------------------------------------------------------

TEST(LoginItemWindow, HiddenOnlyForASilentStartByTheLoginItem) {
  struct Case {
    bool silent;
    std::vector<std::string_view> arguments;
    bool shown;
  };
  // The window stays hidden when both conditions hold: the silent setting and an argument equal to
  // --autostart, wherever it stands. --autostart=1 does not count, nor does --AUTOSTART, since
  // this comparison does not fold case as the ownership check does.
  const Case cases[] = {
      {true, {"/opt/brimvale/brimvale", "--autostart"}, false},
      {true, {"/opt/brimvale/brimvale", "--verbose", "--autostart"}, false},
      {false, {"/opt/brimvale/brimvale", "--autostart"}, true},
      {true, {"/opt/brimvale/brimvale"}, true},
      {true, {"/opt/brimvale/brimvale", "--autostart=1"}, true},
      {true, {"/opt/brimvale/brimvale", "--AUTOSTART"}, true},
  };
  for (const Case& entry : cases) {
    EXPECT_EQ(should_show_window_at_launch(entry.silent, entry.arguments), entry.shown);
  }
}

TEST(LoginItemSettings, OpeningTheSystemSettingsIsAlwaysRefused) {
  // The refusal is a platform error whose text sends the user to the system's own startup
  // settings.
  EXPECT_EQ(startup_settings_unavailable_error(), AppError::platform("请打开系统的启动应用设置核对允许状态"));
}

}  // namespace
}  // namespace brimvale::storage
