#pragma once
// What the download and route tests share: a runtime, a subscription server with the test authority,
// a task whose events are recorded, the application log of the test, and the check that the token
// of the subscription URL shows up nowhere.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "profiles/subscription.h"
#include "profiles/subscription_route.h"
#include "profiles/subscription_task.h"
#include "support/installed_app_log.h"
#include "support/subscription_server.h"
#include "support/test_certificates.h"
#include "util/task_runtime.h"

namespace brimvale::profiles::test_subs {

using namespace std::chrono_literals;

inline constexpr std::string_view kSecret = "SECRET123";
inline const std::string kTokenQuery = "?token=SECRET123";

// Every "subscription-task" payload a task sent, in order.
class RecordedEvents {
 public:
  SubscriptionTaskEvents sink() {
    return [this](const SubscriptionTask& snapshot) {
      const std::lock_guard lock(mutex_);
      events_.push_back(snapshot);
    };
  }
  [[nodiscard]] std::vector<SubscriptionTask> all() const {
    const std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<SubscriptionTask> events_;
};

// Short limits for tests; every test that needs a real value says so.
inline DownloadOptions direct_route() { return DownloadOptions{DownloadPath::Direct, std::nullopt}; }

inline SubscriptionClientLimits test_limits() {
  SubscriptionClientLimits limits;
  limits.connect_timeout = 2s;
  limits.request_timeout = 10s;
  limits.total_budget = 20s;
  limits.read_idle_timeout = 5s;
  limits.ca_file = brimvale::testing::TestCertificates::shared().ca_file();
  return limits;
}

class SubscriptionFixture : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const auto& line : log_.lines()) EXPECT_EQ(line.message.find(kSecret), std::string::npos) << line.message;
    for (const auto& event : events_.all()) {
      const std::string payload = to_json_value(event).dump();
      EXPECT_EQ(payload.find(kSecret), std::string::npos) << payload;
    }
  }

  SubscriptionTaskRef new_task(std::string_view operation = kOperationImport) {
    // A profile of its own, so the tasks of one test never block each other.
    auto task = tasks_.register_task(std::nullopt, operation, Uuid::generate_v4(), events_.sink());
    if (!task) {
      ADD_FAILURE() << task.error().text;
      return nullptr;
    }
    return *task;
  }

  SubscriptionRouteSource route_source(SubscriptionClientLimits limits = test_limits()) {
    return SubscriptionRouteSource{
        .runtime = runtime_,
        .core_phase = [this] { return core_phase_; },
        .core_mixed_port = [this]() -> Result<std::uint16_t> { return mixed_port_; },
        .limits = std::move(limits),
    };
  }

  SubscriptionFetchContext context(SubscriptionTaskRef task, DownloadOptions options = direct_route(),
                                   SubscriptionClientLimits limits = test_limits()) {
    auto resolved = resolve_subscription_download_route(route_source(std::move(limits)), options, std::move(task));
    EXPECT_TRUE(resolved.has_value()) << (resolved ? "" : resolved.error().text);
    return *resolved;
  }

  Result<FetchedSubscription> fetch(const std::string& url, const SubscriptionFetchContext& ctx,
                                    std::string user_agent = "", std::optional<std::string> etag = std::nullopt,
                                    std::optional<std::string> last_modified = std::nullopt) {
    auto result = runtime_.block_on(fetch_subscription(url, std::move(user_agent), std::move(etag),
                                                       std::move(last_modified), ctx));
    EXPECT_TRUE(result.has_value());
    if (result && !result->has_value()) {
      EXPECT_EQ(result->error().text.find(kSecret), std::string::npos) << result->error().text;
    }
    return result ? std::move(*result) : fail(AppError::io("the runtime stopped"));
  }

  TaskRuntime runtime_;
  brimvale::test::InstalledAppLog log_;
  RecordedEvents events_;
  TaskManager tasks_;
  CoreRunState core_phase_ = CoreRunState::Stopped;
  std::uint16_t mixed_port_ = 0;
};

inline std::string error_text(const Result<FetchedSubscription>& result) {
  return result.has_value() ? std::string("(success)") : result.error().text;
}

}  // namespace brimvale::profiles::test_subs
