/*
 * Runs download_update_over_routes against a scripted host and a scripted per-route runner, with
 * no network involved. A test fills WalkHost with releases and perhaps a local proxy, and walk()
 * then starts from one candidate and fails the routes that the script names. The walk asks the
 * host for the same tag on the next route, compares the package found there, and runs it or stops.
 * What happened is read back from three logs: lookups and events in the host, runs_ in the
 * fixture. These logs grow until they are reset, so tests that loop over cases clear them first.
 */
#include "update/routes.h"

#include <gtest/gtest.h>

#include <map>

#include <fmt/format.h>

namespace brimvale::update {
namespace {

using namespace std::chrono_literals;

class WalkHost final : public RoutesHost {
 public:
  bool cancel_requested() const override { return cancel; }
  Result<std::optional<std::string>> local_proxy() override { return proxy; }
  Result<UpdateCandidate> fetch_release(UpdateSource source, const std::optional<std::string>&,
                                        std::string_view tag) override {
    // Logged before the map is searched, so a lookup that fails still shows up in lookups.
    lookups.push_back(fmt::format("{} {}", source_log_name(source), tag));
    const auto found = releases.find(source);
    if (found == releases.end()) {
      return fail(AppError::update(fmt::format("{} 检查更新超时，请稍后重试", source_label(source))));
    }
    return found->second;
  }
  Result<void> set_stage(std::string_view stage) override {
    events.push_back(fmt::format("stage {}", stage));
    return {};
  }
  Result<void> add_failed_channel(UpdateSource source, std::string error) override {
    // The error arrives here as rendered text: fetch_release fails with a bare message, while the
    // channel event expected below carries the prefix "应用更新失败: " in front of it.
    events.push_back(fmt::format("channel {} {}", source_log_name(source), error));
    return {};
  }
  Result<void> set_error_kind(std::string_view kind) override {
    error_kind_value = std::string(kind);
    return {};
  }
  Result<std::optional<std::string>> error_kind() override { return error_kind_value; }
  Result<void> set_network_path(std::string_view label) override {
    events.push_back(fmt::format("path {}", label));
    return {};
  }

  bool cancel = false;
  std::optional<std::string> proxy;
  std::map<UpdateSource, UpdateCandidate> releases;
  std::vector<std::string> lookups;
  std::vector<std::string> events;
  // Shared by both sides: the scripted runner writes the failure kind here, error_kind() hands it
  // back to the walk, and the walk's own set_error_kind() overwrites it.
  std::optional<std::string> error_kind_value;
};

// Two candidates from here differ just in download_url and source. Version, digest, platform key
// and signature agree, so they count as the same package on different routes, and a test has to
// alter a field to make them differ.
UpdateCandidate candidate_on(UpdateSource source) {
  UpdateCandidate candidate;
  candidate.answer.version = "0.7.55";
  candidate.answer.signature = "c2ln";
  candidate.download_url = fmt::format("https://{}/package", source_log_name(source));
  candidate.version = {.major = 0, .minor = 7, .patch = 55};
  candidate.digest = {.sha256 = {1, 2, 3}, .size = 100};
  candidate.platform_key = "windows-x86_64";
  candidate.source = source;
  return candidate;
}

// Each route's attempts end as the test says: ok, or a failure of the recorded kind.
struct RouteScript {
  std::map<UpdateSource, std::string> kinds;  // absent: the route's attempts succeed
};

class RouteWalk : public ::testing::Test {
 protected:
  // Starts the walk with a single candidate for tag v0.7.55. The runner captures script by
  // reference, which holds because the walk finishes before this call returns.
  Result<void> walk(UpdateSource found_on, const RouteScript& script, RoutesOptions options = {}) {
    std::vector<UpdateCandidate> candidates{candidate_on(found_on)};
    const RouteAttemptsRun run = [this, &script](const RouteDownload& route) -> Result<void> {
      runs_.push_back(fmt::format("{} {} {}", source_log_name(route.source), route.candidate.download_url,
                                  route.policy.max_attempts));
      const auto kind = script.kinds.find(route.source);
      if (kind == script.kinds.end()) return {};
      // The kind must be stored before the error is returned, as real attempts would have recorded
      // it by then. Kinds "http", "connection" and "timeout" let the walk go on; "idle" and
      // "signature" end it.
      host_.error_kind_value = kind->second;
      return fail(AppError::update(fmt::format("{} failed with {}", source_log_name(route.source), kind->second)));
    };
    return download_update_over_routes(std::move(candidates), "v0.7.55", host_, run, options);
  }

