import { describe, expect, test, vi } from "vitest";
import { $, SETTINGS, fakeTimersForEachTest, nativeSide, startWithViews } from "./views_support.js";

fakeTimersForEachTest();

const running = { phase: "running", pid: 42 };
const stopped = { phase: "stopped" };
const on = { active: true };
const off = { active: false };
const snapshotNetwork = { state: "tun", label: "TUN 运行中", message: "native", active: true, systemProxyActive: false, tunActive: true };

describe("the proxy status", () => {
  // One row of the table each, in its order: the first row that matches decides.
  const ROWS = [
    ["1 activity", { activity: "switching", stopIssue: "x", runtime: running }, ["checking", "正在切换网络", ""]],
    ["1 unknown activity", { activity: "dancing", runtime: running }, ["checking", "正在处理代理", ""]],
    ["2 stop issue", { stopIssue: "清理失败", verified: snapshotNetwork }, ["error", "关闭未完成", "清理失败"]],
    ["3 verified control", { verified: snapshotNetwork, runtime: stopped, systemProxy: off }, ["tun", "TUN 运行中", "native"]],
    ["4 read issue", { statusReadIssue: "超时", runtime: running }, ["checking", "状态待确认", "超时"]],
    ["4 no run record", {}, ["checking", "状态待确认", "正在读取代理状态"]],
    ["5 stopping", { runtime: { phase: "stopping" } }, ["checking", "正在关闭代理", ""]],
    ["5 recovering", { runtime: { phase: "recovering" } }, ["checking", "正在恢复代理", ""]],
    ["5 validating", { runtime: { phase: "validating" } }, ["checking", "正在开启代理", ""]],
    ["6 crashed", { runtime: { phase: "crashed", lastError: "exit 2", message: "m" } }, ["error", "代理异常退出", "exit 2"]],
    ["6 crashed without error", { runtime: { phase: "crashed", message: "m" } }, ["error", "代理异常退出", "m"]],
    ["7 proxy unread", { runtime: stopped }, ["checking", "关闭状态待确认", "尚未读到系统代理状态"]],
    ["8 proxy left on", { runtime: stopped, systemProxy: on }, ["error", "关闭未完成", "核心已停止，系统代理仍指向本应用，请重试停止或查看日志"]],
    ["9 closed", { runtime: stopped, systemProxy: off }, ["closed", "已关闭", ""]],
    ["10 ingress tun", { runtime: running, systemProxy: off, networkMode: "manual", ingress: { state: "tun", message: "i" } }, ["tun", "TUN 运行中", "i"]],
    ["11 system proxy unread", { runtime: running, networkMode: "system_proxy" }, ["checking", "系统代理待确认", ""]],
    ["12 system proxy on", { runtime: running, systemProxy: on, networkMode: "system_proxy" }, ["system_proxy", "系统代理运行中", ""]],
    ["13 system proxy off", { runtime: running, systemProxy: off, networkMode: "system_proxy" }, ["unavailable", "系统代理未接管", "核心仍在运行，系统代理设置未指向本应用"]],
    ["14 tun without ingress", { runtime: running, systemProxy: off, networkMode: "tun" }, ["checking", "TUN 接管待确认", ""]],
    ["14 tun ingress stopped", { runtime: running, systemProxy: off, networkMode: "tun", ingress: { state: "stopped", message: "s" } }, ["checking", "TUN 接管待确认", "s"]],
    ["15 tun other ingress", { runtime: running, systemProxy: off, networkMode: "tun", ingress: { state: "system_proxy", message: "o" } }, ["unavailable", "TUN 尚未接管", "o"]],
    ["16 manual with proxy on", { runtime: running, systemProxy: on, networkMode: "manual" }, ["system_proxy", "系统代理运行中", ""]],
    ["17 local only", { runtime: running, systemProxy: off, networkMode: "manual" }, ["local_only", "本地代理运行中", "高级 Manual 模式，仅向明确使用本地端口的应用提供代理"]],
  ];

  test.each(ROWS)("row %s", async (_, inputs, [state, label, message]) => {
    const { STATUS_LABELS, statusViewOf } = await import("../../src/views/proxy_control.js");
    const view = statusViewOf(inputs);
    if (inputs.verified && !inputs.stopIssue && !inputs.activity) expect(view).toBe(inputs.verified);
    expect([view.state, view.label, view.message]).toEqual([state, label, message]);
    // The header holds the room of every label it can show.
    expect(STATUS_LABELS).toContain(view.label);
    expect(view.active).toBe(state === "system_proxy" || state === "tun");
    expect(view.systemProxyActive).toBe(state === "system_proxy");
  });
});

