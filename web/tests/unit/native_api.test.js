import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { FakeBridge } from "./fake_bridge.js";

// Each test gets its own gate and cache.
async function frame(handlers) {
  vi.resetModules();
  const fake = new FakeBridge(handlers);
  const { installBridge } = await import("../../src/frame/bridge.js");
  installBridge(fake);
  const api = await import("../../src/frame/native_api.js");
  const { lifecycleGate } = await import("../../src/frame/gate.js");
  return { fake, ...api, lifecycleGate };
}

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("the command table", () => {
  // method, its arguments, the command sent, the arguments object sent (keys in order)
  const TABLE = [
    ["lifecycle", [], "app_lifecycle_status", {}],
    ["appInfo", [], "app_info", {}],
    ["updateSettings", [{ theme: "dark" }], "update_settings", { settings: { theme: "dark" } }],
    ["setAppLocale", ["en"], "set_app_locale", { preference: "en" }],
    ["setTheme", ["purple"], "set_app_theme", { theme: "purple" }],
    ["logs", [], "runtime_logs", { limit: 300 }],
    ["logs", [50], "runtime_logs", { limit: 50 }],
    ["testProxyDelay", ["HK"], "test_proxy_delay", { proxy: "HK", url: null, timeoutMs: 5000 }],
    ["testProxyGroup", ["G"], "test_proxy_group", { group: "G", url: null, expectedStatus: null, timeoutMs: 8000 }],
    ["testProxyGroup", ["G", "https://x", 204, 100], "test_proxy_group", { group: "G", url: "https://x", expectedStatus: 204, timeoutMs: 100 }],
    ["closeConnection", ["c1"], "close_connection", { connectionId: "c1" }],
    ["diagnosticStep", ["dns"], "run_connectivity_diagnostic_step", { stage: "dns" }],
    ["saveSubscriptionEdit", [{ a: 1 }], "save_subscription_edit", { input: { a: 1 }, confirmed: true }],
    ["inspect", ["mode: rule"], "inspect_mihomo_yaml", { source: "mode: rule" }],
    ["createInlineProfile", ["n", "s"], "create_inline_profile", { displayName: "n", source: "s" }],
    ["createSubscriptionProfile", ["n", "https://s", "ua", undefined, undefined, "t", { x: 1 }], "create_subscription_profile",
      { displayName: "n", url: "https://s", userAgent: "ua", generateOpenAi: false, activateAfterImport: false, taskId: "t", download: { x: 1 } }],
    ["refreshProfile", ["p", "t", { d: 1 }], "refresh_profile", { profileId: "p", taskId: "t", download: { d: 1 } }],
    ["activateProfile", ["p"], "activate_profile", { profileId: "p", revisionId: null }],
    ["activateProfile", ["p", "r"], "activate_profile", { profileId: "p", revisionId: "r" }],
    ["deleteProfile", ["p"], "delete_profile", { profileId: "p", confirmed: true }],
    ["proxyControlAction", [{ action: "switch", mode: "tun" }], "proxy_control_action", { request: { action: "switch", mode: "tun" } }],
    ["setProfileRoutingMode", ["p", "global"], "set_profile_routing_mode", { profileId: "p", mode: "global" }],
    ["startNodeTest", [{ modeRevision: "m", profileId: "p", revisionId: "r", extra: 1 }], "start_node_test", { profileId: "p", revisionId: "r", modeRevision: "m" }],
    ["startAiHealthCheck", [{ profileId: "p", revisionId: "r", modeRevision: "m" }], "start_ai_health_check", { profileId: "p", revisionId: "r", modeRevision: "m" }],
    ["setManualOutbound", ["ai", "u"], "set_manual_outbound", { mode: "ai", expectedRevision: "u", confirmed: true }],
    ["proxies", [], "get_proxies", {}],
    ["selectProxy", ["g", "n", "p", "r", "m"], "select_proxy", { group: "g", proxy: "n", profileId: "p", revisionId: "r", modeRevision: "m" }],
    ["clearProxySelection", ["g", "p", "r", "m"], "clear_proxy_selection", { group: "g", profileId: "p", revisionId: "r", modeRevision: "m" }],
    ["prepareTun", [], "prepare_tun_active_profile", {}],
    ["applyDomainRoute", [true, { document: { revision: 4 }, profileId: "p", profileRevision: "r" }], "apply_domain_route",
      { enabled: true, expectedRevision: 4, profileId: "p", profileRevision: "r", confirmed: true }],
    ["rollbackUserRules", ["r", 3], "rollback_user_rules", { revisionId: "r", expectedRevision: 3 }],
    ["setCodexRoute", [true, "c", true], "set_codex_route", { attach: true, expectedConfigRevision: "c", confirmed: true }],
    ["setOpenAiStability", [false, "p", "r", true], "set_openai_stability", { enabled: false, profileId: "p", revisionId: "r", confirmed: true }],
    ["saveOpenAiCosts", [{ c: 1 }], "save_openai_costs", { input: { c: 1 }, confirmed: true }],
    ["startOpenAiPolicyGeneration", ["p"], "start_openai_policy_generation", { profileId: "p", autoMaintain: true }],
    ["proxyPrograms", [], "list_proxy_programs", { refresh: false }],
    ["installedProxyApplications", [true], "list_installed_proxy_applications", { refresh: true }],
    ["installAppUpdate", ["v1.2.3", true], "install_app_update", { versionTag: "v1.2.3", confirmed: true }],
    ["saveUpdatePreferences", ["github", true, false], "save_update_preferences", { source: "github", autoCheck: true, autoDownload: false }],
    ["openOfficialRelease", ["hk", "v1"], "open_official_release", { source: "hk", versionTag: "v1" }],
  ];

  test.each(TABLE)("%s(%j) sends %s", async (method, args, command, sent) => {
    const { fake, nativeApi } = await frame({ [command]: null });
    await nativeApi[method](...args);
    expect(fake.calls).toHaveLength(1);
    expect(fake.calls[0].name).toBe(command);
    expect(JSON.stringify(fake.calls[0].args)).toBe(JSON.stringify(sent));
  });

  test("has one method per command but run_connectivity_diagnostics, each reaching its own command", async () => {
    const { fake, nativeApi } = await frame({});
    const methods = Object.keys(nativeApi);
    expect(methods).toHaveLength(101);
    for (const method of methods) await nativeApi[method]({}, {}, {}).catch(() => {});
    const commands = new Set(fake.calls.map((c) => c.name));
    expect(commands.size).toBe(101);
    expect(commands.has("run_connectivity_diagnostics")).toBe(false);
  });

  test("a native failure reaches the caller as the bridge delivered it", async () => {
    const error = { code: "STATE_CONFLICT", stage: "s", message: "m", retryable: false, userMessage: null };
    const { nativeApi } = await frame({ delete_profile: () => { throw error; } });
    await expect(nativeApi.deleteProfile("p")).rejects.toBe(error);
  });
});

