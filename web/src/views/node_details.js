// The node-details dialog: the current exit of one group with its chain, facts and recent delays,
// read behind a request gate so a late answer for another group or run is never shown.

import { updateModalOpenClass } from "../frame/dialogs.js";
import { showErrorToast } from "../frame/errors.js";
import { escapeHtml } from "../frame/escape.js";
import { formatTimeShort } from "../frame/formats.js";
import { nativeApi } from "../frame/native_api.js";
import { refreshHooks } from "../frame/refresh.js";
import { counters, pageState } from "../frame/state.js";
import { showToast } from "../frame/toast.js";
import { dialogClosers } from "../frame/views.js";
import { setLiveText, translateText } from "../i18n/runtime.js";
import { startHooks } from "../page.js";
import { addressHtml, byId, t, tId } from "./markup.js";
import { nodeViewHooks } from "./nodes.js";

export class RequestGate {
  constructor() {
    this.generation = 0;
    this.context = null;
    this.pending = false;
  }

  begin(context) {
    if (this.context === context) return null;
    this.context = context;
    this.pending = true;
    return ++this.generation;
  }

  accepts(generation, context) {
    return generation === this.generation && context === this.context;
  }

  refresh(context) {
    if (this.context !== context || this.pending) return null;
    this.pending = true;
    return ++this.generation;
  }

  settle(generation) {
    if (generation === this.generation) this.pending = false;
  }

  close() {
    this.generation += 1;
    this.context = null;
    this.pending = false;
  }

  isCurrent(context) {
    return this.context === null || this.context === context;
  }
}

const gate = new RequestGate();
let detailsGroup = null;
let returnFocus = null;

const requestKey = (group) => {
  const profile = pageState.activeProfile?.profile;
  const runtime = pageState.runtime;
  return JSON.stringify([
    pageState.view, group, profile?.id, profile?.activeRevisionId, pageState.manualOutbound?.revision, runtime?.phase, runtime?.pid,
    runtime?.startedAt, counters.controlRevision,
  ]);
};

const modal = () => byId("node-details-modal");
const ALIVE = { true: "最近探测可达", false: "最近探测失败" };
const aliveText = (alive) => ALIVE[alive] ?? "尚未验证";
// A setting that is off, under its own message: the same Chinese word names the Close buttons.
const OFF = tId("ui-value-off", "关闭");
// The native side's TLS word: a protocol's name as it is, its words for off and undeclared translated.
const tlsText = (word) => (word === "关闭" ? OFF : t(word));

// The avatar's letters: the name's first two characters as a reader counts them, so a flag (two
// regional indicators) or an emoji with modifiers stays whole.
export function avatarText(name) {
  const text = String(name ?? "");
  const characters =
    typeof Intl.Segmenter === "function"
      ? Array.from(new Intl.Segmenter(undefined, { granularity: "grapheme" }).segment(text), (part) => part.segment)
      : Array.from(text);
  return characters.slice(0, 2).join("").toUpperCase();
}

export function nodeDetailsHtml(details) {
  const history = (Array.isArray(details.history) ? details.history : []).filter((entry) => entry?.delayMs > 0).slice(-5);
  const delays = history.map((entry) => entry.delayMs);
  const min = Math.min(...delays);
  const max = Math.max(...delays);
  const bars = history.length
    ? history
        .map((entry, index) => {
          const share = max === min ? 0.5 : (entry.delayMs - min) / (max - min);
          return `<span class="delay-bar" style="height:${(18 + 16 * share).toFixed(1)}px;opacity:${(0.65 + 0.07 * index).toFixed(2)}" title="${escapeHtml(`${entry.delayMs} ms`)}"></span>`;
        })
        .join("")
    : t("暂无历史");
  const average = delays.length ? Math.round(delays.reduce((a, b) => a + b, 0) / delays.length) : null;
  const udp = details.udp === true ? t("支持") : details.udp === false ? OFF : t("未知");
  const name = String(details.nodeName ?? "");
  const last = (Array.isArray(details.history) ? details.history : []).at(-1);
  const fact = (label, value) => `<dt>${t(label)}</dt><dd>${value}</dd>`;
  let averageText = t("暂无有效延迟记录");
  if (average !== null) averageText = t(details.alive === false ? `平均 ${average} ms · 等待故障切换` : `平均 ${average} ms · 未触发切换`);
  return `<header class="node-details-header"><span class="node-avatar">${escapeHtml(avatarText(name))}</span>
<div><strong>${t("当前节点信息")}</strong><p class="muted">${t(`${details.group ?? ""} · 当前生效链路`)}</p></div></header>
<dl class="facts">
${fact("状态", t(aliveText(details.alive)))}
${fact("延迟", details.lastDelayMs != null ? escapeHtml(`${details.lastDelayMs} ms`) : "—")}
${fact("协议", `${escapeHtml(details.nodeType ?? "")} · ${details.tls ? tlsText(details.tls) : t("无 TLS")}`)}
${fact("最近检测", last?.time ? `<span data-checked-at="${escapeHtml(last.time)}"></span>` : t("暂无"))}
</dl>
<h3>${t("当前代理链路")}</h3><p class="node-route-chain">${(details.routeChain ?? []).map((name) => `<span dir="auto">${escapeHtml(name)}</span>`).join("›")}</p>
<dl class="facts">
${fact("节点名称", `<span class="node-details-name">${escapeHtml(name)}</span>`)}
${fact("传输网络", details.network ? escapeHtml(String(details.network).toUpperCase()) : t("未声明"))}
${fact("服务器", details.maskedServer ? addressHtml(details.maskedServer) : t("由 Provider 托管"))}
${fact("TLS", details.tls ? tlsText(details.tls) : t("未声明"))}
${fact("端口", details.port != null ? escapeHtml(details.port) : "—")}
${fact("UDP", udp)}
${fact("Provider", details.providerName ? escapeHtml(details.providerName) : t("本地配置"))}
${fact("探测状态", t(aliveText(details.alive)))}
</dl>
<h3>${t(`最近 ${history.length} 次检测`)}</h3><div class="delay-bars">${bars}</div><p class="muted">${averageText}</p>
<footer><p class="muted">${t("敏感凭据已隐藏，仅展示诊断所需信息")}</p>
<button type="button" class="button" data-node-details="retest">${t("重新测速")}</button>
<button type="button" class="button" data-node-details="switch">${t("切换节点")}</button>
<button type="button" class="button" data-node-details="close">${t("关闭")}</button></footer>`;
}

