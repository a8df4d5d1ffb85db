// Every view in every language at the window's own size (1180×780) and its minimum (900×640), in
// Chromium or WebKitGTK (BRIMVALE_BROWSER) against the real native side and the fake core, with a
// long hyphenated rule domain, open connections and a finished diagnostics run, measured by
// geometry: no control runs past its card and no card scrolls sideways, no navigation label is cut,
// where the navigation must scroll it shows that it does, no word of the page is broken inside (nor
// a built-in word such as "DIRECT" inside a name; an address breaks at its separators, and inside a
// part only when the part is wider than its whole line), the texts of neighbouring cells, of a
// rule's parts and of a diagnostic's parts never touch, and in Arabic a masked
// server, a name and each name of the node's proxy chain keep their own left-to-right order.

import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { askBesidePage, layoutAtRest, ok, sharedBrowser, withServedPage } from "./served_page.mjs";

const WAIT = { timeout: 60_000 };
const LANGUAGES = ["zh-Hans", "zh-Hant", "en", "es", "pt-BR", "fr", "de", "ru", "ja", "ko", "ar"];
const PROFILE_NAME = "Provider Subscription HK JP Tokyo Osaka!!";
const NODE_NAME = `HK ${"长名称节点".repeat(4)}${"n".repeat(120)}`;
const GROUP_NAME = "♻️ Out";
// A domain of long hyphenated labels: an engine that keeps Korean words whole must still break it.
const LONG_DOMAIN = "regional-office-gateway-for-the-northern-division.corporate-intranet-services.example.cn";
const SOURCE = `mode: rule
proxies:
  - {name: "${NODE_NAME}", type: socks5, server: 127.0.0.1, port: 1, udp: false, tls: false}
  - {name: "SS Tokyo", type: socks5, server: 127.0.0.1, port: 2}
proxy-groups:
  - {name: "${GROUP_NAME}", type: select, proxies: ["SS Tokyo", "${NODE_NAME}"]}
rules:
  - DOMAIN-SUFFIX,${LONG_DOMAIN},DIRECT
  - DOMAIN-SUFFIX,example.cn,DIRECT
  - MATCH,${GROUP_NAME}
`;
// Open connections the fake core lists: a host of short hyphenated parts, and one of a part longer
// than any line.
const CONNECTIONS = [
  ["edge-cache-node.static-assets-cdn.example-corporation.test", ["SS Tokyo", GROUP_NAME]],
  [LONG_DOMAIN, ["DIRECT"]],
].map(([host, chains], index) => ({
  id: `conn-${index}`, upload: 1024, download: 2048, chains, rule: "DomainSuffix", rulePayload: host, start: "2026-01-01T00:00:00Z",
  metadata: { network: "tcp", type: "HTTPS", host, destinationIP: "", destinationPort: "443" },
}));
const VIEWS = ["overview", "profiles", "subscriptions", "proxies", "manual", "routing", "rules", "connections", "logs", "diagnostics", "settings"];
const SIZES = [[1180, 780], [900, 640]];
// Texts the user or the configuration wrote: they may break anywhere.
const NAMES = ".node-name, .group-name, .cost-name, .subscription-name, .profile-row-name, .node-details-name, .node-exit, .node-chain, .node-route-chain, .rule-value, .connection-chain, .log-message, textarea, input, select, option, pre";

const browser = sharedBrowser();

