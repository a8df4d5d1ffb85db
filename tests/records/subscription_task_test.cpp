/*
 * Checks the records that describe a subscription task: how an error is sorted into a short kind,
 * how a task is closed, and the JSON text of tasks and list entries. finish_subscription_task
 * links these parts, since it takes a running task and an optional error and sets the final phase,
 * message, error kind and error code together. running_task supplies the common starting point, so
 * the numbers expected after finishing follow from the values set there.
 */
#include "records/subscription_task.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "reading.h"

namespace brimvale {
namespace {

using testing::at;
using testing::uuid;

// Several rows fit more than one rule and so fix the order. A leading HTTP 403 wins over a timeout
// mentioned later, missing rule resources win over a timeout, and a timeout wins over name
// resolution whichever comes first in the text. The status has to open the text in capitals: http
// 403, or 403 after other words, ends as transport, the kind left when nothing matches.
TEST(SubscriptionTaskRecords, ErrorKindOfASubscriptionFailureFollowsTheFirstMatchingRule) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"HTTP 401 Unauthorized", "denied"},
      {"HTTP 403 Forbidden", "denied"},
      {"HTTP 429 Too Many Requests", "rate_limited"},
      {"HTTP 502 Bad Gateway", "server"},
      {"HTTP 404 Not Found", "http"},
      {"HTTP 403 连接超时", "denied"},
      {"服务器返回 HTTP 403", "transport"},
      {"订阅任务已取消", "cancelled"},
      {"缺少规则资源，请求超时", "validation_resources"},
      {"域名解析超时", "timeout"},
      {"请求超时后域名解析失败", "timeout"},
      {"域名解析失败", "dns"},
      {"TLS 握手中断，安全连接失败", "tls_handshake"},
      {"无法建立安全连接", "tls"},
      {"连接意外中断", "interrupted"},
      {"无法与服务器连接", "connection"},
      {"返回的内容为空", "content"},
      {"订阅格式无法识别", "content"},
      {"收到的是网页", "content"},
      {"http 403", "transport"},
      {"", "transport"},
  };
  for (const auto& [text, kind] : cases)
    EXPECT_EQ(subscription_error_kind(AppError::subscription(std::string(text))), kind) << text;
  // The wording used when a configuration test is cancelled must also count as a cancellation.
  // Taking it from the shared constant keeps this check valid if the wording changes.
  EXPECT_EQ(subscription_error_kind(AppError::subscription(std::string(kConfigTestCancelledText))), "cancelled");
}

// Outside subscription errors the text plays no part: an invalid input that reads HTTP 403 is
// still input, and an I/O error that mentions a timeout is still storage.
TEST(SubscriptionTaskRecords, ErrorKindOfOtherFailuresFollowsTheirKind) {
  const std::pair<AppError, std::string_view> cases[] = {
      {AppError::invalid_input("HTTP 403"), "input"},
      {AppError::conflict("x"), "conflict"},
      {AppError::not_found("x"), "storage"},
      {AppError::io("超时"), "storage"},
      {AppError::config("x"), "configuration"},
      {AppError::tun_startup(TunStage::Dns, "x", true), "runtime"},
      {AppError::startup(StartupFailure::PortInUse, "x"), "runtime"},
      {AppError::update("x"), "runtime"},
      {AppError::runtime("超时"), "runtime"},
      {AppError::network_preflight("x", false), "runtime"},
      {AppError::platform("x"), "runtime"},
  };
  for (const auto& [error, kind] : cases) EXPECT_EQ(subscription_error_kind(error), kind) << error.text;
}

// The tests below build on these values: sequence 4 becomes 5 on finishing, and Downloading
// becomes the failure phase. can_cancel is not set here, so it keeps its initial value of true
// until the task is finished.
SubscriptionTask running_task() {
  SubscriptionTask task;
  task.id = uuid("11111111-2222-4333-8444-555555555555");
  task.operation = std::string(kOperationImport);
  task.phase = SubscriptionTaskPhase::Downloading;
  task.path = std::string(kRouteDirect);
  task.sequence = 4;
  task.elapsed_ms = 900;
  task.attempt = 1;
  task.http_status = 200;
  task.bytes = 512;
  task.message = "正在下载";
  return task;
}

TEST(SubscriptionTaskRecords, FinishingSetsTheOutcomeOnce) {
  struct Case {
    std::optional<AppError> failure;
    bool cancellation_requested;
    SubscriptionTaskPhase phase;
    std::string message;
    std::optional<std::string> error_kind;
    std::optional<std::string> error_code;
  };
  // The second row has a cancellation request but no failure: the work was done before the request
  // took effect, so the task counts as completed. The third has both the request and the
  // cancellation error, and its message is a fixed sentence. In the failed rows the message is the
  // error's full text with the prefix of its kind.
  const Case cases[] = {
      {std::nullopt, false, SubscriptionTaskPhase::Completed, "订阅任务已完成", std::nullopt, std::nullopt},
      {std::nullopt, true, SubscriptionTaskPhase::Completed, "订阅任务已完成", std::nullopt, std::nullopt},
      {AppError::subscription("订阅任务已取消"), true, SubscriptionTaskPhase::Cancelled,
       "已取消订阅任务，原有配置未改变", "cancelled", "SUBSCRIPTION_ERROR"},
      {AppError::subscription("HTTP 429"), false, SubscriptionTaskPhase::Failed,
       "订阅请求失败: HTTP 429", "rate_limited", "SUBSCRIPTION_ERROR"},
      {AppError::io("磁盘已满"), false, SubscriptionTaskPhase::Failed, "文件操作失败: 磁盘已满",
       "storage", "IO_ERROR"},
  };
  for (const auto& c : cases) {
    SubscriptionTask task = running_task();
    ASSERT_TRUE(finish_subscription_task(task, c.failure, c.cancellation_requested, 1234));
    EXPECT_EQ(task.phase, c.phase);
    EXPECT_EQ(task.message, c.message);
    EXPECT_EQ(task.error_kind, c.error_kind);
    EXPECT_EQ(task.error_code, c.error_code);
    // The failure phase records where the task stood before it was closed, so it has to be taken
    // before phase is overwritten. A completed task has none.
    EXPECT_EQ(task.failure_phase,
              c.failure ? std::optional(SubscriptionTaskPhase::Downloading) : std::nullopt);
    EXPECT_FALSE(task.can_cancel);
    EXPECT_EQ(task.sequence, 5u);
    EXPECT_EQ(task.elapsed_ms, 1234u);

    // A task that has reached a final phase is closed for good. Neither a later error nor a later
    // success may change it, and the calls report this by returning false. Comparing with the copy
    // shows that sequence and elapsed time stay untouched too.
    const SubscriptionTask first = task;
    EXPECT_FALSE(finish_subscription_task(task, AppError::runtime("later"), true, 9999));
    EXPECT_FALSE(finish_subscription_task(task, std::nullopt, false, 9999));
    EXPECT_EQ(task, first);
  }
}

