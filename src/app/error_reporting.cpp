/*
 * Writes the log line for a failed command and keeps the table that says which commands write one.
 * A failure enters report_command_error as an AppError, gives its code and stage words to
 * command_failure_line for the log, and leaves as the CommandError meant for the page. The table
 * is separate from that path: report_command_error does not consult it, so changing a row alters
 * what the lookups answer, not what gets logged. The only shared data is this constant table,
 * whose order is checked at compile time because failure_logging_of searches it by halves.
 */
#include "app/error_reporting.h"

#include <algorithm>

#include <fmt/format.h>

#include "storage/app_log.h"

namespace brimvale::app {
namespace {

using L = FailureLogging;

// Rows stand in byte order, where the underscore sorts before every lowercase letter:
// "app_update_status" comes before "application_logs" because '_' (0x5F) is less than 'l' (0x6C).
// Put a new command at its byte position, not where a dictionary that skips underscores would have
// it.
constexpr CommandLogging kCommandLogging[] = {
    {"activate_profile", L::ReportsEveryFailure},
    {"app_info", L::CannotFail},
    {"app_lifecycle_status", L::CannotFail},
    {"app_locale", L::CannotFail},
    {"app_update_status", L::ReturnsUnlogged},
    {"application_logs", L::GuardedNeverLogs},
    {"apply_domain_route", L::ReturnsUnlogged},
    {"cancel_app_update", L::ReturnsUnlogged},
    {"cancel_node_test", L::ReportsEveryFailure},
    {"cancel_openai_policy_generation", L::ReportsEveryFailure},
    {"cancel_subscription_task", L::CannotFail},
    {"check_app_update", L::ReturnsUnlogged},
    {"check_system_proxy_compatibility", L::ReportsEveryFailure},
    {"choose_proxy_program", L::ReturnsUnlogged},
    {"clear_application_logs", L::ReturnsUnlogged},
    {"clear_proxy_selection", L::ReportsEveryFailure},
    {"clear_runtime_logs", L::CannotFail},
    {"close_connection", L::ReportsEveryFailure},
    {"connection_feedback", L::GuardedNeverLogs},
    {"create_inline_profile", L::ReportsEveryFailure},
    {"create_subscription_profile", L::ReportsEveryFailure},
    {"delete_profile", L::ReportsEveryFailure},
    {"delete_proxy_program", L::ReturnsUnlogged},
    {"disable_openai_policy", L::ReportsEveryFailure},
    {"dismiss_app_update_notice", L::ReturnsUnlogged},
    {"domain_route_status", L::ReturnsUnlogged},
    {"download_app_update", L::ReturnsUnlogged},
    {"get_active_profile", L::ReportsBodyFailures},
    {"get_connections", L::ReportsEveryFailure},
    {"get_current_node_details", L::ReportsEveryFailure},
    {"get_manual_outbound", L::ReportsBodyFailures},
    {"get_openai_costs", L::GuardedNeverLogs},
    {"get_openai_policy_task", L::ReportsEveryFailure},
    {"get_profile_details", L::ReportsBodyFailures},
    {"get_proxies", L::ReportsEveryFailure},
    {"get_rules", L::ReportsEveryFailure},
    {"get_session_resume_status", L::CannotFail},
    {"get_settings", L::ReportsBodyFailures},
    {"get_startup_status", L::ReturnsUnlogged},
    {"get_user_rules", L::ReportsBodyFailures},
    {"global_traffic_snapshot", L::CannotFail},
    {"inspect_mihomo_yaml", L::ReportsEveryFailure},
    {"inspect_proxy_application", L::ReturnsUnlogged},
    {"install_app_update", L::ReturnsUnlogged},
    {"install_tun_helper", L::ReportsEveryFailure},
    {"launch_proxy_program", L::ReturnsUnlogged},
    {"legacy_route_status", L::ReturnsUnlogged},
    {"list_installed_proxy_applications", L::ReturnsUnlogged},
    {"list_profiles", L::ReportsBodyFailures},
    {"list_proxy_programs", L::ReturnsUnlogged},
    {"list_subscriptions", L::ReportsBodyFailures},
    {"local_route_status", L::ReturnsUnlogged},
    {"node_test_status", L::GuardedNeverLogs},
    {"open_official_release", L::ReturnsUnlogged},
    {"open_startup_settings", L::ReturnsUnlogged},
    {"open_tun_helper_settings", L::ReportsEveryFailure},
    {"parse_user_rules_text", L::ReportsEveryFailure},
    {"prepare_tun_active_profile", L::ReportsEveryFailure},
    {"probe_mihomo", L::GuardedNeverLogs},
    {"proxy_control_action", L::ReportsEveryFailure},
    {"proxy_control_status", L::ReportsBodyFailures},
    {"read_subscription_edit", L::GuardedNeverLogs},
    {"recheck_connection", L::ReturnsUnlogged},
    {"refresh_profile", L::ReportsEveryFailure},
    {"repair_startup_registration", L::ReturnsUnlogged},
    {"repair_tun_helper", L::ReportsEveryFailure},
    {"rollback_profile", L::ReportsEveryFailure},
    {"rollback_user_rules", L::ReportsEveryFailure},
    {"run_connectivity_diagnostic_step", L::ReportsBodyFailures},
    {"run_connectivity_diagnostics", L::ReportsEveryFailure},
    {"run_network_safety_check", L::ReportsEveryFailure},
    {"runtime_logs", L::CannotFail},
    {"runtime_status", L::GuardedNeverLogs},
    {"save_domain_route", L::ReturnsUnlogged},
    {"save_local_route", L::ReturnsUnlogged},
    {"save_openai_costs", L::ReturnsUnlogged},
    {"save_proxy_program", L::ReturnsUnlogged},
    {"save_subscription_edit", L::ReturnsUnlogged},
    {"save_update_preferences", L::ReturnsUnlogged},
    {"save_user_rules", L::ReportsEveryFailure},
    {"select_proxy", L::ReportsEveryFailure},
    {"set_app_locale", L::ReportsEveryFailure},
    {"set_app_theme", L::ReportsEveryFailure},
    {"set_codex_route", L::ReturnsUnlogged},
    {"set_local_route_enabled", L::ReturnsUnlogged},
    {"set_manual_outbound", L::ReportsEveryFailure},
    {"set_network_mode", L::ReportsEveryFailure},
    {"set_openai_stability", L::ReturnsUnlogged},
    {"set_profile_routing_mode", L::ReportsEveryFailure},
    {"start_active_profile", L::ReportsEveryFailure},
    {"start_ai_health_check", L::ReportsEveryFailure},
    {"start_node_test", L::ReportsEveryFailure},
    {"start_openai_policy_generation", L::ReportsEveryFailure},
    {"stop_mihomo", L::ReportsEveryFailure},
    {"subscription_task_status", L::CannotFail},
    {"system_proxy_status", L::ReportsBodyFailures},
    {"test_proxy_delay", L::ReportsEveryFailure},
    {"test_proxy_group", L::ReportsEveryFailure},
    {"tun_helper_status", L::ReportsEveryFailure},
    {"uninstall_tun_helper", L::ReportsEveryFailure},
    {"update_settings", L::ReportsEveryFailure},
    {"validate_user_rules", L::ReportsEveryFailure},
};

// Compares each row with the one before it, which is enough for the whole table because the
// ordering is transitive. It is constexpr so that the assertion below can run it during the build.
constexpr bool sorted_and_unique() {
  for (std::size_t i = 1; i < std::size(kCommandLogging); ++i) {
    // Strictly less, so two equal names fail as well as two swapped ones. With "get_rules" entered
    // twice, neither is less than the other and the result is false.
    if (!(kCommandLogging[i - 1].command < kCommandLogging[i].command)) return false;
  }
  return true;
}
// A misplaced or repeated row stops the build here; otherwise the binary search could miss a
// command that is in the table.
static_assert(sorted_and_unique(), "one row per command, in byte order, so lookups can search");

}  // namespace

std::string command_failure_line(const AppError& error) {
  // The placeholders are filled by position, code word first and stage word second; both are text,
  // so swapping them would still compile.
  return fmt::format("操作失败：{}（{}）", error_code_word(error_code_of(error)),
                     error_stage_word(error_stage_of(error)));
}

// Asks for one log line on each call and does not look for repeats, so a failure should pass
// through here once.
CommandError report_command_error(AppError error) {
  storage::append_app_log(storage::AppLogLevel::Error, storage::AppLogSource::App, command_failure_line(error));
  return to_command_error(error);
}

// The span views the static table without copying it, so it stays valid for the life of the
// program.
std::span<const CommandLogging> command_failure_logging() { return kCommandLogging; }

std::optional<FailureLogging> failure_logging_of(std::string_view command) {
  // Finds the first row whose name is not less than the command. That is the match if there is
  // one, otherwise the next larger name: "get_rule" lands on "get_rules".
  const auto* it = std::lower_bound(std::begin(kCommandLogging), std::end(kCommandLogging), command,
                                    [](const CommandLogging& row, std::string_view name) { return row.command < name; });
  // The end test must come first, since a name greater than "validate_user_rules" yields the end,
  // which must not be dereferenced. The name test then turns away near misses such as "get_rule".
  if (it == std::end(kCommandLogging) || it->command != command) return std::nullopt;
  return it->logging;
}

}  // namespace brimvale::app
