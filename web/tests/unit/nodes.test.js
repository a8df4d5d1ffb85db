import { describe, expect, test, vi } from "vitest";
import { $, HOSTILE, fakeTimersForEachTest, nativeSide, readAfterSwitch, startWithViews } from "./views_support.js";
import { groupList, resolveExit, selectionOutcome } from "../../src/views/nodes.js";

fakeTimersForEachTest();

// Groups G0 → G1 → … → G(n-1) → node "N".
function nested(count, type = "Selector") {
  const proxies = { N: { type: "Socks5" } };
  for (let i = 0; i < count; i += 1) proxies[`G${i}`] = { type, now: i + 1 < count ? `G${i + 1}` : "N", all: [i + 1 < count ? `G${i + 1}` : "N"] };
  return { proxies };
}

describe("the exit resolution and the group list", () => {
  test.each([
    ["15 nested groups resolve", nested(15), "N", 16],
    ["16 nested groups give no exit", nested(16), null, 16],
    ["a loop ends with no exit", { proxies: { A: { type: "Selector", now: "B", all: ["B"] }, B: { type: "Selector", now: "A", all: ["A"] } } }, null, 2],
    ["a LoadBalance on the way", { proxies: { A: { type: "Selector", now: "L", all: ["L"] }, L: { type: "LoadBalance", now: "N", all: ["N"] }, N: {} } }, null, 2],
    ["a missing member", { proxies: { A: { type: "Selector", now: "gone", all: ["gone"] } } }, null, 1],
  ])("%s", (_, proxies, exit, length) => {
    const first = Object.keys(proxies.proxies).find((name) => name !== "N");
    const result = resolveExit(proxies, first);
    expect(result.exit).toBe(exit);
    expect(result.chain).toHaveLength(length);
  });

  test("the groups of each routing mode", () => {
    const proxies = { proxies: { GLOBAL: { all: ["A"] }, A: { all: ["n"] }, "🤖 OpenAI 自动灾备": { all: ["n"] }, PASS: { all: [] }, n: {}, B: { all: [] } } };
    expect(groupList(proxies, "rule")).toEqual(["A", "B"]);
    expect(groupList(proxies, "global")).toEqual(["GLOBAL"]);
    expect(groupList(proxies, "direct")).toEqual([]);
    expect(groupList({ proxies: {} }, "global")).toEqual([]);
  });

  test.each([
    ["applied", "n1", { group: "G", groupType: "Selector", now: "n1", writeState: "accepted" }, ["已应用节点：n1", "success"]],
    ["not confirmed", "n1", { group: "G", now: "n0", writeState: "unknown" }, ["节点操作结果未确认，核心当前出口：n0。请刷新核对。", "info"]],
    ["restored", null, { group: "G", groupType: "URLTest", now: "n0", fixed: "", writeState: "accepted" }, ["已恢复自动选择", "success"]],
    ["preferred but elsewhere", "n1", { group: "G", groupType: "Fallback", now: "n0", fixed: "n1", writeState: "accepted" }, ["已设为优先节点，当前出口：n0", "info"]],
    ["still elsewhere", "n1", { group: "G", groupType: "Selector", now: "n0", writeState: "accepted" }, ["核心仍使用 n0，尚未切到所选节点。", "info"]],
  ])("the outcome: %s", (_, node, answer, expected) => {
    expect(selectionOutcome("G", node, answer)).toEqual(expected);
  });
});

const RUNNING = { phase: "running", pid: 7, startedAt: "2026-01-01T00:00:00Z", message: "" };
const ACTIVE = { profile: { id: "p1", activeRevisionId: "r1", displayName: "Home", routingMode: "rule" } };

function snapshot(memberCount = 3) {
  const members = Array.from({ length: memberCount }, (_, i) => `node ${i}`);
  const proxies = { [HOSTILE]: { type: "Selector", now: "node 1", all: members } };
  for (const [i, name] of members.entries()) proxies[name] = { type: "Socks5", history: [{ delay: 100 + i }] };
  proxies["<svg onload=alert(2)>"] = { type: "URLTest", now: HOSTILE, all: [HOSTILE], fixed: "" };
  return { profileId: "p1", revisionId: "r1", modeRevision: "m1", proxies };
}

async function startNodes(extra = {}, memberCount = 3) {
  return startWithViews(nativeSide({ runtime_status: RUNNING, get_active_profile: ACTIVE, get_proxies: snapshot(memberCount), ...extra }));
}

