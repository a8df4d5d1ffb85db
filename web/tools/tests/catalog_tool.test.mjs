// The catalog tool: what `gather` finds in the sources, and what `check` refuses, on small catalogs.

import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { cppLiterals, fmtText, gather, jsLiterals, literalTexts } from "../catalog/sources.mjs";
import { checkCatalogs } from "../catalog/check.mjs";
import { LANGUAGES, fluentValue, hashId, readCatalog, runsOf, variableTextId, writeCatalog } from "../catalog/catalog_file.mjs";

const TOOL = fileURLToPath(new URL("../catalog.mjs", import.meta.url));

test("C++ literals: adjacent pieces join, comments and characters are skipped, escapes and raw strings decode", () => {
  const source = [
    '// "注释里的文字"',
    'constexpr auto a = "第一段" "第二段";',
    "/* \"块注释\" */ char c = '\"'; int n = 1'000;",
    'auto b = R"(原样 "引号" \\n)";',
    'auto d = u8"\\xe4\\xb8\\xad\\n文";',
    'auto e = fmt::format("第 {} 条：{name} {{字面}}", 1, 2);',
  ].join("\n");
  const found = cppLiterals(source).map((l) => [l.line, l.pieces[0]]);
  assert.deepEqual(found, [
    [2, "第一段第二段"],
    [4, '原样 "引号" \\n'],
    [5, "中\n文"],
    [6, "第 {} 条：{name} {{字面}}"],
  ]);
  assert.equal(fmtText("第 {} 条：{name} {:>4} {{字面}}"), "第 { $p1 } 条：{ $p2 } { $p3 } {字面}");
});

test("JavaScript literals: templates give their substitutions as variables, markup gives its texts", () => {
  const source = [
    'const a = "甲\\u4e59"; // "注释"',
    "const b = `前 ${x ? `内 ${y}` : '否'} 后`;",
    "const re = /\"不是字符串\"/;",
  ].join("\n");
  const texts = jsLiterals(source).flatMap((l) => literalTexts(l.pieces));
  assert.deepEqual(texts, ["甲乙", "前 { $p1 } 后", "内 { $p1 }", "否"]);
  assert.deepEqual(
    literalTexts(['<p title="提示 &amp; 说明"><!--i18n:-->正文 ', null, ' 条</p><span data-x="y">尾</span>']).filter((t) => t.trim()),
    ["提示 & 说明", "正文 { $p1 } 条", "y", "尾"],
  );
});

