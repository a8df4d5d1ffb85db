/*
 * Reads per-adapter byte totals from the kernel and drops the loopback adapters. read_totals loads
 * the table, has parse_net_dev turn it into rows, then looks up each row's flags file to decide
 * whether it stays. A table that cannot be read or parsed fails the call, while unreadable flags
 * merely keep the row. Nothing is cached between calls.
 */
#include "platform/network_counters.h"

#include <net/if.h>

#include <cerrno>
#include <charconv>
#include <cstdio>

#include "util/os_error.h"

namespace brimvale::platform {

namespace {

// Positions count from zero after the colon; eight receive counters come before the first sent
// one.
constexpr std::size_t kReceivedBytesColumn = 0;
constexpr std::size_t kSentBytesColumn = 8;

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// Kernel tables are small and report no size, so they are read to their end.
Result<std::string> read_whole(const std::filesystem::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "rbe");
  if (file == nullptr) return fail(AppError::io(os_error_text(errno)));
  std::string text;
  char chunk[4096];
  std::size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, got);
  // fread returns 0 both at the end and on an error; ferror tells them apart. errno is saved next
  // because fclose may change it.
  const bool failed = std::ferror(file) != 0;
  const int code = errno;
  std::fclose(file);
  if (failed) return fail(AppError::io(os_error_text(code)));
  return text;
}

}  // namespace

Result<std::vector<AdapterTotals>> parse_net_dev(std::string_view text) {
  std::vector<AdapterTotals> rows;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    // The name ends at the colon, and the first number may follow it without a space.
    const auto colon = line.find(':');
    // The headings carry "|" and no colon.
    if (colon == std::string_view::npos) continue;
    // For "eth0: 100 1 0 0 0 0 0 0 250 2" the name is eth0, received becomes 100 and sent 250.
    AdapterTotals row{.name = std::string(trim(line.substr(0, colon)))};
    std::string_view numbers = line.substr(colon + 1);
    std::vector<std::uint64_t> columns;
    while (true) {
      numbers = trim(numbers);
      if (numbers.empty()) break;
      std::uint64_t value = 0;
      const auto [rest, error] = std::from_chars(numbers.data(), numbers.data() + numbers.size(), value);
      // A number too large for 64 bits also lands here. One bad row fails the whole table instead
      // of leaving a gap in it.
      if (error != std::errc{}) return fail(AppError::io("unreadable adapter counters for " + row.name));
      columns.push_back(value);
      numbers.remove_prefix(static_cast<std::size_t>(rest - numbers.data()));
      // A number must end at a space, a tab or the end of the line; "12x" stops with x in front
      // and is refused.
      if (!numbers.empty() && numbers.front() != ' ' && numbers.front() != '\t') {
        return fail(AppError::io("unreadable adapter counters for " + row.name));
      }
    }
    // At least nine columns are required, so both indexes below are in range; further columns are
    // ignored.
    if (row.name.empty() || columns.size() <= kSentBytesColumn) {
      return fail(AppError::io("unreadable adapter counters for " + row.name));
    }
    row.received = columns[kReceivedBytesColumn];
    row.sent = columns[kSentBytesColumn];
    rows.push_back(std::move(row));
  }
  return rows;
}

LinuxNetworkCounters::LinuxNetworkCounters() : LinuxNetworkCounters("/proc/net/dev", "/sys/class/net") {}

// The paths are only stored; a wrong table path shows up as an error from read_totals.
LinuxNetworkCounters::LinuxNetworkCounters(std::filesystem::path table, std::filesystem::path adapters)
    : table_(std::move(table)), adapters_(std::move(adapters)) {}

Result<std::vector<AdapterTotals>> LinuxNetworkCounters::read_totals() const {
  const std::string text = TRY(read_whole(table_));
  std::vector<AdapterTotals> rows = TRY(parse_net_dev(text));
  // Returning true removes the row; the remaining rows keep their order.
  std::erase_if(rows, [this](const AdapterTotals& row) {
    // An adapter that vanished between the two reads has no flags left; it is counted as it was.
    const auto flags = read_whole(adapters_ / row.name / "flags");
    if (!flags) return false;
    std::string_view word = trim(*flags);
    // from_chars does not accept a "0x" prefix, even in base 16.
    if (word.starts_with("0x")) word.remove_prefix(2);
    unsigned long value = 0;
    if (std::from_chars(word.data(), word.data() + word.size(), value, 16).ec != std::errc{}) return false;
    // IFF_LOOPBACK is the bit 0x8: flags 0x9 have it and the row goes, 0x1003 do not and it stays.
    return (value & IFF_LOOPBACK) != 0;
  });
  return rows;
}

}  // namespace brimvale::platform
