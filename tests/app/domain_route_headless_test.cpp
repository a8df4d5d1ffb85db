// The domain-route panel as a tool driving brimvale-headless sees it, with the fake core: the status of
// a fresh folder, saving drafts, switching the route on and off through proxy control with its lines
// and events, the refusals, the rollback after a read-back that differs, and the route switch of the
// proxy status.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "storage/data_folder.h"
#include "storage/settings_store.h"
#include "support/fake_core_harness.h"
#include "support/headless_run.h"
#include "support/scratch_folder.h"
#include "support/script_folder.h"

namespace brimvale::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Six domains, each followed by its wildcard. The order matters: drafts are compared with the
// whole list, and the loaded rules are checked by index, 0 for openai.com and 11 for *.sora.com.
const std::vector<std::string> kOpenAiDomains = {
    "openai.com",         "*.openai.com",         "chatgpt.com", "*.chatgpt.com", "chat.com", "*.chat.com",
    "oaistatic.com",      "*.oaistatic.com",      "oaiusercontent.com",           "*.oaiusercontent.com",
    "sora.com",           "*.sora.com"};

// The lines of switching the route on against a running core, up to the verification's start.
const std::vector<std::string> kEnableUpToTheVerify = {
    "action=enable phase=prepare result=OK",
    "action=enable phase=validate_load_verify_commit result=OK",
    "phase=validate result=START",
    "phase=load result=START",
    "phase=verify result=START",
};

// Builds the policy argument of a save. An empty target stands for a draft in which no exit has
// been chosen yet.
json selection(std::vector<std::string> tools, std::vector<std::string> custom, std::string target) {
  return {{"tools", std::move(tools)}, {"customDomains", std::move(custom)}, {"target", std::move(target)}};
}

// A missing file gives nullopt and an empty one an empty string, so comparing before and after
// also notices a file that appeared or vanished.
std::optional<std::string> file_bytes(const std::filesystem::path& file) {
  if (!std::filesystem::exists(file)) return std::nullopt;
  return fake_core::read_file(file.string());
}

// Drives one headless child through JSON lines. Its core is a script whose behaviour comes from
// control.json and which records what happens in a journal. Tests steer the core with set_control,
// talk to the application with send and answer, and read log and events after stop.
class HeadlessDomainRoute : public ::testing::Test {
 protected:
  // Writes a control file with nothing but the journal path, so the fake has one to read even in
  // tests that never change it.
  HeadlessDomainRoute() { set_control(json::object()); }

  void SetUp() override {
    // The launcher and the stored settings must exist before the child starts. The child finds the
    // launcher through MIHOMO_BIN, and the launcher has the path of the control file built in.
    core_ = scripts_.write_script("bin/mihomo", fake_core::fake_core_launcher((scripts_ / "control.json").string()));
    (void)store_settings_on_free_ports(home_.path(), storage::default_app_settings());
    app_.emplace(home_.path(), std::vector<std::string>{}, Environment{{"MIHOMO_BIN", core_.string()}});
  }
  void TearDown() override {
    // A test that has already called stop() left app_ empty, so the child is not ended twice. In
    // the others, the exit code is checked here.
    if (app_) (void)stop();
  }

  // Replaces the fake's control file in one rename (the journal stays).
  void set_control(json control) const {
    // Each call replaces the whole control, so what an earlier call set is gone unless it is given
    // again. Only the journal path is added for the caller.
    control["journal"] = journal();
    (void)scripts_.write_file("control.json.new", control.dump());
    // Both names are in one folder, so the fake reads either the old control or the new one, never
    // a half-written file.
    std::filesystem::rename(scripts_ / "control.json.new", scripts_ / "control.json");
  }

  [[nodiscard]] std::filesystem::path data() const { return app_data_folder(home_.path()); }
  [[nodiscard]] std::filesystem::path document() const { return data() / "local-routing" / "domains.json"; }
  [[nodiscard]] std::filesystem::path active() const { return data() / "runtime" / "active.yaml"; }
  [[nodiscard]] std::string journal() const { return (scripts_ / "journal.jsonl").string(); }

