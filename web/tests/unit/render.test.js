import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { morphHtml } from "../../src/frame/morph.js";
import { escapeHtml } from "../../src/frame/escape.js";
import { showToast } from "../../src/frame/toast.js";
import { confirmAction, dialogKeyHandler, installConfirmation } from "../../src/frame/dialogs.js";
import {
  coreStateLabel, formatBytes, formatDateTime, formatRate, formatTimeShort, networkModeLabel,
} from "../../src/frame/formats.js";
import { shellMarkup } from "../../src/frame/shell.js";

const list = (keys, focusable = "button") =>
  keys.map((key) => `<li data-render-key="${key}"><${focusable} class="b">${key}</${focusable}></li>`).join("");

describe("the keyed morph", () => {
  let target;
  beforeEach(() => {
    document.body.innerHTML = "<ul id='list'></ul>";
    target = document.getElementById("list");
  });

  test("a reversed keyed list moves the existing nodes and keeps the focused element", () => {
    morphHtml(target, list(["a", "b", "c", "d"]));
    const before = [...target.children];
    const focused = before[1].querySelector("button");
    focused.focus();
    morphHtml(target, list(["d", "c", "b", "a"]));
    expect([...target.children]).toEqual([...before].reverse());
    expect(document.activeElement).toBe(focused);
    expect([...target.children].map((li) => li.textContent)).toEqual(["d", "c", "b", "a"]);
  });

  test("follows the new markup's attributes and texts inside a kept node", () => {
    morphHtml(target, '<li data-render-key="a" class="x" title="old"><span>1</span></li>');
    const item = target.firstElementChild;
    morphHtml(target, '<li data-render-key="a" data-state="on"><span>2</span></li>');
    expect(target.firstElementChild).toBe(item);
    expect(item.hasAttribute("class")).toBe(false);
    expect(item.hasAttribute("title")).toBe(false);
    expect(item.dataset.state).toBe("on");
    expect(item.textContent).toBe("2");
  });

  test("an element that changes tag under the same key is replaced", () => {
    morphHtml(target, '<li data-render-key="a">x</li>');
    const old = target.firstElementChild;
    morphHtml(target, '<p data-render-key="a">x</p>');
    expect(target.firstElementChild).not.toBe(old);
    expect(target.firstElementChild.tagName).toBe("P");
  });

  test("an unkeyed new node never reuses a keyed old node; unkeyed nodes match at the cursor", () => {
    morphHtml(target, '<li id="k">keyed</li><li>plain</li>');
    const [keyed, plain] = target.children;
    morphHtml(target, "<li>first</li><li>second</li>");
    const [first, second] = target.children;
    expect(first).not.toBe(keyed);
    expect(keyed.isConnected).toBe(false);
    expect(second).not.toBe(plain);
    expect(target.children).toHaveLength(2);
    morphHtml(target, "<li>one</li><li>two</li>");
    expect([...target.children]).toEqual([first, second]);
  });

  test("keeps an open details element and removes what the markup no longer has", () => {
    morphHtml(target, '<li id="d"><details><summary>s</summary>body</details></li><li id="gone">x</li>');
    const details = target.querySelector("details");
    details.open = true;
    morphHtml(target, '<li id="d"><details open=""><summary>s</summary>body</details></li>');
    expect(target.querySelector("details")).toBe(details);
    expect(details.open).toBe(true);
    expect(document.getElementById("gone")).toBeNull();
  });
});

describe("escapeHtml", () => {
  test("gives the five entities and converts any value to text", () => {
    expect(escapeHtml(`<a href="x">Tom & Jerry's</a>`)).toBe("&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;");
    expect(escapeHtml(null)).toBe("");
    expect(escapeHtml(undefined)).toBe("");
    expect(escapeHtml(0)).toBe("0");
    expect(escapeHtml(false)).toBe("false");
  });

  test("a hostile name placed in markup stays text", () => {
    document.body.innerHTML = `<p>${escapeHtml("<img src=x onerror=alert(1)>")}</p>`;
    expect(document.querySelector("img")).toBeNull();
    expect(document.body.textContent).toBe("<img src=x onerror=alert(1)>");
  });
});

describe("the toast", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    document.body.innerHTML = '<div id="toast"></div>';
  });
  afterEach(() => vi.useRealTimers());

  test("a second toast 3 seconds after the first goes away 1.2 seconds after it appeared", () => {
    const toast = document.getElementById("toast");
    showToast("第一条");
    expect(toast.dataset.kind).toBe("info");
    expect(toast.dataset.placement).toBe("bottom-right");
    vi.advanceTimersByTime(3_000);
    showToast("已删除订阅", "success", "top-right");
    expect(toast.textContent).toBe("已删除订阅");
    expect(toast.dataset.placement).toBe("top-right");
    vi.advanceTimersByTime(1_199);
    expect(toast.classList.contains("is-visible")).toBe(true);
    vi.advanceTimersByTime(1);
    expect(toast.classList.contains("is-visible")).toBe(false);
  });

  test("does nothing without its element", () => {
    document.body.innerHTML = "";
    expect(() => showToast("x")).not.toThrow();
  });
});

