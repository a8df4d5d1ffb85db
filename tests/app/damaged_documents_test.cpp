// A hand-damaged user-rules, domain-route or cost document on a whole application with the fake core:
// the file stays as it was, the views that do not need it go on working, and nothing that runs the
// core is built without it.

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core_backed_app.h"
#include "records/command_error.h"
#include "records/settings.h"
#include "support/scratch_folder.h"

namespace brimvale::app {
namespace {

using testing_support::CoreBackedApp;
using testing_support::file_bytes;

constexpr std::string_view kSource = "proxies: []\nproxy-groups: []\nrules:\n  - MATCH,DIRECT\n";
constexpr std::string_view kDamage = "{x}";

// The message an answer carries, whether it failed or not ("" for a success).
std::string message_of(const CommandReply& reply) {
  if (reply) return {};
  return reply.error()["message"].get<std::string>();
}

TEST(DamagedDocuments, RulesOrRouteStayAsTheyWereAndEveryBuildFailsWithTheirText) {
  struct Case {
    const char* name;
    std::string file;
    const char* read_command;
  };
  const Case cases[] = {
      {"user rules", "user-rules.json", "get_user_rules"},
      {"domain route", "local-routing/domains.json", "domain_route_status"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CoreBackedApp app;
    const auto [profile, revision] = app.paste(std::string(kSource));
    std::filesystem::create_directories((app.data() / c.file).parent_path());
    test::write_bytes(app.data() / c.file, std::string(kDamage));

    const AppSettings settings = app.settings();
    const auto damage = require_attached_documents(settings);
    ASSERT_FALSE(damage.has_value());
    const std::string expected = error_display_text(damage.error());
    EXPECT_EQ(message_of(app.call(c.read_command)), expected);

    EXPECT_EQ(message_of(app.call("activate_profile", {{"profileId", profile.to_string()}})), expected);
    EXPECT_EQ(message_of(app.call("start_active_profile")), expected);
    EXPECT_EQ(app.journal_count("running"), 0u);

    for (const char* view : {"app_info", "get_settings", "list_profiles", "runtime_status"}) {
      EXPECT_TRUE(app.call(view)) << view;
    }
    EXPECT_TRUE(app.call("get_profile_details", {{"profileId", profile.to_string()}}));
    EXPECT_EQ(file_bytes(app.data() / c.file), std::string(kDamage));
  }
}

TEST(DamagedDocuments, CostsNameTheirProfileAndAManualModeProfileActivatesAndStartsWithoutThem) {
  CoreBackedApp app;
  const auto [profile, revision] = app.paste(std::string(kSource), "Office");
  const auto costs = app.data() / "profiles" / profile.to_string() / "openai-costs.json";
  test::write_bytes(costs, std::string(kDamage));

  const std::string expected = "文件操作失败: profiles/" + profile.to_string() +
                               "/openai-costs.json（Office）: key must be a string at line 1 column 2";
  EXPECT_EQ(message_of(app.call("get_openai_costs", {{"profileId", profile.to_string()}})), expected);

  EXPECT_TRUE(app.call("get_profile_details", {{"profileId", profile.to_string()}}));
  EXPECT_TRUE(app.call("activate_profile", {{"profileId", profile.to_string()}}));
  const CommandReply started = app.call("start_active_profile");
  ASSERT_TRUE(started) << started.error().dump();
  EXPECT_EQ((*started)["state"], "running");
  EXPECT_TRUE(app.call("stop_mihomo"));
  EXPECT_EQ(file_bytes(costs), std::string(kDamage));
}

}  // namespace
}  // namespace brimvale::app
