// The header and the navigation hold still, in every language at the window's own size (1180×780)
// and its minimum (900×640), in Chromium or WebKitGTK (BRIMVALE_BROWSER) against the real native
// side and the fake core: every header control keeps its place and the header its height whatever
// state its texts show (the core stopped, starting, running, stopping or failed, a refresh, the
// route's states), and no navigation entry moves when another one becomes the active one.

import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { PROFILE_SOURCE, askBesidePage, ok, sharedBrowser, withServedPage } from "./served_page.mjs";

const WAIT = { timeout: 60_000 };
const LANGUAGES = ["zh-Hans", "zh-Hant", "en", "es", "pt-BR", "fr", "de", "ru", "ja", "ko", "ar"];
const SIZES = [[1180, 780], [900, 640]];
const MINIMUM_WIDTH = 900;
const PROFILE_NAME = "Provider Subscription HK JP Tokyo Osaka!!";
// What the header's changing controls can say, in the system's own words: the core's and the
// network's states and the actions under way, the refresh, and the domain route's states.
const STATE_TEXTS = {
  "application-runtime-state": [
    "正在读取", "已关闭", "关闭状态待确认", "关闭未完成", "状态待确认", "代理异常退出",
    "正在开启代理", "正在关闭代理", "正在切换网络", "正在恢复代理", "正在处理代理", "正在刷新状态", "正在应用路由",
    "本地代理运行中", "系统代理运行中", "系统代理待确认", "系统代理未接管", "TUN 运行中", "TUN 接管待确认", "TUN 尚未接管",
  ],
  "global-refresh": ["刷新", "正在刷新…"],
  "global-domain-route": [
    "路由", "路由 · 待核对", "路由 · 核对中", "路由 · 未就绪", "路由 · 待启动", "路由 · 未接管", "路由 · 本地",
    "正在开启…", "正在关闭…", "正在应用…",
  ],
};
const HEADER_CONTROLS = [
  ".topbar", "#page-title", ".topbar-label", "#global-system-proxy", "#global-tun", "#global-domain-route", "#global-refresh",
  ".runtime-state", "#global-start", "#global-stop",
];

const browser = sharedBrowser();

// The header controls' boxes, rounded to whole pixels.
function headerBoxes(selectors) {
  return Object.fromEntries(selectors.map((selector) => {
    const { left, top, width, height } = document.querySelector(selector).getBoundingClientRect();
    return [selector, [left, top, width, height].map(Math.round)];
  }));
}

// Each state text shown in its control as the page shows it (a marked Chinese text its translation
// runtime writes in the page's language, after the runtime's own task), laid out: the boxes that
// differ from those of the header as it was.
async function headerThroughStates([texts, selectors]) {
  const boxesOf = () => Object.fromEntries(selectors.map((selector) => {
    const { left, top, width, height } = document.querySelector(selector).getBoundingClientRect();
    return [selector, [left, top, width, height].map(Math.round)];
  }));
  const translated = () => new Promise((resolve) => setTimeout(resolve, 0));
  const before = boxesOf();
  const moved = [];
  for (const [id, sources] of Object.entries(texts)) {
    const element = document.getElementById(id);
    const kept = element.innerHTML;
    for (const source of sources) {
      element.innerHTML = `<!--i18n:-->${source}`;
      await translated();
      const now = boxesOf();
      for (const selector of selectors) {
        if (now[selector].some((value, index) => Math.abs(value - before[selector][index]) > 1)) {
          moved.push(`"${element.textContent}" moves ${selector} from ${before[selector]} to ${now[selector]}`);
        }
      }
    }
    element.innerHTML = kept;
  }
  await translated();
  return moved;
}

// Where the shown view's cards start, and whether the notice above every view shows and is at work
// (a start or its check) or has an outcome with its action; false while the application is hidden
// or the notice is in none of the states `wanted` names.
function viewPlace(wanted) {
  if (document.getElementById("app").hidden) return false;
  const panel = document.getElementById("connection-feedback");
  const action = !document.getElementById("connection-feedback-action").classList.contains("is-hidden");
  const busy = panel.getAttribute("aria-busy") === "true";
  const state = panel.classList.contains("is-hidden") ? "hidden" : busy ? "busy" : action ? "outcome" : "shown";
  if (wanted && !wanted.includes(state)) return false;
  const text = ["title", "description"].map((part) => document.getElementById(`connection-feedback-${part}`).textContent).join(" ");
  return { top: Math.round(document.querySelector("section.view-stack:not(.is-hidden)").getBoundingClientRect().top), state, text };
}