  // Sends a request without waiting; its id.
  int send(std::string_view command, const json& args = json::object()) {
    // Ids count up from 1 and are not reused within a test, so they can serve as keys in answers_.
    const int id = ++last_id_;
    app_->send(json{{"id", id}, {"command", command}, {"args", args}}.dump());
    return id;
  }
  // The answer to request `id`; answers to other requests that come first are kept for their turn.
  json answer(int id) {
    // Answers may come out of order. If 8 is wanted and the line for 9 comes first, 9 is stored
    // and the loop reads on; a later answer(9) then finds it without reading.
    while (!answers_.contains(id)) {
      const auto line = app_->wait_for_line(R"({"id":)", 60000ms);
      // No line within 60 seconds ends the loop. The check below then records the failure and the
      // caller gets an empty object.
      if (!line) break;
      answers_[json::parse(*line)["id"].get<int>()] = *line;
    }
    EXPECT_TRUE(answers_.contains(id)) << "request " << id << " was not answered";
    // The line stays in the map after it is read, which lets written_keys go back to it.
    return answers_.contains(id) ? json::parse(answers_[id]) : json::object();
  }
  // The keys of a successful answer's value in the order they were written.
  std::vector<std::string> written_keys(int id) {
    (void)answer(id);
    std::vector<std::string> keys;
    // answers_ holds the raw lines because parsing into json would sort the keys; ordered_json
    // keeps them as written.
    const nlohmann::ordered_json reply = nlohmann::ordered_json::parse(answers_[id]);
    for (const auto& [key, value] : reply["ok"].items()) keys.push_back(key);
    return keys;
  }
  json ask(std::string_view command, const json& args = json::object()) { return answer(send(command, args)); }
  // A refusal is recorded as a failure but does not stop the test; the caller then gets null.
  json ok(std::string_view command, const json& args = json::object()) {
    const json reply = ask(command, args);
    EXPECT_TRUE(reply.contains("ok")) << command << ": " << reply.dump();
    return reply.value("ok", json());
  }
  json err(std::string_view command, const json& args = json::object()) {
    const json reply = ask(command, args);
    EXPECT_TRUE(reply.contains("err")) << command << ": " << reply.dump();
    return reply.value("err", json::object());
  }
  // Reads on until a "proxy-control-state" event shows `busy`; whether one came.
  bool wait_until_busy(std::string_view busy) {
    // Events with another busy word are read past and dropped. The 30 seconds count for each wait,
    // not for the whole search.
    while (const auto line = app_->wait_for_line(R"({"event":"proxy-control-state")", 30000ms)) {
      if (json::parse(*line)["payload"]["busy"] == busy) return true;
    }
    return false;
  }
  // The payloads of the "proxy-control-state" events the stopped driver wrote, in order.
  [[nodiscard]] std::vector<json> state_events() const {
    std::vector<json> events;
    // out_ is filled by stop(), so before that call there are no events to find.
    for (const std::string& line : text_lines(out_)) {
      if (line.starts_with(R"({"event":"proxy-control-state")")) events.push_back(json::parse(line)["payload"]);
    }
    return events;
  }
  // The busy words of the events from the first that shows the routing operation on.
  [[nodiscard]] std::vector<json> busy_from_routing() const {
    std::vector<json> busy;
    for (const json& event : state_events()) {
      // The empty vector doubles as the "not yet seen" flag. Events of null, "starting", null,
      // "routing", null give "routing", null: what came before is dropped, and all that follows is
      // kept, null included. Index 1 is thus the state right after the first routing event.
      if (busy.empty() && event["busy"] != "routing") continue;
      busy.push_back(event["busy"]);
    }
    return busy;
  }

  // Pastes the profile and activates it; the status read after.
  json paste_profile(std::string_view source = fake_core::kAiGroupSource) {
    // The profile is created first because activation needs its id. The status returned holds the
    // profile id and revision that an apply has to send.
    const json created = ok("create_inline_profile", {{"displayName", "Pasted"}, {"source", source}});
    (void)ok("activate_profile", {{"profileId", created["profile"]["id"]}});
    return ok("domain_route_status");
  }
  // Starts in manual mode and waits until the core's own start-up is over: it answers before it
  // applies its first configuration, which would replace one loaded meanwhile.
  void start_proxy() {
    // Counted before the start because the journal keeps the entries of earlier runs; the wait
    // below is for one more than this, not for just any "running" entry.
    const std::size_t running = fake_core::count_journal(journal(), "running");
    const json started = ok("proxy_control_action", {{"request", {{"action", "start"}}}});
    EXPECT_EQ(started["network"]["state"], "local_only") << started;
    EXPECT_TRUE(fake_core::wait_for_journal(journal(), "running", running + 1, 30000ms));
  }
  // `expected` is the revision the caller believes is stored. The whole reply is returned, so that
  // a test can look at a refusal too.
  json save(const json& policy, std::uint64_t expected) {
    return ask("save_domain_route", {{"policy", policy}, {"expectedRevision", expected}});
  }
  // Revision, profile id and profile revision are copied from `status`, so passing an older or
  // altered status is how a test makes a stale apply. Without a profile both profile fields are
  // null.
  json apply(bool enabled, const json& status, bool confirmed = true) {
    return ask("apply_domain_route", {{"enabled", enabled},
                                      {"expectedRevision", status["document"]["revision"]},
                                      {"profileId", status["profileId"]},
                                      {"profileRevision", status["profileRevision"]},
                                      {"confirmed", confirmed}});
  }

