/*
 * Checks how a download error becomes the report shown to the user: a message, a class, an
 * optional HTTP status and the retry and verification flags. Errors are built directly, without
 * any transfer, and passed to the describing function. Further tests cover the detail text and the
 * wording of status codes.
 */
#include "update/failure_report.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace brimvale::update {
namespace {

using K = http::Error::Kind;

// Wraps a transport error the way the download does, with the kind, text and causes chosen by the
// row.
UpdaterError request(K kind, std::string text, std::vector<std::string> causes = {}) {
  return UpdaterError::from_request(http::Error{.kind = kind, .text = std::move(text), .causes = std::move(causes)});
}

TEST(UpdateFailureReport, EachFailureFallsIntoOneOfSixClasses) {
  struct Case {
    std::string_view name;
    UpdaterError error;
    std::string_view message;
    std::string_view kind;
    std::optional<std::uint16_t> status;
    bool retryable;
    bool verification;
  };
  // The causes are read as well as the kind: a time-out that mentions UnknownIssuer is classed as
  // a certificate failure. A status is parsed from the error text, so " +429 " gives 429, while
  // "abc" keeps the http class but has no number and no retry. 429 and 503 may be retried, 501 may
  // not. No row is both retryable and a verification failure.
  const Case cases[] = {
      {"certificate words outrank a time-out", request(K::Timeout, "GET https://x/", {"tls: UnknownIssuer"}),
       "下载连接的证书验证未通过；请检查系统时间或网络证书", "certificate", std::nullopt, false, true},
      {"time-out", request(K::Timeout, "GET https://x/", {"Timeout was reached"}), "连接或传输超时", "timeout",
       std::nullopt, true, false},
      {"connection", request(K::Connect, "GET https://x/", {"Couldn't connect to server"}), "下载连接暂时中断",
       "connection", std::nullopt, true, false},
      {"body broke off", request(K::Transfer, "GET https://x/"), "下载连接暂时中断", "connection", std::nullopt, true,
       false},
      {"503 with its phrase", UpdaterError::status(503), "下载服务返回 HTTP 503", "http", 503, true, false},
      {"501 is not retried", UpdaterError::status(501), "下载服务返回 HTTP 501", "http", 501, false, false},
      {"a leading plus", UpdaterError{.kind = UpdaterError::Kind::Network, .text = std::string(kStatusFailurePrefix) + " +429 "},
       "下载服务返回 HTTP 429", "http", 429, true, false},
      {"letters for a status",
       UpdaterError{.kind = UpdaterError::Kind::Network, .text = std::string(kStatusFailurePrefix) + "abc"},
       "下载服务暂不可用", "http", std::nullopt, false, false},
      {"a refused redirect", request(K::Other, "error following redirect", {"Update redirect is outside the official asset origins"}),
       "更新文件签名验证未通过；未开始安装", "signature", std::nullopt, false, true},
      {"anything else", UpdaterError::other("signature mismatch"), "更新文件签名验证未通过；未开始安装", "signature",
       std::nullopt, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const UpdateFailureReport report = describe_update_download_error(c.error);
    EXPECT_EQ(report.message, c.message);
    EXPECT_EQ(report.kind, c.kind);
    EXPECT_EQ(report.http_status, c.status);
    EXPECT_EQ(report.retryable, c.retryable);
    EXPECT_EQ(report.verification_failure, c.verification);
  }
}

TEST(UpdateFailureReport, TheDetailKeepsSixRedactedEntriesWithCausesCut) {
  std::vector<std::string> causes;
  for (int i = 1; i <= 7; ++i) causes.push_back(fmt::format("cause {}", i));
  // Index 1 holds "cause 2", so the long text takes the place of that entry.
  causes[1] = std::string(300, 'x');
  const auto report = describe_update_download_error(UpdaterError::other("outer", causes));
  // The outer text counts as one of the six entries, which leaves room for five causes; the sixth
  // and seventh are dropped. The 300 characters are cut to 240.
  EXPECT_EQ(report.detail, "outer → cause 1 → " + std::string(240, 'x') + " → cause 3 → cause 4 → cause 5");
}

TEST(UpdateFailureReport, StatusTextsNameTheNumberAndItsPhrase) {
  EXPECT_EQ(UpdaterError::status(503).text, "Download request failed with status: 503 Service Unavailable");
  EXPECT_EQ(status_with_reason(404), "404 Not Found");
  // Without a known phrase the number stands alone here, whereas the download's error text adds
  // "<unknown status code>".
  EXPECT_EQ(status_with_reason(599), "599");
}

}  // namespace
}  // namespace brimvale::update
