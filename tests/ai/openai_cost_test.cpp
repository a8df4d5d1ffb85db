// Which proxies count as nodes, their identities, their effective multipliers and the budget.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ai/openai_cost.h"
#include "nodes/selection_services.h"
#include "platform/linux_file_system.h"
#include "storage/data_folder.h"
#include "storage/profile_store.h"
#include "support/fake_core_harness.h"
#include "util/sha256.h"
#include "util/yaml_value.h"

namespace brimvale::ai {
namespace {

// Only the first entry and `direct` count as nodes. The second entry repeats the first name once
// trimmed, and the others fall away as a `direct` type, a remaining-traffic notice, an empty name,
// an entry that is no mapping and a name that is a number. The lowercase `direct` is an ordinary
// ss node and stays.
constexpr const char* kSource = R"(proxies:
  - {name: " A ", type: ss, server: " Host.Example ", port: 1}
  - {name: A, type: ss, server: other, port: 2}
  - {name: DIRECT, type: direct}
  - {name: direct, type: ss, port: 3}
  - {name: "剩余流量：10 GB", type: ss, server: s, port: 4}
  - {name: "", type: ss, server: s, port: 5}
  - not-a-mapping
  - {name: 7, type: ss, server: s, port: 6}
)";

// A candidate holds the trimmed name, then the server, trimmed and lowercased, then the name as
// written. The node `direct` has no server, and its name stands in that field.
TEST(BenchmarkCandidates, ExplicitNamedNodesOnlyFirstTrimmedNameWins) {
  const auto candidates = extract_benchmark_candidates(kSource);
  ASSERT_TRUE(candidates) << candidates.error().text;
  EXPECT_EQ(*candidates,
            (std::vector<BenchmarkCandidate>{{"A", "host.example", " A "}, {"direct", "direct", "direct"}}));
}

// A list of providers alone is refused just like a `proxies` that isn't a sequence: nodes must be
// written out in the source.
TEST(BenchmarkCandidates, RefusalsOfTheSource) {
  struct Case {
    std::string_view source;
    std::string_view text;  // empty: the reader's own message
  };
  const Case cases[] = {
      {"[1, 2]", kCandidateRootNotMappingText},
      {"proxy-providers: {p: {type: http, url: 'http://127.0.0.1/'}}", kExplicitProxiesRequiredText},
      {"proxies: {a: 1}", kExplicitProxiesRequiredText},
      {"proxies: [", ""},
  };
  for (const Case& c : cases) {
    const auto candidates = extract_benchmark_candidates(c.source);
    ASSERT_FALSE(candidates) << c.source;
    EXPECT_EQ(candidates.error().kind, AppError::Kind::Config);
    // The unclosed bracket fails in the YAML reader, whose wording isn't pinned here; only the
    // error kind is.
    if (!c.text.empty()) {
      EXPECT_EQ(candidates.error().text, c.text);
    }
  }
  // For the same broken YAML this function answers with a fixed text of its own, while the missing
  // node list gives both functions the same text.
  EXPECT_EQ(compute_node_identities("proxies: [").error().text, kCostSourceUnreadableText);
  EXPECT_EQ(compute_node_identities("proxy-providers: {}").error().text, kExplicitProxiesRequiredText);
}

// The core's decoder reads a proxy's fields whatever their case: every node it runs is a candidate,
// and a proxy whose keys leave its name to chance is refused, as the other readers refuse it.
TEST(BenchmarkCandidates, NamesAndServersAreReadAsTheCoreReadsTheirKeys) {
  // For the third node the exact key `name` wins over `Name`, so having both is no conflict.
  const auto candidates = extract_benchmark_candidates(R"(proxies:
  - {Name: A, type: ss, Server: One.Example, port: 1}
  - {NAME: B, type: ss, SERVER: two.example, port: 2}
  - {name: C, Name: ignored, type: ss, server: three.example, port: 3}
)");
  ASSERT_TRUE(candidates) << candidates.error().text;
  EXPECT_EQ(*candidates, (std::vector<BenchmarkCandidate>{
                             {"A", "one.example", "A"}, {"B", "two.example", "B"}, {"C", "three.example", "C"}}));

  // Neither key is the exact lowercase `name`, so nothing decides between them and the whole
  // source is refused, not just this entry. The message gives the entry's index and both
  // spellings.
  const auto ambiguous = extract_benchmark_candidates("proxies:\n  - {Name: A, NAME: B, type: ss, server: s, port: 1}\n");
  ASSERT_FALSE(ambiguous);
  EXPECT_EQ(ambiguous.error(), AppError::config("proxies[0] 同时含有 Name、NAME，内核会任取其一作为 name；请只保留一个"));
}

// The map is keyed by the name with its spaces, unlike the candidates' trimmed first field. It
// holds the same two nodes as the candidates above.
TEST(NodeIdentities, TheDigestOfTheEntryAsWrittenAloneUnderItsExactName) {
  const auto identities = compute_node_identities(kSource);
  ASSERT_TRUE(identities) << identities.error().text;
  ASSERT_EQ(identities->size(), 2u);
  const auto root = yaml::parse(kSource).value();
  // Index 0 is the entry named " A ". The digest covers the whole entry as the YAML emitter writes
  // it, so a change to any of its fields gives a new identity.
  EXPECT_EQ(identities->at(" A "), sha256_hex(yaml::emit(root.find("proxies")->items()[0])));
  EXPECT_EQ(identities->at(" A ").size(), 64u);
  EXPECT_TRUE(identities->contains("direct"));

  // Because the name is part of the digest, renaming a node also changes its identity, and a
  // multiplier saved under the old identity no longer applies.
  const auto renamed = compute_node_identities("proxies:\n  - {name: a, type: ss, server: s, port: 1}\n"
                                               "  - {name: b, type: ss, server: s, port: 1}\n");
  ASSERT_TRUE(renamed);
  EXPECT_NE(renamed->at("a"), renamed->at("b")) << "entries that differ only in their name";
}

// The first and third names state a multiplier before 倍 ("times"), 1.5 and 2. The second has none,
// so its serial number 02 must not be taken for a price.
constexpr const char* kPriced = R"(proxies:
  - {name: "🇺🇸 美国 01 1.5倍", type: ss, server: a, port: 1}
  - {name: "🇯🇵 日本 02", type: ss, server: b, port: 2}
  - {name: "🇸🇬 新加坡 03 2倍", type: ss, server: c, port: 3}
)";