  static std::string error_of(const Result<void>& result) { return result ? "" : result.error().text; }

  WalkHost host_;
  std::vector<std::string> runs_;
};

TEST_F(RouteWalk, ANetworkFailureMovesOnToTheSamePackageOnTheNextRoute) {
  host_.releases[UpdateSource::GithubAccelerator] = candidate_on(UpdateSource::GithubAccelerator);
  // An empty string from error_of means success, so this expects the walk to succeed on its second
  // route.
  EXPECT_EQ(error_of(walk(UpdateSource::Github, {.kinds = {{UpdateSource::Github, "timeout"}}})), "");
  EXPECT_EQ(runs_, (std::vector<std::string>{"Github https://Github/package 1",
                                             "GithubAccelerator https://GithubAccelerator/package 1"}));
  // The first route needs no lookup because its candidate was passed in.
  EXPECT_EQ(host_.lookups, std::vector<std::string>{"GithubAccelerator v0.7.55"});
  EXPECT_EQ(host_.events, (std::vector<std::string>{"path GitHub 直连", "stage recovering", "path GitHub 加速代理"}));
}

TEST_F(RouteWalk, WhichRoutesAreWalked) {
  struct Case {
    std::string_view name;
    UpdateSource found_on;
    std::optional<std::string> proxy;
    std::map<UpdateSource, std::string> kinds;
    std::vector<std::string> runs;
    std::string error;
  };
  // Makes each of the four routes fail with a kind that permits a fallback, so the walk runs to
  // its end and returns the last route's error.
  const auto all = std::map<UpdateSource, std::string>{{UpdateSource::Github, "http"},
                                                       {UpdateSource::GithubAccelerator, "connection"},
                                                       {UpdateSource::GithubProxy, "timeout"},
                                                       {UpdateSource::Hk, "http"}};
  const Case cases[] = {
      {"found on hk: hk alone, twice", UpdateSource::Hk, std::nullopt, {}, {"Hk https://Hk/package 2"}, ""},
      {"every route without a local proxy", UpdateSource::Github, std::nullopt, all,
       {"Github https://Github/package 1", "GithubAccelerator https://GithubAccelerator/package 1",
        "Hk https://Hk/package 2"},
       "Hk failed with http"},
      {"every route with a local proxy", UpdateSource::Github, "http://127.0.0.1:1", all,
       {"Github https://Github/package 1", "GithubAccelerator https://GithubAccelerator/package 1",
        "GithubProxy https://GithubProxy/package 1", "Hk https://Hk/package 2"},
       "Hk failed with http"},
      {"a stall ends the walk", UpdateSource::Github, std::nullopt, {{UpdateSource::Github, "idle"}},
       {"Github https://Github/package 1"}, "Github failed with idle"},
      {"a bad signature ends the walk", UpdateSource::GithubAccelerator, std::nullopt,
       {{UpdateSource::GithubAccelerator, "signature"}}, {"GithubAccelerator https://GithubAccelerator/package 1"},
       "GithubAccelerator failed with signature"},
  };
  for (const auto& c : cases) {
    // The fixture lives for the whole test, so logs and error kind from the previous case would
    // otherwise leak into this one.
    host_ = {};
    runs_.clear();
    host_.proxy = c.proxy;
    // With a release on every source, a route absent from runs was skipped by the walk itself and
    // not lost to a failed lookup. GithubProxy is such a route when there is no local proxy.
    for (auto source : kSourceOrder) host_.releases[source] = candidate_on(source);
    EXPECT_EQ(error_of(walk(c.found_on, {.kinds = c.kinds})), c.error) << c.name;
    EXPECT_EQ(runs_, c.runs) << c.name;
  }
}

TEST_F(RouteWalk, TheDownloadCentresLabelNamesTheLocalProxy) {
  host_.proxy = "http://127.0.0.1:1";
  ASSERT_TRUE(walk(UpdateSource::Hk, {}));
  // One event in total: the first route succeeds, so no recovering stage follows.
  EXPECT_EQ(host_.events, std::vector<std::string>{"path 下载中心（Brimvale 代理）"});
  EXPECT_EQ(route_label(UpdateSource::Hk, false), "下载中心");
}

TEST_F(RouteWalk, AFailedLookupIsAChannelAndTheWalkGoesOn) {
  // GithubAccelerator is left without a release, so its lookup fails and Hk is the next route that
  // can run.
  host_.releases[UpdateSource::Hk] = candidate_on(UpdateSource::Hk);
  EXPECT_EQ(error_of(walk(UpdateSource::Github, {.kinds = {{UpdateSource::Github, "connection"}}})), "");
  EXPECT_EQ(host_.events,
            (std::vector<std::string>{"path GitHub 直连", "stage recovering",
                                      "channel GithubAccelerator 应用更新失败: GitHub 加速代理 检查更新超时，请稍后重试",
                                      "stage recovering", "path 下载中心"}));
  EXPECT_EQ(runs_.back(), "Hk https://Hk/package 2");
}

TEST_F(RouteWalk, AnotherPackageOnAFallbackEndsTheWalk) {
  struct Case {
    std::string_view name;
    std::function<void(UpdateCandidate&)> change;
  };
  const Case cases[] = {
      {"SHA-256", [](UpdateCandidate& c) { c.digest.sha256[0] = 9; }},
      {"size", [](UpdateCandidate& c) { c.digest.size = 101; }},
      {"platform", [](UpdateCandidate& c) { c.platform_key = "windows-aarch64"; }},
      {"signature", [](UpdateCandidate& c) { c.answer.signature = "b3RoZXI="; }},
      {"version", [](UpdateCandidate& c) { c.version.patch = 56; }},
  };
  // Each case changes one identity field of the fallback's package, so one differing field is
  // enough to refuse it.
  for (const auto& c : cases) {
    host_ = {};
    runs_.clear();
    auto other = candidate_on(UpdateSource::GithubAccelerator);
    c.change(other);
    host_.releases[UpdateSource::GithubAccelerator] = other;
    // Hk offers the matching package, yet a single run is expected: a differing package ends the
    // walk and is not skipped in favour of a later route.
    host_.releases[UpdateSource::Hk] = candidate_on(UpdateSource::Hk);
    EXPECT_EQ(error_of(walk(UpdateSource::Github, {.kinds = {{UpdateSource::Github, "http"}}})), kFallbackDiffers)
        << c.name;
    // The runner had stored "http" here, so this also shows that the walk replaces the earlier
    // kind.
    EXPECT_EQ(host_.error_kind_value, "identity") << c.name;
    EXPECT_EQ(runs_.size(), 1U) << c.name;
  }
}

TEST_F(RouteWalk, RefusalsBeforeAnyRoute) {
  std::vector<UpdateCandidate> two{candidate_on(UpdateSource::Hk), candidate_on(UpdateSource::Hk)};
  // The null runner is acceptable because two candidates, or none, are refused before a route is
  // run.
  EXPECT_EQ(error_of(download_update_over_routes(two, "v0.7.55", host_, nullptr)), kTargetNotUnique);
  EXPECT_EQ(error_of(download_update_over_routes({}, "v0.7.55", host_, nullptr)), kTargetNotUnique);

  host_.cancel = true;
  EXPECT_EQ(error_of(walk(UpdateSource::Hk, {})), kRouteCancelled);
  host_.cancel = false;

  host_.error_kind_value = "http";
  EXPECT_EQ(error_of(walk(UpdateSource::Hk, {}, {.budget = 0ms, .durations = {}, .request = {}})), kBudgetUsed);
  // A budget that is used up before the first route leaves the recorded kind as it was. Compare
  // the next test, where the budget ends inside a transfer and the kind becomes "budget".
  EXPECT_EQ(host_.error_kind_value, "http");
  EXPECT_TRUE(runs_.empty());
}

TEST_F(RouteWalk, ABudgetEndingInATransferIsRecordedAsSuch) {
  std::vector<UpdateCandidate> candidates{candidate_on(UpdateSource::Github)};
  // A usable fallback is on offer, so the single run below comes from the spent budget and not
  // from a lack of routes.
  host_.releases[UpdateSource::GithubAccelerator] = candidate_on(UpdateSource::GithubAccelerator);
  const RouteAttemptsRun run = [this](const RouteDownload& route) -> Result<void> {
    runs_.emplace_back(source_log_name(route.source));
    // No options are passed, so the default ones already bring a budget that reaches the runner as
    // a deadline.
    EXPECT_TRUE(route.deadline.has_value());
    return fail(AppError::update(std::string(kBudgetRanOut)));
  };
  EXPECT_EQ(error_of(download_update_over_routes(candidates, "v0.7.55", host_, run)), kBudgetRanOut);
  EXPECT_EQ(host_.error_kind_value, "budget");
  EXPECT_EQ(runs_, std::vector<std::string>{"Github"});
}

}  // namespace
}  // namespace brimvale::update