  // Ends the driver; the messages of its application log, oldest first.
  std::vector<std::string> stop() {
    // The log file and the output are taken only after the child has ended, so lines written while
    // it was closing are included.
    const ProgramRun ended = app_->stop();
    // Marks the child as ended for TearDown. No request can be sent after this.
    app_.reset();
    out_ = ended.out;
    EXPECT_EQ(ended.exit_code, 0) << ended.err;
    std::vector<std::string> messages;
    for (const StoredLogEntry& entry : read_app_log_file(data() / storage::kAppLogFile)) {
      messages.push_back(entry.message);
    }
    return messages;
  }

  // route_lines without the saves' lines.
  static std::vector<std::string> apply_lines(const std::vector<std::string>& messages) {
    std::vector<std::string> lines = route_lines(messages);
    // Leaves only the lines of applies, so a test can save drafts without listing those lines in
    // what it expects.
    std::erase_if(lines, [](const std::string& line) { return line.starts_with("action=save "); });
    return lines;
  }

  // The event and step lines of the domain route among `messages`, each without its operation id and
  // elapsed time: "action=… phase=… result=…" or "phase=… result=…". An id that is no UUID, or an
  // elapsed time that is no number, keeps the line out.
  static std::vector<std::string> route_lines(const std::vector<std::string>& messages) {
    // The prefix has 23 characters, the id 36 and the blank after it 1, so the blank is at index
    // 59 and the rest begins at 60. Shorter messages are skipped before those positions are read.
    constexpr std::string_view kHead = "domain_route operation=";
    std::vector<std::string> found;
    for (const std::string& message : messages) {
      if (!message.starts_with(kHead) || message.size() < kHead.size() + 37) continue;
      const std::string id = message.substr(kHead.size(), 36);
      // Checks the characters only, lower-case hex digits and dashes, not where the dashes stand.
      if (id.find_first_not_of("0123456789abcdef-") != std::string::npos || message[kHead.size() + 36] != ' ') continue;
      std::string rest = message.substr(kHead.size() + 37);
      // " elapsed_ms=" has 12 characters. In "phase=verify elapsed_ms=15 result=OK" it is found at
      // 12, the number begins at 24 and the next blank is at 26, so "15" is checked and 14
      // characters are erased, leaving "phase=verify result=OK". With no blank after the number,
      // both substr and erase run to the end of the line. A line without the field is kept as it
      // is.
      if (const auto at = rest.find(" elapsed_ms="); at != std::string::npos) {
        const auto end = rest.find(' ', at + 1);
        const std::string ms = rest.substr(at + 12, end - at - 12);
        if (ms.empty() || ms.find_first_not_of("0123456789") != std::string::npos) continue;
        rest.erase(at, end - at);
      }
      found.push_back(rest);
    }
    return found;
  }

  // The folders are declared before the child, so they are destroyed after it and outlive its use
  // of their files.
  test::ScratchFolder home_;
  ScriptFolder scripts_;
  std::filesystem::path core_;
  // Empty until SetUp has prepared the files and again after stop().
  std::optional<HeadlessChild> app_;
  int last_id_ = 0;
  std::map<int, std::string> answers_;  // each answer line by its request id
  std::string out_;  // what the driver wrote, once stopped
};

TEST_F(HeadlessDomainRoute, AFreshFolderAnswersTheDefaultRouteAndWritesNothing) {
  // Sent and answered in two steps because written_keys needs the id to find the raw line.
  const int asked = send("domain_route_status");
  const json status = answer(asked)["ok"];
  EXPECT_EQ(written_keys(asked), (std::vector<std::string>{"document", "presets", "targets", "profileId", "profileRevision", "status",
                                            "readiness", "verification", "ingress", "warning", "userRuleCount"}));
  // With nothing stored, the draft is already filled with the openai tool and its domains, but it
  // has no target and nothing is applied.
  EXPECT_EQ(status["document"], (json{{"schemaVersion", 1},
                                      {"revision", 0},
                                      {"enabled", false},
                                      {"draft",
                                       {{"domains", kOpenAiDomains},
                                        {"target", ""},
                                        {"tools", {"openai"}},
                                        {"customDomains", json::array()}}},
                                      {"applied", nullptr}}));
  ASSERT_EQ(status["presets"].size(), 3U);
  EXPECT_EQ(status["presets"][0]["id"], "openai");
  EXPECT_EQ(status["presets"][0]["name"], "OpenAI · ChatGPT / API");
  EXPECT_EQ(status["presets"][1]["id"], "claude");
  EXPECT_EQ(status["presets"][1]["name"], "Claude · 网页 / API");
  EXPECT_EQ(status["presets"][2]["id"], "gemini");
  EXPECT_EQ(status["presets"][2]["name"], "Gemini · 网页 / AI Studio / API");
  EXPECT_EQ(status["targets"], json::array());
  EXPECT_EQ(status["profileId"], nullptr);
  EXPECT_EQ(status["profileRevision"], nullptr);
  EXPECT_EQ(status["status"], "已关闭");
  EXPECT_EQ(status["readiness"], "no_profile");
  EXPECT_EQ(status["verification"], "off");
  EXPECT_EQ(status["ingress"], (json{{"state", "stopped"}, {"message", "代理核心已停止，路由当前不处理流量"}}));
  EXPECT_EQ(status["warning"],
            "域名路由优先于本地规则、AI 规则与订阅规则；未匹配流量保持原规则。*.example.com 仅匹配子域，根域须另列；"
            "覆盖 HTTPS/WSS 的所有路径，不解密内容，不修改 Codex 配置。");
  EXPECT_EQ(status["userRuleCount"], 0);
  // The default document above is made up for the answer; a read must not create the folder.
  EXPECT_FALSE(std::filesystem::exists(data() / "local-routing"));
}