// The header's profile name as drawn: whether it is cut, whether its first letter is drawn (a name is
// cut at its end), and the room of its line it leaves unused.
function profileNameDrawn() {
  const name = document.getElementById("application-profile-state");
  const line = name.parentElement.getBoundingClientRect();
  const box = name.getBoundingClientRect();
  const mode = document.getElementById("application-mode-state").getBoundingClientRect();
  const range = document.createRange();
  range.setStart(name.firstChild, 0);
  range.setEnd(name.firstChild, 1);
  const first = range.getBoundingClientRect();
  return {
    cut: name.scrollWidth > name.clientWidth,
    firstDrawn: first.left >= box.left - 1 && first.right <= box.right + 1,
    unused: Math.round(line.width - box.width - mode.width - parseFloat(getComputedStyle(name.parentElement).columnGap)),
  };
}

// Where each navigation entry sits in the list's scrolled content, and its height.
function navigationPlaces() {
  const list = document.querySelector(".nav-list");
  const top = list.getBoundingClientRect().top - list.scrollTop;
  return [...list.querySelectorAll(".nav-item")].map((item) => {
    const box = item.getBoundingClientRect();
    return { view: item.dataset.view, top: Math.round(box.top - top), height: Math.round(box.height) };
  });
}

async function showLanguage(page, app, language) {
  await askBesidePage(app, "set_app_locale", { preference: language });
  await page.reload();
  await page.locator("#app").waitFor({ state: "visible" });
  await page.waitForFunction((id) => document.documentElement.lang === id, language, WAIT);
  await page.waitForFunction((name) => document.getElementById("application-profile-state")?.textContent === name, PROFILE_NAME, WAIT);
}

const prepare = async (app) => {
  ok(await app.request("create_inline_profile", { displayName: PROFILE_NAME, source: PROFILE_SOURCE }));
};

