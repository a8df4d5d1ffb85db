// The installation's front on a whole application, with a recorder in the install body's place: the
// three holds around the body, the claim's refusals, and the refusals that come before the gate.
// Also the preferences' effect on a held package and the notice.

#include <atomic>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "records/events.h"
#include "support/test_application.h"
#include "update/app_update.h"
#include "util/lifecycle_word.h"

namespace brimvale::app {
namespace {

using nlohmann::json;

// The recorder standing in for the installer fills this once per install, from inside the body,
// and the tests read it after the command has answered. The two bools start as true, the value
// that fails the test, so a hold counts as proven only when a probe made during the install was
// refused.
struct Observed {
  std::atomic<int> calls{0};
  std::string version;
  std::string installer_kind;
  std::string target;
  lifecycle::Phase phase = lifecycle::Phase::Open;
  bool lock_free = true;
  bool operation_free = true;
  std::string status_phase;
  std::string status_stage;
};

class InstallFront : public ::testing::Test {
 protected:
  // options_with runs before test_ exists. The lambda it builds only stores this and first touches
  // test_ when an install calls it, by which time the application is built.
  explicit InstallFront(std::function<Result<void>()> outcome = [] { return Result<void>(); })
      : test_(options_with(outcome)) {}

  ApplicationOptions options_with(std::function<Result<void>()> outcome) {
    ApplicationOptions options;
    options.install_body = [this, outcome](const update::UpdateCandidate& claimed, std::string_view kind,
                                           std::string_view target) -> Result<void> {
      Application& app = test_.app();
      seen_.version = claimed.answer.version;
      seen_.installer_kind = kind;
      seen_.target = target;
      seen_.phase = lifecycle::phase_of(lifecycle::lifecycle_state_word().load());
      // Both probes are temporaries that end with their own line. One that did get the hold gives
      // it straight back and does not disturb the install being observed.
      seen_.lock_free = app.configuration_mutation_guard().try_acquire().has_value();
      seen_.operation_free = update::begin_update_operation(app.app_update()).has_value();
      // The state must be lockable while the installer runs. If it were not, both strings would
      // stay empty and the comparison with "installing" would fail.
      if (auto state = update::lock_app_update_state(app.app_update())) {
        seen_.status_phase = (*state)->status.phase;
        seen_.status_stage = (*state)->status.stage;
      }
      // Counted after the plain fields are written, so a thread that sees the new count also sees
      // them, and before outcome(), so an installer that throws is still counted.
      ++seen_.calls;
      return outcome();
    };
    return options;
  }

  // Writes the result of a check and download straight into the state, with no network involved. A
  // failed ASSERT leaves only this function, not the calling test. The lock ends on return, before
  // any command is sent.
  void offer(std::string_view phase, bool retry, bool package) {
    auto state = update::lock_app_update_state(test_.app().app_update());
    ASSERT_TRUE(state);
    (*state)->status.phase = phase;
    (*state)->status.retry_install = retry;
    (*state)->status.info = UpdateInfo{.current_version = "0.7.54",
                                       .latest_version = "v0.7.55",
                                       .available = true,
                                       .ahead = false,
                                       .notes = "",
                                       .published_at = std::nullopt,
                                       .release_url = "",
                                       .source = UpdateSource::Hk,
                                       .channels = {}};
    if (package) {
      update::UpdateCandidate candidate;
      // Spelled without the v, unlike latest_version above. The command's tag is matched against
      // "v0.7.55", while the installer is handed "0.7.55" from the candidate.
      candidate.answer.version = "0.7.55";
      (*state)->verified_package = update::VerifiedPackage{.candidate = candidate, .bytes = {'p', 'k', 'g'}};
    } else {
      (*state)->verified_package.reset();
    }
  }

  CommandReply install(std::string_view tag, bool confirmed = true) {
    return test_.call("install_app_update",
                      json{{"versionTag", tag}, {"confirmed", confirmed}}.dump());
  }

  // Copies the phase and releases the lock on return, so it can stand between two commands. An
  // unavailable lock reads as "", which matches no expected phase.
  std::string status_phase() {
    auto state = update::lock_app_update_state(test_.app().app_update());
    return state ? (*state)->status.phase : "";
  }

  // Lists the phases in the order the page received them since the application started. Nothing
  // clears the list between installs, so a test with several installs must count cumulatively.
  std::vector<std::string> lifecycle_phases() {
    std::vector<std::string> phases;
    for (const auto& [name, payload] : test_.page().events())
      if (name == events::kAppLifecycle) phases.push_back(payload["phase"].get<std::string>());
    return phases;
  }

  // Success gives "", so a table row with an empty error can be compared in the same way as a
  // refusal.
  static std::string message_of(const CommandReply& reply) {
    return reply ? "" : reply.error()["message"].get<std::string>();
  }

