// The language of the interface: settled at start (at once, or after the first-run choice), and
// changed later from the settings view. Both choices are saved natively; the answer applies.

import { nativeApi } from "../frame/native_api.js";
import { pageState } from "../frame/state.js";
import { DEFAULT_LOCALE, applyLocale, languageOptionsHtml, setMessage } from "./runtime.js";

let lastApplied = DEFAULT_LOCALE;

const byId = (id) => document.getElementById(id);

// Hooks of the reveal: the update notice, which may show itself once the application is revealed;
// and the first reads of what the shell shows above every view (the connection check's notice),
// put here by the views' set-up while the language read is under way. The reveal waits for them
// (they never reject), so a notice is in its place in the first view rather than pushing the view
// down a moment after it appeared.
export const revealHooks = { afterReveal: null, firstReads: [] };

function showStatus(id, fallback) {
  setMessage(byId("language-status"), id, fallback);
}

export function applyLocaleStatus(status) {
  applyLocale(status);
  lastApplied = status;
  const select = byId("settings-language");
  if (select) select.value = status.preference;
  showStatus("language-description", "选择后立即切换并自动保存。");
  if (pageState.settings) pageState.settings.locale = status.preference;
}

export function revealApplication() {
  byId("language-setup")?.setAttribute("hidden", "");
  const select = byId("settings-language");
  if (select) select.disabled = false;
  byId("app")?.removeAttribute("hidden");
  revealHooks.afterReveal?.();
}

function showFirstRunForm(status) {
  const form = byId("language-setup-form");
  const select = byId("language-setup-select");
  if (!form || !select) {
    revealApplication();
    return;
  }
  select.innerHTML = `${languageOptionsHtml()}<option value="system"></option>`;
  setMessage(select.querySelector('option[value="system"]'), "language-system", "跟随系统");
  setMessage(byId("language-setup-heading"), "language-heading", "界面语言");
  setMessage(byId("language-setup-continue"), "language-continue", "继续");
  select.value = status.language;
  byId("language-setup")?.removeAttribute("hidden");
  select.focus();
}

export async function settleLanguage() {
  let status;
  try {
    status = await nativeApi.appLocale();
    applyLocaleStatus(status);
  } catch {
    applyLocaleStatus(DEFAULT_LOCALE);
    await Promise.all(revealHooks.firstReads);
    revealApplication();
    return;
  }
  if (status.selectionPending === true) showFirstRunForm(status);
  else {
    await Promise.all(revealHooks.firstReads);
    revealApplication();
  }
}

async function submitFirstRun(event) {
  event.preventDefault();
  const button = byId("language-setup-continue");
  const select = byId("language-setup-select");
  const error = byId("language-setup-error");
  if (!button || !select || button.disabled) return;
  button.disabled = true;
  select.disabled = true;
  error?.setAttribute("hidden", "");
  try {
    applyLocaleStatus(await nativeApi.setAppLocale(select.value));
    revealApplication();
  } catch {
    if (error) {
      setMessage(error, "language-save-error", "未能保存语言，请重试。");
      error.removeAttribute("hidden");
    }
  } finally {
    button.disabled = false;
    select.disabled = false;
  }
}

async function changeSettingsLanguage(event) {
  const select = event.currentTarget;
  const hadFocus = document.activeElement === select;
  select.disabled = true;
  select.setAttribute("aria-busy", "true");
  try {
    applyLocaleStatus(await nativeApi.setAppLocale(select.value));
  } catch {
    select.value = lastApplied.preference;
    showStatus("language-save-error", "未能保存语言，请重试。");
  } finally {
    select.disabled = false;
    select.removeAttribute("aria-busy");
    if (hadFocus && (document.activeElement === document.body || document.activeElement === null)) {
      select.focus({ preventScroll: true });
    }
  }
}

export function installLanguageControls() {
  byId("language-setup-form")?.addEventListener("submit", submitFirstRun);
  byId("settings-language")?.addEventListener("change", changeSettingsLanguage);
}
