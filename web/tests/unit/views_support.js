// Starts the page with its working views against a fake bridge, as main.js does.

import { afterEach, beforeEach, vi } from "vitest";
import { FakeBridge } from "./fake_bridge.js";

import INDEX from "../../index.html?raw";
const BODY = INDEX.slice(INDEX.indexOf("<body>") + 6, INDEX.indexOf("</body>"));
const INERT = INDEX.replace(/<script[^>]*><\/script>|<link[^>]*>/g, "");
const HEAD = INERT.slice(INERT.indexOf("<head>") + 6, INERT.indexOf("</head>"));

export const HOSTILE = "<img src=x onerror=alert(1)>";

export const SETTINGS = {
  theme: "dark", launchAtLogin: true, silentStartup: true, restoreLastSession: true, showGlobalTraffic: true,
  networkMode: "manual", mixedPort: 7899, controllerPort: 9099, updateChannel: "stable", autoCheckUpdates: true,
  updateSource: "hk", autoDownloadUpdates: false, diagnosticsRetentionDays: 7, appLogRetentionDays: 3, locale: "system",
  manualOutbound: null,
};

export function nativeSide(overrides = {}) {
  return {
    app_locale: { preference: "system", language: "zh-Hans", formatLocale: "zh-CN", selectionPending: false },
    app_lifecycle_status: { generation: 0, phase: "open" },
    app_info: { version: "0.7.54", targetOs: "windows", targetArch: "x86_64" },
    get_settings: SETTINGS,
    probe_mihomo: { available: true, version: "1.19.0" },
    runtime_status: { phase: "stopped", pid: null, message: "" },
    system_proxy_status: { active: false },
    list_profiles: [],
    list_subscriptions: [],
    get_active_profile: { profile: { id: "p1", activeRevisionId: "r1", displayName: "Home" }, routingMode: "rule" },
    global_traffic_snapshot: null,
    get_openai_policy_task: null,
    get_manual_outbound: { mode: "manual", revision: "m1" },
    tun_helper_status: { supported: true, state: "ready", message: "m" },
    proxy_control_status: "hold",
    connection_feedback: { revision: 0, operation: 0, phase: "idle", mode: "manual", health: "unchecked", checks: [] },
    get_session_resume_status: { phase: "idle", unexpectedExit: false, message: "" },
    get_startup_status: null,
    set_app_theme: ({ theme }) => ({ ...SETTINGS, theme }),
    ...overrides,
  };
}

export async function startWithViews(handlers = nativeSide()) {
  vi.resetModules();
  document.head.innerHTML = HEAD;
  document.body.innerHTML = BODY;
  const fake = new FakeBridge(handlers);
  await import("../../src/views/index.js");
  const page = await import("../../src/page.js");
  page.startPage({ bridge: fake });
  await vi.advanceTimersByTimeAsync(0);
  return {
    fake,
    state: await import("../../src/frame/state.js"),
    shell: await import("../../src/frame/shell.js"),
    refresh: await import("../../src/frame/refresh.js"),
    control: await import("../../src/views/proxy_control.js"),
    feedback: await import("../../src/views/feedback_panel.js"),
    logs: await import("../../src/views/logs.js"),
    settings: await import("../../src/views/settings.js"),
    update: await import("../../src/views/update.js"),
  };
}

export const FAKE_TIMERS = {
  toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date", "requestAnimationFrame", "cancelAnimationFrame", "performance"],
};

export const $ = (selector) => document.querySelector(selector);

// A text as it reads, without the marks that isolate the values of a message.
export const withoutIsolates = (text) => text.replace(/[\u2068\u2069]/g, "");

// Fake timers for every test of the file, and a view opened as the navigation opens it.
export function fakeTimersForEachTest() {
  beforeEach(() => vi.useFakeTimers(FAKE_TIMERS));
  afterEach(() => {
    vi.clearAllTimers();
    vi.useRealTimers();
  });
}

export async function openView(views, id) {
  views.shell.navigateTo(id);
  await vi.advanceTimersByTimeAsync(0);
}

export const localeStatus = (language) => ({ preference: language, language, formatLocale: language, selectionPending: false });

// Draws with `draw(locale)` in one language, switches to another and returns what `read()` sees
// then; the page is left in Simplified Chinese.
export async function readAfterSwitch(first, then, draw, read) {
  await draw(localeStatus(first));
  const { applyLocaleStatus } = await import("../../src/i18n/locale_setup.js");
  applyLocaleStatus(localeStatus(then));
  await vi.advanceTimersByTimeAsync(0);
  const shown = read();
  applyLocaleStatus(localeStatus("zh-Hans"));
  return shown;
}
