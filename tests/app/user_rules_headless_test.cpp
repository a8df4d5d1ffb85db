// The rules editor as a tool driving brimvale-headless sees it on a fresh data folder, with the fake
// core testing every saved configuration: the empty view, the first save and its history, a save
// over a revision that moved on, and a target that exists only with an active profile.

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_core_harness.h"
#include "support/headless_run.h"
#include "support/scratch_folder.h"
#include "support/script_folder.h"

namespace brimvale::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// One conversation carries the whole test, and each step relies on the revision the step before it
// left: 0 on the fresh folder, 1 after the first save, and still 1 after each refused save.
TEST(HeadlessUserRules, AFreshFolderShowsNoRulesAndTheFirstSaveStartsTheHistory) {
  const test::ScratchFolder home;
  const ScriptFolder scripts;
  (void)scripts.write_file("control.json", json{{"journal", (scripts / "journal.jsonl").string()}}.dump());
  const auto core = scripts.write_script("bin/mihomo", fake_core::fake_core_launcher((scripts / "control.json").string()));
  HeadlessConversation app(home.path(), {}, {{"MIHOMO_BIN", core.string()}});
  const std::filesystem::path stored = app_data_folder(home.path()) / "user-rules.json";

  // The whole reply is compared, not single fields, so an added, renamed or reordered entry in its
  // lists fails here. With no profile, the targets are just the three built-in ones, which the
  // GLOBAL save below depends on.
  const json empty = app.ask("get_user_rules");
  EXPECT_EQ(empty, (json{{"id", 1},
                         {"ok",
                          {{"revision", 0},
                           {"rules", json::array()},
                           {"history", json::array()},
                           {"targets", {"DIRECT", "REJECT", "REJECT-DROP"}},
                           {"warnings",
                            {"用户规则只处理进入 Mihomo 的连接；DIRECT 仍经过本地核心，不修改系统代理例外或 PAC。",
                             "尚无活动订阅；仅校验 DIRECT/REJECT/REJECT-DROP 规则，选择订阅并启动后生效。"}},
                           {"routingMode", nullptr}}}}));
  // Reading the view must not create the file; only a save does.
  EXPECT_FALSE(std::filesystem::exists(stored));

  // The blank id and the lower-case keyword are deliberate: the reply must come back with a
  // generated id and with DOMAIN-SUFFIX in capitals, while the domain stays as typed.
  const json save = {{"rules", {{{"id", ""}, {"enabled", true}, {"rule", "domain-suffix,example.com,DIRECT"}, {"note", ""}}}},
                     {"expectedRevision", 0}};
  const json saved = app.ask("save_user_rules", save);
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  EXPECT_EQ(saved["ok"]["revision"], 1);
  ASSERT_EQ(saved["ok"]["rules"].size(), 1U);
  EXPECT_EQ(saved["ok"]["rules"][0]["rule"], "DOMAIN-SUFFIX,example.com,DIRECT");
  // 36 characters is the length of a hyphenated UUID in text form.
  EXPECT_EQ(saved["ok"]["rules"][0]["id"].get<std::string>().size(), 36U);
  EXPECT_EQ(saved["ok"]["rules"][0]["enabled"], true);
  // The history entry describes the state that was replaced, not the one just saved: revision 0,
  // given as the string "0", with 0 rules.
  ASSERT_EQ(saved["ok"]["history"].size(), 1U);
  EXPECT_EQ(saved["ok"]["history"][0]["id"], "0");
  EXPECT_EQ(saved["ok"]["history"][0]["count"], 0);
  EXPECT_TRUE(saved["ok"]["history"][0]["createdAt"].is_string());
  // Nothing active: only the rules are written.
  EXPECT_FALSE(std::filesystem::exists(app_data_folder(home.path()) / "runtime" / "active.yaml"));
  const std::string first = fake_core::read_file(stored.string());

  // The same request still expects revision 0 while the stored one is now 1, so it is refused and
  // the file keeps its exact bytes.
  const json again = app.ask("save_user_rules", save);
  ASSERT_TRUE(again.contains("err")) << again.dump();
  EXPECT_EQ(again["err"]["code"], "STATE_CONFLICT");
  EXPECT_EQ(again["err"]["message"], "状态冲突: 用户规则已被更新，请刷新后重新保存");
  EXPECT_EQ(fake_core::read_file(stored.string()), first);

  // expectedRevision 1 matches the stored revision, so the revision check passes and the refusal
  // comes from the target alone.
  const json global = app.ask(
      "save_user_rules",
      {{"rules", {{{"id", ""}, {"enabled", true}, {"rule", "DOMAIN,a.example,GLOBAL"}, {"note", ""}}}}, {"expectedRevision", 1}});
  ASSERT_TRUE(global.contains("err")) << global.dump();
  EXPECT_EQ(global["err"]["code"], "INVALID_INPUT");
  EXPECT_EQ(global["err"]["message"], "输入错误: 第 1 条规则的目标不存在于当前订阅；请选择现有策略或停用该规则");
  EXPECT_EQ(fake_core::read_file(stored.string()), first);

  const ProgramRun ended = app.stop();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
}

}  // namespace
}  // namespace brimvale::testing
