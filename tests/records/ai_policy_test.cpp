/*
 * Pins the JSON contract of the OpenAI policy records: what the reader accepts and refuses, and
 * the text the writer emits. The read tests pair an input document with either the JSON it becomes
 * when written back or the exact error text. The write tests build records in C++ and compare
 * against golden strings, then read some of them back. The default policy text and the sample
 * policy are shared, so a change to the stored format shows up in several tests at once.
 */
#include "records/ai_policy.h"

#include <gtest/gtest.h>

#include <limits>

#include "reading.h"
#include "util/json_write.h"

namespace brimvale {
namespace {

using testing::doc;
using testing::run;

// The written form of a policy with nothing set. Key order matters because results are compared as
// text, and the task test also expects this string embedded as its `result`.
constexpr std::string_view kDefaultPolicy =
    R"({"stabilityEnabled":false,"enabled":false,"autoMaintain":false,"maxNodes":10,"selectedNodes":[],)"
    R"("candidateCount":0,"healthyCount":0,"lastBenchmarkedAt":null,"benchmarkVersion":1,"independentBackup":false})";

// Only `maxNodes` varies here, so range rows need not repeat the whole policy. The value is pasted
// in as raw JSON text.
std::string policy_with_max_nodes(std::string_view value) {
  std::string out(kDefaultPolicy);
  // The 13 is the length of `"maxNodes":10`: ten characters for the quoted key, one for the colon
  // and two for the digits. If the default above changes, the search text and this length must
  // change with it, or `find` gives npos and `replace` throws.
  out.replace(out.find("\"maxNodes\":10"), 13, std::string("\"maxNodes\":") + std::string(value));
  return out;
}

// Supplies the three leading keys and the closing brace. The prefix ends in a comma, so `middle`
// must hold at least one member and must not end in a comma itself.
std::string score_read(std::string_view middle) {
  return R"({"name":"HK","latencyMs":120,"jitterMs":8,)" + std::string(middle) + "}";
}

// An array is read by position and may stop early: `[true,true]` sets `stabilityEnabled` and
// `enabled`, and the rest keep their defaults. A missing key is fine, but an explicit null is an
// error for `enabled` and `selectedNodes`. Times are normalised to UTC, so 08:15:30+08:00 comes
// back as 00:15:30Z.
TEST(OpenAiPolicyRead, EveryKeyHasItsDefaultAndUnknownKeysAreSkipped) {
  // Columns count from 1 and are part of the expected text. In `{"maxNodes":256}` the number ends
  // at column 15 and the error names column 16, the closing brace just after it. The duplicate key
  // is reported at column 26, right after the second `enabled`, before its value is read.
  run({
      {doc<OpenAiPolicy>, "{}", std::string(kDefaultPolicy)},
      {doc<OpenAiPolicy>, "[]", std::string(kDefaultPolicy)},
      {doc<OpenAiPolicy>, "[true,true]",
       R"({"stabilityEnabled":true,"enabled":true,"autoMaintain":false,"maxNodes":10,"selectedNodes":[],)"
       R"("candidateCount":0,"healthyCount":0,"lastBenchmarkedAt":null,"benchmarkVersion":1,"independentBackup":false})"},
      {doc<OpenAiPolicy>, R"({"newerKey":{"x":[1,2]},"maxNodes":0})", policy_with_max_nodes("0")},
      {doc<OpenAiPolicy>, R"({"maxNodes":255})", policy_with_max_nodes("255")},
      {doc<OpenAiPolicy>, R"({"maxNodes":256})", "invalid value: integer `256`, expected u8 at line 1 column 16"},
      {doc<OpenAiPolicy>, R"({"maxNodes":-1})", "invalid value: integer `-1`, expected u8 at line 1 column 15"},
      {doc<OpenAiPolicy>, R"({"selectedNodes":null})", "invalid type: null, expected a sequence at line 1 column 22"},
      {doc<OpenAiPolicy>, R"({"enabled":null})", "invalid type: null, expected a boolean at line 1 column 16"},
      {doc<OpenAiPolicy>, R"({"enabled":true,"enabled":true})", "duplicate field `enabled` at line 1 column 26"},
      {doc<OpenAiPolicy>, "null", "invalid type: null, expected struct OpenAiPolicy at line 1 column 4"},
      {doc<OpenAiPolicy>, R"({"lastBenchmarkedAt":"2026-01-31T08:15:30+08:00","benchmarkVersion":4294967295})",
       R"({"stabilityEnabled":false,"enabled":false,"autoMaintain":false,"maxNodes":10,"selectedNodes":[],)"
       R"("candidateCount":0,"healthyCount":0,"lastBenchmarkedAt":"2026-01-31T00:15:30Z","benchmarkVersion":4294967295,"independentBackup":false})"},
      {doc<OpenAiPolicy>, R"({"lastBenchmarkedAt":"yesterday"})", "input contains invalid characters at line 1 column 33"},
  });
}

// Unlike the policy, a score has required keys. `bandwidthMbps`, `connectionSamples`,
// `connectionSuccesses` and `qualityScore` may be left out of an object. In an array only the last
// three can go, so six elements are enough while three fail.
TEST(OpenAiNodeScoreRead, RequiredKeysNullsAndTheShortArrayForm) {
  // `tail` is the least an input needs after `score`, and `full_tail` is what the writer makes of
  // it, with the three trailing fields filled in as 0, 0 and null.
  const std::string tail = R"("checkedAt":"2026-01-31T00:00:00Z")";
  const std::string full_tail =
      R"("checkedAt":"2026-01-31T00:00:00Z","connectionSamples":0,"connectionSuccesses":0,"qualityScore":null)";
  // Output follows the record's own key order whatever the input order, and floating-point fields
  // keep a decimal point, so 87 becomes 87.0. In the `selectedNodes` rows, B stays ahead of A and
  // the repeated A is kept: reading neither sorts nor removes duplicates.
  run({
      {doc<OpenAiNodeScore>, score_read(R"("score":87,)" + tail),
       score_read(R"("bandwidthMbps":null,"score":87.0,)" + full_tail)},
      {doc<OpenAiNodeScore>, score_read(R"("bandwidthMbps":null,"qualityScore":null,"score":1.5,)" + tail),
       score_read(R"("bandwidthMbps":null,"score":1.5,)" + full_tail)},
      {doc<OpenAiNodeScore>, score_read(R"("bandwidthMbps":12,"score":1,"qualityScore":0.25,"connectionSuccesses":3,"x":1,)" + tail),
       score_read(R"("bandwidthMbps":12.0,"score":1.0,"checkedAt":"2026-01-31T00:00:00Z","connectionSamples":0,"connectionSuccesses":3,"qualityScore":0.25)")},
      {doc<OpenAiNodeScore>, score_read(R"("score":1)"), "missing field `checkedAt` at line 1 column 52"},
      {doc<OpenAiNodeScore>, R"({"name":"HK","latencyMs":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 36"},
      {doc<OpenAiNodeScore>, R"(["HK",4294967295,0,null,1,"2026-01-31T00:00:00Z"])",
       R"({"name":"HK","latencyMs":4294967295,"jitterMs":0,"bandwidthMbps":null,"score":1.0,"checkedAt":"2026-01-31T00:00:00Z","connectionSamples":0,"connectionSuccesses":0,"qualityScore":null})"},
      // `bandwidthMbps` may be absent from an object but must be written out in an array.
      {doc<OpenAiNodeScore>, R"(["HK",1,0])", "invalid length 3, expected struct OpenAiNodeScore with 9 elements at line 1 column 10"},
      {doc<OpenAiNodeScore>, R"("HK")", R"(invalid type: string "HK", expected struct OpenAiNodeScore at line 1 column 4)"},
      {doc<OpenAiPolicy>, R"({"selectedNodes":[["B",1,1,null,2,"2026-01-31T00:00:00Z"],["A",1,1,null,3,"2026-01-31T00:00:00Z"],["A",1,1,null,3,"2026-01-31T00:00:00Z"]]})",
       R"({"stabilityEnabled":false,"enabled":false,"autoMaintain":false,"maxNodes":10,"selectedNodes":[)"
       R"({"name":"B","latencyMs":1,"jitterMs":1,"bandwidthMbps":null,"score":2.0,"checkedAt":"2026-01-31T00:00:00Z","connectionSamples":0,"connectionSuccesses":0,"qualityScore":null},)"
       R"({"name":"A","latencyMs":1,"jitterMs":1,"bandwidthMbps":null,"score":3.0,"checkedAt":"2026-01-31T00:00:00Z","connectionSamples":0,"connectionSuccesses":0,"qualityScore":null},)"
       R"({"name":"A","latencyMs":1,"jitterMs":1,"bandwidthMbps":null,"score":3.0,"checkedAt":"2026-01-31T00:00:00Z","connectionSamples":0,"connectionSuccesses":0,"qualityScore":null}],)"
       R"("candidateCount":0,"healthyCount":0,"lastBenchmarkedAt":null,"benchmarkVersion":1,"independentBackup":false})"},
      {doc<OpenAiPolicy>, R"({"selectedNodes":[{"name":"A"}]})", "missing field `latencyMs` at line 1 column 31"},
  });
}

// Uses values that differ from the defaults, so a field dropped in writing or reading is noticed.
// `stability_enabled`, `auto_maintain` and `independent_backup` are left at their defaults.
OpenAiPolicy sample_policy() {
  OpenAiPolicy policy;
  policy.enabled = true;
  policy.max_nodes = 3;
  // Positional initialisation: the order must match the member order, since swapping 20 and 19
  // would still compile. The half second checks that fractions survive, written as `.500Z`, while
  // the whole second below gets no fraction.
  policy.selected_nodes = {OpenAiNodeScore{"JP 01", 180, 12, 95.5, 88.25, *parse_rfc3339("2026-01-31T00:00:00.5Z"), 20, 19, 0.9}};
  policy.candidate_count = 40;
  policy.healthy_count = 12;
  policy.last_benchmarked_at = *parse_rfc3339("2026-01-31T00:00:01Z");
  policy.benchmark_version = 2;
  return policy;
}

TEST(OpenAiPolicyJson, GoldenFormsRoundTripAndTheCompanionsStayOut) {
  OpenAiPolicy policy = sample_policy();
  // The whole text is compared, so two-space indentation, key order and number formatting are all
  // fixed by this check.
  EXPECT_EQ(to_pretty_json(to_json_value(policy)),
            "{\n"
            "  \"stabilityEnabled\": false,\n"
            "  \"enabled\": true,\n"
            "  \"autoMaintain\": false,\n"
            "  \"maxNodes\": 3,\n"
            "  \"selectedNodes\": [\n"
            "    {\n"
            "      \"name\": \"JP 01\",\n"
            "      \"latencyMs\": 180,\n"
            "      \"jitterMs\": 12,\n"
            "      \"bandwidthMbps\": 95.5,\n"
            "      \"score\": 88.25,\n"
            "      \"checkedAt\": \"2026-01-31T00:00:00.500Z\",\n"
            "      \"connectionSamples\": 20,\n"
            "      \"connectionSuccesses\": 19,\n"
            "      \"qualityScore\": 0.9\n"
            "    }\n"
            "  ],\n"
            "  \"candidateCount\": 40,\n"
            "  \"healthyCount\": 12,\n"
            "  \"lastBenchmarkedAt\": \"2026-01-31T00:00:01Z\",\n"
            "  \"benchmarkVersion\": 2,\n"
            "  \"independentBackup\": false\n"
            "}");
  testing::expect_reads_back(policy);
  testing::expect_reads_back(OpenAiPolicy{});

  // Costs and the manual pick live in their own documents: never written here, empty when read.
  OpenAiPolicy attached = policy;
  // Both members are changed from their defaults; otherwise the equality below would hold even if
  // the writer emitted them.
  attached.costs.revision = 5;
  attached.manual_selection = "JP 01";
  EXPECT_EQ(to_compact_json(to_json_value(attached)), to_compact_json(to_json_value(policy)));
  const auto back = deserialize_openai_policy(to_pretty_json(to_json_value(attached)));
  // Must be an ASSERT: on failure it leaves the test before `*back` is dereferenced.
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(*back == policy);
}

// JSON has no spelling for NaN or infinity, so such values have to be caught before the text is
// produced. The rows cover the three floating-point fields of a score, with NaN, positive infinity
// and negative infinity.
TEST(OpenAiPolicyJson, NumbersThatAreNotFiniteAreRefusedBeforeWriting) {
  // Shows that the unspoiled sample passes, so a refusal below comes from the one field a row
  // changes.
  EXPECT_TRUE(require_finite_numbers(sample_policy()).has_value());
  struct Row {
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*spoil)(OpenAiNodeScore&);
    std::string_view text;
  };
  const Row rows[] = {
      {[](OpenAiNodeScore& s) { s.score = std::numeric_limits<double>::quiet_NaN(); },
       "number `selectedNodes.1.score` is not finite and cannot be stored"},
      {[](OpenAiNodeScore& s) { s.bandwidth_mbps = std::numeric_limits<double>::infinity(); },
       "number `selectedNodes.1.bandwidthMbps` is not finite and cannot be stored"},
      {[](OpenAiNodeScore& s) { s.quality_score = -std::numeric_limits<double>::infinity(); },
       "number `selectedNodes.1.qualityScore` is not finite and cannot be stored"},
  };
  for (const auto& row : rows) {
    OpenAiPolicy policy = sample_policy();
    // A second, identical node is added and only that one is spoiled. The expected path
    // `selectedNodes.1.score` therefore proves that the index is zero-based and follows the
    // offending element instead of always being 0.
    policy.selected_nodes.push_back(policy.selected_nodes.front());
    row.spoil(policy.selected_nodes[1]);
    const auto checked = require_finite_numbers(policy);
    // Stops before `error()` is read from a successful result, and prints the expected text to
    // identify the row.
    ASSERT_FALSE(checked.has_value()) << row.text;
    EXPECT_EQ(checked.error().kind, AppError::Kind::Io);
    EXPECT_EQ(checked.error().text, row.text);
  }
}

// Absent values are written as explicit nulls, not omitted, so a consumer sees the same twelve
// keys for an idle task and a filled one.
TEST(OpenAiPolicyTaskJson, CompactResultWithEveryAbsentValueNull) {
  OpenAiPolicyTask idle;
  EXPECT_EQ(to_compact_json(to_json_value(idle)),
            R"({"outlet":null,"running":false,"profileId":null,"phase":"idle","completed":0,"total":0,"message":"",)"
            R"("startedAt":null,"finishedAt":null,"error":null,"result":null,"diagnostics":null})");
  // Fields are given by position. `finished_at` and one diagnostics count stay empty to show that
  // null also appears inside an otherwise filled record. The diagnostics add up: 9 extracted, less
  // 1 and 2 excluded, leaves 6 eligible.
  OpenAiPolicyTask done{OutletState::Unverified, false, *Uuid::parse("6f1c2a4e-9d3b-4c6a-8e2f-1a2b3c4d5e6f"),
                        PolicyTaskPhase::Rechecking, 3, 9, "正在复测", *parse_rfc3339("2026-01-31T00:00:00Z"),
                        std::nullopt, "失败", OpenAiPolicy{}, PolicyDiagnostics{9, 1, 2, 6, 6, 5, std::nullopt, 3}};
  EXPECT_EQ(to_compact_json(to_json_value(done)),
            R"({"outlet":"unverified","running":false,"profileId":"6f1c2a4e-9d3b-4c6a-8e2f-1a2b3c4d5e6f","phase":"rechecking",)"
            R"("completed":3,"total":9,"message":"正在复测","startedAt":"2026-01-31T00:00:00Z","finishedAt":null,"error":"失败",)"
            R"("result":)" + std::string(kDefaultPolicy) +
                R"(,"diagnostics":{"extracted":9,"excludedRegion":1,"excludedCost":2,"eligible":6,"tested":6,)"
                R"("reachable":5,"qualityPassed":null,"selected":3}})");
}

}  // namespace
}  // namespace brimvale
