// The page's side of self-update: the update panel of the settings view, the floating notice, the
// sidebar's update dot, and the check, download, cancel and install flows with the preferences.
// `installUpdateFlow` runs among the views' start hooks, after the shell is written.

import { confirmAction } from "../frame/dialogs.js";
import { describeError, runAction, showErrorToast } from "../frame/errors.js";
import { formatDateTime } from "../frame/formats.js";
import { lifecycleGate } from "../frame/gate.js";
import { nativeApi } from "../frame/native_api.js";
import { refreshBase, refreshHooks } from "../frame/refresh.js";
import { navigateTo } from "../frame/shell.js";
import { pageState } from "../frame/state.js";
import { showToast } from "../frame/toast.js";
import { renderView, setUpWhenNeeded } from "../frame/views.js";
import { setLiveText, setMessage, setText, setTranslatedAttribute, translateText } from "../i18n/runtime.js";
import { revealHooks } from "../i18n/locale_setup.js";
import { startHooks } from "../page.js";
import { attr, byId, t, tId, toggleHidden } from "./markup.js";

const SOURCE_LABELS = {
  github: "GitHub 直连",
  github_accelerator: "GitHub 加速代理",
  github_proxy: "GitHub（Brimvale 代理）",
  hk: "下载中心",
};
export const updateSourceLabel = (source) => (Object.hasOwn(SOURCE_LABELS, source) ? SOURCE_LABELS[source] : "—");

const STAGE_LABELS = {
  preflight: "安装预检",
  stopping: "停止旧进程",
  services: "准备服务",
  replacing: "替换应用",
  restarting: "等待重启",
  verify: "验证完整性",
  verified: "验证完成",
  download: "下载文件",
  retrying: "等待重试",
  recovering: "重新确认同版本更新包",
};
const stageLabel = (stage) => (Object.hasOwn(STAGE_LABELS, stage) ? STAGE_LABELS[stage] : "准备中");
const BUSY_PHASES = new Set(["checking", "downloading", "installing"]);

function failureAdvice(status, reinstall) {
  if (reinstall) return "已验证的安装包仍保留；处理上述问题后可重新安装，无需重复下载。";
  if (status.stage === "preflight") return "请按具体原因处理，当前应用保持运行。";
  if (["stopping", "services", "replacing", "restarting"].includes(status.stage)) {
    return "请核对代理与回退状态；恢复资料保留，重新打开应用后再继续。";
  }
  return "请稍后重试检查或下载。";
}

export function updateView(status) {
  const info = status?.info ?? null;
  const phase = status?.phase ?? "idle";
  const busy = BUSY_PHASES.has(phase);
  const source = updateSourceLabel(info?.source ?? status?.source);
  const reinstall = phase === "failed" && status.stage === "preflight" && status.retryInstall === true && info?.available === true;
  let row;
  switch (phase) {
    case "checking":
      row = ["检查中", "正在检查更新", "正在按更新路径检查正式版…"];
      break;
    case "current":
      row = ["版本一致", "已是最新版本", "当前版本与已核对的稳定版一致。"];
      break;
    case "ahead":
      row = ["本地领先", "本地版本高于发行版", "当前构建较新，保留当前版本。"];
      break;
    case "available":
      row = ["有新版本", `发现新版本 ${info?.latestVersion ?? ""}`, `将从 ${source} 下载并验证更新签名，安装前由你确认。`];
      break;
    case "downloading":
      row = [
        "下载中",
        status.message || `正在从 ${source} 下载并验证更新`,
        `${status.networkPath || "正在确定网络路径"}。代理保持运行；验证通过后才会显示安装按钮。`,
      ];
      break;
    case "ready":
      row = ["已验证", "更新已就绪，等待你确认", "更新签名和 SHA-256 校验通过。安装会暂时停止代理并重新打开 Brimvale，请先结束重要连接。"];
      break;
    case "installing":
      row = [
        "安装中",
        `正在安装更新 · ${stageLabel(status.stage)}`,
        status.stage === "preflight" ? "正在核对安装条件，尚未停止代理。" : "确认后安全停止旧进程，再替换应用。TUN 等可选服务恢复单独处理。",
      ];
      break;
    case "cancelled":
      row = ["已取消", "下载已取消", "未执行安装，代理未改变；可以重新下载。"];
      break;
    case "failed":
      row = [
        "操作失败",
        status.stage === "preflight" ? "安装前检查未通过，代理未停止" : "更新暂未完成",
        [status.error || "更新来源暂不可用，请稍后重试。", failureAdvice(status, reinstall)],
      ];
      break;
    default:
      row = ["待检查", "尚未检查", "按顺序检查已配置的更新来源。"];
  }
  const total = status?.totalBytes ?? 0;
  const progress = total > 0 ? Math.min(100, Math.max(0, ((status?.downloadedBytes ?? 0) / total) * 100)) : 0;
  return {
    phase,
    busy,
    source,
    reinstall,
    badge: row[0],
    label: row[1],
    detail: [row[2]].flat().join(" "),
    // The native failure and the advice are sentences of their own, translated each.
    detailSentences: [row[2]].flat(),
    canOpen: !busy && info !== null,
    canDownload: !busy && info?.available === true && phase !== "ready" && !reinstall,
    canInstall: (phase === "ready" && info?.available === true) || reinstall,
    installLabel: reinstall ? "重新安装" : "安装并更新",
    progress,
  };
}

