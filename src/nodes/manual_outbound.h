#pragma once
// The outbound mode: which of the two ways of choosing the exit is in force (the user's own node
// picks in the subscription's groups, or the AI failover group), the revision token that tells a
// stale page from a current one, and the guards the operations that depend on the mode pass first.
//
// The guards are pure functions of the settings given to them and touch no storage. While a legacy
// fixed outbound is stored, every guard that depends on the mode, and every build of the effective
// configuration (config/effective.h), refuses with the migration notice.

#include <filesystem>
#include <string_view>

#include "config/effective.h"
#include "platform/file_system.h"
#include "records/manual_outbound.h"
#include "records/settings.h"
#include "util/result.h"
#include "util/uuid.h"

namespace brimvale::nodes {

inline constexpr std::string_view kModeRevisionChangedText = "选点方式已变化，请刷新后重试。";
inline constexpr std::string_view kManualModeInForceText =
    "自选节点正在生效；请先在 AI 代理页确认切换，再生成或调整 AI 策略。";
inline constexpr std::string_view kAiModeInForceText = "AI 代理正在生效；请先在自选节点页确认切换。";

// Conflict kLegacyFixedOutboundText while the settings hold a legacy fixed outbound. The builder of
// the effective configuration owns the check, since it refuses every build while the record stays.
using profiles::kLegacyFixedOutboundText;
using profiles::legacy_fixed_outbound_notice;

// Succeeds when the stored revision token equals `mode_revision`; the legacy record is not looked at.
[[nodiscard]] Result<void> ensure_proxy_mode_revision(const AppSettings& settings, const Uuid& mode_revision);

// The legacy notice first, then success only in mode "ai".
[[nodiscard]] Result<void> ensure_ai_proxy_mode(const AppSettings& settings);

// The legacy notice first, then success only in mode "manual".
[[nodiscard]] Result<void> ensure_manual_proxy_mode(const AppSettings& settings);

// The stored mode, its revision, the active profile of `state.json` and whether a legacy record is
// stored. The first failing load's error is returned as it is.
[[nodiscard]] Result<ManualOutboundStatus> manual_outbound_status(platform::FileSystem& fs,
                                                                  const std::filesystem::path& data_dir);

}  // namespace brimvale::nodes
