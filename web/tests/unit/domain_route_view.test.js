import { describe, expect, test, vi } from "vitest";
import { $, HOSTILE, fakeTimersForEachTest, nativeSide, openView, startWithViews } from "./views_support.js";

fakeTimersForEachTest();

const draftOf = (over = {}) => ({ tools: ["openai"], customDomains: ["a.example.com"], domains: ["api.openai.com", "a.example.com"], target: "AI", ...over });

function statusOf({ revision = 3, enabled = false, draft = draftOf(), applied = null, ...over } = {}) {
  return {
    document: { revision, enabled, draft, applied },
    presets: [{ id: "openai", name: "OpenAI", domains: ["api.openai.com"], note: "n" }, { id: "claude", name: HOSTILE, domains: [], note: "" }],
    targets: ["AI", HOSTILE],
    profileId: "p1", profileRevision: "r1", status: "已关闭", readiness: "ready", verification: "verified",
    ingress: { state: "system_proxy", message: "" }, warning: null,
    ...over,
  };
}

const LEGACY = { enabled: false, active: false, revision: 1, lastError: null, codex: { hasBackup: false, configRevision: 1, warning: null } };

async function openRouting(handlers = {}) {
  const views = await startWithViews(nativeSide({ domain_route_status: statusOf(), legacy_route_status: LEGACY, ...handlers }));
  await openView(views, "routing");
  await vi.advanceTimersByTimeAsync(0);
  return views;
}

const typeDomains = (text) => {
  const area = $("#domain-domains");
  area.value = text;
  area.dispatchEvent(new Event("input", { bubbles: true }));
};
const confirm = async () => {
  await vi.advanceTimersByTimeAsync(0);
  $('[data-confirmation-action="confirm"]').click();
  await vi.advanceTimersByTimeAsync(0);
};

