// The manual nodes view: the outbound mode and its switch, the active profile and routing mode, and
// the groups the routing mode uses with their member nodes, searchable, sortable and shown 200 at a
// time, where the user chooses a node or gives a group back to automatic choice.

import { confirmAction } from "../frame/dialogs.js";
import { failureText, runAction, setFailureText, showErrorToast } from "../frame/errors.js";
import { escapeHtml } from "../frame/escape.js";
import { morphHtml } from "../frame/morph.js";
import { nativeApi } from "../frame/native_api.js";
import { lifecycleGate } from "../frame/gate.js";
import { refreshBase, refreshHooks } from "../frame/refresh.js";
import { navigateTo } from "../frame/shell.js";
import { busy, pageState, raiseControlRevision } from "../frame/state.js";
import { showToast } from "../frame/toast.js";
import { registerView, setUpView, setUpWhenNeeded } from "../frame/views.js";
import { currentFormatLocale, setMessage, setText } from "../i18n/runtime.js";
import { attr, byId, mountSection, t } from "./markup.js";
import { CHOOSABLE_TYPES, FAILOVER_GROUP, groupList, nodeState, nodeViewHooks, refreshProxies, selectNode } from "./nodes.js";
import { TEST_POLL_MS, NodeTests, manualTestScope } from "./node_tests.js";
import { setRoutingMode } from "./proxy_control.js";

export const PAGE_ROWS = 200;

const MARKUP = `<article class="panel manual-panel" aria-labelledby="manual-heading">
<div class="panel-heading"><h2 id="manual-heading">${t("自选节点")}</h2>
<button type="button" id="manual-refresh" class="button">${t("刷新")}</button></div>
<p class="muted">${t("按订阅策略组选择出口，保留原有分流规则。")}</p>
<p id="manual-current" role="status">${t("正在读取选点方式…")}</p>
<button type="button" id="manual-apply" class="button button-primary">${t("使用自选节点")}</button>
<p class="muted">${t("与 AI 代理互斥，二者仅一个生效；域名路由独立，不受切换影响。不会自动开启系统代理或 TUN。")}</p>
<p id="manual-result" role="status"></p>
<div class="node-test-controls">
<button type="button" id="manual-test-all" class="button">${t("测试全部")}</button>
<button type="button" id="manual-test-cancel" class="button is-hidden">${t("停止测试")}</button>
<progress id="manual-test-progress" class="is-hidden" ${attr("aria-label", "节点测试进度")}></progress>
<p id="manual-test-status" class="muted" role="status">${t("正在读取测试状态…")}</p>
</div>
<fieldset id="manual-controls">
<select id="manual-profile" ${attr("aria-label", "配置")}></select>
<div id="manual-routing-mode" class="segmented">
<button type="button" class="button" data-routing-mode="rule">${t("规则")}</button>
<button type="button" class="button" data-routing-mode="global">${t("全局")}</button>
<button type="button" class="button" data-routing-mode="direct">${t("直连")}</button>
</div>
<p class="muted">${t("规则：按分流规则使用各组；全局：使用 GLOBAL；直连：不使用代理节点。自动组手动优先，失效时仍可由核心回退。")}</p>
<input id="manual-search" type="search" ${attr("placeholder", "搜索节点名称或协议")} ${attr("aria-label", "搜索节点名称或协议")}>
<select id="manual-sort" ${attr("aria-label", "排序")}><option value="source">${t("订阅顺序")}</option><option value="delay">${t("延迟优先")}</option><option value="name">${t("名称")}</option></select>
</fieldset>
<div id="proxy-groups" class="card-list"></div>
</article>`;

const MODE_WORDS = { manual: "自选节点", ai: "AI 代理" };
const modeWord = (mode) => MODE_WORDS[mode === "manual" ? "manual" : "ai"];

const outbound = { writing: false, refreshing: false, readCount: 0 };
const limits = new Map();
let limitKey = "";
const openGroups = new Set();
let cardsShown = false;

const legacyPending = () => Boolean(pageState.manualOutbound?.legacySelection);
const activeProfile = () => pageState.activeProfile?.profile ?? null;
const locked = () => pageState.manualOutbound?.mode !== "manual" || busy.outboundWriting;

