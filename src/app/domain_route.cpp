/*
 * Applies a domain-route change to the active profile and reads back how it stands.
 * run_routing_apply takes the operation permit and announces the busy state; inner_routing_apply
 * logs the phases around apply_route_change, which locks the document, builds the next document
 * and a candidate configuration, and has both saved through routing_apply_commit.
 * read_domain_route_status joins the stored state with live checks, using the lifecycle word and a
 * fingerprint taken before and after to notice changes made while it was waiting.
 */
#include "app/domain_route.h"

#include <asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "app/application.h"
#include "app/error_reporting.h"
#include "app/proxy_control_service.h"
#include "app/proxy_control_snapshot.h"
#include "app/read_guard.h"
#include "app/route_ingress.h"
#include "app/staged_changes.h"
#include "config/effective.h"
#include "core/mihomo_api.h"
#include "platform/system_error.h"
#include "records/events.h"
#include "routing/domain_route_status.h"
#include "storage/domain_route_store.h"
#include "storage/route_config_file.h"
#include "util/lifecycle_word.h"

namespace brimvale::app {

namespace {

using SteadyClock = std::chrono::steady_clock;

AppError session_changed() { return AppError::io(std::string(kReadLifecycleConflictText)); }

// The word when it is open and still `kept` (or any open word when nothing was kept yet).
Result<std::uint64_t> open_word(std::optional<std::uint64_t> kept) {
  // Loaded once, so that the open test, the comparison and the answer all concern the same value;
  // separate loads could disagree.
  const std::uint64_t word = lifecycle::lifecycle_state_word().load();
  if (!lifecycle::is_open(word) || (kept && *kept != word)) return fail(session_changed());
  return word;
}

// The live check of the core's rules against the expected configuration; not run without one.
asio::awaitable<routing::LiveCheck> check_core_rules(Application& app, routing::StagedChangeServices services,
                                                     AppSettings settings, std::optional<std::string> expected) {
  if (!expected) co_return routing::LiveCheck::NotRun;
  auto client = core::controller_client_for_settings(app.runtime(), settings);
  if (!client) co_return routing::LiveCheck::Failed;
  routing::ApplyTarget target{std::move(*client), true, std::nullopt, services.verify_limit};
  auto verifying = routing::verify_core_routing_state(std::move(target), std::move(*expected));
  const Result<void> verified = co_await std::move(verifying);
  if (verified) co_return routing::LiveCheck::Passed;
  // A state conflict is the one error that counts as the core holding other rules. With any other
  // error the check did not get that far and says nothing about the rules.
  if (error_code_of(verified.error()) == ErrorCode::StateConflict) co_return routing::LiveCheck::Mismatch;
  co_return routing::LiveCheck::Failed;
}

void emit_state(Application& app, const ProxyControlSnapshot& snapshot) {
  app.shell().emit(events::kProxyControlState, to_json_value(snapshot));
}

std::string_view action_word(bool enabled) { return enabled ? "enable" : "disable"; }

bool offers(const std::vector<std::string>& targets, const std::string& target) {
  return std::ranges::find(targets, target) != targets.end();
}

// One apply's id, start and the phase it has reached, for its event lines.
struct RouteOperation {
  Uuid id = Uuid::generate_v4();
  SteadyClock::time_point started = SteadyClock::now();
  std::string_view action;
  // Moved forward by apply_route_change as it goes, so after a failure it still names the phase
  // that was under way. It is a view and must be set to text that outlives the operation.
  std::string_view phase = kRoutePhasePrepare;

