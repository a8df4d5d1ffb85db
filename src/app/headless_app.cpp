#include "app/headless_app.h"

#include <array>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "app/app_context.h"
#include "app/application.h"
#include "app/command_table.h"
#include "app/entry.h"
#include "app/headless_session.h"
#include "app/line_splitter.h"
#include "app/linux_platform.h"
#include "app/page_bridge.h"
#include "app/page_server.h"
#include "app/recording_shell.h"
#include "app/setup.h"
#include "platform/fd_write.h"
#include "platform/linux_file_system.h"
#include "platform/linux_user_folders.h"
#include "platform/session_end.h"
#include "platform/single_instance.h"
#include "platform/stop_signal.h"
#include "platform/unique_fd.h"
#include "storage/data_folder.h"
#include "util/json_write.h"

namespace brimvale::app {

namespace {

// Reads the input on a thread of its own and hands each whole line, then the end, to the event loop.
class InputReader {
 public:
  InputReader(int fd, LineSplitter::LineHandler on_line, LineSplitter::OverlongHandler on_overlong,
              std::function<void()> on_end)
      : fd_(fd),
        stop_(platform::StopSignal::create()),
        lines_(std::move(on_line), std::move(on_overlong)),
        on_end_(std::move(on_end)) {
    thread_ = std::thread([this] { read_all(); });
  }
  ~InputReader() {
    if (stop_) stop_->raise();
    thread_.join();
  }
  InputReader(const InputReader&) = delete;
  InputReader& operator=(const InputReader&) = delete;

 private:
  void read_all() {
    std::array<char, 64 * 1024> buffer{};
    while (true) {
      // Without a stop signal the reader cannot be interrupted, and reads until its input ends.
      if (stop_) {
        const platform::WaitOutcome waited = stop_->wait_readable(fd_);
        if (waited == platform::WaitOutcome::Stopped) return;
        if (waited == platform::WaitOutcome::Failed) break;
      }
      const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      lines_.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
    lines_.finish();
    on_end_();
  }

  int fd_;
  platform::SysResult<platform::StopSignal> stop_;
  LineSplitter lines_;
  std::function<void()> on_end_;
  std::thread thread_;
};

void report_start_failure(std::string_view what, const AppError& error) {
  (void)platform::write_all(STDERR_FILENO, std::string(what) + ": " + error.text + "\n");
}

// Events as lines, and to the served page when there is one.
class HeadlessEvents final : public EventSink {
 public:
  explicit HeadlessEvents(LineSink& out) : lines_(out) {}
  void emit(std::string_view name, const nlohmann::ordered_json& payload) override {
    lines_.emit(name, payload);
    const std::lock_guard hold(mutex_);
    if (page_ != nullptr) page_->emit(name, payload);
  }
  void attach(PageServer* page) {
    const std::lock_guard hold(mutex_);
    page_ = page;
  }

