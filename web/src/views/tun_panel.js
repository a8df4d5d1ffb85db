// The TUN permission panel of the settings view, the TUN preflight before a switch to TUN is
// saved, and the read-only system-proxy compatibility check.

import { describeError, toUserMessage } from "../frame/errors.js";
import { nativeApi } from "../frame/native_api.js";
import { navigateTo } from "../frame/shell.js";
import { pageState } from "../frame/state.js";
import { showToast } from "../frame/toast.js";
import { setText } from "../i18n/runtime.js";
import { feedbackPanel } from "./feedback_panel.js";
import { byId, t } from "./markup.js";

const STATE_LABELS = {
  unsupported: "当前不可用",
  not_installed: "未安装",
  requires_approval: "等待批准",
  ready: "已就绪",
  checking: "正在确认服务",
  outdated: "需要更新",
  unreachable: "连接异常",
  needs_repair: "需要重新关联",
  invalid_installation: "安装包未满足 TUN 要求",
};
const NETWORK_MODE_HELP =
  "Windows TUN 需要先从托盘退出应用，再右键以管理员身份运行。关闭窗口会保留托盘运行；停止内核或退出应用才会关闭 TUN。使用系统代理前，请先关闭其他代理客户端的系统代理。";

export const tunStateLabel = (status) => (status ? STATE_LABELS[status.state] ?? String(status.state ?? "") : "正在检查");

export const TUN_PANEL = `<article class="panel tun-panel" aria-labelledby="tun-panel-heading">
<h2 id="tun-panel-heading" data-i18n-live>Windows TUN 权限</h2>
<span id="tun-helper-state" class="pill" data-i18n-live></span>
<strong id="tun-helper-title" data-i18n-live></strong>
<p id="tun-helper-message" data-i18n-live></p>
<dl class="facts">
<dt id="tun-helper-protocol-label" data-i18n-live>运行方式</dt><dd id="tun-helper-protocol" data-i18n-live>管理员会话（无常驻服务）</dd>
<dt data-i18n-live>特权内核</dt><dd id="tun-helper-runtime" data-i18n-live></dd>
</dl>
</article>`;

const live = (element, text) => {
  if (element && element.textContent !== text) element.textContent = text;
};

export function renderTunPanel() {
  const status = pageState.tunHelper;
  const state = status?.state;
  const pill = byId("tun-helper-state");
  live(pill, state === "requires_approval" ? "需要管理员权限" : tunStateLabel(status));
  pill?.classList.toggle("is-running", state === "ready");
  pill?.classList.toggle("is-warning", ["requires_approval", "outdated", "unreachable"].includes(state));
  live(byId("network-mode-help"), NETWORK_MODE_HELP);
  live(byId("tun-helper-title"), state === "ready" ? "管理员会话已就绪" : "以管理员身份运行后可开启 TUN");
  live(byId("tun-helper-message"), status?.message || "正在读取当前系统的 TUN 运行方式。");
  let runtime = "此平台未提供";
  if (status?.runtimeRunning) runtime = `运行中 · PID ${status.runtimePid ?? "—"}`;
  else if (state === "checking" || state === "unreachable") runtime = "待确认";
  else if (status?.supported) runtime = "未运行";
  live(byId("tun-helper-runtime"), runtime);
  const unsupported = status?.supported === false;
  for (const input of document.querySelectorAll('input[name="settings-network-mode"][value="tun"], #settings-mode option[value="tun"]')) {
    input.disabled = unsupported;
  }
}

const BLOCKED_TITLES = {
  invalid_installation: "此安装包暂未满足 TUN 要求",
  needs_repair: "辅助服务需要重新关联",
  requires_approval: "TUN 还需要系统授权",
};
const OPENS_SETTINGS = new Set(["requires_approval", "invalid_installation", "needs_repair", "outdated"]);

