#pragma once
// The local route: the relay for the Codex command-line tool's model requests, which this version
// does not run. What remains is its settings document `local-routing/settings.json` (read, checked,
// stored), its status, turning it off, and giving back a Codex configuration an earlier attachment
// changed (ai/codex_config.h). Turning it on and attaching Codex anew are refused.
//
// Locking: the route lock is held by every change from before the document is read until after its
// write, and by the status while it reads the Codex state and the stability snapshot (the route lock
// comes before the stability manager's own lock). The start-up step takes no lock; the release step
// restores first and then takes the lock once.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_system.h"
#include "records/ai_routing.h"
#include "records/local_route.h"
#include "util/guarded_mutex.h"
#include "util/result.h"

namespace brimvale::ai {

using local_route::LocalRouteStatus;

inline constexpr std::string_view kRouteSettingsFile = "settings.json";
inline constexpr std::uint32_t kRouteSchemaVersion = 2;
inline constexpr std::uint16_t kDefaultListenPort = 15731;
inline constexpr std::uint16_t kLowestListenPort = 1024;
inline constexpr std::string_view kLoopbackHttpPrefix = "http://127.0.0.1:";
inline constexpr std::size_t kMaxAllowedUrls = 100;
inline constexpr std::size_t kMaxAllowedUrlBytes = 2048;
inline constexpr std::size_t kAccessTokenLength = 32;

inline constexpr std::string_view kRouteLockBrokenText = "路由状态锁不可用";
inline constexpr std::string_view kRouteDamagedText = "路由设置损坏，未自动重置";
inline constexpr std::string_view kRouteVersionOrTokenText = "路由设置版本或访问令牌无效";
inline constexpr std::string_view kAllowedUrlsText =
    "路由名单最多 100 条 HTTPS URL；请使用域名和普通路径，不含账号、查询参数、片段、编码路径或相对路径";
inline constexpr std::string_view kDuplicateUrlText = "路由名单存在重复 URL，请合并后保存";
inline constexpr std::string_view kListenPortText = "路由端口应为 1024–65535，且不能与代理端口相同";
inline constexpr std::string_view kControllerPortText = "路由端口不能占用控制端口";
inline constexpr std::string_view kOutboundUnparsedText = "出站代理地址无效";
inline constexpr std::string_view kOutboundRefusedText =
    "仅支持带明确端口的本机 HTTP(S)/SOCKS5 代理；不能含账号、路径或指向路由自身";
inline constexpr std::string_view kRouteRevisionStaleText = "路由设置已变化，请刷新后重试";
inline constexpr std::string_view kRouteRevisionExhaustedText = "路由设置版本已达上限";
inline constexpr std::string_view kRouteBusyText = "请先恢复 Codex 接入并关闭路由，再修改端口或模式";
inline constexpr std::string_view kRelayRetiredText = "旧模型中转已停用，请使用域名路由";
inline constexpr std::string_view kAttachRetiredText = "新 Codex 接入暂时停用；仅保留旧接入恢复入口";
inline constexpr std::string_view kToggleUnconfirmedText = "启停路由需要确认";
inline constexpr std::string_view kCodexUnconfirmedText = "修改 Codex 接入需要确认";

// The ports of the application's settings the route's own port must stay clear of.
struct RoutePorts {
  std::uint16_t mixed = 0;
  std::uint16_t controller = 0;
};

// What the route reaches of the application; each call resolves afresh.
struct LocalRouteHost {
  platform::FileSystem& fs;
  std::function<Result<std::filesystem::path>()> data_folder;
  std::function<Result<std::filesystem::path>()> codex_config_path;
  std::function<Result<RoutePorts>()> ports;
  std::function<StabilityStatus()> stability;
};

struct RouteLockState {};

class LocalRoutingManager {
 public:
  [[nodiscard]] GuardedMutex<RouteLockState>& route_lock() { return route_lock_; }

 private:
  GuardedMutex<RouteLockState> route_lock_;
};

// The document used while `settings.json` does not exist, with a new access token each time.
[[nodiscard]] local_route::RouteDocument default_route_document();

// The stored document of the "local-routing" folder `folder`, the default one when there is none.
// Config kRouteDamagedText for a text that is no document, kRouteVersionOrTokenText for a schema other
// than 1 or 2 or a token that is not 32 hexadecimal digits; the URL list's refusals. Never repairs.
[[nodiscard]] Result<local_route::RouteDocument> load_route_document(platform::FileSystem& fs,
                                                                     const std::filesystem::path& folder);

// Writes the document (schema 2, two-space JSON without a final line break), creating the folder.
[[nodiscard]] Result<void> save_route_document(platform::FileSystem& fs, const std::filesystem::path& folder,
                                               const local_route::RouteDocument& document);

// The list with every URL normalised: https, a domain host, an explicit port only when not 443, no
// trailing "/". InvalidInput kAllowedUrlsText for more than kMaxAllowedUrls or a URL refused,
// kDuplicateUrlText for one met twice after normalising.
[[nodiscard]] Result<std::vector<local_route::Rule>> validate_allowed_urls(std::vector<local_route::Rule> rules);

// The outbound proxy the relay would use (the mixed port's when `outboundProxy` is empty), after the
// listen port and that proxy are checked.
[[nodiscard]] Result<std::string> validate_route_settings(const local_route::RouteSettings& settings,
                                                          std::uint16_t mixed_port);

// Raises the revision by one; Conflict kRouteRevisionExhaustedText at its largest value.
[[nodiscard]] Result<void> raise_route_revision(local_route::RouteDocument& document);

[[nodiscard]] Result<LocalRouteStatus> build_local_route_status(LocalRoutingManager& manager,
                                                                const LocalRouteHost& host);
// The status while a lease exists or the route is on; none otherwise.
[[nodiscard]] Result<std::optional<LocalRouteStatus>> legacy_route_status(LocalRoutingManager& manager,
                                                                          const LocalRouteHost& host);
[[nodiscard]] Result<LocalRouteStatus> save_local_route(LocalRoutingManager& manager, const LocalRouteHost& host,
                                                        local_route::RouteSettings settings,
                                                        std::uint64_t expected_revision);
[[nodiscard]] Result<LocalRouteStatus> set_local_route_enabled(LocalRoutingManager& manager,
                                                               const LocalRouteHost& host, bool enabled,
                                                               std::uint64_t expected_revision, bool confirmed);
[[nodiscard]] Result<LocalRouteStatus> set_codex_route(LocalRoutingManager& manager, const LocalRouteHost& host,
                                                       bool attach, const std::string& expected_config_revision,
                                                       bool confirmed);

// Once at start-up: gives back a leftover attachment and turns a route found on off.
[[nodiscard]] Result<void> start_local_routing(const LocalRouteHost& host);
// At quit and before a self-update installs: gives back a leftover attachment.
[[nodiscard]] Result<void> release_codex_route(LocalRoutingManager& manager, const LocalRouteHost& host);

}  // namespace brimvale::ai
