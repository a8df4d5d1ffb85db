// The network safety check against loopback HTTPS targets signed by a test authority: the proxied pass
// through a fake core's mixed port with its single retry, the direct attempts under their total limit,
// the report's verdict and warnings, and what the probe clients refuse (a certificate nobody vouches
// for, a redirect to another scheme).

#include "proxy/network_safety.h"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "records/command_error.h"
#include "support/fake_core_harness.h"
#include "support/installed_app_log.h"
#include "support/loopback_probes.h"
#include "support/loopback_server.h"
#include "support/test_certificates.h"
#include "util/task_runtime.h"

namespace brimvale::proxy {
namespace {

using namespace std::chrono_literals;
using brimvale::testing::Answer;
using brimvale::testing::LoopbackServer;
using brimvale::testing::SeenRequest;
using brimvale::testing::SilentListener;

// Runs the probes over real sockets and TLS on loopback and checks the report or error together
// with the log and the requests the servers saw. A test picks an answering, silent, untrusted or
// closed port for each target, turns them into settings with probes() and options(), and blocks in
// check() until the task ends. Manual and system proxy mode go through the mixed port with one
// repeat at most; TUN mode connects directly in up to three attempts under a total limit. The
// report holds one check per target, so the attempts are counted from log lines and requests. The
// last test assembles reports from hand-made checks without a network.
constexpr std::string_view kLong401 = "HTTP 401：仅证明接口可达，未验证登录或模型请求";

// The status is captured by value, so the handler stays valid after this function has returned.
LoopbackServer::Handler answering(int status) {
  return [status](const SeenRequest&) { return Answer{.status = status}; };
}

std::string https_url(int port, std::string_view path) { return fmt::format("https://127.0.0.1:{}{}", port, path); }

// Joins the log, the certificates and the task runtime that the tests share, with helpers that
// turn ports into settings and run a check to its end.
class NetworkSafetyCheck : public ::testing::Test {
 protected:
  // The three targets at the given ports, trusting the test authority, with limits short enough for a
  // silent target to time out soon and long enough for an answering one on a loaded machine.
  ProbeClientSettings probes(int google, int cloudflare, int openai) const {
    ProbeClientSettings settings;
    brimvale::testing::point_probes_at_loopback(settings, google, cloudflare, openai, certificates_.ca_file());
    settings.connect_timeout = 2000ms;
    settings.proxied_connect_timeout = 2000ms;
    settings.request_timeout = 3000ms;
    return settings;
  }

  // The total limit of 5000 ms is what the attempt lines in the log show as 5 seconds. The pauses
  // are cut to 50 ms so that repeats cost little time.
  NetworkSafetyOptions options(ProbeClientSettings settings) const {
    return {.probes = std::move(settings), .external = {.total_limit = 5000ms, .pause = 50ms}, .retry_pause = 50ms};
  }

  // Two layers come back: the outer one is empty when the task did not finish, the inner one is
  // the check's own result. An unfinished task is turned into an ordinary error, so the tests have
  // a single kind of failure to read.
  Result<NetworkSafetyReport> check(const NetworkSafetyOptions& options, NetworkMode mode, int mixed_port) {
    auto result = runtime_.block_on(
        run_network_safety_check(runtime_, options, mode, static_cast<std::uint16_t>(mixed_port)));
    if (!result) return fail(AppError::runtime("the check never ended"));
    return std::move(*result);
  }

  // How many probe lines of `target` the log holds (repeated lines are counted once each time).
  std::uint32_t probe_lines(std::string_view target) {
    std::uint32_t count = 0;
    for (const AppLogEntryView& line : log_.lines()) {
      // The log folds equal lines into one entry with a count, so the counts are added up: one
      // entry with count 2 stands for two probes. The separator after the name keeps a longer
      // target name from matching.
      if (line.source == "网络预检" && line.message.starts_with(fmt::format("{}；", target))) count += line.count;
    }
    return count;
  }

