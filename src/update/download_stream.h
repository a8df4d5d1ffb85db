#pragma once
// The transfer of one update package: one GET over libcurl on a thread of its own, the progress
// accounting of every chunk, and the minisign check of the whole body before the bytes are handed
// over. The body grows in one buffer reserved for the manifest's size, and moves out as it is.
// Dropping the transfer aborts it at once.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brimvale::update {

// Accounting of one attempt's chunks. Each attempt has a record of its own, so a chunk of a dropped
// transfer can never touch the next attempt's; `token` names the attempt in the status writes.
struct DownloadProgress {
  std::uint64_t expected_size = 0;  // the manifest's size
  std::uint64_t token = 0;
  std::chrono::steady_clock::time_point stream_start = std::chrono::steady_clock::now();
  std::atomic<std::uint64_t> received_total{0};
  std::atomic<std::uint64_t> last_progress_ms{0};  // since `stream_start`; 0 until a byte arrived
  std::atomic<bool> size_mismatch{false};
  // Receives the running total after every chunk (the status's `downloadedBytes`).
  std::function<void(std::uint64_t token, std::uint64_t total)> on_total = nullptr;
};

// Adds one chunk of `length` bytes; `announced` is the response's Content-Length when it parsed.
// Returns the running total (saturating at the largest 64-bit value).
std::uint64_t account_chunk(DownloadProgress& progress, std::uint64_t length, std::optional<std::uint64_t> announced,
                            std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// The standard reason phrase of an HTTP status ("Not Found"); a fixed text for codes without one.
[[nodiscard]] std::string_view reason_phrase(std::uint16_t status);
// "Download request failed with status: {code} {reason}".
[[nodiscard]] std::string status_failure_text(std::uint16_t status);

struct DownloadFailure {
  enum class Kind : std::uint8_t {
    Request,    // the HTTP client's failure: connection, time-out, read, refused redirect
    Network,    // an answer outside 2xx
    Signature,  // the body's signature does not hold, or signature or key cannot be read
  };
  enum class Cause : std::uint8_t { Timeout, Connection, Other };

  Kind kind = Kind::Request;
  Cause cause = Cause::Other;  // of a request failure
  std::string text = {};
  std::vector<std::string> causes = {};  // outermost first
};

using DownloadOutcome = std::expected<std::vector<std::uint8_t>, DownloadFailure>;

struct DownloadRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::chrono::milliseconds> timeout;
  // Every byte goes through this proxy; none and `no_proxy` false: the client's default discovery.
  std::optional<std::string> proxy;
  bool no_proxy = false;  // no proxy at all, not even one the environment names
  std::string signature_base64;
  std::string public_key_base64;
  // Which redirect may be followed, given the URLs requested so far; none: a redirect is an answer
  // like any other. At most `kRedirectLimit` hops are followed.
  std::function<bool(std::string_view next, std::span<const std::string> visited)> redirect_allowed = nullptr;
  // Tests reach their own server: curl's connect-to entries and the certificates trusted.
  std::vector<std::string> connect_to;
  std::optional<std::string> ca_file;
};

// A running transfer. Dropping it aborts the request and discards what arrived.
class PackageTransfer {
 public:
  virtual ~PackageTransfer() = default;
  // The outcome once the transfer finished within `tick`; none while it runs. The outcome is given
  // once. A body that passed the expected size never finishes: the attempt fails it on a tick.
  [[nodiscard]] virtual std::optional<DownloadOutcome> wait_for(std::chrono::milliseconds tick) = 0;
};

[[nodiscard]] std::unique_ptr<PackageTransfer> start_package_download(DownloadRequest request,
                                                                      std::shared_ptr<DownloadProgress> progress);

}  // namespace brimvale::update
