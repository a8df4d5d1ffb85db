import { describe, expect, test, vi } from "vitest";
import { $, HOSTILE, fakeTimersForEachTest, localeStatus, nativeSide, startWithViews, withoutIsolates } from "./views_support.js";
import { HealthCheck, runSummary, scopesEqual } from "../../src/views/node_tests.js";

fakeTimersForEachTest();

const OVER_LIMIT = {
  code: "INVALID_INPUT", message: "输入错误: 当前配置超过 1000 个测试节点，请拆分配置后测试；本次未开始",
  userMessage: { title: "请检查填写的内容", description: "输入内容需要调整，详情中可查看具体原因。", action: "details", details: "输入错误: 当前配置超过 1000 个测试节点，请拆分配置后测试；本次未开始" },
};

const SCOPE = {
  kind: "ai", profileId: "p1", revisionId: "r1", modeRevision: "m1", runtimePid: 7, runtimeStartedAt: "2026-01-01T00:00:00Z", routingMode: "rule",
};

describe("scopes and summaries", () => {
  test.each([
    ["the same start time written with an offset", { runtimeStartedAt: "2026-01-01T08:00:00+08:00" }, true],
    ["another core run", { runtimePid: 8 }, false],
    ["another start time", { runtimeStartedAt: "2026-01-01T00:00:01Z" }, false],
    ["another outbound revision", { modeRevision: "m2" }, false],
    ["another kind", { kind: "manual" }, false],
  ])("%s", (_, change, equal) => {
    expect(scopesEqual(SCOPE, { ...SCOPE, ...change })).toBe(equal);
  });

  test("a missing kind counts as manual, two missing scopes are equal", () => {
    const manual = { ...SCOPE, kind: "manual" };
    expect(scopesEqual(manual, { ...SCOPE, kind: undefined })).toBe(true);
    expect(scopesEqual(null, undefined)).toBe(true);
    expect(scopesEqual(SCOPE, null)).toBe(false);
  });

  test("the summary counts the states and names the untested only once the run ended", () => {
    const nodes = ["passed", "timeout", "failed", "unavailable", "pending", "testing"].map((state, i) => ({ name: `n${i}`, state }));
    expect(runSummary({ phase: "running", message: "测试中", nodes })).toBe("测试中 · 已完成 4/6 · 可用 1 · 超时 1 · 失败 1 · 暂未测得 1");
    expect(runSummary({ phase: "cancelled", message: "已停止", nodes })).toBe("已停止 · 已完成 4/6 · 可用 1 · 超时 1 · 失败 1 · 暂未测得 1 · 未测试 2");
  });
});

function deferred() {
  let resolve;
  const promise = new Promise((done) => (resolve = done));
  return { promise, resolve };
}

const run = (fields = {}) => ({ id: "t1", scope: SCOPE, sequence: 1, phase: "running", valid: true, message: "m", nodes: [], ...fields });

