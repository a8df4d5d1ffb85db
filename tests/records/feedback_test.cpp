/*
 * Checks the JSON form of the connection feedback snapshot and the two sets of names its phases
 * have. A default-built snapshot and a fully filled one are written out and compared as text,
 * which covers absent and present optional parts. The tables then compare the JSON words and log
 * names one by one.
 */
#include "records/feedback.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "util/json_write.h"

namespace brimvale {
namespace {

TEST(ConnectionFeedbackSnapshot, WithoutIssueWritesNullAndAnEmptyCheckList) {
  // Empty braces leave the fields at their defaults, so this also pins those defaults: phase idle,
  // mode manual and health unchecked. A missing issue is written as null, not dropped.
  const ConnectionFeedbackSnapshot idle{};
  EXPECT_EQ(to_compact_json(to_json_value(idle)),
            R"({"revision":0,"operation":0,"phase":"idle","mode":"manual","health":"unchecked","retrying":false,)"
            R"("elapsedMs":0,"issue":null,"checks":[]})");
}

TEST(ConnectionFeedbackSnapshot, IssueKeysComeInDeclaredOrderAndChecksAreWritten) {
  // Designated initializers must follow the declaration order of the struct, so reordering its
  // fields breaks this build as well as the expected text. Values differ from the defaults, and
  // the revision is 2^64 - 1 to prove that the full unsigned range is written exactly.
  ConnectionFeedbackSnapshot failed{
      .revision = 18446744073709551615u,
      .operation = 7,
      .phase = FeedbackPhase::TunInternet,
      .mode = NetworkMode::Tun,
      .health = FeedbackHealth::Partial,
      .retrying = true,
      .elapsed_ms = 31000,
      .issue = UserMessage{"TUN 外网验收未通过", "详情包含检测与重试结果。", "diagnostics", "3 次重试后仍失败"},
      .checks = {{"cloudflare", "https://cp.cloudflare.com/", false, 204, std::nullopt, 5, "证书无效", ProbeFailureKind::Certificate}},
  };
  EXPECT_EQ(to_compact_json(to_json_value(failed)),
            R"({"revision":18446744073709551615,"operation":7,"phase":"tun_internet","mode":"tun","health":"partial",)"
            R"("retrying":true,"elapsedMs":31000,"issue":{"title":"TUN 外网验收未通过","description":"详情包含检测与重试结果。",)"
            R"("action":"diagnostics","details":"3 次重试后仍失败"},"checks":[{"target":"cloudflare",)"
            R"("url":"https://cp.cloudflare.com/","success":false,"expectedStatus":204,"actualStatus":null,"latencyMs":5,)"
            R"("detail":"证书无效","failureKind":"certificate"}]})");
}

// A phase has two spellings that must not be mixed: word_of gives the snake_case word used in
// JSON, and feedback_phase_log_name gives the CamelCase name for logs. TunInterface, for example,
// is `tun_interface` in one and `TunInterface` in the other. A new phase needs a row here, since
// nothing in the loop notices one that is absent.
TEST(ConnectionFeedbackSnapshot, PhasesAndHealthsHaveTheirWordsAndLogNames) {
  struct PhaseCase {
    FeedbackPhase phase;
    std::string_view word;
    std::string_view log_name;
  };
  using enum FeedbackPhase;
  const PhaseCase phases[] = {
      {Idle, "idle", "Idle"},
      {Validating, "validating", "Validating"},
      {Starting, "starting", "Starting"},
      {Applying, "applying", "Applying"},
      {TunInterface, "tun_interface", "TunInterface"},
      {TunRoute, "tun_route", "TunRoute"},
      {TunDns, "tun_dns", "TunDns"},
      {TunInternet, "tun_internet", "TunInternet"},
      {Enabled, "enabled", "Enabled"},
      {Failed, "failed", "Failed"},
  };
  for (const auto& [phase, word, log_name] : phases) {
    EXPECT_EQ(json::word_of(phase), word);
    EXPECT_EQ(feedback_phase_log_name(phase), log_name);
  }
  const std::pair<FeedbackHealth, std::string_view> healths[] = {
      {FeedbackHealth::Unchecked, "unchecked"}, {FeedbackHealth::Checking, "checking"},
      {FeedbackHealth::Healthy, "healthy"},     {FeedbackHealth::Partial, "partial"},
      {FeedbackHealth::Unavailable, "unavailable"},
  };
  for (const auto& [health, word] : healths) EXPECT_EQ(json::word_of(health), word);
}

}  // namespace
}  // namespace brimvale
