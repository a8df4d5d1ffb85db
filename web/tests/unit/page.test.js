import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { FakeBridge } from "./fake_bridge.js";

import INDEX from "../../index.html?raw";
const BODY = INDEX.slice(INDEX.indexOf("<body>") + 6, INDEX.indexOf("</body>"));
// The document without the elements that would load the built files.
const INERT = INDEX.replace(/<script[^>]*><\/script>|<link[^>]*>/g, "");
const HEAD = INERT.slice(INERT.indexOf("<head>") + 6, INERT.indexOf("</head>"));

const LOCALE = { preference: "system", language: "zh-Hans", formatLocale: "zh-CN", selectionPending: false };
const HOSTILE = "<img src=x onerror=alert(1)>";

// What the native side answers when everything the full refresh reads is there.
function nativeSide(overrides = {}) {
  return {
    app_locale: LOCALE,
    set_app_locale: ({ preference }) => ({ preference, language: preference === "system" ? "zh-Hans" : preference, formatLocale: "x", selectionPending: false }),
    app_lifecycle_status: { generation: 0, phase: "open" },
    app_info: { version: "0.7.54", targetOs: "windows", targetArch: "x86_64" },
    get_settings: { theme: "purple", networkMode: "system_proxy", locale: "system" },
    probe_mihomo: { found: true, version: "1.19.0" },
    runtime_status: { phase: "stopped", pid: null },
    system_proxy_status: { active: false },
    list_profiles: [
      { id: "p2", displayName: "本地", source: { type: "inline", label: "x" } },
      { id: "p1", displayName: HOSTILE, source: { type: "remote_subscription", url: "u", user_agent: "a" } },
    ],
    list_subscriptions: [{ profile: { id: "p1", displayName: HOSTILE, source: { type: "remote_subscription" } }, status: null }],
    get_active_profile: { profile: { id: "p1", activeRevisionId: "r1", displayName: HOSTILE } },
    get_openai_policy_task: null,
    global_traffic_snapshot: null,
    get_manual_outbound: { mode: "manual", revision: "m1" },
    tun_helper_status: { supported: true, state: "ready", message: "m" },
    set_app_theme: ({ theme }) => ({ theme }),
    ...overrides,
  };
}

