// The commands that change one setting, on a whole application: the theme and the language while
// another change holds the configuration-change lock, and the login item's status and repair over the
// application's registry.

#include <algorithm>
#include <chrono>
#include <expected>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/session_resume.h"
#include "config/user_rule_grammar.h"
#include "i18n/i18n.h"
#include "platform/linux_file_system.h"
#include "platform/login_item_addon.h"
#include "records/state.h"
#include "storage/config_mutation.h"
#include "storage/data_folder.h"
#include "storage/settings_store.h"
#include "storage/state_update.h"
#include "support/installed_app_log.h"
#include "support/scratch_folder.h"
#include "support/test_application.h"

namespace brimvale::app {
namespace {

using namespace std::chrono_literals;
using platform::kRunKeyPath;
using platform::kStartupApprovedKeyPath;

// The whole message as a reply carries it, prefix included.
constexpr std::string_view kBusyMessage = "状态冲突: 配置正在保存或切换，请完成后重试";

IpcValue error_fields(std::string_view code, std::string_view message) {
  return {{"code", code}, {"message", message}};
}

// A reply that succeeded is returned as it is, so a failed comparison prints what the command
// answered. An error must be an object with code and message here; the refusal of a malformed
// argument is plain text and is compared directly where it occurs.
IpcValue error_fields_of(const CommandReply& reply) {
  if (reply) return *reply;
  return error_fields(reply.error()["code"].get<std::string>(), reply.error()["message"].get<std::string>());
}

// A whole application whose settings exist as a first start wrote them, with its log open.
class SettingsCommandsTest : public ::testing::Test {
 protected:
  SettingsCommandsTest() {
    // Loading is what puts the settings file in place, and later tests read its bytes. The check
    // is an EXPECT because the ASSERT macros return from the function, which a constructor does
    // not allow.
    auto settings = storage::load_app_settings(fs_, data_, &routing::normalize_user_rules);
    EXPECT_TRUE(settings) << settings.error().text;
  }

  // Writes through the store and not through a command, so neither the configuration lock nor the
  // commands' checks are involved. A failed ASSERT leaves only this helper; the calling test goes
  // on, though it is marked as failed.
  void store_settings(const std::function<void(AppSettings&)>& change) {
    auto settings = storage::load_app_settings(fs_, data_, &routing::normalize_user_rules);
    ASSERT_TRUE(settings);
    change(*settings);
    ASSERT_TRUE(storage::store_app_settings(fs_, data_, *settings));
  }

