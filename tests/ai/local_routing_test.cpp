// The local route's settings document and its checks: the allowed URLs, the ports and the outbound
// proxy, the stored file's form, and what a stored file must hold to load.

#include "ai/local_routing.h"

#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/linux_file_system.h"
#include "support/scratch_folder.h"

namespace brimvale::ai {
namespace {

using local_route::Rule;
using test::read_bytes;
using test::write_bytes;

// Every URL becomes an enabled rule and the order is kept, so entry i of a validated result can be
// compared with entry i of the input.
std::vector<Rule> rules_of(const std::vector<std::string>& urls) {
  std::vector<Rule> rules;
  for (const auto& url : urls) rules.push_back(Rule{.url = url, .enabled = true});
  return rules;
}

// Each row is validated alone. The first shows several steps at once: the surrounding blanks go,
// including the full-width space U+3000, the host is lowercased and all three closing slashes are
// dropped. Port 443 disappears because it is the https default, while 8443 stays. A host outside
// ASCII comes back in its punycode form.
TEST(AllowedUrls, AreNormalisedToHttpsDomainsWithPlainPaths) {
  const struct {
    std::string url;
    std::string normalized;
  } cases[] = {
      {" \u3000https://Chatgpt.COM/backend-api/codex/// \t", "https://chatgpt.com/backend-api/codex"},
      {"https://api.openai.com:443/v1", "https://api.openai.com/v1"},
      {"https://api.openai.com:8443/v1/", "https://api.openai.com:8443/v1"},
      {"https://example.com/", "https://example.com"},
      {"https://example.com", "https://example.com"},
      {"https://bücher.example/a", "https://xn--bcher-kva.example/a"},
  };
  for (const auto& c : cases) {
    // The list holds one URL, so index 0 is its result. The ASSERT has to come before that access,
    // because a refusal carries no list to index.
    const auto normalized = validate_allowed_urls(rules_of({c.url}));
    ASSERT_TRUE(normalized.has_value()) << c.url << ": " << normalized.error().text;
    EXPECT_EQ((*normalized)[0].url, c.normalized) << c.url;
  }
}

// Each row is meant to break one rule, and all of them must give the same error text, so the
// caller can't tell from it which rule failed. `%31` is merely an encoded "1", which shows that
// percent escapes are refused even for harmless characters. The last row is 20 bytes of prefix
// plus 2,029 letters, 2,049 in all, one byte over the limit.
TEST(AllowedUrls, RefuseEverythingButAPlainHttpsDomainUrl) {
  const std::string refused[] = {
      "http://example.com/v1",
      "https://127.0.0.1/v1",
      "https://[::1]/v1",
      "https://user@example.com/v1",
      "https://user:pw@example.com/v1",
      "https://example.com/v1?x=1",
      "https://example.com/v1#top",
      "https://example.com/v%31",
      "https://example.com/./v1",
      "https://example.com/a/../v1",
      "https://example.com/a b",
      "https://example.com/a\u00a0b",
      "https://example.com\\v1",
      "https://example.com/路径",
      "not a url",
      "https://example.com/" + std::string(2049 - 20, 'a'),
  };
  for (const auto& url : refused) {
    const auto checked = validate_allowed_urls(rules_of({url}));
    ASSERT_FALSE(checked.has_value()) << url;
    EXPECT_EQ(checked.error().kind, AppError::Kind::InvalidInput);
    EXPECT_EQ(checked.error().text, kAllowedUrlsText) << url;
  }
  // 2,048 bytes after trimming are allowed.
  const std::string longest = "https://example.com/" + std::string(2048 - 20, 'a');
  // Guards the hand-counted prefix length of 20. Were the prefix edited, the boundary check below
  // would no longer sit on the limit.
  ASSERT_EQ(longest.size(), 2048U);
  // The four added spaces make the raw input 2,052 bytes, so this fails if the length is ever
  // measured before trimming.
  EXPECT_TRUE(validate_allowed_urls(rules_of({"  " + longest + "  "})).has_value());
}

// The limit is inclusive: p0 to p99 are 100 entries and pass, and p100 makes 101.
TEST(AllowedUrls, HoldAtMostAHundredDistinctEntries) {
  std::vector<std::string> urls;
  for (int i = 0; i < 100; ++i) urls.push_back("https://example.com/p" + std::to_string(i));
  const auto hundred = validate_allowed_urls(rules_of(urls));
  ASSERT_TRUE(hundred.has_value());
  EXPECT_EQ(hundred->size(), 100U);
  // This entry differs from all the others, so the refusal comes from the count and not from the
  // duplicate check, which has its own text.
  urls.push_back("https://example.com/p100");
  EXPECT_EQ(validate_allowed_urls(rules_of(urls)).error().text, kAllowedUrlsText);

  // Duplicates are found after normalisation. `/v1` and `/v1/` become the same URL, as do two
  // spellings of the host that differ only in case.
  for (const auto& pair : {std::vector<std::string>{"https://example.com/v1", "https://example.com/v1/"},
                           std::vector<std::string>{"https://Example.com/v1", "https://example.COM/v1"}}) {
    const auto duplicated = validate_allowed_urls(rules_of(pair));
    ASSERT_FALSE(duplicated.has_value());
    EXPECT_EQ(duplicated.error().text, kDuplicateUrlText);
  }
  // `enabled` is kept as it came.
  const auto kept = validate_allowed_urls({Rule{.url = "https://a.example", .enabled = false}});
  ASSERT_TRUE(kept.has_value());
  EXPECT_FALSE((*kept)[0].enabled);
}

TEST(RouteSettingsCheck, TheListenPortAndTheOutboundProxy) {
  const struct {
    std::uint16_t listen;
    std::string outbound;
    std::optional<std::string_view> refusal;
    std::string proxy = {};
  } cases[] = {
      {7891, "", std::nullopt, "http://127.0.0.1:7890"},
      {7890, "", kListenPortText},
      {1023, "", kListenPortText},
      {1024, "", std::nullopt, "http://127.0.0.1:7890"},
      {7891, "socks5h://localhost:1080", std::nullopt, "socks5h://localhost:1080"},
      {7891, "socks5://[::1]:1080/", std::nullopt, "socks5://[::1]:1080/"},
      {7891, "https://127.0.0.1:8443", std::nullopt, "https://127.0.0.1:8443"},
      {7891, "http://127.0.0.1:80", kOutboundRefusedText},
      {7891, "https://127.0.0.1:443", kOutboundRefusedText},
      {7891, "http://127.0.0.1", kOutboundRefusedText},
      {7891, "http://u:p@127.0.0.1:8080", kOutboundRefusedText},
      {7891, "http://127.0.0.1:8080/path", kOutboundRefusedText},
      {7891, "http://127.0.0.1:8080?q", kOutboundRefusedText},
      {7891, "http://127.0.0.1:7891", kOutboundRefusedText},
      {7891, "http://192.168.1.2:8080", kOutboundRefusedText},
      {7891, "ftp://127.0.0.1:2121", kOutboundRefusedText},
      {7891, "127.0.0.1:8080", kOutboundUnparsedText},
      {7891, "http://127.0.0.1:99999", kOutboundUnparsedText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outbound + " on " + std::to_string(c.listen));
    // Starting from the defaults leaves only the two fields under test to vary, so a refusal can't
    // come from another setting.
    local_route::RouteSettings settings = default_route_document().settings;
    settings.listen_port = c.listen;
    settings.outbound_proxy = c.outbound;
    const auto checked = validate_route_settings(settings, 7890);
    // An empty `refusal` marks a row that must pass, and `proxy` is compared only for those rows.
    if (c.refusal) {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().kind, AppError::Kind::InvalidInput);
      EXPECT_EQ(checked.error().text, *c.refusal);
    } else {
      ASSERT_TRUE(checked.has_value()) << checked.error().text;
      EXPECT_EQ(*checked, c.proxy);
    }
  }
}

// Starting one below the maximum lets the first raise succeed and land exactly on it. The second
// must fail and leave the number alone: unsigned arithmetic would otherwise wrap to 0, and a newer
// document would look older than its predecessors.
TEST(RouteRevision, StopsAtItsLargestValue) {
  local_route::RouteDocument document = default_route_document();
  document.revision = std::numeric_limits<std::uint64_t>::max() - 1;
  ASSERT_TRUE(raise_route_revision(document).has_value());
  EXPECT_EQ(document.revision, std::numeric_limits<std::uint64_t>::max());
  const auto refused = raise_route_revision(document);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, AppError::Kind::Conflict);
  EXPECT_EQ(refused.error().text, kRouteRevisionExhaustedText);
  EXPECT_EQ(document.revision, std::numeric_limits<std::uint64_t>::max());
}

