// Finds the Chinese texts of the page (web/src, web/index.html) and of the native side (src/): every
// string and template literal with a Han character, outside comments. A template's substitutions
// and fmt's "{}" / "{name}" become the variables { $p1 } … in their order; markup inside a literal
// gives its text nodes and attribute values one by one.

import { readdirSync, readFileSync } from "node:fs";
import { join, relative } from "node:path";
import jsTokens from "js-tokens";

export const HAN = /\p{Script=Han}/u;

// Data kept as it is: never shown through the catalogs.
// A rule names a file (all of it, or only the listed texts in it) or a text wherever it stands.
export const EXCLUSIONS = [
  { file: "src/nodes/region_rules_document.cpp", reason: "the region document's names and aliases" },
  { file: "web/src/i18n/languages.js", reason: "the language names, shown as they are" },
  { file: "web/src/views/profile_sample.js", reason: "the sample configuration, inserted as it is" },
  { text: "🤖 OpenAI 自动灾备", reason: "the group name" },
  {
    file: "src/nodes/node_metadata.cpp",
    texts: ["(?P<n>[+-]?[0-9]+(?:\\.[0-9]+)?)\\s*[x×倍]", "倍率\\s*[:=]?\\s*(?P<n>[+-]?[0-9]+(?:\\.[0-9]+)?)"],
    reason: "the patterns that read a cost from a node name",
  },
  {
    file: "src/config/config_inspection.cpp",
    texts: ["剩余流量", "距离下次重置", "下次重置", "套餐到期", "订阅到期", "建议：感到卡顿", "建议:感到卡顿", "到期时间", "官网:", "官网："],
    reason: "the words that mark a subscription's status pseudo-node",
  },
  {
    file: "src/records/subscription_failure.cpp",
    texts: ["网页", "格式不是", "首次添加", "超时", "为空"],
    reason: "the words an error text is matched by",
  },
  {
    file: "src/records/subscription_task.cpp",
    texts: ["已取消", "规则资源", "超时", "域名解析", "握手中断", "安全连接", "连接意外中断", "服务器连接", "内容", "格式", "网页"],
    reason: "the words an error text is matched by",
  },
];

function exclusionOf(file, text) {
  return EXCLUSIONS.find((rule) => {
    if (rule.file !== undefined && rule.file !== file) return false;
    if (rule.texts) return rule.texts.includes(text);
    return rule.text === undefined || rule.text === text;
  });
}

