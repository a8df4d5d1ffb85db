#include "util/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "util/ascii_case.h"
#include "util/task_runtime.h"

namespace brimvale::http {

namespace {

// A poll wakes at least this often even when nothing happens, so a lost wake-up costs no more.
constexpr int kPollMs = 200;

bool library_ready() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

// What a waiting caller and the transfer on the blocking pool share. `multi` is the running transfer's
// handle while there is one; guarded by `mutex`, so a cancel never wakes a handle being cleaned up.
struct Cancellation {
  std::atomic<bool> cancelled{false};
  std::mutex mutex;
  CURLM* multi = nullptr;

  void cancel() {
    cancelled = true;
    const std::lock_guard lock(mutex);
    if (multi != nullptr) curl_multi_wakeup(multi);
  }
};

// Cancels the transfer when the waiting coroutine leaves by any way (its answer, a time limit around
// it, the task's cancellation); after the answer it does nothing.
class CancelOnExit {
 public:
  explicit CancelOnExit(std::shared_ptr<Cancellation> state) : state_(std::move(state)) {}
  ~CancelOnExit() { state_->cancel(); }
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;

 private:
  std::shared_ptr<Cancellation> state_;
};

struct Easy {
  CURL* handle = curl_easy_init();
  curl_slist* headers = nullptr;
  curl_slist* connect_to = nullptr;
  ~Easy() {
    if (handle != nullptr) curl_easy_cleanup(handle);
    curl_slist_free_all(headers);
    curl_slist_free_all(connect_to);
  }
};

struct Multi {
  CURLM* handle = curl_multi_init();
  ~Multi() {
    if (handle != nullptr) curl_multi_cleanup(handle);
  }
};

// What the callbacks collect while the answer comes in.
struct Collected {
  const Request* request = nullptr;
  bool follows_redirects = false;
  Response response;
  // The head of the answer the request ends with is complete: not an interim 1xx, nor a redirect
  // that is about to be followed.
  bool head_complete = false;
  bool stopped_after_head = false;
  bool too_large = false;
  // When the head of the final answer or the latest piece of its body arrived.
  std::chrono::steady_clock::time_point last_piece{};
};

std::optional<std::uint64_t> declared_length(const Response& response) {
  const auto value = response.header("Content-Length");
  if (!value || value->empty()) return std::nullopt;
  std::uint64_t length = 0;
  for (char c : *value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (length > (UINT64_MAX - digit) / 10) return UINT64_MAX;
    length = length * 10 + digit;
  }
  return length;
}

// The head of the final answer is complete: the caller decides whether its body is read. Returning
// false from here ends the transfer before any byte of the body is taken.
bool accept_final_head(Collected& collected) {
  const Request& request = *collected.request;
  collected.head_complete = true;
  collected.response.head_received = std::chrono::steady_clock::now();
  collected.last_piece = collected.response.head_received;
  if (request.on_head && !request.on_head(collected.response)) {
    collected.stopped_after_head = true;
    return false;
  }
  if (!request.read_body) return true;
  if (request.body_limit) {
    const auto length = declared_length(collected.response);
    if (length && *length > *request.body_limit) {
      collected.too_large = true;
      return false;
    }
  }
  return true;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& collected = *static_cast<Collected*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new answer (after a redirect or an interim 1xx): its head replaces the previous one.
    collected.response.headers.clear();
    collected.head_complete = false;
    const auto space = line.find(' ');
    if (space != std::string_view::npos && line.size() >= space + 4) {
      unsigned status = 0;
      for (char c : line.substr(space + 1, 3)) status = status * 10 + static_cast<unsigned>(c - '0');
      collected.response.status = static_cast<std::uint16_t>(status);
    }
    return line.size();
  }
  if (line == "\r\n" || line == "\n") {
    const std::uint16_t status = collected.response.status;
    // An interim answer (100 Continue and its kind) is followed by the real one, and so is a redirect
    // that is being followed: neither is the answer the request ends with.
    const bool interim = status >= 100 && status < 200;
    const bool followed = collected.follows_redirects && status >= 300 && status < 400 &&
                          collected.response.header("Location").has_value();
    if (interim || followed) return line.size();
    return accept_final_head(collected) ? line.size() : 0;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
      value.remove_suffix(1);
    }
    collected.response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return line.size();
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& collected = *static_cast<Collected*>(user);
  const Request& request = *collected.request;
  if (!request.read_body || collected.stopped_after_head) {
    collected.stopped_after_head = true;
    return 0;  // ends the transfer: the caller wants the head only
  }
  if (request.body_limit && collected.response.body.size() + size * count > *request.body_limit) {
    collected.too_large = true;
    return 0;
  }
  collected.response.body.append(data, size * count);
  collected.last_piece = std::chrono::steady_clock::now();
  if (request.on_body_progress) request.on_body_progress(collected.response.body.size());
  return size * count;
}

Error::Kind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return Error::Kind::Timeout;
    case CURLE_COULDNT_CONNECT:
      return Error::Kind::Connect;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Error::Kind::Resolve;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return Error::Kind::Certificate;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
      return Error::Kind::Tls;
    case CURLE_PROXY:
      return Error::Kind::Proxy;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_TOO_MANY_REDIRECTS:
      return Error::Kind::Transfer;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return Error::Kind::InvalidRequest;
    case CURLE_ABORTED_BY_CALLBACK:
      return Error::Kind::Cancelled;
    default:
      return Error::Kind::Other;
  }
}

