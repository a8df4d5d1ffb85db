/*
 * Moves a candidate configuration into the running core and gives the old one back when a later
 * step fails. load_routing_context takes a snapshot of settings, state, profile and core status
 * and condenses it into a fingerprint; the same loader runs again for each default re-check, and
 * the two texts are compared. apply_staged_config_change ties the blocks together: offline test,
 * target, previous configuration, re-check, load, read-back, second re-check, commit. The presence
 * of an ApplyTarget decides whether the controller is touched at all. Failures travel as Result
 * values, and once loading has begun they pass through rollback_core_rules.
 */
#include "routing/staged_change.h"

#include <unistd.h>

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/stored_source.h"
#include "core/core_binary.h"
#include "records/command_error.h"
#include "records/enums.h"
#include "records/runtime.h"
#include "storage/app_log.h"
#include "storage/settings_store.h"
#include "text/redaction.h"
#include "util/json_write.h"
#include "util/rfc3339.h"

namespace brimvale::routing {

namespace {

AppError task_cancelled() { return AppError::subscription(std::string(kTaskCancelledText)); }

std::string redacted_display(const AppError& error) { return redact_core_log_text(error_display_text(error)); }

// Writes the phase lines of a change that carries an operation id; a change without one writes none.
class PhaseLog {
 public:
  explicit PhaseLog(std::optional<Uuid> operation) : operation_(std::move(operation)) {}
  void step(std::string_view phase, std::string_view result) const {
    if (operation_) log_route_apply_step(*operation_, phase, result);
  }
  // Logs the error's code word alone; the error's text stays out of the phase line and reaches the
  // caller through the returned error.
  void failed(std::string_view phase, const AppError& error) const { step(phase, failure_word(error)); }

