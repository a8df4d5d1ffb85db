/*
 * Exercises the download of one package over one route, from retries down to the byte checks.
 * RouteAttempts::run feeds a queue of Scripts to download_route_with_retries; each transfer it
 * starts takes the next Script, reports bytes through the shared DownloadProgress and ends with
 * the scripted outcome. RecordingHost logs attempts, stages, messages and back-offs, and keeps the
 * package if it is committed. Stalls and deadlines run on the real clock with short limits, while
 * back-offs are normally just recorded. The remaining tests call chunk accounting, failure
 * description and package verification directly.
 */
#include "update/transport.h"

#include <gtest/gtest.h>

#include <deque>

#include <fmt/format.h>

#include "util/sha256.h"

namespace brimvale::update {
namespace {

using namespace std::chrono_literals;

// Ends the final error when a route gives up on an HTTP failure or a stall. Size, signature and
// identity failures come without it, as the cases below show.
constexpr std::string_view kRetryTail = "；请稍后重试。尚未开始安装，当前应用与代理保持运行";

// One scripted transfer: stays pending for `pending_ticks` polls (delivering `chunk` bytes on each
// pending one when set), then gives `outcome`, or never finishes when `outcome` is none.
struct Script {
  int pending_ticks = 0;
  std::uint64_t chunk = 0;
  std::optional<DownloadOutcome> outcome = std::nullopt;
  std::function<void()> on_poll = nullptr;
};

class ScriptedTransfer final : public PackageTransfer {
 public:
  ScriptedTransfer(Script script, std::shared_ptr<DownloadProgress> progress)
      : script_(std::move(script)), progress_(std::move(progress)) {}

  // Delivers one poll of the script. The counter is compared before it is raised, so pending_ticks
  // = 2 gives two pending polls and the outcome on the third; with chunk = 50 that makes 100 bytes
  // before the end.
  std::optional<DownloadOutcome> wait_for(std::chrono::milliseconds tick) override {
    // Runs ahead of the outcome check, so a hook that sets host_.cancel on the last poll takes
    // effect together with the finished package.
    if (script_.on_poll) script_.on_poll();
    if (polls_++ < script_.pending_ticks || !script_.outcome) {
      if (script_.chunk > 0) account_chunk(*progress_, script_.chunk, std::nullopt);
      // Real sleep: stall limits and deadlines are measured on the steady clock, so pending polls
      // have to use up time.
      std::this_thread::sleep_for(tick);
      return std::nullopt;
    }
    // Moving leaves the optional engaged with a moved-from value, so a finished transfer must not
    // be polled again.
    return std::move(script_.outcome);
  }

