// The page's one way to the native commands: one method per command, each sent through the
// lifecycle gate and, for the reads, the read cache.

import { bridge } from "./bridge.js";
import { lifecycleGate } from "./gate.js";
import { readCache } from "./read_cache.js";

export const readOnlyCommands = new Set([
  "proxy_control_status", "run_connectivity_diagnostic_step", "read_subscription_edit", "domain_route_status",
  "node_test_status", "get_manual_outbound", "connection_feedback", "legacy_route_status", "local_route_status",
  "app_info", "app_update_status", "get_settings", "global_traffic_snapshot", "list_profiles", "list_subscriptions",
  "get_profile_details", "get_active_profile", "probe_mihomo", "runtime_status", "get_session_resume_status",
  "get_startup_status", "system_proxy_status", "tun_helper_status", "get_proxies", "get_rules", "get_connections",
  "get_openai_policy_task", "get_current_node_details", "application_logs", "runtime_logs", "get_user_rules",
  "get_openai_costs",
  // The language the page starts with: read first at every start, while the full refresh's reads are
  // out. As a change it made every one of them go out a second time.
  "app_locale",
]);

const send = (command, args) => bridge().invoke(command, args);

export async function callCommand(command, args = {}) {
  if (command === "app_update_status") {
    lifecycleGate.requireStatus();
    return readCache.read("app_update_status", () => send(command, args));
  }
  lifecycleGate.requireOpen();
  if (readOnlyCommands.has(command)) {
    return readCache.read(`${command}:${JSON.stringify(args)}`, () => lifecycleGate.read(() => send(command, args)));
  }
  readCache.invalidate();
  const sent = send(command, args);
  const settle = () => readCache.invalidate();
  sent.then(settle, settle);
  return sent;
}

export function listenEvent(name, handler) {
  return Promise.resolve().then(() => bridge().listen(name, handler));
}

const given = (value) => value ?? null;
const call = callCommand;

