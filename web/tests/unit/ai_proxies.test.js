import { describe, expect, test, vi } from "vitest";
import { $, HOSTILE, fakeTimersForEachTest, localeStatus, nativeSide, readAfterSwitch, startWithViews, withoutIsolates } from "./views_support.js";

fakeTimersForEachTest();

const GROUP = "🤖 OpenAI 自动灾备";
const SVG = "<svg onload=alert(2)>";
const RUNNING = { phase: "running", pid: 7, startedAt: "2026-01-01T00:00:00Z", message: "" };
const POLICY = {
  enabled: true, autoMaintain: true, candidateCount: 3, healthyCount: 2, lastBenchmarkedAt: null, benchmarkVersion: 2,
  selectedNodes: [{ name: HOSTILE, score: 80 }, { name: SVG, score: 70 }, { name: "c", score: 60 }],
};
const profileWith = (policy = POLICY, extra = {}) => ({ profile: { id: "p1", activeRevisionId: "r1", displayName: "Home", routingMode: "rule", openaiPolicy: policy, ...extra } });
const eligible = (extra = {}) => ({ type: "Socks5", metadata: { eligible: true }, trafficMultiplier: 1, ...extra });

function proxies(group = {}, ranking = null) {
  return {
    profileId: "p1", revisionId: "r1", modeRevision: "m1",
    proxies: {
      [GROUP]: { type: "Selector", now: HOSTILE, all: [HOSTILE, SVG, "c"], manualNode: null, ...group },
      [HOSTILE]: eligible(), [SVG]: eligible({ trafficMultiplier: 2 }), c: eligible({ metadata: { eligible: false, regionReason: "地区不符" } }),
    },
    openaiRanking: ranking,
  };
}

async function startAi(extra = {}) {
  const views = await startWithViews(nativeSide({
    runtime_status: RUNNING, get_active_profile: profileWith(), get_manual_outbound: { mode: "ai", revision: "m1", activeProfileId: "p1" },
    get_proxies: proxies(), node_test_status: null, ...extra,
  }));
  views.shell.navigateTo("proxies");
  await vi.advanceTimersByTimeAsync(0);
  return views;
}

const cardEl = () => $("#openai-policy-card");
const actionButton = (action) => cardEl().querySelector(`[data-openai-action="${action}"]`);

describe("the policy card", () => {
  test("without an active profile only the empty block shows", async () => {
    await startAi({ get_active_profile: null });
    expect(cardEl().textContent).toContain("激活一个包含显式节点的订阅后即可生成。");
    expect(actionButton("generate")).toBeNull();
  });

  test("a live ranking orders the nodes, keeps one it lacks last with —, and names stay text", async () => {
    const ranking = {
      profileId: "p1", revisionId: "r1", running: true, eligible: true, lastCheck: "2026-01-01T00:00:00Z",
      nodes: [{ name: SVG, rank: 1, recommendationScore: 91.25, streamSamples: 4, connectionSamples: 3, cooldownSeconds: 30, probeOk: true },
        { name: "c", rank: 2, recommendationScore: null, streamSamples: 1, probeOk: false }],
    };
    await startAi({ get_proxies: proxies({}, ranking) });
    const rows = [...cardEl().querySelectorAll(".recommendations li")];
    expect(rows.map((row) => [row.querySelector(".rank").textContent, row.querySelector(".node-name").textContent])).toEqual([["1.", SVG], ["2.", "c"], ["—", HOSTILE]]);
    expect(rows[0].querySelector("small").textContent).toBe("冷却中 · 暂停自动选点 · 模型流样本 4 条 · 连通性样本 3 次");
    expect(rows[0].querySelector(".recommendation-score").textContent).toBe("2× · 91.3 分");
    expect(rows[1].querySelector("small").textContent).toBe("暂不参与自动选点 · 真实模型流待验证（1 条样本）");
    expect(rows[2].querySelector("small").textContent).toBe("当前使用 · 真实模型流待验证");
    const options = [...cardEl().querySelectorAll(".node-choice-list option")];
    expect(options.map((option) => [option.textContent, option.disabled])).toEqual([
      [`1. ${SVG} · 2× · 冷却中`, false], ["2. c · 1× · 地区不符", true], [`${HOSTILE} · 1×`, false],
    ]);
    expect(cardEl().querySelector("img, svg")).toBeNull();
  });

  test("a group paused on its pin shows the notice and no second restore button", async () => {
    await startAi({ get_proxies: proxies({ now: "REJECT", manualNode: SVG, pausedManualNode: SVG }) });
    const notice = cardEl().querySelector('[data-render-key="ai-pin-notice"]');
    expect(notice.textContent).toContain(`你固定的「${SVG}」已不符合本组的使用条件。`);
    expect(cardEl().querySelectorAll("[data-node-auto]")).toHaveLength(1);
    expect(notice.contains(cardEl().querySelector("[data-node-auto]"))).toBe(true);
  });

  test.each([
    ["another subscription generating", { profileId: "p2", running: true, phase: "checking", completed: 1, total: 4 }, "其他订阅生成中", true, null],
    ["this profile generating with no total yet", { profileId: "p1", running: true, phase: "preparing", completed: 0, total: 0, message: "准备中" }, "停止检测", false, "6"],
  ])("%s", async (_, task, label, disabled, percent) => {
    await startAi({ get_openai_policy_task: task });
    const first = cardEl().querySelector(".policy-actions button");
    expect([first.textContent, first.disabled]).toEqual([label, disabled]);
    expect(actionButton("disable")).toBeNull();
    expect(cardEl().querySelector('[role="progressbar"]')?.getAttribute("aria-valuenow") ?? null).toBe(percent);
  });
});

