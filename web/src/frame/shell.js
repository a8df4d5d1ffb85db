// The shell: sidebar, header, the scrolling area with one section per view, and the overlays;
// the application-wide facts it shows, and navigation between the views.

import { escapeHtml } from "./escape.js";
import { networkModeLabel } from "./formats.js";
import { iconSvg } from "./icons.js";
import { pageState, counters } from "./state.js";
import { SECTION_ORDER, VIEWS, dialogClosers, enterView, findView, leaveView, renderViews, setUpView } from "./views.js";
import { stopSmoothScroll } from "./smooth_scroll.js";
import { setText, setTextOr, setMessage, languageOptionsHtml } from "../i18n/runtime.js";

// A Chinese text of the markup, marked for translation by lookup.
const t = (text) => `<!--i18n:-->${escapeHtml(text)}`;
const tId = (id, text) => `<!--i18n:${escapeHtml(id)}-->${escapeHtml(text)}`;
const attr = (name, text, id = "") => `${name}="${escapeHtml(text)}" data-i18n-${name}="${escapeHtml(id)}"`;

function navItem(view) {
  const active = view.id === "overview";
  return `<button type="button" class="nav-item${active ? " is-active" : ""}" data-view="${view.id}" ${attr("title", view.label, view.messageId)}${active ? ' aria-current="page"' : ""}>${iconSvg(view.icon)}<span class="nav-label">${tId(view.messageId, view.label)}</span></button>`;
}

function section(id) {
  const hidden = id === "overview" ? "" : " is-hidden";
  const content = {
    programs: `<p class="view-notice">${t("程序代理暂时停用；已保存的条目保持不变。")}</p>`,
    settings: languagePanel(),
  }[id] ?? "";
  return `<section class="view-stack${hidden}" id="${id}-view" data-view-section="${id}">${content}</section>`;
}

function languagePanel() {
  return `<article class="panel preferences-panel" aria-labelledby="language-heading">
<h2 id="language-heading" data-i18n-text="language-heading">界面语言</h2>
<div class="preferences-row"><label for="settings-language" data-i18n-text="language-label">语言</label>
<select id="settings-language" disabled aria-describedby="language-status"></select></div>
<p id="language-status" class="preferences-status" role="status" aria-live="polite" data-i18n-text="language-description">选择后立即切换并自动保存。</p>
</article>`;
}

// The page icon the document names, for the brand block.
const pageIcon = () => document.querySelector('link[rel="icon"]')?.getAttribute("href") ?? "";

const MORE_BELOW_ICON = '<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" focusable="false"><path d="m6 9 6 6 6-6"/></svg>';

export function shellMarkup() {
  return `<div class="app-shell">
<aside class="sidebar">
<div class="brand"><img src="${escapeHtml(pageIcon())}" width="40" height="40" alt=""><div><strong>Brimvale</strong><span>${t("轻量稳定代理客户端")}</span></div></div>
<nav class="nav-list" ${attr("aria-label", "主导航")}>${VIEWS.filter((view) => view.id !== "programs").map(navItem).join("")}</nav>
<button type="button" class="nav-more" tabindex="-1" aria-hidden="true">${MORE_BELOW_ICON}</button>
<footer class="sidebar-footer">
<div class="sidebar-status"><span id="sidebar-status-dot" class="status-dot"></span><span id="sidebar-status">${t("代理核心 · 未读取")}</span></div>
<div id="global-traffic-compact" class="traffic-compact"><span>${t("上传")} <b id="global-upload-rate">—</b></span><span>${t("下载")} <b id="global-download-rate">—</b></span></div>
<button type="button" id="sidebar-version-link" class="version-link" ${attr("title", "软件更新")}><span id="sidebar-version"></span><span id="sidebar-update-dot" class="update-dot is-hidden"></span><span id="sidebar-update-label" class="visually-hidden"></span></button>
</footer>
</aside>
<main class="main-content">
<header class="topbar" ${attr("aria-label", "应用状态与全局控制")}>
<div class="topbar-heading">
<h1 id="page-title">${tId(VIEWS[0].messageId, VIEWS[0].label)}</h1>
<p class="topbar-subtitle">${t("AI 工具与自定义域名的独立出口")}</p>
<p class="topbar-state"><span id="application-profile-state" dir="auto">${t("未选择订阅")}</span><span id="application-mode-state">${t("本地端口")}</span></p>
</div>
<div class="topbar-actions">
<span class="topbar-label">${t("代理核心")}</span>
<span id="platform-chip" class="platform-chip">${t("检测平台中")}</span>
<button type="button" id="global-system-proxy" class="button mode-button" aria-pressed="false" disabled>${t("系统代理")}</button>
<button type="button" id="global-tun" class="button mode-button" aria-pressed="false" disabled>${t("TUN 模式")}</button>
<button type="button" id="global-domain-route" class="button" disabled>${t("路由")}</button>
<button type="button" id="global-refresh" class="button" disabled>${t("刷新")}</button>
<span class="runtime-state" aria-live="polite"><span id="application-status-dot" class="status-dot"></span><span id="application-runtime-state">${t("正在读取")}</span></span>
<button type="button" id="global-start" class="button button-primary" disabled>${t("启动")}</button>
<button type="button" id="global-stop" class="button button-danger" disabled>${t("停止")}</button>
</div>
</header>
<div id="page-scroll" class="page-scroll" tabindex="0" role="region" aria-labelledby="page-title">
<div id="session-resume-notice" class="session-resume-notice is-hidden"></div>
<div id="connection-feedback" class="connection-feedback is-hidden"></div>
${SECTION_ORDER.map(section).join("\n")}
</div>
</main>
<div id="add-subscription-modal" class="modal-backdrop is-hidden" aria-hidden="true"></div>
<div id="toast" class="toast" role="status" aria-live="polite" data-kind="info" data-placement="bottom-right"></div>
<aside id="app-update-notice" class="app-update-notice is-hidden"><div id="app-update-announcement" class="visually-hidden" aria-live="polite"></div></aside>
<div id="confirmation-modal" class="modal-backdrop confirmation-backdrop is-hidden" role="presentation" aria-hidden="true">
<section class="confirmation-dialog" role="alertdialog" aria-modal="true" aria-labelledby="confirmation-title" aria-describedby="confirmation-message">
<h2 id="confirmation-title">${t("确认操作")}</h2>
<p id="confirmation-message"></p>
<div class="confirmation-actions"><button type="button" class="button button-quiet" data-confirmation-action="cancel">${t("取消")}</button><button type="button" class="button button-primary" data-confirmation-action="confirm">${t("确认")}</button></div>
</section>
</div>
<div id="node-details-modal" class="modal-backdrop node-details-backdrop is-hidden" aria-hidden="true"></div>
</div>`;
}

