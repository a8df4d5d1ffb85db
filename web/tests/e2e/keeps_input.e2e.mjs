// What the user typed and where the user scrolled stay through the repaints the user did not ask for,
// in Chromium against the real native side and the fake core: the AI view keeps its scroll position
// while a failover generation repaints it and numbers each recommendation once, and a settings field
// edited and not yet saved keeps its text through a full refresh a native event starts, the window's
// showing, visits to the view and a language switch, while the header's refresh writes the stored
// values again. The multiplier fields read what was typed, a decimal comma only where the language
// writes one.

import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { once } from "node:events";
import {
  askBesidePage, fakeCoreBinary, freePort, headlessBinary, isolatedEnvironment, ok, sharedBrowser, withServedPage,
} from "./served_page.mjs";
import { catalogMessage, switchLanguage } from "./page_texts.mjs";

const WAIT = { timeout: 60_000 };
const browser = sharedBrowser();

const withPage = (prepare, body) => withServedPage(browser, prepare, body);

// A second start of the application in the same data folder: it hands its arguments to the running
// one, which shows its window (here: tells its page to show the overview), and ends.
async function startAgain(home) {
  const second = spawn(headlessBinary(), [], {
    env: { ...isolatedEnvironment(home.home), HOME: home.home, MIHOMO_BIN: fakeCoreBinary() },
    stdio: ["ignore", "ignore", "inherit"],
  });
  const [code] = await once(second, "exit");
  assert.equal(code, 0);
}

async function open(page, view) {
  await page.locator(`.nav-item[data-view="${view}"]`).click();
  await page.locator(`#${view}-view`).waitFor({ state: "visible" });
}

const NODES = Array.from({ length: 24 }, (_, i) => `🇺🇸 美国 ${String(i + 1).padStart(2, "0")}`);
const MANY_NODES = `mode: rule
proxies:
${NODES.map((name, i) => `  - {name: "${name}", type: socks5, server: 127.0.0.${i + 1}, port: ${i + 1}}`).join("\n")}
proxy-groups:
  - {name: Out, type: select, proxies: [${NODES.map((name) => `"${name}"`).join(", ")}]}
rules:
  - MATCH,Out
`;