  test::InstalledAppLog log_;
  brimvale::testing::TestCertificates certificates_;
  fake_core::TempDir core_dir_;
  TaskRuntime runtime_;
};

TEST_F(NetworkSafetyCheck, OneBasicTargetPassingIsEnoughAndEveryFailureIsAWarning) {
  const LoopbackServer google(answering(204), certificates_.server());
  // Three different outcomes in one pass: the expected 204, no answer at all, and the 401 that
  // counts as success for the OpenAI target.
  const SilentListener cloudflare;
  const LoopbackServer openai(answering(401), certificates_.server());
  const fake_core::RunningCore core(core_dir_, "mixed-port: {mixed}\n");

  auto result = check(options(probes(google.port(), cloudflare.port(), openai.port())), NetworkMode::Manual,
                      core.mixed_port());
  ASSERT_TRUE(result.has_value()) << result.error().text;
  const NetworkSafetyReport& report = *result;
  EXPECT_TRUE(report.success);
  EXPECT_EQ(report.proxy_endpoint, fmt::format("http://127.0.0.1:{}", core.mixed_port()));
  ASSERT_EQ(report.checks.size(), 3u);
  EXPECT_EQ(report.checks[0].target, "google");
  EXPECT_EQ(report.checks[0].detail, "HTTP 204");
  EXPECT_EQ(report.checks[1].target, "cloudflare");
  // A timeout has a failure kind but no status, because no response ever arrived.
  EXPECT_EQ(report.checks[1].failure_kind, ProbeFailureKind::Timeout);
  EXPECT_EQ(report.checks[1].actual_status, std::nullopt);
  EXPECT_EQ(report.checks[2].target, "openai");
  EXPECT_TRUE(report.checks[2].success);
  EXPECT_EQ(report.checks[2].detail, kLong401);
  // One basic target passing makes the report a success, and the timeout of the other is still
  // listed as a warning.
  ASSERT_EQ(report.warnings.size(), 1u);
  EXPECT_EQ(report.warnings[0], fmt::format("基础连通性检测目标 cloudflare 未通过: {}", report.checks[1].detail));
  EXPECT_TRUE(report.checks[1].detail.starts_with("连接或响应超时：")) << report.checks[1].detail;

  // A passing first pass is not repeated; the targets were reached through the core's mixed port.
  EXPECT_FALSE(log_.holds(kProxiedRetryLine));
  // One request means one pass: although cloudflare failed in a way worth retrying, the pass as a
  // whole succeeded and was not repeated.
  EXPECT_EQ(google.requests().size(), 1u);
  EXPECT_EQ(probe_lines("cloudflare"), 1u);
  const std::string google_target = fmt::format("127.0.0.1:{}", google.port());
  const auto journal = core.journal();
  // The servers would answer a direct connection just as well, so only the core's own journal
  // proves that the request went through it. An HTTPS target shows up there as a CONNECT to host
  // and port.
  EXPECT_TRUE(std::ranges::any_of(journal, [&](const nlohmann::json& entry) {
    return entry["kind"] == "proxy" && entry["method"] == "CONNECT" && entry["target"] == google_target &&
           entry["outcome"] == "connected";
  })) << "the core never carried the request to google";
}

TEST_F(NetworkSafetyCheck, AClosedMixedPortFailsEveryTargetOnceMoreAfterThePauseAndIsWorthRetrying) {
  const LoopbackServer google(answering(204), certificates_.server());
  const LoopbackServer cloudflare(answering(204), certificates_.server());
  const LoopbackServer openai(answering(401), certificates_.server());

  // The three targets are healthy but nobody listens on the mixed port, so each probe fails while
  // connecting to the proxy.
  auto result = check(options(probes(google.port(), cloudflare.port(), openai.port())), NetworkMode::Manual,
                      fake_core::free_port());
  ASSERT_FALSE(result.has_value());
  const AppError& error = result.error();
  EXPECT_EQ(error.kind, AppError::Kind::NetworkPreflight);
  EXPECT_TRUE(error.retryable);
  EXPECT_EQ(error_code_word(to_command_error(error).code), "NETWORK_CHECK_FAILED");
  EXPECT_TRUE(error.text.starts_with("连接检查暂未通过，本地核心已启动，但基础连通性目标均未通过: google: TCP/代理连接失败："))
      << error.text;
  // The OpenAI failure is listed as well, although that target has no say in the verdict.
  EXPECT_NE(error.text.find("; cloudflare: TCP/代理连接失败："), std::string::npos) << error.text;
  EXPECT_NE(error.text.find("; openai: TCP/代理连接失败："), std::string::npos) << error.text;

  std::uint32_t retry_lines = 0;
  for (const AppLogEntryView& line : log_.lines()) {
    if (line.message == kProxiedRetryLine) {
      EXPECT_EQ(line.level, "warn");
      retry_lines += line.count;
    }
  }
  // The repeat is announced once for the whole pass, not once per target.
  EXPECT_EQ(retry_lines, 1u);
  // The first pass and its single repeat write one line per target each, which makes two.
  for (const char* target : {"google", "cloudflare", "openai"}) EXPECT_EQ(probe_lines(target), 2u) << target;
  // The target was up all the time, so an empty list shows that the probe did not fall back to a
  // direct connection.
  EXPECT_TRUE(google.requests().empty());
}

TEST_F(NetworkSafetyCheck, AnswersWithTheWrongStatusAreFailuresWithoutAKindAndNotWorthRetrying) {
  const fake_core::RunningCore core(core_dir_, "mixed-port: {mixed}\n");
  {
    // An OpenAI API that lets anyone in only earns a warning.
    const LoopbackServer google(answering(204), certificates_.server());
    const LoopbackServer cloudflare(answering(204), certificates_.server());
    // The OpenAI probe sends no login and therefore expects 401; a 200 counts as the wrong status.
    const LoopbackServer openai(answering(200), certificates_.server());
    auto result = check(options(probes(google.port(), cloudflare.port(), openai.port())), NetworkMode::Manual,
                        core.mixed_port());
    ASSERT_TRUE(result.has_value()) << result.error().text;
    const ProbeCheck& third = result->checks.at(2);
    EXPECT_FALSE(third.success);
    EXPECT_EQ(third.actual_status, 200);
    // A response did arrive, so there is a status to report but no transport failure to classify.
    EXPECT_EQ(third.failure_kind, std::nullopt);
    EXPECT_EQ(third.detail, "期望 HTTP 401，实际 HTTP 200");
    EXPECT_EQ(result->warnings,
              std::vector<std::string>{"OpenAI 专项检测未通过: 期望 HTTP 401，实际 HTTP 200；不影响基础连通性判定"});
  }
  {
    // A captive portal answering 200 everywhere: no basic target passed, and no pass is repeated.
    const LoopbackServer portal(answering(200), certificates_.server());
    // One server plays all three targets, so its request count covers the whole check.
    auto result = check(options(probes(portal.port(), portal.port(), portal.port())), NetworkMode::SystemProxy,
                        core.mixed_port());
    ASSERT_FALSE(result.has_value());
    // Failures without a kind are not worth retrying, and the error passes that on to the caller.
    EXPECT_FALSE(result.error().retryable);
    EXPECT_EQ(result.error().text,
              "连接检查暂未通过，本地核心已启动，但基础连通性目标均未通过: google: 期望 HTTP 204，实际 HTTP 200; "
              "cloudflare: 期望 HTTP 204，实际 HTTP 200; openai: 期望 HTTP 401，实际 HTTP 200");
    // Three targets probed once each; a repeated pass would have made six.
    EXPECT_EQ(portal.requests().size(), 3u);
    EXPECT_FALSE(log_.holds(kProxiedRetryLine));
  }
}

TEST_F(NetworkSafetyCheck, OnlyTheOpenAiTargetPassingIsNoPass) {
  const LoopbackServer portal(answering(200), certificates_.server());
  const LoopbackServer openai(answering(401), certificates_.server());
  const fake_core::RunningCore core(core_dir_, "mixed-port: {mixed}\n");
  auto result = check(options(probes(portal.port(), portal.port(), openai.port())), NetworkMode::Manual,
                      core.mixed_port());
  // The 401 is the right answer for the OpenAI target, but with google and cloudflare both failing
  // there is no basic target to carry the verdict. The text lists only the two failures.
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text,
            "连接检查暂未通过，本地核心已启动，但基础连通性目标均未通过: google: 期望 HTTP 204，实际 HTTP 200; "
            "cloudflare: 期望 HTTP 204，实际 HTTP 200");
}

TEST_F(NetworkSafetyCheck, ACertificateNoTrustedAuthoritySignedIsACertificateFailure) {
  const LoopbackServer stranger(answering(204), certificates_.self_signed());
  const LoopbackServer trusted(answering(204), certificates_.server());
  // Both probes below use this one client, so the different outcomes can only come from the
  // servers' certificates.
  auto client = build_probe_client(runtime_, probes(stranger.port(), trusted.port(), trusted.port()));
  ASSERT_TRUE(client.has_value());
  const ProbeCheck refused = runtime_.block_on(run_network_probe(*client->http, "google", https_url(stranger.port(), "/"), 204)).value();
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.failure_kind, ProbeFailureKind::Certificate);
  EXPECT_TRUE(refused.detail.starts_with("安全连接校验未通过：")) << refused.detail;
  // The handshake fails before any HTTP is sent, so the server must not have seen a request.
  EXPECT_TRUE(stranger.requests().empty());
  // The counterpart: a certificate signed by the test authority passes, so the refusal above is
  // not a client that rejects everything.
  const ProbeCheck accepted = runtime_.block_on(run_network_probe(*client->http, "cloudflare", https_url(trusted.port(), "/"), 204)).value();
  EXPECT_TRUE(accepted.success) << accepted.detail;
}

