/*
 * Computes SHA-256 digests through OpenSSL's EVP interface, for bytes in memory and for files.
 * Both cases drive the same incremental hasher: bytes go in through update, and finish yields the
 * digest and resets the context. A library failure ends the process, while a file that cannot be
 * opened or read comes back as an error for the caller to handle.
 */
#include "util/sha256.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include <openssl/evp.h>

#include "util/hex.h"
#include "util/os_error.h"

namespace brimvale {
namespace {

constexpr std::size_t kFileChunk = 64 * 1024;

// The digest calls fail only when memory runs out or the crypto library is broken; no caller
// could do anything useful with a digest it cannot trust, so this ends the process.
[[noreturn]] void digest_failure(const char* step) {
  std::fprintf(stderr, "SHA-256 %s failed\n", step);
  std::abort();
}

void check(int status, const char* step) {
  // EVP calls return 1 on success, so 0 and negative values both count as failure.
  if (status != 1) digest_failure(step);
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

struct Sha256::Context {
  EVP_MD_CTX* ctx = nullptr;
  Context() : ctx(EVP_MD_CTX_new()) {
    if (ctx == nullptr) digest_failure("context allocation");
    check(EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr), "initialisation");
  }
  ~Context() { EVP_MD_CTX_free(ctx); }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {}
// Defined here, where Context is complete, because unique_ptr needs the full type to delete it.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
  // An empty view may carry a null pointer, which this keeps from the library.
  if (bytes.empty()) return;
  check(EVP_DigestUpdate(context_->ctx, bytes.data(), bytes.size()), "update");
}

void Sha256::update(std::string_view bytes) {
  update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  check(EVP_DigestFinal_ex(context_->ctx, digest.data(), &length), "finish");
  if (length != digest.size()) digest_failure("finish");
  // A finalised context takes no more data until it is initialised again.
  check(EVP_DigestInit_ex(context_->ctx, EVP_sha256(), nullptr), "initialisation");
  return digest;
}

Sha256Digest sha256(std::string_view bytes) {
  Sha256 hasher;
  hasher.update(bytes);
  return hasher.finish();
}

std::string sha256_hex(std::string_view bytes) { return to_hex(sha256(bytes)); }

Result<std::string> sha256_file_hex(const std::filesystem::path& path) {
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return fail(AppError::io(os_error_text(errno)));
  Sha256 hasher;
  std::vector<std::uint8_t> buffer(kFileChunk);
  while (true) {
    const ssize_t count = ::read(file.get(), buffer.data(), buffer.size());
    if (count == 0) break;
    if (count < 0) {
      // A signal interrupted the call before any byte was read, so repeating it loses nothing.
      if (errno == EINTR) continue;
      return fail(AppError::io(os_error_text(errno)));
    }
    // A read may fill only part of the buffer: a 100,000-byte file can arrive as 65,536 bytes,
    // then 34,464, with stale bytes after them.
    hasher.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(count)));
  }
  return to_hex(hasher.finish());
}

}  // namespace brimvale
