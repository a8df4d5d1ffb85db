// The download against a real subscription server over HTTPS: request variants, retries, budgets,
// the size cap and the answers' checks.

#include <gtest/gtest.h>

#include "profiles/subscription_fixture.h"

namespace brimvale::profiles::test_subs {
namespace {

using testing::ScriptedAnswer;
using testing::SubscriptionServer;

// The two empty lists form a mapping, so the content check accepts it. The text is 22 bytes long,
// which the tests with one-byte pieces rely on for their timing.
const std::string kYaml = "proxies: []\nrules: []\n";

ScriptedAnswer ok_yaml(std::vector<std::pair<std::string, std::string>> headers = {}) {
  return {.status = 200, .headers = std::move(headers), .body = kYaml};
}

// GoogleTest builds a new fixture object for each test, so every test starts with its own server
// and an empty journal. Within one test the journal adds up over all paths, which is why some
// tests compare its size with the number of rows.
class SubscriptionFetchTest : public SubscriptionFixture {
 protected:
  // Every scripted path is requested with the token query attached, while the script itself is
  // keyed by the bare path.
  std::string sub_url(const std::string& path) const { return server_.url(path + kTokenQuery); }
  SubscriptionServer server_;
};

struct AttemptHeaders {
  std::string user_agent;
  bool conditional;
};

// An ASSERT in a helper returns from the helper only, so a missing User-Agent ends these checks
// but the calling test goes on. Here testing:: means brimvale::testing, which hides GoogleTest's
// own namespace inside brimvale.
void expect_attempt(const testing::SeenRequest& seen, const AttemptHeaders& expected) {
  ASSERT_NE(seen.header("User-Agent"), nullptr);
  EXPECT_EQ(*seen.header("User-Agent"), expected.user_agent);
  // Validators and explicit Accept headers exclude each other: a conditional attempt sends the two
  // If- headers and none of the three below, and any other attempt does the reverse.
  EXPECT_EQ(seen.header("If-None-Match") != nullptr, expected.conditional);
  EXPECT_EQ(seen.header("If-Modified-Since") != nullptr, expected.conditional);
  const bool explicit_accept = !expected.conditional;
  EXPECT_EQ(seen.header("Accept") != nullptr, explicit_accept);
  EXPECT_EQ(seen.header("Accept-Language") != nullptr, explicit_accept);
  EXPECT_EQ(seen.header("Cache-Control") != nullptr, explicit_accept);
  if (explicit_accept) {
    EXPECT_EQ(*seen.header("Accept"), kSubscriptionAccept);
    EXPECT_EQ(*seen.header("Accept-Language"), kSubscriptionAcceptLanguage);
    EXPECT_EQ(*seen.header("Cache-Control"), "no-cache");
  }
  // Checked for both forms of attempt: no request names a referring page or offers a compressed
  // encoding.
  EXPECT_EQ(seen.header("Referer"), nullptr);
  EXPECT_EQ(seen.header("Accept-Encoding"), nullptr);
}

TEST_F(SubscriptionFetchTest, RefusedRequestsWalkTheAgentListWithoutWaitingThenFail) {
  // One scripted answer serves all four requests, so the walk ends because the attempts run out
  // and not because the server changes its mind.
  server_.script("/sub", {{.status = 403}});
  auto task = new_task();
  // The agent is passed with blanks around it and must arrive trimmed as "MyAgent/1". The last two
  // arguments are the validators for the first attempt.
  const auto result = fetch(sub_url("/sub"), context(task), "  MyAgent/1 ", "\"v1\"", "Tue, 15 Dec 2026 10:00:00 GMT");
  EXPECT_EQ(error_text(result), "HTTP 403");

  const auto seen = server_.journal();
  ASSERT_EQ(seen.size(), 4u);
  expect_attempt(seen[0], {"MyAgent/1", true});
  EXPECT_EQ(*seen[0].header("If-None-Match"), "\"v1\"");
  // The same agent is tried again without validators before another one is used, so a server that
  // dislikes only the conditional form is still reached under the user's own name.
  expect_attempt(seen[1], {"MyAgent/1", false});
  expect_attempt(seen[2], {"clash.meta", false});
  expect_attempt(seen[3], {"ClashforWindows/0.20.39", false});
  EXPECT_EQ(seen[0].target, "/sub" + kTokenQuery);

  const auto snapshot = subscription_task_snapshot(*task);
  EXPECT_EQ(snapshot.attempt, 4);
  EXPECT_EQ(snapshot.http_status, 403);
  // Moving to the next variant is not a retry, so the Retrying phase, which belongs to waiting,
  // may not show up in any event.
  for (const auto& event : events_.all()) EXPECT_NE(event.phase, SubscriptionTaskPhase::Retrying);
}

TEST_F(SubscriptionFetchTest, AttemptListsDependOnTheUserAgent) {
  struct Case {
    std::string agent;
    std::vector<std::string> agents;
  };
  // The chosen agent comes twice, then the fallbacks it doesn't already equal. An unknown agent
  // therefore makes four attempts, and one of the two built-in agents makes three.
  const Case cases[] = {
      {"clash.meta", {"clash.meta", "clash.meta", "ClashforWindows/0.20.39"}},
      {"ClashforWindows/0.20.39", {"ClashforWindows/0.20.39", "ClashforWindows/0.20.39", "clash.meta"}},
      {"Other/2", {"Other/2", "Other/2", "clash.meta", "ClashforWindows/0.20.39"}},
  };
  for (const auto& c : cases) {
    const auto attempts = subscription_fetch_attempts(c.agent);
    ASSERT_EQ(attempts.size(), c.agents.size()) << c.agent;
    for (std::size_t i = 0; i < attempts.size(); ++i) {
      EXPECT_EQ(attempts[i].user_agent, c.agents[i]);
      // Only the first attempt is conditional, and the explicit Accept headers start with the
      // second.
      EXPECT_EQ(attempts[i].conditional, i == 0);
      EXPECT_EQ(attempts[i].explicit_accept, i != 0);
    }
  }
  // Blank agents send the default one.
  server_.script("/sub", {{.status = 403}});
  // The blanks include an ideographic space, so trimming has to go beyond ASCII. What remains is
  // empty and "clash.meta" takes its place, which gives the three attempts of the first row above.
  EXPECT_EQ(error_text(fetch(sub_url("/sub"), context(nullptr), " \t\u3000")), "HTTP 403");
  const auto seen = server_.journal();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(*seen[0].header("User-Agent"), "clash.meta");
  EXPECT_EQ(*seen[2].header("User-Agent"), "ClashforWindows/0.20.39");
}

TEST_F(SubscriptionFetchTest, ARefusalMovesOnWithoutSpendingTheOneRetry) {
  // The 403 moves on to the second attempt, the 503 uses up the single retry, and the third answer
  // succeeds. If the 403 counted as a retry, the 503 would be final. "Retry-After: 0" keeps the
  // wait short.
  server_.script("/sub", {{.status = 403}, {.status = 503, .headers = {{"Retry-After", "0"}}}, ok_yaml()});
  const auto result = fetch(sub_url("/sub"), context(new_task()));
  ASSERT_TRUE(result.has_value()) << error_text(result);
  EXPECT_EQ(result->text, kYaml);
  const auto seen = server_.journal();
  ASSERT_EQ(seen.size(), 3u);
  // The retry repeats the attempt it retried.
  EXPECT_EQ(seen[2].header("Accept") != nullptr, seen[1].header("Accept") != nullptr);
}

TEST_F(SubscriptionFetchTest, RetryAfterIsWaitedOnceAndASecondBusyAnswerFails) {
  server_.script("/wait", {{.status = 503, .headers = {{"Retry-After", "2"}}}, ok_yaml()});
  auto task = new_task();
  const auto result = fetch(sub_url("/wait"), context(task));
  ASSERT_TRUE(result.has_value()) << error_text(result);
  const auto seen = server_.journal();
  ASSERT_EQ(seen.size(), 2u);
  // The lower bound leaves 100ms of tolerance below the 2 seconds asked for. The upper bound shows
  // that the wait isn't applied twice.
  EXPECT_GE(seen[1].at - seen[0].at, 1900ms);
  EXPECT_LT(seen[1].at - seen[0].at, 4s);
  bool showed_delay = false;
  bool retried = false;
  // Delay and phase are searched for in all events, since the final state after success need not
  // show either of them.
  for (const auto& event : events_.all()) {
    showed_delay = showed_delay || event.retry_after_seconds == 2u;
    retried = retried || event.phase == SubscriptionTaskPhase::Retrying;
  }
  EXPECT_TRUE(showed_delay);
  EXPECT_TRUE(retried);

  // The only scripted answer is given again to the retry. The second 503 ends the fetch instead of
  // moving on to another agent.
  server_.script("/busy", {{.status = 503, .headers = {{"Retry-After", "0"}}}});
  EXPECT_EQ(error_text(fetch(sub_url("/busy"), context(new_task()))), "HTTP 503");
}

// A wait that doesn't fit in the time budget is not shortened to fit. The fetch gives up at once,
// and the task keeps the server's figure so that the user can be told when to come back.
TEST_F(SubscriptionFetchTest, ARetryAfterBeyondTheBudgetFailsAtOnceAndTheTaskKeepsTheServersSeconds) {
  struct Case {
    int status;
    std::string retry_after;
    std::uint64_t shown_seconds;
  };
  // A shown_seconds of 0 marks a row with a date, whose distance depends on the day the test runs.
  // The other rows must show the header's number unchanged, up to 2^64 - 1.
  const std::vector<Case> cases = {
      {429, "120", 120},
      // Far beyond what the clock's nanoseconds hold: still one request, still no wait.
      {429, "999999999999", 999999999999},
      {503, "18446744073709551615", 18446744073709551615u},
      {502, "Fri, 31 Dec 9999 23:59:59 GMT", 0},
      {504, "Sat, 01 Jan 2300 00:00:00 GMT", 0},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.retry_after);
    const std::string path = "/limited" + std::to_string(i);
    // The second answer would succeed, so the expected "HTTP ..." error proves that no second
    // request was made.
    server_.script(path, {{.status = c.status, .headers = {{"Retry-After", c.retry_after}}}, ok_yaml()});
    auto task = new_task();
    const auto started = std::chrono::steady_clock::now();
    const auto result = fetch(sub_url(path), context(task));
    EXPECT_EQ(error_text(result), "HTTP " + std::to_string(c.status));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    const auto shown = subscription_task_snapshot(*task).retry_after_seconds;
    ASSERT_TRUE(shown.has_value());
    // A date is counted from now: centuries of seconds, whatever the exact figure.
    if (c.shown_seconds != 0) EXPECT_EQ(*shown, c.shown_seconds);
    else EXPECT_GT(*shown, 100ull * 365 * 24 * 3600);
  }
  // One request for each row, counted over all paths together.
  EXPECT_EQ(server_.journal().size(), cases.size());
}

// A header that gives no usable wait suggests nothing: the task, and the failure built from it, name none.
TEST_F(SubscriptionFetchTest, AnUnreadableRetryAfterSuggestsNoWait) {
  // 18446744073709551616 is 2^64, one more than the largest number that the test above accepts, so
  // it counts as unreadable and not as an endless wait.
  const std::vector<std::string> unreadable = {"-5", "18446744073709551616", "1e30", "soon"};
  for (std::size_t i = 0; i < unreadable.size(); ++i) {
    SCOPED_TRACE(unreadable[i]);
    const std::string path = "/unreadable" + std::to_string(i);
    const brimvale::testing::ScriptedAnswer busy{.status = 503, .headers = {{"Retry-After", unreadable[i]}}};
    // Without a usable wait the fetch still retries once after its own default delay, so two busy
    // answers are laid out.
    server_.script(path, {busy, busy});
    auto task = new_task();
    EXPECT_EQ(error_text(fetch(sub_url(path), context(task))), "HTTP 503");
    EXPECT_EQ(subscription_task_snapshot(*task).retry_after_seconds, std::nullopt);
    // The command error is built from what the task recorded. With no seconds stored, the sentence
    // about the provider's suggested wait has to be left out.
    const CommandError failed = fail_subscription_task_command(*task, AppError::subscription("HTTP 503"));
    EXPECT_EQ(failed.user_message.description.find("服务商建议等待"), std::string::npos)
        << failed.user_message.description;
  }
}

TEST_F(SubscriptionFetchTest, StatusesThatAreNeverRetriedFailWithTheirNumber) {
  // 500 and 501 are here to mark the edge of the retried group: 502, 503 and 504 are handled as
  // busy answers above, these are not.
  for (int status : {401, 404, 500, 501}) {
    const std::string path = "/status" + std::to_string(status);
    server_.script(path, {{.status = status}});
    EXPECT_EQ(error_text(fetch(sub_url(path), context(nullptr))), "HTTP " + std::to_string(status));
  }
  // Four paths and four requests in total, so none of these statuses led to a retry or to another
  // agent.
  EXPECT_EQ(server_.journal().size(), 4u);
}

TEST_F(SubscriptionFetchTest, TheSizeCapIsInclusiveAndCheckedBeforeAndWhileReading) {
  auto task = new_task();
  // A body of exactly the limit must pass; the body one byte longer at the end of this test must
  // not.
  server_.script("/exact", {{.body = testing::yaml_body_of_size(kSubscriptionBodyLimit)}});
  const auto exact = fetch(sub_url("/exact"), context(task));
  ASSERT_TRUE(exact.has_value()) << error_text(exact);
  EXPECT_EQ(exact->metadata.bytes, kSubscriptionBodyLimit);
  std::size_t byte_reports = 0;
  for (const auto& event : events_.all()) byte_reports += event.bytes > 0 ? 1 : 0;
  EXPECT_GE(byte_reports, 2u);
  // Progress is reported in steps of kSubscriptionProgressStep and not for each read, so the
  // number of events stays bounded however small the network pieces are. The 3 leaves room for
  // reports outside the steps.
  EXPECT_LE(byte_reports, kSubscriptionBodyLimit / kSubscriptionProgressStep + 3);

  // A declared length above the cap with no body behind it: refused at the head, not after a wait.
  server_.script("/declared", {{.body = "", .declared_length = kSubscriptionBodyLimit + 1}});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(error_text(fetch(sub_url("/declared"), context(new_task(kOperationRefresh)))), kBodyTooLargeText);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);

