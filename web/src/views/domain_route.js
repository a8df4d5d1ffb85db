// The domain-routing view: the AI tools' domain list sent to one policy group ahead of all other
// rules. A saved draft never changes traffic; turning the route on or off and applying a changed
// draft each re-read the status and ask first. The same controller drives the header button and
// tells the proxy control which ingress the route sees.

import { confirmAction } from "../frame/dialogs.js";
import { describeError } from "../frame/errors.js";
import { escapeHtml } from "../frame/escape.js";
import { nativeApi } from "../frame/native_api.js";
import { refreshHooks } from "../frame/refresh.js";
import { navigateTo, renderShell } from "../frame/shell.js";
import { busy, counters, pageState, proxyControl } from "../frame/state.js";
import { showToast } from "../frame/toast.js";
import { registerView, renderView } from "../frame/views.js";
import { setText, setTranslatedAttribute, setTranslatedLines } from "../i18n/runtime.js";
import { startHooks } from "../page.js";
import { ROUTE_LABELS, parseDomainList, routeContextKey, routeStatusView } from "./domain_route_model.js";
import { attr, byId, t } from "./markup.js";
import { readControlSnapshot, resumeState, sessionResumeViewOf } from "./proxy_control.js";

export const CHANGED_TEXT = "当前配置已变化，请刷新路由状态后重试。";
const CHANGED_AFTER_APPLY = "当前配置已变化，路由操作结果待核对，请刷新状态。";
const CHANGED_AFTER_SAVE = "当前配置已变化，草稿保存结果待核对，请刷新状态。";
const NOT_READY_AGAIN = new Set(["mismatch", "unavailable", "changed"]);

const errorText = (error) => {
  const details = error?.userMessage?.details;
  return typeof details === "string" && details !== "" ? details : describeError(error);
};

const resumeBusy = () => sessionResumeViewOf(resumeState.record).busy;

const currentKey = () =>
  routeContextKey({
    controlRevision: counters.controlRevision, activeProfile: pageState.activeProfile, runtime: pageState.runtime,
    settings: pageState.settings, systemProxy: pageState.systemProxy, tunHelper: pageState.tunHelper,
    resumeBusy: resumeBusy(),
  });

// Another control operation runs: the snapshot is busy with something other than the route's own
// apply, a page action runs, or the last session is being resumed.
const isBlocked = () => {
  const snapshotBusy = proxyControl.snapshot?.busy;
  return (
    (snapshotBusy != null && snapshotBusy !== "routing") || busy.proxyActionBusy || busy.networkSwitchBusy ||
    busy.settingsSaving || busy.outboundWriting || resumeBusy()
  );
};

const sortedTools = (tools) => [...(Array.isArray(tools) ? tools : [])].map(String).sort();
const signatureOf = ({ tools, customDomains, target }) =>
  JSON.stringify({ tools: sortedTools(tools), customDomains: customDomains ?? [], target: String(target ?? "").trim() });

const route = {
  status: null,
  action: null,
  formDirty: false,
  formRevision: null,
  epoch: 0,
  readAgain: false,
  reading: null,
  readError: "",
  verified: false,
  renderedSignature: null,
  savedSignature: null,
  legacy: null,
  focusAfter: null,
  acceptedKey: null,
  reportedIngress: undefined,
  reportedVerification: null,
};

// For tests: the controller's state.
export const domainRouteState = route;

// ---- hooks of the page ----

function onStatus(status) {
  const previous = pageState.routeIngress?.state ?? null;
  const previousVerification = route.reportedVerification;
  pageState.routeIngress = status?.ingress ?? null;
  route.reportedVerification = status?.verification ?? null;
  if (status) {
    const snapshotEnabled = proxyControl.snapshot?.route?.enabled;
    const ingressChanged = (status.ingress?.state ?? null) !== previous;
    // The header button shows the snapshot's route: one read while the verification stood elsewhere
    // (a check that met a core still applying its first configuration) must follow the card.
    const verificationChanged = (status.verification ?? null) !== previousVerification;
    if (ingressChanged || verificationChanged || (snapshotEnabled !== undefined && snapshotEnabled !== status.document?.enabled)) {
      readControlSnapshot();
    }
  }
  setTimeout(() => {
    renderShell();
    renderView("overview");
  }, 0);
}

function busyChanged(value) {
  busy.routeBusy = value;
  renderShell();
}

function openSetup() {
  if (pageState.view !== "routing") navigateTo("routing");
}

