// What the node views share: the page's copy of the running core's proxies, the groups a routing
// mode uses, the resolution of a group to its exit through nested groups, the overview's panel of
// the current nodes and the node selection with its confirmation and outcome.

import { confirmAction } from "../frame/dialogs.js";
import { describeError, showErrorToast } from "../frame/errors.js";
import { escapeHtml } from "../frame/escape.js";
import { morphHtml } from "../frame/morph.js";
import { nativeApi } from "../frame/native_api.js";
import { refreshHooks, refreshViewButton } from "../frame/refresh.js";
import { busy, coreRuns, counters, pageState, stateContextKey, viewContextKey } from "../frame/state.js";
import { taskRunner } from "../frame/task_runner.js";
import { showToast } from "../frame/toast.js";
import { renderView } from "../frame/views.js";
import { setText } from "../i18n/runtime.js";
import { startHooks } from "../page.js";
import { addressHtml, attr, byId, t } from "./markup.js";
import { overviewHooks } from "./proxy_control.js";

export const FAILOVER_GROUP = "🤖 OpenAI 自动灾备";
export const MAX_CHAIN = 16;
const HIDDEN_GROUPS = new Set([FAILOVER_GROUP, "GLOBAL", "COMPATIBLE", "PASS"]);
export const CHOOSABLE_TYPES = new Set(["Selector", "Fallback", "URLTest"]);

export const nodeState = {
  requestCount: 0, operationCount: 0, readIssue: "", operationBusy: false, pending: null,
  overviewGroup: null, overviewProfileId: null, overviewDetails: new Map(),
};

// Where a node's traffic multiplier comes from.
export const SOURCE_WORDS = { name: "名称识别", manual: "手动覆盖", unknown: "倍率未知", conflict: "倍率冲突", invalid: "倍率无效" };
export const sourceWord = (source) => SOURCE_WORDS[source] ?? SOURCE_WORDS.unknown;

const hasMembers = (entry) => Array.isArray(entry?.all);

// The eligibility reason of a member entry, or null when it may be used.
export function eligibilityReason(entry) {
  if (entry?.metadata?.eligible !== true) return entry?.metadata?.regionReason || "节点资格尚未核实";
  if (entry.withinCostBudget === false) return "超出当前流量倍率预算";
  return null;
}

// A Selector group paused because its pinned node stopped qualifying.
export const pausedOnPin = (group) =>
  group?.type === "Selector" && !group.aiChoiceUnverified && group.now === "REJECT" && Boolean(group.pausedManualNode) &&
  group.pausedManualNode === group.manualNode;

// Whether the shown choice is in force in the group.
export function choiceApplied(group, choice) {
  if (!choice || !group || group.aiChoiceUnverified || group.now !== choice || !(group.all ?? []).includes(choice)) return false;
  return group.type === "Selector" ? group.manualNode === choice : group.fixed === choice;
}

export function groupList(proxies, routingMode) {
  const entries = proxies?.proxies ?? {};
  if (routingMode === "direct") return [];
  if (routingMode === "global") return hasMembers(entries.GLOBAL) ? ["GLOBAL"] : [];
  return Object.keys(entries).filter((name) => hasMembers(entries[name]) && !HIDDEN_GROUPS.has(name));
}

// The exit a group leads to through the `now` of each nested group, in at most 16 steps.
export function resolveExit(proxies, group) {
  const entries = proxies?.proxies ?? {};
  const chain = [];
  let name = group;
  for (let step = 0; step < MAX_CHAIN; step += 1) {
    if (chain.includes(name) || !Object.hasOwn(entries, name)) return { exit: null, chain };
    chain.push(name);
    const entry = entries[name];
    if (!hasMembers(entry)) return { exit: name, chain };
    if (!entry.now || entry.type === "LoadBalance" || entry.type === "Relay") return { exit: null, chain };
    name = entry.now;
  }
  return { exit: null, chain };
}

const runKey = () => (coreRuns() ? JSON.stringify([pageState.runtime?.pid ?? null, pageState.runtime?.startedAt ?? null]) : null);
const activeProfile = () => pageState.activeProfile?.profile ?? null;
const routingMode = () => activeProfile()?.routingMode ?? "rule";

export function clearNodeViews() {
  nodeState.requestCount += 1;
  pageState.proxies = null;
  pageState.proxySnapshotRuntime = null;
  nodeState.overviewDetails = new Map();
}