describe("the page keeps what the user did", () => {
  test("the AI view keeps its scroll position while a failover generation repaints it", async () => {
    const prepare = async (app) => {
      ok(await app.request("create_inline_profile", { displayName: "AI 订阅", source: MANY_NODES }));
      const outbound = ok(await app.request("get_manual_outbound"));
      ok(await app.request("set_manual_outbound", { mode: "ai", expectedRevision: outbound.revision, confirmed: true }));
      await askBesidePage(app, "proxy_control_action", { request: { action: "start" } });
    };
    await withPage(prepare, async (page, app) => {
      await page.setViewportSize({ width: 900, height: 640 });
      await open(page, "proxies");
      await page.waitForFunction(() => document.querySelector('#openai-policy-card [data-openai-action="generate"]')?.textContent === "生成 AI 策略", null, WAIT);
      // The window's engine anchors no scrolling: Chromium's own anchoring is turned off, as there.
      await page.addStyleTag({ content: "#page-scroll { overflow-anchor: none; }" });
      // The cost list open above the card, so the view is long.
      await page.locator("#openai-cost-settings > summary").click();
      await page.locator("#openai-cost-form .cost-row").first().waitFor(WAIT);
      // The user at the view's very end, nothing below what is in sight; the connection check in the
      // panel above the views runs again, and the panel is shorter while it checks (no action). The
      // card stays where the user sees it through the check and after it.
      await page.waitForFunction(() => !document.getElementById("connection-feedback-action").classList.contains("is-hidden"), null, WAIT);
      const end = await page.evaluate(() => {
        const scroll = document.getElementById("page-scroll");
        const card = document.getElementById("openai-policy-card");
        const panel = document.getElementById("connection-feedback");
        const top = () => Math.round(card.getBoundingClientRect().top - scroll.getBoundingClientRect().top);
        scroll.scrollTo({ top: scroll.scrollHeight, behavior: "instant" });
        window.endTops = [];
        window.checkBusy = [];
        const sample = new ResizeObserver(() => window.endTops.push(top()));
        sample.observe(panel);
        new MutationObserver(() => window.checkBusy.push(panel.getAttribute("aria-busy"))).observe(panel, { attributes: true, attributeFilter: ["aria-busy"] });
        document.getElementById("connection-feedback-action").click();
        return { top: top(), below: scroll.scrollHeight - scroll.clientHeight - scroll.scrollTop };
      });
      assert.ok(Math.abs(end.below) < 1, JSON.stringify(end));
      await page.waitForFunction(() => window.checkBusy.includes("true") && window.checkBusy.at(-1) === "false"
        && !document.getElementById("connection-feedback-action").classList.contains("is-hidden"), null, WAIT);
      await page.waitForTimeout(500);
      assert.deepEqual((await page.evaluate(() => window.endTops)).filter((top) => Math.abs(top - end.top) > 1), []);
      // Then the user scrolls up to the card, its actions and progress in sight, and starts the
      // generation there.
      const start = await page.evaluate(() => {
        const scroll = document.getElementById("page-scroll");
        const card = document.getElementById("openai-policy-card");
        const top = () => Math.round(card.getBoundingClientRect().top - scroll.getBoundingClientRect().top);
        scroll.scrollTo({ top: scroll.scrollTop + top() - 40, behavior: "instant" });
        // Sampled whenever something that can move the card changes its size, after the page's own
        // reactions to it.
        window.cardTops = [];
        const sample = new ResizeObserver(() => window.cardTops.push(top()));
        for (const element of [...scroll.querySelectorAll(":scope > div"), ...document.getElementById("proxies-view").children]) sample.observe(element);
        document.querySelector('#openai-policy-card [data-openai-action="generate"]').click();
        return { scrolled: scroll.scrollTop, top: top(), room: scroll.scrollHeight - scroll.clientHeight };
      });
      assert.ok(start.scrolled > 0 && start.top === 40 && start.room > start.scrolled, JSON.stringify(start));
      // The run, seen in the card, to its end.
      await page.waitForFunction(() => document.querySelector('#openai-policy-card .policy-progress [role="progressbar"]'), null, WAIT);
      await page.waitForFunction(() => !document.querySelector('#openai-policy-card .policy-progress'), null, { timeout: 120_000 });
      assert.equal(ok(await app.request("get_openai_policy_task")).phase, "completed");
      await page.waitForTimeout(1500);
      const tops = await page.evaluate(() => window.cardTops);
      assert.ok(tops.length > 0);
      assert.deepEqual(tops.filter((top) => Math.abs(top - start.top) > 1), []);
      // The finished policy's recommendations show each rank once: the entry's own rank text, and no
      // number the list draws beside it.
      const selected = ok(await app.request("get_active_profile")).profile.openaiPolicy.selectedNodes.length;
      assert.ok(selected > 0);
      await page.waitForFunction((count) => document.querySelectorAll("#openai-policy-card .recommendations li").length === count, selected, WAIT);
      const ranks = await page.evaluate(() => [...document.querySelectorAll("#openai-policy-card .recommendations li")].map((item) => {
        const style = getComputedStyle(item);
        return { marker: style.display === "list-item" && style.listStyleType !== "none", rank: item.querySelector(".rank")?.textContent ?? "" };
      }));
      assert.deepEqual(ranks.filter((entry) => entry.marker || !/^(\d+\.|—)$/.test(entry.rank)), []);
    });
  });

  test("an unsaved settings field keeps its text through a full refresh a native event starts; the header's refresh writes the stored value", async () => {
    const prepare = async (app) => {
      ok(await app.request("create_inline_profile", { displayName: "Home", source: MANY_NODES }));
    };
    await withPage(prepare, async (page, app) => {
      await open(page, "settings");
      const stored = ok(await app.request("get_settings"));
      await page.waitForFunction((port) => document.getElementById("settings-mixed-port").value === String(port), stored.mixedPort, WAIT);
      const typed = String(stored.mixedPort === 65535 ? stored.mixedPort - 1 : stored.mixedPort + 1);
      await page.locator("#settings-mixed-port").fill(typed);
      // The stored record changes beside the page, then a start beside it ends in a full refresh
      // (its event): the field the user did not touch shows the new record, the edited one the text.
      const retention = stored.diagnosticsRetentionDays === 90 ? 89 : stored.diagnosticsRetentionDays + 1;
      ok(await app.request("update_settings", { settings: { ...stored, diagnosticsRetentionDays: retention } }));
      await askBesidePage(app, "proxy_control_action", { request: { action: "start" } });
      await page.waitForFunction((days) => document.getElementById("settings-retention").value === String(days), retention, WAIT);
      assert.equal(await page.locator("#settings-mixed-port").inputValue(), typed);
      // The header's refresh is the user's own: the stored value comes back.
      await page.waitForFunction(() => !document.getElementById("global-refresh").disabled, null, WAIT);
      await page.locator("#global-refresh").click();
      await page.waitForFunction((port) => document.getElementById("settings-mixed-port").value === String(port), stored.mixedPort, WAIT);
      assert.equal(await page.locator("#settings-retention").inputValue(), String(retention));
    });
  });

  test("an unsaved port keeps its text through the window's showing, the user's own visits and a language switch; a save stores it", async () => {
    const prepare = async (app) => {
      ok(await app.request("create_inline_profile", { displayName: "Home", source: MANY_NODES }));
    };
    await withPage(prepare, async (page, app, home) => {
      await open(page, "settings");
      const stored = ok(await app.request("get_settings"));
      await page.waitForFunction((port) => document.getElementById("settings-mixed-port").value === String(port), stored.mixedPort, WAIT);
      const typed = String(await freePort());
      await page.locator("#settings-mixed-port").fill(typed);
      const kept = () => page.locator("#settings-mixed-port").inputValue();

      // Another start shows the window on the overview; back in the settings the text is there.
      await startAgain(home);
      await page.locator("#overview-view").waitFor({ state: "visible", ...WAIT });
      await open(page, "settings");
      assert.equal(await kept(), typed);
      // The user's own way away and back.
      await open(page, "logs");
      await open(page, "settings");
      assert.equal(await kept(), typed);
      await switchLanguage(page, "en");
      assert.equal(await kept(), typed);
      assert.equal(await page.locator("#settings-controller-port").inputValue(), String(stored.controllerPort));

      // The save stores what was typed, and the form shows the stored record.
      await page.locator("#settings-submit").click();
      const saved = async () => ok(await app.request("get_settings")).mixedPort;
      for (const end = Date.now() + WAIT.timeout; (await saved()) !== Number(typed) && Date.now() < end;) await page.waitForTimeout(100);
      assert.equal(await saved(), Number(typed));
      await open(page, "logs");
      await open(page, "settings");
      assert.equal(await kept(), typed);
    });
  });
});