function reportError(text) {
  if (pageState.view !== "routing") showToast(text, "error");
}

// ---- form ----

const form = () => byId("domain-form");

function formSelection() {
  const element = form();
  const tools = [...element.querySelectorAll("input[data-tool]")].filter((box) => box.checked).map((box) => box.dataset.tool);
  const parsed = parseDomainList(byId("domain-domains").value);
  return { tools: tools.sort(), customDomains: parsed.domains ?? null, target: byId("domain-target").value.trim(), error: parsed.error };
}

function targetNames(status) {
  const targets = Array.isArray(status.targets) ? status.targets.map(String) : [];
  const names = [...targets];
  const draftTarget = String(status.document?.draft?.target ?? "").trim();
  if (draftTarget && !names.includes(draftTarget)) names.push(draftTarget);
  return [...new Set(names.filter(Boolean))].map((name) => ({ name, missing: !targets.includes(name) }));
}

function renderForm(force = false) {
  const status = route.status;
  if (!status) return;
  const draft = status.document?.draft ?? {};
  const signature = JSON.stringify([status.document?.revision, draft, status.presets, status.targets]);
  if (!force && signature === route.renderedSignature) return;
  route.renderedSignature = signature;
  route.formRevision = status.document?.revision ?? null;
  route.savedSignature = signatureOf(draft);
  const tools = new Set(sortedTools(draft.tools));
  const presets = Array.isArray(status.presets) ? status.presets : [];
  byId("domain-tools").innerHTML = presets
    .map((preset) => {
      const domains = Array.isArray(preset.domains) ? preset.domains : [];
      return `<div class="domain-preset"><label><input type="checkbox" data-tool="${escapeHtml(preset.id)}"${tools.has(String(preset.id)) ? " checked" : ""}> <span>${t(String(preset.name ?? ""))}</span></label>
<details><summary>${t(`${domains.length} 条域名 · 查看范围`)}</summary><p class="muted">${t(String(preset.note ?? ""))}</p><pre>${escapeHtml(domains.join("\n"))}</pre></details></div>`;
    })
    .join("");
  byId("domain-domains").value = (Array.isArray(draft.customDomains) ? draft.customDomains : []).join("\n");
  const target = String(draft.target ?? "").trim();
  byId("domain-target").innerHTML = [
    `<option value="">${t("请明确选择出口")}</option>`,
    ...targetNames(status).map(
      ({ name, missing }) =>
        `<option value="${escapeHtml(name)}"${name === target ? " selected" : ""}>${missing ? t(`${name} · 当前配置缺失`) : escapeHtml(name)}</option>`,
    ),
  ].join("");
  byId("domain-target").value = target;
}

function dirtyCheck() {
  const selection = formSelection();
  route.formDirty = Boolean(selection.error) || signatureOf(selection) !== route.savedSignature;
  render();
}

// ---- the setup issue ----

function setupIssue() {
  const status = route.status;
  if (!status) return null;
  const draft = status.document?.draft ?? {};
  if (!status.profileId) return { text: "请先在配置页选用订阅，再设置路由出口。", field: "domain-target" };
  if (route.formDirty) return { text: "编辑尚未保存。请保存草稿，再确认开启路由。", field: "domain-save" };
  if (!Array.isArray(draft.domains) || draft.domains.length === 0) {
    return { text: "请勾选 AI 工具或添加自定义域名，再保存草稿。", field: "domain-domains" };
  }
  const targets = Array.isArray(status.targets) ? status.targets : [];
  if (!targets.includes(String(draft.target ?? "").trim())) return { text: "请选择当前配置中的有效出口，并保存草稿。", field: "domain-target" };
  if (status.readiness === "wrong_mode") return { text: "当前不是规则模式，请先在配置页切换为规则模式。", field: "domain-target" };
  return null;
}

function feedback(text, tone = "info") {
  const line = byId("domain-feedback");
  if (!line) return;
  setText(line, text);
  line.hidden = !text;
  line.dataset.tone = tone === "error" ? "error" : "info";
}

function showIssue(issue) {
  openSetup();
  if (route.action) route.focusAfter = issue.field;
  else byId(issue.field)?.focus();
  feedback(issue.text, "info");
}

// ---- verification and context ----

function dropVerification(forced = false) {
  const had = route.verified || route.readError !== "";
  route.verified = false;
  route.readError = "";
  if (had || forced) onStatus(null);
}

