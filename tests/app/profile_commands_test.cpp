// The profile commands on a whole application.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/installed_app_log.h"
#include "support/test_application.h"

namespace brimvale::app {
namespace {

class ProfileCommandsTest : public ::testing::Test {
 protected:
  test::TestApplication app_;
  test::InstalledAppLog log_;
};

TEST_F(ProfileCommandsTest, InspectionAnswersTheSummaryOfThePastedText) {
  const CommandReply reply = app_.call(
      "inspect_mihomo_yaml",
      R"({"source":"proxies:\n  - {name: a, type: ss, server: s, port: 1}\nproxy-groups: [{name: g, type: relay}]\n"})");
  ASSERT_TRUE(reply) << reply.error().dump();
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
  EXPECT_EQ(log_.failure_lines(), std::vector<std::string>{"操作失败：CONFIG_ERROR（config） x1"});

  const CommandReply unreadable = app_.call("inspect_mihomo_yaml", R"({"source":"a: [1"})");
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error()["message"].get<std::string>().starts_with("配置处理失败: Mihomo YAML 解析失败: "));
}

TEST_F(ProfileCommandsTest, InspectionRefusesAMissingOrNonTextSourceBeforeItsBody) {
  for (std::string_view args : {R"({})", R"({"source":3})"}) {
    const CommandReply reply = app_.call("inspect_mihomo_yaml", args);
    ASSERT_FALSE(reply) << args;
    ASSERT_TRUE(reply.error().is_string()) << args;
    EXPECT_TRUE(reply.error().get<std::string>().starts_with("invalid args `source` for command `inspect_mihomo_yaml`"));
  }
  EXPECT_TRUE(log_.failure_lines().empty());
}

}  // namespace
}  // namespace brimvale::app
