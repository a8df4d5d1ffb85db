#pragma once
// Signature checks of update packages. A release publishes the signature file of its package, and
// the build carries the public-key file of the release key; both arrive as the Base64 of the whole
// file. A package counts as signed only when the key ids agree, the signature over the package
// holds (the prehashed "ED" form over its BLAKE2b-512 digest, or the legacy "Ed" form over the
// bytes) and the global signature covers the trusted comment.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "util/result.h"

namespace brimvale::update {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 digest of the file
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// The text of a public-key file: an "untrusted comment:" line and the Base64 key line.
[[nodiscard]] Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_text);
// The text of a signature file: the untrusted comment, the signature line, the "trusted comment:"
// line and the global signature line.
[[nodiscard]] Result<MinisignSignature> parse_minisign_signature(std::string_view file_text);

// The whole file a Base64 text stands for (surrounding white space and line breaks ignored).
[[nodiscard]] Result<std::string> decode_base64_text(std::string_view base64);

[[nodiscard]] Result<void> verify_minisign(std::span<const std::uint8_t> message, const MinisignPublicKey& key,
                                           const MinisignSignature& signature);
// The check of a package against the manifest's `signature` and the built-in `pubkey` value.
[[nodiscard]] Result<void> verify_package_signature(std::span<const std::uint8_t> package,
                                                    std::string_view signature_base64,
                                                    std::string_view public_key_base64);

}  // namespace brimvale::update
