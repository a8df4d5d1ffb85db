// The usage poller on a whole application with a short pass interval: which requests reach the
// subscription server, what lands in the status document, which events the page gets, and that
// nothing more happens once the shutdown has begun.

#include "profiles/subscription_quota.h"

#include <gtest/gtest.h>

#include "app/subscription_services.h"
#include "records/subscription_failure.h"
#include "storage/profile_documents.h"
#include "subscription_app_fixture.h"
#include "support/scratch_folder.h"

namespace brimvale::app {
namespace {

using brimvale::testing::ScriptedAnswer;
using namespace std::chrono_literals;

// Lets the usage poller run against a scripted server and checks its work from three sides: the
// requests in the server's journal, the stored status document and the events the page received.
// Subscriptions and server scripts have to be in place before the poller starts, since its first
// pass may come at once. The tests wait for an event or a request, then let several more passes go
// by to show that nothing further happens.
constexpr std::string_view kQuotaHeader = "upload=1; download=2; total=300; expire=1893456000";

class UsagePoller : public testing_support::SubscriptionApp {
 protected:
  // A pass every 50 ms means that the 300 ms pauses in the tests cover about six passes.
  UsagePoller() : SubscriptionApp(testing_support::with_short_poller(50ms)) {}

  // Creates the profile in the store without an import, so the server's journal holds only what
  // the poller itself asks for.
  Uuid subscription(std::string_view path, std::string user_agent = "clash.meta") {
    const auto record = app().profile_store().create_profile_record(
        data_, "Sub",
        ProfileSource{.kind = ProfileSource::RemoteSubscription{.url = url(path), .user_agent = std::move(user_agent)}});
    EXPECT_TRUE(record) << record.error().text;
    return record ? record->id : Uuid();
  }

  std::vector<nlohmann::ordered_json> usage_events() {
    std::vector<nlohmann::ordered_json> found;
    for (const auto& [name, payload] : core_.test_app().page().events()) {
      if (name == "subscription-usage-updated") found.push_back(payload);
    }
    return found;
  }
  // The final snapshots of the "quota" tasks, in the order they ended.
  std::vector<nlohmann::ordered_json> finished_quota_tasks() {
    std::vector<nlohmann::ordered_json> found;
    for (const auto& [name, payload] : core_.test_app().page().events()) {
      if (name == "subscription-task" && payload["operation"] == "quota" &&
          (payload["phase"] == "completed" || payload["phase"] == "failed")) {
        found.push_back(payload);
      }
    }
    return found;
  }
  std::vector<std::string> methods_to(std::string_view path) const {
    std::vector<std::string> methods;
    for (const auto& seen : server_.journal()) {
      // The "?" ends the path, so "/sub" does not also match a longer path that begins with it.
      // The header is dereferenced unchecked: each matching request has to carry a User-Agent.
      if (seen.target.starts_with(std::string(path) + "?")) methods.push_back(seen.method + " " + *seen.header("User-Agent"));
    }
    return methods;
  }
};

TEST_F(UsagePoller, AHeadRefusedWith405IsAskedAgainWithGetAndItsFiguresAreRecordedOnce) {
  server_.script("/sub", {ScriptedAnswer{.status = 405},
                          ScriptedAnswer{.headers = {{"subscription-userinfo", std::string(kQuotaHeader)}},
                                         .body = "x"}});
  const Uuid profile_id = subscription("/sub");
  start_subscription_quota_task(app());
  ASSERT_TRUE(fake_core::eventually([&] { return !usage_events().empty(); }));
  // Several more passes: the profile was just checked, so none of them asks again.
  std::this_thread::sleep_for(300ms);

  EXPECT_EQ(methods_to("/sub"), (std::vector<std::string>{"HEAD clash.meta", "GET clash.meta"}));
  const auto events = usage_events();
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0]["profileId"], profile_id.to_string());
  const auto status = status_document(profile_id);
  ASSERT_TRUE(status);
  EXPECT_EQ(events[0]["status"], *status);
  // Both requests count, the refused HEAD and the GET that brought the figures.
  EXPECT_EQ((*status)["quota"]["attempts"], 2);
  EXPECT_EQ((*status)["quota"]["path"], "direct");
  EXPECT_TRUE((*status)["quota"]["lastError"].is_null());
  EXPECT_EQ((*status)["usage"]["totalBytes"], 300);
  // A usage check fills in the quota and usage parts only; the part about the configuration stays
  // empty.
  EXPECT_TRUE((*status)["config"].is_null());
  const auto seen = server_.journal();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].header("Accept-Language"), nullptr);
  ASSERT_NE(seen[0].header("Cache-Control"), nullptr);
  EXPECT_EQ(*seen[0].header("Cache-Control"), "no-cache");
}

