/*
 * Checks the three JSON documents kept beside a profile: cost preferences, the manual node
 * selection and the subscription status. The fixture creates one profile and a clock the tests
 * advance by hand; tests then store through the public functions, or write raw bytes to imitate
 * damaged, oversized or older files, and read the result back. A broken costs or selection file is
 * reported as an error, while a broken status file reads as no status. Stores refuse a result too
 * long for the matching reader, so the previous file stays in place.
 */
#include "storage/profile_documents.h"

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "failure.h"
#include "profile_fixture.h"
#include "records/subscription_failure.h"
#include "util/json_write.h"

namespace brimvale::storage {
namespace {

using namespace std::chrono_literals;
using test::expect_failure;
using test::ProfileFixture;
using test::read_bytes;
using test::write_bytes;

// Sixty-four lowercase hex digits, a form that cost validation accepts.
constexpr std::string_view kIdentity = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Holds one stored profile named "p" along with the lock and clock that status updates depend on.
// The helpers fill in the file system, data directory and profile id, so a test passes only what
// it varies.
class ProfileDocumentsTest : public ::testing::Test {
 protected:
  ProfileDocumentsTest()
      : profile_(f_.store.create_profile_record(f_.data_dir(), "p", ProfileSource{ProfileSource::Inline{"x"}})->id) {}

  std::filesystem::path file(std::string_view name) const { return profile_directory(f_.data_dir(), profile_) / name; }
  // A failure of this profile's cost document, as every reader of it says it.
  std::string costs_failure(std::string_view reason) const {
    // The name in the full-width brackets is the "p" given to create_profile_record in the
    // constructor; the two must change together.
    return "profiles/" + profile_.to_string() + "/openai-costs.json（p）: " + std::string(reason);
  }
  // A negative offset gives a time before the test clock's present, as for a request that started
  // earlier.
  Timestamp at(std::chrono::seconds offset) const { return Timestamp::from_sys_time(f_.clock.now() + offset); }
  Timestamp now() const { return Timestamp::from_sys_time(f_.clock.now()); }

  // An optional has no room for a reason, so an absent file and an unreadable one look the same to
  // a test.
  [[nodiscard]] std::optional<SubscriptionStatus> status() { return load_subscription_status(f_.fs, f_.data_dir(), profile_); }
  // Uses the fixture's own lock_. A test that has damaged that lock must call
  // update_subscription_status with another one.
  Result<void> update(const SubscriptionCheck& check) {
    return update_subscription_status(f_.store, f_.data_dir(), profile_, check, lock_);
  }

