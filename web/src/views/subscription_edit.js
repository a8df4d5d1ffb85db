// The subscription edit dialog: a subscription's name, address and client identifier, read and
// saved behind a request gate keyed by the profile.

import { confirmationOpen, updateModalOpenClass } from "../frame/dialogs.js";
import { setFailureText } from "../frame/errors.js";
import { nativeApi } from "../frame/native_api.js";
import { refreshBase } from "../frame/refresh.js";
import { dialogClosers, setUpWhenNeeded } from "../frame/views.js";
import { setText } from "../i18n/runtime.js";
import { attr, byId, t } from "./markup.js";
import { RequestGate } from "./node_details.js";

const MARKUP = `<div id="subscription-edit-modal" class="modal-backdrop is-hidden" aria-hidden="true">
<section class="modal-dialog" role="dialog" aria-modal="true" aria-labelledby="subscription-edit-title">
<h2 id="subscription-edit-title">${t("编辑订阅")}</h2>
<p class="muted">${t("保存名称、订阅地址与客户端标识；保留配置版本、已选用状态与历史记录。新地址不会自动下载，请保存后点击刷新。地址可能含私人凭据，请勿分享。")}</p>
<form id="subscription-edit-form" novalidate><fieldset id="subscription-edit-fields">
<label>${t("订阅名称")}<input name="displayName" type="text" required maxlength="100"></label>
<label>${t("订阅地址")}<input name="url" type="url" required maxlength="8192"></label>
<label>${t("客户端标识（User-Agent）")}<input name="userAgent" type="text" maxlength="512" placeholder="clash.meta"></label>
<button type="submit" class="button button-primary" id="subscription-edit-save">${t("保存信息")}</button>
</fieldset>
<p id="subscription-edit-status" role="status"></p>
<button type="button" class="button" id="subscription-edit-close">${t("关闭")}</button>
</form></section></div>
<div id="subscription-context-menu" class="context-menu is-hidden" role="menu" ${attr("aria-label", "订阅操作")}>
<button type="button" role="menuitem" id="subscription-context-edit">${t("编辑订阅信息")}</button>
</div>`;

const gate = new RequestGate();
const edit = { record: null, saving: false, origin: null, profileId: null };
const modal = () => byId("subscription-edit-modal");
const form = () => byId("subscription-edit-form");

export async function openSubscriptionEdit(profileId, origin) {
  const generation = gate.begin(profileId);
  if (generation === null) return;
  hideContextMenu();
  edit.origin = origin ?? document.activeElement;
  edit.profileId = profileId;
  edit.record = null;
  form().reset();
  byId("subscription-edit-fields").disabled = true;
  setText(byId("subscription-edit-status"), "正在读取订阅信息…");
  modal().classList.remove("is-hidden");
  modal().setAttribute("aria-hidden", "false");
  updateModalOpenClass();
  try {
    const record = await nativeApi.readSubscriptionEdit(profileId);
    if (!gate.accepts(generation, profileId)) return;
    edit.record = record;
    const fields = form().elements;
    fields.displayName.value = record?.displayName ?? "";
    fields.url.value = record?.url ?? "";
    fields.userAgent.value = record?.userAgent ?? "";
    byId("subscription-edit-fields").disabled = false;
    setText(byId("subscription-edit-status"), "");
    fields.displayName.focus();
  } catch (error) {
    if (gate.accepts(generation, profileId)) setFailureText(byId("subscription-edit-status"), error);
  } finally {
    gate.settle(generation);
  }
}

async function save() {
  if (!edit.record || edit.saving) return;
  const profileId = edit.profileId;
  const generation = gate.refresh(profileId);
  if (generation === null) return;
  const fields = form().elements;
  const input = {
    ...edit.record, displayName: fields.displayName.value.trim(), url: fields.url.value.trim(), userAgent: fields.userAgent.value.trim(),
  };
  edit.saving = true;
  byId("subscription-edit-fields").disabled = true;
  setText(byId("subscription-edit-status"), "正在保存信息…");
  try {
    const saved = await nativeApi.saveSubscriptionEdit(input);
    await refreshBase();
    if (gate.accepts(generation, profileId)) {
      edit.record = saved;
      setText(byId("subscription-edit-status"), "已保存；选用状态与版本未改变。新地址请手动刷新。");
    }
  } catch (error) {
    if (gate.accepts(generation, profileId)) setFailureText(byId("subscription-edit-status"), error);
  } finally {
    edit.saving = false;
    gate.settle(generation);
    if (gate.accepts(generation, profileId)) {
      byId("subscription-edit-fields").disabled = false;
      byId("subscription-edit-save").focus();
    }
  }
}

