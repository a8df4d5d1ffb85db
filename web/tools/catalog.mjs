#!/usr/bin/env node
// The message catalogs' tool.
//   gather             adds every Chinese text of the sources that no zh-Hans message holds yet to
//                      zh-Hans.ftl (existing ids stay), and lists the exclusions and the literals
//                      that look joined to others
//   check              checks the eleven catalogs (exit status 1 on a problem) and prints the counts
//   import LANG FILE [--missing OUT]
//                      rewrites LANG.ftl in the source catalog's order: its own messages where it has
//                      them, else the translations of FILE (JSON lines {"zh": text, "t": translation});
//                      the texts found in neither are written to OUT, and their messages left out
// Options: --root DIR (the repository, default: this file's) and --locales DIR (default: web/locales).

import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { gather, sourceFiles } from "./catalog/sources.mjs";
import { checkCatalogs } from "./catalog/check.mjs";
import { LANGUAGES, SOURCE_LANGUAGE, newMessage, readCatalog, runsOf, writeCatalog } from "./catalog/catalog_file.mjs";

function options(argv) {
  const rest = [];
  const named = {};
  for (let i = 0; i < argv.length; i += 1) {
    if (argv[i].startsWith("--")) named[argv[i].slice(2)] = argv[(i += 1)];
    else rest.push(argv[i]);
  }
  const root = resolve(named.root ?? join(dirname(fileURLToPath(import.meta.url)), "../.."));
  return { rest, named, root, locales: resolve(named.locales ?? join(root, "web/locales")) };
}

const catalogPath = (locales, language) => join(locales, `${language}.ftl`);

function readCatalogs(locales) {
  const catalogs = {};
  for (const language of LANGUAGES) {
    const path = catalogPath(locales, language);
    if (existsSync(path)) catalogs[language] = readFileSync(path, "utf8");
  }
  return catalogs;
}


function runGather({ root, locales }) {
  const path = catalogPath(locales, SOURCE_LANGUAGE);
  const { messages } = readCatalog(readFileSync(path, "utf8"));
  const byId = new Map(messages.map((m) => [m.id, m]));
  // Only "ui-" messages take part in the page's lookup by text.
  const known = new Set(messages.filter((m) => m.id.startsWith("ui-")).map((m) => m.text));
  const { texts, excluded } = gather(root);
  const added = [];
  for (const { text } of texts) {
    if (known.has(text)) continue;
    const message = newMessage(text, byId);
    byId.set(message.id, message);
    known.add(text);
    added.push(message);
  }
  // New texts go to the end of the presentation run.
  const runs = runsOf(messages);
  runs[1].messages.push(...added);
  writeFileSync(path, writeCatalog(SOURCE_LANGUAGE, runs));

  const byReason = new Map();
  for (const { reason, place } of excluded) {
    const file = place.replace(/:\d+$/, "");
    const key = `${file}: ${reason}`;
    byReason.set(key, (byReason.get(key) ?? 0) + 1);
  }
  console.log("Left out as data:");
  for (const [key, count] of byReason) console.log(`  ${key} (${count})`);
  console.log("Literals that begin or end like a piece of a joined text (check that the whole text has a message):");
  for (const { text, places, joining } of texts) if (joining) console.log(`  ${places[0]}  ${JSON.stringify(text)}`);
  console.log(`${texts.length} texts gathered, ${added.length} new in ${relative(root, path)}`);
  for (const { id, text } of added) console.log(`  + ${id} ${JSON.stringify(text)}`);
  return 0;
}

function runCheck({ root, locales }) {
  const pageFiles = sourceFiles(root)
    .filter((path) => path.startsWith("web/"))
    .map((path) => ({ path, source: readFileSync(join(root, path), "utf8") }));
  const { problems, counts } = checkCatalogs({
    catalogs: readCatalogs(locales),
    gathered: gather(root).texts,
    pageFiles,
    fileOf: (language) => relative(root, catalogPath(locales, language)),
  });
  for (const { file, id, what } of problems) console.log(`${file}: ${id}: ${what}`);
  if (counts.messages !== undefined) {
    console.log(
      `${counts.messages} messages (${counts.withVariables} with variables, ${counts.named} named); ` +
        `${counts.gathered} texts gathered from the sources`,
    );
    console.log(LANGUAGES.map((language) => `${language} ${counts.perLanguage[language]}`).join(", "));
  }
  console.log(problems.length === 0 ? "The catalogs are in order." : `${problems.length} problems.`);
  return problems.length === 0 ? 0 : 1;
}

function readTranslations(file) {
  const translations = new Map();
  for (const line of readFileSync(file, "utf8").split("\n")) {
    if (line.trim() === "") continue;
    const { zh, t } = JSON.parse(line);
    if (typeof zh === "string" && typeof t === "string" && t.trim() !== "") translations.set(zh.trim(), t.trim());
  }
  return translations;
}

function runImport({ rest: [, language, file], named, locales }) {
  if (!LANGUAGES.includes(language) || language === SOURCE_LANGUAGE || !file) {
    console.error("usage: catalog.mjs import LANG FILE [--missing OUT]");
    return 2;
  }
  const source = readCatalog(readFileSync(catalogPath(locales, SOURCE_LANGUAGE), "utf8")).messages;
  const path = catalogPath(locales, language);
  const own = new Map((existsSync(path) ? readCatalog(readFileSync(path, "utf8")).messages : []).map((m) => [m.id, m]));
  const translations = readTranslations(file);
  const messages = [];
  const missing = [];
  let imported = 0;
  for (const { id, text, run } of source) {
    const kept = own.get(id)?.text;
    const translation = kept ?? translations.get(text);
    if (translation === undefined) {
      missing.push(text);
      continue;
    }
    if (kept === undefined) imported += 1;
    messages.push({ id, text: translation, run });
  }
  writeFileSync(path, writeCatalog(language, runsOf(messages)));
  if (named.missing) writeFileSync(named.missing, missing.map((zh) => `${JSON.stringify({ zh, t: "" })}\n`).join(""));
  console.log(`${language}: ${messages.length - imported} kept, ${imported} imported, ${missing.length} without a translation`);
  return 0;
}

const COMMANDS = { gather: runGather, check: runCheck, import: runImport };

const parsed = options(process.argv.slice(2));
const command = COMMANDS[parsed.rest[0]];
// The exit status is set, not forced, so that all of the output reaches a pipe.
if (!command) {
  console.error("usage: catalog.mjs gather | check | import LANG FILE [--missing OUT]  [--root DIR] [--locales DIR]");
  process.exitCode = 2;
} else process.exitCode = command(parsed);