test("gather lists texts once with their places, reads JSON documents, marks joined pieces and leaves the exclusions out", () => {
  const root = mkdtempSync(join(tmpdir(), "catalog-gather-"));
  try {
    mkdirSync(join(root, "web/src"), { recursive: true });
    mkdirSync(join(root, "src/profiles"), { recursive: true });
    writeFileSync(join(root, "web/index.html"), "<main><h2>界面语言</h2></main>");
    writeFileSync(join(root, "web/src/a.js"), 'setText(el, "界面语言");\nconst s = "前缀：";\n');
    writeFileSync(join(root, "src/profiles/effective.h"), 'auto g = "🤖 OpenAI 自动灾备";\nauto t = " 本次未切换网络模式。";\n');
    writeFileSync(join(root, "src/profiles/presets.cpp"), 'auto p = R"([{"id": "a", "note": "说明文字"}])";\n');
    const { texts, excluded } = gather(root);
    assert.deepEqual(
      texts.map(({ text, places, joining }) => [text, places, joining]),
      [
        ["界面语言", ["web/index.html:1", "web/src/a.js:1"], false],
        ["前缀：", ["web/src/a.js:2"], true],
        ["本次未切换网络模式。", ["src/profiles/effective.h:2"], true],
        ["说明文字", ["src/profiles/presets.cpp:1"], false],
      ],
    );
    assert.deepEqual(excluded.map((e) => e.text), ["🤖 OpenAI 自动灾备"]);
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
});

test("a text is written as one Fluent line and read back as it was", () => {
  const texts = ["第一行\n第二行", "括号 {字面} 与 { $p1 }", '引号 "在此"'];
  const source = writeCatalog("zh-Hans", runsOf(texts.map((text) => ({ id: hashId(text), text, run: 2 }))));
  assert.ok(source.includes('第一行{ "\\u000A" }第二行'));
  assert.equal(fluentValue("括号 {字面}"), '括号 { "{" }字面{ "}" }');
  assert.deepEqual(readCatalog(source).messages.map((m) => m.text), texts);
  assert.notEqual(variableTextId("{ $p1 }"), hashId("{ $p1 }"));
});

// A small set of eleven catalogs: the same messages in every language but the marked ones.
const PLAIN = "规则管理";
const TWO = "从 { $p1 } 到 { $p2 }";
const BREAK = "第一行\n第二行";
function baseMessages() {
  return [
    { id: hashId(PLAIN), text: PLAIN, run: 1 },
    { id: variableTextId(TWO), text: TWO, run: 2 },
    { id: hashId(BREAK), text: BREAK, run: 2 },
    { id: "language-heading", text: "界面语言", run: 2 },
  ];
}
const TRANSLATED = { [hashId(PLAIN)]: "Regeln", [variableTextId(TWO)]: "von { $p1 } nach { $p2 }", [hashId(BREAK)]: "Eins\nZwei", "language-heading": "Sprache" };

function fixture(change = () => {}) {
  const catalogs = {};
  for (const language of LANGUAGES) {
    let messages = baseMessages().map((m) => (language === "zh-Hans" ? m : { ...m, text: TRANSLATED[m.id] }));
    messages = change(language, messages) ?? messages;
    catalogs[language] = typeof messages === "string" ? messages : writeCatalog(language, runsOf(messages));
  }
  return catalogs;
}

const inGerman = (edit) => (language, messages) => (language === "de" ? edit(messages) : messages);
const replaceText = (id, text) => (messages) => messages.map((m) => (m.id === id ? { ...m, text } : m));

test("check passes the fixture, also with a German word order that swaps two variables", () => {
  const swapped = fixture(inGerman(replaceText(variableTextId(TWO), "nach { $p2 } von { $p1 }")));
  for (const catalogs of [fixture(), swapped]) {
    const { problems, counts } = checkCatalogs({ catalogs, gathered: [{ text: PLAIN, places: ["a.js:1"] }] });
    assert.deepEqual(problems, []);
    assert.equal(counts.messages, 4);
  }
});

test("check names the file, the id and the fault", () => {
  const two = variableTextId(TWO);
  const cases = [
    ["a catalog without one id", inGerman((m) => m.filter((x) => x.id !== two)), "de.ftl", two, /the id is missing/],
    ["an extra id", inGerman((m) => [...m, { id: "ui-00000000000000", text: "Mehr", run: 2 }]), "de.ftl", "ui-00000000000000", /not in the source catalog/],
    ["a message that drops { $p1 }", inGerman(replaceText(two, "nach { $p2 }")), "de.ftl", two, /variables are \{ p2 \}, the source has \{ p1, p2 \}/],
    ["a message that adds { $p9 }", inGerman(replaceText(two, "{ $p1 } { $p2 } { $p9 }")), "de.ftl", two, /variables are \{ p1, p2, p9 \}/],
    ["an id twice", inGerman((m) => [...m, { ...m[0], run: 2 }]), "de.ftl", hashId(PLAIN), /appears twice/],
    ["a changed order", inGerman((m) => [m[0], m[2], m[1], m[3]]), "de.ftl", hashId(BREAK), /another order/],
    ["a lost line break", inGerman(replaceText(hashId(BREAK), "Eins Zwei")), "de.ftl", hashId(BREAK), /0 line breaks, the source has 1/],
    ["an empty message", (l, m) => (l === "de" ? writeCatalog(l, runsOf(m)).replace("= Sprache", '= { "" }') : m), "de.ftl", "language-heading", /empty/],
    ["a hash id that is not its text's", (l, m) => (l === "zh-Hans" ? replaceText(hashId(PLAIN), "规则")(m) : m), "zh-Hans.ftl", hashId(PLAIN), /not the hash/],
    ["Han characters in English", (l, m) => (l === "en" ? replaceText("language-heading", "界面 language")(m) : m), "en.ftl", "language-heading", /Han characters/],
  ];
  for (const [name, change, file, id, what] of cases) {
    const { problems } = checkCatalogs({ catalogs: fixture(change) });
    assert.ok(
      problems.some((p) => p.file === file && p.id === id && what.test(p.what)),
      `${name}: ${JSON.stringify(problems)}`,
    );
  }
});

test("check refuses a message that does not format and a line that is no message", () => {
  const broken = fixture((language, messages) =>
    language === "fr" ? writeCatalog("fr", runsOf(messages)).replace("Sprache", "{ $ }") : messages,
  );
  const { problems } = checkCatalogs({ catalogs: broken });
  assert.ok(problems.some((p) => p.file === "fr.ftl" && /not one message/.test(p.what)), JSON.stringify(problems));
  assert.ok(problems.some((p) => p.file === "fr.ftl" && p.id === "language-heading" && /missing/.test(p.what)));
});

test("check finds gathered texts exactly or by a pattern, and the ids the page names", () => {
  const { problems } = checkCatalogs({
    catalogs: fixture(),
    gathered: [
      { text: "从 北京 到 上海", places: ["a.js:1"] },
      { text: "从 { $p1 } 到 { $p2 }", places: ["a.js:2"] },
      { text: "不在目录里", places: ["b.cpp:3"] },
    ],
    pageFiles: [{ path: "web/src/x.js", source: 'setMessage(el, "language-heading", "界面语言"); setMessage(el, "language-gone", "x");' }],
  });
  assert.deepEqual(
    problems.map((p) => `${p.file}: ${p.id}: ${p.what}`),
    [
      'zh-Hans.ftl: -: the text of b.cpp:3 is in no message: "不在目录里"',
      "zh-Hans.ftl: language-gone: the id named in web/src/x.js is missing",
    ],
  );
});

test("the command prints file and id and fails; import fills a catalog from translations and lists what is missing", () => {
  const root = mkdtempSync(join(tmpdir(), "catalog-cli-"));
  try {
    const locales = join(root, "locales");
    mkdirSync(join(root, "web/src"), { recursive: true });
    mkdirSync(join(root, "src"), { recursive: true });
    mkdirSync(locales);
    writeFileSync(join(root, "web/index.html"), "");
    const catalogs = fixture(inGerman((m) => m.slice(0, 2)));
    for (const [language, text] of Object.entries(catalogs)) writeFileSync(join(locales, `${language}.ftl`), text);
    const run = (...args) => {
      try {
        return { status: 0, out: execFileSync("node", [TOOL, ...args, "--root", root, "--locales", locales], { encoding: "utf8" }) };
      } catch (failure) {
        return { status: failure.status, out: failure.stdout };
      }
    };
    const failed = run("check");
    assert.equal(failed.status, 1);
    assert.match(failed.out, new RegExp(`locales/de.ftl: ${hashId(BREAK)}: the id is missing`));
    assert.match(failed.out, /4 messages/);

    const translations = join(root, "de.jsonl");
    writeFileSync(translations, `${JSON.stringify({ zh: BREAK, t: "Eins\nZwei" })}\n`);
    const missing = join(root, "missing.jsonl");
    assert.equal(run("import", "de", translations, "--missing", missing).status, 0);
    assert.deepEqual(readFileSync(missing, "utf8").trim().split("\n").map((l) => JSON.parse(l)), [{ zh: "界面语言", t: "" }]);
    assert.deepEqual(
      readCatalog(readFileSync(join(locales, "de.ftl"), "utf8")).messages.map((m) => m.text),
      ["Regeln", "von { $p1 } nach { $p2 }", "Eins\nZwei"],
    );
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
});
