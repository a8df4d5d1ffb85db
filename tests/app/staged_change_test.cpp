// The staged change on a whole application whose core is the fake, started through the application's
// own core runtime: what the core's journal shows (the tests, the loads with their payloads, the
// read-backs), the phase lines in the application log, the caller's commit, the rollbacks, and that
// no test file and no controller secret is left behind by any of them.

#include "app/staged_changes.h"

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/user_rule_grammar.h"
#include "core/runtime.h"
#include "platform/linux_file_system.h"
#include "profiles/profile_service.h"
#include "records/command_error.h"
#include "routing/staged_change.h"
#include "storage/data_folder.h"
#include "storage/settings_store.h"
#include "support/fake_core_app.h"
#include "support/fake_core_harness.h"
#include "support/installed_app_log.h"
#include "support/script_folder.h"
#include "support/test_application.h"

namespace brimvale::app {
namespace {

using namespace std::chrono_literals;
using routing::StagedChange;

// Distinctive on purpose: the fake core gets it as its controller secret, and TearDown searches
// the log messages for this exact text, so an ordinary message must not contain it by chance.
constexpr std::string_view kStagedSecret = "staged-change-secret-4242";
constexpr std::string_view kStagedSource = test::kOneGroupSource;

using Line = std::pair<std::string, std::string>;  // phase, result

// Parses twice, because the journal keeps a request's body as a JSON text inside its own JSON
// entry. The result is the configuration text that a PUT carried inline.
std::string payload_of(const nlohmann::json& request) {
  return nlohmann::json::parse(request["body"].get<std::string>())["payload"].get<std::string>();
}

// A subscription task as the staged change sees it, recording what was asked of it.
class RecordingTask final : public routing::StagedChangeTask {
 public:
  bool cancel_requested() const override { return notice_.requested(); }
  const CancellationNotice* cancellation() const override { return &notice_; }
  void mark_validating() override { validating_ = true; }
  // Looks at the notice before setting the flag, so a cancelled task gets the error back and
  // saving_ stays false. A true saving_ therefore means that the change was let into its save
  // phase.
  Result<void> enter_save_phase() override {
    if (notice_.requested()) return fail(AppError::subscription(std::string(routing::kTaskCancelledText)));
    saving_ = true;
    return {};
  }
  void cancel() { (void)notice_.request(); }

  // Atomic, so a test can read the flags whichever thread the change ran on.
  std::atomic<bool> validating_{false};
  std::atomic<bool> saving_{false};

 private:
  CancellationNotice notice_;
};

// Fixture around one application with a fake core. A test takes journal().size() before a step,
// runs the step, and hands that number to requests_since or tested_files_since, so that the
// traffic of earlier steps, such as starting the core, is not counted.
class StagedChangeTest : public ::testing::Test {
 protected:
  // Whatever a test did, no test file stays in the runtime folder and no log line shows the secret.
  void TearDown() override {
    // Tests that never had a configuration tested may have no runtime folder, and
    // directory_iterator would throw on a missing one.
    if (std::filesystem::exists(data_ / storage::kRuntimeFolder)) {
      for (const auto& entry : std::filesystem::directory_iterator(data_ / storage::kRuntimeFolder)) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(routing::kValidationFilePrefix)) << entry.path();
      }
    }
    for (const AppLogEntryView& line : log_.lines()) {
      EXPECT_EQ(line.message.find(kStagedSecret), std::string::npos) << line.message;
    }
    (void)core::stop_core_process(app().core_runtime(), app().core_services());
  }

  void set_control(nlohmann::json control) const { core_.set_control(std::move(control)); }

  Application& app() { return core_.app(); }
  routing::StagedChangeServices services() { return staged_change_services(app()); }

  // The steps depend on each other: the revision needs the record's id, and the selection needs
  // both ids. An ASSERT in here only leaves this helper, not the calling test, which goes on
  // without an active profile.
  void activate_profile() {
    const auto& store = app().profile_store();
    auto record = store.create_profile_record(data_, "Staged", ProfileSource{.kind = ProfileSource::Inline{.label = "t"}});
    ASSERT_TRUE(record) << record.error().text;
    auto revision = store.create_config_revision(data_, record->id, kStagedSource, "effective\n", std::nullopt,
                                                 ValidationReport{true, {}, {}, true}, record->openai_policy);
    ASSERT_TRUE(revision) << revision.error().text;
    auto selected = profiles::select_profile_revision(store, data_, record->id, revision->id, std::nullopt);
    ASSERT_TRUE(selected) << selected.error().text;
  }