// ---- state ----

export const updateState = {
  status: { phase: "idle", info: null, downloadedBytes: 0, totalBytes: 0, error: null },
  actionBusy: false,
  checking: false,
  actionGeneration: 0,
  statusGeneration: 0,
  refreshNumber: 0,
  autoDownloadTaskId: null,
  shownNoticeVersion: null,
  dismissed: new Set(),
};

export function applyUpdateStatus(status) {
  updateState.statusGeneration += 1;
  updateState.status = status;
  pageState.appUpdate = status;
  renderUpdatePanel();
}

const shownAs = (changes) => applyUpdateStatus({ ...updateState.status, ...changes });

// ---- markup ----

export const UPDATE_PANEL = `<article id="app-update-panel" class="panel update-panel" aria-labelledby="update-heading">
<h2 id="update-heading">${t("软件更新")}</h2>
<span id="app-update-state" class="pill is-hidden"></span>
<div id="app-update-feedback" class="is-hidden"><strong id="app-update-title"></strong><p id="app-update-message"></p></div>
<p id="app-update-network-path" class="muted"></p>
<dl class="facts">
<dt>${t("当前版本")}</dt><dd id="app-update-current" class="ltr-run"></dd>
<dt>${t("最新版本")}</dt><dd id="app-update-latest" class="ltr-run"></dd>
<dt>${t("发布时间")}</dt><dd id="app-update-date"></dd>
<dt>${t("更新来源")}</dt><dd id="app-update-source"></dd>
</dl>
<p id="app-update-path-help" class="muted">${tId("update-path-help", "按顺序检查并下载正式更新。安装前会核对版本、签名和 SHA-256，并由你确认。")}</p>
<ul id="app-update-channels" class="is-hidden" aria-label="更新路径检查结果" data-i18n-aria-label="update-check-results" aria-describedby="app-update-path-help"></ul>
<ul id="app-update-attempts" class="is-hidden" aria-describedby="app-update-path-help"></ul>
<div id="app-update-progress" class="is-hidden"><progress id="app-update-progress-bar" max="100" value="0"></progress><span id="app-update-progress-text"></span></div>
<details id="app-update-notes" class="is-hidden"><summary>${t("查看发布说明")}</summary><pre id="app-update-notes-text"></pre></details>
<details id="app-update-history" class="is-hidden"><summary>${t("历史安装记录（与本次下载分开）")}</summary><p id="app-update-last-install"></p></details>
<div class="update-actions">
<button type="button" id="app-update-check" class="button">${t("检查更新")}</button>
<button type="button" id="app-update-open" class="button is-hidden">${t("打开发布页")}</button>
<button type="button" id="app-update-download" class="button is-hidden">${t("下载更新")}</button>
<button type="button" id="app-update-install" class="button button-primary is-hidden"></button>
<button type="button" id="app-update-cancel" class="button is-hidden">${t("取消下载")}</button>
</div>
<p id="app-update-restart-hint" class="muted">${tId("update-restart-hint", "安装和重启会短暂中断代理连接。")}</p>
<p class="muted">${t("更新签名校验 · SHA-256 校验 · 禁止降级")}</p>
<form id="update-preferences-form">
<label class="switch" ${attr("title", "启动时在后台检查，运行期间每 6 小时复查一次。")}><input type="checkbox" id="update-auto-check" role="switch"><span>${t("自动检查更新")}</span></label>
<label class="switch" ${attr("title", "默认关闭；开启后会占用下载带宽，仍需确认安装。")}><input type="checkbox" id="update-auto-download" role="switch"><span>${t("自动下载更新")}</span></label>
<details><summary>${t("安装前会再次确认")}</summary></details>
<button type="submit" class="button">${t("保存更新偏好")}</button>
</form>
</article>`;

