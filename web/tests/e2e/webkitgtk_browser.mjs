// The window's own engine for the browser checks: WebKitGTK's MiniBrowser driven by Debian's
// WebKitWebDriver over WebDriver, on an Xvfb display of its own, behind the part of Playwright's page
// and locator interface the checks use, so one check file runs in either engine.
//
// What WebDriver cannot give is refused, never imitated: there is no WebDriver BiDi, so the page's
// errors are read from a listener the page gets once it has loaded (Chromium's run is the one that
// sees errors during a load), the frames the page sends are those sent after its load, and the frames
// it receives, console lines, init scripts and request routing are not there at all.

import { spawn } from "node:child_process";
import { writeFileSync } from "node:fs";

const MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";
const DRIVER = "WebKitWebDriver";
// Playwright's default wait for an action, a little longer for a loaded machine.
const ACTION_TIMEOUT_MS = 60_000;
const START_TIMEOUT_MS = 60_000;
const DISPLAY_ATTEMPTS = 5;
const POLL_MS = 50;
const SCRIPT_TIMEOUT_MS = 600_000;
const ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf";
// WebDriver's code points for the keys the checks press.
const KEYS = { Escape: "\uE00C", Enter: "\uE007", Tab: "\uE004", Backspace: "\uE003", Delete: "\uE017", ArrowDown: "\uE015", ArrowUp: "\uE013", Space: " " };

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The process groups of the programs started here: they end with the test, also when the test is
// stopped by a signal (CTest's time-out) rather than ending on its own.
const liveGroups = new Set();
const endLiveGroups = () => {
  for (const group of liveGroups) {
    try {
      process.kill(-group, "SIGKILL");
    } catch {
      // Already gone.
    }
  }
};
process.once("exit", endLiveGroups);
for (const signal of ["SIGTERM", "SIGINT", "SIGHUP"]) {
  process.once(signal, () => {
    endLiveGroups();
    process.exit(128 + { SIGHUP: 1, SIGINT: 2, SIGTERM: 15 }[signal]);
  });
}

// Starts `argv` in a process group of its own; `started` settles once it runs or cannot be started.
function startServer(argv, env, stdout = "ignore") {
  const child = spawn(argv[0], argv.slice(1), { env, stdio: ["ignore", stdout, "ignore"], detached: true });
  // A program that cannot be started (not installed) ends the wait for it with its reason.
  const started = new Promise((resolve, reject) => {
    child.once("spawn", resolve);
    child.once("error", (error) => reject(new Error(`${argv[0]} cannot be started (scripts/install-deps installs it): ${error.message}`)));
  });
  const stop = async () => {
    if (child.exitCode !== null || child.signalCode !== null) return;
    const ended = new Promise((resolve) => child.once("exit", resolve));
    try {
      process.kill(-child.pid, "SIGTERM");
    } catch {
      return;
    }
    const timer = setTimeout(() => {
      try {
        process.kill(-child.pid, "SIGKILL");
      } catch {
        // Gone meanwhile.
      }
    }, 10_000);
    await ended;
    clearTimeout(timer);
  };
  child.once("spawn", () => liveGroups.add(child.pid));
  child.once("exit", () => liveGroups.delete(child.pid));
  return { child, stop, started };
}

// An Xvfb display of its own: its name once the server wrote its number. Servers started at one moment
// (checks beside one another) can pick the same free number, and the one that loses it ends: it is
// started again, a few times.
async function startDisplay() {
  for (let attempt = 1; ; attempt += 1) {
    try {
      return await startDisplayOnce();
    } catch (error) {
      if (attempt >= DISPLAY_ATTEMPTS || !/^Xvfb ended/.test(error.message)) throw error;
      await new Promise((resolve) => setTimeout(resolve, 100 + Math.random() * 400));
    }
  }
}

async function startDisplayOnce() {
  const server = startServer(["Xvfb", "-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-noreset"], process.env, "pipe");
  await server.started;
  const number = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("Xvfb gave no display number")), START_TIMEOUT_MS);
    let text = "";
    server.child.stdout.on("data", (chunk) => {
      text += chunk;
      if (text.includes("\n")) {
        clearTimeout(timer);
        resolve(text.trim());
      }
    });
    server.child.once("exit", (code) => reject(new Error(`Xvfb ended with ${code}`)));
  });
  return { name: `:${number}`, stop: server.stop };
}