TEST_F(HeadlessDomainRoute, ASaveNormalisesTheDraftRaisesTheRevisionAndRefusesWhatIsNoDomainList) {
  const json saved = save(selection({"openai"}, {"  HTTPS://Api.Example.com/*"}, ""), 0);
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  const json& draft = saved["ok"]["document"]["draft"];
  EXPECT_EQ(saved["ok"]["document"]["revision"], 1);
  EXPECT_EQ(saved["ok"]["document"]["enabled"], false);
  EXPECT_EQ(saved["ok"]["document"]["applied"], nullptr);
  EXPECT_EQ(draft["customDomains"], json::array({"api.example.com"}));
  // Preset domains come first and custom ones after them, which makes 13 here.
  std::vector<std::string> domains = kOpenAiDomains;
  domains.push_back("api.example.com");
  EXPECT_EQ(draft["domains"], domains);
  // The stored form is checked as text: two-space indentation, the version and revision first, and
  // no newline at the end. It also serves as the reference for the refusals below.
  const std::string stored = file_bytes(document()).value_or("");
  EXPECT_TRUE(stored.starts_with("{\n  \"schemaVersion\": 1,\n  \"revision\": 1,\n")) << stored;
  EXPECT_TRUE(stored.ends_with("}")) << stored;

  // The document is at revision 1 by now, so expecting 0 is a conflict and the stored draft must
  // survive.
  const json stale = save(selection({"openai"}, {}, ""), 0);
  EXPECT_EQ(stale["err"]["code"], "STATE_CONFLICT") << stale.dump();
  EXPECT_EQ(stale["err"]["message"], "状态冲突: 路由设置已变化，请重新读取；草稿未覆盖");
  EXPECT_EQ(file_bytes(document()), stored);

  std::vector<std::string> many;
  // 95 custom domains are below the limit of 100 on their own, but with the 12 of the openai tool
  // they make 107. The limit applies to the combined list.
  for (int i = 0; i < 95; ++i) many.push_back(fmt::format("host{}.example.org", i));
  struct Refused {
    json policy;
    std::string message;
  };
  const std::string entry = "输入错误: 请填域名或 *.子域通配符；不支持 IP、端口、账号、查询参数或路径筛选。HTTPS 下按域名覆盖所有路径";
  // The first four fail on the entry itself: a port, a path, an IP address and an underscore. Four
  // tools are refused for their number although one is also repeated; two equal ones get the
  // message about repetition.
  const std::vector<Refused> refused = {
      {selection({}, {"example.com:443"}, ""), entry},
      {selection({}, {"example.com/docs"}, ""), entry},
      {selection({}, {"192.168.1.10"}, ""), entry},
      {selection({}, {"a_b.com"}, ""), entry},
      {selection({"openai", "claude", "gemini", "openai"}, {}, ""), "输入错误: AI 工具数量无效"},
      {selection({"claude", "claude"}, {}, ""), "输入错误: AI 工具重复"},
      {selection({"openai"}, many, ""), "输入错误: 域名最多 100 条，目标组名称须有效"},
  };
  for (const Refused& c : refused) {
    // Revision 1 is the current one, so each refusal is about the content. None of them raises the
    // revision, which is why the same number works for the whole list.
    const json reply = save(c.policy, 1);
    EXPECT_EQ(reply["err"]["code"], "INVALID_INPUT") << c.policy.dump() << " " << reply.dump();
    EXPECT_EQ(reply["err"]["message"], c.message) << c.policy.dump();
    EXPECT_EQ(file_bytes(document()), stored) << c.policy.dump();
  }

  // One accepted save, one conflict and seven invalid inputs: each attempt leaves exactly one
  // line, in the order sent.
  std::vector<std::string> expected = {"action=save phase=save result=OK", "action=save phase=save result=STATE_CONFLICT"};
  expected.insert(expected.end(), refused.size(), "action=save phase=save result=INVALID_INPUT");
  EXPECT_EQ(route_lines(stop()), expected);
}