  // Loads afresh on each call, so the fingerprint and core_running describe the moment of the
  // call. A change made from an older context is what the restart test relies on. On failure the
  // test is marked failed and goes on with an empty context.
  routing::RoutingContext context() {
    auto loaded = routing::load_routing_context(services(), data_);
    EXPECT_TRUE(loaded) << loaded.error().text;
    return loaded.value_or(routing::RoutingContext{});
  }

  std::string build(const routing::RoutingContext& on, std::vector<UserRule> rules) {
    auto built = routing::build_effective_config_with_rules(services(), on, rules);
    EXPECT_TRUE(built) << built.error().text;
    return built ? built->text : std::string();
  }

  // Starts the core through the application on the current configuration and waits until it runs it.
  void start_core() {
    // Builds from the rules in the stored settings. No test here stores user rules, so the text
    // the core starts on is the one the tests rebuild as build(context(), {}) and expect to see
    // loaded again in a rollback.
    const auto current = context();
    core_.start_core(build(current, current.settings.user_rules));
  }

  // A change of the user rules as a caller would run it; the candidate and the commit's calls noted.
  StagedChange user_rules_change(std::optional<Uuid> operation) {
    // The context has to be set first, since the candidate is built from it. The commit only
    // counts and stores nothing, so the next context() still has the old rules, and the cases of a
    // loop all begin from the same stored settings. It captures the fixture, so the change must
    // not outlive the test.
    StagedChange change;
    change.context = context();
    change.candidate = build(*change.context, {UserRule{Uuid::generate_v4().to_string(), true,
                                                        "DOMAIN,staged.example,DIRECT", ""}});
    change.operation = operation;
    change.commit = [this] {
      ++commits_;
      return Result<void>{};
    };
    return change;
  }

  // Blocks until the change is over. The value from block_on has two layers: the outer one says
  // whether the task finished at all, the inner one is the change's own result. An unfinished task
  // fails the test and is turned into an error, so callers handle one layer only.
  Result<void> run(StagedChange change) {
    auto applying = routing::apply_staged_config_change(services(), data_, std::move(change));
    auto result = core_.test_app().runtime().block_on(std::move(applying));
    EXPECT_TRUE(result.has_value());
    return result.value_or(fail(AppError::runtime("the change did not finish")));
  }

  [[nodiscard]] std::vector<nlohmann::json> journal() const { return core_.journal(); }

  // The controller requests after the first `skip` entries of the journal, "METHOD target".
  [[nodiscard]] std::vector<nlohmann::json> requests_since(std::size_t skip) const {
    // Works on a single copy of the journal, so the index stays valid even if the core adds
    // entries during the loop. The order of the entries is kept, which lets tests speak of the
    // first and second PUT.
    std::vector<nlohmann::json> found;
    const auto entries = journal();
    for (std::size_t i = skip; i < entries.size(); ++i) {
      if (entries[i]["kind"] == "request") found.push_back(entries[i]);
    }
    return found;
  }
  // Joins method and target with one space, query included, as in "PUT /configs?force=true".
  [[nodiscard]] static std::vector<std::string> targets(const std::vector<nlohmann::json>& requests) {
    std::vector<std::string> found;
    for (const auto& request : requests) {
      found.push_back(request["method"].get<std::string>() + " " + request["target"].get<std::string>());
    }
    return found;
  }

