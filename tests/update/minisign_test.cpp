/*
 * Checks the reading and verification of minisign signatures and public keys. Keys and signatures
 * are made at test time, then altered in one respect, and the result must be success, a mismatch
 * or an unreadable file. Most cases go through verify_package_signature, which takes both files as
 * Base64 text; one test parses them itself to combine parts that no real file would hold. The
 * error text tells whether the reading or the cryptographic check refused.
 */
#include "update/minisign.h"

#include <gtest/gtest.h>

#include <sodium.h>

#include <string>
#include <vector>

#include "support/signing_key.h"

namespace brimvale::update {
namespace {

using testing::base64_of;

constexpr std::string_view kMismatch = "更新文件签名验证未通过";
constexpr std::string_view kUnreadableSignature = "更新签名无法读取";
constexpr std::string_view kUnreadableKey = "更新公钥无法读取";

// Only a view of the text, which must stay alive while the span is in use.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string verify_error(const Result<void>& result) { return result ? "" : result.error().text; }

// Two release keys made with the signing tool; signatures are made with them at test time.
class MinisignFiles : public ::testing::Test {
 protected:
  // sodium_init returns 0 the first time and 1 when the library is already set up, as in later
  // tests; only a negative value is a failure.
  void SetUp() override { ASSERT_GE(sodium_init(), 0); }

  std::string sign(const std::string& name, std::string_view content, bool legacy = false) {
    return key(name).sign(content, legacy);
  }
  std::string public_key(const std::string& name) { return key(name).public_key_file(); }
  // Any name except "good" selects the other key, a misspelt one included.
  const testing::SigningKey& key(const std::string& name) { return name == "good" ? good_ : other_; }

  testing::SigningKey good_;
  testing::SigningKey other_;
};

TEST_F(MinisignFiles, PackagesPassOnlyWithTheirOwnKeyAndUntouchedSignature) {
  const std::string package = "installer bytes \x01\x02\x03 of release 0.7.55";
  const std::string prehashed = sign("good", package);
  const std::string legacy = sign("good", package, true);
  const std::string by_other = sign("other", package);
  // The signature line begins with its algorithm in Base64: "RU" for the prehashed form and "RW"
  // for the legacy one. Without this check both positive rows could be testing the same form.
  ASSERT_NE(prehashed.find("\nRU"), std::string::npos) << "the tool made no prehashed signature:\n" << prehashed;

  std::string flipped_package = package;
  // Flips the lowest bit of the fourth byte, turning 't' into 'u' with the length unchanged.
  flipped_package[3] ^= 0x01;
  std::string changed_comment = prehashed;
  // The replacement has the same 14 characters, so the file still parses and the package's own
  // signature still matches. Only the global signature, which covers the trusted comment, can
  // reveal the change.
  changed_comment.replace(changed_comment.find("release 0.7.55"), 14, "release 0.7.56");

  struct Case {
    std::string_view name;
    std::string package;
    std::string signature;
    std::string key;
    std::string_view error;  // empty: verified
  };
  const Case cases[] = {
      {"prehashed", package, prehashed, public_key("good"), ""},
      {"legacy", package, legacy, public_key("good"), ""},
      {"another key's signature", package, by_other, public_key("good"), kMismatch},
      {"checked against another key", package, prehashed, public_key("other"), kMismatch},
      {"a flipped byte", flipped_package, prehashed, public_key("good"), kMismatch},
      {"a flipped byte, legacy", flipped_package, legacy, public_key("good"), kMismatch},
      {"another trusted comment", package, changed_comment, public_key("good"), kMismatch},
      {"an empty package", "", prehashed, public_key("good"), kMismatch},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verify_error(verify_package_signature(bytes_of(c.package), base64_of(c.signature), base64_of(c.key))), c.error)
        << c.name;
  }
}

TEST_F(MinisignFiles, TheSameKeyIdWithAnotherKeyFailsTheSignature) {
  // A key file whose id is the good key's but whose key bytes are the other key's.
  const std::string package = "payload";
  const std::string signature = sign("good", package);
  auto good = parse_minisign_public_key(public_key("good"));
  auto other = parse_minisign_public_key(public_key("other"));
  ASSERT_TRUE(good && other);
  // With the ids equal, a comparison of key ids lets this key through, so the signature check
  // itself has to refuse it.
  MinisignPublicKey forged = *other;
  forged.key_id = good->key_id;
  const auto parsed = parse_minisign_signature(signature);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->prehashed);
  EXPECT_EQ(parsed->trusted_comment, "release 0.7.55");
  EXPECT_EQ(verify_error(verify_minisign(bytes_of(package), forged, *parsed)), kMismatch);
  // The same parsed signature passes with the real key, which shows that the mismatch above is due
  // to the key bytes alone.
  EXPECT_EQ(verify_error(verify_minisign(bytes_of(package), *good, *parsed)), "");
}

TEST_F(MinisignFiles, UnreadableFilesAreRefusedBeforeAnyCheck) {
  const std::string package = "payload";
  const std::string signature = sign("good", package);
  const std::string key = public_key("good");
  const auto without_line = [](std::string text, std::size_t index) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < index; ++i) start = text.find('\n', start) + 1;
    return text.erase(start, text.find('\n', start) + 1 - start);
  };
  std::string short_signature_line = signature;
  // The line starts one past the newline, so this removes its second group of four characters. The
  // text remains valid Base64 but decodes to three bytes too few, which tests the length check and
  // not the decoder.
  short_signature_line.erase(short_signature_line.find('\n') + 5, 4);
  std::string crlf_signature;
  for (char c : signature) {
    if (c == '\n') crlf_signature += '\r';
    crlf_signature += c;
  }

  struct Case {
    std::string_view name;
    std::string signature_base64;
    std::string key_base64;
    std::string_view error;
  };
  // Each refused row spoils one side and keeps the other valid, so the error text shows which file
  // was found unreadable. The CRLF row is the one that must pass: the carriage returns are not
  // taken as part of the lines.
  const Case cases[] = {
      {"line breaks as CRLF", base64_of(crlf_signature), base64_of(key), ""},
      {"no trusted comment line", base64_of(without_line(signature, 2)), base64_of(key), kUnreadableSignature},
      {"no global signature", base64_of(without_line(signature, 3)), base64_of(key), kUnreadableSignature},
      {"a short signature line", base64_of(short_signature_line), base64_of(key), kUnreadableSignature},
      {"the signature not in Base64", signature, base64_of(key), kUnreadableSignature},
      {"an empty signature", "", base64_of(key), kUnreadableSignature},
      {"the key file as signature", base64_of(key), base64_of(key), kUnreadableSignature},
      {"the key not in Base64", base64_of(signature), key, kUnreadableKey},
      {"the signature file as key", base64_of(signature), base64_of(signature), kUnreadableKey},
      {"a key without comment", base64_of(signature), base64_of(without_line(key, 0)), kUnreadableKey},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verify_error(verify_package_signature(bytes_of(package), c.signature_base64, c.key_base64)), c.error)
        << c.name;
  }
}

}  // namespace
}  // namespace brimvale::update
