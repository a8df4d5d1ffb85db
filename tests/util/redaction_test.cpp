/*
 * Exercises two sets of redaction rules for log text and the age filter for log entries.
 * redact_app_log_text replaces whole addresses, credentials and local paths, removes control
 * characters and cuts the length; redact_core_log_text keeps more context, replaces just queries,
 * UUIDs and secret values, and does not cut. Both also hide literal secrets registered through
 * set_current_controller_secret or a live HiddenSecret. That registration is shared state, so a
 * test that sets a secret affects later calls until it is replaced.
 */
#include "text/redaction.h"

#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "text/hidden_secrets.h"

namespace brimvale {
namespace {

struct RedactionCase {
  std::string input;
  std::string expected;
};

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out.append(unit);
  return out;
}

// The marks are held as std::string so that the tables can join them to literals with +.
const std::string kAddr(kAddressMark);
const std::string kCred(kCredentialMark);
const std::string kPath(kLocalPathMark);

TEST(AppLogRedaction, HidesAddressesCredentialsAndPaths) {
  // The credential match may start inside a word: "mytoken: value" keeps "my" and "task-123" keeps
  // "ta". It takes an opening quote before the value but leaves the closing one. Order shows in
  // "password=C:\secret\dir rest": the credential rule consumes the drive prefix first, so the
  // path rule finds nothing and " rest" survives.
  const RedactionCase cases[] = {
      // Addresses, any scheme case, up to the next white space.
      {"GET HTTPS://Example.com/a?b=c done", "GET " + kAddr + " done"},
      {"via socks5h://user:pw@host:1080 ok", "via " + kAddr + " ok"},
      {"socks5://127.0.0.1:7890", kAddr},
      {"拉取 https://订阅.example/路径?令牌=值　之后", "拉取 " + kAddr + "　之后"},  // U+3000 is white space
      {"ftp://files.example/x", "ftp://files.example/x"},
      // Credentials: the key word and separator go with the value.
      {"password=hunter2 next", kCred + " next"},
      {"PASSWD: abc", kCred},
      {"API-KEY: xyz", kCred},
      {"api_key=xyz", kCred},
      {"ApiKey = \"xyz\" tail", kCred + "\" tail"},
      {"apikey: 'xyz'", kCred + "'"},
      {R"({"token":"abc","x":1})", R"({")" + kCred + R"(","x":1})"},
      {"mytoken: value", "my" + kCred},
      {"header Bearer abc.def rest", "header " + kCred + " rest"},
      {"BEARER\t\tzz", kCred},
      {"Authorization: Bearer abc", kCred},
      {"authorization=bearer abc def", kCred + " def"},
      {"Proxy-Authorization: Basic dXNlcjpwYXNz", "Proxy-" + kCred},
      {"Authorization: Bearerish", kCred},
      {"key sk-proj_AbC-123 end", "key " + kCred + " end"},
      {"SK-ABC", kCred},
      {"task-123", "ta" + kCred},
      // Local paths run to the end of the line or to a double quote, "<" or ">", spaces included.
      {"open C:\\Program Files\\Brimvale\\core.exe failed", "open " + kPath},
      {"read \"D:\\My Data\\x.yaml\" ok", "read \"" + kPath + "\" ok"},
      {"c:\\lower\\case", kPath},
      {"/home/user name/.config/x <end>", kPath + "<end>"},
      {"at /Users/Ann/Library/配置 文件>", "at " + kPath + ">"},
      {"/usr/lib/x and /HOME/x/", "/usr/lib/x and /HOME/x/"},
      {"open C:\\Users\\张三\\a b.txt\nnext line", "open " + kPath + "next line"},
      // Rule order: addresses, then credentials, then paths.
      {"https://h.example/?token=abc", kAddr},
      {"password=C:\\secret\\dir rest", kCred + " rest"},
      {"C:\\Users\\a token=1", kPath},
      {"token=https://h.example/x", kCred},  // the address mark then reads as the value
  };
  for (const auto& c : cases) EXPECT_EQ(redact_app_log_text(c.input), c.expected) << c.input;
}

TEST(AppLogRedaction, NeverLeavesTheCredentialOfAnAuthorizationHeader) {
  for (const std::string header : {"Authorization: Bearer abc", "authorization:bearer abc", "AUTHORIZATION = Bearer abc",
                                   "\"authorization\": \"Bearer abc\"", "Authorization: Basic abc"}) {
    // Only the absence of the credential is checked, not the whole output, so the spellings need
    // no exact expected text.
    const std::string out = redact_app_log_text(header);
    EXPECT_EQ(out.find("abc"), std::string::npos) << header << " -> " << out;
  }
}

TEST(AppLogRedaction, DropsControlCharactersAndRepairsUtf8) {
  // U+0080 to U+009F are controls encoded as C2 80 to C2 9F, yet C2 A0 is a no-break space and
  // stays, so the lead byte alone cannot decide. Controls have to go after the rules have run,
  // because a path ends at its line break.
  const RedactionCase cases[] = {
      {"a\tb\x01" "c\x7f" "d\xC2\x85" "e\xC2\x9F" "f\r\n", "abcdef"},
      {"中文\n说明", "中文说明"},
      {"keep \xC2\xA0 nbsp", "keep \xC2\xA0 nbsp"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_app_log_text(c.input), c.expected);
}

TEST(AppLogRedaction, CutsByCodePointsBeforeAndAfterTheRules) {
  // After the rules: 640 code points of what remains, controls removed first.
  EXPECT_EQ(redact_app_log_text(repeat("字", 5000)), repeat("字", kRedactedTextLimit));
  // Cutting before the line breaks are removed would leave only 620 of the emoji instead of 640.
  EXPECT_EQ(redact_app_log_text(repeat("\n", 20) + repeat("😀", 700)), repeat("😀", kRedactedTextLimit));
  EXPECT_EQ(redact_app_log_text(repeat("字", 639) + "ab"), repeat("字", 639) + "a");

  // Before the rules: a path that starts the text runs to its line break only when the break lies
  // within the first 4,096 code points; otherwise the rest was never looked at.
  const std::string path_start = "C:\\";  // 3 code points
  // The prefix and 4,091 characters make 4,094 code points, the line break is number 4,095 and the
  // last character number 4,096, so it is just kept. One more character in the next case pushes it
  // out.
  EXPECT_EQ(redact_app_log_text(path_start + repeat("字", 4091) + "\n尾"), kPath + "尾");
  EXPECT_EQ(redact_app_log_text(path_start + repeat("字", 4092) + "\n尾"), kPath);
  // 2,000 Chinese characters are 6,000 bytes: well inside the limit, which counts characters.
  EXPECT_EQ(redact_app_log_text(path_start + repeat("字", 2000) + "\n尾"), kPath + "尾");
}

TEST(CoreLogRedaction, HidesQueriesUuidsAndSecretValues) {
  // Only the value is replaced, so quotes, braces and a scheme word such as Bearer stay, and a
  // JSON line keeps its shape. Unlike the app rules, a key or UUID has to start at a word
  // boundary: "mytoken: abc" and the UUID after "x" are untouched. A UUID behind the key "uuid"
  // counts as a secret value and gets [REDACTED], not [UUID]. Tabs and line breaks stay, while
  // broken UTF-8 is repaired.
  const RedactionCase cases[] = {
      {"GET https://sub.example/path?token=abc&x=1 200", "GET https://sub.example/path?[REDACTED] 200"},
      {"连接 https://例子.com/订阅?令牌=值 失败", "连接 https://例子.com/订阅?[REDACTED] 失败"},
      {"http://a.example/b unchanged", "http://a.example/b unchanged"},
      {"HTTPS://a.example/b?c=1", "HTTPS://a.example/b?c=1"},
      {"id 123E4567-E89B-12D3-A456-426614174000 ok", "id [UUID] ok"},
      {"x123e4567-e89b-12d3-a456-426614174000", "x123e4567-e89b-12d3-a456-426614174000"},
      {"uuid=123e4567-e89b-12d3-a456-426614174000", "uuid=[REDACTED]"},
      {"secret: 'abc'", "secret: '[REDACTED]'"},
      {"Password = \"p@ss\", next", "Password = \"[REDACTED]\", next"},
      {"token=abc}", "token=[REDACTED]}"},
      {R"({"password":"p@ss","n":1})", R"({"password":"[REDACTED]","n":1})"},
      {"mytoken: abc", "mytoken: abc"},
      {"Authorization: Bearer abc.def", "Authorization: Bearer [REDACTED]"},
      {"proxy-authorization: basic dXNlcg==", "proxy-authorization: basic [REDACTED]"},
      {"Authorization=abc", "Authorization=[REDACTED]"},
      {"token=Bearer xyz", "token=Bearer [REDACTED]"},
      {"sent bearer xyz now", "sent bearer [REDACTED] now"},
      {"a\tb\nc\x01", "a\tb\nc\x01"},
      {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_core_log_text(c.input), c.expected) << c.input;
}

TEST(CoreLogRedaction, KeepsTheWholeTextWithoutACut) {
  // The secret stands beyond both limits of the app rules, 4,096 and 640 code points, so a cut of
  // either kind would lose it.
  const std::string long_text = repeat("字", 5000) + " secret=abc";
  EXPECT_EQ(redact_core_log_text(long_text), repeat("字", 5000) + " secret=[REDACTED]");
}

TEST(Redaction, ControllerSecretsAreHiddenWhereverACoreTextHoldsThem) {
  // A core that quotes a file it read, quotes escaped: no key pattern stands before the value.
  const std::string printed = "yaml: line 1: {\\\"controllerSecret\\\":\\\"Uq7secretZ\\\",x:Uq7secretZ}"
                              " bench Bn4own9 Bn4own9";
  set_current_controller_secret("Uq7secretZ");
  std::string app;
  std::string core;
  {
    // The secret is hidden only while this object lives, so both texts have to be redacted inside
    // the block.
    const HiddenSecret benchmark("Bn4own9");
    app = redact_app_log_text(printed);
    core = redact_core_log_text(printed);
  }
  for (const std::string& text : {app, core}) {
    EXPECT_EQ(text.find("Uq7secretZ"), std::string::npos) << text;
    EXPECT_EQ(text.find("Bn4own9"), std::string::npos) << text;
  }
  // Here the secret follows "x:", which no key rule knows, so the mark comes from the literal
  // match. The repeated benchmark secret shows that each occurrence is replaced, not just the
  // first.
  EXPECT_NE(core.find("x:[凭据已隐藏]} bench [凭据已隐藏] [凭据已隐藏]"), std::string::npos) << core;
  // A benchmark core's secret is no longer hidden once the core is gone; a new current secret replaces the old.
  EXPECT_EQ(redact_core_log_text("Bn4own9"), "Bn4own9");
  set_current_controller_secret("Other1");
  EXPECT_EQ(redact_core_log_text("Uq7secretZ Other1"), "Uq7secretZ [凭据已隐藏]");
  // The setting holds one value and each call replaces it, so "Other1" is no longer hidden
  // afterwards.
  set_current_controller_secret("");
  EXPECT_EQ(redact_core_log_text("Other1"), "Other1");
}

// A core that finds no certificate in a file named as one prints the whole file: keys of the
// configuration, the process's environment. Both rule sets keep the core's words up to the phrase.
TEST(Redaction, AFileACoreQuotesIsDropped) {
  // The phrase includes its colon, so "certificates of nothing" is left alone. Everything after
  // the colon goes, whether the line breaks are real or escaped, and the closing quote of the
  // message goes with it.
  const std::vector<RedactionCase> cases = {
      {"time=\"t\" level=error msg=\"proxy 0: failed to parse certificate:\\n\\n proxies:\\n  - {private-key: "
       "kF9wg=, pre-shared-key: Pq2=}\"",
       "time=\"t\" level=error msg=\"proxy 0: failed to parse certificate:"},
      {"proxy 3: failed to parse certificate:\n\n HOME=/root OPENAI_API_KEY=sk-live GITHUB_TOKEN=ghp_x",
       "proxy 3: failed to parse certificate:"},
      {"failed to parse certificate:", "failed to parse certificate:"},
      {"failed to parse certificates of nothing", "failed to parse certificates of nothing"},
  };
  for (const RedactionCase& c : cases) {
    EXPECT_EQ(redact_core_log_text(c.input), c.expected) << c.input;
    EXPECT_EQ(redact_app_log_text(c.input), c.expected) << c.input;
  }
}

TEST(Redaction, SharedRulesServeConcurrentCallers) {
  std::vector<std::thread> threads;
  std::vector<std::string> results(8);
  for (std::size_t i = 0; i < results.size(); ++i) {
    // Each thread writes only its own element, and the vector is sized before the threads start
    // and never grows, so the results need no lock.
    threads.emplace_back([&results, i] {
      for (int n = 0; n < 50; ++n) {
        results[i] = redact_app_log_text("token=abc https://x.example/?q " + std::to_string(n)) +
                     redact_core_log_text("uuid=123e4567-e89b-12d3-a456-426614174000");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Each slot keeps the text of its last round, n = 49, hence the number before "uuid".
  for (const auto& result : results) EXPECT_EQ(result, kCred + " " + kAddr + " 49uuid=[REDACTED]");
}

struct Entry {
  std::int64_t timestamp;
  std::string message;
};

TEST(AppLogRetention, KeepsTheWindowAndOneMinuteOfClockSkew) {
  constexpr std::int64_t kDay = 86'400'000;
  constexpr std::int64_t now = 1'700'000'000'000;
  constexpr std::int64_t window = 3 * kDay;
  // Both ends are inclusive, in milliseconds: now - window stays and one millisecond older goes;
  // now + 60,000 stays and now + 60,001 goes.
  std::vector<Entry> entries = {
      {now - window - 1, "too old"}, {now - window, "exactly three days"}, {now, "now"},
      {now + 60'000, "one minute ahead"}, {now + 60'001, "beyond the skew"}, {now + 61'000, "61 s ahead"},
      {now - 1, "just before now"},
  };
  retain_recent_app_log_entries(entries, now, window);
  std::vector<std::string> kept;
  for (const auto& entry : entries) kept.push_back(entry.message);
  // The survivors are compared in order, so the filter also has to keep the sequence of the
  // entries, which is not sorted by time.
  EXPECT_EQ(kept, (std::vector<std::string>{"exactly three days", "now", "one minute ahead", "just before now"}));
}

TEST(AppLogRetention, BoundsSaturateAtTheLimitsOfInt64) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // The arguments are timestamp, now and window. Adding the minute of skew to kMax - 10 would
  // overflow, so the upper bound stops at kMax.
  EXPECT_TRUE(is_within_app_log_retention(kMax, kMax - 10, 1000));
  EXPECT_TRUE(is_within_app_log_retention(kMin, kMin + 5, 100));
  // -10 - kMax lies nine below kMin, so the lower bound stops at kMin and the entry is inside.
  // With now at 0 in the next case the bound is exactly kMin + 1, nothing saturates, and kMin
  // falls just outside.
  EXPECT_TRUE(is_within_app_log_retention(kMin, -10, kMax));
  EXPECT_FALSE(is_within_app_log_retention(kMin, 0, kMax));
  // Subtracting a window of kMin overflows upwards; the lower bound stops at kMax, which the
  // timestamp still meets.
  EXPECT_TRUE(is_within_app_log_retention(kMax, kMax, kMin));
}

}  // namespace
}  // namespace brimvale
