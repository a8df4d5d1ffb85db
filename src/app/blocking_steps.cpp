/*
 * Hands a configuration-change lease to a single step on the blocking pool, which builds the
 * refusal and lets the lease go, then awaits that step's result.
 */
#include "app/blocking_steps.h"

#include <string>
#include <utility>

namespace brimvale::app {

asio::awaitable<std::optional<AppError>> refuse_tun_helper_change(TaskRuntime& runtime,
                                                                  ConfigurationMutationLease lease) {
  auto step = [held = std::move(lease)]() mutable {
    // Moving the lease into a local ties its release to this call's return, after the result is
    // built, not to whenever the closure is destroyed; `mutable` is what permits the move.
    const ConfigurationMutationLease released_at_end = std::move(held);
    return AppError::platform(std::string(kTunAdminSessionText));
  };
  auto blocking = runtime.run_blocking(std::move(step));
  co_return co_await std::move(blocking);
}

}  // namespace brimvale::app
