// Importing and refreshing subscriptions on a whole application whose core is the fake and whose
// server is a loopback test server: what gets stored, what the core was given, what the server was
// asked, and the answers of the refusals, the cancellation and the checks made after the download.

#include "app/commands/subscriptions.h"

#include <mutex>

#include <gtest/gtest.h>

#include "ai/policy_task.h"
#include "app/subscription_services.h"
#include "profiles/subscription_import.h"
#include "profiles/subscription_refresh.h"
#include "storage/settings_store.h"
#include "subscription_app_fixture.h"

namespace brimvale::app {
namespace {

using brimvale::testing::ScriptedAnswer;
using namespace std::chrono_literals;
using testing_support::file_bytes;
using testing_support::subscription_yaml;

// The two bodies differ only in the domain of their DOMAIN-SUFFIX rule. Serving kBodyA twice is
// therefore an unchanged subscription, kBodyB after kBodyA is a new revision, and a search for
// "b.example" tells which of them reached the core.
const std::string kBodyA = subscription_yaml("a.example");
const std::string kBodyB = subscription_yaml("b.example");
// The numbers are read back from the stored status: total=1000 as totalBytes after an import,
// download=20 as downloadBytes after a refresh answered 304.
constexpr std::string_view kUsageHeader = "upload=10; download=20; total=1000; expire=1893456000";

class SubscriptionCommands : public testing_support::SubscriptionApp {};

TEST_F(SubscriptionCommands, ImportStoresTheProfileAndAnswersTheSameUrlFromItWithoutARequest) {
  server_.script("/sub", {ScriptedAnswer{.headers = {{"subscription-userinfo", std::string(kUsageHeader)}}, .body = kBodyA}});
  const IpcValue imported = import("/sub");
  std::vector<std::string> keys;
  // The keys are collected in the answer's own order and compared as a list, so a field that moves
  // fails the test just as a missing or renamed one does.
  for (const auto& [key, value] : imported.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"profile", "revision", "summary", "updated", "created", "activated",
                                            "openAiGeneration", "openAiError", "observationError"}));
  EXPECT_EQ(imported["created"], true);
  EXPECT_EQ(imported["updated"], true);
  EXPECT_EQ(imported["activated"], false);
  EXPECT_EQ(imported["openAiGeneration"], "not_requested");
  EXPECT_TRUE(imported["observationError"].is_null());
  const Uuid profile_id = id_of(imported, "profile");
  const Uuid revision_id = id_of(imported, "revision");
  EXPECT_TRUE(std::filesystem::exists(storage::revision_directory(data_, profile_id, revision_id) / "source.yaml"));
  const auto status = status_document(profile_id);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["usage"]["totalBytes"], 1000);
  // An import leaves the config part of the status at its start values, while its usage part is
  // already filled from the response header. A refresh is what sets the path and counts an
  // attempt, as the 304 test below shows with "direct" and 1.
  EXPECT_TRUE((*status)["config"]["path"].is_null());
  EXPECT_EQ((*status)["config"]["attempts"], 0);
  // Stored only: nothing became the application's active configuration.
  EXPECT_FALSE(std::filesystem::exists(data_ / "runtime" / "active.yaml"));
  EXPECT_EQ(requests_to("/sub"), 1U);

  // The display name takes no part in the match: the URL alone finds the stored profile, so both
  // ids come back unchanged and the request count stays at 1.
  const IpcValue again = import("/sub", {{"displayName", "Other name"}});
  EXPECT_EQ(again["created"], false);
  EXPECT_EQ(again["updated"], false);
  EXPECT_EQ(id_of(again, "profile"), profile_id);
  EXPECT_EQ(id_of(again, "revision"), revision_id);
  EXPECT_EQ(requests_to("/sub"), 1U);
  EXPECT_EQ(profile_folders().size(), 1U);

  // The same URL with a trailing space is another URL: not answered from the store, it goes on to the
  // download, whose URL check refuses it.
  nlohmann::json spaced = {{"displayName", "Spaced"}, {"url", url("/sub") + " "}, {"userAgent", "clash.meta"}};
  // Uses call instead of ok or err so that the reply can be examined here; the reply is still kept
  // for the fixture's token check.
  const CommandReply spaced_reply = call("create_subscription_profile", spaced);
  ASSERT_FALSE(spaced_reply) << spaced_reply->dump();
  EXPECT_EQ(spaced_reply.error()["code"], "INVALID_INPUT");
  // The count is still that of the first import, so the refusal came before anything was sent.
  EXPECT_EQ(requests_to("/sub"), 1U);
}

