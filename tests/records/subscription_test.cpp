/*
 * Pins the JSON form of the subscription records in both directions: the text and key order
 * written, the documents accepted on reading, and the wording of refusals. full_status() and
 * kFullStatusCompact spell out one record twice, as a value and as text, so a changed field has to
 * be changed in both. The verdict tables pair a document with its expected fault, where an empty
 * fault means that the document is accepted. Download options take another route: they are read
 * from an already parsed value tree, through a pointer that may be null.
 */
#include "records/subscription.h"

#include <gtest/gtest.h>

#include "reading.h"

namespace brimvale {
namespace {

using testing::at;
using testing::read_fault;
using testing::value_fault;

// The quota is engaged but default, so it is written as an object of nulls and zeros, where an
// absent one would be written as null. The total is the largest unsigned 64-bit value, which would
// not survive a trip through a double or a signed integer.
SubscriptionStatus full_status() {
  return SubscriptionStatus{
      .legacy_last_error = "旧错误",
      .config = SubscriptionObservation{at("2026-02-01T10:00:00Z"), at("2026-02-01T10:00:01.5Z"),
                                        at("2026-01-31T10:00:00Z"), "HTTP 502", "brimvale", 3, 1500,
                                        "download"},
      .quota = SubscriptionObservation{},
      .request_started_at = at("2026-02-01T10:00:00Z"),
      .checked_at = std::nullopt,
      .last_error = std::nullopt,
      .usage = SubscriptionUsage{10, 20, 18446744073709551615ULL, 1767225600},
      .usage_updated_at = at("2026-02-01T10:00:01.000000001Z"),
  };
}

// Fractions of a second vary in width: a whole second gets none, 1.5 seconds becomes 01.500 and
// one nanosecond takes nine digits.
constexpr std::string_view kFullStatusCompact =
    R"({"legacyLastError":"旧错误","config":{"requestStartedAt":"2026-02-01T10:00:00Z",)"
    R"("checkedAt":"2026-02-01T10:00:01.500Z","lastSuccessAt":"2026-01-31T10:00:00Z","lastError":"HTTP 502",)"
    R"("path":"brimvale","attempts":3,"elapsedMs":1500,"failurePhase":"download"},)"
    R"("quota":{"requestStartedAt":null,"checkedAt":null,"lastSuccessAt":null,"lastError":null,"path":null,)"
    R"("attempts":0,"elapsedMs":0,"failurePhase":null},"requestStartedAt":"2026-02-01T10:00:00Z","checkedAt":null,)"
    R"("lastError":null,"usage":{"uploadBytes":10,"downloadBytes":20,"totalBytes":18446744073709551615,)"
    R"("expiresAt":1767225600},"usageUpdatedAt":"2026-02-01T10:00:01.000000001Z"})";

TEST(SubscriptionRecords, StatusIsWrittenInKeyOrder) {
  EXPECT_EQ(to_compact_json(to_json_value(full_status())), kFullStatusCompact);
  // A default status still writes its eight keys with null, indented by two spaces and with no
  // newline after the closing brace.
  EXPECT_EQ(render_document(SubscriptionStatus{}).value(),
            "{\n  \"legacyLastError\": null,\n  \"config\": null,\n  \"quota\": null,\n  \"requestStartedAt\": null,\n"
            "  \"checkedAt\": null,\n  \"lastError\": null,\n  \"usage\": null,\n  \"usageUpdatedAt\": null\n}");
  // Ties the document form of the filled record to the pretty writer, so its layout needs no
  // second long literal.
  EXPECT_EQ(render_document(full_status()).value(), to_pretty_json(to_json_value(full_status())));
}

TEST(SubscriptionRecords, WrittenRecordsReadBackEqual) {
  testing::expect_reads_back(full_status());
  testing::expect_reads_back(SubscriptionStatus{});
  // Zero and absent sit side by side here; a reader or writer that took 0 for "no value" would
  // break the comparison.
  testing::expect_reads_back(SubscriptionUsage{std::nullopt, 0, std::nullopt, 5});
  testing::expect_reads_back(SubscriptionMetadata{"a", std::nullopt, "Wed, 21 Oct 2015 07:28:00 GMT", 0, std::nullopt});
}

TEST(SubscriptionRecords, EmptyFormsReadAsEverythingAbsent) {
  // An unknown key is skipped together with its nested content, and an empty array is as good as
  // an empty object.
  for (std::string_view text : {"{}", "[]", R"({"unknown":[{"deep":[]}]})"})
    EXPECT_EQ(testing::read_or_fail<SubscriptionStatus>(text), SubscriptionStatus{}) << text;
  const auto observation = testing::read_or_fail<SubscriptionObservation>(R"({"lastError":"超时"})");
  SubscriptionObservation expected;
  expected.last_error = "超时";
  EXPECT_EQ(observation, expected);
  // The array form fills members in declaration order and may stop early: the single 1 becomes the
  // upload count and the other three stay absent.
  EXPECT_EQ(testing::read_or_fail<SubscriptionUsage>("[1]"), (SubscriptionUsage{1, std::nullopt, std::nullopt, std::nullopt}));
}

// The same key names occur at both levels, so the nested values must not leak into the outer
// record or the other way round.
TEST(SubscriptionRecords, TopLevelTimesAreKeptApartFromTheObservations) {
  const auto status = testing::read_or_fail<SubscriptionStatus>(
      R"({"config":{"checkedAt":"2026-01-01T00:00:00Z","lastError":"a"},"checkedAt":"2026-02-02T00:00:00Z"})");
  ASSERT_TRUE(status.config.has_value());
  EXPECT_EQ(status.config->checked_at, at("2026-01-01T00:00:00Z"));
  EXPECT_EQ(status.checked_at, at("2026-02-02T00:00:00Z"));
  // The only lastError in the document, "a", belongs to config, so the outer one stays absent.
  EXPECT_EQ(status.last_error, std::nullopt);
  EXPECT_EQ(status.quota, std::nullopt);
}

TEST(SubscriptionRecords, StatusVerdicts) {
  // 255 is the largest attempt count that fits and 256 is refused. An explicit null is refused for
  // attempts even though the key may be left out. Path and failure phase are free text, not a
  // fixed set of words. The status has eight members, so the ninth null in the array counts as
  // trailing characters.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"config":{"attempts":255,"elapsedMs":18446744073709551615}})", ""},
      {R"({"config":{"attempts":256}})", "invalid value: integer `256`, expected u8"},
      {R"({"quota":{"attempts":-1}})", "invalid value: integer `-1`, expected u8"},
      {R"({"config":{"elapsedMs":1.5}})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"config":{"attempts":null}})", "invalid type: null, expected u8"},
      {R"({"config":{"path":"anything","failurePhase":"whatever"}})", ""},
      {R"({"usage":{"totalBytes":-5}})", "invalid value: integer `-5`, expected u64"},
      {R"({"checkedAt":"yesterday"})", "input contains invalid characters"},
      {R"({"lastError":"a","lastError":"b"})", "duplicate field `lastError`"},
      {R"({"config":"x"})", R"(invalid type: string "x", expected struct SubscriptionObservation)"},
      {R"([null,null,null,null,null,null,null,null,null])", "trailing characters"},
      {"7", "invalid type: integer `7`, expected struct SubscriptionStatus"},
  };
  for (const auto& [text, fault] : cases) EXPECT_EQ(read_fault<SubscriptionStatus>(text), fault) << text;
  // Null is a fault only when the usage is the whole document; inside a status it means that there
  // is no usage.
  EXPECT_EQ(read_fault<SubscriptionUsage>("null"), "invalid type: null, expected struct SubscriptionUsage");
}

// Stricter than the status: an unknown key is a fault, and the array form needs both elements.
TEST(SubscriptionRecords, DownloadArgumentVerdicts) {
  struct Case {
    std::string_view text;
    std::string_view fault;
    // Compared only for accepted documents, so the refused cases leave it at its default.
    DownloadOptions read = {};
  };
  // A missing path means FollowCore. 65535 is the largest port accepted. The empty array and the
  // one-element array give the same text with length 1, so that number is not a count of the
  // elements given.
  const Case cases[] = {
      {"{}", "", {DownloadPath::FollowCore, std::nullopt}},
      {R"({"path":"local_proxy"})", "", {DownloadPath::LocalProxy, std::nullopt}},
      {R"({"path":"direct","proxyPort":null})", "", {DownloadPath::Direct, std::nullopt}},
      {R"({"proxyPort":65535})", "", {DownloadPath::FollowCore, 65535}},
      {R"(["local_proxy",7890])", "", {DownloadPath::LocalProxy, 7890}},
      {R"({"proxyPort":70000})", "invalid value: integer `70000`, expected u16"},
      {R"({"proxyPort":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"path":"proxy"})", "unknown variant `proxy`, expected one of `follow_core`, `direct`, `local_proxy`"},
      {R"({"path":"direct","port":1})", "unknown field `port`, expected `path` or `proxyPort`"},
      {"[]", "invalid length 1, expected struct DownloadOptions with 2 elements"},
      {R"(["direct"])", "invalid length 1, expected struct DownloadOptions with 2 elements"},
      {R"("direct")", R"(invalid type: string "direct", expected struct DownloadOptions)"},
  };
  for (const auto& c : cases) {
    const auto tree = json::parse_value_tree(c.text).value();
    const auto read = deserialize_download_options(&tree);
    EXPECT_EQ(read ? std::string() : read.error().text, c.fault) << c.text;
    // Skips the record when a refusal was expected but the read succeeded; the line above has
    // reported that already, and c.read holds nothing to compare with.
    if (read && c.fault.empty()) {
      EXPECT_EQ(*read, c.read) << c.text;
    }
  }
}

// A null pointer stands for an argument that was not passed, and a JSON null for one passed as
// null. Both are successful reads that hold no options, not faults.
TEST(SubscriptionRecords, AbsentOrNullDownloadGivesNone) {
  EXPECT_EQ(deserialize_download_options(nullptr).value(), std::nullopt);
  const json::Value null{nullptr};
  EXPECT_EQ(deserialize_download_options(&null).value(), std::nullopt);
  EXPECT_EQ(to_compact_json(to_json_value(DownloadOptions{DownloadPath::LocalProxy, 8080})),
            R"({"path":"local_proxy","proxyPort":8080})");
  // Checks only that written defaults are accepted again, not that the values match.
  EXPECT_EQ(value_fault<DownloadOptions>(to_compact_json(to_json_value(DownloadOptions{}))), "");
}

}  // namespace
}  // namespace brimvale
