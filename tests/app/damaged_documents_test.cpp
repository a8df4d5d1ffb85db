// A hand-damaged user-rules, domain-route, cost, profile-record or source document on a whole
// application with the fake core: the file stays as it was, the views that do not need it go on
// working, nothing that runs the core is built without it, and every answer names the file.

#include <cerrno>
#include <cstdint>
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

// This text is itself a sound configuration; each test pastes it to get a working profile and does
// the damage afterwards. Its one rule sends traffic DIRECT, so it needs no proxy or group.
constexpr std::string_view kDamagedSource = "proxies: []\nproxy-groups: []\nrules:\n  - MATCH,DIRECT\n";
constexpr std::string_view kDamage = "{x}";

// The message an answer carries, whether it failed or not ("" for a success).
std::string message_of(const CommandReply& reply) {
  // An unexpected success yields "", which matches none of the expected texts, so the comparison
  // fails without asking a success for its error.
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
    // A new application for each case keeps the damage of one document out of the next case.
    CoreBackedApp app;
    const auto [profile, revision] = app.paste(std::string(kDamagedSource));
    // The parent of user-rules.json is the data folder itself; create_directories accepts a folder
    // that already exists, so one line serves both cases.
    std::filesystem::create_directories((app.data() / c.file).parent_path());
    test::write_bytes(app.data() / c.file, std::string(kDamage));

    const AppSettings settings = app.settings();
    // The expected text comes from the product's own check instead of a literal. The test
    // therefore proves that the read, the activation and the start all give the same answer, not
    // how that answer is worded.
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
    // Compared after all the commands, so neither a failed build nor a view may have repaired or
    // reset the file. A file that was deleted would fail here too.
    EXPECT_EQ(file_bytes(app.data() / c.file), std::string(kDamage));
  }
}

TEST(DamagedDocuments, CostsNameTheirProfileAndAManualModeProfileActivatesAndStartsWithoutThem) {
  CoreBackedApp app;
  const auto [profile, revision] = app.paste(std::string(kDamagedSource), "Office");
  const auto costs = app.data() / "profiles" / profile.to_string() / "openai-costs.json";
  test::write_bytes(costs, std::string(kDamage));

  // The answer carries both the path, which holds the id, and the display name given to the paste
  // in parentheses. Column 2 is the x in the damaged text.
  const std::string expected = "文件操作失败: profiles/" + profile.to_string() +
                               "/openai-costs.json（Office）: key must be a string at line 1 column 2";
  EXPECT_EQ(message_of(app.call("get_openai_costs", {{"profileId", profile.to_string()}})), expected);

  EXPECT_TRUE(app.call("get_profile_details", {{"profileId", profile.to_string()}}));
  EXPECT_TRUE(app.call("activate_profile", {{"profileId", profile.to_string()}}));
  const CommandReply started = app.call("start_active_profile");
  // An assertion and not an expectation, because the next line dereferences the reply.
  ASSERT_TRUE(started) << started.error().dump();
  EXPECT_EQ((*started)["state"], "running");
  EXPECT_TRUE(app.call("stop_mihomo"));
  EXPECT_EQ(file_bytes(costs), std::string(kDamage));
}

