/*
 * Checks how the settings document is read and written, how its reduced view is read and written,
 * and how a submitted view is merged back into stored settings. settings_with and view_with change
 * one key of a valid base text, so each table row shows one rule in isolation. The document is
 * read straight from text and its errors end in a line and column; the view is read from an
 * already parsed value tree and its errors carry no position. The two also differ on gaps: the
 * document fills some missing keys with defaults, the view refuses them.
 */
#include "records/settings.h"

#include <gtest/gtest.h>

#include <string>

#include "util/json_write.h"

namespace brimvale {
namespace {

// The same UUID is spelled out in the JSON literals below, so changing it here alone breaks the
// test of the pretty text.
constexpr const char* kOutboundId = "5d1c9b8e-2f4a-4c3b-8d7e-6a5b4c3d2e1f";

// The nine keys a settings document must hold.
constexpr const char* kRequiredOnly =
    R"({"schemaVersion":3,"theme":"dark","launchAtLogin":true,"networkMode":"tun","mixedPort":7890,)"
    R"("controllerPort":9090,"controllerSecret":"s3cret","updateChannel":"stable","diagnosticsRetentionDays":7})";

// Keys that have a reading default mostly get another value here, such as 14 days of app logs
// against a default of 3, so a value lost in a round trip shows up as its default.
// restore_last_session is the exception, being true in both. user_rules and domain_route stay at
// their initial values, which the round trip needs because the document does not carry them.
AppSettings sample_settings() {
  AppSettings s;
  s.manual_outbound = ManualOutbound{Uuid::parse(kOutboundId).value(), "香港 01", "hk-01|ss"};
  s.proxy_mode = ProxyMode::Manual;
  s.proxy_mode_revision = Uuid::parse("00000000-0000-4000-8000-000000000001").value();
  s.schema_version = 3;
  s.locale = "system";
  s.language_selection_pending = true;
  s.theme = "light";
  s.launch_at_login = false;
  s.silent_startup = false;
  s.restore_last_session = true;
  s.show_global_traffic = false;
  s.network_mode = NetworkMode::SystemProxy;
  s.mixed_port = 7890;
  s.controller_port = 9090;
  s.controller_secret = "abcDEF123";
  s.update_channel = "stable";
  s.auto_check_updates = false;
  s.update_source = UpdateSource::GithubProxy;
  s.auto_download_updates = true;
  s.diagnostics_retention_days = 7;
  s.app_log_retention_days = 14;
  return s;
}

// The array form of a record: its values in key order.
nlohmann::ordered_json values_of(const nlohmann::ordered_json& record) {
  // ordered_json keeps keys in insertion order. The plain json type sorts them by name, which
  // would put the values in the wrong positions for the array form.
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& [key, value] : record.items()) array.push_back(value);
  return array;
}

// A document's error without its " at line L column C" tail.
std::string bare(const AppError& error) {
  // Searching from the end cuts only the last such tail, so a message that quotes the same words
  // earlier keeps them. An error without a position comes back unchanged.
  const auto at = error.text.rfind(" at line ");
  return at == std::string::npos ? error.text : error.text.substr(0, at);
}

// `kRequiredOnly` with `key` removed (value nullptr) or set to the JSON text `value`.
std::string settings_with(const std::string& key, const char* value) {
  auto doc = nlohmann::ordered_json::parse(kRequiredOnly);
  // Erasing first keeps the new value from becoming a duplicate key, which the reader refuses. The
  // replaced key therefore moves to the end of the document.
  doc.erase(key);
  std::string text = to_compact_json(doc);
  if (value == nullptr) return text;
  // Drops the closing brace so the new pair can be appended as raw text: for mixedPort and 70000
  // the result ends in ,"mixedPort":70000}. The leading comma is valid because the base has nine
  // keys, so at least eight are left after the erase.
  text.pop_back();
  return text + ",\"" + key + "\":" + value + "}";
}

TEST(AppSettingsJson, ADocumentWithOnlyTheRequiredKeysTakesTheReadingDefaults) {
  const auto read = deserialize_app_settings(kRequiredOnly);
  // GoogleTest evaluates the streamed part only when the check fails, so error() is not called on
  // a result that holds a value. ASSERT also leaves the test at once, before *read is used below.
  ASSERT_TRUE(read.has_value()) << read.error().text;
  AppSettings expected;
  expected.schema_version = 3;
  expected.theme = "dark";
  expected.launch_at_login = true;
  expected.network_mode = NetworkMode::Tun;
  expected.mixed_port = 7890;
  expected.controller_port = 9090;
  expected.controller_secret = "s3cret";
  expected.update_channel = "stable";
  expected.diagnostics_retention_days = 7;
  EXPECT_EQ(*read, expected);
  // Spelled out, since the struct's own initialisers are what is being relied on above.
  EXPECT_EQ(read->proxy_mode, ProxyMode::Ai);
  EXPECT_EQ(read->locale, "zh-CN");
  EXPECT_TRUE(read->proxy_mode_revision.is_nil());
  EXPECT_FALSE(read->manual_outbound.has_value());
  EXPECT_FALSE(read->language_selection_pending);
  EXPECT_TRUE(read->silent_startup && read->restore_last_session && read->show_global_traffic &&
              read->auto_check_updates);
  EXPECT_EQ(read->update_source, UpdateSource::Hk);
  EXPECT_FALSE(read->auto_download_updates);
  EXPECT_EQ(read->app_log_retention_days, 3);
}

// A default covers a missing key, not a null one: silentStartup may be left out, yet null is
// refused. Variant names are matched with their case, so TUN fails where tun reads. Ports are
// unsigned 16-bit numbers, which puts both 70000 and -1 out of range. A struct value may also come
// as an array, and then its length is checked: one element where ManualOutbound needs three is an
// error.
TEST(AppSettingsJson, RefusesWhatTheDocumentMayNotHold) {
  const struct {
    const char* key;
    const char* value;  // nullptr: left out
    const char* error;
  } cases[] = {
      {"controllerSecret", nullptr, "missing field `controllerSecret`"},
      {"schemaVersion", nullptr, "missing field `schemaVersion`"},
      {"diagnosticsRetentionDays", nullptr, "missing field `diagnosticsRetentionDays`"},
      {"manualOutbound", "{}", "missing field `profileId`"},
      {"manualOutbound", R"({"profileId":"5d1c9b8e-2f4a-4c3b-8d7e-6a5b4c3d2e1f","nodeName":"a"})",
       "missing field `identity`"},
      {"manualOutbound", "5", "invalid type: integer `5`, expected struct ManualOutbound"},
      {"manualOutbound", R"(["5d1c9b8e-2f4a-4c3b-8d7e-6a5b4c3d2e1f"])",
       "invalid length 1, expected struct ManualOutbound with 3 elements"},
      {"networkMode", "\"TUN\"", "unknown variant `TUN`, expected one of `manual`, `system_proxy`, `tun`"},
      {"proxyMode", "\"Manual\"", "unknown variant `Manual`, expected `manual` or `ai`"},
      {"updateSource", "\"gitlab\"",
       "unknown variant `gitlab`, expected one of `github`, `github_accelerator`, `github_proxy`, `auto`, `gitee`, "
       "`hk`"},
      {"mixedPort", "70000", "invalid value: integer `70000`, expected u16"},
      {"mixedPort", "-1", "invalid value: integer `-1`, expected u16"},
      {"silentStartup", "null", "invalid type: null, expected a boolean"},
      {"proxyMode", "null", "expected value"},
      {"proxyModeRevision", "\"nil\"", nullptr},  // the UUID parser's own message
  };
  for (const auto& c : cases) {
    const std::string text = settings_with(c.key, c.value);
    SCOPED_TRACE(text);
    const auto read = deserialize_app_settings(text);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind, AppError::Kind::InvalidInput);
    if (c.error == nullptr) {
      // The expected text is fetched from the UUID parser with the same input, so this row checks
      // that its message is passed on unchanged and does not pin the wording.
      EXPECT_EQ(bare(read.error()), Uuid::parse("nil").error().text);
    } else {
      EXPECT_EQ(bare(read.error()), c.error);
    }
  }
}

