// What the page's build does to its translation ahead of time, shared by build.mjs and the unit
// tests' module loader:
//   - the reverse index of the zh-Hans catalog is made from the catalog and carried in the script as
//     data (the module src/i18n/embedded_index.js), so the page never parses that catalog to find a text;
//   - the page's own marked texts get their message ids: a call of the markup helpers `t` or `attr`
//     with a Chinese string literal that a message holds word for word becomes the markup the helper
//     would write, with the message's id in the marker, so the page formats the message at once
//     where it would have found it in the exact index. Any other call is left as it is.

import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import jsTokens from "js-tokens";
import { escapeHtml } from "../src/frame/escape.js";
import { indexData } from "../src/i18n/reverse_index.js";
import { decodeJsEscapes } from "./catalog/sources.mjs";

const web = join(dirname(fileURLToPath(import.meta.url)), "..");
export const EMBEDDED_INDEX_MODULE = join(web, "src/i18n/embedded_index.js");
const MARKUP_MODULE = join(web, "src/views/markup.js");
const SHELL_MODULE = join(web, "src/frame/shell.js");
const SOURCE_CATALOG = join(web, "locales/zh-Hans.ftl");
const HAN = /\p{Script=Han}/u;

// The helpers whose output is known: their definitions as markup.js and shell.js write them, and the
// markup each writes for a text under a message id.
const markedText = (closed) => ([text], id) =>
  `<!--i18n:${escapeHtml(id)}-->${escapeHtml(text)}${closed ? "<!---->" : ""}`;
const markedAttribute = ([name, text], id) => `${name}="${escapeHtml(text)}" data-i18n-${name}="${escapeHtml(id)}"`;
const HELPERS = {
  [MARKUP_MODULE]: {
    t: { definition: "export const t = (text) => `<!--i18n:-->${escapeHtml(text)}<!---->`;", write: markedText(true) },
    attr: {
      definition: 'export const attr = (name, text) => `${name}="${escapeHtml(text)}" data-i18n-${name}=""`;',
      write: markedAttribute,
    },
  },
  [SHELL_MODULE]: {
    t: { definition: "const t = (text) => `<!--i18n:-->${escapeHtml(text)}`;", write: markedText(false) },
    attr: {
      definition:
        'const attr = (name, text, id = "") => `${name}="${escapeHtml(text)}" data-i18n-${name}="${escapeHtml(id)}"`;',
      write: markedAttribute,
    },
  },
};
// How many arguments the helper is called with, and which of them holds the text.
const ARGUMENTS = { t: 1, attr: 2 };
const TEXT_ARGUMENT = { t: 0, attr: 1 };

export function sourceIndex(catalogText = readFileSync(SOURCE_CATALOG, "utf8")) {
  return indexData(catalogText);
}

// The module that carries the index: its data as JSON text, read on the first lookup that needs it
// (a start in zh-Hans never does).
export function embeddedIndexSource(data) {
  return `export const EMBEDDED_INDEX = ${JSON.stringify(JSON.stringify(data))};\n`;
}

// The helpers of `source` (a module at `path`) that may be replaced by their output, by name: those it
// defines as above, or imports from markup.js while markup.js defines them so.
function knownHelpers(path, source, readModule) {
  const own = HELPERS[path];
  if (own) return Object.fromEntries(Object.entries(own).filter(([, helper]) => source.includes(helper.definition)));
  const imported = /import\s*\{([^}]*)\}\s*from\s*"\.\/markup\.js"/.exec(source);
  if (!imported || dirname(path) !== dirname(MARKUP_MODULE)) return {};
  const names = imported[1].split(",").map((name) => name.trim());
  const markup = readModule(MARKUP_MODULE);
  return Object.fromEntries(
    Object.entries(HELPERS[MARKUP_MODULE]).filter(([name, helper]) => names.includes(name) && markup.includes(helper.definition)),
  );
}

// `source` with the known helpers' calls on literal texts replaced by what they write, and the
// number of calls replaced.
export function withTextIds(path, source, exact, readModule = (file) => readFileSync(file, "utf8")) {
  const helpers = knownHelpers(path, source, readModule);
  if (Object.keys(helpers).length === 0) return { code: source, replaced: 0 };
  const tokens = [...jsTokens(source)];
  const significant = [];
  let at = 0;
  for (const token of tokens) {
    if (token.type !== "WhiteSpace" && token.type !== "LineTerminatorSequence" && !token.type.endsWith("Comment")) {
      significant.push({ ...token, at });
    }
    at += token.value.length;
  }
  const replacements = [];
  for (let i = 0; i < significant.length; i += 1) {
    const name = significant[i].value;
    if (significant[i].type !== "IdentifierName" || !Object.hasOwn(helpers, name)) continue;
    const before = significant[i - 1]?.value;
    if (before === "." || before === "?." || before === "function" || before === "const") continue;
    if (significant[i + 1]?.value !== "(") continue;
    const values = [];
    let j = i + 2;
    while (significant[j]?.type === "StringLiteral") {
      values.push(decodeJsEscapes(significant[j].value.slice(1, -1)));
      if (significant[j + 1]?.value === ",") j += 2;
      else {
        j += 1;
        break;
      }
    }
    if (significant[j]?.value !== ")" || values.length !== ARGUMENTS[name]) continue;
    const text = values[TEXT_ARGUMENT[name]];
    const id = HAN.test(text) ? exact.get(text.trim()) : undefined;
    if (!id) continue;
    const end = significant[j].at + 1;
    replacements.push({ from: significant[i].at, to: end, literal: JSON.stringify(helpers[name].write(values, id)) });
    i = j;
  }
  let code = source;
  for (const { from, to, literal } of replacements.reverse()) code = code.slice(0, from) + literal + code.slice(to);
  return { code, replaced: replacements.length };
}