TEST_F(SubscriptionCommands, AStoredUrlWithoutARevisionIsAConflictAndARequestedGenerationStarts) {
  // The record is written straight through the store, which gives a subscription whose URL is
  // known but which has no revision to answer from. An import cannot be used to set this up, since
  // a successful one stores a revision too.
  const auto record = app().profile_store().create_profile_record(
      data_, "Empty", ProfileSource{.kind = ProfileSource::RemoteSubscription{.url = url("/empty"), .user_agent = ""}});
  ASSERT_TRUE(record);
  const IpcValue refused = err("create_subscription_profile",
                               {{"displayName", "Sub"}, {"url", url("/empty")}, {"userAgent", "clash.meta"}});
  // A find result of 0 means that the message begins with this text; whatever follows it is left
  // open.
  EXPECT_EQ(refused["message"].get<std::string>().find("配置状态正在变化"), 0U) << refused.dump();
  EXPECT_EQ(refused["userMessage"]["title"], "订阅任务未完成");
  EXPECT_EQ(requests_to("/empty"), 0U);

  // In AI mode a requested generation starts for the new profile.
  AppSettings settings = app().load_settings(data_).value();
  // The mode is changed by loading the settings, altering this one field and storing them again,
  // so the other settings keep their values. It has to happen before the import that asks for a
  // generation.
  settings.proxy_mode = ProxyMode::Ai;
  ASSERT_TRUE(storage::store_app_settings(fs_, data_, settings));
  server_.script("/gen", {ScriptedAnswer{.body = kBodyA}});
  const IpcValue imported = import("/gen", {{"generateOpenAi", true}});
  EXPECT_EQ(imported["created"], true);
  EXPECT_EQ(imported["openAiGeneration"], "started");
  EXPECT_TRUE(imported["openAiError"].is_null());
  // Only the task's existence and its profile are checked. How the generation ends is left open,
  // so the test does not depend on its outcome.
  const auto task = app().policy_tasks().snapshot();
  ASSERT_TRUE(task);
  EXPECT_EQ(task->profile_id, id_of(imported, "profile"));
  // An existing subscription neither created nor activated asks for no generation.
  const IpcValue existing = import("/gen", {{"generateOpenAi", true}});
  // The flag is the same as in the first import, but the URL is now answered from the stored
  // profile, so the request for a generation has no effect and is not reported as an error.
  EXPECT_EQ(existing["openAiGeneration"], "not_requested");
  EXPECT_TRUE(existing["openAiError"].is_null());
}