TEST_F(NetworkSafetyCheck, RedirectsAreFollowedThreeTimesAtMostAndOnlyToHttpOrHttps) {
  const LoopbackServer target(
      [](const SeenRequest& seen) {
        const std::string& path = seen.target;
        if (path == "/elsewhere") return Answer{.status = 302, .headers = {{"Location", "file:///etc/passwd"}}};
        if (path.starts_with("/hop")) {
          // The digit right after /hop says how many further hops follow, so only the single
          // digits 0 to 9 work. /hop2 leads to /hop1, /hop0 and then /generate_204, which is three
          // redirects; /hop3 needs four and goes over the limit.
          const int left = path[4] - '0';
          const std::string next = left == 0 ? "/generate_204" : fmt::format("/hop{}", left - 1);
          return Answer{.status = 302, .headers = {{"Location", next}}};
        }
        return Answer{.status = 204};
      },
      certificates_.server());
  auto client = build_probe_client(runtime_, probes(target.port(), target.port(), target.port()));
  ASSERT_TRUE(client.has_value());
  const auto probe = [&](std::string_view path) {
    return runtime_.block_on(run_network_probe(*client->http, "google", https_url(target.port(), path), 204)).value();
  };
  EXPECT_TRUE(probe("/hop2").success);  // three redirects
  const ProbeCheck too_many = probe("/hop3");
  EXPECT_FALSE(too_many.success);
  // Giving up on a redirect leaves no status at all; the 302 of the last hop is not reported as
  // the answer.
  EXPECT_EQ(too_many.actual_status, std::nullopt);
  const ProbeCheck other_scheme = probe("/elsewhere");
  EXPECT_FALSE(other_scheme.success);
  EXPECT_EQ(other_scheme.actual_status, std::nullopt);
  EXPECT_EQ(other_scheme.failure_kind, ProbeFailureKind::Other) << other_scheme.detail;
}

