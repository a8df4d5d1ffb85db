import { describe, expect, test, vi } from "vitest";
import { $, HOSTILE, fakeTimersForEachTest, nativeSide, openView, startWithViews } from "./views_support.js";
import { RANGE_TEXT, parseMultiplier } from "../../src/views/cost_settings.js";

fakeTimersForEachTest();

test.each([
  ["0.009", { error: RANGE_TEXT }], ["1001", { error: RANGE_TEXT }], ["abc", { error: RANGE_TEXT }], ["Infinity", { error: RANGE_TEXT }],
  ["0.01", { value: 0.01 }], ["1000", { value: 1000 }], [" 1.5 ", { value: 1.5 }], ["  ", { value: null }],
  // One number in plain decimal notation, nothing a number input would have read otherwise.
  ["1e2", { error: RANGE_TEXT }], ["0x10", { error: RANGE_TEXT }], ["+2", { error: RANGE_TEXT }], ["1 000", { error: RANGE_TEXT }],
  ["1,5", { error: RANGE_TEXT }], ["1,000", { error: RANGE_TEXT }], [".5", { value: 0.5 }],
])("the multiplier field %j", (text, parsed) => {
  expect(parseMultiplier(text, "en")).toEqual(parsed);
});

// A comma is the decimal point only where the format locale writes one.
test.each([
  ["fr-FR", "1,5", { value: 1.5 }], ["fr-FR", "1.5", { value: 1.5 }], ["de-DE", "0,25", { value: 0.25 }],
  ["fr-FR", "1,5,0", { error: RANGE_TEXT }], ["fr-FR", "1.000,5", { error: RANGE_TEXT }], ["fr-FR", "0,001", { error: RANGE_TEXT }],
  ["en", "1,5", { error: RANGE_TEXT }], ["zh-CN", "1,5", { error: RANGE_TEXT }], ["ja-JP", "2,5", { error: RANGE_TEXT }],
  // One separator before exactly three digits may be a thousands group in some language: refused
  // in every one, so "1.000" is never stored as 1 nor "1,000" as 1.
  ...["de-DE", "es-ES", "pt-BR", "fr-FR", "en", "zh-CN"].flatMap((locale) => [
    [locale, "1.000", { error: RANGE_TEXT }], [locale, "1,000", { error: RANGE_TEXT }], [locale, "1.500", { error: RANGE_TEXT }],
    [locale, "2.50", { value: 2.5 }], [locale, "0.125", { value: 0.125 }],
  ]),
  ["fr-FR", "0,75", { value: 0.75 }], ["de-DE", "1,5", { value: 1.5 }], ["pt-BR", "1.5", { value: 1.5 }],
])("in %s the multiplier field %j", (locale, text, parsed) => {
  expect(parseMultiplier(text, locale)).toEqual(parsed);
});

const COSTS = {
  profileId: "p1", profileRevision: "r1", revision: 5, mode: "value", maxMultiplier: 2, allowUnknown: false,
  nodes: [
    { name: HOSTILE, multiplier: 1.5, manualMultiplier: null, metadata: { eligible: true, regionReason: "香港", multiplierSource: "name", nameMultiplier: 1.5 } },
    { name: "US 2", multiplier: null, manualMultiplier: null, metadata: { eligible: false, multiplierSource: "conflict" } },
  ],
};

async function openPanel(handlers = {}) {
  const views = await startWithViews(nativeSide({ get_openai_costs: COSTS, ...handlers }));
  const { costSettings } = await import("../../src/views/cost_settings.js");
  await openView(views, "proxies");
  const panel = $("#openai-cost-settings");
  panel.open = true;
  panel.dispatchEvent(new Event("toggle"));
  await vi.advanceTimersByTimeAsync(0);
  return { views, costSettings, panel };
}

const edit = (name, value) => {
  const field = document.querySelector(`#openai-cost-form [name="${name}"]`);
  field.value = value;
  field.dispatchEvent(new Event("input", { bubbles: true }));
};

describe("the cost panel", () => {
  test("painted from the view, names as text, with saving on", async () => {
    const { views } = await openPanel();
    expect(views.fake.callsOf("get_openai_costs")[0].args).toEqual({ profileId: "p1" });
    expect($("#openai-cost-caption").textContent).toBe("性价比优先");
    const rows = document.querySelectorAll(".cost-row");
    expect(rows[0].querySelector(".cost-name").textContent).toBe(HOSTILE);
    expect(rows[0].querySelector("small").textContent).toBe("香港 · 名称识别 1.5×");
    expect(rows[1].querySelector("small").textContent).toBe("地区待确认 · 倍率冲突");
    expect($("#openai-cost-form").textContent).toContain("地区筛选：1 个名称符合 · 1 个排除。");
    expect(document.querySelector("#openai-cost-settings img")).toBeNull();
    expect(document.querySelector('#openai-cost-form [type="submit"]').disabled).toBe(false);
  });

  test("edits survive an automatic load and one that answers after an edit", async () => {
    const { views, costSettings } = await openPanel();
    edit("node-0", "3");
    expect($("#cost-feedback").textContent).toBe("有未保存的更改");
    await costSettings.load();
    expect($("#cost-feedback").textContent).toBe("有未保存的编辑，未覆盖草稿。");
    expect(views.fake.callsOf("get_openai_costs")).toHaveLength(1);

    views.fake.handlers.get_openai_costs = "hold";
    costSettings.dirty = false;
    const loading = costSettings.load();
    await vi.advanceTimersByTimeAsync(0);
    edit("node-0", "4");
    views.fake.held.find((call) => call.name === "get_openai_costs").resolve(COSTS);
    await loading;
    expect($("#cost-feedback").textContent).toBe("读取期间发生编辑，未覆盖草稿。");
    expect(document.querySelector('[name="node-0"]').value).toBe("4");
  });

  test("an out-of-range field blocks, a declined confirmation sends nothing, a save sends the input", async () => {
    const { views } = await openPanel({ save_openai_costs: ({ input }) => ({ ...COSTS, revision: 6, mode: input.mode }) });
    edit("node-0", "0.009");
    $("#openai-cost-form").requestSubmit();
    await vi.advanceTimersByTimeAsync(0);
    expect($("#cost-feedback").textContent).toBe(RANGE_TEXT);
    edit("node-0", "1000");
    $("#openai-cost-form").requestSubmit();
    await vi.advanceTimersByTimeAsync(0);
    document.querySelector('[data-confirmation-action="cancel"]').click();
    await vi.advanceTimersByTimeAsync(0);
    expect(views.fake.callsOf("save_openai_costs")).toHaveLength(0);
    expect(document.querySelector('[name="node-0"]').disabled).toBe(false);
    $("#openai-cost-form").requestSubmit();
    await vi.advanceTimersByTimeAsync(0);
    document.querySelector('[data-confirmation-action="confirm"]').click();
    await vi.advanceTimersByTimeAsync(0);
    expect(views.fake.callsOf("save_openai_costs")[0].args).toEqual({
      input: {
        profileId: "p1", profileRevision: "r1", revision: 5, mode: "value", maxMultiplier: 2, allowUnknown: false,
        nodes: [{ name: HOSTILE, multiplier: 1000 }, { name: "US 2", multiplier: null }],
      },
      confirmed: true,
    });
    expect($("#cost-feedback").textContent).toBe("成本策略已保存；未启动核心或生成灾备。");
  });
});
