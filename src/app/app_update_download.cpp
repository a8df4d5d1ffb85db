/*
 * Downloads an update package in the background and keeps the update manager's status in step with
 * it. download_app_update_package checks the requested version, resets the status and hands the
 * candidates to a blocking thread, where the routes are walked and each route's attempts run. Two
 * host classes stand between that work and the manager: one serves the attempts, the other the
 * walk from route to route. Both change the same manager state under its lock, while a cancel
 * request is read from a flag without it. A finished download leaves its bytes in the manager's
 * package slot.
 */
#include "app/app_update_download.h"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>
#include <sodium.h>

#include "app/app_update_services.h"
#include "app/application.h"
#include "records/command_error.h"
#include "text/redaction.h"
#include "update/app_update.h"
#include "update/attempt_record.h"
#include "update/download_stream.h"
#include "update/failure_report.h"
#include "update/release.h"
#include "update/release_check.h"
#include "update/routes.h"
#include "update/transport.h"
#include "util/app_identity.h"
#include "util/task_runtime.h"
#include "util/uuid.h"

namespace brimvale::app {

namespace {

constexpr std::string_view kVersionChangedText = "更新版本已变化或不是新版本，请重新检查";
constexpr std::string_view kReleaseKeyUnreadableText = "无法读取更新公钥文件：{}";
constexpr std::uint64_t kKeyFileLimit = 64 * 1024;

// The verification flag is derived from the kind's stage word: a kind whose word is "verify" sets
// it, any other kind leaves it false.
update::UpdateFailureReport report_of(const update::TransportFailure& failure) {
  return update::UpdateFailureReport{
      .message = failure.message,
      .detail = failure.detail,
      .kind = std::string(update::failure_kind_word(failure.kind)),
      .http_status = failure.http_status,
      .retryable = failure.retryable,
      .verification_failure = update::failure_stage_word(failure.kind) == "verify",
  };
}

// The attempts' side of the manager: every write under its status lock, for the assignments alone.
class ManagerTransportHost final : public update::TransportHost {
 public:
  explicit ManagerTransportHost(update::AppUpdateManager& manager) : manager_(manager) {}

  bool cancel_requested() const override { return manager_.cancel_requested.load(); }

  // Opens an attempt in the status: the byte count goes back to 0 and the attempt's token becomes
  // the current one, which shuts out progress from the attempt before.
  Result<void> begin_attempt(UpdateSource source, std::uint8_t attempt, std::uint8_t max_attempts,
                             std::uint64_t total_bytes, std::string_view message,
                             std::uint64_t attempt_token) override {
    // Must come before the lock below: tag_of_state takes the same lock and lets it go again
    // before returning.
    auto release_page = update::release_page_url(source, tag_of_state());
    auto state = TRY(update::lock_app_update_state(manager_));
    // Stored under the lock, because downloaded_bytes compares the token again while holding it;
    // an older attempt then cannot overwrite the count set to 0 below.
    current_token_.store(attempt_token);
    AppUpdateStatus& status = state->status;
    status.stage = "download";
    status.message = std::string(message);
    status.attempt = attempt;
    status.max_attempts = max_attempts;
    status.downloaded_bytes = 0;
    status.total_bytes = total_bytes;
    if (status.info) {
      status.info->source = source;
      if (release_page) status.info->release_url = std::move(*release_page);
    }
    return {};
  }

  // Takes the running total, not the size of a chunk. Once the attempt with token 8 has begun, a
  // report with token 7 changes nothing. If the state cannot be locked, the report is dropped
  // without an error.
  void downloaded_bytes(std::uint64_t attempt_token, std::uint64_t total) override {
    if (current_token_.load() != attempt_token) return;
    auto state = update::lock_app_update_state(manager_);
    // Checked again because a new attempt or a finished download can change the token while this
    // thread waits for the lock.
    if (state && current_token_.load() == attempt_token) (*state)->status.downloaded_bytes = total;
  }