export function closeSubscriptionEdit() {
  const element = modal();
  if (!element || element.classList.contains("is-hidden")) return;
  gate.close();
  edit.record = null;
  form().reset();
  setText(byId("subscription-edit-status"), "");
  element.classList.add("is-hidden");
  element.setAttribute("aria-hidden", "true");
  updateModalOpenClass();
  const row = [...document.querySelectorAll("[data-subscription-id]")].find((r) => r.dataset.subscriptionId === String(edit.profileId));
  (edit.origin?.isConnected ? edit.origin : row)?.focus?.({ preventScroll: true });
}

// ---- the rows' context menu ----

const MENU_MARGIN = 8;
const KEYBOARD_OFFSET = 20;
const menuElement = () => byId("subscription-context-menu");
const menu = { row: null, profileId: null };

function hideContextMenu() {
  const element = menuElement();
  if (!element || element.classList.contains("is-hidden")) return;
  element.classList.add("is-hidden");
  menu.row = null;
  menu.profileId = null;
}

// Shows the menu for a row at (x, y), kept 8 px inside the window, and focuses its item.
function showContextMenu(row, x, y) {
  const element = menuElement();
  menu.row = row;
  menu.profileId = row.dataset.subscriptionId;
  element.classList.remove("is-hidden");
  const { width, height } = element.getBoundingClientRect();
  const left = Math.max(MENU_MARGIN, Math.min(x, window.innerWidth - width - MENU_MARGIN));
  const top = Math.max(MENU_MARGIN, Math.min(y, window.innerHeight - height - MENU_MARGIN));
  element.style.left = `${left}px`;
  element.style.top = `${top}px`;
  byId("subscription-context-edit").focus({ preventScroll: true });
}

const subscriptionRow = (target) => target?.closest?.("#subscription-manager-list tr[data-subscription-id]") ?? null;

function wireContextMenu() {
  document.addEventListener("contextmenu", (event) => {
    const row = subscriptionRow(event.target);
    if (!row) return;
    event.preventDefault();
    showContextMenu(row, event.clientX, event.clientY);
  });
  document.addEventListener("keydown", (event) => {
    const opens = event.key === "ContextMenu" || (event.key === "F10" && event.shiftKey);
    const row = opens ? subscriptionRow(event.target) : null;
    if (!row) return;
    event.preventDefault();
    const box = row.getBoundingClientRect();
    showContextMenu(row, box.left + KEYBOARD_OFFSET, box.top + KEYBOARD_OFFSET);
  });
  document.addEventListener("pointerdown", (event) => {
    if (!menuElement()?.contains(event.target)) hideContextMenu();
  }, true);
  document.addEventListener("scroll", hideContextMenu, true);
  menuElement().addEventListener("keydown", (event) => {
    if (event.key !== "Escape") return;
    event.preventDefault();
    const row = menu.row;
    hideContextMenu();
    if (row?.isConnected) row.focus({ preventScroll: true });
  });
  byId("subscription-context-edit").addEventListener("click", () => {
    const { row, profileId } = menu;
    hideContextMenu();
    if (row?.isConnected && row.dataset.subscriptionId === profileId) openSubscriptionEdit(profileId, row);
  });
}

// Inside the application element, so its texts are translated as every dialog's are.
function mount() {
  if (modal()) return;
  byId("app").insertAdjacentHTML("beforeend", MARKUP);
  form().addEventListener("submit", (event) => {
    event.preventDefault();
    save();
  });
  byId("subscription-edit-close").addEventListener("click", closeSubscriptionEdit);
  modal().addEventListener("click", (event) => {
    if (event.target === modal()) closeSubscriptionEdit();
  });
  // Escape closes the dialog wherever the focus is, also when it fell to the page's body.
  document.addEventListener("keydown", (event) => {
    if (event.key !== "Escape" || event.defaultPrevented || confirmationOpen() || modal().classList.contains("is-hidden")) return;
    event.preventDefault();
    closeSubscriptionEdit();
  });
  wireContextMenu();
}

dialogClosers.push(closeSubscriptionEdit);
// Opened from the subscription list only: it is set up with it.
setUpWhenNeeded("subscriptions", mount);