TEST_F(UsagePoller, ForbiddenEverywhereTriesEveryAgentWithBothMethodsThenRecordsTheRefusal) {
  // One scripted answer serves all six requests: the server repeats the last answer it was given.
  server_.script("/sub", {ScriptedAnswer{.status = 403}});
  const Uuid profile_id = subscription("/sub", "  own-agent  ");
  start_subscription_quota_task(app());
  ASSERT_TRUE(fake_core::eventually([&] { return !usage_events().empty(); }));

  // Three agents times two methods make six attempts. All agents are tried with HEAD before the
  // first GET, and the profile's own agent comes first, stripped of its blanks.
  EXPECT_EQ(methods_to("/sub"),
            (std::vector<std::string>{"HEAD own-agent", "HEAD clash.meta", "HEAD ClashforWindows/0.20.39",
                                      "GET own-agent", "GET clash.meta", "GET ClashforWindows/0.20.39"}));
  const auto status = status_document(profile_id);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["quota"]["lastError"], subscription_status_error_text(AppError::subscription("HTTP 403")));
  EXPECT_EQ((*status)["quota"]["attempts"], 6);
  EXPECT_EQ((*status)["quota"]["failurePhase"], "Connecting");
  EXPECT_TRUE((*status)["usage"].is_null());
  // A refused check is still recorded and announced to the page, but its task ends as "failed"
  // with the kind and HTTP status of the refusal.
  const auto tasks = finished_quota_tasks();
  ASSERT_EQ(tasks.size(), 1U);
  EXPECT_EQ(tasks[0]["phase"], "failed");
  EXPECT_EQ(tasks[0]["errorKind"], "denied");
  EXPECT_EQ(tasks[0]["httpStatus"], 403);
}

TEST_F(UsagePoller, AProfileCheckedLessThanFiveMinutesAgoIsSkippedAndOnlySubscriptionsAreAsked) {
  server_.script("/recent", {ScriptedAnswer{.headers = {{"subscription-userinfo", std::string(kQuotaHeader)}}}});
  server_.script("/old", {ScriptedAnswer{.headers = {{"subscription-userinfo", std::string(kQuotaHeader)}}}});
  const Uuid recent = subscription("/recent");
  const Uuid old = subscription("/old");
  // Writes a status document whose only content is the time of the last check, which is what the
  // poller goes by.
  const auto record_checked = [&](const Uuid& profile_id, std::chrono::seconds ago) {
    SubscriptionStatus status;
    status.checked_at = Timestamp::from_sys_time(std::chrono::system_clock::now() - ago);
    test::write_bytes(profile_file(profile_id, "subscription-status.json"), render_document(status).value());
  };
  // Five minutes are 300 s: at 100 s this profile is still fresh and gets skipped, while the other
  // at 400 s is due.
  record_checked(recent, 100s);
  record_checked(old, 400s);
  (void)ok("create_inline_profile", {{"displayName", "Pasted"}, {"source", testing_support::subscription_yaml("a.example")}});

  start_subscription_quota_task(app());
  ASSERT_TRUE(fake_core::eventually([&] { return !usage_events().empty(); }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(requests_to("/recent"), 0U);
  // One request and not one per pass, because the check itself makes the profile fresh again.
  EXPECT_EQ(requests_to("/old"), 1U);
  const auto events = usage_events();
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0]["profileId"], old.to_string());
  // The total over all paths also rules out a request for the pasted profile.
  EXPECT_EQ(server_.journal().size(), 1U);
}

TEST_F(UsagePoller, OnceTheShutdownHasBegunNothingMoreIsRequestedRecordedOrSent) {
  // The first check waits a second before its retry; the shutdown begins meanwhile.
  server_.script("/first", {ScriptedAnswer{.status = 503, .headers = {{"Retry-After", "1"}}},
                            ScriptedAnswer{.headers = {{"subscription-userinfo", std::string(kQuotaHeader)}}}});
  server_.script("/second", {ScriptedAnswer{.headers = {{"subscription-userinfo", std::string(kQuotaHeader)}}}});
  const Uuid first = subscription("/first");
  const Uuid second = subscription("/second");
  // The pass takes the most recently updated first.
  auto record = app().profile_store().load_profile_record(data_, first).value();
  // The second subscription was created later and would come first; one second into the future
  // puts this one safely ahead of it.
  record.updated_at = Timestamp::from_sys_time(std::chrono::system_clock::now() + 1s);
  ASSERT_TRUE(app().profile_store().store_profile_record(data_, record));

  start_subscription_quota_task(app());
  // The shutdown has to begin between the first request and its retry one second later, so the
  // test waits for the request itself and not for a fixed time.
  ASSERT_TRUE(fake_core::eventually([&] { return requests_to("/first") == 1; }));
  EXPECT_TRUE(app().session_resume().mark_exiting());
  // The check under way runs to its end; then the poller stops.
  ASSERT_TRUE(fake_core::eventually([&] { return !finished_quota_tasks().empty(); }));
  std::this_thread::sleep_for(300ms);

  // The retry still goes out and succeeds, yet its figures are neither stored nor announced, and
  // the second profile is not asked at all.
  EXPECT_EQ(requests_to("/first"), 2U);
  EXPECT_EQ(requests_to("/second"), 0U);
  EXPECT_FALSE(status_document(first));
  EXPECT_FALSE(status_document(second));
  EXPECT_TRUE(usage_events().empty());
}

}  // namespace
}  // namespace brimvale::app
