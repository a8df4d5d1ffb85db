// The reverse index of the zh-Hans catalog: its messages' texts back to their ids. The exact index
// maps the text of every message without variables to its id (the first such message wins); the
// pattern list holds every message with variables and at least one literal character as an
// anchored pattern, most literal characters first, equal counts in catalog order. Only "ui-"
// messages with a value take part.
//
// The page's build makes the index from the catalog it embeds and carries it in the script as data
// (`indexData`), so the page never parses the zh-Hans catalog to find a text; a runtime given other
// catalogs builds it from them the same way.

import { FluentResource } from "@fluent/bundle";

const elementsOf = (value) => (typeof value === "string" ? [value] : (value ?? []));
const literalOf = (element) => (typeof element === "string" ? element : element.type === "str" ? element.value : "");
const isVariable = (element) => typeof element !== "string" && element.type === "var";
export const escapeRegExp = (text) => text.replace(/[.*+?^${}()|[\]\\/-]/g, "\\$&");

// The index's data, plain arrays that survive JSON: `exact` as [text, id] pairs, `patterns` as
// [id, variable names, specificity, pattern source] in list order.
export function indexData(catalogText) {
  const exact = new Map();
  const patterns = [];
  for (const message of new FluentResource(catalogText ?? "").body) {
    if (!message.id.startsWith("ui-") || message.value === null) continue;
    const elements = elementsOf(message.value);
    const variables = elements.filter(isVariable);
    if (variables.length === 0) {
      const source = elements.map(literalOf).join("");
      if (!exact.has(source)) exact.set(source, message.id);
      continue;
    }
    const specificity = elements.reduce((count, element) => count + literalOf(element).length, 0);
    if (specificity === 0) continue;
    const body = elements.map((element) => (isVariable(element) ? "([\\s\\S]*?)" : escapeRegExp(literalOf(element)))).join("");
    patterns.push([message.id, variables.map((v) => v.name), specificity, `^${body}$`]);
  }
  // A stable sort: equal specificities keep catalog order.
  patterns.sort((a, b) => b[2] - a[2]);
  return { exact: [...exact], patterns };
}

// The index the runtime looks texts up in. A pattern's regular expression is made when it is first tried.
export function reverseIndexOf(data) {
  const exact = new Map(data.exact);
  const byId = new Map();
  const patterns = data.patterns.map(([id, names, specificity, source]) => {
    let compiled = null;
    const entry = {
      id,
      names,
      specificity,
      get pattern() {
        compiled ??= new RegExp(source);
        return compiled;
      },
    };
    byId.set(id, entry);
    return entry;
  });
  return { exact, patterns, byId };
}
