import { describe, expect, test } from "vitest";
import { ThemeController } from "../../src/frame/theme.js";

function controller({ dark = true, persist } = {}) {
  const rendered = [];
  const system = { dark };
  const saves = [];
  const theme = new ThemeController({
    prefersDark: () => system.dark,
    persist: persist ?? ((id) => new Promise((resolve, reject) => saves.push({ id, resolve, reject }))),
    render: (snapshot) => rendered.push(snapshot),
  });
  return { theme, rendered, system, saves };
}

describe("ThemeController", () => {
  test("system resolves from the system preference and follows it on refresh", () => {
    const { theme, rendered, system } = controller({ dark: false });
    theme.refresh();
    expect(rendered.at(-1)).toEqual({ preference: "system", selected: "system", resolved: "light", saving: false });
    system.dark = true;
    theme.refresh();
    expect(rendered.at(-1).resolved).toBe("dark");
  });

  test("a choice while another save is pending is refused; after the save it works", async () => {
    const { theme, rendered, saves } = controller();
    const light = theme.select("light");
    expect(rendered.at(-1)).toMatchObject({ selected: "light", resolved: "light", saving: true });
    expect(await theme.select("purple")).toBe(false);
    saves[0].resolve("light");
    expect(await light).toBe(true);
    expect(rendered.at(-1)).toMatchObject({ preference: "light", saving: false });
    const purple = theme.select("purple");
    saves[1].resolve("purple");
    expect(await purple).toBe(true);
  });

  test("a failed or invalid save falls back to the previous preference on screen", async () => {
    const { theme, rendered, saves } = controller();
    const failed = theme.select("light");
    saves[0].reject(new Error("disk"));
    await expect(failed).rejects.toThrow("disk");
    expect(rendered.at(-1)).toMatchObject({ preference: "system", selected: "system", saving: false });
    const invalid = theme.select("purple");
    saves[1].resolve("neon");
    await expect(invalid).rejects.toThrow("保存主题返回了无效设置");
    expect(theme.preference).toBe("system");
  });

  test("an invalid id is refused, the current preference is no change", async () => {
    const { theme } = controller();
    await expect(theme.select("neon")).rejects.toThrow("无效主题");
    expect(await theme.select("system")).toBe(false);
  });

  test("sync adopts the stored theme unless the user chose since it was read", async () => {
    const { theme, saves } = controller();
    const seen = theme.mutationRevision;
    expect(theme.sync("dark", seen)).toBe(true);
    expect(theme.preference).toBe("dark");
    const read = theme.mutationRevision;
    const choice = theme.select("light");
    expect(theme.sync("purple")).toBe(false);
    saves[0].resolve("light");
    await choice;
    expect(theme.sync("purple", read)).toBe(false);
    expect(theme.preference).toBe("light");
    expect(theme.sync("whatever")).toBe(true);
    expect(theme.preference).toBe("system");
  });
});