  // The phase lines of the application log, oldest first.
  std::vector<Line> phase_lines() {
    // Reads the whole log, not a part since some mark, so a test that runs several cases must
    // clear the log before each. The log hands out its newest line first, hence the walk from the
    // back.
    std::vector<Line> found;
    const auto lines = log_.lines();
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
      if (line->source != "本地路由") continue;
      const std::string prefix = fmt::format("domain_route operation={} phase=", operation_.to_string());
      // Expects the fixture's own operation id in each routing line, so a line logged under
      // another operation fails the test instead of being taken for a phase.
      EXPECT_TRUE(line->message.starts_with(prefix)) << line->message;
      const std::string rest = line->message.substr(prefix.size());
      // For "verify result=OK" the separator is found at 6. The phase is the first 6 characters,
      // and the result starts at 6 + 8 = 14, as " result=" has 8 characters.
      const auto space = rest.find(" result=");
      found.emplace_back(rest.substr(0, space), rest.substr(space + 8));
      // START and OK are expected at level info. Any other word, such as CORE_ERROR, IO_ERROR or
      // STATE_CONFLICT, has to be logged as an error.
      const bool fine = found.back().second == "START" || found.back().second == "OK";
      EXPECT_EQ(line->level, fine ? "info" : "error") << line->message;
    }
    return found;
  }

  // The validation-file tests of the journal since `skip`.
  [[nodiscard]] std::vector<std::string> tested_files_since(std::size_t skip) const {
    std::vector<std::string> files;
    const auto entries = journal();
    for (std::size_t i = skip; i < entries.size(); ++i) {
      if (entries[i]["kind"] != "invocation") continue;
      const auto& argv = entries[i]["argv"];
      // A configuration test is recognised by its shape: the program, then "-t" and four more
      // arguments, the last being the file. Other invocations of the core, such as the one that
      // runs it, are passed over, and the length check comes first so that argv[5] exists.
      if (argv.size() == 6 && argv[1] == "-t") files.push_back(argv[5].get<std::string>());
    }
    return files;
  }

  // The order of these members matters. The log is installed before the application starts and is
  // removed after it has gone, and data_ is initialised from core_, so it must come after it.
  test::InstalledAppLog log_;
  platform::LinuxFileSystem fs_;
  test::FakeCoreApp core_{{.controller_secret = std::string(kStagedSecret)}};
  std::filesystem::path data_ = core_.data_folder();
  Uuid operation_ = Uuid::generate_v4();
  int commits_ = 0;
};

TEST_F(StagedChangeTest, WithoutAnActiveProfileTheMinimalConfigurationIsTestedAndCommittedWithoutTheController) {
  // The core is running here, so the absence of controller requests below comes from the missing
  // profile and not from a stopped core.
  start_core();
  const auto before = journal().size();
  StagedChange change = user_rules_change(operation_);
  EXPECT_FALSE(change.context->has_active_profile);
  EXPECT_EQ(change.context->source, "proxies: []\nproxy-groups: []\nrules:\n  - MATCH,DIRECT\n");
  EXPECT_NE(change.candidate.find("DOMAIN,staged.example,DIRECT"), std::string::npos) << change.candidate;
  EXPECT_NE(change.candidate.find("MATCH,DIRECT"), std::string::npos) << change.candidate;

  ASSERT_TRUE(run(std::move(change)));
  EXPECT_EQ(commits_, 1);
  EXPECT_EQ(targets(requests_since(before)), std::vector<std::string>{});
  const auto tested = tested_files_since(before);
  // Stops the test unless exactly one file was tested, as tested[0] is read next.
  ASSERT_EQ(tested.size(), 1U);
  const std::filesystem::path file(tested[0]);
  EXPECT_EQ(file.parent_path(), data_ / storage::kRuntimeFolder);
  EXPECT_TRUE(file.filename().string().starts_with("user-rules-validation-")) << file;
  // The validation logs its start only. Its success has no line of its own, and as nothing is
  // loaded, no later phase follows, not even for the commit.
  EXPECT_EQ(phase_lines(), (std::vector<Line>{{"validate", "START"}}));
}

// The counterpart of the test before: here a profile is active but the core was never started.
// Either condition alone is enough to go from the test straight to the commit.
TEST_F(StagedChangeTest, AStoppedCoreIsNotTouchedAndTheChangeIsCommittedAfterItsTest) {
  activate_profile();
  const auto before = journal().size();
  ASSERT_TRUE(run(user_rules_change(operation_)));
  EXPECT_EQ(commits_, 1);
  EXPECT_EQ(tested_files_since(before).size(), 1U);
  EXPECT_EQ(targets(requests_since(before)), std::vector<std::string>{});
  EXPECT_EQ(phase_lines(), (std::vector<Line>{{"validate", "START"}}));
}

