import { describe, expect, test } from "vitest";
import {
  DUPLICATE_TEXT, ENTRY_TEXT, ROUTE_LABELS, TOO_MANY_TEXT, parseDomainList, routeContextKey, routeStatusView,
} from "../../src/views/domain_route_model.js";

// The same table the native store's test reads.
import CASES from "../../../tests/storage/domain_entries.json";

describe("the domain list grammar", () => {
  test.each(CASES.map((c) => [c.entry, c.stored]))("%s → %s", (entry, stored) => {
    expect(parseDomainList(entry)).toEqual(stored === null ? { error: ENTRY_TEXT } : { domains: [stored] });
  });

  test("count, order, blank lines and repeats", () => {
    const lines = (count) => Array.from({ length: count }, (_, i) => `d${i}.example.com`).join("\n");
    expect(parseDomainList(`${lines(100)}\n\n  \n`).domains).toHaveLength(100);
    expect(parseDomainList(lines(101))).toEqual({ error: TOO_MANY_TEXT });
    expect(parseDomainList(" b.example.com \r\n\n*.a.example.com\na.example.com")).toEqual({ domains: ["b.example.com", "*.a.example.com", "a.example.com"] });
    expect(parseDomainList("example.com\nExample.com/")).toEqual({ error: DUPLICATE_TEXT });
    expect(parseDomainList("")).toEqual({ domains: [] });
  });
});

describe("the route's state", () => {
  const base = {
    controlRevision: 2, activeProfile: { profile: { id: "p", activeRevisionId: "r", routingMode: "rule" } },
    runtime: { phase: "running", pid: 9, startedAt: "t" }, settings: { networkMode: "system_proxy" }, systemProxy: { active: true },
    tunHelper: { state: "ready", runtimeRunning: false }, resumeBusy: false,
  };
  test("the context key follows everything the status depends on", () => {
    expect(routeContextKey(base)).toBe("2/p/r/rule/running/9/t/system_proxy/true/ready/false/false");
    for (const change of [{ controlRevision: 3 }, { runtime: { phase: "running", pid: 10, startedAt: "t" } }, { systemProxy: { active: false } }, { resumeBusy: true }]) {
      expect(routeContextKey({ ...base, ...change })).not.toBe(routeContextKey(base));
    }
  });

  const on = (verification, ingress, extra = {}) => ({ document: { enabled: true }, verification, ingress: { state: ingress, message: "" }, status: "S", ...extra });
  test.each([
    ["a read error", { status: on("verified", "tun"), readError: "E", verified: false }, "状态待核对，请刷新重试：E", "路由 · 待核对", false],
    ["not verified", { status: on("verified", "tun"), readError: "", verified: false }, "正在核对路由与代理状态…", "路由 · 核对中", false],
    ["off", { status: { document: { enabled: false }, status: "" }, verified: true }, "已关闭", "路由", false],
    ["a missing target", { status: on("missing_target", "tun"), verified: true }, "S", "路由 · 未就绪", false],
    ["the proxy stopped", { status: on("verified", "stopped"), verified: true }, "已启用 · 暂停，等待代理启动", "路由 · 待启动", false],
    ["an unknown ingress word", { status: on("verified", "elsewhere"), verified: true }, "已启用 · 代理入口状态待核对，请刷新重试", "路由 · 待核对", false],
    ["local only", { status: on("verified", "local_only"), verified: true }, "已启用 · 规则已加载，仅本地代理入口生效，系统未接管", "路由 · 本地", false],
    ["ready through TUN", { status: on("verified", "tun"), verified: true }, "已启用 · 规则就绪（TUN），仅处理进入核心的新连接", "路由", true],
    ["ready through the system proxy", { status: on("verified", "system_proxy"), verified: true }, "已启用 · 规则就绪（系统代理），仅处理进入核心的新连接", "路由", true],
  ])("%s", (_, input, text, label, active) => {
    expect(routeStatusView(input)).toMatchObject({ text, label, active });
    expect(ROUTE_LABELS).toContain(label);
  });
});
