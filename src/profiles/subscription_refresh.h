#pragma once
// Refreshing a subscription profile from its server: conditionally when the last download left
// validators that still belong to the current address, then under the configuration-change lock either
// the current revision is kept (not modified, or the very same text) or the download is stored as a
// new revision, applied only when the profile is the active one. The download runs without the lock,
// so everything it relied on is checked again once the lock is held. The outcome is recorded in the
// profile's subscription status.

#include <asio/awaitable.hpp>

#include <expected>
#include <string_view>

#include "profiles/subscription_services.h"
#include "records/command_error.h"
#include "records/profile.h"
#include "records/subscription.h"
#include "util/uuid.h"

namespace brimvale::profiles {

inline constexpr std::string_view kNotRemoteSubscriptionText = "该配置不是远程订阅";
inline constexpr std::string_view kSourceEditedDuringDownloadText =
    "下载期间订阅地址或客户端标识已修改，旧结果未写入，请重新刷新";
inline constexpr std::string_view kRevisionReplacedDuringDownloadText = "下载期间订阅版本已变化，请重新更新";
inline constexpr std::string_view kCurrentRevisionMissingText = "当前订阅版本";
// The warning logged when the refresh succeeded but its status record could not be saved.
inline constexpr std::string_view kRefreshStatusUnsavedText = "订阅已更新，用量检查记录未保存";

// The refresh on a task registered for it, to the task's end. A failure finishes the task and is
// answered as the task's command error.
[[nodiscard]] asio::awaitable<std::expected<ProfileUpdateResult, CommandError>> refresh_subscription(
    SubscriptionServices services, SubscriptionTaskRef task, Uuid profile_id, DownloadOptions download);

}  // namespace brimvale::profiles