describe("the policy task", () => {
  test("two polls that see the same finished task announce it once", async () => {
    const runningTask = { profileId: "p1", running: true, phase: "checking", completed: 1, total: 2, message: "检测中" };
    const done = { profileId: "p1", running: false, phase: "completed", message: "筛选完成", outlet: "confirmed", finishedAt: "2026-01-01T00:05:00Z", completed: 2, total: 2 };
    const answers = [runningTask, runningTask];
    const views = await startAi({ get_openai_policy_task: () => answers.shift() ?? done, list_profiles: [{ id: "p1", displayName: "Home" }], get_rules: [] });
    const toasts = [];
    const toast = $("#toast");
    new MutationObserver(() => toasts.push(toast.textContent.replace(/[\u2068\u2069]/g, ""))).observe(toast, { childList: true, characterData: true, subtree: true });
    await vi.advanceTimersByTimeAsync(1000);
    await vi.advanceTimersByTimeAsync(100);
    expect(toasts.filter((text) => text === "Home：筛选完成 · 已核对本轮推荐出口")).toHaveLength(1);
    // A stale running copy held again, then a second poll of the same finish.
    views.state.pageState.openAiTask = runningTask;
    toast.textContent = "";
    const { pollPolicyTask } = await import("../../src/views/ai_proxies.js");
    await pollPolicyTask();
    await vi.advanceTimersByTimeAsync(0);
    expect(toasts.filter((text) => text === "Home：筛选完成 · 已核对本轮推荐出口")).toHaveLength(1);
    expect($("#toast").dataset.kind).toBe("success");
  });

  test("an end the base refresh reads before the poll is still announced, once", async () => {
    const runningTask = { profileId: "p1", running: true, phase: "checking", completed: 1, total: 2, message: "检测中" };
    const done = { profileId: "p1", running: false, phase: "completed", message: "筛选完成", outlet: "confirmed", finishedAt: "2026-01-01T00:06:00Z", completed: 2, total: 2 };
    let task = runningTask;
    await startAi({ get_openai_policy_task: () => task, list_profiles: [{ id: "p1", displayName: "Home" }], get_rules: [] });
    const toasts = [];
    const toast = $("#toast");
    new MutationObserver(() => toasts.push(toast.textContent.replace(/[\u2068\u2069]/g, ""))).observe(toast, { childList: true, characterData: true, subtree: true });
    task = done;
    const { refreshBase } = await import("../../src/frame/refresh.js");
    await refreshBase();
    await vi.advanceTimersByTimeAsync(2000);
    expect(toasts.filter((text) => text === "Home：筛选完成 · 已核对本轮推荐出口")).toHaveLength(1);
  });

  test("starting generation sends the profile and shows its subtitle; in manual mode it asks to switch first", async () => {
    const task = { profileId: "p1", running: true, phase: "checking", completed: 1, total: 4, message: "检测中" };
    const views = await startAi({ start_openai_policy_generation: task, get_openai_policy_task: null });
    actionButton("generate").click();
    await vi.advanceTimersByTimeAsync(0);
    expect(views.fake.callsOf("start_openai_policy_generation")[0].args).toEqual({ profileId: "p1", autoMaintain: true });
    expect(cardEl().querySelector(".policy-head p").textContent).toBe("检测 OpenAI 可达性 · 1/4");
    expect(cardEl().querySelector('[role="progressbar"]').getAttribute("aria-valuenow")).toBe("25");
    const manual = await startAi({ get_manual_outbound: { mode: "manual", revision: "m1", activeProfileId: "p1" } });
    const { startGeneration } = await import("../../src/views/ai_proxies.js");
    await startGeneration();
    expect(manual.fake.callsOf("start_openai_policy_generation")).toHaveLength(0);
    expect($("#toast").textContent).toBe("请先点击「使用 AI 代理」确认切换，再生成灾备策略。");
    expect($("#proxy-mode-notice").classList.contains("is-hidden")).toBe(false);
  });
});

