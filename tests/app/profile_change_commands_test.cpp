// Activating, rolling back and pasting profiles on a whole application whose core is the fake: what
// the core's journal shows, the bytes of metadata.json, state.json and active.yaml after a success and
// after each kind of failure, and that a failed paste leaves no profile behind.

#include "app/commands/profile_changes.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/profile_apply_services.h"
#include "config/user_rule_grammar.h"
#include "core/runtime.h"
#include "platform/linux_file_system.h"
#include "profiles/profile_apply.h"
#include "storage/data_folder.h"
#include "storage/profile_store.h"
#include "storage/settings_store.h"
#include "storage/state_update.h"
#include "support/fake_core_app.h"
#include "support/fake_core_harness.h"
#include "support/faulty_file_system.h"
#include "support/installed_app_log.h"
#include "support/test_application.h"

namespace brimvale::app {
namespace {

using namespace std::chrono_literals;

// The given rule goes ahead of MATCH, because rules are tried in order and MATCH takes whatever
// reaches it. The rule text is inserted as it stands, so it must be a complete rule whose target
// is DIRECT or the group Out, the one group this source defines.
std::string source_with_rule(std::string_view rule) {
  return "mode: rule\nproxies:\n  - {name: \"HK 1\", type: socks5, server: 127.0.0.1, port: 1}\n"
         "proxy-groups:\n  - {name: \"Out\", type: select, proxies: [\"HK 1\"]}\nrules:\n  - " +
         std::string(rule) + "\n  - MATCH,Out\n";
}
// The two sources differ in their first rule alone, so finding b.example in a payload or in
// active.yaml is enough to tell that it was built from B and not from A.
const std::string kSourceA = source_with_rule("DOMAIN-SUFFIX,a.example,Out");
const std::string kSourceB = source_with_rule("DOMAIN-SUFFIX,b.example,DIRECT");

// A missing file gives nullopt and an empty one gives an empty string, so a comparison before and
// after a command also notices a file that was created or removed.
std::optional<std::string> bytes_if_present(const std::filesystem::path& file) {
  if (!std::filesystem::exists(file)) return std::nullopt;
  return fake_core::read_file(file.string());
}

// The three files a profile transaction commits, as bytes; active.yaml absent when missing.
struct CommittedFiles {
  // This one belongs to a single profile, while state.json and active.yaml are shared by the whole
  // data folder: pasting a second profile changes those two and leaves the first profile's
  // metadata alone.
  std::optional<std::string> metadata;
  std::optional<std::string> state;
  std::optional<std::string> active;
  // Two absent files compare equal, so a file that was missing before and is still missing counts
  // as unchanged.
  bool operator==(const CommittedFiles&) const = default;
};

// Each test gets its own application, data folder and fake core. Commands go in as JSON text
// through call, and the results are checked from outside: by the journal of the fake core, the
// bytes on disk and the log. The checks read the disk through fs_ or directly, not through disk_,
// so a fault added for the application does not hit them.
class ProfileChangeCommands : public ::testing::Test {
 protected:
  void set_control(nlohmann::json control) const { core_.set_control(std::move(control)); }

  Application& app() { return core_.app(); }

  CommandReply call(std::string_view command, const nlohmann::json& args) {
    return core_.test_app().call(command, args.dump());
  }
  IpcValue ok(std::string_view command, const nlohmann::json& args) {
    CommandReply reply = call(command, args);
    // A failure is recorded but does not end the test, since gtest's ASSERT macros cannot be used
    // in a function that returns a value. The streamed text is evaluated on failure alone, so
    // error() is not asked of a reply that succeeded.
    EXPECT_TRUE(reply) << command << ": " << reply.error().dump();
    return reply.value_or(IpcValue());
  }

  // A new inline profile whose first revision is applied; its id and revision id.
  std::pair<Uuid, Uuid> paste(std::string_view name, const std::string& source) {
    const IpcValue created = ok("create_inline_profile", {{"displayName", name}, {"source", source}});
    return {*Uuid::parse(created["profile"]["id"].get<std::string>()),
            *Uuid::parse(created["revision"]["id"].get<std::string>())};
  }

