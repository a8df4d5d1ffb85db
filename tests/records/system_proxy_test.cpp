/*
 * Checks how a proxy lease file is read and written. A lease is either tracked, with original,
 * before and applied snapshots and a committed flag, or one bare snapshot. Reading tries the
 * tracked form and then the bare one; if both fail, one general message replaces the particular
 * faults, which is why snapshots are also read on their own here. The builder functions and the
 * JSON constants describe the same settings and have to change together. The last test closes the
 * loop by reading back what the writer produced.
 */
#include "records/system_proxy.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "reading.h"
#include "util/json_write.h"

namespace brimvale {
namespace {

using testing::error_text;
using testing::from_document;

// Takes the values in the order in which they are written to the file. An empty string and nullopt
// are different values and both are used below: the first is written as "", the second as null.
SystemProxySnapshot windows(std::uint32_t enable, std::optional<std::string> server,
                            std::optional<std::string> override_list, std::optional<std::string> pac) {
  return SystemProxySnapshot{SystemProxySnapshot::Windows{enable, server, override_list, pac}};
}

// Has to agree with kUserSettings, since documents built from that text are compared with this
// value.
SystemProxySnapshot user_settings() {
  return windows(1, "corp-proxy:8080", "*.corp;<local>", std::nullopt);
}
// The counterpart of kTakeover, under the same condition.
SystemProxySnapshot takeover() { return windows(1, "127.0.0.1:7890", "localhost;127.*;<local>", std::nullopt); }

// The entries after the service name are http, https and socks. The socks entry is switched off
// but still complete, with an empty server and port 0, because the reader refuses an entry that
// lacks a member.
SystemProxySnapshot macos_settings() {
  return SystemProxySnapshot{SystemProxySnapshot::Macos{{MacServiceProxyState{
      "Wi-Fi", {true, "127.0.0.1", 7890}, {true, "127.0.0.1", 7890}, {false, "", 0}, {"*.local", "169.254/16"}}}}};
}
SystemProxySnapshot linux_settings() {
  return SystemProxySnapshot{SystemProxySnapshot::Linux{{{"mode", "manual"}, {"http.host", "127.0.0.1"}}}};
}

// A nullopt for `before` matches both a null and a missing "before" key in the file.
WindowsProxyLease tracked(SystemProxySnapshot original, std::optional<SystemProxySnapshot> before,
                          SystemProxySnapshot applied, bool committed) {
  return WindowsProxyLease{WindowsProxyLease::Tracked{std::move(original), std::move(before), std::move(applied), committed}};
}
WindowsProxyLease bare(SystemProxySnapshot snapshot) { return WindowsProxyLease{std::move(snapshot)}; }

// Leaves out auto_config_url, so documents built from it also check that a missing optional key
// reads as absent.
constexpr std::string_view kUserSettings =
    R"({"platform":"windows","proxy_enable":1,"proxy_server":"corp-proxy:8080","proxy_override":"*.corp;<local>"})";
// Spells the absent auto_config_url as null, the other way of saying the same.
constexpr std::string_view kTakeover =
    R"({"platform":"windows","proxy_enable":1,"proxy_server":"127.0.0.1:7890","proxy_override":"localhost;127.*;<local>",)"
    R"("auto_config_url":null})";

// `members` lands between the two snapshots and must bring its own trailing comma; an empty one
// gives {"original":...,"applied":...}. The doubled braces are fmt's escape for literal ones.
std::string tracked_text(std::string_view members) {
  return fmt::format(R"({{"original":{},{}"applied":{}}})", kUserSettings, members, kTakeover);
}

// ---- Reading the file: tracked first, then the earlier bare form ---------------------------------------

TEST(WindowsProxyLeaseRead, TakesTheTrackedFormAndFallsBackToTheBareSnapshot) {
  struct Case {
    std::string input;
    WindowsProxyLease expected;
  };
  // Unknown keys such as proxy_bypass and note are skipped, and the platform key may come last. A
  // missing "committed" reads as false. In array form the positions are original, before, applied
  // and committed, and the last may be left out, but `before` needs its null to hold the place.
  // The https entry shows that nested records take the array form too.
  const Case cases[] = {
      {R"({"platform":"windows","proxy_enable":0})", bare(windows(0, std::nullopt, std::nullopt, std::nullopt))},
      {std::string(kUserSettings), bare(user_settings())},
      {R"({"platform":"windows","proxy_enable":1,"proxy_server":"corp-proxy:8080","proxy_override":"*.corp;<local>",)"
       R"("auto_config_url":null,"proxy_bypass":"x"})",
       bare(user_settings())},
      {R"({"platform":"linux","values":{"mode":"manual","http.host":"127.0.0.1"}})", bare(linux_settings())},
      {R"({"services":[{"service":"Wi-Fi","http":{"enabled":true,"server":"127.0.0.1","port":7890},)"
       R"("https":[true,"127.0.0.1",7890],"socks":{"port":0,"server":"","enabled":false},)"
       R"("bypassDomains":["*.local","169.254/16"]}],"platform":"macos"})",
       bare(macos_settings())},
      {tracked_text(""), tracked(user_settings(), std::nullopt, takeover(), false)},
      {tracked_text(R"("before":null,"committed":true,)"), tracked(user_settings(), std::nullopt, takeover(), true)},
      {tracked_text(fmt::format(R"("before":{},"note":[1,2],)", kTakeover)),
       tracked(user_settings(), takeover(), takeover(), false)},
      {fmt::format(R"([{},null,{}])", kUserSettings, kTakeover), tracked(user_settings(), std::nullopt, takeover(), false)},
      {fmt::format(R"([{},{},{},true])", kUserSettings, kUserSettings, kTakeover),
       tracked(user_settings(), user_settings(), takeover(), true)},
  };
  for (const auto& c : cases) {
    const auto read = read_windows_proxy_lease(c.input);
    // Stops the whole test at the first refused document, because the next line dereferences the
    // result.
    ASSERT_TRUE(read.has_value()) << c.input << ": " << read.error().text;
    EXPECT_EQ(*read, c.expected) << c.input;
  }
}

TEST(WindowsProxyLeaseRead, ADocumentOfNeitherFormIsRefusedWithTheUntaggedText) {
  const std::string inputs[] = {
      fmt::format(R"({{"original":{},"before":null}})", kUserSettings),  // no `applied`, and no "platform"
      "{}",
      "[]",
      // A fault deep inside the tracked form still falls through to the bare form, which fails too.
      fmt::format(R"({{"original":{{"platform":"windows","proxy_enable":-1}},"applied":{}}})", kTakeover),
      fmt::format(R"({{"original":{},"applied":{{"platform":"darwin"}}}})", kUserSettings),
      fmt::format(R"({{"original":{},"applied":{},"committed":"yes"}})", kUserSettings, kTakeover),
      R"({"platform":"windows"})",
      R"("windows")",
  };
  for (const auto& input : inputs) {
    const std::string error = error_text(read_windows_proxy_lease(input));
    // Only the start is compared, since the column depends on the length of the input.
    EXPECT_TRUE(error.starts_with("data did not match any variant of untagged enum WindowsProxyLease at line 1 column "))
        << input << ": " << error;
  }
  EXPECT_EQ(error_text(read_windows_proxy_lease("{\n  \"committed\": true\n}")),
            "data did not match any variant of untagged enum WindowsProxyLease at line 3 column 1");
}

// What a snapshot says on its own; inside the lease these faults all end in the untagged text.
TEST(SystemProxySnapshotRead, NamesTheFaultOfEachForm) {
  struct Case {
    const char* input;
    const char* error;
  };
  // 4294967296 and 65536 are one above the largest u32 and u16. Platform words are case sensitive,
  // so `Windows` is unknown. Faults surface in reading order: the entry with port 65536 also lacks
  // https, socks and bypassDomains, yet the port is what gets named. An array for a protocol entry
  // must have its three elements.
  const Case cases[] = {
      {R"({"proxy_enable":0})", "missing field `platform`"},
      {R"({"platform":"darwin","proxy_enable":0})",
       "unknown variant `darwin`, expected one of `macos`, `linux`, `windows`"},
      {R"({"platform":"Windows","proxy_enable":0})",
       "unknown variant `Windows`, expected one of `macos`, `linux`, `windows`"},
      {R"({"platform":"windows","platform":"windows","proxy_enable":0})", "duplicate field `platform`"},
      {R"({"platform":"windows"})", "missing field `proxy_enable`"},
      {R"({"platform":"windows","proxy_enable":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"platform":"windows","proxy_enable":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"platform":"windows","proxy_enable":"1"})", "invalid type: string \"1\", expected u32"},
      {R"({"platform":"windows","proxy_enable":1,"proxy_server":"a","proxy_server":null})",
       "duplicate field `proxy_server`"},
      {R"({"platform":"windows","proxy_enable":1,"proxy_server":8080})", "invalid type: integer `8080`, expected a string"},
      {R"({"platform":"linux"})", "missing field `values`"},
      {R"({"platform":"linux","values":{"mode":1}})", "invalid type: integer `1`, expected a string"},
      {R"({"platform":"linux","values":[]})", "invalid type: sequence, expected a map"},
      {R"({"platform":"macos"})", "missing field `services`"},
      {R"({"platform":"macos","services":[{"service":"Wi-Fi","http":{"enabled":true,"server":"h","port":1},)"
       R"("https":{"enabled":true,"server":"h","port":1},"socks":{"enabled":true,"server":"h","port":1}}]})",
       "missing field `bypassDomains`"},
      {R"({"platform":"macos","services":[{"service":"Wi-Fi","http":{"enabled":true,"server":"h","port":65536}}]})",
       "invalid value: integer `65536`, expected u16"},
      {R"({"platform":"macos","services":[{"service":"Wi-Fi","http":{"server":"h","port":1}}]})",
       "missing field `enabled`"},
      {R"({"platform":"macos","services":[{"service":"Wi-Fi","http":{"enabled":true,"port":1}}]})",
       "missing field `server`"},
      {R"({"platform":"macos","services":[{"service":"Wi-Fi","http":{"enabled":true,"server":"h"}}]})",
       "missing field `port`"},
      {R"({"platform":"macos","services":[{"service":"Wi-Fi","http":[true,"h"]}]})",
       "invalid length 2, expected struct ProxyProtocolState with 3 elements"},
      {R"({"platform":"macos","services":["Wi-Fi"]})",
       "invalid type: string \"Wi-Fi\", expected struct MacServiceProxyState"},
      {R"("windows")", "invalid type: string \"windows\", expected internally tagged enum SystemProxySnapshot"},
  };
  for (const auto& c : cases) {
    const std::string error = error_text(from_document<SystemProxySnapshot>(c.input));
    // Cuts off the position before comparing. If there is none, find gives npos, substr keeps the
    // whole text, and the next check reports the missing position.
    EXPECT_EQ(error.substr(0, error.find(" at line ")), c.error) << c.input;
    EXPECT_NE(error.find(" at line 1 column "), std::string::npos) << error;
  }
}

// ---- Writing the file ------------------------------------------------------------------------------------

TEST(WindowsProxyLeaseWrite, TrackedFilePutsPlatformFirstAndWritesEveryKey) {
  // The output is fuller than what the reader demands: null members and a false "committed" are
  // written out, although a reader would accept the file without them.
  EXPECT_EQ(write_system_proxy_snapshot(tracked(user_settings(), std::nullopt, takeover(), false)), R"({
  "original": {
    "platform": "windows",
    "proxy_enable": 1,
    "proxy_server": "corp-proxy:8080",
    "proxy_override": "*.corp;<local>",
    "auto_config_url": null
  },
  "before": null,
  "applied": {
    "platform": "windows",
    "proxy_enable": 1,
    "proxy_server": "127.0.0.1:7890",
    "proxy_override": "localhost;127.*;<local>",
    "auto_config_url": null
  },
  "committed": false
})");
  // A bare lease is written as the snapshot itself with no wrapper around it, which is what lets
  // the fallback read it again.
  EXPECT_EQ(write_system_proxy_snapshot(bare(windows(0, std::nullopt, std::nullopt, "http://wpad/wpad.dat"))), R"({
  "platform": "windows",
  "proxy_enable": 0,
  "proxy_server": null,
  "proxy_override": null,
  "auto_config_url": "http://wpad/wpad.dat"
})");
}

