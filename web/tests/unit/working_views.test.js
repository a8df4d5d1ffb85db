import { describe, expect, test, vi } from "vitest";
import { $, HOSTILE, SETTINGS, fakeTimersForEachTest, localeStatus, nativeSide, openView, readAfterSwitch, startWithViews, withoutIsolates } from "./views_support.js";

fakeTimersForEachTest();

const entry = (index, level = "info") => ({ timestamp: 1_700_000_000_000 + index, level, source: "app", message: `事件 ${index}` });

describe("the logs", () => {
  test("450 matching rows show in pages of 200 and the 3-second refresh keeps what is shown", async () => {
    const entries = Array.from({ length: 450 }, (_, index) => entry(index));
    const views = await startWithViews(nativeSide({
      application_logs: { entries, retentionHours: 72, maxBytes: 262144, storageError: null },
    }));
    await openView(views, "logs");
    const rows = () => document.querySelectorAll("#log-list .log-row").length;
    expect(rows()).toBe(200);
    expect($("#logs-status").textContent).toBe("共 450 条 · 已显示 200 条 · 最新在前");
    expect($("#logs-help").textContent).toContain("最多保留 3 天 · 紧凑存储上限 256 KiB");
    $("#logs-more").click();
    expect(rows()).toBe(400);
    $("#logs-more").click();
    expect(rows()).toBe(450);
    expect($("#logs-more").classList.contains("is-hidden")).toBe(true);
    const reads = views.fake.callsOf("application_logs").length;
    await vi.advanceTimersByTimeAsync(3_000);
    expect(views.fake.callsOf("application_logs").length).toBeGreaterThan(reads);
    expect(rows()).toBe(450);
    // A filter change starts again at one page.
    $("#logs-search").value = "事件";
    $("#logs-search").dispatchEvent(new Event("input"));
    expect(rows()).toBe(200);
  });

  test("the core log: newest first, limit 500, warning read as 警告, merge notes, and a markup line as text", async () => {
    const views = await startWithViews(nativeSide({
      application_logs: { entries: [], retentionHours: 72, maxBytes: 1024, storageError: null },
      runtime_logs: [
        { timestamp: 1, level: "warning", source: "mihomo", message: HOSTILE, count: 3 },
        { timestamp: 2, level: "debug", source: "mihomo", message: "newest", count: 1 },
      ],
    }));
    await openView(views, "logs");
    expect($("#log-list").textContent).toBe("暂无日志");
    $("#logs-source").value = "core";
    $("#logs-source").dispatchEvent(new Event("change"));
    await vi.advanceTimersByTimeAsync(0);
    expect(views.fake.callsOf("runtime_logs").at(-1).args).toEqual({ limit: 500 });
    const rows = [...document.querySelectorAll("#log-list .log-row")];
    expect(rows.map((row) => row.querySelector(".log-message").textContent)).toEqual(["newest", `${HOSTILE}（合并 3 次）`]);
    expect(rows[1].classList.contains("level-warn")).toBe(true);
    expect(rows[1].querySelector(".log-meta").textContent).toBe("mihomo · 警告");
    expect(rows[0].classList.contains("level-info")).toBe(true);
    expect(document.querySelector("#log-list img")).toBeNull();
    expect($("#logs-help").textContent).toBe("Mihomo 当前会话日志保存在有界内存中；清空不会停止代理，也不会清除应用日志。");
    $("#logs-level").value = "warn";
    $("#logs-level").dispatchEvent(new Event("change"));
    expect(document.querySelectorAll("#log-list .log-row")).toHaveLength(1);
    $("#logs-level").value = "all";
    $("#logs-search").value = "nothing like it";
    $("#logs-search").dispatchEvent(new Event("input"));
    expect($("#log-list").textContent).toBe("没有匹配的日志");
    expect($("#log-list").classList.contains("empty-state")).toBe(true);
  });

  test("in English each entry's source and message are shown translated, the search finds a shown word, and each text is translated once", async () => {
    const entries = [
      { timestamp: 3, level: "info", source: "运行", message: "网络预检" },
      { timestamp: 2, level: "warn", source: "应用", message: "设置" },
      { timestamp: 1, level: "info", source: "mihomo", message: "not a catalog text" },
      { timestamp: 0, level: "warn", source: "网络预检", message: "openai；网络传输失败：SSL connect error；788 ms" },
    ];
    const views = await startWithViews(nativeSide({
      app_locale: localeStatus("en"), application_logs: { entries, retentionHours: 72, maxBytes: 1024, storageError: null },
    }));
    try {
      await openView(views, "logs");
      const shown = () => [...document.querySelectorAll("#log-list .log-row")].map((row) => [row.querySelector(".log-meta").textContent, row.querySelector(".log-message").textContent]);
      // As a source, "运行" is the runtime and "应用" the application, not the words "running" and "apply".
      expect(shown().map(([meta, message]) => [meta, withoutIsolates(message)])).toEqual([
        ["Runtime · Info", "Network preflight"], ["Application · Warning", "Settings"], ["mihomo · Info", "not a catalog text"],
        ["Network preflight · Warning", "openai: Network transfer failed: SSL connect error; 788 ms"],
      ]);
      const search = (text) => {
        $("#logs-search").value = text;
        $("#logs-search").dispatchEvent(new Event("input"));
        return document.querySelectorAll("#log-list .log-row").length;
      };
      // The 3-second refresh paints the rows again and the search filters them without translating a text again.
      const { translation } = await import("../../src/i18n/runtime.js");
      const translate = vi.spyOn(translation, "translateText");
      await vi.advanceTimersByTimeAsync(3_000);
      expect(views.fake.callsOf("application_logs").length).toBeGreaterThan(1);
      expect([search("runtime"), search("SETTINGS"), search("运行"), search("")]).toEqual([1, 1, 1, 4]);
      const texts = new Set(entries.flatMap((entry) => [entry.source, entry.message]));
      expect(translate.mock.calls.filter(([text]) => texts.has(text))).toEqual([]);
    } finally {
      const { applyLocaleStatus } = await import("../../src/i18n/locale_setup.js");
      applyLocaleStatus(localeStatus("zh-Hans"));
    }
  });

  test("a read that finishes after a source change is dropped; a clear asks first and a declined one clears nothing", async () => {
    const views = await startWithViews(nativeSide({ application_logs: "hold", runtime_logs: [], clear_runtime_logs: null }));
    await openView(views, "logs");
    $("#logs-source").value = "core";
    $("#logs-source").dispatchEvent(new Event("change"));
    await vi.advanceTimersByTimeAsync(0);
    views.fake.held[0].resolve({ entries: [entry(1)], retentionHours: 24, maxBytes: 1024, storageError: null });
    await vi.advanceTimersByTimeAsync(0);
    expect(document.querySelectorAll("#log-list .log-row")).toHaveLength(0);

    $("#logs-clear").click();
    await vi.advanceTimersByTimeAsync(0);
    expect($("#confirmation-message").textContent).toBe("仅清空Mihomo日志，无法恢复；不会更改代理、订阅或其他日志。");
    document.querySelector('[data-confirmation-action="cancel"]').click();
    await vi.advanceTimersByTimeAsync(0);
    expect(views.fake.callsOf("clear_runtime_logs")).toHaveLength(0);
    $("#logs-clear").click();
    await vi.advanceTimersByTimeAsync(0);
    document.querySelector('[data-confirmation-action="confirm"]').click();
    await vi.advanceTimersByTimeAsync(0);
    expect(views.fake.callsOf("clear_runtime_logs")).toHaveLength(1);
  });
});

