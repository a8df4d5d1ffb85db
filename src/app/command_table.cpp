/*
 * Binds each command name the page can send to the function that answers it and to the way that
 * function runs. The variant alternative in a row makes that choice: a SyncCommand answers on the
 * delivering thread, a TaskCommand runs as a coroutine on the task executor. The wrapper has to
 * match the function's signature, so turning a body from one kind into the other means changing
 * its declaration and its row together, or the build stops. The four cancel rows are synchronous,
 * so a cancel request does not wait for a turn on the executor.
 */
#include "app/command_table.h"

#include "app/commands/app.h"
#include "app/commands/app_update.h"
#include "app/commands/controller.h"
#include "app/commands/core.h"
#include "app/commands/diagnostics.h"
#include "app/commands/domain_route.h"
#include "app/commands/feedback.h"
#include "app/commands/local_route.h"
#include "app/commands/network_safety.h"
#include "app/commands/node_details.h"
#include "app/commands/node_tests.h"
#include "app/commands/nodes.h"
#include "app/commands/openai_costs.h"
#include "app/commands/openai_policy.h"
#include "app/commands/openai_stability.h"
#include "app/commands/outbound.h"
#include "app/commands/profile_changes.h"
#include "app/commands/profile_delete.h"
#include "app/commands/profiles.h"
#include "app/commands/program_proxy.h"
#include "app/commands/proxies.h"
#include "app/commands/proxy_control.h"
#include "app/commands/settings.h"
#include "app/commands/subscription_edit.h"
#include "app/commands/subscription_tasks.h"
#include "app/commands/subscriptions.h"
#include "app/commands/system_proxy.h"
#include "app/commands/tun_helper.h"
#include "app/commands/user_rules.h"

