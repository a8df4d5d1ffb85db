// What the refreshes and the views' entries read, and the busy form of the overview's node refresh.
import { describe, expect, test, vi } from "vitest";
import { $, fakeTimersForEachTest, nativeSide, openView, startWithViews } from "./views_support.js";

fakeTimersForEachTest();

const RUNNING = { phase: "running", pid: 7, message: "" };

describe("the refresh steps", () => {
  test("a full refresh reads the domain route silently", async () => {
    const views = await startWithViews(nativeSide({ domain_route_status: null }));
    const before = views.fake.callsOf("domain_route_status").length;
    expect(await views.refresh.refreshBase()).toBe(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(views.fake.callsOf("domain_route_status").length).toBeGreaterThan(before);
    expect($("#toast").textContent).toBe("");
  });

  test.each([
    ["busy", { phase: "restoring", unexpectedExit: false, message: "正在恢复" }, true],
    ["idle", { phase: "idle", unexpectedExit: false, message: "" }, false],
  ])("the 3-second timer reads the session-resume status only while resumption is busy (%s)", async (_, record, reads) => {
    const views = await startWithViews(nativeSide({ get_session_resume_status: record }));
    await vi.advanceTimersByTimeAsync(0);
    const before = views.fake.callsOf("get_session_resume_status").length;
    await vi.advanceTimersByTimeAsync(3_000);
    expect(views.fake.callsOf("get_session_resume_status").length > before).toBe(reads);
  });

  test.each([
    ["nothing was busy", false, true],
    ["a proxy request was busy when it began", true, false],
  ])("a forced runtime refresh that sees the core start reads the control snapshot when %s", async (_, busyAtStart, reads) => {
    const views = await startWithViews(nativeSide({ proxy_control_status: { serial: 1, busy: null, completed: 0 } }));
    await vi.advanceTimersByTimeAsync(0);
    const before = views.fake.callsOf("proxy_control_status").length;
    views.fake.handlers.runtime_status = RUNNING;
    views.state.busy.proxyActionBusy = busyAtStart;
    await views.refresh.refreshRuntime(true);
    views.state.busy.proxyActionBusy = false;
    expect(views.fake.callsOf("proxy_control_status").length > before).toBe(reads);
  });
});

describe("the views' own reads", () => {
  test("the effective rules are read on their tab only while the core runs; the history list starts with 选择历史版本", async () => {
    const view = { revision: 1, rules: [], history: [], targets: ["Proxy"], warnings: [], routingMode: "rule" };
    const views = await startWithViews(nativeSide({ get_user_rules: view, get_rules: { rules: [] } }));
    await openView(views, "rules");
    expect($("#user-rules-history option").textContent).toBe("选择历史版本");
    $('[data-rule-tab="effective"]').click();
    await vi.advanceTimersByTimeAsync(0);
    expect(views.fake.callsOf("get_rules")).toHaveLength(0);
    expect($("#toast").textContent).toBe("");
  });

  test("entering the AI proxies view loads the node costs of an open panel", async () => {
    const views = await startWithViews(nativeSide({ get_openai_costs: null }));
    await openView(views, "proxies");
    $("#openai-cost-settings").open = true;
    await openView(views, "overview");
    const before = views.fake.callsOf("get_openai_costs").length;
    await openView(views, "proxies");
    expect(views.fake.callsOf("get_openai_costs").length).toBe(before + 1);
  });

  test("the overview's 刷新节点 is busy while its read runs", async () => {
    const views = await startWithViews(nativeSide({ runtime_status: RUNNING, get_proxies: { proxies: {} } }));
    await vi.advanceTimersByTimeAsync(0);
    views.fake.handlers.get_proxies = "hold";
    const button = $("#overview-nodes-refresh");
    button.click();
    await vi.advanceTimersByTimeAsync(0);
    expect([button.textContent, button.disabled, button.getAttribute("aria-busy")]).toEqual(["正在刷新…", true, "true"]);
    for (const held of views.fake.held.filter((call) => call.name === "get_proxies")) held.resolve({ proxies: {} });
    await vi.advanceTimersByTimeAsync(0);
    expect([button.textContent, button.disabled, button.hasAttribute("aria-busy")]).toEqual(["刷新节点", false, false]);
  });

  test("with the route on, a saved draft with a setup issue says the issue", async () => {
    const draft = { tools: [], customDomains: ["a.example.com"], domains: ["a.example.com"], target: "Gone" };
    const status = {
      document: { revision: 3, enabled: true, draft, applied: draft },
      presets: [], targets: ["AI"], profileId: "p1", profileRevision: "r1", status: "已开启", readiness: "ready",
      verification: "verified", ingress: { state: "system_proxy", message: "" }, warning: null,
    };
    const views = await startWithViews(nativeSide({
      domain_route_status: status, save_domain_route: () => status,
      legacy_route_status: { enabled: false, active: false, revision: 1, lastError: null, codex: { hasBackup: false, configRevision: 1, warning: null } },
    }));
    await openView(views, "routing");
    await vi.advanceTimersByTimeAsync(0);
    $("#domain-form").requestSubmit();
    await vi.advanceTimersByTimeAsync(0);
    expect(views.fake.callsOf("save_domain_route")).toHaveLength(1);
    expect($("#domain-feedback").textContent).toBe("请选择当前配置中的有效出口，并保存草稿。");
  });
});