// What breaks the layout of the view shown, in the page's own terms.
function inspectView(names) {
  const BUILT_IN_WORD = /^(?:DIRECT|REJECT|PASS|COMPATIBLE|GLOBAL)$/;
  const problems = [];
  const shown = (element) => element.getClientRects().length > 0 && getComputedStyle(element).visibility !== "hidden";
  const label = (element) => `${element.tagName.toLowerCase()}${element.id ? `#${element.id}` : ""}${element.className && typeof element.className === "string" ? `.${element.className.trim().split(/\s+/).join(".")}` : ""}`;
  const section = document.querySelector(".view-stack:not(.is-hidden)");
  // Cards: none scrolls sideways, no control or text runs past one.
  for (const card of section.querySelectorAll(".panel, details.panel")) {
    if (!shown(card)) continue;
    if (card.scrollWidth > card.clientWidth + 1) problems.push(`${label(card)} scrolls sideways by ${card.scrollWidth - card.clientWidth} px`);
    const box = card.getBoundingClientRect();
    for (const element of card.querySelectorAll("input, select, textarea, button, label, p, td, th, dd, dt, span, a, small, strong, progress")) {
      if (!shown(element)) continue;
      const own = element.getBoundingClientRect();
      const past = Math.max(own.right - box.right, box.left - own.left);
      if (past > 1) problems.push(`${label(element)} runs ${Math.round(past)} px past ${label(card)}`);
    }
  }
  if (document.documentElement.scrollWidth > window.innerWidth) problems.push("the page scrolls sideways");
  // Navigation labels are whole inside their buttons.
  for (const text of document.querySelectorAll(".nav-label")) {
    const button = text.closest(".nav-item").getBoundingClientRect();
    const own = text.getBoundingClientRect();
    if (text.scrollWidth > text.clientWidth + 1 || own.right > button.right + 1 || own.left < button.left - 1) {
      problems.push(`the navigation label "${text.textContent}" is cut`);
    }
    // Every line of a label, the active one's too, is drawn inside its entry's box.
    if (own.bottom > button.bottom + 1 || own.top < button.top - 1) problems.push(`the navigation label "${text.textContent}" runs out of its box`);
  }
  // Words: none of the page's own texts (an address's parts included) spans two lines.
  const language = document.documentElement.lang;
  const segmenter = new Intl.Segmenter(language, { granularity: "word" });
  const range = document.createRange();
  for (const root of [section, document.querySelector(".sidebar")]) {
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const parent = node.parentElement;
      if (!parent || !shown(parent) || !node.data.trim()) continue;
      // Inside a name the user or the configuration wrote only the core's built-in words are checked.
      const named = Boolean(parent.closest(names));
      for (const { segment, index, isWordLike } of segmenter.segment(node.data)) {
        // Chinese and Japanese lines break between characters: a word of kanji or kana mixed is not
        // checked, a word of katakana alone (a loan word) is.
        if (!isWordLike || segment.length < 2 || /[\p{Script=Han}\p{Script=Hiragana}]/u.test(segment)) continue;
        if (named && !BUILT_IN_WORD.test(segment)) continue;
        range.setStart(node, index);
        range.setEnd(node, index + segment.length);
        const lines = new Set([...range.getClientRects()].filter((rect) => rect.width > 0).map((rect) => Math.round(rect.top)));
        if (lines.size > 1) problems.push(`"${segment}" is broken inside in ${label(parent)}`);
      }
    }
  }
  // Addresses: a part between two separators (or spaces, where a version has them) spans two lines
  // only when it is wider than its line.
  for (const address of section.querySelectorAll(".ltr-run")) {
    if (!shown(address)) continue;
    const box = getComputedStyle(address).display === "inline" ? address.parentElement : address;
    const style = getComputedStyle(box);
    const line = box.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
    const walker = document.createTreeWalker(address, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      for (const match of node.data.matchAll(/[^.:/\\@\s]+[.:/\\@]?/g)) {
        range.setStart(node, match.index);
        range.setEnd(node, match.index + match[0].length);
        const rects = [...range.getClientRects()].filter((rect) => rect.width > 0);
        const lines = new Set(rects.map((rect) => Math.round(rect.top)));
        const width = rects.reduce((sum, rect) => sum + rect.width, 0);
        if (lines.size > 1 && width < line - 1) problems.push(`the address part "${match[0]}" is broken inside with room for it in ${label(box)}`);
      }
    }
  }
  // Joined parts: the texts of neighbouring cells and of a rule's parts keep a gap between them.
  const textBox = (element) => {
    range.selectNodeContents(element);
    const rects = [...range.getClientRects()].filter((rect) => rect.width > 0);
    if (rects.length === 0) return null;
    return { left: Math.min(...rects.map((r) => r.left)), right: Math.max(...rects.map((r) => r.right)), top: Math.min(...rects.map((r) => r.top)), bottom: Math.max(...rects.map((r) => r.bottom)) };
  };
  const rows = [...section.querySelectorAll("tr, .user-rule-row, .diagnostic-item")].filter(shown);
  // A diagnostic's status leads its detail on one line: the detail's first line keeps a gap from it.
  for (const outcome of section.querySelectorAll(".diagnostic-outcome")) {
    const [status, detail] = [outcome.querySelector(".diagnostic-status"), outcome.querySelector(".diagnostic-detail")];
    if (!shown(outcome) || !status?.textContent.trim() || !detail?.textContent.trim()) continue;
    const a = textBox(status);
    range.selectNodeContents(detail);
    const b = [...range.getClientRects()].find((rect) => rect.width > 0);
    if (!a || !b || !(b.top < a.bottom && a.top < b.bottom)) continue;
    const gap = getComputedStyle(outcome).direction === "rtl" ? a.left - b.right : b.left - a.right;
    if (gap < 4) problems.push(`"${status.textContent.trim()}" meets "${detail.textContent.trim()}" in ${label(outcome.parentElement)}`);
  }
  for (const row of rows) {
    const parts = [...row.children].filter((child) => shown(child) && child.textContent.trim()).map((child) => ({ child, box: textBox(child) })).filter((part) => part.box);
    parts.sort((a, b) => a.box.left - b.box.left);
    for (let i = 1; i < parts.length; i += 1) {
      const [a, b] = [parts[i - 1].box, parts[i].box];
      const sameLine = a.top < b.bottom && b.top < a.bottom;
      if (sameLine && b.left - a.right < 4) problems.push(`"${parts[i - 1].child.textContent.trim()}" meets "${parts[i].child.textContent.trim()}" in ${label(row)}`);
    }
  }
  return problems;
}

