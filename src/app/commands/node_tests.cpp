/*
 * Starts, joins, reports and cancels node test runs. The two start commands differ only in the
 * mode they pass on; their shared path takes the configuration lock, checks the caller's ids
 * against a freshly loaded scope, lists the nodes from the core, loads the scope again and
 * registers the run with the manager. The round itself is spawned and not awaited, so the reply is
 * a snapshot and later progress is read through the status command. That command also invalidates
 * a run whose scope no longer matches.
 */
#include "app/commands/node_tests.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ai/policy_task.h"
#include "app/application.h"
#include "app/arguments.h"
#include "app/error_reporting.h"
#include "app/guarded_read.h"
#include "core/mihomo_api.h"
#include "nodes/node_test_run.h"
#include "records/node_test.h"

namespace brimvale::app {

nodes::NodeTestScopeSources node_test_scope_sources(Application& app) {
  return nodes::NodeTestScopeSources{
      .fs = app.platform().fs,
      .store = app.profile_store(),
      .core = app.core_runtime(),
      .core_services = app.core_services(),
      .data_folder = [&app] { return app.data_folder(); },
      .load_settings = [&app](const std::filesystem::path& data_dir) { return app.load_settings(data_dir); },
      .policy_generation_running = [&app]() -> Result<bool> {
        // A snapshot that fails is passed on as an error and is not taken to mean that no
        // generation is running.
        const OpenAiPolicyTask task = TRY(app.policy_tasks().snapshot());
        return task.running;
      },
  };
}

namespace {

constexpr std::string_view kTestArgumentsChangedText = "配置已变化，请刷新后重新测试";  // Conflict
constexpr std::string_view kCoreChangedDuringListText = "核心状态已变化，请重新测试";    // Conflict

// The ids the caller based its request on. A run is started or joined only if the freshly loaded
// scope still carries all three.
struct StartArguments {
  Uuid profile_id;
  Uuid revision_id;
  Uuid mode_revision;
};

// The sources are built anew at each call and `app` is held by reference. The loader is also
// handed to the spawned round, so the application has to outlive that round and not just the
// command.
nodes::NodeTestScopeLoader scope_loader(Application& app) {
  return [&app](ProxyMode kind) { return nodes::load_node_test_scope(node_test_scope_sources(app), kind); };
}

asio::awaitable<Result<NodeTestScope>> load_scope(Application& app, ProxyMode kind) {
  auto body = [loader = scope_loader(app), kind] { return loader(kind); };
  auto loading = app.runtime().run_blocking(std::move(body));
  auto loaded = co_await std::move(loading);
  // A blocking job that gave no answer gets a text of its own; an error from the load itself goes
  // back unchanged in the inner result.
  if (!loaded) co_return fail(AppError::runtime(std::string(nodes::kNodeTestStateUnavailableText)));
  co_return std::move(*loaded);
}

// The nodes of the core's proxy list that a run of the scope tests.
asio::awaitable<Result<std::vector<std::string>>> read_test_nodes(const core::ControllerClient& client,
                                                                  const NodeTestScope& scope) {
  auto reading = core::controller_get_json(client, "proxies");
  Result<core::CoreJson> listed = co_await std::move(reading);
  if (!listed) co_return fail(std::move(listed).error());
  static const core::CoreJson kNoProxies;
  const auto proxies = listed->is_object() ? listed->find("proxies") : listed->end();
  // An answer that is no object, or has no `proxies` key, is passed on as an empty value and not
  // treated as a failure here. The static gives the reference something to bind to in that case;
  // otherwise it refers into `listed`, which lives to the end of the coroutine.
  const core::CoreJson& value = listed->is_object() && proxies != listed->end() ? *proxies : kNoProxies;
  std::vector<std::string> names = CO_TRY(nodes::collect_test_nodes(value, scope.routing_mode, scope.kind));
  if (names.empty()) co_return fail(AppError::invalid_input(std::string(nodes::kNoTestableNodesText)));
  co_return names;
}

// Held under the configuration-change lock from the first step to the answer; the round is not. A test
// asked for right after a start or a switch meets the background step that woke, holding the lock for
// a moment: that brief hold is waited out rather than refused.
asio::awaitable<Result<NodeTestTask>> start_or_join(Application& app, ProxyMode kind, StartArguments args) {
  auto acquiring = app.configuration_mutation_guard().acquire_past_brief_hold();
  Result<ConfigurationMutationLease> acquired = co_await std::move(acquiring);
  // The lease is a local of the coroutine and so stays held across each wait below. Released
  // earlier, it would let a configuration change slip in between checking the scope and beginning
  // the run.
  const ConfigurationMutationLease lease = CO_TRY(std::move(acquired));
  auto scoping = load_scope(app, kind);
  const Result<NodeTestScope> scope = co_await std::move(scoping);
  if (!scope) co_return fail(scope.error());
  if (scope->profile_id != args.profile_id || scope->revision_id != args.revision_id ||
      scope->mode_revision != args.mode_revision) {
    co_return fail(AppError::conflict(std::string(kTestArgumentsChangedText)));
  }
  // Joining needs an equal scope and a run that is both valid and still running; a finished or
  // invalidated one falls through to a new listing. The ids were compared first, so a caller with
  // outdated ids gets the conflict even while a run is working.
  if (auto current = app.node_tests().current_snapshot();
      current && current->scope == *scope && current->valid && current->phase == NodeTestPhase::Running) {
    co_return std::move(*current);
  }

  const auto data_dir = CO_TRY(app.data_folder());
  const AppSettings settings = CO_TRY(app.load_settings(data_dir));
  core::ControllerClient client = CO_TRY(core::controller_client_from_state(app.runtime(), settings));
  auto reading = read_test_nodes(client, *scope);
  const Result<std::vector<std::string>> names = co_await std::move(reading);
  if (!names) co_return fail(names.error());

  // The names come from a core answer that was awaited after the first load. Comparing a second
  // load with the first ties them to the scope: if the two differ, the names may belong to another
  // state, and no run is begun with them.
  auto rescoping = load_scope(app, kind);
  const Result<NodeTestScope> again = co_await std::move(rescoping);
  if (!again) co_return fail(again.error());
  if (*again != *scope) co_return fail(AppError::conflict(std::string(kCoreChangedDuringListText)));

  const nodes::NodeTestManager::Begun begun = CO_TRY(app.node_tests().begin_run(*scope, *names));
  NodeTestTask snapshot = nodes::snapshot_node_test_run(*begun.run);
  // Only a run created by this call gets a round; spawning one for a run that already existed
  // would have two rounds working on it. The snapshot is taken before the spawn, so the reply does
  // not depend on how quickly the round begins.
  if (begun.created) {
    app.runtime().spawn(nodes::run_node_test_round(app.runtime(), scope_loader(app), std::move(client), begun.run,
                                                   *scope, app.node_test_options()));
  }
  co_return snapshot;
}

asio::awaitable<CommandReply> start_command(CommandCall call, ProxyMode kind) {
  auto [profile_id, revision_id, mode_revision] =
      CO_TRY_ARGS((read_args<Uuid, Uuid, Uuid>(call, "profileId", "revisionId", "modeRevision")));
  auto starting = start_or_join(*call.context.app, kind, StartArguments{profile_id, revision_id, mode_revision});
  Result<NodeTestTask> started = co_await std::move(starting);
  if (!started) co_return command_error_reply(report_command_error(std::move(started).error()));
  co_return to_json_value(*started);
}

}  // namespace

namespace commands {

asio::awaitable<CommandReply> start_node_test(CommandCall call) {
  auto starting = start_command(std::move(call), ProxyMode::Manual);
  co_return co_await std::move(starting);
}

asio::awaitable<CommandReply> start_ai_health_check(CommandCall call) {
  auto starting = start_command(std::move(call), ProxyMode::Ai);
  co_return co_await std::move(starting);
}

asio::awaitable<CommandReply> node_test_status(CommandCall call) {
  Application& app = *call.context.app;
  auto read = [&app]() -> Result<std::optional<NodeTestTask>> {
    nodes::NodeTestManager& manager = app.node_tests();
    const std::optional<NodeTestTask> current = manager.current_snapshot();
    // A run already invalid skips the loading. A scope that cannot be loaded counts like a changed
    // one: the run is invalidated and the caller gets no error. The snapshot is then taken a
    // second time so that the answer shows the invalidation.
    if (current && current->valid) {
      const Result<NodeTestScope> scope = nodes::load_node_test_scope(node_test_scope_sources(app), current->scope.kind);
      if (!scope || *scope != current->scope) manager.invalidate();
    }
    return manager.current_snapshot();
  };
  auto write = [](const std::optional<NodeTestTask>& task) {
    return task ? to_json_value(*task) : nlohmann::ordered_json(nullptr);
  };
  auto guarded = guarded_read_command(app.read_guard(), &to_command_error, std::move(read), write);
  co_return co_await std::move(guarded);
}

CommandReply cancel_node_test(const CommandCall& call) {
  auto [task_id] = TRY_ARGS(read_args<Uuid>(call, "taskId"));
  // Neither the configuration lock nor the read guard is taken here, so a cancel does not queue
  // behind a start that is still listing nodes.
  const Result<NodeTestTask> cancelled = call.context.app->node_tests().cancel(task_id);
  if (!cancelled) return command_error_reply(report_command_error(cancelled.error()));
  return to_json_value(*cancelled);
}

}  // namespace commands
}  // namespace brimvale::app
