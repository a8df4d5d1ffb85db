#pragma once
// The walk of a download over the routes: it starts on the route of the source that found the
// release and falls back along the fixed order, looking the release up again on every fallback and
// taking it only when it is the same package. One time budget covers the whole walk; only a network
// failure (an HTTP status, a time-out, a broken connection) moves on to the next route.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "update/transport.h"
#include "util/result.h"

namespace brimvale::update {

inline constexpr std::string_view kTargetNotUnique = "更新目标不唯一，请重新检查更新";
inline constexpr std::string_view kRouteCancelled = "下载已取消；当前应用与代理保持运行";
inline constexpr std::string_view kBudgetUsed = "本次下载等待时间已到，请稍后重试";
inline constexpr std::string_view kFallbackDiffers = "备用路径的更新包与已核对版本不一致；请重新检查更新";

// What the update manager does for the walk; every status write takes its status lock alone.
class RoutesHost {
 public:
  virtual ~RoutesHost() = default;
  [[nodiscard]] virtual bool cancel_requested() const = 0;
  // The local proxy of the running core, or none.
  [[nodiscard]] virtual Result<std::optional<std::string>> local_proxy() = 0;
  // One source's release of `tag` under the lookup's own time limit.
  [[nodiscard]] virtual Result<UpdateCandidate> fetch_release(UpdateSource source,
                                                              const std::optional<std::string>& proxy,
                                                              std::string_view tag) = 0;
  [[nodiscard]] virtual Result<void> set_stage(std::string_view stage) = 0;
  // A `channels` entry of the update information with a null version, when the information is there.
  [[nodiscard]] virtual Result<void> add_failed_channel(UpdateSource source, std::string error) = 0;
  [[nodiscard]] virtual Result<void> set_error_kind(std::string_view kind) = 0;
  [[nodiscard]] virtual Result<std::optional<std::string>> error_kind() = 0;
  [[nodiscard]] virtual Result<void> set_network_path(std::string_view label) = 0;
};

// The attempts of one route (download_route_with_retries with the manager and the transfer bound).
using RouteAttemptsRun = std::function<Result<void>(const RouteDownload& route)>;

struct RoutesOptions {
  std::chrono::milliseconds budget = std::chrono::duration_cast<std::chrono::milliseconds>(kDownloadTimeout);
  TransportPolicy durations;  // stall limit, back-off unit and tick of every route
  DownloadRequest request;    // the built-in key, the test seams
};

// The label a status shows for the route ("下载中心（Brimvale 代理）" on hk with a local proxy).
[[nodiscard]] std::string_view route_label(UpdateSource source, bool local_proxy);

// Runs the walk; success has committed the ready package.
[[nodiscard]] Result<void> download_update_over_routes(std::vector<UpdateCandidate> candidates, std::string_view tag,
                                                       RoutesHost& host, const RouteAttemptsRun& run_route,
                                                       const RoutesOptions& options = {});

}  // namespace brimvale::update