describe("the health check controller", () => {
  function controller(overrides = {}) {
    const state = { scope: SCOPE };
    const check = new HealthCheck({
      scope: () => state.scope,
      start: async () => run(),
      status: async () => run(),
      cancel: async () => run({ phase: "cancelling", sequence: 2 }),
      describeError: (error) => `failed: ${error}`,
      ...overrides,
    });
    return { check, state };
  }

  test("a snapshot of an earlier core run is ignored, a newer sequence replaces, an older does not", async () => {
    const answers = [run({ scope: { ...SCOPE, runtimePid: 6 } }), run({ sequence: 3 }), run({ sequence: 2, phase: "completed" })];
    const { check } = controller({ status: async () => answers.shift() });
    await check.refresh();
    expect(check.view().snapshot).toBeNull();
    await check.refresh();
    await check.refresh();
    expect(check.view()).toMatchObject({ running: true, snapshot: { sequence: 3 } });
  });

  test("an invalid snapshot of the held run replaces the results by its message", async () => {
    const answers = [run(), run({ valid: false, message: "配置已变化" })];
    const { check } = controller({ status: async () => answers.shift() });
    await check.refresh();
    await check.refresh();
    expect(check.view()).toMatchObject({ snapshot: null, notice: "配置已变化" });
  });

  test("a status answer arriving while a start is pending is dropped; the start's answer decides", async () => {
    const status = deferred();
    const start = deferred();
    const { check } = controller({ status: () => status.promise, start: () => start.promise });
    const reading = check.refresh();
    const starting = check.run("start");
    expect(check.view()).toMatchObject({ starting: true, notice: "正在开始健康检查…" });
    status.resolve(run({ id: "old", phase: "completed" }));
    await reading;
    expect(check.view().snapshot).toBeNull();
    start.resolve(run({ id: "new" }));
    await starting;
    expect(check.view()).toMatchObject({ pending: false, notice: "", snapshot: { id: "new" } });
  });

  test("a scope change, such as a generation task starting, clears the results", async () => {
    const { check, state } = controller();
    await check.refresh();
    expect(check.view().snapshot).not.toBeNull();
    state.scope = null;
    expect(check.view()).toMatchObject({ snapshot: null, enabled: false });
    await check.run("start");
    expect(check.view().snapshot).toBeNull();
  });

  test("a cancel while the run is already cancelling is refused; a failed cancel becomes the notice", async () => {
    const cancel = vi.fn(async () => {
      throw "gone";
    });
    const answers = [run(), run({ sequence: 2, phase: "cancelling" })];
    const { check } = controller({ cancel, status: async () => answers.shift() });
    await check.refresh();
    await check.run("cancel");
    expect(cancel).toHaveBeenCalledWith("t1");
    expect(check.view().notice).toBe("failed: gone");
    await check.refresh();
    await check.run("cancel");
    expect(cancel).toHaveBeenCalledTimes(1);
  });

  test("a failed poll keeps the snapshot and says so until the next good answer", async () => {
    const answers = [() => run(), () => Promise.reject(new Error("down")), () => run({ sequence: 2 })];
    const { check } = controller({ status: async () => answers.shift()() });
    await check.refresh();
    await check.refresh();
    expect(check.view()).toMatchObject({ snapshot: { sequence: 1 }, notice: "健康检查状态暂未读取成功，正在重试；无需重复启动。" });
    await check.refresh();
    expect(check.view()).toMatchObject({ snapshot: { sequence: 2 }, notice: "" });
  });
});

const RUNNING = { phase: "running", pid: 7, startedAt: "2026-01-01T00:00:00Z", message: "" };
const ACTIVE = { profile: { id: "p1", activeRevisionId: "r1", displayName: "Home", routingMode: "rule" } };
const MANUAL_SCOPE = { ...SCOPE, kind: "manual" };
const PROXIES = {
  profileId: "p1", revisionId: "r1", modeRevision: "m1",
  proxies: { G: { type: "Selector", now: "a", all: ["a", HOSTILE, "c"] }, a: { type: "Socks5" }, [HOSTILE]: { type: "Socks5" }, c: { type: "Socks5", history: [{ delay: 90 }] } },
};

async function startManual(extra = {}) {
  const views = await startWithViews(nativeSide({ runtime_status: RUNNING, get_active_profile: ACTIVE, get_proxies: PROXIES, node_test_status: null, ...extra }));
  views.shell.navigateTo("manual");
  await vi.advanceTimersByTimeAsync(0);
  return views;
}

const delayButton = (name) => [...document.querySelectorAll("[data-proxy]")].find((button) => button.dataset.proxy === name);