  // Declared before test_ so that it is destroyed after it: the application holds a body that
  // writes here.
  Observed seen_;
  test::TestApplication test_;
};

TEST_F(InstallFront, TheClaimedPackageGoesToTheInstallerBehindTheThreeHolds) {
  offer("ready", false, true);
  const auto reply = install("v0.7.55");
  ASSERT_TRUE(reply) << reply.error().dump();
  EXPECT_EQ(*reply, nullptr);
  ASSERT_EQ(seen_.calls.load(), 1);
  EXPECT_EQ(seen_.version, "0.7.55");
  EXPECT_EQ(seen_.installer_kind, "nsis");
  EXPECT_EQ(seen_.target, "windows-x86_64");
  EXPECT_EQ(seen_.phase, lifecycle::Phase::Updating);
  // False means the hold was in force: the recorder asked for it during the install and was
  // refused.
  EXPECT_FALSE(seen_.lock_free);
  EXPECT_FALSE(seen_.operation_free);
  EXPECT_EQ(seen_.status_phase, "installing");
  EXPECT_EQ(seen_.status_stage, "preflight");

  // Everything is given back once the installer ended; an unfinished "installing" reads as failed.
  EXPECT_TRUE(test_.app().configuration_mutation_guard().try_acquire().has_value());
  EXPECT_TRUE(update::begin_update_operation(test_.app().app_update()).has_value());
  EXPECT_TRUE(lifecycle::is_open(lifecycle::lifecycle_state_word().load()));
  EXPECT_EQ(lifecycle_phases(), (std::vector<std::string>{"updating", "open"}));
  EXPECT_EQ(status_phase(), "failed");
}

TEST_F(InstallFront, TheClaimRefusesAnythingButTheOfferedVersionWithItsPackageHeld) {
  constexpr std::string_view kNotReady = "应用更新失败: 请先下载并验证当前选定的新版本";
  struct Case {
    std::string_view name;
    std::string_view phase;
    bool retry;
    bool package;
    std::string_view tag;
    std::string_view error;  // empty: handed to the installer
  };
  // Each refused row spoils one condition. The first two differ only in the retry flag, and the
  // tag rows show an exact comparison, where "V0.7.55" is not "v0.7.55". The last row has the
  // right phase and tag but no package, hence its different message.
  const Case cases[] = {
      {"a failed preflight may be retried", "failed", true, true, "v0.7.55", ""},
      {"failed without a retry", "failed", false, true, "v0.7.55", kNotReady},
      {"available only", "available", false, true, "v0.7.55", kNotReady},
      {"another letter case", "ready", false, true, "V0.7.55", kNotReady},
      {"without the v", "ready", false, true, "0.7.55", kNotReady},
      {"the package is gone", "ready", false, false, "v0.7.55", "应用更新失败: 已验证安装包已失效，请重新下载"},
  };
  int installed = 0;
  // Running totals, because all rows share one application and recorder. After the six rows they
  // stand at 1 install and 12 lifecycle events.
  std::size_t events = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    offer(c.phase, c.retry, c.package);
    EXPECT_EQ(message_of(install(c.tag)), c.error);
    if (c.error.empty()) {
      ++installed;
    } else {
      // A refused claim must leave the offered phase alone. The accepted row is left out because
      // running the installer moves the status on.
      EXPECT_EQ(status_phase(), c.phase);
    }
    EXPECT_EQ(seen_.calls.load(), installed);
    // The gate is entered and left around every claim.
    events += 2;
    EXPECT_EQ(lifecycle_phases().size(), events);
  }
}

TEST_F(InstallFront, RefusalsBeforeTheGateLeaveTheLifecycleUntouched) {
  // The offer is installable in every respect, so each refusal below can come only from the
  // obstacle set up just before it.
  offer("ready", false, true);
  {
    auto operation = update::begin_update_operation(test_.app().app_update());
    ASSERT_TRUE(operation);
    // The confirmation is asked for first, whatever else is going on.
    EXPECT_EQ(message_of(install("v0.7.55", false)), "应用更新失败: 安装需要用户确认；安装期间代理会暂时停止");
    EXPECT_EQ(message_of(install("v0.7.55")), "状态冲突: 已有更新操作正在进行");
  }
  {
    // The operation taken above ended with its block, so this refusal is about the configuration
    // lease alone.
    auto lease = test_.app().configuration_mutation_guard().try_acquire();
    ASSERT_TRUE(lease);
    EXPECT_EQ(message_of(install("v0.7.55")), "状态冲突: 配置正在保存或切换，请完成后重试");
  }
  auto& word = lifecycle::lifecycle_state_word();
  ASSERT_TRUE(word.apply(lifecycle::Transition::SessionEndQuery));
  EXPECT_EQ(message_of(install("v0.7.55")), "文件操作失败: 应用正在结束会话或会话状态已变化，请稍后重试");
  // Undoes the query above. The word is reached outside the fixture, so the test puts it back
  // itself.
  ASSERT_TRUE(word.apply(lifecycle::Transition::SessionEndCancelled));
  // The transitions applied directly to the word send the page nothing either, so even one event
  // here would mean a refused install had entered the gate.
  EXPECT_TRUE(lifecycle_phases().empty());
  EXPECT_EQ(seen_.calls.load(), 0);
  EXPECT_EQ(status_phase(), "ready");
  EXPECT_TRUE(update::begin_update_operation(test_.app().app_update()).has_value());
}

class FailingInstaller : public InstallFront {
 protected:
  // The recorder still runs first; only its result changes. The command puts its own prefix before
  // this text, as the expected message shows.
  FailingInstaller() : InstallFront([] { return Result<void>(fail(AppError::update("安装包启动失败"))); }) {}
};

TEST_F(FailingInstaller, TheInstallersErrorIsTheCommandsAndTheHoldsAreGivenBack) {
  offer("ready", false, true);
  EXPECT_EQ(message_of(install("v0.7.55")), "应用更新失败: 安装包启动失败");
  EXPECT_TRUE(test_.app().configuration_mutation_guard().try_acquire().has_value());
  EXPECT_EQ(lifecycle_phases(), (std::vector<std::string>{"updating", "open"}));
}

class ThrowingInstaller : public InstallFront {
 protected:
  // The return type has to be written out: a lambda that only throws is deduced as void, which
  // does not fit a function returning Result<void>.
  ThrowingInstaller() : InstallFront([]() -> Result<void> { throw std::runtime_error("broken"); }) {}
};

TEST_F(ThrowingInstaller, AnInstallerThatEndsAbnormallyIsReportedAsSuch) {
  offer("ready", false, true);
  // The reply is a fixed text; the exception's own "broken" does not reach the caller.
  EXPECT_EQ(message_of(install("v0.7.55")), "应用更新失败: 安装工作线程意外结束，请重新打开应用核对状态");
  EXPECT_TRUE(lifecycle::is_open(lifecycle::lifecycle_state_word().load()));
}

class UpdatePreferences : public InstallFront {};

TEST_F(UpdatePreferences, AnotherSourceDropsTheHeldPackageAndTurningChecksOffDropsTheNotice) {
  offer("ready", false, true);
  {
    // The block ends the lock before the next command, which works on the same state.
    auto state = update::lock_app_update_state(test_.app().app_update());
    ASSERT_TRUE(state);
    (*state)->status.notice_version = "v0.7.55";
  }
  const auto same = test_.call("save_update_preferences", R"({"source":"auto","autoCheck":true,"autoDownload":false})");
  ASSERT_TRUE(same) << same.error().dump();
  {
    auto state = update::lock_app_update_state(test_.app().app_update());
    EXPECT_EQ((*state)->status.phase, "ready");
    EXPECT_TRUE((*state)->verified_package.has_value());
    EXPECT_EQ((*state)->status.notice_version, "v0.7.55");
  }
  // The notice goes with the automatic checks; a tag other than the notice's changes nothing.
  ASSERT_TRUE(test_.call("dismiss_app_update_notice", R"({"versionTag":"0.7.55"})"));
  // Two settings change at once here, the source from auto to hk and the checks to off. Only the
  // notice is examined after it.
  ASSERT_TRUE(test_.call("save_update_preferences", R"({"source":"hk","autoCheck":false,"autoDownload":false})"));
  {
    auto state = update::lock_app_update_state(test_.app().app_update());
    EXPECT_EQ((*state)->status.notice_version, std::nullopt);
    // The dismissal named "0.7.55" while the notice was "v0.7.55", so it was not recorded.
    EXPECT_TRUE((*state)->dismissed_notices.empty());
  }
  const auto other = test_.call("save_update_preferences", R"({"source":"github","autoCheck":false,"autoDownload":false})");
  ASSERT_TRUE(other);
  EXPECT_EQ((*other)["updateSource"], "github");
  auto state = update::lock_app_update_state(test_.app().app_update());
  // Phase and package go together: a "ready" left without its package would offer an install that
  // the claim then refuses.
  EXPECT_EQ((*state)->status.phase, "idle");
  EXPECT_FALSE((*state)->verified_package.has_value());
}

TEST_F(UpdatePreferences, AreRefusedWhileAnUpdateOperationRuns) {
  auto operation = update::begin_update_operation(test_.app().app_update());
  ASSERT_TRUE(operation);
  const auto reply = test_.call("save_update_preferences", R"({"source":"github","autoCheck":false,"autoDownload":false})");
  EXPECT_EQ(message_of(reply), "状态冲突: 已有更新操作正在进行");
  // The empty message means the cancel was accepted. With the operation held but no download under
  // way, it leaves the cancel flag down.
  EXPECT_EQ(message_of(test_.call("cancel_app_update")), "");
  EXPECT_FALSE(test_.app().app_update().cancel_requested.load());
}

}  // namespace
}  // namespace brimvale::app
