#pragma once
// The record of one package download attempt: appended to the update status and written to the
// application log together, under the state lock.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "records/enums.h"
#include "update/app_update.h"
#include "update/failure_report.h"
#include "util/result.h"

namespace brimvale::update {

// "update task=… source=Hk phase=download attempt=1 elapsed_ms=… bytes=… code=ok http=None done".
[[nodiscard]] std::string attempt_log_line(std::string_view task_id, const UpdateAttempt& attempt);

[[nodiscard]] Result<void> record_update_transport_state(AppUpdateManager& manager, UpdateSource source,
                                                         std::uint8_t number, std::string_view stage,
                                                         std::chrono::steady_clock::time_point started,
                                                         const std::optional<UpdateFailureReport>& report,
                                                         std::string_view result);

}  // namespace brimvale::update