TEST_F(NetworkSafetyCheck, DirectAttemptsReprobeOnlyBasicTargetsThatFailedWorthRetrying) {
  const int closed = fake_core::free_port();
  const LoopbackServer cloudflare(answering(204), certificates_.server());
  const LoopbackServer openai(answering(503), certificates_.server());

  // The mixed port is 0 because direct probes use no proxy, and the report names system-tun in
  // place of an endpoint.
  auto result = check(options(probes(closed, cloudflare.port(), openai.port())), NetworkMode::Tun, 0);
  ASSERT_TRUE(result.has_value()) << result.error().text;
  EXPECT_TRUE(result->success);
  EXPECT_EQ(result->proxy_endpoint, "system-tun");
  ASSERT_EQ(result->checks.size(), 3u);
  EXPECT_EQ(result->checks[0].failure_kind, ProbeFailureKind::Connect);
  // One warning for the refused google and one for the OpenAI target, whose 503 is not the
  // expected 401.
  EXPECT_EQ(result->warnings.size(), 2u);
  // The refused target was tried in all three attempts; the others once each.
  EXPECT_EQ(probe_lines("google"), 3u);
  // The first success is kept for the later attempts, and the OpenAI target is not probed again
  // although it failed.
  EXPECT_EQ(cloudflare.requests().size(), 1u);
  EXPECT_EQ(openai.requests().size(), 1u);
  for (int attempt = 1; attempt <= 3; ++attempt) {
    EXPECT_TRUE(log_.holds(fmt::format("TUN 外网检查：第 {}/3 次；总时限 5 秒", attempt))) << attempt;
  }
}