describe("the lifecycle gate in front of the commands", () => {
  const UPDATING = "正在安装更新，已暂停新操作；安装结束后可继续使用。";
  const SESSION_END = "系统正在结束会话，已暂停新操作；取消关机后可继续使用。";

  test("while updating only the update status and the lifecycle status reach the native side", async () => {
    const { fake, nativeApi, lifecycleGate } = await frame({ app_update_status: { phase: "installing" }, app_lifecycle_status: {}, app_info: {} });
    expect(lifecycleGate.update({ generation: 8, phase: "updating" })).toBe(true);
    await expect(nativeApi.appInfo()).rejects.toThrow(UPDATING);
    await expect(nativeApi.setTheme("dark")).rejects.toThrow(UPDATING);
    await expect(nativeApi.appUpdateStatus()).resolves.toEqual({ phase: "installing" });
    await expect(nativeApi.lifecycle()).resolves.toEqual({});
    expect(fake.calls.map((c) => c.name)).toEqual(["app_update_status", "app_lifecycle_status"]);
  });

  test.each(["preparing", "closing"])("while %s nothing but the lifecycle status is sent", async (phase) => {
    const { fake, nativeApi, lifecycleGate } = await frame({ app_update_status: {}, app_lifecycle_status: {} });
    lifecycleGate.update({ generation: 8, phase });
    await expect(nativeApi.appUpdateStatus()).rejects.toThrow(SESSION_END);
    await expect(nativeApi.profiles()).rejects.toThrow(SESSION_END);
    await nativeApi.lifecycle();
    expect(fake.calls.map((c) => c.name)).toEqual(["app_lifecycle_status"]);
  });

  test("after closing no later status opens the gate again", async () => {
    const { fake, nativeApi, lifecycleGate } = await frame({ app_info: {} });
    lifecycleGate.update({ generation: 8, phase: "closing" });
    expect(lifecycleGate.update({ generation: 16, phase: "open" })).toBe(false);
    await expect(nativeApi.appInfo()).rejects.toThrow(SESSION_END);
    expect(fake.calls).toEqual([]);
  });

  test("a read in flight while the generation moves is refused", async () => {
    const { fake, nativeApi, lifecycleGate } = await frame({ runtime_status: "hold" });
    const read = nativeApi.runtime();
    await flush();
    lifecycleGate.update({ generation: 8, phase: "open" });
    fake.held[0].resolve({ phase: "running" });
    await expect(read).rejects.toThrow("会话状态已变化，请重新刷新。");
  });
});

