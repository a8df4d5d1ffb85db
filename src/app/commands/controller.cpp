/*
 * Puts single questions to the core's controller and turns each answer into a command reply. Every
 * command first gets a new client built from the stored settings, so a changed port or secret
 * counts from the next call on. The client step reports its own failures, and callers pass those
 * on as they are; failures of the path or the request are reported where they surface. The two
 * delay tests share the default address and the timeout limits.
 */
#include "app/commands/controller.h"

#include <algorithm>
#include <optional>
#include <string>

#include "app/application.h"
#include "app/arguments.h"
#include "app/error_reporting.h"
#include "app/guarded_read.h"

namespace brimvale::app {

namespace {

// Reads the settings from disk, so it is meant for a blocking worker and not for the coroutine's
// own thread.
Result<core::ControllerClient> build_client(Application& app) {
  const auto data_dir = TRY(app.data_folder());
  const AppSettings settings = TRY(app.load_settings(data_dir));
  return core::new_controller_client(app.runtime(), settings.controller_port, settings.controller_secret,
                                     core::kControllerRequestTimeout, /*selection=*/false);
}

}  // namespace

asio::awaitable<std::expected<core::ControllerClient, CommandError>> controller_client_for_command(Application& app) {
  // Capturing `app` by reference holds because the coroutine waits for the job before it goes on.
  auto body = [&app] { return build_client(app); };
  auto building = app.runtime().run_blocking(std::move(body));
  auto built = co_await std::move(building);
  // The outer failure means the job ended without a result; the inner one, tested next, is the
  // error of reading the settings or building the client.
  if (!built) co_return std::unexpected(report_command_error(AppError::runtime("Mihomo API 客户端创建中断")));
  if (!*built) co_return std::unexpected(report_command_error(std::move(*built).error()));
  co_return std::move(**built);
}

}  // namespace brimvale::app

namespace brimvale::app::commands {

namespace {

using OptionalText = std::optional<std::string>;
using OptionalTimeout = std::optional<std::uint32_t>;

// Reports a failed request on its way out; a good answer is moved through without being looked
// into.
CommandReply answer_of(Result<core::CoreJson> answer) {
  if (!answer) return reported_error_reply(std::move(answer).error());
  return std::move(*answer);
}

// Gives the timeout in milliseconds as query text. Absent becomes "5000", 200 is raised to "1000",
// 60000 is lowered to "30000", and 8000 stays as it is.
std::string delay_timeout(const OptionalTimeout& timeout_ms) {
  return std::to_string(std::clamp(timeout_ms.value_or(kDefaultDelayTimeoutMs), kLowestDelayTimeoutMs, kHighestDelayTimeoutMs));
}

// `word` is a view kept across suspensions, so its text must outlive the coroutine; the callers
// here pass string literals.
asio::awaitable<CommandReply> get_word(CommandCall call, std::string_view word) {
  auto making = controller_client_for_command(*call.context.app);
  auto client = co_await std::move(making);
  // Already reported by the client step, so it is only wrapped here; reporting it again would log
  // the failure twice.
  if (!client) co_return command_error_reply(client.error());
  auto getting = core::controller_get_json(*client, word);
  auto answer = co_await std::move(getting);
  co_return answer_of(std::move(answer));
}

}  // namespace

asio::awaitable<CommandReply> get_rules(CommandCall call) {
  auto getting = get_word(std::move(call), "rules");
  co_return co_await std::move(getting);
}

asio::awaitable<CommandReply> get_connections(CommandCall call) {
  auto getting = get_word(std::move(call), "connections");
  co_return co_await std::move(getting);
}

asio::awaitable<CommandReply> test_proxy_delay(CommandCall call) {
  auto [proxy, url, timeout_ms] =
      CO_TRY_ARGS((read_args<std::string, OptionalText, OptionalTimeout>(call, "proxy", "url", "timeoutMs")));
  auto making = controller_client_for_command(*call.context.app);
  auto client = co_await std::move(making);
  if (!client) co_return command_error_reply(client.error());
  // The proxy name is handed over as a path segment of its own and not joined into the text here.
  // A failure to form the address ends the command before any request.
  auto path = core::controller_url(*client, {"proxies", proxy, "delay"});
  if (!path) co_return reported_error_reply(std::move(path).error());
  // Only an absent `url` selects the default; an empty string that the page sends is passed on as
  // given.
  const std::string target = url.value_or(std::string(core::kDefaultDelayTestUrl));
  const std::string timeout = delay_timeout(timeout_ms);
  auto getting = core::send_controller_get(*client, core::with_query(std::move(*path), {{"url", target}, {"timeout", timeout}}));
  auto answer = co_await std::move(getting);
  co_return answer_of(std::move(answer));
}

asio::awaitable<CommandReply> test_proxy_group(CommandCall call) {
  auto [group, url, expected, timeout_ms] = CO_TRY_ARGS((read_args<std::string, OptionalText, OptionalText, OptionalTimeout>(
      call, "group", "url", "expectedStatus", "timeoutMs")));
  auto making = controller_client_for_command(*call.context.app);
  auto client = co_await std::move(making);
  if (!client) co_return command_error_reply(client.error());
  auto path = core::controller_url(*client, {"group", group, "delay"});
  if (!path) co_return reported_error_reply(std::move(path).error());
  const std::string target = url.value_or(std::string(core::kDefaultDelayTestUrl));
  const std::string timeout = delay_timeout(timeout_ms);
  // `expected` joins the query only when the page gave it, so its absence is not sent as an empty
  // value. Just one branch runs, so `path` is moved from once.
  std::string request = expected
                            ? core::with_query(std::move(*path), {{"url", target}, {"timeout", timeout}, {"expected", *expected}})
                            : core::with_query(std::move(*path), {{"url", target}, {"timeout", timeout}});
  auto getting = core::send_controller_get(*client, std::move(request));
  auto answer = co_await std::move(getting);
  co_return answer_of(std::move(answer));
}

asio::awaitable<CommandReply> close_connection(CommandCall call) {
  auto [connection_id] = CO_TRY_ARGS(read_args<std::string>(call, "connectionId"));
  auto making = controller_client_for_command(*call.context.app);
  auto client = co_await std::move(making);
  if (!client) co_return command_error_reply(client.error());
  auto closing = core::close_core_connection(*client, std::move(connection_id));
  auto closed = co_await std::move(closing);
  // Closing yields no JSON to pass on, so this does not go through `answer_of`: a failure is
  // reported and success is null.
  if (!closed) co_return reported_error_reply(std::move(closed).error());
  co_return IpcValue(nullptr);
}

}  // namespace brimvale::app::commands
