// The working views in Chromium against the real native side and the fake core: proxy control
// from the header and the overview, the diagnostics, the settings and the logs.

import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createServer as createHttpServer } from "node:http";
import { askBesidePage, PROFILE_SOURCE as SOURCE, fakeCoreBinary, freePort, ok, recordBridge, scratchHome, sharedBrowser, startApplication } from "./served_page.mjs";
import { FluentBundle, FluentResource } from "@fluent/bundle";
import { KEPT, chineseLeft, switchLanguage } from "./page_texts.mjs";
import { hashId } from "../../tools/catalog/catalog_file.mjs";

// Beside the other browser tests of a run, on a loaded machine, a view can take well over a minute to
// settle.
const WAIT = { timeout: 180_000 };

const browser = sharedBrowser();

const proxiesOf = (app) => askBesidePage(app, "get_proxies");

// Ports of the test's own for the core, so nothing takes the defaults.
async function useFreePorts(app) {
  const settings = ok(await app.request("get_settings"));
  const [mixedPort, controllerPort] = [await freePort(), await freePort()];
  ok(await app.request("update_settings", { settings: { ...settings, mixedPort, controllerPort } }));
  return { mixedPort, controllerPort };
}

const paste = async (app) => ok(await app.request("create_inline_profile", { displayName: "Home", source: SOURCE }));

async function withPage({ prepare }, body) {
  const home = scratchHome({ installLanguage: "zh-Hans" });
  const app = startApplication(home, { core: fakeCoreBinary() });
  const page = await browser.context.newPage();
  const sent = recordBridge(page);
  const failures = [];
  page.on("pageerror", (error) => failures.push(error.message));
  try {
    const url = await app.url;
    const context = { ...(await useFreePorts(app)), ...((await prepare?.(app, page)) ?? {}) };
    await page.goto(url);
    await page.locator("#app").waitFor({ state: "visible" });
    await body({ page, app, sent, context });
    assert.deepEqual(failures, []);
  } finally {
    await page.close();
    await app.stop();
    home.remove();
  }
}

