/*
 * Ties the application's managed objects together with callbacks and turns window, tray,
 * second-start and session-end events into calls on them. The constructor hands the objects
 * lambdas over `this`, then fills the hooks that were left empty, so control later flows from an
 * object through a hook or host struct back into its neighbours. A quit from the tray, the
 * destroyed main window and the session's end go to `lifecycle_`, which holds the steps built by
 * `shutdown_wiring()`. The system proxy takeover and the cleanup both pass through the gate of
 * `session_resume_`. Later tray changes are posted to the event loop and depend on the shared
 * `tray_built_` flag.
 */
#include "app/application.h"

#include "ai/codex_config.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "ai/policy_task.h"
#include "app/connection_context.h"
#include "app/core_control.h"
#include "app/crashed_core.h"
#include "app/policy_generation.h"
#include "app/profile_apply_services.h"
#include "app/tun_acceptance.h"
#include "config/user_rule_grammar.h"
#include "core/config_test.h"
#include "core/core_end.h"
#include "i18n/i18n.h"
#include "records/event_payloads.h"
#include "records/events.h"
#include "storage/app_log.h"
#include "storage/data_folder.h"
#include "storage/profile_references.h"
#include "storage/settings_store.h"
#include "storage/state_update.h"
#include "tun/admin_status.h"
#include "util/clock.h"
#include "util/lifecycle_word.h"