  // f_ must stay above profile_, whose initializer already creates a record through f_.store.
  ProfileFixture f_;
  ProfileRecordsLock lock_;
  Uuid profile_;
};

// The multiplier is not checked here, so a test can also build preferences that validation
// refuses, such as 0.009.
CostPreferences costs_with(std::string name, double multiplier) {
  CostPreferences preferences;
  preferences.revision = 2;
  preferences.mode = CostMode::Value;
  preferences.max_multiplier = 2.5;
  preferences.nodes[std::move(name)] = NodeCost{.identity = std::string(kIdentity), .multiplier = multiplier};
  return preferences;
}

// ---- Cost preferences ----------------------------------------------------------------------------

TEST_F(ProfileDocumentsTest, CostsDefaultWithoutAFileAndReadBackAsStoredAndOnTheRecord) {
  const auto missing = load_openai_costs(f_.fs, f_.data_dir(), profile_);
  ASSERT_TRUE(missing.has_value()) << missing.error().text;
  // A missing file means default preferences and is not an error.
  EXPECT_EQ(*missing, CostPreferences{});

  const auto preferences = costs_with("香港 01", 1.5);
  ASSERT_TRUE(store_openai_costs(f_.store, f_.data_dir(), profile_, preferences).has_value());
  EXPECT_EQ(*load_openai_costs(f_.fs, f_.data_dir(), profile_), preferences);
  ASSERT_TRUE(store_openai_selection(f_.store, f_.data_dir(), profile_, "香港 01").has_value());

  // The record carries both documents; a listing leaves them out.
  const auto record = f_.store.load_profile_record(f_.data_dir(), profile_);
  ASSERT_TRUE(record.has_value()) << record.error().text;
  EXPECT_EQ(record->openai_policy.costs, preferences);
  EXPECT_EQ(record->openai_policy.manual_selection, "香港 01");
  const auto listed = f_.store.list_profile_records(f_.data_dir());
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->at(0).openai_policy.costs, CostPreferences{});
  EXPECT_FALSE(listed->at(0).openai_policy.manual_selection.has_value());
}

TEST_F(ProfileDocumentsTest, CostsFileLimitIsInclusive) {
  std::string text = to_pretty_json(to_json_value(costs_with("a", 1)));
  // JSON allows trailing spaces, so the padding brings the file to exactly kOpenaiCostsLimit bytes
  // without changing its content. The one extra space written next can then fail for its size
  // alone.
  text.append(kOpenaiCostsLimit - text.size(), ' ');
  write_bytes(file(kOpenaiCostsFile), text);
  ASSERT_TRUE(load_openai_costs(f_.fs, f_.data_dir(), profile_).has_value());
  write_bytes(file(kOpenaiCostsFile), text + " ");
  expect_failure(load_openai_costs(f_.fs, f_.data_dir(), profile_), AppError::Kind::Io,
                 costs_failure(kOpenaiCostsTooLargeText));
}

TEST_F(ProfileDocumentsTest, CostsOutsideTheLimitsAreRefusedOnBothSides) {
  // 0.009 lies below the accepted multipliers, while 1 and 1.5 pass in other tests.
  const auto out_of_range = costs_with("a", 0.009);
  expect_failure(store_openai_costs(f_.store, f_.data_dir(), profile_, out_of_range), AppError::Kind::InvalidInput,
                 kCostPreferencesLimitsText);
  EXPECT_FALSE(std::filesystem::exists(file(kOpenaiCostsFile)));
  // Written directly because the store has just refused the same value. The reader reports the
  // same kind and reason, but puts the path and profile name in front.
  write_bytes(file(kOpenaiCostsFile), to_pretty_json(to_json_value(out_of_range)));
  expect_failure(load_openai_costs(f_.fs, f_.data_dir(), profile_), AppError::Kind::InvalidInput,
                 costs_failure(kCostPreferencesLimitsText));
}

// A broken current file fails the store and is left as it is; the profile still loads, carrying
// the failure for whatever needs its costs.
TEST_F(ProfileDocumentsTest, ABrokenCurrentCostsFileFailsTheStoreAndRidesOnTheLoadedProfile) {
  // JSON cut off after the first key, as a half-written file would be.
  write_bytes(file(kOpenaiCostsFile), "{\"revision\":");
  const auto stored = store_openai_costs(f_.store, f_.data_dir(), profile_, costs_with("a", 1));
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error().kind, AppError::Kind::Io);
  // An empty reason leaves just the path and name prefix, so the parser's own wording after it is
  // not pinned.
  EXPECT_TRUE(stored.error().text.starts_with(costs_failure(""))) << stored.error().text;
  const auto record = f_.store.load_profile_record(f_.data_dir(), profile_);
  ASSERT_TRUE(record.has_value()) << record.error().text;
  // The whole error is carried, kind and text, so a later user of the costs can report exactly
  // what the store reported.
  EXPECT_EQ(record->openai_policy.costs_unreadable, stored.error());
  EXPECT_EQ(record->openai_policy.costs, CostPreferences{});
  EXPECT_EQ(read_bytes(file(kOpenaiCostsFile)), "{\"revision\":");
}

// Escaped names can make valid preferences longer than the reader takes; such a file would leave the
// profile unreadable, so it is never written.
TEST_F(ProfileDocumentsTest, CostsWhoseTextTheReaderWouldRefuseAreNotWritten) {
  const auto small = costs_with("a", 1);
  ASSERT_TRUE(store_openai_costs(f_.store, f_.data_dir(), profile_, small).has_value());
  CostPreferences big;
  for (std::size_t i = 0; i < kMaxCostNodes; ++i) {
    // Each name is three digits, which keep it unique, plus enough control characters to reach
    // exactly kMaxCostNodeNameBytes. JSON writes each of those one-byte characters as a six-byte
    // escape, so the text grows to nearly six times the length of the names.
    big.nodes[fmt::format("{:03}", i) + std::string(kMaxCostNodeNameBytes - 3, '\x01')] =
        NodeCost{.identity = std::string(kIdentity), .multiplier = 1};
  }
  // Shows that the preferences themselves are within the limits, which leaves the length of the
  // text as the reason for the refusal.
  ASSERT_TRUE(validate_cost_preferences(big).has_value());
  expect_failure(store_openai_costs(f_.store, f_.data_dir(), profile_, big), AppError::Kind::Io,
                 kOpenaiCostsTooLargeText);
  // The refusal comes before the current file is replaced, so the small preferences are still
  // readable.
  EXPECT_EQ(*load_openai_costs(f_.fs, f_.data_dir(), profile_), small);
}

