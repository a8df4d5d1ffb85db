// The languages of the interface, in the order every language list shows them.

const LANGUAGES_JSON = `[
  {"id":"zh-Hans","name":"简体中文","direction":"ltr","format":"zh-CN"},
  {"id":"zh-Hant","name":"繁體中文","direction":"ltr","format":"zh-TW"},
  {"id":"en","name":"English","direction":"ltr","format":"en"},
  {"id":"ja","name":"日本語","direction":"ltr","format":"ja-JP"},
  {"id":"ko","name":"한국어","direction":"ltr","format":"ko-KR"},
  {"id":"de","name":"Deutsch","direction":"ltr","format":"de-DE"},
  {"id":"fr","name":"Français","direction":"ltr","format":"fr-FR"},
  {"id":"es","name":"Español","direction":"ltr","format":"es"},
  {"id":"pt-BR","name":"Português (Brasil)","direction":"ltr","format":"pt-BR"},
  {"id":"ru","name":"Русский","direction":"ltr","format":"ru-RU"},
  {"id":"ar","name":"العربية","direction":"rtl","format":"ar"}
]`;

export const LANGUAGES = Object.freeze(JSON.parse(LANGUAGES_JSON));

export const SOURCE_LANGUAGE = "zh-Hans";

export const findLanguage = (id) => LANGUAGES.find((language) => language.id === id) ?? null;