export const nativeApi = {
  // Application frame
  lifecycle: () => send("app_lifecycle_status", {}),
  appInfo: () => call("app_info"),
  settings: () => call("get_settings"),
  updateSettings: (settings) => call("update_settings", { settings }),
  sessionResume: () => call("get_session_resume_status"),
  startActive: () => call("start_active_profile"),

  // Storage and application services
  appLocale: () => call("app_locale"),
  setAppLocale: (preference) => call("set_app_locale", { preference }),
  setTheme: (theme) => call("set_app_theme", { theme }),
  startupStatus: () => call("get_startup_status"),
  repairStartup: () => call("repair_startup_registration"),
  openStartupSettings: () => call("open_startup_settings"),
  applicationLogs: () => call("application_logs"),
  clearApplicationLogs: () => call("clear_application_logs"),

  // Core process and controller client
  connectionFeedback: () => call("connection_feedback"),
  recheckConnection: () => call("recheck_connection"),
  globalTraffic: () => call("global_traffic_snapshot"),
  binary: () => call("probe_mihomo"),
  runtime: () => call("runtime_status"),
  stop: () => call("stop_mihomo"),
  logs: (limit = 300) => call("runtime_logs", { limit }),
  clearLogs: () => call("clear_runtime_logs"),
  rules: () => call("get_rules"),
  connections: () => call("get_connections"),
  testProxyDelay: (proxy, url, timeoutMs = 5000) => call("test_proxy_delay", { proxy, url: given(url), timeoutMs }),
  testProxyGroup: (group, url, expectedStatus, timeoutMs = 8000) =>
    call("test_proxy_group", { group, url: given(url), expectedStatus: given(expectedStatus), timeoutMs }),
  closeConnection: (connectionId) => call("close_connection", { connectionId }),
  diagnosticStep: (stage) => call("run_connectivity_diagnostic_step", { stage }),

  // Subscriptions and profiles
  readSubscriptionEdit: (profileId) => call("read_subscription_edit", { profileId }),
  saveSubscriptionEdit: (input) => call("save_subscription_edit", { input, confirmed: true }),
  inspect: (source) => call("inspect_mihomo_yaml", { source }),
  profiles: () => call("list_profiles"),
  subscriptions: () => call("list_subscriptions"),
  profileDetails: (profileId) => call("get_profile_details", { profileId }),
  activeProfile: () => call("get_active_profile"),
  createInlineProfile: (displayName, source) => call("create_inline_profile", { displayName, source }),
  createSubscriptionProfile: (displayName, url, userAgent, generateOpenAi = false, activateAfterImport = false, taskId, download) =>
    call("create_subscription_profile", { displayName, url, userAgent, generateOpenAi, activateAfterImport, taskId, download }),
  subscriptionTask: (taskId) => call("subscription_task_status", { taskId }),
  cancelSubscriptionTask: (taskId) => call("cancel_subscription_task", { taskId }),
  refreshProfile: (profileId, taskId, download) => call("refresh_profile", { profileId, taskId, download }),
  activateProfile: (profileId, revisionId) => call("activate_profile", { profileId, revisionId: given(revisionId) }),
  rollbackProfile: (profileId) => call("rollback_profile", { profileId }),
  deleteProfile: (profileId) => call("delete_profile", { profileId, confirmed: true }),

  // Proxy control and network safety
  proxyControlStatus: () => call("proxy_control_status"),
  proxyControlAction: (request) => call("proxy_control_action", { request }),
  systemProxy: () => call("system_proxy_status"),
  systemProxyCompatibility: () => call("check_system_proxy_compatibility"),
  setNetworkMode: (mode) => call("set_network_mode", { mode }),
  setProfileRoutingMode: (profileId, mode) => call("set_profile_routing_mode", { profileId, mode }),
  networkSafety: () => call("run_network_safety_check"),

  // Nodes
  startAiHealthCheck: (context) => call("start_ai_health_check", nodeContext(context)),
  startNodeTest: (context) => call("start_node_test", nodeContext(context)),
  nodeTestStatus: () => call("node_test_status"),
  cancelNodeTest: (taskId) => call("cancel_node_test", { taskId }),
  manualOutbound: () => call("get_manual_outbound"),
  setManualOutbound: (mode, expectedRevision) => call("set_manual_outbound", { mode, expectedRevision, confirmed: true }),
  proxies: () => call("get_proxies"),
  currentNodeDetails: (group) => call("get_current_node_details", { group }),
  selectProxy: (group, proxy, profileId, revisionId, modeRevision) =>
    call("select_proxy", { group, proxy, profileId, revisionId, modeRevision }),
  clearProxySelection: (group, profileId, revisionId, modeRevision) =>
    call("clear_proxy_selection", { group, profileId, revisionId, modeRevision }),

  // TUN mode
  tunHelperStatus: () => call("tun_helper_status"),
  installTunHelper: () => call("install_tun_helper"),
  repairTunHelper: () => call("repair_tun_helper"),
  uninstallTunHelper: () => call("uninstall_tun_helper"),
  openTunHelperSettings: () => call("open_tun_helper_settings"),
  prepareTun: () => call("prepare_tun_active_profile"),

  // User rules and domain routing
  domainRouteStatus: () => call("domain_route_status"),
  saveDomainRoute: (policy, expectedRevision) => call("save_domain_route", { policy, expectedRevision }),
  applyDomainRoute: (enabled, status) =>
    call("apply_domain_route", {
      enabled,
      expectedRevision: status?.document?.revision,
      profileId: status?.profileId,
      profileRevision: status?.profileRevision,
      confirmed: true,
    }),
  userRules: () => call("get_user_rules"),
  validateUserRules: (rules) => call("validate_user_rules", { rules }),
  saveUserRules: (rules, expectedRevision) => call("save_user_rules", { rules, expectedRevision }),
  rollbackUserRules: (revisionId, expectedRevision) => call("rollback_user_rules", { revisionId, expectedRevision }),
  parseUserRulesText: (text) => call("parse_user_rules_text", { text }),

  // AI service routing
  legacyRouteStatus: () => call("legacy_route_status"),
  localRouteStatus: () => call("local_route_status"),
  saveLocalRoute: (settings, expectedRevision) => call("save_local_route", { settings, expectedRevision }),
  setLocalRouteEnabled: (enabled, expectedRevision, confirmed) =>
    call("set_local_route_enabled", { enabled, expectedRevision, confirmed }),
  setCodexRoute: (attach, expectedConfigRevision, confirmed) =>
    call("set_codex_route", { attach, expectedConfigRevision, confirmed }),
  setOpenAiStability: (enabled, profileId, revisionId, confirmed) =>
    call("set_openai_stability", { enabled, profileId, revisionId, confirmed }),
  openAiCosts: (profileId) => call("get_openai_costs", { profileId }),
  saveOpenAiCosts: (input) => call("save_openai_costs", { input, confirmed: true }),
  startOpenAiPolicyGeneration: (profileId, autoMaintain = true) =>
    call("start_openai_policy_generation", { profileId, autoMaintain }),
  openAiPolicyTask: () => call("get_openai_policy_task"),
  cancelOpenAiPolicyGeneration: () => call("cancel_openai_policy_generation"),
  disableOpenAiPolicy: (profileId) => call("disable_openai_policy", { profileId }),

  // Per-program proxy
  proxyPrograms: (refresh = false) => call("list_proxy_programs", { refresh }),
  installedProxyApplications: (refresh = false) => call("list_installed_proxy_applications", { refresh }),
  inspectProxyApplication: (path) => call("inspect_proxy_application", { path }),
  saveProxyProgram: (input, expectedRevision) => call("save_proxy_program", { input, expectedRevision }),
  deleteProxyProgram: (programId, expectedRevision) => call("delete_proxy_program", { programId, expectedRevision }),
  launchProxyProgram: (programId, expectedRevision) => call("launch_proxy_program", { programId, expectedRevision }),
  chooseProxyProgram: () => call("choose_proxy_program"),

  // Self-update
  checkAppUpdate: () => call("check_app_update"),
  appUpdateStatus: () => call("app_update_status"),
  dismissAppUpdateNotice: (versionTag) => call("dismiss_app_update_notice", { versionTag }),
  downloadAppUpdate: (versionTag) => call("download_app_update", { versionTag }),
  cancelAppUpdate: () => call("cancel_app_update"),
  installAppUpdate: (versionTag, confirmed) => call("install_app_update", { versionTag, confirmed }),
  saveUpdatePreferences: (source, autoCheck, autoDownload) =>
    call("save_update_preferences", { source, autoCheck, autoDownload }),
  openOfficialRelease: (source, versionTag) => call("open_official_release", { source, versionTag }),
};

function nodeContext(context) {
  return { profileId: context?.profileId, revisionId: context?.revisionId, modeRevision: context?.modeRevision };
}
