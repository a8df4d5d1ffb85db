#pragma once
// The byte counters of the machine's network adapters, as the system keeps them.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "util/result.h"

namespace brimvale::platform {

// One adapter's totals since it came up.
struct AdapterTotals {
  std::string name;
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  bool operator==(const AdapterTotals&) const = default;
};

class NetworkCounterSource {
 public:
  virtual ~NetworkCounterSource() = default;
  // Every adapter but the loopback ones, in the system's order.
  [[nodiscard]] virtual Result<std::vector<AdapterTotals>> read_totals() const = 0;
};

// The kernel's table (`/proc/net/dev`). An adapter whose flags (`/sys/class/net/<name>/flags`) carry
// IFF_LOOPBACK is left out, whatever it is called: loopback traffic is counted on both of its ends and
// would double every rate.
class LinuxNetworkCounters final : public NetworkCounterSource {
 public:
  LinuxNetworkCounters();
  LinuxNetworkCounters(std::filesystem::path table, std::filesystem::path adapters);

  [[nodiscard]] Result<std::vector<AdapterTotals>> read_totals() const override;

 private:
  std::filesystem::path table_;
  std::filesystem::path adapters_;
};

// The rows of a `/proc/net/dev` text: each adapter's received bytes (first column) and sent bytes
// (ninth). The two heading lines and lines without a colon are skipped; a row whose numbers do not
// read is an error.
[[nodiscard]] Result<std::vector<AdapterTotals>> parse_net_dev(std::string_view text);

}  // namespace brimvale::platform
