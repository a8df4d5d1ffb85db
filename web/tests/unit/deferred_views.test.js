// The views the first view does not draw are set up when first needed: once, with what happened
// before shown, and with the first view and its reveal as they were.

import { describe, expect, test, vi } from "vitest";
import { $, SETTINGS, fakeTimersForEachTest, localeStatus, nativeSide, openView, startWithViews } from "./views_support.js";

fakeTimersForEachTest();

const DEFERRED = ["subscriptions", "profiles", "proxies", "manual", "rules", "connections", "logs", "diagnostics"];
const drawn = (view) => $(`#${view}-view`).children.length > 0;

const SUBSCRIPTION = {
  profile: { id: "s1", displayName: "Sub", activeRevisionId: "r1", source: { type: "remote_subscription" } },
  summary: { nodeCount: 1, proxyProviderCount: 0 },
};

describe("a view the first view does not draw", () => {
  test("stays empty through the start, its refreshes and its events, while the first view is drawn", async () => {
    const views = await startWithViews(nativeSide({ list_subscriptions: [SUBSCRIPTION] }));
    await views.refresh.refreshRuntime(true);
    views.fake.emit("network-safety-report", { checks: [] });
    views.fake.emit("subscription-usage-updated", { profileId: "s1", status: { state: "ok" } });
    await vi.advanceTimersByTimeAsync(3_000);
    expect(DEFERRED.filter(drawn)).toEqual([]);
    expect($("#settings-form")).toBeNull();
    expect($("#add-subscription-modal").children.length).toBe(0);
    expect($("#subscription-edit-modal")).toBeNull();
    expect(drawn("overview")).toBe(true);
    expect($("#app-update-notice-version")).not.toBeNull();
  });

  test("is set up the first time it is entered, and only then", async () => {
    const views = await startWithViews(nativeSide({ application_logs: { entries: [], retentionHours: 72, maxBytes: 1024 } }));
    await openView(views, "logs");
    await openView(views, "overview");
    await openView(views, "logs");
    expect(document.querySelectorAll("#log-list")).toHaveLength(1);
    const reads = views.fake.callsOf("application_logs").length;
    $("#logs-refresh").click();
    await vi.advanceTimersByTimeAsync(0);
    expect(views.fake.callsOf("application_logs")).toHaveLength(reads + 1);
  });

  test("first entered after a change of language, is drawn in that language", async () => {
    const views = await startWithViews(nativeSide());
    const { applyLocaleStatus } = await import("../../src/i18n/locale_setup.js");
    applyLocaleStatus(localeStatus("de"));
    await vi.advanceTimersByTimeAsync(0);
    await openView(views, "diagnostics");
    expect($("#diagnostics-view").textContent).not.toMatch(/\p{Script=Han}/u);
    expect($("#diagnostics-heading").textContent).not.toBe("分层诊断");
  });

  test("the reveal enables the language choice before the settings view is set up; the view keeps its order", async () => {
    const views = await startWithViews(nativeSide());
    expect($("#app").hidden).toBe(false);
    expect($("#settings-language").disabled).toBe(false);
    expect($("#settings-form")).toBeNull();
    await openView(views, "settings");
    const panels = [...$("#settings-view").children].map((panel) => panel.querySelector("[id]")?.id ?? panel.id);
    expect(panels.indexOf("language-heading")).toBe(0);
    const form = [...$("#settings-view").children].findIndex((panel) => panel.querySelector("#settings-form"));
    expect($("#settings-view").children[form + 1].id).toBe("app-update-panel");
    expect($("#settings-app-version").textContent).toBe("0.7.54");
  });
});

describe("what happened before a view was first entered", () => {
  test("a subscription refresh started elsewhere shows its outcome in the list", async () => {
    const finished = { id: "", profileId: "s1", phase: "completed", message: "订阅已更新", path: "direct", elapsedMs: 2_000, sequence: 3 };
    const views = await startWithViews(nativeSide({
      list_subscriptions: [SUBSCRIPTION],
      refresh_profile: { updated: true },
      subscription_task_status: ({ taskId }) => ({ ...finished, id: taskId }),
    }));
    const { refreshSubscription } = await import("../../src/views/subscription_tasks.js");
    await refreshSubscription("s1");
    expect(drawn("subscriptions")).toBe(false);
    await openView(views, "subscriptions");
    expect($("#subscription-task-list").textContent).toContain("订阅已更新 · 直连 · 2 秒");
  });

  test("settings changed on the native side (as the tray changes them) are in the form", async () => {
    const views = await startWithViews(nativeSide());
    views.fake.handlers.get_settings = { ...SETTINGS, mixedPort: 7911, networkMode: "system_proxy" };
    await views.refresh.refreshBase();
    await openView(views, "settings");
    expect($("#settings-mixed-port").value).toBe("7911");
    expect(document.querySelector('input[name="settings-network-mode"]:checked').value).toBe("system_proxy");
  });

  test("a log line written before shows when the logs are entered", async () => {
    const entry = { timestamp: "2026-06-01T00:00:00Z", level: "info", source: "应用", message: "核心已启动" };
    const views = await startWithViews(nativeSide({ application_logs: { entries: [entry], retentionHours: 72, maxBytes: 1024 } }));
    await openView(views, "logs");
    expect($("#log-list").textContent).toContain("核心已启动");
  });

  test("the AI view and the node list follow the outbound mode read at start", async () => {
    const views = await startWithViews(nativeSide());
    await openView(views, "proxies");
    expect($("#proxy-mode-notice").classList.contains("is-hidden")).toBe(false);
    await openView(views, "manual");
    expect($("#manual-profile").options.length).toBeGreaterThan(0);
  });
});