  // Stores `source` as a new revision of the profile without applying it; its id.
  Uuid store_only(const Uuid& profile_id, const std::string& source) {
    // The id is all that is filled in here. Afterwards the profile's record names the new revision
    // as active, while state.json and active.yaml still describe what was applied before; several
    // tests rely on that gap.
    ProfileRecord record;
    record.id = profile_id;
    auto storing = profiles::store_and_apply_revision(profile_apply_services(app()).staged, data_, record, source,
                                                      std::nullopt, false, nullptr);
    // The result has two layers, one from running the work on the runtime and one from the storing
    // itself, and both must hold before the revision can be read. On failure the check is recorded
    // and an empty Uuid comes back.
    auto stored = core_.test_app().runtime().block_on(std::move(storing));
    EXPECT_TRUE(stored && *stored) << (stored && !*stored ? (*stored).error().text : "no result");
    return stored && *stored ? (*stored)->revision.id : Uuid();
  }

  ProfileRecord record(const Uuid& profile_id) { return app().profile_store().load_profile_record(data_, profile_id).value(); }

  CommittedFiles files(const Uuid& profile_id) const {
    return CommittedFiles{bytes_if_present(storage::profile_directory(data_, profile_id) / "metadata.json"),
                          bytes_if_present(data_ / "state.json"), bytes_if_present(data_ / "runtime" / "active.yaml")};
  }

  // Starts the core through the application on the active configuration and waits until it runs.
  void start_core() {
    // Needs an active configuration, so a paste has to come first; the core is started on the very
    // bytes that active.yaml holds.
    const auto active = app().profile_store().read_active_config(data_).value();
    ASSERT_TRUE(active.has_value());
    core_.start_core(*active);
  }

  [[nodiscard]] std::vector<nlohmann::json> journal() const { return core_.journal(); }
  // The payloads of the configuration loads after the first `skip` journal entries.
  [[nodiscard]] std::vector<std::string> loads_since(std::size_t skip) const {
    std::vector<std::string> payloads;
    const auto entries = journal();
    for (std::size_t i = skip; i < entries.size(); ++i) {
      if (entries[i]["kind"] != "request") continue;
      // A configuration load is the one request these tests expect, so another method in the
      // journal fails the check here instead of being skipped. The body is JSON, and its payload
      // member holds the whole YAML text.
      EXPECT_EQ(entries[i]["method"], "PUT") << entries[i].dump();
      payloads.push_back(
          nlohmann::json::parse(entries[i]["body"].get<std::string>())["payload"].get<std::string>());
    }
    return payloads;
  }
  [[nodiscard]] std::size_t tests_since(std::size_t skip) const {
    std::size_t count = 0;
    const auto entries = journal();
    for (std::size_t i = skip; i < entries.size(); ++i) {
      // A start of the core binary counts when its first argument is -t, which makes it test a
      // configuration and exit. The size is checked before argv[1] is read, so a start without
      // arguments adds 0.
      count += entries[i]["kind"] == "invocation" && entries[i]["argv"].size() > 1 && entries[i]["argv"][1] == "-t";
    }
    return count;
  }

  std::vector<std::string> profile_folders() const {
    std::vector<std::string> names;
    // The iterator throws if the profiles folder itself is missing, so an empty result means that
    // the folder exists and has no entries. The order of the names is unspecified.
    for (const auto& entry : std::filesystem::directory_iterator(data_ / "profiles")) names.push_back(entry.path().filename());
    return names;
  }