// Writes the shell into the application element, with the settings view's language list filled.
export function writeShell(app) {
  app.innerHTML = shellMarkup();
  const select = app.querySelector("#settings-language");
  if (select) select.innerHTML = `${languageOptionsHtml()}<option value="system">${t("跟随系统")}</option>`;
  const system = select?.querySelector('option[value="system"]');
  if (system) setMessage(system, "language-system", "跟随系统");
}

const byId = (id) => document.getElementById(id);

function setLabel(element, view) {
  if (element) setMessage(element, view.messageId, view.label);
}

// Hooks the overview's proxy control fills: the five header buttons and the status texts and dots.
export const shellHooks = { renderProxyStatus: null, renderTraffic: null };

export function renderShell() {
  shellHooks.renderProxyStatus?.();
  const view = findView(pageState.view) ?? VIEWS[0];
  setLabel(byId("page-title"), view);
  const info = pageState.appInfo;
  const platform = info?.targetOs && info?.targetArch ? `${info.targetOs} · ${info.targetArch}` : "—";
  if (info) setText(byId("platform-chip"), platform);
  const profileState = byId("application-profile-state");
  const profileName = pageState.activeProfile?.profile?.displayName;
  setTextOr(profileState, profileName, "未选择订阅");
  if (profileName) profileState?.setAttribute("title", profileName);
  else profileState?.removeAttribute("title");
  setText(byId("application-mode-state"), networkModeLabel(pageState.settings?.networkMode));
  setText(byId("sidebar-version"), info?.version ? `v${info.version}` : "");
  document.documentElement.dataset.runtimeRunning = String(pageState.runtime?.phase === "running");
  shellHooks.renderTraffic?.();
  setText(byId("settings-app-version"), info?.version ?? "—");
  if (pageState.binary) setTextOr(byId("settings-core-version"), pageState.binary.version, "未找到");
  else setText(byId("settings-core-version"), "—");
  const os = info?.targetOs && info?.targetArch ? `${info.targetOs} ${info.targetArch}` : "—";
  setText(byId("settings-platform"), os);
}

const scrollOffsets = new Map();

