#pragma once
// The page's files as the build embedded them: each stored brotli-compressed with its path and
// content type, the hash source of the page's one script for the content security policy, and the
// raw 32-pixel window icon. The table is generated from web/ by web/build.mjs; nothing of the page
// is read from disk at run time.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/result.h"

namespace brimvale::app {

inline constexpr std::string_view kPageEntryPath = "/index.html";
inline constexpr int kWindowIconSize = 32;

struct EmbeddedAsset {
  std::string_view path;          // "/index.html", "/assets/index-XXXXXXXX.js", ...
  std::string_view content_type;  // with its charset where it is text
  std::string_view compressed;    // brotli
  std::size_t size = 0;           // of the file itself
};

struct EmbeddedPage {
  std::span<const EmbeddedAsset> assets;
  std::string_view script_hash_source;  // 'sha256-<Base64 of the script's SHA-256>'
  std::string_view window_icon_rgba;    // 32 x 32, RGBA, 8 bits a channel
};

// The table built into this program.
[[nodiscard]] const EmbeddedPage& embedded_page();

// The asset served at `path` (a request's path, query left out); "/" is the entry page.
[[nodiscard]] const EmbeddedAsset* find_page_asset(const EmbeddedPage& page, std::string_view path);

// The asset's bytes, decompressed; an error when the stored bytes do not inflate to its size.
[[nodiscard]] Result<std::string> asset_bytes(const EmbeddedAsset& asset);

// The page's one module script, the file the policy's hash source covers.
[[nodiscard]] const EmbeddedAsset* page_script(const EmbeddedPage& page);

}  // namespace brimvale::app
