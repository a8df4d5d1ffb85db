// One language's catalog as a Fluent bundle that parses a message only when it is first asked for.
// The catalog text is cut once into its entries, where Fluent's own reader finds them (a line that
// begins with an identifier and " ="); an entry is read by the same reader, alone, when its message is
// needed, and added to the bundle with every message and term it refers to. A message reads the same
// alone as in the whole text: the reader never takes an entry past the start of the next one.

import { FluentBundle, FluentResource } from "@fluent/bundle";

const ENTRY_START = /^(-?[a-zA-Z][\w-]*) *= */gm;

// The ids a parsed entry refers to, messages and terms alike.
function referencesOf(node, found = new Set()) {
  if (Array.isArray(node)) node.forEach((item) => referencesOf(item, found));
  else if (node && typeof node === "object") {
    if (node.type === "mesg") found.add(node.name);
    if (node.type === "term") found.add(`-${node.name}`);
    Object.values(node).forEach((value) => referencesOf(value, found));
  }
  return found;
}

export class CatalogBundle {
  // The bundle of `text`, or null when two entries that both read define the same id (the whole
  // catalog added to one Fluent bundle would clash).
  static of(language, text) {
    const entries = new Map();
    const clashing = new Set();
    ENTRY_START.lastIndex = 0;
    let previous = null;
    for (let start = ENTRY_START.exec(text); start; start = ENTRY_START.exec(text)) {
      if (previous) previous.end = start.index;
      previous = { id: start[1], start: start.index, end: text.length };
      if (entries.has(previous.id)) clashing.add(previous.id);
      else entries.set(previous.id, previous);
      if (clashing.has(previous.id)) (entries.get(previous.id).more ??= []).push(previous);
    }
    const bundle = new CatalogBundle(language, text, entries);
    for (const id of clashing) {
      const readable = [entries.get(id), ...entries.get(id).more].filter((entry) => bundle.#read(entry) !== null);
      if (readable.length > 1) return null;
      entries.set(id, readable[0] ?? entries.get(id));
    }
    return bundle;
  }

  #text;
  #entries;
  #bundle;
  #added = new Set();

  constructor(language, text, entries) {
    this.#text = text;
    this.#entries = entries;
    this.#bundle = new FluentBundle(language, { useIsolating: true });
  }

  #read(entry) {
    const body = new FluentResource(this.#text.slice(entry.start, entry.end)).body;
    return body.length === 1 && body[0].id === entry.id ? body[0] : null;
  }

  #add(id) {
    if (this.#added.has(id)) return;
    this.#added.add(id);
    const entry = this.#entries.get(id);
    if (!entry) return;
    const resource = new FluentResource(this.#text.slice(entry.start, entry.end));
    if (resource.body.length !== 1 || resource.body[0].id !== id) return;
    this.#bundle.addResource(resource);
    for (const reference of referencesOf(resource.body[0])) this.#add(reference);
  }

  getMessage(id) {
    this.#add(id);
    return this.#bundle.getMessage(id);
  }

  formatPattern(pattern, args, errors) {
    return this.#bundle.formatPattern(pattern, args, errors);
  }
}
