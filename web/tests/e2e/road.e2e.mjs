// The whole road of a user in Chromium against the real native side and the fake core, on one
// application: a profile pasted and activated, the core started, the system proxy taken, a node
// picked, a rule added, the core stopped; then every view in every language. Every step is done in
// the page and its outcome read back through the driver's input. The core's controller secret must
// never reach the page: not in a bridge frame either way, the markup, a toast, the logs or the
// console. A screenshot of every view in every language is kept in the folder BRIMVALE_ARTIFACTS
// names, else in the build's own `artifacts/road` beside the driver, never in the source tree.

import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { basename, dirname, join } from "node:path";
import { fakeCoreBinary, freePort, headlessBinary, ok as answerOk, recordBridgeFrames, scratchHome, sharedBrowser, startApplication } from "./served_page.mjs";
import { catalogMessage, chineseLeft, switchLanguage } from "./page_texts.mjs";
import { VIEWS as VIEW_LABELS } from "../../src/frame/views.js";
import { LANGUAGES } from "../../src/i18n/languages.js";
import { READ_TIMEOUT_TEXT } from "../../src/frame/read_cache.js";

const WAIT = { timeout: 60_000 };
const artifacts = process.env.BRIMVALE_ARTIFACTS ?? join(dirname(headlessBinary()), "artifacts", "road");
// The views a user can open: every view but the programs notice, which has no navigation item.
const VIEWS = VIEW_LABELS.map((view) => view.id).filter((id) => id !== "programs");
// Languages whose script has no Chinese characters: there, Chinese is only the user's own data.
const WITHOUT_HAN = ["en", "ko", "de", "fr", "es", "pt-BR", "ru", "ar"];

const PROFILE_NAME = "Road";
const SOURCE = `mode: rule
proxies:
  - {name: "HK 1", type: socks5, server: 127.0.0.1, port: 1}
  - {name: "JP 2", type: socks5, server: 127.0.0.1, port: 2}
proxy-groups:
  - {name: "Out", type: select, proxies: ["HK 1", "JP 2"]}
rules:
  - MATCH,Out
`;
const RULE_DOMAIN = "road.test";

// The user's own Internet Settings in the application's registry file, laid out as the store
// writes it, so that its bytes after the stop can be compared whole.
const INTERNET_SETTINGS = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
const registryText = (text) => Buffer.from(`${text}\0`, "utf16le").toString("hex");
const USER_REGISTRY = [
  "brimvale registry v1",
  `[${INTERNET_SETTINGS}]`,
  `AutoConfigURL\tREG_SZ\t${registryText("http://wpad.corp.example/proxy.pac")}`,
  "MigrateProxy\tREG_DWORD\t01000000",
  "ProxyEnable\tREG_DWORD\t00000000",
  `ProxyOverride\tREG_SZ\t${registryText("intranet;*.corp.example")}`,
  `ProxyServer\tREG_SZ\t${registryText("10.1.2.3:3128")}`,
  "",
].join("\n");

const browser = sharedBrowser(() => {
  mkdirSync(artifacts, { recursive: true });
  for (const file of readdirSync(artifacts)) if (/^road-.*\.png$/.test(file)) rmSync(join(artifacts, file));
});

// The controller secret once the core runs; no failure message shows it.
let secret = null;
const redact = (text) => (secret ? String(text).replaceAll(secret, "[secret]") : String(text));

const ok = (answer) => answerOk(answer, redact);

const processGone = (pid) => {
  try {
    process.kill(pid, 0);
    return false;
  } catch {
    return true;
  }
};

