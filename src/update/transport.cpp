/*
 * Runs the download attempts of one route and turns their failures into user messages and retry
 * decisions. Attempts::run announces each attempt, attempt() transfers and checks the package, and
 * run() then commits the bytes, ends the route, or backs off and tries again. Each attempt has its
 * own request and progress record, and its chunks report under its token. Two flags steer the
 * loop: retryable permits another attempt, while conclusive ends the route with the bare message.
 * A deadline met during a transfer ends the route without recording that attempt.
 */
#include "update/transport.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "records/command_error.h"
#include "text/redaction.h"
#include "update/failure_report.h"
#include "util/sha256.h"
#include "util/utf8.h"

namespace brimvale::update {
namespace {

struct KindRow {
  TransportFailureKind kind;
  std::string_view word;
  bool retryable;
  bool conclusive;
};
// The flags of the failures the attempts build themselves; the updater's come from `describe`.
constexpr KindRow kKinds[] = {
    {TransportFailureKind::Cancelled, "cancelled", false, true},
    {TransportFailureKind::Idle, "idle", true, false},
    {TransportFailureKind::Integrity, "integrity", false, true},
    {TransportFailureKind::Identity, "identity", false, true},
    {TransportFailureKind::State, "state", false, true},
    {TransportFailureKind::Timeout, "timeout", true, false},
    {TransportFailureKind::Connection, "connection", true, false},
    {TransportFailureKind::Http, "http", false, false},
    {TransportFailureKind::Certificate, "certificate", false, true},
    {TransportFailureKind::Signature, "signature", false, true},
};

// A kind without a row gets the first one, Cancelled, so it is not retried and ends the route.
const KindRow& row_of(TransportFailureKind kind) {
  for (const auto& row : kKinds) {
    if (row.kind == kind) return row;
  }
  return kKinds[0];
}

std::string error_display(const AppError& error) { return error_display_text(error); }

// Made for a single run: it keeps references to the route, host and start function, which must
// outlive it.
class Attempts {
 public:
  Attempts(const RouteDownload& route, TransportHost& host, const PackageTransferStart& start)
      : route_(route), host_(host), start_(start), label_(source_label(route.source)) {}

  Result<void> run() {
    const std::uint8_t max = route_.policy.max_attempts;
    // The n != 0 test stops the loop when max is 255, where ++n wraps to 0 and n <= max would stay
    // true. With max 0 no attempt runs and the initial last_error_ is returned.
    for (std::uint8_t n = 1; n <= max && n != 0; ++n) {
      const auto attempt_start = std::chrono::steady_clock::now();
      // A new number per attempt lets the host tell a late chunk of an earlier attempt from the
      // current one's.
      const std::uint64_t token = ++tokens_;
      TRY(host_.begin_attempt(route_.source, n, max, route_.candidate.digest.size,
                              fmt::format("正在从 {} 下载（第 {}/{} 次）", label_, n, max), token));
      auto outcome = attempt(token);
      // Must come before the outcome is read: the failure returned with this flag only fills the
      // return value and is not to be recorded.
      if (out_of_budget_) return fail(AppError::update(std::string(kBudgetRanOut)));
      if (outcome) {
        TRY(host_.record_attempt(route_.source, n, "verified", attempt_start, nullptr, kVerifiedMessage));
        return host_.commit_ready(route_.candidate, std::move(*outcome));
      }
      const TransportFailure& failure = outcome.error();
      const std::string_view stage = failure_stage_word(failure.kind);
      TRY(host_.set_stage(stage, std::nullopt));
      TRY(host_.record_attempt(route_.source, n, stage, attempt_start, &failure, failure.message));
      last_error_ = fmt::format("{}：{}；请稍后重试。尚未开始安装，当前应用与代理保持运行", label_, failure.message);
      // A conclusive failure returns its own message; the others return the longer text with the
      // source label and the advice to try later.
      if (failure.conclusive) return fail(AppError::update(failure.message));
      if (!failure.retryable || n == max) return fail(AppError::update(last_error_));
      TRY(host_.set_stage("retrying", fmt::format("{}，即将重试 {}（{}/{}）", failure.message, label_, n + 1, max)));
      // The wait grows with the attempt number: with a 1000 ms unit it is 1 s after the first
      // attempt and 2 s after the second. The last attempt has already returned above.
      auto backoff = std::chrono::milliseconds(route_.policy.backoff_unit * n);
      if (route_.deadline) {
        // Rounded up, so a back-off cut to the budget ends past its end, not a moment before.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*route_.deadline - std::chrono::steady_clock::now());
        // With 300 ms left, a 1000 ms back-off becomes 300 ms; a deadline already past gives 0
        // instead of a negative wait.
        backoff = std::clamp(left, std::chrono::milliseconds(0), backoff);
      }
      if (!host_.wait(backoff)) return fail(AppError::update(std::string(kDownloadCancelled)));
      if (past_deadline()) return fail(AppError::update(std::string(kBudgetRanOut)));
    }
    return fail(AppError::update(last_error_));
  }

