/*
 * Pins the JSON text of the routing status records and the words of their enumerations. One sample
 * status is written twice: to_json_value keeps a fixed key order, while to_sorted_json_value sorts
 * the keys at every depth. Both results pass through to_compact_json and are compared as whole
 * strings, so a renamed, moved or dropped key fails a test.
 */
#include "records/ai_routing.h"

#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "records/enums.h"
#include "util/json_write.h"

namespace brimvale {
namespace {

// The braces fill the records by position, so a field added or moved in StabilityStatus,
// StabilityNodeRank or ProbeReport shifts these values. One probe has a latency and the other has
// none, which brings both the number and the null form into the expected texts.
StabilityStatus sample_status() {
  StabilityNodeRank node{"HK 01", 1,     97.5,   40, 12, true, 95, 52, 0, 2, 38, 1,
                         ProbeReport{ProbeState::HttpUnverified, 1769818530, std::nullopt},
                         ProbeReport{ProbeState::Passed, 1769818531, 180}};
  return StabilityStatus{true,  true,  false, *Uuid::parse("6f1c2a4e-9d3b-4c6a-8e2f-1a2b3c4d5e6f"), std::nullopt,
                         "HK 01", 1769818000, "稳定", {node}, Target::OpenaiApi, std::nullopt, false};
}

// Holds one node object without the array around it; the next test splices it into the nodes list
// of the status.
constexpr std::string_view kNodeInTableOrder =
    R"({"name":"HK 01","rank":1,"recommendationScore":97.5,"streamSamples":40,"connectionSamples":12,"probeOk":true,)"
    R"("successRate":95,"samples":52,"cooldownSeconds":0,"recoveryPasses":2,"modelCompleted":38,"modelInterrupted":1,)"
    R"("chatgpt":{"state":"http_unverified","checkedAt":1769818530,"latencyMs":null},)"
    R"("openaiApi":{"state":"passed","checkedAt":1769818531,"latencyMs":180}})";

TEST(StabilityStatusJson, TableOrderInsideTheRouteStatus) {
  EXPECT_EQ(to_compact_json(to_json_value(sample_status())),
            R"({"enabled":true,"running":true,"eligible":false,"profileId":"6f1c2a4e-9d3b-4c6a-8e2f-1a2b3c4d5e6f",)"
            R"("revisionId":null,"current":"HK 01","lastSwitch":1769818000,"message":"稳定","nodes":[)" +
                std::string(kNodeInTableOrder) + R"(],"selectionTarget":"openai_api","lastCheck":null,"commonFailure":false})");
}

// Sorting has to reach the node inside the array and both probe objects inside the node:
// checkedAt, latencyMs, state here, against state, checkedAt, latencyMs in table order.
TEST(StabilityStatusJson, ValueTreeForTheProxyListHasSortedKeysAtEveryLevel) {
  EXPECT_EQ(to_compact_json(to_sorted_json_value(sample_status())),
            R"({"commonFailure":false,"current":"HK 01","eligible":false,"enabled":true,"lastCheck":null,)"
            R"("lastSwitch":1769818000,"message":"稳定","nodes":[{"chatgpt":{"checkedAt":1769818530,"latencyMs":null,)"
            R"("state":"http_unverified"},"connectionSamples":12,"cooldownSeconds":0,"modelCompleted":38,)"
            R"("modelInterrupted":1,"name":"HK 01","openaiApi":{"checkedAt":1769818531,"latencyMs":180,"state":"passed"},)"
            R"("probeOk":true,"rank":1,"recommendationScore":97.5,"recoveryPasses":2,"samples":52,"streamSamples":40,)"
            R"("successRate":95}],"profileId":"6f1c2a4e-9d3b-4c6a-8e2f-1a2b3c4d5e6f","revisionId":null,"running":true,)"
            R"("selectionTarget":"openai_api"})");
}

// JSON has no literal for NaN, hence the null. The prefix also fixes the empty name and null rank
// of a default node, and starts_with leaves its other keys unchecked.
TEST(StabilityStatusJson, ScoreThatIsNotFiniteIsWrittenAsNull) {
  StabilityNodeRank node;
  node.recommendation_score = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(to_compact_json(to_json_value(node)).starts_with(R"({"name":"","rank":null,"recommendationScore":null,)"));
}

TEST(CodexAttachmentStatusJson, CompactWithNullsForAbsentTexts) {
  EXPECT_EQ(to_compact_json(to_json_value(CodexAttachmentStatus{"r3", true, false, "brimvale", "http://127.0.0.1:15721/v1",
                                                                std::nullopt, std::nullopt})),
            R"({"configRevision":"r3","attached":true,"hasBackup":false,"provider":"brimvale",)"
            R"("endpoint":"http://127.0.0.1:15721/v1","warning":null,"backupPath":null})");
}

// ProbeState and WriteState both have an Unknown; the type of the argument selects the
// enumeration, and both give the same word.
TEST(AiRoutingWords, EnumerationsAreWrittenAsTheirWords) {
  EXPECT_EQ(json::word_of(ProbeState::Unknown), "unknown");
  EXPECT_EQ(json::word_of(ProbeState::Failed), "failed");
  EXPECT_EQ(json::word_of(Target::Chatgpt), "chatgpt");
  EXPECT_EQ(json::word_of(WriteState::Accepted), "accepted");
  EXPECT_EQ(json::word_of(WriteState::Unknown), "unknown");
}

}  // namespace
}  // namespace brimvale