TEST_F(SubscriptionCommands, ASecondImportWhileOneRunsIsRefusedAtOnceAndLeavesTheFirstAlone) {
  // The stall keeps the first import running for about 1.5 seconds, which is the window in which
  // the second one must arrive and be refused.
  server_.script("/slow", {ScriptedAnswer{.body = kBodyA, .stall_after = 8, .stall_for = 1500ms}});
  const Uuid first_task = Uuid::generate_v4();
  // call_async does not add its reply to answers_, because that vector has no lock and belongs to
  // the test's thread. The reply is handed to keep_answer after get() instead; without that step
  // the token check would miss it.
  auto first = call_async("create_subscription_profile", {{"displayName", "Slow"},
                                                          {"url", url("/slow")},
                                                          {"userAgent", "clash.meta"},
                                                          {"taskId", first_task.to_string()}});
  // Once the server has seen the request, the first import is certainly under way. Without this
  // wait the second call could get in first and the roles would be swapped.
  ASSERT_TRUE(fake_core::eventually([&] { return requests_to("/slow") == 1; }));

  const Uuid second_task = Uuid::generate_v4();
  const IpcValue refused = err("create_subscription_profile", {{"displayName", "Second"},
                                                               {"url", url("/other")},
                                                               {"userAgent", "clash.meta"},
                                                               {"taskId", second_task.to_string()}});
  // Checked as an ending because the message may carry a prefix in front of the shared text.
  EXPECT_TRUE(refused["message"].get<std::string>().ends_with(profiles::kImportRunningText)) << refused.dump();
  EXPECT_EQ(refused["code"], "STATE_CONFLICT");
  // The refused call leaves no task behind under its id, so a status query answers null and not a
  // failed task.
  EXPECT_TRUE(ok("subscription_task_status", {{"taskId", second_task.to_string()}}).is_null());
  EXPECT_EQ(requests_to("/other"), 0U);
  // This refusal is logged as a failure of the command. A failure inside a running task is logged
  // differently, as the test with the refused source shows.
  EXPECT_TRUE(log_.holds("操作失败：STATE_CONFLICT（state）"));

  const CommandReply finished = first.get();
  keep_answer(finished);
  ASSERT_TRUE(finished) << finished.error().dump();
  EXPECT_EQ((*finished)["created"], true);
  // The guard is free again.
  server_.script("/other", {ScriptedAnswer{.body = kBodyB}});
  // The same URL that was refused above is now imported, so the refusal left neither a lock nor a
  // stored trace of it.
  EXPECT_EQ(import("/other")["created"], true);
}

TEST_F(SubscriptionCommands, ARetryAfterBeyondAnyClockFailsTheImportAtOnceWithTheRateLimitAdvice) {
  // The second answer would let a retry succeed. A failed import with one request on the server
  // therefore proves that no retry was made.
  server_.script("/limited", {ScriptedAnswer{.status = 429, .headers = {{"Retry-After", "999999999999"}}},
                              ScriptedAnswer{.body = kBodyA}});
  // The test picks the task id itself so that it can still ask for the status after the command
  // has failed.
  const Uuid task_id = Uuid::generate_v4();
  const IpcValue refused = err("create_subscription_profile", {{"displayName", "Limited"},
                                                               {"url", url("/limited")},
                                                               {"userAgent", "clash.meta"},
                                                               {"taskId", task_id.to_string()}});
  // The task's failure, with the rate-limit advice and the server's own wait in its message.
  EXPECT_EQ(refused["userMessage"]["title"], "订阅任务未完成") << refused.dump();
  EXPECT_TRUE(refused["message"].get<std::string>().starts_with("订阅请求过于频繁。")) << refused.dump();
  // The server's wait is passed on in full. It is about 31,700 years, and as nanoseconds it would
  // be near 1e21, past the 9.2e18 that a signed 64-bit count can hold, so it must not be turned
  // into such a deadline unchecked.
  EXPECT_NE(refused["message"].get<std::string>().find("服务商建议等待 999999999999 秒后再试。"), std::string::npos);
  EXPECT_EQ(requests_to("/limited"), 1U);
  const IpcValue task = ok("subscription_task_status", {{"taskId", task_id.to_string()}});
  // The value is far above the 32-bit limit of 4294967295, so a narrowing anywhere on its way to
  // the status would show here.
  EXPECT_EQ(task["retryAfterSeconds"], 999999999999u);
  EXPECT_EQ(task["errorKind"], "rate_limited");
  // Both fragments have to stand in one log line; finding them in two separate lines would not tie
  // the status to its cause.
  bool logged = false;
  for (const auto& line : log_.lines()) {
    logged = logged || (line.message.find("status=Some(429)") != std::string::npos &&
                        line.message.find("cause=Some(\"rate_limited\")") != std::string::npos);
  }
  EXPECT_TRUE(logged);
  EXPECT_TRUE(profile_folders().empty());
}

