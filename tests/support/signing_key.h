#pragma once
// A release key of the test's own, made with the minisign tool in a scratch folder, and the signature
// files of what it signs: as the manifest carries them, the Base64 of the whole file.

#include <sodium.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "support/scratch_folder.h"

namespace brimvale::testing {

// Standard Base64 with padding, the outer form of key and signature files.
inline std::string base64_of(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

class SigningKey {
 public:
  // Fails the test when the tool makes no key.
  SigningKey();

  // The public-key file's text, and its path.
  [[nodiscard]] std::string public_key_file() const;
  [[nodiscard]] std::filesystem::path public_key_path() const;
  // The signature file's text for `content`: prehashed, or the legacy form.
  [[nodiscard]] std::string sign(std::string_view content, bool legacy = false) const;

  [[nodiscard]] std::string public_key() const { return base64_of(public_key_file()); }
  [[nodiscard]] std::string signature(std::string_view content) const { return base64_of(sign(content)); }

 private:
  test::ScratchFolder folder_;
};

}  // namespace brimvale::testing
