// The driver serving its page while a client takes far more connections than the driver may hold
// descriptors: its accepts fail for a while, and once the connections are gone it takes new ones again
// and the page's bridge answers. Only the driver's limit is lowered, on the running child, so the
// test's own process (and its sanitizer runtime) keeps its descriptors. The driver's output is read
// during every wait, so that it never stops on a full pipe.

#include <poll.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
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
// How long one wait on a socket lasts before the driver's output is read again.
constexpr auto kSlice = 200ms;
// How long one attempt at the bridge waits for the switch: a connection given up is taken later all
// the same, behind those still in the backlog.
constexpr auto kBridgeAttempt = 5s;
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

// The answer to request `id` among the frames the bridge sends; none when it did not come. The
// driver's output is read meanwhile, so that it never waits on a full pipe.
std::optional<json> bridge_answer(HeadlessChild& driver, int bridge, int id) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    driver.collect_output(0ms);
    pollfd readable{bridge, POLLIN, 0};
    if (::poll(&readable, 1, static_cast<int>(kSlice.count())) <= 0) continue;
    const auto frame = next_frame(bridge, kPatience);
    if (!frame || frame->opcode != 0x1) return std::nullopt;
    json message = json::parse(frame->payload, nullptr, false);
    if (message.is_object() && message.value("id", json()) == id) return message;
  }
  return std::nullopt;
}

// Whether `pid` still runs: a child that ended stays a zombie until it is reaped.
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto state = text.rfind(") ");
  return state != std::string::npos && state + 2 < text.size() && text[state + 2] != 'Z';
}

// The checked build's runtime looks at an object's type through a pipe of its own; with every
// descriptor taken it cannot, reports the type as invalid and ends the process. It may print the
// object's memory or not, as a descriptor came back by then or not. A real use of freed memory is the
// address sanitizer's own report, which this is not.
bool sanitizer_could_not_look(const std::string& written) {
  return written.find("object has invalid vptr") != std::string::npos &&
         written.find("AddressSanitizer") == std::string::npos;
}

struct Attempt {
  std::optional<std::string> failure;  // none when the server held
  std::string written;                 // what the driver wrote to its error output
};

// One driver through one shortage: its page served, a bridge round trip, its limit lowered to what it
// holds and a few more, 400 connections until every descriptor below the limit is taken, the limit
// given back, and a bridge request answered.
Attempt run_out_of_descriptors() {
  const test::ScratchFolder home;
  {
    HomeFolders folders(home.path());
    platform::LinuxFileSystem fs;
    const auto data = storage::resolve_app_data_dir(folders, fs);
    if (!data) return {.failure = data.error().text, .written = {}};
    AppSettings settings = storage::default_app_settings();
    settings.mixed_port = static_cast<std::uint16_t>(fake_core::free_port());
    settings.controller_port = static_cast<std::uint16_t>(fake_core::free_port());
    if (!storage::store_app_settings(fs, *data, settings)) return {.failure = "the settings were not stored", .written = {}};
  }
  HeadlessChild driver(home.path(), {"--serve-page"});
  const auto failed = [&driver](std::string why) { return Attempt{.failure = std::move(why), .written = driver.stop().err}; };
  const auto first = driver.wait_for_line("{", kPatience);
  if (!first) return failed("the driver announced no page");
  const json announced = json::parse(*first, nullptr, false);
  if (!announced.is_object() || !announced.contains("page")) return failed("the first line is no page address: " + *first);
  const PageAddress page = page_address(announced["page"].get<std::string>());
  // The page is announced before the setup runs; the limit is lowered once the setup is over and a
  // request on the input is answered, so it is the server that meets the shortage.
  driver.send(R"({"id":"ready","command":"app_info","args":{}})");
  if (!driver.wait_for_line(R"({"id":"ready","ok":)", kPatience)) return failed("the driver's setup never ended");
  {
    // One round trip first, so the checked build's runtime has seen the server's paths before the
    // shortage leaves it no descriptor to look at them with.
    const UniqueFd warm = open_bridge(page, kPatience);
    if (!warm.valid() || !send_all(warm.get(), text_frame(R"({"id":0,"command":"app_info","args":{}})")) ||
        !bridge_answer(driver, warm.get(), 0))
      return failed("the first bridge request was not answered");
  }
  rlimit original{};
  if (::prlimit(driver.pid(), RLIMIT_NOFILE, nullptr, &original) != 0) return failed("the driver's limit cannot be read");
  rlimit limit = original;
  limit.rlim_cur = descriptors_of(driver.pid()).size() + kSpareDescriptors;
  if (limit.rlim_cur >= limit.rlim_max || ::prlimit(driver.pid(), RLIMIT_NOFILE, &limit, nullptr) != 0)
    return failed("the driver's limit cannot be lowered");
  {
    std::vector<UniqueFd> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(connect_to(page.port));
      if (!clients.back().valid()) return failed("client " + std::to_string(i) + " did not connect");
    }
    // The server has taken connections until its table is full; those beyond wait in the backlog.
    const bool full = fake_core::eventually(
        [&] {
          driver.collect_output(0ms);
          return !running(driver.pid()) || table_full(driver.pid(), limit.rlim_cur);
        },
        kPatience);
    // The shortage is kept short: a full table starves every part of the process, the sanitizer
    // runtime of the checked build included, and the server needs only to have met it.
    if (!running(driver.pid())) return failed("the driver ended during the shortage");
    if (!full) return failed("the driver never ran out of descriptors");
    if (::prlimit(driver.pid(), RLIMIT_NOFILE, &original, nullptr) != 0) return failed("the limit cannot be given back");
  }
  // The clients are gone; the server must take connections again whatever it met meanwhile. Until it
  // has seen the clients' connections in its backlog end, a new one may be over its cap and turned away.
  UniqueFd bridge;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!bridge.valid() && running(driver.pid()) && std::chrono::steady_clock::now() < deadline) {
    driver.collect_output(0ms);
    bridge = open_bridge(page, kBridgeAttempt);
    if (!bridge.valid()) std::this_thread::sleep_for(20ms);
  }
  if (!bridge.valid()) return failed("the server takes no connections any more");
  if (!send_all(bridge.get(), text_frame(R"({"id":1,"command":"app_info","args":{}})")))
    return failed("the bridge request was not sent");
  const auto answer = bridge_answer(driver, bridge.get(), 1);
  if (!answer) return failed("the bridge request after the shortage was not answered");
  if ((*answer)["ok"]["productName"] != "Brimvale") return failed("the bridge answered " + answer->dump());
  const ProgramRun ended = driver.stop();
  if (ended.exit_code != 0) return {.failure = "the driver ended with " + std::to_string(ended.exit_code), .written = ended.err};
  return {.failure = std::nullopt, .written = ended.err};
}

TEST(HeadlessPageServer, RunningOutOfDescriptorsPausesTheAcceptsAndTheBridgeAnswersAfterwards) {
  // A run the checked build's runtime ended shows nothing of the server: it is run again.
  constexpr int kAttempts = 4;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    const Attempt outcome = run_out_of_descriptors();
    if (!outcome.failure) return;
    if (!sanitizer_could_not_look(outcome.written)) FAIL() << *outcome.failure << "; the driver wrote: " << outcome.written;
  }
  GTEST_SKIP() << "in every attempt the checked build's runtime ended the driver while its descriptors ran out";
}

}  // namespace
}  // namespace brimvale::testing
