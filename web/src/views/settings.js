// The settings view: the appearance picker, the runtime settings form with its startup modes and
// login-item status, and the panels of the update, the compatibility check and TUN beside them.

import { runAction, showErrorToast } from "../frame/errors.js";
import { nativeApi } from "../frame/native_api.js";
import { refreshHooks } from "../frame/refresh.js";
import { renderShell } from "../frame/shell.js";
import { busy, pageState, raiseControlRevision } from "../frame/state.js";
import { THEMES, themeController, themeHooks } from "../frame/theme.js";
import { showToast } from "../frame/toast.js";
import { registerView, renderView, setUpWhenNeeded } from "../frame/views.js";
import { setLiveText, setText, setTranslatedAttribute, translateText } from "../i18n/runtime.js";
import { startHooks } from "../page.js";
import { renderGlobalTraffic } from "./feedback_panel.js";
import { attr, byId, mountSection, t, tId, toggleHidden } from "./markup.js";
import { readSessionResume, resumeHooks, resumeState } from "./proxy_control.js";
import { COMPATIBILITY_PANEL, TUN_PANEL, mountCompatibilityPanel, prepareTunSwitch, renderTunPanel } from "./tun_panel.js";

// ---- startup modes ----

export const STARTUP_MODES = [
  { id: "manual", label: "不随系统启动" },
  { id: "background", label: "登录后后台恢复上次状态（推荐）" },
  { id: "window", label: "登录后打开窗口并恢复" },
  { id: "custom", label: "保留旧版自定义设置" },
];
export const INVALID_STARTUP_MODE_TEXT = "启动模式无效";

export function startupModeOf(settings) {
  if (!settings?.launchAtLogin) return "manual";
  if (!settings.restoreLastSession) return "custom";
  return settings.silentStartup ? "background" : "window";
}

export function applyStartupMode(settings, mode) {
  switch (mode) {
    case "manual":
      return { ...settings, launchAtLogin: false };
    case "background":
      return { ...settings, launchAtLogin: true, restoreLastSession: true, silentStartup: true };
    case "window":
      return { ...settings, launchAtLogin: true, restoreLastSession: true, silentStartup: false };
    case "custom":
      return { ...settings };
    default:
      throw new Error(INVALID_STARTUP_MODE_TEXT);
  }
}

// Each description is one whole sentence, so it translates as one.
const RESTORE_DESCRIPTIONS = {
  off: "恢复已关闭：打开应用时不会自动启动代理核心。",
  manualOpen:
    "未开启登录时启动：重启电脑后，手动打开应用才会恢复上次运行状态。上次已停止则保持停止；运行中则使用原模式与选用配置。临时网络故障时等待重试，点击停止可取消；TUN 服务需要处理或其他系统代理占用时暂停恢复，不会自动接入 Codex 或启动其他程序。",
  tray: "登录后在托盘后台恢复上次运行状态。上次已停止则保持停止；运行中则使用原模式与选用配置。临时网络故障时等待重试，点击停止可取消；TUN 服务需要处理或其他系统代理占用时暂停恢复，不会自动接入 Codex 或启动其他程序。",
  window:
    "登录后自动打开应用并恢复上次运行状态。上次已停止则保持停止；运行中则使用原模式与选用配置。临时网络故障时等待重试，点击停止可取消；TUN 服务需要处理或其他系统代理占用时暂停恢复，不会自动接入 Codex 或启动其他程序。",
};
const CUSTOM_PREFIX = "保留旧版自定义设置；选择其他模式并保存后才会替换。";

export function startupModeDescription(settings, mode, translate = (text) => text) {
  const applied = applyStartupMode(settings, mode);
  const prefix = mode === "custom" ? translate(CUSTOM_PREFIX) : "";
  let key = "off";
  if (applied.restoreLastSession) key = !applied.launchAtLogin ? "manualOpen" : applied.silentStartup ? "tray" : "window";
  return `${prefix}${translate(RESTORE_DESCRIPTIONS[key])}`;
}

const LOGIN_STATE_LABELS = {
  disabled: "未开启",
  requires_approval: "待系统允许",
  registered: "已登记",
  needs_repair: "需要修复",
  unknown: "待核对",
};