  Result<void> set_stage(std::string_view stage, std::optional<std::string> message) override {
    auto state = TRY(update::lock_app_update_state(manager_));
    state->status.stage = std::string(stage);
    // No message means the one shown so far stays; it is not cleared.
    if (message) state->status.message = std::move(message);
    return {};
  }

  Result<void> record_attempt(UpdateSource source, std::uint8_t attempt, std::string_view stage,
                              std::chrono::steady_clock::time_point attempt_start,
                              const update::TransportFailure* failure, std::string_view message) override {
    const auto report = failure ? std::optional(report_of(*failure)) : std::nullopt;
    return update::record_update_transport_state(manager_, source, attempt, stage, attempt_start, report, message);
  }

  // Sets the package and the "ready" phase under one lock, so a reader that takes the lock cannot
  // see "ready" with the slot still empty. The bytes are moved in, not copied.
  Result<void> commit_ready(const update::UpdateCandidate& candidate, std::vector<std::uint8_t> bytes) override {
    auto state = TRY(update::lock_app_update_state(manager_));
    // A chunk arriving late must not touch the status of a finished download.
    current_token_.store(0);
    // The list shrinks to the candidate that worked. reset_for_download hands out this list, so a
    // repeated download starts from that candidate alone until the list is filled again.
    state->candidates = {candidate};
    state->verified_package = update::VerifiedPackage{.candidate = candidate, .bytes = std::move(bytes)};
    AppUpdateStatus& status = state->status;
    status.phase = "ready";
    status.stage = "verified";
    status.message = std::nullopt;
    status.error = std::nullopt;
    status.error_kind = std::nullopt;
    status.downloaded_bytes = candidate.digest.size;
    return {};
  }

  // Against the address the manifest lists: the accelerator downloads from an address of its own.
  Result<update::PackageDigest> resolve_package_entry(const update::UpdateCandidate& candidate) override {
    return update::verify_package_url_and_digest(candidate.source, candidate.platform_key, candidate.answer.version,
                                                 candidate.answer.package_url, candidate.answer.manifest);
  }

  Result<void> verify_package_bytes(const update::UpdateCandidate& candidate,
                                    const std::vector<std::uint8_t>& bytes) override {
    return update::verify_package_bytes(candidate, bytes);
  }

  update::TransportFailure describe(const update::DownloadFailure& failure) override {
    return update::describe_download_failure(failure);
  }

  bool wait(std::chrono::milliseconds duration) override {
    // Cut short by a cancel request, looked at on the transport's own tick.
    const auto end = std::chrono::steady_clock::now() + duration;
    // A wait of 120 ms sleeps about 50, 50 and 20 ms and looks at the flag before each sleep. A
    // zero or negative duration skips the loop.
    while (std::chrono::steady_clock::now() < end) {
      if (cancel_requested()) return false;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          std::chrono::milliseconds(50), end - std::chrono::steady_clock::now()));
    }
    return !cancel_requested();
  }

 private:
  std::string tag_of_state() {
    auto state = update::lock_app_update_state(manager_);
    if (!state || !(*state)->status.info) return {};
    return (*state)->status.info->latest_version;
  }

  update::AppUpdateManager& manager_;
  // Token of the attempt whose progress counts; 0 before the first attempt and after the package
  // is committed, so attempts need tokens other than 0.
  std::atomic<std::uint64_t> current_token_{0};
};

// The walk's side of the manager and the fallback lookups over this application's release network.
class ManagerRoutesHost final : public update::RoutesHost {
 public:
  explicit ManagerRoutesHost(Application& app) : app_(app), manager_(app.app_update()) {}

  bool cancel_requested() const override { return manager_.cancel_requested.load(); }

  Result<std::optional<std::string>> local_proxy() override { return local_update_proxy(app_); }