TEST(AppSettingsJson, AKeyGivenTwiceIsRefused) {
  std::string text = kRequiredOnly;
  // Offset 1 is just after the opening brace, so the inserted pair comes first and the document's
  // own theme key is the repeat that gets refused.
  text.insert(1, R"("theme":"again",)");
  EXPECT_EQ(bare(deserialize_app_settings(text).error()), "duplicate field `theme`");
}

TEST(AppSettingsJson, TheFirstMissingKeyInTableOrderIsNamed) {
  // Both theme and mixedPort are absent here. Theme comes earlier in the key order, so it alone is
  // reported. The closing brace is the last character and columns count from 1, so the expected
  // column equals the text's length.
  const std::string text = R"({"schemaVersion":3,"launchAtLogin":true,"networkMode":"tun","controllerPort":9090,)"
                           R"("controllerSecret":"s","updateChannel":"stable","diagnosticsRetentionDays":7})";
  // Placed at the closing brace, where the record learns what it lacks.
  EXPECT_EQ(deserialize_app_settings(text).error().text,
            "missing field `theme` at line 1 column " + std::to_string(text.size()));
}

// Reading normalises some values, so each row compares the rewritten form and not the input. gitee
// and auto both become hk, a variant may be given as an object with one null member, and a UUID in
// capitals without hyphens is written back in lower case with them. The port rows sit on both ends
// of the 16-bit range, and 4294967295 is the top of a 32-bit one.
TEST(AppSettingsJson, AcceptedValuesReadAsTheyStand) {
  const struct {
    const char* key;
    const char* value;
    const char* written;  // the key's value in the compact form of what was read
  } cases[] = {
      {"updateSource", "\"gitee\"", "\"hk\""},
      {"updateSource", "\"auto\"", "\"hk\""},
      {"updateSource", R"({"github_accelerator":null})", "\"github_accelerator\""},
      {"mixedPort", "0", "0"},
      {"mixedPort", "65535", "65535"},
      {"manualOutbound", "null", "null"},
      {"manualOutbound", R"(["5D1C9B8E2F4A4C3B8D7E6A5B4C3D2E1F","n","i"])",
       R"({"profileId":"5d1c9b8e-2f4a-4c3b-8d7e-6a5b4c3d2e1f","nodeName":"n","identity":"i"})"},
      {"locale", "\"\"", "\"\""},
      {"schemaVersion", "4294967295", "4294967295"},
  };
  for (const auto& c : cases) {
    const std::string text = settings_with(c.key, c.value);
    SCOPED_TRACE(text);
    const auto read = deserialize_app_settings(text);
    ASSERT_TRUE(read.has_value()) << read.error().text;
    EXPECT_EQ(to_compact_json(to_json_value(*read)[c.key]), c.written);
  }
  // A key of a newer version is passed over, whatever its value holds.
  const auto newer = deserialize_app_settings(settings_with("futureKey", R"({"deep":[1,{"x":null}]})"));
  ASSERT_TRUE(newer.has_value()) << newer.error().text;
  EXPECT_EQ(*newer, deserialize_app_settings(kRequiredOnly).value());
}