// Runs the preflight and reports it; true when the switch to TUN may go on.
export async function prepareTunSwitch() {
  let status;
  try {
    status = await nativeApi.tunHelperStatus();
    pageState.tunHelper = status;
    renderTunPanel();
    if (status?.supported === true && status.state === "ready") {
      await nativeApi.prepareTun();
      showToast("TUN 权限与配置检查通过；尚未切换网络", "info");
      return true;
    }
  } catch (error) {
    const message = toUserMessage(error);
    feedbackPanel.showError({
      userMessage: { ...message, title: "TUN 预检尚未通过", description: `${message.description} 本次尚未切换网络模式。` },
    });
    return false;
  }
  const state = status?.state;
  let title = BLOCKED_TITLES[state];
  title ??= status?.supported ? "TUN 服务尚未就绪" : "当前平台尚未支持 TUN";
  let action = "settings";
  if (state === "invalid_installation") action = "diagnostics";
  else if (state === "unreachable" || state === "checking") action = "refresh";
  feedbackPanel.showError({
    userMessage: { title, description: `${status?.message ?? ""} 本次未切换网络模式。`, action, details: status?.lastError ?? "" },
  });
  if (OPENS_SETTINGS.has(state)) navigateTo("settings");
  return false;
}

// ---- compatibility ----

export const COMPATIBILITY_PANEL = `<article id="proxy-compatibility-panel" class="panel compatibility-panel is-hidden" aria-labelledby="proxy-compatibility-heading">
<h2 id="proxy-compatibility-heading">${t("系统代理兼容性")}</h2>
<p class="muted">${t("Windows 系统代理使用单一地址，兼容 HTTP 与 HTTPS CONNECT。只读检查会将当前系统代理地址交给 HTTP 解析器校验，不切换代理、不重启程序，也不发出外部网络请求。")}</p>
<p id="proxy-compatibility-status" data-error="false">${t("尚未检查。格式通过不代表所有应用实际使用此代理；环境变量、应用自身设置及长连接仍需单独验证。")}</p>
<dl id="proxy-compatibility-results" class="facts" hidden>
<dt>${t("期望代理")}</dt><dd id="proxy-compatibility-expected"></dd>
<dt>${t("HTTP 解析")}</dt><dd id="proxy-compatibility-http"></dd>
<dt>${t("HTTPS 解析")}</dt><dd id="proxy-compatibility-https"></dd>
</dl>
<button type="button" id="proxy-compatibility-check" class="button">${t("只读检查")}</button>
</article>`;

const UNRESOLVED = "DIRECT / 未解析到代理";

async function checkCompatibility() {
  const button = byId("proxy-compatibility-check");
  if (!button || button.disabled) return;
  const panel = byId("proxy-compatibility-panel");
  const statusLine = byId("proxy-compatibility-status");
  const results = byId("proxy-compatibility-results");
  button.disabled = true;
  setText(button, "检查中…");
  panel.setAttribute("aria-busy", "true");
  statusLine.dataset.error = "false";
  results.hidden = true;
  try {
    const answer = await nativeApi.systemProxyCompatibility();
    // The detail is the native side's own text.
    setText(statusLine, answer?.detail ?? "");
    statusLine.dataset.error = String(answer?.supported === true && answer?.compatible === false);
    for (const [id, value] of [
      ["proxy-compatibility-expected", answer?.expectedProxy],
      ["proxy-compatibility-http", answer?.resolvedHttp],
      ["proxy-compatibility-https", answer?.resolvedHttps],
    ]) {
      if (value == null) setText(byId(id), UNRESOLVED);
      else byId(id).textContent = String(value);
    }
    results.hidden = answer?.supported !== true;
  } catch (error) {
    setText(statusLine, describeError(error));
    statusLine.dataset.error = "true";
  } finally {
    button.disabled = false;
    setText(button, "只读检查");
    panel.removeAttribute("aria-busy");
  }
}

export function mountCompatibilityPanel() {
  const panel = byId("proxy-compatibility-panel");
  if (!panel) return;
  panel.classList.toggle("is-hidden", pageState.appInfo?.targetOs !== "windows");
  if (panel.dataset.wired) return;
  panel.dataset.wired = "true";
  byId("proxy-compatibility-check")?.addEventListener("click", checkCompatibility);
}
