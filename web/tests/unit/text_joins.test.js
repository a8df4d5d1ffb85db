// Where two values meet in a shown text, each language keeps its own spacing, and a count reads
// right for any number.
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, test, vi } from "vitest";
import {
  $, fakeTimersForEachTest, localeStatus, nativeSide, openView, readAfterSwitch, startWithViews, withoutIsolates,
} from "./views_support.js";
import { TranslationRuntime } from "../../src/i18n/runtime.js";
import { avatarText } from "../../src/views/node_details.js";

fakeTimersForEachTest();

const subscription = (displayName) => ({
  profile: { id: "s1", displayName, source: { type: "remote_subscription", host: "h" }, routingMode: "rule", activeRevisionId: "r1" },
  summary: { nodeCount: 1, proxyProviderCount: 0 }, revisionCount: 1, latestMetadata: { bytes: 1 }, latestValidation: { valid: true }, status: null,
});

async function openSubscriptions(locale, handlers = {}) {
  await openView(await startWithViews(nativeSide({ app_locale: locale, list_subscriptions: [subscription("s")], ...handlers })), "subscriptions");
}

describe("joined texts", () => {
  test.each([
    ["a flag stays whole", "🇭🇰HK 01", "🇭🇰H"],
    ["two letters", "tokyo", "TO"],
    ["an emoji with a modifier", "👍🏽ok", "👍🏽O"],
    ["an empty name", "", ""],
  ])("the node avatar: %s", (_, name, shown) => {
    expect(avatarText(name)).toBe(shown);
  });

  test.each([
    ["zh-Hans", "当前订阅：本地配置"],
    ["en", "Current subscription: 本地配置"],
  ])("the control centre's caption in %s keeps the name as stored", async (language, shown) => {
    const active = { profile: { id: "p1", activeRevisionId: "r1", displayName: "本地配置" }, routingMode: "rule" };
    await startWithViews(nativeSide({ app_locale: localeStatus(language), get_active_profile: active }));
    expect(withoutIsolates($("#control-profile-caption").textContent)).toBe(shown);
  });

  test("a subscription count reads right for one in English", async () => {
    const caption = await readAfterSwitch("zh-Hans", "en", openSubscriptions, () => withoutIsolates($("#subscription-list-caption").textContent));
    expect(caption).toBe("Subscriptions: 1 · automatically maintained: 0");
  });

  // The row of a running refresh: the profile's name as stored (also one that is a text of the page),
  // else the word for a subscription when the profile is no longer listed.
  test.each([
    ["zh-Hans", "Home", "Home：正在下载订阅 · 直连 · 1 秒"],
    ["zh-Hant", "Home", "Home：正在下載訂閱 · 直連 · 1 秒"],
    ["ja", "Home", "Home：サブスクリプションをダウンロード中 · 直接接続 · 1 秒"],
    ["en", "Home", "Home: Downloading the subscription · Direct · 1 s"],
    ["fr", "Home", "Home : Téléchargement de l’abonnement · Direct · 1 s"],
    ["ar", "Home", "Home: جارٍ تنزيل الاشتراك · اتصال مباشر · 1 ث"],
    ["en", "我的订阅", "我的订阅: Downloading the subscription · Direct · 1 s"],
    ["en", null, "Subscriptions: Downloading the subscription · Direct · 1 s"],
  ])("a subscription task's row in %s joins the name %s and the task line", async (language, name, shown) => {
    const row = await readAfterSwitch("zh-Hans", language, async (locale) => {
      await openSubscriptions(locale, {
        list_subscriptions: [subscription(name ?? "s")],
        refresh_profile: "hold",
        subscription_task_status: ({ taskId }) => ({
          id: taskId, operation: "refresh", profileId: name === null ? "gone" : "s1", phase: "running", path: "direct",
          sequence: 1, elapsedMs: 1500, attempt: 1, message: "正在下载订阅",
        }),
      });
      $('[data-subscription-id="s1"] [data-subscription-action="refresh"]').click();
      await vi.advanceTimersByTimeAsync(0);
    }, () => withoutIsolates($("#subscription-task-list [data-task-id] span").textContent));
    expect(row).toBe(shown);
  });

  // The row's join is reached by its id alone: were it found by text, any name and value around a
  // colon would be taken for it.
  test("a text of the task row's shape that no message holds stays as written", () => {
    const runtime = new TranslationRuntime({ root: () => null });
    runtime.applyLocale(localeStatus("en"));
    expect(runtime.translateText("甲：乙")).toBe("甲：乙");
  });
});

