// The AI proxies view: the managed OpenAI failover policy of the active profile as one card — its
// generation with progress, the recommendation order with its evidence, the pick of a node of the
// failover group, the health check of its candidates and the switch that turns the policy off.

import { failureText, runAction, showErrorToast } from "../frame/errors.js";
import { escapeHtml } from "../frame/escape.js";
import { formatTimeShort } from "../frame/formats.js";
import { lifecycleGate } from "../frame/gate.js";
import { morphHtml } from "../frame/morph.js";
import { nativeApi } from "../frame/native_api.js";
import { refreshBase, refreshHooks, refreshViewButton } from "../frame/refresh.js";
import { navigateTo } from "../frame/shell.js";
import { coreRuns, pageState, stateContextKey } from "../frame/state.js";
import { taskRunner } from "../frame/task_runner.js";
import { showMessageToast, showToast } from "../frame/toast.js";
import { renderView, registerView, setUpWhenNeeded } from "../frame/views.js";
import { currentFormatLocale, setLiveText, translateText } from "../i18n/runtime.js";
import { attr, byId, mountSection, t, tId } from "./markup.js";
import { HealthCheck, TEST_POLL_MS, healthCheckScope, runCounts, runSummary } from "./node_tests.js";
import { CHOOSABLE_TYPES, FAILOVER_GROUP, choiceApplied, eligibilityReason, nodeState, nodeViewHooks, pausedOnPin, refreshProxies, selectNode } from "./nodes.js";
import { costSettings } from "./cost_settings.js";
import { renderOutboundControls, switchOutbound } from "./manual_nodes.js";
import { reloadEffective } from "./rules.js";

const MARKUP = `<article class="panel proxies-panel" aria-labelledby="proxies-heading">
<div class="panel-heading"><h2 id="proxies-heading">${t("AI 代理")}</h2>
<div class="button-row"><button type="button" id="proxies-current-node" class="button">${t("当前 AI 节点")}</button>
<button type="button" id="proxies-refresh" class="button">${t("刷新")}</button></div></div>
<div id="proxy-mode-notice" class="notice is-warning is-hidden" role="status"><p>${t("自选节点正在生效，AI 策略已暂停。二者只能启用一个；Codex 路由接入保持独立。")}</p>
<button type="button" id="proxy-mode-restore" class="button button-primary">${t("使用 AI 代理")}</button></div>
<fieldset id="proxy-mode-controls"><div id="openai-policy-card" class="policy-card"></div></fieldset>
</article>`;

const PHASE_WORDS = {
  idle: "等待创建", preparing: "准备独立检测环境", checking: "检测 OpenAI 可达性", rechecking: "复测连通性",
  applying: "校验并应用配置", completed: "配置已生成", failed: "生成失败", cancelled: "任务已停止",
};
const OUTLETS = {
  confirmed: ["ui-ai-outlet-confirmed", "已核对本轮推荐出口"],
  manual: ["ui-ai-outlet-manual", "已保留手动固定的节点"],
  saved: ["ui-ai-outlet-saved", "筛选结果已保存"],
  waiting: ["ui-ai-outlet-waiting", "等待可用节点"],
  unverified: ["ui-ai-outlet-unverified", "实际出口待核对"],
};
const HEALTH_WORDS = { pending: "未测试", testing: "检查中", passed: "可达", timeout: "超时", failed: "检测未通过", unavailable: "暂未测得" };

const activeProfile = () => pageState.activeProfile?.profile ?? null;
const aiInForce = () => pageState.manualOutbound?.mode === "ai";
const currentRunSnapshot = () => (coreRuns() && pageState.proxies ? pageState.proxies : null);
const nodeContext = () =>
  JSON.stringify([stateContextKey(), pageState.runtime?.startedAt ?? null, activeProfile()?.routingMode ?? "rule", pageState.manualOutbound?.mode ?? null]);

const card = { html: null, guard: false, pick: null, announcedFinish: null, openResults: false };

export function subscriptionName(profileId) {
  const entry = (pageState.subscriptions ?? []).find((item) => item.profile?.id === profileId);
  const profile = entry?.profile ?? (pageState.profiles ?? []).find((item) => item?.id === profileId);
  return profile?.displayName || null;
}

