// The application driven over stdin/stdout instead of a window (see app/headless_session.h and
// app/headless_app.h).
//
// One option of the driver's own, taken off the command line before the application sees it:
// "--record-shell-calls=PATH" appends every call the application makes of its shell (windows, tray,
// events, exit) to PATH as JSON lines. Tests read the file; stdout keeps the line protocol alone.
// "--serve-page" serves the embedded page to a browser beside the line protocol (app/page_server.h);
// the first line on stdout is then {"page": URL}.
// "--release-server=127.0.0.1:PORT" makes every release transfer connect there (host names and
// certificate checks unchanged); without it every release host maps to a closed loopback port, so no
// run of the driver reaches an outside host. "--release-ca=FILE" is the trust of those transfers and
// "--release-key=FILE" the minisign public key packages are checked against.
// "--release-refused-host=HOST" (repeatable) sends that release host to the closed port instead, so
// its connections are refused while the other hosts answer. "--release-host=HOST=127.0.0.1:PORT"
// (repeatable) sends that release host to a server of the test's own instead, one that fails the TLS
// handshake, for instance.
// "--reply-wait-ms=N" sets how long requests still running at the end of the input may take to answer
// (app/headless_app.h), so tests of that end need not wait the full time.
// "--chatgpt-probe-url=URL" and "--openai-api-probe-url=URL" replace the targets the core tests the AI
// exit's nodes against, so tests point them at loopback. "--stability-cadence-ms=A,B,C,D" sets the
// stability loop's pace in milliseconds (after a cycle without a watched exit: earliest next start,
// latest; with one: earliest after its end, period from its start); a number that is not a whole one
// keeps the application's own value.
//
// "--hold-rename-to=NAME" stops every rename onto a file named NAME before it happens and holds the
// writing thread there until the driver is killed, so tests can kill it between a document's write
// and its rename, with the temporary file in place.
// "--refuse-reads-of=NAME" makes every read of a file named NAME fail with EACCES, as a file at mode
// 000 does for any user but root (the tests run as root).
//
// The update download's durations, each the product's own when absent (tests shorten them):
// "--update-stall-ms=N" the stall limit of an attempt (45 s), "--update-backoff-ms=N" the back-off
// unit after a failed attempt (1 s), "--update-budget-ms=N" the budget of the whole download (600 s).
// "--update-first-check-ms=N" the wait before the start's automatic check (3 s).

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "app/entry.h"
#include "app/headless_app.h"
#include "app/line_output.h"
#include "platform/heap_arenas.h"
#include "support/faulty_file_system.h"

