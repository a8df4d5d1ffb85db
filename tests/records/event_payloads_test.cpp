/*
 * Fixes the JSON that event payloads are sent as, along with the rules for event names. Most
 * checks build a record in memory, convert it to a JSON value and compare the compact text, so key
 * order and null handling count as much as the values. Some payload functions give a bare JSON
 * value with no object around it.
 */
#include "records/event_payloads.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "records/events.h"
#include "util/json_write.h"

namespace brimvale {
namespace {

TEST(EventPayloads, BareEventsCarryBareValues) {
  EXPECT_EQ(to_compact_json(navigate_view_payload()), R"("overview")");
  EXPECT_EQ(to_compact_json(app_update_changed_payload()), "null");
  EXPECT_EQ(to_compact_json(proxy_stop_finished_payload(true)), "true");
  EXPECT_EQ(to_compact_json(proxy_stop_finished_payload(false)), "false");
}

TEST(EventPayloads, EventNamesAreDistinctKebabCaseWords) {
  // insert reports false in second when the name is already present, which is how a duplicate in
  // kAll is caught.
  std::set<std::string_view> seen;
  for (const auto name : events::kAll) {
    EXPECT_TRUE(seen.insert(name).second) << name;
    // Allows lower-case letters and hyphens, so a digit, underscore or capital fails the check.
    EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz-"), std::string_view::npos) << name;
  }
}

TEST(GlobalTrafficSnapshot, SampleTimeIsUtcOrNull) {
  const GlobalTrafficSnapshot unsampled{true, 0, 0, std::nullopt, {}};
  // The download rate is the largest 64-bit unsigned value, 2^64 - 1. It must be written as an
  // exact integer; passing through a double would round it.
  const GlobalTrafficSnapshot whole_second{true, 1024, 18446744073709551615u, Timestamp{1769818530, 0}, {"eth0"}};
  // The second Timestamp field is nanoseconds: 250'000'000 is a quarter of a second and is written
  // as `.250`. With zero there, as in whole_second, the fraction is left out entirely. Both cases
  // share the second 1769818530, which is 00:15:30 UTC on 31 January 2026.
  const GlobalTrafficSnapshot fraction{true, 5, 6, Timestamp{1769818530, 250'000'000}, {"Wi-Fi", "以太网"}};
  const std::pair<GlobalTrafficSnapshot, std::string> cases[] = {
      {unsampled,
       R"({"enabled":true,"uploadBytesPerSecond":0,"downloadBytesPerSecond":0,"sampledAt":null,"interfaces":[]})"},
      {whole_second,
       R"({"enabled":true,"uploadBytesPerSecond":1024,"downloadBytesPerSecond":18446744073709551615,)"
       R"("sampledAt":"2026-01-31T00:15:30Z","interfaces":["eth0"]})"},
      {fraction,
       R"({"enabled":true,"uploadBytesPerSecond":5,"downloadBytesPerSecond":6,)"
       R"("sampledAt":"2026-01-31T00:15:30.250Z","interfaces":["Wi-Fi","以太网"]})"},
  };
  for (const auto& [snapshot, json] : cases) EXPECT_EQ(to_compact_json(to_json_value(snapshot)), json);
}

// The phase word is spliced into the expected text, so a mismatch points to the word or to the key
// order around it.
TEST(SessionResumeStatus, EveryPhaseHasItsWord) {
  using enum ResumePhase;
  const std::pair<ResumePhase, std::string_view> phases[] = {
      {Idle, "idle"},         {Pending, "pending"},   {Restoring, "restoring"},
      {WaitingNetwork, "waiting_network"}, {Restored, "restored"}, {Paused, "paused"},
  };
  for (const auto& [phase, word] : phases) {
    EXPECT_EQ(to_compact_json(to_json_value(SessionResumeStatus{true, phase, "上次未正常退出"})),
              R"({"unexpectedExit":true,"phase":")" + std::string(word) + R"(","message":"上次未正常退出"})");
  }
}

// The id is parsed from upper case and must be written in lower case. The expected status is
// produced by the status writer itself, so this test covers the wrapping and stays valid when
// SubscriptionStatus gains fields.
TEST(SubscriptionUsageUpdate, CarriesTheProfileIdAndTheWrittenStatus) {
  SubscriptionStatus status;
  status.last_error = "HTTP 503";
  const SubscriptionUsageUpdate update{Uuid::parse("A0B1C2D3-E4F5-4607-8899-AABBCCDDEEFF").value(), status};
  EXPECT_EQ(to_compact_json(to_json_value(update)),
            R"({"profileId":"a0b1c2d3-e4f5-4607-8899-aabbccddeeff","status":)" + to_compact_json(to_json_value(status)) + "}");
}

}  // namespace
}  // namespace brimvale
