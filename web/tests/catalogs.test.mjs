// The message catalogs as the page's Fluent runtime reads them, and as the native side reads its
// embedded copy (the dump printed by the program named in BRIMVALE_CATALOG_DUMP).

import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import { FluentBundle, FluentResource } from "@fluent/bundle";
import { textOf } from "../tools/catalog/catalog_file.mjs";

const LANGUAGES = ["ar", "de", "en", "es", "fr", "ja", "ko", "pt-BR", "ru", "zh-Hans", "zh-Hant"];
const SOURCE_LANGUAGE = "zh-Hans";
const HASH_ID = /^ui-[0-9a-f]{14}$/;
// Named explicitly by the page; its id predates its current text.
const IDS_NOT_FROM_TEXT = new Set(["ui-fe7919c6a90508"]);
const WHITE_SPACE_AT_ENDS =
  /^[\t\n\v\f\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+|[\t\n\v\f\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+$/g;

const catalogText = (language) => readFileSync(new URL(`../locales/${language}.ftl`, import.meta.url), "utf8");

function load(language) {
  const resource = new FluentResource(catalogText(language));
  const bundle = new FluentBundle(language);
  const errors = bundle.addResource(resource);
  const messages = resource.body.filter((entry) => !entry.id.startsWith("-"));
  return { bundle, errors, messages };
}

const elementsOf = (value) => (typeof value === "string" ? [value] : value ?? []);

function variablesOf(message) {
  const names = [];
  for (const element of elementsOf(message.value)) {
    if (element.type === "var" && !names.includes(element.name)) names.push(element.name);
  }
  return names;
}

// Each variable set to "<name>", as the native dump formats them.
function format(bundle, message) {
  const args = Object.fromEntries(variablesOf(message).map((name) => [name, `<${name}>`]));
  const errors = [];
  const text = bundle.formatPattern(message.value, args, errors);
  return { text, errors: errors.map(String) };
}

// The source text a hash id is made from: text and string literals joined, without isolation marks.
function sourceText(message) {
  return elementsOf(message.value)
    .map((element) => (typeof element === "string" ? element : element.type === "str" ? element.value : ""))
    .join("");
}

test("every catalog starts with its two comment lines", () => {
  for (const language of LANGUAGES) {
    const [first, second, third] = catalogText(language).split("\n");
    assert.equal(first, `# Brimvale ${language}`);
    assert.equal(second, "# Application messages. Preserve named parameters when editing translations.");
    assert.equal(third, "", language);
  }
});

test("every catalog loads into a bundle and formats without errors", () => {
  for (const language of LANGUAGES) {
    const { bundle, errors, messages } = load(language);
    assert.deepEqual(errors, [], language);
    assert.ok(messages.length > 0, language);
    for (const message of messages) {
      assert.notEqual(message.value, null, `${language} ${message.id}`);
      assert.deepEqual(format(bundle, message).errors, [], `${language} ${message.id}`);
    }
  }
});

// The same set of variables: a translation may put them in another order.
test("every catalog holds the source catalog's ids in its order, with the same variables", () => {
  const source = load(SOURCE_LANGUAGE).messages.map((m) => [m.id, variablesOf(m).sort()]);
  for (const language of LANGUAGES) {
    assert.deepEqual(load(language).messages.map((m) => [m.id, variablesOf(m).sort()]), source, language);
  }
});

test("a hash id is made from its source text", () => {
  for (const message of load(SOURCE_LANGUAGE).messages) {
    if (!HASH_ID.test(message.id) || IDS_NOT_FROM_TEXT.has(message.id) || variablesOf(message).length > 0) continue;
    const text = sourceText(message).replace(WHITE_SPACE_AT_ENDS, "");
    const digest = createHash("sha256").update(text, "utf8").digest("hex");
    assert.equal(message.id, `ui-${digest.slice(0, 14)}`, text);
  }
});

// The messages the page names by id, with their source texts.
const NAMED = [
  ["language-heading", "界面语言"],
  ["language-label", "语言"],
  ["language-description", "选择后立即切换并自动保存。"],
  ["language-system", "跟随系统"],
  ["language-continue", "继续"],
  ["language-save-error", "未能保存语言，请重试。"],
  ["update-card-title", "Brimvale { $version } 可用"],
  ["update-card-open", "查看更新"],
  ["update-card-dismiss", "关闭更新提醒"],
  ["update-open-release", "打开发布页"],
  ["update-path-help", "按顺序检查并下载正式更新。安装前会核对版本、签名和 SHA-256，并由你确认。"],
  ["update-check-results", "更新路径检查结果"],
  ["update-restart-hint", "安装和重启会短暂中断代理连接。"],
  ["update-path-direct", "GitHub 直连"],
  ["update-path-proxy", "GitHub（Brimvale 代理）"],
  ["update-path-center", "下载中心"],
  ["update-path-order", "GitHub 直连 → GitHub 加速代理 → GitHub（Brimvale 代理） → 下载中心"],
  ["update-inspecting", "正在按更新路径检查正式版…"],
  ["mixed-port", "混合端口"],
  ["controller-port", "控制端口"],
  ["native-apply-routes", "将应用已保存的 { $count } 条域名 → { $target }，仅影响新连接。"],
  ["ui-4ae737d1a68728", "规则管理"],
  ["ui-9fce1c210321c4", "当前选点方式：{ $p1 }"],
  ["ui-77391f87190659", "未启用 · 请先添加并选用配置（已选{ $p1 }）"],
  ["ui-fe7919c6a90508", "启动时在后台检查，运行期间每 6 小时复查一次。"],
  ["ui-ai-pin-paused", "OpenAI 新连接已暂停"],
  ["ui-ai-pin-detail", "你固定的「{ $node }」已不符合本组的使用条件。为保留你的选择，Brimvale 没有更换出口。"],
  ["ui-ai-pin-choose", "选择其他节点"],
  ["ui-ai-auto-waiting", "自动选点已开启，正在等待可用节点。"],
  ["ui-ai-screen-rule", "完整筛选后，自动模式使用排名第一的合格节点；手动固定的选择保持不变。"],
  ["ui-ai-screen-result", "{ $name }：{ $detail } · { $outlet }"],
  ["ui-ai-outlet-confirmed", "已核对本轮推荐出口"],
  ["ui-ai-outlet-manual", "已保留手动固定的节点"],
  ["ui-ai-outlet-saved", "筛选结果已保存"],
  ["ui-ai-outlet-waiting", "等待可用节点"],
  ["ui-ai-outlet-unverified", "实际出口待核对"],
  ["ui-core-recovery-paused", "意外退出后未恢复"],
  ["ui-sub-table-usage", "流量用量"],
  ["ui-sub-table-actions", "操作"],
  ["ui-sub-table-refresh", "刷新 { $name }"],
  ["ui-sub-table-more", "{ $name }：详情与更多操作"],
  ["ui-sub-table-applying", "选用中…"],
  ["ui-sub-table-verify", "选用已提交，请刷新列表核对当前订阅。"],
];
const RECOVERY_IDS = ["checking", "exhausted", "retry", "reason", "external", "intent", "session"].map((word) => `ui-core-recovery-${word}`);

test("the named messages and the fixed ids hold their source texts, in the runs they belong to", () => {
  const messages = new Map(load(SOURCE_LANGUAGE).messages.map((m) => [m.id, textOf(m.value)]));
  for (const [id, text] of NAMED) assert.equal(messages.get(id), text, id);
  for (const id of RECOVERY_IDS) assert.ok(messages.get(id), id);
  assert.match(messages.get("ui-core-recovery-exhausted"), /3 次/);
  const runs = catalogText(SOURCE_LANGUAGE).split("\n\n").slice(1);
  assert.equal(runs.length, 5);
  assert.ok(runs[1].startsWith("# Existing application presentation messages\n"));
  assert.ok(runs[3].startsWith("# Compact subscription table\n"));
  assert.ok(runs[4].startsWith("# Native start failure\n"));
  const idsOf = (run) => run.split("\n").filter((line) => line && !line.startsWith("#")).map((line) => line.split(" = ")[0]);
  assert.ok(idsOf(runs[2]).every((id) => /^ui-(ai|core-recovery)-/.test(id)));
  assert.equal(idsOf(runs[2]).length, 19);
  assert.deepEqual(idsOf(runs[3]).map((id) => id.replace("ui-sub-table-", "")), ["usage", "actions", "refresh", "more", "applying", "verify"]);
});

// A task's summary puts its message first and its route after it as a sentence of its own, never
// as a word qualifying the route ("…-Pfad:"); and French names the traffic's takeover plainly.
test("the catalogs word a task's route and the takeover as sentences a reader can follow", () => {
  for (const language of LANGUAGES) {
    const { messages } = load(language);
    for (const id of ["ui-4216df404df801", "ui-750c144677db42"]) {
      const message = messages.find((entry) => entry.id === id);
      assert.match(textOf(message.value), /^\{ \$p1 \} /u, `${language} ${id}: the route does not follow as a sentence of its own`);
    }
  }
  assert.doesNotMatch(catalogText("fr"), /prise de relais/iu);
});

const dumpProgram = process.env.BRIMVALE_CATALOG_DUMP;

test("the native side embeds the catalogs and reads them as the page does", { skip: !dumpProgram && "BRIMVALE_CATALOG_DUMP is not set" }, () => {
  const native = JSON.parse(execFileSync(dumpProgram, { encoding: "utf8", maxBuffer: 256 * 1024 * 1024 }));
  assert.deepEqual(native.map((catalog) => catalog.language), LANGUAGES);
  for (const catalog of native) {
    const { language } = catalog;
    assert.equal(catalog.text, catalogText(language), `${language}: the embedded copy differs from the file`);
    assert.deepEqual(catalog.errors, [], language);
    const { bundle, messages } = load(language);
    assert.deepEqual(catalog.messages.map((m) => m.id), messages.map((m) => m.id), language);
    messages.forEach((message, i) => {
      const read = catalog.messages[i];
      const formatted = format(bundle, message);
      assert.deepEqual(read.variables, variablesOf(message), `${language} ${message.id}`);
      assert.equal(read.value, formatted.text, `${language} ${message.id}`);
      assert.deepEqual(read.errors, formatted.errors, `${language} ${message.id}`);
    });
  }
});
