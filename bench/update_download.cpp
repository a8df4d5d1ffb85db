// Downloading and verifying the largest package a manifest may name (256 MiB) over loopback: the body
// grows in one buffer and moves out as it is, so the most memory held at once stays near the
// package's size. Reports the heap's peak and the process's resident peak, each against the package.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "heap_peak.h"
#include "support/signing_key.h"
#include "update/download_stream.h"
#include "update/release.h"

namespace {

using namespace brimvale;

// Must stay a whole multiple of kBlock: signing and serving both run kPackageSize / kBlock rounds
// (256 MiB / 65,536 = 4096), so a remainder would be announced in Content-Length but never sent.
constexpr std::uint64_t kPackageSize = update::kPackageSizeLimit;
constexpr std::size_t kBlock = 65'536;

// The package's bytes, made block by block so the server never holds the whole of it.
std::array<std::uint8_t, kBlock> block_of(std::uint64_t index) {
  std::array<std::uint8_t, kBlock> block{};
  // Depends on nothing but the block's index and the offset, so the bytes hashed for the signature
  // and those served later are the same. For index 1 and i 2: (131 + 14) >> 3 = 18.
  for (std::size_t i = 0; i < kBlock; ++i) block[i] = static_cast<std::uint8_t>((index * 131 + i * 7) >> 3);
  return block;
}

// Joins the parts' bytes in argument order. The elements must be one byte wide, because size()
// counts elements and is used here as a byte count.
std::string raw(const auto&... parts) {
  std::string bytes;
  (bytes.append(reinterpret_cast<const char*>(std::data(parts)), std::size(parts)), ...);
  return bytes;
}

// The Base64 public-key file and the Base64 prehashed signature file of the package.
std::pair<std::string, std::string> sign_package() {
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key{};
  crypto_sign_keypair(public_key.data(), secret_key.data());
  const std::array<unsigned char, 8> key_id = {1, 2, 3, 4, 5, 6, 7, 8};
  crypto_generichash_state state;
  // Unkeyed BLAKE2b with the full 64-byte output; the length given here must match the one passed
  // to the final call.
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  for (std::uint64_t index = 0; index < kPackageSize / kBlock; ++index) {
    const auto block = block_of(index);
    crypto_generichash_update(&state, block.data(), block.size());
  }
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  crypto_generichash_final(&state, digest.data(), digest.size());
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  // Signs the 64-byte digest rather than the package, so the package can be hashed a block at a
  // time.
  crypto_sign_detached(signature.data(), nullptr, digest.data(), digest.size(), secret_key.data());
  const std::string comment = "timestamp:0\tfile:package";
  // The second signature covers the first one followed directly by the comment's text, without the
  // "trusted comment: " label, which binds the comment to this signature.
  const std::string signed_comment = raw(signature, comment);
  std::array<unsigned char, crypto_sign_BYTES> global{};
  crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const unsigned char*>(signed_comment.data()),
                       signed_comment.size(), secret_key.data());
  // "Ed" marks the key, while "ED" below marks a signature made over a prehashed file. The key's
  // payload is 2 + 8 + 32 = 42 bytes, the signature's 2 + 8 + 64 = 74, and the same key id stands
  // in both.
  const std::string key_file =
      fmt::format("untrusted comment: bench key\n{}\n", testing::base64_of(raw(std::string_view("Ed"), key_id, public_key)));
  const std::string signature_file =
      fmt::format("untrusted comment: bench signature\n{}\ntrusted comment: {}\n{}\n",
                  testing::base64_of(raw(std::string_view("ED"), key_id, signature)), comment, testing::base64_of(raw(global)));
  return {testing::base64_of(key_file), testing::base64_of(signature_file)};
}

// Answers one GET on a loopback port with the package, block by block.
class PackageHost {
 public:
  // The zeroed port lets the kernel pick a free one, which getsockname then reads back. When any
  // step fails, port_ stays 0 and no thread starts; the benchmark checks for that.
  PackageHost() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The shutdown wakes a thread still waiting in accept; without it the join would hang when no
  // client ever connected.
  ~PackageHost() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  PackageHost(const PackageHost&) = delete;
  PackageHost& operator=(const PackageHost&) = delete;
  [[nodiscard]] int port() const { return port_; }