function checkContext() {
  const key = currentKey();
  if (key === route.acceptedKey) return;
  route.acceptedKey = key;
  route.epoch += 1;
  route.readAgain = true;
  dropVerification(true);
}

function accept(status) {
  route.status = status;
  route.readError = "";
  route.verified = true;
  route.acceptedKey = currentKey();
  if (!route.formDirty) renderForm();
  onStatus(status);
}

// ---- render ----

const isOn = () => route.status?.document?.enabled === true;

// The switches' texts while an action of theirs runs.
const BUSY_LABELS = { enable: "正在开启…", disable: "正在关闭…", apply: "正在应用…" };

function paintToggle(element, { header, busyLabel, issue, line, view }) {
  if (!element) return;
  const status = route.status;
  const on = isOn();
  const snapshotRoute = header && !route.readError && route.verified && !route.formDirty ? proxyControl.snapshot?.route ?? null : null;
  let label = busyLabel;
  if (!label && header) label = snapshotRoute?.label || view.label;
  if (!label) label = on ? "关闭路由" : issue ? "设置路由" : "开启路由";
  setText(element, label);
  element.disabled = Boolean(busyLabel) || route.action !== null || isBlocked() || !status;
  element.setAttribute("aria-pressed", String(on));
  element.setAttribute("aria-busy", String(Boolean(busyLabel) || (Boolean(status) && !route.verified && !route.readError)));
  setTranslatedAttribute(element, "aria-label", on ? "关闭域名路由" : "开启域名路由");
  const active = snapshotRoute ? snapshotRoute.active === true : view.active;
  element.classList.toggle("is-active", active && !busyLabel && route.action === null);
  element.dataset.verification = route.readError || !route.verified ? "unknown" : status?.verification ?? "unknown";
  element.dataset.ingress = view.ingress;
  const tooltip = issue
    ? `${issue.text} 点击前往设置。`
    : on
      ? `${snapshotRoute?.message || line}；点击关闭路由配置。仅影响名单规则，不启停主代理。`
      : `${snapshotRoute?.message || line}；点击启用路由配置。仅影响名单规则，不启停主代理。`;
  setTranslatedAttribute(element, "title", tooltip);
}

export function render() {
  if (!byId("domain-form")) return;
  checkContext();
  const status = route.status;
  const document_ = status?.document ?? {};
  const working = route.action !== null || isBlocked();
  const changed = JSON.stringify(document_.draft ?? null) !== JSON.stringify(document_.applied ?? null);
  const reapply = NOT_READY_AGAIN.has(status?.verification);
  const on = isOn();
  byId("domain-fields").disabled = working || !status;
  const apply = byId("domain-apply");
  apply.hidden = !on;
  apply.disabled = working || !status || route.formDirty || !(changed || reapply);
  setText(apply, route.action === "apply" ? "正在应用并核对…" : reapply && !changed ? "重新应用" : "应用更改");
  setText(byId("domain-save"), route.action === "save" ? "正在保存…" : "保存草稿");
  byId("domain-refresh").disabled = working || route.reading !== null;
  for (const id of ["domain-reset", "domain-clear"]) byId(id).disabled = working || !status;

  const busyLabel = BUSY_LABELS[route.action] ?? null;
  const issue = on ? null : setupIssue();
  const view = routeStatusView({ status, readError: route.readError, verified: route.verified });
  const line = issue && !route.readError && route.verified ? `已关闭 · ${issue.text}` : view.text;
  const parts = { busyLabel, issue, line, view };
  paintToggle(byId("domain-toggle"), { ...parts, header: false });
  paintToggle(byId("global-domain-route"), { ...parts, header: true });

  const statusLine = byId("domain-status");
  setText(statusLine, line);
  statusLine.dataset.tone = issue ? "info" : view.tone;
  const applied = document_.applied;
  setText(
    byId("domain-summary"),
    on && applied ? `${(applied.domains ?? []).length} 条域名 → ${applied.target ?? ""}` : "配置后开启，仅影响名单内流量",
  );
  setText(byId("domain-warning"), status?.warning ?? "");
  let revision = "";
  if (status) {
    if (route.formDirty) revision = "编辑尚未保存 · 保存不改变流量，应用需确认。";
    else if (changed) revision = "草稿尚未应用 · 保存不改变流量，应用需确认。";
    else revision = "草稿与已应用设置一致 · 保存不改变流量，应用需确认。";
  }
  setText(byId("domain-revision"), revision);

  const legacy = route.legacy;
  byId("domain-legacy").hidden = !(legacy?.codex?.hasBackup === true || legacy?.enabled === true);
  const note = [
    legacy?.codex?.warning, legacy?.lastError,
    "只恢复 Brimvale 仍拥有的字段，保留其他程序的修改和原备份；不会新增 Codex 接入。",
  ].filter((part) => typeof part === "string" && part !== "");
  setText(byId("domain-legacy-note"), note.join(" "));
  byId("domain-restore").disabled = working || legacy?.active === true;
}

