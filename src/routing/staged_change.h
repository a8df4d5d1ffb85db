#pragma once
// The staged change to the running core. A change of what the core runs is never a plain reload: its
// candidate configuration is built from a fresh routing context, tested offline by the core binary,
// re-checked against the context, loaded into a running core through the controller, read back and
// compared, and only then committed by its caller; a failure after the core was touched loads the
// previous configuration again and checks it.
//
// The routing context says what a change is applied against; its fingerprint is a text that changes
// whenever the active profile or revision, the ports, the secret, the network or outbound mode or the
// core process change, so two contexts are compared by text equality. It holds the controller secret:
// it is compared in memory and written nowhere.
//
// Nothing here takes the configuration-change lock: every caller holds it for the whole change.
// A change with an operation id writes the phase lines "domain_route operation=… phase=… result=…" and
// reads the core back after a load; a change without one does neither.

#include <asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/effective.h"
#include "core/config_test.h"
#include "core/core_services.h"
#include "core/mihomo_api.h"
#include "core/routing_verification.h"
#include "core/runtime.h"
#include "platform/file_system.h"
#include "records/profile.h"
#include "records/settings.h"
#include "records/user_rules.h"
#include "storage/data_folder.h"
#include "storage/profile_store.h"
#include "util/cancellation_notice.h"
#include "util/result.h"
#include "util/task_runtime.h"
#include "util/uuid.h"

