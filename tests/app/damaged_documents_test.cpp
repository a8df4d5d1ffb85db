// A hand-damaged user-rules, domain-route, cost, profile-record or source document on a whole
// application with the fake core: the file stays as it was, the views that do not need it go on
// working, nothing that runs the core is built without it, and every answer names the file.

#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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
using nlohmann::json;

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

// A damaged document whose reader's text names no file: every answer that meets it names the file
// by its path in the data folder, before the reader's own text.
TEST(DamagedDocuments, EveryAnswerNamesTheDamagedFileByItsPathBeforeTheReadersText) {
  struct Case {
    const char* name;
    std::string file;  // {P} and {R}: the active profile's id and revision id
    std::optional<std::string> damage;  // none: the file is refused to its reader (mode 000)
    std::vector<const char*> commands;
  };
  const std::vector<const char*> everything = {"get_user_rules", "domain_route_status", "get_openai_costs",
                                               "activate_profile", "start_active_profile"};
  const Case cases[] = {
      {"the active profile's record", "profiles/{P}/metadata.json", "{x}", everything},
      {"the active profile's source", "profiles/{P}/revisions/{R}/source.yaml", "proxies: [", everything},
      {"the user rules", "user-rules.json", "{x}", {"get_user_rules", "activate_profile", "start_active_profile"}},
      {"unreadable user rules", "user-rules.json", std::nullopt,
       {"get_user_rules", "activate_profile", "start_active_profile"}},
      {"an unreadable domain route", "local-routing/domains.json", std::nullopt,
       {"domain_route_status", "activate_profile", "start_active_profile"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CoreBackedApp app;
    const auto [profile, revision] = app.paste(std::string(kSource));
    std::string file = c.file;
    for (const auto& [mark, id] : {std::pair{std::string("{P}"), profile}, std::pair{std::string("{R}"), revision}}) {
      if (const auto at = file.find(mark); at != std::string::npos) file.replace(at, mark.size(), id.to_string());
    }
    const auto path = app.data() / file;
    std::filesystem::create_directories(path.parent_path());
    if (c.damage) {
      test::write_bytes(path, *c.damage);
    } else {
      if (!std::filesystem::exists(path)) test::write_bytes(path, "{}");
      app.disk().add_fault({.step = test::FsStep::ReadFile, .error = EACCES, .path_suffix = "/" + file, .times = -1});
    }
    const auto before = file_bytes(path);
    for (const char* command : c.commands) {
      const json args = std::string_view(command) == "activate_profile" || std::string_view(command) == "get_openai_costs"
                            ? json{{"profileId", profile.to_string()}}
                            : json::object();
      const std::string message = message_of(app.call(command, args));
      EXPECT_NE(message.find(file + ": "), std::string::npos) << command << ": " << message;
    }
    EXPECT_EQ(app.journal_count("running"), 0u);
    EXPECT_EQ(file_bytes(path), before);
  }
}

}  // namespace
}  // namespace brimvale::app
