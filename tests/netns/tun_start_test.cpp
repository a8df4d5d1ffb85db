// A TUN start through the whole application inside the test's own network namespace: the fake core
// runs, the test makes the device the configuration names, routes into it and answers DNS through it,
// and the outside probes go to loopback HTTPS servers.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/tun_acceptance.h"
#include "core/runtime.h"
#include "netns/namespace_support.h"
#include "platform/linux_file_system.h"
#include "records/events.h"
#include "storage/profile_references.h"
#include "storage/profile_store.h"
#include "storage/settings_store.h"
#include "support/fake_core_app.h"
#include "support/installed_app_log.h"
#include "support/loopback_probes.h"
#include "support/loopback_server.h"
#include "support/test_certificates.h"

namespace brimvale::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using brimvale::testing::Answer;
using brimvale::testing::LoopbackServer;
using brimvale::testing::SeenRequest;

// Starts a stored profile in TUN mode through the application's own commands and checks the reply,
// the log, the events and the status label. The fixture first brings up the loopback HTTPS
// servers, then builds the application with its probes pointed at their ports, and finally stores
// an active profile and the TUN setting. Each test then decides what the start will meet: a device
// with a resolver, no device, or a core told to fail. set_control changes what the fake core does
// and reports, while the device itself is real.
constexpr std::string_view kSource = "proxies: []\nproxy-groups: []\nrules:\n  - MATCH,DIRECT\n";

class TunStartInNamespace : public ::testing::Test {
 protected:
  // Members are built before this body runs, so the servers already have their ports. The checks
  // are EXPECTs because a constructor cannot return early through ASSERT.
  TunStartInNamespace() {
    test::sh("ip link set lo up");
    ApplicationOptions options;
    options.start_timing.tun_acceptance.total = 4s;
    auto& probes = options.network_safety.probes;
    brimvale::testing::point_probes_at_loopback(probes, google_.port(), cloudflare_.port(), openai_.port(),
                                                certificates_.ca_file());
    // The application is an optional so that it can be created here, once the options hold the
    // ports and the CA file.
    app_.emplace(test::FakeCoreApp::Options{.application = std::move(options)});

    const auto data = app_->data_folder();
    const storage::ProfileStore store(fs_);
    // The steps build on each other: the revision is filed under the record's id, and activation
    // needs both ids.
    const auto record = store.create_profile_record(data, "Pasted", ProfileSource{ProfileSource::Inline{"pasted"}});
    EXPECT_TRUE(record);
    const auto revision =
        store.create_config_revision(data, record->id, kSource, kSource, std::nullopt, ValidationReport{}, OpenAiPolicy{});
    EXPECT_TRUE(revision);
    EXPECT_TRUE(store.activate_config_revision(data, record->id, revision->id, true, std::nullopt,
                                               storage::persistent_state_writer(fs_)));
    // The settings are loaded, changed in one field and written back, so the others keep their
    // stored values.
    AppSettings settings = app_->app().load_settings(data).value();
    settings.network_mode = NetworkMode::Tun;
    EXPECT_TRUE(storage::store_app_settings(fs_, data, settings));
  }
  // Runs before the members are destroyed, so the device goes first. The result is ignored because
  // not every test makes one.
  ~TunStartInNamespace() override { (void)std::system("ip link del Brimvale 2>/dev/null"); }

  // The device the core would make, with the check destinations routed into it.
  std::optional<test::HeldTun> make_device() {
    std::optional<test::HeldTun> held(std::in_place, "Brimvale");
    test::sh("ip addr add 10.9.0.1/24 dev Brimvale && ip link set Brimvale up && "
             "ip route add 1.1.1.1/32 dev Brimvale && ip route add 208.67.222.222/32 dev Brimvale");
    return held;
  }

  // Payloads are dumped and parsed again so that tests compare plain nlohmann values. They keep
  // the page's order, and the result is empty if no event has that name.
  std::vector<json> events_named(std::string_view name) {
    std::vector<json> payloads;
    for (const auto& [event, payload] : app_->test_app().page().events()) {
      if (event == name) payloads.push_back(json::parse(payload.dump()));
    }
    return payloads;
  }

  // Asks for the status anew on each call. A failed call records a failure and gives an empty
  // label, so the caller's comparison fails too instead of reading a missing reply.
  std::string network_label() {
    const CommandReply status = app_->test_app().call("proxy_control_status");
    EXPECT_TRUE(status);
    return status ? json::parse(status->dump())["network"]["label"].get<std::string>() : std::string();
  }