describe("the read cache behind the reads", () => {
  test("three identical reads make one bridge call and each caller gets its own copy", async () => {
    const { fake, nativeApi } = await frame({ get_settings: { theme: "dark", ports: [1] } });
    const answers = await Promise.all([nativeApi.settings(), nativeApi.settings(), nativeApi.settings()]);
    expect(fake.callsOf("get_settings")).toHaveLength(1);
    expect(answers[0]).toEqual({ theme: "dark", ports: [1] });
    answers[0].ports.push(2);
    expect(answers[1].ports).toEqual([1]);
    expect(answers[0]).not.toBe(answers[2]);
  });

  test("reads with other arguments do not share a call", async () => {
    const { fake, nativeApi } = await frame({ get_profile_details: (args) => args.profileId });
    expect(await Promise.all([nativeApi.profileDetails("a"), nativeApi.profileDetails("b")])).toEqual(["a", "b"]);
    expect(fake.callsOf("get_profile_details")).toHaveLength(2);
  });

  test("a read answered after a change began gives its caller the later answer", async () => {
    const { fake, nativeApi } = await frame({ list_profiles: "hold", delete_profile: null });
    const read = nativeApi.profiles();
    await flush();
    await nativeApi.deleteProfile("p");
    fake.held[0].resolve(["before"]);
    await flush();
    expect(fake.held).toHaveLength(2);
    fake.held[1].resolve(["after"]);
    await expect(read).resolves.toEqual(["after"]);
    expect(fake.calls.map((c) => c.name)).toEqual(["list_profiles", "delete_profile", "list_profiles"]);
  });

  test("a failed read in flight across a change is tried again", async () => {
    let answer = 0;
    const { nativeApi } = await frame({
      list_profiles: () => (answer++ === 0 ? Promise.reject("busy") : ["ok"]),
      delete_profile: null,
    });
    const read = nativeApi.profiles();
    nativeApi.deleteProfile("p");
    await expect(read).resolves.toEqual(["ok"]);
  });

  test("the start's reads in flight while the language is read go out once", async () => {
    const { fake, nativeApi } = await frame({ app_locale: "hold", get_settings: "hold", app_info: { version: "1" } });
    const locale = nativeApi.appLocale();
    await flush();
    const reads = Promise.all([nativeApi.settings(), nativeApi.appInfo()]);
    await flush();
    fake.held[0].resolve({ language: "en" });
    await locale;
    fake.held[1].resolve({ theme: "dark" });
    await expect(reads).resolves.toEqual([{ theme: "dark" }, { version: "1" }]);
    expect(fake.calls.map((c) => c.name)).toEqual(["app_locale", "get_settings", "app_info"]);
  });

  test("a change is never shared: two calls send two commands", async () => {
    const { fake, nativeApi } = await frame({ clear_runtime_logs: null });
    await Promise.all([nativeApi.clearLogs(), nativeApi.clearLogs()]);
    expect(fake.callsOf("clear_runtime_logs")).toHaveLength(2);
  });

  describe("with a clock", () => {
    beforeEach(() => vi.useFakeTimers());
    afterEach(() => vi.useRealTimers());

    test("a hung read rejects at 15 s and a later identical read joins the running call", async () => {
      const { fake, nativeApi } = await frame({ runtime_status: "hold" });
      const read = nativeApi.runtime();
      const outcome = read.then(() => "answered", (error) => error.message);
      await vi.advanceTimersByTimeAsync(14_999);
      expect(await Promise.race([outcome, Promise.resolve("pending")])).toBe("pending");
      await vi.advanceTimersByTimeAsync(1);
      expect(await outcome).toBe("状态读取超时，已保留当前显示，请稍后刷新。");
      const later = nativeApi.runtime();
      fake.held[0].resolve({ phase: "stopped" });
      await expect(later).resolves.toEqual({ phase: "stopped" });
      expect(fake.callsOf("runtime_status")).toHaveLength(1);
    });
  });
});

