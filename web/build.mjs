// Builds the page into the files the application embeds and writes the table that embeds them.
//
//   node build.mjs OUT_DIR TABLE_CPP
//
// OUT_DIR receives index.html and assets/: one module script (src/main.js and what it imports), one
// style sheet (src/styles.css), the 128-pixel icon. TABLE_CPP is the C++ source of the embedded table:
// each file brotli-compressed, with its path and content type, the SHA-256 hash source of the script
// for the content security policy, and the raw 32-pixel window icon.

import { createHash } from "node:crypto";
import { mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { brotliCompressSync, constants } from "node:zlib";
import * as esbuild from "esbuild";
import { EMBEDDED_INDEX_MODULE, embeddedIndexSource, sourceIndex, withTextIds } from "./tools/text_ids.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const [outDir, tablePath] = process.argv.slice(2);
if (!outDir || !tablePath) {
  console.error("usage: node build.mjs OUT_DIR TABLE_CPP");
  process.exit(2);
}

const SCRIPT_SOURCE = "./src/main.js";
const STYLE_SOURCE = "./src/styles.css";
const ICON_SOURCE = "./public/app-icon-128.png";
const WINDOW_ICON = "public/app-icon-32.rgba";
const WINDOW_ICON_BYTES = 32 * 32 * 4;

const BASE32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
function contentName(stem, extension, bytes) {
  const digest = createHash("sha256").update(bytes).digest();
  let bits = 0;
  let value = 0;
  let name = "";
  for (const byte of digest.subarray(0, 5)) {
    value = (value << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      name += BASE32[(value >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  return `/assets/${stem}-${name}.${extension}`;
}

// The translation work done here rather than at each start (tools/text_ids.mjs): the reverse index
// of the zh-Hans catalog as data, and the page's own marked texts with their message ids.
const pageTexts = {
  name: "page-texts",
  setup(build) {
    const index = sourceIndex();
    const exact = new Map(index.exact);
    build.onLoad({ filter: /[\\/]src[\\/].*\.js$/ }, (args) => {
      if (args.path === EMBEDDED_INDEX_MODULE) return { contents: embeddedIndexSource(index), loader: "js" };
      return { contents: withTextIds(args.path, readFileSync(args.path, "utf8"), exact).code, loader: "js" };
    });
  },
};

async function bundle(entry, loader) {
  const result = await esbuild.build({
    entryPoints: [join(here, entry)],
    bundle: true,
    format: loader === "js" ? "esm" : undefined,
    minify: true,
    legalComments: "none",
    target: ["es2022"],
    charset: "utf8",
    write: false,
    logLevel: "warning",
    outdir: "out",
    // The message catalogs are carried in the script as their Fluent text.
    loader: { ".ftl": "text" },
    plugins: loader === "js" ? [pageTexts] : [],
  });
  const file = result.outputFiles.find((output) => output.path.endsWith(`.${loader}`));
  return Buffer.from(file.contents);
}

function replaceOnce(text, from, to) {
  if (!text.includes(from)) throw new Error(`index.html does not name ${from}`);
  return text.split(from).join(to);
}

const script = await bundle(SCRIPT_SOURCE, "js");
const style = await bundle(STYLE_SOURCE, "css");
const icon = readFileSync(join(here, ICON_SOURCE));
const windowIcon = readFileSync(join(here, WINDOW_ICON));
if (windowIcon.length !== WINDOW_ICON_BYTES) throw new Error(`${WINDOW_ICON} is not 32x32 RGBA`);

const scriptPath = contentName("index", "js", script);
const stylePath = contentName("index", "css", style);
const iconPath = contentName("app-icon-128", "png", icon);
let html = readFileSync(join(here, "index.html"), "utf8");
html = replaceOnce(html, SCRIPT_SOURCE, scriptPath);
html = replaceOnce(html, STYLE_SOURCE, stylePath);
html = replaceOnce(html, ICON_SOURCE, iconPath);

const assets = [
  { path: "/index.html", type: "text/html; charset=utf-8", bytes: Buffer.from(html, "utf8") },
  { path: scriptPath, type: "text/javascript; charset=utf-8", bytes: script },
  { path: stylePath, type: "text/css; charset=utf-8", bytes: style },
  { path: iconPath, type: "image/png", bytes: icon },
];
const scriptHash = `'sha256-${createHash("sha256").update(script).digest("base64")}'`;

rmSync(join(outDir, "assets"), { recursive: true, force: true });
for (const asset of assets) {
  const target = join(outDir, asset.path);
  mkdirSync(dirname(target), { recursive: true });
  writeFileSync(target, asset.bytes);
}
writeFileSync(join(outDir, "script-hash.txt"), scriptHash);

const literal = (bytes) => {
  const lines = [];
  for (let i = 0; i < bytes.length; i += 64) {
    lines.push(`    "${[...bytes.subarray(i, i + 64)].map((b) => `\\x${b.toString(16).padStart(2, "0")}`).join("")}"`);
  }
  return lines.length ? lines.join("\n") : '    ""';
};
const compress = (bytes) =>
  brotliCompressSync(bytes, {
    params: { [constants.BROTLI_PARAM_QUALITY]: 11, [constants.BROTLI_PARAM_SIZE_HINT]: bytes.length },
  });

const rows = assets.map((asset, index) => {
  const packed = compress(asset.bytes);
  return {
    data: `const char kAsset${index}[] =\n${literal(packed)};`,
    row: `    {"${asset.path}", "${asset.type}", std::string_view(kAsset${index}, ${packed.length}), ${asset.bytes.length}},`,
  };
});

const table = `// Generated by web/build.mjs from the page's sources: do not edit.
#include "app/page_assets.h"

namespace brimvale::app {

namespace {

${rows.map((r) => r.data).join("\n\n")}

const char kWindowIcon[] =
${literal(windowIcon)};

constexpr EmbeddedAsset kAssets[] = {
${rows.map((r) => r.row).join("\n")}
};

}  // namespace

const EmbeddedPage& embedded_page() {
  static const EmbeddedPage page{
      .assets = kAssets,
      .script_hash_source = "${scriptHash}",
      .window_icon_rgba = std::string_view(kWindowIcon, ${windowIcon.length}),
  };
  return page;
}

}  // namespace brimvale::app
`;
mkdirSync(dirname(tablePath), { recursive: true });
writeFileSync(tablePath, table);