// ---- Manual selection ----------------------------------------------------------------------------

TEST_F(ProfileDocumentsTest, ASelectionIsAJsonStringOrNull) {
  EXPECT_EQ(*load_openai_selection(f_.fs, f_.data_dir(), profile_), std::nullopt);
  ASSERT_TRUE(store_openai_selection(f_.store, f_.data_dir(), profile_, "节点 \"A\"").has_value());
  EXPECT_EQ(read_bytes(file(kOpenaiSelectionFile)), R"("节点 \"A\"")");
  EXPECT_EQ(*load_openai_selection(f_.fs, f_.data_dir(), profile_), "节点 \"A\"");
  // Clearing a selection writes the JSON value null and keeps the file; a missing file and null
  // both read as no selection.
  ASSERT_TRUE(store_openai_selection(f_.store, f_.data_dir(), profile_, std::nullopt).has_value());
  EXPECT_EQ(read_bytes(file(kOpenaiSelectionFile)), "null");
  EXPECT_EQ(*load_openai_selection(f_.fs, f_.data_dir(), profile_), std::nullopt);

  // 42 is well-formed JSON of the wrong type, which counts as a broken file and not as no
  // selection.
  write_bytes(file(kOpenaiSelectionFile), "42");
  const auto wrong = load_openai_selection(f_.fs, f_.data_dir(), profile_);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind, AppError::Kind::Io);
}

TEST_F(ProfileDocumentsTest, SelectionNamesAreCheckedBeforeAnythingIsWritten) {
  // 2048 bytes is the longest accepted name; 2049 opens the list of refused ones below.
  ASSERT_TRUE(store_openai_selection(f_.store, f_.data_dir(), profile_, std::string(2048, 'n')).has_value());
  // Besides the overlong name these are an empty one, one with a tab, and one ending in U+0085.
  // The last is a control character outside ASCII, so a check of single bytes below 0x20 would let
  // it through.
  for (const std::string& name : {std::string(2049, 'n'), std::string(), std::string("HK\t01"), std::string("HK\u0085")}) {
    SCOPED_TRACE(name.size());
    expect_failure(store_openai_selection(f_.store, f_.data_dir(), profile_, name), AppError::Kind::InvalidInput,
                   kInvalidNodeNameText);
  }
  // The 2048 letters plus two quotes: the accepted name is still stored after four refusals.
  EXPECT_EQ(read_bytes(file(kOpenaiSelectionFile)).size(), 2050u);

  const auto missing = Uuid::generate_v4();
  expect_failure(store_openai_selection(f_.store, f_.data_dir(), missing, "n"), AppError::Kind::NotFound,
                 "profile " + missing.to_string());
}

TEST_F(ProfileDocumentsTest, SelectionLimitIsInclusiveAndAnEscapedNameAboveItIsNotWritten) {
  // The limit counts the whole file, quotes included: 4094 + 2 = 4096 bytes are read, and 4095 + 2
  // = 4097 are refused.
  write_bytes(file(kOpenaiSelectionFile), "\"" + std::string(4094, 'n') + "\"");
  EXPECT_EQ(load_openai_selection(f_.fs, f_.data_dir(), profile_)->value().size(), 4094u);
  write_bytes(file(kOpenaiSelectionFile), "\"" + std::string(4095, 'n') + "\"");
  expect_failure(load_openai_selection(f_.fs, f_.data_dir(), profile_), AppError::Kind::Io,
                 kOpenaiSelectionTooLargeText);
  // Such a file leaves the whole profile unreadable, which is why a store never writes one.
  expect_failure(f_.store.load_profile_record(f_.data_dir(), profile_), AppError::Kind::Io,
                 kOpenaiSelectionTooLargeText);

  // Removes the oversized file so that the profile loads again before the stores that follow.
  std::filesystem::remove(file(kOpenaiSelectionFile));
  ASSERT_TRUE(store_openai_selection(f_.store, f_.data_dir(), profile_, "kept").has_value());
  // The name passes the 2048-byte check, but each quote is escaped to two bytes: 2 * 2048 + 2 =
  // 4098, above the 4096 the reader takes. That is why the error is Io and not InvalidInput.
  expect_failure(store_openai_selection(f_.store, f_.data_dir(), profile_, std::string(2048, '"')), AppError::Kind::Io,
                 kOpenaiSelectionTooLargeText);
  EXPECT_EQ(*load_openai_selection(f_.fs, f_.data_dir(), profile_), "kept");
}