describe("the node views", () => {
  test("the overview panel: the exit and its chain, markup names as text", async () => {
    await startNodes();
    await vi.advanceTimersByTimeAsync(0);
    const content = $("#overview-nodes-content");
    expect(content.querySelector(".node-exit").textContent).toBe("node 1");
    expect(content.querySelector(".node-chain").textContent).toBe(`${HOSTILE} → node 1`);
    expect([...content.querySelectorAll("#overview-node-group option")].map((o) => o.textContent)).toEqual([HOSTILE, "<svg onload=alert(2)>"]);
    expect(document.querySelector("#overview-nodes-panel img, #overview-nodes-panel svg")).toBeNull();
  });

  test("450 members page 200/400/450, a search starts again at 200", async () => {
    const views = await startNodes({}, 450);
    views.shell.navigateTo("manual");
    await vi.advanceTimersByTimeAsync(0);
    const card = () => document.querySelector("#proxy-groups .manual-group");
    expect(card().querySelector(".group-name").textContent).toBe(HOSTILE);
    const rows = () => card().querySelectorAll(".node-row").length;
    const more = () => card().querySelector("[data-node-more]");
    expect(rows()).toBe(200);
    expect(more().textContent).toBe("显示更多（200/450）");
    more().click();
    expect(rows()).toBe(400);
    expect(more().textContent).toBe("显示更多（400/450）");
    more().click();
    expect(rows()).toBe(450);
    expect(more()).toBeNull();
    $("#manual-search").value = "node";
    $("#manual-search").dispatchEvent(new Event("input"));
    expect(rows()).toBe(200);
    $("#manual-sort").value = "delay";
    $("#manual-sort").dispatchEvent(new Event("change"));
    expect(card().querySelector(".node-name").textContent).toBe("node 0");
  });

  test("choosing a node asks, sends the selection with the revisions, and reports the applied node", async () => {
    const views = await startNodes({
      select_proxy: ({ group, proxy }) => ({ group, groupType: "Selector", now: proxy, manualNode: proxy, writeState: "accepted" }),
    });
    views.shell.navigateTo("manual");
    await vi.advanceTimersByTimeAsync(0);
    const choice = [...document.querySelectorAll("[data-node-choice]")].find((button) => button.dataset.nodeChoice === "node 2");
    choice.click();
    await vi.advanceTimersByTimeAsync(0);
    expect($("#confirmation-title").textContent).toBe("应用所选节点？");
    expect($("#confirmation-message").textContent).toContain(`${HOSTILE} → node 2。`);
    document.querySelector('[data-confirmation-action="confirm"]').click();
    await vi.advanceTimersByTimeAsync(0);
    expect(views.fake.callsOf("select_proxy")[0].args).toEqual({ group: HOSTILE, proxy: "node 2", profileId: "p1", revisionId: "r1", modeRevision: "m1" });
    expect($("#toast").textContent).toBe("已应用节点：node 2");
  });

  test("in AI mode the mode line says so and the group and routing controls are locked", async () => {
    const views = await startNodes({ get_manual_outbound: { mode: "ai", revision: "m1", activeProfileId: "p1" } });
    views.shell.navigateTo("manual");
    await vi.advanceTimersByTimeAsync(0);
    expect($("#manual-current").textContent.replace(/[\u2068\u2069]/g, "")).toBe("当前选点方式：AI 代理");
    expect($("#manual-controls").disabled).toBe(true);
    expect([...document.querySelectorAll("[data-node-choice]")].every((button) => button.disabled)).toBe(true);
    expect([...document.querySelectorAll("#home-routing-mode [data-routing-mode]")].every((button) => button.disabled)).toBe(true);
  });

  test("a snapshot of another outbound revision is refused with its reason", async () => {
    const views = await startNodes({ get_proxies: { ...snapshot(), modeRevision: "old" } });
    views.shell.navigateTo("manual");
    await vi.advanceTimersByTimeAsync(0);
    expect($("#proxy-groups").textContent).toBe("选点方式已变化，请刷新页面状态后重试");
  });
});