const ranked = (policy) => Number(policy?.benchmarkVersion) >= 2;

// The recommendations of a ranked policy, in rank order; nodes the live ranking lacks come last.
export function recommendations(policy, group, ranking, profile) {
  if (!ranked(policy)) return [];
  const live = ranking?.running === true && ranking.eligible === true && Boolean(ranking.lastCheck) &&
    ranking.profileId === profile?.id && ranking.revisionId === profile?.activeRevisionId;
  const liveNodes = new Map((live ? ranking.nodes ?? [] : []).map((node) => [node.name, node]));
  const selected = (policy.selectedNodes ?? []).filter((node) => !group || (group.all ?? []).includes(node.name));
  const list = selected.map((node, index) => {
    const evidence = liveNodes.get(node.name);
    return {
      name: node.name,
      rank: live ? evidence?.rank ?? null : index + 1,
      score: live ? evidence?.recommendationScore ?? null : node.score ?? null,
      streamSamples: live ? evidence?.streamSamples ?? 0 : 0,
      connectionSamples: (live ? evidence?.connectionSamples : undefined) ?? node.connectionSamples ?? 0,
      cooling: live && evidence?.cooldownSeconds > 0,
      unavailable: live && evidence !== undefined && evidence.probeOk !== true,
    };
  });
  const order = (entry) => (typeof entry.rank === "number" ? entry.rank : Number.POSITIVE_INFINITY);
  return list.sort((a, b) => order(a) - order(b));
}

const multiplier = (entry) => (typeof entry?.trafficMultiplier === "number" ? `${entry.trafficMultiplier}×` : "倍率未知");

// Everything the card shows, read from the page state.
function cardInput() {
  const profile = activeProfile();
  const task = pageState.openAiTask;
  const thisTask = Boolean(profile && task?.profileId === profile.id);
  const policy = profile?.openaiPolicy ?? null;
  const snapshot = currentRunSnapshot();
  const inRule = (profile?.routingMode ?? "rule") === "rule";
  const group = coreRuns() && inRule && aiInForce() ? snapshot?.proxies?.[FAILOVER_GROUP] ?? null : null;
  const context = nodeContext();
  const pending = nodeState.pending?.context === context ? nodeState.pending : null;
  if (card.pick && card.pick.context !== context) card.pick = null;
  const generating = thisTask && task.running === true;
  return {
    profile, task, thisTask, policy, group, pending, context,
    entries: snapshot?.proxies ?? {},
    ranking: group ? snapshot?.openaiRanking ?? null : null,
    generating,
    otherRunning: Boolean(task?.running === true && !thisTask),
    busy: pending !== null || (generating && task.phase === "applying"),
    health: healthCheck.view(),
  };
}

const button = (action, label, { disabled = false, busy = false, primary = false } = {}) =>
  `<button type="button" class="button${primary ? " button-primary" : ""}" data-openai-action="${action}"${busy ? ' aria-busy="true"' : ""}${disabled ? " disabled" : ""}>${t(label)}</button>`;

function headHtml(input) {
  const { policy, task, generating, otherRunning } = input;
  let subtitle;
  if (generating) {
    // The phase's word is a text of its own beside the counts.
    const counts = `${task.completed ?? 0}/${task.total ? task.total : "—"}`;
    subtitle = `<span>${t(PHASE_WORDS[task.phase] ?? task.phase ?? "")}</span> · ${escapeHtml(counts)}`;
  } else if (otherRunning) subtitle = t(`${subscriptionName(task.profileId) ?? "其他订阅"} 正在生成 OpenAI 容灾`);
  else if (policy?.enabled) {
    const count = policy.selectedNodes?.length ?? 0;
    subtitle = t(count === 1
      ? `${count} 个候选节点 · 暂无备用 · ${policy.healthyCount ?? 0}/${policy.candidateCount ?? 0} 个候选通过`
      : `${count} 个候选节点 · ${policy.healthyCount ?? 0}/${policy.candidateCount ?? 0} 个候选通过`);
  } else subtitle = t("尚未创建托管策略");
  return `<div class="policy-head" data-render-key="policy-head"><span class="policy-mark">AI</span>
<div><strong>${t("OpenAI 自动灾备")}</strong> <span class="pill">${t("托管策略")}</span><p class="muted">${subtitle}</p></div></div>`;
}