export const UPDATE_NOTICE = `<p>${t("发现新版本")} <strong id="app-update-notice-version"></strong></p>
<button type="button" id="app-update-notice-open" class="button button-primary">${tId("update-card-open", "查看更新")}</button>
<button type="button" id="app-update-notice-dismiss" class="button button-quiet" aria-label="关闭更新提醒" data-i18n-aria-label="update-card-dismiss">×</button>`;

// ---- rendering ----

const MIB = 1048576;

// Each item shows its texts side by side; each is translated on its own, again on a language switch.
// A text is Chinese, or a named message as { id, fallback, args }.
function listItems(list, items) {
  if (!list) return;
  list.replaceChildren(
    ...items.map(({ texts, warning }) => {
      const item = document.createElement("li");
      texts.forEach((text, index) => {
        const part = document.createElement("span");
        if (typeof text === "string") setText(part, text);
        else setMessage(part, text.id, text.fallback, text.args);
        if (index > 0) item.append(" · ");
        item.append(part);
      });
      item.classList.toggle("is-warning", warning === true);
      return item;
    }),
  );
  toggleHidden(list, items.length === 0);
}

// One attempt's line, each form one whole text (the source's label, a text of its own, is translated
// inside it); the result is the native side's own.
function attemptText({ source, number, result, elapsedMs }) {
  const label = updateSourceLabel(source);
  const outcome = result ?? "";
  const seconds = elapsedMs != null ? (elapsedMs / 1000).toFixed(1) : null;
  if (number != null && seconds !== null) return `${label} · 第 ${number} 次：${outcome} · ${seconds} 秒`;
  if (number != null) return `${label} · 第 ${number} 次：${outcome}`;
  if (seconds !== null) return `${label}：${outcome} · ${seconds} 秒`;
  return { id: "update-attempt", fallback: `${label}：${outcome}`, args: { source: label, result: outcome } };
}

