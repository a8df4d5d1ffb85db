/*
 * Checks reading and writing of the local route records. RouteSettings goes through the tree
 * reader, whose errors carry no position, while RouteDocument, Rule and Lease are read from text
 * and report line and column. Rows compare the record written out again, or the exact error. The
 * points that matter most are which absent keys get a default and which are refused, and that an
 * empty or absent value keeps its meaning through a round trip.
 */
#include "records/local_route.h"

#include <gtest/gtest.h>

#include "reading.h"
#include "util/json_write.h"

namespace brimvale {
namespace {

using local_route::Lease;
using local_route::RouteDocument;
using local_route::RouteSettings;
using local_route::Rule;
using testing::doc;
using testing::run;
using testing::tree;

// Expected `allowedUrls` content when the input does not give that key. It must match the defaults
// of the reader in content and in order.
constexpr std::string_view kDefaultUrls =
    R"([{"url":"https://chatgpt.com/backend-api/codex","enabled":true},{"url":"https://api.openai.com/v1","enabled":true}])";

// Both arguments are JSON text spliced in unquoted, so port is digits and urls is a whole array.
// Mode, upstream and proxy are fixed, which limits this helper to inputs that use those same
// values.
std::string settings_read_back(std::string_view port, std::string_view urls) {
  return std::string(R"({"listenPort":)") + std::string(port) +
         R"(,"mode":"native","upstream":"openai_api","outboundProxy":"","allowedUrls":)" + std::string(urls) + "}";
}

// An explicit empty list means that no URL is listed and must not be replaced by the defaults;
// they apply when the key is absent, or when the array form stops after its fourth element. Two
// elements are too few, since the first four have no default. The port is an unsigned 16-bit
// number: 0 is accepted here, 65536 is the first value too large, and a fraction is a type error,
// not a value to round.
TEST(RouteSettingsRead, DefaultUrlsOnlyWhenTheKeyIsAbsent) {
  // Holds the three middle keys without braces or outer commas, so rows can put a port before it
  // and a URL list after it.
  const std::string base = R"("mode":"native","upstream":"openai_api","outboundProxy":"")";
  run({
      {tree<RouteSettings>, "{\"listenPort\":8080," + base + "}", settings_read_back("8080", kDefaultUrls)},
      {tree<RouteSettings>, R"([8080,"native","openai_api",""])", settings_read_back("8080", kDefaultUrls)},
      {tree<RouteSettings>, "{\"listenPort\":8080," + base + ",\"allowedUrls\":[]}", settings_read_back("8080", "[]")},
      {tree<RouteSettings>, "{\"listenPort\":0," + base + "}", settings_read_back("0", kDefaultUrls)},
      {tree<RouteSettings>, "{\"listenPort\":80," + base + ",\"allowedUrls\":[[\"https://x\",false]]}",
       settings_read_back("80", R"([{"url":"https://x","enabled":false}])")},
      {tree<RouteSettings>, "{\"listenPort\":65536," + base + "}", "invalid value: integer `65536`, expected u16"},
      {tree<RouteSettings>, "{\"listenPort\":70000," + base + "}", "invalid value: integer `70000`, expected u16"},
      {tree<RouteSettings>, "{\"listenPort\":-1," + base + "}", "invalid value: integer `-1`, expected u16"},
      {tree<RouteSettings>, "{\"listenPort\":8080.5," + base + "}", "invalid type: floating point `8080.5`, expected u16"},
      {tree<RouteSettings>, R"({"listenPort":1,"mode":"Native","upstream":"chatgpt","outboundProxy":""})",
       "unknown variant `Native`, expected `native` or `compatible`"},
      {tree<RouteSettings>, R"({"listenPort":1,"mode":"native","upstream":"openai","outboundProxy":""})",
       "unknown variant `openai`, expected `chatgpt` or `openai_api`"},
      {tree<RouteSettings>, R"({"listenPort":1,"mode":"native","upstream":"chatgpt","outboundProxy":null})",
       "invalid type: null, expected a string"},
      {tree<RouteSettings>, R"({"listenPort":1,"mode":"native","upstream":"chatgpt","outboundProxy":"","token":""})",
       "unknown field `token`, expected one of `listenPort`, `mode`, `upstream`, `outboundProxy`, `allowedUrls`"},
      {tree<RouteSettings>, R"({"listenPort":1,"mode":"native","upstream":"chatgpt"})", "missing field `outboundProxy`"},
      {tree<RouteSettings>, R"([8080,"native"])", "invalid length 2, expected struct RouteSettings with 5 elements"},
      {tree<RouteSettings>, "{\"listenPort\":1," + base + ",\"allowedUrls\":[{\"url\":\"u\",\"enabled\":true,\"note\":\"\"}]}",
       "unknown field `note`, expected `url` or `enabled`"},
      {tree<RouteSettings>, "{\"listenPort\":1," + base + ",\"allowedUrls\":[{\"url\":\"u\"}]}", "missing field `enabled`"},
  });
}

// Defaults also apply inside a nested record: the stored settings have no `allowedUrls`, yet the
// document comes back with the default list. In a Lease, `original` may be absent or null and is
// written as null in both cases. The array form has no way to skip it, so null must hold its
// place.
TEST(RouteDocumentRead, StoredSettingsAndLeaseRefuseUnknownKeys) {
  // Its length enters the column expected for the missing access token: 58 characters of document
  // head, 101 of settings and the closing brace make 160.
  const std::string settings = R"({"listenPort":15721,"mode":"compatible","upstream":"chatgpt","outboundProxy":"http://127.0.0.1:7890"})";
  const std::string token = std::string(32, 'a');
  run({
      {doc<RouteDocument>, R"({"schemaVersion":2,"revision":9,"enabled":true,"settings":)" + settings + R"(,"accessToken":")" + token + "\"}",
       R"({"schemaVersion":2,"revision":9,"enabled":true,"settings":{"listenPort":15721,"mode":"compatible","upstream":"chatgpt","outboundProxy":"http://127.0.0.1:7890","allowedUrls":)" +
           std::string(kDefaultUrls) + R"(},"accessToken":")" + token + "\"}"},
      // Version and token form are the loader's checks.
      {doc<RouteDocument>, R"({"schemaVersion":7,"revision":0,"enabled":false,"settings":)" + settings + R"(,"accessToken":"x"})",
       R"({"schemaVersion":7,"revision":0,"enabled":false,"settings":{"listenPort":15721,"mode":"compatible","upstream":"chatgpt","outboundProxy":"http://127.0.0.1:7890","allowedUrls":)" +
           std::string(kDefaultUrls) + R"(},"accessToken":"x"})"},
      {doc<RouteDocument>, R"({"schemaVersion":2,"revision":9,"enabled":true,"settings":)" + settings + "}",
       "missing field `accessToken` at line 1 column 160"},
      {doc<Rule>, R"(["https://x",true])", R"({"url":"https://x","enabled":true})"},
      {doc<Rule>, R"({"url":"https://x","enabled":true,"x":1})", "unknown field `x`, expected `url` or `enabled` at line 1 column 38"},
      {doc<Rule>, "true", "invalid type: boolean `true`, expected struct Rule at line 1 column 4"},
      {doc<Lease>, R"({"configPath":"/c/config.toml","installed":"i","backupName":"b"})",
       R"({"configPath":"/c/config.toml","original":null,"installed":"i","backupName":"b"})"},
      {doc<Lease>, R"({"configPath":"p","original":null,"installed":"i","backupName":"b"})",
       R"({"configPath":"p","original":null,"installed":"i","backupName":"b"})"},
      {doc<Lease>, R"(["p","o","i","b"])", R"({"configPath":"p","original":"o","installed":"i","backupName":"b"})"},
      {doc<Lease>, R"(["p",null,"i"])", "invalid length 3, expected struct Lease with 4 elements at line 1 column 14"},
      {doc<Lease>, R"({"configPath":"p","installed":"i"})", "missing field `backupName` at line 1 column 34"},
      {doc<Lease>, R"({"configPath":"p","installed":"i","backupName":"b","at":0})",
       "unknown field `at`, expected one of `configPath`, `original`, `installed`, `backupName` at line 1 column 56"},
  });
}

TEST(LocalRouteJson, GoldenFormsAndRoundTrip) {
  // A single URL that is disabled and not among the defaults, so a reader that fell back to the
  // default list would fail the round trip.
  const RouteDocument stored{2, 3, true,
                             RouteSettings{15721, RouteMode::Native, Upstream::OpenaiApi, "", {Rule{"https://x/v1", false}}},
                             "0123456789abcdef0123456789abcdef"};
  EXPECT_EQ(to_pretty_json(to_json_value(stored)),
            "{\n"
            "  \"schemaVersion\": 2,\n"
            "  \"revision\": 3,\n"
            "  \"enabled\": true,\n"
            "  \"settings\": {\n"
            "    \"listenPort\": 15721,\n"
            "    \"mode\": \"native\",\n"
            "    \"upstream\": \"openai_api\",\n"
            "    \"outboundProxy\": \"\",\n"
            "    \"allowedUrls\": [\n"
            "      {\n"
            "        \"url\": \"https://x/v1\",\n"
            "        \"enabled\": false\n"
            "      }\n"
            "    ]\n"
            "  },\n"
            "  \"accessToken\": \"0123456789abcdef0123456789abcdef\"\n"
            "}");
  testing::expect_reads_back(stored);
  // An empty list stays empty through a write and a read; it does not turn into the defaults.
  testing::expect_reads_back(RouteSettings{1, RouteMode::Compatible, Upstream::Chatgpt, "socks5://h:1", {}});
  // The backslashes, quotes and newline have to be escaped on writing and restored on reading.
  testing::expect_reads_back(Lease{"C:\\Users\\u\\.codex\\config.toml", std::nullopt, "model = \"x\"\n", "config.toml.bak"});
  // An empty original is not the same as an absent one above: it must come back as an empty string
  // and not turn into null.
  testing::expect_reads_back(Lease{"p", "", "i", "b"});
}

}  // namespace
}  // namespace brimvale