describe("the manual view's node tests", () => {
  test("测试全部 starts a run for the scope, the 800 ms poll shows its progress and results", async () => {
    const nodes = (states) => states.map(([name, state, delayMs = null]) => ({ name, state, delayMs }));
    const polls = [
      run({ scope: MANUAL_SCOPE, sequence: 2, message: "测试中", nodes: nodes([["a", "passed", 120], [HOSTILE, "testing"], ["c", "pending"]]) }),
      run({ scope: MANUAL_SCOPE, sequence: 3, phase: "completed", message: "测试完成", nodes: nodes([["a", "passed", 120], [HOSTILE, "timeout"], ["c", "failed"]]) }),
    ];
    const views = await startManual({
      start_node_test: () => run({ scope: MANUAL_SCOPE, message: "测试中", nodes: nodes([["a", "pending"], [HOSTILE, "pending"], ["c", "pending"]]) }),
      node_test_status: (_, count) => (count === 1 ? null : polls.shift() ?? polls.at(-1)),
    });
    expect($("#manual-test-status").textContent).toContain("测试当前配置全部实际节点");
    expect(delayButton("c").textContent).toBe("90 ms");
    $("#manual-test-all").click();
    await vi.advanceTimersByTimeAsync(0);
    expect(views.fake.callsOf("start_node_test")[0].args).toEqual({ profileId: "p1", revisionId: "r1", modeRevision: "m1" });
    expect($("#manual-test-all").textContent).toBe("测试进行中…");
    expect($("#manual-test-all").disabled).toBe(true);
    expect($("#manual-test-cancel").classList.contains("is-hidden")).toBe(false);
    expect(delayButton("a").textContent).toBe("未测试");
    await vi.advanceTimersByTimeAsync(800);
    expect($("#manual-test-progress").value).toBe(1);
    expect(delayButton("a").textContent).toBe("120 ms");
    expect(delayButton(HOSTILE).textContent).toBe("测试中…");
    expect(delayButton(HOSTILE).disabled).toBe(true);
    await vi.advanceTimersByTimeAsync(800);
    expect($("#manual-test-status").textContent).toBe("测试完成 · 已完成 3/3 · 可用 1 · 超时 1 · 失败 1 · 暂未测得 0 · 未测试 0");
    expect([delayButton(HOSTILE).textContent, delayButton("c").textContent]).toEqual(["超时", "测试失败"]);
    expect($("#manual-test-cancel").classList.contains("is-hidden")).toBe(true);
    expect($("#manual-test-all").disabled).toBe(false);
    expect(document.querySelector("#proxy-groups img")).toBeNull();
  });

  // The limit is the refusal's reason, in its details: the user typed nothing and must be told it.
  test.each([
    ["zh-Hans", "当前配置超过 1000 个测试节点，请拆分配置后测试；本次未开始"],
    ["en", "The profile has more than 1000 nodes to test; split the profile before testing. Nothing was started"],
  ])("a run refused over the node limit shows the limit in %s", async (language, limit) => {
    await startManual({ app_locale: localeStatus(language), start_node_test: () => { throw OVER_LIMIT; } });
    $("#manual-test-all").click();
    await vi.advanceTimersByTimeAsync(0);
    expect(withoutIsolates($("#manual-test-status").textContent)).toContain(limit);
  });

  test.each([
    ["a measured delay", { delay: 88 }, "88 ms", ["延迟：88 ms", "success"]],
    ["a delay of 0", { delay: 0 }, "暂未测得", ["本次暂未测得有效延迟", "info"]],
    ["a non-number", { delay: "fast" }, "暂未测得", ["本次暂未测得有效延迟", "info"]],
  ])("one node's test: %s", async (_, answer, shown, [toast, kind]) => {
    const views = await startManual({ test_proxy_delay: answer });
    delayButton(HOSTILE).click();
    await vi.advanceTimersByTimeAsync(0);
    expect(views.fake.callsOf("test_proxy_delay")[0].args).toEqual({ proxy: HOSTILE, url: null, timeoutMs: 5000 });
    expect(delayButton(HOSTILE).textContent).toBe(shown);
    expect($("#toast").textContent).toBe(toast);
    expect($("#toast").dataset.kind).toBe(kind);
  });

  test("a running run refuses single tests; without a scope the controls wait for one", async () => {
    const views = await startManual({ node_test_status: run({ scope: MANUAL_SCOPE, nodes: [{ name: "a", state: "testing", delayMs: null }] }) });
    await vi.advanceTimersByTimeAsync(800);
    expect(delayButton("c").disabled).toBe(true);
    views.state.pageState.runtime = { phase: "stopped" };
    views.state.pageState.manualOutbound = { mode: "ai", revision: "m1" };
    await vi.advanceTimersByTimeAsync(800);
    expect($("#manual-test-status").textContent).toBe("在自选节点模式选用配置并启动核心后可测试；直连模式不测试代理节点。");
    expect($("#manual-test-all").disabled).toBe(true);
  });
});