TEST_F(SubscriptionCommands, ASourceTheCoreRefusesLeavesNoProfileFolder) {
  // The body is well-formed YAML, but its first rule refers to a rule set that the body does not
  // define. The download thus succeeds and the refusal comes from the configuration check after
  // it.
  server_.script("/bad", {ScriptedAnswer{.body = "rules:\n  - RULE-SET,missing,DIRECT\n  - MATCH,DIRECT\n"}});
  const IpcValue refused = err("create_subscription_profile",
                               {{"displayName", "Bad"}, {"url", url("/bad")}, {"userAgent", "clash.meta"}});
  EXPECT_EQ(refused["code"], "CONFIG_ERROR") << refused.dump();
  EXPECT_EQ(refused["userMessage"]["title"], "订阅任务未完成");
  EXPECT_TRUE(profile_folders().empty());
  // The task's own line, not the command's.
  EXPECT_TRUE(log_.failure_lines().empty());

  // A name of spaces alone counts as no name. The URL still serves the bad source, but the code is
  // INVALID_INPUT and not CONFIG_ERROR, so the name is what gets refused.
  const IpcValue unnamed = err("create_subscription_profile",
                               {{"displayName", "   "}, {"url", url("/bad")}, {"userAgent", "clash.meta"}});
  EXPECT_EQ(unnamed["code"], "INVALID_INPUT") << unnamed.dump();
  EXPECT_TRUE(profile_folders().empty());
}

TEST_F(SubscriptionCommands, CancellingDuringTheLockWaitEndsTheTaskCancelledWithNothingWritten) {
  server_.script("/sub", {ScriptedAnswer{.body = kBodyA}});
  // The test itself takes the guard that the import needs for writing. It is held until the test
  // ends, so the import cannot get past its wait, and cancelling is the way it comes to an end.
  auto held = app().configuration_mutation_guard().try_acquire();
  ASSERT_TRUE(held);
  const Uuid task_id = Uuid::generate_v4();
  auto importing = call_async("create_subscription_profile", {{"displayName", "Waiting"},
                                                              {"url", url("/sub")},
                                                              {"userAgent", "clash.meta"},
                                                              {"taskId", task_id.to_string()}});
  // Cancelling before this phase is reached could hit an earlier step, and failurePhase below
  // would then not be "waiting".
  ASSERT_TRUE(task_reaches(task_id, [](const IpcValue& task) { return task["phase"] == "waiting"; }));
  EXPECT_EQ(ok("cancel_subscription_task", {{"taskId", task_id.to_string()}}), IpcValue(true));

  const CommandReply answered = importing.get();
  keep_answer(answered);
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error()["userMessage"]["title"], "订阅任务已取消");
  EXPECT_EQ(answered.error()["retryable"], false);
  const IpcValue task = ok("subscription_task_status", {{"taskId", task_id.to_string()}});
  EXPECT_EQ(task["phase"], "cancelled");
  // The phase moves on to "cancelled", while failurePhase keeps the phase in which the
  // cancellation struck.
  EXPECT_EQ(task["failurePhase"], "waiting");
  EXPECT_TRUE(profile_folders().empty());
}

TEST_F(SubscriptionCommands, AnImportToActivateIsLoadedIntoTheRunningCore) {
  // The pasted profile supplies the active configuration that start_core requires. It also gives
  // the import something to replace, which the last check of this test relies on.
  const IpcValue pasted = ok("create_inline_profile", {{"displayName", "Pasted"}, {"source", kBodyA}});
  start_core();
  // Journal entries up to here belong to the core's start. Counting from this index leaves the
  // import's own requests.
  const std::size_t before = core_journal().size();
  server_.script("/sub", {ScriptedAnswer{.body = kBodyB}});
  const IpcValue imported = import("/sub", {{"activateAfterImport", true}});
  EXPECT_EQ(imported["activated"], true);
  const Uuid profile_id = id_of(imported, "profile");

  const auto active = file_bytes(data_ / "runtime" / "active.yaml");
  ASSERT_TRUE(active);
  std::vector<std::string> loads;
  // One copy of the journal is taken for the loop, so its bounds and entries stay consistent even
  // if the core records more meanwhile.
  const auto entries = core_journal();
  for (std::size_t i = before; i < entries.size(); ++i) {
    // A configuration is loaded by a PUT whose JSON body carries the whole text under "payload";
    // other requests in the journal are passed over.
    if (entries[i]["kind"] == "request" && entries[i]["method"] == "PUT") {
      loads.push_back(nlohmann::json::parse(entries[i]["body"].get<std::string>())["payload"].get<std::string>());
    }
  }
  // Comparing with a list of one element checks two things: there was exactly one load, and the
  // core was given the same bytes that active.yaml holds.
  EXPECT_EQ(loads, std::vector<std::string>{*active});
  EXPECT_NE(active->find("b.example"), std::string::npos);
  const auto state = storage::load_persistent_state(fs_, data_).value();
  EXPECT_EQ(state.active_profile_id, profile_id);
  EXPECT_NE(state.active_profile_id, id_of(pasted, "profile"));
}

