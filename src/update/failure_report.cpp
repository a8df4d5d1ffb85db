/*
 * Turns a failed update transfer into a report with a user message, a redacted detail and a
 * verdict on retrying. The UpdaterError factories wrap the failure, and
 * describe_update_download_error() joins its texts into a chain and then chooses the report by
 * error kind. A request failure is checked for certificate words before its transport kind counts.
 * For a network failure the status is parsed back out of the text, so status() and status_of()
 * must keep sharing one prefix.
 */
#include "update/failure_report.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "text/redaction.h"
#include "util/ascii_case.h"
#include "util/utf8.h"

namespace brimvale::update {

namespace {

// The six entries include the error's own text, leaving room for five causes. A text of 100 code
// points with five full causes and five arrows of three makes 100 + 1200 + 15 = 1315, which the
// detail limit cuts to 1200.
constexpr std::size_t kChainEntries = 6;
constexpr std::size_t kCauseCodePoints = 240;
constexpr std::size_t kDetailCodePoints = 1'200;
constexpr std::string_view kArrow = " \u2192 ";
// Entries must be lower case, because names_certificate() searches a lowered copy of the chain.
constexpr std::string_view kCertificateWords[] = {"certificate", "certvalid",   "unknownissuer",
                                                  "invalidpeer", "invalid peer", "notvalidforname"};
// Statuses after which another attempt may succeed: 503 is retryable, 404 is not.
constexpr std::uint16_t kRetryableStatuses[] = {408, 429, 500, 502, 503, 504};

struct Phrase {
  std::uint16_t code;
  std::string_view text;
};
// A code without a row, such as 425, is written as the bare number, which status_of() can still
// read.
constexpr Phrase kPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

std::string trimmed(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// The status of a status failure: the number before the first blank (the reason phrase follows it),
// a leading "+" allowed.
std::optional<std::uint16_t> status_of(std::string_view text) {
  if (!text.starts_with(kStatusFailurePrefix)) return std::nullopt;
  // Kept as a named string because `number` is a view into it.
  std::string rest = trimmed(text.substr(kStatusFailurePrefix.size()));
  std::string_view number = rest;
  // With no blank after the number the search returns npos, and the minimum then keeps the whole
  // text.
  number = number.substr(0, std::min(number.find_first_of(" \t"), number.size()));
  if (number.starts_with('+')) number.remove_prefix(1);
  std::uint16_t value = 0;
  // from_chars accepts no "+", hence its removal above. "503 Service Unavailable" yields 503;
  // "50x" stops early and 70000 exceeds 16 bits, so both give none.
  const auto [end, failure] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (number.empty() || failure != std::errc{} || end != number.data() + number.size()) return std::nullopt;
  return value;
}

// Derives verification_failure from the kind, so the two cannot disagree. The HTTP status stays
// empty for the caller to fill in.
UpdateFailureReport report(std::string_view message, std::string_view kind, bool retryable, std::string detail) {
  return UpdateFailureReport{.message = std::string(message),
                             .detail = std::move(detail),
                             .kind = std::string(kind),
                             .http_status = std::nullopt,
                             .retryable = retryable,
                             .verification_failure = kind == "certificate" || kind == "signature"};
}

}  // namespace

UpdaterError UpdaterError::from_request(const http::Error& error) {
  return UpdaterError{.kind = Kind::Request, .request = error.kind, .text = error.text, .causes = error.causes};
}

// The code is kept only inside the text, so the prefix must stay in front of it.
UpdaterError UpdaterError::status(std::uint16_t code) {
  return UpdaterError{.kind = Kind::Network,
                      .request = http::Error::Kind::Other,
                      .text = std::string(kStatusFailurePrefix) + status_with_reason(code),
                      .causes = {}};
}

UpdaterError UpdaterError::other(std::string text, std::vector<std::string> causes) {
  return UpdaterError{.kind = Kind::Other, .request = http::Error::Kind::Other, .text = std::move(text),
                      .causes = std::move(causes)};
}

bool names_certificate(std::string_view chain) {
  const std::string lowered = lower_ascii(chain);
  return std::any_of(std::begin(kCertificateWords), std::end(kCertificateWords),
                     [&](std::string_view word) { return lowered.find(word) != std::string::npos; });
}

std::string status_with_reason(std::uint16_t code) {
  const auto* row = std::find_if(std::begin(kPhrases), std::end(kPhrases), [&](const Phrase& p) { return p.code == code; });
  if (row == std::end(kPhrases)) return fmt::format("{}", code);
  return fmt::format("{} {}", code, row->text);
}

UpdateFailureReport describe_update_download_error(const UpdaterError& error) {
  std::vector<std::string> chain;
  chain.push_back(redact_app_log_text(error.text));
  for (const std::string& cause : error.causes) {
    if (chain.size() == kChainEntries) break;
    // Redaction runs before the cut so that it sees the whole cause, not a fragment it might fail
    // to recognise.
    chain.emplace_back(utf8::take_code_points(redact_app_log_text(cause), kCauseCodePoints));
  }
  std::string joined;
  for (const std::string& entry : chain) {
    if (!joined.empty()) joined += kArrow;
    joined += entry;
  }
  std::string detail(utf8::take_code_points(joined, kDetailCodePoints));

  if (error.kind == UpdaterError::Kind::Request) {
    using K = http::Error::Kind;
    // Tested first, since a refused certificate may also carry a transport kind such as Tls and
    // would then be reported as a retryable connection problem. The uncut chain is searched, so
    // the detail limit cannot hide a word.
    if (names_certificate(joined))
      return report("下载连接的证书验证未通过；请检查系统时间或网络证书", "certificate", false, std::move(detail));
    if (error.request == K::Timeout || error.request == K::Stalled)
      return report("连接或传输超时", "timeout", true, std::move(detail));
    if (error.request == K::Connect || error.request == K::Resolve || error.request == K::Tls ||
        error.request == K::Proxy || error.request == K::Transfer || error.request == K::TooLarge)
      return report("下载连接暂时中断", "connection", true, std::move(detail));
  }
  if (error.kind == UpdaterError::Kind::Network) {
    const auto status = status_of(error.text);
    // Without a readable status there is nothing to look up, so the failure counts as not
    // retryable.
    if (!status) return report("下载服务暂不可用", "http", false, std::move(detail));
    auto out = report(fmt::format("下载服务返回 HTTP {}", *status), "http",
                      std::find(std::begin(kRetryableStatuses), std::end(kRetryableStatuses), *status) !=
                          std::end(kRetryableStatuses),
                      std::move(detail));
    out.http_status = status;
    return out;
  }
  return report("更新文件签名验证未通过；未开始安装", "signature", false, std::move(detail));
}

}  // namespace brimvale::update