describe("node choice and health check", () => {
  test("a node of the failover group is applied without a question when its cost is known", async () => {
    const views = await startAi({
      select_proxy: ({ proxy }) => ({ group: GROUP, groupType: "Selector", now: proxy, manualNode: proxy, writeState: "accepted" }),
    });
    const list = cardEl().querySelector(".node-choice-list");
    list.value = SVG;
    list.dispatchEvent(new Event("change", { bubbles: true }));
    await vi.advanceTimersByTimeAsync(0);
    expect(cardEl().querySelector(".node-choice-form [type=submit]").textContent).toBe("应用节点");
    cardEl().querySelector(".node-choice-form").requestSubmit();
    await vi.advanceTimersByTimeAsync(0);
    expect(views.fake.callsOf("select_proxy")[0].args).toEqual({ group: GROUP, proxy: SVG, profileId: "p1", revisionId: "r1", modeRevision: "m1" });
    expect($("#toast").textContent).toBe(`已应用节点：${SVG}`);
  });

  test("an answer of unknown write state leaves the choice unapplied", async () => {
    await startAi({ select_proxy: { group: GROUP, groupType: "Selector", now: SVG, manualNode: SVG, writeState: "unknown" } });
    const list = cardEl().querySelector(".node-choice-list");
    list.value = SVG;
    list.dispatchEvent(new Event("change", { bubbles: true }));
    cardEl().querySelector(".node-choice-form").requestSubmit();
    await vi.advanceTimersByTimeAsync(0);
    expect($("#toast").textContent).toBe(`节点操作结果未确认，核心当前出口：${SVG}。请刷新核对。`);
  });

  test("the health check starts for its scope and lists each node's state as text", async () => {
    const scope = { kind: "ai", profileId: "p1", revisionId: "r1", modeRevision: "m1", runtimePid: 7, runtimeStartedAt: "2026-01-01T00:00:00Z", routingMode: "rule" };
    const views = await startAi({
      start_ai_health_check: { id: "h1", scope, sequence: 1, phase: "running", valid: true, message: "检查中", startedAt: "2026-01-01T00:00:00Z",
        nodes: [{ name: HOSTILE, state: "passed", delayMs: 80 }, { name: SVG, state: "testing", delayMs: null }] },
    });
    expect(actionButton("health").textContent).toBe("立即健康检查");
    actionButton("health").click();
    await vi.advanceTimersByTimeAsync(0);
    expect(views.fake.callsOf("start_ai_health_check")[0].args).toEqual({ profileId: "p1", revisionId: "r1", modeRevision: "m1" });
    expect(actionButton("health").textContent).toBe("健康检查中…");
    const lines = [...cardEl().querySelectorAll(".health-results li")].map((line) => line.textContent);
    expect(lines).toEqual([`${HOSTILE} 可达 · 80 ms`, `${SVG} 检查中`]);
    expect(actionButton("health-cancel").textContent).toBe("取消检查");
    expect(cardEl().querySelector("img, svg")).toBeNull();
  });

  test("a health check refused over the node limit shows the limit, translated", async () => {
    const details = "输入错误: 当前配置超过 1000 个测试节点，请拆分配置后测试；本次未开始";
    const refusal = { code: "INVALID_INPUT", message: details, userMessage: { title: "请检查填写的内容", description: "输入内容需要调整，详情中可查看具体原因。", action: "details", details } };
    await startAi({ app_locale: localeStatus("en"), start_ai_health_check: () => { throw refusal; } });
    actionButton("health").click();
    await vi.advanceTimersByTimeAsync(0);
    expect(withoutIsolates(cardEl().textContent)).toContain("The profile has more than 1000 nodes to test");
  });
});

