// The catalog files: one Fluent message a line, in four runs, under two header lines. A text here is
// the message as the page shows it with its variables written "{ $name }"; line breaks and braces in
// it become string literals in the file.

import { createHash } from "node:crypto";
import { FluentResource } from "@fluent/bundle";

export const LANGUAGES = ["ar", "de", "en", "es", "fr", "ja", "ko", "pt-BR", "ru", "zh-Hans", "zh-Hant"];
export const SOURCE_LANGUAGE = "zh-Hans";
export const HEADER = "# Application messages. Preserve named parameters when editing translations.";
export const PRESENTATION_COMMENT = "# Existing application presentation messages";
export const TABLE_COMMENT = "# Compact subscription table";
export const HASH_ID = /^ui-[0-9a-f]{14}$/;
// Named by the page; its id predates its present text.
export const IDS_NOT_FROM_TEXT = new Set(["ui-fe7919c6a90508"]);

export const VARIABLE = /\{ \$([A-Za-z][A-Za-z0-9_-]*) \}/g;

const digest = (text) => createHash("sha256").update(text, "utf8").digest("hex").slice(0, 14);

// The id of a text without variables, as the native side computes it.
export const hashId = (text) => `ui-${digest(text.trim())}`;

// The id given to a new text with variables; the prefix keeps it apart from every plain text's id.
export const variableTextId = (text) => `ui-${digest(`\u0000variables\u0000${text.trim()}`)}`;

export const variablesOf = (text) => [...new Set([...text.matchAll(VARIABLE)].map((m) => m[1]))];

// The id a new text gets, refusing one an existing message of another text already has.
export function newMessage(text, byId) {
  const id = variablesOf(text).length > 0 ? variableTextId(text) : hashId(text);
  const holder = byId.get(id);
  if (holder && holder.text !== text) throw new Error(`${id} of ${JSON.stringify(text)} is already ${JSON.stringify(holder.text)}`);
  return { id, text, run: 2 };
}

// The Fluent form of a text, for the right-hand side of a message line.
export function fluentValue(text) {
  const literal = (part) =>
    part.replace(/[{}\n\r]/g, (c) => ({ "{": '{ "{" }', "}": '{ "}" }', "\n": '{ "\\u000A" }', "\r": '{ "\\u000D" }' })[c]);
  let value = "";
  let last = 0;
  for (const match of text.matchAll(VARIABLE)) {
    value += literal(text.slice(last, match.index)) + match[0];
    last = match.index + match[0].length;
  }
  value += literal(text.slice(last));
  // Fluent drops white space at the ends of a value; keep it as literals.
  return value.replace(/^[ \t]+|[ \t]+$/g, (space) => `{ "${space}" }`);
}

// A message's pattern back as a text: variables as "{ $name }", string literals as their value.
export function textOf(value) {
  const elements = typeof value === "string" ? [value] : (value ?? []);
  return elements
    .map((element) => {
      if (typeof element === "string") return element;
      if (element.type === "str") return element.value;
      if (element.type === "var") return `{ $${element.name} }`;
      return "";
    })
    .join("");
}

// The messages of a catalog text, in file order: { id, text, value, line, run }, where run counts
// the blank-line separated blocks after the header from 1. Lines that are not a message are reported.
export function readCatalog(source) {
  const messages = [];
  const problems = [];
  const lines = source.split("\n");
  let run = 0;
  let inRun = false;
  lines.forEach((line, index) => {
    if (line === "") {
      inRun = false;
      return;
    }
    // A block of lines after a blank one is a run, also one that holds only its comment.
    if (index >= 2 && !inRun) {
      run += 1;
      inRun = true;
    }
    if (line.startsWith("#")) return;
    const resource = new FluentResource(`${line}\n`);
    const [entry] = resource.body;
    if (resource.body.length !== 1 || !entry.id || entry.id.startsWith("-") || entry.value === null || entry.attributes?.length) {
      problems.push({ line: index + 1, what: `line ${index + 1} is not one message: ${line}` });
      return;
    }
    messages.push({ id: entry.id, text: textOf(entry.value), value: entry.value, line: index + 1, run });
  });
  return { messages, problems, header: lines.slice(0, 2) };
}

// A whole catalog file from its runs of { id, text }.
export function writeCatalog(language, runs) {
  const blocks = runs.map(({ comment, messages }) => {
    const lines = messages.map(({ id, text }) => `${id} = ${fluentValue(text)}`);
    return (comment ? [comment, ...lines] : lines).join("\n");
  });
  return `# Brimvale ${language}\n${HEADER}\n\n${blocks.join("\n\n")}\n`;
}

// Splits messages into the four runs by the run numbers they were read with; a message new to the
// catalog goes to the end of the presentation run.
export function runsOf(messages) {
  const runs = [
    { comment: null, messages: [] },
    { comment: PRESENTATION_COMMENT, messages: [] },
    { comment: null, messages: [] },
    { comment: TABLE_COMMENT, messages: [] },
  ];
  for (const message of messages) runs[Math.min(Math.max((message.run ?? 2) - 1, 0), 3)].messages.push(message);
  return runs;
}
