import { defineConfig } from "vitest/config";
import { EMBEDDED_INDEX_MODULE, embeddedIndexSource, sourceIndex, withTextIds } from "./tools/text_ids.mjs";

// The catalogs are plain Fluent text; the page's build loads them the same way (as text).
const fluentAsText = {
  name: "fluent-as-text",
  transform(code, id) {
    if (!id.endsWith(".ftl")) return null;
    return { code: `export default ${JSON.stringify(code)};`, map: null };
  },
};

// The page's modules as its build gives them (build.mjs): the reverse index made ahead, the page's own
// marked texts with their message ids.
const index = sourceIndex();
const exact = new Map(index.exact);
const pageTexts = {
  name: "page-texts",
  transform(code, id) {
    const path = id.split("?")[0];
    if (path === EMBEDDED_INDEX_MODULE) return { code: embeddedIndexSource(index), map: null };
    if (!/[\\/]web[\\/]src[\\/].*\.js$/.test(path)) return null;
    return { code: withTextIds(path, code, exact).code, map: null };
  },
};

export default defineConfig({
  plugins: [fluentAsText, pageTexts],
  test: {
    environment: "happy-dom",
    include: ["tests/unit/**/*.test.js"],
    // Loading a fresh page's modules can take seconds on a machine busy with other builds, and a view
    // of several hundred rows takes the test DOM 40 s to build on one (75 s seen beside the suite).
    testTimeout: 240_000,
    hookTimeout: 240_000,
  },
});
