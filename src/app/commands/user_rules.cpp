/*
 * Serves the rules editor by joining the stored rules document, the routing context and the core's
 * own configuration test. Reading and validating only look; saving and rolling back both take the
 * configuration-change lease and end in the same save flow, which yields the new view. The page
 * sends back the revision it last saw, so that a change based on an outdated document can be told
 * apart. Parsing pasted text works on the argument alone.
 */
#include "app/commands/user_rules.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "app/application.h"
#include "app/arguments.h"
#include "app/error_reporting.h"
#include "app/guarded_read.h"
#include "app/staged_changes.h"
#include "records/command_error.h"
#include "records/json_list.h"
#include "records/user_rules.h"
#include "routing/user_rules_check.h"
#include "routing/user_rules_save.h"
#include "routing/user_rules_text.h"
#include "text/redaction.h"

namespace brimvale::app::commands {

namespace {

inline constexpr std::string_view kRollbackStaleText = "用户规则已被更新，请刷新后回滚";
inline constexpr std::string_view kHistoryEntryGoneText = "所选用户规则历史已不存在";

// Document and context are loaded from the same data folder, one after the other; the first
// failure ends the read, so a view is never built from only one of them.
Result<UserRulesView> read_user_rules_view(Application& app) {
  const routing::StagedChangeServices services = staged_change_services(app);
  const std::filesystem::path data_dir = TRY(services.data_folder());
  const UserRulesDocument document = TRY(routing::load_stored_user_rules(services, data_dir));
  const routing::RoutingContext context = TRY(routing::load_routing_context(services, data_dir));
  return routing::build_user_rules_view(services, document, context);
}

// The checks of the rules themselves, then the core's test of the configuration they make; a test
// that refuses it makes the result invalid with the test's text, redacted as core output, last.
asio::awaitable<Result<UserRulesValidation>> validate_with_core(routing::StagedChangeServices services,
                                                                std::vector<UserRule> rules) {
  const std::filesystem::path data_dir = CO_TRY(services.data_folder());
  const routing::RoutingContext context = CO_TRY(routing::load_routing_context(services, data_dir));
  UserRulesValidation validation = CO_TRY(routing::validate_user_rules_against_context(services, context, rules));
  // Rules that fail their own checks are a successful result with `valid` false. Returning here
  // means no configuration is built from them and the core is not asked.
  if (!validation.valid) co_return validation;
  // Built from the normalized rules and not from the draft as sent, so the core tests the same
  // form that the validation hands back.
  const profiles::EffectiveConfig built =
      CO_TRY(routing::build_effective_config_with_rules(services, context, validation.normalized_rules));
  // The closure holds its own copies of the services and the configuration text, because it runs
  // on the blocking pool and not on this coroutine's thread.
  auto body = [services, text = built.text] { return routing::validate_config_in_runtime_dir(services, text, nullptr); };
  auto testing = services.runtime.run_blocking(std::move(body));
  const auto tested = co_await std::move(testing);
  // Two layers of failure meet here. An empty outer result means the test task itself broke, so
  // nothing is known about the rules and the whole call fails. An inner error is the verdict on
  // the configuration and becomes one more entry in the validation's errors.
  if (!tested) co_return fail(AppError::runtime(std::string(routing::kConfigTestTaskFaultText)));
  if (!*tested) {
    validation.errors.push_back(redact_core_log_text(error_display_text(tested->error())));
    validation.valid = false;
  }
  co_return validation;
}

// The save flow under the configuration-change lock, freed when the flow returns. A save shortly
// after a start meets the start's background step holding the lock for a moment: that brief hold is
// waited out, and only a lock still held after it is refused as busy. The rollback waits the same.
asio::awaitable<Result<UserRulesView>> save_locked(Application& app, std::vector<UserRule> rules,
                                                   std::uint64_t expected_revision) {
  auto acquiring = app.configuration_mutation_guard().acquire_past_brief_hold();
  Result<ConfigurationMutationLease> acquired = co_await std::move(acquiring);
  // A lock that was not obtained returns here, before anything is read or written. The lease is a
  // named local so that it outlives the awaited save below; as a temporary it would be released
  // before the save began.
  const ConfigurationMutationLease lease = CO_TRY(std::move(acquired));
  auto saving = routing::save_user_rules_flow(staged_change_services(app), std::move(rules), expected_revision);
  co_return co_await std::move(saving);
}

asio::awaitable<Result<UserRulesView>> rollback_locked(Application& app, std::string revision_id,
                                                       std::uint64_t expected_revision) {
  auto acquiring = app.configuration_mutation_guard().acquire_past_brief_hold();
  Result<ConfigurationMutationLease> acquired = co_await std::move(acquiring);
  const ConfigurationMutationLease lease = CO_TRY(std::move(acquired));
  const routing::StagedChangeServices services = staged_change_services(app);
  const std::filesystem::path data_dir = CO_TRY(services.data_folder());
  const UserRulesDocument stored = CO_TRY(routing::load_stored_user_rules(services, data_dir));
  // Compared under the lease, and before the history is searched. For example, a page that saw
  // revision 6 while the file is at 7 gets the conflict, even if the entry it chose still exists.
  if (stored.revision != expected_revision) co_return fail(AppError::conflict(std::string(kRollbackStaleText)));
  const auto entry = std::ranges::find(stored.history, revision_id, &UserRulesRevision::id);
  if (entry == stored.history.end()) co_return fail(AppError::not_found(std::string(kHistoryEntryGoneText)));
  // A rollback is an ordinary save of older rules, so it passes through the same flow as an edit
  // and does not put the old document back as it was. `stored` stays alive in this frame until the
  // save ends, which keeps `entry` valid.
  auto saving = routing::save_user_rules_flow(services, entry->rules, expected_revision);
  co_return co_await std::move(saving);
}

// Shared by save and rollback, so both report a failure and write a new view in the same way.
CommandReply view_reply(const Result<UserRulesView>& view) {
  if (!view) return reported_error_reply(view.error());
  return to_json_value(*view);
}

}  // namespace

asio::awaitable<CommandReply> get_user_rules(CommandCall call) {
  Application& app = *call.context.app;
  auto read = [&app] { return read_user_rules_view(app); };
  auto write = [](const UserRulesView& view) { return to_json_value(view); };
  // The reader is moved in and runs under the read guard; the writer only turns a finished view
  // into JSON.
  auto guarded = guarded_read_command(app.read_guard(), &report_read_failure, std::move(read), write);
  co_return co_await std::move(guarded);
}

asio::awaitable<CommandReply> validate_user_rules(CommandCall call) {
  auto [rules] = CO_TRY_ARGS(read_args<std::vector<UserRule>>(call, "rules"));
  auto validating = validate_with_core(staged_change_services(*call.context.app), std::move(rules));
  const Result<UserRulesValidation> validation = co_await std::move(validating);
  // Only a validation that could not be carried out is an error reply. Rejected rules leave
  // through the normal reply below, with `valid` false and their errors.
  if (!validation) co_return reported_error_reply(validation.error());
  co_return to_json_value(*validation);
}

asio::awaitable<CommandReply> save_user_rules(CommandCall call) {
  // The extra parentheses around the call are needed: without them the preprocessor would split
  // the macro's argument at the comma between the template arguments.
  auto [rules, expected_revision] =
      CO_TRY_ARGS((read_args<std::vector<UserRule>, std::uint64_t>(call, "rules", "expectedRevision")));
  auto saving = save_locked(*call.context.app, std::move(rules), expected_revision);
  const Result<UserRulesView> view = co_await std::move(saving);
  co_return view_reply(view);
}

asio::awaitable<CommandReply> rollback_user_rules(CommandCall call) {
  auto [revision_id, expected_revision] =
      CO_TRY_ARGS((read_args<std::string, std::uint64_t>(call, "revisionId", "expectedRevision")));
  auto rolling_back = rollback_locked(*call.context.app, std::move(revision_id), expected_revision);
  const Result<UserRulesView> view = co_await std::move(rolling_back);
  co_return view_reply(view);
}

CommandReply parse_user_rules_text(const CommandCall& call) {
  auto [text] = TRY_ARGS(read_args<std::string>(call, "text"));
  // Needs neither the application nor a lock, as the text is the only input. Either the whole list
  // is returned or the parser's error, with no partial list beside it.
  auto rules = routing::parse_user_rules_text(text);
  if (!rules) return reported_error_reply(std::move(rules).error());
  return to_json_array(*rules);
}

}  // namespace brimvale::app::commands