// The rounds of a TUN start's outside check under the real limits: basic targets that time out are
// worth further rounds up to the third, a certificate nobody vouches for is not, and the verdict says
// how many rounds ran within which total.
TEST_F(NetworkSafetyCheck, ATunStartRetriesOnlyBasicFailuresWorthItAndSaysHowManyRoundsRan) {
  const SilentListener silent;
  const LoopbackServer untrusted(answering(204), certificates_.self_signed());
  // This target passes in each case, which shows that it can neither end the rounds early nor save
  // the verdict.
  const LoopbackServer openai(answering(401), certificates_.server());
  // The rounds list the numbers the callback is expected to receive, so it fixes both how many
  // rounds run and their order.
  struct Case {
    std::string name;
    int basic_port;
    std::vector<unsigned> rounds;
    bool retryable;
    std::string verdict;
  };
  const std::vector<Case> cases = {
      {"both basic targets time out", silent.port(), {1, 2, 3}, true, "TUN 外网健康检查失败（已检查 3 次，最多 30 秒）"},
      {"both present an unknown certificate", untrusted.port(), {1}, false,
       "TUN 外网健康检查失败（已检查 1 次，最多 30 秒）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeClientSettings settings = probes(c.basic_port, c.basic_port, openai.port());
    // With the timeouts cut to 500 ms even three rounds and their two pauses stay far below the 30
    // seconds, so the round limit and not the total limit ends the first case.
    settings.request_timeout = 500ms;  // a silent target times out soon
    NetworkSafetyOptions real = options(std::move(settings));
    real.external = ExternalCheckPolicy{};  // the 30 s total and the 1 s pause of a start
    std::vector<unsigned> rounds;
    auto result =
        runtime_.block_on(probe_tun_internet(runtime_, real, [&](unsigned round) { rounds.push_back(round); })).value();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(rounds, c.rounds);
    EXPECT_EQ(error_code_of(result.error()), ErrorCode::NetworkCheckFailed);
    EXPECT_EQ(result.error().retryable, c.retryable);
    // Only the beginning is compared; it carries the number of rounds that really ran and the
    // total limit, while the reasons after it vary.
    EXPECT_TRUE(result.error().text.starts_with(c.verdict)) << result.error().text;
  }
}

TEST_F(NetworkSafetyCheck, TheProbesOfATunStartEndWithTheFirstAttemptThatPasses) {
  const int closed = fake_core::free_port();
  const LoopbackServer cloudflare(answering(204), certificates_.server());
  const LoopbackServer openai(answering(503), certificates_.server());

  std::vector<unsigned> attempts;
  // The same three kinds of target as in the direct check above, which goes on for three attempts.
  // Here one passing basic target is enough to stop, even though the refused one was worth
  // retrying.
  auto result = runtime_.block_on(probe_tun_internet(runtime_, options(probes(closed, cloudflare.port(), openai.port())),
                                                     [&](unsigned attempt) { attempts.push_back(attempt); }))
                    .value();
  ASSERT_TRUE(result.has_value()) << result.error().text;
  EXPECT_TRUE(result->success);
  // The refused target would be worth another try, but the outside already answered.
  EXPECT_EQ(attempts, std::vector<unsigned>{1});
  EXPECT_EQ(probe_lines("google"), 1u);
  EXPECT_FALSE(log_.holds("TUN 外网检查：第 2/3 次；总时限 5 秒"));
}

TEST_F(NetworkSafetyCheck, ProbesStillRunningAtTheTotalLimitBecomeTimeoutsAndEndTheAttempts) {
  const SilentListener silent;
  ProbeClientSettings settings = probes(silent.port(), silent.port(), silent.port());
  settings.request_timeout = 10000ms;  // longer than the whole check may take
  NetworkSafetyOptions limited = options(std::move(settings));
  limited.external.total_limit = 1000ms;

  const auto started = std::chrono::steady_clock::now();
  auto result = check(limited, NetworkMode::Tun, 0);
  // The bound lies between the 1 second limit and the 10 second request timeout, so passing it
  // shows that the total limit cut the probes off.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ASSERT_FALSE(result.has_value());
  // Running out of time says nothing final about the targets, so the error stays worth retrying.
  EXPECT_TRUE(result.error().retryable);
  EXPECT_TRUE(result.error().text.starts_with("TUN 外网健康检查失败（已检查 1 次，最多 1 秒），本地核心已启动，但基础连通性目标均未通过: "
                                              "google: TUN 外网检查总时限已到；未继续重试; cloudflare: "))
      << result.error().text;
  EXPECT_FALSE(log_.holds("TUN 外网检查：第 2/3 次；总时限 1 秒"));
}

TEST_F(NetworkSafetyCheck, TheDeadlineCheckCarriesTheTotalLimitAsItsLatency) {
  const SilentListener silent;
  ProbeClientSettings settings = probes(silent.port(), silent.port(), silent.port());
  settings.request_timeout = 10000ms;
  auto client = build_probe_client(runtime_, settings);
  ASSERT_TRUE(client.has_value());
  const ExternalCheckPolicy policy{.total_limit = 300ms, .pause = 50ms};
  // Under this rule timeouts would call for further attempts, so ending after one can only be the
  // work of the 300 ms limit.
  const ExternalCheckOutcome outcome =
      runtime_.block_on(run_external_check_attempts(policy, *client, AttemptsEnd::WhenNothingIsWorthRetrying)).value();
  EXPECT_EQ(outcome.attempts, 1u);
  ASSERT_EQ(outcome.report.checks.size(), 3u);
  for (const ProbeCheck& check : outcome.report.checks) {
    EXPECT_EQ(check.failure_kind, ProbeFailureKind::Timeout);
    // A probe cut off by the deadline has no measured time of its own, so the limit itself is
    // reported: 300 ms gives a latency of 300.
    EXPECT_EQ(check.latency_ms, 300u);
    EXPECT_EQ(check.detail, kExternalDeadlineText);
  }
}

TEST(SafetyReport, OnlyKnownBasicTargetsDecideAndEveryFailureWarnsInOrder) {
  const std::vector<ProbeTarget> targets = default_probe_targets();
  // Each made-up check has the same status and no failure kind, so only the target name, the
  // success flag and the detail can change the result.
  const auto check = [](std::string target, bool success, std::string detail) {
    return ProbeCheck{.target = std::move(target), .url = "", .success = success, .expected_status = 204,
                      .actual_status = 204, .latency_ms = 1, .detail = std::move(detail), .failure_kind = std::nullopt};
  };
  // Both checks pass, but neither target is a basic one: one is unknown and the other is the
  // OpenAI target. The report fails without a single warning.
  const NetworkSafetyReport unknown_only =
      assemble_safety_report("x", {check("elsewhere", true, "HTTP 204"), check("openai", true, "ok")}, targets);
  EXPECT_FALSE(unknown_only.success);
  EXPECT_TRUE(unknown_only.warnings.empty());

  const NetworkSafetyReport mixed = assemble_safety_report(
      "x", {check("openai", false, "a"), check("cloudflare", true, "HTTP 204"), check("google", false, "b")}, targets);
  EXPECT_TRUE(mixed.success);
  // The warnings follow the order of the checks, so openai comes before google here.
  EXPECT_EQ(mixed.warnings, (std::vector<std::string>{"OpenAI 专项检测未通过: a；不影响基础连通性判定",
                                                      "基础连通性检测目标 google 未通过: b"}));
  // A successful report comes back unchanged despite its warnings; the prefix only matters when
  // the report has failed.
  EXPECT_EQ(summarize_safety_failures(mixed, "前缀"), mixed);
}

}  // namespace
}  // namespace brimvale::proxy