// ---- Subscription status -------------------------------------------------------------------------

SubscriptionTask task(SubscriptionTaskPhase phase, std::optional<SubscriptionTaskPhase> failed_in = std::nullopt) {
  // The fixed path, attempt and elapsed time below come back in the stored observation, where
  // tests look for the same values.
  SubscriptionTask t;
  t.phase = phase;
  t.failure_phase = failed_in;
  t.path = "direct";
  t.attempt = 2;
  t.elapsed_ms = 1500;
  return t;
}

const SubscriptionUsage kUsage{.upload_bytes = 1, .download_bytes = 2, .total_bytes = 100, .expires_at = 1'900'000'000};
const AppError kTimeout = AppError::subscription("订阅请求超时");

TEST_F(ProfileDocumentsTest, StatusReadingNeverFails) {
  EXPECT_FALSE(status().has_value());
  const std::string small = R"({"lastError":"x","unknownKey":{"nested":[1]}})";
  // Pads the text to exactly the limit, which is still read. The unknown key is skipped, so a file
  // with extra fields does not lose its status.
  write_bytes(file(kSubscriptionStatusFile), small + std::string(kSubscriptionStatusLimit - small.size(), ' '));
  ASSERT_TRUE(status().has_value());
  EXPECT_EQ(status()->last_error, "x");

  // Three unreadable files: one byte over the limit, cut-off JSON, and a number where config
  // should be an object. The last one is still on disk when the update below runs.
  for (const std::string& text : {small + std::string(kSubscriptionStatusLimit - small.size() + 1, ' '),
                                 std::string("{"), std::string(R"({"config":7})")}) {
    write_bytes(file(kSubscriptionStatusFile), text);
    EXPECT_FALSE(status().has_value());
  }
  // The next update starts afresh.
  ASSERT_TRUE(update({.kind = SubscriptionObservationKind::Quota, .request_started_at = now()}).has_value());
  ASSERT_TRUE(status().has_value());
  EXPECT_FALSE(status()->config.has_value());
  EXPECT_TRUE(status()->quota.has_value());
}

TEST_F(ProfileDocumentsTest, ASuccessRecordsItsObservationTheSummaryAndTheUsage) {
  const auto started = at(-5s);
  ASSERT_TRUE(update({.kind = SubscriptionObservationKind::Config,
                      .request_started_at = started,
                      .usage = kUsage,
                      .task = task(SubscriptionTaskPhase::Completed)})
                  .has_value());
  const auto s = status();
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE(s->config.has_value());
  // request_started_at comes from the check, while checked_at and last_success_at are the clock's
  // time when the update is recorded. Path, attempts and elapsed time are taken from the task.
  EXPECT_EQ(*s->config, (SubscriptionObservation{.request_started_at = started,
                                                 .checked_at = now(),
                                                 .last_success_at = now(),
                                                 .last_error = std::nullopt,
                                                 .path = "direct",
                                                 .attempts = 2,
                                                 .elapsed_ms = 1500,
                                                 .failure_phase = std::nullopt}));
  EXPECT_FALSE(s->quota.has_value());
  // The fields at the top level summarize the latest check, whichever kind it was.
  EXPECT_EQ(s->request_started_at, started);
  EXPECT_EQ(s->checked_at, now());
  EXPECT_EQ(s->last_error, std::nullopt);
  EXPECT_EQ(s->usage, kUsage);
  EXPECT_EQ(s->usage_updated_at, now());
  // Rendering the loaded status gives the file's exact bytes again, so nothing is lost or
  // reordered between reading and writing.
  EXPECT_EQ(read_bytes(file(kSubscriptionStatusFile)), *render_document(*s));
}

TEST_F(ProfileDocumentsTest, AFailureKeepsUsageAndLastSuccessAndNamesItsPhase) {
  ASSERT_TRUE(update({.kind = SubscriptionObservationKind::Quota, .request_started_at = at(-10s), .usage = kUsage})
                  .has_value());
  // Saved before the clock moves, because now() gives a later time after the advance and could not
  // show that the old success time was kept.
  const auto succeeded_at = now();
  f_.clock.advance(60s);

  ASSERT_TRUE(update({.kind = SubscriptionObservationKind::Quota,
                      .request_started_at = at(-1s),
                      .failure = kTimeout,
                      .task = task(SubscriptionTaskPhase::Failed, SubscriptionTaskPhase::Connecting)})
                  .has_value());
  auto s = status();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->usage, kUsage);
  EXPECT_EQ(s->usage_updated_at, succeeded_at);
  EXPECT_EQ(s->quota->last_success_at, succeeded_at);
  EXPECT_EQ(s->quota->last_error, subscription_status_error_text(kTimeout));
  // The task's phase is Failed, which says nothing about where it failed, so the recorded
  // failure_phase takes precedence.
  EXPECT_EQ(s->quota->failure_phase, "Connecting");
  EXPECT_EQ(s->last_error, subscription_status_error_text(kTimeout));

  // Without a recorded failure phase the task's phase names it; without a task there is none.
  f_.clock.advance(1s);
  ASSERT_TRUE(update({.kind = SubscriptionObservationKind::Quota,
                      .request_started_at = now(),
                      .failure = kTimeout,
                      .task = task(SubscriptionTaskPhase::Downloading)})
                  .has_value());
  EXPECT_EQ(status()->quota->failure_phase, "Downloading");
  f_.clock.advance(1s);
  ASSERT_TRUE(
      update({.kind = SubscriptionObservationKind::Quota, .request_started_at = now(), .failure = kTimeout}).has_value());
  s = status();
  // Task details are replaced by each observation and not carried over: the path and attempts of
  // the previous failure are gone, although usage and the last success are kept.
  EXPECT_EQ(s->quota->failure_phase, std::nullopt);
  EXPECT_EQ(s->quota->path, std::nullopt);
  EXPECT_EQ(s->quota->attempts, 0);

  // A success without figures clears the error and keeps the figures.
  f_.clock.advance(1s);
  ASSERT_TRUE(update({.kind = SubscriptionObservationKind::Quota, .request_started_at = now()}).has_value());
  s = status();
  EXPECT_EQ(s->last_error, std::nullopt);
  EXPECT_EQ(s->usage, kUsage);
  EXPECT_EQ(s->usage_updated_at, succeeded_at);
}

