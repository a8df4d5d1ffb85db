// Markup pieces the views write: Chinese texts marked for translation, translated attributes, and
// the lookups the renders share.

import { escapeHtml } from "../frame/escape.js";

// A Chinese text of the markup, marked for translation by lookup. The empty comment after it ends
// its text node, so a separator or a number written next to it is never looked up with it.
export const t = (text) => `<!--i18n:-->${escapeHtml(text)}<!---->`;
// A Chinese text of the markup under a named catalog message.
export const tId = (id, text) => `<!--i18n:${escapeHtml(id)}-->${escapeHtml(text)}<!---->`;
// An address or a path: a left-to-right run that breaks after its separators and at its spaces.
// Each part up to a separator is a box of its own that goes whole to the next line; it breaks inside
// (after a hyphen first) only when it is wider than its whole line.
const ADDRESS_PIECES = /[^\s.:/\\@]*[.:/\\@]+|[^\s.:/\\@]+|\s+/g;
export const addressHtml = (text) => {
  const pieces = String(text ?? "").match(ADDRESS_PIECES) ?? [];
  const parts = pieces.map((piece) => (/^\s/.test(piece) ? escapeHtml(piece) : `<span class="address-part">${escapeHtml(piece)}</span>`));
  return `<span class="ltr-run">${parts.join("")}</span>`;
};
export const attr = (name, text) => `${name}="${escapeHtml(text)}" data-i18n-${name}=""`;

export const byId = (id) => document.getElementById(id);

export function toggleHidden(element, hidden) {
  element?.classList.toggle("is-hidden", hidden);
}

export function setDisabled(element, disabled) {
  if (element) element.disabled = disabled;
}

// Fills a section once with the view's markup, unless it already holds it.
export function mountSection(id, html) {
  const section = byId(`${id}-view`);
  if (section && !section.dataset.mounted) {
    section.insertAdjacentHTML("beforeend", html);
    section.dataset.mounted = "true";
  }
  return section;
}