  // Looks up the tag on one source and blocks the calling thread until it answers or source_limit
  // runs out. It belongs on the blocking thread the walk runs on, not on one the runtime needs for
  // the lookup itself.
  Result<update::UpdateCandidate> fetch_release(UpdateSource source, const std::optional<std::string>& proxy,
                                                std::string_view tag) override {
    const update::ReleaseCheckHost host = release_check_host(app_);
    auto lookup = with_timeout(update::check_release_source(host, source, std::string(tag), proxy),
                               host.network.source_limit);
    auto found = app_.runtime().block_on(std::move(lookup));
    // The candidate sits two layers deep, the time limit's result around the lookup's. If either
    // holds no value, the answer is the same text with the source's label.
    if (!found || !*found)
      return fail(AppError::update(fmt::format(fmt::runtime(update::kSourceTimeout), update::source_label(source))));
    return std::move(**found);
  }

  Result<void> set_stage(std::string_view stage) override {
    auto state = TRY(update::lock_app_update_state(manager_));
    state->status.stage = std::string(stage);
    return {};
  }

  Result<void> add_failed_channel(UpdateSource source, std::string error) override {
    auto state = TRY(update::lock_app_update_state(manager_));
    if (state->status.info)
      state->status.info->channels.push_back(
          UpdateChannelStatus{.source = source, .version = std::nullopt, .error = std::move(error)});
    return {};
  }

  Result<void> set_error_kind(std::string_view kind) override {
    auto state = TRY(update::lock_app_update_state(manager_));
    state->status.error_kind = std::string(kind);
    return {};
  }

  Result<std::optional<std::string>> error_kind() override {
    auto state = TRY(update::lock_app_update_state(manager_));
    return state->status.error_kind;
  }

  Result<void> set_network_path(std::string_view label) override {
    auto state = TRY(update::lock_app_update_state(manager_));
    state->status.network_path = std::string(label);
    return {};
  }

 private:
  Application& app_;
  update::AppUpdateManager& manager_;
};

