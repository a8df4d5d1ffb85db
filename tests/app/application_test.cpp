// The window, the tray and a second start as the user meets them, on a shell that records its calls.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/application.h"
#include "app/recording_shell.h"
#include "support/test_application.h"

namespace brimvale::app {
namespace {

// Feeds window events, tray input and second starts to one Application and judges it by the calls
// its shell recorded. `fixture_` holds both sides; `shell_` and `app_` only refer into it and must
// come after it, since members are initialised in the order they are declared. A test that
// compares the whole call list also fails on an extra or reordered call, while `emits()` narrows
// the list for tests that care about events alone.
class ApplicationTest : public ::testing::Test {
 protected:
  std::vector<ShellCall> emits() const {
    std::vector<ShellCall> found;
    for (const auto& call : shell_.calls()) {
      if (call.operation == "emit") found.push_back(call);
    }
    return found;
  }

  test::TestApplication fixture_;
  RecordingShell& shell_ = fixture_.shell();
  Application& app_ = fixture_.app();
};

// The second argument is JSON text, so the quotes around the word are part of the expected string.
const ShellCall kNavigate{"emit", {"navigate-view", "\"overview\""}};
// The order counts, because tests compare this with the full record: the window is shown, restored
// and focused before the page is told to navigate. It copies `kNavigate`, which therefore has to
// be defined above it.
const std::vector<ShellCall> kShowSequence = {
    {"show_window", {"main"}}, {"unminimize_window", {"main"}}, {"focus_window", {"main"}}, kNavigate};

TEST_F(ApplicationTest, CloseRequestHidesTheWindowInsteadOfClosingIt) {
  // Shown first, so that finding it invisible afterwards proves the close request hid it.
  shell_.show_window(kMainWindowLabel);
  EXPECT_EQ(app_.handle_window_event(kMainWindowLabel, WindowEvent::CloseRequested), CloseDecision::Prevent);
  EXPECT_FALSE(shell_.window(kMainWindowLabel)->visible);
  EXPECT_TRUE(emits().empty());
  // An empty exit code means that no exit was asked for.
  EXPECT_FALSE(shell_.exit_code());
}

TEST_F(ApplicationTest, DestroyingMainShutsDownOnceAndOtherWindowsDoNot) {
  EXPECT_EQ(app_.handle_window_event("about", WindowEvent::Destroyed), CloseDecision::Allow);
  EXPECT_TRUE(emits().empty());
  (void)app_.handle_window_event(kMainWindowLabel, WindowEvent::Destroyed);
  (void)app_.handle_window_event(kMainWindowLabel, WindowEvent::Destroyed);
  // Three triggers in a row, yet only one announcement and one feedback restart may be recorded.
  app_.handle_tray_menu(kTrayQuit);  // the quit after it finds the shutdown done
  const auto announced = emits();
  // The announcement, then the cleanup's restart of the connection feedback.
  ASSERT_EQ(announced.size(), 2U);
  EXPECT_EQ(announced[0].arguments[0], "app-lifecycle");
  EXPECT_NE(announced[0].arguments[1].find("\"phase\":\"closing\""), std::string::npos);
  EXPECT_EQ(announced[1].arguments[0], "connection-feedback");
}

TEST_F(ApplicationTest, TrayQuitShutsDownThenExitsWithZero) {
  app_.handle_tray_menu(kTrayQuit);
  const auto calls = shell_.calls();
  // The exit has to come last: both events go out before the process is asked to end.
  ASSERT_EQ(calls.size(), 3U);
  EXPECT_EQ(calls[0].operation, "emit");
  EXPECT_EQ(calls[0].arguments[0], "app-lifecycle");
  EXPECT_EQ(calls[1].arguments[0], "connection-feedback");
  EXPECT_EQ(calls[2], (ShellCall{"exit", {"0"}}));
  EXPECT_EQ(shell_.exit_code(), 0);
}

TEST_F(ApplicationTest, ShowBringsAMinimisedWindowBackFocusedOnTheOverview) {
  // The expected sequence holds no minimise call, so this preparation does not disturb the
  // comparison below.
  shell_.minimize_window(kMainWindowLabel);
  app_.handle_tray_menu(kTrayShow);
  EXPECT_EQ(shell_.calls(), kShowSequence);
  const auto window = *shell_.window(kMainWindowLabel);
  EXPECT_TRUE(window.visible);
  EXPECT_FALSE(window.minimized);
  EXPECT_TRUE(window.focused);
}

TEST_F(ApplicationTest, OnlyTheReleaseOfTheLeftButtonShowsTheWindow) {
  struct Case {
    TrayIconEvent event;
    bool shows;
  };
  const Case cases[] = {
      {{TrayPointer::Click, MouseButton::Left, ButtonState::Up}, true},
      {{TrayPointer::Click, MouseButton::Left, ButtonState::Down}, false},
      {{TrayPointer::Click, MouseButton::Right, ButtonState::Up}, false},
      {{TrayPointer::DoubleClick, MouseButton::Left, ButtonState::Up}, false},
      {{TrayPointer::Enter, MouseButton::Left, ButtonState::Up}, false},
      {{TrayPointer::Move, MouseButton::Left, ButtonState::Up}, false},
  };
  for (const Case& c : cases) {
    // A fresh application for each event, so a call left by an earlier case cannot be taken for
    // this one's.
    test::TestApplication fixture;
    fixture.app().handle_tray_click(c.event);
    EXPECT_EQ(!fixture.shell().calls().empty(), c.shows)
        << static_cast<int>(c.event.pointer) << static_cast<int>(c.event.button);
  }
}

TEST_F(ApplicationTest, UnknownMenuItemsDoNothing) {
  // Item ids are matched by case: the tray's own id is "show", so "Show" is unknown.
  app_.handle_tray_menu("Show");
  app_.handle_tray_menu("");
  EXPECT_TRUE(shell_.calls().empty());
}

TEST_F(ApplicationTest, TrayHasTheThreeItemsWithNativeLabels) {
  ASSERT_TRUE(app_.build_tray());
  const std::vector<TrayItem> expected = {{"show", "显示主窗口"}, {"stop", "停止 Mihomo"}, {"quit", "退出"}};
  EXPECT_EQ(shell_.tray_items(), expected);
  EXPECT_EQ(shell_.calls()[0].arguments[1], "Brimvale");
}

TEST_F(ApplicationTest, SecondStartShowsTheWindowUnlessStartedByTheLoginItem) {
  // The flag stands second here, so a check of the first argument alone would fail.
  const std::vector<std::string> autostart = {"--flag", "--autostart"};
  app_.handle_second_instance(autostart);
  EXPECT_TRUE(shell_.calls().empty());
  // Only the exact flag counts; with "=1" attached it is an ordinary start. The list was still
  // empty before this call, so the sequence comes from it alone.
  const std::vector<std::string> manual = {"--autostart=1"};
  app_.handle_second_instance(manual);
  EXPECT_EQ(shell_.calls(), kShowSequence);
}

}  // namespace
}  // namespace brimvale::app
