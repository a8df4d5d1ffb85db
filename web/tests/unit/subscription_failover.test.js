// The failover generation in a subscription's details: started and stopped from the row, shown there
// and in the AI view alike from the one task the page polls.
import { describe, expect, test, vi } from "vitest";
import { $, fakeTimersForEachTest, nativeSide, startWithViews } from "./views_support.js";

fakeTimersForEachTest();

const entry = (id, policy = null) => ({
  profile: { id, displayName: `订阅 ${id}`, source: { type: "remote_subscription", host: "sub.example.test" }, routingMode: "rule", activeRevisionId: "r1", openaiPolicy: policy },
  summary: { nodeCount: 3, proxyProviderCount: 1 },
  revisionCount: 1,
  latestFetchedAt: "2026-06-01T00:00:00Z",
  latestMetadata: { bytes: 2048 },
  latestValidation: { valid: true },
  status: null,
});

const running = (completed, total) => ({ running: true, profileId: "s1", phase: "checking", completed, total, error: null, finishedAt: null });

async function openDetails(handlers) {
  const views = await startWithViews(nativeSide({
    get_active_profile: { profile: entry("s1").profile, routingMode: "rule" },
    list_subscriptions: [entry("s1"), entry("s2", { enabled: true, selectedNodes: [{ name: "a" }] })],
    get_manual_outbound: { mode: "ai", revision: "m1" },
    ...handlers,
  }));
  views.shell.navigateTo("subscriptions");
  await vi.advanceTimersByTimeAsync(0);
  for (const more of document.querySelectorAll('[data-subscription-action="more"]')) more.click();
  return views;
}

const tool = (id, action) => document.querySelector(`#sub-details-${id} [data-subscription-action="${action}"]`);
const failoverFact = (id) => {
  const terms = [...document.querySelectorAll(`#sub-details-${id} dt`)];
  return terms.find((term) => term.textContent === "灾备状态").nextElementSibling.textContent;
};

describe("the failover generation in a subscription's details", () => {
  test("the label follows the policy; a generation runs, shows its progress in its row, blocks the others and stops from there", async () => {
    let task = null;
    const views = await openDetails({
      get_openai_policy_task: () => task,
      start_openai_policy_generation: () => (task = running(1, 4)),
      cancel_openai_policy_generation: () => (task = { ...running(2, 4), running: false, phase: "failed", error: "没有可达节点", finishedAt: "t" }),
    });
    expect([tool("s1", "openai-generate").textContent, tool("s2", "openai-generate").textContent]).toEqual(["OpenAI 灾备", "重新生成灾备"]);
    expect(failoverFact("s2")).toBe("OpenAI 灾备 · 1 个节点");

    tool("s1", "openai-generate").click();
    await vi.advanceTimersByTimeAsync(0);
    expect(views.fake.callsOf("start_openai_policy_generation")[0].args.profileId).toBe("s1");
    expect(tool("s1", "openai-cancel").textContent).toBe("停止生成 1/4");
    expect(failoverFact("s1")).toBe("正在生成灾备 1/4");
    expect(tool("s2", "openai-generate").disabled).toBe(true);

    // The task poll moves the row on.
    task = running(3, 0);
    await vi.advanceTimersByTimeAsync(1_000);
    expect(failoverFact("s1")).toBe("正在生成灾备 3/—");

    tool("s1", "openai-cancel").click();
    await vi.advanceTimersByTimeAsync(0);
    expect(views.fake.callsOf("cancel_openai_policy_generation")).toHaveLength(1);
    expect(failoverFact("s1")).toBe("上次灾备生成失败 · 没有可达节点");
    expect(tool("s2", "openai-generate").disabled).toBe(false);
  });

  test("with manual outbound in force the button leads to the AI view and starts nothing", async () => {
    const views = await openDetails({ get_manual_outbound: { mode: "manual", revision: "m1" }, start_openai_policy_generation: () => running(0, 1) });
    tool("s1", "openai-generate").click();
    await vi.advanceTimersByTimeAsync(0);
    expect(views.state.pageState.view).toBe("proxies");
    expect($("#toast").textContent).toBe("请先点击「使用 AI 代理」确认切换，再生成灾备策略。");
    expect(views.fake.callsOf("start_openai_policy_generation")).toHaveLength(0);
  });
});
