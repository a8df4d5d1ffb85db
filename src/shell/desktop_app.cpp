#include "shell/desktop_app.h"

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/app_context.h"
#include "app/application.h"
#include "app/command_table.h"
#include "app/entry.h"
#include "app/linux_platform.h"
#include "app/setup.h"
#include "app/start_failure.h"
#include "platform/fd_write.h"
#include "platform/linux_file_system.h"
#include "platform/linux_user_folders.h"
#include "platform/preferred_languages.h"
#include "platform/session_end.h"
#include "platform/single_instance.h"
#include "shell/gtk_shell.h"
#include "shell/page_fonts.h"
#include "shell/start_failure_dialog.h"
#include "shell/window_gl.h"
#include "storage/data_folder.h"

namespace brimvale::shell {

namespace {

// A start that ended with exit 101: its error, and the data folder where it was resolved.
struct StartFailure {
  AppError error;
  std::optional<std::filesystem::path> data_folder;
};

int failed_start(std::optional<StartFailure>& failure, AppError error,
                 std::optional<std::filesystem::path> data_folder) {
  failure = StartFailure{.error = std::move(error), .data_folder = std::move(data_folder)};
  return app::kExitFatal;
}

int report_start_failure(std::optional<StartFailure>& failure, std::string_view what, AppError error,
                         std::optional<std::filesystem::path> data_folder) {
  (void)platform::write_all(STDERR_FILENO, "brimvale: " + std::string(what) + ": " + error.text + "\n");
  return failed_start(failure, std::move(error), std::move(data_folder));
}

int report_setup_failure(std::optional<StartFailure>& failure, AppError error,
                         std::optional<std::filesystem::path> data_folder) {
  (void)platform::write_all(STDERR_FILENO, app::setup_failure_line(error));
  return failed_start(failure, std::move(error), std::move(data_folder));
}

// Everything of the run lives here, so that a failed start has let go of its window, its instance
// and its tasks before its dialog shows.
int run_until_end(std::span<const std::string_view> arguments, WindowGlOff& gl_off,
                  std::optional<StartFailure>& failure) {
  platform::LinuxUserFolders folders;
  platform::LinuxFileSystem fs;
  const auto data_folder = storage::resolve_app_data_dir(folders, fs);
  if (!data_folder) return report_setup_failure(failure, data_folder.error(), std::nullopt);

  // A second start hands its arguments to the running instance and ends before it builds anything.
  const std::vector<std::string> argument_texts(arguments.begin(), arguments.end());
  auto instance = platform::SingleInstance::claim(*data_folder, argument_texts);
  if (!instance) return report_start_failure(failure, "single instance", instance.error(), *data_folder);
  if (!instance->has_value()) return app::kExitNormal;

  // Before GTK, whose font map and web process read the variable, and while this is the process's
  // only thread. Without the file the page is drawn as before, only a little later.
  const auto fonts = use_page_fonts_configuration(*system_font_matcher(), fs,
                                                  *data_folder / storage::kRuntimeFolder / storage::kPageFontsFile);
  if (!fonts) (void)platform::write_all(STDERR_FILENO, "brimvale: page fonts: " + fonts.error().text + "\n");

  if (gtk_init_check(nullptr, nullptr) == FALSE) {
    (void)platform::write_all(STDERR_FILENO, "brimvale: desktop: cannot open the display\n");
    return app::kExitFatal;
  }
  gl_off.display_opened();
  const auto context = app::load_app_context([] { return app::build_app_context(app::embedded_page()); }, STDERR_FILENO);
  if (!context) return app::kExitFatal;

  const auto host = app::LinuxPlatform::open(folders, fs);
  if (!host) return report_setup_failure(failure, host.error(), *data_folder);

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
  if (!watcher) return report_start_failure(failure, "session end", watcher.error(), *data_folder);
  const platform::KernelPeerCredentials credentials;
  const auto listening = (*instance)->listen(credentials, [&shell, &app](std::vector<std::string> second) {
    shell.post([&app, second = std::move(second)] { app.handle_second_instance(second); });
  });
  if (!listening) return report_start_failure(failure, "single instance", listening.error(), *data_folder);

  if (const auto ready = app::setup_app(app); !ready) return report_setup_failure(failure, ready.error(), *data_folder);
  const int code = shell.run();
  runtime.stop();
  return code;
}

}  // namespace

int run_desktop_application(std::span<const std::string_view> arguments) {
  // First, while this is the process's only thread.
  WindowGlOff gl_off;
  std::optional<StartFailure> failure;
  const int code = run_until_end(arguments, gl_off, failure);
  if (failure) {
    // Started from a desktop, the line above reaches no one: the user is told why nothing opens.
    platform::LinuxFileSystem fs;
    const platform::EnvironmentPreferredLanguages system;
    const std::string language = app::start_failure_language(fs, failure->data_folder, system);
    show_start_failure_dialog(app::start_failure_notice(failure->error, failure->data_folder, language));
  }
  return code;
}

}  // namespace brimvale::shell
