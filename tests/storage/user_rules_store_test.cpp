/*
 * Checks how the user-rules document is read, validated and written, using a real folder on disk.
 * Small builders make documents that pass the checks by default, and a test then spoils what it
 * wants refused. GoogleTest gives each test its own fixture object, so no file carries over. The
 * expected bytes come from text_of, which also lets a test put a document on disk that the store
 * would refuse.
 */
#include "storage/user_rules_store.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "failure.h"
#include "platform/linux_file_system.h"
#include "rule_normalizer.h"
#include "support/manual_clock.h"
#include "support/scratch_folder.h"
#include "util/json_write.h"

namespace brimvale::storage {
namespace {

using test::expect_failure;
using test::kTestRuleNormalizer;
using test::read_bytes;
using test::write_bytes;

UserRule rule(std::string id, std::string text, std::string note = {}) {
  return UserRule{.id = std::move(id), .enabled = true, .rule = std::move(text), .note = std::move(note)};
}

UserRulesRevision history_entry(std::string id, std::vector<UserRule> rules = {}) {
  return UserRulesRevision{.id = std::move(id), .created_at = Timestamp{1'700'000'000, 0}, .rules = std::move(rules)};
}

// The default revision of 3 matters to history ids, which must be numbers below it: "0" and "2"
// pass, while "3" is a conflict.
UserRulesDocument document(std::vector<UserRule> rules = {}, std::vector<UserRulesRevision> history = {},
                           std::uint64_t revision = 3) {
  return UserRulesDocument{.schema_version = 1,
                           .revision = revision,
                           .updated_at = Timestamp{1'700'000'100, 0},
                           .rules = std::move(rules),
                           .history = std::move(history)};
}

std::string text_of(const UserRulesDocument& d) { return to_pretty_json(to_json_value(d)); }

class UserRulesStoreTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return folder_ / "user-rules.json"; }

  test::ScratchFolder folder_;
  platform::LinuxFileSystem fs_;
  test_support::ManualClock clock_;
};

TEST_F(UserRulesStoreTest, WithoutAFileANewDocumentIsReadAndNothingIsWritten) {
  const auto loaded = load_user_rules_document(fs_, folder_.path(), kTestRuleNormalizer, clock_);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text;
  EXPECT_EQ(loaded->schema_version, 1u);
  EXPECT_EQ(loaded->revision, 0u);
  // The new document is stamped from the passed clock, so this equality needs clock_ to stand
  // still between the load and this call.
  EXPECT_EQ(loaded->updated_at, Timestamp::from_sys_time(clock_.now()));
  EXPECT_TRUE(loaded->rules.empty());
  EXPECT_TRUE(loaded->history.empty());
  EXPECT_TRUE(test::entry_names(folder_.path()).empty());
}

TEST_F(UserRulesStoreTest, AStoredDocumentReadsBackWhole) {
  const auto stored = document({rule("r1", "DOMAIN,example.com", "备注"), rule("r2", "MATCH,DIRECT")},
                               {history_entry("2", {rule("r1", "DOMAIN,example.com")}), history_entry("0")});
  ASSERT_TRUE(store_user_rules_document(fs_, folder_.path(), stored, kTestRuleNormalizer).has_value());
  // Comparing bytes pins the exact layout on disk; the reload below would also accept other
  // spacing.
  EXPECT_EQ(read_bytes(file()), text_of(stored));
  const auto loaded = load_user_rules_document(fs_, folder_.path(), kTestRuleNormalizer, clock_);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text;
  EXPECT_EQ(*loaded, stored);
}

TEST_F(UserRulesStoreTest, TheFileLimitIsInclusive) {
  std::string text = text_of(document({rule("r1", "DOMAIN,example.com")}));
  // Spaces after the closing brace leave the JSON valid, so only the size changes: a text of 400
  // bytes gets the limit minus 400 spaces.
  text.append(kUserRulesFileLimit - text.size(), ' ');
  write_bytes(file(), text);
  const auto at_limit = load_user_rules_document(fs_, folder_.path(), kTestRuleNormalizer, clock_);
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error().text;
  EXPECT_EQ(at_limit->rules.size(), 1u);

  write_bytes(file(), text + " ");
  expect_failure(load_user_rules_document(fs_, folder_.path(), kTestRuleNormalizer, clock_), AppError::Kind::Io,
                 "user-rules.json: " + std::string(kUserRulesFileTooLargeText));
}

TEST_F(UserRulesStoreTest, ATextAboveTheLimitIsNotWrittenAndTheOldFileStays) {
  const auto old = document();
  ASSERT_TRUE(store_user_rules_document(fs_, folder_.path(), old, kTestRuleNormalizer).has_value());

  auto big = document({rule("r1", "DOMAIN,example.com")});
  // The size is taken while the note is still empty, and each 'n' then adds one byte to the JSON.
  // The assertion below fails if that sum ever stops holding.
  big.rules[0].note = std::string(kUserRulesFileLimit - text_of(big).size(), 'n');
  ASSERT_EQ(text_of(big).size(), kUserRulesFileLimit);
  ASSERT_TRUE(store_user_rules_document(fs_, folder_.path(), big, kTestRuleNormalizer).has_value());
  EXPECT_EQ(read_bytes(file()).size(), kUserRulesFileLimit);

  // One byte over the limit. The size read afterwards is still that of the previous store, so the
  // refused text did not replace the file.
  big.rules[0].note += 'n';
  expect_failure(store_user_rules_document(fs_, folder_.path(), big, kTestRuleNormalizer), AppError::Kind::Io,
                 kUserRulesTooLargeText);
  EXPECT_EQ(read_bytes(file()).size(), kUserRulesFileLimit);
}

TEST_F(UserRulesStoreTest, TheChecksRunInOrderAndTheFirstFailureIsReported) {
  std::vector<UserRulesRevision> twenty_one;
  // Ids 0 to 20 are distinct and lie below the revision of 30 used in the case, so only the number
  // of entries can be refused.
  for (int i = 0; i < 21; ++i) twenty_one.push_back(history_entry(std::to_string(i)));
  auto wrong_schema = document();
  wrong_schema.schema_version = 2;

  // The grammar case holds two faults, a rule without a comma and the history id "x", to show
  // which is reported. 18446744073709551616 is 2^64, one more than an unsigned 64-bit number can
  // hold. "1" and "01" differ as text but are the same number, so they count as repeated.
  const struct {
    const char* name;
    UserRulesDocument document;
    AppError::Kind kind;
    std::string text;
  } cases[] = {
      {"schema", wrong_schema, AppError::Kind::Io, std::string(kUserRulesVersionText)},
      {"history length", document({}, twenty_one, 30), AppError::Kind::Io, std::string(kUserRulesVersionText)},
      // The grammar's own error comes first, ahead of any history problem.
      {"grammar", document({rule("r1", "nonsense")}, {history_entry("x")}), AppError::Kind::InvalidInput,
       "第 1 条：规则缺少逗号"},
      {"not normal", document({rule("r1", "domain,example.com")}), AppError::Kind::Io, std::string(kUserRulesFormatText)},
      {"untrimmed", document({rule("r1", " DOMAIN,example.com")}), AppError::Kind::Io, std::string(kUserRulesFormatText)},
      {"empty id", document({}, {history_entry("")}), AppError::Kind::Io, std::string(kUserRulesHistoryIdText)},
      {"sign alone", document({}, {history_entry("+")}), AppError::Kind::Io, std::string(kUserRulesHistoryIdText)},
      {"minus", document({}, {history_entry("-1")}), AppError::Kind::Io, std::string(kUserRulesHistoryIdText)},
      {"letter", document({}, {history_entry("1a")}), AppError::Kind::Io, std::string(kUserRulesHistoryIdText)},
      {"overflow", document({}, {history_entry("18446744073709551616")}), AppError::Kind::Io,
       std::string(kUserRulesHistoryIdText)},
      {"not below revision", document({}, {history_entry("3")}), AppError::Kind::Io,
       std::string(kUserRulesHistoryConflictText)},
      {"repeated number", document({}, {history_entry("1"), history_entry("01")}), AppError::Kind::Io,
       std::string(kUserRulesHistoryConflictText)},
      {"history not normal", document({}, {history_entry("1", {rule("r", "match,DIRECT")})}), AppError::Kind::Io,
       std::string(kUserRulesHistoryFormatText)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_failure(check_user_rules_document(c.document, kTestRuleNormalizer), c.kind, c.text);
    // The same check guards the writer, and the reader refuses the same document on disk untouched.
    expect_failure(store_user_rules_document(fs_, folder_.path(), c.document, kTestRuleNormalizer), c.kind, c.text);
    // Written directly, since the store has just refused this document. The load reports the same
    // text as the check, without the file name that size and parse errors carry in front.
    write_bytes(file(), text_of(c.document));
    expect_failure(load_user_rules_document(fs_, folder_.path(), kTestRuleNormalizer, clock_), c.kind, c.text);
    EXPECT_EQ(read_bytes(file()), text_of(c.document));
  }
}

// Ids are judged by value: "+2" is 2 and "007" is 7, both below the revision of 8 given here. With
// the default of 3 the second would be a conflict.
TEST_F(UserRulesStoreTest, HistoryIdsMayCarryAPlusOrLeadingZeros) {
  EXPECT_TRUE(check_user_rules_document(document({}, {history_entry("+2"), history_entry("007")}, 8),
                                        kTestRuleNormalizer)
                  .has_value());
}

// The reader's text names the file, since a command shows the text alone.
TEST_F(UserRulesStoreTest, AnUnreadableFileIsAnIoErrorWithTheReadersTextAfterTheFilesName) {
  // The text is valid JSON of 78 characters without `history`, so the gap is reported at the
  // closing brace, column 78.
  write_bytes(file(), R"({"schemaVersion":1,"revision":0,"updatedAt":"2026-01-01T00:00:00Z","rules":[]})");
  expect_failure(load_user_rules_document(fs_, folder_.path(), kTestRuleNormalizer, clock_), AppError::Kind::Io,
                 "user-rules.json: missing field `history` at line 1 column 78");
}

}  // namespace
}  // namespace brimvale::storage