TEST_F(StagedChangeTest, AChangeWithAnOperationIsLoggedAndReadBackOneWithoutIsNeither) {
  activate_profile();
  start_core();
  struct Case {
    bool with_operation;
    std::vector<Line> lines;
    std::vector<std::string> requests;  // the read-backs sorted: they run at the same time
  };
  const Case cases[] = {
      {true,
       {{"validate", "START"}, {"load", "START"}, {"verify", "START"}, {"verify", "OK"}, {"commit", "OK"}},
       {"PUT /configs?force=true", "GET /configs", "GET /rules"}},
      {false, {}, {"PUT /configs?force=true"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.with_operation ? "with an operation" : "without one");
    // Both cases share the fixture's log, operation id and commit counter, so what the first case
    // left would otherwise be counted for the second.
    log_.log.clear().value();
    commits_ = 0;
    const auto before = journal().size();
    StagedChange change = user_rules_change(c.with_operation ? std::optional(operation_) : std::nullopt);
    // Copied before the change is moved into run(), because the loaded payload is compared with it
    // afterwards.
    const std::string candidate = change.candidate;
    ASSERT_TRUE(run(std::move(change)));
    EXPECT_EQ(commits_, 1);
    EXPECT_EQ(phase_lines(), c.lines);
    const auto requests = requests_since(before);
    auto seen = targets(requests);
    // Sorting starts after the first entry, so the PUT must still come before both read-backs.
    // Only the two GETs, whose order is open, are brought into a fixed one: "GET /configs" before
    // "GET /rules".
    if (seen.size() == 3) std::sort(seen.begin() + 1, seen.end());
    EXPECT_EQ(seen, c.requests);
    ASSERT_FALSE(requests.empty());
    // The body must hold the candidate's whole text with an empty path: the core is given the
    // configuration itself, not the name of a file to read.
    EXPECT_EQ(nlohmann::json::parse(requests[0]["body"].get<std::string>()),
              (nlohmann::json{{"path", ""}, {"payload", candidate}}));
  }
}

TEST_F(StagedChangeTest, AFailureAfterTheCoreWasTouchedLoadsThePreviousConfigurationAgain) {
  activate_profile();
  start_core();
  const std::string previous = build(context(), {});
  const std::string http500 = error_display_text(AppError::runtime("Mihomo API HTTP 500"));
  const std::string stored = error_display_text(AppError::io("磁盘已满"));
  // The fake counts a route's uses by its text, so every case refuses with a route of its own.
  const auto refuse_puts = [](std::string_view why, int times) {
    return nlohmann::json{{"method", "PUT"}, {"path", "/configs"}, {"status", 500},
                          {"body", nlohmann::json{{"message", why}}.dump()}, {"times", times}};
  };
  struct Case {
    std::string_view name;
    bool with_operation;
    nlohmann::json route;
    bool commit_fails;
    AppError expected;
    std::vector<Line> lines;
    std::size_t puts;
  };
  // The operation decides how a failure is reported, not whether the core is restored. With one,
  // the error is wrapped in the outcome of the rollback and the phases are logged. Without one,
  // the load's own error comes back unchanged and no line is written, yet the second PUT is still
  // sent.
  const Case cases[] = {
      {"refused load, verified rollback", true, refuse_puts("once", 1), false,
       AppError::runtime("本次路由应用未完成；旧核心规则已恢复并核对。" + http500),
       {{"validate", "START"}, {"load", "START"}, {"load", "CORE_ERROR"}, {"rollback", "START"}, {"rollback_verified", "OK"}},
       2},
      {"refused load without an operation", false, refuse_puts("once more", 1), false, AppError::runtime("Mihomo API HTTP 500"), {}, 2},
      {"refused load and refused rollback", true, refuse_puts("twice", 2), false,
       AppError::runtime("规则保存失败，且核心回滚失败：" + http500 + "；" + http500),
       {{"validate", "START"}, {"load", "START"}, {"load", "CORE_ERROR"}, {"rollback", "START"}, {"rollback", "CORE_ERROR"}},
       2},
      {"failed commit", true, nullptr, true,
       AppError::runtime("本次路由应用未完成；旧核心规则已恢复并核对。" + stored),
       {{"validate", "START"}, {"load", "START"}, {"verify", "START"}, {"verify", "OK"}, {"commit", "IO_ERROR"},
        {"rollback", "START"}, {"rollback_verified", "OK"}},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.log.clear().value();
    nlohmann::json control = nlohmann::json::object();
    // A null route stands for a core that refuses nothing. The failed commit needs this, as its
    // error must arise only after the load and the verification went well.
    if (!c.route.is_null()) control["routes"] = nlohmann::json::array({c.route});
    set_control(control);
    const auto before = journal().size();
    StagedChange change = user_rules_change(c.with_operation ? std::optional(operation_) : std::nullopt);
    const std::string candidate = change.candidate;
    bool committed = false;
    // Replaces the counting commit with one that can fail. It captures locals by reference, which
    // holds because run() returns only when the change is over.
    change.commit = [&]() -> Result<void> {
      if (c.commit_fails) return fail(AppError::io("磁盘已满"));
      committed = true;
      return {};
    };
    const auto result = run(std::move(change));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.expected) << result.error().text;
    EXPECT_FALSE(committed);
    EXPECT_EQ(phase_lines(), c.lines);
    std::vector<std::string> payloads;
    for (const auto& request : requests_since(before)) {
      if (request["method"] == "PUT") payloads.push_back(payload_of(request));
    }
    // Both payloads are read by index below, so the count is checked first. A refused PUT is in
    // the journal too, which is why the refused rollback also shows 2.
    ASSERT_EQ(payloads.size(), c.puts);
    // The order is the point: the candidate goes out first, then the text the core ran before. A
    // rollback that sent the candidate again would also give two PUTs.
    EXPECT_EQ(payloads[0], candidate);
    EXPECT_EQ(payloads[1], previous);
  }
}

TEST_F(StagedChangeTest, ThePlainRestoreLoadsThePreviousConfigurationWithoutLinesOrReadBack) {
  activate_profile();
  start_core();
  const auto current = context();
  const std::string previous = build(current, {});
  auto target = routing::make_apply_target(services(), current, operation_);
  // Two things can be missing here: the call may fail, or it may succeed with no target. The test
  // needs a real one, since it uses the target's client directly.
  ASSERT_TRUE(target && target->has_value());
  // The error for which the caller restores. A restore that works hands back this same error, so
  // the caller reports its original reason. One that fails returns a new error holding the cause
  // first and the controller's refusal second.
  const AppError cause = AppError::conflict("活动订阅、运行状态或规则版本已变化；请重新校验后保存");
  struct Case {
    std::string_view name;
    nlohmann::json control;
    AppError expected;
  };
  const Case cases[] = {
      {"restored", nlohmann::json::object(), cause},
      {"refused",
       {{"routes", nlohmann::json::array({{{"method", "PUT"}, {"path", "/configs"}, {"status", 400},
                                           {"body", R"({"message":"restore refused"})"}, {"times", 1}}})}},
       AppError::runtime("规则保存失败，且核心回滚失败：" + error_display_text(cause) + "；" +
                         error_display_text(AppError::runtime("Mihomo API HTTP 400")))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_control(c.control);
    const auto before = journal().size();
    auto restoring = routing::restore_core_config((*target)->client, previous, cause);
    const auto result = core_.test_app().runtime().block_on(std::move(restoring));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, c.expected) << result->text;
    const auto requests = requests_since(before);
    // The whole list must be this one PUT, so a GET reading the configuration back would fail the
    // test.
    ASSERT_EQ(targets(requests), std::vector<std::string>{"PUT /configs?force=true"});
    EXPECT_EQ(payload_of(requests[0]), previous);
  }
  // The target was made with an operation, so lines would be possible. The log is not cleared
  // between the cases, so this one check covers both.
  EXPECT_EQ(phase_lines(), std::vector<Line>{});
}

TEST_F(StagedChangeTest, AReadBackThatIsLateOrDiffersFailsTheVerificationAndRollsBack) {
  activate_profile();
  start_core();
  struct Case {
    std::string_view name;
    nlohmann::json route;
    AppError failure;
    std::string_view word;
  };
  // Each route is used up after one request. The bad answer meets the verification of the
  // candidate, and the read-back after the rollback gets the normal one, which is how
  // "rollback_verified" can still be OK. The delay of 3600 ms exceeds the limit of 3000 ms by 600
  // ms.
  const Case cases[] = {
      // Later than the 3 seconds the read-back may take.
      {"slow rules", {{"method", "GET"}, {"path", "/rules"}, {"delayMs", 3600}, {"times", 1}},
       AppError::runtime("路由核对超时，请刷新状态后重试"), "CORE_ERROR"},
      {"other rules", {{"method", "GET"}, {"path", "/rules"}, {"status", 200}, {"body", R"({"rules":[]})"}, {"times", 1}},
       AppError::conflict("路由规则与核心实际状态不一致，请重新应用或关闭路由"), "STATE_CONFLICT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.log.clear().value();
    set_control({{"routes", nlohmann::json::array({c.route})}});
    const auto result = run(user_rules_change(operation_));
    ASSERT_FALSE(result);
    // The reason for the failed verification is kept as the end of the rollback's message, so both
    // cases share the first part and differ in the second.
    EXPECT_EQ(result.error(), AppError::runtime("本次路由应用未完成；旧核心规则已恢复并核对。" + error_display_text(c.failure)));
    EXPECT_EQ(commits_, 0);
    EXPECT_EQ(phase_lines(), (std::vector<Line>{{"validate", "START"},
                                                {"load", "START"},
                                                {"verify", "START"},
                                                {"verify", std::string(c.word)},
                                                {"rollback", "START"},
                                                {"rollback_verified", "OK"}}));
  }
}

TEST_F(StagedChangeTest, ACoreRestartBetweenTestAndLoadEndsTheChangeBeforeAnythingIsLoaded) {
  activate_profile();
  start_core();
  const auto before = journal().size();
  // The change's test takes long enough for the core to be restarted meanwhile.
  set_control({{"test", {{"stdout", "test is successful\n"}, {"delayMs", 4000}}}});
  // Made before the restart, so its context carries the fingerprint of the first core run. That is
  // what the change must find outdated once its test is over.
  StagedChange change = user_rules_change(operation_);
  auto applying = routing::apply_staged_config_change(services(), data_, std::move(change));
  // block_on would hold this thread, which has to restart the core meanwhile, so the change is
  // waited for on another one. The lambda is mutable because it moves the task out of its capture.
  // If an ASSERT below leaves the test early, the future's destructor waits for the thread, so the
  // captured references stay valid.
  auto finished = std::async(std::launch::async, [&, task = std::move(applying)]() mutable {
    return core_.test_app().runtime().block_on(std::move(task));
  });
  // Waits until the journal shows the change's own test. Restarting earlier could put the restart
  // before the test instead of between test and load.
  ASSERT_TRUE(fake_core::eventually([&] { return tested_files_since(before).size() == 1; }, 10s));
  // Takes the delay away before the restart, so that invocations made by start_core are not held
  // up by it.
  set_control(nlohmann::json::object());
  const auto first_pid = core::core_run_identity(app().core_runtime());
  ASSERT_TRUE(core::stop_core_process(app().core_runtime(), app().core_services()));
  start_core();
  // Makes sure that this is a new run of the core. Its configuration is the same as before, so the
  // run's identity is what tells the two states apart.
  EXPECT_NE(core::core_run_identity(app().core_runtime()), first_pid);

  const auto result = finished.get();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error(), AppError::conflict("活动订阅或核心状态已变化，请重试"));
  EXPECT_EQ(commits_, 0);
  // Looks only for PUTs, since the restart may add controller requests of its own to the journal.
  for (const auto& request : requests_since(before)) EXPECT_NE(request["method"], "PUT") << request.dump();
  EXPECT_EQ(phase_lines(), (std::vector<Line>{{"validate", "START"}}));
}

TEST_F(StagedChangeTest, ASubscriptionTaskIsRefusedOnceCancelledAndShowsItsTestAndItsSaving) {
  activate_profile();
  start_core();
  {
    SCOPED_TRACE("cancelled before the test");
    RecordingTask task;
    task.cancel();
    const auto before = journal().size();
    StagedChange change = user_rules_change(operation_);
    change.task = &task;
    const auto result = run(std::move(change));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), AppError::subscription("订阅任务已取消"));
    EXPECT_TRUE(tested_files_since(before).empty());
    // The refusal comes before the task is told of its validation, so a task cancelled this early
    // does not show a phase it never entered.
    EXPECT_FALSE(task.validating_.load());
  }
  {
    SCOPED_TRACE("applied");
    RecordingTask task;
    const auto before = journal().size();
    // Without an operation there is no read-back, so the single PUT expected below is the complete
    // traffic.
    StagedChange change = user_rules_change(std::nullopt);
    change.task = &task;
    ASSERT_TRUE(run(std::move(change)));
    EXPECT_TRUE(task.validating_.load());
    EXPECT_TRUE(task.saving_.load());
    EXPECT_EQ(commits_, 1);
    EXPECT_EQ(targets(requests_since(before)), std::vector<std::string>{"PUT /configs?force=true"});
  }
}

