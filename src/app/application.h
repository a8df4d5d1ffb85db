#pragma once
// The application object: the shell, the task runtime and the managed objects every command and task
// reaches, with the handlers of the window, the tray, a second start and the session's end.
//
// The managed objects are created once, in the order below, and live as long as the application; the
// ones whose subsystems join later take their places beside these. Each guards its own fields.

#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ai/local_routing.h"
#include "ai/openai_cost.h"
#include "ai/openai_stability.h"
#include "app/app_update_install.h"
#include "app/proxy_control_service.h"
#include "app/read_guard.h"
#include "app/session_resume.h"
#include "app/shell.h"
#include "app/shutdown.h"
#include "app/start_timing.h"
#include "app/subsystem_hooks.h"
#include "core/connection_feedback.h"
#include "core/core_binary.h"
#include "core/core_services.h"
#include "core/diagnostics.h"
#include "core/runtime.h"
#include "core/traffic_monitor.h"
#include "nodes/node_test.h"
#include "nodes/node_test_run.h"
#include "platform/executable_path.h"
#include "platform/file_system.h"
#include "platform/host_environment.h"
#include "platform/internet_settings.h"
#include "platform/login_item_addon.h"
#include "platform/network_counters.h"
#include "platform/package_catalog.h"
#include "platform/preferred_languages.h"
#include "platform/process.h"
#include "platform/process_list.h"
#include "platform/program_fs.h"
#include "platform/program_spawn.h"
#include "platform/registry_store.h"
#include "platform/tun_network.h"
#include "platform/user_folders.h"
#include "profiles/profile_service.h"
#include "profiles/subscription_import.h"
#include "profiles/subscription_services.h"
#include "profiles/subscription_task.h"
#include "program_proxy/program_manager.h"
#include "program_proxy/program_tasks.h"
#include "proxy/network_safety.h"
#include "proxy/system_proxy.h"
#include "records/settings.h"
#include "storage/config_mutation.h"
#include "storage/profile_deletion.h"
#include "storage/profile_store.h"
#include "update/app_update.h"
#include "update/release_check.h"
#include "update/transport.h"
#include "util/task_runtime.h"

namespace brimvale::ai {
class OpenAiPolicyTaskManager;
}  // namespace brimvale::ai