function repaintNodeViews() {
  renderView("manual");
  renderView("proxies");
  renderCurrentNodes();
}

// The failover group takes part when rule mode routes the AI outbound through an enabled policy.
function failoverShown(proxies) {
  return routingMode() === "rule" && pageState.manualOutbound?.mode === "ai" && activeProfile()?.openaiPolicy?.enabled === true &&
    Boolean(proxies?.proxies?.[FAILOVER_GROUP]);
}

// The groups the overview panel shows: the ordinary one, and the failover group when it takes part.
function overviewGroups(proxies) {
  const groups = groupList(proxies, routingMode());
  const shownGroup = groups.includes(nodeState.overviewGroup) ? nodeState.overviewGroup : groups[0];
  return [shownGroup, failoverShown(proxies) ? FAILOVER_GROUP : null].filter(Boolean);
}

// The details of the overview's groups, read together; a group whose read fails has none.
async function readOverviewDetails(proxies, stillCurrent) {
  const groups = overviewGroups(proxies);
  const answers = await Promise.all(groups.map((group) => nativeApi.currentNodeDetails(group).catch(() => null)));
  if (!stillCurrent()) return;
  nodeState.overviewDetails = new Map(groups.map((group, index) => [group, answers[index]]).filter(([, details]) => details));
  renderCurrentNodes();
}

// ---- the proxies load ----

export function refreshProxies(forced = false) {
  const key = `${nodeState.operationCount}/${viewContextKey()}`;
  return taskRunner
    .run("proxies", key, async () => {
      if (`${nodeState.operationCount}/${viewContextKey()}` !== key) return false;
      const profile = activeProfile();
      const request = ++nodeState.requestCount;
      const revision = counters.controlRevision;
      const run = runKey();
      const current = () =>
        `${nodeState.operationCount}/${viewContextKey()}` === key && request === nodeState.requestCount &&
        revision === counters.controlRevision && run === runKey() && activeProfile()?.id === profile?.id &&
        activeProfile()?.activeRevisionId === profile?.activeRevisionId;
      if (!coreRuns() || !profile) {
        pageState.proxies = null;
        nodeState.overviewDetails = new Map();
        repaintNodeViews();
        return false;
      }
      let answer;
      try {
        answer = await nativeApi.proxies();
        if (!current() || !coreRuns()) return false;
        if (answer?.modeRevision !== pageState.manualOutbound?.revision) throw "选点方式已变化，请刷新页面状态后重试";
        if (answer?.profileId !== profile.id || answer?.revisionId !== profile.activeRevisionId) throw "节点信息与当前配置不一致，请刷新重试";
      } catch (error) {
        if (!current()) return false;
        nodeState.readIssue = describeError(error);
        const held = pageState.proxies;
        const stillMatches = answer === undefined && forced && held?.profileId === profile.id &&
          held?.revisionId === profile.activeRevisionId && held?.modeRevision === pageState.manualOutbound?.revision;
        if (stillMatches) return false;
        pageState.proxies = null;
        nodeState.overviewDetails = new Map();
        repaintNodeViews();
        if (!forced) showToast(nodeState.readIssue, "error");
        return false;
      }
      pageState.proxies = answer;
      pageState.proxySnapshotRuntime = run;
      nodeState.readIssue = "";
      repaintNodeViews();
      if (pageState.view === "overview") await readOverviewDetails(answer, () => current() && coreRuns());
      return true;
    })
    .catch(() => false);
}

// ---- the current-nodes panel ----

export const CURRENT_NODES_PANEL = `<article id="overview-nodes-panel" class="panel" aria-labelledby="overview-nodes-heading">
<div class="panel-heading"><h2 id="overview-nodes-heading">${t("当前选用节点")}</h2>
<button type="button" id="overview-nodes-refresh" class="button">${t("刷新节点")}</button></div>
<div id="overview-nodes-content"></div>
</article>`;

const sameChain = (a, b) => Array.isArray(a) && a.length === b.length && a.every((name, index) => name === b[index]);