function actionsHtml(input) {
  const { policy, generating, otherRunning, health, busy, task } = input;
  const parts = [];
  if (generating) parts.push(button("cancel", "停止检测"));
  else if (otherRunning) parts.push(button("generate", "其他订阅生成中", { disabled: true, primary: true }));
  else parts.push(button("generate", policy?.enabled ? "重新筛选节点" : "生成 AI 策略", { primary: true }));
  const healthLabel = health.cancelling && health.pending ? "正在取消检查…" : health.starting ? "正在启动检查…" : health.running ? "健康检查中…" : "立即健康检查";
  parts.push(button("health", healthLabel, {
    busy: health.starting || health.running,
    disabled: !health.enabled || health.pending || health.running || busy,
  }));
  parts.push(button("details", "节点详情", { disabled: !(policy?.enabled && coreRuns()) }));
  if (policy?.enabled && task?.running !== true) parts.push(button("disable", "停用"));
  return `<div class="button-row policy-actions" data-render-key="policy-actions">${parts.join("")}</div>`;
}

function pinNoticeHtml(input) {
  const { group, busy, pending } = input;
  if (!group || group.type !== "Selector" || group.aiChoiceUnverified || group.now !== "REJECT") return "";
  if (pausedOnPin(group)) {
    const usable = candidateNames(input).some((name) => (group.all ?? []).includes(name) && !eligibilityReason(input.entries[name]));
    const restoring = pending?.group === FAILOVER_GROUP && pending.node === null;
    return `<section class="notice is-warning" data-render-key="ai-pin-notice"><strong>${tId("ui-ai-pin-paused", "OpenAI 新连接已暂停")}</strong>
<p>${t(`你固定的「${group.manualNode}」已不符合本组的使用条件。为保留你的选择，Brimvale 没有更换出口。`)}</p>
<div class="button-row"><button type="button" class="button" data-ai-pin-choose${busy || !usable ? " disabled" : ""}>${tId("ui-ai-pin-choose", "选择其他节点")}</button>
<button type="button" class="button" data-node-auto="${escapeHtml(FAILOVER_GROUP)}"${busy ? " disabled" : ""}>${t(restoring ? "正在恢复自动…" : "恢复自动")}</button></div></section>`;
  }
  if (!group.manualNode) return `<p class="notice" data-render-key="ai-auto-waiting">${tId("ui-ai-auto-waiting", "自动选点已开启，正在等待可用节点。")}</p>`;
  return "";
}

function candidateNames(input) {
  const { policy, group, ranking, profile } = input;
  if (ranked(policy)) return recommendations(policy, group, ranking, profile).map((entry) => entry.name);
  return (policy?.selectedNodes ?? []).map((node) => node.name).filter((name) => (group?.all ?? []).includes(name));
}

function healthResultsHtml(view) {
  const { snapshot, notice } = view;
  if (!snapshot && !notice) return "";
  const parts = [`<p>${t(notice || runSummary(snapshot))}</p>`];
  if (snapshot) {
    const when = snapshot.finishedAt ?? snapshot.startedAt;
    const date = when ? new Date(when) : null;
    const time = date && !Number.isNaN(date.getTime())
      ? new Intl.DateTimeFormat(currentFormatLocale(), { hour: "2-digit", minute: "2-digit", second: "2-digit", hourCycle: "h23" }).format(date)
      : "—";
    const line = snapshot.finishedAt
      ? `上次检查完成：${time} · 基础连通性检测，不代表账号登录或模型请求已验证。`
      : `本次开始：${time} · 基础连通性检测，不代表账号登录或模型请求已验证。`;
    parts.push(`<p class="muted">${t(line)}</p>`);
  }
  if (view.running) {
    const { all, done } = runCounts(snapshot);
    parts.push(`<progress max="${Math.max(1, all)}" value="${done}" ${attr("aria-label", "健康检查进度")}></progress>
${button("health-cancel", view.cancelling ? "正在取消…" : "取消检查", { disabled: view.cancelling })}`);
  }
  if (snapshot) {
    const { all, done } = runCounts(snapshot);
    const lines = (snapshot.nodes ?? []).map((node) => {
      const word = t(HEALTH_WORDS[node.state] ?? "暂未测得");
      const delay = typeof node.delayMs === "number" ? `<span> · ${node.delayMs} ms</span>` : "";
      return `<li><span class="node-name">${escapeHtml(node.name)}</span> <span>${word}${delay}</span></li>`;
    });
    parts.push(`<details class="health-results"${card.openResults ? " open" : ""}><summary>${t(`节点检查结果 · ${done}/${all}`)}</summary><ul>${lines.join("")}</ul></details>`);
  }
  const busy = view.pending || view.running;
  return `<section class="health-results-section" data-render-key="ai-health-results" aria-live="polite"${busy ? ' aria-busy="true"' : ""}>${parts.join("")}</section>`;
}