 private:
  Script script_;
  // Shared with the code that started the transfer, which is how a size mismatch or lack of
  // progress is noticed between polls.
  std::shared_ptr<DownloadProgress> progress_;
  int polls_ = 0;
};

// The fill byte matches the one behind RecordingHost::manifest_digest, so bytes(100) passes
// verification and bytes(99) fails on its count.
std::vector<std::uint8_t> bytes(std::size_t count) { return std::vector<std::uint8_t>(count, 0x5a); }

// The status travels inside the text: describe_download_failure reads the number back out of it,
// so 503 here ends up as "下载服务返回 HTTP 503".
DownloadOutcome network_failure(std::uint16_t status) {
  return std::unexpected(DownloadFailure{.kind = DownloadFailure::Kind::Network, .text = status_failure_text(status)});
}

class RecordingHost final : public TransportHost {
 public:
  bool cancel_requested() const override { return cancel; }
  Result<void> begin_attempt(UpdateSource, std::uint8_t, std::uint8_t, std::uint64_t total, std::string_view message,
                             std::uint64_t token) override {
    messages.emplace_back(message);
    total_bytes = total;
    current_token = token;
    downloaded = 0;
    return {};
  }
  void downloaded_bytes(std::uint64_t token, std::uint64_t total) override {
    // Byte reports carry the token of their attempt. One that belongs to an earlier attempt is
    // dropped, so it cannot overwrite the count that begin_attempt has just reset.
    if (token == current_token) downloaded = total;
  }
  Result<void> set_stage(std::string_view stage, std::optional<std::string> message) override {
    stages.emplace_back(stage);
    if (message) messages.push_back(*message);
    return {};
  }
  Result<void> record_attempt(UpdateSource, std::uint8_t attempt, std::string_view stage,
                              std::chrono::steady_clock::time_point, const TransportFailure* failure,
                              std::string_view message) override {
    // One entry reads "1 download http 下载服务返回 HTTP 503": attempt, stage, failure kind and message.
    // A null failure means success and prints "ok".
    attempts.push_back(fmt::format("{} {} {} {}", attempt, stage,
                                   failure ? failure_kind_word(failure->kind) : "ok", message));
    return {};
  }
  Result<void> commit_ready(const UpdateCandidate&, std::vector<std::uint8_t> package) override {
    ready = std::move(package);
    return {};
  }
  // Answers with the host's own digest, so a test can make the manifest disagree with the
  // candidate by editing manifest_digest.
  Result<PackageDigest> resolve_package_entry(const UpdateCandidate&) override { return manifest_digest; }
  Result<void> verify_package_bytes(const UpdateCandidate& candidate, const std::vector<std::uint8_t>& package) override {
    ++verifications;
    // The qualification is needed: unqualified, the name would find this member function again and
    // recurse without end. The counter lets a test prove that the bytes were not compared.
    return update::verify_package_bytes(candidate, package);
  }
  TransportFailure describe(const DownloadFailure& failure) override { return describe_download_failure(failure); }
  bool wait(std::chrono::milliseconds duration) override {
    waits.push_back(duration);
    if (sleep_in_waits) std::this_thread::sleep_for(duration);
    // Reports a back-off that ran its course, so cancellation in these tests is seen through
    // cancel_requested() alone.
    return true;
  }

  bool sleep_in_waits = false;  // false: a back-off is only recorded
  bool cancel = false;  // the attempts and the scripted transfers share one thread
  PackageDigest manifest_digest{.sha256 = sha256(std::string(100, 0x5a)), .size = 100};
  // Collects the texts of begin_attempt and set_stage in call order, so one list shows what a user
  // would read.
  std::vector<std::string> messages;
  std::vector<std::string> stages;
  std::vector<std::string> attempts;
  std::vector<std::chrono::milliseconds> waits;
  // Stays empty until commit_ready is called, which separates "not committed" from an empty
  // package.
  std::optional<std::vector<std::uint8_t>> ready;
  std::uint64_t total_bytes = 0;
  std::uint64_t current_token = 0;
  std::uint64_t downloaded = 0;
  int verifications = 0;
};

class RouteAttempts : public ::testing::Test {
 protected:
  RouteAttempts() {
    candidate_.answer.version = "0.7.55";
    candidate_.answer.signature = "c2lnbmF0dXJl";
    candidate_.download_url = "https://download.brimvale.app/brimvale_0.7.55_x64-setup.exe";
    candidate_.version = {.major = 0, .minor = 7, .patch = 55};
    // Candidate and manifest start out in agreement. Assigning host_ = {} later rebuilds the same
    // digest, so they still agree after a reset.
    candidate_.digest = host_.manifest_digest;
  }