namespace brimvale::app {

namespace {

// One row per command. Only commands whose body exists are listed: a missing name is answered
// "not found" rather than by something that pretends.
constexpr CommandEntry kCommands[] = {
    {"activate_profile", TaskCommand{&commands::activate_profile}},
    {"app_info", SyncCommand{&commands::app_info}},
    {"app_lifecycle_status", SyncCommand{&commands::app_lifecycle_status}},
    {"app_locale", SyncCommand{&commands::app_locale}},
    {"app_update_status", SyncCommand{&commands::app_update_status}},
    {"application_logs", TaskCommand{&commands::application_logs}},
    {"apply_domain_route", TaskCommand{&commands::apply_domain_route}},
    {"cancel_app_update", SyncCommand{&commands::cancel_app_update}},
    {"cancel_node_test", SyncCommand{&commands::cancel_node_test}},
    {"cancel_openai_policy_generation", SyncCommand{&commands::cancel_openai_policy_generation}},
    {"cancel_subscription_task", SyncCommand{&commands::cancel_subscription_task}},
    {"check_app_update", TaskCommand{&commands::check_app_update}},
    {"check_system_proxy_compatibility", SyncCommand{&commands::check_system_proxy_compatibility}},
    {"choose_proxy_program", TaskCommand{&commands::choose_proxy_program}},
    {"clear_application_logs", SyncCommand{&commands::clear_application_logs}},
    {"clear_proxy_selection", TaskCommand{&commands::clear_proxy_selection}},
    {"clear_runtime_logs", SyncCommand{&commands::clear_runtime_logs}},
    {"close_connection", TaskCommand{&commands::close_connection}},
    {"connection_feedback", TaskCommand{&commands::connection_feedback}},
    {"create_inline_profile", TaskCommand{&commands::create_inline_profile}},
    {"create_subscription_profile", TaskCommand{&commands::create_subscription_profile}},
    {"delete_profile", TaskCommand{&commands::delete_profile}},
    {"disable_openai_policy", TaskCommand{&commands::disable_openai_policy}},
    {"delete_proxy_program", TaskCommand{&commands::delete_proxy_program}},
    {"domain_route_status", TaskCommand{&commands::domain_route_status}},
    {"dismiss_app_update_notice", SyncCommand{&commands::dismiss_app_update_notice}},
    {"download_app_update", TaskCommand{&commands::download_app_update}},
    {"get_active_profile", TaskCommand{&commands::get_active_profile}},
    {"get_connections", TaskCommand{&commands::get_connections}},
    {"get_current_node_details", TaskCommand{&commands::get_current_node_details}},
    {"get_manual_outbound", TaskCommand{&commands::get_manual_outbound}},
    {"get_openai_costs", TaskCommand{&commands::get_openai_costs}},
    {"get_openai_policy_task", SyncCommand{&commands::get_openai_policy_task}},
    {"get_profile_details", TaskCommand{&commands::get_profile_details}},
    {"get_proxies", TaskCommand{&commands::get_proxies}},
    {"get_rules", TaskCommand{&commands::get_rules}},
    {"get_session_resume_status", SyncCommand{&commands::get_session_resume_status}},
    {"get_settings", TaskCommand{&commands::get_settings}},
    {"get_startup_status", TaskCommand{&commands::get_startup_status}},
    {"get_user_rules", TaskCommand{&commands::get_user_rules}},
    {"global_traffic_snapshot", SyncCommand{&commands::global_traffic_snapshot}},
    {"inspect_mihomo_yaml", SyncCommand{&commands::inspect_mihomo_yaml}},
    {"inspect_proxy_application", TaskCommand{&commands::inspect_proxy_application}},
    {"install_app_update", TaskCommand{&commands::install_app_update}},
    {"install_tun_helper", TaskCommand{&commands::install_tun_helper}},
    {"legacy_route_status", SyncCommand{&commands::legacy_route_status}},
    {"launch_proxy_program", TaskCommand{&commands::launch_proxy_program}},
    {"list_installed_proxy_applications", TaskCommand{&commands::list_installed_proxy_applications}},
    {"list_profiles", TaskCommand{&commands::list_profiles}},
    {"list_proxy_programs", TaskCommand{&commands::list_proxy_programs}},
    {"list_subscriptions", TaskCommand{&commands::list_subscriptions}},
    {"local_route_status", SyncCommand{&commands::local_route_status}},
    {"node_test_status", TaskCommand{&commands::node_test_status}},
    {"open_official_release", SyncCommand{&commands::open_official_release}},
    {"open_startup_settings", SyncCommand{&commands::open_startup_settings}},
    {"open_tun_helper_settings", SyncCommand{&commands::open_tun_helper_settings}},
    {"parse_user_rules_text", SyncCommand{&commands::parse_user_rules_text}},
    {"prepare_tun_active_profile", TaskCommand{&commands::prepare_tun_active_profile}},
    {"probe_mihomo", TaskCommand{&commands::probe_mihomo}},
    {"proxy_control_action", TaskCommand{&commands::proxy_control_action}},
    {"proxy_control_status", TaskCommand{&commands::proxy_control_status}},
    {"read_subscription_edit", TaskCommand{&commands::read_subscription_edit}},
    {"recheck_connection", TaskCommand{&commands::recheck_connection}},
    {"refresh_profile", TaskCommand{&commands::refresh_profile}},
    {"repair_startup_registration", TaskCommand{&commands::repair_startup_registration}},
    {"repair_tun_helper", TaskCommand{&commands::repair_tun_helper}},
    {"rollback_profile", TaskCommand{&commands::rollback_profile}},
    {"rollback_user_rules", TaskCommand{&commands::rollback_user_rules}},
    {"run_connectivity_diagnostic_step", TaskCommand{&commands::run_connectivity_diagnostic_step}},
    {"run_connectivity_diagnostics", TaskCommand{&commands::run_connectivity_diagnostics}},
    {"run_network_safety_check", TaskCommand{&commands::run_network_safety_check}},
    {"runtime_logs", SyncCommand{&commands::runtime_logs}},
    {"runtime_status", TaskCommand{&commands::runtime_status}},
    {"save_openai_costs", TaskCommand{&commands::save_openai_costs}},
    {"save_local_route", SyncCommand{&commands::save_local_route}},
    {"save_proxy_program", TaskCommand{&commands::save_proxy_program}},
    {"save_domain_route", TaskCommand{&commands::save_domain_route}},
    {"save_subscription_edit", TaskCommand{&commands::save_subscription_edit}},
    {"save_update_preferences", TaskCommand{&commands::save_update_preferences}},
    {"save_user_rules", TaskCommand{&commands::save_user_rules}},
    {"select_proxy", TaskCommand{&commands::select_proxy}},
    {"set_app_locale", TaskCommand{&commands::set_app_locale}},
    {"set_app_theme", TaskCommand{&commands::set_app_theme}},
    {"set_codex_route", SyncCommand{&commands::set_codex_route}},
    {"set_local_route_enabled", SyncCommand{&commands::set_local_route_enabled}},
    {"set_manual_outbound", TaskCommand{&commands::set_manual_outbound}},
    {"set_network_mode", TaskCommand{&commands::set_network_mode}},
    {"set_openai_stability", TaskCommand{&commands::set_openai_stability}},
    {"set_profile_routing_mode", TaskCommand{&commands::set_profile_routing_mode}},
    {"start_active_profile", TaskCommand{&commands::start_active_profile}},
    {"start_ai_health_check", TaskCommand{&commands::start_ai_health_check}},
    {"start_node_test", TaskCommand{&commands::start_node_test}},
    {"start_openai_policy_generation", TaskCommand{&commands::start_openai_policy_generation}},
    {"stop_mihomo", TaskCommand{&commands::stop_mihomo}},
    {"subscription_task_status", SyncCommand{&commands::subscription_task_status}},
    {"system_proxy_status", TaskCommand{&commands::system_proxy_status}},
    {"test_proxy_delay", TaskCommand{&commands::test_proxy_delay}},
    {"test_proxy_group", TaskCommand{&commands::test_proxy_group}},
    {"tun_helper_status", TaskCommand{&commands::tun_helper_status}},
    {"uninstall_tun_helper", TaskCommand{&commands::uninstall_tun_helper}},
    {"update_settings", TaskCommand{&commands::update_settings}},
    {"validate_user_rules", TaskCommand{&commands::validate_user_rules}},
};

}  // namespace

// The span views a constexpr array with static storage: nothing is copied, the call works even
// during static initialization, and the names stay valid for the whole process, as
// CommandCall::command requires. Its length comes from the array, so a new row needs no count
// updated. Rows come back in written order, which is only roughly alphabetical:
// "disable_openai_policy" stands before "delete_proxy_program", for example, so a binary search by
// name could miss entries, and a lookup has to scan or build its own index. Nothing here rejects a
// repeated name, so keep each one unique when adding a row.
std::span<const CommandEntry> command_table() { return kCommands; }

}  // namespace brimvale::app
