/*
 * Downloads a subscription, decides which failures deserve another request and checks that the
 * text can serve as a configuration. fetch_subscription normalizes the URL, then loops: it builds
 * a request from the current header variant, races the transfer against the time left and the
 * task's cancellation, and sorts the outcome. A 403 moves on to the next variant, while the other
 * repeatable failures share a single retry, all under one deadline. A 2xx body goes through
 * read_subscription_body, which checks the content before it collects the metadata. The header
 * parsers answer none for malformed values, so a bad optional header does not fail a download.
 */
#include "profiles/subscription.h"

#include <curl/curl.h>

#include <asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <limits>
#include <utility>

#include "util/ascii_case.h"
#include "util/saturating_time.h"
#include "util/task_runtime.h"
#include "util/utf8.h"
#include "util/yaml_value.h"

namespace brimvale::profiles {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kLoopbackHosts[] = {"localhost", "127.0.0.1", "::1", "[::1]"};

// Releases a parsed URL handle of the library.
struct UrlHandle {
  // curl_url answers null when it runs out of memory, so validate_subscription_url tests the
  // handle before using it.
  CURLU* handle = curl_url();
  ~UrlHandle() {
    if (handle != nullptr) curl_url_cleanup(handle);
  }
  UrlHandle() = default;
  // A copy would hold the same handle, and the second destructor would release it again.
  UrlHandle(const UrlHandle&) = delete;
  UrlHandle& operator=(const UrlHandle&) = delete;