 private:
  void serve() {
    const int client = ::accept(fd_, nullptr, nullptr);
    if (client < 0) return;
    std::string head;
    char buffer[4096];
    // The request may arrive in pieces, so it is gathered up to the blank line that ends its head;
    // its content is not looked at.
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t got = ::read(client, buffer, sizeof buffer);
      if (got <= 0) break;
      head.append(buffer, static_cast<std::size_t>(got));
    }
    const std::string answer = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
        kPackageSize);
    bool open = ::write(client, answer.data(), answer.size()) == static_cast<ssize_t>(answer.size());
    for (std::uint64_t index = 0; open && index < kPackageSize / kBlock; ++index) {
      const auto block = block_of(index);
      std::size_t sent = 0;
      // A write may take only part of a block, so the rest is sent from where it stopped; a failed
      // write ends both loops.
      while (open && sent < block.size()) {
        const ssize_t wrote = ::write(client, block.data() + sent, block.size() - sent);
        open = wrote > 0;
        if (open) sent += static_cast<std::size_t>(wrote);
      }
    }
    ::close(client);
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// The highest resident size of the process's whole life, or 0 without the line. The kernel reports
// KiB: "VmHWM: 2048 kB" gives 2048 * 1024 = 2,097,152, as stoull skips the blanks and stops at the
// unit.
std::uint64_t resident_peak_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

std::uint64_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

void BM_DownloadAndVerifyLargestPackage(benchmark::State& state) {
  if (sodium_init() < 0) return state.SkipWithError("libsodium did not start");
  // Made before the loop, so hashing the package for its signature is not timed.
  const auto [public_key, signature] = sign_package();
  double heap_ratio = 0;
  double resident_ratio = 0;
  for (auto _ : state) {
    PackageHost host;
    if (host.port() == 0) return state.SkipWithError("no loopback port");
    const std::uint64_t resident_before = resident_bytes();
    const bench::HeapPeak heap;
    auto progress = std::make_shared<update::DownloadProgress>();
    progress->expected_size = kPackageSize;
    auto transfer = update::start_package_download(
        {.url = fmt::format("http://127.0.0.1:{}/package", host.port()),
         .headers = {},
         .timeout = std::chrono::seconds(600),
         .proxy = std::nullopt,
         .no_proxy = true,
         .signature_base64 = signature,
         .public_key_base64 = public_key,
         .redirect_allowed = nullptr,
         .connect_to = {},
         .ca_file = std::nullopt},
        progress);
    // Stays empty while the transfer runs; each wait lasts up to 50 ms before it is asked again.
    std::optional<update::DownloadOutcome> outcome;
    while (!outcome) outcome = transfer->wait_for(std::chrono::milliseconds(50));
    if (!*outcome) return state.SkipWithError(("the download failed: " + outcome->error().text).c_str());
    // Moved, since a copy would add a second 256 MiB to both peaks read below.
    const std::vector<std::uint8_t> package = std::move(**outcome);
    benchmark::DoNotOptimize(package.data());
    if (package.size() != kPackageSize) return state.SkipWithError("the package arrived short");
    heap_ratio = static_cast<double>(heap.bytes()) / static_cast<double>(kPackageSize);
    // The mark includes what the process held before the download, so that starting size is taken
    // off to leave the growth.
    resident_ratio = static_cast<double>(resident_peak_bytes() - resident_before) / static_cast<double>(kPackageSize);
  }
  state.counters["heap_peak_per_package"] = heap_ratio;
  state.counters["resident_peak_growth_per_package"] = resident_ratio;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackageSize));
  // The limit is 384 MiB for a 256 MiB package, so a second full copy held at once would fail the
  // run.
  if (heap_ratio > 1.5 || resident_ratio > 1.5) state.SkipWithError("the download held more than 1.5 times the package");
}

}  // namespace

// A single pass, because the resident high-water mark does not fall between passes and a later one
// would still see the earlier peak.
BENCHMARK(BM_DownloadAndVerifyLargestPackage)->Iterations(1)->Unit(benchmark::kMillisecond);