// The Base64 of the public-key file packages are checked against: the release key file when one is
// set, the build's key otherwise.
Result<std::string> package_public_key(Application& app) {
  const auto& file = app.release_network().public_key_file;
  if (!file) return std::string(kBuiltInUpdateKey);
  auto text = app.platform().fs.read_file(*file, kKeyFileLimit);
  if (!text) return fail(AppError::update(fmt::format(fmt::runtime(kReleaseKeyUnreadableText), text.error().text())));
  // The macro's length includes the ending zero byte that libsodium writes. A 3-byte file needs 4
  // characters, so 5 are reserved, and the resize below brings the string back to 4.
  std::string encoded(sodium_base64_ENCODED_LEN(text->size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(encoded.data(), encoded.size(), reinterpret_cast<const unsigned char*>(text->data()),
                    text->size(), sodium_base64_VARIANT_ORIGINAL);
  encoded.resize(encoded.size() - 1);
  return encoded;
}

// The request every attempt starts from: the key, the updater's name, the test network.
Result<update::DownloadRequest> base_request(Application& app) {
  const update::ReleaseNetwork& network = app.release_network();
  // Address, proxy and signature stay empty here, and the redirect rule is added per route in
  // download_over_routes. An unreadable key file ends the function inside the initializer, before
  // any transfer starts.
  return update::DownloadRequest{
      .url = {},
      .headers = {{"User-Agent", fmt::format(fmt::runtime(update::kUpdaterUserAgent), kAppVersion)}},
      .timeout = std::nullopt,
      .proxy = std::nullopt,
      .no_proxy = false,
      .signature_base64 = {},
      .public_key_base64 = TRY(package_public_key(app)),
      .redirect_allowed = nullptr,
      .connect_to = network.connect_to,
      .ca_file = network.ca_file,
  };
}

// The walk with its hosts, on a blocking thread: the transfers and their ticks wait there.
Result<void> download_over_routes(Application& app, std::vector<update::UpdateCandidate> candidates,
                                  const std::string& version_tag) {
  update::RoutesOptions options{.budget = app.update_download_budget(),
                                .durations = app.update_transport_durations(),
                                .request = TRY(base_request(app))};
  ManagerRoutesHost routes(app);
  ManagerTransportHost transport(app.app_update());
  const update::PackageTransferStart start = [](const update::DownloadRequest& request,
                                                std::shared_ptr<update::DownloadProgress> progress) {
    return update::start_package_download(request, std::move(progress));
  };
  // Runs the attempts of one route. The captured references stay valid because transport and start
  // live until the walk below has returned. The route is copied since it arrives const and may
  // need a redirect rule.
  const update::RouteAttemptsRun run_route = [&transport, &start](const update::RouteDownload& route) {
    // Redirects as the route's manifest client follows them: github and github_proxy under the
    // redirect rule, no other source.
    update::RouteDownload own = route;
    if (route.source == UpdateSource::Github || route.source == UpdateSource::GithubProxy)
      own.request.redirect_allowed = &update::redirect_allowed;
    return update::download_route_with_retries(own, transport, start);
  };
  return update::download_update_over_routes(std::move(candidates), version_tag, routes, run_route, options);
}

// Steps before the walk under one lock: the tag, the dropped package, the fresh status, the copy of
// the candidates.
Result<std::vector<update::UpdateCandidate>> reset_for_download(update::AppUpdateManager& manager,
                                                                std::string_view version_tag) {
  auto state = TRY(update::lock_app_update_state(manager));
  AppUpdateStatus& status = state->status;
  // Checked before anything is changed, so a refused request leaves an earlier verified package
  // and its status as they were.
  if (!status.info || !status.info->available || status.info->latest_version != version_tag)
    return fail(AppError::update(std::string(kVersionChangedText)));
  state->verified_package.reset();
  status.retry_install = false;
  status.task_id = Uuid::generate_v4().to_string();
  status.message = std::nullopt;
  status.error_kind = std::nullopt;
  status.phase = "downloading";
  status.stage = "download";
  status.attempts.clear();
  status.error = std::nullopt;
  // Copied before the lock is let go. The manager keeps its own list, so a failed download can be
  // started again from it.
  return state->candidates;
}

}  // namespace

// Errors from beginning the operation and from the reset are only converted; later ones go through
// record_update_failure, because by then the status already says "downloading".
asio::awaitable<std::expected<AppUpdateStatus, CommandError>> download_app_update_package(Application& app,
                                                                                          std::string version_tag) {
  update::AppUpdateManager& manager = app.app_update();
  // Stays in the coroutine frame until the function ends, so it spans the whole transfer and not
  // just its start.
  auto operation = update::begin_update_operation(manager);
  if (!operation) co_return std::unexpected(to_command_error(operation.error()));
  auto candidates = reset_for_download(manager, version_tag);
  if (!candidates) co_return std::unexpected(to_command_error(candidates.error()));

  // The lambda owns the candidates and the tag, but only refers to app, which must outlive the
  // run. The candidates are moved out when it runs, so it is good for one call.
  auto body = [&app, candidates = std::move(*candidates), version_tag]() mutable {
    return download_over_routes(app, std::move(candidates), version_tag);
  };
  auto running = app.runtime().run_blocking(std::move(body));
  auto ran = co_await std::move(running);
  // Two layers again: the outer one is empty when the blocking run itself gave no result, the
  // inner one carries the walk's own error.
  if (!ran) co_return std::unexpected(update::record_update_failure(manager, AppError::update(std::string(update::kInterruptedText))));
  if (!*ran) co_return std::unexpected(update::record_update_failure(manager, (*ran).error()));
  auto state = update::lock_app_update_state(manager);
  if (!state) co_return std::unexpected(to_command_error(state.error()));
  co_return (*state)->status;
}

}  // namespace brimvale::app