describe("a language switch", () => {
  const SCOPE = { kind: "ai", profileId: "p1", revisionId: "r1", modeRevision: "m1", runtimePid: 7, runtimeStartedAt: "2026-01-01T00:00:00Z", routingMode: "rule" };
  const RANKING = {
    profileId: "p1", revisionId: "r1", running: true, eligible: true, lastCheck: "2026-01-01T00:00:00Z",
    nodes: [{ name: SVG, rank: 1, recommendationScore: 91.25, streamSamples: 4, connectionSamples: 3, cooldownSeconds: 30, probeOk: true },
      { name: "c", rank: 2, recommendationScore: null, streamSamples: 1, probeOk: false }],
  };
  const HEALTH = { id: "h1", scope: SCOPE, sequence: 1, phase: "completed", valid: true, message: "检测中", startedAt: "2026-01-01T00:00:00Z",
    finishedAt: "2026-01-01T00:00:05Z", nodes: [{ name: HOSTILE, state: "passed", delayMs: 80 }, { name: SVG, state: "timeout", delayMs: null }] };

  // Everything the card shows, its options' texts and the progress bar's label included.
  const shown = () => [cardEl().textContent, ...[...cardEl().querySelectorAll("option")].map((option) => option.textContent),
    cardEl().querySelector('[role="progressbar"]')?.getAttribute("aria-label") ?? ""].join("\n");

  const cardIn = (first, then, extra) => readAfterSwitch(first, then, (locale) => startAi({ app_locale: locale, ...extra }), shown);

  // Drawn in English and switched to German, the card reads as one drawn in German: no value stays
  // in the language it was drawn in, and no Chinese is left.
  test.each([
    ["another subscription generating", { get_openai_policy_task: { profileId: "p2", running: true, phase: "checking", completed: 1, total: 4 } }],
    ["this profile generating", { get_openai_policy_task: { profileId: "p1", running: true, phase: "preparing", completed: 1, total: 4, message: "准备独立检测环境", diagnostics: { extracted: 3 } } }],
    ["a live ranking, the node choice and the health results", { get_proxies: proxies({}, RANKING), node_test_status: HEALTH }],
    ["health results without a message, and a screening on another day", {
      get_active_profile: profileWith({ ...POLICY, lastBenchmarkedAt: "2025-12-01T10:00:00Z" }), node_test_status: { ...HEALTH, message: "" },
    }],
  ])("%s", async (_, extra) => {
    const drawnInGerman = await cardIn("de", "de", extra);
    // The group's name and the fixture's region reason are data, not texts of the page.
    expect(drawnInGerman.replaceAll(GROUP, "").replaceAll("地区不符", "")).not.toMatch(/\p{Script=Han}/u);
    expect(await cardIn("en", "de", extra)).toBe(drawnInGerman);
  });
});
