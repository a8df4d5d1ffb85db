// Keyed morphing of HTML text into a live element: nodes matched by key keep their identity
// (focus, selection, open state, scroll position, listeners) while their attributes and contents
// follow the new markup.

export function renderKey(node) {
  if (node.nodeType !== Node.ELEMENT_NODE) return null;
  return node.getAttribute("data-render-key") ?? (node.id || null);
}

export function morphHtml(target, html) {
  const template = document.createElement("template");
  template.innerHTML = html;
  const focused = document.activeElement;
  morphChildren(target, template.content);
  // Moving a node can blur it; the element that had the focus gets it back where it still stands.
  if (focused && focused !== document.activeElement && focused.isConnected && target.contains(focused)) {
    focused.focus({ preventScroll: true });
  }
}

// Keeps a moved node's state where the browser can move it in place.
function place(target, node, before) {
  if (node.parentNode === target && typeof target.moveBefore === "function") {
    try {
      target.moveBefore(node, before);
      return;
    } catch {
      // Falls back to a plain insertion.
    }
  }
  target.insertBefore(node, before);
}

export function morphChildren(target, source) {
  const keyed = new Map();
  for (const child of target.childNodes) {
    const key = renderKey(child);
    if (key !== null && !keyed.has(key)) keyed.set(key, child);
  }
  const used = new Set();
  let cursor = target.firstChild;
  for (const child of [...source.childNodes]) {
    const key = renderKey(child);
    let candidate = key !== null ? keyed.get(key) : cursor && renderKey(cursor) === null ? cursor : null;
    if (candidate && (used.has(candidate) || candidate.nodeType !== child.nodeType || candidate.nodeName !== child.nodeName)) {
      candidate = null;
    }
    let node;
    if (candidate) {
      morphNode(candidate, child);
      node = candidate;
    } else {
      node = document.importNode(child, true);
    }
    if (node !== cursor) place(target, node, cursor);
    used.add(node);
    cursor = node.nextSibling;
  }
  for (const child of [...target.childNodes]) if (!used.has(child)) child.remove();
}

export function morphNode(old, next) {
  if (old.nodeType === Node.TEXT_NODE || old.nodeType === Node.COMMENT_NODE) {
    if (old.data !== next.data) old.data = next.data;
    return;
  }
  if (old.nodeType !== Node.ELEMENT_NODE) return;
  for (const { name } of [...old.attributes]) if (!next.hasAttribute(name)) old.removeAttribute(name);
  for (const { name, value } of next.attributes) if (old.getAttribute(name) !== value) old.setAttribute(name, value);
  morphChildren(old, next);
}