// The navigation's room: whether it scrolls, and whether it shows so while entries lie below.
function navigationRoom() {
  const list = document.querySelector(".nav-list");
  const more = list.nextElementSibling;
  const markShown = () => more?.classList.contains("nav-more") === true && more.getClientRects().length > 0;
  list.scrollTop = 0;
  list.dispatchEvent(new Event("scroll"));
  const scrolls = list.scrollHeight > list.clientHeight + 1;
  const atTop = markShown();
  list.scrollTop = list.scrollHeight;
  list.dispatchEvent(new Event("scroll"));
  const atEnd = markShown();
  list.scrollTop = 0;
  list.dispatchEvent(new Event("scroll"));
  return { scrolls, atTop, atEnd };
}

// In a right-to-left page: whether `before` is drawn left of `after` inside the element (both
// on one line), as a left-to-right run draws them.
function drawnInOrder([selector, before, after]) {
  const element = document.querySelector(selector);
  const text = [...element.childNodes].find((node) => node.nodeType === Node.TEXT_NODE && node.data.includes(before) && node.data.includes(after))
    ?? element.firstChild;
  const box = (from, length) => {
    const range = document.createRange();
    range.setStart(text, from);
    range.setEnd(text, from + length);
    return range.getBoundingClientRect();
  };
  const a = box(text.data.indexOf(before), before.length);
  const b = box(text.data.lastIndexOf(after), after.length);
  return { text: element.textContent, inOrder: Math.abs(a.top - b.top) < 2 && a.left < b.left };
}

// The node details' proxy chain: the names drawn as runs of their own (an element each, its
// direction from its own text), and whether the group's leading mark is drawn just left of the rest
// of its name, on its line.
function chainNames(group) {
  const line = document.querySelector("#node-details-content .node-route-chain");
  const names = [...line.querySelectorAll("[dir=auto]")].map((part) => part.textContent);
  const text = [...line.querySelectorAll("*"), line].flatMap((element) => [...element.childNodes]).find((node) => node.nodeType === Node.TEXT_NODE && node.data.includes(group));
  const box = (from, to) => {
    const range = document.createRange();
    range.setStart(text, from);
    range.setEnd(text, to);
    return range.getBoundingClientRect();
  };
  const at = text.data.indexOf(group);
  const mark = box(at, at + 2);
  const rest = box(at + group.indexOf(" ") + 1, at + group.length);
  return { names, text: line.textContent, markBeside: Math.abs(mark.top - rest.top) < 2 && mark.right <= rest.left + 1 && rest.left - mark.right < 12 };
}