TEST(SubscriptionTaskRecords, TaskIsWrittenInKeyOrder) {
  SubscriptionTask task = running_task();
  EXPECT_EQ(to_compact_json(to_json_value(task)),
            R"({"id":"11111111-2222-4333-8444-555555555555","operation":"import","profileId":null,"phase":"downloading",)"
            R"("failurePhase":null,"errorKind":null,"path":"direct","sequence":4,"elapsedMs":900,"attempt":1,)"
            R"("httpStatus":200,"retryAfterSeconds":null,"bytes":512,"canCancel":true,"message":"正在下载","errorCode":null})");
  task.profile_id = uuid("6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b");
  task.retry_after_seconds = 30;
  // Finishing raises the sequence and replaces the elapsed time, but leaves the transfer fields
  // alone. httpStatus therefore stays 200 in the text below although the error speaks of 503, and
  // retryAfterSeconds keeps its 30.
  ASSERT_TRUE(finish_subscription_task(task, AppError::subscription("HTTP 503"), false, 2000));
  EXPECT_EQ(to_compact_json(to_json_value(task)),
            R"({"id":"11111111-2222-4333-8444-555555555555","operation":"import",)"
            R"("profileId":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b","phase":"failed","failurePhase":"downloading",)"
            R"("errorKind":"server","path":"direct","sequence":5,"elapsedMs":2000,"attempt":1,"httpStatus":200,)"
            R"("retryAfterSeconds":30,"bytes":512,"canCancel":false,"message":"订阅请求失败: HTTP 503",)"
            R"("errorCode":"SUBSCRIPTION_ERROR"})");
}

TEST(SubscriptionTaskRecords, NewTaskStartsPendingAndCancellable) {
  const SubscriptionTask task;
  EXPECT_EQ(task.path, "pending");
  EXPECT_TRUE(task.can_cancel);
  EXPECT_FALSE(is_final_phase(task.phase));
}

TEST(SubscriptionTaskRecords, ListEntriesAreWrittenInKeyOrder) {
  ProfileRecord record;
  record.schema_version = 1;
  record.id = uuid("6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b");
  record.display_name = "A";
  // The address carries a token so that the last check of this test can prove that the public form
  // of the profile does not contain it.
  record.source = {ProfileSource::RemoteSubscription{"https://token@a.example/s", "ua"}};
  record.created_at = record.updated_at = at("2026-01-01T00:00:00Z");
  const PublicProfileRecord profile = public_profile_from_record(record);
  const std::string profile_text = to_compact_json(to_json_value(profile));

  // Both entries share one profile. This one leaves each optional empty, to show that the keys are
  // still written, with null, while the other fills them all.
  const SubscriptionListEntry bare{profile, std::nullopt, 0, std::nullopt, std::nullopt, std::nullopt, false, std::nullopt};
  SubscriptionStatus status;
  status.last_error = "HTTP 500";
  const SubscriptionListEntry full{profile,
                                   nlohmann::ordered_json{{"format", "mihomo"}},
                                   2,
                                   at("2026-01-02T03:04:05.678Z"),
                                   SubscriptionMetadata{std::nullopt, std::nullopt, std::nullopt, 9, std::nullopt},
                                   ValidationReport{true, {}, {}, true},
                                   true,
                                   status};
  const SubscriptionListEntry entries[] = {bare, full};
  // Doubled braces stand for single ones in a fmt pattern. {0} puts the same profile text into
  // both entries and {1} the status. Those parts come from to_json_value itself, so this test pins
  // the entry's own keys and their order, not the inner layout of profile and status.
  EXPECT_EQ(to_compact_json(to_json_value(std::span<const SubscriptionListEntry>(entries))),
            fmt::format(R"([{{"profile":{0},"summary":null,"revisionCount":0,"latestFetchedAt":null,)"
                        R"("latestMetadata":null,"latestValidation":null,"active":false,"status":null}},)"
                        R"({{"profile":{0},"summary":{{"format":"mihomo"}},"revisionCount":2,)"
                        R"("latestFetchedAt":"2026-01-02T03:04:05.678Z","latestMetadata":{{"contentType":null,)"
                        R"("etag":null,"lastModified":null,"bytes":9,"usage":null}},"latestValidation":{{"valid":true,)"
                        R"("warnings":[],"errors":[],"nativeCoreValidated":true}},"active":true,"status":{1}}}])",
                        profile_text, to_compact_json(to_json_value(status))));
  EXPECT_EQ(profile_text.find("token"), std::string::npos);
}

}  // namespace
}  // namespace brimvale
