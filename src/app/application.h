#pragma once
// The application object: the shell, the task runtime and the managed objects every command and task
// reaches, with the handlers of the window, the tray, a second start and the session's end.
//
// The managed objects are kept in the order the application creates them; the ones whose subsystems
// join later take their places beside these.

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell.h"
#include "app/shutdown.h"
#include "routing/config_mutation.h"
#include "util/task_runtime.h"

namespace brimvale::app {

inline constexpr std::string_view kAutostartArgument = "--autostart";

inline constexpr std::string_view kTrayShow = "show";
inline constexpr std::string_view kTrayStop = "stop";
inline constexpr std::string_view kTrayQuit = "quit";
inline constexpr std::string_view kTrayShowLabel = "显示主窗口";
inline constexpr std::string_view kTrayStopLabel = "停止 Mihomo";
inline constexpr std::string_view kTrayQuitLabel = "退出";
inline constexpr std::string_view kTrayTooltip = "Brimvale";

enum class WindowEvent : std::uint8_t { CloseRequested, Destroyed, Other };
enum class CloseDecision : std::uint8_t { Allow, Prevent };

enum class TrayPointer : std::uint8_t { Click, DoubleClick, Enter, Move, Leave };
enum class MouseButton : std::uint8_t { Left, Right, Middle };
enum class ButtonState : std::uint8_t { Up, Down };
struct TrayIconEvent {
  TrayPointer pointer = TrayPointer::Click;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;
};

// The three tray items with the labels of the current language, in menu order.
[[nodiscard]] std::vector<TrayItem> tray_menu_items();

struct ApplicationWiring {
  ShutdownWiring shutdown = {};
  // The tray's stop: runs the body of `stop_mihomo` as a task, without waiting. Supplied with the
  // core's runtime; until then the tray item does nothing.
  std::function<void()> stop_core_task = {};
};

class Application {
 public:
  // `shell` and `runtime` must outlive the application.
  Application(Shell& shell, TaskRuntime& runtime, ApplicationWiring wiring);

  [[nodiscard]] Shell& shell() { return shell_; }
  [[nodiscard]] TaskRuntime& runtime() { return runtime_; }
  [[nodiscard]] ConfigurationMutationGuard& configuration_mutation_guard() { return configuration_mutation_guard_; }
  [[nodiscard]] AppLifecycle& lifecycle() { return lifecycle_; }

  // The handlers, all on the event-loop thread.
  [[nodiscard]] CloseDecision handle_window_event(std::string_view label, WindowEvent event);
  void show_main_window();
  void handle_tray_click(const TrayIconEvent& event);
  void handle_tray_menu(std::string_view item_id);
  void handle_second_instance(std::span<const std::string> arguments);
  void handle_session_end(SessionEndNotice notice);

  // The tray icon "main" with its menu; the shell's error when it cannot be made.
  [[nodiscard]] Result<void> build_tray();

 private:
  Shell& shell_;
  TaskRuntime& runtime_;
  ConfigurationMutationGuard configuration_mutation_guard_;
  std::function<void()> stop_core_task_;
  AppLifecycle lifecycle_;
};

}  // namespace brimvale::app