function paintOutbound() {
  const record = pageState.manualOutbound;
  const current = byId("manual-current");
  if (!current) return;
  const word = modeWord(record?.mode);
  if (legacyPending()) setText(current, "旧版固定出口待迁移：请确认使用订阅策略组选点。");
  else if (record?.activeProfileId ?? activeProfile()) setMessage(current, "ui-9fce1c210321c4", `当前选点方式：${word}`, { p1: word });
  else setMessage(current, "ui-77391f87190659", `未启用 · 请先添加并选用配置（已选${word}）`, { p1: word });
  byId("manual-apply").disabled = outbound.writing || (record?.mode === "manual" && !legacyPending());
  byId("manual-controls").disabled = outbound.writing || record?.mode !== "manual" || legacyPending();
}

async function refreshOutbound(full) {
  if (outbound.writing || outbound.refreshing) return;
  outbound.refreshing = true;
  const button = byId("manual-refresh");
  button.disabled = true;
  setText(button, "正在刷新…");
  const read = ++outbound.readCount;
  try {
    const record = await nativeApi.manualOutbound();
    if (read === outbound.readCount && !outbound.writing) {
      pageState.manualOutbound = record;
      paintOutbound();
      setText(byId("manual-result"), "");
    }
    if (full) {
      await refreshBase();
      await refreshProxies(true);
    }
  } catch (error) {
    if (read === outbound.readCount) setFailureText(byId("manual-result"), error);
  } finally {
    outbound.refreshing = false;
    setText(button, "刷新");
    button.disabled = outbound.writing;
  }
}

const SWITCH_MESSAGES = {
  manual: "暂停 AI 自动筛选与灾备，恢复订阅原有策略组和分流规则。既有 AI 偏好会保留，域名路由设置不变。核心运行中会重新加载配置。",
  ai: "暂停自选节点操作，启用当前配置中已保存的 AI 策略；尚未生成策略时需在 AI 代理页生成。域名路由设置不变。核心运行中会重新加载配置。",
};

export async function switchOutbound(mode) {
  const record = pageState.manualOutbound;
  if (outbound.writing || !record) return;
  // Its outcome is written in this view's result line, also when the AI view asked for it.
  setUpView("manual");
  outbound.writing = true;
  outbound.readCount += 1;
  paintOutbound();
  const word = modeWord(mode);
  try {
    const confirmed = await confirmAction({ title: `切换为${word}？`, message: SWITCH_MESSAGES[mode], confirmLabel: `使用${word}` });
    if (!confirmed) return;
    raiseControlRevision();
    busy.outboundWriting = true;
    let written;
    try {
      written = await nativeApi.setManualOutbound(mode, record.revision);
    } catch (error) {
      showErrorToast(error);
      setFailureText(byId("manual-result"), error);
      return;
    } finally {
      busy.outboundWriting = false;
      raiseControlRevision();
    }
    pageState.manualOutbound = written;
    setText(byId("manual-result"), `已切换为${word}；核心未运行时，下次启动生效。`);
    pageState.proxies = null;
    renderOutboundControls();
    renderManual();
    if (!(await refreshBase())) setText(byId("manual-result"), "选点方式已保存，请刷新页面状态。");
  } finally {
    outbound.writing = false;
    paintOutbound();
  }
}

export function renderOutboundControls() {
  const record = pageState.manualOutbound;
  const aiInForce = record?.mode === "ai" && !legacyPending();
  const openAi = byId("managed-subscription-openai");
  if (openAi) openAi.disabled = !aiInForce;
  const aiControls = byId("proxy-mode-controls");
  if (aiControls) aiControls.disabled = !aiInForce;
  byId("proxy-mode-notice")?.classList.toggle("is-hidden", aiInForce);
  if (!outbound.writing) paintOutbound();
  paintNodeTests();
  const select = byId("manual-profile");
  if (select && document.activeElement !== select) {
    const active = activeProfile()?.id;
    const options = [`<option value="">${t("请选择配置")}</option>`].concat(
      pageState.profiles.map((profile) => {
        const local = profile.source?.type !== "remote_subscription";
        const name = escapeHtml(profile.displayName ?? "");
        return `<option value="${escapeHtml(profile.id)}"${profile.id === active ? " selected" : ""}>${name}${local ? ` · ${t("本地 YAML")}` : ""}</option>`;
      }),
    );
    select.innerHTML = options.join("");
  }
  const blocked = !activeProfile() || aiInForce || legacyPending();
  const mode = activeProfile()?.routingMode ?? "rule";
  for (const button of document.querySelectorAll("#manual-routing-mode [data-routing-mode], #home-routing-mode [data-routing-mode]")) {
    button.disabled = blocked;
    const on = button.dataset.routingMode === mode && Boolean(activeProfile());
    button.classList.toggle("is-active", on);
    button.setAttribute("aria-pressed", String(on));
  }
}

