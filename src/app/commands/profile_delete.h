#pragma once
// The deletion of a stored profile with its revisions and documents. The profile in use is deleted
// too: the core is stopped first (as the tray's stop does, "proxy-stop-finished" included), and
// afterwards no profile is active. The deletion proper is journaled (storage/profile_deletion.h), so
// a crash at any step is finished at the next start.

#include <asio/awaitable.hpp>

#include <filesystem>
#include <string_view>

#include "app/command.h"
#include "util/result.h"
#include "util/uuid.h"

namespace brimvale::app {

class Application;

inline constexpr std::string_view kConfirmDeletionText = "请确认删除及其对当前代理的影响。";

// The deletion proper under the operation gate: refused while the application exits or with a
// damaged gate. Blocks: for the blocking pool.
[[nodiscard]] Result<void> delete_profile_gated(Application& app, const std::filesystem::path& data_dir,
                                                const Uuid& profile_id);

}  // namespace brimvale::app

namespace brimvale::app::commands {

// `profileId`, `confirmed`: deletes the profile; null. Every failure, the refusals included, is
// logged. Without confirmation nothing is looked at or changed.
[[nodiscard]] asio::awaitable<CommandReply> delete_profile(CommandCall call);

}  // namespace brimvale::app::commands
