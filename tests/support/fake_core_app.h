#pragma once
// A whole application whose core is the fake: `MIHOMO_BIN` names a launcher of the fake core that
// reads a control file the test rewrites, every invocation and request that reaches the core is
// journaled, and the settings put the core's two ports on free loopback ports.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/application.h"
#include "platform/file_system.h"
#include "support/script_folder.h"
#include "support/test_application.h"

namespace brimvale::test {

// A profile source with one node and one group "Out" that the fake core runs.
inline constexpr std::string_view kOneGroupSource = R"(mode: rule
proxies:
  - {name: "HK 1", type: socks5, server: 127.0.0.1, port: 1}
proxy-groups:
  - {name: "Out", type: select, proxies: ["HK 1"]}
rules:
  - DOMAIN-SUFFIX,example.net,Out
  - MATCH,Out
)";

class FakeCoreApp {
 public:
  struct Options {
    // The application's file operations go through it when given (it must outlive the application).
    platform::FileSystem* fs = nullptr;
    // Stored as the controller secret when given; the settings' default otherwise.
    std::optional<std::string> controller_secret = std::nullopt;
    app::ApplicationOptions application = {};
    // The network the TUN checks read, in place of the host's (it must outlive the application).
    const platform::TunNetwork* tun_network = nullptr;
  };

  explicit FakeCoreApp(Options options);
  FakeCoreApp() : FakeCoreApp(Options{}) {}
  // Stops the core the application runs, so no fake outlives the test.
  ~FakeCoreApp();
  FakeCoreApp(const FakeCoreApp&) = delete;
  FakeCoreApp& operator=(const FakeCoreApp&) = delete;

  // Replaces the fake's control file in one rename, so a core reading it never sees half of it; the
  // journal is always named.
  void set_control(nlohmann::json control) const;

  // Starts the core through the application's own runtime on `config` and waits until the fake runs it.
  void start_core(const std::string& config);

  [[nodiscard]] TestApplication& test_app() { return fixture_; }
  [[nodiscard]] app::Application& app() { return fixture_.app(); }
  [[nodiscard]] const std::filesystem::path& data_folder() const { return data_; }

  [[nodiscard]] std::string journal_path() const;
  [[nodiscard]] std::vector<nlohmann::json> journal() const;
  [[nodiscard]] std::size_t journal_count(std::string_view kind) const;

 private:
  brimvale::testing::ScriptFolder scripts_;
  TestApplication fixture_;
  std::filesystem::path data_;
};

}  // namespace brimvale::test