// ---- the group list ----

const searchText = () => (byId("manual-search")?.value ?? "").trim().toLowerCase();
const sortOrder = () => byId("manual-sort")?.value ?? "source";

function memberDelay(entry) {
  const last = Array.isArray(entry?.history) ? entry.history.at(-1)?.delay : null;
  return typeof last === "number" && last > 0 ? last : null;
}

const RESULT_WORDS = { pending: "未测试", testing: "测试中…", timeout: "超时", failed: "测试失败", unavailable: "暂未测得" };

function shownDelay(name, results) {
  const result = results.get(name);
  if (result) return result.state === "passed" && typeof result.delayMs === "number" ? result.delayMs : null;
  return memberDelay(pageState.proxies.proxies[name]);
}

function members(group, results) {
  const entries = pageState.proxies.proxies;
  const search = searchText();
  const list = (entries[group].all ?? []).filter((name) => `${name} ${entries[name]?.type ?? ""}`.toLowerCase().includes(search));
  const order = sortOrder();
  if (order === "name") {
    const collator = new Intl.Collator(currentFormatLocale());
    list.sort((a, b) => collator.compare(a, b));
  } else if (order === "delay") {
    const delay = (name) => shownDelay(name, results) ?? Number.POSITIVE_INFINITY;
    list.sort((a, b) => delay(a) - delay(b));
  }
  return list;
}

function nodeListHtml(group) {
  const entries = pageState.proxies.proxies;
  const entry = entries[group];
  const results = nodeTests.results();
  const list = members(group, results);
  const scoped = nodeTests.scope !== null;
  const limit = limits.get(group) ?? PAGE_ROWS;
  const choosable = CHOOSABLE_TYPES.has(entry.type);
  const pending = nodeState.pending;
  const rows = list.slice(0, limit).map((name) => {
    const selected = name === entry.now;
    const applying = pending?.group === group && pending?.node === name;
    const state = applying ? "正在应用…" : selected ? "当前选中" : "候选";
    const disabled = locked() || nodeState.operationBusy || !choosable;
    const measuring = nodeTests.testing(name, group);
    const delayDisabled = locked() || !scoped || nodeTests.busy() || nodeState.operationBusy || nodeTests.testing(name);
    const result = results.get(name);
    const history = memberDelay(entries[name]);
    let delayText = history ? `${history} ms` : "测速";
    if (measuring) delayText = "测速中…";
    else if (result) delayText = result.state === "passed" && result.delayMs ? `${result.delayMs} ms` : RESULT_WORDS[result.state] ?? "暂未测得";
    return `<div class="node-row${selected ? " is-selected" : ""}" data-render-key="${escapeHtml(name)}">
<button type="button" class="node-choice" data-node-choice="${escapeHtml(name)}" data-node-group="${escapeHtml(group)}" aria-pressed="${selected}"${applying ? ' aria-busy="true"' : ""}${disabled ? " disabled" : ""}>
<span class="node-name">${escapeHtml(name)}</span> <small>${entries[name]?.type ? escapeHtml(entries[name].type) : t("节点")} · ${t(state)}</small></button>
<button type="button" class="proxy-delay node-latency" data-proxy="${escapeHtml(name)}" data-proxy-group="${escapeHtml(group)}" ${attr("aria-label", measuring ? `正在测试 ${name} 延迟` : `测试 ${name} 延迟`)}${measuring ? ' aria-busy="true"' : ""}${delayDisabled ? " disabled" : ""}>${t(delayText)}</button>
</div>`;
  });
  const more = list.length > limit
    ? `<button type="button" class="button" data-node-more="${escapeHtml(group)}" data-render-key="more">${t(`显示更多（${limit}/${list.length}）`)}</button>`
    : "";
  const empty = list.length === 0 ? `<p class="muted" data-render-key="none">${t("没有匹配节点。")}</p>` : "";
  return `<div class="node-list" role="group" ${attr("aria-label", `${group} 节点`)}>${rows.join("")}${empty}${more}</div>`;
}

