// The embedded page served by `brimvale-headless --serve-page`, driven in Debian's Chromium: the page
// reaches the real native side through the bridge's WebSocket, and the socket lets in nobody else.
//
// BRIMVALE_HEADLESS names the driver; the test runs it on a home folder of its own, from web/.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdtempSync, rmSync } from "node:fs";
import { request } from "node:http";
import { connect } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createRequire } from "node:module";
import { createInterface } from "node:readline";
import { isolatedEnvironment } from "../../web/tests/e2e/served_page.mjs";

// The page's own packages, from web/ (the working folder).
const { chromium } = createRequire(join(process.cwd(), "package.json"))("playwright-core");

const DEADLINE_MS = 60_000;
const CHROMIUM_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

// The driver with its stdin kept open, its stdout read as lines.
class Driver {
  constructor(home) {
    this.child = spawn(process.env.BRIMVALE_HEADLESS, ["--serve-page"], {
      env: isolatedEnvironment(home),
      stdio: ["pipe", "pipe", "inherit"],
    });
    this.lines = [];
    this.waiters = [];
    createInterface({ input: this.child.stdout }).on("line", (line) => {
      this.lines.push(JSON.parse(line));
      for (const waiter of this.waiters.splice(0)) waiter();
    });
    this.ended = new Promise((resolve) => this.child.on("exit", (code) => resolve(code)));
  }

  async line(matches) {
    const deadline = Date.now() + DEADLINE_MS;
    for (;;) {
      const found = this.lines.find(matches);
      if (found) return found;
      if (Date.now() > deadline) throw new Error("no such line from the driver");
      await new Promise((resolve) => {
        this.waiters.push(resolve);
        setTimeout(resolve, 1000);
      });
    }
  }

  async call(id, command) {
    this.child.stdin.write(`${JSON.stringify({ id, command })}\n`);
    return (await this.line((line) => line.id === id)).ok;
  }

  async quit() {
    this.child.stdin.end();
    return this.ended;
  }
}

// The status of an upgrade request to the bridge's socket.
function upgradeStatus(url, headers) {
  return new Promise((resolve, reject) => {
    const req = request(url, {
      headers: {
        Connection: "Upgrade",
        Upgrade: "websocket",
        "Sec-WebSocket-Version": "13",
        "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ==",
        ...headers,
      },
    });
    req.on("upgrade", (response, socket) => {
      socket.destroy();
      resolve(response.statusCode);
    });
    req.on("response", (response) => {
      response.resume();
      resolve(response.statusCode);
    });
    req.on("error", reject);
    req.end();
  });
}

let home;
let driver;
let browser;
let pageUrl;

before(async () => {
  home = mkdtempSync(join(tmpdir(), "brimvale-serve-page-"));
  driver = new Driver(home);
  pageUrl = new URL((await driver.line((line) => "page" in line)).page);
  // A script reads the address from the first line, before any event of the setup.
  assert.ok("page" in driver.lines[0], JSON.stringify(driver.lines[0]));
  // A fresh profile folder of its own for every run.
  browser = await chromium.launchPersistentContext(join(home, "chromium"), {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: CHROMIUM_ARGS,
  });
});

after(async () => {
  await browser?.close();
  const code = await driver?.quit();
  rmSync(home, { recursive: true, force: true });
  assert.equal(code, 0);
});

// The answers the page received on its socket, by the command it sent.
function recordAnswers(page) {
  const commands = new Map();
  const answers = new Map();
  page.on("websocket", (socket) => {
    socket.on("framesent", ({ payload }) => {
      const message = JSON.parse(String(payload));
      commands.set(message.id, message.command);
    });
    socket.on("framereceived", ({ payload }) => {
      const message = JSON.parse(String(payload));
      if ("id" in message && !answers.has(commands.get(message.id))) answers.set(commands.get(message.id), message);
    });
  });
  return answers;
}

test("the page's app_info and app_locale answer as the stdin driver's do", async () => {
  const page = await browser.newPage();
  const refused = [];
  page.on("console", (message) => {
    if (message.type() === "error") refused.push(message.text());
  });
  const answers = recordAnswers(page);
  await page.goto(pageUrl.href);
  await page.waitForFunction(() => document.documentElement.dataset.theme !== undefined, null, { timeout: DEADLINE_MS });
  await page.waitForSelector("#language-setup:not([hidden]), #app:not([hidden])", { timeout: DEADLINE_MS });
  const deadline = Date.now() + DEADLINE_MS;
  while (!(answers.has("app_info") && answers.has("app_locale")) && Date.now() < deadline) {
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  assert.deepEqual(answers.get("app_info")?.ok, await driver.call(1, "app_info"));
  assert.deepEqual(answers.get("app_locale")?.ok, await driver.call(2, "app_locale"));
  assert.deepEqual(refused, [], "the policy let the page's own files through");
  await page.close();
});

test("the policy names the served script's hash and the socket as the only connection", async () => {
  const response = await fetch(pageUrl);
  const policy = response.headers.get("content-security-policy");
  assert.equal(
    policy.replace(/'sha256-[^']*'/, "HASH"),
    `default-src 'self'; connect-src ipc: ws://${pageUrl.host}; img-src 'self' data:; ` +
      "style-src 'self' 'unsafe-inline'; script-src 'self' HASH",
  );
  const script = (await response.text()).match(/<script type="module"[^>]* src="([^"]+)"/)[1];
  const bytes = Buffer.from(await (await fetch(new URL(script, pageUrl))).arrayBuffer());
  assert.ok(policy.endsWith(`'sha256-${createHash("sha256").update(bytes).digest("base64")}'`));
});

test("the socket refuses a caller without the token, with another token or from another origin", async () => {
  const socket = new URL("/bridge", pageUrl);
  const token = pageUrl.searchParams.get("bridge-token");
  const withToken = (value) => `${socket.href}?token=${value}`;
  assert.equal(await upgradeStatus(withToken(token), { Origin: pageUrl.origin }), 101);
  assert.equal(await upgradeStatus(socket.href, { Origin: pageUrl.origin }), 403);
  assert.equal(await upgradeStatus(withToken(`${token.slice(1)}x`), { Origin: pageUrl.origin }), 403);
  assert.equal(await upgradeStatus(withToken(token), { Origin: "http://evil.example" }), 403);
  assert.equal(await upgradeStatus(withToken(token), {}), 403);

  // And a page of another origin that knows the token still cannot open it from the browser.
  const page = await browser.newPage();
  await page.goto("about:blank");
  const opened = await page.evaluate(
    (url) =>
      new Promise((resolve) => {
        const ws = new WebSocket(url);
        ws.onopen = () => resolve(true);
        ws.onerror = () => resolve(false);
      }),
    withToken(token).replace("http:", "ws:"),
  );
  assert.equal(opened, false);
  await page.close();
});

test("the server listens on 127.0.0.1 only", async () => {
  const reachable = (host) =>
    new Promise((resolve) => {
      const socket = connect({ host, port: Number(pageUrl.port) });
      socket.on("connect", () => {
        socket.destroy();
        resolve(true);
      });
      socket.on("error", () => resolve(false));
    });
  assert.equal(await reachable("127.0.0.1"), true);
  assert.equal(await reachable("127.0.0.2"), false);
});