  // Plays the scripts over one route. The stall limit of 60 ms with a 5 ms tick ends a silent
  // transfer after about twelve polls, and the back-off unit of 1000 ms is what shows up in
  // host_.waits.
  Result<void> run(UpdateSource source, std::vector<Script> scripts, std::optional<std::string> proxy = std::nullopt,
                   std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
    scripts_ = std::deque<Script>(scripts.begin(), scripts.end());
    const RouteDownload route{.candidate = candidate_,
                              .source = source,
                              .proxy = std::move(proxy),
                              .policy = route_policy(source, {.stall_limit = 60ms, .backoff_unit = 1000ms, .tick = 5ms}),
                              .deadline = deadline,
                              .request = {}};
    const PackageTransferStart start = [this](const DownloadRequest& request, std::shared_ptr<DownloadProgress> progress) {
      requests_.push_back(request);
      // Copied here because the pointer is moved into the transfer below.
      progress_ = progress;
      // Once the queue is empty, further attempts get a default Script, which never finishes. An
      // unexpected extra attempt therefore ends as a stall or at the deadline and still leaves its
      // request in requests_.
      Script script = scripts_.empty() ? Script{} : std::move(scripts_.front());
      if (!scripts_.empty()) scripts_.pop_front();
      return std::make_unique<ScriptedTransfer>(std::move(script), std::move(progress));
    };
    return download_route_with_retries(route, host_, start);
  }

  static std::string error_of(const Result<void>& result) { return result ? "" : result.error().text; }

