/*
 * Serves the domain routing page: reading its status, saving a draft and applying the routing. A
 * save replaces the draft in the locked document, stores it and builds the new status under the
 * same lock, then logs the outcome with its duration. An apply runs as a separate task on the
 * runtime's executor, so it can outlive the command that asked for it. Its failures have an answer
 * form of their own, apart from the ordinary command errors.
 */
#include "app/commands/domain_route.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "app/application.h"
#include "app/arguments.h"
#include "app/domain_route.h"
#include "app/guarded_read.h"
#include "records/command_error.h"
#include "routing/domain_route_status.h"
#include "storage/domain_route_store.h"

namespace brimvale::app::commands {

namespace {

inline constexpr std::string_view kSaveAction = "save";
inline constexpr std::string_view kSavePhase = "save";

// Shared by the status and save commands. It only converts a failure; a save has logged its
// outcome by the time it gets here.
CommandReply status_reply(const Result<domain_route::Status>& status) {
  if (!status) return command_error_reply(to_command_error(status.error()));
  return to_json_value(*status);
}

// The draft replaced under the lock; the status is built before the lock is given back.
asio::awaitable<Result<domain_route::Status>> save_locked(Application& app, domain_route::Selection selection,
                                                          std::uint64_t expected_revision) {
  // The caller's expected revision goes in with the lock request, so a refusal comes back before
  // the document is changed.
  auto locking = lock_route_document(app, expected_revision);
  Result<LockedRouteDocument> locked = co_await std::move(locking);
  if (!locked) co_return fail(std::move(locked).error());
  // The change is made to the copy in memory. If the policy cannot be built, the function leaves
  // before the save, and the stored document keeps its old draft.
  locked->document.draft = CO_TRY(storage::build_domain_policy(selection));
  CO_TRY(storage::save_domain_route_document(locked->services.fs, locked->data_dir, locked->document));
  // `locked` lives until the coroutine ends, so the status describes the document just saved and
  // not a later change.
  co_return routing::build_domain_route_status(locked->services, locked->data_dir, std::nullopt);
}

}  // namespace

asio::awaitable<CommandReply> domain_route_status(CommandCall call) {
  auto reading = read_domain_route_status(*call.context.app);
  const Result<domain_route::Status> status = co_await std::move(reading);
  co_return status_reply(status);
}

asio::awaitable<CommandReply> save_domain_route(CommandCall call) {
  auto [selection, expected_revision] =
      CO_TRY_ARGS((read_args<domain_route::Selection, std::uint64_t>(call, "policy", "expectedRevision")));
  const Uuid operation = Uuid::generate_v4();
  // Taken before the lock is asked for, so the logged duration includes the wait for it.
  const auto started = std::chrono::steady_clock::now();
  auto saving = save_locked(*call.context.app, std::move(selection), expected_revision);
  const Result<domain_route::Status> status = co_await std::move(saving);
  // Logged for both outcomes: a null pointer stands for success, otherwise the pointer leads to
  // the error inside `status`, which is still alive here.
  routing::log_domain_route_event(operation, kSaveAction, kSavePhase, started, status ? nullptr : &status.error());
  co_return status_reply(status);
}

asio::awaitable<CommandReply> apply_domain_route(CommandCall call) {
  auto [enabled, expected_revision, profile_id, profile_revision, confirmed] =
      CO_TRY_ARGS((read_args<bool, std::uint64_t, std::optional<Uuid>, std::optional<Uuid>, bool>(
          call, "enabled", "expectedRevision", "profileId", "profileRevision", "confirmed")));
  Application& app = *call.context.app;
  RoutingApplyRequest request{enabled, expected_revision, profile_id, profile_revision, confirmed};
  // Empty means that the task threw. Otherwise it holds the task's own result, which may still be
  // a failure, so the two are tested in turn below.
  std::optional<RoutingApplyOutcome> outcome;
  std::string fault;
  try {
    // A task of its own, cut off from this command's cancellation: it finishes even when nobody waits.
    auto detached = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
    // The request is moved into the task, which therefore does not depend on this command's frame.
    // `app` goes by reference and must outlive the task even when this command is gone.
    outcome.emplace(co_await asio::co_spawn(app.runtime().task_executor(), run_routing_apply(app, std::move(request)),
                                            detached));
  } catch (const std::exception& error) {
    // The text is copied out because the exception may be gone once the handler ends.
    fault = error.what();
  }
  if (!outcome) co_return command_error_reply(to_command_error(AppError::runtime(std::move(fault))));
  // Sent as a failure value in its own form, so it does not pass through `to_command_error` like
  // the thrown case above.
  if (!*outcome) co_return std::unexpected(routing_apply_failure_value(outcome->error()));
  co_return to_json_value(**outcome);
}

}  // namespace brimvale::app::commands