export function navigateTo(requested) {
  const next = requested === "programs" ? "overview" : requested;
  const view = findView(next);
  if (!view || next === pageState.view) return;
  const scroll = byId("page-scroll");
  const leaving = pageState.view;
  leaveView(leaving);
  for (const close of dialogClosers) close();
  counters.viewEpoch += 1;
  if (scroll) scrollOffsets.set(leaving, scroll.scrollTop);

  pageState.view = next;
  document.documentElement.dataset.view = next;
  setLabel(byId("page-title"), view);
  for (const item of document.querySelectorAll(".nav-item[data-view]")) {
    const current = item.dataset.view === next;
    item.classList.toggle("is-active", current);
    if (current) item.setAttribute("aria-current", "page");
    else item.removeAttribute("aria-current");
  }
  for (const element of document.querySelectorAll("section.view-stack")) {
    element.classList.toggle("is-hidden", element.id !== `${next}-view`);
  }
  scrolledRoom.release();
  setUpView(next);
  renderViews();
  enterView(next);

  stopSmoothScroll();
  const epoch = counters.viewEpoch;
  requestAnimationFrame(() => {
    if (!scroll || counters.viewEpoch !== epoch || pageState.view !== next) return;
    scroll.scrollTo({ top: scrollOffsets.get(next) ?? 0, behavior: "instant" });
    scrolledRoom.hold();
  });
}

// Marks the navigation list while entries lie below its visible part, so a list cut by a low
// window shows that it scrolls; the mark scrolls the list down a page.
function watchNavigationOverflow(list) {
  const mark = () => list.toggleAttribute("data-more-below", list.scrollTop + list.clientHeight < list.scrollHeight - 1);
  list.addEventListener("scroll", mark, { passive: true });
  if (typeof ResizeObserver === "function") new ResizeObserver(mark).observe(list);
  window.addEventListener("resize", mark);
  list.nextElementSibling?.addEventListener("click", () => list.scrollBy({ top: list.clientHeight * 0.8 }));
  mark();
}

// A repaint that empties part of the view for a moment (a list read again, a card redrawn) never
// pulls the page up: the scrolling area keeps room down to the bottom of what the user last saw,
// counted from its own top (the style sheet draws that room), and the held room shrinks as the user
// scrolls up. Counted from the view's top instead, the room would move up with a notice above the
// view that shrinks, and the browser would cut the scroll position before the page could move it
// back. A change of view lets the room go until the view's own position is restored.
const scrolledRoom = { hold() {}, release() {} };

// Called by a notice above the views just before it changes: the room is held for where the user
// is at this moment, so the change cannot cut the scroll position even in the frame the user
// scrolled in (the scroll event that holds the room comes a frame later).
export function holdRoomBeforeNotice() {
  scrolledRoom.hold();
}

function holdScrolledRoom(scroll) {
  scrolledRoom.hold = () => scroll.style.setProperty("--held-bottom", `${Math.floor(scroll.scrollTop + scroll.clientHeight)}px`);
  scrolledRoom.release = () => scroll.style.removeProperty("--held-bottom");
  scroll.addEventListener("scroll", scrolledRoom.hold, { passive: true });
  if (typeof ResizeObserver === "function") new ResizeObserver(scrolledRoom.hold).observe(scroll);
}

// The notices above the views grow, shrink, show and hide as the core's state moves; while the
// user is scrolled past the top, the page moves with them, so what the user looks at stays in place.
// A view uses the same for the lines it writes above the controls the user works with; those count
// only while their view is shown (a view left or entered moves nothing: its place is restored).
// (The style sheet turns the browser's own scroll anchoring off: every engine behaves alike.)
export function keepViewInPlace(elements, scroll = byId("page-scroll")) {
  if (typeof ResizeObserver !== "function" || !scroll) return;
  const heights = new Map();
  const inHiddenView = (element) => element.closest("section.view-stack")?.classList.contains("is-hidden") === true;
  const heightOf = (element) => {
    if (inHiddenView(element)) return null;
    const box = element.getBoundingClientRect().height;
    return box > 0 ? box + (parseFloat(getComputedStyle(element).marginBottom) || 0) : 0;
  };
  const observer = new ResizeObserver(() => {
    let moved = 0;
    for (const [element, before] of heights) {
      const now = heightOf(element);
      heights.set(element, now);
      if (before !== null && now !== null) moved += now - before;
    }
    if (moved !== 0 && scroll.scrollTop > 0) scroll.scrollBy({ top: moved, behavior: "instant" });
  });
  for (const element of elements) {
    heights.set(element, heightOf(element));
    observer.observe(element);
  }
}

export function installNavigation(app) {
  const scroll = app.querySelector("#page-scroll");
  if (scroll) {
    holdScrolledRoom(scroll);
    keepViewInPlace(scroll.querySelectorAll(":scope > .session-resume-notice, :scope > .connection-feedback"), scroll);
  }
  const list = app.querySelector(".nav-list");
  list?.addEventListener("click", (event) => {
    const item = event.target.closest?.(".nav-item[data-view]");
    if (item) navigateTo(item.dataset.view);
  });
  if (list) watchNavigationOverflow(list);
  byId("sidebar-version-link")?.addEventListener("click", () => navigateTo("settings"));
}