  RecordingHost host_;
  UpdateCandidate candidate_;
  std::deque<Script> scripts_;
  std::vector<DownloadRequest> requests_;
  std::shared_ptr<DownloadProgress> progress_;
};

TEST_F(RouteAttempts, OutcomesOfTheDownloadCentreRoute) {
  struct Case {
    std::string_view name;
    std::vector<Script> scripts;
    std::string error;  // empty: ready
    std::vector<std::string> attempts;
    std::vector<std::chrono::milliseconds> waits;
  };
  const std::string stall_final = fmt::format("下载中心：下载暂时没有进展{}", kRetryTail);
  // The cases separate three endings: failures worth a second attempt (503, a stall), a failure
  // that stops the route at once though it came from the network (404), and failures of the
  // package itself (size, signature), which are recorded under "verify" and not retried. "a byte
  // more" has no outcome: its first poll adds 101 bytes to an expected 100, and the mismatch flag
  // ends the transfer on that tick.
  const Case cases[] = {
      {"verified at once", {{.pending_ticks = 2, .chunk = 50, .outcome = bytes(100)}}, "",
       {"1 verified ok 更新签名与 SHA-256 验证通过"}, {}},
      {"503 then 200",
       {{.outcome = network_failure(503)}, {.outcome = bytes(100)}},
       "",
       {"1 download http 下载服务返回 HTTP 503", "2 verified ok 更新签名与 SHA-256 验证通过"},
       {1000ms}},
      {"404 once", {{.outcome = network_failure(404)}}, fmt::format("下载中心：下载服务返回 HTTP 404{}", kRetryTail),
       {"1 download http 下载服务返回 HTTP 404"}, {}},
      {"two stalls", {{}, {}}, stall_final,
       {"1 download idle 下载暂时没有进展", "2 download idle 下载暂时没有进展"}, {1000ms}},
      {"503 twice", {{.outcome = network_failure(503)}, {.outcome = network_failure(503)}},
       fmt::format("下载中心：下载服务返回 HTTP 503{}", kRetryTail),
       {"1 download http 下载服务返回 HTTP 503", "2 download http 下载服务返回 HTTP 503"}, {1000ms}},
      {"a byte more, noticed on a tick", {{.chunk = 101}}, std::string(kSizeDiffersFromManifest),
       {"1 verify integrity 更新包大小与发布清单不符；未开始安装"}, {}},
      {"a byte less", {{.outcome = bytes(99)}}, "应用更新失败: 更新包大小与清单不符，请重新下载；未执行安装",
       {"1 verify integrity 应用更新失败: 更新包大小与清单不符，请重新下载；未执行安装"}, {}},
      {"another key's signature",
       {{.outcome = std::unexpected(DownloadFailure{.kind = DownloadFailure::Kind::Signature, .text = "bad"})}},
       "更新文件签名验证未通过；未开始安装", {"1 verify signature 更新文件签名验证未通过；未开始安装"}, {}},
  };
  for (const auto& c : cases) {
    host_ = {};
    const auto result = run(UpdateSource::Hk, c.scripts);
    EXPECT_EQ(error_of(result), c.error) << c.name;
    EXPECT_EQ(host_.attempts, c.attempts) << c.name;
    EXPECT_EQ(host_.waits, c.waits) << c.name;
    // The package is committed exactly when the route reports no error.
    EXPECT_EQ(host_.ready.has_value(), c.error.empty()) << c.name;
  }
}

TEST_F(RouteAttempts, AStallOnTheFirstAttemptIsAnnouncedAsARetry) {
  // Attempt one uses the default Script and stalls; attempt two delivers the full package.
  EXPECT_TRUE(run(UpdateSource::Hk, {{}, {.outcome = bytes(100)}}));
  const std::vector<std::string> expected = {"正在从 下载中心 下载（第 1/2 次）", "下载暂时没有进展，即将重试 下载中心（2/2）",
                                             "正在从 下载中心 下载（第 2/2 次）"};
  EXPECT_EQ(host_.messages, expected);
  EXPECT_EQ(host_.stages, (std::vector<std::string>{"download", "retrying", "verify"}));
}

TEST_F(RouteAttempts, OneAttemptElsewhereAndNoProxyOnTheCodeHostingRoutes) {
  struct Case {
    UpdateSource source;
    std::optional<std::string> proxy;
    bool no_proxy;
    std::optional<std::string> used_proxy;
  };
  // A local proxy is offered in four of the five cases. The first two routes must ignore it and
  // also ask for no_proxy, while GithubProxy and Hk pass it on.
  const Case cases[] = {
      {UpdateSource::Github, "http://127.0.0.1:1", true, std::nullopt},
      {UpdateSource::GithubAccelerator, "http://127.0.0.1:1", true, std::nullopt},
      {UpdateSource::GithubProxy, "http://127.0.0.1:1", false, "http://127.0.0.1:1"},
      {UpdateSource::Hk, "http://127.0.0.1:1", false, "http://127.0.0.1:1"},
      {UpdateSource::Hk, std::nullopt, false, std::nullopt},
  };
  for (const auto& c : cases) {
    host_ = {};
    requests_.clear();
    // Two retryable failures are queued for every source, so the number of requests is decided by
    // the route's own policy: two on Hk, one elsewhere.
    const auto result = run(c.source, {{.outcome = network_failure(503)}, {.outcome = network_failure(503)}}, c.proxy);
    ASSERT_FALSE(result);
    ASSERT_EQ(requests_.size(), c.source == UpdateSource::Hk ? 2U : 1U);
    EXPECT_EQ(requests_[0].no_proxy, c.no_proxy);
    EXPECT_EQ(requests_[0].proxy, c.used_proxy);
    EXPECT_EQ(requests_[0].url, candidate_.download_url);
    EXPECT_EQ(requests_[0].signature_base64, candidate_.answer.signature);
  }
  EXPECT_EQ(error_of(run(UpdateSource::Github, {{.outcome = network_failure(503)}})),
            fmt::format("GitHub 直连：下载服务返回 HTTP 503{}", kRetryTail));
}

TEST_F(RouteAttempts, CancellationEndsTheRouteWhereverItArrives) {
  // While bytes arrive.
  Script mid_transfer{.pending_ticks = 1000, .chunk = 1, .outcome = bytes(100)};
  // The count lives in the closure, and run() receives a copy of the script, so counting starts
  // from zero there. Cancellation arrives on the third of 1000 pending polls, well before the
  // transfer could finish.
  mid_transfer.on_poll = [this, polls = 0]() mutable {
    if (++polls == 3) host_.cancel = true;
  };
  EXPECT_EQ(error_of(run(UpdateSource::Hk, {mid_transfer})), kDownloadCancelled);
  EXPECT_EQ(host_.attempts, (std::vector<std::string>{"1 download cancelled 下载已取消"}));

  // After the last chunk, while the signature is checked: the bytes are never compared.
  host_ = {};
  Script at_the_end{.outcome = bytes(100)};
  at_the_end.on_poll = [this] { host_.cancel = true; };
  EXPECT_EQ(error_of(run(UpdateSource::Hk, {at_the_end})), kDownloadCancelled);
  EXPECT_EQ(host_.verifications, 0);
  EXPECT_FALSE(host_.ready);

  // Before anything starts.
  host_ = {};
  host_.cancel = true;
  // Requests from the two runs above would otherwise hide whether this one started a transfer.
  requests_.clear();
  EXPECT_EQ(error_of(run(UpdateSource::Hk, {{.outcome = bytes(100)}})), kDownloadCancelled);
  EXPECT_TRUE(requests_.empty());
}

TEST_F(RouteAttempts, ACandidateThatNoLongerMatchesItsManifestIsNeverTransferred) {
  struct Case {
    std::string_view name;
    std::function<void(UpdateCandidate&, RecordingHost&)> change;
  };
  const Case cases[] = {
      {"another size in the manifest", [](UpdateCandidate&, RecordingHost& host) { host.manifest_digest.size = 101; }},
      {"another SHA-256 in the manifest",
       [](UpdateCandidate&, RecordingHost& host) { host.manifest_digest.sha256[0] = 1; }},
      {"another version text", [](UpdateCandidate& candidate, RecordingHost&) { candidate.answer.version = "0.7.56"; }},
      {"a version text that is not strict",
       [](UpdateCandidate& candidate, RecordingHost&) { candidate.answer.version = "v0.7.55"; }},
  };
  for (const auto& c : cases) {
    host_ = {};
    requests_.clear();
    // host_ = {} restores the manifest but not the candidate, so a version changed by an earlier
    // case must be put back by hand.
    candidate_.answer.version = "0.7.55";
    c.change(candidate_, host_);
    EXPECT_EQ(error_of(run(UpdateSource::Hk, {{.outcome = bytes(100)}})), kIdentityChanged) << c.name;
    EXPECT_TRUE(requests_.empty()) << c.name;
    // The refusal is recorded as attempt 1 at stage "verify", even though no transfer was
    // requested.
    EXPECT_EQ(host_.attempts, (std::vector<std::string>{"1 verify identity 更新目标身份已变化，请重新检查下载中心"}))
        << c.name;
  }
}

TEST_F(RouteAttempts, TheBudgetEndsATransferOrABackOffWithoutAnotherRecord) {
  // A transfer that never finishes, while bytes keep arriving.
  EXPECT_EQ(error_of(run(UpdateSource::Hk, {{.pending_ticks = 1'000'000, .chunk = 0}}, std::nullopt,
                         std::chrono::steady_clock::now() + 40ms)),
            kBudgetRanOut);
  // The deadline of 40 ms falls before the 60 ms stall limit, so the budget ends this transfer.
  // Unlike a stall or a cancellation it adds no attempt record.
  EXPECT_TRUE(host_.attempts.empty());

  // A retry whose back-off would pass the end of the budget waits only what is left.
  host_ = {};
  EXPECT_EQ(error_of(run(UpdateSource::Hk, {{.outcome = network_failure(503)}, {.outcome = bytes(100)}}, std::nullopt,
                         std::chrono::steady_clock::now() + 10s)),
            "");
  ASSERT_EQ(host_.waits.size(), 1U);
  // With ten seconds left the back-off is not shortened. It is merely recorded, so the test does
  // not wait for it.
  EXPECT_EQ(host_.waits[0], 1000ms);
  host_ = {};
  // Here the wait must really pass, since the budget runs out on the steady clock and a recorded
  // wait would let the second attempt start and succeed.
  host_.sleep_in_waits = true;
  EXPECT_EQ(error_of(run(UpdateSource::Hk, {{.outcome = network_failure(503)}, {.outcome = bytes(100)}}, std::nullopt,
                         std::chrono::steady_clock::now() + 300ms)),
            kBudgetRanOut);
  ASSERT_EQ(host_.waits.size(), 1U);
  // An upper bound and not an exact value, because the first attempt has already used some of the
  // 300 ms. The full back-off would have been 1000 ms.
  EXPECT_LE(host_.waits[0], 300ms);
  // This is the record of the 503; the budget's end adds none.
  EXPECT_EQ(host_.attempts.size(), 1U);
}

TEST(ChunkAccounting, TotalsSizeMismatchAndProgressTime) {
  const auto start = std::chrono::steady_clock::now();
  struct Case {
    std::string_view name;
    std::uint64_t before;
    std::uint64_t length;
    std::optional<std::uint64_t> announced;
    std::uint64_t total;
    bool mismatch;
    std::uint64_t progress_ms;
  };
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // With an expected size of 100, 40 + 60 is still fine and 100 + 1 sets the mismatch flag. An
  // announced length of 99 sets it too, although just 10 bytes have arrived. Near the top of the
  // range, (max - 1) + 5 stays at max and does not wrap to a small total that would look valid. An
  // empty chunk leaves the progress time at 0, so it cannot hold off a stall.
  const Case cases[] = {
      {"within the size", 0, 60, 100, 60, false, 1500},
      {"exactly the size", 40, 60, std::nullopt, 100, false, 1500},
      {"one byte past it", 100, 1, std::nullopt, 101, true, 1500},
      {"another announced length", 0, 10, 99, 10, true, 1500},
      {"an empty chunk", 10, 0, std::nullopt, 10, false, 0},
      {"saturating", kMax - 1, 5, std::nullopt, kMax, true, 1500},
  };
  for (const auto& c : cases) {
    DownloadProgress progress;
    progress.expected_size = 100;
    progress.token = 7;
    progress.stream_start = start;
    progress.received_total = c.before;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> totals;
    progress.on_total = [&](std::uint64_t token, std::uint64_t total) { totals.emplace_back(token, total); };
    // The time is passed in, so the expected 1500 ms since stream_start is exact and needs no
    // sleep.
    EXPECT_EQ(account_chunk(progress, c.length, c.announced, start + 1500ms), c.total) << c.name;
    EXPECT_EQ(progress.size_mismatch.load(), c.mismatch) << c.name;
    EXPECT_EQ(progress.last_progress_ms.load(), c.progress_ms) << c.name;
    // The total is reported once per call, under the attempt's token, even for an empty chunk.
    EXPECT_EQ(totals, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{7, c.total}})) << c.name;
  }
}

}  // namespace
}  // namespace brimvale::update

