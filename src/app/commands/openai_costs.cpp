/*
 * Reads a profile's cost view and saves edited cost preferences. A save holds the configuration
 * lock while it compares the caller's revisions with the stored ones, turns the edited rows into a
 * new document and builds the effective configuration from it. Both then go into one staged
 * change, whose commit is also given the previous document and configuration. The reply is the
 * view loaded again from storage, not the input sent back.
 */
#include "app/commands/openai_costs.h"

#include <set>
#include <string>
#include <utility>

#include "ai/openai_cost.h"
#include "app/application.h"
#include "app/arguments.h"
#include "app/guarded_read.h"
#include "app/profile_apply_services.h"
#include "ai/policy_commit.h"
#include "records/cost.h"
#include "routing/staged_change.h"
#include "storage/profile_documents.h"
#include "storage/settings_store.h"

namespace brimvale::app::commands {
namespace {

constexpr std::string_view kConfirmCostsText = "修改自动选点成本策略需要确认";            // InvalidInput
constexpr std::string_view kCostsChangedText = "配置或成本设置已变化，请重新读取后编辑";  // Conflict
constexpr std::string_view kCostRevisionExhaustedText = "成本版本已达上限";              // Conflict
constexpr std::string_view kTooManyRowsText = "节点清单过长";                            // InvalidInput
constexpr std::string_view kNodeListChangedText = "节点清单已变化";                      // Conflict
constexpr std::string_view kRepeatedRowText = "节点倍率重复";                            // InvalidInput

// The new document from the input alone: only rows with a number keep a manual multiplier.
Result<CostPreferences> new_cost_document(const CostInput& input, const ai::NodeIdentities& identities) {
  // The new revision is the input's plus one, so 4 becomes 5. At the largest 64-bit value the sum
  // would wrap round to 0 and look older than what it replaces, so that value is refused first.
  if (input.revision == UINT64_MAX) return fail(AppError::conflict(std::string(kCostRevisionExhaustedText)));
  CostPreferences document{.revision = input.revision + 1,
                           .mode = input.mode,
                           .max_multiplier = input.max_multiplier,
                           .allow_unknown = input.allow_unknown,
                           .nodes = {}};
  // Rows have to name distinct known nodes, so there can never be more of them than nodes: with
  // three nodes, a fourth row is refused before the loop starts.
  if (input.nodes.size() > identities.size()) return fail(AppError::invalid_input(std::string(kTooManyRowsText)));
  std::set<std::string_view> seen;
  // With nodes A and B, the rows A at 1.5 and B without a number leave one entry, A with its
  // identity. The rows A and A fail at the second one even if neither has a number, because the
  // name is recorded before the multiplier is looked at. `seen` holds views into the input's
  // names, which stay in place during the loop.
  for (const CostRow& row : input.nodes) {
    const auto identity = identities.find(row.name);
    if (identity == identities.end()) return fail(AppError::conflict(std::string(kNodeListChangedText)));
    if (!seen.insert(row.name).second) return fail(AppError::invalid_input(std::string(kRepeatedRowText)));
    if (row.multiplier) document.nodes[row.name] = NodeCost{.identity = identity->second, .multiplier = *row.multiplier};
  }
  TRY(validate_cost_preferences(document));
  return document;
}

// A save right after another meets the stability cycle the first one woke, holding the lock for a
// moment: that brief hold is waited out rather than refused.
asio::awaitable<Result<OpenAiCostsView>> save_locked(Application& app, CostInput input) {
  auto acquiring = app.configuration_mutation_guard().acquire_past_brief_hold();
  Result<ConfigurationMutationLease> acquired = co_await std::move(acquiring);
  const ConfigurationMutationLease lease = CO_TRY(std::move(acquired));
  const routing::StagedChangeServices staged = profile_apply_services(app).staged;
  const storage::ProfileStore& store = app.profile_store();
  const std::filesystem::path data_dir = CO_TRY(staged.data_folder());
  const OpenAiCostsView view = CO_TRY(ai::load_openai_costs_view(staged.fs, store, data_dir, input.profile_id));
  const PersistentAppState state = CO_TRY(storage::load_persistent_state(staged.fs, data_dir));
  // The profile must still be the active one, and both its revision and its cost revision must be
  // those the caller edited. If two editors open cost revision 7, the first save stores 8; the
  // second still sends 7 and gets the conflict instead of overwriting the first.
  if (state.active_profile_id != input.profile_id || view.profile_revision != input.profile_revision ||
      view.revision != input.revision) {
    co_return fail(AppError::conflict(std::string(kCostsChangedText)));
  }
  const std::string source = CO_TRY(
      store.read_revision_file(data_dir, input.profile_id, input.profile_revision, storage::RevisionFile::Source));
  const ai::NodeIdentities identities = CO_TRY(ai::compute_node_identities(source));
  const CostPreferences document = CO_TRY(new_cost_document(input, identities));

  // The document and the active configuration are read before anything is applied, since after the
  // commit storage would give the new ones.
  const CostPreferences previous = CO_TRY(storage::load_openai_costs(staged.fs, data_dir, input.profile_id));
  const std::optional<std::string> previous_active = CO_TRY(store.read_active_config(data_dir));
  ProfileRecord record = CO_TRY(store.load_profile_record(data_dir, input.profile_id));
  // This changes only the loaded copy, so that the configuration below is built with the new
  // costs. The stored costs stay as they are until the commit runs.
  record.openai_policy.costs = document;
  const std::string candidate_source = CO_TRY(
      store.read_revision_file(data_dir, input.profile_id, input.profile_revision, storage::RevisionFile::Source));
  const AppSettings settings = CO_TRY(staged.load_settings(data_dir));
  const profiles::EffectiveConfig built = CO_TRY(profiles::build_effective_config(
      candidate_source, settings, record.routing_mode, &record.openai_policy, staged.node_rules,
      profiles::user_core_home(data_dir)));

  routing::StagedChange change;
  // The text is copied and not moved, because the commit reads `built.text` again when it stores
  // the configuration.
  change.candidate = built.text;
  // The locals are captured by reference. That holds because the change is awaited in this same
  // coroutine, which keeps them alive while the commit can run; a spawned apply would need its own
  // copies.
  change.commit = [&]() -> Result<void> {
    return ai::save_openai_costs_with_active_config(
        store, data_dir,
        ai::CostCommit{.profile_id = input.profile_id,
                       .costs = document,
                       .active_config = built.text,
                       .previous_costs = previous,
                       .previous_active_config = previous_active});
  };
  auto applying = routing::apply_staged_config_change(staged, data_dir, std::move(change));
  Result<void> applied = co_await std::move(applying);
  // Saved or put back, the node list's analysis is read again from the stored costs.
  app.node_costs().forget();
  if (!applied) co_return fail(std::move(applied).error());
  // Reached only after a successful apply, so a failed save does not report a changed state.
  app.stability().mark_state_changed();
  co_return ai::load_openai_costs_view(staged.fs, store, data_dir, input.profile_id);
}

}  // namespace

asio::awaitable<CommandReply> get_openai_costs(CommandCall call) {
  auto [profile_id] = CO_TRY_ARGS(read_args<Uuid>(call, "profileId"));
  Application& app = *call.context.app;
  auto read = [&app, profile_id]() -> Result<OpenAiCostsView> {
    const auto data_dir = TRY(app.data_folder());
    return ai::load_openai_costs_view(app.platform().fs, app.profile_store(), data_dir, profile_id);
  };
  auto write = [](const OpenAiCostsView& view) { return to_json_value(view); };
  auto guarded = guarded_read_command(app.read_guard(), &to_command_error, std::move(read), write);
  co_return co_await std::move(guarded);
}

asio::awaitable<CommandReply> save_openai_costs(CommandCall call) {
  auto [input, confirmed] = CO_TRY_ARGS((read_args<CostInput, bool>(call, "input", "confirmed")));
  // Confirmation is checked before the lock is asked for, so an unconfirmed save neither waits nor
  // reads anything from the disk.
  if (!confirmed) co_return command_error_reply(to_command_error(AppError::invalid_input(std::string(kConfirmCostsText))));
  auto saving = save_locked(*call.context.app, std::move(input));
  const Result<OpenAiCostsView> view = co_await std::move(saving);
  if (!view) co_return command_error_reply(to_command_error(view.error()));
  co_return to_json_value(*view);
}

}  // namespace brimvale::app::commands