class WebDriverError extends Error {
  constructor(command, value) {
    super(`${command}: ${value.error}: ${value.message}`);
    this.code = value.error;
  }
}

// One WebKitWebDriver with one session (one MiniBrowser window) on the display.
async function startSession(display, port) {
  // The window draws its page without the compositor, and so does the engine here: composited, the
  // page would be drawn through GL, which on Xvfb is Mesa's software rasteriser, and that rasteriser's
  // crashes end the web process in the middle of a check's script.
  const driver = startServer([DRIVER, `--port=${port}`], { ...process.env, DISPLAY: display, WEBKIT_DISABLE_COMPOSITING_MODE: "1" });
  await driver.started;
  const base = `http://127.0.0.1:${port}`;
  const call = async (method, path, body) => {
    const response = await fetch(`${base}${path}`, {
      method,
      headers: { "content-type": "application/json; charset=utf-8" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const { value } = await response.json();
    if (!response.ok) throw new WebDriverError(`${method} ${path}`, value);
    return value;
  };
  const end = Date.now() + START_TIMEOUT_MS;
  for (;;) {
    try {
      await call("GET", "/status");
      break;
    } catch (error) {
      if (Date.now() > end || driver.child.exitCode !== null) throw new Error(`${DRIVER} did not start: ${error.message}`);
      await pause(POLL_MS);
    }
  }
  // Without --automation MiniBrowser never answers the new session.
  const session = await call("POST", "/session", {
    capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary: MINIBROWSER, args: ["--automation"] } } },
  });
  const prefix = `/session/${session.sessionId}`;
  // A page script runs as long as it takes, as Playwright lets it; the test's own time-out bounds it.
  await call("POST", `${prefix}/timeouts`, { script: SCRIPT_TIMEOUT_MS });
  return {
    command: (method, path = "", body = undefined) => call(method, `${prefix}${path}`, body),
    async close() {
      try {
        await call("DELETE", prefix);
      } finally {
        await driver.stop();
      }
    },
  };
}

// The page's side of what the checks read back: its errors and the bridge frames it sent since the
// last look. Installed after each load; a page that has it already keeps it. A resize observer's
// notice that it left sizes for the next frame is no error of the page's script (Chromium's run does
// not count it either).
const INSTALL_WATCHERS = `
  if (!window.__checks) {
    const checks = { errors: [], sent: [] };
    window.__checks = checks;
    addEventListener("error", (event) => {
      if (event.error === null && /^ResizeObserver loop/.test(event.message)) return;
      checks.errors.push(String(event.error?.message ?? event.message));
    });
    addEventListener("unhandledrejection", (event) => checks.errors.push(String(event.reason?.message ?? event.reason)));
    const send = WebSocket.prototype.send;
    WebSocket.prototype.send = function (data) {
      checks.sent.push(String(data));
      return send.call(this, data);
    };
  }
`;

// A script that runs `body` (which uses `arg`) and answers its JSON-ready value beside what the
// watchers saw, so every look at the page also brings its errors and frames in.
const wrapped = (body) => `
  const done = arguments[arguments.length - 1];
  const arg = arguments[0];
  const drain = () => {
    const checks = window.__checks;
    if (!checks) return { errors: [], sent: [] };
    return { errors: checks.errors.splice(0), sent: checks.sent.splice(0) };
  };
  Promise.resolve().then(async () => { ${body} }).then(
    (value) => done({ value: value === undefined ? { undefined: true } : { json: JSON.stringify(value) ?? "null" }, ...drain() }),
    (error) => done({ thrown: String(error?.stack ?? error), ...drain() }));
`;

// The code that finds a locator's elements in the page: a CSS selector, optionally kept to the
// elements holding a text, then one of them by index.
const FIND = `
  const find = ({ chain }) => {
    let found = [document];
    for (const step of chain) {
      if (step.css) found = found.flatMap((root) => [...root.querySelectorAll(step.css)]);
      if (step.hasText !== undefined) {
        const wanted = step.hasText.replace(/\\s+/g, " ").toLowerCase();
        found = found.filter((element) => element.textContent.replace(/\\s+/g, " ").toLowerCase().includes(wanted));
      }
      if (step.index !== undefined) found = step.index < 0 ? found.slice(step.index).slice(0, 1) : found.slice(step.index, step.index + 1);
    }
    return found.filter((element) => element !== document);
  };
  const visible = (element) => element.getClientRects().length > 0 && getComputedStyle(element).visibility !== "hidden";
`;