namespace brimvale::app {

inline constexpr std::string_view kAutostartArgument = "--autostart";

inline constexpr std::string_view kTrayShow = "show";
inline constexpr std::string_view kTrayStop = "stop";
inline constexpr std::string_view kTrayQuit = "quit";
inline constexpr std::string_view kTrayShowLabel = "显示主窗口";
inline constexpr std::string_view kTrayStopLabel = "停止 Mihomo";
inline constexpr std::string_view kTrayQuitLabel = "退出";
inline constexpr std::string_view kTrayTooltip = "Brimvale";
// Logged when the window is closed while no tray host shows the icon, and the close quits.
inline constexpr std::string_view kCloseQuitsWithoutTrayText = "桌面没有显示托盘图标的宿主，关闭窗口即退出应用";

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

// The facilities of the host the application works through; the real ones, or a test's doubles.
// Each must outlive the application.
struct ApplicationPlatform {
  platform::FileSystem& fs;
  platform::UserFolders& folders;
  const platform::HostEnvironment& host;
  const platform::ExecutableLocator& executable;
  platform::RegistryStore& registry;
  platform::LoginItemAddOn& login_add_on;
  const platform::PreferredLanguages& languages;
  const platform::NetworkCounterSource& network_counters;
  // Where the packaged resources lie (the core may be bundled there); none outside a package.
  std::optional<std::filesystem::path> resource_folder = {};
  // The Internet Settings the system proxy is taken over in; none: those kept in `registry`.
  platform::InternetSettings* internet_settings = nullptr;
  // The network the TUN checks ask; none: the host's.
  const platform::TunNetwork* tun_network = nullptr;
  // What the per-program proxy starts programs with and reads them from; none: the host's.
  const platform::ProgramFs* program_fs = nullptr;
  platform::ProgramSpawner* program_spawner = nullptr;
  const platform::ProcessList* process_list = nullptr;
  std::shared_ptr<platform::PackageCatalog> package_catalog = nullptr;
};

struct ApplicationOptions {
  // The process arguments without the program path.
  std::vector<std::string> arguments = {};
  ReadGuardLimits read_limits = {};
  ManualLockRetry manual_lock_retry = {};
  // Replaces the shutdown's waiting budget (tests).
  std::chrono::steady_clock::duration shutdown_budget = kShutdownBudget;
  core::TrafficMonitorOptions traffic = {};
  // Where the diagnostics' proxied request goes, and their limits (tests point it at loopback).
  core::DiagnosticOptions diagnostics = {};
  // The connection feedback's re-check pauses and lock wait.
  core::ConnectionFeedbackOptions feedback = {};
  // The probe targets with their clients' limits and trust, and the check's attempts (tests point the
  // targets at loopback).
  proxy::NetworkSafetyOptions network_safety = {};
  // The waits of a core start's acceptance and of session resumption (tests shorten them).
  StartTiming start_timing = {};
  ResumeTiming resume_timing = {};
  // The subscription downloads' limits and trust, their lock wait and the usage poller's pace.
  profiles::SubscriptionOptions subscriptions = {};
  // The node test rounds' limits and probe targets (tests shorten the limits).
  nodes::NodeTestRoundOptions node_tests = {};
  // How long a child's start waits for the process-creation gate (tests of concurrent starts on a
  // loaded machine lengthen it).
  std::chrono::milliseconds process_gate_wait = platform::kGateWait;
  // Subsystems that join later; see app/subsystem_hooks.h.
  SubsystemHooks hooks = {};
  // The stability manager's probe targets (the policy generation's too), its clock (none: the
  // system's), its quick list cut and its loop's pace.
  ai::ProbeTargets probe_targets = {};
  const Clock* stability_clock = nullptr;
  std::chrono::steady_clock::duration stability_list_cut = ai::kQuickListCut;
  ai::CycleCadence stability_cadence = {};
  // The installed-application reader's answer wait and clock (tests shorten and move them).
  program_proxy::ReaderOptions program_reader = {};
  // How release transfers reach their hosts and whom they trust (tests map every host to their
  // server), and the update task's pace.
  update::ReleaseNetwork release_network = {};
  std::chrono::steady_clock::duration update_first_check = std::chrono::seconds(3);
  std::chrono::steady_clock::duration update_check_interval = std::chrono::seconds(21'600);
  // The download's time budget over every route, and the stall limit, back-off unit and tick of its attempts.
  std::chrono::milliseconds update_download_budget =
      std::chrono::duration_cast<std::chrono::milliseconds>(update::kDownloadTimeout);
  update::TransportPolicy update_transport_durations = {};
  // What a confirmed installation hands its package to; none: the application's own installation
  // (app/app_update_install.h), which reaches the host through `update_install`.
  update::InstallBody install_body = nullptr;
  UpdateInstallOptions update_install = {};
};

class Application {
 public:
  // `shell`, `runtime` and the platform's facilities must outlive the application.
  Application(Shell& shell, TaskRuntime& runtime, ApplicationPlatform platform, ApplicationOptions options = {});
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  [[nodiscard]] Shell& shell() { return shell_; }
  [[nodiscard]] TaskRuntime& runtime() { return runtime_; }
  [[nodiscard]] const ApplicationPlatform& platform() const { return platform_; }
  [[nodiscard]] std::span<const std::string> arguments() const { return options_.arguments; }