export function renderUpdatePanel() {
  const status = updateState.status;
  const info = status.info ?? null;
  const view = updateView(status);
  const available = info?.available === true;
  toggleHidden(byId("sidebar-update-dot"), !available);
  const sidebarLabel = byId("sidebar-update-label");
  if (available) setMessage(sidebarLabel, "update-card-title", `Brimvale ${info.latestVersion} 可用`, { version: info.latestVersion });
  else setText(sidebarLabel, "软件更新");
  renderUpdateNotice();
  if (!byId("app-update-panel")) return;

  const path = status.networkPath;
  setText(byId("app-update-network-path"), path && path !== "待确定" ? `网络路径：${path}` : "");
  const lastInstall = status.lastInstall ?? "";
  setText(byId("app-update-last-install"), lastInstall);
  toggleHidden(byId("app-update-history"), !lastInstall);
  listItems(
    byId("app-update-attempts"),
    (status.attempts ?? []).map((attempt) => ({ texts: [attemptText(attempt)] })),
  );
  const install = byId("app-update-install");
  setText(install, view.installLabel);
  const pill = byId("app-update-state");
  setText(pill, view.badge);
  toggleHidden(pill, view.phase === "idle");
  pill.classList.toggle("is-running", view.phase === "current" || view.phase === "ready");
  pill.classList.toggle("is-warning", view.phase === "available");
  pill.classList.toggle("is-error", view.phase === "failed");
  toggleHidden(byId("app-update-feedback"), view.phase === "idle");
  setText(byId("app-update-title"), view.label);
  const message = byId("app-update-message");
  setLiveText(message, () => view.detailSentences.map((sentence) => translateText(sentence)).join(" "));
  setText(byId("app-update-current"), pageState.appInfo?.version ?? info?.currentVersion ?? "—");
  setText(byId("app-update-latest"), info?.latestVersion ?? "尚未检查");
  byId("app-update-date").textContent = info?.publishedAt ? formatDateTime(info.publishedAt) : "—";
  setText(byId("app-update-source"), view.source);
  listItems(
    byId("app-update-channels"),
    (status.channels ?? []).map((channel) => ({
      texts: [updateSourceLabel(channel.source), channel.error || channel.version || "尚未检查"],
      warning: Boolean(channel.error),
    })),
  );

  const busy = view.busy || updateState.actionBusy || updateState.checking;
  const panel = byId("app-update-panel");
  if (busy) panel.setAttribute("aria-busy", "true");
  else panel.removeAttribute("aria-busy");
  for (const control of byId("update-preferences-form").querySelectorAll("input, button")) control.disabled = busy;
  const check = byId("app-update-check");
  check.disabled = busy;
  setText(check, updateState.checking ? "正在检查…" : "检查更新");
  const open = byId("app-update-open");
  toggleHidden(open, !view.canOpen);
  open.disabled = !view.canOpen || busy;
  if (info?.releaseUrl) open.title = info.releaseUrl;
  const download = byId("app-update-download");
  toggleHidden(download, !view.canDownload);
  download.disabled = busy;
  toggleHidden(install, !view.canInstall);
  install.disabled = busy;
  toggleHidden(byId("app-update-cancel"), view.phase !== "downloading");

  const progressShown = view.phase === "downloading" || view.phase === "ready";
  toggleHidden(byId("app-update-progress"), !progressShown);
  byId("app-update-progress-bar").value = view.progress;
  const mib = (bytes) => ((bytes ?? 0) / MIB).toFixed(1);
  byId("app-update-progress-text").textContent =
    `${mib(status.downloadedBytes)} / ${mib(status.totalBytes)} MiB · ${Math.floor(view.progress)}%`;
  const notes = byId("app-update-notes");
  const hasNotes = available && Boolean(info?.notes);
  toggleHidden(notes, !hasNotes);
  if (!hasNotes) notes.open = false;
  // Release notes come from outside: text only.
  byId("app-update-notes-text").textContent = hasNotes ? String(info.notes) : "";
}


const appRootHidden = () => byId("app")?.hidden === true;

export function renderUpdateNotice() {
  const status = updateState.status;
  const info = status.info;
  const candidate = status.noticeVersion;
  const version =
    candidate && info?.available === true && info.latestVersion === candidate && !updateState.dismissed.has(candidate)
      ? candidate
      : null;
  if (version === updateState.shownNoticeVersion) return;
  if (version && (document.visibilityState === "hidden" || appRootHidden())) return;
  updateState.shownNoticeVersion = version;
  const notice = byId("app-update-notice");
  const announcement = byId("app-update-announcement");
  if (version) {
    byId("app-update-notice-version").textContent = version;
    setMessage(announcement, "update-card-title", `Brimvale ${version} 可用`, { version });
  } else if (announcement) {
    setText(announcement, "");
  }
  toggleHidden(notice, !version);
}

function dismissNotice() {
  const version = updateState.shownNoticeVersion;
  if (!version) return;
  updateState.dismissed.add(version);
  renderUpdateNotice();
  nativeApi.dismissAppUpdateNotice(version).catch(() => {});
}

function openUpdateSettings() {
  dismissNotice();
  navigateTo("settings");
  requestAnimationFrame(() => {
    const view = updateView(updateState.status);
    const button = byId(view.canInstall ? "app-update-install" : "app-update-download");
    const usable = button && !button.classList.contains("is-hidden") && !button.disabled;
    const target = usable ? button : byId("update-heading");
    if (!usable && target) target.tabIndex = -1;
    target?.focus({ preventScroll: true });
    target?.scrollIntoView?.({ block: "center" });
  });
}