namespace {

constexpr std::string_view kRecordOption = "--record-shell-calls=";
constexpr std::string_view kServePageOption = "--serve-page";
constexpr std::string_view kReplyWaitOption = "--reply-wait-ms=";
constexpr std::string_view kReleaseServerOption = "--release-server=";
constexpr std::string_view kReleaseCaOption = "--release-ca=";
constexpr std::string_view kReleaseKeyOption = "--release-key=";
constexpr std::string_view kReleaseRefusedHostOption = "--release-refused-host=";
constexpr std::string_view kReleaseHostOption = "--release-host=";
constexpr std::string_view kUpdateStallOption = "--update-stall-ms=";
constexpr std::string_view kUpdateBackoffOption = "--update-backoff-ms=";
constexpr std::string_view kUpdateBudgetOption = "--update-budget-ms=";
constexpr std::string_view kUpdateFirstCheckOption = "--update-first-check-ms=";
constexpr std::string_view kChatgptProbeOption = "--chatgpt-probe-url=";
constexpr std::string_view kOpenAiApiProbeOption = "--openai-api-probe-url=";
constexpr std::string_view kCadenceOption = "--stability-cadence-ms=";
constexpr std::string_view kHoldRenameOption = "--hold-rename-to=";
constexpr std::string_view kRefuseReadsOption = "--refuse-reads-of=";
// Nothing listens on port 1 of loopback: a release transfer without a test server fails at once.
constexpr std::string_view kClosedLoopbackPort = "127.0.0.1:1";

// A duration in milliseconds; none when `digits` is no whole number.
std::optional<std::chrono::milliseconds> parse_ms(std::string_view digits) {
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return std::chrono::milliseconds(value);
}

// A duration in milliseconds; none when the option is absent or its value is no whole number.
std::optional<std::chrono::milliseconds> take_ms_option(std::vector<std::string_view>& command_line,
                                                        std::string_view option) {
  std::optional<std::chrono::milliseconds> duration;
  std::erase_if(command_line, [&](std::string_view argument) {
    if (!argument.starts_with(option)) return false;
    if (const auto value = parse_ms(argument.substr(option.size()))) duration = value;
    return true;
  });
  return duration;
}

std::optional<std::string> take_value_option(std::vector<std::string_view>& command_line, std::string_view option) {
  std::optional<std::string> value;
  std::erase_if(command_line, [&](std::string_view argument) {
    if (!argument.starts_with(option)) return false;
    value = std::string(argument.substr(option.size()));
    return true;
  });
  return value;
}

brimvale::update::ReleaseNetwork take_release_options(std::vector<std::string_view>& command_line) {
  brimvale::update::ReleaseNetwork network;
  const auto server = take_value_option(command_line, kReleaseServerOption);
  // curl takes the first entry that names a host: the hosts sent elsewhere come before the server's.
  std::erase_if(command_line, [&network](std::string_view argument) {
    if (argument.starts_with(kReleaseRefusedHostOption)) {
      const std::string_view host = argument.substr(kReleaseRefusedHostOption.size());
      network.connect_to.push_back(std::string(host) + ":443:" + std::string(kClosedLoopbackPort));
      return true;
    }
    if (argument.starts_with(kReleaseHostOption)) {
      const std::string_view mapping = argument.substr(kReleaseHostOption.size());
      const auto equals = mapping.find('=');
      if (equals == std::string_view::npos) return false;
      network.connect_to.push_back(std::string(mapping.substr(0, equals)) + ":443:" +
                                   std::string(mapping.substr(equals + 1)));
      return true;
    }
    return false;
  });
  std::ranges::move(
      brimvale::update::release_hosts_mapped_to(server.value_or(std::string(kClosedLoopbackPort))),
      std::back_inserter(network.connect_to));
  network.ca_file = take_value_option(command_line, kReleaseCaOption);
  network.public_key_file = take_value_option(command_line, kReleaseKeyOption);
  return network;
}

brimvale::app::UpdateDownloadPace take_download_pace_options(std::vector<std::string_view>& command_line) {
  brimvale::app::UpdateDownloadPace pace;
  if (const auto stall = take_ms_option(command_line, kUpdateStallOption)) pace.durations.stall_limit = *stall;
  if (const auto backoff = take_ms_option(command_line, kUpdateBackoffOption)) pace.durations.backoff_unit = *backoff;
  if (const auto budget = take_ms_option(command_line, kUpdateBudgetOption)) pace.budget = *budget;
  pace.first_check = take_ms_option(command_line, kUpdateFirstCheckOption);
  return pace;
}

// The four durations of kCadenceOption, in order, each kept where its number is malformed or missing.
void apply_cadence_option(std::string_view text, brimvale::ai::CycleCadence& cadence) {
  std::chrono::steady_clock::duration* const fields[] = {&cadence.slow_earliest, &cadence.slow_deadline,
                                                         &cadence.watched_earliest, &cadence.watched_period};
  for (std::chrono::steady_clock::duration* field : fields) {
    const std::size_t comma = text.find(',');
    if (const auto value = parse_ms(text.substr(0, comma))) *field = *value;
    if (comma == std::string_view::npos) return;
    text.remove_prefix(comma + 1);
  }
}

brimvale::app::HeadlessAiChecks take_ai_check_options(std::vector<std::string_view>& command_line) {
  brimvale::app::HeadlessAiChecks checks;
  if (auto url = take_value_option(command_line, kChatgptProbeOption)) checks.probe_targets.chatgpt_url = std::move(*url);
  if (auto url = take_value_option(command_line, kOpenAiApiProbeOption))
    checks.probe_targets.openai_api_url = std::move(*url);
  if (const auto cadence = take_value_option(command_line, kCadenceOption))
    apply_cadence_option(*cadence, checks.stability_cadence);
  return checks;
}

// Every rename onto a file named `name` held for good.
void hold_renames_to(brimvale::test::FaultyFileSystem& fs, std::string name) {
  fs.before_rename([name = std::move(name)](const std::filesystem::path&, const std::filesystem::path& to) {
    if (to.filename() != name) return;
    while (true) ::pause();
  });
}

// The machine's file system with the faults the options ask for; none when they ask for none.
std::unique_ptr<brimvale::platform::FileSystem> take_file_system_options(std::vector<std::string_view>& command_line) {
  auto held = take_value_option(command_line, kHoldRenameOption);
  auto refused = take_value_option(command_line, kRefuseReadsOption);
  if (!held && !refused) return nullptr;
  auto fs = std::make_unique<brimvale::test::FaultyFileSystem>();
  if (held) hold_renames_to(*fs, std::move(*held));
  if (refused) {
    fs->add_fault({.step = brimvale::test::FsStep::ReadFile, .error = EACCES, .path_suffix = "/" + *refused, .times = -1});
  }
  return fs;
}

bool take_serve_option(std::vector<std::string_view>& command_line) {
  return std::erase(command_line, kServePageOption) > 0;
}

}  // namespace

int main(int argc, char** argv) {
  brimvale::platform::limit_heap_arenas();
  auto command_line = brimvale::app::command_line_of(argc, argv);
  auto journal = take_value_option(command_line, kRecordOption).transform([](std::string path) {
    return std::filesystem::path(std::move(path));
  });
  const bool serve_page = take_serve_option(command_line);
  const auto reply_wait = take_ms_option(command_line, kReplyWaitOption).value_or(brimvale::app::kPendingReplyWait);
  auto release_network = take_release_options(command_line);
  const auto download_pace = take_download_pace_options(command_line);
  auto ai_checks = take_ai_check_options(command_line);
  std::unique_ptr<brimvale::platform::FileSystem> file_system = take_file_system_options(command_line);
  if (const auto answered = brimvale::app::triage_command_line(command_line)) return *answered;
  brimvale::app::FdLineSink out(STDOUT_FILENO);
  const std::span<const std::string_view> arguments = std::span(command_line).subspan(1);
  return brimvale::app::run_headless_application(arguments, STDIN_FILENO, out, std::move(journal), serve_page,
                                                 reply_wait, std::move(release_network), download_pace,
                                                 std::move(ai_checks), file_system.get());
}