describe("the header and the navigation hold still", () => {
  test("every header control keeps its place through the core's start and every state text, in every language at both sizes", async () => {
    await withServedPage(browser, prepare, async (page, app) => {
      const problems = [];
      // The start the user sees: the header of the stopped core and of the running one.
      await page.waitForFunction(() => !document.getElementById("global-start").disabled, null, WAIT);
      const stopped = {};
      for (const [width, height] of SIZES) {
        await page.setViewportSize({ width, height });
        stopped[width] = await page.evaluate(headerBoxes, HEADER_CONTROLS);
      }
      await page.locator("#global-start").click();
      await page.waitForFunction(() => document.getElementById("global-start").disabled && !document.getElementById("global-stop").disabled
        && !document.getElementById("application-status-dot").classList.contains("is-busy"), null, WAIT);
      for (const [width, height] of SIZES) {
        await page.setViewportSize({ width, height });
        const running = await page.evaluate(headerBoxes, HEADER_CONTROLS);
        for (const selector of HEADER_CONTROLS) {
          if (running[selector].some((value, index) => Math.abs(value - stopped[width][selector][index]) > 1)) {
            problems.push(`${width}: the core's start moves ${selector} from ${stopped[width][selector]} to ${running[selector]}`);
          }
        }
      }
      // Every state's text in every language.
      for (const language of LANGUAGES) {
        await showLanguage(page, app, language);
        for (const [width, height] of SIZES) {
          await page.setViewportSize({ width, height });
          for (const moved of await page.evaluate(headerThroughStates, [STATE_TEXTS, HEADER_CONTROLS])) {
            problems.push(`${language} ${width}×${height}: ${moved}`);
          }
        }
      }
      assert.deepEqual(problems, []);
    });
  });

  // The page shown with the core already running (the notice has its outcome from the first view on),
  // then a start pressed in the page: from its first phase to its check's outcome the cards hold still.
  // The start is pressed at the minimum size only: the notice holds two lines of description, and a
  // text that needs more needs them there first.
  test("the views' cards keep their place at rest from the first view on and through a start and its check, in every language at both sizes", async () => {
    const running = async (app) => {
      await prepare(app);
      await askBesidePage(app, "proxy_control_action", { request: { action: "start" } });
    };
    await withServedPage(browser, running, async (page, app) => {
      const problems = [];
      // (Playwright answers with a handle on the value, the WebKitGTK client with the value.)
      const placeWhen = async (wanted) => {
        const answer = await page.waitForFunction(viewPlace, wanted, WAIT);
        return typeof answer.jsonValue === "function" ? answer.jsonValue() : answer;
      };
      for (const language of LANGUAGES) {
        await askBesidePage(app, "set_app_locale", { preference: language });
        for (const [width, height] of SIZES) {
          await page.setViewportSize({ width, height });
          await page.reload();
          const shown = await placeWhen(null);
          const settled = await placeWhen(["outcome"]);
          if (shown.top !== settled.top) {
            problems.push(`${language} ${width}×${height}: the first view's cards at ${shown.top} (notice ${shown.state}), then at ${settled.top} (${settled.text})`);
          }
          if (width !== MINIMUM_WIDTH) continue;
          await askBesidePage(app, "proxy_control_action", { request: { action: "stop" } });
          await page.waitForFunction(() => !document.getElementById("global-start").disabled, null, WAIT);
          await page.locator("#global-start").click();
          const working = await placeWhen(["busy"]);
          const outcome = await placeWhen(["outcome"]);
          if (working.top !== outcome.top) {
            problems.push(`${language} ${width}×${height}: a start's cards at ${working.top} (${working.text}), at its outcome at ${outcome.top} (${outcome.text})`);
          }
        }
      }
      assert.deepEqual(problems, []);
    });
  });

  // At the window's own sizes and at two a larger screen gives it: a name that fits is drawn whole, a
  // name cut takes all the room of its line (the native side keeps 128 characters of a name).
  test("the header's profile name is cut only when it lacks room, and at its end, in every language", async () => {
    const SHORT = "Mein Abonnement Zuhause";
    const LONG = `Mein Abonnement ${"Zuhause und Arbeit ".repeat(5)}Ende`;
    const profiles = {};
    const named = async (app) => {
      for (const name of [SHORT, LONG]) {
        profiles[name] = ok(await app.request("create_inline_profile", { displayName: name, source: PROFILE_SOURCE })).profile.id;
      }
    };
    await withServedPage(browser, named, async (page, app) => {
      const problems = [];
      for (const name of [SHORT, LONG]) {
        await askBesidePage(app, "activate_profile", { profileId: profiles[name] });
        for (const language of LANGUAGES) {
          await askBesidePage(app, "set_app_locale", { preference: language });
          await page.reload();
          await page.waitForFunction(([id, shown]) => document.documentElement.lang === id
            && document.getElementById("application-profile-state")?.textContent === shown, [language, name], WAIT);
          for (const [width, height] of [...SIZES, [1280, 800], [1440, 900]]) {
            await page.setViewportSize({ width, height });
            const drawn = await page.evaluate(profileNameDrawn);
            const fits = name === SHORT || width > MINIMUM_WIDTH;
            if (!drawn.firstDrawn || (drawn.cut && drawn.unused > 1) || (name === SHORT && drawn.cut) || (!fits && !drawn.cut)) {
              problems.push(`${language} ${width}×${height} "${name}": ${JSON.stringify(drawn)}`);
            }
          }
        }
      }
      assert.deepEqual(problems, []);
    });
  });

  test("no navigation entry moves or changes its height when another becomes the active one, in every language at both sizes", async () => {
    await withServedPage(browser, prepare, async (page, app) => {
      const problems = [];
      for (const language of LANGUAGES) {
        await showLanguage(page, app, language);
        for (const [width, height] of SIZES) {
          await page.setViewportSize({ width, height });
          await page.locator('.nav-item[data-view="overview"]').click();
          const before = await page.evaluate(navigationPlaces);
          for (const { view } of before) {
            await page.locator(`.nav-item[data-view="${view}"]`).click();
            await page.waitForFunction((id) => document.querySelector(`.nav-item[data-view="${id}"]`).getAttribute("aria-current") === "page", view, WAIT);
            const now = await page.evaluate(navigationPlaces);
            for (const [index, place] of now.entries()) {
              const was = before[index];
              if (Math.abs(place.top - was.top) > 1 || Math.abs(place.height - was.height) > 1) {
                problems.push(`${language} ${width}×${height}, ${view} active: ${place.view} at ${place.top}+${place.height}, was ${was.top}+${was.height}`);
              }
            }
          }
        }
      }
      assert.deepEqual(problems, []);
    });
  });
});
