// The driver serving its page while a client takes far more connections than the driver may hold
// descriptors: its accepts fail for a while, and once the connections are gone it takes new ones again
// and the page's bridge answers. Only the driver's limit is lowered, on the running child, so the
// test's own process (and its sanitizer runtime) keeps its descriptors.

#include <sys/resource.h>
#include <sys/types.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/linux_file_system.h"
#include "platform/unique_fd.h"
#include "storage/data_folder.h"
#include "storage/settings_store.h"
#include "support/fake_core_harness.h"
#include "support/headless_run.h"
#include "support/page_client.h"
#include "support/scratch_folder.h"

namespace brimvale::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::UniqueFd;

// Bounds for what must happen, generous for a loaded machine; nothing is asserted to be fast.
constexpr auto kPatience = 60s;
// Far more than the driver's table holds once its limit is lowered.
constexpr int kClients = 400;
// The descriptors the driver may open beyond those it holds once it runs: fewer than the server's
// connections cap (128), so the cap alone cannot spare its table.
constexpr rlim_t kSpareDescriptors = 32;

// The numbers of the descriptors `pid` holds now.
std::vector<int> descriptors_of(pid_t pid) {
  std::vector<int> numbers;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    const std::string name = entry.path().filename().string();
    int number = 0;
    if (std::from_chars(name.data(), name.data() + name.size(), number).ec == std::errc{}) numbers.push_back(number);
  }
  return numbers;
}

// Whether every descriptor number below `limit` is taken in `pid`: its next open fails.
bool table_full(pid_t pid, rlim_t limit) {
  rlim_t taken = 0;
  for (const int number : descriptors_of(pid)) {
    if (static_cast<rlim_t>(number) < limit) ++taken;
  }
  return taken >= limit;
}

// The answer to request `id` among the frames the bridge sends; none when it did not come.
std::optional<json> bridge_answer(int bridge, int id) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const auto frame = next_frame(bridge, left);
    if (!frame || frame->opcode != 0x1) return std::nullopt;
    json message = json::parse(frame->payload, nullptr, false);
    if (message.is_object() && message.value("id", json()) == id) return message;
  }
  return std::nullopt;
}

TEST(HeadlessPageServer, RunningOutOfDescriptorsPausesTheAcceptsAndTheBridgeAnswersAfterwards) {
  const test::ScratchFolder home;
  {
    HomeFolders folders(home.path());
    platform::LinuxFileSystem fs;
    const auto data = storage::resolve_app_data_dir(folders, fs);
    ASSERT_TRUE(data) << data.error().text;
    AppSettings settings = storage::default_app_settings();
    settings.mixed_port = static_cast<std::uint16_t>(fake_core::free_port());
    settings.controller_port = static_cast<std::uint16_t>(fake_core::free_port());
    ASSERT_TRUE(storage::store_app_settings(fs, *data, settings));
  }
  HeadlessChild driver(home.path(), {"--serve-page"});
  const auto first = driver.wait_for_line("{", kPatience);
  ASSERT_TRUE(first);
  const json announced = json::parse(*first);
  ASSERT_TRUE(announced.contains("page")) << *first;
  const PageAddress page = page_address(announced["page"].get<std::string>());
  // The page is announced before the setup runs; the limit is lowered once the setup is over and a
  // request on the input is answered, so it is the server that meets the shortage.
  driver.send(R"({"id":"ready","command":"app_info","args":{}})");
  ASSERT_TRUE(driver.wait_for_line(R"({"id":"ready","ok":)", kPatience));

  {
    // One round trip first, so the checked build's runtime has seen the server's paths before the
    // shortage leaves it no descriptor to look at them with.
    const UniqueFd warm = open_bridge(page, kPatience);
    ASSERT_TRUE(warm.valid());
    ASSERT_TRUE(send_all(warm.get(), text_frame(R"({"id":0,"command":"app_info","args":{}})")));
    ASSERT_TRUE(bridge_answer(warm.get(), 0));
  }
  rlimit original{};
  ASSERT_EQ(::prlimit(driver.pid(), RLIMIT_NOFILE, nullptr, &original), 0);
  rlimit limit = original;
  limit.rlim_cur = descriptors_of(driver.pid()).size() + kSpareDescriptors;
  ASSERT_LT(limit.rlim_cur, limit.rlim_max);
  ASSERT_EQ(::prlimit(driver.pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
  {
    std::vector<UniqueFd> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(connect_to(page.port));
      ASSERT_TRUE(clients.back().valid()) << "client " << i;
    }
    // The server has taken connections until its table is full; those beyond wait in the backlog.
    EXPECT_TRUE(fake_core::eventually([&] { return table_full(driver.pid(), limit.rlim_cur); }, kPatience))
        << "the driver never ran out of descriptors; it wrote: " << driver.stop().err;
    // The shortage is kept short: a full table starves every part of the process, the sanitizer
    // runtime of the checked build included, and the server needs only to have met it.
    ASSERT_EQ(::prlimit(driver.pid(), RLIMIT_NOFILE, &original, nullptr), 0);
  }
  // The clients are gone; the server must take connections again whatever it met meanwhile. Until it
  // has seen the clients' connections in its backlog end, a new one may be over its cap and turned away.
  UniqueFd bridge;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!bridge.valid() && std::chrono::steady_clock::now() < deadline) {
    bridge = open_bridge(page, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    if (!bridge.valid()) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(bridge.valid()) << "the server takes no connections any more; the driver wrote: " << driver.stop().err;
  ASSERT_TRUE(send_all(bridge.get(), text_frame(R"({"id":1,"command":"app_info","args":{}})")));
  const auto answer = bridge_answer(bridge.get(), 1);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["ok"]["productName"], "Brimvale") << answer->dump();

  const ProgramRun ended = driver.stop();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
}

}  // namespace
}  // namespace brimvale::testing