  // The order of these members matters: they are built from top to bottom and destroyed in
  // reverse. The log is in place before the application exists and outlives it.
  test::InstalledAppLog log_;
  platform::LinuxFileSystem fs_;
  // Passes every call through until a test adds a fault.
  test::FaultyFileSystem disk_;
  // Keeps a pointer to disk_, which therefore has to be declared above it.
  test::FakeCoreApp core_{{.fs = &disk_}};
  // Taken from core_, so it has to stay below it.
  std::filesystem::path data_ = core_.data_folder();
};

TEST_F(ProfileChangeCommands, APastedProfileBecomesTheActiveConfigurationAtOnce) {
  const std::size_t before = journal().size();
  const IpcValue created = ok("create_inline_profile", {{"displayName", "  Pasted  "}, {"source", kSourceA}});
  EXPECT_EQ(created["updated"], true);
  // The display name is trimmed, while the source label keeps the name as it was typed, spaces
  // included.
  EXPECT_EQ(created["profile"]["displayName"], "Pasted");
  EXPECT_EQ(created["profile"]["source"]["label"], "  Pasted  ");
  EXPECT_EQ(created["summary"]["nodeCount"], 1);
  const Uuid profile_id = *Uuid::parse(created["profile"]["id"].get<std::string>());
  const Uuid revision_id = *Uuid::parse(created["revision"]["id"].get<std::string>());

  EXPECT_EQ(record(profile_id).active_revision_id, revision_id);
  // The first revision has no predecessor, so there is nothing yet that a rollback could return
  // to.
  EXPECT_EQ(record(profile_id).last_known_good_revision_id, std::nullopt);
  const auto state = storage::load_persistent_state(fs_, data_).value();
  EXPECT_EQ(state.active_profile_id, profile_id);
  EXPECT_EQ(state.active_revision_id, revision_id);
  EXPECT_EQ(files(profile_id).active,
            bytes_if_present(storage::revision_directory(data_, profile_id, revision_id) / "effective.yaml"));
  // Tested by the core; nothing sent, since no core runs.
  EXPECT_EQ(tests_since(before), 1U);
  EXPECT_EQ(loads_since(before), std::vector<std::string>{});
  EXPECT_TRUE(log_.failure_lines().empty());
}

TEST_F(ProfileChangeCommands, ANameAtTheLimitIsKeptWholeAsTheLabelAndCutForTheDisplay) {
  // Exactly at the limit, so the name is still accepted; one character more is refused, as
  // AFailedPasteLeavesNoProfileBehind shows. The label keeps all of kInlineNameLimit characters
  // and the display name the first kProfileNameLimit.
  const std::string name(commands::kInlineNameLimit, 'n');
  const IpcValue created = ok("create_inline_profile", {{"displayName", name}, {"source", kSourceA}});
  EXPECT_EQ(created["profile"]["source"]["label"], name);
  EXPECT_EQ(created["profile"]["displayName"], std::string(storage::kProfileNameLimit, 'n'));
}

TEST_F(ProfileChangeCommands, ActivatingBOverASendsBAndRollingBackReturnsToA) {
  const auto [profile_id, revision_a] = paste("Two revisions", kSourceA);
  start_core();
  // Kept as text, because the rollback further down has to send and write exactly these bytes
  // again.
  const std::string config_a = *files(profile_id).active;

  // Stored only: the core, state.json and active.yaml stay as they were, the profile names B.
  std::size_t before = journal().size();
  const CommittedFiles running_a = files(profile_id);
  const Uuid revision_b = store_only(profile_id, kSourceB);
  EXPECT_EQ(loads_since(before), std::vector<std::string>{});
  EXPECT_EQ(files(profile_id).state, running_a.state);
  EXPECT_EQ(files(profile_id).active, running_a.active);
  EXPECT_EQ(record(profile_id).active_revision_id, revision_b);

  before = journal().size();
  const IpcValue activated = ok("activate_profile", {{"profileId", profile_id.to_string()},
                                                     {"revisionId", revision_b.to_string()}});
  EXPECT_EQ(activated["profile"]["activeRevisionId"], revision_b.to_string());
  // The profile's record already named B before this activation, yet the last known good revision
  // has to be A, the one that was really applied until now.
  EXPECT_EQ(activated["profile"]["lastKnownGoodRevisionId"], revision_a.to_string());
  EXPECT_EQ(activated["revisions"].size(), 2U);
  const std::string config_b = *files(profile_id).active;
  EXPECT_NE(config_b.find("b.example"), std::string::npos) << config_b;
  EXPECT_EQ(loads_since(before), std::vector<std::string>{config_b});
  EXPECT_EQ(storage::load_persistent_state(fs_, data_).value().active_revision_id, revision_b);

  before = journal().size();
  const IpcValue rolled_back = ok("rollback_profile", {{"profileId", profile_id.to_string()}});
  EXPECT_EQ(rolled_back["profile"]["activeRevisionId"], revision_a.to_string());
  // The two revisions change places: A is active again and B, which was applied until now, becomes
  // the last known good one.
  EXPECT_EQ(rolled_back["profile"]["lastKnownGoodRevisionId"], revision_b.to_string());
  EXPECT_EQ(loads_since(before), std::vector<std::string>{config_a});
  EXPECT_EQ(*files(profile_id).active, config_a);
  EXPECT_EQ(storage::load_persistent_state(fs_, data_).value().active_revision_id, revision_a);

  // Activating the active revision again sends it again and keeps the last known good one.
  before = journal().size();
  // With a null revisionId the command takes the profile's own active revision, here A. The last
  // known good one must stay B; if A replaced it, a rollback would have no other revision to
  // return to.
  const IpcValue again = ok("activate_profile", {{"profileId", profile_id.to_string()}, {"revisionId", nullptr}});
  EXPECT_EQ(again["profile"]["lastKnownGoodRevisionId"], revision_b.to_string());
  EXPECT_EQ(loads_since(before), std::vector<std::string>{config_a});
  EXPECT_TRUE(log_.failure_lines().empty());
}

TEST_F(ProfileChangeCommands, RefusalsBeforeTheTransactionAreLoggedAndChangeNothing) {
  // The first profile has a single revision and so nothing to roll back to. The second supplies a
  // revision id that exists, but under another profile, which must be answered like an unknown
  // one.
  const auto [fresh, fresh_revision] = paste("Fresh", kSourceA);
  const auto [other, other_revision] = paste("Other", kSourceB);
  const CommittedFiles before = files(fresh);
  struct Case {
    std::string_view command;
    nlohmann::json args;
    std::string_view code;
    // Searched for inside the message, since the NOT_FOUND texts go on after this beginning; the
    // code above is compared whole.
    std::string_view text;
  };
  const Case cases[] = {
      {"rollback_profile", {{"profileId", fresh.to_string()}}, "STATE_CONFLICT", "没有可回滚的稳定版本"},
      {"rollback_profile", {{"profileId", Uuid::generate_v4().to_string()}}, "NOT_FOUND", "profile "},
      {"activate_profile", {{"profileId", fresh.to_string()}, {"revisionId", other_revision.to_string()}},
       "NOT_FOUND", "revision "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    // Cleared for each case, so that the single line expected below belongs to this refusal and
    // not to an earlier one with the same code.
    log_.log.clear().value();
    const CommandReply reply = call(c.command, c.args);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error()["code"], c.code);
    EXPECT_NE(reply.error()["message"].get<std::string>().find(c.text), std::string::npos) << reply.error().dump();
    ASSERT_EQ(log_.failure_lines().size(), 1U);
    EXPECT_TRUE(log_.failure_lines()[0].starts_with("操作失败：" + std::string(c.code))) << log_.failure_lines()[0];
  }
  // The state names the profile pasted last; the refusals left the first one as it was.
  EXPECT_EQ(files(fresh).metadata, before.metadata);

  // A profile without any active revision has nothing to activate.
  const ProfileRecord empty =
      app().profile_store().create_profile_record(data_, "Empty", ProfileSource{.kind = ProfileSource::Inline{"Empty"}}).value();
  const CommandReply nothing = call("activate_profile", {{"profileId", empty.id.to_string()}});
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error()["code"], "NOT_FOUND");
  EXPECT_NE(nothing.error()["message"].get<std::string>().find("配置没有可激活版本"), std::string::npos);
}

TEST_F(ProfileChangeCommands, ARefusedReloadLeavesTheFilesAndPutsTheCoreBackOnThePreviousText) {
  const auto [profile_id, revision_a] = paste("Refused", kSourceA);
  start_core();
  const Uuid revision_b = store_only(profile_id, kSourceB);
  // Taken after B is stored, because storing already rewrites metadata.json. The refused
  // activation has to leave the record naming B while state.json and active.yaml stay on A.
  const CommittedFiles before = files(profile_id);
  // Refuses one load and then lets the next through, so B is turned down while the text that puts
  // the core back is accepted.
  set_control({{"routes", nlohmann::json::array({{{"method", "PUT"}, {"path", "/configs"}, {"status", 400},
                                                  {"body", R"({"message":"rules[0] refused"})"}, {"times", 1}}})}});
  const std::size_t skip = journal().size();
  const CommandReply reply =
      call("activate_profile", {{"profileId", profile_id.to_string()}, {"revisionId", revision_b.to_string()}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error()["code"], "CORE_ERROR");
  // This phrase would say that putting the core back had failed as well; here that second load
  // succeeds, so the error may speak of the refused one alone.
  EXPECT_EQ(reply.error()["message"].get<std::string>().find("核心回滚失败"), std::string::npos) << reply.error().dump();
  EXPECT_EQ(files(profile_id), before);
  const auto loads = loads_since(skip);
  ASSERT_EQ(loads.size(), 2U);
  EXPECT_NE(loads[0].find("b.example"), std::string::npos);
  EXPECT_EQ(loads[1], *before.active);
}

TEST_F(ProfileChangeCommands, AFailedCommitPutsBackAllThreeFiles) {
  struct Case {
    std::string_view name;
    bool core_running;
  };
  // Both cases share one application, so their order matters: the first asserts that active.yaml
  // does not exist yet, and the paste in the second creates it.
  for (const Case c : {Case{"no core, nothing active before", false}, Case{"core running", true}}) {
    SCOPED_TRACE(c.name);
    Uuid profile_id;
    Uuid target;
    if (c.core_running) {
      profile_id = paste("Commit", kSourceA).first;
      start_core();
      target = store_only(profile_id, kSourceB);
    } else {
      profile_id = app().profile_store()
                       .create_profile_record(data_, "Stored", ProfileSource{.kind = ProfileSource::Inline{"Stored"}})
                       .value()
                       .id;
      // The older of two stored revisions is the target. The record names the newer one, so
      // activating this one has to change metadata.json, and the comparison afterwards shows that
      // the change was taken back.
      target = store_only(profile_id, kSourceA);
      (void)store_only(profile_id, kSourceB);
      ASSERT_FALSE(files(profile_id).active.has_value());
      // The application's set-up has written state.json before any command runs.
      ASSERT_TRUE(storage::store_persistent_state(fs_, data_, storage::load_persistent_state(fs_, data_).value()));
    }
    const CommittedFiles before = files(profile_id);
    const std::size_t skip = journal().size();
    // state.json is written last; the restore's own write goes through.
    disk_.add_fault({.step = test::FsStep::Rename, .error = ENOSPC, .path_suffix = "/state.json", .times = 1});
    const CommandReply reply =
        call("activate_profile", {{"profileId", profile_id.to_string()}, {"revisionId", target.to_string()}});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error()["code"], "IO_ERROR") << reply.error().dump();
    const CommittedFiles after = files(profile_id);
    EXPECT_EQ(after.metadata, before.metadata);
    EXPECT_EQ(after.state, before.state);
    EXPECT_EQ(after.active, before.active);
    // Equal optionals would also pass if both files had been missing all along, so this makes sure
    // that there was something to put back.
    EXPECT_TRUE(before.metadata && before.state);
    const auto loads = loads_since(skip);
    if (c.core_running) {
      // The core takes the new configuration before the files are committed. When the commit fails
      // it already runs B, so a second load has to return it to the text of the old active.yaml.
      ASSERT_EQ(loads.size(), 2U);
      EXPECT_NE(loads[0].find("b.example"), std::string::npos);
      EXPECT_EQ(loads[1], *before.active);
      (void)core::stop_core_process(app().core_runtime(), app().core_services());
    } else {
      EXPECT_EQ(loads, std::vector<std::string>{});
    }
  }
}

TEST_F(ProfileChangeCommands, ASecondActivationWhileTheFirstRunsIsRefusedAtOnce) {
  const auto [profile_id, revision_a] = paste("Busy", kSourceA);
  // The first activation's configuration test lasts until the test lets it end.
  const std::filesystem::path release =
      std::filesystem::path(core_.journal_path()).parent_path() / "release-configuration-test";
  set_control({{"test", {{"stdout", "test is successful\n"}, {"delayMs", 120000}, {"untilFile", release.string()}}}});
  const std::size_t skip = journal().size();
  // The call blocks until its activation is over, so it runs on a thread of its own, with its own
  // copy of the id, while this thread makes the second call.
  auto first = std::async(std::launch::async, [&, id = profile_id] {
    return call("activate_profile", {{"profileId", id.to_string()}});
  });
  // One journalled test means that the first activation has begun its transaction and waits inside
  // it. Without this wait the second call could come first and take the lock itself.
  const bool testing = fake_core::eventually([&] { return tests_since(skip) == 1; }, 30s);
  const CommandReply second =
      testing ? call("activate_profile", {{"profileId", profile_id.to_string()}}) : CommandReply();
  // Creating the file lets the first activation end. It has to come before every assertion: one
  // that failed earlier would leave the test, and the destructor of the future would then wait for
  // the blocked call.
  std::ofstream(release).put('\n');
  ASSERT_TRUE(testing) << "the first activation never tested its configuration";
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error()["code"], "STATE_CONFLICT");
  EXPECT_NE(second.error()["message"].get<std::string>().find("配置正在保存或切换，请完成后重试"), std::string::npos);
  const CommandReply finished = first.get();
  EXPECT_TRUE(finished) << finished.error().dump();
  // Still one test, the first activation's own: the second call was turned away before it reached
  // the core.
  EXPECT_EQ(tests_since(skip), 1U);
}