TEST_F(SubscriptionCommands, ARefreshAnsweredNotModifiedKeepsTheRevisionAndRecordsTheUsage) {
  // The ETag comes with the first answer and the usage header only with the 304, so the usage
  // checked below can have come from nowhere but the refresh.
  server_.script("/sub", {ScriptedAnswer{.headers = {{"ETag", "\"v1\""}}, .body = kBodyA},
                          ScriptedAnswer{.status = 304, .headers = {{"subscription-userinfo", std::string(kUsageHeader)}}}});
  const IpcValue imported = import("/sub");
  const Uuid profile_id = id_of(imported, "profile");
  const IpcValue refreshed = ok("refresh_profile", {{"profileId", profile_id.to_string()}});
  EXPECT_EQ(refreshed["updated"], false);
  EXPECT_EQ(refreshed["revision"], imported["revision"]);
  const auto journal = server_.journal();
  ASSERT_EQ(journal.size(), 2U);
  // An assertion and not an expectation, because the next line dereferences the pointer.
  ASSERT_NE(journal[1].header("If-None-Match"), nullptr);
  EXPECT_EQ(*journal[1].header("If-None-Match"), "\"v1\"");

  const auto status = status_document(profile_id);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["usage"]["downloadBytes"], 20);
  EXPECT_EQ((*status)["config"]["path"], "direct");
  EXPECT_EQ((*status)["config"]["attempts"], 1);
  // A 304 counts as a successful attempt: it is recorded with its path and leaves no error.
  EXPECT_TRUE((*status)["config"]["lastError"].is_null());
  EXPECT_EQ(profile_folders().size(), 1U);
}

TEST_F(SubscriptionCommands, ARefreshWithTheSameBodyStoresNoRevision) {
  // One scripted answer serves both the import and the refresh. It carries no ETag, so the
  // unchanged content has to be recognised from the body itself.
  server_.script("/sub", {ScriptedAnswer{.body = kBodyA}});
  const Uuid profile_id = id_of(import("/sub"), "profile");
  const IpcValue refreshed = ok("refresh_profile", {{"profileId", profile_id.to_string()}});
  EXPECT_EQ(refreshed["updated"], false);
  const auto revisions = app().profile_store().list_config_revisions(data_, profile_id);
  ASSERT_TRUE(revisions);
  EXPECT_EQ(revisions->size(), 1U);
}