TEST_F(HeadlessDomainRoute, SwitchingOnInManualModeLoadsVerifiesAndCommitsAsOneRoutingOperation) {
  json status = paste_profile();
  start_proxy();
  EXPECT_EQ(status["targets"], json::array({"AI"}));
  // The first save takes the document from revision 0 to 1, and the apply below takes it to 2.
  const json saved = save(selection({"openai"}, {}, "AI"), 0);
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  const json applied = apply(true, saved["ok"]);
  ASSERT_TRUE(applied.contains("ok")) << applied.dump();
  EXPECT_EQ(applied["ok"]["verification"], "verified");
  EXPECT_EQ(applied["ok"]["status"], "规则已载入 · 仅本地入口，系统流量未接管");
  EXPECT_EQ(applied["ok"]["document"]["enabled"], true);
  // The draft is copied into "applied" as it stands, so from here the two can differ only through
  // a later save.
  EXPECT_EQ(applied["ok"]["document"]["applied"], saved["ok"]["document"]["draft"]);
  EXPECT_EQ(applied["ok"]["ingress"]["state"], "local_only");

  const json rules = ok("get_rules");
  // The route's rules stand ahead of the profile's own, so its 12 domains take indexes 0 to 11.
  ASSERT_GE(rules["rules"].size(), 12U) << rules.dump();
  EXPECT_EQ(rules["rules"][0]["type"], "Domain") << rules.dump();
  EXPECT_EQ(rules["rules"][0]["payload"], "openai.com");
  EXPECT_EQ(rules["rules"][0]["proxy"], "AI");
  EXPECT_EQ(rules["rules"][1]["payload"], "*.openai.com");
  EXPECT_EQ(rules["rules"][11]["proxy"], "AI");

  const json snapshot = ok("proxy_control_status");
  // "enabled" says the route is switched on, while "active" stays false because only the local
  // entrance is in use. The intent holds the arguments for the opposite switch: off, at revision
  // 2, for the same profile.
  EXPECT_EQ(snapshot["route"], (json{{"active", false},
                                     {"enabled", true},
                                     {"label", "路由 · 本地"},
                                     {"message", "规则已载入 · 仅本地入口，系统流量未接管"},
                                     {"readyToToggle", true},
                                     {"intent",
                                      {{"enabled", false},
                                       {"expectedRevision", 2},
                                       {"profileId", status["profileId"]},
                                       {"profileRevision", status["profileRevision"]},
                                       {"confirmed", true}}},
                                     {"domains", 12},
                                     {"target", "AI"}}));

  // stop() has to come before busy_from_routing, which reads the output that stop() collects.
  const std::vector<std::string> lines = apply_lines(stop());
  const std::vector<json> busy = busy_from_routing();
  // Guards the index 1 below; that entry must be null, meaning idle again.
  ASSERT_GE(busy.size(), 2U);
  EXPECT_EQ(busy[1], nullptr);
  std::vector<std::string> expected = kEnableUpToTheVerify;
  expected.insert(expected.end(), {
      "phase=verify result=OK",
      "phase=commit result=OK",
      "action=enable phase=complete result=OK",
  });
  EXPECT_EQ(lines, expected);
  // A wildcard entry is written as a DOMAIN-WILDCARD rule with the chosen group as its exit.
  EXPECT_NE(file_bytes(active()).value_or("").find("DOMAIN-WILDCARD,*.sora.com,AI"), std::string::npos);
}