// ---- reads ----

async function readOnce(quiet) {
  route.readAgain = false;
  const epoch = route.epoch;
  const key = currentKey();
  let status;
  try {
    status = await nativeApi.domainRouteStatus();
  } catch (error) {
    if (epoch === route.epoch && key === currentKey() && route.action === null && !isBlocked()) {
      route.verified = false;
      route.readError = errorText(error);
      onStatus(null);
      if (!quiet) feedback(route.readError, "error");
    }
    return "done";
  }
  if (epoch !== route.epoch || key !== currentKey() || route.action !== null || isBlocked()) {
    route.readAgain = true;
    checkContext();
    return route.action !== null || isBlocked() ? "done" : "again";
  }
  if (!(route.status && (status?.document?.revision ?? 0) < (route.status.document?.revision ?? 0))) accept(status);
  if (quiet) return "done";
  try {
    const legacy = await nativeApi.legacyRouteStatus();
    if (epoch !== route.epoch || key !== currentKey()) return "again";
    route.legacy = legacy;
  } catch (error) {
    if (epoch === route.epoch && key === currentKey()) feedback(`路由状态已读取；旧接入信息读取失败：${errorText(error)}`, "error");
    else return "again";
    return "done";
  }
  feedback(route.formDirty ? "编辑已保留；如设置已变化，请撤销编辑后重新读取。" : "状态已刷新，未修改网络设置。");
  return "done";
}

async function readLoop(quiet) {
  for (let attempt = 0; attempt < 2; attempt += 1) {
    const outcome = await readOnce(quiet);
    if (outcome !== "again") break;
  }
}

export async function refresh(quiet = false) {
  if (!byId("domain-form")) return;
  checkContext();
  if (route.action !== null || isBlocked()) {
    route.readAgain = true;
    return;
  }
  if (route.reading) {
    route.readAgain = true;
    await route.reading;
    return;
  }
  render();
  route.reading = readLoop(quiet);
  try {
    await route.reading;
  } finally {
    route.reading = null;
  }
  render();
  if (route.readAgain && route.action === null && !isBlocked()) refresh(true);
}

// Drops what was read for a context that has moved on; the next read verifies again.
export function invalidate() {
  route.epoch += 1;
  route.readAgain = true;
  dropVerification(true);
  render();
}

// ---- actions ----

class Stale extends Error {}

async function runAction(name, body) {
  if (route.action !== null || isBlocked()) return;
  route.action = name;
  route.epoch += 1;
  dropVerification(true);
  busyChanged(true);
  render();
  try {
    await body();
  } catch (error) {
    const text = error instanceof Stale ? error.message : errorText(error);
    route.readError = text;
    route.verified = false;
    onStatus(null);
    feedback(text, "error");
    reportError(text);
  }
  route.action = null;
  route.epoch += 1;
  busyChanged(false);
  render();
  if (route.focusAfter) {
    byId(route.focusAfter)?.focus();
    route.focusAfter = null;
  }
  if (route.reading) await route.reading.catch(() => {});
  refresh(true);
}

function guard(epoch, key, text) {
  if (epoch !== route.epoch || key !== currentKey()) throw new Stale(text);
}

function restoreFocus(button) {
  const focused = document.activeElement;
  const inDialog = focused?.closest?.("#confirmation-modal");
  if (button?.isConnected && !button.disabled && (focused === document.body || focused === null || inDialog)) button.focus();
}

function routeMessage(draft) {
  const tools = (draft?.tools ?? []).length;
  const custom = (draft?.customDomains ?? []).length;
  const domains = (draft?.domains ?? []).length;
  return `工具 ${tools} 个 + 自定义 ${custom} 条，去重后 ${domains} 条 → ${draft?.target ?? ""}。名单内流量优先使用该出口，其他流量保持原规则。仅处理进入核心的新流量，不修改 Codex，不切换系统代理或 TUN，不主动清空连接。`;
}

