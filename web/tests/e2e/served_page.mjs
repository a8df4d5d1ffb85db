// Runs the real native side with the embedded page served to Debian's Chromium, or to the window's
// own engine (WebKitGTK) when BRIMVALE_BROWSER is "webkitgtk": one headless application per data
// folder, one browser per test file.

import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { createServer } from "node:net";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { after, before } from "node:test";
import { chromium } from "playwright-core";
import { launchWebKitGtk } from "./webkitgtk_browser.mjs";

const APP_IDENTIFIER = "com.talqo.corvidstation";
const CHROMIUM_ARGS = [
  "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync",
];
const START_TIMEOUT_MS = 60_000;

export const headlessBinary = () => {
  const binary = process.env.BRIMVALE_HEADLESS;
  if (!binary) throw new Error("BRIMVALE_HEADLESS names the headless driver");
  return binary;
};

// A home of its own: the data folder starts empty, or with the installer's language choice.
export function scratchHome({ installLanguage } = {}) {
  const home = mkdtempSync(join(tmpdir(), "brimvale-page-"));
  const dataFolder = join(home, "data", APP_IDENTIFIER);
  if (installLanguage) {
    mkdirSync(dataFolder, { recursive: true, mode: 0o700 });
    writeFileSync(join(dataFolder, "install-language"), installLanguage, { mode: 0o600 });
  }
  return { home, dataFolder, remove: () => rmSync(home, { recursive: true, force: true }) };
}

// The application's folders under the home, no core, and no preferred language of the machine's.
export function isolatedEnvironment(home) {
  return {
    ...process.env,
    XDG_DATA_HOME: join(home, "data"),
    XDG_CONFIG_HOME: join(home, "config"),
    MIHOMO_BIN: "",
    LANGUAGE: "",
    LC_ALL: "",
    LC_MESSAGES: "",
    LANG: "",
  };
}

// The fake core the driver may run, for tests that need one (BRIMVALE_FAKE_CORE names it).
export const fakeCoreBinary = () => {
  const binary = process.env.BRIMVALE_FAKE_CORE;
  if (!binary) throw new Error("BRIMVALE_FAKE_CORE names the fake core");
  return binary;
};

// A small profile the fake core runs: one node behind one group.
export const PROFILE_SOURCE = `mode: rule
proxies:
  - {name: "HK 1", type: socks5, server: 127.0.0.1, port: 1}
proxy-groups:
  - {name: "Out", type: select, proxies: ["HK 1"]}
rules:
  - MATCH,Out
`;

// Starts the driver with the page served, on the core `core` names (none by default); `url` resolves
// with its page address once it printed it, and `request` sends a command line on its input.
// The application checks the release sources a few seconds after its start, and a page test has no
// release server: unless a test asks for them, a first run of the driver turns the checks off.
function turnUpdateChecksOff(env) {
  const line = { id: 1, command: "save_update_preferences", args: { source: "hk", autoCheck: false, autoDownload: false } };
  spawnSync(headlessBinary(), [], { env, input: `${JSON.stringify(line)}\n`, stdio: ["pipe", "ignore", "ignore"], timeout: START_TIMEOUT_MS });
}

export function startApplication(home, { core = "", updateChecks = false } = {}) {
  const env = { ...isolatedEnvironment(home.home), HOME: home.home, MIHOMO_BIN: core };
  if (!updateChecks) turnUpdateChecksOff(env);
  const child = spawn(headlessBinary(), ["--serve-page"], {
    env,
    stdio: ["pipe", "pipe", "inherit"],
  });
  const lines = createInterface({ input: child.stdout });
  const answers = new Map(); // request id -> resolve
  let nextRequest = 1;
  lines.on("line", (line) => {
    let message;
    try {
      message = JSON.parse(line);
    } catch {
      return;
    }
    if (answers.has(message.id)) {
      answers.get(message.id)(message);
      answers.delete(message.id);
    }
  });
  const url = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("the driver printed no page address")), START_TIMEOUT_MS);
    lines.on("line", (line) => {
      let message;
      try {
        message = JSON.parse(line);
      } catch {
        return;
      }
      if (typeof message.page === "string") {
        clearTimeout(timer);
        resolve(message.page);
      }
    });
    child.once("exit", (code) => reject(new Error(`the driver ended with ${code} before serving the page`)));
  });
  const exited = new Promise((resolve) => child.once("exit", resolve));
  return {
    url,
    // The command's answer line, `{id, ok}` or `{id, err}`, as the dispatcher gave it.
    request(command, args = {}) {
      const id = nextRequest++;
      const answered = new Promise((resolve) => answers.set(id, resolve));
      child.stdin.write(`${JSON.stringify({ id, command, args })}\n`);
      return answered;
    },
    // The end of the input quits the application as the tray's quit does.
    async stop() {
      child.stdin.end();
      const timer = setTimeout(() => child.kill("SIGKILL"), 20_000);
      await exited;
      clearTimeout(timer);
    },
  };
}

// The result of a command's answer line; an error answer fails the test, shown through `shown`
// (a redaction of what must not be printed).
export function ok(answer, shown = (text) => text) {
  assert.ok("ok" in answer, shown(JSON.stringify(answer)));
  return answer.ok;
}