TEST(AppSettingsJson, IsWrittenPrettyWithAllTwentyOneKeysInOrder) {
  EXPECT_EQ(to_pretty_json(to_json_value(sample_settings())),
            "{\n"
            "  \"manualOutbound\": {\n"
            "    \"profileId\": \"5d1c9b8e-2f4a-4c3b-8d7e-6a5b4c3d2e1f\",\n"
            "    \"nodeName\": \"香港 01\",\n"
            "    \"identity\": \"hk-01|ss\"\n"
            "  },\n"
            "  \"proxyMode\": \"manual\",\n"
            "  \"proxyModeRevision\": \"00000000-0000-4000-8000-000000000001\",\n"
            "  \"schemaVersion\": 3,\n"
            "  \"locale\": \"system\",\n"
            "  \"languageSelectionPending\": true,\n"
            "  \"theme\": \"light\",\n"
            "  \"launchAtLogin\": false,\n"
            "  \"silentStartup\": false,\n"
            "  \"restoreLastSession\": true,\n"
            "  \"showGlobalTraffic\": false,\n"
            "  \"networkMode\": \"system_proxy\",\n"
            "  \"mixedPort\": 7890,\n"
            "  \"controllerPort\": 9090,\n"
            "  \"controllerSecret\": \"abcDEF123\",\n"
            "  \"updateChannel\": \"stable\",\n"
            "  \"autoCheckUpdates\": false,\n"
            "  \"updateSource\": \"github_proxy\",\n"
            "  \"autoDownloadUpdates\": true,\n"
            "  \"diagnosticsRetentionDays\": 7,\n"
            "  \"appLogRetentionDays\": 14\n"
            "}");
  // A missing choice keeps its key with a null value. Leaving the key out would shift the later
  // values by one place in the array form.
  AppSettings without_choice = sample_settings();
  without_choice.manual_outbound.reset();
  EXPECT_TRUE(to_pretty_json(to_json_value(without_choice)).starts_with("{\n  \"manualOutbound\": null,\n"));
}