  // A part that the URL lacks and a failed read both give none. The text belongs to the library,
  // so it is copied first and then released with curl_free.
  [[nodiscard]] std::optional<std::string> part(CURLUPart which, unsigned int flags = 0) const {
    char* value = nullptr;
    if (curl_url_get(handle, which, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
  }
};

AppError subscription_failure(std::string_view text) { return AppError::subscription(std::string(text)); }

// A header value a request may carry: visible ASCII, spaces, tabs and bytes above 127.
bool is_sendable_header_value(std::string_view value) {
  return std::ranges::all_of(value, [](char c) {
    // Where char is signed, a byte above 127 is negative and would fail the comparison with 0x20
    // without this cast.
    const auto byte = static_cast<unsigned char>(c);
    // CR and LF lie below 0x20 and are refused, so a value cannot end its header line and begin
    // another.
    return byte == '\t' || (byte >= 0x20 && byte != 0x7F);
  });
}

// Every byte a tab or within 32..126.
bool is_readable_header_value(std::string_view value) {
  // Stricter than is_sendable_header_value: the byte 0xE9 may be sent but is not readable. This
  // one is applied to values taken from an answer.
  return std::ranges::all_of(value, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 32 && byte <= 126);
  });
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

// Digits only, no overflow of 64 bits.
std::optional<std::uint64_t> parse_digits(std::string_view digits) {
  // An empty text is no number rather than 0, so "total=" leaves the total unknown.
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, as the product could wrap around. The largest value is
    // 18446744073709551615: after 1844674407370955161 a digit 5 still passes, while for a digit 6
    // the bound drops to 1844674407370955160 and the number is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  // The cast is required, since std::tolower is undefined for negative values other than EOF.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string http_status_text(std::uint16_t status) { return "HTTP " + std::to_string(status); }

// A status outside this list, such as 500, ends the download without a retry; 403 has its own
// handling in fetch_subscription.
bool is_retryable_status(std::uint16_t status) {
  return status == 429 || status == 502 || status == 503 || status == 504;
}

// Applies to failures before any answer arrived. Certificate and Other are left out and end the
// download at once.
bool is_retryable_transport(SubscriptionErrorKind kind) {
  return kind == SubscriptionErrorKind::Timeout || kind == SubscriptionErrorKind::Dns ||
         kind == SubscriptionErrorKind::TlsHandshake || kind == SubscriptionErrorKind::Connect ||
         kind == SubscriptionErrorKind::Interrupted;
}

// The body failures worth one more request.
bool is_retryable_body_failure(std::string_view text) {
  // Compares texts and not kinds because fetch_subscription replaces the text of a stalled body.
  // The spent-budget text is missing here, so that case is not retried, and neither are DNS or TLS
  // handshake failures once the head has arrived.
  return text == subscription_error_kind_text(SubscriptionErrorKind::Timeout) || text == kBodyStalledText ||
         text == subscription_error_kind_text(SubscriptionErrorKind::Interrupted) ||
         text == subscription_error_kind_text(SubscriptionErrorKind::Connect);
}

std::chrono::steady_clock::duration remaining_until(std::chrono::steady_clock::time_point deadline) {
  const auto now = std::chrono::steady_clock::now();
  // Stops at zero, so callers can use the result as a time limit or compare it without handling a
  // negative duration.
  return now >= deadline ? std::chrono::steady_clock::duration::zero() : deadline - now;
}

// What the transfer's thread tells the download about the answer while it comes in.
struct TransferNotes {
  // Atomic because the transfer's thread writes it and the download's coroutine reads it.
  std::atomic<bool> cancelled_at_head{false};
  std::uint64_t reported_steps = 0;  // touched by the transfer's thread only
};

// Wires the task's updates into the request: the status of the answer, the downloading phase of a
// 2xx answer (whose body is not read when a cancel request came first) and the byte count per step.
void attach_task_reports(http::Request& request, const SubscriptionTaskRef& task,
                         const std::shared_ptr<TransferNotes>& notes) {
  // Returning false leaves the body unread, so an error answer costs no download. Both callbacks
  // hold the notes through a shared pointer, which keeps them valid for as long as either callback
  // exists.
  request.on_head = [task, notes](const http::Response& head) {
    if (!task) return head.status >= 200 && head.status < 300;
    set_subscription_task_http_status(*task, head.status);
    if (head.status < 200 || head.status >= 300) return false;
    set_subscription_task_phase(*task, SubscriptionTaskPhase::Downloading);
    if (task->cancel_requested()) {
      notes->cancelled_at_head = true;
      return false;
    }
    return true;
  };
  if (!task) return;
  request.on_body_progress = [task, notes](std::uint64_t bytes) {
    const std::uint64_t steps = bytes / kSubscriptionProgressStep;
    // Reports when the number of whole steps changes, not for every block. Going from 0.9 to 2.3
    // steps gives one report; the exact final size is set later by read_subscription_body.
    if (steps == notes->reported_steps) return;
    notes->reported_steps = steps;
    set_subscription_task_bytes(*task, bytes);
  };
}

// ---- RFC 2822 dates ----

class DateReader {
 public:
  // A cursor over text it does not own, so the text must outlive the reader. The readers skip
  // blanks first and do not move back after a failure, so a caller gives up on the first none.
  explicit DateReader(std::string_view text) : text_(text) {}

  void skip_space() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t')) ++at_;
  }
  [[nodiscard]] bool done() {
    skip_space();
    return at_ == text_.size();
  }
  // Reads at most max_digits digits and refuses a longer run: number(1, 2) on "123" reads 12, sees
  // the 3 and answers none. The small limits used here also keep the int from overflowing.
  std::optional<int> number(std::size_t min_digits, std::size_t max_digits) {
    skip_space();
    std::size_t digits = 0;
    int value = 0;
    while (at_ < text_.size() && digits < max_digits && text_[at_] >= '0' && text_[at_] <= '9') {
      value = value * 10 + (text_[at_] - '0');
      ++at_;
      ++digits;
    }
    if (digits < min_digits || (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9')) return std::nullopt;
    return value;
  }
  // Answers an empty text when no letter follows. The month and zone lookups know no empty name,
  // so a missing word is refused there.
  std::string word() {
    skip_space();
    std::string out;
    while (at_ < text_.size() && std::isalpha(static_cast<unsigned char>(text_[at_])) != 0) out += text_[at_++];
    return out;
  }
  bool take(char c) {
    skip_space();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  // The end of the text gives a zero character, which is neither a letter nor a sign and so takes
  // no branch by mistake.
  [[nodiscard]] char peek() {
    skip_space();
    return at_ < text_.size() ? text_[at_] : '\0';
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

constexpr std::array<std::string_view, 7> kDayNames = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
// The order matters, because the position plus one is the month number.
constexpr std::array<std::string_view, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Minutes east of UTC of a zone name the standard knows; none for an unknown one.
std::optional<int> named_zone_offset(std::string_view name) {
  struct Zone {
    std::string_view name;
    int minutes;
  };
  // Fixed offsets: EST is -300 minutes whatever the season, and EDT is the separate name for -240.
  // Single-letter zones other than Z are not known and make the date invalid.
  static constexpr Zone kZones[] = {{"UT", 0},       {"GMT", 0},      {"UTC", 0},      {"Z", 0},
                                    {"EST", -5 * 60}, {"EDT", -4 * 60}, {"CST", -6 * 60}, {"CDT", -5 * 60},
                                    {"MST", -7 * 60}, {"MDT", -6 * 60}, {"PST", -8 * 60}, {"PDT", -7 * 60}};
  for (const auto& zone : kZones) {
    if (equal_folding_ascii(zone.name, name)) return zone.minutes;
  }
  return std::nullopt;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  return std::ranges::any_of(kLoopbackHosts, [host](std::string_view loopback) {
    return equal_folding_ascii(loopback, host);
  });
}

Result<SubscriptionUrl> validate_subscription_url(std::string_view text) {
  UrlHandle url;
  if (url.handle == nullptr) return fail(AppError::invalid_input("URL parser unavailable"));
  // curl needs a text that ends in a zero byte, which a string_view does not promise.
  const std::string owned(text);
  // The flag lets curl parse schemes it does not support, so that such a URL gets this program's
  // own message below instead of curl's.
  const CURLUcode parsed = curl_url_set(url.handle, CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (parsed != CURLUE_OK) return fail(AppError::invalid_input(curl_url_strerror(parsed)));
  const std::string scheme = lower_ascii(url.part(CURLUPART_SCHEME).value_or(""));
  const std::string host = lower_ascii(url.part(CURLUPART_HOST).value_or(""));
  const bool loopback = !host.empty() && is_loopback_host(host);
  // Plain http passes for loopback hosts alone, and an empty host is not one of them. With https
  // any non-empty host passes.
  if (scheme == "http") {
    if (!loopback) return fail(AppError::invalid_input(std::string(kRemoteNeedsHttpsText)));
  } else if (scheme != "https") {
    return fail(AppError::invalid_input(std::string(kUnsupportedSchemeText)));
  } else if (host.empty()) {
    return fail(AppError::invalid_input(std::string(kRemoteNeedsHttpsText)));
  }
  // Written back in one form whatever the spelling: the host in lower case and the scheme's default
  // port left out, so two spellings of one address compare equal. An IPv6 literal keeps curl's own form.
  if (!host.starts_with('[') && curl_url_set(url.handle, CURLUPART_HOST, host.c_str(), 0) != CURLUE_OK) {
    return fail(AppError::invalid_input(curl_url_strerror(CURLUE_BAD_HOSTNAME)));
  }
  // An https URL loses port 443 here but keeps 8443. This rewritten text is also the one the
  // request is sent to.
  auto written = url.part(CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
  if (!written) return fail(AppError::invalid_input(curl_url_strerror(CURLUE_MALFORMED_INPUT)));
  return SubscriptionUrl{.url = std::move(*written), .scheme = scheme, .host = host, .loopback = loopback};
}

// The order is the order in which 403 answers are worked through. Only the first attempt is
// conditional. A user agent equal to neither fallback gives four attempts; one equal to a fallback
// skips that entry instead of asking twice with the same headers.
std::vector<FetchAttempt> subscription_fetch_attempts(std::string_view user_agent) {
  std::vector<FetchAttempt> attempts = {
      {.user_agent = std::string(user_agent), .conditional = true, .explicit_accept = false},
      {.user_agent = std::string(user_agent), .conditional = false, .explicit_accept = true},
  };
  for (std::string_view fallback : {kDefaultSubscriptionUserAgent, kFallbackSubscriptionUserAgent}) {
    if (fallback != user_agent) {
      attempts.push_back({.user_agent = std::string(fallback), .conditional = false, .explicit_accept = true});
    }
  }
  return attempts;
}

Result<http::Request> build_subscription_request(const SubscriptionUrl& url, const FetchAttempt& attempt,
                                                 const std::optional<std::string>& etag,
                                                 const std::optional<std::string>& last_modified) {
  http::Request request;
  request.method = "GET";
  request.url = url.url;
  request.only_own_headers = true;
  request.headers.emplace_back("User-Agent", attempt.user_agent);
  if (attempt.explicit_accept) {
    request.headers.emplace_back("Accept", std::string(kSubscriptionAccept));
    request.headers.emplace_back("Accept-Language", std::string(kSubscriptionAcceptLanguage));
    request.headers.emplace_back("Cache-Control", "no-cache");
  }
  // Both validators are optional, so a first import sends an ordinary request even on the
  // conditional attempt.
  if (attempt.conditional) {
    if (etag) request.headers.emplace_back("If-None-Match", *etag);
    if (last_modified) request.headers.emplace_back("If-Modified-Since", *last_modified);
  }
  // Runs over the finished list, so the user agent and the stored validators are checked as well.
  // One line break in any of them fails the request before it is sent.
  for (const auto& [name, value] : request.headers) {
    if (!is_sendable_header_value(value)) return fail(subscription_failure(kRequestUnbuildableText));
  }
  return request;
}

// ---- The checks of an answer ----

Result<void> check_subscription_content(std::string_view body) {
  while (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  // Trailing white space goes too, which changes nothing in a YAML document.
  body = utf8::trim_white_space(body);
  // A few leading characters are enough for the three prefixes, so a large body is not lowered as
  // a whole. This test comes before the YAML parser so that a login or error page gets its own
  // message.
  const std::string prefix = lower_ascii(utf8::take_code_points(body, 256));
  if (prefix.starts_with("<!doctype html") || prefix.starts_with("<html") || prefix.starts_with("<head")) {
    return fail(subscription_failure(kWebPageText));
  }
  const auto root = yaml::parse(body);
  // Parsing alone is not enough: a plain word is valid YAML too, but a scalar and not a mapping.
  if (!root || !root->is_mapping()) return fail(subscription_failure(kNotYamlMappingText));
  return {};
}

// The first header of that name decides. When its value is unreadable the answer is none, even if
// a later header of the same name could be read.
std::optional<std::string> readable_header(const http::Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (!equal_folding_ascii(key, name)) continue;
    if (!is_readable_header_value(value)) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

// Reads a list such as "upload=10; download=20; total=100; total=200", which gives upload 10,
// download 20 and no total. Unknown keys and segments without an equals sign are skipped, and the
// order of the keys does not matter.
std::optional<SubscriptionUsage> parse_subscription_userinfo(const http::Headers& headers) {
  const std::string* found = nullptr;
  for (const auto& [key, value] : headers) {
    if (!equal_folding_ascii(key, "subscription-userinfo")) continue;
    if (found != nullptr) return std::nullopt;  // repeated: ignored, never merged
    found = &value;
  }
  if (found == nullptr || found->size() > kMaxUsageHeaderBytes || !is_readable_header_value(*found)) return std::nullopt;

  struct Field {
    std::string_view key;
    // A pointer to the member lets one loop fill all the fields, each with its own bound.
    std::optional<std::uint64_t> SubscriptionUsage::*member;
    std::uint64_t bound;
  };
  static constexpr Field kFields[] = {
      {"upload", &SubscriptionUsage::upload_bytes, kMaxUsageBytes},
      {"download", &SubscriptionUsage::download_bytes, kMaxUsageBytes},
      {"total", &SubscriptionUsage::total_bytes, kMaxUsageBytes},
      {"expire", &SubscriptionUsage::expires_at, kMaxUsageExpiry},
  };
  SubscriptionUsage usage;
  bool seen[std::size(kFields)] = {};
  std::string_view rest = *found;
  while (true) {
    const auto end = rest.find(';');
    // For the last segment `end` is npos and substr takes all that is left; the loop ends after
    // handling it.
    const std::string_view segment = rest.substr(0, end);
    const auto equals = segment.find('=');
    if (equals != std::string_view::npos) {
      const std::string key = lower_ascii(trim_ascii(segment.substr(0, equals)));
      const std::string_view value = trim_ascii(segment.substr(equals + 1));
      for (std::size_t i = 0; i < std::size(kFields); ++i) {
        if (kFields[i].key != key) continue;
        auto& field = usage.*kFields[i].member;
        if (seen[i]) {
          field.reset();  // a repeated key cancels its value
          break;
        }
        // Marked before the value is checked, so a key with a bad value counts as seen. "total=x;
        // total=5" therefore gives no total, and a third one is dropped as well.
        seen[i] = true;
        const auto number = parse_digits(value);
        if (number && *number <= kFields[i].bound) field = *number;
        break;
      }
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  // A header without a single usable value is treated like a missing one, so callers do not get an
  // empty usage.
  if (!usage.upload_bytes && !usage.download_bytes && !usage.total_bytes && !usage.expires_at) return std::nullopt;
  return usage;
}

// Accepts an optional weekday with a comma, day, month name, four-digit year, hour, minute,
// optional seconds and a required zone. The weekday must be a known name but is not compared with
// the date.
std::optional<std::chrono::sys_seconds> parse_rfc2822_date(std::string_view text) {
  DateReader reader(text);
  if (std::isalpha(static_cast<unsigned char>(reader.peek())) != 0) {
    const std::string day = reader.word();
    if (std::ranges::none_of(kDayNames, [&](std::string_view name) { return equal_folding_ascii(name, day); })) {
      return std::nullopt;
    }
    if (!reader.take(',')) return std::nullopt;
  }
  // The readers share one cursor, so these lines must follow the order of the text. The month name
  // is looked up only after the rest has been read.
  const auto day = reader.number(1, 2);
  const std::string month_name = reader.word();
  const auto year = reader.number(4, 4);
  const auto hour = reader.number(2, 2);
  if (!day || !year || !hour || !reader.take(':')) return std::nullopt;
  const auto minute = reader.number(2, 2);
  if (!minute) return std::nullopt;
  int second = 0;
  if (reader.take(':')) {
    const auto seconds = reader.number(2, 2);
    if (!seconds) return std::nullopt;
    second = *seconds;
  }
  int offset_minutes = 0;
  const char sign = reader.peek();
  if (sign == '+' || sign == '-') {
    reader.take(sign);
    const auto zone = reader.number(4, 4);
    // The zone is read as one number: 0530 becomes 530, whose last two digits are the minutes,
    // giving 5 * 60 + 30 = 330. An offset like 0575 is refused because 75 is no minute count.
    if (!zone || *zone % 100 >= 60) return std::nullopt;
    offset_minutes = (*zone / 100) * 60 + *zone % 100;
    if (sign == '-') offset_minutes = -offset_minutes;
  } else {
    const auto named = named_zone_offset(reader.word());
    if (!named) return std::nullopt;
    offset_minutes = *named;
  }
  // Text after the zone, such as a comment in parentheses, makes the whole date invalid.
  if (!reader.done()) return std::nullopt;

  const auto month = std::ranges::find_if(kMonthNames, [&](std::string_view name) {
    return equal_folding_ascii(name, month_name);
  });
  // Second 60 is allowed for a leap second; the sum below turns 23:59:60 into 00:00:00 of the next
  // day.
  if (month == kMonthNames.end() || *hour > 23 || *minute > 59 || second > 60) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(*year),
                                         std::chrono::month(static_cast<unsigned>(month - kMonthNames.begin() + 1)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  // The reader lets any day from 0 to 99 through; this test refuses day 0 and day 31 of a 30-day
  // month.
  if (!date.ok()) return std::nullopt;
  const auto local = std::chrono::sys_days(date) + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
                     std::chrono::seconds(second);
  // The offset is east of UTC and is subtracted: 10:52:37 +0200 becomes 08:52:37 UTC.
  return local - std::chrono::minutes(offset_minutes);
}

// Understands both forms of the header, a number of seconds and a date. None means that the header
// is missing or unusable.
std::optional<std::uint64_t> retry_after_seconds(const http::Headers& headers,
                                                std::chrono::system_clock::time_point now) {
  const auto value = readable_header(headers, "Retry-After");
  if (!value) return std::nullopt;
  std::string_view digits = *value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (!digits.empty() && std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
    // Digits too large for 64 bits give none here and are not tried as a date.
    return parse_digits(digits);
  }
  const auto date = parse_rfc2822_date(*value);
  if (!date) return std::nullopt;
  // Rounding the present time down rounds the wait up: from 2.9 seconds to 5 gives 3, not 2.
  return whole_seconds(*date - std::chrono::floor<std::chrono::seconds>(now));
}

// Turns the header into a wait: 500 ms when nothing usable was given, and at least 200 ms for a
// date already past or a number 0, so the retry does not follow at once.
std::chrono::milliseconds retry_after_delay(const http::Headers& headers, std::chrono::system_clock::time_point now) {
  constexpr auto kUnusable = 500ms;
  constexpr auto kShortest = 200ms;
  const auto seconds = retry_after_seconds(headers, now);
  if (!seconds) return kUnusable;
  // Reading the header again is valid because retry_after_seconds has just found a value in it. A
  // bare number does not parse as a date and goes on to the lines below.
  if (const auto date = parse_rfc2822_date(*readable_header(headers, "Retry-After"))) {
    // Both sides in milliseconds: a date centuries ahead is far beyond the clock's nanoseconds.
    const auto delay = std::chrono::time_point_cast<std::chrono::milliseconds>(*date) -
                       std::chrono::floor<std::chrono::milliseconds>(now);
    return std::max<std::chrono::milliseconds>(delay, kShortest);
  }
  if (*seconds == 0) return kShortest;
  // A huge number ends at the largest duration instead of wrapping into a short wait;
  // fits_in_budget then refuses it.
  return saturating_seconds<std::chrono::milliseconds>(*seconds);
}

bool fits_in_budget(std::chrono::milliseconds delay, std::chrono::steady_clock::time_point deadline) {
  // The comparison is strict, so a wait that would use up all the time left does not fit: some of
  // it must remain for the request.
  return saturating_duration_cast<std::chrono::steady_clock::duration>(delay) < remaining_until(deadline);
}

// ---- Transport failures ----

SubscriptionErrorKind classify_subscription_error(const http::Error& error) {
  using K = http::Error::Kind;
  // The flags are collected over all causes first and ranked afterwards, so the order of the
  // causes does not matter. A cause "TLS handshake timed out" sets both tls and timed_out and ends
  // as Timeout.
  bool tls = error.kind == K::Tls;
  bool dns = error.kind == K::Resolve;
  bool interrupted = false;
  bool timed_out = error.is_timeout();
  if (error.kind == K::Certificate) return SubscriptionErrorKind::Certificate;
  // The causes say what failed; the error's own text only names the request (and its URL, which the
  // user's token is part of), so it is not searched.
  for (const std::string& cause : error.causes) {
    const std::string message = lower_ascii(cause);
    // Returns at once and so outranks a timeout found in another cause. A certificate failure is
    // not retried, while a timeout would be.
    if (message.find("certificate") != std::string::npos) return SubscriptionErrorKind::Certificate;
    if (message.find("tls handshake") != std::string::npos) tls = true;
    if (message.find("dns error") != std::string::npos || message.find("failed to lookup address") != std::string::npos) {
      dns = true;
    }
    if (message.find("connection closed before message completed") != std::string::npos ||
        message.find("connection reset") != std::string::npos || message.find("broken pipe") != std::string::npos ||
        message.find("connection aborted") != std::string::npos ||
        message.find("unexpected end of file") != std::string::npos) {
      interrupted = true;
    }
    if (message.find("timed out") != std::string::npos) timed_out = true;
  }
  if (timed_out) return SubscriptionErrorKind::Timeout;
  if (tls) return SubscriptionErrorKind::TlsHandshake;
  if (dns) return SubscriptionErrorKind::Dns;
  // Tested before `interrupted`, so a connection reset while connecting counts as Connect.
  if (error.kind == K::Connect || error.kind == K::Proxy) return SubscriptionErrorKind::Connect;
  if (interrupted) return SubscriptionErrorKind::Interrupted;
  if (error.kind == K::Transfer) return SubscriptionErrorKind::Interrupted;
  // Stalled and TooLarge errors without a telling cause end here; fetch_subscription gives both
  // their own texts.
  return SubscriptionErrorKind::Other;
}

// is_retryable_body_failure compares these texts, so two kinds must not share one unless they are
// to be retried alike.
std::string_view subscription_error_kind_text(SubscriptionErrorKind kind) {
  switch (kind) {
    case SubscriptionErrorKind::Timeout: return "订阅请求超时";
    case SubscriptionErrorKind::Dns: return "订阅域名解析失败";
    case SubscriptionErrorKind::Certificate: return "订阅安全连接校验失败";
    case SubscriptionErrorKind::TlsHandshake: return "订阅安全连接握手中断";
    case SubscriptionErrorKind::Connect: return "订阅服务器连接失败";
    case SubscriptionErrorKind::Interrupted: return "订阅连接意外中断";
    case SubscriptionErrorKind::Other: break;
  }
  return "订阅请求发送或读取失败";
}

AppError subscription_fetch_error_message(const http::Error& error) {
  return subscription_failure(subscription_error_kind_text(classify_subscription_error(error)));
}

// ---- The download ----

asio::awaitable<SubscriptionSend> send_subscription_request(const http::HttpClient& client, http::Request request,
                                                            std::chrono::steady_clock::duration limit,
                                                            SubscriptionTaskRef task) {
  using namespace asio::experimental::awaitable_operators;
  // Tells a failure before the answer from one within the body. The callback shares ownership of
  // the flag, so it stays valid for the transfer's thread even when the race below ends first.
  auto head_seen = std::make_shared<std::atomic<bool>>(false);
  request.on_head = [head_seen, next = std::move(request.on_head)](const http::Response& head) {
    *head_seen = true;
    return next ? next(head) : true;
  };

  SubscriptionSend out;
  std::optional<http::Outcome> outcome;
  // Two branches because the number of operands decides the type of the awaited result; a wait for
  // cancellation needs a task.
  if (task) {
    auto transfer = client.send(std::move(request));
    auto timer = sleep_for(limit);
    auto cancelled = task->cancellation().wait();
    // The first operand to finish wins and the operator cancels the others. The index follows the
    // order written here: 0 transfer, 1 timer, 2 cancellation.
    auto raced = co_await (std::move(transfer) || std::move(timer) || std::move(cancelled));
    if (raced.index() == 1) out.kind = SubscriptionSend::Kind::TimedOut;
    if (raced.index() == 2) out.kind = SubscriptionSend::Kind::Cancelled;
    if (raced.index() == 0) outcome = std::move(std::get<0>(raced));
  } else {
    auto transfer = client.send(std::move(request));
    auto timer = sleep_for(limit);
    auto raced = co_await (std::move(transfer) || std::move(timer));
    if (raced.index() == 1) out.kind = SubscriptionSend::Kind::TimedOut;
    if (raced.index() == 0) outcome = std::move(std::get<0>(raced));
  }
  out.head_received = head_seen->load();
  // No outcome means that the timer or the cancellation won, and the kind is already set.
  if (!outcome) co_return out;
  if (*outcome) {
    out.kind = SubscriptionSend::Kind::Response;
    out.response = std::move(**outcome);
  } else {
    out.kind = SubscriptionSend::Kind::TransportError;
    out.error = std::move(outcome->error());
  }
  co_return out;
}

// Turns a 2xx answer into the text and its metadata. Size, emptiness and encoding are checked
// first, so the content check and its parser work on valid UTF-8 of limited size.
Result<FetchedSubscription> read_subscription_body(const http::Response& response, const SubscriptionTaskRef& task) {
  const std::string& body = response.body;
  if (body.size() > kSubscriptionBodyLimit) return fail(subscription_failure(kBodyTooLargeText));
  if (body.empty()) return fail(subscription_failure(kBodyEmptyText));
  if (!utf8::is_valid(body)) return fail(subscription_failure(kBodyNotUtf8Text));
  if (task) {
    // The progress reports stop at whole steps, so the exact size is set here.
    set_subscription_task_bytes(*task, body.size());
    set_subscription_task_phase(*task, SubscriptionTaskPhase::Checking);
  }
  TRY(check_subscription_content(body));
  FetchedSubscription fetched;
  fetched.metadata.usage = parse_subscription_userinfo(response.headers);
  // An unreadable header leaves its field empty and does not fail the download.
  fetched.metadata.content_type = readable_header(response.headers, "Content-Type");
  fetched.metadata.etag = readable_header(response.headers, "ETag");
  fetched.metadata.last_modified = readable_header(response.headers, "Last-Modified");
  fetched.metadata.bytes = body.size();
  // The text is kept as received, with any byte order mark and outer white space, since the
  // content check trimmed only its own view. A later byte-for-byte comparison depends on this.
  fetched.text = body;
  return fetched;
}

asio::awaitable<Result<void>> wait_before_subscription_retry(std::chrono::milliseconds delay, SubscriptionTaskRef task) {
  using namespace asio::experimental::awaitable_operators;
  if (!task) {
    co_await sleep_for(delay);
    co_return Result<void>{};
  }
  set_subscription_task_phase(*task, SubscriptionTaskPhase::Retrying);
  if (task->cancel_requested()) co_return fail(subscription_task_cancelled_error());
  auto timer = sleep_for(delay);
  auto cancelled = task->cancellation().wait();
  auto raced = co_await (std::move(timer) || std::move(cancelled));
  // The flag is read again because a cancel request can arrive while the timer is already winning
  // the race.
  if (raced.index() == 1 || task->cancel_requested()) co_return fail(subscription_task_cancelled_error());
  co_return Result<void>{};
}

// Three answers: true after the wait, when the caller sends again; false when no retry is left or
// the wait does not fit, when the caller returns its own failure; an error when the task was
// cancelled.
asio::awaitable<Result<bool>> take_subscription_retry(std::chrono::milliseconds delay,
                                                      std::chrono::steady_clock::time_point deadline,
                                                      bool& retry_available, SubscriptionTaskRef task) {
  if (!retry_available || !fits_in_budget(delay, deadline)) co_return false;
  // Spent before the wait and through the caller's variable, which is what limits the whole
  // download to one such retry.
  retry_available = false;
  auto waited = co_await wait_before_subscription_retry(delay, std::move(task));
  if (!waited) co_return Unexpected(std::move(waited).error());
  co_return true;
}

// The texts are taken by value, so they live in the coroutine. `context` is a reference and must
// stay valid until the download has finished.
asio::awaitable<Result<FetchedSubscription>> fetch_subscription(std::string url, std::string user_agent,
                                                                std::optional<std::string> etag,
                                                                std::optional<std::string> last_modified,
                                                                const SubscriptionFetchContext& context) {
  const SubscriptionTaskRef task = context.task;
  const auto validated = validate_subscription_url(url);
  if (!validated) co_return Unexpected(validated.error());
  if (validated->loopback && task) set_subscription_task_path(*task, kRouteDirect);

  std::string agent(utf8::trim_white_space(user_agent));
  if (agent.empty()) agent = std::string(kDefaultSubscriptionUserAgent);
  const std::vector<FetchAttempt> attempts = subscription_fetch_attempts(agent);
  // One deadline covers every attempt and every wait; a new attempt does not start a new budget.
  const auto deadline = std::chrono::steady_clock::now() + context.total_budget;
  bool retry_available = true;
  // Moves on a 403 only. A retry after another failure repeats the same headers.
  std::size_t current = 0;

  while (true) {
    const auto remaining = remaining_until(deadline);
    // A 403 goes straight back to the top of the loop, so the budget has to be tested here before
    // each request.
    if (remaining == std::chrono::steady_clock::duration::zero()) co_return fail(subscription_failure(kBudgetSpentText));
    // Built anew in every round, because the previous request was moved into the transfer.
    auto request = build_subscription_request(*validated, attempts[current], etag, last_modified);
    if (!request) co_return Unexpected(request.error());
    if (task && task->cancel_requested()) co_return fail(subscription_task_cancelled_error());
    if (task) begin_subscription_task_attempt(*task);

    request->body_limit = kSubscriptionBodyLimit;
    request->body_idle_timeout = context.read_idle_timeout;
    // Fresh notes for each request, so that the step count starts at 0 again.
    auto notes = std::make_shared<TransferNotes>();
    attach_task_reports(*request, task, notes);
    auto sent = co_await send_subscription_request(*context.client, std::move(*request), remaining, task);

    if (sent.kind == SubscriptionSend::Kind::Cancelled) co_return fail(subscription_task_cancelled_error());
    if (sent.kind == SubscriptionSend::Kind::TimedOut) co_return fail(subscription_failure(kBudgetSpentText));
    if (sent.kind == SubscriptionSend::Kind::TransportError) {
      if (sent.error.kind == http::Error::Kind::TooLarge) co_return fail(subscription_failure(kBodyTooLargeText));
      // The answer had begun, so this is a body failure, with a narrower set of retryable cases
      // than a failure to connect.
      if (sent.head_received) {
        std::string text(subscription_error_kind_text(classify_subscription_error(sent.error)));
        if (sent.error.kind == http::Error::Kind::Stalled) {
          // A stall that ends with the budget gets the spent-budget text, which
          // is_retryable_body_failure does not accept, so it fails directly.
          text = remaining_until(deadline) == std::chrono::steady_clock::duration::zero() ? kBudgetSpentText
                                                                                          : kBodyStalledText;
        }
        if (!is_retryable_body_failure(text)) co_return fail(subscription_failure(text));
        auto retry = co_await take_subscription_retry(context.transport_retry_delay, deadline, retry_available, task);
        if (!retry) co_return Unexpected(std::move(retry).error());
        if (*retry) continue;
        co_return fail(subscription_failure(text));
      }
      // No answer arrived, so DNS and TLS handshake failures may be retried here too.
      const SubscriptionErrorKind kind = classify_subscription_error(sent.error);
      if (!retry_available || !is_retryable_transport(kind)) co_return fail(subscription_fetch_error_message(sent.error));
      retry_available = false;
      // The same rule as fits_in_budget: more time than the delay must be left, or the present
      // failure is returned without waiting.
      if (remaining_until(deadline) <= context.transport_retry_delay) {
        co_return fail(subscription_fetch_error_message(sent.error));
      }
      auto waited = co_await wait_before_subscription_retry(context.transport_retry_delay, task);
      if (!waited) co_return Unexpected(std::move(waited).error());
      continue;
    }

    const http::Response& response = sent.response;
    const std::uint16_t status = response.status;
    // Tries the next header variant at once, without a wait and without using up the single retry.
    // After the last variant the status itself becomes the error.
    if (status == 403) {
      if (current + 1 < attempts.size()) {
        ++current;
        continue;
      }
      co_return fail(subscription_failure(http_status_text(status)));
    }
    if (is_retryable_status(status)) {
      const auto delay = retry_after_delay(response.headers);
      // Only a wait the server gave in a usable form is passed on; an unreadable one suggests nothing.
      if (const auto seconds = retry_after_seconds(response.headers); task && seconds) {
        // A wait of 0 is reported as 1 second.
        set_subscription_task_retry_after(*task, std::max<std::uint64_t>(*seconds, 1));
      }
      auto retry = co_await take_subscription_retry(delay, deadline, retry_available, task);
      if (!retry) co_return Unexpected(std::move(retry).error());
      if (*retry) continue;
      co_return fail(subscription_failure(http_status_text(status)));
    }
    if (status == 304) {
      // Without a stored validator there is no earlier content that "not modified" could refer to.
      if (!etag && !last_modified) co_return fail(subscription_failure(kNoFirstContentText));
      FetchedSubscription unchanged;
      unchanged.not_modified = true;
      // Keeps the validators the caller passed in and not those of the answer; the usage is taken
      // from the answer, as it can change while the content stays the same.
      unchanged.metadata.etag = etag;
      unchanged.metadata.last_modified = last_modified;
      unchanged.metadata.usage = parse_subscription_userinfo(response.headers);
      co_return unchanged;
    }
    if (status < 200 || status >= 300) co_return fail(subscription_failure(http_status_text(status)));
    // Must come before the body is read: a cancel at the head left the body unread, and the next
    // step would report it as empty instead of cancelled.
    if (notes->cancelled_at_head || (task && task->cancel_requested())) {
      co_return fail(subscription_task_cancelled_error());
    }
    co_return read_subscription_body(response, task);
  }
}

}  // namespace brimvale::profiles