function diagnosticsHtml(task) {
  const d = task?.diagnostics;
  if (!d) return "";
  const value = (field, missing) => (typeof d[field] === "number" ? d[field] : missing);
  const line = `可提取 ${value("extracted", "待检测")} · 地区排除 ${value("excludedRegion", "待检测")} · 成本排除 ${value("excludedCost", "待确定")} · 符合条件 ${value("eligible", "待检测")} · 本轮检测 ${value("tested", "待检测")} · 初检通过 ${value("reachable", "待检测")} · 质量通过 ${value("qualityPassed", "待检测")} · 入选 ${value("selected", "待确定")}`;
  return `<p class="muted" data-render-key="policy-diagnostics">${t(line)}</p>`;
}

// Facets shown side by side, each a text of its own.
const facets = (texts) => texts.map((text) => `<span>${t(text)}</span>`).join(" · ");

function recommendationListHtml(input, list) {
  if (list.length === 0) return "";
  const { group, entries } = input;
  const rows = list.map((entry) => {
    const parts = [];
    if (group?.now === entry.name) parts.push("当前使用");
    if (entry.cooling) parts.push("冷却中 · 暂停自动选点");
    else if (entry.unavailable) parts.push("暂不参与自动选点");
    if (entry.streamSamples >= 3) parts.push(`模型流样本 ${entry.streamSamples} 条`);
    else if (entry.streamSamples > 0) parts.push(`真实模型流待验证（${entry.streamSamples} 条样本）`);
    else parts.push("真实模型流待验证");
    if (entry.connectionSamples > 0) parts.push(`连通性样本 ${entry.connectionSamples} 次`);
    const score = typeof entry.score === "number" ? `${entry.score.toFixed(1)} 分` : "评分待更新";
    const right = group ? [multiplier(entries[entry.name]), score] : [score];
    return `<li data-render-key="${escapeHtml(entry.name)}"><span class="rank">${escapeHtml(entry.rank === null ? "—" : `${entry.rank}.`)}</span>
<span class="node-name">${escapeHtml(entry.name)}</span> <small class="muted">${facets(parts)}</small> <span class="recommendation-score">${facets(right)}</span></li>`;
  });
  return `<section class="recommendations" data-render-key="recommendations"><h3>${t("推荐顺序")}</h3><ol>${rows.join("")}</ol></section>`;
}