function groupCardHtml(group, index) {
  const entry = pageState.proxies.proxies[group];
  const open = openGroups.has(group) || (!cardsShown && index === 0) || searchText() !== "";
  if (open) openGroups.add(group);
  const restorable = nodeState.pending?.group === group && nodeState.pending?.node === null
    || (["Fallback", "URLTest"].includes(entry.type) && entry.fixed);
  const restoring = nodeState.pending?.group === group && nodeState.pending?.node === null;
  const restore = restorable
    ? `<button type="button" class="button" data-node-auto="${escapeHtml(group)}"${restoring ? ' aria-busy="true"' : ""}${restoring || locked() || nodeState.operationBusy ? " disabled" : ""}>${t(restoring ? "正在恢复…" : "恢复自动")}</button>`
    : "";
  const now = entry.now ? escapeHtml(entry.now) : t("按组策略");
  return `<details class="proxy-card manual-group" data-render-key="${escapeHtml(group)}" data-group="${escapeHtml(group)}"${open ? " open" : ""}>
<summary><strong class="group-name">${escapeHtml(group)}</strong> <span class="muted">${now} · ${t(`${entry.all.length} 节点`)}</span> <span class="pill">${escapeHtml(entry.type ?? "")}</span></summary>
<div class="group-actions"><button type="button" class="button proxy-details" data-node-details-group="${escapeHtml(group)}">${t("当前出口详情")}</button>${restore}</div>
${open ? nodeListHtml(group) : ""}
</details>`;
}

export function renderManual() {
  if (pageState.view !== "manual") return;
  const container = byId("proxy-groups");
  if (!container) return;
  const profile = activeProfile();
  const key = JSON.stringify([profile?.id, profile?.activeRevisionId, searchText(), sortOrder()]);
  if (key !== limitKey) {
    limits.clear();
    limitKey = key;
  }
  const mode = profile?.routingMode ?? "rule";
  const running = pageState.runtime?.phase === "running";
  const groups = running && pageState.proxies ? groupList(pageState.proxies, mode) : [];
  if (groups.length === 0) {
    container.className = "card-list empty-state";
    container.replaceChildren();
    if (!profile) setText(container, "还没有选用配置。请添加订阅或导入本地 YAML 后选用。");
    else if (mode === "direct") setText(container, "直连模式不使用代理节点，切回规则或全局模式后选择。");
    else if (nodeState.readIssue) container.textContent = nodeState.readIssue;
    else setText(container, "启动核心后查看订阅策略组及提供器节点。");
    cardsShown = false;
    return;
  }
  container.className = "card-list manual-groups";
  morphHtml(container, groups.map(groupCardHtml).join(""));
  cardsShown = true;
}

// ---- node tests ----

export const nodeTests = new NodeTests({
  scope: manualTestScope,
  start: (scope) => nativeApi.startNodeTest(scope),
  status: () => nativeApi.nodeTestStatus(),
  cancel: (taskId) => nativeApi.cancelNodeTest(taskId),
  delay: (name) => nativeApi.testProxyDelay(name, null, 5000),
  onChange: () => {
    paintNodeTests();
    renderManual();
  },
  describeError: failureText,
});

function paintNodeTests() {
  const start = byId("manual-test-all");
  if (!start) return;
  const view = nodeTests.controls();
  setText(start, view.label);
  start.disabled = view.startDisabled;
  start.toggleAttribute("aria-busy", view.startBusy);
  const stop = byId("manual-test-cancel");
  stop.classList.toggle("is-hidden", !view.stopShown);
  setText(stop, view.stopLabel);
  stop.disabled = view.stopBusy;
  stop.toggleAttribute("aria-busy", view.stopBusy);
  const progress = byId("manual-test-progress");
  progress.classList.toggle("is-hidden", !view.progress);
  if (view.progress) {
    progress.max = view.progress.max;
    progress.value = view.progress.value;
  }
  setText(byId("manual-test-status"), view.status);
}

async function testOneNode(group, name) {
  if (!nodeTests.scope) {
    showToast("节点测试尚未就绪，请等待当前操作结束后重试", "info");
    return;
  }
  const outcome = await nodeTests.runSingle(group, name);
  if (!outcome || pageState.view !== "manual") return;
  if (outcome.error !== undefined) showErrorToast(outcome.error);
  else if (outcome.result.state !== "passed") showToast("本次暂未测得有效延迟", "info");
  else showToast(`延迟：${outcome.result.delayMs} ms`, "success");
}