 private:
  // Returns the verified bytes or one classified failure. The identity checks come before the
  // transfer, so a changed candidate costs no download.
  std::expected<std::vector<std::uint8_t>, TransportFailure> attempt(std::uint64_t token) {
    using Kind = TransportFailureKind;
    const auto failed = [](Kind kind, std::string message) {
      return std::unexpected(local_failure(kind, std::move(message)));
    };
    const UpdateCandidate& candidate = route_.candidate;
    DownloadRequest request = route_.request;
    request.url = candidate.download_url;
    request.timeout = candidate.download_timeout;
    // Clears any proxy in the copied request, so that only the route's own proxy, set below for
    // two sources, can be used.
    request.proxy.reset();
    request.no_proxy = route_.source == UpdateSource::Github || route_.source == UpdateSource::GithubAccelerator;
    request.signature_base64 = candidate.answer.signature;
    if ((route_.source == UpdateSource::GithubProxy || route_.source == UpdateSource::Hk) && route_.proxy) {
      request.proxy = route_.proxy;
    }
    if (host_.cancel_requested()) return failed(Kind::Cancelled, std::string(kDownloadCancelled));

    const auto derived = host_.resolve_package_entry(candidate);
    if (!derived) return failed(Kind::Identity, error_display(derived.error()));
    const auto version = parse_stable_version(candidate.answer.version);
    // The digest derived again from the manifest and the version in the answer must both still
    // match the candidate; an unparsable version counts as changed.
    if (*derived != candidate.digest || !version || *version != candidate.version) {
      return failed(Kind::Identity, std::string(kIdentityChanged));
    }

    auto progress = std::make_shared<DownloadProgress>();
    progress->expected_size = candidate.digest.size;
    progress->token = token;
    progress->stream_start = std::chrono::steady_clock::now();
    // The callback captures the host by reference, not this object, and passes the token along
    // with the total.
    progress->on_total = [&host = host_](std::uint64_t attempt_token, std::uint64_t total) {
      host.downloaded_bytes(attempt_token, total);
    };
    auto transfer = start_(request, progress);
    for (;;) {
      // Waits at most one tick. A finished transfer is handled before the deadline test, so a
      // package that completes just as the budget ends is still verified.
      if (auto finished = transfer->wait_for(route_.policy.tick)) {
        transfer.reset();
        if (!*finished) return std::unexpected(host_.describe(finished->error()));
        // A cancel that arrived during the last tick still wins over a completed transfer.
        if (host_.cancel_requested()) return failed(Kind::Cancelled, std::string(kDownloadCancelled));
        if (auto staged = host_.set_stage("verify", std::nullopt); !staged) {
          return failed(Kind::State, error_display(staged.error()));
        }
        // The mismatch flag can be set after the last tick looked at it, so it is read again
        // before the bytes are verified.
        if (progress->size_mismatch.load()) return failed(Kind::Integrity, std::string(kSizeDiffersFromManifest));
        if (auto verified = host_.verify_package_bytes(candidate, **finished); !verified) {
          return failed(Kind::Integrity, error_display(verified.error()));
        }
        return std::move(**finished);
      }
      if (past_deadline()) {
        out_of_budget_ = true;
        return failed(Kind::State, std::string(kBudgetRanOut));
      }
      if (host_.cancel_requested()) return failed(Kind::Cancelled, std::string(kDownloadCancelled));
      if (progress->size_mismatch.load()) return failed(Kind::Integrity, std::string(kSizeDiffersFromManifest));
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                 progress->stream_start);
      const auto last = std::chrono::milliseconds(progress->last_progress_ms.load());
      // Both times count from stream_start. With a 45000 ms limit and the last progress at 10000
      // ms, the attempt stalls at 55000 ms. Since last is read after elapsed, a chunk arriving in
      // between can make it the larger; that counts as progress.
      if (elapsed > last && elapsed - last >= route_.policy.stall_limit) {
        return failed(Kind::Idle, std::string(kDownloadStalled));
      }
    }
  }

  // Without a deadline this is always false, so the route has no time budget.
  bool past_deadline() const { return route_.deadline && std::chrono::steady_clock::now() >= *route_.deadline; }

  const RouteDownload& route_;
  TransportHost& host_;
  const PackageTransferStart& start_;
  std::string_view label_;
  std::string last_error_{kSourceUnavailable};
  std::uint64_t tokens_ = 0;
  bool out_of_budget_ = false;
};

}  // namespace

std::string_view failure_kind_word(TransportFailureKind kind) { return row_of(kind).word; }

std::string_view failure_stage_word(TransportFailureKind kind) {
  switch (kind) {
    case TransportFailureKind::Identity:
    case TransportFailureKind::Signature:
    case TransportFailureKind::Integrity:
      return "verify";
    default:
      return "download";
  }
}

TransportFailure local_failure(TransportFailureKind kind, std::string message) {
  const auto& row = row_of(kind);
  return {.message = std::move(message),
          .detail = {},
          .kind = kind,
          .http_status = std::nullopt,
          .retryable = row.retryable,
          .conclusive = row.conclusive};
}

