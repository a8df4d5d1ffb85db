// The connection-feedback panel above every view: what a start, switch or mode change is doing and
// how the connection check after it went, or the user message of a failed page action in its
// place; and the sidebar's global traffic rates.

import { actionLabel, toUserMessage } from "../frame/errors.js";
import { formatRate } from "../frame/formats.js";
import { nativeApi } from "../frame/native_api.js";
import { holdRoomBeforeNotice } from "../frame/shell.js";
import { pageState } from "../frame/state.js";
import { setLiveText, setText, setTranslatedAttribute, translateText } from "../i18n/runtime.js";
import { byId, t, toggleHidden } from "./markup.js";

const PROGRESS_TITLES = {
  validating: "正在检查代理配置…",
  starting: "正在启动代理服务…",
  applying: "正在应用代理设置…",
  tun_interface: "正在等待 TUN 网卡就绪…",
  tun_route: "正在验证 TUN 路由…",
  tun_dns: "正在验证 TUN DNS…",
  tun_internet: "正在检查 TUN 外网连接…",
};
// The phases in which a snapshot of a newer operation replaces the page's issue.
const OPERATION_PHASES = new Set(["failed", "enabled", ...Object.keys(PROGRESS_TITLES)]);
const NAVIGATING = new Set(["settings", "profiles", "subscriptions", "diagnostics"]);

const targetName = (target) => (target === "openai" ? "OpenAI" : target === "google" ? "Google" : "Cloudflare");

function healthDescription(snapshot) {
  const checks = snapshot.checks ?? [];
  const kinds = new Set(checks.filter((check) => !check.success).map((check) => check.failureKind));
  switch (snapshot.health) {
    case "healthy":
      return "基础连接检查通过。OpenAI 接口可达，模型会话尚未验证。";
    case "partial": {
      const openai = checks.find((check) => check.target === "openai");
      const otherPassed = checks.some((check) => check.target !== "openai" && check.success);
      return otherPassed && openai && !openai.success
        ? "基础连接正常，OpenAI 检查未通过。代理保持开启。"
        : "部分检测请求未收到预期响应。代理保持开启，可查看详情。";
    }
    case "unavailable":
      if (kinds.has("certificate")) return "安全连接校验未通过。请确认系统日期和时间，并查看详情。";
      if (kinds.has("tls") || kinds.has("tls_handshake_interrupted")) return "连接建立时中断。代理保持开启，可以重新检查。";
      return "连接检查暂未通过。代理保持开启，请重试或查看诊断。";
    default:
      return "联网状态尚未检查。";
  }
}

const fromMessage = (message) => ({
  visible: true,
  title: message.title ?? "",
  description: message.description ?? "",
  tone: "error",
  busy: false,
  action: message.action ?? "",
  details: message.details ?? "",
});

// The panel's view from the held snapshot and issue; the first rule that matches decides.
export function feedbackView(snapshot, issue) {
  if (issue) return fromMessage(issue);
  const hidden = { visible: false, title: "", description: "", tone: "neutral", busy: false, action: "", details: "" };
  if (!snapshot || snapshot.phase === "idle") return hidden;
  if (snapshot.phase === "failed" && snapshot.issue) return fromMessage(snapshot.issue);
  if (Object.hasOwn(PROGRESS_TITLES, snapshot.phase)) {
    let description = "完成后会更新状态，请稍候。";
    if (snapshot.phase === "tun_internet") {
      description = snapshot.retrying ? "连接暂时中断，正在有限重试；完成后更新状态。" : "正在检查基础联网；尚未验证模型会话。";
    }
    return { ...hidden, visible: true, title: PROGRESS_TITLES[snapshot.phase], description, busy: true };
  }
  const title =
    snapshot.mode === "system_proxy" ? "系统代理已开启" : snapshot.mode === "tun" ? "TUN 模式已开启" : "本地代理已开启";
  if (snapshot.health === "checking") {
    const description = snapshot.retrying ? "连接检查用时较长，正在重试。" : "正在检查网络连接。";
    return { ...hidden, visible: true, title, description, busy: true };
  }
  return {
    visible: true,
    title,
    description: healthDescription(snapshot),
    tone: snapshot.health === "partial" || snapshot.health === "unavailable" ? "warning" : "neutral",
    busy: false,
    action: snapshot.mode === "tun" ? "diagnostics" : "recheck",
    details: snapshot.issue?.details ?? "",
  };
}

// The native details and the checks' own texts are translated one by one: the blocks are joined
// only for display.
function detailText(view, snapshot, issue, translate = (text) => text) {
  const blocks = view.details ? [translate(view.details)] : [];
  if (!issue && snapshot && snapshot.phase !== "failed") {
    for (const check of snapshot.checks ?? []) {
      const verdict = translate(check.success ? "通过" : "未通过");
      blocks.push(`${translate(targetName(check.target))} · ${verdict} · ${check.latencyMs ?? 0} ms\n${translate(check.detail ?? "")}`);
    }
  }
  return blocks.length > 0 ? blocks.join("\n\n") : translate("当前没有更多诊断信息。");
}