TEST_F(ProfileDocumentsTest, OutdatedChecksWriteNothing) {
  ASSERT_TRUE(update({.kind = SubscriptionObservationKind::Config, .request_started_at = at(-5s)}).has_value());
  const std::string before = read_bytes(file(kSubscriptionStatusFile));
  f_.clock.advance(10s);
  // Counting renames detects a rewrite with identical bytes, which comparing the file's content
  // would miss.
  const auto writes = f_.fs.count(test::FsStep::Rename);

  // Older than the kept observation of its kind.
  ASSERT_TRUE(update({.kind = SubscriptionObservationKind::Config, .request_started_at = at(-20s), .failure = kTimeout})
                  .has_value());
  // Older than the profile's current source.
  auto record = *f_.store.load_profile_record(f_.data_dir(), profile_);
  // With T as the starting time, the clock now reads T+10. The kept config check began at T-5 and
  // the outdated one at T-10. The source changes at T+9, so the quota check begun at T+8 is
  // outdated too, although no quota observation exists yet.
  record.subscription_source_updated_at = at(-1s);
  ASSERT_TRUE(f_.store.store_profile_record(f_.data_dir(), record).has_value());
  const auto writes_after_record = f_.fs.count(test::FsStep::Rename);
  ASSERT_TRUE(update({.kind = SubscriptionObservationKind::Quota, .request_started_at = at(-2s)}).has_value());

  // The single extra rename is the record's own store, so the outdated config check wrote nothing
  // even though it returned success.
  EXPECT_EQ(writes_after_record, writes + 1);
  EXPECT_EQ(f_.fs.count(test::FsStep::Rename), writes_after_record);
  EXPECT_EQ(read_bytes(file(kSubscriptionStatusFile)), before);
}

