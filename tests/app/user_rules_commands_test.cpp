// The rules editor's commands on a whole application whose core is the fake: what a save sends to a
// running core and writes to user-rules.json and active.yaml, the bytes of both files after every kind
// of failure, the history and its rollback, the check of a draft with and without the core's test,
// and a hand-edited document that is reported and never rewritten.

#include "app/commands/user_rules.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/runtime.h"
#include "records/command_error.h"
#include "storage/config_mutation.h"
#include "storage/data_folder.h"
#include "support/fake_core_app.h"
#include "support/fake_core_harness.h"
#include "support/faulty_file_system.h"
#include "support/installed_app_log.h"
#include "support/test_application.h"
#include "util/yaml_value.h"

namespace brimvale::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Sends the rule commands by name to an application whose disk can be made to fail and whose fake
// core keeps a journal of its runs and requests. A save is judged by its reply, by the bytes of
// the two files, and by the requests journalled after a mark taken just before the command. Saves
// and rollbacks name the revision they expect to replace, so the steps of a test build on each
// other's numbers. Where a failure must change nothing, the test keeps the earlier bytes and
// compares them afterwards.
constexpr std::string_view kRulesSource = test::kOneGroupSource;

constexpr std::string_view kContextChangedText = "活动订阅、运行状态或规则版本已变化；请重新校验后保存";

// A missing file gives nullopt and an empty one an empty string, so a test can tell "never
// written" from "written empty".
std::optional<std::string> rules_bytes(const std::filesystem::path& file) {
  if (!std::filesystem::exists(file)) return std::nullopt;
  return fake_core::read_file(file.string());
}

json rule(std::string_view text, bool enabled = true, std::string_view id = "") {
  return json{{"id", id}, {"enabled", enabled}, {"rule", text}, {"note", ""}};
}

// expected is the revision the caller believes to be current. It is 0 as long as no rules have
// been saved.
json save_args(std::vector<json> rules, std::uint64_t expected) {
  return json{{"rules", rules}, {"expectedRevision", expected}};
}

// The error a command answers for `error`, as code and message.
std::pair<std::string, std::string> failure_parts(const AppError& error) {
  // Uses the application's own conversion, so the cases can name an AppError and needn't repeat
  // the code and the category text that the conversion puts with its message.
  const json value = command_error_to_json_value(to_command_error(error));
  return {value["code"], value["message"]};
}

// Both files a save writes, as bytes; absent when missing.
struct SavedFiles {
  std::optional<std::string> rules;
  std::optional<std::string> active;
  // Compares both files at once. A file present on one side and missing on the other makes the two
  // unequal.
  bool operator==(const SavedFiles&) const = default;
};

class UserRulesCommands : public ::testing::Test {
 protected:
  // Runs after each test, so a validation file left behind is noticed even by a test about
  // something else. The early return is needed because directory_iterator throws when the folder
  // doesn't exist, as in a test that never wrote there.
  void TearDown() override {
    const auto runtime = data_ / storage::kRuntimeFolder;
    if (!std::filesystem::exists(runtime)) return;
    for (const auto& entry : std::filesystem::directory_iterator(runtime)) {
      EXPECT_FALSE(entry.path().filename().string().starts_with("user-rules-validation-")) << entry.path();
    }
  }

  CommandReply call(std::string_view command, const json& args = json::object()) {
    return core_.test_app().call(command, args.dump());
  }
  // For calls that must succeed. A failure is recorded with its error, and an empty value is
  // returned so that the test can go on.
  IpcValue ok(std::string_view command, const json& args = json::object()) {
    CommandReply reply = call(command, args);
    EXPECT_TRUE(reply) << command << ": " << reply.error().dump();
    return reply.value_or(IpcValue());
  }
  // For calls that must fail. It returns the code and the message, or two empty strings if the
  // call succeeded or the error isn't an object, so the caller's comparison fails without an
  // exception.
  std::pair<std::string, std::string> err(std::string_view command, const json& args = json::object()) {
    CommandReply reply = call(command, args);
    EXPECT_FALSE(reply) << command << ": " << (reply ? reply->dump() : "");
    if (reply || !reply.error().is_object()) return {};
    return {reply.error()["code"], reply.error()["message"]};
  }