  test::TestApplication app_;
  test::InstalledAppLog log_;
  platform::LinuxFileSystem fs_;
  // Initialised from app_, so app_ has to stay declared above it.
  std::filesystem::path data_ = app_.data_folder();
};

// Held past the commands' whole wait, which the brief hold of a background step would not outlast.
TEST_F(SettingsCommandsTest, ThemeAndLanguageRefuseOnlyPastTheirWaitWhileAnotherChangeHoldsTheLock) {
  struct Case {
    std::string_view command;
    std::string_view args;
  };
  const Case cases[] = {
      {"set_app_theme", R"({"theme":"purple"})"},
      {"set_app_locale", R"({"preference":"en"})"},
  };
  // With a tray in place, a change of language has labels to set. Without it, the unchanged number
  // of shell calls below would say little about the language command.
  ASSERT_TRUE(app_.app().build_tray());
  for (const Case& c : cases) {
    // Three things are noted before the refusal, since a setting shows in the stored file, in the
    // process-wide locale and in the shell. A refused command must leave each of them alone.
    const std::string settings_before = test::read_bytes(data_ / storage::kSettingsFile);
    const LocaleStatus locale_before = i18n::app_locale();
    const std::size_t calls_before = app_.shell().calls().size();
    {
      // The lease lives in this inner block, so the same command with the same arguments can be
      // repeated after it and must then succeed.
      auto held = app_.app().configuration_mutation_guard().try_acquire();
      ASSERT_TRUE(held);
      const auto start = std::chrono::steady_clock::now();
      const CommandReply refused = app_.call(c.command, c.args);
      // The refusal must not come at once: the command waits its full limit for the lock first.
      // Only a lower bound is checked, as a loaded machine may take longer.
      EXPECT_GE(std::chrono::steady_clock::now() - start, kConfigMutationWaitLimit) << c.command;
      EXPECT_EQ(error_fields_of(refused), error_fields("STATE_CONFLICT", kBusyMessage)) << c.command;
    }
    EXPECT_EQ(test::read_bytes(data_ / storage::kSettingsFile), settings_before) << c.command;
    EXPECT_EQ(i18n::app_locale(), locale_before) << c.command;
    EXPECT_EQ(app_.shell().calls().size(), calls_before) << c.command << ": no theme or label was set";
    // The lock was the only obstacle.
    EXPECT_TRUE(app_.call(c.command, c.args)) << c.command;
  }
  // One line for each refusal, the second folded into the first.
  EXPECT_EQ(log_.failure_lines(), std::vector<std::string>{"操作失败：STATE_CONFLICT（state） x2"});
}

TEST_F(SettingsCommandsTest, ThemeAndLanguageLeaveTheChangeCounterAlone) {
  // The two commands do wait for the configuration lock, as the test above shows, yet taking it
  // must not count as a change of configuration. Whoever compares the counter would otherwise see
  // a change after a mere switch of theme.
  const std::uint64_t before = app_.app().configuration_mutation_guard().mutation_count();
  ASSERT_TRUE(app_.call("set_app_theme", R"({"theme":"light"})"));
  ASSERT_TRUE(app_.call("set_app_locale", R"({"preference":"fr"})"));
  EXPECT_EQ(app_.app().configuration_mutation_guard().mutation_count(), before);
}

TEST_F(SettingsCommandsTest, StartupStatusFollowsTheSettingTheRunValueAndItsApproval) {
  struct Case {
    const char* name;
    bool launch_at_login;
    bool run_value;
    std::optional<std::vector<std::uint8_t>> approval;  // the StartupApproved bytes, none: no value
    bool run_read_fails;
    bool desired_running;
    const char* expected;  // the status without its message
  };
  // A null in the expected status means not known, which differs from false: an unreadable Run
  // value gives a null registered and the state unknown, and no repair is offered. Repair is
  // offered in one row, where the setting is on and the value is known to be missing.
  const Case cases[] = {
      {"off, nothing registered", false, false, std::nullopt, false, false,
       R"({"launchRequested":false,"registered":false,"systemAllows":null,"desiredRunning":false,"state":"disabled","repairAvailable":false})"},
      {"on, value deleted by hand", true, false, std::nullopt, false, true,
       R"({"launchRequested":true,"registered":false,"systemAllows":null,"desiredRunning":true,"state":"needs_repair","repairAvailable":true})"},
      {"on, disabled by the user", true, true, std::vector<std::uint8_t>{3, 0, 0}, false, false,
       R"({"launchRequested":true,"registered":true,"systemAllows":false,"desiredRunning":false,"state":"requires_approval","repairAvailable":false})"},
      {"on, unreadable Run value", true, true, std::nullopt, true, false,
       R"({"launchRequested":true,"registered":null,"systemAllows":null,"desiredRunning":false,"state":"unknown","repairAvailable":false})"},
  };
  for (const Case& c : cases) {
    // Each case has an application of its own in place of the fixture's, so registry values and
    // the injected fault do not reach the next case.
    test::TestApplication fixture;
    platform::LinuxFileSystem fs;
    const auto data = fixture.data_folder();
    auto settings = storage::load_app_settings(fs, data, &routing::normalize_user_rules);
    ASSERT_TRUE(settings);
    settings->launch_at_login = c.launch_at_login;
    ASSERT_TRUE(storage::store_app_settings(fs, data, *settings));
    ASSERT_TRUE(storage::update_persistent_state(
        fs, data, [&c](PersistentAppState& state) { state.desired_running = c.desired_running; }));
    auto& registry = fixture.registry();
    if (c.run_value) registry.set_text(kRunKeyPath, "Brimvale", "/opt/brimvale/brimvale --autostart");
    if (c.approval) registry.set(kStartupApprovedKeyPath, "Brimvale", {platform::RegistryType::Binary, *c.approval});
    if (c.run_read_fails) {
      // The fault is tied to reads of the Run key. The value itself was set just before, so the
      // row tests a failed read and not a missing value.
      registry.add_fault({.operation = test_support::RegistryOperation::Read, .key = std::string(kRunKeyPath)});
    }

    const CommandReply status = fixture.call("get_startup_status");
    ASSERT_TRUE(status) << c.name << ": " << status.error();
    IpcValue without_message = *status;
    // The wording is left out, so that the rows compare the facts and the state derived from them.
    without_message.erase("message");
    EXPECT_EQ(without_message, IpcValue::parse(c.expected)) << c.name;
    // The values placed above do not appear in this list, so it can be expected to be empty even
    // in the rows that prepared the registry.
    EXPECT_TRUE(registry.changes().empty()) << c.name << ": a status read changes nothing";
  }
}

TEST_F(SettingsCommandsTest, RepairWritesTheRunValueAndAnswersTheNewStatus) {
  store_settings([](AppSettings& settings) { settings.launch_at_login = true; });
  auto& registry = app_.registry();
  // The key is created without a value. The value found there at the end was therefore written by
  // the repair, along with the Run value.
  registry.create_key(kStartupApprovedKeyPath);

  const CommandReply repaired = app_.call("repair_startup_registration");
  ASSERT_TRUE(repaired) << repaired.error();
  EXPECT_EQ((*repaired)["state"], "registered");
  EXPECT_EQ((*repaired)["systemAllows"], true);
  EXPECT_EQ((*repaired)["message"], "已登记登录项，未发现系统禁用标记；实际登录运行仍以验收结果为准。");
  // Derived from the folder of the test application: two levels above the data folder, then
  // bin/brimvale. A data folder /t/a/b would give /t/bin/brimvale. The registered command has to
  // name this path, followed by the autostart switch.
  const std::string executable = (app_.data_folder().parent_path().parent_path() / "bin" / "brimvale").string();
  EXPECT_EQ(registry.text(kRunKeyPath, "Brimvale"), executable + " --autostart");
  EXPECT_EQ(registry.value(kStartupApprovedKeyPath, "Brimvale"), platform::startup_approved_allowed_value());
  // The repair was a change of configuration, and it is over.
  EXPECT_TRUE(app_.app().configuration_mutation_guard().try_acquire());
}

TEST_F(SettingsCommandsTest, RepairRefusalsChangeNothingLogNothingAndFreeTheLock) {
  struct Case {
    const char* name;
    bool launch_at_login;
    bool user_disabled;
    bool lock_busy;
    IpcValue expected;
  };
  // The rows share one application, so their order matters. The approval value set for the last
  // row is not removed again and would change the outcome of any row placed after it.
  const Case cases[] = {
      {"another change runs", true, false, true, error_fields("STATE_CONFLICT", kBusyMessage)},
      {"the setting is off", false, false, false,
       error_fields("STATE_CONFLICT", "状态冲突: 登录启动尚未开启；请先选择需要的启动方式并保存")},
      {"the user disabled it", true, true, false,
       error_fields("PLATFORM_ERROR", "系统网络设置失败: 系统已禁用此登录项，请在系统设置中允许；应用未改变该选择")},
  };
  for (const Case& c : cases) {
    store_settings([&c](AppSettings& settings) { settings.launch_at_login = c.launch_at_login; });
    auto& registry = app_.registry();
    if (c.user_disabled) {
      registry.set(kStartupApprovedKeyPath, "Brimvale", {platform::RegistryType::Binary, {3, 0, 0, 0}});
    }
    // Counted after the row's own preparation, so that only what the command does can move it.
    const std::size_t changes_before = registry.changes().size();
    {
      std::optional<ConfigurationMutationLease> held;
      // The optional keeps the lease for the busy row alone and ends with the inner block. The
      // try_acquire below then shows whether the command itself left the lock taken.
      if (c.lock_busy) held.emplace(*app_.app().configuration_mutation_guard().try_acquire());
      EXPECT_EQ(error_fields_of(app_.call("repair_startup_registration")), c.expected) << c.name;
    }
    EXPECT_EQ(registry.changes().size(), changes_before) << c.name;
    EXPECT_FALSE(registry.value(kRunKeyPath, "Brimvale")) << c.name;
    EXPECT_TRUE(app_.app().configuration_mutation_guard().try_acquire()) << c.name;
  }
  // These refusals leave no failure line, not even the one for a busy lock, whereas the theme and
  // language commands do log theirs.
  EXPECT_EQ(log_.failure_lines(), std::vector<std::string>{});
}

}  // namespace
}  // namespace brimvale::app