// The second node's saved identity matches, so 0.5 applies. The third was saved with a foreign
// digest, so its 0.1 is ignored and the 2 from its name is used. The first has no saved cost and
// gets 1.5 from its name.
TEST(NodeCosts, ManualMultiplierOnlyWhileTheIdentityHoldsThenTheNameThenUnknown) {
  const auto identities = compute_node_identities(kPriced).value();
  CostPreferences preferences;
  preferences.mode = CostMode::Value;
  preferences.max_multiplier = 2;
  preferences.nodes["🇯🇵 日本 02"] = NodeCost{identities.at("🇯🇵 日本 02"), 0.5};
  preferences.nodes["🇸🇬 新加坡 03 2倍"] = NodeCost{std::string(64, 'a'), 0.1};  // saved for another entry
  const auto resolved = resolve_node_costs(preferences, kPriced);
  ASSERT_TRUE(resolved) << resolved.error().text;
  EXPECT_EQ(resolved->multipliers.at("🇺🇸 美国 01 1.5倍"), 1.5);
  EXPECT_EQ(resolved->multipliers.at("🇯🇵 日本 02"), 0.5);
  EXPECT_EQ(resolved->multipliers.at("🇸🇬 新加坡 03 2倍"), 2.0);

  const auto rows = build_cost_rows(preferences, kPriced);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  for (const CostRowView& row : *rows) {
    // Only the second node may show a manual multiplier. The third has a saved entry too, but a
    // stale one must not reach the view as if it were in force.
    const bool manual = row.name == "🇯🇵 日本 02";
    EXPECT_EQ(row.manual_multiplier.has_value(), manual) << row.name;
    EXPECT_EQ(row.metadata["multiplierSource"], manual ? "manual" : "name") << row.name;
  }

  // The identity still matches, but 0.001 is outside the accepted range. One such value refuses
  // the whole resolution instead of dropping that node's price.
  preferences.nodes["🇯🇵 日本 02"].multiplier = 0.001;
  EXPECT_EQ(resolve_node_costs(preferences, kPriced).error().text, kCostPreferencesLimitsText);
}