describe("the domain-routing view", () => {
  test("the form from the draft, outside names as text, a vanished target marked, the status read back", async () => {
    const missing = statusOf({ draft: draftOf({ target: "Gone" }) });
    const views = await openRouting({ domain_route_status: missing });
    expect($("#domain-domains").value).toBe("a.example.com");
    expect([...document.querySelectorAll("#domain-tools input[data-tool]")].map((box) => [box.dataset.tool, box.checked])).toEqual([
      ["openai", true], ["claude", false],
    ]);
    expect($("#domain-tools").textContent).toContain(HOSTILE);
    expect(document.querySelector("#routing-view img")).toBeNull();
    expect([...$("#domain-target").options].map((option) => option.textContent)).toEqual([
      "请明确选择出口", "AI", HOSTILE, "Gone · 当前配置缺失",
    ]);
    expect($("#domain-target").value).toBe("Gone");
    expect($("#domain-status").textContent).toBe("已关闭 · 请选择当前配置中的有效出口，并保存草稿。");
    expect($("#domain-toggle").textContent).toBe("设置路由");
    expect($("#domain-feedback").textContent).toBe("状态已刷新，未修改网络设置。");
    expect(views.state.pageState.routeIngress).toEqual({ state: "system_proxy", message: "" });
    $("#domain-toggle").click();
    await vi.advanceTimersByTimeAsync(0);
    expect(document.activeElement).toBe($("#domain-target"));
    expect(views.fake.callsOf("apply_domain_route")).toHaveLength(0);
  });

  test.each([
    ["101 lines are refused and nothing is sent", Array.from({ length: 101 }, (_, i) => `d${i}.example.com`).join("\n"), "域名名单最多 100 条。", null],
    ["a repeat with a trailing slash is refused", "a.example.com\na.example.com/", "域名重复，请合并后保存。", null],
    ["a port is refused", "a.example.com:443", "请填域名或 *.子域通配符，不含端口、参数或具体路径；域名规则覆盖所有路径。", null],
    ["the scheme, capitals and the path wildcard are removed", "HTTPS://A.Example.com/*\n*.b.example.com", null, ["a.example.com", "*.b.example.com"]],
  ])("saving: %s", async (_name, text, error, saved) => {
    const views = await openRouting({ save_domain_route: ({ policy }) => statusOf({ revision: 4, draft: { ...policy, domains: policy.customDomains } }) });
    typeDomains(text);
    expect($("#domain-revision").textContent).toBe("编辑尚未保存 · 保存不改变流量，应用需确认。");
    $("#domain-form").requestSubmit();
    await vi.advanceTimersByTimeAsync(0);
    const calls = views.fake.callsOf("save_domain_route");
    if (error) {
      expect(calls).toHaveLength(0);
      expect($("#domain-feedback").textContent).toBe(error);
      expect($("#domain-feedback").dataset.tone).toBe("error");
      return;
    }
    expect(calls.map((call) => call.args)).toEqual([
      { policy: { tools: ["openai"], customDomains: saved, target: "AI" }, expectedRevision: 3 },
    ]);
    expect($("#domain-feedback").textContent).toBe("草稿已保存，当前流量未改变。点击开启路由并确认后生效。");
    expect($("#domain-domains").value).toBe(saved.join("\n"));
  });

  test("turning on with unsaved edits focuses save; wrong mode focuses the target", async () => {
    const views = await openRouting();
    typeDomains("c.example.com");
    $("#domain-toggle").click();
    await vi.advanceTimersByTimeAsync(0);
    expect($("#domain-feedback").textContent).toBe("编辑尚未保存。请保存草稿，再确认开启路由。");
    expect(document.activeElement).toBe($("#domain-save"));
    $("#domain-reset").click();
    expect($("#domain-domains").value).toBe("a.example.com");
    views.fake.handlers.domain_route_status = statusOf({ readiness: "wrong_mode" });
    $("#domain-refresh").click();
    await vi.advanceTimersByTimeAsync(0);
    $("#domain-toggle").click();
    await vi.advanceTimersByTimeAsync(0);
    expect($("#domain-feedback").textContent).toBe("当前不是规则模式，请先在配置页切换为规则模式。");
    expect(document.activeElement).toBe($("#domain-target"));
  });

  test("turning on re-reads, confirms, applies with the fresh revision, and the header button follows", async () => {
    const on = statusOf({ revision: 6, enabled: true, applied: draftOf(), status: "已启用" });
    const views = await openRouting({ apply_domain_route: on });
    views.fake.handlers.domain_route_status = statusOf({ revision: 5 });
    $("#domain-toggle").click();
    await vi.advanceTimersByTimeAsync(0);
    expect($("#confirmation-title").textContent).toBe("开启域名路由？");
    expect($("#confirmation-message").textContent).toContain("工具 1 个 + 自定义 1 条，去重后 2 条 → AI。");
    expect($("#domain-toggle").textContent).toBe("正在开启…");
    expect(views.state.busy.routeBusy).toBe(true);
    await confirm();
    expect(views.fake.callsOf("apply_domain_route").map((call) => call.args)).toEqual([
      { enabled: true, expectedRevision: 5, profileId: "p1", profileRevision: "r1", confirmed: true },
    ]);
    expect(views.state.busy.routeBusy).toBe(false);
    expect($("#domain-feedback").textContent).toBe("已启用 · 规则就绪（系统代理），仅处理进入核心的新连接");
    expect($("#domain-summary").textContent).toBe("2 条域名 → AI");
    expect($("#domain-toggle").textContent).toBe("关闭路由");
    expect($("#domain-toggle").getAttribute("aria-pressed")).toBe("true");
    expect($("#domain-apply").hidden).toBe(false);
    expect($("#domain-apply").disabled).toBe(true);
    const header = $("#global-domain-route");
    expect(header.disabled).toBe(false);
    expect(header.textContent).toBe("路由");
    expect(header.classList.contains("is-active")).toBe(true);
  });

  // After a resumed session the snapshot may come from a check made before the core applied its
  // rules; a later status that verifies, with the same ingress, brings the header along with the card.
  test("a status whose verification moved on re-reads the snapshot, so the header and the card agree", async () => {
    const enabled = { enabled: true, applied: draftOf() };
    const routeOf = (label) => ({
      active: label === "路由", enabled: true, label, message: "", readyToToggle: true,
      intent: { enabled: false, expectedRevision: 3, profileId: "p1", profileRevision: "r1", confirmed: true },
      domains: 2, target: "AI",
    });
    const snapshotOf = (serial, label) => ({
      serial, completed: 0, busy: null, route: routeOf(label), canStart: false, canStop: true, canSwitch: true,
      tunSupported: true, tunHint: null,
      network: { state: "system_proxy", label: "系统代理运行中", message: "", active: true, systemProxyActive: true, tunActive: false },
    });
    const views = await openRouting({
      domain_route_status: statusOf({ ...enabled, verification: "mismatch", status: "尚未生效 · 核心规则或模式不一致，请重新应用或关闭路由" }),
      proxy_control_status: snapshotOf(1, "路由 · 未就绪"),
    });
    await vi.advanceTimersByTimeAsync(0);
    expect($("#global-domain-route").textContent).toBe("路由 · 未就绪");

    views.fake.handlers.domain_route_status = statusOf({ ...enabled, status: "规则已生效" });
    views.fake.handlers.proxy_control_status = snapshotOf(2, "路由");
    const reads = views.fake.callsOf("proxy_control_status").length;
    $("#domain-refresh").click();
    await vi.advanceTimersByTimeAsync(0);
    expect(views.fake.callsOf("proxy_control_status").length).toBe(reads + 1);
    expect($("#domain-status").textContent).toBe("已启用 · 规则就绪（系统代理），仅处理进入核心的新连接");
    expect($("#global-domain-route").textContent).toBe("路由");

    $("#domain-refresh").click();
    await vi.advanceTimersByTimeAsync(0);
    // Nothing moved on: no further read.
    expect(views.fake.callsOf("proxy_control_status").length).toBe(reads + 1);
  });

  test("a mismatch offers re-apply; a context change during the dialog fails without applying", async () => {
    const mismatch = statusOf({ enabled: true, applied: draftOf(), verification: "mismatch", status: "核心规则不一致" });
    const views = await openRouting({ domain_route_status: mismatch, apply_domain_route: mismatch });
    expect($("#domain-apply").textContent).toBe("重新应用");
    expect($("#domain-apply").disabled).toBe(false);
    $("#domain-apply").click();
    await vi.advanceTimersByTimeAsync(0);
    expect($("#confirmation-title").textContent).toBe("应用路由更改？");
    views.state.counters.controlRevision += 1;
    await confirm();
    expect(views.fake.callsOf("apply_domain_route")).toHaveLength(0);
    expect($("#domain-feedback").textContent).toBe("当前配置已变化，请刷新路由状态后重试。");
  });

  test("a context change drops the verification; a lower revision is ignored; a failed read shows the error", async () => {
    const views = await openRouting();
    views.state.pageState.runtime = { phase: "running", pid: 4 };
    (await import("../../src/frame/views.js")).renderView("routing");
    expect($("#domain-status").textContent).toBe("正在核对路由与代理状态…");
    expect(views.state.pageState.routeIngress).toBeNull();
    views.fake.handlers.domain_route_status = statusOf({ revision: 2, draft: draftOf({ customDomains: ["old.example.com"] }) });
    $("#domain-refresh").click();
    await vi.advanceTimersByTimeAsync(0);
    expect($("#domain-domains").value).toBe("a.example.com");
    views.fake.handlers.domain_route_status = () => {
      throw "路由读取失败";
    };
    $("#domain-refresh").click();
    await vi.advanceTimersByTimeAsync(0);
    expect($("#domain-status").textContent).toBe("状态待核对，请刷新重试：路由读取失败");
    expect($("#global-domain-route").textContent).toBe("路由 · 待核对");
  });

  test("a save answered after the context moved on keeps the edits and asks for a refresh; a quiet tick writes no feedback", async () => {
    const views = await openRouting({ save_domain_route: "hold" });
    typeDomains("c.example.com");
    $("#domain-form").requestSubmit();
    await vi.advanceTimersByTimeAsync(0);
    expect($("#domain-save").textContent).toBe("正在保存…");
    expect(views.state.busy.routeBusy).toBe(true);
    views.state.counters.controlRevision += 1;
    views.fake.held.find((call) => call.name === "save_domain_route").resolve(statusOf({ revision: 4, draft: draftOf({ customDomains: ["c.example.com"] }) }));
    await vi.advanceTimersByTimeAsync(0);
    expect($("#domain-feedback").textContent).toBe("当前配置已变化，草稿保存结果待核对，请刷新状态。");
    expect($("#domain-domains").value).toBe("c.example.com");
    expect($("#domain-revision").textContent).toBe("编辑尚未保存 · 保存不改变流量，应用需确认。");
    const reads = views.fake.callsOf("domain_route_status").length;
    await vi.advanceTimersByTimeAsync(3_000);
    expect(views.fake.callsOf("domain_route_status").length).toBeGreaterThan(reads);
    expect($("#domain-feedback").textContent).toBe("当前配置已变化，草稿保存结果待核对，请刷新状态。");
    expect($("#domain-domains").value).toBe("c.example.com");
  });

  test("the legacy section restores the Codex backup, then turns the local route off", async () => {
    const legacy = { enabled: true, active: false, revision: 7, lastError: "上次失败", codex: { hasBackup: true, configRevision: 9, warning: HOSTILE } };
    const views = await openRouting({
      legacy_route_status: legacy,
      set_codex_route: { ...legacy, codex: { hasBackup: false, configRevision: 10, warning: null } },
      set_local_route_enabled: { ...legacy, enabled: false, codex: { hasBackup: false } },
    });
    expect($("#domain-legacy").hidden).toBe(false);
    expect($("#domain-legacy-note").textContent).toContain(`${HOSTILE} 上次失败 只恢复`);
    $("#domain-restore").click();
    await confirm();
    expect(views.fake.callsOf("set_codex_route")[0].args).toEqual({ attach: false, expectedConfigRevision: 9, confirmed: true });
    expect(views.fake.callsOf("set_local_route_enabled")[0].args).toEqual({ enabled: false, expectedRevision: 7, confirmed: true });
    expect($("#domain-feedback").textContent).toBe("旧接入已恢复；新域名路由未自动启用。");
    expect($("#domain-legacy").hidden).toBe(true);
    expect(views.fake.callsOf("apply_domain_route")).toHaveLength(0);
  });
});