// GoogleTest builds a new fixture object for each test. The fixture itself never creates
// `folder()`; the missing-file test depends on that, since it asserts that loading doesn't create
// the folder either.
class RouteDocumentTest : public ::testing::Test {
 protected:
  std::filesystem::path folder() const { return scratch_ / "local-routing"; }
  std::filesystem::path file() const { return folder() / "settings.json"; }

  test::ScratchFolder scratch_;
  platform::LinuxFileSystem fs_;
};

// Two loads of the same empty place give different tokens, because neither stores its own. A
// caller that needs a lasting token must save the document it got.
TEST_F(RouteDocumentTest, AMissingFileIsTheDefaultWithAFreshTokenAndNothingWritten) {
  const auto first = load_route_document(fs_, folder());
  const auto second = load_route_document(fs_, folder());
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(first->schema_version, 2U);
  EXPECT_EQ(first->revision, 0U);
  EXPECT_FALSE(first->enabled);
  EXPECT_EQ(first->settings.listen_port, 15731);
  EXPECT_EQ(first->settings.mode, RouteMode::Compatible);
  EXPECT_EQ(first->settings.upstream, Upstream::Chatgpt);
  EXPECT_EQ(first->settings.allowed_urls, local_route::default_allowed_urls());
  // 32 characters are the 16 bytes of a UUID in hex without its hyphens; the next line admits
  // lowercase digits only.
  EXPECT_EQ(first->access_token.size(), 32U);
  EXPECT_EQ(first->access_token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(first->access_token[12], '4');  // a version-4 UUID's digits
  EXPECT_NE(first->access_token, second->access_token);
  EXPECT_FALSE(std::filesystem::exists(folder()));
}

// Saving writes schema version 2 whatever the document in memory says. The 1 set here never
// reaches the file, which is why the expected document is changed to 2 before the final
// comparison.
TEST_F(RouteDocumentTest, TheStoredFileIsIndentedJsonWithoutAFinalLineBreakAndReadsBack) {
  local_route::RouteDocument document = default_route_document();
  document.schema_version = 1;
  document.revision = 7;
  ASSERT_TRUE(save_route_document(fs_, folder(), document).has_value());
  const std::string text = read_bytes(file());
  // Key order and the two-space indent are part of the check, so reordering the written fields
  // breaks this test even though the JSON would mean the same.
  EXPECT_TRUE(text.starts_with("{\n  \"schemaVersion\": 2,\n  \"revision\": 7,\n  \"enabled\": false,\n  \"settings\": {\n"
                               "    \"listenPort\": 15731,\n"))
      << text;
  EXPECT_TRUE(text.ends_with("\n  \"accessToken\": \"" + document.access_token + "\"\n}")) << text;
  // Only the owner may read or write the file, which holds the access token in plain text.
  EXPECT_EQ(test::mode_of(file()), 0600U);
  const auto loaded = load_route_document(fs_, folder());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text;
  document.schema_version = 2;
  EXPECT_EQ(*loaded, document);
}

TEST_F(RouteDocumentTest, AStoredFileThatIsNotADocumentIsNeverRepaired) {
  std::filesystem::create_directories(folder());
  // 32 hex digits in mixed case: a stored token may hold capitals, although the generated ones
  // don't.
  const std::string token = "0123456789abcdefABCDEF0123456789";
  // The placeholders are filled in a different order from the parameters. `urls` lands inside
  // `settings` and `extra` after the token at the top level, so each must bring its own leading
  // comma. Doubled braces are fmt's escape for a single one.
  const auto document = [&](std::string_view schema, std::string_view token_text, std::string_view extra = "",
                            std::string_view urls = "") {
    return fmt::format(R"({{"schemaVersion":{},"revision":3,"enabled":false,"settings":{{"listenPort":15731,)"
                       R"("mode":"native","upstream":"openai_api","outboundProxy":""{}}},"accessToken":"{}"{}}})",
                       schema, urls, token_text, extra);
  };
  const struct {
    const char* name;
    std::string text;
    std::string_view refusal;
  } cases[] = {
      {"an unknown key", document("2", token, R"(,"more":1)"), kRouteDamagedText},
      {"no token", R"({"schemaVersion":2,"revision":0,"enabled":false,"settings":{"listenPort":1,"mode":"native",)"
                   R"("upstream":"chatgpt","outboundProxy":""}})",
       kRouteDamagedText},
      {"an unknown mode", fmt::format(R"({{"schemaVersion":2,"revision":0,"enabled":false,"settings":{{)"
                                      R"("listenPort":1,"mode":"fast","upstream":"chatgpt","outboundProxy":""}},)"
                                      R"("accessToken":"{}"}})",
                                      token),
       kRouteDamagedText},
      {"schema 3", document("3", token), kRouteVersionOrTokenText},
      {"a token of 31", document("2", token.substr(1)), kRouteVersionOrTokenText},
      {"a token of 33", document("2", token + "a"), kRouteVersionOrTokenText},
      {"a token with g", document("2", "g" + token.substr(1)), kRouteVersionOrTokenText},
      {"a refused URL", document("2", token, "", R"(,"allowedUrls":[{"url":"http://a.example","enabled":true}])"),
       kAllowedUrlsText},
  };
  // The rows share one path, each overwriting the last. Comparing the bytes after the failed load
  // shows that the loader left the file as it found it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(file(), c.text);
    const auto loaded = load_route_document(fs_, folder());
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().text, c.refusal);
    EXPECT_EQ(read_bytes(file()), c.text);
  }

  // Schema 1 still loads. The document carries no `allowedUrls`, so the default list is filled in,
  // the version is reported as 2, and the token keeps its capitals.
  write_bytes(file(), document("1", token));
  const auto old_schema = load_route_document(fs_, folder());
  ASSERT_TRUE(old_schema.has_value()) << old_schema.error().text;
  EXPECT_EQ(old_schema->schema_version, 2U);
  EXPECT_EQ(old_schema->settings.allowed_urls, local_route::default_allowed_urls());
  EXPECT_EQ(old_schema->access_token, token);
}

}  // namespace
}  // namespace brimvale::ai