  // Declaration order matters: the log comes before the application and so outlives it, and the
  // certificates must exist before the servers that take their server half.
  test::InstalledAppLog log_;
  platform::LinuxFileSystem fs_;
  brimvale::testing::TestCertificates certificates_;
  // The servers look at nothing in the request; they give one fixed status each, 204 for the first
  // two and 401 for the third.
  LoopbackServer google_{[](const SeenRequest&) { return Answer{.status = 204}; }, certificates_.server()};
  LoopbackServer cloudflare_{[](const SeenRequest&) { return Answer{.status = 204}; }, certificates_.server()};
  LoopbackServer openai_{[](const SeenRequest&) { return Answer{.status = 401}; }, certificates_.server()};
  std::optional<test::FakeCoreApp> app_;
};

// The device, its routes and the resolver must be in place before the start, which checks them
// while the command runs. The resolver is declared last so that it stops before the descriptor
// closes.
TEST_F(TunStartInNamespace, WithTheDeviceRoutesAndDnsTheStartIsAcceptedAndTheTakeoverShown) {
  auto device = make_device();
  test::TunResolver resolver(device->fd());
  // No IPv6 in the namespace: the core then takes over IPv4 only.
  app_->set_control(json{{"hostIPv6", false}});
  const CommandReply started = app_->test_app().call("start_active_profile");
  ASSERT_TRUE(started) << started.error().dump();
  EXPECT_EQ(resolver.last_destination(), "1.1.1.1");
  EXPECT_TRUE(log_.holds(kTunAcceptedWithoutIpv6Line));
  const std::vector<json> reports = events_named(events::kNetworkSafetyReport);
  ASSERT_EQ(reports.size(), 1U);
  EXPECT_EQ(reports[0]["proxyEndpoint"], "system-tun");
  EXPECT_EQ(network_label(), "TUN 运行中");
  // Only the device name the core reports changes here; Brimvale still exists with its routes. The
  // label changes all the same, so it follows the core's answer and not merely the fact that a
  // start succeeded.
  app_->set_control(json{{"hostIPv6", false}, {"tun", {{"device", "tun0"}}}});
  EXPECT_EQ(network_label(), "TUN 尚未接管");
  ASSERT_TRUE(app_->test_app().await_connection_verdict());
}

TEST_F(TunStartInNamespace, WithoutTheDeviceTheStartFailsAtTheInterfaceAndLeavesNoCore) {
  const CommandReply refused = app_->test_app().call("start_active_profile");
  ASSERT_FALSE(refused);
  const json error = json::parse(refused.error().dump());
  EXPECT_EQ(error["code"], "TUN_START_FAILED");
  EXPECT_EQ(error["stage"], "tun_interface");
  // A refused start must not leave a core running, and no run identity remains to show for one.
  EXPECT_FALSE(core::core_run_identity(app_->app().core_runtime()).has_value());
  bool logged = false;
  // Only the beginning of the line is compared, and one matching line among all those logged is
  // enough.
  for (const AppLogEntryView& line : log_.lines()) logged = logged || line.message.starts_with("TUN 启动未完成：阶段=tun_interface；");
  EXPECT_TRUE(logged);
}

// No device is made here either, yet the code differs from the previous test's TUN_START_FAILED: a
// failure the core logs itself takes precedence over the missing interface.
TEST_F(TunStartInNamespace, ACoreThatCannotRouteIntoItsDeviceEndsTheStartWithItsOwnLine) {
  // The core logs its failure while it applies the configuration, after its controller answered.
  app_->set_control(json{{"hostIPv6", false}, {"tun", {{"fail", true}, {"error", "add Route: operation not permitted"}}}});
  const CommandReply refused = app_->test_app().call("start_active_profile");
  ASSERT_FALSE(refused);
  const json error = json::parse(refused.error().dump());
  EXPECT_EQ(error["code"], "CORE_ERROR") << error.dump();
  EXPECT_EQ(error["stage"], "runtime") << error.dump();
  // The configured error text is expected inside the message behind the core's own prefix, so a
  // substring search is used.
  EXPECT_NE(error["message"].get<std::string>().find("Start TUN listening error: add Route: operation not permitted"),
            std::string::npos)
      << error.dump();
  EXPECT_FALSE(core::core_run_identity(app_->app().core_runtime()).has_value());
}

}  // namespace
}  // namespace brimvale::app
