// Node names judged by their words: the built-in region rules as a document, the normal form every
// match runs on, the region verdicts and the advertised multipliers, and the record the page reads.

#include "nodes/node_metadata.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "nodes/region_rules_document.h"
#include "util/json_write.h"

namespace brimvale::nodes {
namespace {

using Texts = std::vector<std::string>;

// The rows of the document in their order.
constexpr std::string_view kDocumentCodes =
    "AL DZ AF AX AD AO AG AR AM AW AU AT AZ BS BH BD BB BE BZ BM BJ BT BO BA BW BR BN BG BF BI CV KH CM CA KY CF TD CL CO KM CG CD CR CI HR CY CZ DK DJ DM DO EC EG SV GQ ER EE SZ ET FO FJ FI FR GF PF TF GA GM GE DE GH GR GD GL GT GP GN GW GY HT VA HN HU IS IN ID IQ IE IL IT JM JP JO KZ KE KI KW KG LA LV LB LS LR LY LI LT LU MG MW MY MV ML MT MH MQ MR MU YT MX FM MD MC MN ME MA MZ MM NA NR NP NL NC NZ NI NE NG MK NO OM PK PW PS PA PG PY PE PH PL PT QA RE RO RW BL SH KN LC MF PM VC WS SM ST SA SN RS SC SL SG SK SI SB SO ZA KR SS ES LK SR SE CH SD SJ TW TJ TZ TH TL TG TO TT TN TR TM TV UG UA AE GB US UY UZ VU VN WF YE ZM ZW CN HK MO RU IR KP CU BY SY";

// The codes expected to be Unsupported; they are also the last nine of kDocumentCodes. UA is not
// among them, because its expected status is Restricted and has a branch of its own in the first
// test.
constexpr std::string_view kUnsupported[] = {"CN", "HK", "MO", "RU", "IR", "KP", "CU", "BY", "SY"};

// Walks the parsed rules and the expected codes side by side, so a missing, extra or moved row
// fails here, as does a changed status. Editing the document therefore means updating the version,
// the date, the code list and the counts below together.
TEST(RegionRulesDocument, ListsEveryRegionInOrderWithItsStatus) {
  const RegionRules& rules = region_rules();
  EXPECT_EQ(rules.version, "2026-09-20.1");
  EXPECT_EQ(rules.checked_at, "2026-09-20");
  EXPECT_TRUE(rules.source.starts_with("https://")) << rules.source;
  EXPECT_TRUE(rules.source.ends_with("/api/docs/supported-countries")) << rules.source;

  // Extraction with >> splits at any run of spaces, so codes holds the words of kDocumentCodes in
  // their written order.
  std::istringstream expected_codes{std::string(kDocumentCodes)};
  std::vector<std::string> codes;
  for (std::string code; expected_codes >> code;) codes.push_back(code);
  // Both sizes are asserted, not just expected, because the loop indexes codes with the row number
  // of rules.regions; going on with unequal lists could read past the end.
  ASSERT_EQ(rules.regions.size(), 217U);
  ASSERT_EQ(codes.size(), rules.regions.size());

  std::map<RegionStatus, int> statuses;
  for (std::size_t i = 0; i < rules.regions.size(); ++i) {
    const Region& region = rules.regions[i];
    EXPECT_EQ(region.code, codes[i]) << "row " << i;
    // Asserted first, because front() on an empty vector is undefined.
    ASSERT_FALSE(region.aliases.empty()) << region.code;
    EXPECT_EQ(region.aliases.front(), region.code) << "the first alias is the code";
    ++statuses[region.status];
    const bool unsupported = std::find(std::begin(kUnsupported), std::end(kUnsupported), region.code) != std::end(kUnsupported);
    // UA is tested before the unsupported list, and whatever neither condition catches must be
    // Supported. A newly added region is thus expected to be Supported unless it is also put in
    // kUnsupported.
    const RegionStatus expected = region.code == "UA" ? RegionStatus::Restricted
                                  : unsupported       ? RegionStatus::Unsupported
                                                      : RegionStatus::Supported;
    EXPECT_EQ(region.status, expected) << region.code;
  }
  // The three counts add up to the table: 207 + 9 + 1 = 217. A status that no row carries would
  // read as 0, since operator[] creates the missing entry.
  EXPECT_EQ(statuses[RegionStatus::Supported], 207);
  EXPECT_EQ(statuses[RegionStatus::Unsupported], 9);
  EXPECT_EQ(statuses[RegionStatus::Restricted], 1);
  // The position found in codes is used as an index into rules.regions, which works because the
  // loop above compares the two lists row by row.
  EXPECT_EQ(rules.regions[std::find(codes.begin(), codes.end(), "UA") - codes.begin()].aliases,
            (Texts{"UA", "Ukraine", "乌克兰", "烏克蘭"}));
}

TEST(RegionRulesDocument, IsTwoSpaceJsonEndingWithALineFeedAndKeepsItsInformativeKeys) {
  const std::string_view text = built_in_region_rules_text();
  ASSERT_TRUE(text.ends_with("}\n"));
  // The ordered type keeps keys as they stand in the text. The default json type sorts them by
  // name, which would break both the key check and the comparison with the dump.
  const auto document = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& item : document.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (Texts{"version", "checkedAt", "source", "scope", "regions"}));
  EXPECT_EQ(document["scope"], "OpenAI API; country names are not egress verification");
  // Parsing and dumping again must give back the same bytes, so another indent, a stray space or a
  // missing last line feed fails even when the data is equal.
  EXPECT_EQ(text, document.dump(2) + "\n") << "laid out as two-space JSON";
  for (const auto& row : document["regions"]) {
    EXPECT_TRUE(row.contains("name")) << row["code"];
    // Exactly four keys per row, `name` among them; a new key in the document has to be counted
    // here as well.
    EXPECT_EQ(row.size(), 4U) << row["code"];
  }
}

// Every code is two capital letters, once; every alias, normalised, is used by one region only, but
// "Congo", which both Congos share.
TEST(RegionRulesDocument, CodesAreUniqueAndOnlyCongoIsShared) {
  std::set<std::string> codes;
  // Maps each normalised alias to the codes of the regions that use it. Normalising first makes
  // spellings that differ only in case or width meet under one key, as they would when a name is
  // matched.
  std::map<std::string, std::set<std::string>> owners;
  std::size_t aliases = 0;
  for (const Region& region : region_rules().regions) {
    // The size is tested before the two characters are read. The casts are needed because
    // std::isupper is undefined for a negative char, which a non-ASCII byte can be.
    EXPECT_TRUE(region.code.size() == 2 && std::isupper(static_cast<unsigned char>(region.code[0])) &&
                std::isupper(static_cast<unsigned char>(region.code[1])))
        << region.code;
    EXPECT_TRUE(codes.insert(region.code).second) << region.code;
    for (const std::string& alias : region.aliases) {
      EXPECT_FALSE(alias.empty()) << region.code;
      // insert reports false only if this region already holds the same normalised alias. A second
      // region with that alias is inserted without complaint here and is found by the loop over
      // owners below.
      EXPECT_TRUE(owners[normalize_node_name(alias)].insert(region.code).second) << region.code << " twice: " << alias;
      ++aliases;
    }
  }
  // One more alias than there are keys: "congo" is counted once for CD and once for CG but makes a
  // single entry in owners.
  EXPECT_EQ(aliases, 913U);
  EXPECT_EQ(owners.size(), 912U);
  for (const auto& [alias, regions] : owners) {
    if (alias == "congo") EXPECT_EQ(regions, (std::set<std::string>{"CD", "CG"}));
    else EXPECT_EQ(regions.size(), 1U) << alias;
  }
}

// An alias standing alone names its own region and nothing else: no alias of one region hides a
// shorter alias of another that would still count beside it.
TEST(RegionRulesDocument, EveryAliasAloneNamesItsOwnRegion) {
  for (const Region& region : region_rules().regions) {
    for (const std::string& alias : region.aliases) {
      // The added " 01" makes the alias look like a real node name and keeps it apart from the
      // number, so a letter alias still stands as a whole word.
      const RegionMatches found = match_node_regions(alias + " 01");
      if (normalize_node_name(alias) == "congo") {
        EXPECT_EQ(found.regions, (Texts{"CD", "CG"}));
        continue;
      }
      EXPECT_EQ(found.regions, Texts{region.code}) << alias;
      // Evidence for an alias is its normal form, not its spelling in the document: the alias "US"
      // is reported as "us".
      EXPECT_EQ(found.evidence, Texts{normalize_node_name(alias)}) << alias;
    }
  }
}

TEST(NodeNameNormalisation, MakesFullWidthFormsAsciiAndLowersFully) {
  struct Row {
    std::string name;
    std::string normal;
  };
  // Lowering is not case folding: "ß" stays as it is instead of becoming "ss". Flags and Chinese
  // text pass through unchanged, while full-width letters, digits, brackets, the colon and the
  // space get their ASCII forms.
  const Row rows[] = {
      {"ＵＳ　０１", "us 01"},
      {"倍率：２", "倍率:2"},
      {"HK-Node 2X", "hk-node 2x"},
      {"ΟΔΟΣ 01", "οδος 01"},            // a word-final capital sigma becomes ς
      {"İstanbul", "i\u0307stanbul"},     // the full mapping: I with dot becomes i and a combining dot
      {"Straße ÄÖÜ", "straße äöü"},
      {"🇺🇸 美国", "🇺🇸 美国"},
      {"（布）", "(布)"},
      {"", ""},
      {"US\xff", "us\xef\xbf\xbd"},      // an ill-formed byte is repaired first
  };
  for (const auto& row : rows) EXPECT_EQ(normalize_node_name(row.name), row.normal) << row.name;
}

// One node name with the whole verdict expected for it. The regions are listed in code order, not
// in the order the name mentions them.
struct RegionRow {
  std::string name;
  Texts regions;
  RegionStatus status;
  bool eligible;
};

TEST(NodeRegionVerdict, FollowsTheLongestAliasTheFlagsAndTheTable) {
  using enum RegionStatus;
  // A longer alias takes its text from the shorter ones inside it: "Congo - Kinshasa" is CD alone,
  // and "Papua New Guinea" does not count as Guinea. Two regions left over are Ambiguous even if
  // both are unsupported, as with CN and HK. A flag whose code has no row, such as AQ, is still
  // listed but has status Unknown. Flags are read in pairs from the left, so an odd last indicator
  // is dropped.
  const RegionRow rows[] = {
      {"🇺🇸 美国 洛杉矶 01", {"US"}, Supported, true},
      {"US-01", {"US"}, Supported, true},
      {"ＵＳ　０１", {"US"}, Supported, true},
      {"Russia 01", {"RU"}, Unsupported, false},
      {"Congo 01", {"CD", "CG"}, Ambiguous, false},
      {"Congo - Kinshasa", {"CD"}, Supported, true},
      {"North Korea", {"KP"}, Unsupported, false},
      {"Korea 01", {"KR"}, Supported, true},
      {"中国香港特别行政区 01", {"HK"}, Unsupported, false},
      {"中国香港 01", {"CN", "HK"}, Ambiguous, false},
      {"Node in Tokyo", {"IN", "JP"}, Ambiguous, false},
      {"🇩🇪 Frankfurt", {"DE"}, Supported, true},
      {"🇩🇪 Germany", {"DE"}, Supported, true},
      {"🇦🇶 01", {"AQ"}, Unknown, false},
      {"🇺🇸🇯🇵", {"JP", "US"}, Ambiguous, false},
      {"🇯🇵🇺🇸🇩", {"JP", "US"}, Ambiguous, false},
      {"🇯\U0001F1F5\U0001F1E9 01", {"JP"}, Supported, true},  // three indicators: the first pair only
      {"Ukraine 01", {"UA"}, Restricted, false},
      {"", {}, Unknown, false},
      {"Papua New Guinea 01", {"PG"}, Supported, true},
      {"🇺🇸 us2 美国us2", {"US"}, Supported, true},
      {"usa", {"US"}, Supported, true},
      {"russian", {}, Unknown, false},
      {"🇭🇰 01 | 🇭K", {"HK"}, Unsupported, false},  // an indicator broken by another character is dropped
  };
  for (const auto& row : rows) {
    const NodeMetadata metadata = classify_node_region(row.name);
    EXPECT_EQ(metadata.regions, row.regions) << row.name;
    EXPECT_EQ(metadata.region_status, row.status) << row.name;
    EXPECT_EQ(metadata.region_reason, region_reason(row.status)) << row.name;
    EXPECT_EQ(metadata.eligible, row.eligible) << row.name;
    // The shortcut and the bare matcher are checked on the same names, so neither can drift from
    // the full classification. Eligible goes with Supported alone; the other four statuses refuse
    // the node.
    EXPECT_EQ(is_supported_region_node(row.name), row.eligible) << row.name;
    EXPECT_EQ(match_node_regions(row.name).regions, row.regions) << row.name;
  }
}

TEST(NodeRegionVerdict, EvidenceNamesTheAliasesAndFlagsThatCounted) {
  struct Row {
    std::string name;
    Texts evidence;
  };
  // A flag is given as its capital code and an alias in normal form, sorted by bytes: "US" comes
  // before "洛杉矶", which comes before "美国". "Node in Tokyo" shows why it conflicts: the word "in"
  // matches India's code.
  const Row rows[] = {
      {"🇺🇸 美国 洛杉矶 01", {"US", "洛杉矶", "美国"}},
      {"Congo 01", {"congo"}},
      {"Congo - Kinshasa", {"congo - kinshasa"}},
      {"中国香港 01", {"中国", "香港"}},
      {"Node in Tokyo", {"in", "tokyo"}},
      {"🇩🇪 Germany", {"DE", "germany"}},
      {"ＵＳ　０１", {"us"}},
  };
  for (const auto& row : rows) EXPECT_EQ(match_node_regions(row.name).evidence, row.evidence) << row.name;
}

TEST(NodeRegionVerdict, ReasonsAreTheUsersTexts) {
  EXPECT_EQ(region_reason(RegionStatus::Supported), "名称地区在 API 支持名单内");
  EXPECT_EQ(region_reason(RegionStatus::Unsupported), "地区不在 API 支持名单内");
  EXPECT_EQ(region_reason(RegionStatus::Restricted), "地区有子区域限制，待确认");
  EXPECT_EQ(region_reason(RegionStatus::Unknown), "地区未知，待确认");
  EXPECT_EQ(region_reason(RegionStatus::Ambiguous), "多地区冲突，待确认出口");
}

TEST(NodeMultiplier, ReadsOneDistinctBorderedValueInRange) {
  using enum MultiplierSource;
  struct Row {
    std::string name;
    MultiplierSource source;
    std::optional<double> value;
  };
  // A value counts when a marker stands beside it and no letter or digit touches the pair, so
  // "node2x" and "2x3" are Unknown. Equal values are one value: "2x 2.0倍" gives 2, while "2x 3x"
  // is a Conflict. The range runs from 0.01 to 1000, both included. One value outside it spoils
  // the name, so "2x 0x" is Invalid and not 2. The 400 nines are more than a double can hold and
  // must come out as Invalid too.
  const Row rows[] = {
      {"HK 2x", Name, 2},
      {"node x0.5", Name, 0.5},
      {"倍率：2", Name, 2},
      {"倍率=3 倍率 4", Conflict, std::nullopt},
      {"2X", Name, 2},
      {"1.5倍 x1.5", Name, 1.5},
      {"2x 2.0倍", Name, 2},
      {"2x 3x", Conflict, std::nullopt},
      {"0x", Invalid, std::nullopt},
      {"1001x", Invalid, std::nullopt},
      {"-2x", Invalid, std::nullopt},
      {"0.001x", Invalid, std::nullopt},
      {"2x 0x", Invalid, std::nullopt},
      {"node2x", Unknown, std::nullopt},
      {"2x3", Unknown, std::nullopt},
      {"ver2.0x", Unknown, std::nullopt},
      {"0.01x", Name, 0.01},
      {"1000x", Name, 1000},
      {"+2x", Name, 2},
      {"3 ×", Name, 3},
      {"１０倍", Name, 10},
      {"x\u30002", Name, 2},  // the ideographic space becomes a space
      {"美国 01", Unknown, std::nullopt},
      {"", Unknown, std::nullopt},
      {std::string(400, '9') + "x", Invalid, std::nullopt},
  };
  for (const auto& row : rows) {
    const NodeMetadata metadata = classify_node_region(row.name);
    EXPECT_EQ(metadata.multiplier_source, row.source) << row.name;
    EXPECT_EQ(metadata.name_multiplier, row.value) << row.name;
  }
}

TEST(NodeMetadataRecord, IsWrittenWithItsKeysInOrder) {
  // The whole text is compared, so key order and number format count as well as values. The source
  // address is taken from region_rules() instead of being repeated here.
  EXPECT_EQ(to_compact_json(to_json_value(classify_node_region("🇺🇸 美国 洛杉矶 01 1.5倍"))),
            R"({"regions":["US"],"regionStatus":"supported","regionReason":"名称地区在 API 支持名单内",)"
            R"("evidence":["US","洛杉矶","美国"],"eligible":true,"ruleVersion":"2026-09-20.1",)"
            R"("ruleSource":")" + region_rules().source +
                R"(","checkedAt":"2026-09-20","nameMultiplier":1.5,"multiplierSource":"name"})");
  const auto unknown = to_json_value(classify_node_region(""));
  // An empty name still gives every field checked here: null for the multiplier and an empty
  // array, not null, for the regions.
  EXPECT_TRUE(unknown["nameMultiplier"].is_null());
  EXPECT_EQ(unknown["multiplierSource"], "unknown");
  EXPECT_EQ(unknown["regions"], nlohmann::ordered_json::array());
}

// The compiled patterns are shared and each thread matches with its own data: many threads at once
// give the answers one thread gives.
TEST(NodeMetadataThreads, ManyThreadsGetTheSameVerdicts) {
  const std::vector<std::string> names = {"🇺🇸 美国 洛杉矶 01 2x", "Congo 01 x0.5", "node2x", "倍率：3 日本"};
  std::vector<NodeMetadata> expected;
  // The expected answers are worked out on this thread before any other starts.
  for (const auto& name : names) expected.push_back(classify_node_region(name));
  // One counter per thread, so no two threads write the same element and no lock is needed.
  std::vector<int> mismatches(8, 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < mismatches.size(); ++t) {
    // t is captured by value because the loop changes it while the threads run. The rest is
    // captured by reference and outlives them, since they are joined below.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        for (std::size_t i = 0; i < names.size(); ++i) {
          if (classify_node_region(names[i]) != expected[i]) ++mismatches[t];
        }
      }
    });
  }
  // Every thread must be joined before mismatches is read, and destroying a std::thread that is
  // still joinable would end the program.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(8, 0));
}

}  // namespace
}  // namespace brimvale::nodes
