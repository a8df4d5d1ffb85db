// The judgements over the core's group entries, the failover group's candidate, the active-context check and
// the result record of a node pick or clear. Entries are the core's answers, so odd shapes are part of every table.

#include "nodes/node_selection.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "nodes/openai_failover.h"
#include "platform/linux_file_system.h"
#include "storage/settings_store.h"
#include "support/scratch_folder.h"

namespace brimvale::nodes {
namespace {

// Lets the tables hold entries as JSON text, so that a row can be a shape no typed builder would
// make, such as null or an array.
CoreJson entry(std::string_view text) { return CoreJson::parse(text); }

constexpr std::string_view kOk = "ok";

// Folds success and failure into one string, so a table row needs a single outcome column: kOk for
// success, otherwise the error's text.
std::string selection_outcome(const Result<void>& result) {
  if (result) return std::string(kOk);
  return result.error().text;
}

TEST(GroupMembership, OnlyChoosableKindsListingTheExactName) {
  struct Row {
    std::string_view entry;
    std::string_view node;
    std::string_view outcome;
  };
  // The kind is judged before the members, so null, an array or an entry without a type gives
  // kNoManualChoiceText, never the text about a missing node. Kinds are case-sensitive. Names must
  // be equal byte for byte: other case or an outer space is another name, the number 1 is not the
  // node "1", and an `all` that is no array has no members.
  const Row rows[] = {
      {R"({"type":"Selector","all":["HK 01","US 01"]})", "US 01", kOk},
      {R"({"type":"URLTest","all":["HK 01"],"now":"HK 01","fixed":""})", "HK 01", kOk},
      {R"({"type":"Fallback","all":["HK 01"]})", "HK 01", kOk},
      {R"({"type":"LoadBalance","all":["HK 01"]})", "HK 01", kNoManualChoiceText},
      {R"({"type":"Relay","all":["HK 01"]})", "HK 01", kNoManualChoiceText},
      {R"({"type":"Shadowsocks","name":"HK 01"})", "HK 01", kNoManualChoiceText},
      {R"({"type":"selector","all":["HK 01"]})", "HK 01", kNoManualChoiceText},
      {R"({"type":7,"all":["HK 01"]})", "HK 01", kNoManualChoiceText},
      {R"({"all":["HK 01"]})", "HK 01", kNoManualChoiceText},
      {R"(["Selector"])", "HK 01", kNoManualChoiceText},
      {R"(null)", "HK 01", kNoManualChoiceText},
      {R"({"type":"Selector"})", "HK 01", kNodeLeftGroupText},
      {R"({"type":"Selector","all":"HK 01"})", "HK 01", kNodeLeftGroupText},
      {R"({"type":"Selector","all":{"HK 01":true}})", "HK 01", kNodeLeftGroupText},
      {R"({"type":"Selector","all":["hk 01"," HK 01","HK 01 "]})", "HK 01", kNodeLeftGroupText},
      {R"({"type":"Selector","all":[1,null,["HK 01"]]})", "1", kNodeLeftGroupText},
      {R"({"type":"Selector","all":[]})", "", kNodeLeftGroupText},
  };
  for (const Row& row : rows) {
    const auto checked = ensure_group_member(entry(row.entry), row.node);
    EXPECT_EQ(selection_outcome(checked), row.outcome) << row.entry;
    // The error is read only on failure. A group that cannot take a choice is InvalidInput, since
    // the request itself is wrong; a node that is no longer listed is a Conflict, since the group
    // may have changed since it was read.
    if (!checked) {
      const auto kind = row.outcome == kNoManualChoiceText ? AppError::Kind::InvalidInput : AppError::Kind::Conflict;
      EXPECT_EQ(checked.error().kind, kind) << row.entry;
    }
  }
}

// Builds a policy that passes as current, enabled and with benchmark version 2, and selects the
// names in the given order. All other score fields keep their defaults.
OpenAiPolicy policy_selecting(std::initializer_list<std::string_view> names) {
  OpenAiPolicy policy;
  policy.enabled = true;
  policy.benchmark_version = 2;
  for (auto name : names) {
    OpenAiNodeScore score;
    score.name = std::string(name);
    policy.selected_nodes.push_back(std::move(score));
  }
  return policy;
}

TEST(FailoverGroupMembers, AreSelectorMembersInOneSupportedRegionThatThePolicySelected) {
  // The two Hong Kong names are selected on purpose: their rows can then fail only because of the
  // region, not because the policy lacks them.
  const OpenAiPolicy policy = policy_selecting({"🇺🇸 US 01", "HK 02", "中国香港 03", "🇯🇵 JP 04"});
  struct Row {
    std::string_view entry;
    std::string_view node;
    bool eligible;
  };
  // Each refused row breaks one condition and meets the others. The URLTest row, for example, has
  // a selected, supported member and fails on its kind alone. In the last two rows the name is
  // trimmed for the policy lookup but not for the membership check.
  const Row rows[] = {
      {R"({"type":"Selector","all":["🇺🇸 US 01","REJECT"]})", "🇺🇸 US 01", true},
      {R"({"type":"URLTest","all":["🇺🇸 US 01"]})", "🇺🇸 US 01", false},
      {R"({"type":"Selector","all":["HK 02"]})", "HK 02", false},          // an unsupported region
      {R"({"type":"Selector","all":["中国香港 03"]})", "中国香港 03", false},  // two regions
      {R"({"type":"Selector","all":["🇸🇬 SG 05"]})", "🇸🇬 SG 05", false},    // not selected by the policy
      {R"({"type":"Selector","all":["🇺🇸 US 01"]})", "🇯🇵 JP 04", false},    // not a member
      {R"({"type":"Selector"})", "🇺🇸 US 01", false},
      // The policy keeps a node written with spaces around its name by the trimmed name; the core
      // and the page name it as written.
      {R"({"type":"Selector","all":[" 🇯🇵 JP 04 "]})", " 🇯🇵 JP 04 ", true},
      {R"({"type":"Selector","all":[" 🇯🇵 JP 04 "]})", "🇯🇵 JP 04", false},  // not a member as written
  };
  for (const Row& row : rows) EXPECT_EQ(is_eligible_selector_member(entry(row.entry), policy, row.node), row.eligible) << row.entry << " " << row.node;
}

TEST(FailoverGroupMembers, TheFirstEligibleCandidateIsWrittenByTheNameTheGroupListsItUnder) {
  // REJECT is put first in the policy so that its being passed over cannot be explained by the
  // policy not selecting it; it names no supported region.
  const OpenAiPolicy policy = policy_selecting({"REJECT", "🇺🇸 US 01", "🇯🇵 JP 04", "🇺🇸 US 02"});
  const ResolvedNodeCosts quality;
  struct Row {
    std::string_view what;
    std::string_view entry;
    std::optional<std::string> chosen;
  };
  // The answer is the group's own spelling, outer spaces and tab included, because the core knows
  // the member by that name only. In the padded row the policy holds "🇯🇵 JP 04" but the result
  // keeps the padding. With two spellings of one node, the one listed first wins. A longer name
  // that merely starts with a selected one is no match.
  const Row rows[] = {
      {"as written", R"({"type":"Selector","all":["REJECT","🇺🇸 US 01","🇯🇵 JP 04"]})", "🇺🇸 US 01"},
      {"padded", R"({"type":"Selector","all":["REJECT","  🇯🇵 JP 04\t","🇺🇸 US 02"]})", "  🇯🇵 JP 04\t"},
      {"the first of two spellings", R"({"type":"Selector","all":["🇯🇵 JP 04 "," 🇯🇵 JP 04"]})", "🇯🇵 JP 04 "},
      {"another name", R"({"type":"Selector","all":["🇯🇵 JP 04 x","REJECT"]})", std::nullopt},
      {"no member list", R"({"type":"Selector","all":"🇯🇵 JP 04"})", std::nullopt},
  };
  for (const Row& row : rows) {
    // The ids are random because no expected value depends on them, and no earlier state is passed
    // in: quality is empty and the pointer is null.
    EXPECT_EQ(first_eligible_failover_candidate(policy, quality, nullptr, Uuid::generate_v4(), Uuid::generate_v4(),
                                                entry(row.entry)),
              row.chosen)
        << row.what;
  }
}

TEST(FailoverGroupMembers, AStoredPickIsPausedOnlyWhenAnEnabledCurrentPolicyStandsOnReject) {
  const OpenAiPolicy policy = policy_selecting({"🇺🇸 US 01"});
  // Each copy differs from the good policy in one field, so its row below can fail for that reason
  // only.
  OpenAiPolicy disabled = policy;
  disabled.enabled = false;
  OpenAiPolicy first_version = policy;
  first_version.benchmark_version = 1;
  const std::string rejecting = R"({"type":"Selector","now":"REJECT","all":["🇺🇸 US 01","REJECT"]})";
  struct Row {
    std::string_view what;
    std::string entry;
    // A reference, so rows share the three policies above, which live until the end of the test.
    const OpenAiPolicy& policy;
    std::optional<std::string> manual;
    std::optional<std::string> paused;
  };
  // The paused node is the stored pick itself, handed back when it can no longer be used while the
  // group stands on REJECT. "HK 09" is in neither the policy nor the group. In the second row the
  // pick is still selected by the policy but gone from the group, which is enough. A missing or
  // malformed member list gives nothing, so a broken answer is not taken for a pick that left.
  const Row rows[] = {
      {"pick left the policy", rejecting, policy, "HK 09", "HK 09"},
      {"pick left the group", R"({"type":"Selector","now":"REJECT","all":["REJECT"]})", policy, "🇺🇸 US 01", "🇺🇸 US 01"},
      {"pick still eligible", rejecting, policy, "🇺🇸 US 01", std::nullopt},
      {"no pick", rejecting, policy, std::nullopt, std::nullopt},
      {"policy disabled", rejecting, disabled, "HK 09", std::nullopt},
      {"benchmark version 1", rejecting, first_version, "HK 09", std::nullopt},
      {"not rejecting", R"({"type":"Selector","now":"🇺🇸 US 01","all":["🇺🇸 US 01"]})", policy, "HK 09", std::nullopt},
      {"not a selector", R"({"type":"Fallback","now":"REJECT","all":["REJECT"]})", policy, "HK 09", std::nullopt},
      {"no member list", R"({"type":"Selector","now":"REJECT"})", policy, "HK 09", std::nullopt},
      {"members not a list", R"({"type":"Selector","now":"REJECT","all":"REJECT"})", policy, "HK 09", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(paused_manual_node(entry(row.entry), row.policy, row.manual), row.paused) << row.what;
}

// The entry read after a write is compared with the one read before it, to tell a usable answer
// from a broken one. It does not say whether the write took effect; group_selection_matches judges
// that.
TEST(GroupReadBack, IsPlausibleWithTheSameKindANowAndForPinnableKindsAFixedString) {
  struct Row {
    std::string_view after;
    std::string_view before;
    bool plausible;
  };
  // An empty `fixed` is fine, as it means that nothing is pinned, but a missing or null one is not
  // for URLTest and Fallback. LoadBalance and Selector need only `now`. Equal types are not enough
  // when both are empty.
  const Row rows[] = {
      {R"({"type":"Selector","now":"A"})", R"({"type":"Selector","now":"B"})", true},
      {R"({"type":"URLTest","now":"A","fixed":""})", R"({"type":"URLTest"})", true},
      {R"({"type":"Fallback","now":"A","fixed":"A"})", R"({"type":"Fallback"})", true},
      {R"({"type":"LoadBalance","now":"A"})", R"({"type":"LoadBalance"})", true},
      {R"({"type":"URLTest","now":"A"})", R"({"type":"URLTest"})", false},  // no `fixed`
      {R"({"type":"URLTest","now":"A","fixed":null})", R"({"type":"URLTest"})", false},
      {R"({"type":"Selector","now":"A"})", R"({"type":"URLTest"})", false},
      {R"({"type":"Selector","now":""})", R"({"type":"Selector"})", false},
      {R"({"type":"Selector","now":1})", R"({"type":"Selector"})", false},
      {R"({"type":"","now":"A"})", R"({"type":""})", false},
      {R"({"type":"Selector","now":"A"})", R"(["Selector"])", false},
      {R"("Selector")", R"({"type":"Selector"})", false},
  };
  for (const Row& row : rows) EXPECT_EQ(is_plausible_group_readback(entry(row.after), entry(row.before)), row.plausible) << row.after << " after " << row.before;
}

TEST(GroupReadBack, MatchesTheChoiceWhereEachKindShowsIt) {
  struct Row {
    std::string_view entry;
    // A name asks whether that node is chosen; nullopt asks whether the group is back on automatic
    // choice.
    std::optional<std::string> node;
    bool matches;
  };
  // A Selector shows its choice in `now`, URLTest and Fallback in `fixed`, and the other field is
  // ignored: a URLTest with now "B" and fixed "A" matches "A". Automatic means that `fixed` is
  // present and empty. An empty node name is no way to ask for that, so "" does not match an empty
  // `fixed`.
  const Row rows[] = {
      {R"({"type":"Selector","now":"A","fixed":"B"})", "A", true},
      {R"({"type":"Selector","now":"B","fixed":"A"})", "A", false},
      {R"({"type":"URLTest","now":"B","fixed":"A"})", "A", true},
      {R"({"type":"Fallback","now":"A","fixed":"B"})", "A", false},
      {R"({"type":"URLTest","now":"A","fixed":""})", "", false},
      {R"({"type":"LoadBalance","now":"A"})", "A", false},
      {R"({"now":"A"})", "A", false},
      {R"({"type":"URLTest","now":"A","fixed":""})", std::nullopt, true},
      {R"({"type":"Fallback","now":"A","fixed":""})", std::nullopt, true},
      {R"({"type":"URLTest","now":"A"})", std::nullopt, false},  // without `fixed` nothing is shown
      {R"({"type":"URLTest","now":"A","fixed":"A"})", std::nullopt, false},
      {R"({"type":"Selector","now":"A","fixed":""})", std::nullopt, false},  // a Selector never is automatic
  };
  for (const Row& row : rows) EXPECT_EQ(group_selection_matches(entry(row.entry), row.node), row.matches) << row.entry;
}

TEST(GroupFields, AreNonEmptyStringsOnly) {
  // One entry with a good string, an empty string, a null and an array; only the first may come
  // back as a value.
  const CoreJson group = entry(R"({"type":"URLTest","now":"","fixed":null,"all":["A"],"udp":true})");
  EXPECT_EQ(group_string_field(group, "type"), "URLTest");
  EXPECT_EQ(group_string_field(group, "now"), std::nullopt);
  EXPECT_EQ(group_string_field(group, "fixed"), std::nullopt);
  EXPECT_EQ(group_string_field(group, "all"), std::nullopt);
  EXPECT_EQ(group_string_field(group, "missing"), std::nullopt);
  EXPECT_EQ(group_string_field(entry("42"), "type"), std::nullopt);
}

TEST(NodeSelectionRecord, CarriesTheReadBackByTheNonEmptyStringRule) {
  const CoreJson automatic = entry(R"({"type":"URLTest","now":"HK 01","fixed":"","all":["HK 01"]})");
  // The empty `fixed` of an automatic group is written as null, so a reader of the record has one
  // form for "nothing pinned".
  EXPECT_EQ(serialize_node_selection_result(build_node_selection_result(WriteState::Accepted, "自动选择", &automatic, std::nullopt)),
            R"({"writeState":"accepted","group":"自动选择","groupType":"URLTest","now":"HK 01","fixed":null,"manualNode":null})");
  // With no entry read back, the kind, `now` and `fixed` are null, but the group name and the
  // manual node are still there because they come from the caller.
  EXPECT_EQ(serialize_node_selection_result(build_node_selection_result(WriteState::Unknown, std::string(kOpenAiGroupName), nullptr, "🇺🇸 US 01")),
            R"({"writeState":"unknown","group":"🤖 OpenAI 自动灾备","groupType":null,"now":null,"fixed":null,"manualNode":"🇺🇸 US 01"})");
  // Each field is read by itself: the bad type and `now` turn into nullopt without costing the
  // good `fixed`.
  const CoreJson odd = entry(R"({"type":3,"now":["A"],"fixed":"B"})");
  const NodeSelectionResult read = build_node_selection_result(WriteState::Accepted, "g", &odd, std::nullopt);
  EXPECT_EQ(read.group_type, std::nullopt);
  EXPECT_EQ(read.now, std::nullopt);
  EXPECT_EQ(read.fixed, "B");
  EXPECT_EQ(context_changed_error(), AppError::conflict("配置或运行状态已变化，请刷新后重新选点"));
}

// googletest builds a new fixture for each test, so each one starts with new ids, a new folder and
// a zero count.
class ActiveContext : public ::testing::Test {
 protected:
  const Uuid profile_ = Uuid::generate_v4();
  const Uuid revision_ = Uuid::generate_v4();
  // A run is identified by process id and start time together, since the system can give the same
  // id to a later process.
  const core::CoreRunIdentity run_{.pid = 4242, .started_at = Timestamp{}};
  platform::LinuxFileSystem fs_;
  test::ScratchFolder data_;
  // How often the check asked which core is running; the tests use it to prove the order of the
  // steps.
  int asked_ = 0;

  // Writes the state the check will read. It returns void because ASSERT_TRUE can be used only in
  // a function that does.
  void store_active(std::optional<Uuid> profile, std::optional<Uuid> revision) {
    PersistentAppState state;
    state.schema_version = 1;
    state.active_profile_id = profile;
    state.active_revision_id = revision;
    ASSERT_TRUE(storage::store_persistent_state(fs_, data_.path(), state));
  }
  Result<bool> current(std::optional<core::CoreRunIdentity> running) {
    // The running core is given as a callback instead of a value, so the check can put off asking
    // until it has to. Here the callback counts the question and gives the prepared answer.
    return is_active_context_current(fs_, data_.path(), profile_, revision_, run_, [this, running] {
      ++asked_;
      return running;
    });
  }
};

TEST_F(ActiveContext, HoldsOnlyForTheSameProfileRevisionAndCoreRun) {
  store_active(profile_, revision_);
  EXPECT_EQ(current(run_), true);
  EXPECT_EQ(current(core::CoreRunIdentity{.pid = 4242, .started_at = Timestamp{.seconds = 1, .nanos = 0}}), false)
      << "a restarted core is another run";
  EXPECT_EQ(current(std::nullopt), false) << "no core runs";
  // The stored ids matched in all three calls, so each one got as far as asking for the core.
  EXPECT_EQ(asked_, 3);

  asked_ = 0;
  // From here one id differs at a time, then both are absent; the right core is offered each time,
  // so only the ids can make the answer false.
  store_active(Uuid::generate_v4(), revision_);
  EXPECT_EQ(current(run_), false);
  store_active(profile_, Uuid::generate_v4());
  EXPECT_EQ(current(run_), false);
  store_active(std::nullopt, std::nullopt);
  EXPECT_EQ(current(run_), false);
  EXPECT_EQ(asked_, 0) << "the core is asked only once both ids matched";
}

TEST_F(ActiveContext, AFailedStateReadIsTheError) {
  // A cut-off JSON text in place of the stored state. The failure must come back as an error and
  // not as false, so that a caller can tell "changed" from "could not be read".
  test::write_bytes(data_ / "state.json", "{");
  const auto read = current(run_);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, AppError::Kind::Io);
  EXPECT_EQ(asked_, 0);
}

TEST_F(ActiveContext, WithNoCoreRecordedInTheRuntimeIsFalse) {
  store_active(profile_, revision_);
  // Uses the overload that takes the runtime itself. The stored ids match, so false can come only
  // from the runtime having no core.
  core::MihomoRuntime runtime;
  EXPECT_EQ(is_active_context_current(fs_, data_.path(), profile_, revision_, run_, runtime), false);
}

}  // namespace
}  // namespace brimvale::nodes