  // A pasted profile, applied at once.
  void paste_profile() { (void)ok("create_inline_profile", {{"displayName", "Pasted"}, {"source", kRulesSource}}); }
  // Starts the core from active.yaml as it stands, so a profile has to be applied first.
  void start_core() {
    const auto active = rules_bytes(active_path());
    ASSERT_TRUE(active.has_value());
    core_.start_core(*active);
  }

  std::filesystem::path rules_path() const { return data_ / "user-rules.json"; }
  std::filesystem::path active_path() const { return data_ / storage::kRuntimeFolder / "active.yaml"; }
  SavedFiles files() const { return {rules_bytes(rules_path()), rules_bytes(active_path())}; }

  // The payloads of the configuration loads after the first `skip` journal entries, and whether any
  // other controller request came.
  std::vector<std::string> loads_since(std::size_t skip) const {
    // skip is a journal_size() taken earlier: with 5 entries at that time, reading begins at index
    // 5, the first new one.
    std::vector<std::string> payloads;
    const auto entries = core_.journal();
    for (std::size_t i = skip; i < entries.size(); ++i) {
      // The journal also records runs of the core program, such as its configuration test. Those
      // aren't requests and are passed over.
      if (entries[i]["kind"] != "request") continue;
      EXPECT_EQ(entries[i]["method"], "PUT") << entries[i].dump();
      payloads.push_back(json::parse(entries[i]["body"].get<std::string>())["payload"].get<std::string>());
    }
    return payloads;
  }
  // Adds 1 for each controller request and 0 for other entries. A result of 0 therefore doesn't
  // rule out that the core's test was run.
  std::size_t requests_since(std::size_t skip) const {
    std::size_t count = 0;
    const auto entries = core_.journal();
    for (std::size_t i = skip; i < entries.size(); ++i) count += entries[i]["kind"] == "request";
    return count;
  }
  std::size_t journal_size() const { return core_.journal().size(); }

  test::InstalledAppLog log_;
  // core_ keeps the address of this disk, so it is declared first and outlives the application.
  test::FaultyFileSystem disk_;
  test::FakeCoreApp core_{{.fs = &disk_}};
  // Initialised from core_, so it has to be declared after it.
  std::filesystem::path data_ = core_.data_folder();
};

TEST_F(UserRulesCommands, ASaveIsLoadedIntoTheRunningCoreThenWrittenToBothFiles) {
  paste_profile();
  start_core();
  const std::string before_active = *rules_bytes(active_path());
  const auto before = journal_size();
  // The type is typed in lower case on purpose; the view, the file and the core must all show it
  // as DOMAIN.
  const IpcValue view = ok("save_user_rules", save_args({rule("domain,user.example,DIRECT")}, 0));
  EXPECT_EQ(view["revision"], 1);
  EXPECT_EQ(view["routingMode"], "rule");
  EXPECT_EQ(view["rules"][0]["rule"], "DOMAIN,user.example,DIRECT");
  EXPECT_EQ(view["targets"], json::array({"COMPATIBLE", "DIRECT", "GLOBAL", "HK 1", "Out", "PASS", "PASS-RULE",
                                          "REJECT", "REJECT-DROP"}));
  EXPECT_EQ(view["warnings"], json::array({"用户规则只处理进入 Mihomo 的连接；DIRECT 仍经过本地核心，不修改系统代理例外或 PAC。"}));

  const std::string active = *rules_bytes(active_path());
  EXPECT_NE(active, before_active);
  const auto config = yaml::parse(active);
  ASSERT_TRUE(config);
  // The user's rule comes first in the merged list, ahead of the profile's own, because rules are
  // matched from the top.
  EXPECT_EQ(config->find("rules")->items().front().text(), "DOMAIN,user.example,DIRECT");
  // Exactly one load, whose payload equals active.yaml byte for byte: what the core runs is what
  // the next start will read.
  EXPECT_EQ(loads_since(before), std::vector<std::string>{active});
  const IpcValue rules = ok("get_rules");
  ASSERT_FALSE(rules["rules"].empty()) << rules.dump();
  EXPECT_EQ(rules["rules"][0]["payload"], "user.example");
  EXPECT_EQ(rules["rules"][0]["proxy"], "DIRECT");
  EXPECT_TRUE(log_.failure_lines().empty());
}