TEST_F(StagedChangeTest, APreviousConfigurationThatCannotBeBuiltUsesActiveYamlOnlyForTheLegacyOutbound) {
  activate_profile();
  auto settings = *storage::load_app_settings(fs_, data_, &routing::normalize_user_rules);
  // The outbound names a random profile id that belongs to no stored profile, so the previous
  // configuration cannot be built from these settings. The active configuration kept on disk is
  // then used in its place.
  settings.manual_outbound = ManualOutbound{.profile_id = Uuid::generate_v4(), .node_name = "HK 1", .identity = "x"};
  ASSERT_TRUE(storage::store_app_settings(fs_, data_, settings));
  // Taken after the settings were stored, so that it holds the outbound. The same context serves
  // both halves, and only the stored active configuration differs between them.
  const auto with_legacy = context();
  auto previous = routing::previous_core_config(services(), data_, with_legacy);
  ASSERT_TRUE(previous) << previous.error().text;
  EXPECT_EQ(*previous, *app().profile_store().read_active_config(data_).value());

  // With the stored text gone there is nothing left to fall back on, and the call has to report a
  // conflict instead of returning an empty configuration.
  ASSERT_TRUE(app().profile_store().store_active_config(data_, std::nullopt));
  previous = routing::previous_core_config(services(), data_, with_legacy);
  ASSERT_FALSE(previous);
  EXPECT_EQ(previous.error().kind, AppError::Kind::Conflict);
}

