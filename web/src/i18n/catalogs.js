// The eleven catalogs as Fluent text, parsed when a language is first used. The source catalog and
// English, which every language falls back on, are carried in the page's script; each other one is a
// module of its own, loaded (see `loadCatalogs` in runtime.js) before its language first applies, so
// the page holds only the texts of the languages it has shown.

import en from "../../locales/en.ftl";
import zhHans from "../../locales/zh-Hans.ftl";

export const CATALOGS = {
  "zh-Hans": zhHans,
  "zh-Hant": () => import("../../locales/zh-Hant.ftl"),
  en,
  ja: () => import("../../locales/ja.ftl"),
  ko: () => import("../../locales/ko.ftl"),
  de: () => import("../../locales/de.ftl"),
  fr: () => import("../../locales/fr.ftl"),
  es: () => import("../../locales/es.ftl"),
  "pt-BR": () => import("../../locales/pt-BR.ftl"),
  ru: () => import("../../locales/ru.ftl"),
  ar: () => import("../../locales/ar.ftl"),
};