TEST_F(ProfileChangeCommands, TheLegacyFixedOutboundBlocksEveryApplyingRunButNotStoring) {
  const auto [profile_id, revision_a] = paste("Legacy", kSourceA);
  auto settings = storage::load_app_settings(fs_, data_, &routing::normalize_user_rules).value();
  settings.manual_outbound = ManualOutbound{.profile_id = profile_id, .node_name = "HK 1", .identity = "x"};
  // Written straight to storage, so the setting is there without any command having had to accept
  // it.
  ASSERT_TRUE(storage::store_app_settings(fs_, data_, settings));
  const CommittedFiles before = files(profile_id);
  const std::size_t skip = journal().size();

  const CommandReply refused = call("activate_profile", {{"profileId", profile_id.to_string()}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error()["code"], "STATE_CONFLICT");
  EXPECT_NE(refused.error()["message"].get<std::string>().find("检测到旧版固定出口设置"), std::string::npos);
  EXPECT_EQ(files(profile_id), before);
  // The refusal comes before the configuration is even tested, so the core binary is not started
  // for it.
  EXPECT_EQ(tests_since(skip), 0U);

  const Uuid stored = store_only(profile_id, kSourceB);
  EXPECT_EQ(record(profile_id).active_revision_id, stored);
  EXPECT_EQ(files(profile_id).state, before.state);
  EXPECT_EQ(files(profile_id).active, before.active);
  // Storing still builds the full configuration of the revision, although nothing is applied.
  const auto effective =
      app().profile_store().read_revision_file(data_, profile_id, stored, storage::RevisionFile::Effective).value();
  EXPECT_NE(effective.find("b.example"), std::string::npos);
  // Storing leaves the old setting as it is and does not clear it.
  EXPECT_TRUE(storage::load_app_settings(fs_, data_, &routing::normalize_user_rules).value().manual_outbound);
}

TEST_F(ProfileChangeCommands, AFailedPasteLeavesNoProfileBehind) {
  // The source ends with a newline after its rules, so the added text begins a new key at the root
  // of the mapping, beside proxies and rules.
  const std::string script = kSourceA + "script:\n  code: x\n";
  struct Case {
    std::string_view name;
    // A string of its own, because one case builds the name as a temporary, which a string_view
    // would outlive. The views in this struct point at constants.
    std::string display_name;
    std::string source;
    bool hold_lock;
    std::string_view code;
    std::string_view text;
  };
  const Case cases[] = {
      {"name of spaces", "   ", kSourceA, false, "INVALID_INPUT", "配置名称为空"},
      {"name beyond the limit", std::string(commands::kInlineNameLimit + 1, 'n'), kSourceA, false, "INVALID_INPUT",
       commands::kInlineNameTooLongText},
      {"root not a mapping", "List", "- a\n- b\n", false, "CONFIG_ERROR", "Mihomo 配置根节点必须是 YAML 对象"},
      {"script key", "Script", script, false, "CONFIG_ERROR", "MVP 不接受包含 script 的远程配置"},
      {"lock busy", "Busy", kSourceA, true, "STATE_CONFLICT", "配置正在保存或切换，请完成后重试"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.log.clear().value();
    std::optional<ConfigurationMutationLease> held;
    // Holds the lock for the whole call, as a save or switch in progress would, so the otherwise
    // valid source is refused as busy.
    if (c.hold_lock) held.emplace(app().configuration_mutation_guard().try_acquire().value());
    const std::size_t skip = journal().size();
    const CommandReply reply = call("create_inline_profile", {{"displayName", c.display_name}, {"source", c.source}});
    held.reset();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error()["code"], c.code);
    EXPECT_NE(reply.error()["message"].get<std::string>().find(c.text), std::string::npos) << reply.error().dump();
    // No case here succeeds and the application starts without profiles, so after each of them the
    // list must be empty, not merely unchanged.
    EXPECT_EQ(profile_folders(), std::vector<std::string>{});
    EXPECT_EQ(tests_since(skip), 0U);
    EXPECT_EQ(log_.failure_lines().size(), 1U);
  }
  EXPECT_FALSE(std::filesystem::exists(data_ / "runtime" / "active.yaml"));
  EXPECT_FALSE(storage::load_persistent_state(fs_, data_).value().active_profile_id.has_value());
}

// A stored rule whose target the current context lacks (no profile active: the minimal configuration;
// another profile active that has no such group) cannot build what the core would run today. That
// configuration only serves a rollback of a running core, so no change fails on it: without a core
// taking part nothing needs it, and a running core is given back the active.yaml it runs.
TEST(ProfileChangeRollbackTarget, AStoredRuleTheCurrentContextCannotBuildRefusesNoChange) {
  // Like the other sources but with a group named AI, which kSourceB lacks. A rule aimed at AI can
  // therefore be built for this profile and not for the one made from kSourceB.
  const std::string with_ai =
      "mode: rule\nproxies:\n  - {name: \"HK 1\", type: socks5, server: 127.0.0.1, port: 1}\n"
      "proxy-groups:\n  - {name: \"Out\", type: select, proxies: [\"HK 1\"]}\n"
      "  - {name: \"AI\", type: select, proxies: [\"HK 1\"]}\nrules:\n  - MATCH,Out\n";
  const std::string rule_id = "0f8e2a4c-5b6d-4e7f-8a9b-1c2d3e4f5a6b";
  // The first save expects revision 0 and the second expects 1, which the first one left behind.
  // Both use the same id, so rules(false) switches the stored rule off, and the configuration can
  // then be built without the AI group.
  const auto rules = [&](bool enabled) {
    return nlohmann::json{{"rules", {{{"id", rule_id}, {"enabled", enabled}, {"rule", "DOMAIN-SUFFIX,mistral.ai,AI"},
                                      {"note", ""}}}},
                          {"expectedRevision", enabled ? 0 : 1}};
  };
  enum class Context : std::uint8_t { NoneActive, ActiveWithoutTheTarget };
  enum class Change : std::uint8_t { Activation, Import, RulesSave };
  struct Case {
    Context context;
    bool core_running;
    Change change;
    bool load_refused = false;
  };
  std::vector<Case> cases;
  for (const Context context : {Context::NoneActive, Context::ActiveWithoutTheTarget}) {
    for (const bool running : {false, true}) {
      for (const Change change : {Change::Activation, Change::Import, Change::RulesSave}) {
        cases.push_back({context, running, change});
        // A refused load is tried in this combination alone, as the others send nothing to the
        // core. Two contexts, two core states and three changes give 12 cases, and this line adds
        // 3 for a total of 15.
        if (context == Context::ActiveWithoutTheTarget && running) cases.push_back({context, running, change, true});
      }
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "context " << static_cast<int>(c.context) << ", core running " << c.core_running
                                      << ", change " << static_cast<int>(c.change) << ", load refused " << c.load_refused);
    test::InstalledAppLog log;
    platform::LinuxFileSystem fs;
    test::FakeCoreApp core;
    const auto data = core.data_folder();
    const auto call = [&core](std::string_view command, const nlohmann::json& args) {
      return core.test_app().call(command, args.dump());
    };
    const auto created = [&](std::string_view name, const std::string& source) -> nlohmann::json {
      const CommandReply reply = call("create_inline_profile", {{"displayName", name}, {"source", source}});
      EXPECT_TRUE(reply) << reply.error().dump();
      return reply.value_or(IpcValue());
    };
    const nlohmann::json other = created("Without", kSourceB);
    // Pasted last, so this profile is the active one when the rule is saved below; with the other
    // one active, the rule's target AI would not exist.
    const nlohmann::json profile = created("With", with_ai);
    ASSERT_TRUE(call("save_user_rules", rules(true)));
    const auto active_yaml = data / "runtime" / "active.yaml";
    if (c.core_running) core.start_core(*bytes_if_present(active_yaml));
    // Moves the ids in state.json without any command. active.yaml keeps the text built for the
    // profile with AI, so the stored context and the running configuration now disagree, which is
    // the situation under test.
    ASSERT_TRUE(storage::update_persistent_state(fs, data, [&](PersistentAppState& state) {
      if (c.context == Context::NoneActive) {
        state.active_profile_id.reset();
        state.active_revision_id.reset();
      } else {
        state.active_profile_id = *Uuid::parse(other["profile"]["id"].get<std::string>());
        state.active_revision_id = *Uuid::parse(other["revision"]["id"].get<std::string>());
      }
    }));
    const std::optional<std::string> running = bytes_if_present(active_yaml);
    if (c.load_refused) {
      core.set_control({{"routes", nlohmann::json::array({{{"method", "PUT"}, {"path", "/configs"}, {"status", 400},
                                                           {"body", R"({"message":"refused"})"}, {"times", 1}}})}});
    }
    const std::size_t skip = core.journal().size();

    CommandReply reply;
    // Each change leads to a configuration that can be built: the first two bring a profile with
    // the group AI, and the third switches off the rule that needs it.
    switch (c.change) {
      case Change::Activation: reply = call("activate_profile", {{"profileId", profile["profile"]["id"]}}); break;
      case Change::Import: reply = call("create_inline_profile", {{"displayName", "Again"}, {"source", with_ai}}); break;
      case Change::RulesSave: reply = call("save_user_rules", rules(false)); break;
    }
    std::vector<std::string> loads;
    const auto entries = core.journal();
    for (std::size_t i = skip; i < entries.size(); ++i) {
      if (entries[i]["kind"] == "request" && entries[i]["method"] == "PUT") {
        loads.push_back(nlohmann::json::parse(entries[i]["body"].get<std::string>())["payload"].get<std::string>());
      }
    }
    // A running core is not enough: with no profile active in state.json the change succeeds
    // without sending it anything.
    const bool core_takes_part = c.core_running && c.context == Context::ActiveWithoutTheTarget;
    if (!c.load_refused) {
      EXPECT_TRUE(reply) << reply.error().dump();
      EXPECT_EQ(loads.size(), core_takes_part ? 1U : 0U);
      continue;
    }
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error()["code"], "CORE_ERROR") << reply.error().dump();
    EXPECT_EQ(reply.error()["message"].get<std::string>().find("核心回滚失败"), std::string::npos) << reply.error().dump();
    // The first load is the new configuration, which is refused; the second has to be the text
    // that was in active.yaml before the change, since no configuration can be built from the
    // current context.
    ASSERT_EQ(loads.size(), 2U);
    EXPECT_EQ(loads[1], running) << "given back the text it runs";
    EXPECT_EQ(bytes_if_present(active_yaml), running);
  }
}

}  // namespace
}  // namespace brimvale::app