TEST_F(SubscriptionCommands, AnEditDuringTheDownloadLeavesTheOldResultUnwritten) {
  // The stall of one second in the second answer leaves time to edit the record while the refresh
  // is still downloading.
  server_.script("/sub", {ScriptedAnswer{.body = kBodyA},
                          ScriptedAnswer{.body = kBodyB, .stall_after = 8, .stall_for = 1000ms}});
  const Uuid profile_id = id_of(import("/sub"), "profile");
  auto refreshing = call_async("refresh_profile", {{"profileId", profile_id.to_string()}});
  // Sending the request takes the stored URL, so by now the refresh has read the record as it was
  // before the edit. Editing earlier could let it start from the new record, and there would be no
  // conflict.
  ASSERT_TRUE(fake_core::eventually([&] { return requests_to("/sub") == 2; }));
  // What the edit stores: another client identity and the time of the edit.
  auto record = app().profile_store().load_profile_record(data_, profile_id).value();
  std::get<ProfileSource::RemoteSubscription>(record.source.kind).user_agent = "edited";
  record.subscription_source_updated_at = Timestamp::from_sys_time(std::chrono::system_clock::now());
  ASSERT_TRUE(app().profile_store().store_profile_record(data_, record));

  const CommandReply answered = refreshing.get();
  keep_answer(answered);
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error()["code"], "STATE_CONFLICT");
  EXPECT_EQ(answered.error()["userMessage"]["title"], "订阅任务未完成");
  const auto revisions = app().profile_store().list_config_revisions(data_, profile_id).value();
  // The download brought kBodyB, which would have made a second revision; the count of 1 shows
  // that it was dropped.
  EXPECT_EQ(revisions.size(), 1U);
}

TEST_F(SubscriptionCommands, RefreshingAnInactiveProfileLeavesTheActiveFilesByteIdentical) {
  (void)ok("create_inline_profile", {{"displayName", "Pasted"}, {"source", kBodyA}});
  server_.script("/sub", {ScriptedAnswer{.body = kBodyA}, ScriptedAnswer{.body = kBodyB}});
  const Uuid profile_id = id_of(import("/sub"), "profile");
  const auto state_before = file_bytes(data_ / "state.json");
  const auto active_before = file_bytes(data_ / "runtime" / "active.yaml");
  // file_bytes answers nothing for a file that does not exist, and two such answers compare equal.
  // This assertion makes sure that the comparison of active.yaml below is one of real contents.
  ASSERT_TRUE(active_before);

  const IpcValue refreshed = ok("refresh_profile", {{"profileId", profile_id.to_string()}});
  EXPECT_EQ(refreshed["updated"], true);
  EXPECT_EQ(file_bytes(data_ / "state.json"), state_before);
  EXPECT_EQ(file_bytes(data_ / "runtime" / "active.yaml"), active_before);
  const auto record = app().profile_store().load_profile_record(data_, profile_id).value();
  // The refreshed profile moves to its new revision although it is not the application's active
  // profile. The two are kept apart: the revision in the profile's record, the active profile in
  // state.json.
  EXPECT_EQ(record.active_revision_id, id_of(refreshed, "revision"));
}

TEST_F(SubscriptionCommands, RefreshingAProfileThatIsNoSubscriptionIsRefusedBeforeAnyDownload) {
  const Uuid pasted = id_of(ok("create_inline_profile", {{"displayName", "Pasted"}, {"source", kBodyA}}), "profile");
  const IpcValue refused = err("refresh_profile", {{"profileId", pasted.to_string()}});
  EXPECT_EQ(refused["code"], "STATE_CONFLICT");
  EXPECT_EQ(refused["userMessage"]["title"], "订阅任务未完成");
  // The refusal also leaves no status document, so a profile that is no subscription does not gain
  // the traces of one.
  EXPECT_FALSE(status_document(pasted));
  EXPECT_TRUE(server_.journal().empty());

  const IpcValue missing = err("refresh_profile", {{"profileId", Uuid::generate_v4().to_string()}});
  EXPECT_EQ(missing["code"], "NOT_FOUND");
  // This id cannot be parsed as a UUID, unlike the well-formed but unknown one above; just the
  // failure is checked, not its code.
  EXPECT_FALSE(call("refresh_profile", {{"profileId", "nope"}}));
}

}  // namespace
}  // namespace brimvale::app