// The core answers before it applies its first configuration (here 2 s later), which replaces whatever
// was loaded meanwhile. A start is accepted only once that apply has set the rules and opened the
// listeners, so a route switched on at once is loaded after it and stays once the core's start-up is over.
TEST_F(HeadlessDomainRoute, ARouteSwitchedOnRightAfterAStartIsLoadedAfterTheCoresOwnFirstApply) {
  (void)paste_profile();
  // Saved before the start, so that the apply can follow the start with nothing in between.
  const json saved = save(selection({"openai"}, {}, "AI"), 0);
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  set_control({{"applyDelayMs", 2000}});
  // start_proxy is not used here because it waits for "running" and would hide the very overlap
  // under test. The count is taken before the start, and the wait for one more comes only after
  // the apply.
  const std::size_t running = fake_core::count_journal(journal(), "running");
  const json started = ok("proxy_control_action", {{"request", {{"action", "start"}}}});
  EXPECT_EQ(started["network"]["state"], "local_only") << started;
  const json applied = apply(true, saved["ok"]);
  ASSERT_TRUE(applied.contains("ok")) << applied.dump();
  EXPECT_EQ(applied["ok"]["verification"], "verified");
  // Only now is the core's own first configuration in place, so reading the rules shows whether it
  // replaced the route.
  ASSERT_TRUE(fake_core::wait_for_journal(journal(), "running", running + 1, 30000ms));
  const json rules = ok("get_rules");
  ASSERT_FALSE(rules["rules"].empty()) << rules.dump();
  EXPECT_EQ(rules["rules"][0]["payload"], "openai.com") << rules.dump();
}

// The core trims each field of a rule; the rule is written as it was typed.
TEST_F(HeadlessDomainRoute, AUserRuleTypedWithSpacesAfterItsCommasIsWrittenAsTypedAndVerifies) {
  paste_profile();
  start_proxy();
  // The blanks around the fields are deliberate. They stay in active.yaml, while the core reports
  // the trimmed payload, so the verification has to treat the two as equal.
  const json rules = ask("save_user_rules", {{"rules", {{{"id", ""}, {"enabled", true}, {"rule", "DOMAIN, api.example.org , AI"}, {"note", ""}}}},
                                             {"expectedRevision", 0}});
  ASSERT_TRUE(rules.contains("ok")) << rules.dump();
  const json saved = save(selection({"openai"}, {}, "AI"), 0);
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  const json applied = apply(true, saved["ok"]);
  ASSERT_TRUE(applied.contains("ok")) << applied.dump();
  EXPECT_EQ(applied["ok"]["verification"], "verified");
  EXPECT_NE(file_bytes(active()).value_or("").find("DOMAIN, api.example.org , AI"), std::string::npos);
  const json listed = ok("get_rules");
  ASSERT_GE(listed["rules"].size(), 13U) << listed.dump();
  // Index 12 is the first place after the 12 route rules: user rules follow the route.
  EXPECT_EQ(listed["rules"][12]["payload"], "api.example.org") << listed.dump();
  (void)stop();
}

TEST_F(HeadlessDomainRoute, TheOperationsEventsShowItBusyRoutingAndThenIdle) {
  const json status = ok("domain_route_status");
  // The missing confirmation is found inside the operation, not before it. That is why the refusal
  // still shows up in the events as routing and then idle.
  const json refused = apply(true, status, false);
  EXPECT_EQ(refused["err"]["code"], "INVALID_INPUT") << refused.dump();
  EXPECT_EQ(refused["err"]["stage"], "domain_route/prepare");
  EXPECT_EQ(refused["err"]["message"], "输入错误: 应用域名路由需要确认");
  // A refused apply leaves the revision as it was.
  EXPECT_EQ(ok("domain_route_status")["document"]["revision"], 0);

  const std::vector<std::string> lines = apply_lines(stop());
  const std::vector<json> busy = busy_from_routing();
  ASSERT_GE(busy.size(), 2U);
  EXPECT_EQ(busy[1], nullptr);
  // The prepare phase appears twice, first with OK and then with the refusal, so an OK for prepare
  // alone does not mean that the apply went through.
  EXPECT_EQ(lines, (std::vector<std::string>{"action=enable phase=prepare result=OK",
                                             "action=enable phase=prepare result=INVALID_INPUT"}));
}

