// Importing and refreshing a subscription as a caller of the headless driver meets it: the answers,
// the files left in the data folder, what the subscription server was asked, and that the token in
// the subscription URL shows up nowhere the driver writes.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_core_harness.h"
#include "support/headless_run.h"
#include "support/program_run.h"
#include "support/scratch_folder.h"
#include "support/subscription_server.h"

namespace brimvale::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Runs one scenario against a single headless driver and a local HTTP server: import, the same
// import again, refresh, then a pasted profile whose refresh is refused. Each step goes through
// ask(), which blocks until its answer arrives, so the length of the server's journal shows
// whether that step caused a download. The steps build on each other: later ones reuse the profile
// and revision ids of the first import and count on from its one request. The search for the token
// comes last, once the driver has been stopped.
constexpr std::string_view kToken = "SECRET123";
const std::string kBody =
    "proxies:\n  - {name: \"HK 1\", type: socks5, server: 127.0.0.1, port: 1}\n"
    "proxy-groups:\n  - {name: \"Out\", type: select, proxies: [\"HK 1\"]}\nrules:\n  - MATCH,Out\n";

class HeadlessSubscriptions : public ::testing::Test {
 protected:
  // home_ must be declared before child_: members are built in declaration order, and the child is
  // started with the folder's path. Destruction runs in reverse, so child_ goes before the server
  // and the folder it uses.
  HeadlessSubscriptions()
      : child_(home_.path(), {}, {{"MIHOMO_BIN", fake_core::fake_core_path()}, {"PATH", ""}}) {}

  // Sends one request and gives its answer line, parsed.
  Json ask(std::string_view id, std::string_view command, const Json& args) {
    child_.send(Json{{"id", id}, {"command", command}, {"args", args}}.dump());
    // The closing quote is part of the searched text, so the id "import" gives {"id":"import" and
    // cannot match a longer id that merely begins the same way.
    const auto line = child_.wait_for_line(R"({"id":")" + std::string(id) + "\"", 30s);
    if (!line) {
      // A fatal ASSERT needs a function returning void, so the failure is recorded here and a null
      // value is returned.
      ADD_FAILURE() << "no answer to " << id;
      return {};
    }
    return Json::parse(*line);
  }

  [[nodiscard]] std::string url(std::string_view path) const {
    return server_.url(std::string(path) + "?token=" + std::string(kToken));
  }

  const test::ScratchFolder home_;
  SubscriptionServer server_{SubscriptionServer::Scheme::Http};
  HeadlessChild child_;
};

TEST_F(HeadlessSubscriptions, AnImportIsStoredAnsweredFromTheStoreTheSecondTimeAndRefreshedInPlace) {
  server_.script("/sub", {ScriptedAnswer{.headers = {{"subscription-userinfo", "upload=1; download=2; total=3"}},
                                         .body = kBody}});
  const Json args = {{"displayName", "Mine"}, {"url", url("/sub")}, {"userAgent", "clash.meta"}};
  const Json imported = ask("import", "create_subscription_profile", args);
  ASSERT_TRUE(imported.contains("ok")) << imported.dump();
  // ordered_json keeps the keys as they were written, so this comparison pins their order as well
  // as their names; plain json would sort them.
  std::vector<std::string> keys;
  for (const auto& [key, value] : imported["ok"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"profile", "revision", "summary", "updated", "created", "activated",
                                            "openAiGeneration", "openAiError", "observationError"}));
  EXPECT_EQ(imported["ok"]["profile"]["source"]["host"], "127.0.0.1");
  const std::string profile_id = imported["ok"]["profile"]["id"];
  const std::string revision_id = imported["ok"]["revision"]["id"];
  const std::filesystem::path folder = app_data_folder(home_.path()) / "profiles" / profile_id;
  EXPECT_TRUE(std::filesystem::exists(folder / "revisions" / revision_id / "source.yaml"));
  EXPECT_TRUE(std::filesystem::exists(folder / "subscription-status.json"));
  ASSERT_EQ(server_.journal().size(), 1U);

  // The arguments are identical, and the journal staying at 1 shows that no second download took
  // place.
  const Json again = ask("again", "create_subscription_profile", args);
  EXPECT_EQ(again["ok"]["created"], false);
  EXPECT_EQ(again["ok"]["updated"], false);
  EXPECT_EQ(again["ok"]["profile"]["id"], profile_id);
  EXPECT_EQ(server_.journal().size(), 1U);

  // A refresh does ask the server, taking the journal from 1 to 2, but the unchanged body keeps
  // the same revision.
  const Json refreshed = ask("refresh", "refresh_profile", {{"profileId", profile_id}});
  EXPECT_EQ(refreshed["ok"]["updated"], false) << refreshed.dump();
  EXPECT_EQ(refreshed["ok"]["revision"]["id"], revision_id);
  EXPECT_EQ(server_.journal().size(), 2U);

  // The same text pasted in has no URL to fetch from, so the journal stays at 2.
  const Json pasted = ask("paste", "create_inline_profile", {{"displayName", "Pasted"}, {"source", kBody}});
  const Json refused = ask("local", "refresh_profile", {{"profileId", pasted["ok"]["profile"]["id"]}});
  EXPECT_EQ(refused["err"]["code"], "STATE_CONFLICT") << refused.dump();
  EXPECT_EQ(server_.journal().size(), 2U);

  const ProgramRun run = child_.stop();
  EXPECT_EQ(run.out.find(kToken), std::string::npos) << run.out;
  for (const auto& entry : read_app_log_file(app_data_folder(home_.path()) / "app-log-v1.json")) {
    EXPECT_EQ(entry.message.find(kToken), std::string::npos) << entry.message;
  }
  // The tasks' changes reached the output too, and none of them named the URL.
  EXPECT_NE(run.out.find(R"({"event":"subscription-task")"), std::string::npos);
}

}  // namespace
}  // namespace brimvale::testing
