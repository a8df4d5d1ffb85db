#pragma once
// A whole application on made-up surroundings: a scratch data folder, a registry of its own, a host
// without variables and a recording shell, for tests that run commands or the setup step.

#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include "app/application.h"
#include "app/command.h"
#include "app/recording_shell.h"
#include "platform/linux_file_system.h"
#include "platform/login_item_addon.h"
#include "records/app_log_view.h"
#include "storage/app_log.h"
#include "support/fake_host.h"
#include "support/fake_preferred_languages.h"
#include "support/fake_registry.h"
#include "support/scratch_folder.h"
#include "support/scripted_network_counters.h"
#include "util/task_runtime.h"

namespace brimvale::test {

// The user folders of a test: both homes inside one scratch folder.
class ScratchUserFolders final : public platform::UserFolders {
 public:
  explicit ScratchUserFolders(std::filesystem::path root) : root_(std::move(root)) {}
  Result<std::filesystem::path> data_home() override { return root_ / "data"; }
  Result<std::filesystem::path> config_home() override { return root_ / "config"; }
  Result<std::filesystem::path> home() override { return root_; }

 private:
  std::filesystem::path root_;
};

// Events as the page would receive them, kept for the test to look at.
class RecordedEvents final : public app::EventSink {
 public:
  void emit(std::string_view name, const nlohmann::ordered_json& payload) override;
  [[nodiscard]] std::vector<std::pair<std::string, nlohmann::ordered_json>> events() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events_;
};

class TestApplication {
 public:
  // With `fs`, the application's file operations go through it, and with `login_add_on` its login
  // item is changed through that one (each must outlive the application).
  // With `internet`, the system proxy is taken over in those Internet Settings instead of the ones
  // kept in the test's registry. With `tun_network`, the TUN checks read that network instead of the
  // host's.
  explicit TestApplication(app::ApplicationOptions options = {}, platform::FileSystem* fs = nullptr,
                           platform::LoginItemAddOn* login_add_on = nullptr,
                           platform::InternetSettings* internet = nullptr,
                           const platform::TunNetwork* tun_network = nullptr);
  ~TestApplication();

  [[nodiscard]] app::Application& app() { return *app_; }
  [[nodiscard]] app::RecordingShell& shell() { return shell_; }
  [[nodiscard]] RecordedEvents& page() { return page_; }
  [[nodiscard]] TaskRuntime& runtime() { return runtime_; }
  [[nodiscard]] test_support::FakeRegistryStore& registry() { return registry_; }
  [[nodiscard]] FakeHost& host() { return host_; }
  [[nodiscard]] test_support::ScriptedNetworkCounters& network_counters() { return counters_; }
  // The application's data folder (laid out on first use).
  [[nodiscard]] std::filesystem::path data_folder();
  [[nodiscard]] app::CommandContext& context() { return context_; }

  // Runs a command of the application's table to its answer; task commands on the runtime.
  [[nodiscard]] app::CommandReply call(std::string_view command, std::string_view args_json = "{}");

  // The re-check that follows a completed start takes the configuration-change lock to record its
  // verdict, and a manual operation that meets it there is refused as any concurrent change is: a test
  // whose next step needs that lock waits for the verdict, sent once the lock is free again.
  // False when none came within `limit`.
  [[nodiscard]] bool await_connection_verdict(std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  ScratchFolder scratch_;
  ScratchUserFolders folders_{scratch_.path()};
  platform::LinuxFileSystem fs_;
  FakeHost host_;
  test_support::FixedExecutable executable_;
  test_support::FakeRegistryStore registry_;
  platform::RegistryLoginItemAddOn login_add_on_;
  testing::FakePreferredLanguages languages_{std::vector<std::string>{}};
  test_support::ScriptedNetworkCounters counters_;
  RecordedEvents page_;
  app::RecordingShell shell_{page_};
  TaskRuntime runtime_;
  std::unique_ptr<app::Application> app_;
  app::CommandContext context_;
};

}  // namespace brimvale::test
