import { defineConfig } from "vitest/config";

// The catalogs are plain Fluent text; the page's build loads them the same way (as text).
const fluentAsText = {
  name: "fluent-as-text",
  transform(code, id) {
    if (!id.endsWith(".ftl")) return null;
    return { code: `export default ${JSON.stringify(code)};`, map: null };
  },
};

export default defineConfig({
  plugins: [fluentAsText],
  test: {
    environment: "happy-dom",
    include: ["tests/unit/**/*.test.js"],
    // Loading a fresh page's modules can take seconds on a machine busy with other builds.
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