Error request_error(const Request& request, Error::Kind kind, std::vector<std::string> causes) {
  Error error;
  error.kind = kind;
  error.text = fmt::format("error sending request for url ({})", request.url);
  error.causes = std::move(causes);
  return error;
}

Error transfer_error(const Request& request, CURLcode code, const char* detail) {
  std::vector<std::string> causes;
  const std::string_view library_text = curl_easy_strerror(code);
  if (detail != nullptr && detail[0] != '\0' && library_text != detail) causes.emplace_back(detail);
  causes.emplace_back(library_text);
  return request_error(request, classify_transfer_failure(code, detail == nullptr ? "" : detail), std::move(causes));
}

std::optional<Error> refuse_unsafe(const Request& request) {
  const auto refuse = [&](std::string cause) {
    return request_error(request, Error::Kind::InvalidRequest, {std::move(cause)});
  };
  if (!is_valid_header_value(request.url) || request.url.find(' ') != std::string::npos) {
    return refuse("invalid URL");
  }
  const bool method_ok = !request.method.empty() && std::ranges::all_of(request.method, [](char c) {
    return (c >= 'A' && c <= 'Z') || c == '-';
  });
  if (!method_ok) return refuse("invalid HTTP method");
  for (const auto& [name, value] : request.headers) {
    const bool name_ok = !name.empty() && std::ranges::all_of(name, [](char c) {
      return c > ' ' && c < 127 && c != ':';
    });
    if (!name_ok) return refuse("invalid HTTP header name");
    if (!is_valid_header_value(value)) return refuse(fmt::format("invalid HTTP header value for {}", name));
  }
  return std::nullopt;
}

long as_ms(std::chrono::milliseconds value) { return static_cast<long>(std::max<std::int64_t>(value.count(), 0)); }