TEST_F(HeadlessDomainRoute, AnApplyIsRefusedForAnotherProfileADraftWithoutAnExitAndWhileTheProxyStarts) {
  json status = paste_profile();
  json stale = status;
  // A well-formed revision that is not the active one, so the refusal is about the mismatch and
  // not about the format.
  stale["profileRevision"] = "00000000-0000-4000-8000-000000000000";
  const json other = apply(true, stale);
  EXPECT_EQ(other["err"]["message"], "状态冲突: 活动配置已变化，请刷新后再应用路由") << other.dump();
  EXPECT_EQ(other["err"]["stage"], "domain_route/prepare");

  std::uint64_t revision = 0;
  // Both drafts are saved, at revisions 0 and 1, because a draft may lack a usable exit; only the
  // apply insists on a policy group. The refused applies do not raise the revision, so the counter
  // stays right.
  for (const std::string target : {"DIRECT", ""}) {
    const json saved = save(selection({"openai"}, {}, target), revision++);
    ASSERT_TRUE(saved.contains("ok")) << saved.dump();
    const json refused = apply(true, saved["ok"]);
    EXPECT_EQ(refused["err"]["code"], "INVALID_INPUT") << target;
    EXPECT_EQ(refused["err"]["message"], "输入错误: 请添加域名并明确选择当前配置中的出口策略组") << target;
  }

  // A start that takes its time holds the operation permit.
  set_control({{"startup", {{"delayMs", 3000}}}});
  const int starting = send("proxy_control_action", {{"request", {{"action", "start"}}}});
  // Without this wait the apply could get in before the start and take the permit itself.
  ASSERT_TRUE(wait_until_busy("starting"));
  // The status can still be read during the start; only the apply needs the permit. Switching off
  // is refused just like switching on.
  const json busy = apply(false, ok("domain_route_status"));
  EXPECT_EQ(busy["err"]["code"], "STATE_CONFLICT") << busy.dump();
  EXPECT_EQ(busy["err"]["message"], "状态冲突: 代理正在执行另一项操作，请等待结果。");
  EXPECT_EQ(busy["err"]["stage"], "state");
  // The start's answer may already have come while the others were read; answer() then takes it
  // from the map.
  EXPECT_TRUE(answer(starting).contains("ok"));

  const std::vector<std::string> messages = stop();
  // Being refused the permit is logged as a failure once. The two invalid drafts above are
  // answered with INVALID_INPUT but leave no such line.
  EXPECT_EQ(std::ranges::count(messages, std::string("操作失败：STATE_CONFLICT（state）")), 1);
  EXPECT_EQ(std::ranges::count(messages, std::string("操作失败：INVALID_INPUT（input）")), 0);
}

TEST_F(HeadlessDomainRoute, AReadBackThatDiffersRollsTheCoreBackAndLeavesBothFilesAsTheyWere) {
  const json status = paste_profile();
  start_proxy();
  const json saved = save(selection({"openai"}, {}, "AI"), 0);
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  // Taken after the save, so the document to be kept is the one with the new draft, not the state
  // before it.
  const auto document_before = file_bytes(document());
  const auto active_before = file_bytes(active());
  ASSERT_TRUE(active_before.has_value());

  // One read of the rules is answered with an empty list, which makes the verification fail. With
  // "times" at 1 the next read gets the real rules, so the rollback can be checked and succeeds.
  set_control({{"routes", {{{"method", "GET"}, {"path", "/rules"}, {"status", 200}, {"body", R"({"rules":[]})"}, {"times", 1}}}}});
  const json failed = apply(true, saved["ok"]);
  EXPECT_EQ(failed["err"]["code"], "CORE_ERROR") << failed.dump();
  EXPECT_EQ(failed["err"]["stage"], "domain_route/validate_load_verify_commit");
  EXPECT_NE(failed["err"]["message"].get<std::string>().find("本次路由应用未完成；旧核心规则已恢复并核对。"),
            std::string::npos)
      << failed.dump();
  EXPECT_EQ(file_bytes(document()), document_before);
  EXPECT_EQ(file_bytes(active()), active_before);
  const json rules = ok("get_rules");
  // An empty list would have no first rule to look at, and it would also mean that the old rules
  // did not come back.
  ASSERT_FALSE(rules["rules"].empty());
  EXPECT_NE(rules["rules"][0]["payload"], "openai.com") << rules.dump();

  const std::vector<std::string> lines = apply_lines(stop());
  std::vector<std::string> expected = kEnableUpToTheVerify;
  // The verification logs STATE_CONFLICT, but the apply as a whole ends with CORE_ERROR, the code
  // the caller sees. The rollback is started and checked before that last line.
  expected.insert(expected.end(), {
      "phase=verify result=STATE_CONFLICT",
      "phase=rollback result=START",
      "phase=rollback_verified result=OK",
      "action=enable phase=validate_load_verify_commit result=CORE_ERROR",
  });
  EXPECT_EQ(lines, expected);
}