TEST_F(ProfileDocumentsTest, ALaterStartedCheckKeepsTheSummaryWhateverArrivesAfterIt) {
  const auto later = at(-1s);
  const auto earlier = at(-9s);
  // The quota check began at T-1 and the config check at T-9, but they are reported in the
  // opposite order. The start of the request decides which one the summary shows, not the order of
  // arrival.
  ASSERT_TRUE(update({.kind = SubscriptionObservationKind::Quota, .request_started_at = later}).has_value());
  ASSERT_TRUE(update({.kind = SubscriptionObservationKind::Config, .request_started_at = earlier, .failure = kTimeout})
                  .has_value());
  const auto s = status();
  EXPECT_EQ(s->request_started_at, later);
  EXPECT_EQ(s->last_error, std::nullopt);
  // The configuration observation is recorded all the same.
  EXPECT_EQ(s->config->request_started_at, earlier);
  // The failure shows up only in the config observation; it must not replace the summary of the
  // newer successful check.
  EXPECT_EQ(s->config->last_error, subscription_status_error_text(kTimeout));
}

TEST_F(ProfileDocumentsTest, AnOlderLayoutsErrorIsCarriedUntilTheNextDownload) {
  // An error with no observation beside it. A quota check cannot tell whether that error still
  // applies to the configuration, so the text moves to legacy_last_error instead of being dropped.
  write_bytes(file(kSubscriptionStatusFile), R"({"lastError":"订阅请求超时"})");
  ASSERT_TRUE(update({.kind = SubscriptionObservationKind::Quota, .request_started_at = now()}).has_value());
  EXPECT_EQ(status()->legacy_last_error, "订阅请求超时");
  const auto config_before = status()->config;

  f_.clock.advance(1s);
  ASSERT_TRUE(update({.kind = SubscriptionObservationKind::Quota, .request_started_at = now()}).has_value());
  EXPECT_EQ(status()->legacy_last_error, "订阅请求超时");
  // Quota updates must leave the config observation as it was, however many follow.
  EXPECT_EQ(status()->config, config_before);

  f_.clock.advance(1s);
  // A config check settles the question the old error left open, so the carried text is dropped.
  ASSERT_TRUE(update({.kind = SubscriptionObservationKind::Config, .request_started_at = now()}).has_value());
  EXPECT_EQ(status()->legacy_last_error, std::nullopt);
}

TEST_F(ProfileDocumentsTest, StatusUpdatesFailOnADamagedLockAnUnknownProfileOrAnOversizedResult) {
  lock_.damage_for_test();
  // The caller sees the general text for an unsaved status and not a message about the lock.
  expect_failure(update({.request_started_at = now()}), AppError::Kind::Io, kSubscriptionStatusUnsavedText);
  EXPECT_FALSE(std::filesystem::exists(file(kSubscriptionStatusFile)));

  // lock_ stays damaged, so the remaining calls take a fresh lock and bypass the update() helper.
  ProfileRecordsLock fresh;
  const auto missing = Uuid::generate_v4();
  expect_failure(update_subscription_status(f_.store, f_.data_dir(), missing, {.request_started_at = now()}, fresh),
                 AppError::Kind::NotFound, "profile " + missing.to_string());

  // An older-layout error copied beside a summary that stays would double the text past the reader's
  // limit; the file is left as it was instead of becoming one that reads as no status.
  const std::string old = nlohmann::ordered_json{{"checkedAt", format_rfc3339(at(3600s))},
                                                 {"lastError", std::string(9000, 'e')}}
                              .dump();
  // checkedAt is an hour ahead of the clock, so the stored summary counts as newer than this check
  // and keeps its lastError. Carrying the same 9000 characters as the legacy error as well would
  // give about 18000, while a single copy still fits the limit.
  write_bytes(file(kSubscriptionStatusFile), old);
  expect_failure(update_subscription_status(f_.store, f_.data_dir(), profile_,
                                            {.kind = SubscriptionObservationKind::Quota, .request_started_at = now()},
                                            fresh),
                 AppError::Kind::Io, kSubscriptionStatusUnsavedText);
  EXPECT_EQ(read_bytes(file(kSubscriptionStatusFile)), old);
}

}  // namespace
}  // namespace brimvale::storage