describe("the multiplier fields read what the user typed", () => {
  const NODES_SOURCE = `mode: rule
proxies:
  - {name: "HK 1", type: socks5, server: 127.0.0.1, port: 1}
  - {name: "JP 2", type: socks5, server: 127.0.0.2, port: 2}
proxy-groups:
  - {name: Out, type: select, proxies: ["HK 1", "JP 2"]}
rules:
  - MATCH,Out
`;
  const RANGE_TEXT = "倍率需在 0.01～1000 之间；留空恢复名称识别。";
  const costsOf = async (app) => {
    const profile = ok(await app.request("get_active_profile")).profile;
    return ok(await app.request("get_openai_costs", { profileId: profile.id }));
  };

  // A stored manual multiplier of 0.5 on the second node and a ceiling of 0.5, then the page in
  // `language` with the cost panel open.
  const withCostPanel = (language, body) => {
    const prepare = async (app) => {
      ok(await app.request("create_inline_profile", { displayName: "Home", source: NODES_SOURCE }));
      const view = await costsOf(app);
      const input = {
        profileId: view.profileId, profileRevision: view.profileRevision, revision: view.revision, mode: "value",
        maxMultiplier: 0.5, allowUnknown: true, nodes: view.nodes.map((node) => ({ name: node.name, multiplier: node.name === "JP 2" ? 0.5 : null })),
      };
      ok(await app.request("save_openai_costs", { input, confirmed: true }));
    };
    return withPage(prepare, async (page, app) => {
      if (language !== "zh-Hans") await switchLanguage(page, language);
      await open(page, "proxies");
      await page.locator("#openai-cost-settings > summary").click();
      await page.locator('#openai-cost-form [name="node-1"]').waitFor(WAIT);
      await body(page, app);
    });
  };
  const saveWith = async (page, fields) => {
    for (const [name, text] of Object.entries(fields)) await page.locator(`#openai-cost-form [name="${name}"]`).fill(text);
    await page.locator('#openai-cost-form [type="submit"]').click();
  };
  const confirm = async (page, language) => {
    await page.locator('[data-confirmation-action="confirm"]').click();
    const saved = catalogMessage(language, "成本策略已保存；未启动核心或生成灾备。");
    await page.waitForFunction((shown) => document.getElementById("cost-feedback")?.textContent === shown, saved, WAIT);
  };
  // A refused text: the field's error in the page's language, and nothing sent (a save is sent only
  // once its confirmation is accepted, and none is asked), the stored values kept.
  const refused = async (page, app, language, field, text) => {
    await saveWith(page, { [field]: text });
    await page.waitForFunction((shown) => document.getElementById("cost-feedback")?.textContent === shown, catalogMessage(language, RANGE_TEXT), WAIT);
    assert.equal(await page.locator("#confirmation-modal").isVisible(), false, `${field} ${text}`);
    const stored = await costsOf(app);
    assert.equal(stored.maxMultiplier, 0.5);
    assert.equal(stored.nodes.find((node) => node.name === "JP 2").manualMultiplier, 0.5);
  };

  // Per language: texts refused on the field that holds 0.5 and on the ceiling, then texts stored.
  const CASES = [
    { language: "fr", title: "in French a decimal comma is read as the point; other texts are refused and send nothing",
      refused: ["1,5,0", "abc", "1 000"], refusedCeiling: "0,5x", typed: { "node-1": "0,5", "node-0": "1,5", maxMultiplier: "2,5" }, ceiling: 2.5 },
    { language: "en", title: "in English a comma is no decimal point: \"1,5\" is refused, \"1.5\" stored",
      refused: ["1,5", "1,000"], refusedCeiling: "1,5", typed: { "node-1": "0.5", "node-0": "1.5", maxMultiplier: "1.5" }, ceiling: 1.5 },
    // Where "." groups the digits, "1.000" is one thousand: refused, never stored as 1.
    ...[["de", "1,5"], ["es", "1,5"], ["pt-BR", "1.5"]].map(([language, stored]) => ({
      language, title: `in ${language} "1.000" and "1,000" are refused; "${stored}" is stored as 1.5`,
      refused: ["1.000", "1,000"], refusedCeiling: "1.500", typed: { "node-1": "0,5", "node-0": stored, maxMultiplier: "2,5" }, ceiling: 2.5,
    })),
  ];
  // The outcome line sits below the buttons at the foot of a long list; pressed from where the
  // scroll area ends, a refusal and a save each show their outcome in view, at both window sizes.
  test("a refusal and a save pressed from the foot of a 160-row list show their outcome in view", async () => {
    const names = Array.from({ length: 160 }, (_, i) => `HK ${String(i + 1).padStart(3, "0")}`);
    const source = `mode: rule
proxies:
${names.map((name, i) => `  - {name: "${name}", type: socks5, server: 127.0.0.1, port: ${i + 1}}`).join("\n")}
proxy-groups:
  - {name: Out, type: select, proxies: [${names.map((name) => `"${name}"`).join(", ")}]}
rules:
  - MATCH,Out
`;
    const prepare = async (app) => ok(await app.request("create_inline_profile", { displayName: "Home", source }));
    // The line's box lies inside every box that clips it and inside the window.
    const outcomeInView = () => {
      const line = document.getElementById("cost-feedback");
      const box = line?.getBoundingClientRect();
      if (!box || box.height === 0) return false;
      for (let area = line.parentElement; area; area = area.parentElement) {
        if (!/(auto|scroll|hidden)/.test(getComputedStyle(area).overflowY)) continue;
        const bounds = area.getBoundingClientRect();
        if (box.top < bounds.top - 0.5 || box.bottom > bounds.bottom + 0.5) return false;
      }
      return box.top >= 0 && box.bottom <= window.innerHeight + 0.5;
    };
    await withPage(prepare, async (page) => {
      await open(page, "proxies");
      await page.locator("#openai-cost-settings > summary").click();
      await page.locator('#openai-cost-form [name="node-159"]').waitFor(WAIT);
      const saved = "成本策略已保存；未启动核心或生成灾备。";
      for (const [width, height] of [[1180, 780], [900, 640]]) {
        await page.setViewportSize({ width, height });
        for (const [text, outcome] of [["0", RANGE_TEXT], [`${width === 900 ? 2 : 3}`, saved]]) {
          await page.locator('#openai-cost-form [name="node-159"]').fill(text);
          const submit = page.locator('#openai-cost-form [type="submit"]');
          await submit.evaluate((button) => button.scrollIntoView({ block: "end" }));
          await submit.click();
          if (outcome === saved) await page.locator('[data-confirmation-action="confirm"]').click();
          await page.waitForFunction((shown) => document.getElementById("cost-feedback")?.textContent === shown, outcome, WAIT);
          await page.waitForFunction(outcomeInView, null, { timeout: 5_000 }).catch(() => {});
          assert.equal(await page.evaluate(outcomeInView), true, `${text} at ${width}×${height}`);
        }
      }
    });
  });

  for (const { language, title, refused: texts, refusedCeiling, typed, ceiling } of CASES) {
    test(title, async () => {
      await withCostPanel(language, async (page, app) => {
        for (const text of texts) await refused(page, app, language, "node-1", text);
        await refused(page, app, language, "maxMultiplier", refusedCeiling);
        await saveWith(page, typed);
        await confirm(page, language);
        const stored = await costsOf(app);
        assert.deepEqual(stored.nodes.map((node) => node.manualMultiplier), [1.5, 0.5]);
        assert.equal(stored.maxMultiplier, ceiling);
      });
    });
  }
});