// Turns the route to the opposite of its state, or applies the changed draft.
export function changeRoute(kind, button) {
  const status = route.status;
  if (!status || route.action !== null || isBlocked()) return undefined;
  const wanted = kind === "apply" ? true : !isOn();
  const name = kind === "apply" ? "apply" : wanted ? "enable" : "disable";
  if (name === "enable") {
    const issue = setupIssue();
    if (issue) return showIssue(issue);
  }
  if (name === "apply") {
    const document_ = status.document ?? {};
    const changed = JSON.stringify(document_.draft ?? null) !== JSON.stringify(document_.applied ?? null);
    if (!changed && !NOT_READY_AGAIN.has(status.verification)) return undefined;
  }
  return runAction(name, async () => {
    try {
      let epoch = route.epoch;
      let key = currentKey();
      const fresh = await nativeApi.domainRouteStatus();
      guard(epoch, key, CHANGED_TEXT);
      if (name !== "apply" && fresh?.document?.enabled === wanted) {
        accept(fresh);
        feedback("路由状态已更新。");
        return;
      }
      accept(fresh);
      render();
      if (name === "enable") {
        const issue = setupIssue();
        if (issue) return showIssue(issue);
      }
      const draft = fresh?.document?.draft;
      const dialog =
        name === "disable"
          ? { title: "关闭域名路由？", confirmLabel: "关闭路由", message: "移除域名路由覆盖，其他本地及订阅规则保持不变。系统代理与 TUN 状态不变。" }
          : name === "enable"
            ? { title: "开启域名路由？", confirmLabel: "开启路由", message: routeMessage(draft) }
            : { title: "应用路由更改？", confirmLabel: "确认应用", message: routeMessage(draft) };
      epoch = route.epoch;
      const confirmed = await confirmAction({ ...dialog, returnFocus: button });
      if (!confirmed) return;
      guard(epoch, key, CHANGED_TEXT);
      const answer = await nativeApi.applyDomainRoute(wanted, fresh);
      guard(epoch, key, CHANGED_AFTER_APPLY);
      accept(answer);
      if (route.formDirty && route.formRevision === fresh?.document?.revision) route.formRevision = answer?.document?.revision;
      feedback(routeStatusView({ status: answer, readError: "", verified: true }).text);
    } finally {
      queueMicrotask(() => restoreFocus(button));
    }
  });
}

async function saveDraft() {
  if (route.action !== null || isBlocked() || !route.status) return;
  const selection = formSelection();
  if (selection.error) {
    feedback(selection.error, "error");
    return;
  }
  const policy = { tools: selection.tools, customDomains: selection.customDomains, target: selection.target };
  await runAction("save", async () => {
    const epoch = route.epoch;
    const key = currentKey();
    const answer = await nativeApi.saveDomainRoute(policy, route.formRevision);
    guard(epoch, key, CHANGED_AFTER_SAVE);
    route.formDirty = false;
    route.renderedSignature = null;
    accept(answer);
    const issue = setupIssue();
    if (issue) feedback(issue.text);
    else {
      feedback(
        isOn()
          ? "草稿已保存，当前流量未改变。点击应用更改并确认后生效。"
          : "草稿已保存，当前流量未改变。点击开启路由并确认后生效。",
      );
    }
  });
}

function resetForm() {
  if (route.action !== null || isBlocked()) return;
  route.formDirty = false;
  renderForm(true);
  render();
  feedback("已恢复已保存草稿。");
}

function clearForm() {
  if (route.action !== null || isBlocked()) return;
  byId("domain-domains").value = "";
  for (const box of form().querySelectorAll("input[data-tool]")) box.checked = false;
  dirtyCheck();
  feedback("名单已清空，尚未保存。立即停止请点击关闭路由。");
}

async function restoreLegacy() {
  const legacy = route.legacy;
  if (!legacy) return;
  await runAction("restore", async () => {
    const confirmed = await confirmAction({
      title: "恢复旧接入？",
      message: "仅恢复此前 Brimvale 管理的接入字段；其他程序修改时保留备份。恢复后关闭旧模型中转。",
      returnFocus: byId("domain-restore"),
    });
    if (!confirmed) return;
    let current = legacy;
    if (current.codex?.hasBackup === true) {
      current = await nativeApi.setCodexRoute(false, current.codex.configRevision, true);
      route.legacy = current;
    }
    if (current?.enabled === true) {
      current = await nativeApi.setLocalRouteEnabled(false, current.revision, true);
      route.legacy = current;
    }
    feedback("旧接入已恢复；新域名路由未自动启用。");
  });
}

