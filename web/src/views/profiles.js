// The profiles view: the profile list in its two groups, one profile's detail with its revisions
// and actions, the shared confirmed delete, and the local YAML editor.

import { confirmAction } from "../frame/dialogs.js";
import { escapeHtml } from "../frame/escape.js";
import { runAction, showErrorToast } from "../frame/errors.js";
import { formatDateTime } from "../frame/formats.js";
import { morphHtml } from "../frame/morph.js";
import { nativeApi } from "../frame/native_api.js";
import { refreshBase, refreshHooks, refreshViewButton } from "../frame/refresh.js";
import { busy, pageState, raiseControlRevision } from "../frame/state.js";
import { showToast } from "../frame/toast.js";
import { registerView, setUpWhenNeeded } from "../frame/views.js";
import { currentFormatLocale, setText, sourceText } from "../i18n/runtime.js";
import { attr, byId, mountSection, t } from "./markup.js";
import { SAMPLE_YAML } from "./profile_sample.js";
import { refreshSubscription } from "./subscription_tasks.js";

const REMOTE = "remote_subscription";
const DEFAULT_NAME = "本地配置";

const MARKUP = `<div class="profiles-layout">
<article class="panel" aria-labelledby="profiles-heading">
<div class="panel-heading"><h2 id="profiles-heading">${t("配置档案")}</h2>
<button type="button" id="profiles-refresh" class="button">${t("刷新列表")}</button></div>
<div id="profile-list" class="profile-list"></div>
</article>
<article class="panel" aria-labelledby="profile-detail-title">
<h2 id="profile-detail-title"></h2>
<div id="profile-detail"></div>
</article>
<article class="panel yaml-editor" aria-labelledby="yaml-editor-heading">
<h2 id="yaml-editor-heading">${t("本地 YAML")}</h2>
<div class="yaml-controls">
<label class="button" for="yaml-file">${t("打开 YAML")}</label>
<input id="yaml-file" type="file" accept=".yaml,.yml,text/plain" class="is-hidden">
<input id="inline-name" type="text" ${attr("value", DEFAULT_NAME)} ${attr("aria-label", "配置名称")}>
<button type="button" id="load-sample" class="button">${t("载入示例")}</button>
<button type="button" id="inspect-yaml" class="button">${t("只检查")}</button>
<span id="yaml-summary" class="muted">${t("等待配置")}</span>
<button type="button" id="create-inline" class="button button-primary">${t("创建并激活")}</button>
</div>
<textarea id="yaml-source" spellcheck="false" ${attr("placeholder", "粘贴 Clash Meta / Mihomo YAML…")} ${attr("aria-label", "YAML 配置")}></textarea>
</article>
</div>`;

export const sourceLabel = (profile) => {
  const type = profile?.source?.type;
  if (type === REMOTE) return { text: String(profile.source.host ?? ""), literal: true };
  return { text: type === "local_file" ? "本地文件" : "内联配置", literal: false };
};
const labelHtml = ({ text, literal }) => (literal ? escapeHtml(text) : t(text));

const ROUTING_LABELS = { global: "全局", direct: "直连" };
export const routingLabel = (mode) => ROUTING_LABELS[mode] ?? "规则";

let openId = null;
const profileById = (id) => pageState.profiles.find((profile) => profile?.id === id) ?? null;
const isActive = (id) => id != null && pageState.activeProfile?.profile?.id === id;

function rowHtml(profile) {
  const id = String(profile.id ?? "");
  const shown = pageState.selectedProfile?.profile?.id === profile.id;
  const classes = ["profile-row", isActive(profile.id) ? "is-active" : "", shown ? "is-selected" : ""].filter(Boolean).join(" ");
  return `<button type="button" class="${classes}" data-render-key="profile-${escapeHtml(id)}" data-profile-id="${escapeHtml(id)}">
<span class="status-mark" aria-hidden="true"></span>
<span class="profile-row-name">${escapeHtml(profile.displayName ?? "")}</span>
<span class="profile-row-source muted">${labelHtml(sourceLabel(profile))}</span>
<span class="profile-row-time muted">${escapeHtml(formatDateTime(profile.updatedAt))}</span>
</button>`;
}

function listHtml() {
  const remote = pageState.profiles.filter((profile) => profile?.source?.type === REMOTE);
  const local = pageState.profiles.filter((profile) => profile && profile.source?.type !== REMOTE);
  const group = (key, heading, rows, hint) =>
    `<h3 data-render-key="${key}-heading">${t(heading)}</h3>` +
    (rows.length ? rows.map(rowHtml).join("") : `<p class="muted" data-render-key="${key}-hint">${t(hint)}</p>`);
  return (
    group("remote", "订阅配置 · 与订阅同步", remote, "尚未添加订阅") + group("local", "本地 YAML", local, "尚无本地配置")
  );
}

const count = (...values) => (values.some((value) => typeof value === "number") ? String(values.reduce((a, b) => a + (b ?? 0), 0)) : "—");

