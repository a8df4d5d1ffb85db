#pragma once
// Single blocking calls that work outside the read family hands to the blocking pool. Unlike a read,
// such a step takes no read permit and makes no lifecycle check: it owns what it is handed until it
// ends, runs once, cannot be stopped once started, and gives back its call's result. An empty result
// is a step that ended abnormally; the task that started it decides what that means.

#include <asio/awaitable.hpp>

#include <optional>
#include <string_view>

#include "storage/config_mutation.h"
#include "tun/admin_status.h"
#include "util/app_error.h"
#include "util/task_runtime.h"

namespace brimvale::app {

inline constexpr std::string_view kTunAdminSessionText = tun::kAdminSessionText;

// The refusal of installing or removing the TUN helper: TUN runs in an elevated session instead. The
// step keeps the command's configuration-change lease until it has made the refusal and only then lets
// it go, so a change started right after the refusal finds the lock free.
[[nodiscard]] asio::awaitable<std::optional<AppError>> refuse_tun_helper_change(TaskRuntime& runtime,
                                                                               ConfigurationMutationLease lease);

}  // namespace brimvale::app
