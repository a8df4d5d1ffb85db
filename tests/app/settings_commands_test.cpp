// The commands that change one setting, on a whole application: the theme and the language while
// another change holds the configuration-change lock, and the login item's status and repair over the
// application's registry.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/login_item_addon.h"
#include "platform/linux_file_system.h"
#include "records/state.h"
#include "routing/user_rule_grammar.h"
#include "storage/data_folder.h"
#include "i18n/i18n.h"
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

constexpr std::string_view kBusyMessage = "状态冲突: 配置正在保存或切换，请完成后重试";
// Far below the two seconds of the lock's waiting form: a try that waited would be seen.
constexpr auto kAtOnce = 1s;

IpcValue error_fields(std::string_view code, std::string_view message) {
  return {{"code", code}, {"message", message}};
}

IpcValue error_fields_of(const CommandReply& reply) {
  if (reply) return *reply;
  return error_fields(reply.error()["code"].get<std::string>(), reply.error()["message"].get<std::string>());
}

// A whole application whose settings exist as a first start wrote them, with its log open.
class SettingsCommandsTest : public ::testing::Test {
 protected:
  SettingsCommandsTest() {
    auto settings = storage::load_app_settings(fs_, data_, &routing::normalize_user_rules);
    EXPECT_TRUE(settings) << settings.error().text;
  }

  void store_settings(const std::function<void(AppSettings&)>& change) {
    auto settings = storage::load_app_settings(fs_, data_, &routing::normalize_user_rules);
    ASSERT_TRUE(settings);
    change(*settings);
    ASSERT_TRUE(storage::store_app_settings(fs_, data_, *settings));
  }

  test::TestApplication app_;
  test::InstalledAppLog log_;
  platform::LinuxFileSystem fs_;
  std::filesystem::path data_ = app_.data_folder();
};

TEST_F(SettingsCommandsTest, ThemeAndLanguageRefuseAtOnceWhileAnotherChangeHoldsTheLock) {
  struct Case {
    std::string_view command;
    std::string_view args;
  };
  const Case cases[] = {
      {"set_app_theme", R"({"theme":"purple"})"},
      {"set_app_locale", R"({"preference":"en"})"},
  };
  ASSERT_TRUE(app_.app().build_tray());
  for (const Case& c : cases) {
    const std::string settings_before = test::read_bytes(data_ / storage::kSettingsFile);
    const LocaleStatus locale_before = i18n::app_locale();
    const std::size_t calls_before = app_.shell().calls().size();
    {
      auto held = app_.app().configuration_mutation_guard().try_acquire();
      ASSERT_TRUE(held);
      const auto start = std::chrono::steady_clock::now();
      const CommandReply refused = app_.call(c.command, c.args);
      EXPECT_LT(std::chrono::steady_clock::now() - start, kAtOnce) << c.command;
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
      registry.add_fault({.operation = test_support::RegistryOperation::Read, .key = std::string(kRunKeyPath)});
    }

    const CommandReply status = fixture.call("get_startup_status");
    ASSERT_TRUE(status) << c.name << ": " << status.error();
    IpcValue without_message = *status;
    without_message.erase("message");
    EXPECT_EQ(without_message, IpcValue::parse(c.expected)) << c.name;
    EXPECT_TRUE(registry.changes().empty()) << c.name << ": a status read changes nothing";
  }
}

TEST_F(SettingsCommandsTest, RepairWritesTheRunValueAndAnswersTheNewStatus) {
  store_settings([](AppSettings& settings) { settings.launch_at_login = true; });
  auto& registry = app_.registry();
  registry.create_key(kStartupApprovedKeyPath);

  const CommandReply repaired = app_.call("repair_startup_registration");
  ASSERT_TRUE(repaired) << repaired.error();
  EXPECT_EQ((*repaired)["state"], "registered");
  EXPECT_EQ((*repaired)["systemAllows"], true);
  EXPECT_EQ((*repaired)["message"], "已登记登录项，未发现系统禁用标记；实际登录运行仍以验收结果为准。");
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
    const std::size_t changes_before = registry.changes().size();
    {
      std::optional<ConfigurationMutationLease> held;
      if (c.lock_busy) held.emplace(*app_.app().configuration_mutation_guard().try_acquire());
      EXPECT_EQ(error_fields_of(app_.call("repair_startup_registration")), c.expected) << c.name;
    }
    EXPECT_EQ(registry.changes().size(), changes_before) << c.name;
    EXPECT_FALSE(registry.value(kRunKeyPath, "Brimvale")) << c.name;
    EXPECT_TRUE(app_.app().configuration_mutation_guard().try_acquire()) << c.name;
  }
  EXPECT_EQ(log_.failure_lines(), std::vector<std::string>{});
}

}  // namespace
}  // namespace brimvale::app
