/*
 * Pins the JSON written for a local route diagnostic: key order, number ranges, the null for a
 * missing status and the word for each listed category. The tests start from one timeout sample
 * and overwrite only the fields they are about, so the remaining fields keep known values.
 */
#include "records/route_diagnostic.h"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

#include "util/json_write.h"

namespace brimvale {
namespace {

// Filled by position, so the order here must follow the struct's declaration. Code, message, stage
// and attribution are all text, and swapping two of them would still compile and only show up in
// the expected JSON.
LocalRouteDiagnostic timeout_diagnostic() {
  return LocalRouteDiagnostic{1765770000,
                              LocalRouteErrorCategory::ResponseTimeout,
                              "upstream_timeout",
                              "上游响应超时",
                              Target::OpenaiApi,
                              "response",
                              30000,
                              std::nullopt,
                              "upstream"};
}

TEST(LocalRouteDiagnosticWrite, KeysInOrderWithAMissingStatusAsNull) {
  EXPECT_EQ(to_compact_json(to_json_value(timeout_diagnostic())),
            R"({"timestamp":1765770000,"category":"response_timeout","code":"upstream_timeout","message":"上游响应超时",)"
            R"("target":"openai_api","stage":"response","elapsedMs":30000,"httpStatus":null,"attribution":"upstream"})");
  // Code, message, stage and attribution keep the timeout sample's values, which is why
  // upstream_timeout appears beside rate_or_quota: the writer takes each field as it stands and
  // does not derive one from another.
  LocalRouteDiagnostic rejected = timeout_diagnostic();
  // A negative value shows that the timestamp is written as a signed number.
  rejected.timestamp = -1;
  rejected.category = LocalRouteErrorCategory::RateOrQuota;
  rejected.target = Target::Chatgpt;
  // The largest 64-bit unsigned value, which must come out digit for digit; a signed conversion
  // would print -1 and a double would round it.
  rejected.elapsed_ms = 18446744073709551615u;
  rejected.http_status = 429;
  EXPECT_EQ(to_compact_json(to_json_value(rejected)),
            R"({"timestamp":-1,"category":"rate_or_quota","code":"upstream_timeout","message":"上游响应超时",)"
            R"("target":"chatgpt","stage":"response","elapsedMs":18446744073709551615,"httpStatus":429,)"
            R"("attribution":"upstream"})");
}

TEST(LocalRouteDiagnosticWrite, EveryCategoryHasItsWordAndTheFirstIsTheDefault) {
  // Empty braces value-initialize the record, so this holds the default category in place if the
  // enumerators or the member's initializer change.
  EXPECT_EQ(LocalRouteDiagnostic{}.category, LocalRouteErrorCategory::LocalProxyUnavailable);
  // Listed by hand, because C++ offers no plain way to walk an enum's values. A new category is
  // covered only once it has a row here.
  const std::pair<LocalRouteErrorCategory, std::string_view> words[] = {
      {LocalRouteErrorCategory::LocalProxyUnavailable, "local_proxy_unavailable"},
      {LocalRouteErrorCategory::Dns, "dns"},
      {LocalRouteErrorCategory::Tls, "tls"},
      {LocalRouteErrorCategory::Certificate, "certificate"},
      {LocalRouteErrorCategory::ConnectTimeout, "connect_timeout"},
      {LocalRouteErrorCategory::ConnectionReset, "connection_reset"},
      {LocalRouteErrorCategory::Connect, "connect"},
      {LocalRouteErrorCategory::Send, "send"},
      {LocalRouteErrorCategory::ResponseTimeout, "response_timeout"},
      {LocalRouteErrorCategory::Authentication, "authentication"},
      {LocalRouteErrorCategory::Permission, "permission"},
      {LocalRouteErrorCategory::RateOrQuota, "rate_or_quota"},
      {LocalRouteErrorCategory::UpstreamServer, "upstream_server"},
      {LocalRouteErrorCategory::UpstreamRequest, "upstream_request"},
      {LocalRouteErrorCategory::StreamInterrupted, "stream_interrupted"},
      {LocalRouteErrorCategory::StreamIdle, "stream_idle"},
      {LocalRouteErrorCategory::ModelRejected, "model_rejected"},
  };
  for (const auto& [category, word] : words) {
    LocalRouteDiagnostic diagnostic = timeout_diagnostic();
    diagnostic.category = category;
    // Looks at the category key alone, so a failure points to the word and not to the rest of the
    // record.
    EXPECT_EQ(to_json_value(diagnostic)["category"], word);
  }
}

}  // namespace
}  // namespace brimvale