const snapshot = (serial, network, extra = {}) => ({
  serial, completed: 0, busy: null, network, route: null, canStart: true, canStop: true, canSwitch: true,
  tunSupported: true, tunHint: null, ...extra,
});
const SYSTEM_PROXY = { state: "system_proxy", label: "系统代理运行中", message: "", active: true, systemProxyActive: true, tunActive: false };
const CLOSED = { state: "closed", label: "已关闭", message: "", active: false, systemProxyActive: false, tunActive: false };

describe("snapshots", () => {
  test("one of an equal serial is ignored however it differs; a greater one replaces it", async () => {
    const { fake } = await startWithViews();
    fake.emit("proxy-control-state", snapshot(5, SYSTEM_PROXY));
    expect($("#application-runtime-state").textContent).toBe("系统代理运行中");
    expect($("#global-system-proxy").getAttribute("aria-pressed")).toBe("true");
    fake.emit("proxy-control-state", snapshot(5, CLOSED));
    expect($("#application-runtime-state").textContent).toBe("系统代理运行中");
    fake.emit("proxy-control-state", snapshot(4, CLOSED));
    expect($("#sidebar-status").textContent).toBe("系统代理运行中");
    fake.emit("proxy-control-state", snapshot(6, CLOSED));
    expect($("#sidebar-status").textContent).toBe("已关闭");
  });

  test("a stale system-proxy snapshot gives way to the table after a runtime refresh that reads it off", async () => {
    const views = await startWithViews(nativeSide({ runtime_status: { phase: "stopped" } }));
    views.fake.emit("proxy-control-state", snapshot(3, SYSTEM_PROXY));
    expect($("#application-runtime-state").textContent).toBe("系统代理运行中");
    await views.refresh.refreshRuntime(true);
    expect(views.state.proxyControl.verifiedFloor).toBe(3);
    expect($("#application-runtime-state").textContent).toBe("已关闭");
    // A newer snapshot decides again.
    views.fake.emit("proxy-control-state", snapshot(4, SYSTEM_PROXY));
    expect($("#application-runtime-state").textContent).toBe("系统代理运行中");
  });

  test("the busy word of a snapshot counts as control in progress; null does not", async () => {
    const { fake, state } = await startWithViews();
    fake.emit("proxy-control-state", snapshot(1, CLOSED, { busy: "starting" }));
    expect(state.controlInProgress()).toBe(true);
    expect($("#application-runtime-state").textContent).toBe("正在开启代理");
    expect($("#global-start").disabled).toBe(true);
    fake.emit("proxy-control-state", snapshot(2, CLOSED, { busy: null }));
    expect(state.controlInProgress()).toBe(false);
    expect($("#global-start").disabled).toBe(false);
  });

  test("a starting native activity raises the control revision, a refreshing one does not", async () => {
    const { fake, state } = await startWithViews();
    fake.emit("proxy-control-state", snapshot(1, CLOSED));
    const before = state.counters.controlRevision;
    fake.emit("proxy-control-state", snapshot(2, CLOSED, { busy: "refreshing" }));
    expect(state.counters.controlRevision).toBe(before);
    fake.emit("proxy-control-state", snapshot(3, CLOSED));
    fake.emit("proxy-control-state", snapshot(4, CLOSED, { busy: "starting" }));
    expect(state.counters.controlRevision).toBe(before + 1);
  });
});

