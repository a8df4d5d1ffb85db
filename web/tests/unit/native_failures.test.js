// A native failure reads in the page's language wherever a view shows it: the texts it is made of
// (a kind's prefix, a task's message inside its summary, every update source's failure, a title
// and its description) are translated each, and names and values inside stay as they came.
import { describe, expect, test, vi } from "vitest";
import { $, fakeTimersForEachTest, localeStatus, nativeSide, openView, startWithViews, withoutIsolates } from "./views_support.js";
import { describeError } from "../../src/frame/errors.js";
import { TranslationRuntime } from "../../src/i18n/runtime.js";

fakeTimersForEachTest();

const HAN = /\p{Script=Han}/u;
// Languages written without Han characters: a failure shown there holds none but its names'.
const HAN_FREE = ["en", "de", "fr", "es", "pt-BR", "ru", "ko", "ar"];

const summary = (message, route = "直连", requests = 1) => `${message} 路径：${route}；已请求 ${requests} 次，耗时 0 秒。`;
const taskFailure = (title, message, route, requests) => {
  const text = summary(message, route, requests);
  return { code: "SUBSCRIPTION_ERROR", message: text, userMessage: { title, description: text, action: "subscriptions", details: `任务 t；阶段 None；${text}` } };
};
const FAILURES = {
  "a 404": taskFailure("订阅任务未完成", "订阅下载未完成。请重试或核对服务商指定的订阅格式与客户端标识；原有配置未受影响。"),
  "an HTML page": taskFailure("订阅任务未完成", "服务商返回了网页内容。请使用 Clash / Mihomo 订阅地址，而非登录页或分享页面；原有配置未改变。"),
  "a cancelled add": taskFailure("订阅任务已取消", "已取消订阅任务，原有配置未改变", "尚未确定下载路径", 0),
};
// An offline check: every source's failure with its kind's prefix, joined, under the prefix again.
const OFFLINE_UPDATE = "应用更新失败: 应用更新失败: GitHub 发行查询未完成：error sending request for url (https://127.0.0.1:9/x)；"
  + "应用更新失败: 下载中心 更新清单读取或验证未完成，请稍后重试：Connection refused";

async function importFailing(language, failure) {
  const views = await startWithViews(nativeSide({ app_locale: localeStatus(language), get_active_profile: null, create_subscription_profile: "hold", subscription_task_status: null }));
  await openView(views, "subscriptions");
  $("#subscriptions-add").click();
  $("#managed-subscription-url").value = "https://sub.example.test/x";
  $("#managed-subscription-form").requestSubmit();
  await vi.advanceTimersByTimeAsync(0);
  $("#managed-subscription-cancel").click();
  views.fake.held.find((call) => call.name === "create_subscription_profile").reject(failure);
  await vi.advanceTimersByTimeAsync(0);
  return views;
}

describe("a subscription import that fails", () => {
  test.each(["de", "fr", "ar"].flatMap((language) => Object.keys(FAILURES).map((name) => [language, name])))(
    "in %s after %s shows no Chinese in its status line, its notice or its toast", async (language, name) => {
      await importFailing(language, FAILURES[name]);
      for (const selector of ["#managed-subscription-import-status", "#subscriptions-feedback", "#toast"]) {
        expect($(selector).textContent).not.toMatch(HAN);
      }
    });

  test.each([
    ["de", "Abonnementaufgabe nicht abgeschlossen. Abonnement-Download nicht abgeschlossen. Versuche es erneut oder prüfe das vom Anbieter vorgegebene Abonnementformat und die Client-Kennung; die bisherige Konfiguration ist nicht betroffen. Pfad: Direkt; Anfragen: 1, Dauer: 0 s."],
    ["zh-Hans", `订阅任务未完成。${summary("订阅下载未完成。请重试或核对服务商指定的订阅格式与客户端标识；原有配置未受影响。")}`],
  ])("in %s the route follows the message as a sentence of its own", async (language, shown) => {
    await importFailing(language, FAILURES["a 404"]);
    expect(withoutIsolates($("#managed-subscription-import-status").textContent)).toBe(shown);
  });

  test("in Japanese it reads in Japanese", async () => {
    await importFailing("ja", FAILURES["an HTML page"]);
    expect(withoutIsolates($("#toast").textContent)).toBe(
      "サブスクリプションタスクが完了していません。プロバイダーが Web ページを返しました。ログインページや共有ページではなく、Clash / Mihomo のサブスクリプション URL を使用してください。元の構成は変更されていません。 経路：直接接続。1 回リクエスト、所要時間 0 秒。",
    );
  });

  test("a refresh's failure toast reads in the page's language", async () => {
    const views = await startWithViews(nativeSide({
      app_locale: localeStatus("fr"), get_active_profile: null, subscription_task_status: null,
      list_subscriptions: [{ profile: { id: "s1", displayName: "Abo", source: { type: "remote_subscription", host: "h" }, routingMode: "rule", activeRevisionId: "r1" }, summary: { nodeCount: 1, proxyProviderCount: 0 }, revisionCount: 1, latestMetadata: { bytes: 1 }, latestValidation: { valid: true }, status: null }],
      refresh_profile: () => { throw FAILURES["a 404"]; },
    }));
    await openView(views, "subscriptions");
    $('[data-subscription-id="s1"] [data-subscription-action="refresh"]').click();
    await vi.advanceTimersByTimeAsync(0);
    expect($("#toast").textContent).not.toMatch(HAN);
  });
});

