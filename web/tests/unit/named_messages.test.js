// The named messages the update panel, its notice and the settings form show, and the startup
// texts that follow the session-resume record.
import { describe, expect, test, vi } from "vitest";
import { $, fakeTimersForEachTest, localeStatus, nativeSide, openView, startWithViews } from "./views_support.js";

fakeTimersForEachTest();

const UPDATE = { phase: "idle", info: null, downloadedBytes: 0, totalBytes: 0, error: null };
const strip = (text) => text.replace(/[\u2068\u2069]/g, "");

describe("the settings view's named messages", () => {
  test.each([
    ["zh-Hans", { mixed: "混合端口", controller: "控制端口", dismiss: "关闭更新提醒", results: "更新路径检查结果", restart: "安装和重启会短暂中断代理连接。" }],
    ["en", { mixed: "Mixed port", controller: "Controller port", dismiss: "Dismiss update notice", results: "Update path check results", restart: "Installing and restarting briefly interrupts proxy connections." }],
  ])("in %s", async (language, shown) => {
    await startWithViews(nativeSide({ app_locale: localeStatus(language), app_update_status: UPDATE }));
    const shell = await import("../../src/frame/shell.js");
    await openView({ shell }, "settings");
    expect(strip($('label[for="settings-mixed-port"]').textContent)).toBe(shown.mixed);
    expect(strip($('label[for="settings-controller-port"]').textContent)).toBe(shown.controller);
    expect($("#app-update-notice-dismiss").getAttribute("aria-label")).toBe(shown.dismiss);
    expect($("#app-update-channels").getAttribute("aria-label")).toBe(shown.results);
    expect($("#app-update-attempts").getAttribute("aria-describedby")).toBe("app-update-path-help");
    expect($("#app-update-path-help").textContent.length).toBeGreaterThan(10);
    expect(strip($("#app-update-restart-hint").textContent)).toBe(shown.restart);
  });

  test("the session-resume line is emptied when the record's message is", async () => {
    const views = await startWithViews(nativeSide({ app_update_status: UPDATE, get_session_resume_status: { phase: "idle", unexpectedExit: false, message: "已恢复上次运行状态。" } }));
    await openView(views, "settings");
    expect($("#session-resume-status").textContent).toBe("已恢复上次运行状态。");
    views.fake.handlers.get_session_resume_status = { phase: "idle", unexpectedExit: false, message: "" };
    views.fake.emit("session-resume-status", { phase: "idle", unexpectedExit: false, message: "" });
    await vi.advanceTimersByTimeAsync(0);
    expect($("#session-resume-status").textContent).toBe("");
  });
});
