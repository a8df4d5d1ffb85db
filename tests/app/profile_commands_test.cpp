// The profile commands on a whole application.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux_file_system.h"
#include "storage/profile_store.h"
#include "support/fake_core_harness.h"
#include "support/installed_app_log.h"
#include "support/test_application.h"

namespace brimvale::app {
namespace {

// Sends commands as JSON text to a whole test application and checks the JSON that comes back,
// along with the failure lines the log gathered. GoogleTest builds a new fixture for each test, so
// profiles and log lines do not carry over from one test to the next. A command that fails in its
// body answers an object with a code and a message, while a refused argument answers a plain
// string. The last test also writes to the profile store directly, in the same data folder the
// commands then read.
class ProfileCommandsTest : public ::testing::Test {
 protected:
  test::TestApplication app_;
  test::InstalledAppLog log_;
};

TEST_F(ProfileCommandsTest, InspectionAnswersTheSummaryOfThePastedText) {
  const CommandReply reply = app_.call(
      "inspect_mihomo_yaml",
      R"({"source":"proxies:\n  - {name: a, type: ss, server: s, port: 1}\nproxy-groups: [{name: g, type: relay}]\n"})");
  // The streamed text is evaluated only when the assertion fails, so the error is not read from a
  // reply that succeeded.
  ASSERT_TRUE(reply) << reply.error().dump();
  // Comparing the dumped text pins the order of the keys as well as their values. The relay group
  // is counted and listed like any other, and its type also yields a warning, yet the command
  // succeeds.
  EXPECT_EQ(reply->dump(),
            R"({"format":"clash-meta/mihomo-yaml","nodeCount":1,"proxyGroupCount":1,"proxyProviderCount":0,)"
            R"("ruleCount":0,"ruleProviderCount":0,"dnsConfigured":false,"tunConfigured":false,)"
            R"("nodeProtocols":["ss"],"proxyGroupTypes":["relay"],"unsupportedGroupTypes":["relay"],)"
            R"("warnings":["存在尚未纳入第一版 UI 的代理组类型: relay"]})");
  EXPECT_TRUE(log_.failure_lines().empty());
}

TEST_F(ProfileCommandsTest, InspectionOfAnEmptyTextIsALoggedConfigurationError) {
  const CommandReply reply = app_.call("inspect_mihomo_yaml", R"({"source":""})");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error()["code"], "CONFIG_ERROR");
  EXPECT_EQ(reply.error()["stage"], "config");
  EXPECT_EQ(reply.error()["message"], "配置处理失败: Mihomo 配置根节点必须是 YAML 对象");
  // Checked before the second call, which fails as well and could change these lines.
  EXPECT_EQ(log_.failure_lines(), std::vector<std::string>{"操作失败：CONFIG_ERROR（config） x1"});

