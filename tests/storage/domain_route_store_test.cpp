/*
 * Exercises the store that keeps a domain routing document as JSON in the data folder, from single
 * domain entries up to the whole saved file. Policy validation brings each entry into its stored
 * form before it looks for duplicates, and building a policy from a tool selection and loading a
 * document show the same rules. The load and save tests work in a scratch data folder owned by the
 * fixture. Refusals that go through expect_failure are compared by kind and exact text, so a
 * reworded message fails here too.
 */
#include "storage/domain_route_store.h"

#include <fstream>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "failure.h"
#include "platform/linux_file_system.h"
#include "storage/data_folder.h"
#include "storage/route_config_file.h"
#include "support/scratch_folder.h"
#include "support/build_paths.h"

namespace brimvale::storage {
namespace {

using domain_route::Document;
using domain_route::Policy;
using test::expect_failure;
using test::read_bytes;
using test::write_bytes;

class DomainRouteStoreTest : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared, so scratch_ and fs_ must stay above
  // data_dir_, which is computed from both.
  DomainRouteStoreTest() : data_dir_(*ensure_data_layout(fs_, scratch_ / "data")) {}

  std::filesystem::path file() const { return data_dir_ / "local-routing" / "domains.json"; }
  // Bypasses the store, so a test can plant broken or older documents. The folder is created here
  // because the data layout does not include it.
  void write_document(std::string_view text) {
    std::filesystem::create_directories(file().parent_path());
    write_bytes(file(), text);
  }

