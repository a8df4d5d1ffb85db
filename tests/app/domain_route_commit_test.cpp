// The routing apply on a whole application whose core is the fake and whose disk can be made to fail:
// a write of active.yaml that fails after the core took the candidate puts both files and the core's
// rules back; a closing application refuses the read and the apply before anything is touched.

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/core_backed_app.h"
#include "support/faulty_file_system.h"
#include "util/lifecycle_word.h"

namespace brimvale::app {
namespace {

using nlohmann::json;
using testing_support::CoreBackedApp;
using testing_support::file_bytes;

TEST(RoutingApplyCommit, AFailedWriteOfTheActiveConfigurationRestoresBothFilesAndTheCore) {
  CoreBackedApp core;
  const auto [profile, revision] = core.paste(std::string(fake_core::kAiGroupSource));
  core.start_core();
  const IpcValue saved = core.ok(
      "save_domain_route",
      {{"policy", {{"tools", {"openai"}}, {"customDomains", json::array()}, {"target", "AI"}}}, {"expectedRevision", 0}});
  ASSERT_EQ(saved["profileId"], profile.to_string());
  const auto document = core.data() / "local-routing" / "domains.json";
  const auto active = core.data() / "runtime" / "active.yaml";
  const auto document_before = file_bytes(document);
  const auto active_before = file_bytes(active);
  ASSERT_TRUE(document_before && active_before);

  core.disk().add_fault({test::FsStep::Rename, EIO, "active.yaml"});
  const CommandReply reply = core.call("apply_domain_route", {{"enabled", true},
                                                              {"expectedRevision", 1},
                                                              {"profileId", profile.to_string()},
                                                              {"profileRevision", revision.to_string()},
                                                              {"confirmed", true}});
  ASSERT_FALSE(reply) << reply->dump();
  EXPECT_EQ(reply.error()["code"], "CORE_ERROR") << reply.error().dump();
  EXPECT_EQ(reply.error()["stage"], "domain_route/validate_load_verify_commit");
  EXPECT_TRUE(reply.error()["message"].get<std::string>().find("本次路由应用未完成；旧核心规则已恢复并核对。") !=
              std::string::npos)
      << reply.error().dump();
  EXPECT_EQ(file_bytes(document), document_before);
  EXPECT_EQ(file_bytes(active), active_before);
  const IpcValue rules = core.ok("get_rules");
  ASSERT_FALSE(rules["rules"].empty());
  EXPECT_EQ(rules["rules"][0]["payload"], "example.net") << rules.dump();
  EXPECT_EQ(core.ok("domain_route_status")["document"]["enabled"], false);
}

TEST(RoutingApplyCommit, AClosingApplicationRefusesTheStatusAndTheApplyWithoutTouchingProxyControl) {
  CoreBackedApp core;
  ASSERT_TRUE(lifecycle::lifecycle_state_word().apply(lifecycle::Transition::BeginShutdown).has_value());
  const json apply = {{"enabled", false}, {"expectedRevision", 0}, {"confirmed", true}};
  for (const auto& [command, args] : {std::pair{"domain_route_status", json::object()}, std::pair{"apply_domain_route", apply}}) {
    const CommandReply reply = core.call(command, args);
    ASSERT_FALSE(reply) << command;
    EXPECT_EQ(reply.error()["code"], "IO_ERROR") << command;
    EXPECT_EQ(reply.error()["stage"], "storage") << command;
    EXPECT_TRUE(reply.error()["message"].get<std::string>().ends_with("应用正在结束会话或会话状态已变化，请稍后重试"))
        << reply.error().dump();
  }
  // Only the apply's refusal is logged, and proxy control never went busy.
  EXPECT_EQ(core.log.failure_lines(), std::vector<std::string>{"操作失败：IO_ERROR（storage） x1"});
  EXPECT_TRUE(core.fixture().page().events().empty());
  EXPECT_FALSE(std::filesystem::exists(core.data() / "local-routing"));
}

}  // namespace
}  // namespace brimvale::app
