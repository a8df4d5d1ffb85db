/*
 * Downloads one update package over libcurl on a worker thread and hands the body over once its
 * signature is verified. The constructor starts run(), which calls perform() for each hop, decides
 * on redirects itself and passes the outcome through finish() to wait_for(). During a hop,
 * on_header() notes the announced length and on_body() counts 2xx chunks through account_chunk()
 * before storing them. Hop, easy handle and body belong to the worker; the outcome is guarded by
 * the mutex, and the abort flag is atomic. A body larger than expected produces no outcome, so the
 * owner must watch size_mismatch.
 */
#include "update/download_stream.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "update/minisign.h"
#include "util/http_client.h"
#include "update/release.h"

namespace brimvale::update {
namespace {

constexpr std::string_view kUserAgent = "brimvale-updater";

struct ReasonPhrase {
  std::uint16_t status;
  std::string_view phrase;
};
// Matched by exact code. One without a row, such as 599, gets kUnknownReason, and its failure text
// ends in "599 <unknown status code>".
constexpr ReasonPhrase kReasonPhrases[] = {
    {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
    {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"}, {204, "No Content"},
    {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"}, {208, "Already Reported"},
    {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
    {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
    {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
    {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {407, "Proxy Authentication Required"},
    {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"},
    {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
    {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
    {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
    {424, "Failed Dependency"}, {425, "Too Early"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
    {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
    {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"}, {508, "Loop Detected"}, {510, "Not Extended"},
    {511, "Network Authentication Required"},
};
constexpr std::string_view kUnknownReason = "<unknown status code>";

bool same_name(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

bool has_header(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
  return std::ranges::any_of(headers, [name](const auto& header) { return same_name(header.first, name); });
}

// Accepts plain decimal digits between blanks: " 1048576\r\n" gives 1048576. Blank text, a sign, a
// list such as "10, 10" or a value beyond 64 bits gives none.
std::optional<std::uint64_t> parse_length(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && std::strchr(" \t\r\n", text.back()) != nullptr) text.remove_suffix(1);
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying, because unsigned arithmetic would wrap silently. After
    // 1844674407370955161 a digit 5 fits, since the bound equals that value; a digit 6 lowers the
    // bound to 1844674407370955160 and the text is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Read with the HTTP client's own table: a failed connection, TLS handshake, proxy tunnel, send or
// receive, and an answer the library refuses as malformed, are all the connection's fault and worth the
// next attempt. A certificate the library refused stays apart; its words decide later.
DownloadFailure::Cause cause_of(CURLcode code, std::string_view detail) {
  using Kind = http::Error::Kind;
  switch (http::classify_transfer_failure(code, detail)) {
    case Kind::Timeout:
      return DownloadFailure::Cause::Timeout;
    case Kind::Connect:
    case Kind::Resolve:
    case Kind::Tls:
    case Kind::Proxy:
    case Kind::Transfer:
      return DownloadFailure::Cause::Connection;
    default:
      return DownloadFailure::Cause::Other;
  }
}

// Puts curl's general text for the code first and the more specific detail second. The detail also
// takes part in the classification, so it should be passed on whenever curl supplied one.
DownloadFailure request_failure(CURLcode code, std::string_view url, std::string_view detail) {
  DownloadFailure failure{.kind = DownloadFailure::Kind::Request, .cause = cause_of(code, detail)};
  failure.text = fmt::format("error sending request for url ({})", url);
  failure.causes.emplace_back(curl_easy_strerror(code));
  if (!detail.empty()) failure.causes.emplace_back(detail);
  return failure;
}

class CurlTransfer final : public PackageTransfer {
 public:
  CurlTransfer(DownloadRequest request, std::shared_ptr<DownloadProgress> progress)
      : request_(std::move(request)), progress_(std::move(progress)), multi_(curl_multi_init()) {
    // Started in the constructor body, not the initialiser list, so that run() finds the members
    // it uses already initialised.
    thread_ = std::thread([this] { run(); });
  }

  // The flag is set before the wakeup so the woken worker sees it, and the join precedes the
  // cleanup because run() still uses the multi handle. Destruction therefore waits for run() to
  // return, including a signature check already under way.
  ~CurlTransfer() override {
    abort_.store(true);
    if (multi_ != nullptr) curl_multi_wakeup(multi_);
    thread_.join();
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
  }
  CurlTransfer(const CurlTransfer&) = delete;
  CurlTransfer& operator=(const CurlTransfer&) = delete;

  std::optional<DownloadOutcome> wait_for(std::chrono::milliseconds tick) override {
    std::unique_lock lock(mutex_);
    if (!finished_.wait_for(lock, tick, [this] { return outcome_.has_value(); })) return std::nullopt;
    auto outcome = std::move(outcome_);
    // A moved-from optional still holds a value, so without the reset the next call would return
    // an emptied outcome. After it, later calls wait out their tick and return none.
    outcome_.reset();
    return outcome;
  }

 private:
  // What one response revealed. perform() clears it before each request, so a length announced by
  // a redirect does not carry over to the next hop.
  struct Hop {
    long status = 0;
    std::optional<std::uint64_t> announced;
    std::string redirect;
  };

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self_pointer) {
    auto* self = static_cast<CurlTransfer*>(self_pointer);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
      self->hop_.announced.reset();  // a new answer (an interim one, or the final one) begins
    } else if (line.size() > 15 && same_name(line.substr(0, 15), "Content-Length:")) {
      // The 15 characters include the colon, so "Content-Length: 900" leaves " 900" for
      // parse_length(). An unreadable value counts as no announcement.
      self->hop_.announced = parse_length(line.substr(15));
    }
    return size * count;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self_pointer) {
    auto* self = static_cast<CurlTransfer*>(self_pointer);
    const std::size_t length = size * count;
    if (self->abort_.load()) return 0;
    long status = 0;
    curl_easy_getinfo(self->easy_, CURLINFO_RESPONSE_CODE, &status);
    // Such chunks are reported as consumed, so the transfer can complete and run() can judge the
    // status. They do not enter the received total.
    if (status < 200 || status > 299) return length;  // the body of a refusal or redirect is not the package
    // Counting comes before storing. With 1000 bytes expected and 900 received, a chunk of 200
    // makes the total 1100: account_chunk() raises size_mismatch and the chunk is not appended.
    const std::uint64_t total = account_chunk(*self->progress_, length, self->hop_.announced);
    if (total > self->progress_->expected_size) {
      // Past the manifest's size: stop reading, and never finish, so no server fills our memory.
      self->overflowed_ = true;
      return 0;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    self->body_.insert(self->body_.end(), bytes, bytes + length);
    return length;
  }

  // curl calls this even while no data flows, so an abort also reaches a transfer that is
  // connecting or stalled. A non-zero return ends it.
  static int on_progress(void* self_pointer, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<CurlTransfer*>(self_pointer)->abort_.load() ? 1 : 0;
  }

  void finish(DownloadOutcome outcome) {
    {
      std::lock_guard lock(mutex_);
      outcome_ = std::move(outcome);
    }
    finished_.notify_all();
  }

  void run() {
    if (multi_ == nullptr) {
      finish(std::unexpected(request_failure(CURLE_OUT_OF_MEMORY, request_.url, "")));
      return;
    }
    // Reserving up front spares reallocation and copying as chunks arrive. The limit caps the
    // allocation when the expected size is larger.
    body_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(progress_->expected_size, kPackageSizeLimit)));
    std::vector<std::string> visited{request_.url};
    std::string url = request_.url;
    for (std::size_t hops = 0;; ++hops) {
      auto hop = perform(url);
      if (!hop) {
        // An overflow has already been signalled through size_mismatch, and an abort comes from
        // the destructor, when no reader is left. Neither is published as a request failure.
        if (!overflowed_ && !abort_.load()) finish(std::unexpected(std::move(hop).error()));
        return;
      }
      // A 3xx without a target, or with no redirect_allowed set, is not followed. It reaches the
      // status check below and fails like a 404.
      if (hop->status >= 300 && hop->status <= 399 && request_.redirect_allowed && !hop->redirect.empty()) {
        // `hops` counts the redirects already followed, starting at 0, so kRedirectLimit of them
        // can succeed and the next is refused without asking the callback.
        if (hops >= kRedirectLimit || !request_.redirect_allowed(hop->redirect, visited)) {
          DownloadFailure refused{.kind = DownloadFailure::Kind::Request, .cause = DownloadFailure::Cause::Other};
          refused.text = fmt::format("error following redirect for url ({})", url);
          refused.causes.emplace_back(kRedirectRefused);
          finish(std::unexpected(std::move(refused)));
          return;
        }
        url = hop->redirect;
        visited.push_back(url);
        continue;
      }
      if (hop->status < 200 || hop->status > 299) {
        finish(std::unexpected(DownloadFailure{.kind = DownloadFailure::Kind::Network,
                                               .text = status_failure_text(static_cast<std::uint16_t>(hop->status))}));
        return;
      }
      break;
    }
    const std::span<const std::uint8_t> bytes(body_.data(), body_.size());
    if (auto verified = verify_package_signature(bytes, request_.signature_base64, request_.public_key_base64);
        !verified) {
      finish(std::unexpected(DownloadFailure{.kind = DownloadFailure::Kind::Signature, .text = verified.error().text}));
      return;
    }
    finish(std::move(body_));
  }

  // Makes one request on a fresh easy handle. An HTTP answer of any status, 404 included, comes
  // back as a Hop for run() to judge; failures here concern the transfer itself.
  std::expected<Hop, DownloadFailure> perform(const std::string& url) {
    hop_ = Hop{};
    easy_ = curl_easy_init();
    if (easy_ == nullptr) return std::unexpected(request_failure(CURLE_OUT_OF_MEMORY, url, ""));
    // Starts out empty, so an error without specific text adds no blank cause. It must outlive the
    // easy handle, which writes into it.
    char error_buffer[CURL_ERROR_SIZE] = {};
    curl_slist* headers = nullptr;
    curl_slist* connect_to = nullptr;
    for (const auto& [name, value] : request_.headers) {
      headers = curl_slist_append(headers, fmt::format("{}: {}", name, value).c_str());
    }
    if (!has_header(request_.headers, "Accept")) headers = curl_slist_append(headers, "Accept: application/octet-stream");
    for (const auto& entry : request_.connect_to) connect_to = curl_slist_append(connect_to, entry.c_str());

    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy_, CURLOPT_CONNECT_TO, connect_to);
    // run() must see each redirect to apply redirect_allowed. With following off, curl still
    // reports the target through CURLINFO_REDIRECT_URL.
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &CurlTransfer::on_header);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CurlTransfer::on_body);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy_, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, &CurlTransfer::on_progress);
    curl_easy_setopt(easy_, CURLOPT_XFERINFODATA, this);
    if (request_.ca_file) curl_easy_setopt(easy_, CURLOPT_CAINFO, request_.ca_file->c_str());
    // Set on each hop's own handle, so the limit restarts after a redirect: at 30 s, two hops may
    // take nearly 60 s.
    if (request_.timeout) curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(request_.timeout->count()));
    // no_proxy wins when a proxy is given as well.
    if (request_.no_proxy) {
      curl_easy_setopt(easy_, CURLOPT_PROXY, "");  // not even the environment's
    } else if (request_.proxy) {
      curl_easy_setopt(easy_, CURLOPT_PROXY, request_.proxy->c_str());
      curl_easy_setopt(easy_, CURLOPT_NOPROXY, "");
    }

    CURLcode code = CURLE_OK;
    curl_multi_add_handle(multi_, easy_);
    // `running` starts at 1 to enter the loop before curl has reported a count. Each pass moves
    // what data it can without blocking, then polls for at most 1000 ms; socket activity or the
    // destructor's wakeup ends the poll sooner.
    for (int running = 1; running > 0;) {
      if (curl_multi_perform(multi_, &running) != CURLM_OK) {
        code = CURLE_OUT_OF_MEMORY;
        break;
      }
      if (abort_.load()) {
        code = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      if (running == 0) break;
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
    int queued = 0;
    // curl_multi_perform() does not return the transfer's own result; it arrives as a message, and
    // replaces any code set in the loop.
    while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy_) code = message->data.result;
    }
    // Status and redirect target must be read before the cleanup. The target string belongs to the
    // handle, hence the copy.
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &hop_.status);
    if (char* redirect = nullptr; curl_easy_getinfo(easy_, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect) {
      hop_.redirect = redirect;
    }
    // The easy handle must leave the multi handle before it is freed. The lists go last because
    // curl refers to them without copying.
    curl_multi_remove_handle(multi_, easy_);
    curl_easy_cleanup(easy_);
    easy_ = nullptr;
    curl_slist_free_all(headers);
    curl_slist_free_all(connect_to);
    if (code != CURLE_OK) return std::unexpected(request_failure(code, url, error_buffer));
    return hop_;
  }

  DownloadRequest request_;
  std::shared_ptr<DownloadProgress> progress_;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  Hop hop_;
  std::vector<std::uint8_t> body_;
  bool overflowed_ = false;
  std::atomic<bool> abort_{false};
  std::mutex mutex_;
  std::condition_variable finished_;
  std::optional<DownloadOutcome> outcome_;
  std::thread thread_;
};

}  // namespace

std::uint64_t account_chunk(DownloadProgress& progress, std::uint64_t length, std::optional<std::uint64_t> announced,
                            std::chrono::steady_clock::time_point now) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t previous = progress.received_total.load();
  std::uint64_t total = 0;
  // A plain atomic add could wrap, so the sum is formed separately and swapped in; if the swap
  // fails, `previous` holds the current total and the sum is redone. At 5 below the maximum, a
  // chunk of 10 yields the maximum.
  do {
    total = previous > kMax - length ? kMax : previous + length;
  } while (!progress.received_total.compare_exchange_weak(previous, total));
  // An empty chunk is no progress and leaves the time stamp alone. A `now` earlier than
  // stream_start is stored as 0.
  if (length > 0) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - progress.stream_start).count();
    progress.last_progress_ms.store(static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed, 0)));
  }
  // The flag is set here but not cleared again. With 1000 bytes expected, an announced 900 raises
  // it on the first chunk; a total still below 1000 does not, since more may follow.
  if (total > progress.expected_size || (announced && *announced != progress.expected_size)) {
    progress.size_mismatch.store(true);
  }
  if (progress.on_total) progress.on_total(progress.token, total);
  return total;
}

std::string_view reason_phrase(std::uint16_t status) {
  for (const auto& entry : kReasonPhrases) {
    if (entry.status == status) return entry.phrase;
  }
  return kUnknownReason;
}

// The words before the number equal kStatusFailurePrefix, which status_of() needs to read the code
// back.
std::string status_failure_text(std::uint16_t status) {
  return fmt::format("Download request failed with status: {} {}", status, reason_phrase(status));
}

std::unique_ptr<PackageTransfer> start_package_download(DownloadRequest request,
                                                        std::shared_ptr<DownloadProgress> progress) {
  return std::make_unique<CurlTransfer>(std::move(request), std::move(progress));
}

}  // namespace brimvale::update