  test::ScratchFolder scratch_;
  platform::LinuxFileSystem fs_;
  std::filesystem::path data_dir_;
};

Policy policy_of(std::vector<std::string> domains, std::string target = "AI") {
  return Policy{.domains = std::move(domains), .target = std::move(target), .tools = {}, .custom_domains = {}};
}

// The document is at revision 4 and switched off. The rest is pasted straight after the draft, so
// it must bring its own leading comma.
std::string document_text(std::string_view draft, std::string_view rest = {}) {
  return std::string(R"({"schemaVersion":1,"revision":4,"enabled":false,"draft":)") + std::string(draft) +
         std::string(rest) + "}";
}

TEST_F(DomainRouteStoreTest, WithoutAFileTheDefaultDocumentIsReadAndNothingIsWritten) {
  const auto loaded = load_domain_route_document(fs_, data_dir_);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text;
  EXPECT_EQ(*loaded, default_domain_route_document());
  EXPECT_EQ(loaded->revision, 0u);
  EXPECT_FALSE(loaded->enabled);
  EXPECT_EQ(loaded->draft.domains.size(), 12u);
  EXPECT_EQ(loaded->draft.tools, std::vector<std::string>{"openai"});
  EXPECT_TRUE(loaded->draft.custom_domains.empty());
  EXPECT_EQ(loaded->draft.target, "");
  EXPECT_FALSE(loaded->applied.has_value());
  EXPECT_FALSE(std::filesystem::exists(data_dir_ / "local-routing"));
}

// The default draft is taken from the registry as it stands, so its domains must already be in the
// form validation leaves them in.
TEST_F(DomainRouteStoreTest, ThePresetsHoldOnlyDomainsInTheirStoredForm) {
  const auto& presets = domain_route_presets();
  // This has to be an ASSERT: the loop below indexes shape by preset position, and a fourth preset
  // would read past its three rows.
  ASSERT_EQ(presets.size(), 3u);
  const std::vector<std::pair<std::string, std::size_t>> shape = {{"openai", 12}, {"claude", 6}, {"gemini", 3}};
  for (std::size_t i = 0; i < presets.size(); ++i) {
    SCOPED_TRACE(presets[i].id);
    EXPECT_EQ(presets[i].id, shape[i].first);
    EXPECT_EQ(presets[i].domains.size(), shape[i].second);
    EXPECT_FALSE(presets[i].sources.empty());
    const auto validated = validate_domain_policy(policy_of(presets[i].domains));
    ASSERT_TRUE(validated.has_value()) << validated.error().text;
    EXPECT_EQ(validated->domains, presets[i].domains);
  }
  // Bare domain first, then its wildcard.
  for (std::size_t i = 0; i < 2; ++i) {
    // The first two presets are laid out in pairs, while gemini holds three plain names. Reading d
    // + 1 stays in bounds because 12 and 6 are even.
    for (std::size_t d = 0; d < presets[i].domains.size(); d += 2) {
      EXPECT_EQ("*." + presets[i].domains[d], presets[i].domains[d + 1]);
    }
  }
  const auto draft = validate_domain_policy(default_domain_policy());
  ASSERT_TRUE(draft.has_value());
  EXPECT_EQ(*draft, default_domain_policy());
}

TEST_F(DomainRouteStoreTest, ASavedDocumentIsPrettyPrivateAndReadsBackWhole) {
  Document document = default_domain_route_document();
  document.revision = 1;
  document.enabled = true;
  // An enabled document without an applied policy is refused on load. This one differs from the
  // draft, so mixing up the two would show when the document is read back.
  document.applied = policy_of({"chat.example.com", "*.example.org"}, "Proxy");
  ASSERT_TRUE(save_domain_route_document(fs_, data_dir_, document).has_value());

  EXPECT_EQ(test::mode_of(file().parent_path()), 0700u);
  const std::string text = read_bytes(file());
  EXPECT_TRUE(text.starts_with("{\n  \"schemaVersion\": 1,\n  \"revision\": 1,\n  \"enabled\": true,\n  \"draft\": {"));
  EXPECT_NE(text.back(), '\n');
  const auto loaded = load_domain_route_document(fs_, data_dir_);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text;
  EXPECT_EQ(*loaded, document);
  // A save that works through a temporary file must have renamed or removed it by now.
  EXPECT_EQ(test::entry_names(file().parent_path()), std::set<std::string>{"domains.json"});
}

TEST_F(DomainRouteStoreTest, EntriesAreNormalisedToTheDomainTheyName) {
  const struct {
    std::string given;
    std::string stored;
  } cases[] = {
      {" HTTPS://Chat.OpenAI.com/* ", "chat.openai.com"},
      {"*.Example.COM/", "*.example.com"},
      {"\u3000example.net\t", "example.net"},
      {"a-b.example.com", "a-b.example.com"},
      {"1.2.3", "1.2.3"},  // three numbers are no IPv4 address
      {"xn--fiqs8s.xn--fiqz9s", "xn--fiqs8s.xn--fiqz9s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    const auto policy = validate_domain_policy(policy_of({c.given}));
    ASSERT_TRUE(policy.has_value()) << policy.error().text;
    EXPECT_EQ(policy->domains, std::vector<std::string>{c.stored});
  }
}

TEST_F(DomainRouteStoreTest, WhatIsNoDomainNameIsRefused) {
  const std::vector<std::string> refused = {
      "example.com/path", "example.com//", "example.com:443", "user@example.com", "http://example.com",
      "1.2.3.4",          "*.com",         "a..example.com",  "example.com.",     "-a.example.com",
      "a-.example.com",   "a_b.example.com", "例子.example.com", "localhost",       "",
      "*.",               "example.com?q=1", std::string(64, 'a') + ".com",         "*.*.example.com",
  };
  for (const auto& entry : refused) {
    SCOPED_TRACE(entry);
    expect_failure(validate_domain_policy(policy_of({entry})), AppError::Kind::InvalidInput, kDomainEntryText);
  }
  EXPECT_TRUE(validate_domain_policy(policy_of({std::string(63, 'a') + ".com"})).has_value());
}

TEST_F(DomainRouteStoreTest, DuplicatesCountAfterNormalisingAndAWildcardIsItsOwnEntry) {
  expect_failure(validate_domain_policy(policy_of({"Example.com", "example.com/"})), AppError::Kind::InvalidInput,
                 kDuplicateDomainText);
  const auto both = validate_domain_policy(policy_of({"example.com", "*.example.com"}));
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->domains.size(), 2u);
}

TEST_F(DomainRouteStoreTest, CountAndTargetLimits) {
  std::vector<std::string> hundred;
  for (int i = 0; i < 100; ++i) hundred.push_back("d" + std::to_string(i) + ".example.com");
  EXPECT_TRUE(validate_domain_policy(policy_of(hundred)).has_value());
  hundred.push_back("more.example.com");
  expect_failure(validate_domain_policy(policy_of(hundred)), AppError::Kind::InvalidInput, kDomainPolicyLimitsText);

  // Spaces around a target are trimmed, but a tab or newline at its end is refused, so the control
  // character check must see the text before any trimming that would remove them. U+0085 shows
  // that the check reaches beyond ASCII.
  const struct {
    std::string target;
    std::optional<std::string> stored;  // none: refused
  } targets[] = {
      {"  AI 出口  ", "AI 出口"},
      {"", ""},
      {std::string(2048, 'x'), std::string(2048, 'x')},
      {std::string(2049, 'x'), std::nullopt},
      {"AI\t", std::nullopt},
      {"AI\n", std::nullopt},
      {"AI\u0085", std::nullopt},
  };
  for (const auto& t : targets) {
    SCOPED_TRACE(t.target);
    const auto policy = validate_domain_policy(policy_of({"example.com"}, t.target));
    if (!t.stored) {
      expect_failure(policy, AppError::Kind::InvalidInput, kDomainPolicyLimitsText);
      continue;
    }
    ASSERT_TRUE(policy.has_value()) << policy.error().text;
    EXPECT_EQ(policy->target, *t.stored);
  }
}

TEST_F(DomainRouteStoreTest, ABadDocumentFailsEveryLoadAndStaysOnDisk) {
  constexpr std::string_view kDraft = R"({"domains":["example.com"],"target":"AI","tools":[],"customDomains":["example.com"]})";
  // Text that is no such document names the file by its path in the data folder.
  const std::string kDamaged = "local-routing/domains.json: " + std::string(kDomainRouteDamagedText);
  // The error member is only a view, so its text must outlive the table. That is why kDamaged is a
  // named string declared before it.
  const struct {
    std::string text;
    AppError::Kind kind;
    std::string_view error;
  } cases[] = {
      {document_text(kDraft, R"(,"note":1)"), AppError::Kind::Config, kDamaged},
      {"{", AppError::Kind::Config, kDamaged},
      {R"({"schemaVersion":1,"revision":4,"enabled":false})", AppError::Kind::Config, kDamaged},
      {R"({"schemaVersion":2,"revision":4,"enabled":false,"draft":)" + std::string(kDraft) + "}",
       AppError::Kind::Config, kDomainRouteStateText},
      {R"({"schemaVersion":1,"revision":4,"enabled":true,"draft":)" + std::string(kDraft) + "}",
       AppError::Kind::Config, kDomainRouteStateText},
      {document_text(R"({"domains":["1.2.3.4"],"target":"AI"})"), AppError::Kind::InvalidInput, kDomainEntryText},
      {document_text(kDraft, R"(,"applied":{"domains":["a.com","A.com"],"target":"AI"})"),
       AppError::Kind::InvalidInput, kDuplicateDomainText},
  };
  // The rows fail at different stages. An unknown key, cut-off JSON or a missing draft counts as
  // damaged and names the file; schema version 2, or enabled without an applied policy, is a bad
  // state; a bad domain keeps the kind and text of the policy check.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_document(c.text);
    expect_failure(load_domain_route_document(fs_, data_dir_), c.kind, c.error);
    EXPECT_EQ(read_bytes(file()), c.text);
  }
}

