// The eleven catalogs, carried in the page's script as text; parsed when a language is first used.

import ar from "../../locales/ar.ftl";
import de from "../../locales/de.ftl";
import en from "../../locales/en.ftl";
import es from "../../locales/es.ftl";
import fr from "../../locales/fr.ftl";
import ja from "../../locales/ja.ftl";
import ko from "../../locales/ko.ftl";
import ptBR from "../../locales/pt-BR.ftl";
import ru from "../../locales/ru.ftl";
import zhHans from "../../locales/zh-Hans.ftl";
import zhHant from "../../locales/zh-Hant.ftl";

export const CATALOGS = {
  "zh-Hans": zhHans,
  "zh-Hant": zhHant,
  en,
  ja,
  ko,
  de,
  fr,
  es,
  "pt-BR": ptBR,
  ru,
  ar,
};