TEST_F(HeadlessDomainRoute, OffWithoutAProfileWritesOnlyTheDocumentAndOnWithTheCoreStoppedOnlyTestsIt) {
  // There is no profile yet, so the profile fields are null; switching off is accepted all the
  // same. It raises the revision to 1 although the route was already off, so the save below
  // expects 1.
  const json off = apply(false, ok("domain_route_status"));
  ASSERT_TRUE(off.contains("ok")) << off.dump();
  EXPECT_EQ(off["ok"]["document"]["revision"], 1);
  EXPECT_EQ(off["ok"]["document"]["enabled"], false);
  EXPECT_TRUE(std::filesystem::exists(document()));
  EXPECT_FALSE(std::filesystem::exists(active()));

  const json status = paste_profile();
  const json saved = save(selection({"openai"}, {"api.example.com"}, "AI"), 1);
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  // Compared after the apply: an unchanged count shows that no request reached a core.
  const std::size_t requests = fake_core::count_journal(journal(), "request");
  const json on = apply(true, saved["ok"]);
  ASSERT_TRUE(on.contains("ok")) << on.dump();
  // Switching on is stored, yet nothing is loaded; the rules wait in active.yaml for the next
  // start.
  EXPECT_EQ(on["ok"]["verification"], "waiting_core");
  EXPECT_EQ(on["ok"]["status"], "已启用 · 暂停，等待代理启动");
  EXPECT_EQ(fake_core::count_journal(journal(), "request"), requests);
  EXPECT_NE(file_bytes(active()).value_or("").find("DOMAIN,api.example.com,AI"), std::string::npos);
  EXPECT_NE(file_bytes(document()).value_or("").find("\"enabled\": true"), std::string::npos);

  const std::vector<std::string> lines = apply_lines(stop());
  // Switching off goes from prepare straight to complete. Switching on still validates the
  // candidate, but has no load, verify or commit phase without a running core.
  const std::vector<std::string> expected = {
      "action=disable phase=prepare result=OK",
      "action=disable phase=complete result=OK",
      "action=enable phase=prepare result=OK",
      "action=enable phase=validate_load_verify_commit result=OK",
      "phase=validate result=START",
      "action=enable phase=complete result=OK",
  };
  EXPECT_EQ(lines, expected);
}

TEST_F(HeadlessDomainRoute, ASaveLandingDuringAReadMakesTheReadAnswerChangedAndTheRouteSwitchNotReady) {
  const json status = paste_profile();
  start_proxy();
  json saved = save(selection({"openai"}, {}, "AI"), 0);
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  ASSERT_TRUE(apply(true, saved["ok"]).contains("ok"));
  // The save made revision 1 and the apply 2; each save in the lambda below then raises it by one.
  std::uint64_t revision = 2;
  const auto rules_reads = [&] {
    std::size_t n = 0;
    // Counts the requests for /rules in the journal. Entries of another kind may lack these
    // fields, so the defaults keep them from throwing.
    for (const json& entry : fake_core::read_journal(journal())) {
      if (entry.value("kind", "") == "request" && entry.value("target", "") == "/rules") ++n;
    }
    return n;
  };
  // The apply's refresh, and each save's, publishes in the background; a status command that reads the
  // core itself shows that publication is over, so it cannot take the slow read meant for the next one.
  const auto settle = [&] {
    // Limited to 100 tries, so a core that is never read cannot hang the test.
    for (int attempt = 0; attempt < 100; ++attempt) {
      const std::size_t before = rules_reads();
      (void)ok("proxy_control_status");
      if (rules_reads() > before) break;
    }
  };

  // Each read waits on the core's rules while a save lands; each route is new, so its count starts
  // afresh.
  int delay = 1500;
  const auto read_during_a_save = [&](std::string_view command) {
    settle();
    // Only one read is slowed down, by about 1.5 seconds; that is the window in which the save has
    // to land.
    set_control({{"routes", {{{"method", "GET"}, {"path", "/rules"}, {"delayMs", delay++}, {"times", 1}}}}});
    const std::size_t before = rules_reads();
    const int reading = send(command);
    // The save must not go out before the core has seen the read, or the read would simply find
    // the new revision and report no change.
    EXPECT_TRUE(fake_core::eventually([&] { return rules_reads() > before; }, 30000ms));
    // The draft is the same as before, so it is the raised revision, not new content, that makes
    // the read stale.
    EXPECT_TRUE(save(selection({"openai"}, {}, "AI"), revision++).contains("ok"));
    // The save's answer usually comes first; the read's is matched by its id.
    return answer(reading);
  };
  const json changed = read_during_a_save("domain_route_status");
  // The answer says "changed" instead of pairing rules and document from two different moments.
  // The ingress is reported as unknown for the same reason.
  EXPECT_EQ(changed["ok"]["verification"], "changed") << changed.dump();
  EXPECT_EQ(changed["ok"]["status"], "配置正在变化 · 请刷新状态重新核对");
  EXPECT_EQ(changed["ok"]["ingress"],
            (json{{"state", "unknown"}, {"message", "代理入口状态待核对，请刷新；未自动改变网络"}}));

  // The same overlap through the proxy status, whose route switch must then show itself as not
  // ready.
  const json snapshot = read_during_a_save("proxy_control_status");
  EXPECT_EQ(snapshot["ok"]["route"]["label"], "路由 · 未就绪") << snapshot.dump();
  EXPECT_EQ(snapshot["ok"]["route"]["message"], "配置正在变化 · 请刷新状态重新核对");
}

}  // namespace
}  // namespace brimvale::testing