describe("the node details", () => {
  const DETAILS = {
    group: HOSTILE, nodeName: "<svg onload=alert(2)>", routeChain: [HOSTILE, "<svg onload=alert(2)>"], nodeType: "Socks5", alive: false,
    udp: true, providerName: null, maskedServer: "1.2.*.*", port: 1080, network: "tcp", tls: "",
    history: [{ time: "2026-01-01T00:00:00Z", delayMs: 100 }, { time: "2026-01-01T00:01:00Z", delayMs: 0 }, { time: "2026-01-01T00:02:00Z", delayMs: 300 }],
    lastDelayMs: 300,
  };

  test("opened from the overview: facts and bars as text, one read per key, closed by navigation", async () => {
    const views = await startNodes({ get_current_node_details: DETAILS });
    await vi.advanceTimersByTimeAsync(0);
    // The overview's own read of the shown group comes first.
    const before = views.fake.callsOf("get_current_node_details").length;
    $("#overview-nodes-content [data-node-open]").click();
    $("#overview-nodes-content [data-node-open]").click();
    await vi.advanceTimersByTimeAsync(0);
    expect(views.fake.callsOf("get_current_node_details").slice(before)).toEqual([{ name: "get_current_node_details", args: { group: HOSTILE } }]);
    const modal = $("#node-details-modal");
    expect(modal.classList.contains("is-hidden")).toBe(false);
    expect(modal.querySelector(".node-details-name").textContent).toBe("<svg onload=alert(2)>");
    expect(modal.querySelector(".node-route-chain").textContent).toBe(`${HOSTILE}›<svg onload=alert(2)>`);
    expect(modal.querySelector("img, svg")).toBeNull();
    const bars = [...modal.querySelectorAll(".delay-bar")];
    expect(bars.map((bar) => [bar.style.height, bar.title])).toEqual([["18px", "100 ms"], ["34px", "300 ms"]]);
    expect(modal.textContent).toContain("平均 200 ms · 等待故障切换");
    views.shell.navigateTo("manual");
    expect(modal.classList.contains("is-hidden")).toBe(true);
  });

  // Drawn in English and switched to German, the dialog reads as one drawn in German, the time of
  // the last check included, whether it was today or on another day.
  test.each([
    ["today", new Date(2026, 0, 1, 9, 5)],
    ["on another day", new Date(2025, 11, 30, 9, 5)],
  ])("a language switch with the last check %s", async (_, checkedAt) => {
    const history = [...DETAILS.history.slice(0, 2), { time: checkedAt.toISOString(), delayMs: 300 }];
    const dialogIn = (first, then) => readAfterSwitch(first, then, async (locale) => {
      vi.setSystemTime(new Date(2026, 0, 1, 12, 0));
      await startNodes({ app_locale: locale, get_current_node_details: { ...DETAILS, group: "G", routeChain: ["G", "n"], nodeName: "n", history } });
      await vi.advanceTimersByTimeAsync(0);
      $("#overview-nodes-content [data-node-open]").click();
      await vi.advanceTimersByTimeAsync(0);
    }, () => $("#node-details-content").textContent);
    const german = await dialogIn("de", "de");
    expect(german).toContain("09:05");
    expect(german).not.toMatch(/\p{Script=Han}/u);
    expect(await dialogIn("en", "de")).toBe(german);
  });

  test("a group without a single exit has its details button disabled", async () => {
    await startNodes({ get_proxies: { ...snapshot(), proxies: { A: { type: "LoadBalance", now: "n", all: ["n"] }, n: {} } } });
    await vi.advanceTimersByTimeAsync(0);
    const button = $("#overview-nodes-content [data-node-open]");
    expect(button.disabled).toBe(true);
    expect($("#overview-nodes-content .node-exit").textContent).toBe("无法确定单一出口");
  });
});