// A rule the core's test refuses ends the save with the core's own text before anything is loaded or
// written; the rules the core reads otherwise than they look (numbers cut to their width) are saved.
TEST_F(UserRulesCommands, ARuleTheCoresTestRefusesFailsTheSaveWithItsTextAndStoresNothing) {
  paste_profile();
  start_core();
  (void)ok("save_user_rules", save_args({rule("DOMAIN,first.example,DIRECT")}, 0));
  // The state after a good save at revision 1, which each refused rule below must leave as it is.
  const SavedFiles saved = files();
  struct Case {
    std::string_view rule;
    std::string_view core_text;
  };
  const Case cases[] = {
      {"AND,((NETWORK,icmp)),DIRECT", "unsupported network type, only TCP/UDP"},
      {"OR,((DOMAIN,a.example),(DST-PORT,abc)),DIRECT", "payloadRule error, intRanges error"},
      {"AND,((DOMAIN,a.example),(MATCH,x)),DIRECT", "unsupported rule type [MATCH] on logic rule"},
      {"NOT,((DOMAIN,a.example),(DOMAIN,b.example)),DIRECT", "not rule must contain one rule"},
      {"DOMAIN-REGEX,(abc,DIRECT", "error parsing regexp: missing closing ) in `(abc`"},
      {"PROCESS-NAME-REGEX,[x,DIRECT", "error parsing regexp: "},
      {"UID,abc,DIRECT", "payloadRule error, intRanges error"},
      {"DSCP,999,DIRECT", "payloadRule error, DSCP out of range 0-63"},
      {"DST-PORT,abc,DIRECT", "payloadRule error, intRanges error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    const auto before = journal_size();
    // Revision 1 stays correct for every case because no refused save raises it, so none of the
    // refusals can come from a stale number.
    const auto [code, message] = err("save_user_rules", save_args({rule(c.rule)}, 1));
    EXPECT_NE(message.find(c.core_text), std::string::npos) << code << ": " << message;
    EXPECT_EQ(files(), saved);
    // The core's test is a separate run of the program, so a refusal there reaches the running
    // core with no request at all.
    EXPECT_EQ(requests_since(before), 0U);
  }
  EXPECT_EQ(ok("get_rules")["rules"][0]["payload"], "first.example");

  std::uint64_t revision = 1;
  // Cut to eight bits, 300 becomes 44, which lies within 0-63, whereas the 999 refused above
  // becomes 231. Likewise 70000 cut to sixteen bits is 4464, a valid port.
  for (std::string_view accepted : {"DSCP,300,DIRECT", "DST-PORT,70000,DIRECT"}) {
    SCOPED_TRACE(accepted);
    // The old number is sent and then raised: the first pass sends 1 and expects 2, the second
    // sends 2 and expects 3.
    const IpcValue view = ok("save_user_rules", save_args({rule(accepted)}, revision++));
    EXPECT_EQ(view["revision"], revision);
    // The file keeps the number as it was typed, not as the core reads it.
    EXPECT_NE(rules_bytes(active_path())->find(accepted), std::string::npos);
  }
}

TEST_F(UserRulesCommands, WithTheCoreStoppedBothFilesAreWrittenWithoutARequest) {
  paste_profile();
  const auto before = journal_size();
  const IpcValue view = ok("save_user_rules", save_args({rule("DOMAIN,user.example,Out")}, 0));
  EXPECT_EQ(view["warnings"], json::array({"用户规则只处理进入 Mihomo 的连接；DIRECT 仍经过本地核心，不修改系统代理例外或 PAC。",
                                           "核心当前未运行；保存的用户规则将在下次启动时加载。"}));
  EXPECT_NE(rules_bytes(active_path())->find("DOMAIN,user.example,Out"), std::string::npos);
  EXPECT_EQ(json::parse(*rules_bytes(rules_path()))["revision"], 1);
  // With no core running, a save must not try the controller at all.
  EXPECT_EQ(requests_since(before), 0U);
}

TEST_F(UserRulesCommands, AFailureAfterTheLoadPutsTheCoreAndBothFilesBack) {
  paste_profile();
  start_core();
  (void)ok("save_user_rules", save_args({rule("DOMAIN,first.example,DIRECT")}, 0));
  const SavedFiles saved = files();
  struct Case {
    std::string_view name;
    json control;
    std::optional<test::Fault> fault;
    // Compared in full only when the core refuses. For the disk fault the message carries details
    // that aren't fixed here, so the code alone is checked.
    AppError expected;
  };
  // Both faults strike once. The first PUT or the first rename of active.yaml fails, and the
  // attempt to put things back then meets a working core and disk.
  const Case cases[] = {
      {"the core refuses the load",
       {{"routes", json::array({{{"method", "PUT"}, {"path", "/configs"}, {"status", 400},
                                 {"body", json{{"message", "refused"}}.dump()}, {"times", 1}}})}},
       std::nullopt, AppError::runtime("Mihomo API HTTP 400")},
      {"active.yaml cannot be written", json::object(),
       test::Fault{.step = test::FsStep::Rename, .error = ENOSPC, .path_suffix = "/active.yaml", .times = 1},
       AppError::io("")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the control of the previous case; the empty object returns the fake core to its
    // ordinary behaviour.
    core_.set_control(c.control);
    if (c.fault) disk_.add_fault(*c.fault);
    const auto before = journal_size();
    const auto [code, message] = err("save_user_rules", save_args({rule("DOMAIN,second.example,DIRECT")}, 1));
    if (c.fault) {
      EXPECT_EQ(code, "IO_ERROR") << message;
    } else {
      EXPECT_EQ(std::pair(code, message), failure_parts(c.expected));
    }
    EXPECT_EQ(files(), saved);
    // The candidate, then the configuration the core ran before.
    const auto loads = loads_since(before);
    // Two loads are expected even when the core refused the first, so the earlier configuration is
    // sent again without relying on the refusal having changed nothing.
    ASSERT_EQ(loads.size(), 2U);
    EXPECT_NE(loads[0].find("second.example"), std::string::npos);
    EXPECT_EQ(loads[1], *saved.active);
  }
  // The stored revision and the running core must agree again, both on the first save.
  EXPECT_EQ(ok("get_user_rules")["revision"], 1);
  EXPECT_EQ(ok("get_rules")["rules"][0]["payload"], "first.example");
}

TEST_F(UserRulesCommands, ACoreRestartBetweenTestAndLoadEndsTheSaveWithoutALoad) {
  paste_profile();
  start_core();
  const SavedFiles saved = files();
  // Nothing creates this file yet. The fake core's test run ends once it appears, which keeps the
  // save waiting between its test and its load for as long as the test needs.
  const auto go_on = core_.data_folder().parent_path() / "test-may-end";
  // The save's test waits until the core was restarted.
  core_.set_control({{"test", {{"stdout", "test is successful\n"}, {"untilFile", go_on.string()}, {"delayMs", 120000}}}});
  const auto before = journal_size();
  // The save blocks until the file exists, so it runs on another thread while this one restarts
  // the core.
  auto saving = std::async(std::launch::async, [this] {
    return call("save_user_rules", save_args({rule("DOMAIN,user.example,DIRECT")}, 0));
  });
  ASSERT_TRUE(fake_core::eventually(
      [&] {
        const auto entries = core_.journal();
        for (std::size_t i = before; i < entries.size(); ++i) {
          // An invocation with -t is the core's configuration test. Seeing one after the mark
          // shows that the save is already under way before the core is stopped.
          if (entries[i]["kind"] == "invocation" && entries[i]["argv"].size() > 1 && entries[i]["argv"][1] == "-t") return true;
        }
        return false;
      },
      30s));
  // Cleared before the restart, so core runs from here on don't wait for the file as well.
  core_.set_control(json::object());
  ASSERT_TRUE(core::stop_core_process(core_.app().core_runtime(), core_.app().core_services()));
  // Uses the same active.yaml, so the files and the rule revision haven't changed. The new run of
  // the core is the one difference the save can notice.
  start_core();
  // The mark is taken after the restart, so entries made by the start itself aren't taken for a
  // load by the save.
  const auto restarted = journal_size();
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // save's test goes on.
  std::ofstream(go_on) << "go";

  const CommandReply reply = saving.get();
  ASSERT_FALSE(reply);
  using Answer = std::pair<std::string, std::string>;
  EXPECT_EQ(Answer(reply.error()["code"], reply.error()["message"]),
            failure_parts(AppError::conflict(std::string(kContextChangedText))));
  EXPECT_EQ(loads_since(restarted), std::vector<std::string>{});
  EXPECT_EQ(files(), saved);
}

TEST_F(UserRulesCommands, TheHistoryKeepsTwentyVersionsAndARollbackSavesOneAgain) {
  // Save n expects revision n and creates n + 1, so the 21 saves replace revisions 0 to 20. The
  // history holds twenty, which drops revision 0 and leaves 20 down to 1, newest first.
  for (std::uint64_t n = 0; n < 21; ++n) {
    const std::string text = "DOMAIN,r" + std::to_string(n) + ".example,DIRECT";
    ASSERT_EQ(ok("save_user_rules", save_args({rule(text)}, n))["revision"], n + 1);
  }
  const IpcValue view = ok("get_user_rules");
  ASSERT_EQ(view["history"].size(), 20U);
  for (std::size_t i = 0; i < 20; ++i) {
    EXPECT_EQ(view["history"][i]["id"], std::to_string(20 - i));
    EXPECT_EQ(view["history"][i]["count"], 1);
  }
  const json document = json::parse(*rules_bytes(rules_path()));
  // Revision n + 1 holds rule r followed by n, so the newest entry, 20, holds r19.
  EXPECT_EQ(document["history"][0]["rules"][0]["rule"], "DOMAIN,r19.example,DIRECT");

  const IpcValue rolled_back = ok("rollback_user_rules", {{"revisionId", "1"}, {"expectedRevision", 21}});
  // A rollback counts as a new save: the contents of revision 1 return under number 22, and the
  // number never goes back.
  EXPECT_EQ(rolled_back["revision"], 22);
  ASSERT_EQ(rolled_back["rules"].size(), 1U);
  EXPECT_EQ(rolled_back["rules"][0]["rule"], "DOMAIN,r0.example,DIRECT");
  // Index 19 of the earlier history is revision 1. Its rule returns with the id it had, not a new
  // one.
  EXPECT_EQ(rolled_back["rules"][0]["id"], document["history"][19]["rules"][0]["id"]);
  EXPECT_EQ(rolled_back["history"][0]["id"], "21");
  EXPECT_EQ(json::parse(*rules_bytes(rules_path()))["history"][0]["rules"][0]["rule"], "DOMAIN,r20.example,DIRECT");
  // Revision 21 entered the history and the oldest entry made room, so the history now runs from
  // 21 down to 2.
  EXPECT_EQ(rolled_back["history"].size(), 20U);

  const std::string before = *rules_bytes(rules_path());
  struct Refusal {
    std::string_view name;
    std::string_view command;
    json args;
    AppError expected;
  };
  // Each case has one fault. Entry 2 still exists, so "+2" fails because ids are matched as text
  // and not as numbers, and the stale rollback fails on its revision alone.
  const Refusal refusals[] = {
      {"a dropped entry", "rollback_user_rules", {{"revisionId", "0"}, {"expectedRevision", 22}},
       AppError::not_found("所选用户规则历史已不存在")},
      {"an id written otherwise", "rollback_user_rules", {{"revisionId", "+2"}, {"expectedRevision", 22}},
       AppError::not_found("所选用户规则历史已不存在")},
      {"a stale rollback", "rollback_user_rules", {{"revisionId", "2"}, {"expectedRevision", 21}},
       AppError::conflict("用户规则已被更新，请刷新后回滚")},
      {"a stale save", "save_user_rules", save_args({rule("MATCH,DIRECT")}, 21),
       AppError::conflict("用户规则已被更新，请刷新后重新保存")},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(err(r.command, r.args), failure_parts(r.expected));
  }
  EXPECT_EQ(*rules_bytes(rules_path()), before);
}

// A start's background step holds the lock for a moment (raising no change count): a save meeting
// that hold waits it out instead of being refused.
TEST_F(UserRulesCommands, ASaveWaitsOutABriefHoldOfTheLock) {
  // Kept in an optional so that the other thread can end the lease by resetting it.
  std::optional<Result<ConfigurationMutationLease>> held(
      core_.app().configuration_mutation_guard().try_acquire(MutationCount::Keep));
  ASSERT_TRUE(held->has_value());
  std::thread releasing([&held] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    held.reset();
  });
  // Issued while the lock is still held. A save that tried the lock just once would answer with a
  // conflict here.
  const CommandReply saved = call("save_user_rules", save_args({rule("MATCH,DIRECT")}, 0));
  // Joined before the assertion, since leaving the test with a joinable thread would end the whole
  // program. It also guarantees that held is no longer in use when it goes out of scope.
  releasing.join();
  ASSERT_TRUE(saved) << saved.error().dump();
  EXPECT_EQ((*saved)["revision"], 1);
}

TEST_F(UserRulesCommands, AHeldLockAndTheLastRevisionRefuseSavesAndRollbacks) {
  {
    // Held for the whole block, so unlike the brief hold above, waiting doesn't help and the
    // commands end up refused as busy.
    const auto lease = core_.app().configuration_mutation_guard().try_acquire();
    ASSERT_TRUE(lease);
    const auto busy = failure_parts(AppError::conflict("配置正在保存或切换，请完成后重试"));
    EXPECT_EQ(err("save_user_rules", save_args({rule("MATCH,DIRECT")}, 0)), busy);
    // There is no entry 0 to return to, yet the answer is the busy conflict, so the lock comes
    // before the search of the history.
    EXPECT_EQ(err("rollback_user_rules", {{"revisionId", "0"}, {"expectedRevision", 0}}), busy);
  }
  EXPECT_FALSE(rules_bytes(rules_path()).has_value());

  // The revision is the largest 64-bit unsigned value; one more would wrap round to 0. The history
  // entry exists, so a rollback to it can fail only on the number.
  const std::string last = R"({
  "schemaVersion": 1,
  "revision": 18446744073709551615,
  "updatedAt": "2026-01-01T00:00:00Z",
  "rules": [],
  "history": [
    {
      "id": "18446744073709551614",
      "createdAt": "2025-12-31T00:00:00Z",
      "rules": []
    }
  ]
})";
  std::ofstream(rules_path()) << last;
  const auto exhausted = failure_parts(AppError::conflict("用户规则版本号已达到上限"));
  // The expected revision matches the stored one, so the refusal comes from the limit and not from
  // a stale number.
  EXPECT_EQ(err("save_user_rules", save_args({rule("MATCH,DIRECT")}, 18446744073709551615ULL)), exhausted);
  EXPECT_EQ(err("rollback_user_rules", {{"revisionId", "18446744073709551614"}, {"expectedRevision", 18446744073709551615ULL}}),
            exhausted);
  EXPECT_EQ(*rules_bytes(rules_path()), last);
}