describe("the controls", () => {
  test("the header system-proxy button stops naming the mode while it is on; the overview switch stops without one", async () => {
    const actions = [];
    const { fake } = await startWithViews(nativeSide({
      proxy_control_action: ({ request }) => {
        actions.push(request);
        return snapshot(10 + actions.length, SYSTEM_PROXY);
      },
    }));
    fake.emit("proxy-control-state", snapshot(1, SYSTEM_PROXY));
    $("#global-system-proxy").click();
    await vi.advanceTimersByTimeAsync(0);
    $("#home-system-proxy").checked = false;
    $("#home-system-proxy").dispatchEvent(new Event("change"));
    await vi.advanceTimersByTimeAsync(0);
    expect(actions).toEqual([{ action: "stop", mode: "system_proxy" }, { action: "stop" }]);
  });

  test("with resumption pending, start and the mode switches are disabled and stop stays enabled", async () => {
    const { fake } = await startWithViews();
    fake.emit("session-resume-status", { phase: "pending", unexpectedExit: false, message: "等待" });
    expect($("#session-resume-notice").classList.contains("is-hidden")).toBe(false);
    expect($("#session-resume-title").textContent).toBe("正在恢复上次运行状态");
    for (const id of ["global-start", "global-system-proxy", "global-tun"]) expect($(`#${id}`).disabled).toBe(true);
    expect($("#global-stop").disabled).toBe(false);
  });

  test("a switch that leaves the system proxy off afterwards warns that the state needs confirming", async () => {
    await startWithViews(nativeSide({
      runtime_status: { phase: "running", pid: 7 },
      system_proxy_status: { active: false },
      proxy_control_action: () => snapshot(20, SYSTEM_PROXY),
      connection_feedback: { revision: 1, operation: 1, phase: "idle", mode: "manual", health: "unchecked", checks: [] },
    }));
    $("#global-system-proxy").click();
    await vi.advanceTimersByTimeAsync(0);
    expect($("#connection-feedback-title").textContent).toBe("操作后状态待确认");
    expect($("#connection-feedback-description").textContent).toBe("网络接管状态已变化，请刷新核对。本次未自动重启代理。");
    expect($("#connection-feedback-action").textContent).toBe("刷新状态");
  });

  test("routing buttons stay disabled until the outbound mode reads manual, and without a profile the hint says why", async () => {
    await startWithViews(nativeSide({ get_manual_outbound: "hold" }));
    const buttons = [...document.querySelectorAll("#home-routing-mode [data-routing-mode]")];
    expect(buttons.every((button) => button.disabled)).toBe(true);
    vi.resetModules();
    await startWithViews(nativeSide({ get_active_profile: null }));
    expect($("#control-hint").textContent).toBe("先创建并激活一个订阅，再使用网络控制中心。");
    expect([...document.querySelectorAll("#home-routing-mode button")].every((button) => button.disabled)).toBe(true);
  });

  test("a stop-finished event that failed keeps the stop open with its reason", async () => {
    const { fake } = await startWithViews(nativeSide({ runtime_status: { phase: "stopped" } }));
    fake.emit("proxy-stop-finished", false);
    expect($("#application-runtime-state").textContent).toBe("关闭未完成");
    expect($("#application-runtime-state").title).toBe("代理停止或清理未完成，请查看日志并重试停止");
    expect($("#global-stop").disabled).toBe(false);
    fake.emit("proxy-stop-finished", true);
    await vi.advanceTimersByTimeAsync(0);
    expect($("#application-runtime-state").textContent).toBe("已关闭");
  });
});