// A command the driver sends beside the open page. Reads and proxy actions take the configuration
// lock for a moment and are refused while the page's own reads hold it, so a refusal of that kind is
// asked again, for up to `timeout` ms (a view can take well over a minute to settle on a loaded
// machine).
export async function askBesidePage(app, command, args = {}, timeout = 180_000) {
  const end = Date.now() + timeout;
  for (;;) {
    const answer = await app.request(command, args);
    if (answer.err?.code !== "STATE_CONFLICT" || Date.now() > end) return ok(answer);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// Resolves once two animation frames in a row leave the shown view and the navigation laid out as
// they were (every element's box, and how far the view scrolls): the page's own reactions to what it
// just showed, its observers and the repaints they ask for, have run. A layout still moving after a
// minute fails the check.
export async function layoutAtRest(page) {
  const still = await page.evaluate(async (timeout) => {
    const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
    const layout = () => {
      const roots = [...document.querySelectorAll(".view-stack:not(.is-hidden), .sidebar")];
      const boxes = roots.flatMap((root) => [root, ...root.querySelectorAll("*")])
        .map((element) => `${element.offsetLeft},${element.offsetTop},${element.offsetWidth},${element.offsetHeight}`);
      return [...roots.map((root) => `${root.scrollWidth},${root.scrollHeight}`), ...boxes].join(";");
    };
    const end = Date.now() + timeout;
    for (let before = layout(); Date.now() < end;) {
      await frame();
      await frame();
      const now = layout();
      if (now === before) return true;
      before = now;
    }
    return false;
  }, 60_000);
  assert.ok(still, "the page's layout still moves after a minute");
}

// The engine the browser checks run in: "chromium" (the default) or "webkitgtk".
export const engine = () => process.env.BRIMVALE_BROWSER || "chromium";

const VIEWPORT = { width: 1180, height: 780 };

// One browser for the test file: launched (after `setUp`) before its first test and closed after its
// last, on a profile folder of its own. Its `context` opens the pages.
export function sharedBrowser(setUp) {
  const browser = { context: null };
  let profile = null;
  before(async () => {
    await setUp?.();
    if (engine() === "webkitgtk") {
      browser.context = await launchWebKitGtk({ viewport: VIEWPORT, freePort });
      return;
    }
    if (engine() !== "chromium") throw new Error(`BRIMVALE_BROWSER names no engine the checks know: ${engine()}`);
    profile = mkdtempSync(join(tmpdir(), "brimvale-chromium-"));
    browser.context = await chromium.launchPersistentContext(profile, {
      executablePath: "/usr/bin/chromium",
      headless: true,
      args: CHROMIUM_ARGS,
      viewport: VIEWPORT,
    });
  });
  after(async () => {
    await browser.context?.close();
    if (profile) rmSync(profile, { recursive: true, force: true });
  });
  return browser;
}

// A page on an application of its own, for a test that runs one: a scratch home with the
// installer's language choice, the driver on the fake core with the settings' two ports free,
// `prepare(app)` before the page loads, then `body(page, app, home)` once the application is shown. An
// error of the page's script fails the test; the page, the driver and the home go afterwards.
export async function withServedPage(browser, prepare, body) {
  const home = scratchHome({ installLanguage: "zh-Hans" });
  const app = startApplication(home, { core: fakeCoreBinary() });
  const page = await browser.context.newPage();
  const failures = [];
  page.on("pageerror", (error) => failures.push(error.message));
  try {
    const url = await app.url;
    const settings = ok(await app.request("get_settings"));
    ok(await app.request("update_settings", { settings: { ...settings, mixedPort: await freePort(), controllerPort: await freePort() } }));
    await prepare(app);
    await page.goto(url);
    await page.locator("#app").waitFor({ state: "visible" });
    await body(page, app, home);
    assert.deepEqual(failures, []);
  } finally {
    await page.close();
    await app.stop();
    home.remove();
  }
}

// The bridge messages the page sent, as the native side received them.
export function recordBridge(page) {
  const sent = [];
  page.on("websocket", (socket) => {
    socket.on("framesent", ({ payload }) => {
      try {
        sent.push(JSON.parse(String(payload)));
      } catch {
        // Not a bridge message.
      }
    });
  });
  return sent;
}

// Every bridge frame as text, in both directions, from the page's load on.
export function recordBridgeFrames(page) {
  const frames = [];
  page.on("websocket", (socket) => {
    socket.on("framesent", ({ payload }) => frames.push({ way: "sent", text: String(payload) }));
    socket.on("framereceived", ({ payload }) => frames.push({ way: "received", text: String(payload) }));
  });
  return frames;
}

// Whether a loopback server could listen on `port` at this moment.
function bindable(port) {
  return new Promise((resolve) => {
    const server = createServer();
    server.once("error", () => resolve(false));
    server.listen(port, "127.0.0.1", () => server.close(() => resolve(true)));
  });
}

// Ports from here up to the system's ephemeral range, where no outgoing connection takes one.
const LOWEST_PICKED_PORT = 10000;
function firstEphemeralPort() {
  try {
    const low = Number(readFileSync("/proc/sys/net/ipv4/ip_local_port_range", "utf8").trim().split(/\s+/)[0]);
    return low > LOWEST_PICKED_PORT ? low : 32768;
  } catch {
    return 32768;
  }
}

// A port the system hands out for port 0 lies in its ephemeral range, where the next outgoing
// connection (the browser's, the driver's) may take it before the application binds it: a free port
// below that range, at random, that no earlier call gave, so the two ports of one settings file never
// come out the same.
const givenPorts = new Set();
export async function freePort() {
  const span = firstEphemeralPort() - LOWEST_PICKED_PORT;
  for (;;) {
    const port = LOWEST_PICKED_PORT + Math.floor(Math.random() * span);
    if (givenPorts.has(port) || !(await bindable(port))) continue;
    givenPorts.add(port);
    return port;
  }
}