// Sets up the transfer; false when the library refused an option.
bool configure(Easy& easy, const ClientOptions& options, const Request& request, Collected& collected,
               char* error_buffer) {
  CURL* h = easy.handle;
  bool ok = true;
  const auto set = [&ok](CURLcode code) { ok = ok && code == CURLE_OK; };
  set(curl_easy_setopt(h, CURLOPT_URL, request.url.c_str()));
  set(curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L));
  const char* protocols = options.https_only ? "https" : "http,https";
  set(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols));
  set(curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols));
  for (const std::string& entry : options.connect_to) easy.connect_to = curl_slist_append(easy.connect_to, entry.c_str());
  if (easy.connect_to != nullptr) set(curl_easy_setopt(h, CURLOPT_CONNECT_TO, easy.connect_to));
  set(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L));
  if (options.ca_file) {
    set(curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file->c_str()));
    set(curl_easy_setopt(h, CURLOPT_CAPATH, static_cast<const char*>(nullptr)));
  }
  set(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer));
  // The proxy is always explicit: an empty proxy and a no-proxy list of "*" keep every proxy variable
  // of the environment out; a given proxy with an empty no-proxy list is used for every host.
  std::string direct_hosts;
  for (const std::string& host : options.direct_hosts) {
    if (!direct_hosts.empty()) direct_hosts += ',';
    direct_hosts += host;
  }
  if (options.proxy || !options.environment_proxy) {
    set(curl_easy_setopt(h, CURLOPT_PROXY, options.proxy ? options.proxy->c_str() : ""));
    set(curl_easy_setopt(h, CURLOPT_NOPROXY, options.proxy ? direct_hosts.c_str() : "*"));
  }
  // The proxy's answer to CONNECT is not the server's: it never reaches the collected head.
  set(curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
  if (options.connect_timeout.count() > 0) {
    set(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, as_ms(options.connect_timeout)));
  }
  const auto limit = request.timeout.value_or(options.request_timeout);
  if (limit.count() > 0) set(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, as_ms(limit)));
  if (options.max_redirects > 0) {
    set(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L));
    set(curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(options.max_redirects)));
  }
  if (options.fresh_connections) {
    set(curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L));
    set(curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L));
  }

  if (request.method == "GET") {
    set(curl_easy_setopt(h, CURLOPT_HTTPGET, 1L));
  } else if (request.method == "HEAD") {
    set(curl_easy_setopt(h, CURLOPT_NOBODY, 1L));
  } else {
    set(curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str()));
  }
  if (request.body) {
    set(curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data()));
    set(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size())));
  }

  for (const auto& [name, value] : request.headers) {
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    easy.headers = curl_slist_append(easy.headers, line.c_str());
  }
  if (request.only_own_headers && std::ranges::none_of(request.headers, [](const auto& header) {
        return equal_folding_ascii(header.first, "Accept");
      })) {
    easy.headers = curl_slist_append(easy.headers, "Accept:");
  }
  // A large body goes out at once rather than after a second's wait for "100 Continue".
  if (request.body) easy.headers = curl_slist_append(easy.headers, "Expect:");
  if (easy.headers != nullptr) set(curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers));

  set(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header));
  set(curl_easy_setopt(h, CURLOPT_HEADERDATA, &collected));
  set(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body));
  set(curl_easy_setopt(h, CURLOPT_WRITEDATA, &collected));
  return ok;
}

// Runs one transfer to its end on the calling (blocking-pool) thread.
Outcome perform(const ClientOptions& options, const Request& request, Cancellation& cancellation) {
  if (auto refused = refuse_unsafe(request)) return std::unexpected(std::move(*refused));
  Easy easy;
  Multi multi;
  if (easy.handle == nullptr || multi.handle == nullptr) {
    return std::unexpected(request_error(request, Error::Kind::Other, {"the HTTP library could not start a transfer"}));
  }
  Collected collected;
  collected.request = &request;
  collected.follows_redirects = options.max_redirects > 0;
  char error_buffer[CURL_ERROR_SIZE] = {};
  if (!configure(easy, options, request, collected, error_buffer)) {
    return std::unexpected(request_error(request, Error::Kind::InvalidRequest, {"the HTTP library refused the request"}));
  }

  curl_multi_add_handle(multi.handle, easy.handle);
  {
    const std::lock_guard lock(cancellation.mutex);
    cancellation.multi = multi.handle;
  }
  CURLcode result = CURLE_OK;
  bool finished = false;
  bool stalled = false;
  while (!finished) {
    if (cancellation.cancelled) break;
    int running = 0;
    if (curl_multi_perform(multi.handle, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      finished = true;
      break;
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.handle, &queued)) {
      if (message->msg == CURLMSG_DONE) {
        result = message->data.result;
        finished = true;
      }
    }
    if (finished || running == 0) break;
    int wait_ms = kPollMs;
    if (request.body_idle_timeout && collected.head_complete) {
      const auto silent = std::chrono::steady_clock::now() - collected.last_piece;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*request.body_idle_timeout - silent);
      if (left.count() <= 0) {
        stalled = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<std::int64_t>(wait_ms, left.count() + 1));
    }
    curl_multi_poll(multi.handle, nullptr, 0, wait_ms, nullptr);
  }
  {
    const std::lock_guard lock(cancellation.mutex);
    cancellation.multi = nullptr;
  }
  curl_multi_remove_handle(multi.handle, easy.handle);

  if (stalled) return std::unexpected(request_error(request, Error::Kind::Stalled, {"the body stopped arriving"}));
  if (collected.too_large) {
    return std::unexpected(request_error(request, Error::Kind::TooLarge, {"the body is larger than the limit"}));
  }
  if (!finished) return std::unexpected(request_error(request, Error::Kind::Cancelled, {"the request was abandoned"}));
  // A head-only answer is complete once its head is, whatever became of the body afterwards.
  const bool head_is_enough = !request.read_body && collected.head_complete;
  if (result != CURLE_OK && !(head_is_enough || collected.stopped_after_head)) {
    return std::unexpected(transfer_error(request, result, error_buffer));
  }
  return std::move(collected.response);
}