namespace brimvale::app {
namespace {

// The page's round trip: the view `get_settings` answers, changed by `change`, as the argument.
std::string submitted(test::TestApplication& app, const std::function<void(IpcValue&)>& change) {
  const CommandReply current = app.call("get_settings");
  // An EXPECT, since ASSERT cannot be used in a function that returns a value. If the view cannot
  // be read, an empty object is changed and submitted instead, and the test is already marked as
  // failed.
  EXPECT_TRUE(current) << current.error().dump();
  IpcValue view = current.value_or(IpcValue::object());
  change(view);
  return IpcValue{{"settings", view}}.dump();
}

TEST_F(SettingsCommandsTest, GetSettingsAnswersAllSixteenKeysOfAnOlderDocument) {
  // A document written before the defaulted keys existed: they read as their defaults, not as gaps.
  auto document = IpcValue::parse(test::read_bytes(data_ / storage::kSettingsFile));
  // Seven keys are removed from the stored document, yet the view must still have 16: the page
  // sends the whole view back, and an update with a key missing is refused.
  for (const char* key : {"silentStartup", "restoreLastSession", "showGlobalTraffic", "autoCheckUpdates",
                          "updateSource", "autoDownloadUpdates", "appLogRetentionDays"}) {
    document.erase(key);
  }
  {
    // The stream is closed at the end of this block, so the whole document is on disk before the
    // command reads it.
    std::ofstream out(data_ / storage::kSettingsFile, std::ios::trunc);
    out << document.dump(2);
  }
  const CommandReply view = app_.call("get_settings");
  ASSERT_TRUE(view) << view.error().dump();
  EXPECT_EQ(view->size(), 16u) << view->dump();
  // What the page got back is a valid argument as it stands.
  EXPECT_TRUE(app_.call("update_settings", IpcValue{{"settings", *view}}.dump()));
}

TEST_F(SettingsCommandsTest, UpdateRefusesInvalidViewsInItsOrderAndStoresNothing) {
  struct Case {
    const char* name;
    std::function<void(IpcValue&)> change;
    const char* message;  // nullptr: accepted
  };
  const Case cases[] = {
      // Equal ports are named before the range is checked.
      {"equal ports below the range", [](IpcValue& v) { v["mixedPort"] = 80; v["controllerPort"] = 80; },
       "输入错误: mixed port 与 controller port 不能相同"},
      {"port 1023", [](IpcValue& v) { v["mixedPort"] = 1023; }, "输入错误: 代理端口和控制端口必须在 1024 到 65535 范围"},
      {"ports 1024 and 65535", [](IpcValue& v) { v["mixedPort"] = 1024; v["controllerPort"] = 65535; }, nullptr},
      {"theme blue", [](IpcValue& v) { v["theme"] = "blue"; }, "输入错误: 无效主题"},
      {"diagnostics 0", [](IpcValue& v) { v["diagnosticsRetentionDays"] = 0; }, "输入错误: 诊断报告保留天数必须在 1 到 90 之间"},
      {"diagnostics 91", [](IpcValue& v) { v["diagnosticsRetentionDays"] = 91; }, "输入错误: 诊断报告保留天数必须在 1 到 90 之间"},
      {"diagnostics 1", [](IpcValue& v) { v["diagnosticsRetentionDays"] = 1; }, nullptr},
      {"log 0", [](IpcValue& v) { v["appLogRetentionDays"] = 0; }, "输入错误: 应用日志保留天数必须在 1 到 90 之间"},
      {"log 91", [](IpcValue& v) { v["appLogRetentionDays"] = 91; }, "输入错误: 应用日志保留天数必须在 1 到 90 之间"},
      {"log 90", [](IpcValue& v) { v["appLogRetentionDays"] = 90; }, nullptr},
  };
  for (const Case& c : cases) {
    // Read anew for each row, because the accepted rows do change the file. Later views build on
    // it: once the ports 1024 and 65535 are stored, the row with the theme blue is submitted with
    // those ports.
    const std::string before = test::read_bytes(data_ / storage::kSettingsFile);
    const CommandReply reply = app_.call("update_settings", submitted(app_, c.change));
    if (c.message == nullptr) {
      EXPECT_TRUE(reply) << c.name << ": " << reply.error().dump();
      continue;
    }
    ASSERT_FALSE(reply) << c.name;
    EXPECT_EQ(reply.error()["code"], "INVALID_INPUT") << c.name;
    EXPECT_EQ(reply.error()["message"], c.message) << c.name;
    EXPECT_EQ(test::read_bytes(data_ / storage::kSettingsFile), before) << c.name;
  }
  // Without a key the argument itself is refused, before anything is read.
  const CommandReply missing =
      app_.call("update_settings", submitted(app_, [](IpcValue& v) { v.erase("appLogRetentionDays"); }));
  ASSERT_FALSE(missing);
  // This refusal is a plain string and has no code, unlike the objects above, because the argument
  // fails before the command's own checks.
  EXPECT_EQ(missing.error(), "invalid args `settings` for command `update_settings`: missing field `appLogRetentionDays`");
}

TEST_F(SettingsCommandsTest, ASavedUpdateLogsItsChoicesAppliesThemeAndHandsResumptionToTheUser) {
  (void)app_.app().session_resume().begin_resume_round(ResumePhase::WaitingNetwork, "网络暂未就绪");
  // The round begun above is waiting for the network, so the idle status checked at the end can
  // come only from the update taking manual control.
  const std::string args = submitted(app_, [](IpcValue& v) {
    v["theme"] = "purple";
    v["locale"] = "en";  // only the language command changes it
    v["restoreLastSession"] = false;
    v["silentStartup"] = false;
  });
  const CommandReply saved = app_.call("update_settings", args);
  ASSERT_TRUE(saved) << saved.error().dump();
  const AppSettings stored = storage::load_app_settings(fs_, data_, &routing::normalize_user_rules).value();
  // The submitted locale is ignored without an error: the reply and the file agree with each other
  // and not with the page. A page holding an old view thus cannot undo a change of language.
  EXPECT_EQ((*saved)["locale"], stored.locale);
  EXPECT_NE(stored.locale, "en");
  EXPECT_EQ(stored.theme, "purple");
  EXPECT_FALSE(stored.restore_last_session);
  EXPECT_EQ(IpcValue(*saved), to_json_value(public_settings_from_app_settings(stored)));

  std::vector<std::string> messages;
  for (const AppLogEntryView& line : log_.lines()) messages.push_back(line.message);
  EXPECT_NE(std::ranges::find(messages, "设置已保存：模式=Manual；登录启动=false；静默=false；恢复=false"), messages.end());
  EXPECT_EQ(app_.app().session_resume().snapshot(),
            (SessionResumeStatus{false, ResumePhase::Idle, std::string(kManualControlText)}));
  const auto calls = app_.shell().calls();
  // The setting is stored as purple, but the shell is given dark: the stored theme is mapped to
  // one the shell is told to use.
  EXPECT_NE(std::ranges::find(calls, ShellCall{"set_theme", {"dark"}}), calls.end());
}

// A login add-on that reports success and writes nothing: the read-back finds no item.
class SilentLoginAddOn final : public platform::LoginItemAddOn {
 public:
  // An empty expected means success. As neither call touches the registry, the mismatch can be
  // noticed only by reading the login item back.
  std::expected<void, std::string> enable() override { return {}; }
  std::expected<void, std::string> disable() override { return {}; }
};

TEST(UpdateSettingsLoginItem, AReadBackMismatchStoresNothingAndLeavesTheRegistryAsItWas) {
  SilentLoginAddOn silent;
  // The application gets a pointer to the add-on, so the add-on is declared first and outlives it.
  test::TestApplication app({}, nullptr, &silent);
  test::InstalledAppLog log;
  const std::filesystem::path data = app.data_folder();
  platform::LinuxFileSystem fs;
  // This test does not use the fixture, whose application has no add-on of the test's choosing, so
  // it loads the settings itself to have the file in place.
  ASSERT_TRUE(storage::load_app_settings(fs, data, &routing::normalize_user_rules));
  auto& registry = app.registry();
  // An approval value is in place beforehand, so the last check can tell a registry left as it was
  // from one that was merely emptied. The Run value starts out missing and has to stay so.
  registry.set(kStartupApprovedKeyPath, "Brimvale", {platform::RegistryType::Binary, {3, 0, 0, 0}});
  const std::string settings_before = test::read_bytes(data / storage::kSettingsFile);
  const auto approval_before = registry.value(kStartupApprovedKeyPath, "Brimvale");

  // The login item is switched and read back before the settings are stored. That order lets a
  // mismatch end the command with the file unchanged, so the stored setting does not claim a login
  // item that is not there.
  const CommandReply refused =
      app.call("update_settings", submitted(app, [](IpcValue& v) { v["launchAtLogin"] = true; }));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error()["code"], "PLATFORM_ERROR");
  EXPECT_EQ(refused.error()["message"], "系统网络设置失败: 登录项写入后核对不一致，设置未保存");
  EXPECT_EQ(test::read_bytes(data / storage::kSettingsFile), settings_before);
  EXPECT_FALSE(registry.value(kRunKeyPath, "Brimvale"));
  EXPECT_EQ(registry.value(kStartupApprovedKeyPath, "Brimvale"), approval_before);
}

}  // namespace
}  // namespace brimvale::app