TEST_F(DomainRouteStoreTest, AnOlderDraftOfDomainsAloneReadsThemAsCustomDomainsWithoutRewriting) {
  // This draft has neither tools nor customDomains, so the load takes its domains as custom ones,
  // after normalising: Example.com arrives as example.com in both lists.
  const std::string text = document_text(R"({"domains":["Example.com","*.example.org"],"target":" AI "})",
                                         R"(,"applied":{"domains":["example.com"],"target":"AI"})");
  write_document(text);
  const auto loaded = load_domain_route_document(fs_, data_dir_);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text;
  const std::vector<std::string> domains = {"example.com", "*.example.org"};
  EXPECT_EQ(loaded->draft.domains, domains);
  EXPECT_EQ(loaded->draft.custom_domains, domains);
  EXPECT_TRUE(loaded->draft.tools.empty());
  EXPECT_EQ(loaded->draft.target, "AI");
  ASSERT_TRUE(loaded->applied.has_value());
  // The fallback is for the draft alone: applied lacks the same keys, yet its custom list stays
  // empty.
  EXPECT_TRUE(loaded->applied->custom_domains.empty());
  EXPECT_EQ(read_bytes(file()), text);
}

TEST_F(DomainRouteStoreTest, ALinkedRoutingFolderIsRefusedBeforeAnythingIsWritten) {
  const auto elsewhere = scratch_ / "elsewhere";
  std::filesystem::create_directory(elsewhere);
  std::filesystem::create_directory_symlink(elsewhere, data_dir_ / "local-routing");
  // Following the link would put the document outside the data folder, so the save must stop with
  // a conflict and leave nothing in the linked folder.
  expect_failure(save_domain_route_document(fs_, data_dir_, default_domain_route_document()), AppError::Kind::Conflict,
                 kRouteConfigLinkText);
  EXPECT_TRUE(test::entry_names(elsewhere).empty());
}

