// Checks the eleven catalogs against each other, against the texts the sources hold and against
// the ids the page names. Every problem names its file and id.

import { FluentBundle, FluentResource } from "@fluent/bundle";
import { HAN } from "./sources.mjs";
import {
  HASH_ID,
  HEADER,
  IDS_NOT_FROM_TEXT,
  LANGUAGES,
  SOURCE_LANGUAGE,
  VARIABLE,
  hashId,
  readCatalog,
  variablesOf,
} from "./catalog_file.mjs";

// Languages whose texts must hold no Han character (the group name aside).
export const NON_HAN_LANGUAGES = ["en", "ko", "de", "fr", "es", "pt-BR", "ru", "ar"];
const KEPT_AS_IS = "🤖 OpenAI 自动灾备";
const BREAK = /\n/g;

const sameSet = (a, b) => a.length === b.length && a.every((x) => b.includes(x));
const escapeRegExp = (text) => text.replace(/[.*+?^${}()|[\]\\/-]/g, "\\$&");

// The page's lookup over the source catalog: the id of the message whose text is the given one, else
// of the first message with variables whose pattern it matches, most literal characters first.
export function messageFinder(messages) {
  const exact = new Map();
  const patterns = [];
  for (const { id, text } of messages) {
    if (!id.startsWith("ui-")) continue;
    // split with a capture group alternates literal parts and variable names
    const parts = text.split(VARIABLE);
    if (parts.length === 1) {
      if (!exact.has(text)) exact.set(text, id);
      continue;
    }
    const literals = parts.filter((_, i) => i % 2 === 0);
    const specificity = literals.join("").length;
    if (specificity === 0) continue;
    patterns.push({ id, specificity, pattern: new RegExp(`^${literals.map(escapeRegExp).join("[\\s\\S]*?")}$`) });
  }
  patterns.sort((a, b) => b.specificity - a.specificity);
  return (text) => exact.get(text) ?? patterns.find(({ pattern }) => pattern.test(text))?.id ?? null;
}

export function sourceLookup(messages) {
  const find = messageFinder(messages);
  return (text) => find(text) !== null;
}

// The ids the page's sources name: markers, attributes, setMessage calls and the views' ids.
export function namedIds(files) {
  const ids = [];
  const rules = [
    /data-i18n-(?:text|title|aria-label|aria-description|placeholder|alt)="([^"$]+)"/g,
    /<!--i18n:([^>$\s]+?)-->/g,
    /\bsetMessage\(\s*[^,]+,\s*"([^"]+)"/g,
    /\bformatMessage\(\s*"([^"]+)"/g,
    /\bmessageId:\s*"([^"]+)"/g,
  ];
  for (const { path, source } of files) {
    for (const rule of rules) for (const match of source.matchAll(rule)) ids.push({ id: match[1], path });
  }
  return ids;
}

function formatErrors(language, line, variables) {
  const bundle = new FluentBundle(language, { useIsolating: true });
  const added = bundle.addResource(new FluentResource(`${line}\n`));
  if (added.length > 0) return added.map(String);
  const [id] = line.split(" = ", 1);
  const message = bundle.getMessage(id);
  const errors = [];
  bundle.formatPattern(message.value, Object.fromEntries(variables.map((name) => [name, `<${name}>`])), errors);
  return errors.map(String);
}

