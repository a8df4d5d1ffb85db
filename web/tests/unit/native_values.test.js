// The native side's own words, shown as whole values (a TLS state, a region's reason, a task's
// error), and texts that sit next to a separator or a number, read in the user's language; names
// stay as they were written.
import { describe, expect, test, vi } from "vitest";
import { $, fakeTimersForEachTest, localeStatus, nativeSide, openView, startWithViews, withoutIsolates } from "./views_support.js";

fakeTimersForEachTest();

const RUNNING = { phase: "running", pid: 7, startedAt: "2026-01-01T00:00:00Z", message: "" };
const ACTIVE = { profile: { id: "p1", activeRevisionId: "r1", displayName: "Home", routingMode: "rule" } };
const PROXIES = {
  profileId: "p1", revisionId: "r1", modeRevision: "m1",
  proxies: {
    出口: { type: "Selector", now: "香港 01", all: ["香港 01"] },
    "香港 01": { type: "Trojan", history: [{ delay: 90 }], metadata: { eligible: true, regionReason: "名称地区在 API 支持名单内", multiplierSource: "manual" } },
  },
};
const DETAILS = {
  group: "出口", nodeName: "香港 01", routeChain: ["出口", "香港 01"], nodeType: "Trojan", alive: true, udp: false,
  providerName: null, maskedServer: "•••.•••.1.2", port: 443, network: "", tls: "关闭", history: [{ time: "2026-01-01T00:00:00Z", delayMs: 90 }],
  lastDelayMs: 90,
};

async function start(language, handlers = {}) {
  return startWithViews(nativeSide({
    app_locale: localeStatus(language), runtime_status: RUNNING, get_active_profile: ACTIVE, get_proxies: PROXIES,
    get_current_node_details: DETAILS, ...handlers,
  }));
}

const facts = (root) => Object.fromEntries([...root.querySelectorAll("dt")].map((dt) => [withoutIsolates(dt.textContent), withoutIsolates(dt.nextElementSibling.textContent)]));

describe("native values in English", () => {
  test.each([
    ["a TLS switched off", "关闭", "Trojan · Off", "Off"],
    ["an undeclared TLS", "未声明", "Trojan · Not declared", "Not declared"],
    ["a protocol's own name", "Reality", "Trojan · Reality", "Reality"],
  ])("the node details with %s, UDP off and the Close button apart", async (_, tls, protocol, shown) => {
    await start("en", { get_current_node_details: { ...DETAILS, tls } });
    await vi.advanceTimersByTimeAsync(0);
    $("#overview-nodes-content [data-node-open]").click();
    await vi.advanceTimersByTimeAsync(0);
    const content = $("#node-details-content");
    expect(facts(content)).toMatchObject({ Protocol: protocol, TLS: shown, UDP: "Off" });
    expect(content.querySelector('[data-node-details="close"]').textContent).toBe("Close");
    expect(content.querySelector(".node-details-name").textContent).toBe("香港 01");
  });

  test("the overview's region reason", async () => {
    await start("en");
    await vi.advanceTimersByTimeAsync(0);
    const section = $("#overview-nodes-content .node-section");
    expect(facts(section)["Region eligibility"]).toBe("The region in the name is on the API's supported list");
  });

  test("a cost row's reason and source word, with the separator and the multiplier beside them", async () => {
    const views = await start("en", {
      get_openai_costs: {
        profileId: "p1", profileRevision: "r1", revision: 1, mode: "value", maxMultiplier: null, allowUnknown: false,
        nodes: [{ name: "香港 01", multiplier: 1.5, manualMultiplier: 1.5, metadata: { eligible: true, regionReason: "名称地区在 API 支持名单内", multiplierSource: "manual" } }],
      },
    });
    await openView(views, "proxies");
    const panel = $("#openai-cost-settings");
    panel.open = true;
    panel.dispatchEvent(new Event("toggle"));
    await vi.advanceTimersByTimeAsync(0);
    const row = document.querySelector(".cost-row");
    expect(withoutIsolates(row.querySelector("small").textContent)).toBe("The region in the name is on the API's supported list · Manual override 1.5×");
    expect(row.querySelector(".cost-name").textContent).toBe("香港 01");
  });
});

// An off state reads as off wherever it is shown, never as the Close buttons' word for closing.
describe("the words for off", () => {
  test.each(["ar", "de", "en", "es", "fr", "ja", "ko", "pt-BR", "ru"])("in %s", async (language) => {
    const { TranslationRuntime } = await import("../../src/i18n/runtime.js");
    const runtime = new TranslationRuntime({ root: () => null });
    runtime.applyLocale(localeStatus(language));
    const off = runtime.formatMessage("ui-value-off");
    expect(runtime.translateText("已关闭")).toBe(off);
    expect(off).not.toBe(runtime.translateText("关闭"));
  });
});
