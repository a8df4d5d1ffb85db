#include "app/application.h"

#include <algorithm>
#include <utility>

#include "records/events.h"
#include "storage/i18n.h"

namespace brimvale::app {

std::vector<TrayItem> tray_menu_items() {
  return {
      {std::string(kTrayShow), i18n::localize_native_text(kTrayShowLabel)},
      {std::string(kTrayStop), i18n::localize_native_text(kTrayStopLabel)},
      {std::string(kTrayQuit), i18n::localize_native_text(kTrayQuitLabel)},
  };
}

Application::Application(Shell& shell, TaskRuntime& runtime, ApplicationWiring wiring)
    : shell_(shell),
      runtime_(runtime),
      stop_core_task_(std::move(wiring.stop_core_task)),
      lifecycle_(shell, runtime.task_executor(), std::move(wiring.shutdown)) {}

CloseDecision Application::handle_window_event(std::string_view label, WindowEvent event) {
  switch (event) {
    case WindowEvent::CloseRequested:
      // Closing keeps the application running in the tray.
      shell_.hide_window(label);
      return CloseDecision::Prevent;
    case WindowEvent::Destroyed:
      if (label == kMainWindowLabel) lifecycle_.begin_shutdown();
      return CloseDecision::Allow;
    case WindowEvent::Other:
      return CloseDecision::Allow;
  }
  return CloseDecision::Allow;
}

void Application::show_main_window() {
  if (!shell_.has_window(kMainWindowLabel)) return;
  // Un-minimising before focusing: a minimised window cannot take the focus.
  shell_.show_window(kMainWindowLabel);
  shell_.unminimize_window(kMainWindowLabel);
  shell_.focus_window(kMainWindowLabel);
  shell_.emit(events::kNavigateView, events::kNavigateViewTarget);
}

void Application::handle_tray_click(const TrayIconEvent& event) {
  if (event.pointer == TrayPointer::Click && event.button == MouseButton::Left && event.state == ButtonState::Up) {
    show_main_window();
  }
}

void Application::handle_tray_menu(std::string_view item_id) {
  if (item_id == kTrayShow) {
    show_main_window();
  } else if (item_id == kTrayStop) {
    if (stop_core_task_) stop_core_task_();
  } else if (item_id == kTrayQuit) {
    lifecycle_.begin_shutdown();
    shell_.exit(0);
  }
}

void Application::handle_second_instance(std::span<const std::string> arguments) {
  if (std::ranges::find(arguments, kAutostartArgument) != arguments.end()) return;
  show_main_window();
}

void Application::handle_session_end(SessionEndNotice notice) {
  lifecycle_.handle_session_end(notice);
  // Windows ends the process itself once the session's end returns; here the loop must end.
  if (notice == SessionEndNotice::End) shell_.exit(0);
}

Result<void> Application::build_tray() {
  const auto items = tray_menu_items();
  return shell_.create_tray(kTrayIconId, items, kTrayTooltip);
}

}  // namespace brimvale::app