  void log(std::string_view at, const AppError* error = nullptr) const {
    routing::log_domain_route_event(id, action, at, started, error);
  }
};

// Steps of the apply after its "prepare" line, up to its read-back.
asio::awaitable<Result<domain_route::Status>> apply_route_change(Application& app, const RoutingApplyRequest& request,
                                                                 RouteOperation& operation) {
  if (!request.confirmed) co_return fail(AppError::invalid_input(std::string(kRouteApplyUnconfirmedText)));
  auto locking = lock_route_document(app, request.expected_revision);
  // The lease inside `locked` lives as long as this coroutine, so the document stays locked
  // through the commit and the read-back. The references below point into the same object.
  Result<LockedRouteDocument> locked = co_await std::move(locking);
  if (!locked) co_return fail(std::move(locked).error());
  const routing::StagedChangeServices& services = locked->services;
  const std::filesystem::path& data_dir = locked->data_dir;
  domain_route::Document& next = locked->document;
  // The bytes the commit puts back when it fails halfway.
  const std::optional<std::string> stored_text =
      CO_TRY(storage::read_route_config_file(services.fs, storage::domain_route_document_path(data_dir)));

  const domain_route::Status status = CO_TRY(routing::build_domain_route_status(services, data_dir, std::nullopt));
  // The profile and revision in the request must match the status built just now; otherwise the
  // change would be applied to a profile other than the one that was confirmed.
  if (request.profile_id != status.profile_id || request.profile_revision != status.profile_revision) {
    co_return fail(AppError::conflict(std::string(kRouteProfileChangedText)));
  }
  if (request.enabled) {
    // Only enabling asks for domains and a target that is still offered. Turning the route off
    // must work even when the draft is empty or its target has gone.
    if (next.draft.domains.empty() || !offers(status.targets, next.draft.target)) {
      co_return fail(AppError::invalid_input(std::string(kRouteDraftIncompleteText)));
    }
    next.enabled = true;
    next.applied = next.draft;
  } else {
    // `applied` is left alone, so the document still holds the route that was last in force.
    next.enabled = false;
  }

  // Without an active profile there is no configuration to rebuild, so only switching off is
  // possible, and that saves the document alone.
  if (!status.profile_id || !status.profile_revision) {
    if (request.enabled) co_return fail(AppError::conflict(std::string(kChooseProfileFirstText)));
    CO_TRY(storage::save_domain_route_document(services.fs, data_dir, next));
  } else {
    const ProfileRecord profile = CO_TRY(services.store.load_profile_record(data_dir, *status.profile_id));
    if (request.enabled && profile.routing_mode != RoutingMode::Rule) {
      co_return fail(AppError::conflict(std::string(kRouteNeedsRuleModeText)));
    }
    const std::string source = CO_TRY(services.store.read_revision_file(data_dir, *status.profile_id,
                                                                        *status.profile_revision,
                                                                        storage::RevisionFile::Source));
    AppSettings settings = CO_TRY(services.load_settings(data_dir));
    // The unsaved document is put into the loaded settings, so the candidate is built as if the
    // change were stored while the file still holds the old state.
    settings.domain_route = next;
    const profiles::EffectiveConfig candidate = CO_TRY(profiles::build_effective_config(
        source, settings, profile.routing_mode, &profile.openai_policy, services.node_rules,
        profiles::user_core_home(data_dir)));
    // Read ahead of the commit, which overwrites it and needs the old text to undo a failed write.
    const std::optional<std::string> previous_active = CO_TRY(services.store.read_active_config(data_dir));

    // Set before the staged change is run, so that a failure inside it is logged and returned
    // under this phase.
    operation.phase = kRoutePhaseStaged;
    operation.log(operation.phase);
    routing::StagedChange change;
    change.candidate = candidate.text;
    change.operation = operation.id;
    // The closure holds references to locals of this coroutine. They stay valid because the apply
    // is awaited below before the frame ends; it must not be kept beyond that.
    change.commit = [&services, &data_dir, &next, &candidate, &stored_text, &previous_active] {
      return routing_apply_commit(services, data_dir, next, candidate.text, stored_text, previous_active);
    };
    auto applying = routing::apply_staged_config_change(services, data_dir, std::move(change));
    Result<void> applied = co_await std::move(applying);
    if (!applied) co_return fail(std::move(applied).error());
  }

  // The change is stored from here on. A failed read-back is returned as a failure of the apply,
  // but nothing is undone for it here.
  operation.phase = kRoutePhaseReadback;
  auto reading = read_domain_route_status(app);
  co_return co_await std::move(reading);
}

// The inner apply with its first and last event lines; failures carry the phase they reached.
asio::awaitable<RoutingApplyOutcome> inner_routing_apply(Application& app, RoutingApplyRequest request) {
  RouteOperation operation{.action = action_word(request.enabled)};
  operation.log(operation.phase);
  auto applying = apply_route_change(app, request, operation);
  Result<domain_route::Status> applied = co_await std::move(applying);
  if (applied) {
    operation.log(kRoutePhaseComplete);
    co_return std::move(*applied);
  }
  operation.log(operation.phase, &applied.error());
  // The event line above records this failure; report_command_error is used only for the refusals
  // in run_routing_apply, made before an operation exists. The stage names the last phase set, so
  // an error before staging carries the prepare phase.
  co_return std::unexpected(
      RoutingApplyFailure{to_command_error(applied.error()), fmt::format("domain_route/{}", operation.phase)});
}

}  // namespace

asio::awaitable<Result<LockedRouteDocument>> lock_route_document(Application& app, std::uint64_t expected) {
  // The lease comes before the load and the revision check, so no other holder of the guard can
  // change the document between the check and the caller's save. On an early return it is released
  // with the local.
  auto locking = app.configuration_mutation_guard().acquire();
  Result<ConfigurationMutationLease> lease = co_await std::move(locking);
  if (!lease) co_return fail(std::move(lease).error());
  routing::StagedChangeServices services = staged_change_services(app);
  std::filesystem::path data_dir = CO_TRY(services.data_folder());
  domain_route::Document document = CO_TRY(storage::load_domain_route_document(services.fs, data_dir));
  CO_TRY(storage::check_domain_route_revision(document, expected));
  co_return LockedRouteDocument{std::move(*lease), std::move(services), std::move(data_dir), std::move(document)};
}

nlohmann::json routing_apply_failure_value(const RoutingApplyFailure& failure) {
  nlohmann::json value = error_to_ipc_value(failure.error);
  // The stage is added only to an object, because indexing a JSON string by key would throw.
  if (failure.stage && value.is_object()) value["stage"] = *failure.stage;
  return value;
}

asio::awaitable<Result<domain_route::Status>> read_domain_route_status(Application& app) {
  using namespace asio::experimental::awaitable_operators;
  const routing::StagedChangeServices services = staged_change_services(app);
  const std::filesystem::path data_dir = CO_TRY(services.data_folder());
  // The first call accepts any open word; the later ones insist on this same word, so a lifecycle
  // change at any point up to the end of the live checks fails the read.
  const std::uint64_t word = CO_TRY(open_word(std::nullopt));
  const routing::RoutingFingerprint before = CO_TRY(routing::routing_context_fingerprint(services, data_dir));
  CO_TRY(open_word(word));

  domain_route::Status status = CO_TRY(routing::build_domain_route_status(services, data_dir, before.core_running));
  const AppSettings settings = CO_TRY(services.load_settings(data_dir));
  std::optional<std::string> expected;
  // Only a pending verification needs the live check. Otherwise `expected` stays empty and
  // check_core_rules answers NotRun without contacting the core.
  if (status.verification == routing::kVerificationPending) {
    expected = CO_TRY(routing::expected_route_config(services, data_dir, status, settings));
  }
  // Both checks run side by side and both are awaited, so the wait lasts as long as the slower one
  // rather than their sum.
  auto [check, ingress] = co_await (check_core_rules(app, services, settings, std::move(expected)) &&
                                    check_route_ingress(app, settings, before.core_running, kRouteIngressBounds));
  CO_TRY(open_word(word));

  const domain_route::Document reloaded = CO_TRY(storage::load_domain_route_document(services.fs, data_dir));
  bool current = false;
  // A document that moved on during the checks already makes the result stale, so the second
  // fingerprint is skipped. With the same revision the fingerprint still catches changes outside
  // the document. A stale result does not fail the read; the verification step is told through
  // `current`.
  if (reloaded.revision == status.document.revision) {
    const routing::RoutingFingerprint after = CO_TRY(routing::routing_context_fingerprint(services, data_dir));
    current = after.text == before.text;
  }
  routing::apply_domain_route_verification(status, std::move(ingress), check, current);
  co_return status;
}

Result<void> routing_apply_commit(const routing::StagedChangeServices& services, const std::filesystem::path& data_dir,
                                  const domain_route::Document& next, const std::string& candidate,
                                  const std::optional<std::string>& stored_text,
                                  const std::optional<std::string>& previous_active) {
  // The two files cannot be replaced in one step, so a failure of either write puts both back. If
  // the document is saved but the active configuration is refused, the old document returns first,
  // then the previous configuration, and the caller gets the refusal.
  Result<void> written = storage::save_domain_route_document(services.fs, data_dir, next);
  if (written) written = services.store.store_active_config(data_dir, candidate);
  if (written) return {};
  const auto document_path = storage::domain_route_document_path(data_dir);
  // No stored text means there was no document before, so restoring it means removing the file.
  Result<void> restored = stored_text
                              ? storage::write_route_config_file(services.fs, document_path, *stored_text)
                              : platform::io_result(platform::remove_file_if_present(services.fs, document_path));
  if (restored) restored = services.store.store_active_config(data_dir, previous_active);
  // A failed restore outranks the first error, because the two files may then no longer belong
  // together.
  if (!restored) return restored;
  return written;
}

asio::awaitable<RoutingApplyOutcome> run_routing_apply(Application& app, RoutingApplyRequest request) {
  if (auto current = ensure_session_current(); !current) {
    co_return std::unexpected(RoutingApplyFailure{report_command_error(std::move(current).error()), std::nullopt});
  }
  ProxyControlService& service = app.proxy_control();
  // The permit is tried, not waited for: a second operation is refused as busy instead of being
  // queued.
  std::optional<PermitHold> permit = service.operation_lock().try_take();
  if (!permit) {
    co_return std::unexpected(RoutingApplyFailure{
        report_command_error(AppError::conflict(std::string(kProxyOperationBusyText))), std::nullopt});
  }
  // This must be matched by finish_operation below. Failures of the apply come back as values, so
  // they still reach it; an early return added in between would leave the page showing the
  // operation as busy.
  emit_state(app, service.begin_operation(kBusyRouting));

  auto applying = inner_routing_apply(app, std::move(request));
  RoutingApplyOutcome outcome = co_await std::move(applying);

  std::optional<domain_route::Status> provided;
  // Copied, not moved, because the outcome is still returned at the end. After a failure no status
  // is provided to the snapshot.
  if (outcome) provided = *outcome;
  auto reading = read_proxy_control_snapshot(app, RouteSource::Provided, std::move(provided));
  ProxyControlSnapshot fresh = co_await std::move(reading);
  emit_state(app, service.finish_operation(std::move(fresh), kBusyRouting, outcome ? nullptr : &outcome.error().error));
  // The permit is given back before the refresh is spawned, so the refresh does not start while
  // this operation still holds it.
  permit.reset();
  app.runtime().spawn(proxy_state_refresh_task(app));
  co_return outcome;
}

}  // namespace brimvale::app