  [[nodiscard]] core::MihomoRuntime& core_runtime() { return core_runtime_; }
  [[nodiscard]] ProxyControlService& proxy_control() { return proxy_control_; }
  [[nodiscard]] SessionResumeManager& session_resume() { return session_resume_; }
  [[nodiscard]] ConfigurationMutationGuard& configuration_mutation_guard() { return configuration_mutation_guard_; }
  [[nodiscard]] platform::ProcessRunner& process_runner() { return process_runner_; }
  [[nodiscard]] core::CoreVersionCache& core_versions() { return core_versions_; }
  [[nodiscard]] ReadGuard& read_guard() { return read_guard_; }
  [[nodiscard]] AppLifecycle& lifecycle() { return lifecycle_; }
  [[nodiscard]] core::GlobalTrafficMonitor& traffic_monitor() { return traffic_monitor_; }
  [[nodiscard]] core::ConnectionFeedback& connection_feedback() { return connection_feedback_; }
  [[nodiscard]] const proxy::NetworkSafetyOptions& network_safety_options() const { return options_.network_safety; }
  [[nodiscard]] const core::DiagnosticOptions& diagnostic_options() const { return options_.diagnostics; }
  [[nodiscard]] const ResumeStatusOutlets& resume_outlets() const { return resume_outlets_; }
  [[nodiscard]] const ManualLockRetry& manual_lock_retry() const { return options_.manual_lock_retry; }
  [[nodiscard]] const StartTiming& start_timing() const { return options_.start_timing; }
  [[nodiscard]] const ResumeTiming& resume_timing() const { return options_.resume_timing; }
  [[nodiscard]] const SubsystemHooks& hooks() const { return options_.hooks; }
  [[nodiscard]] update::AppUpdateManager& app_update() { return app_update_; }
  [[nodiscard]] const update::ReleaseNetwork& release_network() const { return options_.release_network; }
  [[nodiscard]] const update::InstallBody& install_body() const { return options_.install_body; }
  [[nodiscard]] const UpdateInstallOptions& update_install_options() const { return options_.update_install; }
  [[nodiscard]] std::chrono::steady_clock::duration update_first_check() const { return options_.update_first_check; }
  [[nodiscard]] std::chrono::milliseconds update_download_budget() const { return options_.update_download_budget; }
  [[nodiscard]] const update::TransportPolicy& update_transport_durations() const {
    return options_.update_transport_durations;
  }
  [[nodiscard]] std::chrono::steady_clock::duration update_check_interval() const {
    return options_.update_check_interval;
  }

  // What the core's operations need, wired to this application's objects.
  [[nodiscard]] const core::CoreServices& core_services() const { return core_services_; }

  // The data folder, laid out (`resolve_app_data_dir`).
  [[nodiscard]] Result<std::filesystem::path> data_folder();
  // The stored settings with their user rules and domain-routing document (`load_app_settings`).
  [[nodiscard]] Result<AppSettings> load_settings(const std::filesystem::path& data_dir);

  // The live system proxy settings, and what the takeover and restoration reach.
  [[nodiscard]] platform::InternetSettings& internet_settings() { return internet_settings_; }
  [[nodiscard]] const proxy::SystemProxyHost& system_proxy_host() const { return system_proxy_host_; }
  // The adapters and routes the TUN checks read.
  [[nodiscard]] const platform::TunNetwork& tun_network() const {
    return platform_.tun_network != nullptr ? *platform_.tun_network : host_tun_network_;
  }
  // Runs a body under the operation gate, for the system proxy's gated steps.
  [[nodiscard]] proxy::OperationGate operation_gate();

  [[nodiscard]] const storage::ProfileStore& profile_store() const { return profile_store_; }
  [[nodiscard]] const storage::ProfileDeletions& profile_deletions() const { return profile_deletions_; }
  [[nodiscard]] profiles::TaskManager& subscription_tasks() { return subscription_tasks_; }
  [[nodiscard]] profiles::SubscriptionImportGuard& subscription_import_guard() { return subscription_import_guard_; }
  [[nodiscard]] const profiles::SubscriptionOptions& subscription_options() const { return options_.subscriptions; }
  [[nodiscard]] nodes::NodeTestManager& node_tests() { return node_tests_; }
  [[nodiscard]] const nodes::NodeTestRoundOptions& node_test_options() const { return options_.node_tests; }
  // Sends a task's change to the page as "subscription-task"; for the tasks this application registers.
  [[nodiscard]] profiles::SubscriptionTaskEvents subscription_task_events();
  // The profile service's neighbours: the user folders, the store and the rule normaliser.
  [[nodiscard]] profiles::ProfileServices profile_services() const;

  // AI routing: the node cost analysis kept for the node list, and the stability manager.
  [[nodiscard]] ai::NodeCostCache& node_costs() { return node_costs_; }
  [[nodiscard]] ai::StabilityManager& stability() { return stability_; }
  [[nodiscard]] const ai::StabilityServices& stability_services() const { return stability_services_; }
  // The AI policy generation task and the probe targets its benchmark reaches.
  [[nodiscard]] ai::OpenAiPolicyTaskManager& policy_tasks() { return *policy_tasks_; }
  [[nodiscard]] const ai::ProbeTargets& probe_targets() const { return options_.probe_targets; }
  // The local route's lock, and what its operations reach of this application.
  [[nodiscard]] ai::LocalRoutingManager& local_routing() { return local_routing_; }
  [[nodiscard]] ai::LocalRouteHost local_route_host();

