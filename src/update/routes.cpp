/*
 * Tries to download one verified package route by route, from the source that found it to the end
 * of kSourceOrder. Each fallback first looks the release up again and must match the verified
 * package before run_route makes its attempts. A failed lookup or a network failure moves the walk
 * on; any other failure ends it. The deadline is fixed once at the start, so lookups and downloads
 * on later routes share what earlier ones left.
 */
#include "update/routes.h"

#include <algorithm>

#include "records/command_error.h"
#include "text/redaction.h"

namespace brimvale::update {
namespace {

// The source and download address are left out because they may differ between routes; the
// signature must agree as well as the digest.
bool same_package(const UpdateCandidate& found, const UpdateCandidate& verified) {
  return found.version == verified.version && found.platform_key == verified.platform_key &&
         found.digest == verified.digest && found.answer.signature == verified.answer.signature;
}

// A stall has the kind "idle" and so ends the walk, as does a missing kind.
bool moves_on(const std::optional<std::string>& kind) {
  return kind && (*kind == "http" || *kind == "timeout" || *kind == "connection");
}

}  // namespace

std::string_view route_label(UpdateSource source, bool local_proxy) {
  if (source == UpdateSource::Hk && local_proxy) return "下载中心（Brimvale 代理）";
  return source_label(source);
}

Result<void> download_update_over_routes(std::vector<UpdateCandidate> candidates, std::string_view tag,
                                         RoutesHost& host, const RouteAttemptsRun& run_route,
                                         const RoutesOptions& options) {
  if (candidates.size() != 1) return fail(AppError::update(std::string(kTargetNotUnique)));
  const UpdateCandidate verified = std::move(candidates.front());
  const std::optional<std::string> proxy = TRY(host.local_proxy());
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + options.budget;
  AppError last_error = AppError::update(std::string(kSourceUnavailable));

  const auto own = std::ranges::find(kSourceOrder, verified.source);
  // Sources before the starting one are not tried. If it is not in the order, the loop is skipped
  // and kSourceUnavailable is returned.
  for (auto route = own; route != kSourceOrder.end(); ++route) {
    const UpdateSource source = *route;
    if (source == UpdateSource::GithubProxy && !proxy) continue;
    if (host.cancel_requested()) return fail(AppError::update(std::string(kRouteCancelled)));

    UpdateCandidate package = verified;
    if (route != own) {
      TRY(host.set_stage("recovering"));
      auto found = host.fetch_release(source, proxy, tag);
      if (!found) {
        TRY(host.add_failed_channel(source, redact_app_log_text(error_display_text(found.error()))));
        last_error = std::move(found).error();
        continue;
      }
      if (!same_package(*found, verified)) {
        TRY(host.set_error_kind("identity"));
        return fail(AppError::update(std::string(kFallbackDiffers)));
      }
      package = std::move(*found);
    }
    // Checked after the lookup, which may have used up the remaining time.
    if (std::chrono::steady_clock::now() >= deadline) return fail(AppError::update(std::string(kBudgetUsed)));
    TRY(host.set_network_path(route_label(source, proxy.has_value())));

    const RouteDownload download{.candidate = package,
                                 .source = source,
                                 .proxy = proxy,
                                 .policy = route_policy(source, options.durations),
                                 .deadline = deadline,
                                 .request = options.request};
    auto outcome = run_route(download);
    if (outcome) return {};
    // The budget's end is recognised by its exact text. The attempts leave its kind unset, so it
    // is written here.
    if (outcome.error().text == kBudgetRanOut) {
      TRY(host.set_error_kind("budget"));
      return outcome;
    }
    if (!moves_on(TRY(host.error_kind()))) return outcome;
    last_error = std::move(outcome).error();
  }
  return fail(std::move(last_error));
}

}  // namespace brimvale::update
