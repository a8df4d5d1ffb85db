// The connections view: the connections the running core carries, with totals, 200 rows at a time,
// each closable.

import { escapeHtml } from "../frame/escape.js";
import { runAction } from "../frame/errors.js";
import { formatBytes } from "../frame/formats.js";
import { morphHtml } from "../frame/morph.js";
import { nativeApi } from "../frame/native_api.js";
import { refreshHooks, refreshViewButton } from "../frame/refresh.js";
import { coreRuns, pageState, viewContextKey } from "../frame/state.js";
import { registerView, setUpWhenNeeded } from "../frame/views.js";
import { setText } from "../i18n/runtime.js";
import { addressHtml, byId, mountSection, t, toggleHidden } from "./markup.js";

export const PAGE_ROWS = 200;

const MARKUP = `<article class="panel connections-panel" aria-labelledby="connections-heading">
<div class="panel-heading"><h2 id="connections-heading">${t("活动连接")}</h2>
<button type="button" id="connections-refresh" class="button">${t("刷新")}</button></div>
<p id="connection-totals" class="muted"></p>
<table class="data-table">
<thead><tr><th>${t("目标")}</th><th>${t("网络")}</th><th>${t("规则")}</th><th>${t("代理链")}</th><th>${t("流量")}</th><th></th></tr></thead>
<tbody id="connections-body"><tr><td colspan="6" class="empty-state">${t("启动后加载连接")}</td></tr></tbody>
</table>
<button type="button" id="connections-more" class="button is-hidden"></button>
</article>`;

let limit = PAGE_ROWS;
const closing = new Set();
const held = () => (Array.isArray(pageState.connections?.connections) ? pageState.connections.connections : []);

// The core's built-in policies are words of their own: a squeezed column may break a user's long
// name anywhere, never "DIRECT".
const BUILT_IN_POLICIES = new Set(["DIRECT", "REJECT", "REJECT-DROP", "PASS", "COMPATIBLE", "GLOBAL"]);
const chainNameHtml = (name) =>
  BUILT_IN_POLICIES.has(String(name)) ? `<span class="built-in-policy">${escapeHtml(name)}</span>` : escapeHtml(name);

function rowHtml(connection) {
  const meta = connection?.metadata ?? {};
  const id = escapeHtml(connection?.id);
  const target = meta.host || meta.destinationIP || "—";
  const chain = Array.isArray(connection?.chains) ? connection.chains.map(chainNameHtml).join(" → ") : "—";
  const busyClosing = closing.has(String(connection?.id));
  return `<tr data-render-key="connection-${id}">
<td>${addressHtml(`${target}:${meta.destinationPort ?? ""}`)}</td>
<td>${escapeHtml(meta.network || meta.type)}</td>
<td>${escapeHtml(connection?.rule)} ${addressHtml(connection?.rulePayload ?? "")}</td>
<td class="connection-chain">${chain}</td>
<td><span class="figure">↑ ${escapeHtml(formatBytes(connection?.upload))}</span><br><span class="figure">↓ ${escapeHtml(formatBytes(connection?.download))}</span></td>
<td><button type="button" class="button button-danger close-connection" data-connection-id="${id}"${busyClosing ? " disabled" : ""}>${t(busyClosing ? "正在关闭…" : "关闭")}</button></td>
</tr>`;
}

export function renderConnections() {
  if (pageState.view !== "connections") return;
  const body = byId("connections-body");
  if (!body) return;
  if (!pageState.connections) {
    morphHtml(body, `<tr data-render-key="connections-empty"><td colspan="6" class="empty-state">${t("启动后加载连接")}</td></tr>`);
    toggleHidden(byId("connections-more"), true);
    return;
  }
  const document = pageState.connections;
  const list = held();
  setText(
    byId("connection-totals"),
    `上传 ${formatBytes(document.uploadTotal)} · 下载 ${formatBytes(document.downloadTotal)} · 连接 ${list.length}`,
  );
  const shown = list.slice(0, limit);
  morphHtml(
    body,
    shown.length
      ? shown.map(rowHtml).join("")
      : `<tr data-render-key="connections-empty"><td colspan="6" class="empty-state">${t("暂无活动连接")}</td></tr>`,
  );
  const more = byId("connections-more");
  toggleHidden(more, list.length <= limit);
  if (list.length > limit) setText(more, `显示更多（${Math.min(limit, list.length)}/${list.length}）`);
}

export function refreshConnections() {
  return refreshViewButton("connections", "#connections-refresh", async (isCurrent) => {
    const context = viewContextKey();
    const answer = await nativeApi.connections();
    if (!isCurrent() || viewContextKey() !== context) return;
    pageState.connections = answer;
    renderConnections();
  });
}

async function closeConnection(button) {
  const id = button.dataset.connectionId;
  if (closing.has(id) || !held().some((connection) => String(connection?.id) === id)) return;
  closing.add(id);
  button.disabled = true;
  setText(button, "正在关闭…");
  try {
    await runAction("连接已关闭", () => nativeApi.closeConnection(id));
  } finally {
    closing.delete(id);
    if (button.isConnected) {
      button.disabled = false;
      setText(button, "关闭");
    }
  }
  await refreshConnections();
}

function mount() {
  const section = mountSection("connections", MARKUP);
  if (!section || section.dataset.wired) return;
  section.dataset.wired = "true";
  byId("connections-refresh")?.addEventListener("click", () => refreshConnections());
  byId("connections-more")?.addEventListener("click", () => {
    limit += PAGE_ROWS;
    renderConnections();
  });
  byId("connections-body")?.addEventListener("click", (event) => {
    const button = event.target.closest?.("button.close-connection[data-connection-id]");
    if (button && !button.disabled) closeConnection(button);
  });
}

registerView("connections", {
  render: renderConnections,
  enter: () => {
    if (coreRuns()) refreshConnections();
  },
});
refreshHooks.refreshConnections = refreshConnections;
refreshHooks.threeSecondTick.push(() => {
  if (pageState.view === "connections" && coreRuns()) refreshConnections();
});
setUpWhenNeeded("connections", mount);