describe("the connection-feedback panel", () => {
  const base = { revision: 1, operation: 1, mode: "tun", health: "unchecked", retrying: false, elapsedMs: 0, issue: null, checks: [] };

  test("walks the TUN phases with the time waited, then reads the TUN title with the diagnostics action", async () => {
    const { fake } = await startWithViews();
    const phases = [
      ["tun_interface", "正在等待 TUN 网卡就绪…"],
      ["tun_route", "正在验证 TUN 路由…"],
      ["tun_dns", "正在验证 TUN DNS…"],
      ["tun_internet", "正在检查 TUN 外网连接…"],
    ];
    phases.forEach(([phase], index) => {
      fake.emit("connection-feedback", { ...base, revision: 1 + index, phase, elapsedMs: 1_500 });
    });
    expect($("#connection-feedback").classList.contains("is-hidden")).toBe(false);
    expect($("#connection-feedback-title").textContent).toBe("正在检查 TUN 外网连接…");
    expect($("#connection-feedback-description").textContent).toBe("正在检查基础联网；尚未验证模型会话。");
    expect($("#connection-feedback-elapsed").textContent).toBe("已等待 1 秒");
    await vi.advanceTimersByTimeAsync(2_000);
    expect($("#connection-feedback-elapsed").textContent).toBe("已等待 3 秒");
    for (const [index, [phase, title]] of phases.entries()) {
      fake.emit("connection-feedback", { ...base, revision: 10 + index, phase });
      expect($("#connection-feedback-title").textContent).toBe(title);
    }
    fake.emit("connection-feedback", { ...base, revision: 20, phase: "enabled", health: "healthy" });
    expect($("#connection-feedback-title").textContent).toBe("TUN 模式已开启");
    expect($("#connection-feedback-elapsed").textContent).toBe("");
    expect($("#connection-feedback-action").textContent).toBe("查看诊断");
  });

  test("the application is shown once the first feedback read answered, with the notice in place; a failed read shows it too", async () => {
    const { fake } = await startWithViews(nativeSide({ connection_feedback: "hold" }));
    expect($("#app").hidden).toBe(true);
    fake.held.find((call) => call.name === "connection_feedback").resolve({ ...base, phase: "enabled", mode: "manual", health: "healthy" });
    await vi.advanceTimersByTimeAsync(0);
    expect($("#app").hidden).toBe(false);
    expect($("#connection-feedback").classList.contains("is-hidden")).toBe(false);
    expect($("#connection-feedback-title").textContent).toBe("本地代理已开启");
    vi.resetModules();
    const failed = await startWithViews(nativeSide({ connection_feedback: "hold" }));
    failed.fake.held.find((call) => call.name === "connection_feedback").reject({ code: "IO_ERROR", message: "m" });
    await vi.advanceTimersByTimeAsync(0);
    expect($("#app").hidden).toBe(false);
    expect($("#connection-feedback").classList.contains("is-hidden")).toBe(true);
  });

  test("health descriptions by the checks", async () => {
    const { feedbackView } = await import("../../src/views/feedback_panel.js");
    const enabled = { ...base, mode: "system_proxy", phase: "enabled" };
    const check = (target, success, failureKind = null) => ({ target, success, latencyMs: 10, detail: "", failureKind });
    const CASES = [
      [{ health: "partial", checks: [check("google", true), check("openai", false)] }, "基础连接正常，OpenAI 检查未通过。代理保持开启。", "warning"],
      [{ health: "partial", checks: [check("google", false), check("openai", false)] }, "部分检测请求未收到预期响应。代理保持开启，可查看详情。", "warning"],
      [{ health: "unavailable", checks: [check("google", false, "tls"), check("openai", false, "certificate")] }, "安全连接校验未通过。请确认系统日期和时间，并查看详情。", "warning"],
      [{ health: "unavailable", checks: [check("google", false, "tls_handshake_interrupted")] }, "连接建立时中断。代理保持开启，可以重新检查。", "warning"],
      [{ health: "healthy" }, "基础连接检查通过。OpenAI 接口可达，模型会话尚未验证。", "neutral"],
    ];
    for (const [changes, description, tone] of CASES) {
      const view = feedbackView({ ...enabled, ...changes }, null);
      expect([view.title, view.description, view.tone, view.action]).toEqual(["系统代理已开启", description, tone, "recheck"]);
    }
  });

  test("an issue stays against a snapshot of the same operation and goes with the next operation", async () => {
    const { fake, feedback } = await startWithViews();
    fake.emit("connection-feedback", { ...base, revision: 1, operation: 3, phase: "starting" });
    feedback.feedbackPanel.showError({ code: "CORE_ERROR", message: "boom" });
    fake.emit("connection-feedback", { ...base, revision: 2, operation: 3, phase: "failed" });
    expect($("#connection-feedback-title").textContent).toBe("代理服务操作未完成");
    expect($("#connection-feedback").dataset.tone).toBe("error");
    fake.emit("connection-feedback", { ...base, revision: 3, operation: 4, phase: "validating" });
    expect($("#connection-feedback-title").textContent).toBe("正在检查代理配置…");
  });

  test("retry in manual mode with the core stopped starts with the saved mode; with the core running it switches", async () => {
    const requests = [];
    const answer = ({ request }) => {
      requests.push(request);
      return snapshot(30 + requests.length, CLOSED);
    };
    const stoppedCore = await startWithViews(nativeSide({ proxy_control_action: answer }));
    stoppedCore.feedback.feedbackPanel.showError({ code: "CORE_ERROR" });
    $("#connection-feedback-action").click();
    await vi.advanceTimersByTimeAsync(0);
    vi.resetModules();
    const runningCore = await startWithViews(nativeSide({ proxy_control_action: answer, runtime_status: { phase: "running", pid: 3 } }));
    runningCore.feedback.feedbackPanel.accept({ ...base, revision: 1, phase: "failed", mode: "system_proxy", issue: { title: "t", description: "d", action: "retry", details: "" } });
    $("#connection-feedback-action").click();
    await vi.advanceTimersByTimeAsync(0);
    expect(requests).toEqual([{ action: "start" }, { action: "switch", mode: "system_proxy" }]);
  });

  test("with the traffic setting off the rates stay hidden while traffic events arrive; no interfaces give the bare tooltip", async () => {
    const { fake } = await startWithViews(nativeSide({ get_settings: { ...SETTINGS, showGlobalTraffic: false } }));
    fake.emit("global-traffic", { enabled: true, uploadBytesPerSecond: 2048, downloadBytesPerSecond: 10, interfaces: [] });
    expect($("#global-traffic-compact").classList.contains("is-hidden")).toBe(true);
    vi.resetModules();
    const again = await startWithViews();
    again.fake.emit("global-traffic", { enabled: true, uploadBytesPerSecond: 2048, downloadBytesPerSecond: 10, interfaces: [] });
    expect($("#global-upload-rate").textContent).toBe("2.0 KB/s");
    expect($("#global-traffic-compact").title).toBe("系统全局流量");
  });
});