TEST(AppSettingsJson, WhatIsWrittenReadsBackEqualInObjectAndArrayForm) {
  AppSettings without_choice = sample_settings();
  without_choice.manual_outbound.reset();
  for (const AppSettings& settings : {sample_settings(), without_choice}) {
    const nlohmann::ordered_json written = to_json_value(settings);
    EXPECT_EQ(deserialize_app_settings(to_pretty_json(written)).value(), settings);
    const nlohmann::ordered_json array = values_of(written);
    // Checked before reading so that a key added to or dropped from the record fails here with a
    // plain count, not as a parse error on the next line.
    ASSERT_EQ(array.size(), 21U);
    EXPECT_EQ(deserialize_app_settings(to_compact_json(array)).value(), settings);
  }
}

// The number reported is the position of the first missing element that has no default, not the
// count given. Positions 0 to 2 (manualOutbound, proxyMode, proxyModeRevision) can be filled in
// and position 3 (schemaVersion) cannot, so [] and [null] both report 3. With six elements,
// positions 0 to 5 are present and theme at position 6 is the first gap, so 6 is reported.
TEST(AppSettingsJson, AShortArrayNamesThePositionOfTheFirstElementWithoutADefault) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"[]", "invalid length 3, expected struct AppSettings with 21 elements at line 1 column 2"},
      {"[null]", "invalid length 3, expected struct AppSettings with 21 elements at line 1 column 6"},
      {R"([null,"ai","00000000-0000-0000-0000-000000000000",3,"zh-CN",false])",
       "invalid length 6, expected struct AppSettings with 21 elements at line 1 column 66"},
      {"\"settings\"", "invalid type: string \"settings\", expected struct AppSettings at line 1 column 10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(deserialize_app_settings(c.text).error().text, c.error);
  }
  // More elements than keys.
  nlohmann::ordered_json array = values_of(to_json_value(sample_settings()));
  // This makes 22 elements. All 21 known ones read correctly, and the extra one is then met where
  // the closing bracket should be, hence a complaint about trailing characters and not about
  // length.
  array.push_back(1);
  EXPECT_TRUE(bare(deserialize_app_settings(to_compact_json(array)).error()).starts_with("trailing characters"));
}

// ---- The page's view ------------------------------------------------------------------------------