// The commands the native dispatcher answers: the rows of its table. Any other name is answered
// "Command … not found" there, as the fake bridge does.
const NATIVE_COMMANDS = new Set(
  [...readFileSync(join(dirname(fileURLToPath(import.meta.url)), "../../../src/app/command_table.cpp"), "utf8")
    .matchAll(/\{"([a-z_]+)", (?:Sync|Task)Command\{/g)].map((match) => match[1]),
);

// `nativeSide` as the native side stands: what its table lacks is not answered.
const nativeSideAsBuilt = (overrides) =>
  Object.fromEntries(Object.entries(nativeSide(overrides)).filter(([name]) => NATIVE_COMMANDS.has(name)));

let fake;
let modules;

async function start(handlers = nativeSide()) {
  vi.resetModules();
  document.head.innerHTML = HEAD;
  document.body.innerHTML = BODY;
  document.documentElement.removeAttribute("data-theme");
  fake = new FakeBridge(handlers);
  const page = await import("../../src/page.js");
  modules = {
    page,
    state: await import("../../src/frame/state.js"),
    shell: await import("../../src/frame/shell.js"),
    refresh: await import("../../src/frame/refresh.js"),
    gate: await import("../../src/frame/gate.js"),
    theme: await import("../../src/frame/theme.js"),
    views: await import("../../src/frame/views.js"),
  };
  page.startPage({ bridge: fake });
  await vi.advanceTimersByTimeAsync(0);
}

const $ = (selector) => document.querySelector(selector);

beforeEach(() => vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date", "requestAnimationFrame", "cancelAnimationFrame"] }));
afterEach(() => {
  vi.clearAllTimers();
  vi.useRealTimers();
});

describe("the start", () => {
  test("a missing #app stops the script with its error and shows nothing", async () => {
    vi.resetModules();
    document.body.innerHTML = "";
    const { startPage } = await import("../../src/page.js");
    expect(() => startPage({ bridge: new FakeBridge() })).toThrow("#app not found");
    expect(document.body.innerHTML).toBe("");
  });

  test("the document holds the language form and an empty app", () => {
    const body = new DOMParser().parseFromString(INERT, "text/html").body;
    expect([...body.children].map((e) => e.id)).toEqual(["language-setup", "app"]);
    expect(body.querySelector("#app").childNodes).toHaveLength(0);
    expect(body.querySelector("#language-setup").hidden).toBe(true);
  });

  test("writes the shell: the navigation without programs, twelve sections, the overview current", async () => {
    await start();
    const items = [...document.querySelectorAll(".nav-list .nav-item")];
    expect(items.map((b) => b.dataset.view)).toEqual(["overview", "profiles", "subscriptions", "proxies", "manual", "routing", "rules", "connections", "logs", "diagnostics", "settings"]);
    expect(items.map((b) => b.textContent)).toEqual(["概览", "配置", "订阅", "AI 代理", "自选节点", "路由", "规则", "连接", "日志", "诊断", "设置"]);
    expect(items.map((b) => b.title)).toEqual(items.map((b) => b.textContent));
    expect(items[0].classList.contains("is-active")).toBe(true);
    expect(items[0].getAttribute("aria-current")).toBe("page");
    const sections = [...document.querySelectorAll("#page-scroll > section.view-stack")];
    expect(sections.map((s) => s.id)).toEqual(["overview-view", "subscriptions-view", "profiles-view", "proxies-view", "manual-view", "routing-view", "programs-view", "rules-view", "connections-view", "logs-view", "diagnostics-view", "settings-view"]);
    expect(sections.filter((s) => !s.classList.contains("is-hidden")).map((s) => s.id)).toEqual(["overview-view"]);
    expect($("#programs-view").textContent).toBe("程序代理暂时停用；已保存的条目保持不变。");
    expect(document.documentElement.dataset.view).toBe("overview");
    expect($("#global-start").disabled).toBe(true);
    expect($("#global-stop").disabled).toBe(true);
    expect($("#global-domain-route").disabled).toBe(true);
  });

  test("no header button calls a command the native side does not have", async () => {
    await start();
    // They drive the proxy control, which is not there yet.
    for (const id of ["global-system-proxy", "global-tun", "global-refresh", "global-start", "global-stop"]) {
      expect($(`#${id}`).disabled).toBe(true);
    }
  });

  test("reveals the application once the language is settled and fills the shell from the full refresh", async () => {
    await start();
    expect($("#app").hidden).toBe(false);
    expect($("#language-setup").hidden).toBe(true);
    expect($("#settings-language").disabled).toBe(false);
    expect($("#sidebar-version").textContent).toBe("v0.7.54");
    expect($("#platform-chip").textContent).toBe("windows · x86_64");
    expect($("#application-mode-state").textContent).toBe("系统代理");
    expect(document.documentElement.dataset.runtimeRunning).toBe("false");
    expect(modules.state.pageState.profiles.map((p) => p.id)).toEqual(["p1", "p2"]);
  });

  test("a hostile profile name is shown as text", async () => {
    await start();
    const state = $("#application-profile-state");
    expect(state.textContent).toBe(HOSTILE);
    expect(state.querySelector("img")).toBeNull();
    expect(document.querySelector("img[src=x]")).toBeNull();
  });

  test("a failed language read shows the application in the default language", async () => {
    await start(nativeSide({ app_locale: () => Promise.reject({ code: "IO_ERROR", message: "m" }) }));
    expect($("#app").hidden).toBe(false);
    expect(document.documentElement.lang).toBe("zh-Hans");
  });

  test("a failed full refresh shows one error toast and keeps the first texts", async () => {
    await start(nativeSide({ list_profiles: undefined }));
    expect($("#toast").textContent).toBe("Command list_profiles not found");
    expect($("#toast").dataset.kind).toBe("error");
    expect($("#application-runtime-state").textContent).toBe("正在读取");
    expect($("#platform-chip").textContent).toBe("检测平台中");
    expect(modules.state.pageState.appInfo).toBeNull();
  });
});

describe("the first-run language choice", () => {
  const pending = { preference: "system", language: "ja", formatLocale: "ja-JP", selectionPending: true };

  test("keeps the application hidden, offers the answer's language, and saves the choice", async () => {
    await start(nativeSide({ app_locale: pending }));
    expect($("#app").hidden).toBe(true);
    expect($("#language-setup").hidden).toBe(false);
    const select = $("#language-setup-select");
    expect(select.value).toBe("ja");
    expect(select.options[select.options.length - 1].value).toBe("system");
    expect(document.activeElement).toBe(select);
    expect($("#sidebar-version").textContent).toBe("v0.7.54");
    select.value = "en";
    $("#language-setup-form").dispatchEvent(new Event("submit", { cancelable: true }));
    await vi.advanceTimersByTimeAsync(0);
    expect(fake.callsOf("set_app_locale").map((c) => c.args)).toEqual([{ preference: "en" }]);
    expect($("#app").hidden).toBe(false);
    expect($("#language-setup").hidden).toBe(true);
    expect(document.documentElement.lang).toBe("en");
    expect(modules.state.pageState.settings.locale).toBe("en");
  });

  test("a failed save keeps the form with its error line; a second submission reveals", async () => {
    let attempt = 0;
    await start(nativeSide({
      app_locale: pending,
      set_app_locale: ({ preference }) => (attempt++ === 0 ? Promise.reject("无效的界面语言") : { ...LOCALE, preference }),
    }));
    const submit = () => $("#language-setup-form").dispatchEvent(new Event("submit", { cancelable: true }));
    submit();
    await vi.advanceTimersByTimeAsync(0);
    expect($("#language-setup-error").hidden).toBe(false);
    // In the language just applied (Japanese), from its catalog.
    expect($("#language-setup-error").textContent).toBe("言語を保存できませんでした。もう一度お試しください。");
    expect($("#app").hidden).toBe(true);
    expect($("#language-setup-continue").disabled).toBe(false);
    submit();
    await vi.advanceTimersByTimeAsync(0);
    expect($("#app").hidden).toBe(false);
  });
});

describe("the settings language list", () => {
  test("a failed change returns to the previous preference with the error text", async () => {
    await start(nativeSide({ set_app_locale: () => Promise.reject("x") }));
    const select = $("#settings-language");
    expect(select.value).toBe("system");
    select.value = "ar";
    select.dispatchEvent(new Event("change"));
    expect(select.disabled).toBe(true);
    expect(select.getAttribute("aria-busy")).toBe("true");
    await vi.advanceTimersByTimeAsync(0);
    expect(select.value).toBe("system");
    expect($("#language-status").textContent).toBe("未能保存语言，请重试。");
    expect(select.disabled).toBe(false);
    expect(select.hasAttribute("aria-busy")).toBe(false);
  });

  test("choosing Arabic turns the document right-to-left once the save returned", async () => {
    await start();
    const select = $("#settings-language");
    select.value = "ar";
    select.dispatchEvent(new Event("change"));
    expect(document.documentElement.dir).not.toBe("rtl");
    await vi.advanceTimersByTimeAsync(0);
    expect(document.documentElement.dir).toBe("rtl");
    expect(document.documentElement.lang).toBe("ar");
  });
});

describe("navigation", () => {
  test("shows another view and its label; programs shows the overview; the current view does nothing", async () => {
    await start();
    const { navigateTo } = modules.shell;
    const { counters, pageState } = modules.state;
    const epoch = counters.viewEpoch;
    navigateTo("programs");
    navigateTo("overview");
    expect(counters.viewEpoch).toBe(epoch);
    navigateTo("logs");
    expect(pageState.view).toBe("logs");
    expect(document.documentElement.dataset.view).toBe("logs");
    expect($("#page-title").textContent).toBe("日志");
    expect($(".nav-item.is-active").dataset.view).toBe("logs");
    expect(document.querySelectorAll('[aria-current="page"]')).toHaveLength(1);
    expect([...document.querySelectorAll("section.view-stack:not(.is-hidden)")].map((s) => s.id)).toEqual(["logs-view"]);
    expect(counters.viewEpoch).toBe(epoch + 1);
  });

  test("a click on a navigation item navigates, and each view's reads start when it is entered", async () => {
    await start();
    const seen = [];
    modules.views.registerView("rules", { enter: () => seen.push("enter rules") });
    modules.views.registerView("overview", { leave: () => seen.push("leave overview") });
    modules.views.dialogClosers.push(() => seen.push("dialogs closed"));
    $('.nav-item[data-view="rules"]').click();
    expect(modules.state.pageState.view).toBe("rules");
    expect(seen).toEqual(["leave overview", "dialogs closed", "enter rules"]);
  });

  test("keeps each view's scroll offset; a view seen for the first time starts at the top", async () => {
    await start();
    const scroll = $("#page-scroll");
    const { navigateTo } = modules.shell;
    navigateTo("subscriptions");
    scroll.scrollTop = 300;
    navigateTo("logs");
    await vi.advanceTimersByTimeAsync(20);
    expect(scroll.scrollTop).toBe(0);
    navigateTo("subscriptions");
    await vi.advanceTimersByTimeAsync(20);
    expect(scroll.scrollTop).toBe(300);
  });

  test("the navigate-view event moves to the overview or the routing view only", async () => {
    await start();
    fake.emit("navigate-view", "settings");
    expect(modules.state.pageState.view).toBe("overview");
    fake.emit("navigate-view", "routing");
    expect(modules.state.pageState.view).toBe("routing");
    fake.emit("navigate-view", "overview");
    expect(modules.state.pageState.view).toBe("overview");
  });
});

describe("the full refresh", () => {
  test("two requests within one tick share one set of reads", async () => {
    await start();
    const before = fake.callsOf("app_info").length;
    const { refreshBase } = modules.refresh;
    const [a, b] = [refreshBase(), refreshBase()];
    await vi.advanceTimersByTimeAsync(0);
    expect(await a).toBe(true);
    expect(await b).toBe(true);
    expect(fake.callsOf("app_info").length).toBe(before + 1);
  });

  test("reads that return after a proxy request started write nothing", async () => {
    await start(nativeSide({ get_settings: "hold" }));
    fake.held.shift().resolve({ theme: "dark", networkMode: "tun" });
    await vi.advanceTimersByTimeAsync(0);
    const { refreshBase } = modules.refresh;
    const { busy, counters, pageState } = modules.state;
    const refreshing = refreshBase();
    await vi.advanceTimersByTimeAsync(0);
    busy.proxyActionBusy = true;
    counters.controlRevision += 1;
    fake.held.shift().resolve({ theme: "dark", networkMode: "system_proxy" });
    expect(await refreshing).toBe(false);
    expect(pageState.settings.networkMode).toBe("tun");
  });

  test("a theme picked while the settings were read is not undone", async () => {
    await start(nativeSide({ get_settings: "hold", set_app_theme: "hold" }));
    const { themeController } = modules.theme;
    themeController.select("light");
    fake.held.find((h) => h.name === "set_app_theme").resolve({ theme: "light" });
    await vi.advanceTimersByTimeAsync(0);
    fake.held.find((h) => h.name === "get_settings").resolve({ theme: "purple", networkMode: "tun" });
    await vi.advanceTimersByTimeAsync(0);
    expect(document.documentElement.dataset.theme).toBe("light");
    expect(modules.state.pageState.settings.theme).toBe("light");
  });

  test("adopts the saved theme", async () => {
    await start();
    expect(document.documentElement.dataset.theme).toBe("purple");
    expect(document.documentElement.dataset.themePreference).toBe("purple");
    expect($('meta[name="theme-color"]').content).toBe("#191222");
  });

  // The runtime is read by each full refresh and, while the core runs, every 3 seconds.
  test.each([
    ["stopped", { phase: "stopped", pid: null }, 2],
    ["running", { phase: "running", pid: 7 }, 5],
  ])("with the core %s, the first load and the timers ask only what the native side answers", async (_, runtime, runtimeReads) => {
    const active = { profile: { id: "p2", activeRevisionId: "r2", displayName: "本地" } };
    await start(nativeSideAsBuilt({ runtime_status: runtime, get_active_profile: active }));
    expect($("#toast").textContent).toBe("");
    expect($("#application-profile-state").textContent).toBe("本地");
    expect($("#platform-chip").textContent).toBe("windows · x86_64");
    expect(modules.state.pageState.openAiTask).toBeNull();
    // The runtime refreshes and the proxies tick, then a second full refresh.
    await vi.advanceTimersByTimeAsync(10_000);
    expect(await modules.refresh.refreshBase()).toBe(true);
    expect(fake.callsOf("runtime_status")).toHaveLength(runtimeReads);
    expect(fake.calls.map((call) => call.name).filter((name) => !NATIVE_COMMANDS.has(name))).toEqual([]);
    expect($("#toast").textContent).toBe("");
  });

  test("the TUN helper status is read after the first load and kept only while the control revision holds", async () => {
    await start(nativeSideAsBuilt());
    expect(fake.callsOf("tun_helper_status")).toHaveLength(1);
    expect(modules.state.pageState.tunHelper).toEqual({ supported: true, state: "ready", message: "m" });

    fake.handlers.tun_helper_status = "hold";
    expect(await modules.refresh.refreshBase()).toBe(true);
    const held = fake.held.filter((call) => call.name === "tun_helper_status");
    expect(held).toHaveLength(1);
    modules.state.counters.controlRevision += 1;
    held[0].resolve({ supported: true, state: "requires_approval", message: "n" });
    await vi.advanceTimersByTimeAsync(0);
    expect(modules.state.pageState.tunHelper.state).toBe("ready");
  });

  test("a usage event for a profile not in the list changes nothing", async () => {
    await start();
    const before = JSON.stringify(modules.state.pageState.subscriptions);
    fake.emit("subscription-usage-updated", { profileId: "nope", status: { used: 1 } });
    expect(JSON.stringify(modules.state.pageState.subscriptions)).toBe(before);
    fake.emit("subscription-usage-updated", { profileId: "p1", status: { used: 1 } });
    expect(modules.state.pageState.subscriptions[0].status).toEqual({ used: 1 });
  });
});

describe("events, timers and the lifecycle", () => {
  test("the lifecycle is read after its listener is in place and follows its event", async () => {
    await start(nativeSide({ app_lifecycle_status: { generation: 8, phase: "open" } }));
    const { lifecycleGate } = modules.gate;
    expect(fake.callsOf("app_lifecycle_status")).toHaveLength(1);
    expect(lifecycleGate.generation).toBe(8);
    fake.emit("app-lifecycle", { generation: 16, phase: "updating" });
    expect(lifecycleGate.snapshot.phase).toBe("updating");
  });

  test("the listeners are registered in their order before the update and lifecycle listeners", async () => {
    const order = [];
    const handlers = nativeSide();
    await start(handlers);
    // Registration happened in start(); the fake keeps them in insertion order.
    order.push(...fake.listeners.keys());
    expect(order).toEqual([
      "subscription-usage-updated", "global-traffic", "session-resume-status", "network-safety-report",
      "connection-feedback", "proxy-control-state", "proxy-stop-finished", "tun-helper-changed", "navigate-view",
      "app-update-changed", "app-lifecycle",
    ]);
  });

  test("the full refresh holds the policy task and the 1-second poll stores each answer while it runs", async () => {
    const task = (_, n) => ({ running: n < 3, phase: n < 3 ? "checking" : "completed", completed: n });
    await start(nativeSide({ get_openai_policy_task: task }));
    const polls = () => fake.callsOf("get_openai_policy_task").length;
    expect(polls()).toBe(1);
    expect(modules.state.pageState.openAiTask).toEqual({ running: true, phase: "checking", completed: 1 });
    await vi.advanceTimersByTimeAsync(1_000);
    expect(polls()).toBe(2);
    expect(modules.state.pageState.openAiTask.completed).toBe(2);
    await vi.advanceTimersByTimeAsync(1_000);
    expect(polls()).toBe(3);
    expect(modules.state.pageState.openAiTask).toEqual({ running: false, phase: "completed", completed: 3 });
    await vi.advanceTimersByTimeAsync(5_000);
    expect(polls()).toBe(3);
  });

  test("a failed poll keeps the snapshot and the next second asks again", async () => {
    await start(nativeSide({ get_openai_policy_task: { running: true, phase: "checking" } }));
    fake.handlers.get_openai_policy_task = () => Promise.reject({ code: "CORE_ERROR", message: "x" });
    await vi.advanceTimersByTimeAsync(1_000);
    expect(modules.state.pageState.openAiTask).toEqual({ running: true, phase: "checking" });
    fake.handlers.get_openai_policy_task = { running: false, phase: "failed" };
    await vi.advanceTimersByTimeAsync(1_000);
    expect(modules.state.pageState.openAiTask).toEqual({ running: false, phase: "failed" });
    expect(fake.callsOf("get_openai_policy_task")).toHaveLength(3);
  });

  test("while updating, the 3-second timer does nothing", async () => {
    await start(nativeSide({ runtime_status: { phase: "running", pid: 7 } }));
    const before = fake.callsOf("runtime_status").length;
    await vi.advanceTimersByTimeAsync(3_000);
    expect(fake.callsOf("runtime_status").length).toBe(before + 1);
    fake.emit("app-lifecycle", { generation: 8, phase: "updating" });
    await vi.advanceTimersByTimeAsync(9_000);
    expect(fake.callsOf("runtime_status").length).toBe(before + 1);
  });

  test("the 3-second timer skips its work while the document is hidden", async () => {
    await start(nativeSide({ runtime_status: { phase: "running", pid: 7 } }));
    const before = fake.callsOf("runtime_status").length;
    const visibility = vi.spyOn(document, "visibilityState", "get").mockReturnValue("hidden");
    await vi.advanceTimersByTimeAsync(6_000);
    expect(fake.callsOf("runtime_status").length).toBe(before);
    visibility.mockReturnValue("visible");
    document.dispatchEvent(new Event("visibilitychange"));
    await vi.advanceTimersByTimeAsync(0);
    expect(fake.callsOf("list_profiles")).toHaveLength(2);
    visibility.mockRestore();
  });

  test("a runtime read failure becomes the read issue; forced it is passed on", async () => {
    await start();
    fake.handlers.runtime_status = () => Promise.reject({ code: "CORE_ERROR", message: "down" });
    const { refreshRuntime, runtimeReadIssue } = modules.refresh;
    await expect(refreshRuntime()).resolves.toBe(false);
    expect(runtimeReadIssue.text).toBe("CORE_ERROR: down");
    await expect(refreshRuntime(true)).rejects.toEqual({ code: "CORE_ERROR", message: "down" });
  });
});

describe("refreshViewButton", () => {
  test("shows the busy label while its work runs, then the label it had", async () => {
    await start();
    const { refreshViewButton } = modules.refresh;
    $("#profiles-view").innerHTML = '<button id="profiles-refresh"><!--i18n:-->刷新</button>';
    let release;
    const work = refreshViewButton("base-button", "#profiles-refresh", () => new Promise((resolve) => (release = resolve)));
    await vi.advanceTimersByTimeAsync(0);
    const button = $("#profiles-refresh");
    expect(button.textContent).toBe("正在刷新…");
    expect(button.disabled).toBe(true);
    expect(button.getAttribute("aria-busy")).toBe("true");
    release();
    await work;
    expect(button.textContent).toBe("刷新");
    expect(button.disabled).toBe(false);
    expect(button.hasAttribute("aria-busy")).toBe(false);
  });

  test("a failure is shown only while the view is still current", async () => {
    await start();
    const { refreshViewButton } = modules.refresh;
    await refreshViewButton("rules", null, () => Promise.reject("失败一"));
    expect($("#toast").textContent).toBe("失败一");
    const moved = refreshViewButton("rules", null, () => Promise.reject("失败二"));
    modules.shell.navigateTo("logs");
    await moved;
    expect($("#toast").textContent).toBe("失败一");
  });
});