function policyHtml(profile) {
  const policy = profile.openaiPolicy;
  if (!policy?.enabled) return t("未启用");
  const nodes = Array.isArray(policy.selectedNodes) ? policy.selectedNodes.length : 0;
  return policy.autoMaintain ? t(`${nodes} 个节点 · 自动维护开启`) : t(`${nodes} 个节点 · 自动维护关闭`);
}

function revisionHtml(profile, revision) {
  const id = String(revision?.id ?? "");
  const when = new Date(revision?.fetchedAt);
  const time = Number.isNaN(when.getTime()) ? "—" : when.toLocaleString();
  const validated = revision?.validation?.nativeCoreValidated ? "core validated" : "not validated";
  const hash = String(revision?.effectiveSha256 ?? "").slice(0, 12);
  const active = id === profile.activeRevisionId ? " is-active" : "";
  return `<button type="button" class="revision-row${active}" data-render-key="revision-${escapeHtml(id)}" data-profile-action="revision" data-profile-id="${escapeHtml(profile.id)}" data-revision-id="${escapeHtml(id)}">
<span>${escapeHtml(time)}</span> <small>${validated} · ${escapeHtml(hash)}</small></button>`;
}

function detailHtml(details) {
  const profile = details.profile;
  const summary = details.summary;
  const id = escapeHtml(profile.id);
  const action = (name, label, disabled, extra = "") =>
    `<button type="button" class="button${extra}" data-profile-action="${name}" data-profile-id="${id}"${disabled ? " disabled" : ""}>${t(label)}</button>`;
  const revisions = Array.isArray(details.revisions) ? details.revisions : [];
  const warnings = Array.isArray(summary?.warnings) ? summary.warnings : [];
  return `<dl class="facts">
<dt>${t("来源")}</dt><dd>${labelHtml(sourceLabel(profile))}</dd>
<dt>${t("路由模式")}</dt><dd>${t(routingLabel(profile.routingMode))}</dd>
<dt>${t("节点")}</dt><dd>${count(summary?.nodeCount, summary?.proxyProviderCount)}</dd>
<dt>${t("代理组")}</dt><dd>${count(summary?.proxyGroupCount)}</dd>
<dt>${t("规则")}</dt><dd>${count(summary?.ruleCount, summary?.ruleProviderCount)}</dd>
<dt>${t("OpenAI 灾备")}</dt><dd>${policyHtml(profile)}</dd>
</dl>
<div class="profile-actions">
${action("activate", "激活", false)}
${action("refresh", "更新", profile.source?.type !== REMOTE)}
${action("rollback", "回滚", !profile.lastKnownGoodRevisionId)}
${action("delete", "删除", false, " button-danger")}
</div>
<h3>${t("版本记录")}</h3>
<div class="revision-list">${revisions.length ? revisions.map((revision) => revisionHtml(profile, revision)).join("") : `<p class="muted">${t("暂无版本")}</p>`}</div>
${warnings.length ? `<div class="warning-box" role="note">${warnings.map((warning) => t(String(warning))).join("<br>")}</div>` : ""}`;
}

export function renderProfiles() {
  if (pageState.view !== "profiles") return;
  const list = byId("profile-list");
  if (!list) return;
  if (pageState.profiles.length === 0) {
    list.className = "profile-list empty-state";
    setText(list, "还没有配置档案");
  } else {
    list.className = "profile-list";
    morphHtml(list, listHtml());
  }
  const details = pageState.selectedProfile ?? pageState.activeProfile;
  const title = byId("profile-detail-title");
  const body = byId("profile-detail");
  if (!details?.profile) {
    setText(title, "选择一个配置");
    body.className = "empty-state";
    setText(body, "在左侧选择配置后查看版本和校验结果。");
    return;
  }
  title.textContent = String(details.profile.displayName ?? "");
  body.className = "profile-detail";
  morphHtml(body, detailHtml(details));
}

async function openProfile(id) {
  openId = id;
  const details = await nativeApi.profileDetails(id).catch(() => null);
  if (!details || openId !== id) return;
  pageState.selectedProfile = details;
  renderProfiles();
}

async function reopen(id) {
  const details = await nativeApi.profileDetails(id).catch(() => null);
  if (details) {
    openId = id;
    pageState.selectedProfile = details;
  }
}