const STILL_IN_VIEW = `
  arg.scrollIntoView({ block: "nearest", inline: "nearest", behavior: "instant" });
  const box = () => { const { x, y, width, height } = arg.getBoundingClientRect(); return [x, y, width, height].join(); };
  for (let before = box(); ;) {
    await new Promise((resolve) => requestAnimationFrame(resolve));
    const now = box();
    if (now === before) return null;
    before = now;
  }`;

const functionText = (fn) => (typeof fn === "function" ? fn.toString() : `() => (${fn})`);

class Locator {
  constructor(page, chain) {
    this.page = page;
    this.chain = chain;
  }

  locator(selector, { hasText } = {}) {
    return new Locator(this.page, [...this.chain, { css: selector, hasText }]);
  }

  first() {
    return new Locator(this.page, [...this.chain, { index: 0 }]);
  }

  last() {
    return new Locator(this.page, [...this.chain, { index: -1 }]);
  }

  nth(index) {
    return new Locator(this.page, [...this.chain, { index }]);
  }

  filter({ hasText }) {
    return new Locator(this.page, [...this.chain, { hasText }]);
  }

  // Runs `fn(elements, arg)` in the page once `ready(elements)` holds there, as Playwright waits
  // for an element before it acts on it.
  async withElements(fn, arg, { ready = "elements.length > 0", timeout = ACTION_TIMEOUT_MS } = {}) {
    const body = `${FIND}
      const elements = find(arg.locator);
      if (!(${ready})) return { waiting: true };
      return { result: await (${fn})(elements, arg.arg) };`;
    const end = Date.now() + timeout;
    for (;;) {
      const answer = await this.page.run(body, { locator: { chain: this.chain }, arg });
      if (!answer.waiting) return answer.result;
      if (Date.now() > end) throw new Error(`no element for ${this.describe()} within ${timeout} ms (${ready})`);
      await pause(POLL_MS);
    }
  }

  describe() {
    return this.chain.map((step) => step.css ?? (step.index !== undefined ? `[${step.index}]` : `:has-text(${step.hasText})`)).join(" ");
  }

  async waitFor({ state = "visible", timeout = ACTION_TIMEOUT_MS } = {}) {
    const ready = {
      visible: "elements.length > 0 && visible(elements[0])",
      attached: "elements.length > 0",
      hidden: "elements.length === 0 || !visible(elements[0])",
      detached: "elements.length === 0",
    }[state];
    await this.withElements("() => null", null, { ready, timeout });
  }

  count() {
    return this.withElements("(elements) => elements.length", null, { ready: "true" });
  }

  evaluate(fn, arg) {
    return this.withElements(`(elements, arg) => (${functionText(fn)})(elements[0], arg)`, arg);
  }

  evaluateAll(fn, arg) {
    return this.withElements(`(elements, arg) => (${functionText(fn)})(elements, arg)`, arg, { ready: "true" });
  }

  getAttribute(name) {
    return this.evaluate((element, attribute) => element.getAttribute(attribute), name);
  }

  textContent() {
    return this.evaluate((element) => element.textContent);
  }

  innerText() {
    return this.evaluate((element) => element.innerText);
  }

  inputValue() {
    return this.evaluate((element) => element.value);
  }

  allTextContents() {
    return this.evaluateAll((elements) => elements.map((element) => element.textContent));
  }

  isChecked() {
    return this.evaluate((element) => element.checked);
  }

  isDisabled() {
    return this.evaluate((element) => element.disabled === true);
  }

  isVisible() {
    return this.withElements("(elements) => elements.length > 0 && visible(elements[0])", null, { ready: "true" });
  }

  dispatchEvent(type) {
    return this.evaluate((element, name) => element.dispatchEvent(new Event(name, { bubbles: true })), type);
  }