function nodeChoiceHtml(input, list) {
  const { group, entries, pending, busy } = input;
  const key = `node-choice:${FAILOVER_GROUP}`;
  if (!CHOOSABLE_TYPES.has(group.type) || !Array.isArray(group.all)) {
    return `<p class="muted" data-render-key="${escapeHtml(key)}">${t("此组由配置决定出口，不支持单节点手动选择。")}</p>`;
  }
  const reason = (name) => (!group.all.includes(name) ? "节点已不在当前策略组" : eligibilityReason(entries[name]));
  const usable = (name) => Boolean(name) && !reason(name);
  const current = group.manualNode || (typeof group.fixed === "string" && group.fixed ? group.fixed : null) || group.now || null;
  const candidates = candidateNames(input);
  const rankOf = new Map(list.map((entry) => [entry.name, entry]));
  const wanted = pending?.group === FAILOVER_GROUP && pending.node ? pending.node : card.pick?.node ?? current;
  const shown = candidates.includes(wanted) ? wanted : null;
  const operation = pending !== null;
  const anyUsable = candidates.some(usable);
  const mode = group.manualNode ? "手动固定 · 自动切换已暂停" : group.type === "Selector" ? "自动 · 稳定优先" : group.fixed ? "手动优先 · 失效时由核心回退" : "自动选择";
  const options = candidates.map((name) => {
    const evidence = rankOf.get(name);
    const rank = typeof evidence?.rank === "number" ? `${evidence.rank}. ` : "";
    const texts = [multiplier(entries[name])];
    if (evidence?.cooling) texts.push("冷却中");
    if (!usable(name)) texts.push(reason(name));
    // An option holds text alone: an empty comment ends each translated text before the separator.
    const label = `${escapeHtml(`${rank}${name}`)}${texts.map((text) => `<!----> · ${t(text)}`).join("")}`;
    return `<option value="${escapeHtml(name)}"${name === shown ? " selected" : ""}${usable(name) ? "" : " disabled"}>${label}</option>`;
  });
  if (!shown) options.unshift(`<option value="" disabled selected>${t("请选择节点")}</option>`);
  const applied = choiceApplied(group, shown);
  const applying = operation && pending.node !== null;
  const submitLabel = applying ? "正在应用节点…" : applied ? "已应用" : "应用节点";
  const submitDisabled = busy || operation || !usable(shown) || applied;
  const restoring = operation && pending.node === null;
  const restorable = restoring || Boolean(group.manualNode) || (["Fallback", "URLTest"].includes(group.type) && Boolean(group.fixed));
  const restore = restorable && !pausedOnPin(group)
    ? `<button type="button" class="button" data-node-auto="${escapeHtml(FAILOVER_GROUP)}"${busy || operation ? " disabled" : ""}>${t(restoring ? "正在恢复自动…" : "恢复自动")}</button>`
    : "";
  let help = "";
  if (anyUsable && shown && !usable(shown)) help = `请先选择一个可用节点。${reason(shown)}`;
  else if (!anyUsable) help = `暂无可手动选用的节点。${shown ? reason(shown) ?? "" : ""}`;
  if (group.manualNode && !pausedOnPin(group) && !candidates.includes(group.manualNode)) help = "原手动节点已不在候选中，请重新选择或恢复自动；不会静默恢复自动。";
  return `<form class="node-choice-form" data-render-key="${escapeHtml(key)}" data-node-group="${escapeHtml(FAILOVER_GROUP)}">
<p class="muted">${t(mode)}</p>
<select class="node-choice-list" name="node" ${attr("aria-label", `${FAILOVER_GROUP} · 选择节点`)}${busy || operation || !anyUsable ? " disabled" : ""}>${options.join("")}</select>
<button type="submit" class="button${applied ? "" : " button-primary"}"${submitDisabled ? " disabled" : ""}>${t(submitLabel)}</button>${restore}
<p class="muted node-choice-help"${help ? "" : " hidden"}>${t(help)}</p></form>`;
}

// A date that is not today is formatted in the format locale: formatted again at a language switch.
const benchmarkedText = (at) => translateText(formatTimeShort(at || null));

function factsHtml(input, list) {
  const { policy, group } = input;
  const first = ranked(policy) ? list[0]?.name : policy?.selectedNodes?.[0]?.name;
  const node = group?.now || first || "—";
  let strategy = "基础 Fallback · 可能自动回切";
  if (group?.manualNode) strategy = "手动固定 · 暂停自动切换";
  else if (group?.fixed) strategy = "手动优先 · 失效后由核心回退";
  else if ((policy?.selectedNodes?.length ?? 0) === 1) strategy = "单节点 · 暂无备用";
  else if (ranked(policy)) strategy = "按推荐顺序接替 · 健康节点保持";
  return `<dl class="facts" data-render-key="policy-facts">
<dt>${t(group?.now ? "当前节点" : "候选首选")}</dt><dd>${escapeHtml(node)}</dd>
<dt>${t("自动维护")}</dt><dd>${t(policy?.autoMaintain ? "订阅更新后执行" : "仅手动执行")}</dd>
<dt>${t("上次筛选")}</dt><dd data-benchmarked-at="${escapeHtml(policy?.lastBenchmarkedAt ?? "")}">${escapeHtml(benchmarkedText(policy?.lastBenchmarkedAt))}</dd>
<dt>${t("故障策略")}</dt><dd>${t(strategy)}</dd></dl>`;
}