// ---- flows ----

const viewBusy = () => updateView(updateState.status).busy;

async function readAfterFailure(error, changes = {}) {
  try {
    applyUpdateStatus(await nativeApi.appUpdateStatus());
  } catch {
    shownAs({ phase: "failed", error: describeError(error), ...changes });
  }
}

export async function checkForUpdate() {
  if (updateState.checking || updateState.actionBusy || viewBusy()) return;
  updateState.checking = true;
  shownAs({ phase: "checking", error: null });
  try {
    const status = await nativeApi.checkAppUpdate();
    applyUpdateStatus(status);
    showToast(updateView(status).label, "info");
  } catch (error) {
    await readAfterFailure(error, { info: null });
    if (updateState.status.phase !== "checking") showErrorToast(error);
  } finally {
    updateState.checking = false;
    renderUpdatePanel();
    maybeAutoDownload();
  }
}

export const POLL_DOWNLOAD_MS = 400;
export const POLL_INSTALL_MS = 500;

export async function downloadUpdate() {
  const info = updateState.status.info;
  if (updateState.actionBusy || updateState.checking || !updateView(updateState.status).canDownload || !info) return;
  const versionTag = info.latestVersion;
  const generation = ++updateState.actionGeneration;
  updateState.actionBusy = true;
  shownAs({ phase: "downloading", error: null, downloadedBytes: 0 });
  let polling = false;
  const poll = setInterval(async () => {
    if (polling) return;
    polling = true;
    try {
      const status = await nativeApi.appUpdateStatus();
      const current = generation === updateState.actionGeneration && updateState.actionBusy;
      if (current && updateState.status.phase === "downloading" && status?.phase === "downloading") applyUpdateStatus(status);
    } catch {
      // The next poll tries again.
    } finally {
      polling = false;
    }
  }, POLL_DOWNLOAD_MS);
  try {
    applyUpdateStatus(await nativeApi.downloadAppUpdate(versionTag));
    showToast("更新包已验证；可在方便时确认安装", "success");
  } catch (error) {
    await readAfterFailure(error);
    if (updateState.status.phase !== "cancelled") showErrorToast(error);
  } finally {
    clearInterval(poll);
    updateState.actionBusy = false;
    renderUpdatePanel();
  }
}

export async function installUpdate() {
  const info = updateState.status.info;
  if (updateState.actionBusy || !updateView(updateState.status).canInstall || !info) return;
  updateState.actionBusy = true;
  renderUpdatePanel();
  const versionTag = info.latestVersion;
  const confirmed = await confirmAction({
    title: `安装 Brimvale ${versionTag}`,
    message: "Brimvale 安装包已通过签名和 SHA-256 校验。继续后将暂时停止代理并重启 Brimvale，正在进行的 Codex 对话、下载等连接可能中断。确认现在安装吗？",
    confirmLabel: "确认安装并重启",
    returnFocus: byId("app-update-install"),
  });
  if (!confirmed) {
    updateState.actionBusy = false;
    renderUpdatePanel();
    return;
  }
  const generation = ++updateState.actionGeneration;
  shownAs({ phase: "installing", stage: "preflight" });
  const poll = setInterval(async () => {
    try {
      const status = await nativeApi.appUpdateStatus();
      if (updateState.actionBusy && generation === updateState.actionGeneration && status?.phase === "installing") {
        applyUpdateStatus(status);
      }
    } catch {
      // The next poll tries again.
    }
  }, POLL_INSTALL_MS);
  try {
    await nativeApi.installAppUpdate(versionTag, true);
  } catch (error) {
    await readAfterFailure(error);
    showErrorToast(error);
    refreshBase();
  } finally {
    clearInterval(poll);
    updateState.actionGeneration += 1;
    updateState.actionBusy = false;
    renderUpdatePanel();
  }
}