describe("composed native texts", () => {
  const runtime = new TranslationRuntime({ root: () => null });
  const inLanguage = (language, text) => {
    runtime.applyLocale(localeStatus(language));
    return withoutIsolates(runtime.translateText(text));
  };

  test.each(HAN_FREE)("in %s an offline update check, a TUN start's details and a prefixed failure hold no Chinese but the names", (language) => {
    for (const text of [
      OFFLINE_UPDATE,
      "TUN 网卡就绪检查: TUN 网卡尚未出现（Windows 状态 19）",
      "TUN 启动未完成：阶段=tun_interface；TUN 网卡就绪检查: TUN 网卡尚未出现（Windows 状态 19）",
      "订阅请求失败: 服务商返回了网页内容。请使用 Clash / Mihomo 订阅地址，而非登录页或分享页面；原有配置未改变。",
      ...Object.values(FAILURES).map(({ userMessage }) => userMessage.description),
      // A view that keeps the joined text of a failure (a diagnostic's detail, a stop's issue).
      ...Object.values(FAILURES).map(describeError),
    ]) expect(inLanguage(language, text)).not.toMatch(HAN);
  });

  test("each joined failure keeps its own prefix and values", () => {
    expect(inLanguage("en", OFFLINE_UPDATE)).toBe(
      "Application update failed: Application update failed: GitHub release query not completed: error sending request for url (https://127.0.0.1:9/x); "
      + "Application update failed: Reading or verifying the Download center update manifest did not complete; please try again later: Connection refused",
    );
    expect(inLanguage("zh-Hans", OFFLINE_UPDATE)).toBe(OFFLINE_UPDATE);
  });

  test("the redaction's marks inside another program's text are translated, the rest kept", () => {
    expect(inLanguage("en", "GitHub 发行查询未完成：error sending request for url ([地址已隐藏] Failed to connect)"))
      .toBe("GitHub release query not completed: error sending request for url ([address hidden] Failed to connect)");
  });

  test("a name inside a prefixed failure is left as it is", () => {
    expect(inLanguage("en", "输入错误: 节点 香港 01 不存在")).toMatch(/^Invalid input: /);
  });
});

describe("the update card's failure", () => {
  test.each(["en", "ru"])("in %s reads without Chinese", async (language) => {
    const failed = { phase: "failed", info: null, downloadedBytes: 0, totalBytes: 0, error: OFFLINE_UPDATE };
    const views = await startWithViews(nativeSide({ app_locale: localeStatus(language), app_update_status: failed }));
    await openView(views, "settings");
    expect($("#app-update-message").textContent).toMatch(/127\.0\.0\.1/);
    expect($("#app-update-message").textContent).not.toMatch(HAN);
  });
});

describe("the subscription edit dialog", () => {
  test.each(HAN_FREE)("and its menu in %s read in the page's language", async (language) => {
    const views = await startWithViews(nativeSide({ app_locale: localeStatus(language) }));
    await openView(views, "subscriptions");
    for (const selector of ["#subscription-edit-title", "#subscription-edit-modal p.muted", "#subscription-edit-form label", "#subscription-edit-save", "#subscription-edit-close", "#subscription-context-edit"]) {
      expect($(selector).textContent).not.toMatch(HAN);
    }
    expect($("#subscription-context-menu").getAttribute("aria-label")).not.toMatch(HAN);
  });
});