namespace brimvale::update {
namespace {

TEST(DownloadFailureDescription, TheUpdatersErrorsByClass) {
  using Kind = DownloadFailure::Kind;
  using Cause = DownloadFailure::Cause;
  struct Case {
    std::string_view name;
    DownloadFailure failure;
    TransportFailureKind kind;
    std::string message;
    std::optional<std::uint16_t> status;
    bool retryable;
    bool conclusive;
  };
  // Order of precedence shows in the mixed cases: "UnknownIssuer" among the causes outweighs a
  // time-out and turns a retryable failure into a conclusive one. Of the statuses listed, 503 may
  // be retried while 501 and 404 may not. Text after the status prefix that is not a number still
  // counts as Http, but without a status and without a retry. A refused redirect is treated like a
  // bad signature.
  const Case cases[] = {
      {"503", {.kind = Kind::Network, .text = status_failure_text(503)}, TransportFailureKind::Http,
       "下载服务返回 HTTP 503", 503, true, false},
      {"501", {.kind = Kind::Network, .text = status_failure_text(501)}, TransportFailureKind::Http,
       "下载服务返回 HTTP 501", 501, false, false},
      {"404", {.kind = Kind::Network, .text = status_failure_text(404)}, TransportFailureKind::Http,
       "下载服务返回 HTTP 404", 404, false, false},
      {"letters after the prefix", {.kind = Kind::Network, .text = "Download request failed with status: abc"},
       TransportFailureKind::Http, "下载服务暂不可用", std::nullopt, false, false},
      {"a time-out", {.kind = Kind::Request, .cause = Cause::Timeout, .text = "error sending request"},
       TransportFailureKind::Timeout, "连接或传输超时", std::nullopt, true, false},
      {"a refused connection", {.kind = Kind::Request, .cause = Cause::Connection, .text = "error sending request"},
       TransportFailureKind::Connection, "下载连接暂时中断", std::nullopt, true, false},
      {"an unknown issuer under a time-out",
       {.kind = Kind::Request, .cause = Cause::Timeout, .text = "error sending request", .causes = {"UnknownIssuer"}},
       TransportFailureKind::Certificate, "下载连接的证书验证未通过；请检查系统时间或网络证书", std::nullopt, false,
       true},
      {"a refused redirect", {.kind = Kind::Request, .cause = Cause::Other, .text = "redirect", .causes = {"x"}},
       TransportFailureKind::Signature, "更新文件签名验证未通过；未开始安装", std::nullopt, false, true},
      {"a signature that does not hold", {.kind = Kind::Signature, .text = "更新文件签名验证未通过"},
       TransportFailureKind::Signature, "更新文件签名验证未通过；未开始安装", std::nullopt, false, true},
  };
  for (const auto& c : cases) {
    const auto described = describe_download_failure(c.failure);
    EXPECT_EQ(described.kind, c.kind) << c.name;
    EXPECT_EQ(described.message, c.message) << c.name;
    EXPECT_EQ(described.http_status, c.status) << c.name;
    EXPECT_EQ(described.retryable, c.retryable) << c.name;
    EXPECT_EQ(described.conclusive, c.conclusive) << c.name;
  }
}

TEST(DownloadFailureDescription, TheDetailKeepsSixRedactedTextsOfBoundedLength) {
  DownloadFailure failure{.kind = DownloadFailure::Kind::Request, .cause = DownloadFailure::Cause::Connection,
                          .text = "outer"};
  // Eight causes plus the outer text make nine candidates for six places. Each cause is 307
  // characters long, seven for "cause0 " and 300 of padding, so the length limit has to cut it to
  // 240.
  for (int i = 0; i < 8; ++i) failure.causes.push_back(fmt::format("cause{} {}", i, std::string(300, 'x')));
  const auto described = describe_download_failure(failure);
  const auto entries = [&] {
    std::vector<std::string> parts;
    std::string_view rest = described.detail;
    // The separator takes five bytes in UTF-8, a space, three for the arrow and a space, hence at
    // + 5.
    for (std::size_t at; (at = rest.find(" → ")) != std::string_view::npos; rest.remove_prefix(at + 5)) {
      parts.emplace_back(rest.substr(0, at));
    }
    parts.emplace_back(rest);
    return parts;
  }();
  ASSERT_EQ(entries.size(), 6U);
  EXPECT_EQ(entries[0], "outer");
  EXPECT_EQ(entries[1].size(), 240U);
  // The outer text takes the first place and cause0 to cause4 the other five, so the innermost
  // causes are the ones dropped.
  EXPECT_TRUE(entries[5].starts_with("cause4 "));
}

TEST(PackageBytes, TheCountComesFirstThenTheDigest) {
  const std::string package = "installer";
  UpdateCandidate candidate;
  candidate.digest = {.sha256 = sha256(package), .size = package.size()};
  const auto check = [&candidate](std::string_view bytes) {
    // The bytes are viewed in place through the span, without a copy, so the text must outlive the
    // call; the literals and package below do.
    const auto result = verify_package_bytes(
        candidate, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    return result ? std::string() : result.error().text;
  };
  EXPECT_EQ(check(package), "");
  // Eight bytes against nine: the digest would differ as well, so this message shows that the
  // count is checked first. The next input has nine bytes and one changed letter, which leaves the
  // digest alone to catch it.
  EXPECT_EQ(check("installe"), "更新包大小与清单不符，请重新下载；未执行安装");
  EXPECT_EQ(check("installeR"), "更新包 SHA-256 校验失败，请重新下载；未执行安装");
}

}  // namespace
}  // namespace brimvale::update