function paint() {
  const content = byId("node-details-content");
  if (!content || !pageState.nodeDetails) return;
  content.innerHTML = nodeDetailsHtml(pageState.nodeDetails);
  // The check's time is formatted in the format locale: formatted again at a language switch.
  const checked = content.querySelector("[data-checked-at]");
  if (checked) setLiveText(checked, () => translateText(formatTimeShort(checked.dataset.checkedAt)));
}

export async function openNodeDetails(group) {
  if (!group) {
    showToast("当前没有可展示的代理组", "info");
    return;
  }
  if (pageState.runtime?.phase !== "running") {
    showToast("请先启动 Mihomo，再读取当前节点信息", "info");
    return;
  }
  const key = requestKey(group);
  const generation = gate.begin(key);
  if (generation === null) return;
  returnFocus = document.activeElement;
  detailsGroup = group;
  try {
    const details = await nativeApi.currentNodeDetails(group);
    if (!gate.accepts(generation, key)) return;
    pageState.nodeDetails = details;
    paint();
    const element = modal();
    element.classList.remove("is-hidden");
    element.setAttribute("aria-hidden", "false");
    updateModalOpenClass();
    element.querySelector('[data-node-details="close"]')?.focus();
  } catch (error) {
    if (!gate.accepts(generation, key)) return;
    closeNodeDetails();
    showErrorToast(error);
  } finally {
    gate.settle(generation);
  }
}

export function closeNodeDetails() {
  gate.close();
  detailsGroup = null;
  pageState.nodeDetails = null;
  const element = modal();
  if (!element || element.classList.contains("is-hidden")) return;
  element.classList.add("is-hidden");
  element.setAttribute("aria-hidden", "true");
  updateModalOpenClass();
  if (returnFocus?.isConnected) returnFocus.focus({ preventScroll: true });
  returnFocus = null;
}

async function retest(button) {
  const group = detailsGroup;
  const key = requestKey(group);
  const generation = gate.refresh(key);
  if (generation === null || !pageState.nodeDetails) return;
  button.disabled = true;
  try {
    await nativeApi.testProxyDelay(pageState.nodeDetails.nodeName);
    if (!gate.accepts(generation, key)) return;
    const details = await nativeApi.currentNodeDetails(group);
    if (!gate.accepts(generation, key)) return;
    pageState.nodeDetails = details;
    paint();
    modal().querySelector('[data-node-details="retest"]')?.focus();
  } catch (error) {
    if (gate.accepts(generation, key)) showErrorToast(error);
  } finally {
    gate.settle(generation);
    if (button.isConnected) button.disabled = false;
  }
}

function mount() {
  const element = modal();
  if (!element || element.dataset.mounted) return;
  element.dataset.mounted = "true";
  element.innerHTML = `<section class="node-details-modal" role="dialog" aria-modal="true" aria-labelledby="node-details-title"><h2 id="node-details-title" class="is-hidden">${t("当前节点信息")}</h2><div id="node-details-content"></div></section>`;
  element.addEventListener("click", (event) => {
    if (event.target === element) {
      closeNodeDetails();
      return;
    }
    const action = event.target.closest?.("[data-node-details]")?.dataset.nodeDetails;
    if (action === "close") closeNodeDetails();
    else if (action === "retest") retest(event.target.closest("button"));
    else if (action === "switch") {
      const group = detailsGroup;
      closeNodeDetails();
      nodeViewHooks.goToGroup?.(group);
    }
  });
}

nodeViewHooks.openDetails = openNodeDetails;
refreshHooks.closeNodeDetails = closeNodeDetails;
refreshHooks.closeStaleNodeDetails = () => {
  if (detailsGroup !== null && !gate.isCurrent(requestKey(detailsGroup))) closeNodeDetails();
};
dialogClosers.push(closeNodeDetails);
startHooks.setUp.push(mount);
