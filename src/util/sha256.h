#pragma once
// SHA-256 digests, written as 64 lower-case hexadecimal digits.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "util/result.h"

namespace brimvale {

using Sha256Digest = std::array<std::uint8_t, 32>;

// An incremental digest for data that arrives in pieces (downloads, large files). One object
// serves one thread at a time; a moved-from object may only be assigned to or destroyed.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  // The digest of everything given so far; the object then starts over, empty.
  [[nodiscard]] Sha256Digest finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

[[nodiscard]] Sha256Digest sha256(std::string_view bytes);
[[nodiscard]] std::string sha256_hex(std::string_view bytes);
// The digest of the file's bytes, read in pieces; a failure to open or read is Io with the
// system's text.
[[nodiscard]] Result<std::string> sha256_file_hex(const std::filesystem::path& path);

}  // namespace brimvale
