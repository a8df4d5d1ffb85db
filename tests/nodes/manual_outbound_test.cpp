// The outbound mode: the guards every mode-dependent operation passes first, and the status read from
// the stored settings and state.

#include "nodes/manual_outbound.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "config/user_rule_grammar.h"
#include "platform/linux_file_system.h"
#include "storage/settings_store.h"
#include "support/scratch_folder.h"
#include "util/json_write.h"

namespace brimvale::nodes {
namespace {

// Checks the outbound mode at two levels. The guards are pure functions of an AppSettings value,
// so settings_with builds those in memory and one table runs each guard against each shape. The
// status is read from settings.json and state.json, so its fixture works in a scratch folder and
// writes, edits or damages the files between calls. The same revision token runs through both
// halves, which lets the expected values be fixed.
const Uuid kRevision = *Uuid::parse("0e9f8a7b-6c5d-4e3f-a2b1-c0d9e8f7a6b5");

// The three shapes of settings that the guards tell apart.
enum class Stored { Legacy, Ai, Manual };

AppSettings settings_with(Stored stored) {
  AppSettings settings = storage::default_app_settings();
  settings.proxy_mode_revision = kRevision;
  settings.proxy_mode = stored == Stored::Manual ? ProxyMode::Manual : ProxyMode::Ai;
  // A legacy shape is the AI one plus this record: proxy_mode is Ai in both, so a guard can only
  // tell them apart by manual_outbound.
  if (stored == Stored::Legacy) settings.manual_outbound = ManualOutbound{Uuid::generate_v4(), "香港 01", "hk-01|ss"};
  return settings;
}

// Takes the place of a refusal text, so a table cell can hold either outcome.
constexpr std::string_view kLetThrough = "ok";

// The guard's refusal text, or kLetThrough.
std::string switch_outcome(const Result<void>& result) {
  // Each refusal must also be a Conflict, which is checked here once for all callers.
  if (result) return std::string(kLetThrough);
  EXPECT_EQ(result.error().kind, AppError::Kind::Conflict) << result.error().text;
  return result.error().text;
}

// Four guards against three shapes make twelve outcomes. The legacy record comes before the mode:
// both mode guards refuse it with the legacy text, although proxy_mode is Ai.
TEST(OutboundModeGuards, RefuseWithTheTextOfWhatIsInForce) {
  using Guard = Result<void> (*)(const AppSettings&);
  struct Row {
    std::string_view guard;
    Guard check;
    std::string_view legacy, ai, manual;
  };
  // Adapts the two-argument guard to the table's signature. It captures nothing, so the unary plus
  // in its row can turn it into a plain function pointer.
  const auto same_revision = [](const AppSettings& s) { return ensure_proxy_mode_revision(s, kRevision); };
  const Row rows[] = {
      {"legacy_fixed_outbound_notice", &legacy_fixed_outbound_notice, kLegacyFixedOutboundText, kLetThrough, kLetThrough},
      {"ensure_ai_proxy_mode", &ensure_ai_proxy_mode, kLegacyFixedOutboundText, kLetThrough, kManualModeInForceText},
      {"ensure_manual_proxy_mode", &ensure_manual_proxy_mode, kLegacyFixedOutboundText, kAiModeInForceText, kLetThrough},
      // The revision guard looks at the token only, never at the legacy record.
      {"ensure_proxy_mode_revision", +same_revision, kLetThrough, kLetThrough, kLetThrough},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(switch_outcome(row.check(settings_with(Stored::Legacy))), row.legacy) << row.guard;
    EXPECT_EQ(switch_outcome(row.check(settings_with(Stored::Ai))), row.ai) << row.guard;
    EXPECT_EQ(switch_outcome(row.check(settings_with(Stored::Manual))), row.manual) << row.guard;
  }
  // The table compares with the constants only, so the wording itself is pinned here.
  EXPECT_EQ(kLegacyFixedOutboundText,
            "检测到旧版固定出口设置，请在自选节点页确认迁移为订阅策略组选点；当前没有自动更换出口。");
  EXPECT_EQ(kManualModeInForceText, "自选节点正在生效；请先在 AI 代理页确认切换，再生成或调整 AI 策略。");
  EXPECT_EQ(kAiModeInForceText, "AI 代理正在生效；请先在自选节点页确认切换。");
}

// Tried both ways round: a real token against a stored nil and a nil against a stored token. Nil
// is an ordinary value that must match, not a wildcard.
TEST(OutboundModeGuards, RevisionMatchesOnlyTheStoredToken) {
  AppSettings fresh = storage::default_app_settings();
  EXPECT_TRUE(ensure_proxy_mode_revision(fresh, Uuid{})) << "a fresh installation's token is the nil UUID";
  EXPECT_EQ(switch_outcome(ensure_proxy_mode_revision(fresh, kRevision)), kModeRevisionChangedText);
  fresh.proxy_mode_revision = kRevision;
  EXPECT_TRUE(ensure_proxy_mode_revision(fresh, kRevision));
  EXPECT_EQ(switch_outcome(ensure_proxy_mode_revision(fresh, Uuid{})), "选点方式已变化，请刷新后重试。");
}

class OutboundStatus : public ::testing::Test {
 protected:
  platform::LinuxFileSystem fs_;
  test::ScratchFolder data_;