namespace brimvale::app {

namespace {

// Reported when the blocking takeover step ended without handing back a result, as opposed to a
// takeover that ran and returned its own error.
inline constexpr std::string_view kTakeoverStepFaultText = "系统代理接管步骤异常结束";

// The switch has no default, so a compiler can warn when a level is added. The return after it
// catches a value outside the enumerators and files it as Info.
storage::AppLogLevel app_log_level(core::AppLogLevel level) {
  switch (level) {
    case core::AppLogLevel::Info: return storage::AppLogLevel::Info;
    case core::AppLogLevel::Warn: return storage::AppLogLevel::Warn;
    case core::AppLogLevel::Error: return storage::AppLogLevel::Error;
  }
  return storage::AppLogLevel::Info;
}

// Two sources are kept apart here: CoreNetwork stays itself, and whatever else the core reports is
// filed under Runtime.
void core_app_log(core::AppLogLevel level, core::AppLogSource source, std::string_view text) {
  const auto where = source == core::AppLogSource::CoreNetwork ? storage::AppLogSource::CoreNetwork
                                                               : storage::AppLogSource::Runtime;
  storage::append_app_log(app_log_level(level), where, text);
}

// Warn is the one level carried over; a runner level added later would be stored as Info until it
// is mapped here.
void runner_log(platform::RunnerLogLevel level, std::string_view text) {
  storage::append_app_log(level == platform::RunnerLogLevel::Warn ? storage::AppLogLevel::Warn
                                                                  : storage::AppLogLevel::Info,
                          storage::AppLogSource::Runtime, text);
}

// The unnamed middle argument is dropped, since the entry is filed under App regardless. Levels
// other than Error and Warn become Info.
void lifecycle_log(LogLevel level, std::string_view, std::string_view text) {
  const auto stored = level == LogLevel::Error  ? storage::AppLogLevel::Error
                      : level == LogLevel::Warn ? storage::AppLogLevel::Warn
                                                : storage::AppLogLevel::Info;
  storage::append_app_log(stored, storage::AppLogSource::App, text);
}

// Resumption lines carry no level of their own, so they are stored as Info under SessionRestore;
// the first argument is dropped.
void resume_log(std::string_view, std::string_view message) {
  storage::append_app_log(storage::AppLogLevel::Info, storage::AppLogSource::SessionRestore, message);
}

// The outcome is logged by the stop and shown to the page by its event; nobody waits for it.
asio::awaitable<void> tray_stop_task(Application& app) {
  auto stopping = run_manual_stop(app);
  (void)co_await std::move(stopping);
}

// The takeover that completes a start in system-proxy mode, verified, under the operation gate. A
// resumed session passes what it read before the start, so that settings changed since are left alone.
asio::awaitable<Result<void>> take_over_system_proxy(Application& app, AppSettings settings,
                                                     ExpectedSystemProxy expected) {
  // Stays empty when the caller expects nothing in particular. The gated sync is then called
  // without a state to compare against.
  std::optional<proxy::WindowsProxySettings> expected_live;
  if (expected) {
    // An expectation recorded for another platform ends the takeover here, before the feedback
    // phase or the proxy is touched.
    const auto* windows = std::get_if<proxy::WindowsProxySettings>(&expected->platform);
    if (windows == nullptr) co_return fail(AppError::platform(std::string(proxy::kSnapshotPlatformMismatchText)));
    expected_live = *windows;
  }
  // The page sees the system proxy being brought into line, on the feedback operation of this start.
  const ConnectionFeedbackSnapshot current = core::connection_feedback_snapshot(app.connection_feedback());
  // The phase is set on the operation number just read, so this takeover joins the start already
  // shown instead of opening a new operation.
  core::set_feedback_phase(app.connection_feedback(), current.operation, FeedbackPhase::Applying);
  // Owns its settings and expectation by move, so they stay valid wherever the body runs. `app` is
  // held by reference and must outlive the step.
  auto body = [&app, settings = std::move(settings), expected_live = std::move(expected_live)] {
    return proxy::sync_system_proxy_gated(app.system_proxy_host(), app.operation_gate(), settings, expected_live);
  };
  auto blocking = app.runtime().run_blocking(std::move(body));
  auto taken = co_await std::move(blocking);
  // Two layers of failure are unpacked: `taken` itself is empty when the step broke off, while the
  // value inside is the takeover's own result and is passed on unchanged.
  if (!taken) co_return fail(AppError::runtime(std::string(kTakeoverStepFaultText)));
  co_return std::move(*taken);
}

}  // namespace

// The ids are the strings `handle_tray_menu` compares with, so they stay fixed while the labels
// follow the language. The labels are read at the call, which makes the list a snapshot.
std::vector<TrayItem> tray_menu_items() {
  return {
      {std::string(kTrayShow), i18n::localize_native_text(kTrayShowLabel)},
      {std::string(kTrayStop), i18n::localize_native_text(kTrayStopLabel)},
      {std::string(kTrayQuit), i18n::localize_native_text(kTrayQuitLabel)},
  };
}

// Members are built in the header's declaration order, not in the order written here. `options_`
// comes early, so later initialisers must read it and not the moved-from parameter. Several
// lambdas name members that do not exist yet, such as `connection_feedback_` in the core services;
// they may be stored during construction but not called. `lifecycle_` is declared last, so the
// objects its wiring reaches are already built.
Application::Application(Shell& shell, TaskRuntime& runtime, ApplicationPlatform platform, ApplicationOptions options)
    : shell_(shell),
      runtime_(runtime),
      platform_(std::move(platform)),
      options_(std::move(options)),
      resume_outlets_{&resume_log, shell},
      process_runner_(platform::ProcessRunnerOptions{
          .lifecycle_word = [] { return lifecycle::lifecycle_state_word().load(); },
          .log = &runner_log,
          .gate_wait = options_.process_gate_wait,
      }),
      internet_settings_(platform_.internet_settings != nullptr ? *platform_.internet_settings
                                                                : registry_internet_settings_),
      system_proxy_host_{
          .fs = platform_.fs,
          .internet = internet_settings_,
          .data_folder = [this] { return data_folder(); },
          .load_settings = [this](const std::filesystem::path& data_dir) { return load_settings(data_dir); },
      },
      core_runtime_(&core_app_log),
      core_versions_(process_runner_, system_clock(),
                     {.probe_folder = [this]() -> std::optional<std::filesystem::path> {
                       // Both failures, of the data folder and of the runtime directory, become
                       // "no folder"; their error texts are dropped here.
                       const auto folder = data_folder();
                       if (!folder) return std::nullopt;
                       const auto home = core::runtime_directory(platform_.fs, *folder);
                       return home ? std::optional(*home) : std::nullopt;
                     }}),
      core_services_{
          .host = platform_.host,
          .resource_folder = platform_.resource_folder,
          .runner = process_runner_,
          .versions = core_versions_,
          .fs = platform_.fs,
          .runtime_folder = [this]() -> Result<std::filesystem::path> {
            // The path is just joined, not created, and a data folder error goes back to the
            // caller.
            const auto folder = TRY(data_folder());
            return folder / storage::kRuntimeFolder;
          },
          .on_core_starting = [this] { core::publish_core_start_feedback(connection_feedback_); },
          .on_stop_requested =
              [this] {
                // Running node tests lose their core with the stop, so their round is invalidated
                // before the feedback restarts. The final shutdown step clears this callback on a
                // copy, because the cleanup does both things itself.
                node_tests_.invalidate();
                core::restart_connection_feedback(connection_feedback_);
              },
      },
      read_guard_(runtime, options_.read_limits),
      profile_store_(platform_.fs),
      profile_deletions_(profile_store_, storage::settings_reference_documents(platform_.fs, &routing::normalize_user_rules)),
      stability_(runtime.task_executor(), options_.stability_clock != nullptr ? *options_.stability_clock : system_clock()),
      stability_services_{
          .fs = platform_.fs,
          .store = profile_store_,
          .tasks = runtime,
          .mutation_guard = configuration_mutation_guard_,
          .data_folder = [this] { return data_folder(); },
          .load_settings = [this](const std::filesystem::path& data_dir) { return load_settings(data_dir); },
          .running_core = [this]() -> std::optional<core::CoreRunIdentity> {
            // The status is built first, so the identity of a core that is starting, stopping or
            // gone is not given out as a running one.
            if (core::build_runtime_status(core_runtime_, core_services_).phase != CoreRunState::Running)
              return std::nullopt;
            return core::core_run_identity(core_runtime_);
          },
          .resolve_node_costs = [this](const CostPreferences& preferences,
                                       std::string_view source) -> Result<profiles::ResolvedNodeCosts> {
            // The whole analysis comes from the shared cache, and the caller receives just its
            // costs; a failed analysis is returned as the error.
            const auto analysis = TRY(node_costs_.analyse(preferences, source));
            return analysis->costs;
          },
          .targets = options_.probe_targets,
          .list_cut = options_.stability_list_cut,
          .cadence = options_.stability_cadence,
      },
      policy_tasks_(std::make_unique<ai::OpenAiPolicyTaskManager>()),
      program_proxy_(platform_.package_catalog != nullptr ? platform_.package_catalog
                                                          : std::make_shared<platform::LinuxPackageCatalog>(),
                     options_.program_reader),
      connection_feedback_(runtime, feedback_host(), options_.feedback),
      traffic_monitor_(runtime, platform_.network_counters, system_clock(), traffic_outlet_, options_.traffic),
      lifecycle_(shell, runtime.task_executor(), shutdown_wiring()) {
  // The subsystems that exist now stand behind their hooks; a test may give its own in their place.
  SubsystemHooks& hooks = options_.hooks;
  // `hooks` refers into `options_`, so what is filled in here is what `hooks()` later returns. An
  // entry that is already set is left alone.
  if (!hooks.restore_system_proxy) {
    hooks.restore_system_proxy = [this]() -> Result<void> {
      TRY(proxy::restore_system_proxy(system_proxy_host_));
      return {};
    };
  }
  // This default and the state reader below belong together: the reader's snapshot is what a
  // resumed session can hand back as `expected`.
  if (!hooks.system_proxy_acceptance) {
    hooks.system_proxy_acceptance = [this](const AppSettings& settings, const ExpectedSystemProxy& expected) {
      return take_over_system_proxy(*this, settings, expected);
    };
  }
  // The live settings are wrapped as the Windows alternative of the snapshot, the one
  // `take_over_system_proxy` looks for. Another alternative would make it fail with the platform
  // mismatch text.
  if (!hooks.read_system_proxy_state) {
    hooks.read_system_proxy_state = [this]() -> Result<ExpectedSystemProxy> {
      const proxy::WindowsProxySettings live = TRY(proxy::read_system_proxy_state(system_proxy_host_));
      return SystemProxySnapshot{.platform = live};
    };
  }
  if (!hooks.tun_admin_status) hooks.tun_admin_status = [] { return tun::windows_tun_admin_status(); };
  if (!hooks.tun_acceptance) {
    hooks.tun_acceptance = [this](const AppSettings& settings) { return tun_local_acceptance(*this, settings); };
  }
  // The caller gives no operation number, so the issue lands on whichever operation is current at
  // the time of the call. The user message is the part of the error that is shown.
  if (!hooks.set_feedback_issue) {
    hooks.set_feedback_issue = [this](const CommandError& error) {
      const ConnectionFeedbackSnapshot current = core::connection_feedback_snapshot(connection_feedback_);
      core::set_feedback_issue(connection_feedback_, current.operation, error.user_message);
    };
  }
  if (!hooks.begin_feedback) {
    hooks.begin_feedback = [this](NetworkMode mode, FeedbackPhase phase) {
      return core::begin_connection_feedback(connection_feedback_, mode, phase);
    };
  }
  // Unlike the issue hook, this one takes the operation from its caller, so the number obtained
  // when the feedback began has to be kept and passed back.
  if (!hooks.set_feedback_phase) {
    hooks.set_feedback_phase = [this](std::uint64_t operation, FeedbackPhase phase) {
      core::set_feedback_phase(connection_feedback_, operation, phase);
    };
  }
  if (!hooks.wake_stability) hooks.wake_stability = [this] { stability_.wake(); };
  if (!hooks.start_openai_generation) {
    hooks.start_openai_generation = [this](const Uuid& profile_id) -> Result<void> {
      TRY(start_openai_policy_generation(*this, profile_id, true));
      return {};
    };
  }
  // The installation body sits directly in the options, not among the hooks, but follows the same
  // rule: one that was given replaces the application's own.
  if (!options_.install_body) {
    options_.install_body = [this](const update::UpdateCandidate& claimed, std::string_view installer_kind,
                                   std::string_view target) {
      return run_update_install(*this, claimed, installer_kind, target);
    };
  }
  if (!hooks.complete_feedback) {
    hooks.complete_feedback = [this](std::uint64_t operation, const AppSettings& settings) {
      core::complete_connection_feedback(connection_feedback_, operation, settings);
    };
  }
  // A core that ends by itself is noticed as it goes, not at the next status read, which a hidden
  // window may never make: in the system-proxy mode every program would be left on its closed port.
  core::listen_for_core_end(core_runtime_, [this](const core::CoreRunIdentity& run) {
    // The listener does no more than start a task, so the thread that reports the end is not held
    // up. `run` tells the task which core ended.
    runtime_.spawn(give_back_proxy_of_crashed_core(*this, run));
  });
}

// The output pumps outlive the application; once the listener is cleared none of them reaches it.
Application::~Application() { core::listen_for_core_end(core_runtime_, {}); }

// The returned function captures the shell and not `this`, so a task that still holds it does not
// depend on the application object.
profiles::SubscriptionTaskEvents Application::subscription_task_events() {
  // The shell outlives every task the application registers; any thread may emit.
  return [&shell = shell_](const SubscriptionTask& snapshot) { shell.emit(events::kSubscriptionTask, to_json_value(snapshot)); };
}

void Application::TrafficOutlet::emit_traffic(const GlobalTrafficSnapshot& snapshot) {
  shell_.emit(events::kGlobalTraffic, to_json_value(snapshot));
}

// The job owns copies of the tooltip and of the shared flag pointer, so it can still run after the
// outlet that posted it is gone.
void Application::TrafficOutlet::show_traffic_tooltip(const std::string& tooltip) {
  // Tray calls belong to the event-loop thread; the sample comes from the runtime's.
  shell_.post([&shell = shell_, tray_built = tray_built_, tooltip] {
    // The flag is read inside the job, on the thread that sets it, and not when the sample
    // arrives. A sample that comes before the tray exists ends as a line on stderr.
    if (!tray_built->load()) {
      std::fwrite(core::kTrayIconMissingLine.data(), 1, core::kTrayIconMissingLine.size(), stderr);
      return;
    }
    shell.set_tray_tooltip(tooltip);
  });
}

// Nothing is cached: each call resolves the folder again, so a failure at one call does not settle
// the next.
Result<std::filesystem::path> Application::data_folder() {
  return storage::resolve_app_data_dir(platform_.folders, platform_.fs);
}

profiles::ProfileServices Application::profile_services() const {
  return profiles::ProfileServices{
      .folders = platform_.folders,
      .store = profile_store_,
      .normalize_rules = &routing::normalize_user_rules,
      .node_rules = failover_node_rules(),
  };
}

// The gate refers to this application and must not outlive it. Its bodies go through the same
// `session_resume_` that the cleanup enters, which is what sets them against each other.
proxy::OperationGate Application::operation_gate() {
  return [this](const std::function<Result<void>()>& body) { return session_resume_.run_gated(body); };
}

// Host facilities come from the platform when it names them, otherwise from this object's own
// members. The struct refers to the application, so it has to be dropped before the application
// ends.
program_proxy::ProgramProxyHost Application::program_proxy_host() {
  return {
      .files = platform_.fs,
      .program_fs = platform_.program_fs != nullptr ? *platform_.program_fs : host_program_fs_,
      .spawner = platform_.program_spawner != nullptr ? *platform_.program_spawner : host_program_spawner_,
      .processes = platform_.process_list != nullptr ? *platform_.process_list : host_process_list_,
      .clock = system_clock(),
      .manager = program_proxy_,
      .data_folder = [this] { return data_folder(); },
      .mixed_port = [this]() -> Result<std::uint16_t> {
        // The port is read from the stored settings at each call, so a change made after the host
        // was built is seen. An unreadable folder or settings file is returned as the error.
        const auto data_dir = TRY(data_folder());
        return TRY(load_settings(data_dir)).mixed_port;
      },
      .core_running =
          [this] { return core::build_runtime_status(core_runtime_, core_services_).phase == CoreRunState::Running; },
      .try_configuration_change = [this] { return configuration_mutation_guard_.try_acquire(); },
      .port_wait = program_proxy::kProxyPortWait,
  };
}

// Passes the same rule normaliser as the profile services and the profile deletions, so the three
// read user rules in one form. Replace it in all of them together.
Result<AppSettings> Application::load_settings(const std::filesystem::path& data_dir) {
  return storage::load_app_settings(platform_.fs, data_dir, &routing::normalize_user_rules);
}

// Called from the constructor's initialiser list, so it may read `options_` and the references but
// must leave the other members to the lambdas, which run later.
core::ConnectionFeedbackHost Application::feedback_host() {
  return {
      .emit = [&shell = shell_](const ConnectionFeedbackSnapshot& snapshot) {
        shell.emit(events::kConnectionFeedback, to_json_value(snapshot));
      },
      .log_info = [](std::string_view line) {
        storage::append_app_log(storage::AppLogLevel::Info, storage::AppLogSource::Runtime, line);
      },
      .current_context = [this] { return current_connection_context(*this); },
      .exiting = [this] { return session_resume_.exiting(); },
      .system_proxy_active = [this]() -> Result<bool> {
        // A status that cannot be read is returned as an error, which keeps it apart from a proxy
        // that was read and found inactive.
        const SystemProxyStatus status = TRY(proxy::system_proxy_snapshot_status(system_proxy_host_));
        return status.active;
      },
      .run_probes = [&runtime = runtime_, probes = options_.network_safety.probes](AppSettings settings) {
        // The probes were copied into the lambda when the host was built. Of the settings, just
        // the mixed port is used.
        return proxy::run_network_safety_probes(runtime, probes, settings.mixed_port);
      },
      // The background re-check only compares its verdict with the configuration; counted as a change it
      // would make every node list read beside it fail as changed.
      .try_config_lease = [this] { return configuration_mutation_guard_.try_lease(MutationCount::Keep); },
  };
}

ai::LocalRouteHost Application::local_route_host() {
  return {
      .fs = platform_.fs,
      .data_folder = [this] { return data_folder(); },
      .codex_config_path = [this] { return ai::resolve_codex_config_path(platform_.host, platform_.folders); },
      .ports = [this]() -> Result<ai::RoutePorts> {
        // Both ports come from one load of the settings, so the pair belongs to the same stored
        // state.
        const auto folder = TRY(data_folder());
        const AppSettings settings = TRY(load_settings(folder));
        return ai::RoutePorts{.mixed = settings.mixed_port, .controller = settings.controller_port};
      },
      .stability = [this] { return stability_.status_snapshot(); },
  };
}

// Builds a fresh set of steps at each call; the lambdas refer to this application and must not
// outlive it. Assigning them runs nothing, and their order here does not set the order in which
// the shutdown takes them.
ShutdownWiring Application::shutdown_wiring() {
  ShutdownWiring wiring;
  wiring.subsystems.restart_connection_feedback = [this] { core::restart_connection_feedback(connection_feedback_); };
  wiring.subsystems.end_node_test_run = [this] { node_tests_.invalidate(); };
  wiring.subsystems.stop_stability_loop = [this] { stability_.request_stop(); };
  wiring.subsystems.cancel_openai_policy_generation = [this]() -> Result<void> {
    TRY(policy_tasks_->request_cancel());
    return {};
  };
  // What the restore cannot give back now stays in the lease for the next start.
  wiring.subsystems.release_codex_route = [this] { return ai::release_codex_route(local_routing_, local_route_host()); };
  // The answer is inverted on purpose of the wiring's contract: it receives true where the manager
  // returned false. Dropping the negation would swap the two cases.
  wiring.mark_exiting = [this] { return !session_resume_.mark_exiting(); };
  wiring.take_manual_control = [this] { (void)session_resume_.take_manual_control(); };
  wiring.subsystems.stop_traffic_monitor = [this] { traffic_monitor_.stop(); };
  // Enters the gate by the cleanup's own entry, not by `run_gated`. The body returns nothing, so
  // the steps inside have to keep their results themselves.
  wiring.final_steps.under_gate = [this](const std::function<void()>& body) {
    return session_resume_.try_run_gated_for_cleanup(body);
  };
  // The hooks are read when the step runs. The first wiring is built before the constructor's body
  // has filled them, so copying the hook here would capture an empty one.
  wiring.final_steps.restore_system_proxy = [this] { return restore_system_proxy(options_.hooks); };
  wiring.final_steps.stop_core_process = [this]() -> Result<void> {
    // The core alone: the feedback was restarted by the cleanup's first step already.
    core::CoreServices core_only = core_services_;
    // Cleared on the local copy. Clearing it in `core_services_` would also silence later stops by
    // the user, which still need the node tests invalidated.
    core_only.on_stop_requested = {};
    TRY(core::stop_core_process(core_runtime_, core_only));
    return {};
  };
  // Changes the one flag inside the stored state and leaves the other fields as loaded. A folder
  // or write error goes back to the shutdown.
  wiring.final_steps.store_shutdown_state = [this](bool clean) -> Result<void> {
    const auto folder = TRY(data_folder());
    TRY(storage::update_persistent_state(platform_.fs, folder,
                                         [clean](PersistentAppState& state) { state.clean_shutdown = clean; }));
    return {};
  };
  wiring.log = &lifecycle_log;
  wiring.end_process = &end_process_after_overrun;
  wiring.budget = options_.shutdown_budget;
  return wiring;
}

// The decision tells the shell whether the window may go. A close request is prevented in both
// branches: with a tray the window is hidden, without one the quit is started instead.
CloseDecision Application::handle_window_event(std::string_view label, WindowEvent event) {
  switch (event) {
    case WindowEvent::CloseRequested:
      // Closing keeps the application running in the tray. Where no tray host shows the icon
      // nothing could bring the window back or quit: the close quits.
      if (!shell_.tray_shown()) {
        // Closing again while the exit is under way logs nothing and starts no second quit; the
        // request is just prevented.
        if (!session_resume().exiting()) {
          storage::append_app_log(storage::AppLogLevel::Info, storage::AppLogSource::App, kCloseQuitsWithoutTrayText);
          handle_tray_menu(kTrayQuit);
        }
        return CloseDecision::Prevent;
      }
      shell_.hide_window(label);
      return CloseDecision::Prevent;
    case WindowEvent::Destroyed:
      // Other windows may be destroyed without ending the application. A tray quit has already
      // called `begin_shutdown` when the main window goes, so that call must tolerate being
      // repeated.
      if (label == kMainWindowLabel) lifecycle_.begin_shutdown();
      return CloseDecision::Allow;
    case WindowEvent::Other:
      return CloseDecision::Allow;
  }
  // Reached just for a value outside the enumerators, which is let through like an event of no
  // interest.
  return CloseDecision::Allow;
}

// Shared by the tray click, the tray's show item and a second start. Without a main window it does
// nothing, and the page gets no navigation event either.
void Application::show_main_window() {
  if (!shell_.has_window(kMainWindowLabel)) return;
  // Un-minimising before focusing: a minimised window cannot take the focus.
  shell_.show_window(kMainWindowLabel);
  shell_.unminimize_window(kMainWindowLabel);
  shell_.focus_window(kMainWindowLabel);
  shell_.emit(events::kNavigateView, events::kNavigateViewTarget);
}

// Acting on the release makes one click count once: left Down is ignored, left Up shows the
// window. Double clicks, pointer moves and the other buttons fall through.
void Application::handle_tray_click(const TrayIconEvent& event) {
  if (event.pointer == TrayPointer::Click && event.button == MouseButton::Left && event.state == ButtonState::Up) {
    show_main_window();
  }
}

// An id that matches none of the three items is ignored.
void Application::handle_tray_menu(std::string_view item_id) {
  if (item_id == kTrayShow) {
    show_main_window();
  } else if (item_id == kTrayStop) {
    // Spawned because the stop has to be awaited, and this handler runs on the event-loop thread,
    // which must not wait for it.
    runtime_.spawn(tray_stop_task(*this));
  } else if (item_id == kTrayQuit) {
    // The shutdown is begun before the loop is told to end, so the cleanup is already under way
    // when the exit takes hold.
    lifecycle_.begin_shutdown();
    shell_.exit(0);
  }
}

void Application::handle_second_instance(std::span<const std::string> arguments) {
  // A start at login must not bring the window up. The argument may stand anywhere but has to
  // match whole: "--autostart" is found, "--autostart=1" is not and shows the window.
  if (std::ranges::find(arguments, kAutostartArgument) != arguments.end()) return;
  show_main_window();
}

// The lifecycle sees the notice first, so its work comes before the loop's end. A notice other
// than End leaves the loop running.
void Application::handle_session_end(SessionEndNotice notice) {
  lifecycle_.handle_session_end(notice);
  // Windows ends the process itself once the session's end returns; here the loop must end.
  if (notice == SessionEndNotice::End) shell_.exit(0);
}

Result<void> Application::build_tray() {
  const auto items = tray_menu_items();
  TRY(shell_.create_tray(kTrayIconId, items, kTrayTooltip));
  // Set after the creation succeeded. When it fails the flag stays false, so tooltips are not set
  // and `relabel_tray` returns at once.
  tray_built_->store(true);
  return {};
}

void Application::relabel_tray() {
  // Nothing is lost by returning here: `build_tray` reads the labels in the current language when
  // it makes the menu.
  if (!tray_built_->load()) return;
  // Tray calls belong to the event-loop thread; a language change comes from a command's. The menu's
  // library is not made for other threads: labels set from one were lost on their way to the host.
  // The labels are read here, in the language just stored.
  shell_.post([&shell = shell_, items = tray_menu_items()] {
    // Labels are matched to the menu by id, so the order of the list does not matter here.
    for (const TrayItem& item : items) shell.set_tray_item_label(item.id, item.label);
  });
}

void sync_stability_with_profile(Application& app) { app.stability().sync_with_profile(app.stability_services()); }

}  // namespace brimvale::app