  // A chunked answer announces no length, so the excess can only be noticed by counting while the
  // body is read.
  server_.script("/growing", {{.body = testing::yaml_body_of_size(kSubscriptionBodyLimit + 1), .chunked = true}});
  EXPECT_EQ(error_text(fetch(sub_url("/growing"), context(nullptr))), kBodyTooLargeText);
}

TEST_F(SubscriptionFetchTest, AStalledBodyIsRetriedOnceThenFailsAsAReadTimeout) {
  // Five bytes arrive and then nothing for 4 seconds. With an idle limit of 500ms the read is
  // given up long before the server continues, and the retry meets the same stall.
  server_.script("/stall", {{.body = kYaml, .stall_after = 5, .stall_for = 4s}});
  auto limits = test_limits();
  // The limits are handed over when the context is built, so they have to be changed before that
  // call.
  limits.read_idle_timeout = 500ms;
  const auto result = fetch(sub_url("/stall"), context(new_task(), direct_route(), limits));
  EXPECT_EQ(error_text(result), kBodyStalledText);
  EXPECT_EQ(server_.journal().size(), 2u);
}

TEST_F(SubscriptionFetchTest, ATricklingBodyEndsWithTheBudget) {
  // At one byte every 300ms the 22 bytes need about 6.6 seconds. Data keeps arriving all the time,
  // so what stops the download is the total budget of 1.5 seconds.
  server_.script("/trickle", {{.body = kYaml, .piece_bytes = 1, .piece_delay = 300ms}});
  auto limits = test_limits();
  limits.total_budget = 1500ms;
  const auto started = std::chrono::steady_clock::now();
  const auto result = fetch(sub_url("/trickle"), context(new_task(), direct_route(), limits));
  EXPECT_EQ(error_text(result), kBudgetSpentText);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
}

