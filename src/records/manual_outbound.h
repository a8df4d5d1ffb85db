#pragma once
// The outbound mode as `get_manual_outbound` and `set_manual_outbound` answer it.

#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "records/settings.h"
#include "util/uuid.h"

namespace brimvale {

struct ManualOutboundStatus {
  ProxyMode mode = ProxyMode::Manual;
  Uuid revision;                          // the stored outbound-mode revision token
  std::optional<Uuid> active_profile_id;  // of `state.json`
  bool legacy_selection = false;          // a legacy fixed outbound is still stored
  bool operator==(const ManualOutboundStatus&) const = default;
};

// `mode`, `revision`, `activeProfileId`, `legacySelection`.
[[nodiscard]] nlohmann::ordered_json to_json_value(const ManualOutboundStatus& status);

}  // namespace brimvale