namespace brimvale::app {
namespace {

// The generation the application would start, standing in for the AI subsystem: it notes each
// profile and answers as told.
struct GenerationCalls {
  // Held while the hook notes a call and while a test copies the list, as the hook may run on
  // another thread than the test's.
  std::mutex mutex;
  std::vector<Uuid> profiles;
  // Empty lets the hook succeed; a value is returned as its failure, again on each call until it
  // is reset.
  std::optional<AppError> refusal;
};
// The options with the hook are built before the fixture's base exists, so the hook cannot capture
// a member of the fixture. This function-local object is what the hook and the tests share, and it
// lives as long as the process.
GenerationCalls& generation_calls() {
  static GenerationCalls calls;
  return calls;
}

ApplicationOptions with_generation_hook() {
  ApplicationOptions options;
  options.hooks.start_openai_generation = [](const Uuid& profile_id) -> Result<void> {
    GenerationCalls& calls = generation_calls();
    const std::lock_guard hold(calls.mutex);
    // The profile is noted before the refusal is looked at, so a refused call counts as well.
    calls.profiles.push_back(profile_id);
    if (calls.refusal) return fail(*calls.refusal);
    return {};
  };
  return options;
}

class SubscriptionGeneration : public testing_support::SubscriptionApp {
 protected:
  // The shared record outlives each test, so it is emptied here; otherwise the calls and the
  // refusal of one test would reach the next.
  SubscriptionGeneration() : SubscriptionApp(with_generation_hook()) {
    const std::lock_guard hold(generation_calls().mutex);
    generation_calls().profiles.clear();
    generation_calls().refusal.reset();
  }
  // Returns a copy made under the lock, so a test can compare it without holding the mutex.
  std::vector<Uuid> calls() {
    const std::lock_guard hold(generation_calls().mutex);
    return generation_calls().profiles;
  }
};

TEST_F(SubscriptionGeneration, AnImportStartsItWhenAskedAndAnswersARefusalWithTheAdvice) {
  server_.script("/a", {ScriptedAnswer{.body = kBodyA}});
  const IpcValue started = import("/a", {{"generateOpenAi", true}});
  EXPECT_EQ(started["openAiGeneration"], "started");
  EXPECT_TRUE(started["openAiError"].is_null());
  // Compared as a whole list: one call, and for the profile that this import created.
  EXPECT_EQ(calls(), std::vector<Uuid>{id_of(started, "profile")});

  generation_calls().refusal = AppError::conflict("busy");
  server_.script("/b", {ScriptedAnswer{.body = kBodyB}});
  const IpcValue refused = import("/b", {{"generateOpenAi", true}});
  // A refused generation does not undo the import. The profile is stored and the command succeeds,
  // with the failure told in two fields of the answer.
  EXPECT_EQ(refused["created"], true);
  EXPECT_EQ(refused["openAiGeneration"], "failed");
  // The text joins the error's code and the general advice for it; the "busy" of the error itself
  // does not appear.
  EXPECT_EQ(refused["openAiError"], "STATE_CONFLICT：已有任务正在运行或配置状态已变化，请稍后重试");
  EXPECT_EQ(calls().size(), 2U);
}

TEST_F(SubscriptionGeneration, ARefreshStartsItOnlyForANewRevisionOfAProfileThatMaintainsItsPolicy) {
  // The three answers are used in order: kBodyA for the import, kBodyA again for a refresh that
  // changes nothing, and kBodyB for one that brings a new revision.
  server_.script("/sub", {ScriptedAnswer{.body = kBodyA}, ScriptedAnswer{.body = kBodyA}, ScriptedAnswer{.body = kBodyB}});
  const Uuid profile_id = id_of(import("/sub"), "profile");
  auto record = app().profile_store().load_profile_record(data_, profile_id).value();
  // The switch is set after the import, directly in the stored record, so the calls counted below
  // can come only from the refreshes.
  record.openai_policy.auto_maintain = true;
  ASSERT_TRUE(app().profile_store().store_profile_record(data_, record));

  EXPECT_EQ(ok("refresh_profile", {{"profileId", profile_id.to_string()}})["updated"], false);
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(ok("refresh_profile", {{"profileId", profile_id.to_string()}})["updated"], true);
  // Two refreshes but one call: the first stored no revision and started nothing, even with the
  // switch on.
  EXPECT_EQ(calls(), std::vector<Uuid>{profile_id});
}

}  // namespace
}  // namespace brimvale::app