function goToGroup(group) {
  let card;
  let target;
  if (group === FAILOVER_GROUP) {
    navigateTo("proxies");
    card = byId("openai-policy-card");
    target = card?.querySelector(".node-choice-list:not(:disabled)") ?? card?.querySelector("button:not(:disabled)");
  } else {
    openGroups.add(group);
    navigateTo("manual");
    renderManual();
    card = [...document.querySelectorAll("#proxy-groups [data-group]")].find((element) => element.dataset.group === group);
    if (card) card.open = true;
    target = card?.querySelector(".node-list button, button");
  }
  if (!card) return;
  card.scrollIntoView?.({ behavior: "smooth", block: "center" });
  target?.focus({ preventScroll: true });
}

async function chooseProfile(select) {
  const id = select.value;
  if (!id || id === activeProfile()?.id) return;
  const confirmed = await confirmAction({
    title: "选用配置？",
    message: "将加载此配置的订阅策略组和分流规则，不自动开启系统代理或 TUN。",
    confirmLabel: "选用配置",
    returnFocus: select,
  });
  if (confirmed) await runAction("配置已选用", () => nativeApi.activateProfile(id, null));
  select.blur();
  await refreshBase();
}

function mount() {
  const section = mountSection("manual", MARKUP);
  if (!section || section.dataset.wired) return;
  section.dataset.wired = "true";
  byId("manual-refresh").addEventListener("click", () => refreshOutbound(true));
  byId("manual-apply").addEventListener("click", () => switchOutbound("manual"));
  byId("manual-profile").addEventListener("change", (event) => chooseProfile(event.target));
  byId("manual-routing-mode").addEventListener("click", async (event) => {
    const button = event.target.closest?.("[data-routing-mode]");
    if (!button || button.disabled) return;
    await setRoutingMode(button.dataset.routingMode);
    renderOutboundControls();
  });
  byId("manual-test-all").addEventListener("click", () => nodeTests.start());
  byId("manual-test-cancel").addEventListener("click", () => nodeTests.stop());
  byId("manual-search").addEventListener("input", renderManual);
  byId("manual-sort").addEventListener("change", renderManual);
  const groups = byId("proxy-groups");
  groups.addEventListener("toggle", (event) => {
    const card = event.target.closest?.("[data-group]");
    if (!card) return;
    if (card.open) openGroups.add(card.dataset.group);
    else openGroups.delete(card.dataset.group);
    if (card.open && !card.querySelector(".node-list")) renderManual();
  }, true);
  groups.addEventListener("click", (event) => {
    const choice = event.target.closest?.("[data-node-choice]");
    if (choice && !choice.disabled) {
      selectNode(choice.dataset.nodeGroup, choice.dataset.nodeChoice, choice);
      return;
    }
    const auto = event.target.closest?.("[data-node-auto]");
    if (auto && !auto.disabled) {
      selectNode(auto.dataset.nodeAuto, null, auto);
      return;
    }
    const details = event.target.closest?.("[data-node-details-group]");
    if (details) {
      nodeViewHooks.openDetails?.(details.dataset.nodeDetailsGroup);
      return;
    }
    const delay = event.target.closest?.("[data-proxy]");
    if (delay && !delay.disabled) {
      testOneNode(delay.dataset.proxyGroup, delay.dataset.proxy);
      return;
    }
    const more = event.target.closest?.("[data-node-more]");
    if (more) {
      const group = more.dataset.nodeMore;
      limits.set(group, (limits.get(group) ?? PAGE_ROWS) + PAGE_ROWS);
      renderManual();
    }
  });
  renderOutboundControls();
}

function startNodeTestPoll() {
  setInterval(() => {
    if (pageState.view === "manual" && document.visibilityState !== "hidden" && !lifecycleGate.paused) nodeTests.refresh();
  }, TEST_POLL_MS);
}

nodeViewHooks.goToGroup = goToGroup;
refreshHooks.renderOutboundControls = renderOutboundControls;
refreshHooks.legacySelectionPending = legacyPending;
refreshHooks.afterBaseRepaint.push(renderOutboundControls);
registerView("manual", {
  render: renderManual,
  enter: () => {
    refreshOutbound(false);
    refreshProxies();
    nodeTests.refresh();
  },
});
setUpWhenNeeded("manual", mount, startNodeTestPoll);