TEST_F(SubscriptionFetchTest, TheClientsRequestTimeOutIsRetriedOnce) {
  server_.script("/slow", {{.body = kYaml, .piece_bytes = 1, .piece_delay = 300ms}});
  // The same slow body as in the budget test, but now the limit of a single request is the short
  // one. It allows one more try, so the journal shows two requests and the error names the request
  // timeout, not the budget.
  auto limits = test_limits();
  limits.request_timeout = 800ms;
  const auto result = fetch(sub_url("/slow"), context(new_task(), direct_route(), limits));
  EXPECT_EQ(error_text(result), "订阅请求超时");
  EXPECT_EQ(server_.journal().size(), 2u);
}

TEST_F(SubscriptionFetchTest, NotModifiedNeedsValidators) {
  server_.script("/same", {{.status = 304, .headers = {{"subscription-userinfo", "upload=1; download=2"}}}});
  // One validator is enough for a 304 to be accepted; no date is given here.
  const auto unchanged = fetch(sub_url("/same"), context(nullptr), "", "\"v1\"", std::nullopt);
  ASSERT_TRUE(unchanged.has_value()) << error_text(unchanged);
  EXPECT_TRUE(unchanged->not_modified);
  EXPECT_FALSE(unchanged->text.has_value());
  // The scripted 304 carries no ETag, so the value sent with the request is kept in the metadata.
  // Dropping it would make the next refresh unconditional.
  EXPECT_EQ(unchanged->metadata.etag, "\"v1\"");
  EXPECT_EQ(unchanged->metadata.bytes, 0u);
  // Usage figures are read from the headers of a 304 as well, so they stay current even when the
  // content doesn't change.
  EXPECT_EQ(unchanged->metadata.usage, (SubscriptionUsage{1, 2, std::nullopt, std::nullopt}));

  // Without a validator there is no earlier content that "not modified" could refer to, so the
  // same answer becomes an error.
  EXPECT_EQ(error_text(fetch(sub_url("/same"), context(nullptr))), kNoFirstContentText);
}