class CurlHttpClient final : public HttpClient {
 public:
  CurlHttpClient(TaskRuntime& runtime, ClientOptions options) : runtime_(runtime), options_(std::move(options)) {}

  asio::awaitable<Outcome> send(Request request) const override {
    auto cancellation = std::make_shared<Cancellation>();
    const CancelOnExit stop_on_exit(cancellation);
    auto body = [options = options_, request, cancellation]() { return perform(options, request, *cancellation); };
    auto outcome = co_await runtime_.run_blocking(std::move(body));
    if (!outcome) co_return std::unexpected(request_error(request, Error::Kind::Cancelled, {"the request was abandoned"}));
    co_return std::move(*outcome);
  }

 private:
  TaskRuntime& runtime_;
  ClientOptions options_;
};

}  // namespace

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equal_folding_ascii(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::string Error::display() const {
  std::string out = text;
  for (const std::string& cause : causes) {
    out += ": ";
    out += cause;
  }
  return out;
}

std::expected<std::shared_ptr<const HttpClient>, std::string> make_http_client(TaskRuntime& runtime,
                                                                            ClientOptions options) {
  if (!library_ready()) return std::unexpected(std::string("the HTTP library could not be initialised"));
  if (options.proxy && !is_valid_header_value(*options.proxy)) return std::unexpected(std::string("invalid proxy address"));
  return std::make_shared<const CurlHttpClient>(runtime, std::move(options));
}

bool is_valid_header_value(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

void append_escaped(std::string& out, unsigned char byte) {
  out += '%';
  out += kHex[byte >> 4];
  out += kHex[byte & 0x0F];
}

bool is_ascii_alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

std::string form_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (is_ascii_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      append_escaped(out, c);
    }
  }
  return out;
}

std::string encode_path_segment(std::string_view segment) {
  const bool every_byte = segment.find('%') != std::string_view::npos;
  std::string out;
  out.reserve(segment.size() * 3);
  for (unsigned char c : segment) {
    if (!every_byte && (is_ascii_alnum(c) || c == '-' || c == '_' || c == '~')) {
      out += static_cast<char>(c);
    } else {
      append_escaped(out, c);
    }
  }
  return out;
}

Error::Kind classify_transfer_failure(int curl_code, std::string_view detail) {
  const Error::Kind kind = kind_of(static_cast<CURLcode>(curl_code));
  // curl names a CONNECT refused by the proxy only in its detail text, and some builds report it as a
  // receive error: the tunnel is looked for before the broken-transfer class can claim it.
  const bool tunnel_refused = detail.find("CONNECT tunnel") != std::string_view::npos;
  if (tunnel_refused && (kind == Error::Kind::Transfer || kind == Error::Kind::Other)) return Error::Kind::Proxy;
  return kind;
}

}  // namespace brimvale::http