TEST_F(StagedChangeTest, TheContextNeedsBothOrNeitherOfTheActiveProfileAndRevision) {
  auto state = *storage::load_persistent_state(fs_, data_);
  // Sets the profile and leaves the revision empty. Such a half-filled state must be an error;
  // taking it for "no active profile" would quietly use the minimal configuration.
  state.active_profile_id = Uuid::generate_v4();
  ASSERT_TRUE(storage::store_persistent_state(fs_, data_, state));
  const auto loaded = routing::load_routing_context(services(), data_);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), AppError::config("活动订阅状态不完整，请重新选择配置"));
}

TEST_F(StagedChangeTest, TheContextOfAnActiveProfileFollowsItsRecordAndTheCore) {
  activate_profile();
  const auto stopped = context();
  EXPECT_TRUE(stopped.has_active_profile);
  EXPECT_FALSE(stopped.core_running);
  EXPECT_EQ(stopped.source, kStagedSource);
  ASSERT_TRUE(stopped.profile.has_value());
  // The fingerprint is a JSON text that includes the core's phase, so starting the core changes it
  // even though profile and revision stay the same.
  EXPECT_EQ(nlohmann::json::parse(stopped.fingerprint)["phase"], "stopped");
  start_core();
  const auto running = context();
  EXPECT_TRUE(running.core_running);
  EXPECT_NE(running.fingerprint, stopped.fingerprint);
  // Two loads with nothing changed between them must give equal text. Without that, the check
  // below would refuse changes although nothing had happened.
  EXPECT_EQ(context().fingerprint, running.fingerprint);
  EXPECT_TRUE(routing::ensure_active_config_unchanged(services(), data_, running.fingerprint));
  EXPECT_EQ(routing::ensure_active_config_unchanged(services(), data_, stopped.fingerprint).error(),
            AppError::conflict("活动订阅或核心状态已变化，请重试"));
}