// A literal that begins or ends like this is probably joined to another text before it is shown.
const JOINING_START = /^[\s：；，、·:;,。）)]/u;
const JOINING_END = /[\s：；，、·:;,（(=]$/u;

const variable = (n) => `{ $p${n} }`;

// ---------------------------------------------------------------- JavaScript

const SIMPLE_ESCAPES = { n: "\n", r: "\r", t: "\t", b: "\b", f: "\f", v: "\v", 0: "\0" };

// The cooked value of the inside of a JavaScript string or template piece.
export function decodeJsEscapes(body) {
  return body.replace(/\\(u\{[0-9a-fA-F]+\}|u[0-9a-fA-F]{4}|x[0-9a-fA-F]{2}|\r\n|[\s\S])/g, (_, escape) => {
    if (escape.startsWith("u{")) return String.fromCodePoint(parseInt(escape.slice(2, -1), 16));
    if (escape.length > 1 && (escape[0] === "u" || escape[0] === "x")) return String.fromCharCode(parseInt(escape.slice(1), 16));
    if (escape === "\n" || escape === "\r\n" || escape === "\u2028" || escape === "\u2029") return "";
    return SIMPLE_ESCAPES[escape] ?? escape;
  });
}

// Each string literal and each template of a module, with its line; a template's substitutions
// are marked by `null` between its pieces.
export function jsLiterals(source) {
  const found = [];
  const open = [];
  let line = 1;
  let at = 0;
  for (const token of jsTokens(source)) {
    const { type, value } = token;
    if (type === "StringLiteral") found.push({ line, at, pieces: [decodeJsEscapes(value.slice(1, -1))] });
    else if (type === "NoSubstitutionTemplate") found.push({ line, at, pieces: [decodeJsEscapes(value.slice(1, -1))] });
    else if (type === "TemplateHead") open.push({ line, at, pieces: [decodeJsEscapes(value.slice(1, -2))] });
    else if (type === "TemplateMiddle") open.at(-1)?.pieces.push(null, decodeJsEscapes(value.slice(1, -2)));
    else if (type === "TemplateTail") {
      const template = open.pop();
      if (template) {
        template.pieces.push(null, decodeJsEscapes(value.slice(1, -1)));
        found.push(template);
      }
    }
    line += (value.match(/\r\n|[\n\r\u2028\u2029]/g) ?? []).length;
    at += value.length;
  }
  // In source order: a template before the templates inside its substitutions.
  return found.sort((a, b) => a.at - b.at);
}

// ---------------------------------------------------------------- C++

const CPP_ESCAPES = { n: "\n", r: "\r", t: "\t", b: "\b", f: "\f", v: "\v", a: "\x07", 0: "\0" };

function decodeCppEscapes(body) {
  const bytes = [];
  const text = body.replace(/\\(x[0-9a-fA-F]+|[0-7]{1,3}|u[0-9a-fA-F]{4}|U[0-9a-fA-F]{8}|[\s\S])/g, (_, escape) => {
    if (escape[0] === "x" && escape.length > 1) return `\u{E000}${bytes.push(parseInt(escape.slice(1), 16)) - 1}\u{E001}`;
    if (/^[0-7]+$/.test(escape) && escape !== "0") return `\u{E000}${bytes.push(parseInt(escape, 8)) - 1}\u{E001}`;
    if (escape[0] === "u" || escape[0] === "U") return String.fromCodePoint(parseInt(escape.slice(1), 16));
    return CPP_ESCAPES[escape] ?? escape;
  });
  if (bytes.length === 0) return text;
  // Byte escapes stand for UTF-8: decode each run of them together.
  return text.replace(/(?:\u{E000}\d+\u{E001})+/gu, (run) =>
    Buffer.from([...run.matchAll(/\u{E000}(\d+)\u{E001}/gu)].map((m) => bytes[Number(m[1])])).toString("utf8"),
  );
}

// Each string literal of a C++ source with its line; adjacent literals are one.
export function cppLiterals(source) {
  const found = [];
  let line = 1;
  let i = 0;
  let pending = null; // the literal being joined with the ones that follow it
  let pendingEnd = -1;
  const newlinesIn = (text) => (text.match(/\n/g) ?? []).length;
  const flush = () => {
    if (pending) found.push(pending);
    pending = null;
  };
  while (i < source.length) {
    const c = source[i];
    if (c === "\n") {
      line += 1;
      i += 1;
      continue;
    }
    if (c === "/" && source[i + 1] === "/") {
      const end = source.indexOf("\n", i);
      i = end < 0 ? source.length : end;
      continue;
    }
    if (c === "/" && source[i + 1] === "*") {
      const end = source.indexOf("*/", i + 2);
      const stop = end < 0 ? source.length : end + 2;
      line += newlinesIn(source.slice(i, stop));
      i = stop;
      continue;
    }
    if (c === "'") {
      // A digit separator, else a character literal.
      if (/[0-9a-fA-F]/.test(source[i - 1] ?? "") && /[0-9a-fA-F]/.test(source[i + 1] ?? "")) {
        i += 1;
        continue;
      }
      let j = i + 1;
      while (j < source.length && source[j] !== "'" && source[j] !== "\n") j += source[j] === "\\" ? 2 : 1;
      i = j + 1;
      continue;
    }
    const prefix = /^(?:u8|u|U|L)?(R?)"/.exec(source.slice(i, i + 4));
    const before = source[i - 1] ?? "";
    if (prefix && !/[A-Za-z0-9_]/.test(before)) {
      const start = line;
      let text;
      let j = i + prefix[0].length;
      if (prefix[1]) {
        const open = source.indexOf("(", j);
        const delimiter = source.slice(j, open);
        const close = source.indexOf(`)${delimiter}"`, open);
        text = source.slice(open + 1, close);
        j = close + delimiter.length + 2;
      } else {
        let k = j;
        while (k < source.length && source[k] !== '"') k += source[k] === "\\" ? 2 : 1;
        text = decodeCppEscapes(source.slice(j, k));
        j = k + 1;
      }
      const between = pending ? source.slice(pendingEnd, i) : "";
      if (pending && /^\s*$/.test(between)) pending.pieces[0] += text;
      else {
        flush();
        pending = { line: start, pieces: [text] };
      }
      line += newlinesIn(source.slice(i, j));
      pendingEnd = j;
      i = j;
      continue;
    }
    if (pending && !/\s/.test(c)) flush();
    i += 1;
  }
  flush();
  return found;
}

// fmt's replacement fields become variables, "{{" and "}}" single braces.
export function fmtText(text) {
  let n = 0;
  return text.replace(/\{\{|\}\}|\{[A-Za-z0-9_]*(?::[^{}]*)?\}/g, (field) => {
    if (field === "{{") return "{";
    if (field === "}}") return "}";
    n += 1;
    return variable(n);
  });
}

// ---------------------------------------------------------------- texts

const MARKUP = /<\/?[A-Za-z][^<>]*>|<!--/;
const ENTITIES = { amp: "&", lt: "<", gt: ">", quot: '"', apos: "'", nbsp: "\u00a0", "#39": "'" };
const decodeEntities = (text) => text.replace(/&(amp|lt|gt|quot|apos|nbsp|#39);/g, (_, name) => ENTITIES[name]);

// A literal's pieces as texts: one text with its substitutions as variables, or, for markup, the
// text of each text node and each attribute value.
export function literalTexts(pieces) {
  const marker = "\u{E002}";
  const joined = pieces.map((piece) => (piece === null ? marker : piece)).join("");
  const numbered = (text) => {
    let n = 0;
    return text.replaceAll(marker, () => variable(++n));
  };
  if (!MARKUP.test(joined)) return [numbered(joined)];
  const texts = [];
  const withoutComments = joined.replace(/<!--[\s\S]*?-->/g, "");
  const tag = /<\/?[A-Za-z][^<>]*>/g;
  let last = 0;
  for (const match of withoutComments.matchAll(tag)) {
    texts.push(withoutComments.slice(last, match.index));
    for (const attribute of match[0].matchAll(/=\s*"([^"]*)"|=\s*'([^']*)'/g)) texts.push(attribute[1] ?? attribute[2]);
    last = match.index + match[0].length;
  }
  texts.push(withoutComments.slice(last));
  return texts.map((text) => numbered(decodeEntities(text)));
}

const trimmed = (text) => text.trim();

// The string values of a literal that holds a JSON document, else nothing.
function jsonStrings(text) {
  if (!/^\s*[[{]/.test(text)) return null;
  let document;
  try {
    document = JSON.parse(text);
  } catch {
    return null;
  }
  const found = [];
  const visit = (value) => {
    if (typeof value === "string") found.push(value);
    else if (value && typeof value === "object") Object.values(value).forEach(visit);
  };
  visit(document);
  return found;
}

function* walk(root, directory, accept) {
  for (const entry of readdirSync(join(root, directory), { withFileTypes: true })) {
    const path = join(directory, entry.name);
    if (entry.isDirectory()) yield* walk(root, path, accept);
    else if (accept(entry.name)) yield path;
  }
}

// The source files gathered from, relative to the repository root.
export function sourceFiles(root) {
  const web = [...walk(root, "web/src", (name) => /\.(m?js)$/.test(name)), "web/index.html"];
  const native = [...walk(root, "src", (name) => /\.(cpp|h|hpp|cc)$/.test(name))];
  return [...web.sort(), ...native.sort()];
}

function fileTexts(path, source) {
  if (path.endsWith(".html")) return [{ line: 1, texts: literalTexts([source]) }];
  if (/\.m?js$/.test(path)) return jsLiterals(source).map((l) => ({ line: l.line, texts: literalTexts(l.pieces) }));
  return cppLiterals(source).map((l) => ({ line: l.line, texts: jsonStrings(l.pieces[0]) ?? [fmtText(l.pieces[0])] }));
}

// Every Chinese text of the sources once, in the order first met: { text, places, joining }, and the
// places left out as data. A text is trimmed; `joining` marks one whose literal began or ended with
// white space or a joining mark.
export function gather(root) {
  const texts = new Map();
  const excluded = [];
  for (const path of sourceFiles(root)) {
    const file = relative(root, join(root, path));
    const source = readFileSync(join(root, path), "utf8");
    for (const { line, texts: found } of fileTexts(file, source)) {
      for (const raw of found) {
        if (!HAN.test(raw)) continue;
        const text = trimmed(raw);
        const place = `${file}:${line}`;
        const rule = exclusionOf(file, text);
        if (rule) {
          excluded.push({ text, place, reason: rule.reason });
          continue;
        }
        const joining = JOINING_START.test(raw) || JOINING_END.test(raw);
        const entry = texts.get(text);
        if (entry) {
          entry.places.push(place);
          entry.joining ||= joining;
        } else texts.set(text, { text, places: [place], joining });
      }
    }
  }
  return { texts: [...texts.values()], excluded };
}