  // The bracket is never closed, so this text fails in the parser, whereas the empty one fails for
  // its missing root mapping.
  const CommandReply unreadable = app_.call("inspect_mihomo_yaml", R"({"source":"a: [1"})");
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error()["message"].get<std::string>().starts_with("配置处理失败: Mihomo YAML 解析失败: "));
}

TEST_F(ProfileCommandsTest, InspectionRefusesAMissingOrNonTextSourceBeforeItsBody) {
  for (std::string_view args : {R"({})", R"({"source":3})"}) {
    const CommandReply reply = app_.call("inspect_mihomo_yaml", args);
    ASSERT_FALSE(reply) << args;
    // Must hold before the next line, since reading an object as a string would throw.
    ASSERT_TRUE(reply.error().is_string()) << args;
    EXPECT_TRUE(reply.error().get<std::string>().starts_with("invalid args `source` for command `inspect_mihomo_yaml`"));
  }
  EXPECT_TRUE(log_.failure_lines().empty());
}

TEST_F(ProfileCommandsTest, WithNothingStoredTheListsAreEmptyAndNothingIsActive) {
  for (std::string_view command : {"list_profiles", "list_subscriptions"}) {
    const CommandReply reply = app_.call(command);
    ASSERT_TRUE(reply) << command << ": " << reply.error().dump();
    EXPECT_EQ(*reply, IpcValue::array()) << command;
  }
  const CommandReply active = app_.call("get_active_profile");
  ASSERT_TRUE(active) << active.error().dump();
  EXPECT_TRUE(active->is_null());
}

// A subscription whose address carries its token beside a pasted profile that is in use.
TEST_F(ProfileCommandsTest, TheReadsShowProfilesWithoutTheSubscriptionAddress) {
  constexpr std::string_view kAddress = "https://sub.example/api/v1/client?token=S3CRET-T0KEN";
  constexpr std::string_view kSource = "proxies: []\nproxy-groups: []\nrules:\n  - MATCH,DIRECT\n";
  platform::LinuxFileSystem fs;
  const storage::ProfileStore store(fs);
  const auto data = app_.data_folder();
  // Written straight to the store, so the test has a subscription without downloading anything.
  const auto subscription = store.create_profile_record(
      data, "Airport", ProfileSource{ProfileSource::RemoteSubscription{std::string(kAddress), "clash.meta"}});
  ASSERT_TRUE(subscription) << subscription.error().text;
  // This one revision is what the revision counts below find. It is not activated, so the
  // subscription stays inactive.
  ASSERT_TRUE(store.create_config_revision(data, subscription->id, kSource, kSource, std::nullopt, ValidationReport{},
                                           OpenAiPolicy{}));
  app_.host().variables["MIHOMO_BIN"] = fake_core::fake_core_path();
  // Pasting also activates the profile, which is why the active profile further down is this one.
  const CommandReply pasted = app_.call(
      "create_inline_profile",
      IpcValue{{"displayName", "Pasted"}, {"source", "proxies: []\nproxy-groups: []\nrules:\n  - MATCH,DIRECT\n"}}.dump());
  ASSERT_TRUE(pasted) << pasted.error().dump();
  const std::string pasted_id = (*pasted)["profile"]["id"];

  const IpcValue profiles = app_.call("list_profiles").value();
  ASSERT_EQ(profiles.size(), 2u) << profiles.dump();
  const IpcValue subscriptions = app_.call("list_subscriptions").value();
  ASSERT_EQ(subscriptions.size(), 1u) << "the pasted profile is no subscription";
  EXPECT_EQ(subscriptions[0]["profile"]["id"], subscription->id.to_string());
  EXPECT_EQ(subscriptions[0]["revisionCount"], 1);
  EXPECT_EQ(subscriptions[0]["active"], false);
  const IpcValue details = app_.call("get_profile_details", IpcValue{{"profileId", subscription->id.to_string()}}.dump()).value();
  EXPECT_EQ(details["profile"]["id"], subscription->id.to_string());
  EXPECT_EQ(details["revisions"].size(), 1u);
  const IpcValue active = app_.call("get_active_profile").value();
  EXPECT_EQ(active["profile"]["id"], pasted_id);

  for (const IpcValue* answer : {&profiles, &subscriptions, &details}) {
    const std::string text = answer->dump();
    // Without this check, an answer that dropped the address altogether would pass the three
    // absence checks that follow.
    EXPECT_NE(text.find("sub.example"), std::string::npos) << "the host is shown: " << text;
    EXPECT_EQ(text.find("S3CRET"), std::string::npos) << text;
    EXPECT_EQ(text.find("https://"), std::string::npos) << text;
    EXPECT_EQ(text.find("/api/v1"), std::string::npos) << text;
  }

  // A well-formed id, so the request gets as far as the lookup and fails there with NOT_FOUND.
  const std::string unknown = "0f8e3c1a-5b2d-4e6f-9a7b-1c2d3e4f5a6b";
  const CommandReply missing = app_.call("get_profile_details", IpcValue{{"profileId", unknown}}.dump());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error()["code"], "NOT_FOUND");
  EXPECT_EQ(missing.error()["message"], "资源不存在: profile " + unknown);
}

}  // namespace
}  // namespace brimvale::app
