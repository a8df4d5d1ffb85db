// Where two values meet in a shown text, each language keeps its own spacing, and a count reads
// right for any number.
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, test, vi } from "vitest";
import { $, fakeTimersForEachTest, localeStatus, nativeSide, readAfterSwitch, startWithViews } from "./views_support.js";
import { avatarText } from "../../src/views/node_details.js";

fakeTimersForEachTest();

const strip = (text) => text.replace(/[\u2068\u2069]/g, "");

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
    expect(strip($("#control-profile-caption").textContent)).toBe(shown);
  });

  test("a subscription count reads right for one in English", async () => {
    const subscription = {
      profile: { id: "s1", displayName: "s", source: { type: "remote_subscription", host: "h" }, routingMode: "rule", activeRevisionId: "r1" },
      summary: { nodeCount: 1, proxyProviderCount: 0 }, revisionCount: 1, latestMetadata: { bytes: 1 }, latestValidation: { valid: true }, status: null,
    };
    const caption = await readAfterSwitch("zh-Hans", "en", async (locale) => {
      const views = await startWithViews(nativeSide({ app_locale: locale, list_subscriptions: [subscription] }));
      views.shell.navigateTo("subscriptions");
      await vi.advanceTimersByTimeAsync(0);
    }, () => strip($("#subscription-list-caption").textContent));
    expect(caption).toBe("Subscriptions: 1 · automatically maintained: 0");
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
});