// The configuration test's file, seen by a stand-in core that notes the file's name, mode and content
// and fails a text holding "bad".
class ConfigTestFile : public ::testing::Test {
 protected:
  // Points MIHOMO_BIN at a shell script. It notes its facts before it judges the text, so a
  // failing file is recorded too, and the 0.3 second sleep makes two tests started together
  // overlap. The text passes through fmt: {0} is the folder for the notes, and the doubled braces
  // become the shell's own.
  ConfigTestFile() {
    const std::string seen = (scripts_ / "seen").string();
    fixture_.host().variables["MIHOMO_BIN"] =
        scripts_
            .write_script("bin/mihomo", fmt::format(R"([ "$1" = "-t" ] || exit 2
mkdir -p {0}
name=$(basename "$5")
stat -c '%a' "$5" > {0}/$name.mode
cat "$5" > {0}/$name.text
echo "$3" > {0}/$name.folder
sleep 0.3
grep -q bad "$5" && {{ echo 'level=error msg="rules[0] [bad] error: unsupported rule type bad"'; exit 1; }}
exit 0
)", seen))
            .string();
  }

  // name → (mode, text, folder) of every file the stand-in tested.
  std::map<std::string, std::vector<std::string>> seen() const {
    std::map<std::string, std::vector<std::string>> files;
    if (!std::filesystem::exists(scripts_ / "seen")) return files;
    for (const auto& entry : std::filesystem::directory_iterator(scripts_ / "seen")) {
      // A note is called after the tested file plus one more ending. From "a.yaml.mode" the stem
      // is "a.yaml", which groups the three notes of a file, and the extension gives the entry
      // ".mode=600\n".
      const std::string name = entry.path().stem().string();
      files[name].push_back(entry.path().extension().string() + "=" + fake_core::read_file(entry.path().string()));
    }
    // The order of a directory listing is unspecified; sorting puts folder, mode and text in a
    // fixed order for the comparison.
    for (auto& [name, facts] : files) std::sort(facts.begin(), facts.end());
    return files;
  }

  // Names whatever is in the folder, not only validation files, so an empty result also rules out
  // leftovers under another name. A folder that does not exist counts as empty.
  std::vector<std::string> left_in_runtime() {
    std::vector<std::string> names;
    const auto folder = fixture_.data_folder() / storage::kRuntimeFolder;
    if (!std::filesystem::exists(folder)) return names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    return names;
  }

  // Declared before the application, so the script folder is still there while the application is
  // being destroyed.
  brimvale::testing::ScriptFolder scripts_;
  // The two configuration tests start their children at once; on a loaded machine a sanitized start
  // can hold the process-creation gate past its usual wait.
  test::TestApplication fixture_{app::ApplicationOptions{.process_gate_wait = std::chrono::seconds(30)}};
};

TEST_F(ConfigTestFile, EachTestHasAPrivateFileOfItsOwnThatIsAlwaysRemoved) {
  const auto services = staged_change_services(fixture_.app());
  const std::string runtime = (fixture_.data_folder() / storage::kRuntimeFolder).string();
  Result<void> first, second;
  // One test runs on this thread and one on another, so a shared file name would let them
  // overwrite or delete each other's file. `first` is written by the other thread and may be read
  // only after the join.
  std::thread other([&] { first = routing::validate_config_in_runtime_dir(services, "mode: rule\n", nullptr); });
  second = routing::validate_config_in_runtime_dir(services, "rules:\n  - bad\n", nullptr);
  other.join();
  EXPECT_TRUE(first) << first.error().text;
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text, R"(level=error msg="rules[0] [bad] error: unsupported rule type bad")");