TEST_F(SubscriptionFetchTest, BodiesAreCheckedAndTheirMetadataRead) {
  struct Case {
    std::string body;
    std::string failure;  // empty: accepted
  };
  // Only the shape is judged. A JSON object with an error message from the provider is still a
  // mapping and passes, while the same message as a bare string fails. "<body>" without a page
  // marker is refused as non-YAML and not recognised as a web page.
  const Case cases[] = {
      {"\xEF\xBB\xBF\xEF\xBB\xBF  <!DOCTYPE HTML><html><body>login</body></html>", std::string(kWebPageText)},
      {"<body>no head</body>", std::string(kNotYamlMappingText)},
      {R"({"code": 403, "message": "token expired"})", ""},
      {R"("token expired")", std::string(kNotYamlMappingText)},
      {"- a\n- b\n", std::string(kNotYamlMappingText)},
      {"proxies: [\n", std::string(kNotYamlMappingText)},
      {"\xFF\xFE", std::string(kBodyNotUtf8Text)},
      {kYaml, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = "/body" + std::to_string(n++);
    server_.script(path, {{.body = c.body}});
    const auto result = fetch(sub_url(path), context(nullptr));
    // error_text gives "(success)" for a fetch that worked, so accepted and refused rows go
    // through the same comparison.
    EXPECT_EQ(error_text(result), c.failure.empty() ? "(success)" : c.failure) << c.body;
  }
  server_.script("/empty", {{.status = 200}});
  EXPECT_EQ(error_text(fetch(sub_url("/empty"), context(nullptr))), kBodyEmptyText);

  server_.script("/meta", {ok_yaml({{"ETag", "\"caf\xC3\xA9\""},
                                    {"Last-Modified", "Tue, 15 Dec 2026 10:00:00 GMT"},
                                    {"subscription-userinfo", "upload=1; download=2; total=3; expire=4"}})});
  const auto fetched = fetch(sub_url("/meta"), context(nullptr));
  ASSERT_TRUE(fetched.has_value()) << error_text(fetched);
  // The scripted ETag contains bytes outside ASCII. It is left out without failing the fetch, and
  // the other metadata is still read.
  EXPECT_EQ(fetched->metadata.etag, std::nullopt);
  EXPECT_EQ(fetched->metadata.last_modified, "Tue, 15 Dec 2026 10:00:00 GMT");
  EXPECT_EQ(fetched->metadata.content_type, "text/plain");
  EXPECT_EQ(fetched->metadata.usage,
            (SubscriptionUsage{.upload_bytes = 1, .download_bytes = 2, .total_bytes = 3, .expires_at = 4}));
}

TEST_F(SubscriptionFetchTest, ACancelEndsAWaitingRequestAtOnce) {
  server_.script("/hang", {{.body = kYaml, .stall_after = 2, .stall_for = 10s}});
  auto task = new_task();
  auto ctx = context(task);
  // The lambda holds its own copy of the task handle. The pause of 500ms lets the request get
  // under way, so the cancel meets a body that has stalled after two bytes.
  std::thread canceller([task] {
    std::this_thread::sleep_for(500ms);
    request_subscription_task_cancel(*task);
  });
  const auto started = std::chrono::steady_clock::now();
  const auto result = fetch(sub_url("/hang"), ctx);
  // Joined before any check, because destroying a thread that is still joinable ends the program.
  canceller.join();
  EXPECT_EQ(error_text(result), kTaskCancelledText);
  // The server would hold the body for 10 seconds, so finishing within 3 shows that the wait
  // itself was interrupted.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

TEST_F(SubscriptionFetchTest, UrlsAreCheckedBeforeAnythingIsSent) {
  struct Case {
    std::string url;
    std::string failure;  // empty: accepted
  };
  const Case cases[] = {
      {"https://sub.example/s?token=SECRET123", ""},
      {"http://localhost/s", ""},
      {"http://LOCALHOST:8080/s", ""},
      {"http://127.0.0.1:9/s", ""},
      {"http://[::1]:9/s", ""},
      {"http://192.168.1.2/s?token=SECRET123", std::string(kRemoteNeedsHttpsText)},
      {"http://sub.example/s", std::string(kRemoteNeedsHttpsText)},
      {"ftp://sub.example/s", std::string(kUnsupportedSchemeText)},
      {"file:///etc/passwd", std::string(kUnsupportedSchemeText)},
  };
  for (const auto& c : cases) {
    const auto result = validate_subscription_url(c.url);
    if (c.failure.empty()) {
      EXPECT_TRUE(result.has_value()) << c.url;
    } else {
      ASSERT_FALSE(result.has_value()) << c.url;
      EXPECT_EQ(result.error().kind, AppError::Kind::InvalidInput);
      EXPECT_EQ(result.error().text, c.failure) << c.url;
    }
  }
  const auto unparsable = validate_subscription_url("not a url ?token=SECRET123");
  ASSERT_FALSE(unparsable.has_value());
  EXPECT_EQ(unparsable.error().kind, AppError::Kind::InvalidInput);
  // The refused input isn't echoed back, because even an address that can't be parsed may contain
  // the token.
  EXPECT_EQ(unparsable.error().text.find(kSecret), std::string::npos);

  // A user agent that cannot be sent.
  EXPECT_EQ(error_text(fetch(sub_url("/x"), context(nullptr), "bad\x01agent")), kRequestUnbuildableText);
  // The journal covers the whole test: even the fetch with a control character in its agent failed
  // before it reached the server.
  EXPECT_TRUE(server_.journal().empty());
}

TEST(SubscriptionLimits, TheRealLimitsAreTheDefaults) {
  // Tests above replace some limits with short ones and so wouldn't notice a changed default.
  // These values are what a caller gets without setting anything.
  const SubscriptionClientLimits limits;
  EXPECT_EQ(limits.connect_timeout, 15s);
  EXPECT_EQ(limits.request_timeout, 30s);
  EXPECT_EQ(limits.total_budget, 60s);
  EXPECT_EQ(limits.read_idle_timeout, 15s);
  EXPECT_EQ(limits.transport_retry_delay, 200ms);
  // 4,194,304 bytes is 4 * 1024 * 1024. The cap is a constant, not part of the limits, so a caller
  // can't raise it.
  EXPECT_EQ(kSubscriptionBodyLimit, 4'194'304u);
}

}  // namespace
}  // namespace brimvale::profiles::test_subs