function nodeSectionHtml(title, group) {
  const proxies = pageState.proxies;
  const { exit, chain } = resolveExit(proxies, group);
  const entry = exit ? proxies.proxies[exit] : null;
  const held = nodeState.overviewDetails.get(group);
  const details = held && exit && held.nodeName === exit && sameChain(held.routeChain, chain) ? held : null;
  const reachable = typeof details?.alive === "boolean" ? details.alive : entry?.alive;
  let status = "尚无有效检测";
  if (exit === "DIRECT") status = "直连出口";
  else if (exit?.startsWith("REJECT")) status = "阻断出口";
  else if (reachable === true) status = "最近探测可达（非模型验证）";
  else if (reachable === false) status = "最近探测失败";
  const last = Array.isArray(entry?.history) ? entry.history.at(-1)?.delay : null;
  const delay = typeof last === "number" && last > 0 ? `${last} ms` : null;
  const groupEntry = proxies.proxies[group];
  const choosable = CHOOSABLE_TYPES.has(groupEntry?.type) && hasMembers(groupEntry);
  const fact = (label, value) => `<dt>${label}</dt><dd>${value}</dd>`;
  const text = (value, fallback) => (value !== null && value !== undefined && value !== "" ? escapeHtml(value) : t(fallback));
  let transport = escapeHtml("—");
  if (details) transport = `${escapeHtml(details.port ?? "—")} / ${text(details.network, "未声明")}`;
  let source = t("待查询");
  if (details) source = text(details.providerName, "本地配置");
  const multiplier = typeof entry?.trafficMultiplier === "number" ? escapeHtml(`${entry.trafficMultiplier}×`) : t("未知");
  return `<section class="node-section" data-render-key="node-section-${escapeHtml(group)}">
<h3>${t(title)}</h3>
<strong class="node-exit">${exit ? escapeHtml(exit) : t("无法确定单一出口")}</strong>
<p class="muted node-chain">${escapeHtml(chain.join(" → "))}</p>
<p class="node-status">${t(status)}</p>
<dl class="facts">
${fact(t("策略组"), escapeHtml(group))}
${fact(t("协议"), text(details?.nodeType || entry?.type, "—"))}
${fact(t("最近有效延迟"), delay ? escapeHtml(delay) : t("暂无"))}
${fact(t("服务器（脱敏）"), details?.maskedServer ? addressHtml(details.maskedServer) : t("未提供"))}
${fact(t("端口 / 传输"), transport)}
${fact(t("来源"), source)}
${fact(t("地区资格"), t(entry?.metadata?.regionReason || "地区待确认"))}
${fact(t(`流量倍率（${sourceWord(entry?.metadata?.multiplierSource)}）`), multiplier)}
</dl>
<button type="button" class="button" data-node-goto="${escapeHtml(group)}">${t(choosable ? "切换节点" : "查看策略组")}</button>
<button type="button" class="button" data-node-open="${escapeHtml(group)}"${exit ? "" : ` disabled ${attr("title", "当前无法确定单一节点，请查看策略组")}`}>${t("查看完整详情")}</button>
</section>`;
}

export function renderCurrentNodes() {
  const content = byId("overview-nodes-content");
  if (!content || pageState.view !== "overview") return;
  const profile = activeProfile();
  if ((profile?.id ?? null) !== nodeState.overviewProfileId) {
    nodeState.overviewProfileId = profile?.id ?? null;
    nodeState.overviewGroup = null;
    nodeState.overviewDetails = new Map();
  }
  let message = null;
  if (!coreRuns()) message = "核心未运行，没有当前生效的代理节点。";
  else if (!profile) message = "请先选用配置。";
  else if (routingMode() === "direct") message = "当前为直连模式，不使用代理节点。切回规则或全局模式后可选点。";
  else if (!pageState.proxies) message = nodeState.readIssue || "正在读取节点信息…";
  if (message) {
    content.replaceChildren();
    setText(content, message);
    return;
  }
  const groups = groupList(pageState.proxies, routingMode());
  if (!groups.includes(nodeState.overviewGroup)) nodeState.overviewGroup = groups[0] ?? null;
  const selector = groups.length > 1
    ? `<label data-render-key="overview-node-group-label">${t("查看普通策略组（仅切换展示）")}<select id="overview-node-group">${groups
        .map((group) => `<option value="${escapeHtml(group)}"${group === nodeState.overviewGroup ? " selected" : ""}>${escapeHtml(group)}</option>`)
        .join("")}</select></label>`
    : "";
  const section = nodeState.overviewGroup
    ? nodeSectionHtml(routingMode() === "global" ? "全局代理" : "普通代理", nodeState.overviewGroup)
    : `<p data-render-key="no-groups">${t("当前配置没有可展示的普通代理组，请在「配置」检查节点与分流规则。")}</p>`;
  const failover = failoverShown(pageState.proxies) ? nodeSectionHtml("OpenAI 专用出口", FAILOVER_GROUP) : "";
  let footer = "OpenAI 灾备未启用，普通代理选点可独立使用。 切换只影响后续新连接，不主动断开已有连接。";
  if (routingMode() === "global") footer = "全局模式按 GLOBAL 组路由，不使用 OpenAI 专用分流规则。 切换只影响后续新连接，不主动断开已有连接。";
  else if (pageState.manualOutbound?.mode === "ai" && profile.openaiPolicy?.enabled === true) {
    footer = "OpenAI 专用出口仅用于命中对应规则的请求；用户自定义规则可能优先。 切换只影响后续新连接，不主动断开已有连接。";
  }
  morphHtml(content, `${selector}${section}${failover}<p class="muted" data-render-key="nodes-footer">${t(footer)}</p>`);
}