  // The per-program proxy: its managed state, and what its tasks reach of the application.
  [[nodiscard]] program_proxy::ProgramProxyManager& program_proxy() { return program_proxy_; }
  [[nodiscard]] program_proxy::ProgramProxyHost program_proxy_host();

  // The shutdown's steps, wired to this application's objects; an update installation stops the
  // services through the same ones.
  [[nodiscard]] ShutdownWiring shutdown_wiring();

  // The handlers, all on the event-loop thread.
  [[nodiscard]] CloseDecision handle_window_event(std::string_view label, WindowEvent event);
  void show_main_window();
  void handle_tray_click(const TrayIconEvent& event);
  void handle_tray_menu(std::string_view item_id);
  void handle_second_instance(std::span<const std::string> arguments);
  void handle_session_end(SessionEndNotice notice);

  // The tray icon "main" with its menu; the shell's error when it cannot be made.
  [[nodiscard]] Result<void> build_tray();
  // Gives the tray's items the labels of the current language.
  void relabel_tray();

 private:
  // The traffic monitor's samples, to the page and the tray. It reaches only the shell and the tray's
  // flag, which outlive any sample being published.
  class TrafficOutlet final : public core::TrafficDisplay {
   public:
    TrafficOutlet(Shell& shell, const std::shared_ptr<std::atomic<bool>>& tray_built)
        : shell_(shell), tray_built_(tray_built) {}
    void emit_traffic(const GlobalTrafficSnapshot& snapshot) override;
    void show_traffic_tooltip(const std::string& tooltip) override;

   private:
    Shell& shell_;
    std::shared_ptr<std::atomic<bool>> tray_built_;
  };

  [[nodiscard]] core::ConnectionFeedbackHost feedback_host();

  Shell& shell_;
  TaskRuntime& runtime_;
  ApplicationPlatform platform_;
  ApplicationOptions options_;
  ResumeStatusOutlets resume_outlets_;

  // Before the managed objects: a child the core runtime still holds at the end goes back to the
  // runner that started it, so the runner must outlive them.
  platform::ProcessRunner process_runner_;
  platform::RegistryInternetSettings registry_internet_settings_{platform_.registry};
  platform::InternetSettings& internet_settings_;
  platform::LinuxTunNetwork host_tun_network_;
  proxy::SystemProxyHost system_proxy_host_;
  core::MihomoRuntime core_runtime_;
  ProxyControlService proxy_control_;
  SessionResumeManager session_resume_;
  ConfigurationMutationGuard configuration_mutation_guard_;
  core::CoreVersionCache core_versions_;
  core::CoreServices core_services_;
  ReadGuard read_guard_;
  update::AppUpdateManager app_update_;
  storage::ProfileStore profile_store_;
  storage::ProfileDeletions profile_deletions_;
  profiles::TaskManager subscription_tasks_;
  profiles::SubscriptionImportGuard subscription_import_guard_;
  nodes::NodeTestManager node_tests_;
  ai::NodeCostCache node_costs_;
  ai::StabilityManager stability_;
  ai::StabilityServices stability_services_;
  std::unique_ptr<ai::OpenAiPolicyTaskManager> policy_tasks_;
  ai::LocalRoutingManager local_routing_;
  platform::LinuxProgramFs host_program_fs_;
  platform::LinuxProgramSpawner host_program_spawner_;
  platform::LinuxProcessList host_process_list_;
  program_proxy::ProgramProxyManager program_proxy_;
  // After everything its host reaches, so its end (which waits for a host call still running) comes
  // first; before the lifecycle, whose cleanup restarts it.
  core::ConnectionFeedback connection_feedback_;
  // Set on the event-loop thread once the tray exists; read by the traffic outlet's tray jobs.
  std::shared_ptr<std::atomic<bool>> tray_built_ = std::make_shared<std::atomic<bool>>(false);
  TrafficOutlet traffic_outlet_{shell_, tray_built_};
  core::GlobalTrafficMonitor traffic_monitor_;
  AppLifecycle lifecycle_;
};

// The stability manager's scope refresh after a change of the active profile, its AI policy or the
// outbound mode.
void sync_stability_with_profile(Application& app);

}  // namespace brimvale::app