export function policyCardHtml(input) {
  if (!input.profile) {
    return `<div class="policy-empty" data-render-key="policy-empty"><span class="policy-mark">AI</span><strong>${t("OpenAI 自动灾备")}</strong>
<p class="muted">${t("激活一个包含显式节点的订阅后即可生成。")}</p></div>`;
  }
  const { policy, task, thisTask, generating, group, ranking, profile } = input;
  const list = recommendations(policy, group, ranking, profile);
  const parts = [headHtml(input), actionsHtml(input)];
  if (policy?.enabled) parts.push(pinNoticeHtml(input));
  if (policy?.enabled && ranked(policy)) parts.push(`<p class="muted" data-render-key="screen-rule">${tId("ui-ai-screen-rule", "完整筛选后，自动模式使用排名第一的合格节点；手动固定的选择保持不变。")}</p>`);
  if (generating) {
    const percent = task.total ? Math.min(100, Math.round(((task.completed ?? 0) / task.total) * 100)) : 6;
    parts.push(`<div class="policy-progress" data-render-key="policy-progress"><div class="progress-bar" role="progressbar" ${attr("aria-label", task.message ?? "")} aria-valuenow="${percent}" aria-valuemin="0" aria-valuemax="100"><span style="width: ${percent}%"></span></div>
<p>${t(task.message ?? "")}</p></div>`);
  }
  parts.push(`<p class="muted" data-render-key="policy-size">${t("至少 1 个合格节点即可使用，最多保留 10 个优选节点。单节点时无备用出口，2 个及以上支持自动故障切换。")}</p>`);
  parts.push(healthResultsHtml(input.health));
  if (thisTask) parts.push(diagnosticsHtml(task));
  if ((profile.routingMode ?? "rule") !== "rule") {
    parts.push(`<p class="notice is-warning" data-render-key="routing-warning">${t("当前为全局或直连模式，AI 专用分流规则暂不参与。需要 AI 分流时，请先在「自选节点」选择规则模式，再切回 AI 代理。")}</p>`);
  }
  if (thisTask && task.phase === "failed" && task.error) parts.push(`<p class="notice is-error" data-render-key="policy-error">${t(task.error)}</p>`);
  const live = ranking?.profileId === profile.id && ranking?.revisionId === profile.activeRevisionId && ranking?.running === true;
  if (live && ranking.commonFailure) parts.push(`<p class="notice is-warning" data-render-key="common-failure">${t("多个出口同时探测失败，等待复查。")}</p>`);
  if (ranked(policy)) parts.push(recommendationListHtml(input, list));
  else if (policy?.enabled) parts.push(`<p class="muted" data-render-key="unranked">${t("重新筛选节点后可查看推荐顺序。")}</p>`);
  if (group && policy?.enabled) parts.push(nodeChoiceHtml(input, list));
  else parts.push(`<p class="muted" data-render-key="no-choice">${t("生成灾备并启动核心后，可手动选择候选节点。不需要 OpenAI 灾备时，请在「自选节点」页切换为普通策略组选点。")}</p>`);
  parts.push(factsHtml(input, list));
  const closing = ranked(policy)
    ? "评分权重为模型流完成率 45%、连通性 25%、流量倍率 20%、延迟与波动 10%。缺少可归因的模型流样本时，按现有证据暂定推荐。 AI 自动选点通过当前订阅的规则模式生效。切换只影响后续命中此组的新连接，不会断开已有会话。域名路由或本地规则可能优先。"
    : "基础探测仅验证接口可达。 AI 自动选点通过当前订阅的规则模式生效。切换只影响后续命中此组的新连接，不会断开已有会话。域名路由或本地规则可能优先。";
  parts.push(`<p class="muted" data-render-key="policy-closing">${t(closing)}</p>`);
  return parts.join("");
}