constexpr const char* kView =
    R"({"schemaVersion":3,"locale":"en","theme":"dark","launchAtLogin":false,"silentStartup":true,)"
    R"("restoreLastSession":false,"showGlobalTraffic":true,"networkMode":"manual","mixedPort":7891,)"
    R"("controllerPort":9091,"updateChannel":"stable","autoCheckUpdates":true,"updateSource":"github",)"
    R"("autoDownloadUpdates":false,"diagnosticsRetentionDays":30,"appLogRetentionDays":5})";

// The text has to be valid JSON, because the parse result is unwrapped without a check of its own.
// Only what the second step refuses can reach the caller as an error.
Result<PublicAppSettings> read_view(std::string_view text) {
  return deserialize_public_app_settings(json::parse_value_tree(text).value());
}

// Unlike settings_with, this parses the value and sets it in the tree, so it must be valid JSON
// and a repeated key cannot be expressed. A replaced key ends up last, which does not matter when
// reading an object.
std::string view_with(const std::string& key, const char* value) {
  auto view = nlohmann::ordered_json::parse(kView);
  view.erase(key);
  if (value != nullptr) view[key] = nlohmann::ordered_json::parse(value);
  return to_compact_json(view);
}

// Of the document's 21 keys the view drops five: manualOutbound, proxyMode, proxyModeRevision,
// languageSelectionPending and controllerSecret. The remaining 16 keep their relative order.
TEST(PublicAppSettingsJson, IsTheCompactViewOfTheSettingsWithoutSecretOrChoice) {
  const PublicAppSettings view = public_settings_from_app_settings(sample_settings());
  EXPECT_EQ(to_compact_json(to_json_value(view)),
            R"({"schemaVersion":3,"locale":"system","theme":"light","launchAtLogin":false,"silentStartup":false,)"
            R"("restoreLastSession":true,"showGlobalTraffic":false,"networkMode":"system_proxy","mixedPort":7890,)"
            R"("controllerPort":9090,"updateChannel":"stable","autoCheckUpdates":false,"updateSource":"github_proxy",)"
            R"("autoDownloadUpdates":true,"diagnosticsRetentionDays":7,"appLogRetentionDays":14})");
  EXPECT_EQ(read_view(to_compact_json(to_json_value(view))).value(), view);
}

// Keys outside the view are passed over without looking at their value: manualOutbound as {} reads
// here, though the settings document refuses it. Values are not converted between kinds, so a port
// given as a string and a boolean given as 0 both fail.
TEST(PublicAppSettingsJson, ReadsTheArgumentByItsOwnRules) {
  const struct {
    const char* key;
    const char* value;  // nullptr: left out
    const char* error;  // nullptr: reads
  } cases[] = {
      {"showGlobalTraffic", nullptr, "missing field `showGlobalTraffic`"},
      {"locale", nullptr, "missing field `locale`"},
      {"mixedPort", "\"7890\"", "invalid type: string \"7890\", expected u16"},
      {"launchAtLogin", "0", "invalid type: integer `0`, expected a boolean"},
      {"controllerSecret", "\"stolen\"", nullptr},
      {"manualOutbound", "{}", nullptr},
      // A view never falls back on a default: it would overwrite the stored choice.
      {"silentStartup", nullptr, "missing field `silentStartup`"},
      {"restoreLastSession", nullptr, "missing field `restoreLastSession`"},
      {"autoCheckUpdates", nullptr, "missing field `autoCheckUpdates`"},
      {"updateSource", nullptr, "missing field `updateSource`"},
      {"autoDownloadUpdates", nullptr, "missing field `autoDownloadUpdates`"},
      {"appLogRetentionDays", nullptr, "missing field `appLogRetentionDays`"},
  };
  for (const auto& c : cases) {
    const std::string text = view_with(c.key, c.value);
    SCOPED_TRACE(text);
    const auto read = read_view(text);
    if (c.error == nullptr) {
      EXPECT_TRUE(read.has_value()) << read.error().text;
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().text, c.error);
    }
  }
}