async function until(holds, what) {
  const end = Date.now() + WAIT.timeout;
  while (!(await holds())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

const waitText = (page, selector, expected) =>
  page.waitForFunction(([s, e]) => document.querySelector(s)?.textContent === e, [selector, expected], WAIT);
const waitEnabled = (page, selector) =>
  page.waitForFunction((s) => document.querySelector(s) && !document.querySelector(s).disabled, selector, WAIT);
const waitToast = (page, expected) => page.waitForFunction((e) => window.roadToasts.includes(e), expected, WAIT);

// Every text the toast showed and every policy refusal, from the document's start.
// A status read past the page's deadline keeps what the page shows and says so: on a loaded machine
// that is the machine's pace, not a failure of the road's steps (the toast, once shown, is translated
// again at each language switch, so it is known in every language).
const READ_TIMEOUT_TOASTS = new Set(LANGUAGES.map(({ id }) => catalogMessage(id, READ_TIMEOUT_TEXT)));

function watchPage(page) {
  return page.addInitScript(() => {
    window.roadToasts = [];
    window.roadErrorToasts = [];
    window.roadViolations = [];
    document.addEventListener("securitypolicyviolation", (event) => {
      window.roadViolations.push(`${event.violatedDirective} ${event.blockedURI}`);
    });
    new MutationObserver(() => {
      const text = document.getElementById("toast")?.textContent;
      if (!text || text === window.roadToasts.at(-1)) return;
      window.roadToasts.push(text);
      if (document.getElementById("toast").dataset.kind === "error") window.roadErrorToasts.push(text);
    }).observe(document, { subtree: true, childList: true, characterData: true });
  });
}

// The markup of the whole document with every field's value.
const markupOf = (page) =>
  page.evaluate(() =>
    [document.documentElement.outerHTML, ...[...document.querySelectorAll("input, textarea, select")].map((field) => field.value)].join("\n"));

async function openView(page, view) {
  await page.locator(`.nav-item[data-view="${view}"]`).click();
  await page.waitForFunction((id) => (document.documentElement.dataset.view ?? "overview") === id, view, WAIT);
}

// Until the page's bridge requests of the moment are all answered and the view holds its text.
async function settle(page, frames, view) {
  await until(() => {
    const asked = new Set();
    for (const frame of frames) {
      const message = parsed(frame.text);
      if (message?.id === undefined) continue;
      if (frame.way === "sent") asked.add(message.id);
      else asked.delete(message.id);
    }
    return asked.size === 0;
  }, `the answers in the view ${view}`);
  await page.waitForFunction((id) => {
    const section = document.getElementById(`${id}-view`);
    return section && !section.classList.contains("is-hidden") && section.innerText.trim().length > 0;
  }, view, WAIT);
}

function parsed(text) {
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

// The controller secret as the running configuration holds it.
function runningSecret(configPath) {
  const line = readFileSync(configPath, "utf8").match(/^secret:\s*(.*)$/m);
  assert.ok(line, "the running configuration names a secret");
  const secret = line[1].trim().replace(/^(['"])(.*)\1$/, "$2");
  assert.ok(secret.length >= 16, "the secret is no short word");
  return secret;
}

test("paste, activate, start, system proxy, a node, a rule, stop, and every view in every language", async () => {
  const home = scratchHome({ installLanguage: "zh-Hans" });
  const registryFolder = join(home.home, "config", basename(home.dataFolder));
  const registryFile = join(registryFolder, "registry-v1.txt");
  mkdirSync(registryFolder, { recursive: true, mode: 0o700 });
  writeFileSync(registryFile, USER_REGISTRY, { mode: 0o600 });

  const app = startApplication(home, { core: fakeCoreBinary() });
  const page = await browser.context.newPage();
  const frames = recordBridgeFrames(page);
  const consoleLines = [];
  const pageErrors = [];
  page.on("console", (message) => consoleLines.push({ type: message.type(), text: message.text() }));
  page.on("pageerror", (error) => pageErrors.push(error.message));
  await watchPage(page);
  // What the page showed of itself along the way: the markup at every visit of a view.
  const shown = [];
  const keepMarkup = async (where) => shown.push({ where, text: await markupOf(page) });

  try {
    const url = await app.url;
    const settings = ok(await app.request("get_settings"));
    const controllerPort = await freePort();
    ok(await app.request("update_settings", { settings: { ...settings, mixedPort: await freePort(), controllerPort } }));
    // What the core itself answers, asked as the application asks it.
    const askCore = async (path) => {
      const answer = await fetch(`http://127.0.0.1:${controllerPort}${path}`, { headers: { Authorization: `Bearer ${secret}` } });
      assert.equal(answer.status, 200, path);
      return answer.json();
    };
    await page.goto(url);
    await page.locator("#app").waitFor({ state: "visible" });

    // Paste and activate.
    await openView(page, "profiles");
    await page.locator("#inline-name").fill(PROFILE_NAME);
    await page.locator("#yaml-source").fill(SOURCE);
    await page.locator("#create-inline").click();
    await waitToast(page, "配置已创建、校验并激活");
    await waitText(page, "#application-profile-state", PROFILE_NAME);
    assert.equal(ok(await app.request("get_active_profile")).profile.displayName, PROFILE_NAME);
    await keepMarkup("profiles");

    // Start, then the system proxy.
    await waitEnabled(page, "#global-start");
    await page.locator("#global-start").click();
    await waitText(page, "#application-runtime-state", "本地代理运行中");
    const runtime = ok(await app.request("runtime_status"));
    assert.equal(runtime.phase, "running");
    assert.equal(processGone(runtime.pid), false, "the core runs");
    secret = runningSecret(runtime.configPath);
    const stored = JSON.parse(readFileSync(join(home.dataFolder, "settings.json"), "utf8"));
    assert.ok(stored.controllerSecret === secret, "the running configuration holds the settings' controller secret");

    await waitEnabled(page, "#global-system-proxy");
    await page.locator("#global-system-proxy").click();
    await waitText(page, "#application-runtime-state", "系统代理运行中");
    await page.waitForFunction(() => document.getElementById("global-system-proxy").getAttribute("aria-pressed") === "true", null, WAIT);
    assert.equal(ok(await app.request("system_proxy_status")).active, true);
    assert.notEqual(readFileSync(registryFile, "utf8"), USER_REGISTRY, "the system proxy is taken over");
    await keepMarkup("overview");

    // The second node, confirmed.
    await openView(page, "manual");
    const choice = page.locator('#proxy-groups [data-node-choice="JP 2"]');
    await choice.waitFor(WAIT);
    await waitEnabled(page, '#proxy-groups [data-node-choice="JP 2"]');
    await choice.click();
    await waitText(page, "#confirmation-title", "应用所选节点？");
    await page.locator('[data-confirmation-action="confirm"]').click();
    await waitToast(page, "已应用节点：JP 2");
    assert.equal(ok(await app.request("get_proxies")).proxies.Out.now, "JP 2");
    assert.equal((await askCore("/proxies/Out")).now, "JP 2");
    await keepMarkup("manual");

    // A rule added to the draft, validated, saved.
    await openView(page, "rules");
    await page.waitForFunction(() => /^版本 \d+ · 0 条规则/.test(document.getElementById("user-rules-status")?.textContent ?? ""), null, WAIT);
    await page.locator("#user-rule-kind").selectOption("DOMAIN-SUFFIX");
    await page.locator("#user-rule-value").fill(RULE_DOMAIN);
    assert.equal(await page.locator("#user-rule-target").inputValue(), "DIRECT");
    await page.locator("#user-rule-submit").click();
    await waitText(page, "#user-rules-status", "草稿已更新，校验并保存后生效。");
    await page.locator("#user-rules-validate").click();
    await waitText(page, "#user-rules-outcome", "校验通过，可保存并应用。");
    await page.locator("#user-rules-save").click();
    await waitText(page, "#user-rules-outcome", "规则已保存并应用；现有连接可能继续使用原路径，新连接按最新规则匹配。");
    const rule = `DOMAIN-SUFFIX,${RULE_DOMAIN},DIRECT`;
    assert.deepEqual(ok(await app.request("get_user_rules")).rules.map((entry) => entry.rule), [rule]);
    const coreRules = (await askCore("/rules")).rules;
    assert.deepEqual([coreRules[0].type, coreRules[0].payload, coreRules[0].proxy], ["DomainSuffix", RULE_DOMAIN, "DIRECT"]);
    await keepMarkup("rules");

    // Every view while the core runs, both logs among them.
    for (const view of VIEWS) {
      await openView(page, view);
      await settle(page, frames, view);
      await keepMarkup(view);
    }
    await openView(page, "logs");
    await page.waitForFunction(() => document.querySelectorAll("#log-list .log-row").length > 0, null, WAIT);
    await keepMarkup("logs: application");
    await page.locator("#logs-source").selectOption("core");
    await page.waitForFunction(() => document.querySelectorAll("#log-list .log-row").length > 0, null, WAIT);
    await keepMarkup("logs: core");
    await page.locator("#logs-source").selectOption("app");

    // Stop: the core ends and the user's values are back.
    await waitEnabled(page, "#global-stop");
    await page.locator("#global-stop").click();
    await waitText(page, "#application-runtime-state", "已关闭");
    await until(() => processGone(runtime.pid), "the core's end");
    assert.notEqual(ok(await app.request("runtime_status")).phase, "running");
    assert.equal(ok(await app.request("system_proxy_status")).active, false);
    assert.equal(readFileSync(registryFile, "utf8"), USER_REGISTRY, "the user's system-proxy values are back byte for byte");
    await keepMarkup("after the stop");

    // Every view in every language, with the core running again so that each shows all it can.
    await waitEnabled(page, "#global-start");
    await page.locator("#global-start").click();
    await waitText(page, "#application-runtime-state", "系统代理运行中");
    // Each Chinese text left, once per language, with the first view that showed it.
    const chinese = new Map();
    for (const { id: language } of LANGUAGES) {
      await switchLanguage(page, language);
      assert.equal(await page.locator("html").getAttribute("dir"), language === "ar" ? "rtl" : "ltr", language);
      for (const view of VIEWS) {
        await openView(page, view);
        await settle(page, frames, view);
        if (WITHOUT_HAN.includes(language)) {
          for (const text of await chineseLeft(page, [PROFILE_NAME, "Out", "HK 1", "JP 2"])) {
            if (!chinese.has(`${language}: ${text}`)) chinese.set(`${language}: ${text}`, view);
          }
        }
        await keepMarkup(`${language} ${view}`);
        await page.screenshot({ path: join(artifacts, `road-${language}-${view}.png`) });
      }
    }
    assert.deepEqual([...chinese].map(([text, view]) => redact(`${text} (${view})`)), [], "Chinese left outside the user's data");
    await waitEnabled(page, "#global-stop");
    await page.locator("#global-stop").click();
    await page.waitForFunction(() => document.documentElement.dataset.runtimeRunning !== "true", null, WAIT);
    assert.equal(readFileSync(registryFile, "utf8"), USER_REGISTRY, "the user's system-proxy values are back after the second run");
    const screenshots = readdirSync(artifacts).filter((file) => /^road-.*\.png$/.test(file));
    assert.equal(screenshots.length, LANGUAGES.length * VIEWS.length);

    // The secret nowhere in what the page received, sent or showed.
    const toasts = await page.evaluate(() => window.roadToasts);
    const found = [
      ...frames.filter((frame) => frame.text.includes(secret)).map((frame) => `a bridge frame ${frame.way}: ${parsed(frame.text)?.command ?? parsed(frame.text)?.event ?? "answer"}`),
      ...shown.filter((markup) => markup.text.includes(secret)).map((markup) => `the markup of ${markup.where}`),
      ...toasts.filter((toast) => toast.includes(secret)).map((_, index) => `toast ${index}`),
      ...consoleLines.filter((line) => line.text.includes(secret)).map((line) => `a console ${line.type} line`),
    ];
    assert.deepEqual(found, [], "the controller secret reached the page");
    assert.ok(frames.some((frame) => frame.way === "received") && toasts.length >= 2 && shown.length > VIEWS.length, "something was searched");

    // No script but the page's own file, and neither the page nor its policy reported an error.
    assert.deepEqual(await page.evaluate(() => [
      ...[...document.scripts].filter((script) => !script.src).map(() => "an inline script"),
      ...[...document.querySelectorAll("*")].flatMap((element) =>
        element.getAttributeNames().filter((name) => name.startsWith("on")).map((name) => `${element.tagName} ${name}`)),
    ]), []);
    assert.deepEqual(pageErrors.map(redact), []);
    assert.deepEqual(await page.evaluate(() => window.roadViolations), []);
    const failureToasts = (await page.evaluate(() => window.roadErrorToasts)).filter((toast) => !READ_TIMEOUT_TOASTS.has(toast));
    assert.deepEqual(failureToasts.map(redact), [], "no toast reported a failure");
    assert.deepEqual(consoleLines.filter((line) => line.type === "error").map((line) => redact(line.text)), []);
  } finally {
    await page.close();
    await app.stop();
    home.remove();
  }
});