 private:
  std::optional<Uuid> operation_;
};

}  // namespace

// ---- the routing context ----

std::string fingerprint_text(const std::optional<ProfileRecord>& profile, const std::optional<Uuid>& active_revision,
                             const AppSettings& settings, const RuntimeStatus& core_status) {
  // ordered_json keeps keys in insertion order, so equal inputs give equal text. The user rules
  // are not among the keys: a change of rules alone leaves the fingerprint as it was.
  nlohmann::ordered_json print = nlohmann::ordered_json::object();
  if (profile && active_revision) {
    print["active"] = nlohmann::ordered_json::array({profile->id.to_string(), active_revision->to_string()});
  } else {
    print["active"] = nullptr;
  }
  // The whole record goes in as text, so a change to a serialized field of the same profile at the
  // same revision also counts as a changed context.
  print["profile"] = profile ? to_compact_json(to_json_value(*profile)) : std::string();
  print["networkMode"] = std::string(json::word_of(settings.network_mode));
  print["mixedPort"] = settings.mixed_port;
  print["controllerPort"] = settings.controller_port;
  print["secret"] = settings.controller_secret;
  print["manualOutbound"] =
      settings.manual_outbound ? to_json_value(*settings.manual_outbound) : nlohmann::ordered_json(nullptr);
  print["proxyMode"] = settings.proxy_mode == ProxyMode::Ai ? "ai" : "manual";
  print["proxyModeRevision"] = settings.proxy_mode_revision.to_string();
  // Phase, pid and start time together identify one run of the core. A core that went from Running
  // with pid 410 to Running with pid 433 has the same phase but another fingerprint, so a change
  // begun against the first process is refused.
  print["phase"] = std::string(json::word_of(core_status.phase));
  print["pid"] = core_status.pid ? nlohmann::ordered_json(*core_status.pid) : nlohmann::ordered_json(nullptr);
  print["startedAt"] = core_status.started_at ? nlohmann::ordered_json(format_rfc3339(*core_status.started_at))
                                              : nlohmann::ordered_json(nullptr);
  return to_compact_json(print);
}

Result<RoutingContext> load_routing_context(const StagedChangeServices& services, const std::filesystem::path& data_dir) {
  AppSettings settings = TRY(services.load_settings(data_dir));
  const PersistentAppState state = TRY(storage::load_persistent_state(services.fs, data_dir));
  const RuntimeStatus core_status = core::build_runtime_status(services.core, services.core_services);
  // Both ids or neither. Past this check, testing the profile id is enough to dereference the
  // revision id as well.
  if (state.active_profile_id.has_value() != state.active_revision_id.has_value()) {
    return fail(AppError::config(std::string(kActiveStateIncompleteText)));
  }
  RoutingContext context;
  context.data_dir = data_dir;
  if (state.active_profile_id) {
    context.profile = TRY(services.store.load_profile_record(data_dir, *state.active_profile_id));
    context.source = TRY(services.store.read_revision_file(data_dir, *state.active_profile_id,
                                                           *state.active_revision_id, storage::RevisionFile::Source));
    context.has_active_profile = true;
    context.routing_mode = context.profile->routing_mode;
  } else {
    // The profile stays empty and the routing mode keeps its Rule default, so later steps can
    // build a configuration from this context like from one with a profile.
    context.source = std::string(kMinimalCoreConfig);
  }
  // Must come before the settings are moved into the context below, since the fingerprint reads
  // ports, secret and modes from them.
  context.fingerprint = fingerprint_text(context.profile, state.active_revision_id, settings, core_status);
  context.core_running = core_status.phase == CoreRunState::Running;
  context.settings = std::move(settings);
  return context;
}

Result<RoutingFingerprint> routing_context_fingerprint(const StagedChangeServices& services,
                                                       const std::filesystem::path& data_dir) {
  RoutingContext context = TRY(load_routing_context(services, data_dir));
  return RoutingFingerprint{std::move(context.fingerprint), context.core_running};
}

Result<void> ensure_active_config_unchanged(const StagedChangeServices& services, const std::filesystem::path& data_dir,
                                            std::string_view baseline) {
  // A context that cannot be loaded ends the check with the loader's own error, so an unreadable
  // store stops the change just as a differing fingerprint does.
  const RoutingFingerprint now = TRY(routing_context_fingerprint(services, data_dir));
  if (now.text != baseline) return fail(AppError::conflict(std::string(kRoutingContextChangedText)));
  return {};
}

// ---- the building blocks ----

Result<profiles::EffectiveConfig> build_effective_config_with_rules(const StagedChangeServices& services,
                                                                    const RoutingContext& context,
                                                                    const std::vector<UserRule>& rules) {
  // Works on a copy: the context keeps its own user rules, which previous_core_config needs later
  // to build the configuration for a rollback.
  AppSettings settings = context.settings;
  settings.user_rules = rules;
  // Points into the context's profile, not to a copy, and is null without a profile.
  const OpenAiPolicy* policy = context.profile ? &context.profile->openai_policy : nullptr;
  auto built = profiles::build_effective_config(context.source, settings, context.routing_mode, policy,
                                               services.node_rules, profiles::user_core_home(context.data_dir));
  // The source is the active revision's own file: a failure to read it as YAML names that file.
  if (built || !context.profile || !context.profile->active_revision_id) return built;
  return profiles::naming_stored_source(context.data_dir, context.profile->id, *context.profile->active_revision_id,
                                        std::move(built));
}

Result<std::string> previous_core_config(const StagedChangeServices& services, const std::filesystem::path& data_dir,
                                         const RoutingContext& context) {
  auto built = build_effective_config_with_rules(services, context, context.settings.user_rules);
  if (built) return std::move(built->text);
  // What the core runs cannot be built again (the legacy fixed outbound, or stored rules whose
  // target the context lacks): a rollback gives it back the text it was started or last loaded with.
  std::optional<std::string> active = TRY(services.store.read_active_config(data_dir));
  if (!active) return fail(std::move(built).error());
  return std::move(*active);
}

Result<void> validate_config_in_runtime_dir(const StagedChangeServices& services, std::string_view text,
                                            StagedChangeTask* task) {
  // Cancellation is tested before the task is marked, so a task cancelled while it waited for a
  // pool thread is not shown as validating.
  if (task != nullptr) {
    if (task->cancel_requested()) return fail(task_cancelled());
    task->mark_validating();
  }
  const std::filesystem::path data_dir = TRY(services.data_folder());
  const std::filesystem::path folder = TRY(core::runtime_directory(services.fs, data_dir));
  // The random UUID gives each test a file of its own, so one test cannot overwrite or unlink the
  // text another is reading.
  const std::filesystem::path file =
      folder / fmt::format("{}{}{}", kValidationFilePrefix, Uuid::generate_v4().to_string(), storage::kRulesValidationSuffix);
  const auto binary = core::find_core_binary(services.core_services.host, services.core_services.resource_folder);
  // The last early return. From the write on, failures are kept in `tested` instead, so control
  // reaches the unlink below.
  if (!binary) return fail(AppError::runtime(std::string(core::kNoCoreBinary)));
  Result<void> tested = core::write_runtime_file(services.fs, file, text);
  if (tested) {
    tested = core::test_core_config(services.core_services.runner, *binary, folder, file,
                                    task != nullptr ? task->cancellation() : nullptr, services.test_limits);
  }
  // Also after a failed write, which may have left part of the text behind.
  ::unlink(file.c_str());
  // The unlink result is ignored on purpose of the outcome: what counts for the caller is whether
  // the write and the test passed.
  return tested;
}

asio::awaitable<Result<void>> run_config_test_task(StagedChangeServices services, std::string text,
                                                   StagedChangeTask* task) {
  if (task != nullptr && task->cancel_requested()) co_return fail(task_cancelled());
  // The body owns copies: a caller that is cancelled leaves before the test ends.
  auto body = [services, text = std::move(text), task] { return validate_config_in_runtime_dir(services, text, task); };
  // The copied services still hold references and `task` is a plain pointer. What they refer to
  // must outlive the blocking body, even when the awaiting coroutine has already gone.
  auto testing = services.runtime.run_blocking(std::move(body));
  auto tested = co_await std::move(testing);
  // Two results are nested here: the outer one says whether the pool job ran to its end, the inner
  // one, returned below, whether the core accepted the configuration.
  if (!tested) co_return fail(AppError::runtime(std::string(kConfigTestTaskFaultText)));
  co_return std::move(*tested);
}

Result<std::optional<ApplyTarget>> make_apply_target(const StagedChangeServices& services, const RoutingContext& context,
                                                     std::optional<Uuid> operation) {
  // An empty target is a success, not an error: the caller then commits without contacting the
  // controller.
  if (!context.has_active_profile || !context.core_running) return std::optional<ApplyTarget>();
  core::ControllerClient client = TRY(core::controller_client_for_settings(services.runtime, context.settings));
  const bool verify = operation.has_value();
  return std::optional<ApplyTarget>(ApplyTarget{std::move(client), verify, std::move(operation), services.verify_limit});
}

// The client is taken by reference and used across a suspension, so the caller must keep it alive
// until the await ends; callers here pass one held in their own coroutine frame.
asio::awaitable<Result<void>> load_config_into_core(const core::ControllerClient& client, std::string text) {
  auto loading = core::reload_core_config(client, std::move(text));
  co_return co_await std::move(loading);
}

asio::awaitable<Result<void>> verify_core_routing_state(ApplyTarget target, std::string text) {
  auto verifying = core::verify_core_routing(target.client, target.verify_routing, std::move(text), target.verify_limit);
  co_return co_await std::move(verifying);
}

asio::awaitable<AppError> rollback_core_rules(ApplyTarget target, std::string previous, AppError cause) {
  const PhaseLog phases(target.operation);
  phases.step(kPhaseRollback, kResultStart);
  // Passes a copy of `previous`, because the read-back below compares the core with the same text.
  auto loading = load_config_into_core(target.client, previous);
  Result<void> restored = co_await std::move(loading);
  if (restored) {
    auto verifying = verify_core_routing_state(target, std::move(previous));
    restored = co_await std::move(verifying);
  }
  // Reached with the first failure of load or read-back; either way the core's state is
  // unconfirmed, so the error names both the cause and this failure.
  if (!restored) {
    phases.failed(kPhaseRollback, restored.error());
    co_return AppError::runtime(rollback_failed_text(cause, restored.error()));
  }
  phases.step(kPhaseRollbackVerified, kResultOk);
  // Without a read-back nothing confirmed the old rules, so the cause goes back unchanged rather
  // than under the text that claims verification.
  if (!target.verify_routing) co_return cause;
  // The error kind changes here: a Conflict from the second re-check comes back as Runtime, with
  // its redacted display text after the prefix. Callers that branch on the kind see Runtime.
  co_return AppError::runtime(fmt::format("{}{}", kRollbackVerifiedPrefix, redacted_display(cause)));
}

asio::awaitable<AppError> restore_core_config(const core::ControllerClient& client, std::string previous,
                                              AppError cause) {
  auto loading = load_config_into_core(client, std::move(previous));
  const Result<void> restored = co_await std::move(loading);
  if (!restored) co_return AppError::runtime(rollback_failed_text(cause, restored.error()));
  co_return cause;
}

std::string rollback_failed_text(const AppError& cause, const AppError& failure) {
  return fmt::format("规则保存失败，且核心回滚失败：{}；{}", redacted_display(cause), redacted_display(failure));
}

void log_route_apply_step(const Uuid& operation, std::string_view phase, std::string_view result) {
  // Any word other than these two is logged as an error, so a new success word has to be added
  // here. "CORE_ERROR" from failure_word gives the Error level.
  const bool fine = result == kResultStart || result == kResultOk;
  storage::append_app_log(fine ? storage::AppLogLevel::Info : storage::AppLogLevel::Error,
                          storage::AppLogSource::LocalRoute,
                          fmt::format("domain_route operation={} phase={} result={}", operation.to_string(), phase, result));
}

std::string_view failure_word(const AppError& error) { return error_code_word(error_code_of(error)); }

// ---- the change as every caller runs it ----

asio::awaitable<Result<void>> apply_staged_config_change(StagedChangeServices services,
                                                         std::filesystem::path data_dir, StagedChange change) {
  // Calling an empty std::function throws, hence the guard.
  if (services.invalidate_node_test_run) services.invalidate_node_test_run();
  const PhaseLog phases(change.operation);
  if (!change.context) change.context = CO_TRY(load_routing_context(services, data_dir));
  // Moves the context out of `change`; from here on this constant is what the callbacks receive
  // and whose fingerprint is the baseline.
  const RoutingContext context = std::move(*change.context);

  phases.step(kPhaseValidate, kResultStart);
  auto testing = run_config_test_task(services, change.candidate, change.task);
  Result<void> tested = co_await std::move(testing);
  // The core has not been touched yet, so a rejected candidate returns directly with no rollback.
  if (!tested) {
    phases.failed(kPhaseValidate, tested.error());
    co_return fail(std::move(tested).error());
  }

  std::optional<ApplyTarget> target = CO_TRY(make_apply_target(services, context, change.operation));
  // Only a rollback needs the previous configuration, and only a running core is rolled back: a change
  // the core takes no part in never fails on it.
  std::string previous;
  if (target) {
    // Made before the load, while failing is still harmless to the core: a change with no way back
    // stops here instead of after the candidate is running.
    Result<std::string> made =
        change.previous ? change.previous(context) : previous_core_config(services, data_dir, context);
    if (!made) {
      phases.failed(kPhaseValidate, made.error());
      co_return fail(std::move(made).error());
    }
    previous = std::move(*made);
  }
  // The last point where a cancellation counts. It sits before the load so that a cancelled task
  // cannot leave the core on a candidate that was not committed.
  if (change.task != nullptr) CO_TRY(change.task->enter_save_phase());
  const auto recheck = [&]() -> Result<void> {
    if (change.recheck) return change.recheck(context);
    return ensure_active_config_unchanged(services, data_dir, context.fingerprint);
  };
  const auto commit = [&]() -> Result<void> { return change.commit ? change.commit() : Result<void>{}; };
  // The offline test suspended this coroutine, so the profile or the core may have changed since
  // the context was read.
  CO_TRY(recheck());
  if (!target) co_return commit();

  phases.step(kPhaseLoad, kResultStart);
  auto loading = load_config_into_core(target->client, change.candidate);
  Result<void> step = co_await std::move(loading);
  // Follows the step in progress, so the failure line names where it stopped: a passed load with a
  // failed read-back logs "verify", not "load".
  std::string_view failed_phase = kPhaseLoad;
  if (step) {
    phases.step(kPhaseVerify, kResultStart);
    auto verifying = verify_core_routing_state(*target, change.candidate);
    step = co_await std::move(verifying);
    failed_phase = kPhaseVerify;
  }
  if (step) {
    phases.step(kPhaseVerify, kResultOk);
    // Loading and reading back took time too, so the context is compared again. A failure of this
    // re-check is logged under the commit phase.
    step = recheck();
    // Comes last, so the caller stores its state after the core has taken the candidate; a commit
    // that fails still leads to the rollback below.
    if (step) step = commit();
    failed_phase = kPhaseCommit;
  }
  if (step) {
    phases.step(kPhaseCommit, kResultOk);
    co_return Result<void>{};
  }
  // Logged before the rollback starts, since the next line moves the error out of `step`.
  phases.failed(failed_phase, step.error());
  auto rolling_back = rollback_core_rules(*target, std::move(previous), std::move(step).error());
  AppError failure = co_await std::move(rolling_back);
  // A successful rollback still ends as a failure: the old configuration is back, but the
  // requested change was not made.
  co_return fail(std::move(failure));
}

}  // namespace brimvale::routing