  // A click as a user's at the element's centre, once it is in view and still, as Playwright waits
  // for it: brought into view at once, then kept until a frame leaves its box where it was (a view
  // that scrolls or grows as it opens would move it from under the pointer). A click something else
  // would take is tried again until the element is free.
  async click() {
    const end = Date.now() + ACTION_TIMEOUT_MS;
    for (;;) {
      const element = await this.page.elementOf(this);
      try {
        await this.page.run(STILL_IN_VIEW, { [ELEMENT_KEY]: element });
        await this.page.session.command("POST", `/element/${element}/click`, {});
        await this.page.look();
        return;
      } catch (error) {
        // The driver's click first asks the page whether the element is a file input, before any
        // pointer action; while the page replaces the element that answer can fail to parse, as the
        // search's own can, and the element is found and clicked again, as a stale one is.
        const unreadable = error instanceof WebDriverError && /Could not parse element file upload information/.test(error.message);
        const retry = unreadable || ["element click intercepted", "element not interactable", "stale element reference"].includes(error.code);
        if (!retry) throw error;
        if (Date.now() > end) throw new Error(`${this.describe()} takes no click: ${error.message}`);
        await pause(POLL_MS);
      }
    }
  }

  async check() {
    if (!(await this.isChecked())) await this.click();
  }

  // The text typed over what the field holds, key by key, as a user types it: the engine reads it
  // as it would read the user's keys (a number field keeps no text it cannot read).
  async fill(text) {
    const element = await this.page.elementOf(this);
    await this.page.run(`const field = arg; field.focus(); if (typeof field.select === "function") field.select();
      else { const range = document.createRange(); range.selectNodeContents(field); getSelection().removeAllRanges(); getSelection().addRange(range); }`,
    { [ELEMENT_KEY]: element });
    await this.page.keys([KEYS.Backspace, ...text.replace(/\r?\n/g, KEYS.Enter)]);
  }

  async type(text) {
    const element = await this.page.elementOf(this);
    await this.page.run("arg.focus();", { [ELEMENT_KEY]: element });
    await this.page.keys([...text]);
  }

  async press(key) {
    const element = await this.page.elementOf(this);
    await this.page.run("arg.focus();", { [ELEMENT_KEY]: element });
    await this.page.keyboard.press(key);
  }

  // As Playwright does: the option chosen by value, then the input and change events.
  selectOption(value) {
    return this.evaluate((select, chosen) => {
      select.value = chosen;
      select.dispatchEvent(new Event("input", { bubbles: true }));
      select.dispatchEvent(new Event("change", { bubbles: true }));
      return [select.value];
    }, value);
  }
}

class Page {
  constructor(session, viewport) {
    this.session = session;
    this.viewport = viewport;
    this.handlers = { pageerror: [], websocket: [] };
    this.framesSent = [];
    this.keyboard = {
      press: (key) => this.keys([KEYS[key] ?? key]),
    };
  }

  on(event, handler) {
    if (event === "pageerror") this.handlers.pageerror.push(handler);
    else if (event === "websocket") {
      // The bridge's one socket; only what the page sends can be seen.
      handler({
        on: (frameEvent, frameHandler) => {
          if (frameEvent !== "framesent") throw new Error(`the WebKitGTK run sees no "${frameEvent}" of a socket`);
          this.framesSent.push(frameHandler);
        },
      });
    } else throw new Error(`the WebKitGTK run has no page event "${event}"`);
    return this;
  }

  // Runs a script body with `arg` in the page; errors and sent frames go to their handlers.
  async run(body, arg = null) {
    const answer = await this.session.command("POST", "/execute/async", { script: wrapped(body), args: [arg] });
    for (const message of answer.errors ?? []) for (const handler of this.handlers.pageerror) handler(new Error(message));
    for (const payload of answer.sent ?? []) for (const handler of this.framesSent) handler({ payload });
    if (answer.thrown !== undefined) throw new Error(`the page's script failed: ${answer.thrown}`);
    return answer.value.undefined ? undefined : JSON.parse(answer.value.json);
  }

  look() {
    return this.run("return null;");
  }