describe("the views' commands against the native command table", () => {
  // The page's folder, where its tests run.
  const root = process.cwd();
  const tableNames = (source) => new Set([...source.matchAll(/^\s*\{"([a-z_]+)",/gm)].map((match) => match[1]));

  // Every file of the page but the command wrapper, as the page's build takes them.
  const pageSources = () =>
    readdirSync(join(root, "src"), { recursive: true })
      .filter((file) => file.endsWith(".js") && file !== join("frame", "native_api.js"))
      .map((file) => ({ file, text: readFileSync(join(root, "src", file), "utf8") }));

  // The command each wrapper method sends, as the wrapper itself sends it.
  async function commandOfMethod() {
    const { fake, nativeApi } = await frame({});
    const commands = new Map();
    for (const method of Object.keys(nativeApi)) {
      const before = fake.calls.length;
      await nativeApi[method]({}, {}, {}).catch(() => {});
      commands.set(method, fake.calls[before]?.name);
    }
    return commands;
  }

  // "file: method → command" for every call that no table row answers.
  function missingCommands(sources, commands, table) {
    const missing = [];
    for (const { file, text: source } of sources) {
      const text = source.replace(/^import [^;]*;/gm, "");
      expect(text, `${file} reaches the wrapper only through nativeApi.method`).not.toMatch(/nativeApi(?!\s*\.\s*\w)|callCommand\(/);
      for (const [, method] of text.matchAll(/nativeApi\s*\.\s*(\w+)/g)) {
        const command = commands.get(method);
        if (!command || !table.has(command)) missing.push(`${file}: ${method} → ${command ?? "no such method"}`);
      }
    }
    return [...new Set(missing)];
  }

  test("a call of a command the table lacks, or of no wrapper method, is reported", async () => {
    const commands = await commandOfMethod();
    const sources = [{ file: "views/x.js", text: "nativeApi.userRules(); nativeApi\n  .saveUserRules(); nativeApi.gone();" }];
    expect(missingCommands(sources, commands, new Set(["get_user_rules"]))).toEqual([
      "views/x.js: saveUserRules → save_user_rules", "views/x.js: gone → no such method",
    ]);
  });

  test("every command the page calls has its row in the native table", async () => {
    const table = tableNames(readFileSync(join(root, "..", "src", "app", "command_table.cpp"), "utf8"));
    expect(table.size).toBeGreaterThan(50);
    const sources = pageSources();
    expect(sources.some(({ file }) => file.startsWith("views"))).toBe(true);
    expect(missingCommands(sources, await commandOfMethod(), table)).toEqual([]);
  });
});