TEST(NodeCosts, ANodeWrittenWithSpacesAroundItsNameIsPricedUnderEitherSpelling) {
  // The cost view and the stored costs name a node as written; the policy, its group and the stability
  // loop name it trimmed.
  constexpr const char* kPadded = R"(proxies:
  - {name: " 🇺🇸 美国 01 1.5倍 ", type: ss, server: a, port: 1}
  - {name: "🇯🇵 日本 02\t", type: ss, server: b, port: 2}
)";
  const auto identities = compute_node_identities(kPadded).value();
  CostPreferences preferences;
  preferences.mode = CostMode::Value;
  preferences.max_multiplier = 1;
  // The key here ends in a real tab. In the raw string above, `\t` is still a backslash and a
  // letter, which YAML turns into a tab inside double quotes, so the two names match.
  preferences.nodes["🇯🇵 日本 02\t"] = NodeCost{identities.at("🇯🇵 日本 02\t"), 0.5};
  const auto resolved = resolve_node_costs(preferences, kPadded);
  ASSERT_TRUE(resolved) << resolved.error().text;
  struct Row {
    std::string_view name;
    std::optional<double> multiplier;
    bool within;
  };
  // With a maximum of 1, the node at 1.5 is out and the one at 0.5 is in, under both spellings.
  // The last name isn't in the source: it has no multiplier and doesn't fit the budget.
  const Row rows[] = {
      {" 🇺🇸 美国 01 1.5倍 ", 1.5, false},
      {"🇺🇸 美国 01 1.5倍", 1.5, false},
      {"🇯🇵 日本 02\t", 0.5, true},
      {"🇯🇵 日本 02", 0.5, true},
      {"🇯🇵 日本 03", std::nullopt, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(nodes::lookup_node_cost(*resolved, row.name), row.multiplier) << row.name;
    EXPECT_EQ(nodes::node_within_cost_budget(*resolved, row.name), row.within) << row.name;
  }
}

// `edge` sits exactly on the maximum of 2 and is within it. `unknown` has an entry without a value
// and `absent` has no entry; both are treated alike.
TEST(NodeCosts, TheBudgetByModeMaximumAndUnknownCosts) {
  const profiles::ResolvedNodeCosts base{
      .mode = CostMode::Value, .max_multiplier = 2, .allow_unknown = false,
      .multipliers = {{"cheap", 1.5}, {"edge", 2.0}, {"dear", 2.5}, {"unknown", std::nullopt}}};
  struct Case {
    CostMode mode;
    std::optional<double> max;
    bool allow_unknown;
    std::vector<std::string> within;
  };
  // Quality mode ignores the budget altogether. In value mode, `allow_unknown` decides about nodes
  // without a price even when no maximum is set, so the last row still leaves two out.
  const Case cases[] = {
      {CostMode::Quality, 2, false, {"cheap", "edge", "dear", "unknown", "absent"}},
      {CostMode::Value, 2, false, {"cheap", "edge"}},
      {CostMode::Value, 2, true, {"cheap", "edge", "unknown", "absent"}},
      {CostMode::Value, std::nullopt, false, {"cheap", "edge", "dear"}},
  };
  for (const Case& c : cases) {
    profiles::ResolvedNodeCosts costs = base;
    costs.mode = c.mode;
    costs.max_multiplier = c.max;
    costs.allow_unknown = c.allow_unknown;
    std::vector<std::string> within;
    // The order of this list fixes the order of `within`, and the expected lists above must follow
    // it.
    for (const std::string name : {"cheap", "edge", "dear", "unknown", "absent"}) {
      if (nodes::node_within_cost_budget(costs, name)) within.push_back(name);
    }
    EXPECT_EQ(within, c.within);
  }
}