// A line of the page's own that wraps a native text: the text inside is translated as a text of its
// own, also one with values of its own; a name inside a line stays as it was written.
describe("a native text inside a line of the page", () => {
  const HEALTH = "TUN 外网健康检查失败（已检查 3 次，最多 20 秒）";
  const WAIT = "服务商建议等待 30 秒后再试。";
  test.each([
    ["the TUN start line of the logs", `TUN 启动未完成：阶段=tun_internet；${HEALTH}`, ["3", "20"]],
    ["a subscription task's line", `${WAIT} · 直连 · 4 秒`, ["30", "4"]],
    ["a task's line on its second request", `${WAIT} · 直连 · 4 秒 · 第 2 次请求`, ["30", "4", "2"]],
    ["the route button's tooltip", `已启用 · ${HEALTH}；点击关闭路由配置。仅影响名单规则，不启停主代理。`, ["3", "20"]],
    ["the node test's progress line", `${WAIT} · 已完成 1/2 · 可用 1 · 超时 0 · 失败 0 · 暂未测得 0`, ["30", "1/2"]],
  ])("%s reads wholly in English, French and German", (_, line, values) => {
    const runtime = new TranslationRuntime({ root: () => null });
    for (const language of ["en", "fr", "de"]) {
      runtime.applyLocale(localeStatus(language));
      const shown = withoutIsolates(runtime.translateText(line));
      expect(shown, language).not.toMatch(/\p{Script=Han}/u);
      for (const value of values) expect(shown, language).toContain(value);
    }
  });

  test("a name in a line's native place stays as written when it is no text of the page", () => {
    const runtime = new TranslationRuntime({ root: () => null });
    runtime.applyLocale(localeStatus("en"));
    expect(withoutIsolates(runtime.translateText("我的线路 · 直连 · 4 秒"))).toBe("我的线路 · Direct · 4 s");
  });
});

describe("the catalogs' punctuation", () => {
  // The languages that space their punctuation as Latin script does, not as Chinese.
  const SPACED = ["en", "de", "es", "fr", "pt-BR", "ru", "ar", "ko"];
  const values = (language) =>
    readFileSync(join(dirname(fileURLToPath(import.meta.url)), `../../locales/${language}.ftl`), "utf8")
      .split("\n")
      .filter((line) => /^[a-z][\w-]* = /.test(line))
      .map((line) => line.slice(line.indexOf(" = ") + 3));

  // A colon right after a digit is an address or a time, and one before "//" a link.
  test.each(SPACED)("%s puts a space between a colon and the value after it", (language) => {
    expect(values(language).filter((text) => /(?<!\d):(?!\s|$|\/\/)/.test(text))).toEqual([]);
  });

  test.each(SPACED)("%s joins a label and a value without Chinese's full-width colon, comma, semicolon or brackets", (language) => {
    expect(values(language).filter((text) => /[：，；（）]/.test(text))).toEqual([]);
  });

  // The catalogs take no selectors, so a count is written as a label's value ("Requests: 1") or with
  // a unit's symbol ("1 s"), never before a plural that reads wrong for one. A limit the application
  // sets (more than 500 nodes) is always many.
  const PLURALS = {
    en: "seconds|times|nodes|files|rules|groups|samples|entries|candidates|configurations|names|days|bytes|tools|requests|checks|providers|versions",
    fr: "secondes|nœuds|fichiers|règles|groupes|échantillons|entrées|candidats|noms|jours|octets|outils|requêtes|vérifications|réussis|éligibles|testés|restants",
    de: "Sekunden|Knoten|Dateien|Regeln|Gruppen|Stichproben|Einträge|Kandidaten|Namen|Tage|Werkzeuge|Anfragen|Prüfungen",
    es: "segundos|veces|nodos|archivos|reglas|grupos|muestras|entradas|candidatos|nombres|días|herramientas|solicitudes|comprobaciones|aptos|superadas|probados",
    "pt-BR": "segundos|vezes|nós|arquivos|regras|grupos|amostras|entradas|candidatos|nomes|dias|ferramentas|solicitações|verificações|aprovados|qualificados|restantes",
  };
  const LIMIT = "ui-c50b4a9b86d40a";
  test.each(Object.entries(PLURALS))("%s writes no count before a plural", (language, words) => {
    const plural = new RegExp(`\\{ \\$p\\d \\}(?:-mal)? (?:\\p{L}+ )?(?:${words})(?![\\p{L}-])`, "u");
    const lines = readFileSync(join(dirname(fileURLToPath(import.meta.url)), `../../locales/${language}.ftl`), "utf8").split("\n");
    expect(lines.filter((line) => !line.startsWith(`${LIMIT} `) && plural.test(line))).toEqual([]);
  });
});