describe("confirmAction", () => {
  beforeEach(() => {
    document.body.innerHTML = `<div id="app">${shellMarkup()}</div><button id="open-button">open</button>`;
    installConfirmation();
  });
  const modal = () => document.getElementById("confirmation-modal");
  const confirmButton = () => modal().querySelector('[data-confirmation-action="confirm"]');
  const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));

  test.each([
    ["停止代理", "button-danger"],
    ["删除订阅", "button-danger"],
    ["清空日志", "button-danger"],
    ["恢复上一版本", "button-danger"],
    ["关闭 TUN", "button-danger"],
    ["卸载组件", "button-danger"],
    ["应用路由", "button-primary"],
  ])("the title %s gives the confirm button %s", async (title, style) => {
    const answer = confirmAction({ title, message: "m" });
    expect(confirmButton().classList.contains(style)).toBe(true);
    expect(confirmButton().classList.contains(style === "button-danger" ? "button-primary" : "button-danger")).toBe(false);
    modal().querySelector('[data-confirmation-action="cancel"]').click();
    await answer;
  });

  test("shows the request, focuses cancel, and the confirm button resolves true and returns focus", async () => {
    const opener = document.getElementById("open-button");
    opener.focus();
    const answer = confirmAction({ title: "删除配置", message: "将删除。", confirmLabel: "删除" });
    expect(modal().classList.contains("is-hidden")).toBe(false);
    expect(modal().getAttribute("aria-hidden")).toBe("false");
    expect(document.documentElement.classList.contains("is-modal-open")).toBe(true);
    expect(document.getElementById("confirmation-title").textContent).toBe("删除配置");
    expect(confirmButton().textContent).toBe("删除");
    await frame();
    expect(document.activeElement?.dataset.confirmationAction).toBe("cancel");
    confirmButton().click();
    expect(await answer).toBe(true);
    expect(modal().classList.contains("is-hidden")).toBe(true);
    expect(document.documentElement.classList.contains("is-modal-open")).toBe(false);
    await frame();
    expect(document.activeElement).toBe(opener);
  });

  test("Escape cancels, and a new request cancels the pending one", async () => {
    const first = confirmAction({ title: "a", message: "m" });
    const second = confirmAction({ title: "b", message: "m" });
    expect(await first).toBe(false);
    dialogKeyHandler()(new KeyboardEvent("keydown", { key: "Escape" }));
    expect(await second).toBe(false);
  });

  test("the backdrop cancels on a single click and ignores the second click of a double click", async () => {
    let settled = false;
    const answer = confirmAction({ title: "a", message: "m" }).then((value) => ((settled = true), value));
    modal().dispatchEvent(new MouseEvent("click", { bubbles: true, detail: 2 }));
    await Promise.resolve();
    expect(settled).toBe(false);
    modal().dispatchEvent(new MouseEvent("click", { bubbles: true, detail: 1 }));
    expect(await answer).toBe(false);
  });

  test("resolves false when its parts are missing", async () => {
    document.body.innerHTML = "";
    expect(await confirmAction({ title: "删除", message: "m" })).toBe(false);
  });
});

describe("the formats", () => {
  test.each([
    [0, "0 B"], [-5, "0 B"], ["12", "0 B"], [NaN, "0 B"], [Infinity, "0 B"],
    [1023, "1023 B"], [1024, "1.0 KiB"], [1536, "1.5 KiB"], [5 * 1024 ** 3, "5.0 GiB"], [5 * 1024 ** 4, "5120.0 GiB"],
  ])("formatBytes(%s) is %s", (value, text) => expect(formatBytes(value)).toBe(text));

  test.each([
    [-1, "0 B/s"], [1000, "1000 B/s"], [1536, "1.5 KB/s"], [99.9 * 1024, "99.9 KB/s"], [100 * 1024, "100 KB/s"],
    [153600, "150 KB/s"], [3 * 1024 ** 3, "3.0 GB/s"], [2048 * 1024 ** 3, "2048 GB/s"], [undefined, "0 B/s"],
  ])("formatRate(%s) is %s", (value, text) => expect(formatRate(value)).toBe(text));

  test.each([
    ["system_proxy", "系统代理"], ["tun", "TUN"], ["local_port", "本地端口"], [undefined, "本地端口"],
  ])("networkModeLabel(%s) is %s", (mode, text) => expect(networkModeLabel(mode)).toBe(text));

  test.each([
    ["uninitialized", "未初始化"], ["stopped", "已停止"], ["validating", "校验中"], ["starting", "启动中"],
    ["running", "运行中"], ["stopping", "停止中"], ["crashed", "异常退出"], ["recovering", "恢复中"],
    [undefined, "已停止"], [null, "已停止"], ["paused", "paused"],
  ])("coreStateLabel(%s) is %s", (state, text) => expect(coreStateLabel(state)).toBe(text));

  test("the times: nothing gives a dash, today gives its hour and minute, another day its date", () => {
    const now = new Date(2026, 2, 14, 18, 0);
    expect(formatTimeShort(null, now)).toBe("—");
    expect(formatTimeShort("not a time", now)).toBe("—");
    expect(formatTimeShort(new Date(2026, 2, 14, 9, 5).toISOString(), now)).toBe("今天 09:05");
    const other = formatTimeShort(new Date(2026, 2, 13, 9, 5).toISOString(), now);
    expect(other).toMatch(/3.*13.*09:05/);
    expect(formatDateTime(undefined)).toBe("—");
    expect(formatDateTime("2026-03-14T09:05:00Z")).not.toBe("—");
  });
});