export function renderPolicyCard() {
  const element = byId("openai-policy-card");
  if (!element || pageState.view !== "proxies" || card.guard) return;
  const html = policyCardHtml(cardInput());
  if (html === card.html) return;
  card.html = html;
  morphHtml(element, html);
  for (const cell of element.querySelectorAll("[data-benchmarked-at]")) setLiveText(cell, () => benchmarkedText(cell.dataset.benchmarkedAt));
  const list = element.querySelector(".node-choice-list");
  const chosen = list?.querySelector("option[selected]");
  if (list && chosen && list.value !== chosen.value) list.value = chosen.value;
}

function repaintTaskViews() {
  card.html = null;
  renderPolicyCard();
  renderView("subscriptions");
}

// ---- the health check ----

export const healthCheck = new HealthCheck({
  scope: healthCheckScope,
  start: (scope) => nativeApi.startAiHealthCheck(scope),
  status: () => nativeApi.nodeTestStatus(),
  cancel: (taskId) => nativeApi.cancelNodeTest(taskId),
  onChange: () => renderPolicyCard(),
  describeError: failureText,
});

// ---- generation and the task ----

export async function startGeneration(profileId = null) {
  if (!aiInForce()) {
    navigateTo("proxies");
    showToast("请先点击「使用 AI 代理」确认切换，再生成灾备策略。", "info");
    return;
  }
  const id = profileId ?? activeProfile()?.id;
  if (!id) {
    showToast("请选择需要生成 OpenAI 容灾的订阅", "error");
    return;
  }
  const name = subscriptionName(id) ?? "订阅";
  const task = await runAction(`${name}：OpenAI 容灾生成已启动`, () => nativeApi.startOpenAiPolicyGeneration(id, true));
  if (task) pageState.openAiTask = task;
  repaintTaskViews();
}

export async function stopGeneration() {
  const task = await runAction("正在停止检测", () => nativeApi.cancelOpenAiPolicyGeneration());
  if (task) pageState.openAiTask = task;
  repaintTaskViews();
}

function finishToast(task) {
  if (task.phase === "completed") {
    const name = subscriptionName(task.profileId) ?? "订阅";
    const outlet = OUTLETS[task.outlet];
    const kind = task.outlet === "unverified" || task.outlet === "waiting" ? "info" : "success";
    const message = task.message ?? "";
    if (!outlet) showToast(message, kind);
    else {
      // The task's message and the outlet's word follow a later language switch.
      const args = () => ({ name, detail: translateText(message), outlet: translateText(outlet[1], outlet[0]) });
      showMessageToast("ui-ai-screen-result", `${name}：${message} · ${outlet[1]}`, args, kind);
    }
    return true;
  }
  if (task.phase === "failed") showToast(task.error || task.message || "", "error");
  else if (task.phase === "cancelled") showToast("OpenAI 节点筛选已停止", "info");
  return false;
}

async function refreshAfterPolicy(task) {
  await refreshBase();
  if (coreRuns() && (!task || task.profileId === activeProfile()?.id)) await Promise.all([refreshProxies(true), reloadEffective()]);
}

export function pollPolicyTask() {
  return taskRunner
    .run("ai-task", stateContextKey(), async () => {
      const before = pageState.openAiTask;
      let task;
      try {
        task = await nativeApi.openAiPolicyTask();
      } catch (error) {
        showErrorToast(error);
        return;
      }
      pageState.openAiTask = task;
      repaintTaskViews();
      if (announceFinish(before, task)) await refreshAfterPolicy(task);
    })
    .catch(() => {});
}

// Tells a task's end once, whichever read saw it end first: this poll or the base refresh. Whether
// the stored policy is to be read again.
function announceFinish(before, task) {
  if (before?.running !== true || !task || task.running === true || task.finishedAt === card.announcedFinish) return false;
  card.announcedFinish = task.finishedAt;
  return finishToast(task);
}

refreshHooks.policyTaskStored = (before, task) => {
  if (announceFinish(before, task)) setTimeout(() => refreshAfterPolicy(task).catch(() => {}), 0);
};

async function disablePolicy() {
  const profile = activeProfile();
  const answer = await runAction("OpenAI 自动灾备已停用", () => nativeApi.disableOpenAiPolicy(profile.id));
  if (answer !== null) await refreshAfterPolicy(null);
}

