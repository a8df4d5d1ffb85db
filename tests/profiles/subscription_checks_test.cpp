// The pure readers of a subscription server's answer, the classification of transport failures and
// the subscription task registry.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "profiles/subscription.h"
#include "profiles/subscription_route.h"
#include "profiles/subscription_task.h"
#include "text/redaction.h"

namespace brimvale::profiles {
namespace {

using namespace std::chrono_literals;
using U = std::optional<std::uint64_t>;

// Each figure stands or falls alone: a malformed, repeated or too large one is dropped while its
// neighbours are kept, so "upload=1; upload=2; total=5" still yields total 5. When no figure
// survives, the result is nullopt rather than a usage with four empty fields. Two headers of this
// name are refused outright, even though each would read well by itself.
TEST(SubscriptionUserinfo, FiguresAreReadByTheHeadersRules) {
  struct Case {
    http::Headers headers;
    std::optional<SubscriptionUsage> usage;
  };
  // The limits are tested from both sides. 9007199254740991 is 2^53 - 1 and is kept, while one
  // more is dropped. "upload=1;" is 9 characters, so 4087 spaces make a value of 4096, which is
  // read, and 4088 make 4097, which voids the whole header. A control byte also voids the header,
  // not just the figure it touches. Names match in any letter case and with spaces around them.
  const Case cases[] = {
      {{{"subscription-userinfo", "upload=1; download=2; total=3; expire=4"}}, SubscriptionUsage{1, 2, 3, 4}},
      {{{"Subscription-UserInfo", " UpLoad = 1 ;Download=2;"}}, SubscriptionUsage{1, 2, U{}, U{}}},
      {{{"subscription-userinfo", "upload=1; upload=2"}}, std::nullopt},
      {{{"subscription-userinfo", "upload=1; upload=2; total=5"}}, SubscriptionUsage{U{}, U{}, 5, U{}}},
      {{{"subscription-userinfo", "total=1.5GB; expire=7"}}, SubscriptionUsage{U{}, U{}, U{}, 7}},
      {{{"subscription-userinfo", "total=9007199254740991"}}, SubscriptionUsage{U{}, U{}, 9007199254740991u, U{}}},
      {{{"subscription-userinfo", "total=9007199254740992; expire=1"}}, SubscriptionUsage{U{}, U{}, U{}, 1}},
      {{{"subscription-userinfo", "expire=253402300800; upload=1"}}, SubscriptionUsage{1, U{}, U{}, U{}}},
      {{{"subscription-userinfo", "total=+5"}}, std::nullopt},
      {{{"subscription-userinfo", "upload=1"}, {"subscription-userinfo", "download=2"}}, std::nullopt},
      {{{"subscription-userinfo", "junk; =; a=b; total"}}, std::nullopt},
      {{{"subscription-userinfo", "upload=1\x01"}}, std::nullopt},
      {{{"subscription-userinfo", "upload=1;" + std::string(4087, ' ')}}, SubscriptionUsage{1, U{}, U{}, U{}}},
      {{{"subscription-userinfo", "upload=1;" + std::string(4088, ' ')}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The text after << is built only when the comparison fails. Cutting it to 60 characters keeps
    // the rows of about 4096 characters readable.
    EXPECT_EQ(parse_subscription_userinfo(c.headers), c.usage) << c.headers.front().second.substr(0, 60);
  }
}

TEST(SubscriptionRetryAfter, SecondsOrAnRfc2822DateElseHalfASecond) {
  // A fixed "now" of 15 December 2026, 13:00 UTC, makes the date rows exact: 13:00:03 GMT must
  // give 3 seconds on whatever day the test runs.
  const auto now = std::chrono::sys_days(std::chrono::year(2026) / 12 / 15) + 13h;
  const auto at = [](std::string value) { return http::Headers{{"Retry-After", std::move(value)}}; };
  // Half a second is the answer both for a missing header and for one that can't be read, so
  // callers of this function can't tell the two apart.
  EXPECT_EQ(retry_after_delay({}, now), 500ms);
  // A readable wait is raised to at least 200ms. Zero therefore gives 200ms and not the 500ms
  // fallback, which shows that the value was understood.
  EXPECT_EQ(retry_after_delay(at("0"), now), 200ms);
  EXPECT_EQ(retry_after_delay(at("7"), now), 7s);
  EXPECT_EQ(retry_after_delay(at("+7"), now), 7s);
  // A negative number counts as unreadable and takes the 500ms fallback. It is not clamped up to
  // the 200ms floor.
  EXPECT_EQ(retry_after_delay(at("-1"), now), 500ms);
  EXPECT_EQ(retry_after_delay(at("soon"), now), 500ms);
  // These 23 digits don't fit in 64 unsigned bits, so the value is treated like a word and not as
  // a very long wait.
  EXPECT_EQ(retry_after_delay(at("99999999999999999999999"), now), 500ms);
  // No upper cap, and no overflow on the way to the wait.
  EXPECT_EQ(retry_after_delay(at("999999999999"), now), 999999999999s);
  // This is 2^64 - 1, the largest value that still parses. Multiplied by 1000 it would wrap, so
  // the wait stops at the largest milliseconds value instead.
  EXPECT_EQ(retry_after_delay(at("18446744073709551615"), now), std::chrono::milliseconds::max());
  // The expected wait is worked out as midnight of 1 January 10000 less one second, which is the
  // instant named in the header, less "now".
  EXPECT_EQ(retry_after_delay(at("Fri, 31 Dec 9999 23:59:59 GMT"), now),
            std::chrono::sys_days(std::chrono::year(10000) / 1 / 1) - 1s - now);
  EXPECT_EQ(retry_after_delay(at("Tue, 15 Dec 2026 13:00:03 GMT"), now), 3s);
  // The weekday may be left out and the zone offset is applied: 21:00:03 at +0800 is 13:00:03 UTC,
  // three seconds after "now".
  EXPECT_EQ(retry_after_delay(at("15 Dec 2026 21:00:03 +0800"), now), 3s);
  // A date already past is readable, so it gets the 200ms floor and not the 500ms fallback.
  EXPECT_EQ(retry_after_delay(at("Tue, 15 Dec 2026 12:00:00 GMT"), now), 200ms);
  // Other HTTP date forms are not RFC 2822.
  EXPECT_EQ(retry_after_delay(at("Tuesday, 15-Dec-26 13:00:03 GMT"), now), 500ms);
  EXPECT_EQ(retry_after_delay(at("Tue Dec 15 13:00:03 2026"), now), 500ms);

  // This sibling returns what the server suggested, without floor or fallback.
  EXPECT_EQ(retry_after_seconds(at("999999999999"), now), 999999999999u);
  EXPECT_EQ(retry_after_seconds(at("Tue, 15 Dec 2026 13:00:03 GMT"), now), 3u);
  // The same past date gives 200ms as a delay but 0 here, because the floor belongs to the waiting
  // and not to the suggestion.
  EXPECT_EQ(retry_after_seconds(at("Tue, 15 Dec 2026 12:00:00 GMT"), now), 0u);
  // An unreadable header has to stay distinguishable from "0", so the answer is nullopt and not a
  // made-up number.
  EXPECT_EQ(retry_after_seconds(at("soon"), now), std::nullopt);
  EXPECT_EQ(retry_after_seconds({}, now), std::nullopt);
}

TEST(SubscriptionContent, WebPagesAndNonMappingsAreRefused) {
  // Several byte order marks in a row are skipped, then white space, and the page marker is
  // matched without regard to letter case. Marks first and white space second is the only order
  // that works, as the third check shows.
  EXPECT_EQ(check_subscription_content("\xEF\xBB\xBF\xEF\xBB\xBF  <!DOCTYPE html>").error().text, kWebPageText);
  EXPECT_EQ(check_subscription_content("\n\t<HEAD></HEAD>").error().text, kWebPageText);
  // A mark after white space is not skipped, so no page is recognised and no YAML mapping read.
  EXPECT_EQ(check_subscription_content(" \xEF\xBB\xBF<html>").error().text, kNotYamlMappingText);
  // A lone word is valid YAML, but it is a scalar; the top level has to be a mapping.
  EXPECT_EQ(check_subscription_content("word").error().text, kNotYamlMappingText);
  // JSON passes because a JSON object is also a YAML flow mapping, so no separate JSON path is
  // needed here.
  EXPECT_TRUE(check_subscription_content(R"({"proxies": [{"name": "a"}]})").has_value());
  // A leading ideographic space (U+3000) doesn't stop the text from being read as a mapping.
  EXPECT_TRUE(check_subscription_content("\u3000proxies: []\n").has_value());
}

// The kind of the transport error is only a hint; the cause texts can override it. A change to the
// order in which the texts are tested shows up in the rows that match more than one of them.
TEST(SubscriptionErrors, TheCauseChainDecidesTheKind) {
  using K = http::Error::Kind;
  using S = SubscriptionErrorKind;
  struct Case {
    K kind;
    std::vector<std::string> causes;
    S expected;
  };
  // Certificate wording wins over both the Timeout kind and a "timed out" cause, and timeout
  // wording wins over a TLS one. Where the texts agree the kind still matters: "connection reset
  // by peer" is a Connect failure under K::Connect, but an Interrupted one under K::Other.
  const Case cases[] = {
      {K::Timeout, {"SSL certificate problem: unable to get local issuer certificate", "timed out"}, S::Certificate},
      {K::Timeout, {"Operation timed out"}, S::Timeout},
      {K::Other, {"tls handshake eof", "operation timed out"}, S::Timeout},
      {K::Tls, {"SSL connect error"}, S::TlsHandshake},
      {K::Connect, {"dns error: failed to lookup address"}, S::Dns},
      {K::Resolve, {"Could not resolve host"}, S::Dns},
      {K::Connect, {"Failed to connect: Connection refused"}, S::Connect},
      {K::Connect, {"connection reset by peer"}, S::Connect},
      {K::Other, {"Recv failure: Connection reset by peer"}, S::Interrupted},
      {K::Transfer, {"transfer closed with outstanding read data remaining"}, S::Interrupted},
      {K::Certificate, {"SSL peer certificate was not OK"}, S::Certificate},
      {K::Other, {"something else"}, S::Other},
  };
  for (const auto& c : cases) {
    // The outer text carries "certificate" inside the URL on purpose of the check: if the
    // classifier read it, every row would turn into Certificate. Only the kind and the causes may
    // decide.
    const http::Error error{.kind = c.kind, .text = "error sending request for url (https://h/s?token=certificate)",
                            .causes = c.causes};
    EXPECT_EQ(classify_subscription_error(error), c.expected) << c.causes.front();
  }
  // The user-facing error is a fixed sentence for the kind. Neither "x" nor "refused" may appear
  // in it, which keeps URLs in transport texts out of messages.
  const http::Error refused{.kind = K::Connect, .text = "x", .causes = {"refused"}};
  EXPECT_EQ(subscription_fetch_error_message(refused), AppError::subscription("订阅服务器连接失败"));
}

// The second argument counts redirects from 1, so the fourth is the last one followed. The third
// argument opens plain HTTP, and then only towards a loopback host.
TEST(SubscriptionRedirects, FourInARowHttpsAnywhereHttpOnlyFromLoopbackToLoopback) {
  EXPECT_TRUE(subscription_redirect_allowed("https://sub.example/a", 1, false));
  EXPECT_TRUE(subscription_redirect_allowed("https://sub.example/a", 4, false));
  EXPECT_FALSE(subscription_redirect_allowed("https://sub.example/a", 5, false));
  // The flag alone isn't enough: with it set, an HTTP address on another host is still refused.
  EXPECT_FALSE(subscription_redirect_allowed("http://sub.example/a", 1, true));
  // A loopback target alone isn't enough either. Without the flag, an HTTPS subscription can't be
  // sent on to a service on the user's own machine.
  EXPECT_FALSE(subscription_redirect_allowed("http://127.0.0.1:8080/a", 1, false));
  EXPECT_FALSE(subscription_redirect_allowed("http://localhost/a", 1, false));
  EXPECT_TRUE(subscription_redirect_allowed("http://localhost/a", 1, true));
  EXPECT_TRUE(subscription_redirect_allowed("http://[::1]:9/a", 2, true));
  EXPECT_FALSE(subscription_redirect_allowed("ftp://sub.example/a", 1, true));
}

TEST(SubscriptionSecrets, TheAppLogRedactionHidesASubscriptionUrl) {
  // The URL sits in the middle of a sentence, so the redaction has to find it within running text.
  // Only the disappearance of the token value is checked, not what replaces it.
  const std::string line = redact_app_log_text("fetch https://sub.example/sub?token=SECRET123 failed");
  EXPECT_EQ(line.find("SECRET123"), std::string::npos) << line;
}

// ---- Tasks ----

struct Recorder {
  // Copies in order of arrival, so a test can still inspect an early state after the task has
  // moved on.
  std::vector<SubscriptionTask> events;
  // The callback keeps a pointer to this Recorder. The Recorder must stay in place and outlive
  // every task change that can still report to it.
  SubscriptionTaskEvents sink() {
    return [this](const SubscriptionTask& t) { events.push_back(t); };
  }
};

// Three refusals are told apart by their text: the same work already running, an id already taken,
// and a full registry. The registry holds 32 tasks, and only finished ones give up their place.
TEST(SubscriptionTasks, RegistrationRefusesDuplicatesAndMakesRoomOnlyFromFinishedTasks) {
  TaskManager tasks;
  Recorder recorder;
  const Uuid profile = Uuid::generate_v4();
  auto first = tasks.register_task(std::nullopt, kOperationImport, std::nullopt, recorder.sink());
  ASSERT_TRUE(first.has_value());
  // Imports have no profile, so a second import collides with the first although neither names
  // one.
  EXPECT_EQ(tasks.register_task(std::nullopt, kOperationImport, std::nullopt, nullptr).error().text, kTaskAlreadyRunningText);
  const Uuid first_id = subscription_task_snapshot(**first).id;
  // The id is unique across all operations: a quota task for another profile can't borrow the id
  // of the import.
  EXPECT_EQ(tasks.register_task(first_id, kOperationQuota, profile, nullptr).error().text, kTaskIdInUseText);
  ASSERT_TRUE(tasks.register_task(std::nullopt, kOperationQuota, profile, nullptr).has_value());
  // Running work is keyed by operation and profile together. Refresh and quota may run side by
  // side for one profile, while the second quota below is refused.
  ASSERT_TRUE(tasks.register_task(std::nullopt, kOperationRefresh, profile, nullptr).has_value());
  EXPECT_EQ(tasks.register_task(std::nullopt, kOperationQuota, profile, nullptr).error().text, kTaskAlreadyRunningText);
  // Three tasks are registered already, so i from 3 to 31 adds 29 and brings the registry to
  // exactly 32. Each takes a new profile, or the duplicate rule would refuse it before the limit
  // is reached.
  for (int i = 3; i < 32; ++i) ASSERT_TRUE(tasks.register_task(std::nullopt, kOperationQuota, Uuid::generate_v4(), nullptr));
  const auto full = tasks.register_task(std::nullopt, kOperationQuota, Uuid::generate_v4(), nullptr);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().kind, AppError::Kind::Conflict);
  EXPECT_EQ(full.error().text, kTooManyTasksText);

  // One finished task makes room; a finished id stays taken until then.
  finish_subscription_task(**first, std::nullopt);
  // Asking for the finished task's id doesn't push that task out to free the id; the request is
  // refused and the task stays.
  EXPECT_EQ(tasks.register_task(first_id, kOperationImport, std::nullopt, nullptr).error().text, kTaskIdInUseText);
  // The import is accepted for two reasons: the earlier import no longer counts as running, and
  // its slot can be reused. Taking the slot removes the old task, so the lookup below finds
  // nothing.
  ASSERT_TRUE(tasks.register_task(std::nullopt, kOperationImport, std::nullopt, nullptr).has_value());
  EXPECT_EQ(tasks.find(first_id), nullptr);
}

TEST(SubscriptionTasks, EveryChangeRaisesTheSequenceAndSendsOneEvent) {
  TaskManager tasks;
  Recorder recorder;
  auto task = *tasks.register_task(std::nullopt, kOperationImport, std::nullopt, recorder.sink());
  // Registering is silent. The first event is the first change, which is why the sequence numbers
  // seen by the sink start at 1.
  EXPECT_TRUE(recorder.events.empty());
  set_subscription_task_path(*task, kRouteDirect);
  begin_subscription_task_attempt(*task);
  set_subscription_task_http_status(*task, 403);
  set_subscription_task_retry_after(*task, 3);
  set_subscription_task_bytes(*task, 10);
  ASSERT_EQ(recorder.events.size(), 5u);
  // Sequence numbers without gaps let a receiver notice a lost or reordered event.
  for (std::size_t i = 0; i < recorder.events.size(); ++i) EXPECT_EQ(recorder.events[i].sequence, i + 1);
  // Event 1 comes from beginning the attempt, which raises the counter from 0 to 1 and sets the
  // message.
  EXPECT_EQ(recorder.events[1].attempt, 1);
  EXPECT_EQ(recorder.events[1].message, "正在连接订阅服务");

  finish_subscription_task(*task, AppError::subscription("HTTP 403"));
  ASSERT_EQ(recorder.events.size(), 6u);
  const auto done = recorder.events.back();
  EXPECT_EQ(done.phase, SubscriptionTaskPhase::Failed);
  // The phase itself becomes Failed, so the phase in which the work stopped is kept separately.
  // Here it is Connecting, set when the attempt began.
  EXPECT_EQ(done.failure_phase, SubscriptionTaskPhase::Connecting);
  EXPECT_EQ(done.error_code, "SUBSCRIPTION_ERROR");
  EXPECT_EQ(done.error_kind, "denied");
  EXPECT_FALSE(done.can_cancel);
  EXPECT_EQ(done.message,
            "订阅服务拒绝了请求。请核对服务商要求的客户端标识（User-Agent）或重新复制订阅链接。其他客户端可用时，可填写相同的客户端标识后重试。");
  const std::string line = subscription_task_log_line(done);
  // Optional values are written as Some(...) in the log line, while plain ones such as attempt and
  // bytes stand bare.
  EXPECT_NE(line.find("phase=Failed path=direct attempt=1 status=Some(403) bytes=10"), std::string::npos) << line;
  EXPECT_NE(line.find("code=Some(\"SUBSCRIPTION_ERROR\") failure_phase=Some(Connecting) cause=Some(\"denied\")"),
            std::string::npos)
      << line;
  EXPECT_TRUE(line.starts_with("subscription task=" + done.id.to_string() + " operation=import "));

  // A finished task changes no more.
  set_subscription_task_bytes(*task, 99);
  finish_subscription_task(*task, std::nullopt);
  EXPECT_EQ(recorder.events.size(), 6u);
  // The late byte count is ignored entirely: neither an event nor the stored value changes, so 10
  // remains and not 99.
  EXPECT_EQ(subscription_task_snapshot(*task).bytes, 10u);

  const auto keys = to_json_value(subscription_task_snapshot(*task));
  std::vector<std::string> names;
  for (const auto& [key, value] : keys.items()) names.push_back(key);
  // The expected order isn't alphabetical, so the JSON value has to keep insertion order; a plain
  // nlohmann::json object would sort its keys.
  EXPECT_EQ(names, (std::vector<std::string>{"id", "operation", "profileId", "phase", "failurePhase", "errorKind", "path",
                                             "sequence", "elapsedMs", "attempt", "httpStatus", "retryAfterSeconds",
                                             "bytes", "canCancel", "message", "errorCode"}));
  // An absent profile is sent as an explicit null and the key stays, so the set of keys doesn't
  // vary.
  EXPECT_TRUE(keys["profileId"].is_null());
}

TEST(SubscriptionTasks, ACancelWinsBeforeTheSavePhaseAndLosesAfterIt) {
  TaskManager tasks;
  Recorder recorder;
  auto early = *tasks.register_task(std::nullopt, kOperationImport, std::nullopt, recorder.sink());
  // True means that this call made the request. The task isn't finished by it: the message changes
  // and can_cancel drops, but the Cancelled phase comes only when the command is failed below.
  EXPECT_TRUE(request_subscription_task_cancel(*early));
  auto snapshot = subscription_task_snapshot(*early);
  EXPECT_EQ(snapshot.message, kTaskCancellingMessage);
  EXPECT_FALSE(snapshot.can_cancel);
  EXPECT_EQ(snapshot.sequence, 1u);
  // The sequence rose to 1, yet the sink received nothing: a cancel request is visible in a
  // snapshot only.
  EXPECT_TRUE(recorder.events.empty());
  EXPECT_FALSE(request_subscription_task_cancel(*early));
  // Entering the save phase is the deciding point. A pending cancel is reported here, before
  // anything is stored.
  EXPECT_EQ(enter_subscription_save_phase(*early).error().text, kTaskCancelledText);
  // One call both finishes the task and builds the error for the caller, so the task's message and
  // the command's message can't drift apart.
  const CommandError error = fail_subscription_task_command(*early, subscription_task_cancelled_error());
  snapshot = subscription_task_snapshot(*early);
  EXPECT_EQ(snapshot.phase, SubscriptionTaskPhase::Cancelled);
  EXPECT_EQ(snapshot.message, "已取消订阅任务，原有配置未改变");
  EXPECT_EQ(snapshot.error_kind, "cancelled");
  EXPECT_EQ(error.user_message.title, "订阅任务已取消");
  // The command message is the task's message followed by path, attempt count and time. No path
  // was set and no attempt begun, hence the "not yet chosen" wording and 0 requests.
  EXPECT_EQ(error.message, "已取消订阅任务，原有配置未改变 路径：尚未确定下载路径；已请求 0 次，耗时 0 秒。");
  EXPECT_EQ(error.user_message.details, "任务 " + snapshot.id.to_string() + "；阶段 Some(Preparing)；" + error.message);
  EXPECT_EQ(error.user_message.action, "subscriptions");
  EXPECT_FALSE(error.retryable);

  auto late = *tasks.register_task(std::nullopt, kOperationRefresh, Uuid::generate_v4(), recorder.sink());
  set_subscription_task_path(*late, kRouteOwnCore);
  set_subscription_task_retry_after(*late, 5);
  ASSERT_TRUE(enter_subscription_save_phase(*late).has_value());
  EXPECT_EQ(subscription_task_snapshot(*late).phase, SubscriptionTaskPhase::Committing);
  // Once committing has begun a cancel is refused, since the stored state may already be changing.
  EXPECT_FALSE(request_subscription_task_cancel(*late));
  const CommandError failed = fail_subscription_task_command(*late, AppError::io("disk"));
  EXPECT_EQ(subscription_task_snapshot(*late).phase, SubscriptionTaskPhase::Failed);
  EXPECT_EQ(failed.user_message.title, "订阅任务未完成");
  // The text "disk" doesn't reach the user; the Committing phase picks the sentence. The 5 seconds
  // set earlier are appended as the server's suggested wait.
  EXPECT_EQ(failed.message,
            "订阅提交未完成，请检查本地存储或核心状态后重试。 路径：经 Brimvale 当前核心；已请求 0 次，耗时 0 秒。 服务商建议等待 5 秒后再试。");
}

TEST(SubscriptionTasks, FinalMessagesFollowTheFailure) {
  struct Case {
    AppError failure;
    SubscriptionTaskPhase phase;
    std::string message;
  };
  // The kind of the failure picks the message, and for a runtime error the phase does too:
  // Validating and Committing give different sentences. A config error passes its own text through
  // only when it has the exact local rule form with a number, so "12" is shown and "x" falls back
  // to the general sentence.
  const Case cases[] = {
      {AppError::invalid_input("x"), SubscriptionTaskPhase::Preparing,
       "请检查订阅地址与下载路径设置：远程订阅需使用 HTTPS，本地代理端口需有效。"},
      {AppError::not_found("x"), SubscriptionTaskPhase::Preparing, "订阅或本地版本已变化，请刷新列表后重试。"},
      {AppError::conflict("x"), SubscriptionTaskPhase::Preparing, "配置状态正在变化，订阅未提交。请稍后重试；原有配置已保留。"},
      {AppError::config("x"), SubscriptionTaskPhase::Validating,
       "订阅已下载，但配置校验未通过。请使用服务商的 Clash / Mihomo 格式；原有配置未改变。"},
      // A saved rule without its target in the subscription is told as the rule's own failure.
      {AppError::config("本地规则第 12 条的目标在当前订阅中不存在；请停用或修改该规则"), SubscriptionTaskPhase::Validating,
       "本地规则第 12 条的目标在当前订阅中不存在；请停用或修改该规则"},
      {AppError::config("本地规则第 x 条的目标在当前订阅中不存在；请停用或修改该规则"), SubscriptionTaskPhase::Validating,
       "订阅已下载，但配置校验未通过。请使用服务商的 Clash / Mihomo 格式；原有配置未改变。"},
      {AppError::runtime("x"), SubscriptionTaskPhase::Validating,
       "订阅已下载，但 Mihomo 校验未完成。请检查规则资源下载及本地核心；原有配置未改变。"},
      {AppError::runtime("x"), SubscriptionTaskPhase::Committing, "订阅提交未完成，请检查本地存储或核心状态后重试。"},
      {AppError::subscription("订阅请求超时"), SubscriptionTaskPhase::Connecting,
       "获取订阅超时。当前下载路径未在等待时间内取得完整响应。原有配置和节点已保留；可重试或在「订阅下载路径」中选择其他路径。"},
  };
  TaskManager tasks;
  for (const auto& c : cases) {
    auto task = *tasks.register_task(std::nullopt, kOperationQuota, Uuid::generate_v4(), nullptr);
    // The phase has to be set before finishing, because a finished task accepts no more changes
    // and the message is chosen from the phase it stopped in.
    set_subscription_task_phase(*task, c.phase);
    finish_subscription_task(*task, c.failure);
    EXPECT_EQ(subscription_task_snapshot(*task).message, c.message);
  }
}

TEST(SubscriptionTasks, ControlCharactersAreFound) {
  EXPECT_TRUE(contains_control_chars("a\tb"));
  // U+0085 is two bytes in UTF-8, C2 85, and neither is below 0x20. A check on single ASCII bytes
  // would miss it.
  EXPECT_TRUE(contains_control_chars("a\u0085b"));
  EXPECT_TRUE(contains_control_chars("\x7F"));
  EXPECT_FALSE(contains_control_chars("clash.meta"));
  // U+00A0 is the first character after the control range U+0080 to U+009F, so it marks the upper
  // edge.
  EXPECT_FALSE(contains_control_chars("a\u00A0b"));
  EXPECT_FALSE(contains_control_chars(""));
}

}  // namespace
}  // namespace brimvale::profiles
