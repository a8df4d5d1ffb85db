#pragma once
// Switching the outbound mode: a new revision token, the legacy fixed outbound removed, and the active
// revision applied again under the new settings as one staged change, so that the AI failover group
// joins or leaves the configuration the core runs. The settings are stored only together with the
// revision selection, and put back when the selection fails.
//
// The caller holds the configuration-change lock (through the manual-operation guard) for the whole
// switch, the answer's status read included.

#include <asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <string_view>

#include "records/manual_outbound.h"
#include "records/settings.h"
#include "routing/staged_change.h"
#include "util/result.h"
#include "util/uuid.h"

namespace brimvale::nodes {

inline constexpr std::string_view kConfirmSwitchText = "请确认选点方式切换后再继续";              // InvalidInput
inline constexpr std::string_view kActiveStateHalfStoredText = "活动配置状态不完整，请先重新选用配置。";  // Conflict

struct OutboundSwitchServices {
  routing::StagedChangeServices staged;
  // Told after a successful switch; empty while the application has no such neighbour.
  std::function<void()> cancel_policy_generation = {};
  std::function<void()> sync_stability = {};
};

// Steps after the guard: the token check, the shortcut for the stored mode, the candidate, the staged
// change, and the status read afterwards.
[[nodiscard]] asio::awaitable<Result<ManualOutboundStatus>> switch_outbound_mode(OutboundSwitchServices services,
                                                                               ProxyMode mode, Uuid expected_revision);

// The commit of the switch: stores `next`, then selects the revision with `effective`; when the
// selection fails, `previous` is stored again and the selection's error returned (or, when that store
// fails too, its own error).
[[nodiscard]] Result<void> save_settings_and_select_revision(const routing::StagedChangeServices& services,
                                                             const std::filesystem::path& data_dir,
                                                             const AppSettings& previous, const AppSettings& next,
                                                             const Uuid& profile_id, const Uuid& revision_id,
                                                             std::string_view effective);

}  // namespace brimvale::nodes
