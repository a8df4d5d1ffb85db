/*
 * Turns configuration text sent by the page into a summary, working from the argument alone and
 * touching no stored profile.
 */
#include "app/commands_profiles.h"

#include <string>

#include "app/arguments.h"
#include "app/error_reporting.h"
#include "app/guarded_read.h"
#include "profiles/config_inspection.h"
#include "records/config_summary.h"

namespace brimvale::app::commands {

CommandReply inspect_mihomo_yaml(const CommandCall& call) {
  auto [source] = TRY_ARGS(read_args<std::string>(call, "source"));
  auto summary = profiles::summarize_mihomo_config(source);
  // The inspection's own error is wrapped as a configuration error before it is reported.
  if (!summary) return command_error_reply(report_command_error(AppError::config(std::move(summary).error())));
  return to_json_value(*summary);
}

}  // namespace brimvale::app::commands
