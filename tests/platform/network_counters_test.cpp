// The kernel's adapter table as the traffic display reads it.

#include "platform/network_counters.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/scratch_folder.h"

namespace brimvale::platform {
namespace {

// Feeds an adapter table in the kernel's layout to the parser, first as text and then through
// files in a scratch folder, and finally reads the real table of the machine. The reader combines
// two sources: the byte totals come from the table, and a flags file for each adapter decides
// whether its row is kept.
constexpr std::string_view kTable =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n"
    "    lo: 8000      10    0    0    0     0          0         0     8000      10    0    0    0     0       0          0\n"
    "  eth0: 123456789012 77 0 0 0 0 0 0 987654321 66 0 0 0 0 0 0\n"
    "wlan-x:       5       1    0    0    0     0          0         0        7       1    0    0    0     0       0          0\n";

TEST(NetDevTable, ReadsReceivedAndSentBytesOfEveryRow) {
  const auto rows = parse_net_dev(kTable);
  ASSERT_TRUE(rows.has_value()) << rows.error().text;
  // Sent comes before received here, the reverse of the table: wlan-x has 5 in the first column
  // and 7 in the ninth, giving {7, 5}. The eth0 total of 123456789012 does not fit in 32 bits.
  EXPECT_EQ(*rows, (std::vector<AdapterTotals>{
                       {"lo", 8000, 8000}, {"eth0", 987654321, 123456789012}, {"wlan-x", 7, 5}}));
}

TEST(NetDevTable, ARowThatDoesNotReadIsAnError) {
  // In turn: too few numbers, a ninth field that is no number, and a row without a name.
  for (const std::string_view bad : {"eth0: 1 2 3\n", "eth0: 1 2 3 4 5 6 7 8 x 10\n", ": 1 2 3 4 5 6 7 8 9 10\n"}) {
    EXPECT_FALSE(parse_net_dev(bad).has_value()) << bad;
  }
}

void write(const std::filesystem::path& file, std::string_view text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

TEST(LinuxNetworkCounters, LeavesOutEveryLoopbackAdapterByItsFlagsWhateverItsName) {
  test::ScratchFolder scratch;
  write(scratch / "dev", kTable);
  write(scratch / "net" / "lo" / "flags", "0x9\n");
  // Loopback is bit 0x8. It is set in 0x9 and 0x8 but not in 0x1003, so only eth0 stays.
  write(scratch / "net" / "eth0" / "flags", "0x1003\n");
  write(scratch / "net" / "wlan-x" / "flags", "0x8\n");  // a loopback adapter with another name
  const LinuxNetworkCounters counters(scratch / "dev", scratch / "net");
  const auto rows = counters.read_totals();
  ASSERT_TRUE(rows.has_value()) << rows.error().text;
  EXPECT_EQ(*rows, (std::vector<AdapterTotals>{{"eth0", 987654321, 123456789012}}));
}

TEST(LinuxNetworkCounters, AMissingTableIsAnError) {
  test::ScratchFolder scratch;
  const LinuxNetworkCounters counters(scratch / "none", scratch / "net");
  const auto rows = counters.read_totals();
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().text, "No such file or directory (os error 2)");
}

TEST(LinuxNetworkCounters, ReadsThisMachinesTableWithoutItsLoopback) {
  const auto rows = LinuxNetworkCounters().read_totals();
  ASSERT_TRUE(rows.has_value()) << rows.error().text;
  // Passes with no rows at all, so a machine with nothing but loopback is fine.
  for (const AdapterTotals& row : *rows) EXPECT_NE(row.name, "lo");
}

}  // namespace
}  // namespace brimvale::platform
