// The confirmation dialog, the modal-open mark and the dialogs' keyboard handling.

import { setText } from "../i18n/runtime.js";

export const DANGER_WORDS = ["删除", "清空", "恢复", "停止", "关闭", "卸载"];

const MODALS = ["#confirmation-modal", "#node-details-modal", "#add-subscription-modal", "#subscription-edit-modal"];

const isShown = (element) => Boolean(element) && !element.classList.contains("is-hidden");

export function updateModalOpenClass() {
  const open = MODALS.some((selector) => isShown(document.querySelector(selector)));
  document.documentElement.classList.toggle("is-modal-open", open);
}

let pending = null;

function closeConfirmation(result) {
  const request = pending;
  if (!request) return;
  pending = null;
  const modal = document.getElementById("confirmation-modal");
  modal?.classList.add("is-hidden");
  modal?.setAttribute("aria-hidden", "true");
  updateModalOpenClass();
  request.resolve(result);
  requestAnimationFrame(() => {
    if (!pending && request.returnFocus?.isConnected) request.returnFocus.focus({ preventScroll: true });
  });
}

export function confirmAction({ title, message, confirmLabel = "确认", returnFocus } = {}) {
  closeConfirmation(false);
  const modal = document.getElementById("confirmation-modal");
  const titleElement = document.getElementById("confirmation-title");
  const messageElement = document.getElementById("confirmation-message");
  const confirm = modal?.querySelector('[data-confirmation-action="confirm"]');
  const cancel = modal?.querySelector('[data-confirmation-action="cancel"]');
  if (!modal || !titleElement || !messageElement || !confirm || !cancel) return Promise.resolve(false);
  setText(titleElement, title);
  setText(messageElement, message);
  setText(confirm, confirmLabel);
  const danger = DANGER_WORDS.some((word) => String(title ?? "").includes(word));
  confirm.classList.toggle("button-danger", danger);
  confirm.classList.toggle("button-primary", !danger);
  return new Promise((resolve) => {
    const request = { resolve, returnFocus: returnFocus ?? document.activeElement };
    pending = request;
    modal.classList.remove("is-hidden");
    modal.setAttribute("aria-hidden", "false");
    updateModalOpenClass();
    requestAnimationFrame(() => {
      if (pending === request) cancel.focus({ preventScroll: true });
    });
  });
}

// Wires the dialog's buttons and backdrop once the shell is written.
export function installConfirmation() {
  const modal = document.getElementById("confirmation-modal");
  if (!modal) return;
  modal.addEventListener("click", (event) => {
    const action = event.target.closest?.("[data-confirmation-action]")?.dataset.confirmationAction;
    if (action === "confirm") closeConfirmation(true);
    else if (action === "cancel") closeConfirmation(false);
    else if (event.target === modal && event.detail <= 1) closeConfirmation(false);
  });
}

const FOCUSABLE = "button, input, select, textarea, summary, a[href], [tabindex]";

function rendered(element) {
  return element.getClientRects().length > 0 || element.offsetParent !== null;
}

// A closed details hides all but its own summary.
function insideClosedDetails(element) {
  for (let details = element.parentElement?.closest("details"); details; details = details.parentElement?.closest("details")) {
    const ownSummary = element.tagName === "SUMMARY" && element.parentElement === details;
    if (!details.open && !ownSummary) return true;
  }
  return false;
}

function cycleFocus(event, container, candidates) {
  if (candidates.length === 0) return;
  event.preventDefault();
  const first = candidates[0];
  const last = candidates[candidates.length - 1];
  const active = document.activeElement;
  let next;
  if (!container.contains(active)) next = event.shiftKey ? last : first;
  else if (!event.shiftKey && active === last) next = first;
  else if (event.shiftKey && active === first) next = last;
  else {
    const index = candidates.indexOf(active);
    next = index < 0 ? first : candidates[index + (event.shiftKey ? -1 : 1)];
  }
  next.focus();
}

const enabledButtons = (container) => [...container.querySelectorAll("button")].filter((b) => !b.disabled && rendered(b));

// Whether the confirmation stands above every other dialog now: the key is its own.
export const confirmationOpen = () => isShown(document.getElementById("confirmation-modal"));

export function dialogKeyHandler(closeNodeDetails) {
  return (event) => {
    const add = document.getElementById("add-subscription-modal");
    if (isShown(add) && !confirmationOpen()) {
      if (event.key !== "Tab") return;
      const candidates = [...add.querySelectorAll(FOCUSABLE)].filter(
        (element) => element.tabIndex >= 0 && !element.disabled && rendered(element) && !insideClosedDetails(element),
      );
      cycleFocus(event, add, candidates);
      return;
    }
    const confirmation = document.getElementById("confirmation-modal");
    const details = document.getElementById("node-details-modal");
    if (event.key === "Tab") {
      if (isShown(confirmation)) cycleFocus(event, confirmation, enabledButtons(confirmation));
      else if (isShown(details)) cycleFocus(event, details, enabledButtons(details));
      return;
    }
    if (event.key !== "Escape") return;
    // A dialog closed here takes the key: the dialogs beneath it stay open.
    if (isShown(confirmation)) {
      event.preventDefault();
      closeConfirmation(false);
    } else if (isShown(details)) {
      event.preventDefault();
      closeNodeDetails?.();
    }
  };
}