const available = (extra = {}) => ({
  phase: "available", taskId: "t1", downloadedBytes: 0, totalBytes: 0, error: null, noticeVersion: "1.2.3",
  info: { available: true, latestVersion: "1.2.3", currentVersion: "1.0.0", source: "hk", notes: HOSTILE, releaseUrl: "https://x" },
  ...extra,
});

describe("the update flow", () => {
  test("the view by phase", async () => {
    const { updateView } = await import("../../src/views/update.js");
    const info = available().info;
    const CASES = [
      [{ phase: "idle" }, ["待检查", "尚未检查", "按顺序检查已配置的更新来源。"]],
      [{ phase: "available", info }, ["有新版本", "发现新版本 1.2.3", "将从 下载中心 下载并验证更新签名，安装前由你确认。"]],
      [{ phase: "downloading", info, networkPath: "直连" }, ["下载中", "正在从 下载中心 下载并验证更新", "直连。代理保持运行；验证通过后才会显示安装按钮。"]],
      [{ phase: "installing", stage: "replacing", info }, ["安装中", "正在安装更新 · 替换应用", "确认后安全停止旧进程，再替换应用。TUN 等可选服务恢复单独处理。"]],
      [{ phase: "installing", stage: "other", info }, ["安装中", "正在安装更新 · 准备中", "确认后安全停止旧进程，再替换应用。TUN 等可选服务恢复单独处理。"]],
      [{ phase: "failed", stage: "stopping", error: "E" }, ["操作失败", "更新暂未完成", "E 请核对代理与回退状态；恢复资料保留，重新打开应用后再继续。"]],
      [{ phase: "failed" }, ["操作失败", "更新暂未完成", "更新来源暂不可用，请稍后重试。 请稍后重试检查或下载。"]],
    ];
    for (const [status, [badge, label, detail]] of CASES) {
      const view = updateView(status);
      expect([view.badge, view.label, view.detail]).toEqual([badge, label, detail]);
    }
    expect(updateView({ phase: "downloading", totalBytes: 0 }).progress).toBe(0);
    expect(updateView({ phase: "downloading", totalBytes: 10, downloadedBytes: 50 }).progress).toBe(100);
    const reinstall = updateView({ phase: "failed", stage: "preflight", retryInstall: true, error: "E", info });
    expect([reinstall.badge, reinstall.label, reinstall.installLabel]).toEqual(["操作失败", "安装前检查未通过，代理未停止", "重新安装"]);
    expect(reinstall.detail).toBe("E 已验证的安装包仍保留；处理上述问题后可重新安装，无需重复下载。");
    expect([reinstall.canInstall, reinstall.canDownload]).toEqual([true, false]);
  });

  test("an available task downloads once on its own; dismissed 1.2.3 stays hidden; release notes are text", async () => {
    let statusAnswer = available();
    const views = await startWithViews(nativeSide({
      get_settings: { ...SETTINGS, autoDownloadUpdates: true },
      app_update_status: () => statusAnswer,
      download_app_update: "hold",
      dismiss_app_update_notice: null,
    }));
    views.update.installUpdateFlow();
    await views.update.refreshUpdateStatus();
    await vi.advanceTimersByTimeAsync(0);
    expect(views.fake.callsOf("download_app_update")).toEqual([{ name: "download_app_update", args: { versionTag: "1.2.3" } }]);
    await vi.advanceTimersByTimeAsync(900);
    views.fake.held[0].reject({ code: "UPDATE_ERROR", message: "cancelled" });
    statusAnswer = available();
    await vi.advanceTimersByTimeAsync(0);
    await views.update.refreshUpdateStatus();
    await vi.advanceTimersByTimeAsync(0);
    expect(views.fake.callsOf("download_app_update")).toHaveLength(1);

    expect($("#app-update-notice").classList.contains("is-hidden")).toBe(false);
    expect($("#app-update-notice-version").textContent).toBe("1.2.3");
    $("#app-update-notice-dismiss").click();
    expect($("#app-update-notice").classList.contains("is-hidden")).toBe(true);
    expect(views.fake.callsOf("dismiss_app_update_notice").at(-1).args).toEqual({ versionTag: "1.2.3" });
    views.update.applyUpdateStatus(available({ taskId: "t1" }));
    expect($("#app-update-notice").classList.contains("is-hidden")).toBe(true);
    const next = available({ noticeVersion: "1.2.4" });
    next.info = { ...next.info, latestVersion: "1.2.4" };
    views.update.applyUpdateStatus(next);
    expect($("#app-update-notice").classList.contains("is-hidden")).toBe(false);

    // The settings view's update card, first drawn now, shows the status read before.
    await openView(views, "settings");
    expect($("#app-update-notes-text").textContent).toBe(HOSTILE);
    expect(document.querySelector("#app-update-panel img")).toBeNull();
  });

  test("the notice waits while the first-run language form covers the application and shows once it is revealed", async () => {
    const views = await startWithViews(nativeSide());
    views.update.installUpdateFlow();
    $("#app").setAttribute("hidden", "");
    views.update.applyUpdateStatus(available());
    expect($("#app-update-notice").classList.contains("is-hidden")).toBe(true);
    const { revealApplication } = await import("../../src/i18n/locale_setup.js");
    revealApplication();
    expect($("#app-update-notice").classList.contains("is-hidden")).toBe(false);
    expect($("#app-update-notice-version").textContent).toBe("1.2.3");
  });

  test("a failed preflight with the package kept offers a reinstall without a download", async () => {
    const views = await startWithViews(nativeSide());
    views.update.installUpdateFlow();
    views.update.applyUpdateStatus({ ...available(), phase: "failed", stage: "preflight", retryInstall: true, error: "E" });
    await openView(views, "settings");
    expect($("#app-update-install").textContent).toBe("重新安装");
    expect($("#app-update-install").classList.contains("is-hidden")).toBe(false);
    expect($("#app-update-download").classList.contains("is-hidden")).toBe(true);
    expect($("#app-update-state").textContent).toBe("操作失败");
  });

  test("the attempts and the sources read in the language switched to as if drawn in it", async () => {
    const status = available({
      attempts: [{ source: "github_accelerator", number: 2, result: "尚未检查", elapsedMs: 1500 }, { source: "hk", result: "尚未检查" }],
      channels: [{ source: "github", version: null, error: null }, { source: "hk", version: "1.2.3" }],
    });
    const lines = (first, then) => readAfterSwitch(first, then, async (locale) => {
      const views = await startWithViews(nativeSide({ app_locale: locale }));
      views.update.installUpdateFlow();
      await openView(views, "settings");
      views.update.applyUpdateStatus(status);
    }, () => [...document.querySelectorAll("#app-update-attempts li, #app-update-channels li")].map((item) => item.textContent));
    const german = await lines("de", "de");
    expect(german).toHaveLength(4);
    expect(german.join("\n")).not.toMatch(/\p{Script=Han}/u);
    expect(await lines("en", "de")).toEqual(german);
  });

  test("the application itself puts the update panel once after the settings form and reads the update status", async () => {
    const views = await startWithViews(nativeSide());
    await openView(views, "settings");
    expect(document.querySelectorAll("#app-update-panel")).toHaveLength(1);
    expect($("#settings-form").closest("article").nextElementSibling.id).toBe("app-update-panel");
    expect(views.fake.calls.some((call) => call.name === "app_update_status")).toBe(true);
  });
  test("the update panel's switches show the stored preferences and save what they show; the form's pair only shows them", async () => {
    const views = await startWithViews(nativeSide({
      save_update_preferences: ({ autoCheck, autoDownload }) => ({ ...SETTINGS, autoCheckUpdates: autoCheck, autoDownloadUpdates: autoDownload }),
      app_update_status: { phase: "idle", info: null, downloadedBytes: 0, totalBytes: 0, error: null },
    }));
    await openView(views, "settings");
    expect([$("#update-auto-check").checked, $("#update-auto-download").checked]).toEqual([true, false]);
    // A runtime render does not take back a flip not yet saved.
    $("#update-auto-download").checked = true;
    views.update.renderUpdatePanel();
    views.settings.renderSettings();
    expect($("#update-auto-download").checked).toBe(true);
    $("#update-preferences-form").dispatchEvent(new Event("submit", { cancelable: true }));
    await vi.advanceTimersByTimeAsync(0);
    expect(views.fake.callsOf("save_update_preferences")[0].args).toEqual({ source: "hk", autoCheck: true, autoDownload: true });
    expect([$("#settings-auto-check-updates").checked, $("#settings-auto-download-updates").checked]).toEqual([true, true]);
    expect([$("#settings-auto-check-updates").disabled, $("#settings-auto-download-updates").disabled]).toEqual([true, true]);
    expect($("#settings-update-preferences-help").textContent).toContain("软件更新");
  });
});