TEST(PublicAppSettingsJson, ArrayFormAndOtherKinds) {
  nlohmann::ordered_json array = values_of(nlohmann::ordered_json::parse(kView));
  EXPECT_EQ(read_view(to_compact_json(array)).value(), read_view(kView).value());
  // Appended only after the 16-element form has been compared above. The view reports too many
  // elements as a length error with the full count, 17, where the settings document speaks of
  // trailing characters. A short array reports the count it was given, 4 in the second row.
  array.push_back(true);
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {to_compact_json(array), "invalid length 17, expected fewer elements in array"},
      {"[3,\"en\",\"dark\",false]", "invalid length 4, expected struct PublicAppSettings with 16 elements"},
      {"\"x\"", "invalid type: string \"x\", expected struct PublicAppSettings"},
      {"null", "invalid type: null, expected struct PublicAppSettings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_view(c.text).error().text, c.error);
  }
}

}  // namespace
}  // namespace brimvale

namespace brimvale {
namespace {

// Every value differs from the sample, so each of the 16 shows which side it was taken from.
PublicAppSettings submitted_view() {
  // Designated initialisers have to follow the order in which the struct declares its members, so
  // reordering PublicAppSettings means reordering this list as well.
  return PublicAppSettings{
      .schema_version = 9,
      .locale = "de",
      .theme = "purple",
      .launch_at_login = true,
      .silent_startup = true,
      .restore_last_session = false,
      .show_global_traffic = true,
      .network_mode = NetworkMode::Tun,
      .mixed_port = 7000,
      .controller_port = 9100,
      .update_channel = "beta",
      .auto_check_updates = true,
      .update_source = UpdateSource::Github,
      .auto_download_updates = false,
      .diagnostics_retention_days = 30,
      .app_log_retention_days = 2,
  };
}

TEST(ApplyPublicSettings, TakesTheViewsSixteenValuesAndKeepsEverythingThePageNeverSees) {
  AppSettings stored = sample_settings();
  // The secret, rules and route revision are moved off their sample values on purpose. A merge
  // that started from a fresh AppSettings and copied only the view would lose them and fail the
  // checks below.
  stored.controller_secret = "kept-secret";
  stored.user_rules = {UserRule{.id = "r1", .enabled = true, .rule = "MATCH,DIRECT", .note = ""}};
  stored.domain_route.revision = 5;

  const PublicAppSettings view = submitted_view();
  const AppSettings merged = apply_public_settings(view, stored);
  EXPECT_EQ(public_settings_from_app_settings(merged), view);
  // The schema version belongs to the view, so the submitted 9 replaces the stored 3.
  EXPECT_EQ(merged.schema_version, 9u);

  // Putting the stored view back gives the stored settings: nothing else was changed.
  EXPECT_EQ(apply_public_settings(public_settings_from_app_settings(stored), merged), stored);
  EXPECT_EQ(merged.controller_secret, "kept-secret");
  EXPECT_EQ(merged.manual_outbound, stored.manual_outbound);
  EXPECT_EQ(merged.proxy_mode, stored.proxy_mode);
  EXPECT_EQ(merged.proxy_mode_revision, stored.proxy_mode_revision);
  EXPECT_EQ(merged.language_selection_pending, stored.language_selection_pending);
  EXPECT_EQ(merged.user_rules, stored.user_rules);
  EXPECT_EQ(merged.domain_route, stored.domain_route);
}

// Ties two sources of the same default together: the locale filled in for a document that lacks
// one and the one default_settings_locale returns. Changing only one of them fails here.
TEST(ApplyPublicSettings, ADocumentWithoutALocaleReadsTheDefaultSettingsLocale) {
  EXPECT_EQ(default_settings_locale(), "zh-CN");
  const auto read = deserialize_app_settings(kRequiredOnly);
  ASSERT_TRUE(read.has_value()) << read.error().text;
  EXPECT_EQ(read->locale, default_settings_locale());
  // The attached members are not part of the document: a read carries what a first start does.
  EXPECT_TRUE(read->user_rules.empty());
  EXPECT_EQ(read->domain_route, default_domain_route_document());
}

}  // namespace
}  // namespace brimvale