// The time waited and the action button share one line, held whichever shows (or neither), and the
// description holds two lines: the panel keeps its height from a start's first phase to its check's
// outcome, so nothing below it moves while the user is reading or pointing at it.
const MARKUP = `<div class="connection-feedback-body" role="status" aria-live="polite">
<strong id="connection-feedback-title"></strong>
<p id="connection-feedback-description"></p>
</div>
<div class="connection-feedback-line">
<span id="connection-feedback-elapsed" class="connection-feedback-elapsed"></span>
<button type="button" id="connection-feedback-action" class="button is-hidden"></button>
</div>
<details id="connection-feedback-details"><summary>${t("技术详情")}</summary>
<pre id="connection-feedback-detail-text"></pre>
<button type="button" id="connection-feedback-diagnostics" class="button button-quiet">${t("查看诊断")}</button>
</details>`;

// What the panel's actions reach in the rest of the page, filled by the proxy control.
export const feedbackActions = {
  navigate: () => {},
  refreshRuntime: async () => {},
  retry: async () => {},
};

export class FeedbackPanel {
  constructor({ now = () => performance.now() } = {}) {
    this.now = now;
    this.snapshot = null;
    this.issue = null;
    this.acceptedAt = 0;
    this.actionRunning = false;
    this.view = feedbackView(null, null);
    this.timer = null;
  }

  mount() {
    const panel = byId("connection-feedback");
    if (!panel || panel.dataset.mounted) return;
    panel.dataset.mounted = "true";
    panel.innerHTML = MARKUP;
    byId("connection-feedback-action")?.addEventListener("click", () => this.runAction(this.view.action));
    byId("connection-feedback-diagnostics")?.addEventListener("click", () => this.runAction("diagnostics"));
    this.timer = setInterval(() => this.renderElapsed(), 500);
    this.render();
  }

  dispose() {
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
  }

  accept(snapshot) {
    if (!snapshot || typeof snapshot !== "object") return;
    const held = this.snapshot;
    if (held && snapshot.revision < held.revision) return;
    if (held && snapshot.operation > held.operation && OPERATION_PHASES.has(snapshot.phase)) this.issue = null;
    this.snapshot = snapshot;
    this.acceptedAt = this.now();
    this.render();
  }

  showError(value) {
    this.issue = toUserMessage(value);
    this.render();
  }

  clearIssue() {
    this.issue = null;
    this.render();
  }

  render() {
    this.view = feedbackView(this.snapshot, this.issue);
    const panel = byId("connection-feedback");
    if (!panel?.dataset.mounted) return;
    holdRoomBeforeNotice();
    const view = this.view;
    toggleHidden(panel, !view.visible);
    panel.dataset.tone = view.tone;
    panel.setAttribute("aria-busy", String(view.busy));
    setText(byId("connection-feedback-title"), view.title);
    setText(byId("connection-feedback-description"), view.description);
    const button = byId("connection-feedback-action");
    toggleHidden(button, !view.action);
    if (button) {
      button.disabled = this.actionRunning;
      setText(button, view.action ? actionLabel(view.action) : "");
    }
    const detail = byId("connection-feedback-detail-text");
    const { snapshot, issue } = this;
    if (detail) setLiveText(detail, () => detailText(view, snapshot, issue, translateText));
    this.renderElapsed();
  }

  renderElapsed() {
    const element = byId("connection-feedback-elapsed");
    if (!element) return;
    if (this.view.busy && this.snapshot) {
      const seconds = Math.floor(((this.snapshot.elapsedMs ?? 0) + (this.now() - this.acceptedAt)) / 1000);
      setText(element, `已等待 ${seconds} 秒`);
    } else {
      setText(element, "");
    }
  }

  async runAction(action) {
    if (this.actionRunning || !action) return;
    if (action === "details") {
      const details = byId("connection-feedback-details");
      if (details) details.open = true;
      return;
    }
    this.actionRunning = true;
    this.render();
    try {
      if (NAVIGATING.has(action)) feedbackActions.navigate(action);
      else if (action === "refresh") {
        await feedbackActions.refreshRuntime();
        await readConnectionFeedback();
      } else if (action === "retry") {
        await feedbackActions.retry(this.snapshot?.mode ?? pageState.settings?.networkMode ?? "manual");
      } else {
        this.accept(await nativeApi.recheckConnection());
      }
    } catch (error) {
      this.issue = toUserMessage(error);
    } finally {
      this.actionRunning = false;
      this.render();
    }
  }
}

export const feedbackPanel = new FeedbackPanel();

export function readConnectionFeedback() {
  return nativeApi.connectionFeedback().then(
    (snapshot) => feedbackPanel.accept(snapshot),
    () => {},
  );
}

// ---- global traffic ----

export function renderGlobalTraffic() {
  const display = byId("global-traffic-compact");
  if (!display) return;
  const traffic = pageState.globalTraffic;
  const setting = pageState.settings?.showGlobalTraffic;
  const shown = typeof setting === "boolean" ? setting : traffic?.enabled !== false;
  toggleHidden(display, !shown);
  if (!shown) return;
  byId("global-upload-rate").textContent = traffic ? formatRate(traffic.uploadBytesPerSecond) : "—";
  byId("global-download-rate").textContent = traffic ? formatRate(traffic.downloadBytesPerSecond) : "—";
  const names = traffic?.interfaces ?? [];
  setTranslatedAttribute(display, "title", names.length > 0 ? `系统全局流量 · ${names.join(", ")}` : "系统全局流量");
}