  async elementOf(locator) {
    const ready = "elements.length > 0 && visible(elements[0]) && !elements[0].disabled";
    const end = Date.now() + ACTION_TIMEOUT_MS;
    for (;;) {
      // A reference to an element leaves the page only as WebDriver's own answer, not through JSON.
      const script = `${FIND} const elements = find(arguments[0]); return (${ready}) ? elements[0] : null;`;
      const found = await this.session.command("POST", "/execute/sync", { script, args: [{ chain: locator.chain }] })
        .catch((error) => {
          // The driver can fail to serialise its answer while the page replaces what the search
          // found: the search is made again, as for an element not shown yet.
          if (error instanceof WebDriverError && /Could not parse script result/.test(error.message)) return null;
          throw error;
        });
      if (found) return found[ELEMENT_KEY];
      if (Date.now() > end) throw new Error(`no shown, enabled element for ${locator.describe()} within ${ACTION_TIMEOUT_MS} ms`);
      await pause(POLL_MS);
    }
  }

  async keys(keys) {
    const actions = keys.flatMap((value) => [{ type: "keyDown", value }, { type: "keyUp", value }]);
    await this.session.command("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions }] });
    await this.session.command("DELETE", "/actions");
    await this.look();
  }

  locator(selector, options = {}) {
    return new Locator(this, [{ css: selector, hasText: options.hasText }]);
  }

  async goto(url) {
    await this.session.command("POST", "/url", { url });
    await this.run(INSTALL_WATCHERS);
  }

  async reload() {
    await this.session.command("POST", "/refresh", {});
    await this.run(INSTALL_WATCHERS);
  }

  evaluate(fn, arg) {
    return this.run(`return await (${functionText(fn)})(arg);`, arg ?? null);
  }

  async waitForFunction(fn, arg, { timeout = 30_000 } = {}) {
    const end = Date.now() + timeout;
    for (;;) {
      const value = await this.evaluate(fn, arg);
      if (value) return value;
      if (Date.now() > end) throw new Error(`waitForFunction: still false after ${timeout} ms: ${functionText(fn)}`);
      await pause(POLL_MS);
    }
  }

  waitForTimeout(ms) {
    return pause(ms);
  }

  // The window is sized so that the page's viewport has the size asked: MiniBrowser's toolbar takes
  // its own height above it.
  async setViewportSize({ width, height }) {
    this.viewport = { width, height };
    const end = Date.now() + START_TIMEOUT_MS;
    for (;;) {
      const shown = await this.run("return { width: innerWidth, height: innerHeight, outerWidth, outerHeight };");
      if (shown.width === width && shown.height === height) return;
      if (Date.now() > end) throw new Error(`the viewport stays ${shown.width}×${shown.height}, not ${width}×${height}`);
      await this.session.command("POST", "/window/rect", {
        width: width + (shown.outerWidth - shown.width),
        height: height + (shown.outerHeight - shown.height),
      });
      await pause(POLL_MS);
    }
  }

  viewportSize() {
    return this.viewport;
  }

  async screenshot({ path } = {}) {
    const png = Buffer.from(await this.session.command("GET", "/screenshot"), "base64");
    if (path) writeFileSync(path, png);
    return png;
  }

  addStyleTag({ content }) {
    return this.run("const style = document.createElement('style'); style.textContent = arg; document.head.append(style);", content);
  }

  async close() {
    await this.session.close();
  }
}

for (const name of ["routeWebSocket", "route", "exposeFunction", "addInitScript", "emulateMedia"]) {
  Page.prototype[name] = () => {
    throw new Error(`the WebKitGTK run has no page.${name}: WebDriver without BiDi cannot give it`);
  };
}

// A browser in the shape of Playwright's persistent context: `newPage()` opens a page of the given
// viewport in a MiniBrowser window of its own, `close()` ends them and the display.
export async function launchWebKitGtk({ viewport, freePort }) {
  const display = await startDisplay();
  const pages = new Set();
  return {
    async newPage() {
      const session = await startSession(display.name, await freePort());
      const page = new Page(session, viewport);
      const close = page.close.bind(page);
      page.close = async () => {
        pages.delete(page);
        await close();
      };
      pages.add(page);
      await page.goto("about:blank");
      await page.setViewportSize(viewport);
      return page;
    },
    async close() {
      for (const page of [...pages]) await page.close();
      await display.stop();
    },
  };
}
