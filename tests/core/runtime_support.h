#pragma once
// A core runtime wired to the fake core: the binary named through the host, its control file beside
// it, a data folder of its own and a record of what reached the application log.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/runtime.h"
#include "platform/linux_file_system.h"
#include "support/fake_core_harness.h"
#include "support/fake_host.h"
#include "support/script_folder.h"

namespace brimvale::core::testing {

using test::FakeHost;

struct AppLogLine {
  AppLogLevel level;
  AppLogSource source;
  std::string text;
  bool operator==(const AppLogLine&) const = default;
};

// Shared so that pumps still running after a test cannot reach a dead recorder.
class AppLogRecorder {
 public:
  void add(AppLogLevel level, AppLogSource source, std::string_view text) {
    std::lock_guard lock(mutex_);
    lines_.push_back({level, source, std::string(text)});
  }
  std::vector<AppLogLine> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<AppLogLine> lines_;
};

class CoreBench {
 public:
  explicit CoreBench(const nlohmann::json& control = nlohmann::json::object())
      : log_(std::make_shared<AppLogRecorder>()),
        runner_({.lifecycle_word = [] { return std::uint64_t{0}; },
                 .log = [this](platform::RunnerLogLevel, std::string_view text) { note_runner(text); }}),
        versions_(runner_),
        runtime_([log = log_](AppLogLevel l, AppLogSource s, std::string_view t) { log->add(l, s, t); }),
        services_{host_, std::nullopt, runner_, versions_, fs_, [this] { return runtime_directory(fs_, data()); }} {
    set_control(control);
    const std::string launcher = fake_core::fake_core_launcher((folder_ / "control.json").string());
    host_.variables["MIHOMO_BIN"] = folder_.write_script("bin/mihomo", launcher).string();
    std::filesystem::create_directories(data());
  }

  void set_control(const nlohmann::json& control) const { folder_.write_file("control.json", control.dump()); }
  // Puts a program before the fake core that adds a line to "runs.log" for each run: its first
  // argument and its working folder (links resolved). The log's path.
  std::filesystem::path record_runs() {
    const std::filesystem::path log = folder_ / "runs.log";
    const std::string fake = host_.variables["MIHOMO_BIN"];
    host_.variables["MIHOMO_BIN"] =
        folder_.write_script("bin/recorded/mihomo", "echo \"$1 $(pwd -P)\" >> '" + log.string() + "'\nexec '" + fake + "' \"$@\"\n")
            .string();
    return log;
  }
  [[nodiscard]] std::filesystem::path data() const { return folder_ / "data"; }
  [[nodiscard]] std::filesystem::path runtime_folder() const { return data() / "runtime"; }
  [[nodiscard]] std::filesystem::path path(std::string_view name) const { return folder_ / name; }

  MihomoRuntime& runtime() { return runtime_; }
  const CoreServices& services() const { return services_; }
  platform::ProcessRunner& runner() { return runner_; }
  std::vector<AppLogLine> app_log() { return log_->lines(); }
  std::vector<std::string> runner_lines() {
    std::lock_guard lock(mutex_);
    return runner_lines_;
  }

  // A configuration on free loopback ports.
  static std::string config(int mixed_port = fake_core::free_port()) {
    return "mixed-port: " + std::to_string(mixed_port) + "\nexternal-controller: 127.0.0.1:" +
           std::to_string(fake_core::free_port()) + "\nsecret: s\n";
  }

 private:
  void note_runner(std::string_view text) {
    std::lock_guard lock(mutex_);
    runner_lines_.emplace_back(text);
  }

  brimvale::testing::ScriptFolder folder_;
  FakeHost host_;
  platform::LinuxFileSystem fs_;
  std::shared_ptr<AppLogRecorder> log_;
  std::mutex mutex_;
  std::vector<std::string> runner_lines_;
  platform::ProcessRunner runner_;
  CoreVersionCache versions_;
  MihomoRuntime runtime_;
  CoreServices services_;
};

}  // namespace brimvale::core::testing
