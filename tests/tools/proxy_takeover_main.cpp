// Takes the system proxy over as a running application does, on the data folder and the registry
// store that the environment names (the same ones brimvale-headless uses), and tells a watching test
// how far it got, so that the test can kill it at any point of the takeover.
//
//   brimvale-proxy-takeover FD [HOLD]
//
// One byte goes to the descriptor FD at each point: 1 once the takeover record is written and
// before the first value changes, 2 to 5 after each of the four value writes, 6 once the takeover is
// complete and verified. With HOLD (1 to 6) the program stops for good right after that byte; it
// always stops after 6. Nothing ends it but a signal. A takeover that fails ends it with status 1 and
// the error on stderr.

#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "config/user_rule_grammar.h"
#include "platform/fd_write.h"
#include "platform/internet_settings.h"
#include "platform/linux_file_system.h"
#include "platform/linux_user_folders.h"
#include "platform/registry_store.h"
#include "proxy/system_proxy.h"
#include "records/command_error.h"
#include "storage/data_folder.h"
#include "storage/settings_store.h"
#include "storage/state_update.h"

namespace {

using namespace brimvale;

constexpr std::uint8_t kLeaseWritten = 1;
constexpr std::uint8_t kTakeoverDone = 6;

// Stops the program until a signal ends it.
[[noreturn]] void hold_forever() {
  while (true) ::pause();
}

class Progress {
 public:
  Progress(int fd, std::optional<std::uint8_t> hold) : fd_(fd), hold_(hold) {}

  void reached(std::uint8_t point) const {
    const char byte = static_cast<char>(point);
    if (::write(fd_, &byte, 1) != 1) _exit(3);
    if (hold_ == point || point == kTakeoverDone) hold_forever();
  }

 private:
  int fd_;
  std::optional<std::uint8_t> hold_;
};

// The real settings, with a progress point before the first change and after each value write.
class ReportingInternetSettings final : public platform::InternetSettings {
 public:
  ReportingInternetSettings(platform::InternetSettings& inner, const Progress& progress)
      : inner_(inner), progress_(progress) {}

  Result<platform::InternetProxyValues> read() override { return inner_.read(); }
  Result<void> write_value(platform::InternetTextValue value, const std::optional<std::string>& text) override {
    before_value();
    auto written = inner_.write_value(value, text);
    after_value();
    return written;
  }
  Result<void> write_enable(std::uint32_t enable) override {
    before_value();
    auto written = inner_.write_enable(enable);
    after_value();
    return written;
  }
  Result<void> notify(std::uint32_t option) override { return inner_.notify(option); }

 private:
  // Only the takeover's four writes count; a rollback's writes come after them.
  void before_value() const {
    if (values_written_ == 0) progress_.reached(kLeaseWritten);
  }
  void after_value() {
    if (values_written_ < 4) progress_.reached(static_cast<std::uint8_t>(kLeaseWritten + ++values_written_));
  }

  platform::InternetSettings& inner_;
  const Progress& progress_;
  int values_written_ = 0;
};

[[noreturn]] void fail_with(std::string_view what, const AppError& error) {
  (void)platform::write_all(STDERR_FILENO, fmt::format("{}: {}\n", what, error_display_text(error)));
  _exit(1);
}

std::optional<int> number_of(std::string_view text) {
  int number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return number;
}

}  // namespace

int main(int argc, char** argv) {
  const auto fd = argc >= 2 ? number_of(argv[1]) : std::nullopt;
  const auto hold = argc >= 3 ? number_of(argv[2]) : std::nullopt;
  if (!fd || argc > 3 || (argc == 3 && (!hold || *hold < kLeaseWritten || *hold > kTakeoverDone))) {
    (void)platform::write_all(STDERR_FILENO, "usage: brimvale-proxy-takeover FD [HOLD]\n");
    return 2;
  }
  const Progress progress(*fd, hold ? std::optional(static_cast<std::uint8_t>(*hold)) : std::nullopt);

  platform::LinuxUserFolders folders;
  platform::LinuxFileSystem fs;
  const auto data_dir = storage::resolve_app_data_dir(folders, fs);
  if (!data_dir) fail_with("data folder", data_dir.error());
  const auto registry_path = platform::default_registry_store_path(folders);
  if (!registry_path) fail_with("registry store", registry_path.error());
  platform::FileRegistryStore registry(*registry_path);
  platform::RegistryInternetSettings internet(registry);
  ReportingInternetSettings reporting(internet, progress);

  const auto load_settings = [&fs](const std::filesystem::path& folder) {
    return storage::load_app_settings(fs, folder, &routing::normalize_user_rules);
  };
  const proxy::SystemProxyHost host{
      .fs = fs,
      .internet = reporting,
      .data_folder = [&fs, &folders] { return storage::resolve_app_data_dir(folders, fs); },
      .load_settings = load_settings,
  };

  // A running application has marked its session as not ended cleanly before it can take over.
  if (auto marked = storage::update_persistent_state(fs, *data_dir,
                                                     [](PersistentAppState& state) { state.clean_shutdown = false; });
      !marked) {
    fail_with("state", marked.error());
  }
  const auto settings = load_settings(*data_dir);
  if (!settings) fail_with("settings", settings.error());
  if (auto taken = proxy::apply_system_proxy_verified(host, *settings); !taken) fail_with("takeover", taken.error());
  progress.reached(kTakeoverDone);
  hold_forever();
}