// catalogs: { language: text }; gathered: [{ text, places }]; pageFiles: [{ path, source }].
// Returns { problems: [{ file, id, what }], counts }.
export function checkCatalogs({ catalogs, gathered = [], pageFiles = [], fileOf = (language) => `${language}.ftl` }) {
  const problems = [];
  const report = (language, id, what) => problems.push({ file: fileOf(language), id, what });
  const read = {};
  for (const language of LANGUAGES) {
    const text = catalogs[language];
    if (typeof text !== "string") {
      report(language, "-", "the catalog is missing");
      continue;
    }
    const catalog = readCatalog(text);
    read[language] = catalog;
    if (catalog.header[0] !== `# Brimvale ${language}` || catalog.header[1] !== HEADER) {
      report(language, "-", "the two header lines are not the catalog's");
    }
    for (const problem of catalog.problems) report(language, "-", problem.what);
    const seen = new Set();
    const lines = text.split("\n");
    for (const message of catalog.messages) {
      if (seen.has(message.id)) report(language, message.id, "the id appears twice");
      seen.add(message.id);
      if (message.text.trim() === "") report(language, message.id, "the message is empty");
      for (const error of formatErrors(language, lines[message.line - 1], variablesOf(message.text))) {
        report(language, message.id, `the message does not format: ${error}`);
      }
    }
  }
  const source = read[SOURCE_LANGUAGE];
  if (!source) return { problems, counts: {} };
  const sourceById = new Map(source.messages.map((m) => [m.id, m]));
  const sourceIds = [...sourceById.keys()];

  for (const message of source.messages) {
    const variables = variablesOf(message.text);
    if (HASH_ID.test(message.id) && variables.length === 0 && !IDS_NOT_FROM_TEXT.has(message.id)) {
      if (hashId(message.text) !== message.id) report(SOURCE_LANGUAGE, message.id, `the id is not the hash of its text (${hashId(message.text)})`);
    }
  }

  for (const language of LANGUAGES) {
    const catalog = read[language];
    if (!catalog || language === SOURCE_LANGUAGE) continue;
    const ids = catalog.messages.map((m) => m.id);
    const own = new Set(ids);
    for (const id of sourceIds) if (!own.has(id)) report(language, id, "the id is missing");
    for (const id of own) if (!sourceById.has(id)) report(language, id, "the id is not in the source catalog");
    const common = ids.filter((id) => sourceById.has(id));
    const expected = sourceIds.filter((id) => own.has(id));
    const at = common.findIndex((id, i) => id !== expected[i]);
    if (at >= 0) report(language, common[at], `the ids are in another order: ${expected[at]} comes here in the source catalog`);
    for (const message of catalog.messages) {
      const original = sourceById.get(message.id);
      if (!original) continue;
      const mine = variablesOf(message.text);
      const theirs = variablesOf(original.text);
      if (!sameSet(mine, theirs)) {
        report(language, message.id, `the variables are { ${mine.join(", ")} }, the source has { ${theirs.join(", ")} }`);
      }
      const breaks = (message.text.match(BREAK) ?? []).length;
      const sourceBreaks = (original.text.match(BREAK) ?? []).length;
      if (breaks !== sourceBreaks) report(language, message.id, `${breaks} line breaks, the source has ${sourceBreaks}`);
      if (message.run !== original.run) report(language, message.id, `the message stands in run ${message.run}, in the source in run ${original.run}`);
      if (NON_HAN_LANGUAGES.includes(language) && HAN.test(message.text.replaceAll(KEPT_AS_IS, ""))) {
        report(language, message.id, "the message holds Han characters");
      }
    }
  }

  const found = sourceLookup(source.messages);
  for (const { text, places } of gathered) {
    if (!found(text)) report(SOURCE_LANGUAGE, "-", `the text of ${places[0]} is in no message: ${JSON.stringify(text)}`);
  }
  for (const { id, path } of namedIds(pageFiles)) {
    if (!sourceById.has(id)) report(SOURCE_LANGUAGE, id, `the id named in ${path} is missing`);
  }

  const counts = {
    messages: source.messages.length,
    withVariables: source.messages.filter((m) => variablesOf(m.text).length > 0).length,
    named: source.messages.filter((m) => !HASH_ID.test(m.id)).length,
    gathered: gathered.length,
    perLanguage: Object.fromEntries(LANGUAGES.map((l) => [l, read[l]?.messages.length ?? 0])),
  };
  return { problems, counts };
}