describe("the settings", () => {
  test("a switch to TUN that the session is not elevated for shows why, opens the settings and saves nothing", async () => {
    const views = await startWithViews(nativeSide({
      tun_helper_status: { supported: true, state: "requires_approval", message: "请以管理员身份运行。", lastError: "not elevated" },
      update_settings: ({ settings }) => settings,
    }));
    await openView(views, "settings");
    expect($("#tun-helper-state").textContent).toBe("需要管理员权限");
    expect($("#tun-helper-title").textContent).toBe("以管理员身份运行后可开启 TUN");
    const tun = document.querySelector('input[name="settings-network-mode"][value="tun"]');
    tun.checked = true;
    tun.dispatchEvent(new Event("change"));
    $("#settings-form").dispatchEvent(new Event("submit", { cancelable: true }));
    await vi.advanceTimersByTimeAsync(0);
    expect($("#connection-feedback-title").textContent).toBe("TUN 还需要系统授权");
    expect($("#connection-feedback-description").textContent).toBe("请以管理员身份运行。 本次未切换网络模式。");
    expect(views.fake.callsOf("prepare_tun_active_profile")).toHaveLength(0);
    expect(views.fake.callsOf("update_settings")).toHaveLength(0);
  });

  test("不随系统启动 sends launchAtLogin false with the other two as stored, and every key of the settings", async () => {
    const views = await startWithViews(nativeSide({ update_settings: ({ settings }) => settings }));
    await openView(views, "settings");
    $("#settings-startup-mode").value = "manual";
    $("#settings-startup-mode").dispatchEvent(new Event("change"));
    expect($("#session-resume-help").textContent.startsWith("待保存：未开启登录时启动：重启电脑后，手动打开应用才会恢复")).toBe(true);
    $("#settings-form").dispatchEvent(new Event("submit", { cancelable: true }));
    await vi.advanceTimersByTimeAsync(0);
    const sent = views.fake.callsOf("update_settings")[0].args.settings;
    expect(sent).toEqual({ ...SETTINGS, launchAtLogin: false });
    expect($("#toast").textContent).toBe("设置已保存");
  });

  test("the startup texts", async () => {
    const { loginItemText, startupModeDescription, startupModeOf } = await import("../../src/views/settings.js");
    const custom = { launchAtLogin: true, restoreLastSession: false, silentStartup: false };
    expect(startupModeOf(custom)).toBe("custom");
    expect(startupModeDescription(custom, "custom")).toBe("保留旧版自定义设置；选择其他模式并保存后才会替换。恢复已关闭：打开应用时不会自动启动代理核心。");
    expect(loginItemText(null)).toEqual({ text: "登录项状态尚未读取；核对状态不会修改系统设置。", issue: false });
    const status = { state: "registered", registered: true, launchRequested: true, systemAllows: true, message: "已写入。", desiredRunning: true };
    expect(loginItemText(status)).toEqual({ text: "已登记：已写入。 记忆的代理状态：已开启，恢复时沿用保存的模式与配置。", issue: false });
    expect(loginItemText({ ...status, systemAllows: false }).issue).toBe(true);
  });
});

