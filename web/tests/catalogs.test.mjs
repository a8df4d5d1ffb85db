// The message catalogs as the page's Fluent runtime reads them, and as the native side reads its
// embedded copy (the dump printed by the program named in BRIMVALE_CATALOG_DUMP).

import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import { FluentBundle, FluentResource } from "@fluent/bundle";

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