// The login item's line and whether it reports an issue.
export function loginItemText(status) {
  if (!status) return { text: "登录项状态尚未读取；核对状态不会修改系统设置。", issue: false };
  const issue =
    status.state === "needs_repair" ||
    status.registered == null ||
    status.registered !== status.launchRequested ||
    (status.launchRequested === true && status.systemAllows === false);
  const label = Object.hasOwn(LOGIN_STATE_LABELS, status.state) ? LOGIN_STATE_LABELS[status.state] : "";
  const message = status.message ?? "";
  const remembered = status.desiredRunning === true ? "已开启，恢复时沿用保存的模式与配置" : "已关闭，下次保持停止";
  // Two whole sentences, so the label's colon is the sentence's own and translates with it.
  const text = label ? `${label}：${message} 记忆的代理状态：${remembered}。` : `${message} 记忆的代理状态：${remembered}。`;
  return { text, issue };
}

// ---- state ----

export const settingsState = { pendingStartupMode: null, loginItemRepairing: false, themeErrorText: "" };

// ---- markup ----

const NETWORK_MODES = [
  { id: "manual", label: "本地端口" },
  { id: "system_proxy", label: "系统代理" },
  { id: "tun", label: "TUN 模式" },
];

const APPEARANCE = `<article class="panel appearance-panel" aria-labelledby="appearance-heading">
<h2 id="appearance-heading">${t("外观")}</h2>
<div id="appearance-choices" class="appearance-grid" role="radiogroup" ${attr("aria-label", "外观主题")}>
${THEMES.map((theme) => `<button type="button" class="appearance-choice" role="radio" aria-checked="false" data-theme-choice="${theme.id}" ${attr("title", theme.description)} disabled><span class="appearance-swatch swatch-${theme.id}" aria-hidden="true"></span><span>${t(theme.label)}</span><span class="appearance-check" aria-hidden="true">✓</span></button>`).join("")}
</div>
<p id="appearance-status" class="preferences-status" role="status" aria-live="polite"></p>
</article>`;

const number = (id, min, max) => `<input id="${id}" name="${id}" type="number" inputmode="numeric" min="${min}" max="${max}" step="1" required>`;
const toggle = (id, label) => `<label class="switch"><input type="checkbox" id="${id}" role="switch"><span>${t(label)}</span></label>`;
// The update preferences are saved by the update panel alone: here they are shown as stored.
const readOnlyToggle = (id, label) =>
  `<label class="switch"><input type="checkbox" id="${id}" role="switch" disabled aria-describedby="settings-update-preferences-help"><span>${t(label)}</span></label>`;

const FORM = `<article class="panel settings-panel" aria-labelledby="settings-heading">
<h2 id="settings-heading">${t("运行设置")}</h2>
<form id="settings-form">
<fieldset class="network-modes"><legend>${t("网络模式")}</legend>
${NETWORK_MODES.map((mode) => `<label><input type="radio" name="settings-network-mode" value="${mode.id}"><span>${t(mode.label)}</span></label>`).join("")}
<select id="settings-mode" hidden aria-hidden="true" tabindex="-1">${NETWORK_MODES.map((mode) => `<option value="${mode.id}">${t(mode.label)}</option>`).join("")}</select>
</fieldset>
<details><summary>${t("网络模式说明")}</summary><p id="network-mode-help" data-i18n-live></p></details>
<label for="settings-mixed-port">${tId("mixed-port", "混合端口")}</label>${number("settings-mixed-port", 1024, 65535)}
<label for="settings-controller-port">${tId("controller-port", "控制端口")}</label>${number("settings-controller-port", 1024, 65535)}
<label for="settings-startup-mode">${t("启动方式")}</label>
<select id="settings-startup-mode">${STARTUP_MODES.map((mode) => `<option value="${mode.id}">${t(mode.label)}</option>`).join("")}</select>
<p id="session-resume-help" class="muted"></p>
<p id="session-resume-status" class="muted"></p>
<p id="startup-registration-status"></p>
<div class="settings-actions">
<button type="button" id="settings-startup-check" class="button">${t("核对状态")}</button>
<button type="button" id="settings-startup-repair" class="button is-hidden">${t("修复登录启动")}</button>
</div>
${toggle("settings-global-traffic", "显示全局流量")}
${readOnlyToggle("settings-auto-check-updates", "自动检查更新")}
${readOnlyToggle("settings-auto-download-updates", "自动下载更新")}
<p id="settings-update-preferences-help" class="muted">${t("自动更新偏好在下方「软件更新」中修改并保存。")}</p>
<label for="settings-retention">${t("诊断保留天数")}</label>${number("settings-retention", 1, 90)}
<label for="settings-app-log-retention">${t("应用日志保留天数")}</label>${number("settings-app-log-retention", 1, 90)}
<p class="muted">${t("默认 3 天，可设置 1–90 天；正文上限 256 KiB / 2,000 条，满额时提前淘汰旧记录。缩短期限会清理过期记录，延长不会恢复已清理内容。不保存对话或订阅凭据。")}</p>
<button type="submit" id="settings-submit" class="button button-primary">${t("保存设置")}</button>
</form>
</article>`;