TEST_F(UserRulesCommands, ValidationReportsItsOwnChecksAndTheCoresTestAndStoresNothing) {
  const std::string scope = "用户规则只处理进入 Mihomo 的连接；DIRECT 仍经过本地核心，不修改系统代理例外或 PAC。";
  const std::string no_profile = "尚无活动订阅；仅校验 DIRECT/REJECT/REJECT-DROP 规则，选择订阅并启动后生效。";
  {
    SCOPED_TRACE("a rule of the wrong shape");
    const IpcValue checked = ok("validate_user_rules", {{"rules", {rule("MATCH,DIRECT,x")}}});
    // The whole reply is compared. A rule of the wrong shape ends the check early: no warnings,
    // normalized rules or preview come with it.
    EXPECT_EQ(checked, (IpcValue{{"valid", false},
                             {"errors", {"输入错误: 第 1 条：MATCH 格式应为 MATCH,目标策略"}},
                             {"warnings", IpcValue::array()},
                             {"normalizedRules", IpcValue::array()},
                             {"preview", ""}}));
  }
  {
    SCOPED_TRACE("a rule the core's test refuses");
    // The rule has the right shape, and the bad address comes to light only in the core's test. By
    // then the warnings have been gathered, so they accompany the error.
    const IpcValue checked = ok("validate_user_rules", {{"rules", {rule("IP-CIDR,300.0.0.0/8,DIRECT")}}});
    EXPECT_EQ(checked["valid"], false);
    ASSERT_EQ(checked["errors"].size(), 1U);
    const std::string last = checked["errors"].back();
    EXPECT_NE(last.find("payloadRule error"), std::string::npos) << last;
    EXPECT_EQ(checked["warnings"], json::array({scope, no_profile}));
  }
  {
    SCOPED_TRACE("warnings in their order");
    // Three rules that together raise every warning expected below: a disabled one with an unknown
    // target, a process rule with stray spaces and lower case, and a MATCH. The unknown target is
    // only a warning, as the rule is disabled.
    const IpcValue checked = ok("validate_user_rules", {{"rules",
                                                         {rule("DOMAIN,gone.example,GLOBAL", false, "off"),
                                                          rule(" process-name,curl,DIRECT"), rule("match,REJECT")}}});
    EXPECT_EQ(checked["valid"], true) << checked.dump();
    EXPECT_EQ(checked["errors"], json::array());
    EXPECT_EQ(checked["warnings"],
              json::array({scope, no_profile, "用户 MATCH 规则会截断后续用户、OpenAI 及订阅规则。",
                           "进程规则已启用 strict 查找；仅匹配本机可识别进程，不代表网关上的远端应用识别。",
                           "停用规则保留但不加载到核心；重新启用时会再次校验目标和语法。",
                           "第 1 条规则的目标不存在于当前订阅；请选择现有策略或停用该规则"}));
    // The normalized list keeps the disabled rule, since it is stored with the others, while the
    // preview below leaves it out: three rules here and two there.
    ASSERT_EQ(checked["normalizedRules"].size(), 3U);
    EXPECT_EQ(checked["normalizedRules"][0]["id"], "off");
    EXPECT_EQ(checked["normalizedRules"][1]["rule"], "PROCESS-NAME,curl,DIRECT");
    const auto preview = yaml::parse(checked["preview"].get<std::string>());
    ASSERT_TRUE(preview && preview->is_mapping());
    // The preview is a fragment with the rules key alone, not a whole configuration.
    ASSERT_EQ(preview->entries().size(), 1U);
    const yaml::Value* listed = preview->find("rules");
    ASSERT_TRUE(listed && listed->is_sequence());
    ASSERT_EQ(listed->items().size(), 2U);
    EXPECT_EQ(listed->items()[0].text(), "PROCESS-NAME,curl,DIRECT");
    EXPECT_EQ(listed->items()[1].text(), "MATCH,REJECT");
  }
  {
    SCOPED_TRACE("a lower-case process rule is no process rule to this check");
    // The word "process-" stands in the domain and not in the rule type, so the warning about
    // process rules must not appear.
    const IpcValue checked = ok("validate_user_rules", {{"rules", {rule("DOMAIN,process-x.example,DIRECT")}}});
    EXPECT_EQ(checked["warnings"], json::array({scope, no_profile}));
    EXPECT_EQ(yaml::parse(checked["preview"].get<std::string>())->find("rules")->items().size(), 1U);
  }
  EXPECT_FALSE(rules_bytes(rules_path()).has_value());
  // Rules found invalid are an ordinary answer of this command, so nothing may be logged as a
  // failed operation.
  EXPECT_EQ(log_.failure_lines(), std::vector<std::string>{});

  paste_profile();
  (void)ok("set_profile_routing_mode", {{"profileId", ok("get_active_profile")["profile"]["id"]}, {"mode", "global"}});
  // GLOBAL was an unknown target without a profile and is accepted now. The warning about the
  // absent profile gives way to those about the global mode and the stopped core.
  const IpcValue with_profile = ok("validate_user_rules", {{"rules", {rule("DOMAIN,a.example,GLOBAL")}}});
  EXPECT_EQ(with_profile["valid"], true) << with_profile.dump();
  EXPECT_EQ(with_profile["warnings"],
            json::array({scope, "当前为 Global/Direct 模式，规则不会按 Rule 模式参与匹配；保存不会自动切换模式。",
                         "核心当前未运行；保存的用户规则将在下次启动时加载。"}));
  EXPECT_FALSE(rules_bytes(rules_path()).has_value());
}

