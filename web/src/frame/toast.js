import { setLiveText, setMessage, setText } from "../i18n/runtime.js";

export const TOAST_MS = 4_200;

// Earlier toasts' removals are not cancelled: a toast shown soon after another leaves with the first.
export function showToast(text, kind = "info", placement = "bottom-right") {
  const toast = document.getElementById("toast");
  if (!toast) return;
  setText(toast, text);
  present(toast, kind, placement);
}

// A toast under a named message; `args` is a function, asked again when the language changes.
export function showMessageToast(id, fallback, args, kind = "info", placement = "bottom-right") {
  const toast = document.getElementById("toast");
  if (!toast) return;
  setMessage(toast, id, fallback, args);
  present(toast, kind, placement);
}

// A toast whose text `producer` gives, asked again when the language changes.
export function showLiveToast(producer, kind = "info", placement = "bottom-right") {
  const toast = document.getElementById("toast");
  if (!toast) return;
  setLiveText(toast, producer);
  present(toast, kind, placement);
}

function present(toast, kind, placement) {
  toast.dataset.kind = kind;
  toast.dataset.placement = placement;
  toast.classList.add("is-visible");
  setTimeout(() => toast.classList.remove("is-visible"), TOAST_MS);
}