const VERSIONS = `<article class="panel versions-panel" aria-labelledby="versions-heading">
<h2 id="versions-heading">${t("版本")}</h2>
<dl class="facts">
<dt>${t("应用版本")}</dt><dd id="settings-app-version" class="ltr-run">—</dd>
<dt>${t("核心版本")}</dt><dd id="settings-core-version" class="ltr-run">—</dd>
<dt>${t("平台")}</dt><dd id="settings-platform" class="ltr-run">—</dd>
</dl>
</article>`;

// ---- rendering ----

const settingsView = () => pageState.view === "settings";

function renderStartupTexts() {
  const settings = pageState.settings;
  const status = byId("session-resume-status");
  if (status) {
    setText(status, resumeState.record?.message ?? "");
  }
  if (settings) {
    const pending = settingsState.pendingStartupMode;
    const mode = pending ?? startupModeOf(settings);
    setLiveText(byId("session-resume-help"), () => {
      const description = startupModeDescription(settings, mode, translateText);
      return pending ? translateText(`待保存：${description}`) : description;
    });
  }
  const login = loginItemText(resumeState.loginItemStatus);
  const line = byId("startup-registration-status");
  setText(line, login.text);
  line?.classList.toggle("startup-registration-issue", login.issue);
  const repair = byId("settings-startup-repair");
  if (repair) {
    toggleHidden(repair, resumeState.loginItemStatus?.repairAvailable !== true);
    repair.disabled = settingsState.loginItemRepairing || busy.settingsSaving || settingsState.pendingStartupMode !== null;
    setText(repair, settingsState.loginItemRepairing ? "正在关联…" : "修复登录启动");
  }
}

// The form's fields the user has changed since they were last written and not yet saved. A new
// record from a refresh the user did not ask for (a native event, the window shown again), a visit
// to the view (the user's own, or the one the window's showing asks for) and a language switch
// write around them, so what was typed is neither lost nor later reported saved with the old value;
// a save and the header's refresh write every field.
const editedFields = new Set();

function setChecked(id, value) {
  const input = byId(id);
  if (input && !editedFields.has(id)) input.checked = value === true;
}

function setValue(id, value) {
  const input = byId(id);
  if (input && !editedFields.has(id)) input.value = value == null ? "" : String(value);
}

// The settings record last written into the form: the runtime refreshes repaint the views every few
// seconds and need not write it again; a new record (a full refresh, a save) and a visit to the view
// write the fields the user has not edited. `rewrite` (a save) writes every field.
let writtenSettings = null;