  [[nodiscard]] Result<ManualOutboundStatus> status() { return manual_outbound_status(fs_, data_.path()); }
  // Edits the first occurrence only. The assertion keeps a changed file layout from turning the
  // edit into a silent no-op; it ends this helper, not the calling test.
  void replace_in_settings(std::string_view from, std::string_view to) {
    std::string text = test::read_bytes(data_ / "settings.json");
    const auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, from.size(), to);
    test::write_bytes(data_ / "settings.json", text);
  }
};

TEST_F(OutboundStatus, OfAFreshFolderIsManualWithTheNilRevision) {
  const auto read = status();
  ASSERT_TRUE(read) << read.error().text;
  // Compared as one string, so the key order and the explicit null are part of what is checked.
  EXPECT_EQ(to_compact_json(to_json_value(*read)),
            R"({"mode":"manual","revision":"00000000-0000-0000-0000-000000000000","activeProfileId":null,"legacySelection":false})");
}

TEST_F(OutboundStatus, ReportsTheStoredModeRevisionProfileAndLegacyRecord) {
  // The first read leaves a complete folder behind, which the later steps overwrite; the tests
  // below edit its settings.json in the same way.
  ASSERT_TRUE(status());
  AppSettings settings = settings_with(Stored::Legacy);
  ASSERT_TRUE(storage::store_app_settings(fs_, data_.path(), settings));
  const Uuid profile = Uuid::generate_v4();
  PersistentAppState state;
  state.schema_version = 1;
  state.active_profile_id = profile;
  ASSERT_TRUE(storage::store_persistent_state(fs_, data_.path(), state));

  const auto read = status();
  ASSERT_TRUE(read) << read.error().text;
  // The legacy shape is stored with mode Ai, so the status gives Ai together with the legacy flag;
  // the flag does not replace the mode.
  EXPECT_EQ(*read, (ManualOutboundStatus{ProxyMode::Ai, kRevision, profile, true}));
  EXPECT_EQ(to_json_value(*read)["activeProfileId"], profile.to_string());
}

TEST_F(OutboundStatus, ANullRecordWithWhiteSpaceBeforeItIsNoLegacySelection) {
  ASSERT_TRUE(status());
  // The stored record is still null, only spaced differently. A reader that looked for the exact
  // bytes after the colon would take it for a selection.
  replace_in_settings("\"manualOutbound\": null", "\"manualOutbound\": \n\t  null");
  const auto read = status();
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_FALSE(read->legacy_selection);
}

// The state is damaged first, while the settings are still good, so the state's error comes out.
// Then both files are damaged and the settings' error comes out, which shows that the settings are
// loaded first.
TEST_F(OutboundStatus, PassesTheFirstFailingLoadOnUnchanged) {
  ASSERT_TRUE(status());
  test::write_bytes(data_ / "state.json", "{\"schemaVersion\": 1,");
  const auto damaged_state = status();
  ASSERT_FALSE(damaged_state);
  EXPECT_EQ(damaged_state.error().kind, AppError::Kind::Io);
  EXPECT_EQ(damaged_state.error(), storage::load_persistent_state(fs_, data_.path()).error());

  test::write_bytes(data_ / "settings.json", "[");
  const auto damaged_settings = status();
  ASSERT_FALSE(damaged_settings);
  EXPECT_EQ(damaged_settings.error().kind, AppError::Kind::Io);
  EXPECT_EQ(damaged_settings.error(),
            storage::load_app_settings(fs_, data_.path(), &routing::normalize_user_rules).error());
}

}  // namespace
}  // namespace brimvale::nodes