// Builds the detail from redacted texts, then picks kind, message and retry flag from the
// failure's class. Every branch below calls set, which replaces the initial kind and empty
// message.
TransportFailure describe_download_failure(const DownloadFailure& failure) {
  constexpr std::size_t kChainLimit = 6;
  constexpr std::size_t kCauseLimit = 240;
  constexpr std::size_t kDetailLimit = 1200;
  std::vector<std::string> chain{redact_app_log_text(failure.text)};
  for (const auto& cause : failure.causes) {
    // The failure's own text takes the first place, so at most five causes follow.
    if (chain.size() == kChainLimit) break;
    chain.emplace_back(utf8::take_code_points(redact_app_log_text(cause), kCauseLimit));
  }
  const std::string joined = fmt::format("{}", fmt::join(chain, " → "));
  TransportFailure described{.message = {},
                             .detail = std::string(utf8::take_code_points(joined, kDetailLimit)),
                             .kind = TransportFailureKind::Signature,
                             .http_status = std::nullopt,
                             .retryable = false,
                             .conclusive = false};
  // Retryable comes from the caller because for HTTP it depends on the status; conclusive comes
  // from the table.
  const auto set = [&described](TransportFailureKind kind, std::string message, bool retryable) {
    described.kind = kind;
    described.message = std::move(message);
    described.retryable = retryable;
    described.conclusive = row_of(kind).conclusive;
  };
  // Searched in the joined chain before its cut to kDetailLimit, and tested ahead of time-out and
  // connection, so a certificate problem reported as either is not retried.
  const bool certificate = names_certificate(joined);
  using Cause = DownloadFailure::Cause;
  if (failure.kind == DownloadFailure::Kind::Request && certificate) {
    set(TransportFailureKind::Certificate, "下载连接的证书验证未通过；请检查系统时间或网络证书", false);
  } else if (failure.kind == DownloadFailure::Kind::Request && failure.cause == Cause::Timeout) {
    set(TransportFailureKind::Timeout, "连接或传输超时", true);
  } else if (failure.kind == DownloadFailure::Kind::Request && failure.cause == Cause::Connection) {
    set(TransportFailureKind::Connection, "下载连接暂时中断", true);
  } else if (failure.kind == DownloadFailure::Kind::Network) {
    // The status is read from the text after the prefix: "503 Service Unavailable" gives 503. It
    // stays empty when the prefix is missing or no valid number follows.
    std::optional<std::uint16_t> status;
    if (std::string_view text = failure.text; text.starts_with(kStatusFailurePrefix)) {
      text.remove_prefix(kStatusFailurePrefix.size());
      const std::size_t begin = text.find_first_not_of(" \t\r\n");
      text = begin == std::string_view::npos ? std::string_view{} : text.substr(begin);
      text = text.substr(0, text.find_last_not_of(" \t\r\n") + 1);
      // The status code and the reason phrase after it; a leading "+" is allowed.
      if (text.starts_with('+')) text.remove_prefix(1);
      const std::string_view digits = text.substr(0, text.find(' '));
      std::uint32_t value = 0;
      // Five digits at most keep the value within 32 bits; 65536 to 99999 are then refused by the
      // 0xffff test.
      bool read = !digits.empty() && digits.size() <= 5;
      for (char c : digits) {
        read = read && c >= '0' && c <= '9';
        if (read) value = value * 10 + static_cast<std::uint32_t>(c - '0');
      }
      if (read && value <= 0xffff) status = static_cast<std::uint16_t>(value);
    }
    if (status) {
      // These may be tried again on the same route: 503 is retried if attempts remain, while 404
      // ends the route at once.
      constexpr std::uint16_t kRetryable[] = {408, 429, 500, 502, 503, 504};
      set(TransportFailureKind::Http, fmt::format("下载服务返回 HTTP {}", *status),
          std::ranges::find(kRetryable, *status) != std::end(kRetryable));
      described.http_status = status;
    } else {
      set(TransportFailureKind::Http, "下载服务暂不可用", false);
    }
  } else {
    set(TransportFailureKind::Signature, "更新文件签名验证未通过；未开始安装", false);
  }
  return described;
}

Result<void> verify_package_bytes(const UpdateCandidate& candidate, std::span<const std::uint8_t> bytes) {
  // The cheap size comparison comes first, so bytes of the wrong length are not hashed.
  if (bytes.size() != candidate.digest.size) {
    return fail(AppError::update("更新包大小与清单不符，请重新下载；未执行安装"));
  }
  Sha256 digest;
  digest.update(bytes);
  if (digest.finish() != candidate.digest.sha256) {
    return fail(AppError::update("更新包 SHA-256 校验失败，请重新下载；未执行安装"));
  }
  return {};
}

// Overwrites the max_attempts passed in and keeps the durations. Where only one attempt is
// allowed, a retryable failure ends the route without a back-off.
TransportPolicy route_policy(UpdateSource source, TransportPolicy durations) {
  durations.max_attempts = source == UpdateSource::Hk ? 2 : 1;
  return durations;
}

Result<void> download_route_with_retries(const RouteDownload& route, TransportHost& host,
                                         const PackageTransferStart& start) {
  return Attempts(route, host, start).run();
}

}  // namespace brimvale::update
