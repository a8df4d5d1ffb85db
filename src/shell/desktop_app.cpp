#include "shell/desktop_app.h"

#include <unistd.h>

#include <string>
#include <vector>

#include "app/app_context.h"
#include "app/application.h"
#include "app/command_table.h"
#include "app/entry.h"
#include "app/linux_platform.h"
#include "app/setup.h"
#include "platform/fd_write.h"
#include "platform/linux_file_system.h"
#include "platform/linux_user_folders.h"
#include "platform/session_end.h"
#include "platform/single_instance.h"
#include "shell/gtk_shell.h"
#include "shell/window_gl.h"
#include "storage/data_folder.h"

namespace brimvale::shell {

namespace {

void report_start_failure(std::string_view what, std::string_view text) {
  (void)platform::write_all(STDERR_FILENO, "brimvale: " + std::string(what) + ": " + std::string(text) + "\n");
}

}  // namespace

int run_desktop_application(std::span<const std::string_view> arguments) {
  // First, while this is the process's only thread.
  WindowGlOff gl_off;
  platform::LinuxUserFolders folders;
  platform::LinuxFileSystem fs;
  const auto data_folder = storage::resolve_app_data_dir(folders, fs);
  if (!data_folder) {
    (void)platform::write_all(STDERR_FILENO, std::string(app::kSetupFailurePrefix) + data_folder.error().text + "\n");
    return app::kExitFatal;
  }

  // A second start hands its arguments to the running instance and ends before it builds anything.
  const std::vector<std::string> argument_texts(arguments.begin(), arguments.end());
  auto instance = platform::SingleInstance::claim(*data_folder, argument_texts);
  if (!instance) {
    report_start_failure("single instance", instance.error().text);
    return app::kExitFatal;
  }
  if (!instance->has_value()) return app::kExitNormal;

  if (gtk_init_check(nullptr, nullptr) == FALSE) {
    report_start_failure("desktop", "cannot open the display");
    return app::kExitFatal;
  }
  gl_off.display_opened();
  const auto context = app::load_app_context([] { return app::build_app_context(app::embedded_page()); }, STDERR_FILENO);
  if (!context) return app::kExitFatal;

  const auto host = app::LinuxPlatform::open(folders, fs);
  if (!host) {
    (void)platform::write_all(STDERR_FILENO, std::string(app::kSetupFailurePrefix) + host.error().text + "\n");
    return app::kExitFatal;
  }

  GtkShell shell(*context, &gl_off);
  TaskRuntime runtime;
  app::ApplicationOptions options;
  options.arguments.assign(arguments.begin(), arguments.end());
  app::Application app(shell, runtime,
                       (*host)->application_platform(), std::move(options));
  app::CommandContext commands{shell, runtime.task_executor(), &app};
  shell.connect(
      ShellHandlers{
          .window_event = [&app](std::string_view label, app::WindowEvent event) {
            return app.handle_window_event(label, event);
          },
          .tray_menu = [&app](std::string_view item) { app.handle_tray_menu(item); },
          .tray_click = [&app](const app::TrayIconEvent& event) { app.handle_tray_click(event); },
      },
      app::command_table(), commands);

  // The end of the session (SIGTERM here) ends the application as Windows' session end does.
  auto watcher = platform::SignalSessionEndWatcher::start(
      [&shell, &app] { shell.post([&app] { app.handle_session_end(app::SessionEndNotice::End); }); });
  if (!watcher) {
    report_start_failure("session end", watcher.error().text);
    return app::kExitFatal;
  }
  const platform::KernelPeerCredentials credentials;
  const auto listening = (*instance)->listen(credentials, [&shell, &app](std::vector<std::string> second) {
    shell.post([&app, second = std::move(second)] { app.handle_second_instance(second); });
  });
  if (!listening) {
    report_start_failure("single instance", listening.error().text);
    return app::kExitFatal;
  }

  if (const auto ready = app::setup_app(app); !ready) {
    (void)platform::write_all(STDERR_FILENO, std::string(app::kSetupFailurePrefix) + ready.error().text + "\n");
    return app::kExitFatal;
  }
  const int code = shell.run();
  runtime.stop();
  return code;
}

}  // namespace brimvale::shell
