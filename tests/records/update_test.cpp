/*
 * Covers the JSON of the update records and the search for a release's manifest asset. Update
 * info, attempts and status are only written here, and their keys stay in place with null when a
 * value is absent. The receipt goes both ways: it is written, read back, and refused with a set
 * wording when malformed. Its reader is strict about unknown keys, while the asset search passes
 * over entries of the wrong shape and gives a null pointer when nothing matches.
 */
#include "records/update.h"

#include <gtest/gtest.h>

#include <string>

#include "util/json_read.h"
#include "util/json_write.h"

namespace brimvale {
namespace {

// A document's error without its " at line L column C" tail.
std::string bare_update_text(const AppError& error) {
  // Searches from the end, so a message that contains the same words earlier loses only its tail.
  // A text without a position is returned whole.
  const auto at = error.text.rfind(" at line ");
  return at == std::string::npos ? error.text : error.text.substr(0, at);
}

// The two channels are opposites: one has a version and no error, the other an error and no
// version, so null appears in either place.
UpdateInfo sample_info() {
  return UpdateInfo{
      .current_version = "0.7.54",
      .latest_version = "0.8.0",
      .available = true,
      .ahead = false,
      .notes = "修复若干问题\n- fixes",
      .published_at = "2026-12-01T10:00:00Z",
      .release_url = "https://example.invalid/releases/v0.8.0",
      .source = UpdateSource::GithubAccelerator,
      .channels = {{UpdateSource::GithubAccelerator, "0.8.0", std::nullopt},
                   {UpdateSource::Github, std::nullopt, "http=Some(503)"}},
  };
}

TEST(UpdateRecordsJson, CompactFormsWithKeysInOrderAndNulls) {
  // The line break in the notes must come out as the two characters \n. The last piece uses the
  // delimiter j because its text contains a closing parenthesis followed by a quote, which would
  // end a plain raw string early.
  EXPECT_EQ(to_compact_json(to_json_value(sample_info())),
            R"({"currentVersion":"0.7.54","latestVersion":"0.8.0","available":true,"ahead":false,)"
            R"("notes":"修复若干问题\n- fixes","publishedAt":"2026-12-01T10:00:00Z",)"
            R"("releaseUrl":"https://example.invalid/releases/v0.8.0","source":"github_accelerator",)"
            R"("channels":[{"source":"github_accelerator","version":"0.8.0","error":null},)"
            R"j({"source":"github","version":null,"error":"http=Some(503)"}]})j");
  const UpdateAttempt attempt{UpdateSource::Hk, "failed", "download", 2, 1500, 4096, "timeout", 504, "slow"};
  EXPECT_EQ(to_compact_json(to_json_value(attempt)),
            R"({"source":"hk","result":"failed","stage":"download","number":2,"elapsedMs":1500,)"
            R"("receivedBytes":4096,"errorKind":"timeout","httpStatus":504,"detail":"slow"})");
  // A clean attempt keeps the three error keys and sets them to null; they are not dropped.
  const UpdateAttempt bare{UpdateSource::Github, "ok", "verify", 1, 0, 0, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(to_compact_json(to_json_value(bare)),
            R"({"source":"github","result":"ok","stage":"verify","number":1,"elapsedMs":0,"receivedBytes":0,)"
            R"("errorKind":null,"httpStatus":null,"detail":null})");
}

TEST(UpdateRecordsJson, StatusBeforeAnyCheckHasNoInfoAndNoAttempts) {
  // Only five members are set, so the zeros, nulls, false and the empty attempts list in the
  // expected text come from the defaults.
  AppUpdateStatus idle;
  idle.task_id = "t-1";
  idle.max_attempts = 3;
  idle.phase = "idle";
  idle.stage = "none";
  idle.network_path = "direct";
  EXPECT_EQ(to_compact_json(to_json_value(idle)),
            R"({"taskId":"t-1","message":null,"attempt":0,"maxAttempts":3,"errorKind":null,"phase":"idle",)"
            R"("stage":"none","networkPath":"direct","attempts":[],"lastInstall":null,"retryInstall":false,)"
            R"("info":null,"noticeVersion":null,"downloadedBytes":0,"totalBytes":0,"error":null})");
  AppUpdateStatus ready = idle;
  ready.info = sample_info();
  ready.attempts.push_back({UpdateSource::Hk, "ok", "download", 1, 10, 20, std::nullopt, 200, std::nullopt});
  const auto written = to_json_value(ready);
  // The nested info must match the text of the same info written alone, so the status adds no form
  // of its own.
  EXPECT_EQ(to_compact_json(written["info"]), to_compact_json(to_json_value(sample_info())));
  EXPECT_EQ(written["attempts"].size(), 1U);
}

Receipt sample_receipt() { return Receipt{2, "C:/Apps/Brimvale", "failed", Receipt::Failure{"swap", "locked", true}, "b.bak"}; }

TEST(ReceiptJson, IsWrittenPrettyAndReadsBack) {
  const std::string written = to_pretty_json(to_json_value(sample_receipt()));
  EXPECT_EQ(written,
            "{\n"
            "  \"schema\": 2,\n"
            "  \"target\": \"C:/Apps/Brimvale\",\n"
            "  \"stage\": \"failed\",\n"
            "  \"failure\": {\n"
            "    \"stage\": \"swap\",\n"
            "    \"reason\": \"locked\",\n"
            "    \"disruptionStarted\": true\n"
            "  },\n"
            "  \"backup\": \"b.bak\"\n"
            "}");
  // Feeds the indented text to the reader; the plain receipt below does the same with compact
  // text, where failure and backup are null.
  EXPECT_EQ(deserialize_receipt(written).value(), sample_receipt());
  const Receipt plain{2, "t", "installed", std::nullopt, std::nullopt};
  EXPECT_EQ(to_compact_json(to_json_value(plain)),
            R"({"schema":2,"target":"t","stage":"installed","failure":null,"backup":null})");
  EXPECT_EQ(deserialize_receipt(to_compact_json(to_json_value(plain))).value(), plain);
}

TEST(ReceiptJson, ArrayFormMayStopAfterTheStage) {
  // The first three elements are required, while failure and backup may be left off: [2,"t","s"]
  // reads the same as with a null added. Two elements are too few, though the message names the
  // full count of 5. A sixth element is trailing characters. The failure may itself be an array,
  // as in ["a","b",false].
  const struct {
    const char* text;
    const char* error;  // nullptr: reads as `expected`
    Receipt expected;
  } cases[] = {
      {R"([2,"t","s"])", nullptr, {2, "t", "s", std::nullopt, std::nullopt}},
      {R"([2,"t","s",null])", nullptr, {2, "t", "s", std::nullopt, std::nullopt}},
      {R"([2,"t","s",["a","b",false],"k"])", nullptr, {2, "t", "s", Receipt::Failure{"a", "b", false}, "k"}},
      {R"([2,"t"])", "invalid length 2, expected struct Receipt with 5 elements", {}},
      {R"([2,"t","s",null,null,null])", "trailing characters", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto read = deserialize_receipt(c.text);
    // A null error marks a document that must be accepted; `expected` counts only in that branch.
    if (c.error == nullptr) {
      ASSERT_TRUE(read.has_value()) << read.error().text;
      EXPECT_EQ(*read, c.expected);
    } else {
      // Must hold before the error is taken from the result on the next line.
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(bare_update_text(read.error()), c.error);
    }
  }
}

TEST(ReceiptJson, UnknownKeysAreRefusedWithTheKeyList) {
  // Besides unknown keys at both levels, the table covers a failure lacking a required member, a
  // negative schema and a failure of the wrong type. Every row has the three required receipt
  // keys, so the fault named is the one the row is about.
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"schema":2,"target":"t","stage":"s","failure":{"stage":"a","reason":"b"}})",
       "missing field `disruptionStarted`"},
      {R"({"schema":2,"target":"t","stage":"s","failure":{"stage":"a","reason":"b","disruptionStarted":true,"x":1}})",
       "unknown field `x`, expected one of `stage`, `reason`, `disruptionStarted`"},
      {R"({"schema":2,"target":"t","stage":"s","note":""})",
       "unknown field `note`, expected one of `schema`, `target`, `stage`, `failure`, `backup`"},
      {R"({"schema":-2,"target":"t","stage":"s"})", "invalid value: integer `-2`, expected u32"},
      {R"({"schema":2,"target":"t","stage":"s","failure":"x"})",
       "invalid type: string \"x\", expected struct Failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(bare_update_text(deserialize_receipt(c.text).error()), c.error);
  }
}

TEST(ReleaseManifestAsset, IsTheFirstAssetNamedExactly) {
  // With two assets of the same name the first wins, hence index 1 in the first row. In the second
  // row a numeric name, an entry without a name and a bare string are passed over before the match
  // at index 3. Names must be equal in full, so a capital letter or a trailing space rules one
  // out. Assets that are missing or not an array give no match instead of a fault.
  const struct {
    const char* release;
    int found;  // index of the asset found, or -1
  } cases[] = {
      {R"({"assets":[{"name":"setup.exe"},{"name":"latest-brimvale.json","id":1},{"name":"latest-brimvale.json","id":2}]})", 1},
      {R"({"assets":[{"name":5},{"id":0},"latest-brimvale.json",{"name":"latest-brimvale.json"}]})", 3},
      {R"({"assets":[{"name":"Latest-Brimvale.json"},{"name":"latest-brimvale.json "}]})", -1},
      {R"({"assets":{"name":"latest-brimvale.json"}})", -1},
      {R"({"tag_name":"v1"})", -1},
      {R"([{"name":"latest-brimvale.json"}])", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.release);
    // Has to outlive `asset`, which points into this tree.
    const json::Value release = json::parse_value_tree(c.release).value();
    const json::Value* asset = find_release_manifest_asset(release);
    if (c.found < 0) {
      EXPECT_EQ(asset, nullptr);
    } else {
      const auto& assets = std::get<json::Array>(release.find("assets")->data);
      // Compares addresses, not contents, so the result must be the very element in the tree and
      // not a copy or an equal entry.
      EXPECT_EQ(asset, &assets[static_cast<std::size_t>(c.found)]);
    }
  }
}

}  // namespace
}  // namespace brimvale