export function renderSettings({ rewrite = false, entered = false } = {}) {
  if (!settingsView() || !byId("settings-form")) return;
  mountCompatibilityPanel();
  const settings = pageState.settings;
  if (rewrite) editedFields.clear();
  if (settings && (rewrite || entered || settings !== writtenSettings)) {
    writtenSettings = settings;
    themeController.sync(settings.theme);
    if (!editedFields.has("settings-mode")) {
      for (const radio of document.querySelectorAll('input[name="settings-network-mode"]')) {
        radio.checked = radio.value === settings.networkMode;
      }
    }
    setValue("settings-mode", settings.networkMode);
    setValue("settings-mixed-port", settings.mixedPort);
    setValue("settings-controller-port", settings.controllerPort);
    const derived = startupModeOf(settings);
    const custom = byId("settings-startup-mode")?.querySelector('option[value="custom"]');
    if (custom) {
      custom.hidden = derived !== "custom";
      custom.disabled = derived !== "custom";
    }
    setValue("settings-startup-mode", settingsState.pendingStartupMode ?? derived);
    setChecked("settings-global-traffic", settings.showGlobalTraffic);
    setChecked("settings-auto-check-updates", settings.autoCheckUpdates);
    setChecked("settings-auto-download-updates", settings.autoDownloadUpdates);
    setChecked("update-auto-check", settings.autoCheckUpdates);
    setChecked("update-auto-download", settings.autoDownloadUpdates);
    setValue("settings-retention", settings.diagnosticsRetentionDays);
    setValue("settings-app-log-retention", settings.appLogRetentionDays);
  }
  renderGlobalTraffic();
  refreshHooks.renderUpdatePanel?.();
  renderTunPanel();
  renderStartupTexts();
}

// ---- the appearance picker ----

const themeSaving = () => themeController.snapshot.saving;

export function renderPicker(snapshot) {
  const known = pageState.settings !== null;
  const busyNow = snapshot.saving || busy.settingsSaving || !known;
  for (const choice of document.querySelectorAll("[data-theme-choice]")) {
    const selected = choice.dataset.themeChoice === snapshot.selected;
    choice.setAttribute("aria-checked", String(selected));
    choice.tabIndex = selected ? 0 : -1;
    choice.disabled = !known;
    choice.setAttribute("aria-disabled", String(busyNow));
  }
  byId("appearance-choices")?.setAttribute("aria-busy", String(snapshot.saving));
  const submit = byId("settings-submit");
  if (submit) submit.disabled = snapshot.saving || busy.settingsSaving || busy.proxyActionBusy || busy.networkSwitchBusy;
  let status = snapshot.selected === "system" ? "外观跟随系统" : "外观已自动保存";
  if (snapshot.saving) status = "正在保存外观…";
  else if (settingsState.themeErrorText) status = settingsState.themeErrorText;
  setText(byId("appearance-status"), status);
}

async function chooseTheme(theme) {
  if (!pageState.settings || busy.settingsSaving || themeSaving()) return;
  settingsState.themeErrorText = "";
  try {
    await themeController.select(theme);
  } catch (error) {
    settingsState.themeErrorText = "保存失败，已恢复此前外观，请重试。";
    showErrorToast(error);
    themeController.refresh();
  }
}

const KEY_MOVES = { ArrowRight: 1, ArrowDown: 1, ArrowLeft: -1, ArrowUp: -1 };

function onPickerKey(event) {
  const choice = event.target.closest?.("[data-theme-choice]");
  if (!choice) return;
  const choices = [...document.querySelectorAll("[data-theme-choice]")];
  const index = choices.indexOf(choice);
  let target;
  if (Object.hasOwn(KEY_MOVES, event.key)) target = choices[(index + KEY_MOVES[event.key] + choices.length) % choices.length];
  else if (event.key === "Home") target = choices[0];
  else if (event.key === "End") target = choices[choices.length - 1];
  else return;
  event.preventDefault();
  if (themeSaving() || busy.settingsSaving || target.disabled) return;
  target.focus();
  chooseTheme(target.dataset.themeChoice);
}

// ---- saving ----