// ---- markup ----

function markup() {
  return `<section class="domain-route-panel panel">
<header class="toolbar"><div><h2>${t("AI 工具域名路由")}</h2><p class="muted">${t("名单内流量使用指定出口，其他流量保持原规则。")}</p></div>
<button type="button" id="domain-toggle" class="button button-primary" aria-pressed="false" disabled>${t("开启路由")}</button>
<button type="button" id="domain-refresh" class="button">${t("刷新状态")}</button></header>
<p id="domain-status" role="status">${t("正在读取设置…")}</p>
<p id="domain-summary" class="muted"></p>
<form id="domain-form" novalidate><fieldset id="domain-fields" disabled>
<h3>${t("常见 AI 工具")}</h3><p class="muted">${t("勾选后自动补齐域名；取消勾选保留自定义地址。")}</p>
<div id="domain-tools"></div>
<label for="domain-domains">${t("自定义地址")}</label>
<textarea id="domain-domains" rows="4" spellcheck="false" aria-describedby="domain-input-help" ${attr("placeholder", "example.com\n*.example.com")}></textarea>
<p id="domain-input-help" class="muted">${t("每行一个域名；也可写 *. 加域名匹配其子域。*.example.com 不含 example.com 本身，根域名请另起一行添加。")}</p>
<label for="domain-target">${t("路由出口策略组")}</label>
<select id="domain-target"><option value="">${t("请明确选择出口")}</option></select>
<p class="muted">${t("仅处理进入代理核心的流量，在规则模式下生效。不会切换系统代理或 TUN。")}</p>
<div class="toolbar"><button type="submit" id="domain-save" class="button button-primary">${t("保存草稿")}</button>
<button type="button" id="domain-apply" class="button" hidden disabled>${t("应用更改")}</button>
<button type="button" id="domain-reset" class="button">${t("撤销编辑")}</button>
<button type="button" id="domain-clear" class="button">${t("清空名单")}</button></div>
</fieldset></form>
<p id="domain-revision" class="muted"></p>
<p id="domain-feedback" role="status" hidden data-tone="info"></p>
<details><summary>${t("使用说明与匹配规则")}</summary><p id="domain-warning"></p>
<p class="muted">${t("可填写带路径通配的网址，如 https://example.com/*，只取其中的域名；不按路径过滤，也不解密内容。预设与自定义域名合并去重。与其他公司共用的服务默认不包含。订阅变更后若出口缺失，名单内流量将被拒绝。")}</p></details>
<section id="domain-legacy" hidden><h3>${t("旧接入恢复")}</h3><p id="domain-legacy-note" class="muted"></p>
<button type="button" id="domain-restore" class="button">${t("恢复旧接入并关闭中转")}</button></section>
</section>`;
}

function mount() {
  const section = byId("routing-view");
  if (!section || byId("domain-form")) return;
  section.insertAdjacentHTML("beforeend", markup());
  byId("domain-toggle").addEventListener("click", (event) => changeRoute("toggle", event.currentTarget));
  byId("domain-apply").addEventListener("click", (event) => changeRoute("apply", event.currentTarget));
  byId("domain-refresh").addEventListener("click", () => refresh(false));
  byId("domain-reset").addEventListener("click", resetForm);
  byId("domain-clear").addEventListener("click", clearForm);
  byId("domain-restore").addEventListener("click", restoreLegacy);
  const element = form();
  element.addEventListener("input", dirtyCheck);
  element.addEventListener("change", dirtyCheck);
  element.addEventListener("submit", (event) => {
    event.preventDefault();
    saveDraft();
  });
  const header = byId("global-domain-route");
  header?.addEventListener("click", (event) => changeRoute("toggle", event.currentTarget));
  setTranslatedLines(header, "data-state-texts", [...ROUTE_LABELS, ...Object.values(BUSY_LABELS)]);
  render();
}

registerView("routing", { render, enter: () => refresh(false) });
startHooks.setUp.push(mount);
refreshHooks.threeSecondTick.push(() => refresh(true));
refreshHooks.afterBaseRepaint.push(() => refresh(true));
refreshHooks.dropRoutePending = invalidate;
refreshHooks.onRuntimeFailure = invalidate;
refreshHooks.refreshDomainRoute = () => refresh(true);
