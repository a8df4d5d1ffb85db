import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { LifecycleGate } from "../../src/frame/gate.js";
import { ReadCache } from "../../src/frame/read_cache.js";
import { KeyedTaskRunner } from "../../src/frame/task_runner.js";
import { ACTION_LABELS, actionLabel, describeError, runAction, toUserMessage } from "../../src/frame/errors.js";

describe("LifecycleGate.update", () => {
  test.each([
    ["the current generation", { generation: 8, phase: "open" }],
    ["a lower generation", { generation: 4, phase: "open" }],
    ["a fractional generation", { generation: 8.5, phase: "open" }],
    ["an unsafe generation", { generation: 2 ** 53, phase: "open" }],
    ["a generation as text", { generation: "16", phase: "open" }],
    ["an unknown phase", { generation: 16, phase: "paused" }],
    ["nothing", null],
  ])("refuses %s", (_, status) => {
    const gate = new LifecycleGate();
    gate.update({ generation: 8, phase: "preparing" });
    expect(gate.update(status)).toBe(false);
    expect(gate.snapshot).toEqual({ generation: 8, phase: "preparing" });
  });

  test("keeps a copy, and a later open lifts a pause", () => {
    const gate = new LifecycleGate();
    const status = { generation: 8, phase: "preparing" };
    expect(gate.update(status)).toBe(true);
    status.phase = "open";
    expect(gate.paused).toBe(true);
    expect(gate.update({ generation: 16, phase: "open" })).toBe(true);
    expect(gate.paused).toBe(false);
    expect(() => gate.requireOpen()).not.toThrow();
  });
});

describe("ReadCache", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  test("a read that keeps failing while changes go on is retried until its deadline", async () => {
    const cache = new ReadCache(1_000);
    let attempt = 0;
    const loader = () =>
      new Promise((_, reject) =>
        setTimeout(() => {
          cache.invalidate();
          reject(`failure ${++attempt}`);
        }, 300),
      );
    const read = cache.read("k", loader).catch((error) => error.message);
    await vi.advanceTimersByTimeAsync(1_000);
    expect(await read).toBe("状态读取超时，已保留当前显示，请稍后刷新。");
    expect(attempt).toBe(3);
  });

  test("a failure with no change meanwhile is passed on at once", async () => {
    const cache = new ReadCache();
    await expect(cache.read("k", () => Promise.reject({ code: "IO_ERROR" }))).rejects.toEqual({ code: "IO_ERROR" });
    expect(cache.flights.size).toBe(0);
  });
});

describe("KeyedTaskRunner", () => {
  test("joins a task of the same context and queues one of another context behind it", async () => {
    const runner = new KeyedTaskRunner();
    const order = [];
    let release;
    const first = runner.run("base", "a", () => new Promise((resolve) => (release = () => resolve(order.push("a1")))));
    const joined = runner.run("base", "a", () => order.push("never"));
    const newer = runner.run("base", "b", () => order.push("b"));
    expect(joined).toBe(first);
    await Promise.resolve();
    await Promise.resolve();
    expect(order).toEqual([]);
    release();
    await newer;
    expect(order).toEqual(["a1", "b"]);
    expect(runner.flights.size).toBe(0);
  });

  test("a failed task does not keep a newer context from running", async () => {
    const runner = new KeyedTaskRunner();
    const failed = runner.run("k", "a", () => Promise.reject(new Error("x")));
    const next = runner.run("k", "b", () => "b");
    await expect(failed).rejects.toThrow("x");
    await expect(next).resolves.toBe("b");
  });
});

describe("describeError", () => {
  test.each([
    ["a command error with a user message", { code: "CORE_ERROR", message: "m", userMessage: { title: "代理服务操作未完成", description: "请重试。" } }, "代理服务操作未完成。请重试。"],
    ["a user message without description", { userMessage: { title: "标题" } }, "标题。"],
    ["a user message with an empty title", { code: "IO_ERROR", message: "m", userMessage: { title: "" } }, "IO_ERROR: m"],
    ["a code and a message", { code: "IO_ERROR", message: "m" }, "IO_ERROR: m"],
    ["a plain string", "Command x not found", "Command x not found"],
    ["an object with neither", { a: 1 }, '{"a":1}'],
    ["a code without message", { code: "X", detail: 2 }, 'X: {"code":"X","detail":2}'],
    ["an Error", new Error("会话状态已变化，请重新刷新。"), "会话状态已变化，请重新刷新。"],
    ["a number", 42, "42"],
    ["undefined", undefined, "undefined"],
  ])("of %s", (_, value, text) => {
    expect(describeError(value)).toBe(text);
  });
});

describe("toUserMessage", () => {
  test("keeps a complete user message as it is", () => {
    const userMessage = { title: "t", description: "d", action: "retry", details: "x" };
    expect(toUserMessage({ code: "CORE_ERROR", userMessage })).toBe(userMessage);
  });

  test.each([
    [{ code: "STATE_CONFLICT", message: "m" }, { title: "当前操作暂未完成", description: "配置或运行状态可能正在变化，请刷新后重试。", action: "refresh", details: "STATE_CONFLICT" }],
    [{ code: "PLATFORM_ERROR", userMessage: { title: "only a title" } }, { title: "系统设置操作未完成", description: "请检查系统权限和当前网络设置。", action: "settings", details: "PLATFORM_ERROR" }],
    [{ code: "IO_ERROR" }, { title: "操作暂未完成", description: "请重试，或在应用日志中查看具体原因。", action: "diagnostics", details: "IO_ERROR" }],
    ["a string", { title: "操作暂未完成", description: "请重试，或在应用日志中查看具体原因。", action: "diagnostics", details: "" }],
    [{ code: "toString" }, { title: "操作暂未完成", description: "请重试，或在应用日志中查看具体原因。", action: "diagnostics", details: "toString" }],
  ])("of %j", (value, message) => {
    expect(toUserMessage(value)).toEqual(message);
  });

  test("labels the action words, any other word as the details word", () => {
    expect(actionLabel("recheck")).toBe("重新检查");
    expect(actionLabel("launch")).toBe(ACTION_LABELS.details);
    expect(actionLabel("constructor")).toBe("查看详情");
  });
});

describe("runAction", () => {
  beforeEach(() => {
    document.body.innerHTML = '<div id="toast"></div>';
  });

  test("shows the success text and returns the result", async () => {
    expect(await runAction("已保存", async () => 7)).toBe(7);
    const toast = document.getElementById("toast");
    expect(toast.textContent).toBe("已保存");
    expect(toast.dataset.kind).toBe("success");
  });

  test("turns a failure into one error toast and null", async () => {
    expect(await runAction("", async () => { throw { code: "IO_ERROR", message: "m" }; })).toBeNull();
    const toast = document.getElementById("toast");
    expect(toast.textContent).toBe("IO_ERROR: m");
    expect(toast.dataset.kind).toBe("error");
  });

  test("shows no toast for an empty success text", async () => {
    await runAction("", async () => 1);
    expect(document.getElementById("toast").classList.contains("is-visible")).toBe(false);
  });
});