function openFailoverDetails() {
  if (!aiInForce() || (activeProfile()?.routingMode ?? "rule") !== "rule" || activeProfile()?.openaiPolicy?.enabled !== true) {
    showToast("当前未启用规则模式下的 AI 策略组", "info");
    return;
  }
  nodeViewHooks.openDetails?.(FAILOVER_GROUP);
}

// ---- the interaction guard and the card's clicks ----

function releaseGuard() {
  if (!card.guard) return;
  card.guard = false;
  renderPolicyCard();
}

function onCardClick(event) {
  const action = event.target.closest?.("[data-openai-action]");
  if (action && !action.disabled && activeProfile()) {
    const which = action.dataset.openaiAction;
    if (which === "generate") startGeneration();
    else if (which === "cancel") stopGeneration();
    else if (which === "health" || which === "health-cancel") {
      card.guard = false;
      healthCheck.run(which === "health" ? "start" : "cancel");
    } else if (which === "details") openFailoverDetails();
    else if (which === "disable") disablePolicy();
    return;
  }
  if (event.target.closest?.("[data-ai-pin-choose]")) {
    const list = byId("openai-policy-card").querySelector(".node-choice-list");
    list?.focus();
    list?.showPicker?.();
  }
}

function mount() {
  const section = mountSection("proxies", MARKUP);
  if (!section || section.dataset.wired) return;
  section.dataset.wired = "true";
  const element = byId("openai-policy-card");
  element.addEventListener("pointerdown", () => (card.guard = true));
  element.addEventListener("keydown", (event) => {
    if ((event.key === "Enter" || event.key === " ") && event.target.closest?.("button, summary")) card.guard = true;
  });
  element.addEventListener("click", onCardClick);
  element.addEventListener("toggle", (event) => {
    if (event.target.classList?.contains("health-results")) card.openResults = event.target.open;
  }, true);
  element.addEventListener("change", (event) => {
    if (!event.target.classList?.contains("node-choice-list") || nodeState.pending) return;
    card.pick = { context: nodeContext(), node: event.target.value };
    card.html = null;
    renderPolicyCard();
  });
  for (const name of ["pointerup", "pointercancel", "keyup"]) document.addEventListener(name, () => setTimeout(releaseGuard, 0));
  window.addEventListener("blur", releaseGuard);
  byId("proxies-refresh").addEventListener("click", () => refreshViewButton("proxy-button", "#proxies-refresh", () => refreshProxies()));
  byId("proxies-current-node").addEventListener("click", openFailoverDetails);
  byId("proxy-mode-restore").addEventListener("click", () => switchOutbound("ai"));
  setInterval(() => {
    if (pageState.view === "proxies" && document.visibilityState !== "hidden" && !lifecycleGate.paused) healthCheck.refresh();
  }, TEST_POLL_MS);
  // The restore notice and the mode controls follow the outbound mode held since the start.
  renderOutboundControls();
}

// A node-choice form submits its group and node; the card's "恢复自动" gives its group back.
function wireChoices() {
  const section = byId("proxies-view");
  if (!section || section.dataset.choicesWired) return;
  section.dataset.choicesWired = "true";
  section.addEventListener("submit", (event) => {
    const form = event.target.closest?.("form[data-node-group]");
    if (!form) return;
    event.preventDefault();
    const submit = form.querySelector("button[type=submit]");
    const option = form.querySelector("select")?.selectedOptions?.[0];
    if (!submit || submit.disabled || !option || option.disabled || !option.value) return;
    card.guard = false;
    selectNode(form.dataset.nodeGroup, option.value, submit);
  });
  section.addEventListener("click", (event) => {
    const auto = event.target.closest?.("#openai-policy-card [data-node-auto]");
    if (!auto || auto.disabled) return;
    card.guard = false;
    selectNode(auto.dataset.nodeAuto, null, auto);
  });
}

nodeViewHooks.failoverApplied = () => (card.pick = null);

refreshHooks.pollPolicyTask = pollPolicyTask;
registerView("proxies", {
  render: renderPolicyCard,
  enter: () => {
    card.html = null;
    pollPolicyTask();
    healthCheck.refresh();
    refreshProxies();
    costSettings.load();
  },
});
setUpWhenNeeded("proxies", mount, wireChoices);
