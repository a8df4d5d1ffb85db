// The theme: a preference ("system" follows the system's light or dark choice), applied to the
// root element's tokens and the window colour, and saved through the native settings.

import { nativeApi } from "./native_api.js";
import { pageState } from "./state.js";

export const THEMES = [
  { id: "light", label: "浅色", description: "清爽浅底，清晰深字" },
  { id: "dark", label: "深色", description: "中性炭灰，柔和低亮" },
  { id: "purple", label: "深紫", description: "深紫底色，紫色光晕" },
  { id: "system", label: "跟随系统", description: "自动切换浅色与深色" },
];
export const INVALID_THEME_TEXT = "无效主题";
export const INVALID_SAVED_THEME_TEXT = "保存主题返回了无效设置";
export const WINDOW_COLOURS = { light: "#f5f5f7", dark: "#1e1f22", purple: "#191222" };

const isTheme = (value) => THEMES.some((theme) => theme.id === value);
const normalise = (value) => (isTheme(value) ? value : "system");

export class ThemeController {
  constructor({ prefersDark, persist, render }) {
    this.prefersDark = prefersDark;
    this.persist = persist;
    this.render = render;
    this.preference = "system";
    this.pending = null;
    this.mutationRevision = 0;
  }

  get snapshot() {
    const selected = this.pending ?? this.preference;
    const resolved = selected === "system" ? (this.prefersDark() ? "dark" : "light") : selected;
    return { preference: this.preference, selected, resolved, saving: this.pending !== null };
  }

  sync(theme, expected) {
    if (this.pending !== null) return false;
    if (expected !== undefined && expected !== this.mutationRevision) return false;
    const next = normalise(theme);
    if (next !== this.preference) this.mutationRevision += 1;
    this.preference = next;
    this.refresh();
    return true;
  }

  async select(theme) {
    if (!isTheme(theme)) throw new Error(INVALID_THEME_TEXT);
    if (this.pending !== null || theme === this.preference) return false;
    this.mutationRevision += 1;
    this.pending = theme;
    this.refresh();
    try {
      const saved = await this.persist(theme);
      if (!isTheme(saved)) throw new Error(INVALID_SAVED_THEME_TEXT);
      this.preference = saved;
      return true;
    } finally {
      this.pending = null;
      this.mutationRevision += 1;
      this.refresh();
    }
  }

  refresh() {
    this.render(this.snapshot);
  }
}

// Hook of the settings view's appearance picker.
export const themeHooks = { renderPicker: null };

export function applyTheme(snapshot) {
  const root = document.documentElement;
  root.dataset.theme = snapshot.resolved;
  root.dataset.themePreference = snapshot.selected;
  root.style.colorScheme = snapshot.resolved === "light" ? "light" : "dark";
  document.querySelector('meta[name="theme-color"]')?.setAttribute("content", WINDOW_COLOURS[snapshot.resolved]);
  themeHooks.renderPicker?.(snapshot);
}

export async function persistTheme(theme) {
  const settings = await nativeApi.setTheme(theme);
  if (!isTheme(settings?.theme)) throw new Error(INVALID_SAVED_THEME_TEXT);
  pageState.settings = pageState.settings ? { ...pageState.settings, theme: settings.theme } : settings;
  return settings.theme;
}

const DARK_QUERY = "(prefers-color-scheme: dark)";

export const themeController = new ThemeController({
  prefersDark: () => window.matchMedia?.(DARK_QUERY).matches === true,
  persist: persistTheme,
  render: applyTheme,
});

// Renders the theme at once and follows the system's preference while "system" is selected.
export function installTheme(onSystemChange) {
  themeController.refresh();
  window.matchMedia?.(DARK_QUERY).addEventListener?.("change", () => {
    themeController.refresh();
    onSystemChange?.();
  });
}