TEST(NodeCostCache, AnswersTheSameAnalysisUntilPreferencesOrSourceChange) {
  NodeCostCache cache;
  CostPreferences preferences;
  const auto first = cache.analyse(preferences, kPriced).value();
  EXPECT_EQ(cache.analyse(preferences, kPriced).value(), first);
  // Raising the revision alone is enough for a new analysis, though no price has changed.
  preferences.revision = 1;
  const auto second = cache.analyse(preferences, kPriced).value();
  EXPECT_NE(second, first);
  // The added `rules` line touches no proxy, yet it counts as another source: the whole text is
  // compared, not just its nodes.
  EXPECT_NE(cache.analyse(preferences, std::string(kPriced) + "rules: []\n").value(), second);
}

// By revision the source is read once: a revision's source never changes, so the kept analysis is
// answered even with the file gone, until the revision, the preferences or a save of the costs asks
// for another.
TEST(NodeCostCache, AnswersARevisionsAnalysisWithoutItsSourceUntilAnotherIsAskedOrItIsDropped) {
  const fake_core::TempDir dir;
  platform::LinuxFileSystem fs;
  const storage::ProfileStore store(fs);
  const std::filesystem::path data_dir = dir.path();
  const auto record = store.create_profile_record(data_dir, "Priced", ProfileSource{ProfileSource::Inline{"p"}});
  ASSERT_TRUE(record) << record.error().text;
  // Both revisions store the same source, so any difference between their analyses comes from the
  // revision id and not from the content.
  const auto make_revision = [&] {
    return store.create_config_revision(data_dir, record->id, kPriced, kPriced, std::nullopt, ValidationReport{},
                                        OpenAiPolicy{}).value().id;
  };
  const Uuid first = make_revision();
  const Uuid second = make_revision();
  NodeCostCache cache;
  CostPreferences preferences;
  const auto analysed = cache.analyse_revision(store, data_dir, record->id, first, preferences).value();
  // With the file gone, an answer for the first revision can only come from the cache.
  std::filesystem::remove(storage::revision_directory(data_dir, record->id, first) / storage::kSourceConfigFile);
  EXPECT_EQ(cache.analyse_revision(store, data_dir, record->id, first, preferences).value(), analysed);

  const auto other = cache.analyse_revision(store, data_dir, record->id, second, preferences);
  ASSERT_TRUE(other) << other.error().text;
  EXPECT_NE(*other, analysed);
  // The cache keeps one revision at a time. Asking for the first again means reading its deleted
  // source, so the request fails.
  EXPECT_FALSE(cache.analyse_revision(store, data_dir, record->id, first, preferences))
      << "the first revision's analysis gave way to the second's";

  // The failed request just before didn't displace the second revision's analysis.
  EXPECT_EQ(cache.analyse_revision(store, data_dir, record->id, second, preferences).value(), *other);
  preferences.revision = 1;
  EXPECT_NE(cache.analyse_revision(store, data_dir, record->id, second, preferences).value(), *other);
  const auto kept = cache.analyse_revision(store, data_dir, record->id, second, preferences).value();
  // Nothing in the inputs changes between the two calls, so only the drop can explain a different
  // analysis. The second revision's source file still exists, which lets it be computed again.
  cache.forget();
  EXPECT_NE(cache.analyse_revision(store, data_dir, record->id, second, preferences).value(), kept);
}

}  // namespace
}  // namespace brimvale::ai