TEST(WindowsProxyLeaseWrite, OtherPlatformsKeepTheirCamelCaseKeysAndSortedValues) {
  // bypassDomains is camelCase while the Windows keys use underscores. Both spellings are part of
  // the file format, and the reader expects the same ones.
  EXPECT_EQ(to_compact_json(to_json_value(macos_settings())),
            R"({"platform":"macos","services":[{"service":"Wi-Fi","http":{"enabled":true,"server":"127.0.0.1","port":7890},)"
            R"("https":{"enabled":true,"server":"127.0.0.1","port":7890},"socks":{"enabled":false,"server":"","port":0},)"
            R"("bypassDomains":["*.local","169.254/16"]}]})");
  // Values come out sorted by byte, not in the order read: "Mode" goes before "http.host" because
  // capitals precede small letters, and "mode" ends up last.
  const auto unsorted =
      from_document<SystemProxySnapshot>(R"({"platform":"linux","values":{"mode":"manual","http.host":"h","Mode":"x"}})");
  ASSERT_TRUE(unsorted.has_value()) << unsorted.error().text;
  EXPECT_EQ(to_compact_json(to_json_value(*unsorted)),
            R"({"platform":"linux","values":{"Mode":"x","http.host":"h","mode":"manual"}})");
  // An empty list stays on one line as [] even in the indented form.
  EXPECT_EQ(write_system_proxy_snapshot(bare(SystemProxySnapshot{SystemProxySnapshot::Macos{}})),
            "{\n  \"platform\": \"macos\",\n  \"services\": []\n}");
}

TEST(WindowsProxyLeaseWrite, EveryWrittenFileReadsBackEqual) {
  // The second lease mixes three platforms, as nothing ties the snapshots of one lease together.
  // The third sets absent strings against empty ones, which must not turn into each other. The
  // bare leases have to come back through the fallback, still as bare ones.
  const WindowsProxyLease leases[] = {
      tracked(user_settings(), std::nullopt, takeover(), false),
      tracked(macos_settings(), linux_settings(), takeover(), true),
      tracked(windows(0, std::nullopt, std::nullopt, std::nullopt), windows(0, "", "", ""), takeover(), true),
      bare(user_settings()),
      bare(linux_settings()),
      bare(macos_settings()),
      bare(SystemProxySnapshot{SystemProxySnapshot::Linux{}}),
  };
  for (const auto& lease : leases) {
    const std::string text = write_system_proxy_snapshot(lease);
    const auto read = read_windows_proxy_lease(text);
    ASSERT_TRUE(read.has_value()) << text << ": " << read.error().text;
    EXPECT_EQ(*read, lease) << text;
  }
}

}  // namespace
}  // namespace brimvale
