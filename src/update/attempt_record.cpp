/*
 * Snapshots one download attempt from the shared update status and the caller's arguments, writes
 * it as a log line and appends it to the attempt list. The state is locked before anything is
 * read, so the byte count, error kind, log line and list entry agree with one another. If the lock
 * fails, the function returns before recording anything.
 */
#include "update/attempt_record.h"

#include <fmt/format.h>

#include "storage/app_log.h"
#include "util/saturating_time.h"

namespace brimvale::update {

std::string attempt_log_line(std::string_view task_id, const UpdateAttempt& attempt) {
  // A recorded status prints as http=Some(503); without status and error kind the line reads
  // code=ok http=None.
  const std::string http = attempt.http_status ? fmt::format("Some({})", *attempt.http_status) : "None";
  return fmt::format("update task={} source={} phase={} attempt={} elapsed_ms={} bytes={} code={} http={} {} {}",
                     task_id, source_log_name(attempt.source), attempt.stage, attempt.number, attempt.elapsed_ms,
                     attempt.received_bytes, attempt.error_kind.value_or("ok"), http, attempt.result,
                     attempt.detail.value_or(""));
}

Result<void> record_update_transport_state(AppUpdateManager& manager, UpdateSource source, std::uint8_t number,
                                           std::string_view stage, std::chrono::steady_clock::time_point started,
                                           const std::optional<UpdateFailureReport>& report,
                                           std::string_view result) {
  auto state = TRY(lock_app_update_state(manager));
  AppUpdateStatus& status = state->status;
  // Taken after the lock, so time spent waiting for it counts as well.
  const auto elapsed = std::chrono::steady_clock::now() - started;
  UpdateAttempt attempt{
      .source = source,
      .result = std::string(result),
      .stage = std::string(stage),
      .number = number,
      .elapsed_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(
          saturating_duration_cast<std::chrono::milliseconds>(elapsed).count(), 0)),
      .received_bytes = status.downloaded_bytes,
      .error_kind = report ? std::optional(report->kind) : std::nullopt,
      .http_status = report ? report->http_status : std::nullopt,
      .detail = report ? std::optional(report->detail) : std::nullopt,
  };
  // The copy into the status and the log line both read the attempt, so they must come before the
  // move into the list.
  status.error_kind = attempt.error_kind;
  storage::append_app_log(report ? storage::AppLogLevel::Error : storage::AppLogLevel::Warn,
                          storage::AppLogSource::App, attempt_log_line(status.task_id, attempt));
  status.attempts.push_back(std::move(attempt));
  return {};
}

}  // namespace brimvale::update
