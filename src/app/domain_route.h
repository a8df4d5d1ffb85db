#pragma once
// The domain route in the running application: the status read with its live checks, and the routing
// apply that switches the route on or off as a proxy-control operation.
//
// The read takes no lock; it notices a change made while it looked through the lifecycle word, the
// document's revision and the routing context's fingerprint, and says "changed" instead of a verdict.
// The apply holds the operation permit of proxy control and, inside it, the configuration-change lock
// (waited for at most 2 s), and changes the core as one staged change: nothing is stored before the
// core runs the candidate, and a failure after that puts both files and the core back.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "records/command_error.h"
#include "records/domain_route_status.h"
#include "routing/staged_change.h"
#include "storage/config_mutation.h"
#include "util/result.h"
#include "util/uuid.h"

namespace brimvale::app {

class Application;

inline constexpr std::string_view kRouteApplyUnconfirmedText = "应用域名路由需要确认";
inline constexpr std::string_view kRouteProfileChangedText = "活动配置已变化，请刷新后再应用路由";
inline constexpr std::string_view kRouteDraftIncompleteText = "请添加域名并明确选择当前配置中的出口策略组";
inline constexpr std::string_view kRouteNeedsRuleModeText = "请先切换为规则模式，再启用域名路由";

// The phase words of the apply's event lines; the failure's stage reads "domain_route/{phase}".
inline constexpr std::string_view kRoutePhasePrepare = "prepare";
inline constexpr std::string_view kRoutePhaseStaged = "validate_load_verify_commit";
inline constexpr std::string_view kRoutePhaseReadback = "readback";
inline constexpr std::string_view kRoutePhaseComplete = "complete";

// The arguments of `apply_domain_route`: what the page showed and wants.
struct RoutingApplyRequest {
  bool enabled = false;
  std::uint64_t expected_revision = 0;
  std::optional<Uuid> profile_id;
  std::optional<Uuid> profile_revision;
  bool confirmed = false;
};

// A refused or failed apply: the error, and for failures inside the operation the stage text that
// takes the place of the error's own stage word.
struct RoutingApplyFailure {
  CommandError error;
  std::optional<std::string> stage;
};
using RoutingApplyOutcome = std::expected<domain_route::Status, RoutingApplyFailure>;

// The route document held for a change: the configuration-change lock (waited for at most 2 s), the
// services and data folder of the change, and the document with its revision already raised.
struct LockedRouteDocument {
  ConfigurationMutationLease lease;
  routing::StagedChangeServices services;
  std::filesystem::path data_dir;
  domain_route::Document document;
};

// Takes the lock, loads the document and raises its revision when it is `expected`
// (check_domain_route_revision's refusals otherwise).
[[nodiscard]] asio::awaitable<Result<LockedRouteDocument>> lock_route_document(Application& app,
                                                                               std::uint64_t expected);

// The error as the page receives it.
[[nodiscard]] nlohmann::json routing_apply_failure_value(const RoutingApplyFailure& failure);

// The status with the live check of the core's rules and the ingress check, both run at once. The
// lifecycle leaving its open phase, or changing, during the read is the Io error
// "应用正在结束会话或会话状态已变化，请稍后重试"; the checks themselves never fail the read.
[[nodiscard]] asio::awaitable<Result<domain_route::Status>> read_domain_route_status(Application& app);

// Stores the new document first and the candidate as active.yaml second; when either write fails both
// files get their earlier bytes back (a file that did not exist is removed), and the write's failure
// is returned, or the restoration's when that failed too.
[[nodiscard]] Result<void> routing_apply_commit(const routing::StagedChangeServices& services,
                                                const std::filesystem::path& data_dir,
                                                const domain_route::Document& next, const std::string& candidate,
                                                const std::optional<std::string>& stored_text,
                                                const std::optional<std::string>& previous_active);

// The whole apply: lifecycle check, operation permit, the busy "routing" state and its two events,
// the inner apply and its event lines, the final snapshot and the refresh task. The lifecycle and
// busy refusals write their "操作失败" line; the inner failures do not.
[[nodiscard]] asio::awaitable<RoutingApplyOutcome> run_routing_apply(Application& app, RoutingApplyRequest request);

}  // namespace brimvale::app