describe("the views in every language at the window's sizes", () => {
  // The fake core lists the open connections its control file names.
  let folder = null;
  before(() => {
    folder = mkdtempSync(join(tmpdir(), "brimvale-layout-"));
    const control = join(folder, "control.json");
    writeFileSync(control, JSON.stringify({ connections: CONNECTIONS }));
    process.env.FAKE_MIHOMO_CONTROL = control;
  });
  after(() => {
    delete process.env.FAKE_MIHOMO_CONTROL;
    rmSync(folder, { recursive: true, force: true });
  });

  test("keep their controls in their cards, their words whole and apart, and the navigation's labels and room", async () => {
    const prepare = async (app) => {
      ok(await app.request("create_inline_profile", { displayName: PROFILE_NAME, source: SOURCE }));
      const rules = ok(await app.request("get_user_rules"));
      ok(await app.request("save_user_rules", {
        rules: [
          { id: "r1", enabled: true, rule: "DOMAIN-SUFFIX,example.cn,DIRECT", note: "office intranet" },
          { id: "r2", enabled: true, rule: `DOMAIN-SUFFIX,${LONG_DOMAIN},DIRECT`, note: "northern division" },
        ],
        expectedRevision: rules.revision,
      }));
      await askBesidePage(app, "proxy_control_action", { request: { action: "start" } });
    };
    await withServedPage(browser, prepare, async (page, app) => {
      const problems = [];
      for (const language of LANGUAGES) {
        ok(await app.request("set_app_locale", { preference: language }));
        await page.reload();
        await page.locator("#app").waitFor({ state: "visible" });
        await page.waitForFunction((id) => document.documentElement.lang === id, language, WAIT);
        await page.waitForFunction((name) => document.getElementById("application-profile-state")?.textContent === name, PROFILE_NAME, WAIT);
        for (const [width, height] of SIZES) {
          await page.setViewportSize({ width, height });
          const room = await page.evaluate(navigationRoom);
          if (room.scrolls && !(room.atTop && !room.atEnd)) problems.push(`${language} ${width}×${height}: the navigation scrolls without showing it (${JSON.stringify(room)})`);
          for (const view of VIEWS) {
            await page.locator(`.nav-item[data-view="${view}"]`).click();
            await page.locator(`#${view}-view`).waitFor({ state: "visible" });
            if (view === "rules") {
              await page.locator("#user-rules-tab").click();
              await page.locator("#user-rules-list .user-rule-row").first().waitFor(WAIT);
            }
            if (view === "manual") await page.locator("#proxy-groups .node-row").first().waitFor(WAIT);
            if (view === "connections") await page.locator("#connections-body .close-connection").first().waitFor(WAIT);
            if (view === "diagnostics") {
              await page.waitForFunction(() => document.querySelectorAll("#diagnostic-list .diagnostic-item").length === 8
                && !document.querySelector("#diagnostic-list .status-running"), null, WAIT);
            }
            await layoutAtRest(page);
            for (const problem of await page.evaluate(inspectView, NAMES)) problems.push(`${language} ${width}×${height} ${view}: ${problem}`);
            if (view === "rules") {
              await page.locator("#effective-rules-tab").click();
              await page.locator("#rules-body tr td + td").first().waitFor(WAIT);
              for (const problem of await page.evaluate(inspectView, NAMES)) problems.push(`${language} ${width}×${height} effective rules: ${problem}`);
            }
          }
        }
      }
      assert.deepEqual(problems, []);

      // Arabic (the page is left in it): the masked server and the profile name read left to right.
      await page.setViewportSize({ width: 900, height: 640 });
      await page.locator('.nav-item[data-view="overview"]').click();
      await page.locator("#overview-nodes-content [data-node-open]").click();
      await page.locator("#node-details-content").waitFor({ state: "visible" });
      const masked = await page.evaluate(() => {
        const value = [...document.querySelectorAll("#node-details-content dd")].find((dd) => dd.textContent.includes("•"));
        const text = value.textContent.trim();
        return { text, first: value.getBoundingClientRect().left, parts: text.split(".") };
      });
      assert.equal(masked.text, "127.0.•••.•••");
      const server = await page.evaluate(() => {
        const value = [...document.querySelectorAll("#node-details-content dd")].find((dd) => dd.textContent.includes("•"));
        const range = document.createRange();
        range.selectNodeContents(value);
        const walker = document.createTreeWalker(value, NodeFilter.SHOW_TEXT);
        const boxes = [];
        for (let node = walker.nextNode(); node; node = walker.nextNode()) {
          range.selectNodeContents(node);
          boxes.push({ text: node.data, left: range.getBoundingClientRect().left });
        }
        return boxes;
      });
      const digits = server.find((part) => part.text.startsWith("127"));
      const dots = server.findLast((part) => part.text.includes("•"));
      assert.ok(digits.left < dots.left, JSON.stringify(server));
      // Each name of the proxy chain is a run of its own: the group's leading mark stays with it.
      const chain = await page.evaluate(chainNames, GROUP_NAME);
      assert.deepEqual(chain.names, [GROUP_NAME, "SS Tokyo"], JSON.stringify(chain));
      assert.ok(chain.markBeside, JSON.stringify(chain));
      await page.keyboard.press("Escape");
      await page.locator('.nav-item[data-view="profiles"]').click();
      for (const selector of ["#profiles-view .profile-row-name", "#application-profile-state"]) {
        const order = await page.evaluate(drawnInOrder, [selector, "Osaka", "!!"]);
        assert.deepEqual(order, { text: PROFILE_NAME, inOrder: true }, selector);
      }
    });
  });
});
