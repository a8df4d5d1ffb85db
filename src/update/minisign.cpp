/*
 * Checks minisign signatures with libsodium. Base64 text is decoded to a key or signature file,
 * the file is split into lines, and its fixed-size binary line is cut into key id and key or
 * signature. Verification then compares the key ids, checks the package signature and last the
 * global signature, so a trusted comment counts only after both hold. Each entry point that
 * decodes or verifies first makes sure that libsodium is initialised.
 */
#include "update/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <vector>

namespace brimvale::update {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// Bounds the buffer decode_exact allocates for a line, whatever the file holds.
constexpr std::size_t kLineLimit = 8'192;

Unexpected unreadable_key() { return fail(AppError::update("更新公钥无法读取")); }
Unexpected unreadable_signature() { return fail(AppError::update("更新签名无法读取")); }
Unexpected signature_mismatch() { return fail(AppError::update("更新文件签名验证未通过")); }

bool sodium_ready() {
  // Initialisation runs once, on first use, and its outcome is kept, so a failure is not retried.
  // sodium_init returns 1 when the library was already initialised, hence the test for zero or
  // more.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The lines of a file, each without its "\n" or "\r\n"; a last line without a break counts too.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    // With no break left, `end` is npos and substr takes the rest. "a\r\nb" gives "a" and "b", and
    // "a\n" gives just "a", with no empty line after it. The views point into `text`, which must
    // outlive them.
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Decodes standard Base64 (with padding) into exactly `out.size()` bytes.
bool decode_exact(std::string_view base64, std::span<std::uint8_t> out) {
  if (!sodium_ready() || base64.size() > kLineLimit) return false;
  // Decoded bytes are fewer than the Base64 characters, so this size is enough; the exact length
  // is checked afterwards.
  std::vector<unsigned char> bytes(base64.size());
  std::size_t length = 0;
  const char* end = nullptr;
  // Success alone is not enough: `end` must have reached the end of the text, and the length must
  // fit `out`. `out` is written only after all of this holds.
  if (sodium_base642bin(bytes.data(), bytes.size(), base64.data(), base64.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != base64.data() + base64.size() || length != out.size()) {
    return false;
  }
  std::copy_n(bytes.begin(), length, out.begin());
  return true;
}

template <std::size_t N>
void take(std::span<const std::uint8_t> from, std::size_t offset, std::array<std::uint8_t, N>& into) {
  // The caller must make sure that `from` holds at least offset + N bytes.
  std::copy_n(from.begin() + static_cast<std::ptrdiff_t>(offset), N, into.begin());
}

}  // namespace

Result<std::string> decode_base64_text(std::string_view base64) {
  if (!sodium_ready()) return fail(AppError::update("签名校验库初始化失败"));
  std::string bytes(base64.size(), '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // White space is trimmed at both ends, but inside the text only line breaks are skipped, so a
  // space or tab in the middle fails the decoding.
  const std::size_t begin = base64.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return fail(AppError::update("Base64 文本无法解码"));
  base64 = base64.substr(begin, base64.find_last_not_of(" \t\r\n") - begin + 1);
  const char* first = base64.data();
  const char* last = base64.data() + base64.size();
  if (first == last ||
      sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), first,
                        static_cast<std::size_t>(last - first), "\r\n", &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != last) {
    return fail(AppError::update("Base64 文本无法解码"));
  }
  bytes.resize(length);
  return bytes;
}

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_text) {
  const auto lines = lines_of(file_text);
  if (lines.size() < 2 || !lines[0].starts_with(kUntrustedPrefix)) return unreadable_key();
  // The 42 bytes are 2 of algorithm, 8 of key id and 32 of key, which gives the offsets 2 and 10
  // below.
  std::array<std::uint8_t, 42> raw{};
  if (!decode_exact(lines[1], raw) || raw[0] != 'E' || raw[1] != 'd') return unreadable_key();
  // Empty lines may follow the key; any other extra line refuses the file.
  for (std::size_t i = 2; i < lines.size(); ++i) {
    if (!lines[i].empty()) return unreadable_key();
  }
  MinisignPublicKey key;
  take(raw, 2, key.key_id);
  take(raw, 10, key.key);
  return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view file_text) {
  const auto lines = lines_of(file_text);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix)) {
    return unreadable_signature();
  }
  for (std::size_t i = 4; i < lines.size(); ++i) {
    if (!lines[i].empty()) return unreadable_signature();
  }
  // The 74 bytes are 2 of algorithm, 8 of key id and 64 of signature.
  std::array<std::uint8_t, 74> raw{};
  if (!decode_exact(lines[1], raw) || raw[0] != 'E' || (raw[1] != 'D' && raw[1] != 'd')) {
    return unreadable_signature();
  }
  MinisignSignature signature;
  signature.prehashed = raw[1] == 'D';
  take(raw, 2, signature.key_id);
  take(raw, 10, signature.signature);
  // The comment is copied without its prefix. It must stay byte for byte as in the file, because
  // the global signature is checked over exactly these bytes.
  signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  if (!decode_exact(lines[3], signature.global_signature)) return unreadable_signature();
  return signature;
}

Result<void> verify_minisign(std::span<const std::uint8_t> message, const MinisignPublicKey& key,
                             const MinisignSignature& signature) {
  if (!sodium_ready()) return fail(AppError::update("签名校验库初始化失败"));
  // Key ids only tell which key was meant; equal ids prove nothing, and the checks below still
  // decide.
  if (signature.key_id != key.key_id) return signature_mismatch();
  bool valid = false;
  if (signature.prehashed) {
    // crypto_generichash_BYTES_MAX is 64, the BLAKE2b-512 length that the prehashed form signs. A
    // shorter digest would fail every such signature.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), message.data(), message.size(), nullptr, 0);
    valid = crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(), key.key.data()) == 0;
  } else {
    valid = crypto_sign_verify_detached(signature.signature.data(), message.data(), message.size(),
                                        key.key.data()) == 0;
  }
  if (!valid) return signature_mismatch();
  // The global signature covers the signature itself followed by the trusted comment.
  std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(), key.key.data()) !=
      0) {
    return signature_mismatch();
  }
  return {};
}

Result<void> verify_package_signature(std::span<const std::uint8_t> package, std::string_view signature_base64,
                                      std::string_view public_key_base64) {
  const auto key_file = decode_base64_text(public_key_base64);
  // Failures to decode are reported as an unreadable key or signature, in place of the general
  // Base64 message.
  if (!key_file) return unreadable_key();
  const auto key = TRY(parse_minisign_public_key(*key_file));
  const auto signature_file = decode_base64_text(signature_base64);
  if (!signature_file) return unreadable_signature();
  const auto signature = TRY(parse_minisign_signature(*signature_file));
  return verify_minisign(package, key, signature);
}

}  // namespace brimvale::update
