#pragma once
// Where the domain route stands: the record built from stored state and the core's run phase alone
// (whether the draft could be switched on, whether the applied route can be in force, a first word on
// how traffic reaches the core, the one-line label), what a live check and a check of the ingress make
// of it afterwards, and the one log line of every domain-route operation. Nothing is stored or cached:
// each record is computed afresh.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "records/domain_route_status.h"
#include "records/network.h"
#include "routing/staged_change.h"
#include "util/result.h"
#include "util/uuid.h"

namespace brimvale::routing {

inline constexpr std::string_view kDomainRouteWarningText =
    "域名路由优先于本地规则、AI 规则与订阅规则；未匹配流量保持原规则。*.example.com 仅匹配子域，根域须另列；覆盖 "
    "HTTPS/WSS 的所有路径，不解密内容，不修改 Codex 配置。";
inline constexpr std::string_view kEffectiveConfigUnreadableText = "读取有效配置失败";
inline constexpr std::string_view kEffectiveConfigNotMappingText = "配置不是对象";

// `readiness` words: whether the draft could be switched on.
inline constexpr std::string_view kReadinessNoProfile = "no_profile";
inline constexpr std::string_view kReadinessEmptyDomains = "empty_domains";
inline constexpr std::string_view kReadinessMissingTarget = "missing_target";
inline constexpr std::string_view kReadinessWrongMode = "wrong_mode";
inline constexpr std::string_view kReadinessReady = "ready";

// `verification` words: whether the applied route is in force.
inline constexpr std::string_view kVerificationOff = "off";
inline constexpr std::string_view kVerificationMissingTarget = "missing_target";
inline constexpr std::string_view kVerificationWrongMode = "wrong_mode";
inline constexpr std::string_view kVerificationPending = "pending";
inline constexpr std::string_view kVerificationWaitingCore = "waiting_core";
inline constexpr std::string_view kVerificationVerified = "verified";
inline constexpr std::string_view kVerificationMismatch = "mismatch";
inline constexpr std::string_view kVerificationUnavailable = "unavailable";
inline constexpr std::string_view kVerificationChanged = "changed";

// How the live check of the core's rules ended.
enum class LiveCheck : std::uint8_t { NotRun, Passed, Mismatch, Failed };

// The label the user reads for a verification word and the ingress.
[[nodiscard]] std::string domain_route_status_label(std::string_view verification, const IngressStatus& ingress);

// The record from `domains.json`, `state.json`, the active profile's effective configuration (its
// groups are the targets), the user rules and the core's run phase. `core_running` none: the core
// counts as running when its phase is running. Every read or build failure fails the whole record.
[[nodiscard]] Result<domain_route::Status> build_domain_route_status(const StagedChangeServices& services,
                                                                     const std::filesystem::path& data_dir,
                                                                     std::optional<bool> core_running);

// The configuration the core runs while a pending route is in force: the active profile's effective
// configuration with `settings`. Conflict "请先选用配置" / "请重新选用配置" without the status's ids.
[[nodiscard]] Result<std::string> expected_route_config(const StagedChangeServices& services,
                                                        const std::filesystem::path& data_dir,
                                                        const domain_route::Status& status,
                                                        const AppSettings& settings);

// What a read's checks make of the record: while the read is current the ingress found and the live
// check's word; otherwise an ingress still to be checked and, for a route that is on, "changed".
// The label follows.
void apply_domain_route_verification(domain_route::Status& status, IngressStatus ingress, LiveCheck check,
                                     bool current);

// The id, or the Conflict "请先选用配置" (profile) / "请重新选用配置" (revision).
[[nodiscard]] Result<Uuid> require_selected_profile(const std::optional<Uuid>& id);
[[nodiscard]] Result<Uuid> require_selected_revision(const std::optional<Uuid>& id);

// "domain_route operation={id} action={action} phase={phase} elapsed_ms={ms} result={OK or the code
// word}" to the application log as local routing, info without an error and error with one.
void log_domain_route_event(const Uuid& operation, std::string_view action, std::string_view phase,
                            std::chrono::steady_clock::time_point started, const AppError* error);

}  // namespace brimvale::routing