namespace brimvale::routing {

// The configuration a change is built on while no profile is active.
inline constexpr std::string_view kMinimalCoreConfig = "proxies: []\nproxy-groups: []\nrules:\n  - MATCH,DIRECT\n";

inline constexpr std::string_view kActiveStateIncompleteText = "活动订阅状态不完整，请重新选择配置";
inline constexpr std::string_view kRoutingContextChangedText = "活动订阅或核心状态已变化，请重试";
inline constexpr std::string_view kConfigTestTaskFaultText = "配置校验任务异常结束";
inline constexpr std::string_view kTaskCancelledText = "订阅任务已取消";
inline constexpr std::string_view kRollbackVerifiedPrefix = "本次路由应用未完成；旧核心规则已恢复并核对。";

// Test files in the "runtime" folder: this prefix, a random UUID, ".yaml".
inline constexpr std::string_view kValidationFilePrefix = storage::kRulesValidationPrefix;

// The phase words of the phase line.
inline constexpr std::string_view kPhaseValidate = "validate";
inline constexpr std::string_view kPhaseLoad = "load";
inline constexpr std::string_view kPhaseVerify = "verify";
inline constexpr std::string_view kPhaseCommit = "commit";
inline constexpr std::string_view kPhaseRollback = "rollback";
inline constexpr std::string_view kPhaseRollbackVerified = "rollback_verified";
inline constexpr std::string_view kResultStart = "START";
inline constexpr std::string_view kResultOk = "OK";

// What a change is applied against. Built fresh for each use, never cached.
struct RoutingContext {
  std::filesystem::path data_dir;        // the data folder the context was read from
  std::optional<ProfileRecord> profile;  // the active profile
  AppSettings settings;                  // with the user rules and the domain-routing document
  std::string source;                    // the active revision's source.yaml, else kMinimalCoreConfig
  std::string fingerprint;
  bool has_active_profile = false;
  bool core_running = false;
  RoutingMode routing_mode = RoutingMode::Rule;
};

// What the staged change needs of the application around it. Each member must outlive the calls
// made with it; the application wires one per use, tests wire their own.
struct StagedChangeServices {
  TaskRuntime& runtime;
  platform::FileSystem& fs;
  const storage::ProfileStore& store;
  core::MihomoRuntime& core;
  const core::CoreServices& core_services;
  // The laid-out data folder.
  std::function<Result<std::filesystem::path>()> data_folder;
  // The stored settings with their user rules and domain-routing document.
  std::function<Result<AppSettings>(const std::filesystem::path& data_dir)> load_settings;
  profiles::FailoverNodeRules node_rules = {};
  // Ends a running node test; empty while the application has none that could run.
  std::function<void()> invalidate_node_test_run = {};
  core::ConfigTestLimits test_limits = {};
  std::chrono::steady_clock::duration verify_limit = core::kRoutingReadLimit;
};

// What the staged change asks of a subscription task that applies its download. Called from the
// change's task and from the blocking pool, so an implementation is thread-safe.
class StagedChangeTask {
 public:
  virtual ~StagedChangeTask() = default;
  [[nodiscard]] virtual bool cancel_requested() const = 0;
  // Watched by the core's test, so a cancellation stops it.
  [[nodiscard]] virtual const CancellationNotice* cancellation() const = 0;
  // Shows the task as testing the configuration.
  virtual void mark_validating() = 0;
  // The Subscription error kTaskCancelledText when cancelled; otherwise the task can no longer be
  // cancelled and shows that it is saving.
  [[nodiscard]] virtual Result<void> enter_save_phase() = 0;
};

// Where and how a candidate is applied: only while a profile is active and the core runs.
struct ApplyTarget {
  core::ControllerClient client;
  bool verify_routing = false;       // set exactly when `operation` is
  std::optional<Uuid> operation;     // the phase lines' id
  std::chrono::steady_clock::duration verify_limit = core::kRoutingReadLimit;
};

// ---- the routing context ----

// Settings, state.json and the core's run status, and with an active profile its record and the
// active revision's source. Only one of the active profile and revision named: Config
// kActiveStateIncompleteText. Store failures come back unchanged.
[[nodiscard]] Result<RoutingContext> load_routing_context(const StagedChangeServices& services,
                                                          const std::filesystem::path& data_dir);

struct RoutingFingerprint {
  std::string text;
  bool core_running = false;
};
// The fingerprint of a freshly built context, and whether the core runs.
[[nodiscard]] Result<RoutingFingerprint> routing_context_fingerprint(const StagedChangeServices& services,
                                                                     const std::filesystem::path& data_dir);

// The compact JSON text of the twelve keys of the context's inputs, in their fixed order.
[[nodiscard]] std::string fingerprint_text(const std::optional<ProfileRecord>& profile,
                                           const std::optional<Uuid>& active_revision, const AppSettings& settings,
                                           const RuntimeStatus& core_status);

// A fresh context whose fingerprint differs from `baseline`: Conflict kRoutingContextChangedText. The
// re-check of every caller that changes the active configuration (profiles, costs, the AI policy, the
// outbound mode, the failover group, the domain route).
[[nodiscard]] Result<void> ensure_active_config_unchanged(const StagedChangeServices& services,
                                                          const std::filesystem::path& data_dir,
                                                          std::string_view baseline);

// ---- the building blocks ----

// The configuration the core would run for the context with `rules` in place of its user rules:
// the user rules, the domain route and the AI failover group in it.
[[nodiscard]] Result<profiles::EffectiveConfig> build_effective_config_with_rules(
    const StagedChangeServices& services, const RoutingContext& context, const std::vector<UserRule>& rules);

// The configuration a rollback gives the core back: the context's own with its own user rules; when
// that cannot be built, the current active.yaml, the text the core runs (its absence leaves the
// build's failure).
[[nodiscard]] Result<std::string> previous_core_config(const StagedChangeServices& services,
                                                       const std::filesystem::path& data_dir,
                                                       const RoutingContext& context);

// Blocking: writes `text` to a new "user-rules-validation-{uuid}.yaml" (0600) in the runtime folder,
// has the core test it and removes it, whatever the test gave. With a task: refused when cancelled,
// else the task shows the test and its cancellation stops it.
[[nodiscard]] Result<void> validate_config_in_runtime_dir(const StagedChangeServices& services, std::string_view text,
                                                          StagedChangeTask* task);

// The test on the blocking pool, awaited. A task already cancelled is refused before anything runs; a
// test that ends abnormally is Runtime kConfigTestTaskFaultText.
[[nodiscard]] asio::awaitable<Result<void>> run_config_test_task(StagedChangeServices services,
                                                                std::string text, StagedChangeTask* task);

// The target for the context: none without an active profile or a running core; otherwise the
// client of the context's settings (10 s), verifying and logging exactly when `operation` is given.
[[nodiscard]] Result<std::optional<ApplyTarget>> make_apply_target(const StagedChangeServices& services,
                                                                   const RoutingContext& context,
                                                                   std::optional<Uuid> operation);

// The running core replaces its configuration with `text`, carried as the payload of the request.
[[nodiscard]] asio::awaitable<Result<void>> load_config_into_core(const core::ControllerClient& client,
                                                                 std::string text);

// Reads the core's mode and rules back within the target's limit and compares them with `text`;
// passes without a request when the target does not verify.
[[nodiscard]] asio::awaitable<Result<void>> verify_core_routing_state(ApplyTarget target, std::string text);

// Loads and verifies `previous` with the target, always ending in an error: on success the verified
// rollback's Runtime text (verifying targets) or `cause` itself; on failure the combined Runtime text
// (rollback_failed_text). Writes the rollback phase lines for a target with an operation.
[[nodiscard]] asio::awaitable<AppError> rollback_core_rules(ApplyTarget target, std::string previous,
                                                           AppError cause);

// The user-rules save's plain rollback: loads `previous` with `client`, no lines, no read-back.
// `cause` back on success, else the combined Runtime text.
[[nodiscard]] asio::awaitable<AppError> restore_core_config(const core::ControllerClient& client, std::string previous,
                                                           AppError cause);

// "规则保存失败，且核心回滚失败：{cause}；{failure}" with both display texts redacted as core output.
[[nodiscard]] std::string rollback_failed_text(const AppError& cause, const AppError& failure);

// "domain_route operation={operation} phase={phase} result={result}" to the application log as local
// routing: info for START and OK, error otherwise.
void log_route_apply_step(const Uuid& operation, std::string_view phase, std::string_view result);
// The result word of a failure: its error code word ("CORE_ERROR", "STATE_CONFLICT", ...).
[[nodiscard]] std::string_view failure_word(const AppError& error);

// ---- the change as every caller runs it ----

struct StagedChange {
  std::string candidate;
  // Writes the phase lines and verifies the load.
  std::optional<Uuid> operation;
  // The context the candidate was built from, whose fingerprint every re-check compares with;
  // loaded at the start when not given.
  std::optional<RoutingContext> context;
  // The configuration a rollback loads; previous_core_config when not given.
  std::function<Result<std::string>(const RoutingContext& context)> previous;
  // A subscription task applying its download, or none.
  StagedChangeTask* task = nullptr;
  // Before the load and before the commit; ensure_active_config_unchanged when not given.
  std::function<Result<void>(const RoutingContext& context)> recheck;
  // The caller's own storing of its state; runs only once the core runs the candidate (or takes no
  // part) and nothing changed meanwhile.
  std::function<Result<void>()> commit;
};

// Ends a running node test, then: the context, the test of the candidate, the target (and with one
// the previous configuration), the task's save phase, the re-check; without a target the commit;
// with one the load, the verification, the re-check and the commit, rolling back after any failure
// of these four.
// On failure the caller's state is not committed.
[[nodiscard]] asio::awaitable<Result<void>> apply_staged_config_change(StagedChangeServices services,
                                                                      std::filesystem::path data_dir,
                                                                      StagedChange change);

}  // namespace brimvale::routing