TEST_F(UserRulesCommands, AHandEditedDocumentThatFailsItsCheckIsReportedAndKept) {
  // Builds the document by hand at revision 9, because a save would normalize the rules and could
  // not produce these contents.
  const auto document = [](std::string_view rules, std::string_view history) {
    return R"({"schemaVersion":1,"revision":9,"updatedAt":"2026-01-01T00:00:00Z","rules":)" + std::string(rules) +
           R"(,"history":)" + std::string(history) + "}";
  };
  const auto entry = [](std::string_view id) {
    return R"({"id":")" + std::string(id) + R"(","createdAt":"2025-12-31T00:00:00Z","rules":[]})";
  };
  struct Case {
    std::string_view name;
    std::string bytes;
    std::string_view text;
  };
  // The ids "7" and "007" differ as text but are the same number, so they collide. "-1" can't be a
  // revision, which is unsigned.
  const Case cases[] = {
      {"a lower-case type", document(R"([{"id":"a","enabled":true,"rule":"domain,a.example,DIRECT","note":""}])", "[]"),
       "用户规则存储格式无效；已保留原文件"},
      {"one number twice", document("[]", "[" + entry("7") + "," + entry("007") + "]"), "用户规则历史编号冲突；已保留原文件"},
      {"a negative id", document("[]", "[" + entry("-1") + "]"), "用户规则历史编号无效；已保留原文件"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(rules_path(), std::ios::trunc) << c.bytes;
    // Emptied for each case, so the count at the end covers just this case's three commands.
    log_.log.clear().value();
    const auto refused = failure_parts(AppError::io(std::string(c.text)));
    EXPECT_EQ(err("get_user_rules"), refused);
    // Revision 9 matches the document, so the refusal is due to its contents and not to a stale
    // number.
    EXPECT_EQ(err("save_user_rules", save_args({rule("MATCH,DIRECT")}, 9)), refused);
    EXPECT_EQ(err("rollback_user_rules", {{"revisionId", "7"}, {"expectedRevision", 9}}), refused);
    // A document that can't be read must survive even an attempted save, so that its owner can
    // still repair it.
    EXPECT_EQ(*rules_bytes(rules_path()), c.bytes);
    // The body's failure is logged for the read as for the changes.
    EXPECT_EQ(log_.failure_lines(), std::vector<std::string>{"操作失败：IO_ERROR（storage） x3"});
  }
}

TEST_F(UserRulesCommands, PastedTextIsReadWithoutStoringAndItsRefusalIsAnInputError) {
  // The comment line sets the id and the enabled flag of the rule that follows it. The type is put
  // in upper case, and the note, which the text doesn't give, comes back empty.
  const IpcValue rules = ok("parse_user_rules_text", {{"text", "# mihomo-codex-rule: {\"id\":\"k\",\"enabled\":false}\n"
                                                                 "domain-suffix,example.com,DIRECT\n"}});
  EXPECT_EQ(rules, IpcValue::array({{{"id", "k"}, {"enabled", false}, {"rule", "DOMAIN-SUFFIX,example.com,DIRECT"}, {"note", ""}}}));
  // The key is right but its value is a number and not a list, which is refused as bad input from
  // the user.
  EXPECT_EQ(err("parse_user_rules_text", {{"text", "rules: 5"}}),
            failure_parts(AppError::invalid_input("仅接受包含 rules 数组的 YAML；不接受其他配置字段")));
  EXPECT_FALSE(rules_bytes(rules_path()).has_value());
}

}  // namespace
}  // namespace brimvale::app