// A damaged document whose reader's text names no file: every answer that meets it names the file
// by its path in the data folder, right after the kind's prefix and before the reader's own text.
TEST(DamagedDocuments, EveryAnswerNamesTheDamagedFileByItsPathBeforeTheReadersText) {
  // Text replaces the content, Refused makes reads fail with EACCES, Folder puts a directory where
  // the file belongs, and Huge grows the existing file past the size limit.
  enum class Damage : std::uint8_t { Text, Refused, Folder, Huge };
  struct Case {
    const char* name;
    std::string file;  // {P} and {R}: the active profile's id and revision id
    Damage damage;
    std::string text = {};  // Damage::Text
    std::vector<const char*> commands = {};
    // When left empty, the loop only checks that some text follows the path.
    std::string kept = {};  // what the reader's text holds, after the path
  };
  const std::vector<const char*> everything = {"get_user_rules", "domain_route_status", "get_openai_costs",
                                               "activate_profile", "start_active_profile"};
  const std::vector<const char*> revision_readers = {"get_active_profile", "get_profile_details", "activate_profile"};
  const std::string validation = "profiles/{P}/revisions/{R}/validation.json";
  // A row lists the commands that must fail and name the file; it claims nothing about a command
  // it leaves out. The commands run in the listed order on one application.
  const Case cases[] = {
      {"the active profile's record", "profiles/{P}/metadata.json", Damage::Text, "{x}", everything},
      {"the active profile's source", "profiles/{P}/revisions/{R}/source.yaml", Damage::Text, "proxies: [", everything},
      {"an empty source", "profiles/{P}/revisions/{R}/source.yaml", Damage::Text, "",
       {"get_active_profile", "get_profile_details", "get_openai_costs"}},
      {"the user rules", "user-rules.json", Damage::Text, "{x}", {"get_user_rules", "activate_profile", "start_active_profile"}},
      {"unreadable user rules", "user-rules.json", Damage::Refused, "",
       {"get_user_rules", "activate_profile", "start_active_profile"}},
      {"an unreadable domain route", "local-routing/domains.json", Damage::Refused, "",
       {"domain_route_status", "activate_profile", "start_active_profile"}},
      {"a domain route cut short", "local-routing/domains.json", Damage::Text, "{\"schemaVersion\":",
       {"domain_route_status", "activate_profile", "start_active_profile"}, "域名路由设置损坏，未自动重置"},
      {"a revision cut short", validation, Damage::Text, "{\"id\":", revision_readers, "EOF while parsing"},
      {"an empty revision", validation, Damage::Text, "", revision_readers},
      {"a revision of NUL bytes", validation, Damage::Text, std::string(8, '\0'), revision_readers},
      {"a revision that is no UTF-8", validation, Damage::Text, "{\"id\":\"\xff\"}", revision_readers},
      {"an unreadable revision", validation, Damage::Refused, "", revision_readers, "Permission denied"},
      {"a folder for a revision", validation, Damage::Folder, "", revision_readers, "Is a directory"},
      {"a revision of 100 MB", validation, Damage::Huge, "", revision_readers, "文件超过 32 MiB 上限"},
      {"an unreadable active configuration", "runtime/active.yaml", Damage::Refused, "", {"activate_profile"},
       "Permission denied"},
      {"a folder for the active configuration", "runtime/active.yaml", Damage::Folder, "", {"start_active_profile"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CoreBackedApp app;
    const auto [profile, revision] = app.paste(std::string(kDamagedSource));
    std::string file = c.file;
    // Replaces the first occurrence of each mark, which is enough because no path holds the same
    // mark twice. A path without marks, such as user-rules.json, passes through unchanged.
    for (const auto& [mark, id] : {std::pair{std::string("{P}"), profile}, std::pair{std::string("{R}"), revision}}) {
      if (const auto at = file.find(mark); at != std::string::npos) file.replace(at, mark.size(), id.to_string());
    }
    const auto path = app.data() / file;
    std::filesystem::create_directories(path.parent_path());
    switch (c.damage) {
      case Damage::Text: test::write_bytes(path, c.text); break;
      case Damage::Refused:
        // The case is a file that is present but refused, so a missing one is created first; an
        // existing one keeps its content.
        if (!std::filesystem::exists(path)) test::write_bytes(path, "{}");
        // The suffix limits the fault to this document, and it must last through every command of
        // the row, not just the first read.
        app.disk().add_fault({.step = test::FsStep::ReadFile, .error = EACCES, .path_suffix = "/" + file, .times = -1});
        break;
      case Damage::Folder:
        // The file has to go first, since a directory cannot be created over it; removing a path
        // that does not exist is no error.
        std::filesystem::remove(path);
        std::filesystem::create_directory(path);
        break;
      // resize_file needs an existing file, here the one the paste left. The result is 104857600
      // bytes, above the 33554432 of the 32 MiB limit.
      case Damage::Huge: std::filesystem::resize_file(path, std::uintmax_t{100} * 1024 * 1024); break;
    }
    // A folder has no bytes to compare and the huge file is not worth loading, so both leave this
    // empty and skip the final comparison.
    const auto before = c.damage == Damage::Folder || c.damage == Damage::Huge ? std::nullopt : file_bytes(path);
    for (const char* command : c.commands) {
      // As a string_view the name is compared by its characters; comparing the const char* with a
      // literal would compare addresses.
      const std::string_view name = command;
      const json args = name == "activate_profile" || name == "get_openai_costs" || name == "get_profile_details"
                            ? json{{"profileId", profile.to_string()}}
                            : json::object();
      const std::string message = message_of(app.call(command, args));
      // "{kind's prefix}: {path}: {reader's text}"
      const auto prefix_end = message.find(": ");
      // A command that wrongly succeeds gives "", which has no separator, so it is caught here.
      // The assertion ends the whole test, including the cases still to come.
      ASSERT_NE(prefix_end, std::string::npos) << command << ": " << message;
      const std::string named = message.substr(prefix_end + 2);
      EXPECT_TRUE(named.starts_with(file + ": ")) << command << ": " << message;
      // For user-rules.json, 15 characters long, the rest must exceed 17: the path, the colon and
      // space, and at least one character from the reader.
      EXPECT_GT(named.size(), file.size() + 2) << command << ": the reader's text is kept: " << message;
      if (!c.kept.empty()) {
        EXPECT_NE(named.find(c.kept), std::string::npos) << command << ": " << message;
      }
    }
    EXPECT_EQ(app.journal_count("running"), 0u);
    if (before) {
      EXPECT_EQ(file_bytes(path), before);
    }
  }
}

}  // namespace
}  // namespace brimvale::app