export async function refreshUpdateStatus() {
  if (updateState.actionBusy || updateState.checking || lifecycleGate.paused) return;
  const statusGeneration = updateState.statusGeneration;
  const number = ++updateState.refreshNumber;
  const actionGeneration = updateState.actionGeneration;
  let status;
  try {
    status = await nativeApi.appUpdateStatus();
  } catch {
    return;
  }
  if (statusGeneration !== updateState.statusGeneration || number !== updateState.refreshNumber) return;
  if (actionGeneration !== updateState.actionGeneration || updateState.actionBusy || updateState.checking) return;
  applyUpdateStatus(status);
  maybeAutoDownload();
}

export function maybeAutoDownload() {
  const status = updateState.status;
  if (status.phase !== "available" || status.info?.available !== true) return;
  if (!status.taskId || status.taskId === updateState.autoDownloadTaskId) return;
  if (updateState.checking || updateState.actionBusy || lifecycleGate.paused) return;
  if (pageState.settings?.autoDownloadUpdates !== true) return;
  updateState.autoDownloadTaskId = status.taskId;
  downloadUpdate();
}

async function savePreferences(event) {
  event.preventDefault();
  if (updateState.actionBusy || updateState.checking) return;
  updateState.actionBusy = true;
  try {
    const settings = await nativeApi.saveUpdatePreferences("hk", byId("update-auto-check").checked, byId("update-auto-download").checked);
    pageState.settings = settings;
    applyUpdateStatus(await nativeApi.appUpdateStatus());
    renderView("settings");
    showToast("更新偏好已保存；网络设置未改变", "success");
  } catch (error) {
    showErrorToast(error);
  } finally {
    updateState.actionBusy = false;
    renderUpdatePanel();
  }
}

function wirePanel() {
  byId("app-update-check")?.addEventListener("click", checkForUpdate);
  byId("app-update-download")?.addEventListener("click", downloadUpdate);
  byId("app-update-install")?.addEventListener("click", installUpdate);
  byId("app-update-cancel")?.addEventListener("click", () => runAction("正在取消下载…", () => nativeApi.cancelAppUpdate()));
  byId("app-update-open")?.addEventListener("click", () => {
    const info = updateState.status.info;
    if (info) runAction("已打开 Brimvale 下载中心", () => nativeApi.openOfficialRelease(info.source, info.latestVersion));
  });
  byId("update-preferences-form")?.addEventListener("submit", savePreferences);
}

function wireNotice() {
  byId("app-update-notice-dismiss")?.addEventListener("click", dismissNotice);
  byId("app-update-notice-open")?.addEventListener("click", openUpdateSettings);
  const sidebar = byId("sidebar-version-link");
  sidebar?.addEventListener("click", openUpdateSettings);
  setTranslatedAttribute(sidebar, "title", "软件更新");
}

// Puts the panel into the settings view, after the runtime settings form, when that view is set up.
function mountPanel() {
  const form = byId("settings-form")?.closest("article");
  if (!form || byId("app-update-panel")) return;
  form.insertAdjacentHTML("afterend", UPDATE_PANEL);
  wirePanel();
  renderUpdatePanel();
}

// Puts the notice into its place and takes over the update hooks of the refreshes; the sidebar's
// dot and the notice are in the first view.
export function installUpdateFlow() {
  const notice = byId("app-update-notice");
  if (notice && !byId("app-update-notice-version")) notice.insertAdjacentHTML("beforeend", UPDATE_NOTICE);
  wireNotice();
  refreshHooks.readUpdateStatus = refreshUpdateStatus;
  refreshHooks.reconsiderUpdateNotice = renderUpdateNotice;
  refreshHooks.afterBaseLoad = maybeAutoDownload;
  refreshHooks.renderUpdatePanel = renderUpdatePanel;
  refreshHooks.onEvent["app-update-changed"] = refreshUpdateStatus;
  // The notice waits while the first-run language form covers the application.
  revealHooks.afterReveal = renderUpdateNotice;
  renderUpdatePanel();
}

startHooks.setUp.push(installUpdateFlow);
// After the settings view's own set-up: the panel goes after its form.
setUpWhenNeeded("settings", mountPanel);