 private:
  LineEventSink lines_;
  std::mutex mutex_;  // guards page_
  PageServer* page_ = nullptr;
};

// The served page's messages go through the event loop, as the window's do.
Result<std::unique_ptr<PageServer>> serve_page_to_browser(const AppContext& app_context, Shell& shell,
                                                          CommandContext& context) {
  return PageServer::start(app_context, [&app_context, &shell, &context](std::string message,
                                                                         std::shared_ptr<BridgeListeners> listeners,
                                                                         std::function<void(std::string)> answer) {
    shell.post([&app_context, &context, message = std::move(message), listeners = std::move(listeners),
                answer = std::move(answer)]() mutable {
      const BridgeEndpoint endpoint{app_context.grant, BridgeCaller{std::string(kMainWindowLabel), true}, *listeners};
      handle_bridge_message(message, endpoint, command_table(), context, std::move(answer));
    });
  });
}

}  // namespace

int run_headless_application(std::span<const std::string_view> arguments, int input_fd, LineSink& out,
                             std::optional<std::filesystem::path> shell_journal, bool serve_page,
                             std::chrono::milliseconds reply_wait, update::ReleaseNetwork release_network,
                             UpdateDownloadPace download_pace, HeadlessAiChecks ai_checks,
                             platform::FileSystem* file_system) {
  platform::LinuxUserFolders folders;
  platform::LinuxFileSystem machine_fs;
  platform::FileSystem& fs = file_system != nullptr ? *file_system : machine_fs;
  const auto data_folder = storage::resolve_app_data_dir(folders, fs);
  if (!data_folder) {
    (void)platform::write_all(STDERR_FILENO, setup_failure_line(data_folder.error()));
    return kExitFatal;
  }
  const auto host = LinuxPlatform::open(folders, fs);
  if (!host) {
    (void)platform::write_all(STDERR_FILENO, setup_failure_line(host.error()));
    return kExitFatal;
  }

  HeadlessEvents page(out);
  RecordingShell shell(page, std::move(shell_journal));
  TaskRuntime runtime;
  ApplicationOptions options;
  options.arguments.assign(arguments.begin(), arguments.end());
  options.release_network = std::move(release_network);
  options.update_download_budget = download_pace.budget;
  options.update_transport_durations = download_pace.durations;
  if (download_pace.first_check) options.update_first_check = *download_pace.first_check;
  options.probe_targets = std::move(ai_checks.probe_targets);
  options.stability_cadence = ai_checks.stability_cadence;
  Application app(shell, runtime,
                  (*host)->application_platform(), std::move(options));
  // Watching before the instance is claimed: once a start is visible, SIGTERM already ends it cleanly.
  auto watcher = platform::SignalSessionEndWatcher::start(
      [&shell, &app] { shell.post([&app] { app.handle_session_end(SessionEndNotice::End); }); });
  if (!watcher) {
    report_start_failure("session end", watcher.error());
    return kExitFatal;
  }

  const std::vector<std::string> argument_texts(arguments.begin(), arguments.end());
  auto instance = platform::SingleInstance::claim(*data_folder, argument_texts);
  if (!instance) {
    report_start_failure("single instance", instance.error());
    return kExitFatal;
  }
  // Another instance runs: it has the arguments now, and this start ends.
  if (!instance->has_value()) return kExitNormal;

  const platform::KernelPeerCredentials credentials;
  const auto listening = (*instance)->listen(credentials, [&shell, &app](std::vector<std::string> second) {
    shell.post([&app, second = std::move(second)] { app.handle_second_instance(second); });
  });
  if (!listening) {
    report_start_failure("single instance", listening.error());
    return kExitFatal;
  }

  CommandContext context{shell, runtime.task_executor(), &app};
  std::optional<AppContext> app_context;
  std::unique_ptr<PageServer> page_server;
  // The page's address is the first line, before the setup's events; the page's messages wait on the
  // event loop, which runs once the setup is done.
  if (serve_page) {
    app_context = load_app_context([] { return build_app_context(embedded_page()); }, STDERR_FILENO);
    if (!app_context) return kExitFatal;
    auto served = serve_page_to_browser(*app_context, shell, context);
    if (!served) {
      report_start_failure("serve page", served.error());
      return kExitFatal;
    }
    page_server = std::move(*served);
    page.attach(page_server.get());
    out.write_line(to_compact_json(nlohmann::ordered_json{{"page", page_server->page_url()}}));
  }
  if (const auto ready = setup_app(app); !ready) {
    (void)platform::write_all(STDERR_FILENO, setup_failure_line(ready.error()));
    return kExitFatal;
  }
  PendingReplies pending;
  int code = kExitNormal;
  // Quits once the requests read before the end of the input are answered: a shutdown begun at once
  // would refuse every task still running.
  std::thread quit_when_answered;
  {
    InputReader input(
        input_fd,
        [&](std::string line) {
          shell.post([&, line = std::move(line)] { handle_request_line(line, command_table(), context, out, &pending); });
        },
        [&] { shell.post([&] { out.write_line(overlong_line_reply()); }); },
        [&] {
          // Behind every earlier line on the loop, so each of them counts as pending by now.
          shell.post([&] {
            quit_when_answered = std::thread([&] {
              (void)pending.wait_idle(reply_wait);
              shell.post([&app] { app.handle_tray_menu(kTrayQuit); });
            });
          });
        });
    code = shell.run();
  }
  // Answers of tasks still running are written before the process ends, within a bound; the driver
  // answers the rest, so no request goes unanswered.
  (void)pending.wait_idle(reply_wait);
  pending.cancel_remaining(out);
  if (quit_when_answered.joinable()) quit_when_answered.join();
  page.attach(nullptr);
  page_server.reset();
  runtime.stop();
  return code;
}

}  // namespace brimvale::app