// Asks first, then deletes; true only when the profile was deleted.
export async function deleteProfile(profileId, returnFocus) {
  const active = isActive(profileId);
  const name = profileById(profileId)?.displayName ?? "此配置";
  const confirmed = await confirmAction({
    title: active ? "停止并删除当前配置？" : "删除配置？",
    message: active
      ? `删除“${name}”及其本地版本记录。会停止当前代理并恢复由 Brimvale 接管的系统代理设置；不会自动选用其他订阅。本地原始 YAML 文件及 Codex 路由接入设置保持不变。`
      : `删除“${name}”及其本地版本记录。不影响当前正在使用的其他配置。本地原始 YAML 文件及 Codex 路由接入设置保持不变。`,
    confirmLabel: active ? "停止并删除" : "确认删除",
    returnFocus,
  });
  if (!confirmed) return false;
  raiseControlRevision();
  busy.outboundWriting = true;
  refreshHooks.clearNodeViews?.();
  let deleted = false;
  try {
    deleted = (await runAction("", async () => ({ done: await nativeApi.deleteProfile(profileId) }))) !== null;
  } finally {
    busy.outboundWriting = false;
    raiseControlRevision();
  }
  await refreshBase();
  return deleted;
}

const ACTIONS = {
  activate: (id) => runAction("配置已激活", () => nativeApi.activateProfile(id, null)),
  refresh: (id) => runAction("订阅已更新", () => refreshSubscription(id)),
  rollback: (id) => runAction("已回滚到上一稳定版本", () => nativeApi.rollbackProfile(id)),
  revision: (id, element) => runAction("指定版本已激活", () => nativeApi.activateProfile(id, element.dataset.revisionId)),
};

async function profileAction(element) {
  const { profileAction: name, profileId: id } = element.dataset;
  if (name === "delete") {
    if (!(await deleteProfile(id, element))) return;
    if (pageState.selectedProfile?.profile?.id === id) pageState.selectedProfile = null;
    if (openId === id) openId = null;
    renderProfiles();
    return;
  }
  const action = ACTIONS[name];
  if (!action) return;
  await action(id, element);
  await refreshBase();
  await reopen(id);
  renderProfiles();
}

const stripYamlExtension = (name) => name.replace(/\.ya?ml$/i, "");

async function openFile(input) {
  const file = input.files?.[0];
  if (!file) return;
  const text = await file.text();
  byId("yaml-source").value = text;
  byId("inline-name").value = stripYamlExtension(file.name);
  const size = new Intl.NumberFormat(currentFormatLocale()).format(file.size);
  setText(byId("yaml-summary"), `${size} 字节`);
  input.value = "";
}

async function inspectYaml() {
  const result = await runAction("", () => nativeApi.inspect(byId("yaml-source").value));
  if (!result) return;
  setText(byId("yaml-summary"), `${result.nodeCount ?? 0} 节点 · ${result.proxyGroupCount ?? 0} 组 · ${result.ruleCount ?? 0} 规则`);
  const warnings = Array.isArray(result.warnings) ? result.warnings : [];
  if (warnings.length) showToast(String(warnings[0]), "info");
  else showToast("配置结构检查通过", "success");
}

async function createInline() {
  const name = byId("inline-name").value.trim();
  const source = byId("yaml-source").value.trim();
  if (!name || !source) {
    showToast("请填写名称和 YAML 配置", "error");
    return;
  }
  // The core tests the configuration first, up to half a minute when it fetches geodata: the button
  // says so until the answer, and a failure gives the core's reason.
  const button = byId("create-inline");
  if (button.disabled) return;
  const label = sourceText(button);
  button.disabled = true;
  button.setAttribute("aria-busy", "true");
  setText(button, "正在校验配置");
  let created = null;
  try {
    created = await nativeApi.createInlineProfile(name, source);
    showToast("配置已创建、校验并激活", "success");
  } catch (error) {
    showErrorToast(error, { anyKind: true });
  } finally {
    button.disabled = false;
    button.removeAttribute("aria-busy");
    setText(button, label);
  }
  if (!created) return;
  await refreshBase();
  const id = created.profile?.id ?? created.id;
  if (id) await reopen(id);
  renderProfiles();
}

function mount() {
  const section = mountSection("profiles", MARKUP);
  if (!section || section.dataset.wired) return;
  section.dataset.wired = "true";
  byId("profiles-refresh")?.addEventListener("click", () =>
    refreshViewButton("base-button", "#profiles-refresh", () => refreshBase()),
  );
  byId("profile-list")?.addEventListener("click", (event) => {
    const row = event.target.closest?.("[data-profile-id]");
    if (row) openProfile(row.dataset.profileId);
  });
  byId("profile-detail")?.addEventListener("click", (event) => {
    const element = event.target.closest?.("[data-profile-action][data-profile-id]");
    if (element && !element.disabled) profileAction(element);
  });
  byId("yaml-file")?.addEventListener("change", (event) => openFile(event.target));
  byId("load-sample")?.addEventListener("click", () => {
    byId("yaml-source").value = SAMPLE_YAML;
    setText(byId("yaml-summary"), "已载入示例");
  });
  byId("inspect-yaml")?.addEventListener("click", inspectYaml);
  byId("create-inline")?.addEventListener("click", createInline);
}

refreshHooks.openProfileId = () => (pageState.selectedProfile ? openId : null);
registerView("profiles", { render: renderProfiles });
setUpWhenNeeded("profiles", mount);
