/*
 * Looks up embedded page files by exact path in a linear scan, and inflates a found one into a
 * fresh string; lookups answer null when nothing matches.
 */
#include "app/page_assets.h"

#include <brotli/decode.h>

namespace brimvale::app {

const EmbeddedAsset* find_page_asset(const EmbeddedPage& page, std::string_view path) {
  if (path == "/") path = kPageEntryPath;
  for (const EmbeddedAsset& asset : page.assets)
    if (asset.path == path) return &asset;
  return nullptr;
}

Result<std::string> asset_bytes(const EmbeddedAsset& asset) {
  std::string bytes(asset.size, '\0');
  // Goes in as the room available and comes back as the count written, so a stream shorter than
  // asset.size decodes successfully yet is refused below.
  std::size_t decoded = bytes.size();
  const auto outcome = BrotliDecoderDecompress(asset.compressed.size(),
                                               reinterpret_cast<const std::uint8_t*>(asset.compressed.data()), &decoded,
                                               reinterpret_cast<std::uint8_t*>(bytes.data()));
  if (outcome != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size)
    return fail(AppError::io("embedded page file " + std::string(asset.path) + " is damaged"));
  return bytes;
}

const EmbeddedAsset* page_script(const EmbeddedPage& page) {
  for (const EmbeddedAsset& asset : page.assets)
    if (asset.path.ends_with(".js")) return &asset;
  return nullptr;
}

}  // namespace brimvale::app
