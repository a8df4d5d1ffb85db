// A refused input or a moved state says the native side's reason in its toast.
import { describe, expect, test, vi } from "vitest";
import { $, fakeTimersForEachTest, nativeSide, readAfterSwitch, startWithViews } from "./views_support.js";
import { describeError, failureText } from "../../src/frame/errors.js";

fakeTimersForEachTest();

const refusal = (code, title, description, details) => ({ code, message: "m", userMessage: { title, description, action: "refresh", details } });
const EQUAL_PORTS = refusal("INVALID_INPUT", "请检查填写的内容", "输入未通过检查。", "输入错误: mixed port 与 controller port 不能相同");
const CORE_RUNS = refusal("STATE_CONFLICT", "当前操作暂未完成", "配置或运行状态可能正在变化，请刷新后重试。", "状态冲突: 请先停止 Mihomo 再修改网络模式或运行端口");

// The toast without the isolation marks around its values.
const shown = () => $("#toast").textContent.replace(/[\u2068\u2069]/g, "");

describe("the failure text of a toast", () => {
  test.each([
    ["equal ports", EQUAL_PORTS, "请检查填写的内容。输入错误: mixed port 与 controller port 不能相同"],
    ["a port change while the core runs", CORE_RUNS, "当前操作暂未完成。状态冲突: 请先停止 Mihomo 再修改网络模式或运行端口"],
    ["another kind keeps its description", refusal("CORE_ERROR", "代理服务操作未完成", "请重试或查看应用日志。", "内核错误: x"), "代理服务操作未完成。请重试或查看应用日志。"],
    ["a refusal without details", refusal("INVALID_INPUT", "请检查填写的内容", "输入未通过检查。", ""), "请检查填写的内容。输入未通过检查。"],
    ["a plain string", "出错了", "出错了"],
  ])("%s", (_, error, text) => {
    expect(failureText(error)).toBe(text);
  });

  test("a reason's prefix and the native text inside it are translated each, the text inside with values of its own", async () => {
    const { applyLocaleStatus } = await import("../../src/i18n/locale_setup.js");
    const { translatedReason } = await import("../../src/frame/errors.js");
    const { localeStatus } = await import("./views_support.js");
    await startWithViews(nativeSide());
    applyLocaleStatus(localeStatus("en"));
    try {
      const shown = [
        "输入错误: 本地规则第 2 条的目标在当前订阅中不存在；请停用或修改该规则",
        "配置处理失败: rules 必须是数组",
        "状态冲突: 请先停止 Mihomo 再修改网络模式或运行端口",
      ].map((details) => translatedReason(details).replace(/[\u2068\u2069]/g, ""));
      expect(shown.filter((text) => /\p{Script=Han}/u.test(text))).toEqual([]);
      expect(shown[0]).toMatch(/2/);
    } finally {
      applyLocaleStatus(localeStatus("zh-Hans"));
    }
  });

  test("the read-issue line keeps the title and description", () => {
    expect(describeError(CORE_RUNS)).toBe("当前操作暂未完成。配置或运行状态可能正在变化，请刷新后重试。");
  });

  test("a refused settings save toasts the reason, in the language shown too", async () => {
    const save = async (locale) => {
      await startWithViews(nativeSide({ app_locale: locale, update_settings: () => { throw CORE_RUNS; } }));
      const views = await import("../../src/frame/shell.js");
      views.navigateTo("settings");
      await vi.advanceTimersByTimeAsync(0);
      $("#settings-form").dispatchEvent(new Event("submit", { cancelable: true }));
      await vi.advanceTimersByTimeAsync(0);
    };
    await save({ preference: "zh-Hans", language: "zh-Hans", formatLocale: "zh-CN", selectionPending: false });
    expect(shown()).toBe("当前操作暂未完成。状态冲突: 请先停止 Mihomo 再修改网络模式或运行端口");
    const english = await readAfterSwitch("zh-Hans", "en", save, shown);
    expect(english).not.toContain("状态冲突");
    expect(english).toMatch(/^[^。]+\. /);
  });
});