describe("the overview's current-nodes panel", () => {
  const FAILOVER = "🤖 OpenAI 自动灾备";
  const AI_ACTIVE = { profile: { ...ACTIVE.profile, openaiPolicy: { enabled: true } } };
  const AI_OUTBOUND = { mode: "ai", revision: "m1" };
  function aiSnapshot() {
    const held = snapshot();
    held.proxies[FAILOVER] = { type: "Selector", now: "node 2", all: ["node 0", "node 2"] };
    held.proxies["node 2"] = { ...held.proxies["node 2"], trafficMultiplier: 1.5, metadata: { eligible: true, regionReason: "美国", multiplierSource: "name" } };
    return held;
  }
  const DETAILS = {
    [HOSTILE]: { group: HOSTILE, nodeName: "node 1", routeChain: [HOSTILE, "node 1"], nodeType: "Shadowsocks", alive: false, maskedServer: "1.2.*.*", port: 443, network: "", providerName: null },
    // Read for another exit than the snapshot's: not used.
    [FAILOVER]: { group: FAILOVER, nodeName: "node 0", routeChain: [FAILOVER, "node 0"], nodeType: "Trojan", alive: true, maskedServer: "9.9.*.*", port: 1, network: "ws", providerName: "p" },
  };
  const sections = () => [...document.querySelectorAll("#overview-nodes-content .node-section")];
  const facts = (section) => Object.fromEntries([...section.querySelectorAll("dt")].map((dt) => [dt.textContent, dt.nextElementSibling.textContent]));
  const footer = () => $('#overview-nodes-content [data-render-key="nodes-footer"]').textContent;

  test("with the AI outbound and an enabled policy: the failover group's own section, details used only for the exit they describe", async () => {
    const views = await startNodes({
      get_active_profile: AI_ACTIVE, get_manual_outbound: AI_OUTBOUND, get_proxies: aiSnapshot(),
      get_current_node_details: ({ group }) => DETAILS[group],
    });
    await vi.advanceTimersByTimeAsync(0);
    expect(views.fake.callsOf("get_current_node_details").map((call) => call.args.group).sort()).toEqual([HOSTILE, FAILOVER].sort());
    const [ordinary, failover] = sections();
    expect(sections().map((section) => section.querySelector("h3").textContent)).toEqual(["普通代理", "OpenAI 专用出口"]);
    expect(ordinary.querySelector(".node-status").textContent).toBe("最近探测失败");
    expect(facts(ordinary)).toMatchObject({ 协议: "Shadowsocks", "服务器（脱敏）": "1.2.*.*", "端口 / 传输": "443 / 未声明", 来源: "本地配置" });
    expect(failover.querySelector(".node-exit").textContent).toBe("node 2");
    expect(failover.querySelector(".node-chain").textContent).toBe(`${FAILOVER} → node 2`);
    expect(failover.querySelector(".node-status").textContent).toBe("尚无有效检测");
    expect(facts(failover)).toEqual({
      策略组: FAILOVER, 协议: "Socks5", 最近有效延迟: "102 ms", "服务器（脱敏）": "未提供", "端口 / 传输": "—", 来源: "待查询",
      地区资格: "美国", "流量倍率（名称识别）": "1.5×",
    });
    expect(failover.querySelector("[data-node-goto]").dataset.nodeGoto).toBe(FAILOVER);
    expect(footer()).toBe("OpenAI 专用出口仅用于命中对应规则的请求；用户自定义规则可能优先。 切换只影响后续新连接，不主动断开已有连接。");
    // Its "切换节点" leads to the policy card, focused where the node is chosen.
    failover.querySelector("[data-node-goto]").click();
    await vi.advanceTimersByTimeAsync(0);
    expect(views.state.pageState.view).toBe("proxies");
    expect($("#openai-policy-card").contains(document.activeElement)).toBe(true);
  });

  test.each([
    ["the manual outbound", {}, "OpenAI 灾备未启用，普通代理选点可独立使用。 切换只影响后续新连接，不主动断开已有连接。"],
    ["a policy switched off", { get_active_profile: ACTIVE, get_manual_outbound: AI_OUTBOUND }, "OpenAI 灾备未启用，普通代理选点可独立使用。 切换只影响后续新连接，不主动断开已有连接。"],
    ["no failover group in the snapshot", { get_manual_outbound: AI_OUTBOUND, get_proxies: snapshot() }, "OpenAI 专用出口仅用于命中对应规则的请求；用户自定义规则可能优先。 切换只影响后续新连接，不主动断开已有连接。"],
  ])("no failover section with %s", async (_, overrides, expectedFooter) => {
    const views = await startNodes({ get_active_profile: AI_ACTIVE, get_proxies: aiSnapshot(), get_current_node_details: ({ group }) => DETAILS[group], ...overrides });
    await vi.advanceTimersByTimeAsync(0);
    expect(sections().map((section) => section.querySelector("h3").textContent)).toEqual(["普通代理"]);
    expect(views.fake.callsOf("get_current_node_details").map((call) => call.args.group)).toEqual([HOSTILE]);
    expect(footer()).toBe(expectedFooter);
  });
});