async function saveSettings(event) {
  event.preventDefault();
  const form = byId("settings-form");
  if (!form.checkValidity()) {
    form.reportValidity?.();
    return;
  }
  const held = pageState.settings;
  if (!held || busy.settingsSaving || busy.proxyActionBusy || busy.networkSwitchBusy || busy.routeBusy || themeSaving()) return;
  const mode = settingsState.pendingStartupMode ?? startupModeOf(held);
  const next = {
    ...applyStartupMode(held, mode),
    networkMode: byId("settings-mode").value,
    mixedPort: Number(byId("settings-mixed-port").value),
    controllerPort: Number(byId("settings-controller-port").value),
    theme: themeController.preference,
    showGlobalTraffic: byId("settings-global-traffic").checked,
    diagnosticsRetentionDays: Number(byId("settings-retention").value),
    appLogRetentionDays: Number(byId("settings-app-log-retention").value),
  };
  busy.settingsSaving = true;
  raiseControlRevision();
  resumeState.readRevision += 1;
  resumeState.loginItemStatus = null;
  const select = byId("settings-startup-mode");
  select.disabled = true;
  themeController.refresh();
  try {
    if (next.networkMode === "tun" && held.networkMode !== "tun" && !(await prepareTunSwitch())) return;
    const saved = await runAction("设置已保存", () => nativeApi.updateSettings(next));
    if (saved) {
      pageState.settings = saved;
      settingsState.pendingStartupMode = null;
      renderSettings({ rewrite: true });
      renderView("overview");
      renderGlobalTraffic();
    }
  } finally {
    busy.settingsSaving = false;
    raiseControlRevision();
    select.disabled = false;
    themeController.refresh();
    readSessionResume(true);
  }
}

async function repairLoginItem() {
  if (settingsState.loginItemRepairing || busy.settingsSaving || settingsState.pendingStartupMode !== null) return;
  if (resumeState.loginItemStatus?.repairAvailable !== true) return;
  settingsState.loginItemRepairing = true;
  resumeState.readRevision += 1;
  renderStartupTexts();
  const status = await runAction("", () => nativeApi.repairStartup());
  if (status) {
    resumeState.loginItemStatus = status;
    showToast(status.message ?? "", status.state === "registered" ? "success" : "info");
  }
  settingsState.loginItemRepairing = false;
  resumeState.readRevision += 1;
  renderStartupTexts();
  readSessionResume(true);
}

function wire() {
  const choices = byId("appearance-choices");
  choices?.addEventListener("click", (event) => {
    const choice = event.target.closest?.("[data-theme-choice]");
    if (choice && !choice.disabled) chooseTheme(choice.dataset.themeChoice);
  });
  choices?.addEventListener("keydown", onPickerKey);
  for (const radio of document.querySelectorAll('input[name="settings-network-mode"]')) {
    radio.addEventListener("change", () => {
      if (radio.checked) byId("settings-mode").value = radio.value;
    });
  }
  const form = byId("settings-form");
  form?.addEventListener("input", (event) => {
    const field = event.target;
    if (field.name === "settings-network-mode") editedFields.add("settings-mode");
    else if (field.id && field.id !== "settings-startup-mode") editedFields.add(field.id);
  });
  // The header's refresh is one the user asked for: it writes the stored values again.
  byId("global-refresh")?.addEventListener("click", () => editedFields.clear());
  byId("settings-startup-mode")?.addEventListener("change", (event) => {
    const held = pageState.settings;
    if (busy.settingsSaving || !held) return;
    const chosen = event.target.value;
    settingsState.pendingStartupMode = chosen === startupModeOf(held) ? null : chosen;
    renderStartupTexts();
  });
  byId("settings-startup-check")?.addEventListener("click", () => readSessionResume(true));
  byId("settings-startup-repair")?.addEventListener("click", repairLoginItem);
  byId("settings-form")?.addEventListener("submit", saveSettings);
  for (const choice of document.querySelectorAll("[data-theme-choice]")) {
    setTranslatedAttribute(choice, "title", THEMES.find((theme) => theme.id === choice.dataset.themeChoice)?.description ?? "");
  }
}

function setUp() {
  mountSection("settings", `${APPEARANCE}${FORM}${COMPATIBILITY_PANEL}${TUN_PANEL}${VERSIONS}`);
  wire();
  // What the picker and the versions panel show was known before they stood.
  themeController.refresh();
  renderShell();
}

registerView("settings", {
  render: () => renderSettings(),
  enter: () => {
    renderSettings({ entered: true });
    readSessionResume(false);
  },
});
themeHooks.renderPicker = renderPicker;
resumeHooks.renderStartupTexts = renderStartupTexts;
refreshHooks.renderTun = renderTunPanel;
setUpWhenNeeded("settings", setUp);
// A change of the system's light or dark choice clears a failed save's text.
startHooks.setUp.push(() =>
  window.matchMedia?.("(prefers-color-scheme: dark)").addEventListener?.("change", () => {
    settingsState.themeErrorText = "";
    themeController.refresh();
  }),
);
