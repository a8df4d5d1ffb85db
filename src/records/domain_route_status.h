#pragma once
// Where the domain route stands: the answer of the three domain-route commands.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "records/domain_routing.h"
#include "records/network.h"
#include "util/uuid.h"

namespace brimvale::domain_route {

// The document, the presets, the exit groups the active profile offers, whether the draft could be
// switched on (`readiness`), whether the applied route is in force (`verification`), how traffic
// reaches the core and the one-line label.
struct Status {
  Document document;
  std::vector<Preset> presets;
  std::vector<std::string> targets;
  std::optional<Uuid> profile_id;
  std::optional<Uuid> profile_revision;
  std::string status;
  std::string readiness;
  std::string verification;
  IngressStatus ingress;
  std::string warning;
  std::uint64_t user_rule_count = 0;
  bool operator==(const Status&) const = default;
};

// The eleven keys in table order.
[[nodiscard]] nlohmann::ordered_json to_json_value(const Status& status);

}  // namespace brimvale::domain_route
