// Creating a profile from pasted YAML, and the names the page proposes for a new one.
import { describe, expect, test, vi } from "vitest";
import { $, fakeTimersForEachTest, localeStatus, nativeSide, openView, startWithViews } from "./views_support.js";

fakeTimersForEachTest();

const TEST_FAILED = {
  code: "CONFIG_ERROR", message: "m",
  userMessage: { title: "代理配置需要检查", description: "请检查当前选用的配置，再重新开启代理。", action: "profiles", details: "配置校验失败: GeoSite.dat 下载失败" },
};

describe("创建并激活", () => {
  test("is busy until the core's test answers, and a failure gives the core's reason", async () => {
    const views = await startWithViews(nativeSide({ create_inline_profile: "hold" }));
    await openView(views, "profiles");
    $("#yaml-source").value = "proxies: []\n";
    const button = $("#create-inline");
    button.click();
    await vi.advanceTimersByTimeAsync(0);
    expect([button.textContent, button.disabled, button.getAttribute("aria-busy")]).toEqual(["正在校验配置", true, "true"]);
    button.click();
    expect(views.fake.callsOf("create_inline_profile")).toHaveLength(1);
    views.fake.held.find((call) => call.name === "create_inline_profile").reject(TEST_FAILED);
    await vi.advanceTimersByTimeAsync(0);
    expect([button.textContent, button.disabled, button.hasAttribute("aria-busy")]).toEqual(["创建并激活", false, false]);
    expect($("#toast").textContent.replace(/[\u2068\u2069]/g, "")).toBe("代理配置需要检查。配置校验失败: GeoSite.dat 下载失败");
  });
});

describe("the proposed names", () => {
  test.each([
    ["zh-Hans", "本地配置", "我的订阅"],
    ["en", "Local configuration", "My subscription"],
  ])("are shown in %s until the user types a name of their own", async (language, profileName, subscriptionName) => {
    const views = await startWithViews(nativeSide({ app_locale: localeStatus(language) }));
    await openView(views, "subscriptions");
    await openView(views, "profiles");
    expect($("#inline-name").value).toBe(profileName);
    expect($("#managed-subscription-name").value).toBe(subscriptionName);
    $("#inline-name").value = "Home";
    const { applyLocaleStatus } = await import("../../src/i18n/locale_setup.js");
    applyLocaleStatus(localeStatus(language === "en" ? "zh-Hans" : "en"));
    expect($("#inline-name").value).toBe("Home");
  });
});
