/*
 * Checks the JSON form of the persisted application state: its key order, its defaults, its errors
 * and the round trip through text. Records go out through to_json_value and come back through
 * deserialize_persistent_app_state, which accepts an object or an array with the values in key
 * order. The two forms treat gaps differently, so an optional that may be left out of an object
 * can still be required as an array element.
 */
#include "records/state.h"

#include <gtest/gtest.h>

#include <string>

#include "util/json_write.h"

namespace brimvale {
namespace {

// A document's error without its " at line L column C" tail.
std::string bare_state_text(const AppError& error) {
  const auto at = error.text.rfind(" at line ");
  return at == std::string::npos ? error.text : error.text.substr(0, at);
}

// The two ids differ so that a mix-up of profile and revision shows, and the flags are not all
// equal for the same reason. The time has milliseconds so that a fraction lost in writing or
// reading breaks the comparison.
PersistentAppState sample_state() {
  PersistentAppState state;
  state.schema_version = 1;
  state.active_profile_id = Uuid::parse("7b0e4c2a-9d1f-4a3e-b5c6-d7e8f9a0b1c2").value();
  state.active_revision_id = Uuid::parse("00112233-4455-4677-8899-aabbccddeeff").value();
  state.system_proxy_snapshot_present = true;
  state.clean_shutdown = false;
  state.desired_running = true;
  state.updated_at = parse_rfc3339("2024-05-01T08:30:00.123Z").value();
  return state;
}

TEST(PersistentAppStateJson, IsWrittenPrettyWithItsSevenKeysInOrder) {
  EXPECT_EQ(to_pretty_json(to_json_value(sample_state())),
            "{\n"
            "  \"schemaVersion\": 1,\n"
            "  \"activeProfileId\": \"7b0e4c2a-9d1f-4a3e-b5c6-d7e8f9a0b1c2\",\n"
            "  \"activeRevisionId\": \"00112233-4455-4677-8899-aabbccddeeff\",\n"
            "  \"systemProxySnapshotPresent\": true,\n"
            "  \"cleanShutdown\": false,\n"
            "  \"desiredRunning\": true,\n"
            "  \"updatedAt\": \"2024-05-01T08:30:00.123Z\"\n"
            "}");
  // Only the schema version is set, so the rest of the expected text pins the struct's own initial
  // values: three nulls and three false flags.
  PersistentAppState empty;
  empty.schema_version = 1;
  EXPECT_EQ(to_compact_json(to_json_value(empty)),
            R"({"schemaVersion":1,"activeProfileId":null,"activeRevisionId":null,"systemProxySnapshotPresent":false,)"
            R"("cleanShutdown":false,"desiredRunning":false,"updatedAt":null})");
}

TEST(PersistentAppStateJson, RoundTripsInObjectAndArrayForm) {
  PersistentAppState empty;
  empty.schema_version = 2;
  // The empty state sends nulls through both forms, and the sample sends real values. In the array
  // form a null has to hold its place, or the values after it would be read into the wrong
  // members.
  for (const PersistentAppState& state : {sample_state(), empty}) {
    const auto written = to_json_value(state);
    EXPECT_EQ(deserialize_persistent_app_state(to_pretty_json(written)).value(), state);
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const auto& [key, value] : written.items()) array.push_back(value);  // `written` is a local
    EXPECT_EQ(deserialize_persistent_app_state(to_compact_json(array)).value(), state);
  }
}

// The three optional values and desiredRunning may be left out, and an explicit null for the
// optionals gives an equal record. The unknown key x is passed over. In the last case 16:30 at
// +08:00 is 08:30 in UTC, the same instant as in sample_state.
TEST(PersistentAppStateJson, AbsentAndNullValuesReadAsNone) {
  const PersistentAppState minimal =
      deserialize_persistent_app_state(R"({"schemaVersion":1,"systemProxySnapshotPresent":false,"cleanShutdown":true})")
          .value();
  EXPECT_FALSE(minimal.active_profile_id || minimal.active_revision_id || minimal.updated_at);
  EXPECT_FALSE(minimal.desired_running);
  const PersistentAppState nulls =
      deserialize_persistent_app_state(R"({"schemaVersion":1,"systemProxySnapshotPresent":false,"cleanShutdown":true,)"
                                       R"("activeProfileId":null,"activeRevisionId":null,"updatedAt":null,"x":[]})")
          .value();
  EXPECT_EQ(nulls, minimal);
  // Any offset is held as the same instant in UTC.
  const PersistentAppState shifted =
      deserialize_persistent_app_state(R"({"schemaVersion":1,"systemProxySnapshotPresent":false,"cleanShutdown":true,)"
                                       R"("updatedAt":"2024-05-01T16:30:00.123+08:00"})")
          .value();
  EXPECT_EQ(shifted.updated_at, sample_state().updated_at);
}

// A key can only be known to be missing once the object ends, so the error points at the closing
// brace. That is the last character, and its 1-based column equals the text's length.
TEST(PersistentAppStateJson, AMissingKeyIsPlacedAtTheClosingBrace) {
  const std::string text = R"({"schemaVersion":1,"systemProxySnapshotPresent":false})";
  EXPECT_EQ(deserialize_persistent_app_state(text).error().text,
            "missing field `cleanShutdown` at line 1 column " + std::to_string(text.size()));
}

// The two short arrays hold six and five elements but both report 6. Position 5, desiredRunning,
// has a default and is filled in; position 6, updatedAt, has none in the array form, although an
// object may leave it out. A repeated key is refused even when both values agree.
TEST(PersistentAppStateJson, Refusals) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"schemaVersion":1,"systemProxySnapshotPresent":false})", "missing field `cleanShutdown`"},
      {R"({"schemaVersion":1,"cleanShutdown":true,"cleanShutdown":true,"systemProxySnapshotPresent":false})",
       "duplicate field `cleanShutdown`"},
      {R"([1,null,null,false,true,false])",
       "invalid length 6, expected struct PersistentAppState with 7 elements"},
      {R"([1,null,null,false,true])",
       "invalid length 6, expected struct PersistentAppState with 7 elements"},
      {R"({"schemaVersion":1,"systemProxySnapshotPresent":false,"cleanShutdown":true,"updatedAt":"yesterday"})",
       "input contains invalid characters"},
      {R"({"schemaVersion":1,"systemProxySnapshotPresent":false,"cleanShutdown":true,"activeProfileId":7})",
       "invalid type: integer `7`, expected a formatted UUID string"},
      {"true", "invalid type: boolean `true`, expected struct PersistentAppState"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto read = deserialize_persistent_app_state(c.text);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(bare_state_text(read.error()), c.error);
  }
}

}  // namespace
}  // namespace brimvale