// ---- node selection ----

const pageFree = () => !busy.proxyActionBusy && !busy.networkSwitchBusy && !busy.outboundWriting && !busy.settingsSaving;
const nodeContextKey = () =>
  JSON.stringify([stateContextKey(), pageState.runtime?.startedAt ?? null, routingMode(), pageState.manualOutbound?.mode ?? null]);

// Chooses `node` in a group, the failover group included, or gives the group back to automatic choice when node is null.
export async function selectNode(group, node, origin) {
  if (nodeState.operationBusy) {
    if (nodeState.pending && nodeState.pending.context !== nodeContextKey()) showToast("上一项节点操作尚未结束，请稍后重试", "info");
    return;
  }
  const failover = group === FAILOVER_GROUP;
  const currentRun = () => (coreRuns() && pageState.proxySnapshotRuntime === runKey() ? pageState.proxies : null);
  const proxies = failover ? currentRun() : pageState.proxies;
  const profile = activeProfile();
  const outbound = pageState.manualOutbound;
  const task = pageState.openAiTask;
  const free = () => pageFree() && !(failover && task?.running === true && task.profileId === activeProfile()?.id && task.phase === "applying");
  const modeFits = failover ? outbound?.mode === "ai" && routingMode() === "rule" : outbound?.mode === "manual";
  if (
    !profile?.activeRevisionId || !coreRuns() || !proxies || !outbound || !free() || !modeFits ||
    proxies.profileId !== profile.id || proxies.revisionId !== profile.activeRevisionId || proxies.modeRevision !== outbound.revision
  ) {
    showToast("节点状态尚未就绪，请刷新后重试", "info");
    return;
  }
  const entry = proxies.proxies[group];
  const members = entry?.all ?? [];
  if (node !== null && !members.includes(node)) {
    showToast("节点已不在当前策略组，请刷新后重新选择", "info");
    return;
  }
  const reason = failover && node !== null ? eligibilityReason(proxies.proxies[node]) : null;
  if (reason) {
    showToast(reason, "info");
    return;
  }
  if (failover && node !== null && choiceApplied(entry, node)) return;
  const context = nodeContextKey();
  nodeState.operationBusy = true;
  let answered = false;
  try {
    let question = null;
    if (!failover || (node === null && !pausedOnPin(entry))) {
      question = node === null
        ? { title: "恢复自动选择？", message: `${group}：恢复该组的自动策略。只影响命中此组的后续新连接，不主动断开已有连接。Fallback / URLTest 的手动选择为优先使用，失效时核心仍可能回退。`, confirmLabel: "恢复自动", returnFocus: origin }
        : { title: "应用所选节点？", message: `${group} → ${node}。只影响命中此组的后续新连接，不主动断开已有连接。Fallback / URLTest 的手动选择为优先使用，失效时核心仍可能回退。`, confirmLabel: "应用节点", returnFocus: origin };
    } else if (node !== null && typeof proxies.proxies[node]?.trafficMultiplier !== "number") {
      question = { title: "确认节点费用", message: "此节点的流量倍率未知，仍要应用吗？已有连接不会断开。", confirmLabel: "应用节点", returnFocus: origin };
    }
    if (question && !(await confirmAction(question))) return;
    if (nodeContextKey() !== context || !free() || (failover && !currentRun())) {
      showToast("配置或运行状态已变化，请重新选择", "error");
      return;
    }
    if (failover && node !== null && choiceApplied(currentRun().proxies[group], node)) return;
    nodeState.pending = { context, group, node, phase: "write" };
    nodeState.requestCount += 1;
    nodeState.operationCount += 1;
    renderView("manual");
    renderView("proxies");
    let answer;
    try {
      answer = node === null
        ? await nativeApi.clearProxySelection(group, profile.id, profile.activeRevisionId, outbound.revision)
        : await nativeApi.selectProxy(group, node, profile.id, profile.activeRevisionId, outbound.revision);
    } catch (error) {
      if (nodeContextKey() === context) showErrorToast(error);
      return;
    } finally {
      nodeState.requestCount += 1;
      nodeState.operationCount += 1;
    }
    if (nodeContextKey() !== context) return;
    answered = true;
    applySelection(group, answer);
    const outcome = selectionOutcome(group, node, answer);
    if (failover && outcome[1] === "success") nodeViewHooks.failoverApplied?.();
    showToast(...outcome);
  } finally {
    nodeState.pending = null;
    nodeState.operationBusy = false;
    repaintNodeViews();
    if (answered) refreshProxies(true);
  }
}

