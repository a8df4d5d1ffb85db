// The Chinese texts the native side sends in a scripted headless session (refusals, status and
// snapshot labels, diagnostic details, application-log lines) each have a message in all eleven
// catalogs, and a refusal's toast reads wholly in English through the page's translation runtime.

import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { register } from "node:module";
import { createServer } from "node:net";
import { join } from "node:path";
import { scratchHome, startApplication } from "./served_page.mjs";
import { messageFinder } from "../../tools/catalog/check.mjs";
import { LANGUAGES, readCatalog } from "../../tools/catalog/catalog_file.mjs";

register("./ftl_hooks.mjs", import.meta.url);
const { TranslationRuntime } = await import("../../src/i18n/runtime.js");
const { describeError } = await import("../../src/frame/errors.js");

const HAN = /\p{Script=Han}/u;
const GROUP_NAME = "🤖 OpenAI 自动灾备";
const catalogs = Object.fromEntries(
  LANGUAGES.map((language) => [language, readCatalog(readFileSync(join(process.cwd(), "locales", `${language}.ftl`), "utf8"))]),
);
const findMessage = messageFinder(catalogs["zh-Hans"].messages);

// Every string with a Han character anywhere in a value, with the path it was found at.
function chineseStrings(value, path, found) {
  if (typeof value === "string") {
    if (HAN.test(value)) found.push({ path, text: value });
  } else if (Array.isArray(value)) value.forEach((item, i) => chineseStrings(item, `${path}[${i}]`, found));
  else if (value && typeof value === "object") {
    for (const [key, item] of Object.entries(value)) chineseStrings(item, `${path}.${key}`, found);
  }
  return found;
}

const NO_PROFILE = "00000000-0000-0000-0000-000000000000";
// Commands that answer, or refuse, without a core or a profile: what the page meets at its start.
const SESSION = [
  ["set_app_locale", { preference: "zh-CN" }],
  ["proxy_control_status", {}],
  ["runtime_status", {}],
  ["get_session_resume_status", {}],
  ["probe_mihomo", {}],
  ["connection_feedback", {}],
  ["get_startup_status", {}],
  ["run_connectivity_diagnostic_step", { stage: "local_proxy" }],
  ["start_active_profile", {}],
  ["create_inline_profile", { displayName: "p", source: "mode: rule\nproxies: []\n" }],
  ["rollback_profile", { profileId: NO_PROFILE }],
  ["proxy_control_action", { request: { action: "start" } }],
  ["set_network_mode", { mode: "tun" }],
  ["get_proxies", {}],
];

// A local port that accepts connections, for the diagnostic's port check.
async function listeningPort() {
  const server = createServer((socket) => socket.destroy());
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { port: server.address().port, close: () => server.close() };
}

test("the native texts of a headless session are in every catalog, and a refusal reads in English", async () => {
  const home = scratchHome({ installLanguage: "zh-Hans" });
  const app = startApplication(home);
  const texts = [];
  const refusals = [];
  const listener = await listeningPort();
  try {
    await app.url;
    // The mixed port is the listener's, the controller's a port next to it: never the defaults.
    const settings = (await app.request("get_settings")).ok;
    const ports = { mixedPort: listener.port, controllerPort: listener.port > 1024 ? listener.port - 1 : listener.port + 1 };
    assert.ok((await app.request("update_settings", { settings: { ...settings, ...ports } })).ok);
    for (const [command, args] of SESSION) {
      const answer = await app.request(command, args);
      chineseStrings(answer.ok ?? answer.err, command, texts);
      if (answer.err && typeof answer.err === "object") refusals.push({ command, error: answer.err });
    }
  } finally {
    await app.stop();
    listener.close();
  }
  try {
    chineseStrings(JSON.parse(readFileSync(join(home.dataFolder, "app-log-v1.json"), "utf8")), "app log", texts);
  } finally {
    home.remove();
  }

  // The session reached what it was written for.
  const shown = new Set(texts.map(({ text }) => text));
  assert.ok(shown.has("输入错误: 无效的界面语言"), [...shown].join("\n"));
  assert.ok(shown.has("操作失败：STATE_CONFLICT（state）"), [...shown].join("\n"));
  assert.ok(shown.has(`127.0.0.1:${listener.port} 可连接`), [...shown].join("\n"));
  assert.ok(shown.has("已关闭"), [...shown].join("\n"));
  // The TUN switch is refused only where the session lacks the network right, so it is not counted.
  const refused = refusals.map(({ command }) => command).filter((command) => command !== "set_network_mode");
  assert.deepEqual(refused, [
    "set_app_locale",
    "start_active_profile",
    "create_inline_profile",
    "rollback_profile",
    "proxy_control_action",
    "get_proxies",
  ]);

  const problems = [];
  for (const { path, text } of texts) {
    if (text === GROUP_NAME) continue;
    const id = findMessage(text.trim());
    if (!id) {
      problems.push(`${path}: no message for ${JSON.stringify(text)}`);
      continue;
    }
    for (const language of LANGUAGES) {
      if (!catalogs[language].messages.some((message) => message.id === id)) problems.push(`${path}: ${id} is not in ${language}`);
    }
  }
  assert.deepEqual(problems, []);

  const runtime = new TranslationRuntime({ root: () => null });
  runtime.applyLocale({ preference: "en", language: "en", formatLocale: "en", selectionPending: false });
  for (const { command, error } of refusals) {
    const toast = runtime.translateText(describeError(error));
    assert.ok(!HAN.test(toast), `${command}: ${toast}`);
    assert.ok(!HAN.test(runtime.translateText(error.message)), `${command}: ${error.message}`);
  }
  assert.equal(
    runtime.translateText(describeError(refusals.find(({ command }) => command === "set_app_locale").error)),
    "Check what you entered. The input needs adjusting; the details show the exact reason.",
  );
  assert.equal(runtime.translateText("输入错误: 无效的界面语言"), "Invalid input: Invalid interface language");
});