describe("the diagnostics", () => {
  const running = nativeSide({
    runtime_status: { phase: "running", pid: 9, message: "Mihomo 正在运行" },
    get_proxies: { proxies: { Out: {} } },
    run_connectivity_diagnostic_step: "hold",
  });
  const steps = (views) => views.fake.held.filter((call) => call.name === "run_connectivity_diagnostic_step");

  test("a control change during a step interrupts the run and the step's late answer is not used", async () => {
    const views = await startWithViews(running);
    await openView(views, "diagnostics");
    expect(steps(views).map((call) => call.args)).toEqual([{ stage: "local_proxy" }]);
    expect($("#diagnostic-status").textContent).toBe("正在检测：本地代理端口 · 已完成 5/8 项");
    expect($("#run-diagnostics").textContent).toBe("正在诊断…");
    views.state.raiseControlRevision();
    steps(views)[0].resolve({ stage: "local_proxy", success: true, detail: "ok", latencyMs: 1 });
    await vi.advanceTimersByTimeAsync(0);
    expect($("#diagnostic-status").textContent).toBe("代理、配置或页面状态已变化，诊断已中断，请重新诊断。");
    const row = $('[data-diagnostic-id="local_proxy"]');
    expect(row.classList.contains("status-skipped")).toBe(true);
    expect(row.querySelector(".diagnostic-detail").textContent).toBe("本项结果未采用，请重新诊断。");
    expect($("#run-diagnostics").textContent).toBe("重新诊断");
    expect(views.fake.callsOf("run_connectivity_diagnostic_step")).toHaveLength(1);
  });

  test("a run asked for while the page's first read is still out waits for it instead of being interrupted by it", async () => {
    const views = await startWithViews(nativeSide({ probe_mihomo: "hold" }));
    await openView(views, "diagnostics");
    expect($("#diagnostic-status").textContent).toBe("正在准备诊断 · 已完成 0/8 项");
    const found = { available: true, version: "1.19.0" };
    views.fake.handlers.probe_mihomo = found; // the run's own read answers at once
    for (const call of views.fake.held.filter((held) => held.name === "probe_mihomo")) call.resolve(found);
    await vi.advanceTimersByTimeAsync(0);
    expect($("#diagnostic-status").textContent).toMatch(/^诊断完成 · /);
  });

  test("an answer for another step fails its row and the run goes on", async () => {
    const views = await startWithViews(running);
    await openView(views, "diagnostics");
    steps(views)[0].resolve({ stage: "controller", success: true, detail: "ok", latencyMs: null });
    await vi.advanceTimersByTimeAsync(0);
    const row = $('[data-diagnostic-id="local_proxy"]');
    expect(row.classList.contains("status-fail")).toBe(true);
    expect(row.querySelector(".diagnostic-detail").textContent).toBe("诊断步骤不匹配，请重新诊断。");
    expect(steps(views).at(-1).args).toEqual({ stage: "controller" });
    steps(views).at(-1).resolve({ stage: "controller", success: false, detail: "拒绝连接", latencyMs: 12 });
    await vi.advanceTimersByTimeAsync(0);
    expect($('[data-diagnostic-id="controller"] .diagnostic-detail').textContent).toBe("拒绝连接 · 12 ms");
  });

  test("in another language a native detail is translated whole and its latency follows it", async () => {
    const views = await startWithViews({ ...running, app_locale: { preference: "en", language: "en", formatLocale: "en", selectionPending: false } });
    await openView(views, "diagnostics");
    steps(views)[0].resolve({ stage: "local_proxy", success: true, detail: "127.0.0.1:7899 可连接", latencyMs: 3 });
    await vi.advanceTimersByTimeAsync(0);
    const detail = $('[data-diagnostic-id="local_proxy"] .diagnostic-detail').textContent;
    expect(detail).toMatch(/7899.* · 3 ms$/);
    expect(detail).not.toMatch(/\p{Script=Han}/u);
  });

  test("a native detail with nothing to translate keeps its words whole and breaks only after an address's separators", async () => {
    const views = await startWithViews({ ...running, app_locale: { preference: "es", language: "es", formatLocale: "es", selectionPending: false } });
    await openView(views, "diagnostics");
    const text = "error sending request for url (https://www.gstatic.com/generate_204): CONNECT tunnel failed, response 502";
    steps(views)[0].resolve({ stage: "local_proxy", success: false, detail: text, latencyMs: 40 });
    await vi.advanceTimersByTimeAsync(0);
    const detail = $('[data-diagnostic-id="local_proxy"] .diagnostic-detail');
    expect(detail.textContent).toBe(`${text} · 40 ms`);
    expect([...detail.querySelectorAll(".ltr-run .address-part")].map((part) => part.textContent)).toEqual([
      "error", "sending", "request", "for", "url", "(https://", "www.", "gstatic.", "com/", "generate_204):", "CONNECT", "tunnel", "failed,", "response", "502",
    ]);
  });
});