function applySelection(group, answer) {
  const entries = pageState.proxies?.proxies;
  if (answer?.group !== group || !answer?.groupType || !entries?.[group]) return;
  const entry = { ...entries[group], type: answer.groupType, now: answer.now, fixed: answer.fixed };
  if (answer.groupType === "Selector") entry.manualNode = answer.manualNode;
  else delete entry.manualNode;
  if (group === FAILOVER_GROUP) entry.aiChoiceUnverified = answer.writeState !== "accepted";
  entries[group] = entry;
  nodeState.overviewDetails.delete(group);
}

// The toast for an ordinary group's selection answer: [text, kind].
export function selectionOutcome(group, node, answer) {
  const now = answer?.now;
  if (answer?.group !== group || answer?.writeState !== "accepted") {
    return now ? [`节点操作结果未确认，核心当前出口：${now}。请刷新核对。`, "info"] : ["节点操作结果未确认，请刷新核对。", "info"];
  }
  const selector = answer.groupType === "Selector";
  const failover = group === FAILOVER_GROUP;
  const pinned = selector ? !failover || answer.manualNode === node : answer.fixed === node;
  if (node !== null && now === node && pinned) return [`已应用节点：${node}`, "success"];
  if (node === null && (selector ? !failover || !answer.manualNode : !answer.fixed)) {
    return failover && selector && now === "REJECT" ? ["自动选点已开启，正在等待可用节点。", "info"] : ["已恢复自动选择", "success"];
  }
  if (node !== null && now && now !== node) {
    return answer.fixed === node ? [`已设为优先节点，当前出口：${now}`, "info"] : [`核心仍使用 ${now}，尚未切到所选节点。`, "info"];
  }
  return ["节点操作已提交，但暂未核实实际出口，请刷新后查看。", "info"];
}

function mountPanel() {
  const overview = byId("overview-view");
  if (!overview || byId("overview-nodes-panel")) return;
  overview.insertAdjacentHTML("beforeend", CURRENT_NODES_PANEL);
  byId("overview-nodes-refresh").addEventListener("click", () =>
    refreshViewButton("proxy-button", "#overview-nodes-refresh", () => refreshProxies()),
  );
  byId("overview-nodes-content").addEventListener("change", (event) => {
    if (event.target.id !== "overview-node-group") return;
    nodeState.overviewGroup = event.target.value;
    renderCurrentNodes();
    refreshProxies(true);
  });
  byId("overview-nodes-content").addEventListener("click", (event) => {
    const button = event.target.closest?.("[data-node-goto]");
    if (button) goToGroup(button.dataset.nodeGoto);
    const details = event.target.closest?.("[data-node-open]");
    if (details && !details.disabled) nodeViewHooks.openDetails?.(details.dataset.nodeOpen);
  });
}

export const nodeViewHooks = { goToGroup: null, openDetails: null, failoverApplied: null };
const goToGroup = (group) => nodeViewHooks.goToGroup?.(group);

refreshHooks.clearNodeViews = clearNodeViews;
refreshHooks.afterBaseTun.push(() => refreshProxies(true));
refreshHooks.proxiesTick = () => refreshProxies(true);
refreshHooks.nodeBeingChosen = () => nodeState.operationBusy;
overviewHooks.render = renderCurrentNodes;
overviewHooks.enter = () => refreshProxies();
startHooks.setUp.push(mountPanel);