  const auto files = seen();
  ASSERT_EQ(files.size(), 2U);
  std::vector<std::vector<std::string>> facts;
  for (const auto& [name, noted] : files) {
    // The fixed parts have 22 + 5 = 27 characters and a UUID in text form has 36, so a name must
    // have 63. The UUID starts at 22, right after the prefix.
    ASSERT_EQ(name.size(), std::string_view("user-rules-validation-.yaml").size() + 36) << name;
    EXPECT_TRUE(name.starts_with("user-rules-validation-") && name.ends_with(".yaml")) << name;
    EXPECT_TRUE(Uuid::parse(name.substr(22, 36)).has_value()) << name;
    facts.push_back(noted);
  }
  // The map is ordered by names that hold random UUIDs, so the facts are sorted by content. Folder
  // and mode are equal for both files, and the text decides: "mode: rule" comes before "rules:".
  std::sort(facts.begin(), facts.end());
  EXPECT_EQ(facts, (std::vector<std::vector<std::string>>{
                       {".folder=" + runtime + "\n", ".mode=600\n", ".text=mode: rule\n"},
                       {".folder=" + runtime + "\n", ".mode=600\n", ".text=rules:\n  - bad\n"},
                   }));
  // Covers the accepted and the rejected text alike: a failed test must remove its file too.
  EXPECT_EQ(left_in_runtime(), std::vector<std::string>{});
}

TEST_F(ConfigTestFile, TheTaskFormRefusesACancelledTaskAndReportsAnAbsentCore) {
  const auto services = staged_change_services(fixture_.app());
  RecordingTask cancelled;
  cancelled.cancel();
  auto testing = routing::run_config_test_task(services, "mode: rule\n", &cancelled);
  const auto refused = fixture_.runtime().block_on(std::move(testing));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(*refused, fail(AppError::subscription("订阅任务已取消")));
  EXPECT_TRUE(seen().empty());

  // Without the variable no core is found, and the call must return this as its error. The null
  // task means that nobody can cancel it, so the failure cannot come from a cancellation.
  fixture_.host().variables.erase("MIHOMO_BIN");
  auto without_core = routing::run_config_test_task(services, "mode: rule\n", nullptr);
  const auto missing = fixture_.runtime().block_on(std::move(without_core));
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, fail(AppError::runtime("未找到 Mihomo sidecar")));
  EXPECT_EQ(left_in_runtime(), std::vector<std::string>{});
}

}  // namespace
}  // namespace brimvale::app