TEST_F(DomainRouteStoreTest, ASelectionJoinsItsPresetsInOrderBeforeTheCustomDomainsEachOnce) {
  // The selection's order decides, not the registry's, so gemini's 3 domains come before claude's
  // 6. Claude.AI normalises to claude.ai, which the preset already brought in, so just
  // x.example.com is added, making 10.
  const auto built = build_domain_policy(
      {.tools = {"gemini", "claude"}, .custom_domains = {"Claude.AI", "https://x.example.com/"}, .target = " AI "});
  ASSERT_TRUE(built.has_value()) << built.error().text;
  const std::vector<std::string> domains = {
      "gemini.google.com", "aistudio.google.com", "generativelanguage.googleapis.com",
      "claude.ai",         "*.claude.ai",         "claude.com",
      "*.claude.com",      "anthropic.com",       "*.anthropic.com",
      "x.example.com"};
  EXPECT_EQ(built->domains, domains);
  EXPECT_EQ(built->custom_domains, (std::vector<std::string>{"claude.ai", "x.example.com"}));
  EXPECT_EQ(built->tools, (std::vector<std::string>{"gemini", "claude"}));
  EXPECT_EQ(built->target, "AI");

  expect_failure(build_domain_policy({.tools = {"OpenAI"}, .custom_domains = {}, .target = ""}),
                 AppError::Kind::InvalidInput, kToolUnknownText);
  // Overlap between a custom entry and a preset is merged, but two custom entries that normalise
  // to the same name are an error.
  expect_failure(build_domain_policy({.tools = {}, .custom_domains = {"a.example", "A.example/"}, .target = ""}),
                 AppError::Kind::InvalidInput, kDuplicateDomainText);
}

TEST_F(DomainRouteStoreTest, TheRevisionCheckRaisesOnlyTheRevisionThePageSaw) {
  Document document = default_domain_route_document();
  document.revision = 4;
  expect_failure(check_domain_route_revision(document, 3), AppError::Kind::Conflict, kDomainRouteStaleText);
  EXPECT_EQ(document.revision, 4u);
  ASSERT_TRUE(check_domain_route_revision(document, 4).has_value());
  EXPECT_EQ(document.revision, 5u);
  // One step past the largest 64-bit value would wrap to 0, so even a matching revision is
  // refused, with its own text.
  document.revision = std::numeric_limits<std::uint64_t>::max();
  expect_failure(check_domain_route_revision(document, document.revision), AppError::Kind::Conflict,
                 kDomainRouteRevisionExhaustedText);
}

}  // namespace
// The page checks a domain list before it saves it; both sides read this one table of entries.
TEST_F(DomainRouteStoreTest, TheEntriesThePageAcceptsAreTheOnesStored) {
  std::ifstream table(std::string(brimvale::test::source_dir()) + "/tests/storage/domain_entries.json");
  ASSERT_TRUE(table.is_open());
  const auto cases = nlohmann::json::parse(table);
  // An empty table would let the loop below pass without checking anything.
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    const auto entry = c.at("entry").get<std::string>();
    const auto policy = validate_domain_policy(policy_of({entry}));
    // A null marks an entry to refuse. A row without the key makes at() throw, which fails the
    // test instead of skipping the row.
    if (c.at("stored").is_null()) {
      EXPECT_FALSE(policy.has_value()) << entry;
    } else {
      ASSERT_TRUE(policy.has_value()) << entry;
      EXPECT_EQ(policy->domains, std::vector<std::string>{c.at("stored").get<std::string>()}) << entry;
    }
  }
}

}  // namespace brimvale::storage
