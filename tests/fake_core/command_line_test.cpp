// The command line as a client meets it: -v, -t with its verdicts and outputs, unknown flags.

#include "support/fake_core_harness.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <sstream>

namespace brimvale::fake_core {
namespace {

// Extraction skips runs of blanks and newlines, so this works on a single line or on whole output.
// A text with fewer than three words gives its last word, because a read at the end leaves token
// as it was: "Mihomo v1" gives "v1".
std::string third_token(const std::string& line) {
  std::istringstream in(line);
  std::string token;
  for (int i = 0; i < 3; ++i) in >> token;
  return token;
}

TEST(FakeCoreCommandLine, VersionLineCarriesTheVersionAsThirdToken) {
  TempDir dir;
  // No control file is named here, so the version checked below is the fake's default one.
  const Finished run = run_fake({"-v"}, dir.path());
  EXPECT_EQ(run.exit.code, 0);
  // If the output had no newline, find would return npos and substr would take the whole text, so
  // the checks below would fail with the full output in view instead of throwing.
  const std::string first = run.out.substr(0, run.out.find('\n'));
  // The blank at the end of the prefix demands that something follows the Go version on the same
  // line, while leaving open what it is.
  EXPECT_TRUE(first.starts_with("Mihomo Meta v1.19.17 linux amd64 with go1.25.4 ")) << first;
  EXPECT_EQ(third_token(first), "v1.19.17");
  // The newlines on both sides pin this as a whole line, below the version line, and not as part
  // of a longer one.
  EXPECT_NE(run.out.find("\nUse tags: with_gvisor\n"), std::string::npos);
  EXPECT_EQ(run.err, "");
}

TEST(FakeCoreCommandLine, VersionFollowsTheControlFile) {
  TempDir dir;
  const std::string control = dir.write("control.json", R"({"version":"alpha-1a2b3c4"})");
  // The control file reaches the fake through the FAKE_MIHOMO_CONTROL environment variable; the
  // command line stays exactly what a client would send.
  const Finished run = run_fake({"-v"}, dir.path(), {.env = {{"FAKE_MIHOMO_CONTROL", control}}});
  EXPECT_EQ(third_token(run.out), "alpha-1a2b3c4");

  // versionOutput replaces both streams, the exit code and the timing at once. The \n pairs inside
  // the raw string are JSON escapes, so the fake turns them into real newlines. A stdout of blanks
  // alone shows that the text is passed on untrimmed.
  const std::string scripted = dir.write("scripted.json",
      R"({"versionOutput":{"stdout":"\n  \n","stderr":"Mihomo Meta v9 on stderr\n","exitCode":2,"delayMs":200}})");
  const Finished override_run = run_fake({"-v"}, dir.path(), {.env = {{"FAKE_MIHOMO_CONTROL", scripted}}});
  EXPECT_EQ(override_run.exit.code, 2);
  EXPECT_EQ(override_run.out, "\n  \n");
  EXPECT_EQ(override_run.err, "Mihomo Meta v9 on stderr\n");
  // This is a lower bound only: starting the process adds to the scripted 200 ms by an amount that
  // depends on the machine.
  EXPECT_GE(override_run.elapsed.count(), 200);
}

TEST(FakeCoreCommandLine, ConfigTestAcceptsAValidFile) {
  TempDir dir;
  // The sections lean on each other: the group names proxy a, the rules name group G and provider
  // ads, so a fault in resolving any of these names fails the test. The provider is inline and
  // therefore needs no download, and GEOIP,lan passes although the folder holds no geo database,
  // unlike GEOIP,CN further down.
  const std::string config = dir.write("ok.yaml",
      "mixed-port: 7890\nproxies:\n  - {name: a, type: ss, server: 127.0.0.1, port: 1, cipher: aes-128-gcm, password: p}\n"
      "proxy-groups:\n  - {name: G, type: select, proxies: [a, DIRECT]}\n"
      "rule-providers:\n  ads: {type: inline, behavior: domain, payload: [ads.example]}\n"
      "dns:\n  enable: true\n"
      "rules:\n  - DOMAIN-WILDCARD,*.example.com,G\n  - PROCESS-NAME-WILDCARD,fire*,DIRECT\n  - RULE-SET,ads,REJECT\n"
      "  - GEOIP,lan,DIRECT\n  - MATCH,G\n");
  const Finished run = run_fake({"-t", "-d", dir.path(), "-f", config}, dir.path());
  EXPECT_EQ(run.exit.code, 0);
  EXPECT_NE(run.out.find("level=info msg=\"Start initial configuration in progress\""), std::string::npos);
  // ends_with makes the verdict the last thing on stdout, after all log lines. The path is
  // repeated as it was given to -f.
  EXPECT_TRUE(run.out.ends_with("configuration file " + config + " test is successful\n")) << run.out;
  EXPECT_EQ(run.err, "");
}

TEST(FakeCoreCommandLine, ConfigTestReportsTheCoresErrorTexts) {
  struct Case {
    const char* yaml;
    const char* error;
  };
  // Each text is matched from the start of the log message, so an entry may stop early; the
  // DST-PORT one includes the closing quote to pin the end as well. A rule's last field is taken
  // as its target, which is why DOMAIN,example.com complains about a proxy called example.com. The
  // double backslash in the unmarshal entry stands for a literal backslash and n, since the log
  // escapes newlines inside a quoted message.
  const Case cases[] = {
      {"rules:\n  - MATCH\n", "rules[0] [MATCH] error: format invalid"},
      {"rules:\n  - DOMAIN,example.com\n", "rules[0] [DOMAIN,example.com] error: proxy [example.com] not found"},
      {"rules:\n  - FOO,x,DIRECT\n", "rules[0] [FOO,x,DIRECT] error: unsupported rule type FOO"},
      {"rules:\n  - DST-PORT,abc,DIRECT\n", "rules[0] [DST-PORT,abc,DIRECT] error: payloadRule error, intRanges error\""},
      {"proxies:\n  - {name: a, server: s, port: 1}\n", "proxy 0: missing type"},
      {"proxies:\n  - {name: a, type: foo}\n", "proxy 0: unsupport proxy type: foo"},
      {"proxies:\n  - {name: a, type: socks5, port: 1}\n", "proxy 0: key 'server' missing"},
      {"proxies:\n  - {name: DIRECT, type: socks5, server: s, port: 1}\n", "proxy DIRECT is the duplicate name"},
      {"proxy-groups:\n  - {name: G, type: select, proxies: [nope]}\n", "proxy group[0]: G: 'nope' not found"},
      {"proxy-groups:\n  - {name: G, type: select}\n", "proxy group[0]: G: `use` or `proxies` missing"},
      {"proxy-groups:\n  - {name: G, type: fancy, proxies: [DIRECT]}\n", "proxy group[0]: unsupported type: fancy"},
      {"proxy-groups:\n  - {name: A, type: select, proxies: [B]}\n  - {name: B, type: select, proxies: [A]}\n",
       "loop is detected in ProxyGroup, please check following ProxyGroups: [A B]"},
      {"rules:\n  - RULE-SET,ads,REJECT\n", "rules[0] [RULE-SET,ads,REJECT] error: rule set [ads] not found"},
      {"dns:\n  enable: true\n  nameserver: []\n", "if DNS configuration is turned on, NameServer cannot be empty"},
      {"mode: sideways\n", "invalid mode"},
      {"mixed-port: many\n", "yaml: unmarshal errors:\\n  line 1: cannot unmarshal !!str `many` into int"},
      {"proxies: [\n", "yaml: line"},
  };
  // All cases share one folder and one file name, so they must run one after another, with write
  // replacing the text of the case before.
  TempDir dir;
  for (const auto& c : cases) {
    const std::string config = dir.write("bad.yaml", c.yaml);
    const Finished run = run_fake({"-t", "-d", dir.path(), "-f", config}, dir.path());
    // A refused configuration exits with 1. The other failures in these tests keep their own
    // codes: 2 for an unknown flag, 3 for an unreadable control file.
    EXPECT_EQ(run.exit.code, 1) << c.yaml;
    EXPECT_NE(run.out.find("level=error msg=\"" + std::string(c.error)), std::string::npos) << c.yaml << run.out;
    EXPECT_TRUE(run.out.ends_with("configuration file " + config + " test failed\n")) << run.out;
  }
}

// Rule payloads as the core parses them: inner rules of logic rules, patterns, numbers cut to their
// type's width before the range check.
TEST(FakeCoreCommandLine, ConfigTestChecksRulePayloadsAsTheCoreDoes) {
  // The second string is what must follow "error: " in the log, and an empty one means the rule is
  // accepted. Cutting to 8 bits explains the DSCP pair: 64 stays 64 and is out of range, 999
  // becomes 999 - 3 * 256 = 231 and is out of range too. In the "payload format error" case the
  // inner rule lacks its second pair of parentheses.
  const std::pair<std::string, std::string> cases[] = {
      {"AND,((NETWORK,icmp)),DIRECT", "unsupported network type, only TCP/UDP"},
      {"OR,((DOMAIN,a.example),(FOO,x)),DIRECT", "unsupported rule type FOO"},
      {"AND,((DOMAIN,a.example),(DST-PORT,abc)),DIRECT", "payloadRule error, intRanges error"},
      {"NOT,((AND,((DOMAIN,a.example),(NETWORK,icmp)))),DIRECT", "unsupported network type, only TCP/UDP"},
      {"AND,((DOMAIN,a.example),(MATCH,x)),DIRECT", "unsupported rule type [MATCH] on logic rule"},
      {"OR,((SUB-RULE,(NETWORK,tcp))),DIRECT", "unsupported rule type [SUB-RULE] on logic rule"},
      {"NOT,((DOMAIN,a.example),(DOMAIN,b.example)),DIRECT", "not rule must contain one rule"},
      {"AND,(DOMAIN,a.example),DIRECT", "payload format error"},
      {"DOMAIN-REGEX,(abc,DIRECT", "error parsing regexp: missing closing ) in `(abc`"},
      {"PROCESS-NAME-REGEX,[,DIRECT", "error parsing regexp: unterminated [] set in `[`"},
      {"PROCESS-PATH-REGEX,a(b,DIRECT", "error parsing regexp: missing closing ) in `a(b`"},
      {"UID,abc,DIRECT", "payloadRule error, intRanges error"},
      {"DSCP,abc,DIRECT", "payloadRule error, intRanges error"},
      {"DSCP,64,DIRECT", "payloadRule error, DSCP out of range 0-63"},
      {"DSCP,999,DIRECT", "payloadRule error, DSCP out of range 0-63"},
      {"SRC-PORT,1-x,DIRECT", "payloadRule error, intRanges error"},
      // Accepted as the core accepts them: 300 is 44 in 8 bits, 70000 is 4464 in 16.
      {"DSCP,300,DIRECT", ""},
      {"DST-PORT,70000,DIRECT", ""},
      {"UID,1000/2000-3000,DIRECT", ""},
      {"DOMAIN-REGEX,^(a|b)\\.example$,DIRECT", ""},
      {"AND,((DOMAIN,a.example),(NOT,((NETWORK,UDP)))),DIRECT", ""},
  };
  TempDir dir;
  for (const auto& [line, error] : cases) {
    // Single quotes make YAML take the brackets, commas and backslashes of a rule literally. A new
    // case that holds a single quote itself would have to double it here.
    const std::string config = dir.write("rules.yaml", "rules:\n  - '" + line + "'\n");
    const Finished run = run_fake({"-t", "-d", dir.path(), "-f", config}, dir.path());
    if (error.empty()) {
      EXPECT_EQ(run.exit.code, 0) << line << run.out;
      continue;
    }
    EXPECT_EQ(run.exit.code, 1) << line;
    // The closing quote is part of the search, so the error must be the complete rest of the
    // message. The rule is echoed as written; the refused lines hold no double quote or backslash
    // that the log would escape.
    EXPECT_NE(run.out.find("level=error msg=\"rules[0] [" + line + "] error: " + error + "\""), std::string::npos) << line << run.out;
  }
}

// With fake-ip and the rule form of fake-ip-filter, a RULE-SET entry must name a rule provider.
TEST(FakeCoreCommandLine, ConfigTestChecksTheRuleSetsOfARuleModeFakeIpFilter) {
  // The inline provider makes the name cn known, so that filter entry 1 passes and the check gets
  // as far as entry 2. Without this text entry 1 is already the one reported.
  const std::string providers = "rule-providers:\n  cn: {type: inline, behavior: domain, payload: [cn.example]}\n";
  // Builds the dns section with the two modes as parameters and the same three filter entries each
  // time, so the cases differ only in the modes and in whether the provider is there.
  const auto dns = [](const std::string& mode, const std::string& filter_mode) {
    // The third entry has a lower-case type with blanks around it. It must still be recognised as
    // a RULE-SET, yet the error has to quote it unchanged, which is why the expected text has a
    // blank after the opening bracket.
    return "dns:\n  enable: true\n  enhanced-mode: " + mode + "\n  fake-ip-filter-mode: " + filter_mode +
           "\n  fake-ip-filter: ['DOMAIN-SUFFIX,lan,real-ip', 'RULE-SET,cn,real-ip', ' rule-set ,gone,fake-ip']\n";
  };
  // Both modes are also given in other letter case, which must make no difference. The two passing
  // cases leave the provider out on purpose: cn and gone are both unknown there, so passing proves
  // that the entries were not looked up as rule sets.
  const std::pair<std::string, std::string> cases[] = {
      {providers + dns("fake-ip", "rule"), "dns.fake-ip-filter[2] [ rule-set ,gone,fake-ip] error: rule-set 'gone' not found"},
      {providers + dns("FAKE-IP", "Rule"), "dns.fake-ip-filter[2] [ rule-set ,gone,fake-ip] error: rule-set 'gone' not found"},
      {dns("fake-ip", "rule"), "dns.fake-ip-filter[1] [RULE-SET,cn,real-ip] error: rule-set 'cn' not found"},
      // Otherwise the entries are domain patterns.
      {dns("redir-host", "rule"), ""},
      {dns("fake-ip", "blacklist"), ""},
  };
  TempDir dir;
  for (const auto& [yaml, error] : cases) {
    const std::string config = dir.write("dns.yaml", yaml);
    const Finished run = run_fake({"-t", "-d", dir.path(), "-f", config}, dir.path());
    if (error.empty()) {
      EXPECT_EQ(run.exit.code, 0) << yaml << run.out;
      continue;
    }
    EXPECT_EQ(run.exit.code, 1) << yaml;
    EXPECT_NE(run.out.find("level=error msg=\"" + error + "\""), std::string::npos) << yaml << run.out;
  }
}

TEST(FakeCoreCommandLine, ConfigTestAppliesMergeKeysAsTheCoresReaderDoes) {
  struct Case {
    const char* yaml;
    const char* error;  // none: the file passes
  };
  // The cases fix who wins when a key comes from several places. In a sequence the earlier mapping
  // wins, so fancy beats select; a key of the group itself beats a merged one, so select beats
  // fancy in the third case. A sequence with one element that is not a mapping fails as a whole,
  // even though its first element would do.
  const Case cases[] = {
      {"proxy-groups:\n  - name: G\n    <<: &g {type: select, proxies: [DIRECT]}\n  - {name: H, <<: *g}\n", nullptr},
      {"proxy-groups:\n  - {name: G, <<: [{type: fancy}, {type: select, proxies: [DIRECT]}]}\n",
       "proxy group[0]: unsupported type: fancy"},
      {"proxy-groups:\n  - {name: G, type: select, <<: {type: fancy, proxies: [DIRECT]}}\n", nullptr},
      // A quoted key is an ordinary key: the group has no type of its own.
      {"proxy-groups:\n  - {name: G, '<<': {type: select, proxies: [DIRECT]}}\n", "proxy group[0]: format error"},
      {"proxy-groups:\n  - {name: G, <<: 5}\n", "yaml: map merge requires map or sequence of maps as the value"},
      {"proxy-groups:\n  - {name: G, <<: [{type: select}, 5]}\n",
       "yaml: map merge requires map or sequence of maps as the value"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const std::string config = dir.write("merge.yaml", c.yaml);
    const Finished run = run_fake({"-t", "-d", dir.path(), "-f", config}, dir.path());
    // A null error must be sorted out before the other branch, which builds a std::string from it.
    if (c.error == nullptr) {
      EXPECT_EQ(run.exit.code, 0) << c.yaml << run.out;
    } else {
      EXPECT_EQ(run.exit.code, 1) << c.yaml;
      EXPECT_NE(run.out.find("level=error msg=\"" + std::string(c.error)), std::string::npos) << c.yaml << run.out;
    }
  }
}

// The test for empty text is needed because all_of is true for an empty range. Comparing with '0'
// and '9' takes ASCII digits only and works for negative chars, which std::isdigit must not be
// given.
bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A logrus time stamp with all nine fractional digits: 2025-11-21T10:24:17.123456789+08:00 (or Z).
bool full_time_stamp(std::string_view stamp) {
  // The size is tested first so that the fixed positions after it exist. Date and time fill 0 to
  // 18, the dot is at 19, the nine digits fill 20 to 28 and the zone starts at 29, hence at least
  // 30 characters.
  if (stamp.size() < 30 || stamp[10] != 'T' || stamp[19] != '.' || !all_digits(stamp.substr(20, 9))) return false;
  const std::string_view zone = stamp.substr(29);
  // An offset such as +08:00 has six characters with the colon at index 3; apart from that only a
  // bare Z is accepted.
  return zone == "Z" || (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':');
}

// The messages of each log line, in order; a line whose time stamp is not whole shows as such.
std::vector<std::string> logged_messages(const std::string& out) {
  std::vector<std::string> messages;
  std::istringstream in(out);
  std::string text;
  while (std::getline(in, text)) {
    // Lines that are not log lines, such as the closing "configuration file ..." verdict, are left
    // out here and have to be checked on the raw output.
    if (!text.starts_with("time=\"")) continue;
    // The search starts at 6, just past the opening time=" and its quote, and so finds the quote
    // that closes the stamp.
    const auto stamp_end = text.find('"', 6);
    const auto msg = text.find(" msg=");
    // The npos tests come first because the substr arithmetic needs a real end position.
    if (stamp_end == std::string::npos || msg == std::string::npos || !full_time_stamp(std::string_view(text).substr(6, stamp_end - 6))) {
      // A bad line is kept under a changed text instead of being dropped, so a comparison of the
      // whole list fails and shows the line.
      messages.push_back("malformed: " + text);
      continue;
    }
    // " msg=" is five characters long, so the message starts at msg + 5 and runs to the end of the
    // line.
    std::string message = text.substr(msg + 5);
    // logrus puts quotes around a message only when its characters call for them, so both forms
    // are reduced to the bare text. Escapes inside stay as printed. The size test keeps a lone
    // quote from counting as both the first and the last character.
    if (message.size() >= 2 && message.front() == '"' && message.back() == '"') message = message.substr(1, message.size() - 2);
    messages.push_back(message);
  }
  return messages;
}

TEST(FakeCoreCommandLine, ConfigTestPrintsItsLinesInTheCoresOrder) {
  TempDir dir;
  // Nothing is written at this path, which is what brings out the "Can't find config" line ahead
  // of the others.
  const std::string config = dir.file("home/config.yaml");
  const Finished created = run_fake({"-t", "-d", dir.file("home"), "-f", config}, dir.path());
  auto messages = logged_messages(created.out);
  // This must be an ASSERT: messages[4] below would be read out of range if there were fewer
  // lines.
  ASSERT_EQ(messages.size(), 5u) << created.out;
  EXPECT_TRUE(messages[4].starts_with("Initial configuration complete, total time: ")) << messages[4];
  // The last message carries a measured time, so it is checked by its prefix and removed before
  // the exact comparison of the other four.
  messages.pop_back();
  EXPECT_EQ(messages, (std::vector<std::string>{"Can't find config, create a initial config file", "Start initial configuration in progress",
                                                "Geodata Loader mode: memconservative", "Geosite Matcher implementation: succinct"}));
  // Ties two facts together: the completion line ends in milliseconds, and the verdict follows it
  // directly.
  EXPECT_TRUE(created.out.ends_with("ms\"\nconfiguration file " + config + " test is successful\n")) << created.out;

  // A word the YAML decoder refuses fails before the parse begins; a later mistake after its first lines.
  const std::pair<const char*, std::vector<std::string>> failures[] = {
      {"mode: sideways\n", {"invalid mode"}},
      {"rules:\n  - MATCH\n", {"Start initial configuration in progress", "Geodata Loader mode: memconservative",
                               "Geosite Matcher implementation: succinct", "rules[0] [MATCH] error: format invalid"}},
  };
  for (const auto& [yaml, expected] : failures) {
    const std::string bad = dir.write("bad.yaml", yaml);
    // The whole list is compared, so an extra or missing line fails as well as a wrong order. The
    // file exists here, so no line about creating one is expected.
    EXPECT_EQ(logged_messages(run_fake({"-t", "-d", dir.path(), "-f", bad}, dir.path()).out), expected) << yaml;
  }
}

TEST(FakeCoreCommandLine, ConfigTestOfAGeoRuleWithoutItsDataWaitsForADownloadThatFails) {
  struct Case {
    const char* rule;
    const char* data_file;
    const char* log;
    const char* error;
  };
  // Some errors are given only as far as they are to be pinned, since they are searched for as the
  // start of the message. The backslashes in the GEOSITE text are really in the output, because
  // the log escapes the quotes around the address.
  const Case cases[] = {
      {"GEOSITE,cn,DIRECT", "GeoSite.dat", "Can't find GeoSite.dat, start download",
       "rules[0] [GEOSITE,cn,DIRECT] error: can't download GeoSite.dat: Get \\\"https://github.com/MetaCubeX/meta-rules-dat/releases/download/latest/geosite.dat\\\": context deadline exceeded"},
      {"GEOIP,CN,DIRECT", "Country.mmdb", "Can't find MMDB, start download", "rules[0] [GEOIP,CN,DIRECT] error: can't download MMDB: Get "},
      {"IP-ASN,13335,DIRECT", "ASN.mmdb", "Can't find ASN.mmdb, start download", "rules[0] [IP-ASN,13335,DIRECT] error: can't download ASN.mmdb: "},
  };
  // A new folder for each rule ensures that its data file is absent on the first run.
  for (const auto& c : cases) {
    TempDir dir;
    // The scripted 300 ms stand for the wait before the download gives up, so the test depends
    // neither on a network nor on a real timeout.
    const std::string control = dir.write("control.json", R"({"geoDownloadMs":300})");
    const std::string config = dir.write("config.yaml", std::string("rules:\n  - ") + c.rule + "\n");
    const SpawnOptions options{.env = {{"FAKE_MIHOMO_CONTROL", control}}};
    const Finished run = run_fake({"-t", "-d", dir.path(), "-f", config}, dir.path(), options);
    EXPECT_EQ(run.exit.code, 1) << c.rule;
    EXPECT_GE(run.elapsed.count(), 300) << c.rule;
    EXPECT_NE(run.out.find(std::string("level=info msg=\"") + c.log + "\"\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(std::string("level=error msg=\"") + c.error), std::string::npos) << run.out;
    EXPECT_TRUE(run.out.ends_with("configuration file " + config + " test failed\n")) << run.out;

    // Only the presence of the file matters to the fake: these words are no geo database, and the
    // same configuration now passes without a download.
    dir.write(c.data_file, "geo data");
    EXPECT_EQ(run_fake({"-t", "-d", dir.path(), "-f", config}, dir.path(), options).exit.code, 0) << c.rule;
  }
}

TEST(FakeCoreCommandLine, ConfigTestOfAMissingFileCreatesItAndPasses) {
  TempDir dir;
  // home is just a path at this point, so the fake has to make the folder as well as the file.
  const std::string home = dir.file("home");
  const std::string config = home + "/config.yaml";
  const Finished run = run_fake({"-t", "-d", home, "-f", config}, dir.path());
  EXPECT_EQ(run.exit.code, 0) << run.out;
  EXPECT_EQ(read_file(config), "mixed-port: 7890\n");

  // An existing file without content is treated differently from a missing one: it is refused, not
  // filled with the default text.
  const std::string empty = dir.write("empty.yaml", "");
  const Finished empty_run = run_fake({"-t", "-d", dir.path(), "-f", empty}, dir.path());
  EXPECT_EQ(empty_run.exit.code, 1);
  EXPECT_NE(empty_run.out.find("configuration file " + empty + " is empty"), std::string::npos);
}

TEST(FakeCoreCommandLine, ScriptedConfigTestVerdictReplacesTheCheck) {
  TempDir dir;
  // The file is valid, so the failure below can come only from the script.
  const std::string config = dir.write("ok.yaml", "mixed-port: 7890\n");
  // stderr is given in base64 because it holds the byte 0xff, which is not valid UTF-8 and so
  // cannot stand in a JSON string.
  const std::string control = dir.write("control.json",
      R"({"test":{"stdout":"time=\"x\" level=error msg=\"GeoSite Not Found\"\n","stderrBase64":"/w0NCg==","exitCode":1,"delayMs":300}})");
  const Finished run = run_fake({"-t", "-d", dir.path(), "-f", config}, dir.path(), {.env = {{"FAKE_MIHOMO_CONTROL", control}}});
  EXPECT_EQ(run.exit.code, 1);
  EXPECT_EQ(run.out, "time=\"x\" level=error msg=\"GeoSite Not Found\"\n");
  // The carriage returns and the 0xff byte must arrive unchanged, with no newline translation or
  // character repair on the way.
  EXPECT_EQ(run.err, std::string("\xff\r\r\n"));
  EXPECT_GE(run.elapsed.count(), 300);
}

TEST(FakeCoreCommandLine, UnknownFlagFailsLikeGosFlagPackage) {
  TempDir dir;
  const Finished run = run_fake({"-bogus"}, dir.path());
  // Go's flag package exits with 2 on a parse error. It also prints usage after the message, so
  // the next check looks only at how stderr starts.
  EXPECT_EQ(run.exit.code, 2);
  EXPECT_TRUE(run.err.starts_with("flag provided but not defined: -bogus\n")) << run.err;
}

TEST(FakeCoreCommandLine, BadControlFileStopsTheFakeLoudly) {
  TempDir dir;
  const std::string control = dir.write("control.json", "{not json");
  const Finished run = run_fake({"-v"}, dir.path(), {.env = {{"FAKE_MIHOMO_CONTROL", control}}});
  // The code differs from the fake's ordinary failures, so a broken script cannot pass for a
  // scripted verdict. The -v run would have ended with 0 if the file had merely been ignored.
  EXPECT_EQ(run.exit.code, 3);
  EXPECT_NE(run.err.find("is not a JSON object"), std::string::npos);
}

}  // namespace
}  // namespace brimvale::fake_core
