// The application's own ends of the frame on a whole application: a quit that meets a busy operation
// gate, the tray's stop while another change holds the lock, a close request of any window, and the
// periodic prune of the log, which ends with the application.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/application.h"
#include "app/setup.h"
#include "app/shutdown.h"
#include "platform/linux_file_system.h"
#include "records/events.h"
#include "storage/app_log.h"
#include "storage/data_folder.h"
#include "storage/profile_deletion.h"
#include "storage/state_update.h"
#include "support/installed_app_log.h"
#include "support/manual_clock.h"
#include "support/scratch_folder.h"
#include "support/test_application.h"

namespace brimvale::app {
namespace {

using namespace std::chrono_literals;

// Generous for work that takes a few milliseconds; a hang ends the test instead of the suite.
constexpr auto kEventually = 20s;

template <typename Condition>
bool frame_eventually(Condition condition, std::chrono::steady_clock::duration limit = kEventually) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class FrameLifecycleTest : public ::testing::Test {
 protected:
  FrameLifecycleTest() {
    const auto stored = storage::update_persistent_state(fs_, data_, [](PersistentAppState& state) {
      state.clean_shutdown = false;
      state.desired_running = true;
    });
    EXPECT_TRUE(stored);
  }

  [[nodiscard]] std::string state_bytes() const { return test::read_bytes(data_ / storage::kStateFile); }

  [[nodiscard]] std::vector<std::string> event_names() {
    std::vector<std::string> names;
    for (const auto& [name, payload] : app_.page().events()) names.push_back(name);
    return names;
  }

  test::TestApplication app_;
  test::InstalledAppLog log_;
  platform::LinuxFileSystem fs_;
  std::filesystem::path data_ = app_.data_folder();
};

TEST_F(FrameLifecycleTest, QuitGivesUpOnAGateHeldPastTheBudgetAndLeavesTheStateAsItWas) {
  const std::string before = state_bytes();
  std::promise<void> entered;
  std::thread holder([this, &entered] {
    const auto held = app_.app().session_resume().run_gated([&entered]() -> Result<void> {
      entered.set_value();
      std::this_thread::sleep_for(5s);
      return {};
    });
    EXPECT_TRUE(held);
  });
  entered.get_future().wait();

  ::testing::internal::CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  app_.app().handle_tray_menu(kTrayQuit);
  const auto waited = std::chrono::steady_clock::now() - start;
  const std::string err = ::testing::internal::GetCapturedStderr();
  holder.join();

  EXPECT_EQ(err, kShutdownBudgetExceededLine);
  EXPECT_GE(waited, 3900ms);
  EXPECT_LT(waited, 5500ms);  // and the untouched state below shows the gate was never taken
  EXPECT_EQ(app_.shell().exit_code(), 0);
  EXPECT_TRUE(frame_eventually([&] { return log_.holds(kCleanupDeadlineLine); }));
  EXPECT_FALSE(log_.holds(kCleanupCompletedLine));
  // Neither the cleanup nor anything after it touched the state: the next start sees an unclean end.
  EXPECT_EQ(state_bytes(), before);
}

TEST_F(FrameLifecycleTest, TrayStopWhileAnotherChangeHoldsTheLockLogsTheRefusalAndSendsNoFinish) {
  const std::string before = state_bytes();
  {
    auto held = app_.app().configuration_mutation_guard().try_acquire();
    ASSERT_TRUE(held);
    app_.app().handle_tray_menu(kTrayStop);
    ASSERT_TRUE(frame_eventually([&] { return log_.holds("操作失败：STATE_CONFLICT（state）"); }));
  }
  // The manual takeover was still published before the refusal.
  EXPECT_EQ(event_names(), std::vector<std::string>{std::string(events::kSessionResumeStatus)});
  EXPECT_EQ(state_bytes(), before);

  // Once the lock is free, the same item stops and says so.
  app_.app().handle_tray_menu(kTrayStop);
  ASSERT_TRUE(frame_eventually([&] {
    const auto names = event_names();
    return std::ranges::find(names, events::kProxyStopFinished) != names.end();
  }));
  const auto events = app_.page().events();
  EXPECT_EQ(events.back().first, events::kProxyStopFinished);
  EXPECT_EQ(events.back().second, true);
}

TEST_F(FrameLifecycleTest, ACloseRequestOfAnyWindowOnlyHidesIt) {
  EXPECT_EQ(app_.app().handle_window_event("settings", WindowEvent::CloseRequested), CloseDecision::Prevent);
  EXPECT_EQ(app_.shell().calls(), (std::vector<ShellCall>{{"hide_window", {"settings"}}}));
  EXPECT_EQ(app_.app().handle_window_event(kMainWindowLabel, WindowEvent::Other), CloseDecision::Allow);
  EXPECT_EQ(app_.shell().calls().size(), 1U);
  EXPECT_FALSE(app_.app().session_resume().exiting());
}

// Without a tray host nothing could bring a hidden window back or quit: the close quits, and says why
// once; a host that comes later makes the next close hide again.
TEST_F(FrameLifecycleTest, ACloseWhileNoTrayHostShowsTheIconQuitsAndSaysWhyOnce) {
  app_.shell().set_tray_shown(false);
  EXPECT_EQ(app_.app().handle_window_event(kMainWindowLabel, WindowEvent::CloseRequested), CloseDecision::Prevent);
  EXPECT_TRUE(app_.app().session_resume().exiting());
  EXPECT_EQ(app_.shell().exit_code(), 0);
  const auto calls = app_.shell().calls();
  EXPECT_EQ(std::ranges::count(calls, ShellCall{"hide_window", {std::string(kMainWindowLabel)}}), 0);
  ASSERT_TRUE(frame_eventually([&] { return log_.holds(kCloseQuitsWithoutTrayText); }));

  // A second close while the shutdown runs says nothing more.
  EXPECT_EQ(app_.app().handle_window_event(kMainWindowLabel, WindowEvent::CloseRequested), CloseDecision::Prevent);
  std::size_t said = 0;
  for (const auto& line : log_.lines()) said += line.message == kCloseQuitsWithoutTrayText;
  EXPECT_EQ(said, 1U);
}

TEST_F(FrameLifecycleTest, ACloseHidesAgainOnceATrayHostShowsTheIcon) {
  app_.shell().set_tray_shown(false);
  app_.shell().set_tray_shown(true);
  EXPECT_EQ(app_.app().handle_window_event(kMainWindowLabel, WindowEvent::CloseRequested), CloseDecision::Prevent);
  EXPECT_EQ(app_.shell().calls(), (std::vector<ShellCall>{{"hide_window", {std::string(kMainWindowLabel)}}}));
  EXPECT_FALSE(app_.app().session_resume().exiting());
}

TEST(AppLogPrune, RunsEveryIntervalAndEndsOnceTheApplicationIsExiting) {
  test::TestApplication app;
  platform::LinuxFileSystem fs;
  test_support::ManualClock clock;
  const auto file = app.data_folder() / storage::kAppLogFile;
  storage::AppLog log(file, 1, fs, clock);
  const storage::ScopedAppLogForTest installed(&log);
  storage::append_app_log(storage::AppLogLevel::Info, storage::AppLogSource::App, "a line of yesterday");
  ASSERT_TRUE(log.wait_until_written(kEventually));
  clock.advance(std::chrono::hours(24) + 1ms);

  auto pruning = std::async(std::launch::async, [&app] {
    return app.runtime().block_on(prune_app_log_task(app.app(), 20ms)).has_value();
  });
  // Only the task prunes here: nothing reads the log, which would prune it as well.
  EXPECT_TRUE(frame_eventually([&] {
    (void)log.wait_until_written(1s);
    return test::read_bytes(file) == "[]";
  }));
  EXPECT_EQ(pruning.wait_for(100ms), std::future_status::timeout) << "ended before the application was exiting";

  (void)app.app().session_resume().mark_exiting();
  ASSERT_EQ(pruning.wait_for(kEventually), std::future_status::ready);
  EXPECT_TRUE(pruning.get()) << "ended by itself, not by the runtime";
}

}  // namespace
}  // namespace brimvale::app

namespace brimvale::app {
namespace {

TEST(SetupStep, FinishesADeletionLeftHalfDoneBeforeItLoadsAnything) {
  test::TestApplication fixture;
  const auto data = fixture.data_folder();
  const auto profile = fixture.app().profile_store().create_profile_record(
      data, "旧配置", ProfileSource{.kind = ProfileSource::Inline{.label = "pasted"}});
  ASSERT_TRUE(profile.has_value());
  const auto folder = data / "profiles" / profile->id.to_string();
  ASSERT_TRUE(std::filesystem::exists(folder));
  platform::LinuxFileSystem fs;
  ASSERT_TRUE(storage::serialize_profile_deletion_pretty(fs, storage::profile_deletion_journal_path(data),
                                                         ProfileDeletion{.profile_id = profile->id, .was_active = false}));
  ASSERT_TRUE(setup_app(fixture.app())) << "setup";
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_FALSE(std::filesystem::exists(storage::profile_deletion_journal_path(data)));
  fixture.app().lifecycle().begin_shutdown();
}

}  // namespace
}  // namespace brimvale::app