// Waits, with a generous bound, until what the test observes holds.
async function until(holds, what) {
  const end = Date.now() + WAIT.timeout;
  while (!holds()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

const text = (page, selector) => page.locator(selector).textContent();
// On a timeout the failure says what the element showed instead, with the header's state.
async function waitText(page, selector, expected) {
  try {
    await page.waitForFunction(([s, e]) => document.querySelector(s)?.textContent === e, [selector, expected], WAIT);
  } catch (error) {
    const shown = await page
      .evaluate((s) => ({
        shown: document.querySelector(s)?.textContent ?? null,
        header: document.getElementById("application-runtime-state")?.textContent ?? null,
        toast: document.getElementById("toast")?.textContent ?? null,
        feedback: document.querySelector(".connection-feedback-body")?.textContent ?? null,
      }), selector)
      .catch((reason) => ({ unreadable: String(reason) }));
    error.message += `\n${selector} waited for ${JSON.stringify(expected)}; the page showed ${JSON.stringify(shown)}`;
    throw error;
  }
}
const open = (page, view) => page.locator(`.nav-item[data-view="${view}"]`).click();

// Every text the header's status shows, from now on.
const recordStatus = (page) =>
  page.evaluate(() => {
    const element = document.getElementById("application-runtime-state");
    window.seenStatus = [element.textContent];
    new MutationObserver(() => window.seenStatus.push(element.textContent)).observe(element, {
      childList: true, characterData: true, subtree: true,
    });
  });

const processGone = (pid) => {
  try {
    process.kill(pid, 0);
    return false;
  } catch {
    return true;
  }
};

describe("proxy control", () => {
  test("start, system proxy on and off, stop and the routing mode from the header and the overview", async () => {
    await withPage({}, async ({ page, app, sent, context }) => {
      await waitText(page, "#control-hint", "先创建并激活一个订阅，再使用网络控制中心。");
      const routing = page.locator("#home-routing-mode [data-routing-mode]");
      assert.deepEqual(await routing.evaluateAll((all) => all.map((button) => button.disabled)), [true, true, true]);

      await paste(app);
      await page.reload();
      await page.locator("#app").waitFor({ state: "visible" });
      await page.waitForFunction(() => !document.getElementById("global-start").disabled, null, WAIT);
      await recordStatus(page);
      await page.locator("#global-start").click();
      for (const selector of ["#application-runtime-state", "#sidebar-status", "#connection-state"]) {
        await waitText(page, selector, "本地代理运行中");
      }
      assert.ok((await page.evaluate(() => window.seenStatus)).includes("正在开启代理"));
      const snapshot = ok(await app.request("proxy_control_status"));
      assert.equal(await text(page, "#connection-message"), snapshot.network.message);
      const runtime = ok(await app.request("runtime_status"));
      assert.equal(runtime.phase, "running");
      await waitText(page, "#runtime-pid", String(runtime.pid));
      assert.equal(await text(page, "#overview-endpoint"), `127.0.0.1:${context.mixedPort}`);

      await page.waitForFunction(() => !document.getElementById("global-system-proxy").disabled, null, WAIT);
      await page.locator("#global-system-proxy").click();
      await waitText(page, "#application-runtime-state", "系统代理运行中");
      assert.equal(await page.locator("#global-system-proxy").getAttribute("aria-pressed"), "true");
      await page.waitForFunction(() => !document.getElementById("global-system-proxy").disabled, null, WAIT);
      await page.locator("#global-system-proxy").click();
      const actions = () => sent.filter((message) => message.command === "proxy_control_action").map((message) => message.args.request);
      await until(() => actions().length === 3, "the third proxy action");
      assert.deepEqual(actions(), [{ action: "start" }, { action: "switch", mode: "system_proxy" }, { action: "stop", mode: "system_proxy" }]);

      // That stop ended the core; started again in the saved mode, "停止" closes it.
      await waitText(page, "#application-runtime-state", "已关闭");
      await page.waitForFunction(() => !document.getElementById("global-start").disabled, null, WAIT);
      await page.locator("#global-start").click();
      await waitText(page, "#application-runtime-state", "系统代理运行中");
      const again = ok(await app.request("runtime_status"));
      await page.waitForFunction(() => !document.getElementById("global-stop").disabled, null, WAIT);
      await page.locator("#global-stop").click();
      await waitText(page, "#application-runtime-state", "已关闭");
      assert.notEqual(ok(await app.request("runtime_status")).phase, "running");
      await until(() => processGone(runtime.pid) && processGone(again.pid), "the core's end");

      await page.waitForFunction(() => !document.querySelector('#home-routing-mode [data-routing-mode="global"]').disabled, null, WAIT);
      await page.locator('#home-routing-mode [data-routing-mode="global"]').click();
      await waitText(page, "#toast", "已切换为全局代理");
      assert.equal(ok(await app.request("get_active_profile")).profile.routingMode, "global");
    });
  });
});

// Answers to the page are held while `hold` says so, and let go by `release`.
async function holdingBridge(page, hold) {
  const held = [];
  const commands = new Map();
  let client;
  await page.routeWebSocket(/\/bridge/, (socket) => {
    client = socket;
    const server = socket.connectToServer();
    socket.onMessage((message) => {
      try {
        const request = JSON.parse(String(message));
        if (request.id !== undefined) commands.set(request.id, request.command);
      } catch {
        // Not a request.
      }
      server.send(message);
    });
    server.onMessage((message) => {
      let answer = {};
      try {
        answer = JSON.parse(String(message));
      } catch {
        // Passed on as it is.
      }
      if (answer.id !== undefined && hold(commands.get(answer.id))) held.push(message);
      else socket.send(message);
    });
  });
  return {
    held,
    release() {
      for (const message of held.splice(0)) client.send(message);
    },
  };
}

describe("diagnostics", () => {
  test("with the core stopped in manual mode: eight rows in order and the counts", async () => {
    await withPage({ prepare: paste }, async ({ page }) => {
      await open(page, "diagnostics");
      await waitText(page, "#diagnostic-status", "诊断完成 · 通过 2 · 注意 1 · 未通过 0 · 跳过 5");
      const rows = await page.locator("#diagnostic-list .diagnostic-item").evaluateAll((all) =>
        all.map((row) => [row.dataset.diagnosticId, [...row.classList].find((c) => c.startsWith("status-")), row.querySelector(".diagnostic-detail").textContent]),
      );
      const stopped = "核心未运行，未执行本项检查。";
      assert.deepEqual(rows.map(([id, status]) => [id, status]), [
        ["binary", "status-pass"], ["runtime", "status-warn"], ["profile", "status-pass"], ["system_proxy", "status-skipped"],
        ["api", "status-skipped"], ["local_proxy", "status-skipped"], ["controller", "status-skipped"], ["http_proxy", "status-skipped"],
      ]);
      assert.equal(rows[2][2], "Home");
      assert.equal(rows[3][2], "当前模式不要求接管系统代理。");
      assert.deepEqual(rows.slice(4).map(([, , detail]) => detail), [stopped, stopped, stopped, stopped]);
      assert.equal(await text(page, "#run-diagnostics"), "重新诊断");
    });
  });

  test("leaving during a held step interrupts the run and the button waits for the step", async () => {
    const prepare = async (app, page) => {
      await paste(app);
      await askBesidePage(app, "proxy_control_action", { request: { action: "start" } });
      return { bridge: await holdingBridge(page, (command) => command === "run_connectivity_diagnostic_step" && page.holding) };
    };
    await withPage({ prepare }, async ({ page, app, context }) => {
      // The page's first snapshot of the proxy control tells of the driver's start, which counts as a
      // change under any run begun before it: the run is begun once the page shows that snapshot.
      const snapshot = ok(await app.request("proxy_control_status"));
      await waitText(page, "#connection-message", snapshot.network.message);
      page.holding = true;
      await open(page, "diagnostics");
      await page.waitForFunction(() => document.querySelector('[data-diagnostic-id="local_proxy"].status-running'), null, WAIT);
      await open(page, "overview");
      assert.equal(await text(page, "#diagnostic-status"), "已离开诊断页面，本次诊断已中断。");
      assert.equal(await text(page, "#run-diagnostics"), "正在结束…");
      assert.equal(await text(page, '[data-diagnostic-id="local_proxy"] .diagnostic-detail'), "本项结果未采用，请重新诊断。");
      page.holding = false;
      context.bridge.release();
      await waitText(page, "#run-diagnostics", "重新诊断");
    });
  });
});

describe("settings", () => {
  // Typed and submitted in one go: a repaint after a refresh writes the stored values back, as it should.
  // So the field's validity is read in the same turn as the submit, before any repaint can restore it;
  // the answer is whether the field held the value as valid.
  const submitPort = (page, value) =>
    page.evaluate((port) => {
      const input = document.getElementById("settings-mixed-port");
      input.value = port;
      document.getElementById("settings-form").requestSubmit(document.getElementById("settings-submit"));
      return input.validity.valid;
    }, value);

  test("ports, the appearance, the startup mode and the compatibility check", async () => {
    const prepare = async (app) => {
      await paste(app);
      // Opened at login with a window: the startup mode the test leaves.
      const settings = ok(await app.request("get_settings"));
      ok(await app.request("update_settings", { settings: { ...settings, launchAtLogin: true, restoreLastSession: true, silentStartup: false } }));
      await askBesidePage(app, "proxy_control_action", { request: { action: "start" } });
    };
    await withPage({ prepare }, async ({ page, app, sent }) => {
      await open(page, "settings");
      const saves = () => sent.filter((message) => message.command === "update_settings");
      await page.waitForFunction(() => document.documentElement.dataset.runtimeRunning === "true", null, WAIT);
      await page.waitForFunction(() => !document.getElementById("settings-submit").disabled, null, WAIT);
      assert.equal(await submitPort(page, "80"), false);
      assert.equal(saves().length, 0);

      const stored = ok(await app.request("get_settings")).mixedPort;
      await submitPort(page, String(stored === 65535 ? stored - 1 : stored + 1));
      await page.waitForFunction(() => document.getElementById("toast").dataset.kind === "error", null, WAIT);
      assert.equal(saves().length, 1);
      assert.equal(ok(await app.request("get_settings")).mixedPort, stored);

      await askBesidePage(app, "proxy_control_action", { request: { action: "stop" } });
      await waitText(page, "#application-runtime-state", "已关闭");
      await page.waitForFunction(() => !document.getElementById("settings-submit").disabled, null, WAIT);
      await submitPort(page, "7899");
      await waitText(page, "#toast", "设置已保存");
      assert.equal(ok(await app.request("get_settings")).mixedPort, 7899);

      await page.locator('[data-theme-choice="light"]').click();
      await page.waitForFunction(() => document.querySelector('[data-theme-choice="light"]').getAttribute("aria-checked") === "true", null, WAIT);
      await waitText(page, "#appearance-status", "外观已自动保存");
      assert.equal(ok(await app.request("get_settings")).theme, "light");

      const before = ok(await app.request("get_settings"));
      const count = saves().length;
      await page.evaluate(() => {
        const select = document.getElementById("settings-startup-mode");
        select.value = "manual";
        select.dispatchEvent(new Event("change", { bubbles: true }));
        document.getElementById("settings-form").requestSubmit(document.getElementById("settings-submit"));
      });
      await until(() => saves().length > count, "the save");
      const sentSettings = saves().at(-1).args.settings;
      assert.equal(before.launchAtLogin, true);
      assert.deepEqual([sentSettings.launchAtLogin, sentSettings.restoreLastSession, sentSettings.silentStartup], [false, true, false]);

      const compatibility = ok(await app.request("check_system_proxy_compatibility"));
      await page.locator("#proxy-compatibility-check").click();
      await waitText(page, "#proxy-compatibility-status", compatibility.detail);
    });
  });
});

describe("update preferences", () => {
  test("the update panel shows what is stored and saves what it shows; the runtime form's pair cannot be flipped", async () => {
    const prepare = async (app) => {
      ok(await app.request("save_update_preferences", { source: "hk", autoCheck: true, autoDownload: false }));
    };
    await withPage({ prepare }, async ({ page, app }) => {
      await open(page, "settings");
      await page.waitForFunction(() => document.getElementById("update-auto-check")?.checked === true, null, WAIT);
      assert.equal(await page.locator("#update-auto-download").isChecked(), false);
      assert.equal(await page.locator("#settings-auto-check-updates").isDisabled(), true);
      assert.equal(await page.locator("#settings-auto-download-updates").isDisabled(), true);
      await page.locator("#update-auto-download").check();
      await page.locator('#update-preferences-form button[type="submit"]').click();
      await waitText(page, "#toast", "更新偏好已保存；网络设置未改变");
      const stored = ok(await app.request("get_settings"));
      assert.deepEqual([stored.autoCheckUpdates, stored.autoDownloadUpdates], [true, true]);
      assert.equal(await page.locator("#settings-auto-download-updates").isChecked(), true);
    });
  });
});

describe("logs", () => {
  test("the application log newest first, a search without match, the core log with its help, and a clear that asks", async () => {
    await withPage({ prepare: paste }, async ({ page, app, sent }) => {
      await open(page, "logs");
      await page.waitForFunction(() => document.querySelectorAll("#log-list .log-row").length > 0, null, WAIT);
      const log = ok(await app.request("application_logs"));
      const shown = await page.locator("#log-list .log-row").count();
      const status = await text(page, "#logs-status");
      assert.match(status, /^共 \d+ 条 · 已显示 \d+ 条 · 最新在前$/);
      const stamps = await page.locator("#log-list .log-row time").evaluateAll((all) => all.map((time) => Date.parse(time.dateTime)));
      assert.deepEqual(stamps, [...stamps].sort((a, b) => b - a));
      assert.ok(shown <= log.entries.length);

      await page.locator("#logs-search").fill("没有这样的事件 zzz");
      await waitText(page, "#log-list", "没有匹配的日志");
      await page.locator("#logs-search").fill("");

      await page.locator("#logs-source").selectOption("core");
      await waitText(page, "#logs-help", "Mihomo 当前会话日志保存在有界内存中；清空不会停止代理，也不会清除应用日志。");
      assert.ok(sent.some((message) => message.command === "runtime_logs" && message.args.limit === 500));

      await page.locator("#logs-clear").click();
      await page.locator("#confirmation-modal").waitFor({ state: "visible" });
      assert.equal(await text(page, "#confirmation-title"), "清空当前日志");
      assert.equal(sent.filter((message) => message.command === "clear_runtime_logs").length, 0);
      await page.locator('[data-confirmation-action="confirm"]').click();
      await page.waitForFunction(() => document.getElementById("confirmation-modal").classList.contains("is-hidden"), null, WAIT);
      await until(() => sent.some((message) => message.command === "clear_runtime_logs"), "the clear");
    });
  });
});

const HOSTILE = "<img src=x onerror=alert(1)>";
const GIB = 1024 ** 3;
const rowOf = (page, name) => page.locator("#profile-list .profile-row", { hasText: name });

// A catalog's message, formatted as the page's runtime does but without isolation marks.
function catalogMessage(language, id, args) {
  const bundle = new FluentBundle(language, { useIsolating: false });
  bundle.addResource(new FluentResource(readFileSync(join(process.cwd(), "locales", `${language}.ftl`), "utf8")));
  return bundle.formatPattern(bundle.getMessage(id).value, args);
}
const HAN = /\p{Script=Han}/u;
const hanLeft = (texts, kept = []) => texts.filter((shown) => HAN.test([...KEPT, ...kept].reduce((rest, name) => rest.replaceAll(name, ""), shown)));

describe("native texts in the page's language", () => {
  // A subscription that names its own controller: the profile warns that the application replaces it.
  const NAMED_CONTROLLER = `external-controller: 127.0.0.1:1\n${SOURCE}`;

  test("in every language but the Chinese ones the log entries and a profile's warnings show no Chinese, and the log search finds a shown word", async () => {
    const prepare = async (app) => {
      ok(await app.request("create_inline_profile", { displayName: "Home", source: NAMED_CONTROLLER }));
      await askBesidePage(app, "proxy_control_action", { request: { action: "start" } });
    };
    await withPage({ prepare }, async ({ page, app }) => {
      const problems = [];
      for (const language of ["en", "ja", "ko", "de", "fr", "es", "pt-BR", "ru", "ar"]) {
        await switchLanguage(page, language);
        await open(page, "logs");
        await page.waitForFunction(() => document.querySelectorAll("#log-list .log-row").length > 0, null, WAIT);
        const rows = await page.locator("#log-list .log-row").evaluateAll((all) => all.map((row) => ({
          source: row.querySelector(".log-meta").textContent.split(" · ")[0], message: row.querySelector(".log-message").textContent,
        })));
        // Japanese is written with Han characters too: there a row is left in Chinese when it shows
        // the native text as written.
        const written = new Set(ok(await app.request("application_logs")).entries.flatMap((entry) => [entry.source, entry.message]).filter((text) => HAN.test(text)));
        const left = language === "ja"
          ? rows.flatMap(({ source, message }) => [source, message]).filter((text) => written.has(text))
          : hanLeft(rows.flatMap(({ source, message }) => [source, message]), ["Home", "HK 1"]);
        for (const text of left) problems.push(`${language} log: ${text}`);
        // The first entry's source as it is shown finds that entry.
        const source = (await page.locator("#log-list .log-row .log-meta").first().textContent()).split(" · ")[0];
        await page.locator("#logs-search").fill(source.toLocaleUpperCase(language));
        await page.waitForFunction((word) => {
          const metas = [...document.querySelectorAll("#log-list .log-row .log-meta")];
          return metas.length > 0 && metas.every((meta) => meta.textContent.startsWith(word));
        }, source, WAIT);
        await page.locator("#logs-search").fill("");

        await open(page, "profiles");
        await page.locator("#profile-detail .warning-box").waitFor(WAIT);
        const warnings = (await page.locator("#profile-detail .warning-box").innerText()).split("\n");
        const NAMED_CONTROLLER_WARNING = "订阅包含 external-controller，应用会覆盖为本机回环地址并使用独立 secret";
        const warningsLeft = language === "ja" ? warnings.filter((line) => line === NAMED_CONTROLLER_WARNING) : hanLeft(warnings);
        for (const line of warningsLeft) problems.push(`${language} warning: ${line}`);
      }
      assert.deepEqual(problems, []);
      await switchLanguage(page, "zh-Hans");
      await open(page, "profiles");
      await page.waitForFunction(() => document.querySelector("#profile-detail .warning-box")?.textContent.includes("订阅包含 external-controller"), null, WAIT);
    });
  });
});

describe("profiles", () => {
  test("pasted and activated, a check with warnings, the disabled actions, and the stop-and-delete of the active one", async () => {
    await withPage({}, async ({ page, app }) => {
      await page.evaluate(() => { window.alerted = false; window.alert = () => { window.alerted = true; }; });
      await open(page, "profiles");
      await waitText(page, "#profile-list", "还没有配置档案");

      await page.locator("#yaml-source").fill("proxies:\n  - {name: a}\n");
      await page.locator("#inspect-yaml").click();
      await waitText(page, "#yaml-summary", "1 节点 · 0 组 · 0 规则");
      await waitText(page, "#toast", "节点 1 缺少 type");
      assert.equal(ok(await app.request("list_profiles")).length, 0);

      await page.locator("#inline-name").fill(HOSTILE);
      await page.locator("#yaml-source").fill(SOURCE);
      await page.locator("#create-inline").click();
      await waitText(page, "#toast", "配置已创建、校验并激活");
      await rowOf(page, HOSTILE).waitFor(WAIT);
      await waitText(page, "#profile-detail-title", HOSTILE);
      assert.equal(await rowOf(page, HOSTILE).locator(".profile-row-name").textContent(), HOSTILE);
      assert.equal(await page.locator("#profiles-view img").count(), 0);
      assert.equal(await page.evaluate(() => window.alerted), false);
      const disabled = (name) => page.locator(`#profile-detail [data-profile-action="${name}"]`).isDisabled();
      assert.equal(await disabled("refresh"), true);
      assert.equal(await disabled("rollback"), true);
      assert.equal(await disabled("activate"), false);

      await askBesidePage(app, "proxy_control_action", { request: { action: "start" } });
      const started = ok(await app.request("runtime_status"));
      assert.equal(started.phase, "running");
      await page.locator('#profile-detail [data-profile-action="delete"]').click();
      await waitText(page, "#confirmation-title", "停止并删除当前配置？");
      await page.locator('[data-confirmation-action="confirm"]').click();
      await waitText(page, "#profile-list", "还没有配置档案");
      await until(() => processGone(started.pid), "the core's end");
      assert.notEqual(ok(await app.request("runtime_status")).phase, "running");
    });
  });

  test("an activation refused for a local rule's target the chosen profile lacks tells that reason, in Chinese and wholly in English", async () => {
    // "Other" has no group "Out"; "Home", pasted last, is active, and a stored local rule targets "Out".
    const prepare = async (app) => {
      const other = ok(await app.request("create_inline_profile", { displayName: "Other", source: SOURCE.replaceAll('"Out"', '"Elsewhere"').replace("MATCH,Out", "MATCH,Elsewhere") }));
      await paste(app);
      const { revision } = ok(await app.request("get_user_rules"));
      ok(await app.request("save_user_rules", { rules: [{ id: "to-out", enabled: true, rule: "DOMAIN-SUFFIX,second.test,Out", note: "" }], expectedRevision: revision }));
      return { other: other.profile.id };
    };
    await withPage({ prepare }, async ({ page, app, context }) => {
      const activateOther = async () => {
        await open(page, "profiles");
        await rowOf(page, "Other").click();
        await waitText(page, "#profile-detail-title", "Other");
        await page.locator('#profile-detail [data-profile-action="activate"]').click();
      };
      // The toast once it shows the refusal's title, without the isolation marks around its values.
      const TITLE = "代理配置需要检查";
      const toast = async (title) => {
        await page.waitForFunction((part) => (document.getElementById("toast")?.textContent ?? "").replace(/[\u2068\u2069]/g, "").startsWith(part), title, WAIT);
        return (await text(page, "#toast")).replace(/[\u2068\u2069]/g, "");
      };
      await activateOther();
      assert.equal(await toast(TITLE), "代理配置需要检查。配置处理失败: 本地规则第 1 条的目标在当前订阅中不存在；请停用或修改该规则");

      await switchLanguage(page, "en");
      await page.evaluate(() => { document.getElementById("toast").textContent = ""; });
      await activateOther();
      const reason = catalogMessage("en", "ui-220fe68b469b56", { p1: "1" });
      const shown = await toast(catalogMessage("en", hashId(TITLE)));
      assert.equal(HAN.test(shown), false, shown);
      assert.ok(shown.includes(catalogMessage("en", "ui-b857d2e7b416d4", { p1: reason })), shown);
      assert.notEqual((await askBesidePage(app, "get_manual_outbound")).activeProfileId, context.other);
      await switchLanguage(page, "zh-Hans");
    });
  });
});

describe("connections", () => {
  test("450 connections show 200 rows, and two quick closes send one", async () => {
    const home = scratchHome();
    const control = `${home.home}/control.json`;
    const records = Array.from({ length: 450 }, (_, index) => ({
      id: `conn-${index}`, upload: 1, download: 2, chains: ["Out"], rule: "Match", rulePayload: "", start: "2026-01-01T00:00:00Z",
      metadata: { network: "tcp", type: "HTTP", host: `h${index}.test`, destinationIP: "", destinationPort: "443" },
    }));
    writeFileSync(control, JSON.stringify({ connections: records }));
    process.env.FAKE_MIHOMO_CONTROL = control;
    try {
      await withPage({ prepare: async (app) => {
        await paste(app);
        await askBesidePage(app, "proxy_control_action", { request: { action: "start" } });
      } }, async ({ page, sent }) => {
        await open(page, "connections");
        await waitText(page, "#connections-more", "显示更多（200/450）");
        assert.equal(await page.locator("#connections-body tr").count(), 200);
        const button = page.locator('[data-connection-id="conn-7"]');
        await button.evaluate((element) => { element.click(); element.click(); });
        await waitText(page, "#toast", "连接已关闭");
        await page.waitForFunction(() => !document.querySelector('[data-connection-id="conn-7"]'), null, WAIT);
        assert.deepEqual(sent.filter((m) => m.command === "close_connection").map((m) => m.args), [{ connectionId: "conn-7" }]);
      });
    } finally {
      delete process.env.FAKE_MIHOMO_CONTROL;
      home.remove();
    }
  });
});

describe("subscriptions", () => {
  test("added from a loopback server: selected, the usage row, the same address again, and the token nowhere in the page", async () => {
    const TOKEN = "e2e-secret-token-71";
    const server = createHttpServer((request, response) => {
      response.writeHead(200, {
        "content-type": "text/yaml",
        "subscription-userinfo": `upload=${GIB / 2}; download=${GIB}; total=${10 * GIB}; expire=0`,
      });
      response.end(SOURCE);
    });
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
    const address = `http://127.0.0.1:${server.address().port}/sub?token=${TOKEN}`;
    try {
      await withPage({}, async ({ page, app }) => {
        await open(page, "subscriptions");
        await waitText(page, "#subscription-manager-list", "还没有远程订阅，可在顶部添加。");
        const add = async () => {
          await page.locator("#subscriptions-add").click();
          await page.locator("#managed-subscription-url").fill(address);
          await page.locator("#managed-subscription-import-button").click();
        };
        await add();
        await waitText(page, "#subscriptions-feedback", "订阅已添加并选用。");
        const allowance = page.locator("#subscription-manager-list [data-subscription-id] .subscription-allowance");
        await page.waitForFunction(() => document.querySelector(".subscription-allowance")?.textContent === "1.5 / 10 GiB", null, WAIT);
        assert.equal(await allowance.count(), 1);
        assert.equal(ok(await app.request("get_active_profile")).profile.source.type, "remote_subscription");

        await add();
        assert.equal(await page.locator("#managed-subscription-activate").isChecked(), false);
        await waitText(page, "#subscriptions-feedback", "该订阅已存在，未重复添加，也未更改当前配置。");
        assert.equal(await allowance.count(), 1);
        await page.locator('[data-subscription-action="more"]').click();
        assert.match(await page.locator(".subscription-details").textContent(), /127\.0\.0\.1 · 凭据已隐藏/);
        const everything = await page.evaluate(() =>
          document.documentElement.outerHTML + [...document.querySelectorAll("input, textarea")].map((field) => field.value).join("\n"));
        assert.equal(everything.includes(TOKEN), false);
      });
    } finally {
      server.close();
    }
  });
});

describe("subscription import cancelled", () => {
  test("an import whose server holds its answer is cancelled from the dialog: the cancel is sent once, the import ends as cancelled and nothing is stored", async () => {
    const held = [];
    const server = createHttpServer((request, response) => held.push(response));
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
    try {
      await withPage({}, async ({ page, app, sent }) => {
        await open(page, "subscriptions");
        await page.locator("#subscriptions-add").click();
        await page.locator("#managed-subscription-url").fill(`http://127.0.0.1:${server.address().port}/slow`);
        await page.locator("#managed-subscription-import-button").click();
        const abort = page.locator("#managed-subscription-abort");
        await page.waitForFunction(() => {
          const button = document.getElementById("managed-subscription-abort");
          return !button.classList.contains("is-hidden") && !button.disabled && button.textContent === "取消添加";
        }, null, WAIT);
        await until(() => held.length > 0, "the download's request");
        await abort.evaluate((button) => { button.click(); button.click(); });
        await page.waitForFunction(() => document.getElementById("managed-subscription-import-status").classList.contains("is-error"), null, WAIT);
        assert.match(await text(page, "#managed-subscription-import-status"), /订阅任务已取消/);
        assert.equal(await abort.isHidden(), true);
        assert.equal(await text(page, "#managed-subscription-import-button"), "验证并添加");
        const cancels = sent.filter((message) => message.command === "cancel_subscription_task");
        const created = sent.find((message) => message.command === "create_subscription_profile");
        assert.deepEqual(cancels.map((message) => message.args), [{ taskId: created.args.taskId }]);
        assert.deepEqual(ok(await app.request("list_profiles")), []);
      });
    } finally {
      for (const response of held) response.destroy();
      server.close();
    }
  });
});

describe("failures in the page's language", () => {
  const HAN = /\p{Script=Han}/u;
  // The texts a failure leaves in the page, once the view has shown it.
  const failureTexts = (page) => page.evaluate(() => ["#managed-subscription-import-status", "#toast"].map((selector) => document.querySelector(selector).textContent));

  test("a subscription import from a 404, an HTML page and a closed port, the editor, its menu and an offline update check hold no Chinese in German", async () => {
    const server = createHttpServer((request, response) => {
      if (request.url.startsWith("/page")) {
        response.writeHead(200, { "content-type": "text/html" });
        response.end("<!doctype html><html><body>Sign in</body></html>");
      } else if (request.url.startsWith("/sub")) {
        response.writeHead(200, { "content-type": "text/yaml" });
        response.end(SOURCE);
      } else {
        response.writeHead(404);
        response.end();
      }
    });
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
    const base = `http://127.0.0.1:${server.address().port}`;
    try {
      await withPage({}, async ({ page }) => {
        await switchLanguage(page, "de");
        await open(page, "subscriptions");
        const closed = `http://127.0.0.1:${await freePort()}/sub`;
        for (const address of [`${base}/missing`, `${base}/page`, closed]) {
          await page.locator("#subscriptions-add").click();
          await page.locator("#managed-subscription-url").fill(address);
          await page.locator("#managed-subscription-import-button").click();
          await page.waitForFunction(() => document.getElementById("managed-subscription-import-status").classList.contains("is-error"), null, WAIT);
          const shown = await failureTexts(page);
          assert.deepEqual(shown.filter((line) => HAN.test(line)), [], address);
          // The route follows the message as a sentence of its own.
          assert.match(shown[0].replace(/[\u2068\u2069]/gu, ""), /\. Pfad: /u, address);
          await page.keyboard.press("Escape");
        }

        await page.locator("#subscriptions-add").click();
        await page.locator("#managed-subscription-url").fill(`${base}/sub`);
        await page.locator("#managed-subscription-import-button").click();
        const row = page.locator("#subscription-manager-list tr[data-subscription-id]");
        await row.waitFor(WAIT);
        await row.click({ button: "right" });
        await page.locator("#subscription-context-edit").waitFor({ state: "visible" });
        await page.locator("#subscription-context-edit").click();
        await page.locator("#subscription-edit-modal").waitFor({ state: "visible" });
        assert.deepEqual(await chineseLeft(page, [], { root: "#subscription-edit-modal", least: 6 }), []);
        assert.deepEqual(await chineseLeft(page, [], { root: "#subscription-context-menu", least: 0 }), []);
        assert.doesNotMatch(await page.locator("#subscription-context-menu").getAttribute("aria-label"), HAN);
        await page.locator("#subscription-edit-close").click();

        await open(page, "settings");
        await page.locator("#app-update-check").click();
        await page.waitForFunction(() => document.getElementById("app-update-state").classList.contains("is-error"), null, WAIT);
        const message = await text(page, "#app-update-message");
        assert.doesNotMatch(message, HAN, message);
      });
    } finally {
      server.close();
    }
  });
});

// The core refusing the TUN adapter, and an import cancelled while its server holds the answer, in
// Russian: the panel and the import's status hold no Chinese.
describe("failures in the page's language: a TUN start and a cancelled import", () => {
  test("a TUN start the core refuses and a cancelled import hold no Chinese in Russian", async () => {
    const folder = mkdtempSync(join(tmpdir(), "brimvale-control-"));
    const control = join(folder, "control.json");
    writeFileSync(control, JSON.stringify({ tun: { fail: true, error: "configure tun interface: operation not permitted" } }));
    const held = [];
    const server = createHttpServer((request, response) => held.push(response));
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
    // The driver starts the core with its own environment, which names the control file.
    process.env.FAKE_MIHOMO_CONTROL = control;
    try {
      await withPage({ prepare: paste }, async ({ page }) => {
        await switchLanguage(page, "ru");
        await open(page, "overview");
        await page.waitForFunction(() => !document.getElementById("global-tun").disabled, null, WAIT);
        await page.locator("#global-tun").click();
        await page.waitForFunction(() => document.getElementById("connection-feedback").dataset.tone === "error", null, WAIT);
        assert.deepEqual(await chineseLeft(page, [], { root: "#connection-feedback", least: 3 }), []);
        assert.match(await text(page, "#connection-feedback-detail-text"), /Start TUN listening error: configure tun interface/);

        await open(page, "subscriptions");
        await page.locator("#subscriptions-add").click();
        await page.locator("#managed-subscription-url").fill(`http://127.0.0.1:${server.address().port}/slow`);
        await page.locator("#managed-subscription-import-button").click();
        await page.waitForFunction(() => {
          const button = document.getElementById("managed-subscription-abort");
          return !button.classList.contains("is-hidden") && !button.disabled;
        }, null, WAIT);
        await until(() => held.length > 0, "the download's request");
        await page.locator("#managed-subscription-abort").click();
        await page.waitForFunction(() => document.getElementById("managed-subscription-import-status").classList.contains("is-error"), null, WAIT);
        const shown = await page.evaluate(() => ["#managed-subscription-import-status", "#toast"].map((selector) => document.querySelector(selector).textContent));
        assert.deepEqual(shown.filter((line) => /\p{Script=Han}/u.test(line)), [], JSON.stringify(shown));
        assert.ok(shown[0].trim().length > 0);
      });
    } finally {
      delete process.env.FAKE_MIHOMO_CONTROL;
      for (const response of held) response.destroy();
      server.close();
      rmSync(folder, { recursive: true, force: true });
    }
  });
});

describe("manual nodes", () => {
  const TWO_NODES = `mode: rule
proxies:
  - {name: "HK 1", type: socks5, server: 127.0.0.1, port: 1}
  - {name: "${HOSTILE}", type: socks5, server: 127.0.0.1, port: 2}
proxy-groups:
  - {name: "<svg onload=alert(2)>", type: select, proxies: ["HK 1", "${HOSTILE}"]}
rules:
  - MATCH,<svg onload=alert(2)>
`;
  test("a node chosen in a group is confirmed, reported and used by the core; markup names stay text", async () => {
    const prepare = async (app) => {
      ok(await app.request("create_inline_profile", { displayName: "Nodes", source: TWO_NODES }));
      await askBesidePage(app, "proxy_control_action", { request: { action: "start" } });
    };
    await withPage({ prepare }, async ({ page, app }) => {
      await page.evaluate(() => { window.alerted = false; window.alert = () => { window.alerted = true; }; });
      await page.waitForFunction(() => document.querySelector("#overview-nodes-content .node-exit")?.textContent === "HK 1", null, WAIT);
      assert.equal(await text(page, "#overview-nodes-content .node-chain"), "<svg onload=alert(2)> → HK 1");
      await open(page, "manual");
      const choice = page.locator("#proxy-groups [data-node-choice]").nth(1);
      await choice.waitFor(WAIT);
      assert.equal(await page.locator("#proxy-groups .group-name").textContent(), "<svg onload=alert(2)>");
      assert.equal(await choice.locator(".node-name").textContent(), HOSTILE);
      await page.waitForFunction(() => !document.querySelectorAll("#proxy-groups [data-node-choice]")[1].disabled, null, WAIT);
      await choice.click();
      await waitText(page, "#confirmation-title", "应用所选节点？");
      await page.locator('[data-confirmation-action="confirm"]').click();
      await waitText(page, "#toast", `已应用节点：${HOSTILE}`);
      const proxies = await proxiesOf(app);
      assert.equal(proxies.proxies["<svg onload=alert(2)>"].now, HOSTILE);
      await open(page, "overview");
      await page.waitForFunction((name) => document.querySelector("#overview-nodes-content .node-exit")?.textContent === name, HOSTILE, WAIT);
      await page.locator("#overview-nodes-content [data-node-open]").click();
      await waitText(page, "#node-details-modal .node-details-name", HOSTILE);
      assert.equal(await page.locator("#node-details-modal img, #node-details-modal svg").count(), 0);
      await page.locator('#node-details-modal [data-node-details="close"]').click();
      assert.equal(await page.locator("main img, main svg:not(.icon)").evaluateAll((all) => all.filter((e) => !e.closest("button.nav-item, .icon")).length), 0);
      assert.equal(await page.evaluate(() => window.alerted), false);
    });
  });

  test("测试全部 runs over the real nodes and one node's delay is measured", async () => {
    const prepare = async (app) => {
      ok(await app.request("create_inline_profile", { displayName: "Nodes", source: TWO_NODES }));
      await askBesidePage(app, "proxy_control_action", { request: { action: "start" } });
    };
    await withPage({ prepare }, async ({ page, sent }) => {
      await open(page, "manual");
      await page.waitForFunction(() => !document.getElementById("manual-test-all").disabled, null, WAIT);
      await page.locator("#manual-test-all").click();
      await page.waitForFunction(() => / · 已完成 2\/2 · 可用 2 · 超时 0 · 失败 0 · 暂未测得 0 · 未测试 0$/.test(document.getElementById("manual-test-status").textContent), null, WAIT);
      assert.ok(sent.some((message) => message.command === "node_test_status"));
      assert.equal(await page.locator("#proxy-groups [data-proxy]").nth(0).textContent(), "10 ms");
      const delay = page.locator("#proxy-groups [data-proxy]").nth(1);
      await page.waitForFunction(() => !document.querySelectorAll("#proxy-groups [data-proxy]")[1].disabled, null, WAIT);
      await delay.click();
      await waitText(page, "#toast", "延迟：10 ms");
      assert.equal(await delay.textContent(), "10 ms");
    });
  });
});

describe("rules", () => {
  test("a rule added, validated and saved is stored natively; outcomes and a refused save's reason are told below the action bar, which keeps its place", async () => {
    // A second profile without the first one's group "Out", pasted first: the first stays active.
    const prepare = async (app) => {
      const other = ok(await app.request("create_inline_profile", { displayName: "Other", source: SOURCE.replaceAll('"Out"', '"Elsewhere"').replace("MATCH,Out", "MATCH,Elsewhere") }));
      await paste(app);
      return { other: other.profile.id };
    };
    await withPage({ prepare }, async ({ page, app, context }) => {
      await page.setViewportSize({ width: 900, height: 640 });
      // Another view's place, left and entered again around a visit to the rules, is restored as it
      // was: the lines the rules view keeps in place move nothing while it is not shown.
      const frames = () => page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
      await open(page, "settings");
      await page.locator("#settings-form").waitFor(WAIT);
      // The entered view's own place is restored in the next frame: the user's scroll comes after it.
      await frames();
      const settingsAt = await page.evaluate(() => {
        const scroll = document.getElementById("page-scroll");
        scroll.scrollTo({ top: 300, behavior: "instant" });
        return scroll.scrollTop;
      });
      await open(page, "rules");
      await page.waitForFunction(() => /^版本 \d+ · 0 条规则/.test(document.getElementById("user-rules-status")?.textContent ?? ""), null, WAIT);
      await open(page, "settings");
      await frames();
      assert.equal(await page.evaluate(() => document.getElementById("page-scroll").scrollTop), settingsAt);
      await open(page, "rules");
      const addRule = async (value, target = "DIRECT") => {
        await page.locator("#user-rule-kind").selectOption("DOMAIN-SUFFIX");
        await page.locator("#user-rule-value").fill(value);
        await page.locator("#user-rule-target").fill(target);
        await page.locator("#user-rule-submit").click();
        await waitText(page, "#user-rules-status", "草稿已更新，校验并保存后生效。");
      };
      await addRule("intranet.test");
      // The user at the action bar; from here on the bar's place is sampled whenever something in the
      // view changes its size.
      const atBar = async () => {
        await page.locator("#user-rules-actions").scrollIntoViewIfNeeded();
        return page.evaluate(() => {
          const bar = document.getElementById("user-rules-actions");
          const top = () => bar.getBoundingClientRect().top;
          window.barSampler?.disconnect();
          window.barTops = [];
          window.barSampler = new ResizeObserver(() => window.barTops.push(top()));
          for (const element of document.querySelector(".rule-manager-panel").querySelectorAll("*")) window.barSampler.observe(element);
          return top();
        });
      };
      let barTop = await atBar();
      // A scroll that holds the bar in place lands on whole pixels: a fraction of one is no move.
      const moves = () => page.evaluate((top) => window.barTops.filter((seen) => Math.abs(seen - top) > 1), barTop);
      const belowBar = () => page.evaluate(() => document.getElementById("user-rules-outcome").getBoundingClientRect().top
        >= document.getElementById("user-rules-actions").getBoundingClientRect().bottom);

      await page.locator("#user-rules-validate").click();
      await waitText(page, "#user-rules-outcome", "校验通过，可保存并应用。");
      await page.locator("#user-rules-validation").waitFor({ state: "visible" });
      await page.locator("#user-rules-save").click();
      await waitText(page, "#user-rules-outcome", "规则已保存并应用；现有连接可能继续使用原路径，新连接按最新规则匹配。");
      const stored = ok(await app.request("get_user_rules"));
      assert.deepEqual(stored.rules.map((rule) => rule.rule), ["DOMAIN-SUFFIX,intranet.test,DIRECT"]);
      assert.equal(await belowBar(), true);
      assert.deepEqual(await moves(), []);

      // A rule to the group "Out", validated; then the other profile is chosen beside the page, which
      // has no such group: the save is refused, and its reason is told where the user pressed.
      await addRule("second.test", "Out");
      barTop = await atBar();
      await page.locator("#user-rules-validate").click();
      await waitText(page, "#user-rules-outcome", "校验通过，可保存并应用。");
      await askBesidePage(app, "activate_profile", { profileId: context.other });
      await page.locator("#user-rules-save").click();
      await page.waitForFunction(() => {
        const shown = document.getElementById("user-rules-outcome")?.textContent ?? "";
        return shown.includes("当前订阅") && shown.endsWith("；当前草稿已保留。");
      }, null, WAIT);
      assert.deepEqual(ok(await app.request("get_user_rules")).rules.map((rule) => rule.rule), ["DOMAIN-SUFFIX,intranet.test,DIRECT"]);
      assert.equal(await page.locator("#user-rules-outcome").isVisible(), true);
      assert.equal(await belowBar(), true);
      assert.deepEqual(await moves(), []);

      // In English the same refusal reads wholly in English: the title, the reason's prefix and the
      // native text inside it ("本地规则第 2 条的目标…") each translated.
      await switchLanguage(page, "en");
      await open(page, "rules");
      await page.waitForFunction(() => !document.getElementById("user-rules-save").disabled, null, WAIT);
      await page.locator("#user-rules-save").click();
      // The refusal's title, then the input's prefix and the native reason about the second rule.
      const prefix = catalogMessage("en", "ui-0ba4f008f01d03", { p1: "" }).trim();
      await page.waitForFunction((word) => (document.getElementById("user-rules-outcome")?.textContent ?? "").includes(word), prefix, WAIT);
      const outcome = (await page.locator("#user-rules-outcome").textContent()).replace(/[\u2068\u2069]/g, "");
      assert.equal(HAN.test(outcome), false, outcome);
      assert.match(outcome, /\b2\b/);
      await switchLanguage(page, "zh-Hans");

      // A save beside the page moves the stored rules past the draft: the page's save is refused
      // as stale and the conflict's notice shows above the draft, while the bar stays in place.
      await open(page, "rules");
      await page.waitForFunction(() => !document.getElementById("user-rules-save").disabled, null, WAIT);
      barTop = await atBar();
      const saved = ok(await app.request("get_user_rules"));
      ok(await app.request("save_user_rules", { rules: [], expectedRevision: saved.revision }));
      await page.locator("#user-rules-save").click();
      await page.waitForFunction(() => document.getElementById("user-rules-outcome")?.textContent.includes("用户规则已被更新，请刷新后重新保存"), null, WAIT);
      await page.waitForFunction(() => document.getElementById("user-rules-notices")?.textContent.includes("本地保存版本已由其他操作更新"), null, WAIT);
      assert.deepEqual(await moves(), []);
    });
  });
});

describe("domain routing", () => {
  test("a draft with a preset and a group saved, turned on after confirming, and the status read back", async () => {
    await withPage({ prepare: paste }, async ({ page, app }) => {
      await open(page, "routing");
      await page.waitForFunction(() => !document.getElementById("domain-fields")?.disabled, null, WAIT);
      await page.locator('#domain-tools input[data-tool="openai"]').check();
      await page.locator("#domain-domains").fill("HTTPS://A.Example.com/*");
      await page.locator("#domain-target").selectOption("Out");
      await waitText(page, "#domain-revision", "编辑尚未保存 · 保存不改变流量，应用需确认。");
      await page.locator("#domain-save").click();
      await waitText(page, "#domain-feedback", "草稿已保存，当前流量未改变。点击开启路由并确认后生效。");
      const saved = ok(await app.request("domain_route_status"));
      assert.equal(saved.document.enabled, false);
      assert.deepEqual(saved.document.draft.customDomains, ["a.example.com"]);
      assert.deepEqual(saved.document.draft.tools, ["openai"]);
      assert.equal(saved.document.draft.target, "Out");
      await page.waitForFunction(() => !document.getElementById("domain-toggle").disabled, null, WAIT);
      await page.locator("#domain-toggle").click();
      await waitText(page, "#confirmation-title", "开启域名路由？");
      await page.locator('[data-confirmation-action="confirm"]').click();
      await page.waitForFunction(() => document.getElementById("domain-toggle").getAttribute("aria-pressed") === "true", null, WAIT);
      const applied = ok(await app.request("domain_route_status"));
      assert.equal(applied.document.enabled, true);
      assert.equal(applied.document.applied.target, "Out");
      assert.ok(applied.document.applied.domains.includes("a.example.com"));
      await waitText(page, "#domain-summary", `${applied.document.applied.domains.length} 条域名 → Out`);
      await waitText(page, "#domain-toggle", "关闭路由");
      assert.equal(await page.locator("#domain-apply").isDisabled(), true);
    });
  });
});

describe("AI proxies", () => {
  const FAILOVER = "🤖 OpenAI 自动灾备";
  const THREE_NODES = `mode: rule
proxies:
  - {name: "🇺🇸 美国 01", type: socks5, server: 127.0.0.1, port: 1}
  - {name: "🇯🇵 日本 02", type: socks5, server: 127.0.0.2, port: 2}
  - {name: "🇸🇬 新加坡 03", type: socks5, server: 127.0.0.3, port: 3}
proxy-groups:
  - {name: Out, type: select, proxies: ["🇺🇸 美国 01", "🇯🇵 日本 02", "🇸🇬 新加坡 03"]}
rules:
  - MATCH,Out
`;

  test("a policy generated from the card over the fake core: its progress, the finish told, a node chosen, the overview's AI exit, and the policy switched off", async () => {
    const prepare = async (app) => {
      ok(await app.request("create_inline_profile", { displayName: "AI 订阅", source: THREE_NODES }));
      const outbound = ok(await app.request("get_manual_outbound"));
      ok(await app.request("set_manual_outbound", { mode: "ai", expectedRevision: outbound.revision, confirmed: true }));
      await askBesidePage(app, "proxy_control_action", { request: { action: "start" } });
    };
    await withPage({ prepare }, async ({ page, app, sent }) => {
      const toasts = [];
      await page.exposeFunction("sawToast", (value) => toasts.push(value));
      await page.evaluate(() => {
        const toast = document.getElementById("toast");
        new MutationObserver(() => window.sawToast(toast.textContent)).observe(toast, { childList: true, characterData: true, subtree: true });
      });
      await open(page, "proxies");
      const cardText = (selector) => page.locator(`#openai-policy-card ${selector}`).textContent();
      const generate = page.locator('#openai-policy-card [data-openai-action="generate"]');
      await page.waitForFunction(() => document.querySelector('#openai-policy-card [data-openai-action="generate"]')?.textContent === "生成 AI 策略", null, WAIT);
      assert.equal(await cardText(".policy-head .muted"), "尚未创建托管策略");
      // While it runs the card offers its stop and shows a progress bar.
      await page.evaluate(() => {
        const element = document.getElementById("openai-policy-card");
        window.sawRunning = false;
        new MutationObserver(() => {
          if (element.querySelector('[data-openai-action="cancel"]') && element.querySelector('.policy-progress [role="progressbar"]')) window.sawRunning = true;
        }).observe(element, { childList: true, subtree: true, characterData: true });
      });
      await generate.click();
      await until(() => toasts.includes("AI 订阅：OpenAI 容灾生成已启动"), "the start's toast");

      // The finish: the task's own message in the toast, then the card of the stored policy.
      await until(() => toasts.some((value) => value.includes("已生成 3 个节点，3 个候选通过检测")), "the finish's toast");
      const task = ok(await app.request("get_openai_policy_task"));
      assert.equal(task.phase, "completed");
      assert.equal(await page.evaluate(() => window.sawRunning), true);
      await page.waitForFunction(() => document.querySelector('#openai-policy-card [data-openai-action="generate"]')?.textContent === "重新筛选节点", null, WAIT);
      await waitText(page, "#openai-policy-card .policy-head .muted", "3 个候选节点 · 3/3 个候选通过");
      assert.equal(await cardText('[data-render-key="policy-diagnostics"]'), "可提取 3 · 地区排除 0 · 成本排除 0 · 符合条件 3 · 本轮检测 3 · 初检通过 3 · 质量通过 3 · 入选 3");
      const profile = ok(await app.request("get_active_profile")).profile;
      const stored = profile.openaiPolicy.selectedNodes.map((node) => node.name);
      await page.waitForFunction((count) => document.querySelectorAll("#openai-policy-card .recommendations li").length === count, stored.length, WAIT);
      const listed = await page.locator("#openai-policy-card .recommendations .node-name").allTextContents();
      assert.deepEqual([...listed].sort(), [...stored].sort());
      // Each entry shows its rank once: its own rank text, and no number the list draws beside it.
      const ranks = await page.evaluate(() => [...document.querySelectorAll("#openai-policy-card .recommendations li")].map((item) => {
        const style = getComputedStyle(item);
        return { marker: style.display === "list-item" && style.listStyleType !== "none", rank: item.querySelector(".rank")?.textContent ?? "" };
      }));
      assert.equal(ranks.length, stored.length);
      assert.deepEqual(ranks.filter((entry) => entry.marker || !/^(\d+\.|—)$/.test(entry.rank)), []);

      // A node other than the group's current one, chosen in the card, reaches the core's failover group.
      const form = page.locator(`#openai-policy-card form[data-node-group="${FAILOVER}"]`);
      await form.waitFor(WAIT);
      const before = (await proxiesOf(app)).proxies[FAILOVER];
      const choice = stored.find((name) => name !== before.now);
      await page.waitForFunction(() => !document.querySelector("#openai-policy-card .node-choice-list")?.disabled, null, WAIT);
      await form.locator("select").selectOption(choice);
      await page.waitForFunction(() => !document.querySelector("#openai-policy-card form[data-node-group] button[type=submit]").disabled, null, WAIT);
      await form.locator("button[type=submit]").click();
      // The fixture's names carry no multiplier, so the cost is confirmed first.
      assert.equal((await proxiesOf(app)).proxies[choice].trafficMultiplier, null);
      await waitText(page, "#confirmation-title", "确认节点费用");
      await page.locator('[data-confirmation-action="confirm"]').click();
      await until(() => toasts.includes(`已应用节点：${choice}`), "the applied node's toast");
      assert.equal((await proxiesOf(app)).proxies[FAILOVER].now, choice);
      await page.waitForFunction(() => document.querySelector("#openai-policy-card form[data-node-group] button[type=submit]")?.textContent === "已应用", null, WAIT);
      assert.ok(sent.some((message) => message.command === "select_proxy" && message.args.group === FAILOVER && message.args.proxy === choice));

      // The language switched while the card stays shown: nothing of it stays Chinese but the names.
      await page.evaluate(() => {
        const select = document.getElementById("settings-language");
        select.value = "en";
        select.dispatchEvent(new Event("change"));
      });
      await page.waitForFunction(() => document.documentElement.lang === "en" && !document.getElementById("settings-language").disabled, null, WAIT);
      assert.deepEqual(await chineseLeft(page, ["AI 订阅", "Out", ...stored], { root: "#openai-policy-card", least: 20 }), []);
      await switchLanguage(page, "zh-Hans");

      await open(page, "overview");
      const section = page.locator("#overview-nodes-content .node-section", { hasText: "OpenAI 专用出口" });
      await section.waitFor(WAIT);
      await page.waitForFunction((name) => [...document.querySelectorAll("#overview-nodes-content .node-section")]
        .some((element) => element.querySelector("h3").textContent === "OpenAI 专用出口" && element.querySelector(".node-exit").textContent === name), choice, WAIT);
      assert.equal(await section.locator(".node-chain").textContent(), `${FAILOVER} → ${choice}`);
      // The node details the overview read for that group describe this exit, so their facts show.
      const port = { "🇺🇸 美国 01": 1, "🇯🇵 日本 02": 2, "🇸🇬 新加坡 03": 3 }[choice];
      await page.waitForFunction((transport) => {
        const element = [...document.querySelectorAll("#overview-nodes-content .node-section")].find((e) => e.querySelector("h3").textContent === "OpenAI 专用出口");
        const facts = Object.fromEntries([...element?.querySelectorAll("dt") ?? []].map((dt) => [dt.textContent, dt.nextElementSibling.textContent]));
        return facts["来源"] === "本地配置" && facts["端口 / 传输"] === transport && facts["服务器（脱敏）"] === "127.0.•••.•••";
      }, `${port} / 未声明`, WAIT);
      await waitText(page, '#overview-nodes-content [data-render-key="nodes-footer"]', "OpenAI 专用出口仅用于命中对应规则的请求；用户自定义规则可能优先。 切换只影响后续新连接，不主动断开已有连接。");

      // Switched off, the card offers a new generation and the overview drops the AI exit.
      await open(page, "proxies");
      await page.locator('#openai-policy-card [data-openai-action="disable"]').click();
      await until(() => toasts.includes("OpenAI 自动灾备已停用"), "the switch-off's toast");
      await waitText(page, "#openai-policy-card .policy-head .muted", "尚未创建托管策略");
      assert.equal(ok(await app.request("get_active_profile")).profile.openaiPolicy?.enabled ?? false, false);
      await open(page, "overview");
      await page.waitForFunction(() => document.querySelectorAll("#overview-nodes-content .node-section").length === 1, null, WAIT);
    });
  });
});

describe("failover generation in a subscription's details", () => {
  // Nodes enough that the generation's first check, every delay test held to its limit by the fake
  // core, runs for minutes: time to see the row while it runs and to stop it from there.
  const MANY_NODES = 300;
  const names = Array.from({ length: MANY_NODES }, (_, index) => `🇺🇸 美国 ${String(index + 1).padStart(3, "0")}`);
  const MANY = `mode: rule
proxies:
${names.map((name, index) => `  - {name: "${name}", type: socks5, server: 127.0.0.1, port: ${index + 1}}`).join("\n")}
proxy-groups:
  - {name: Out, type: select, proxies: [${names.map((name) => `"${name}"`).join(", ")}]}
rules:
  - MATCH,Out
`;
  const NONE_PASSED = "仅 0 个节点通过 OpenAI 连通性检测，至少需要 1 个";

  // The details' failover button (its text, whether it can be pressed) and their "灾备状态".
  const failoverRow = (page) =>
    page.evaluate(() => {
      const details = document.querySelector(".subscription-details");
      const button = details?.querySelector('[data-subscription-action^="openai-"]');
      const label = [...(details?.querySelectorAll("dt") ?? [])].find((dt) => dt.textContent === "灾备状态");
      return { tool: button?.textContent ?? null, enabled: button ? !button.disabled : false, status: label?.nextElementSibling.textContent ?? null };
    });
  // What `read` gives once it holds, asked again with a generous bound.
  async function reached(read, holds, what) {
    const end = Date.now() + WAIT.timeout;
    for (;;) {
      const value = await read();
      if (holds(value)) return value;
      if (Date.now() > end) throw new Error(`timed out waiting for ${what}: ${JSON.stringify(value)}`);
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  }
  const rowReaches = (page, holds, what) => reached(() => failoverRow(page), holds, what);

  test("started from the details of an imported subscription in AI mode: its progress and stop in the row, the stop ends it, and a failed one says why", async () => {
    const home = scratchHome();
    const control = `${home.home}/control.json`;
    // The delay tests' answers, read again by the generation's own core at every test.
    const script = (node) => {
      writeFileSync(`${control}.next`, JSON.stringify({ defaultNode: node }));
      renameSync(`${control}.next`, control);
    };
    script({ result: "timeout" });
    const server = createHttpServer((request, response) => {
      response.writeHead(200, { "content-type": "text/yaml" });
      response.end(MANY);
    });
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
    process.env.FAKE_MIHOMO_CONTROL = control;
    try {
      const prepare = async (app) => {
        const outbound = ok(await app.request("get_manual_outbound"));
        ok(await app.request("set_manual_outbound", { mode: "ai", expectedRevision: outbound.revision, confirmed: true }));
      };
      await withPage({ prepare }, async ({ page, app, sent }) => {
        await open(page, "subscriptions");
        await page.locator("#subscriptions-add").click();
        await page.locator("#managed-subscription-url").fill(`http://127.0.0.1:${server.address().port}/sub`);
        // Ticked by hand: the box is ticked by itself only once the page's first read has come, which a
        // loaded machine can delay past the click above.
        await page.locator("#managed-subscription-activate").check();
        await page.locator("#managed-subscription-import-button").click();
        await waitText(page, "#subscriptions-feedback", "订阅已添加并选用。");
        const [profile] = ok(await app.request("list_profiles"));
        await page.locator('[data-subscription-action="more"]').click();
        const tool = page.locator('.subscription-details [data-subscription-action^="openai-"]');
        const task = async () => ok(await app.request("get_openai_policy_task"));
        const idle = (row) => row.enabled && row.tool === "OpenAI 灾备";

        assert.equal((await rowReaches(page, idle, "the failover button")).status, "未启用 OpenAI 灾备");
        await tool.click();
        await rowReaches(page, (row) => row.enabled && new RegExp(`^停止生成 \\d+/${MANY_NODES}$`).test(row.tool)
          && new RegExp(`^正在生成灾备 \\d+/${MANY_NODES}$`).test(row.status), "the running generation in the row");
        const started = await task();
        assert.deepEqual([started.profileId, started.running], [profile.id, true]);
        assert.deepEqual(sent.filter((m) => m.command === "start_openai_policy_generation").map((m) => m.args.profileId), [profile.id]);

        await tool.click();
        const stopped = await reached(task, (snapshot) => snapshot.running === false, "the generation's end");
        assert.equal(stopped.phase, "cancelled");
        assert.equal(sent.filter((m) => m.command === "cancel_openai_policy_generation").length, 1);
        assert.equal((await rowReaches(page, idle, "the button after the stop")).status, "未启用 OpenAI 灾备");

        // Every delay test now fails at once: no node passes, and the row says why.
        script({ result: "error", waitMs: 0 });
        await tool.click();
        const failedRow = await rowReaches(page, (row) => row.status?.startsWith("上次灾备生成失败"), "the failure in the row");
        assert.deepEqual(failedRow, { tool: "OpenAI 灾备", enabled: true, status: `上次灾备生成失败 · ${NONE_PASSED}` });
        const failed = await task();
        assert.deepEqual([failed.profileId, failed.phase, failed.error], [profile.id, "failed", NONE_PASSED]);
      });
    } finally {
      delete process.env.FAKE_MIHOMO_CONTROL;
      server.close();
      home.remove();
    }
  });
});
