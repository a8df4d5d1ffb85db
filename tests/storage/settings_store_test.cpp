/*
 * Tests loading and storing of the application settings and the persistent state on real files in
 * a scratch folder. A load starts from settings.json, or from defaults and the installer's
 * language file at a first start, and then attaches the rules and the domain route from their own
 * documents. It writes settings.json only at a first start or when the schema is older, so many
 * tests compare the file's bytes before and after. A broken settings.json fails the load, whereas
 * a broken attached document is carried in the loaded settings until require_attached_documents
 * reports it.
 */
#include "storage/settings_store.h"

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "rule_normalizer.h"
#include "support/faulty_file_system.h"
#include "platform/linux_file_system.h"
#include "support/scratch_folder.h"
#include "util/random.h"
#include "records/domain_routing.h"

namespace brimvale::storage {
namespace {

using test::FsStep;
using test::read_bytes;
using test::write_bytes;

// A schema-3 document as an installed copy writes it, with one key replaced or left out.
std::string settings_text(std::string_view key = {}, std::string_view value = {}) {
  // Holds ten of the 21 keys that a stored document has, so a load must fill in the rest. The
  // order matters too: an expected error message names a line and column in this text.
  nlohmann::ordered_json document = {
      {"schemaVersion", 3},
      {"locale", "fr"},
      {"theme", "dark"},
      {"launchAtLogin", true},
      {"networkMode", "tun"},
      {"mixedPort", 7000},
      {"controllerPort", 9100},
      {"controllerSecret", "s3cret"},
      {"updateChannel", "beta"},
      {"diagnosticsRetentionDays", 5},
  };
  // A key with an empty value is removed; otherwise the value is parsed as JSON, so a string must
  // bring its own quotes. A replaced key keeps its place, while a new one such as
  // languageSelectionPending goes to the end.
  if (!key.empty()) {
    if (value.empty())
      document.erase(std::string(key));
    else
      document[std::string(key)] = nlohmann::ordered_json::parse(value);
  }
  return document.dump(2);
}

std::vector<std::string> keys_of(const std::string& text) {
  std::vector<std::string> keys;
  // The ordered type keeps the keys as they stand in the text; the plain json type would sort them
  // and make the order check meaningless. The document is a named variable because items() refers
  // to it throughout the loop.
  const auto document = nlohmann::ordered_json::parse(text);
  for (const auto& item : document.items()) keys.push_back(item.key());
  return keys;
}

class SettingsStoreTest : public ::testing::Test {
 protected:
  std::filesystem::path settings_file() const { return folder_ / "settings.json"; }
  std::filesystem::path language_file() const { return folder_ / "install-language"; }

  test::ScratchFolder folder_;
  platform::LinuxFileSystem fs_;
};

TEST_F(SettingsStoreTest, FirstStartWritesTheDefaultsAndLeavesTheLanguageQuestionOpen) {
  const auto loaded = load_app_settings(fs_, folder_.path(), test::kTestRuleNormalizer);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text;

  const std::string text = read_bytes(settings_file());
  // The full set of 21 keys in the order in which they are written. The later tests that expect a
  // size of 21 count these.
  const std::vector<std::string> order = {
      "manualOutbound",   "proxyMode",           "proxyModeRevision",        "schemaVersion",
      "locale",           "languageSelectionPending", "theme",               "launchAtLogin",
      "silentStartup",    "restoreLastSession",  "showGlobalTraffic",        "networkMode",
      "mixedPort",        "controllerPort",      "controllerSecret",         "updateChannel",
      "autoCheckUpdates", "updateSource",        "autoDownloadUpdates",      "diagnosticsRetentionDays",
      "appLogRetentionDays",
  };
  EXPECT_EQ(keys_of(text), order);
  // The layout of the text is fixed as well: two spaces of indent and no newline at the end.
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(text.substr(0, 4), "{\n  ");

  const auto stored = nlohmann::ordered_json::parse(text);
  EXPECT_EQ(stored["locale"], "system");
  // No installer language file exists here, so nobody has chosen a language yet and the question
  // stays open.
  EXPECT_EQ(stored["languageSelectionPending"], true);
  EXPECT_EQ(stored["proxyMode"], "manual");
  EXPECT_EQ(stored["proxyModeRevision"], "00000000-0000-0000-0000-000000000000");
  // An unset outbound is written as null and not left out, which keeps the key set the same for
  // each stored document.
  EXPECT_TRUE(stored["manualOutbound"].is_null());
  EXPECT_EQ(stored["mixedPort"], 7890);
  EXPECT_EQ(stored["controllerPort"], 9090);
  EXPECT_EQ(stored["diagnosticsRetentionDays"], 7);
  EXPECT_EQ(stored["appLogRetentionDays"], 3);
  EXPECT_EQ(stored["schemaVersion"], 3);

  const std::string secret = stored["controllerSecret"];
  EXPECT_EQ(secret.size(), 48u);
  EXPECT_EQ(secret.find_first_not_of(kAlphanumeric), std::string::npos);
  // The caller must go on with the secret that is on disk, not with another one drawn along the
  // way.
  EXPECT_EQ(loaded->controller_secret, secret);

  // The second start reads the same document and writes nothing.
  const auto again = load_app_settings(fs_, folder_.path(), test::kTestRuleNormalizer);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *loaded);
  EXPECT_EQ(read_bytes(settings_file()), text);
}

TEST_F(SettingsStoreTest, EveryFirstStartDrawsItsOwnSecret) {
  const AppSettings a = default_app_settings();
  const AppSettings b = default_app_settings();
  EXPECT_NE(a.controller_secret, b.controller_secret);
  // The defaults by themselves leave no question open. The first load is what sets the flag, when
  // it finds no usable installer language.
  EXPECT_FALSE(a.language_selection_pending);
  EXPECT_EQ(a.locale, "system");
}

TEST_F(SettingsStoreTest, FirstLoadsAtTheSameTimeAllGoOnWithTheOneSecretThatWasStored) {
  constexpr int kLoads = 8;
  // Sized before the threads start, so the slots never move and each thread writes only its own
  // without a lock.
  std::vector<std::string> secrets(kLoads);
  std::vector<std::thread> loads;
  for (int i = 0; i < kLoads; ++i) {
    loads.emplace_back([&, i] {
      platform::LinuxFileSystem fs;
      const auto loaded = load_app_settings(fs, folder_.path(), test::kTestRuleNormalizer);
      // A failed load leaves its slot empty, and the comparison with the stored secret below then
      // fails for it too.
      if (loaded) secrets[static_cast<std::size_t>(i)] = loaded->controller_secret;
    });
  }
  for (std::thread& load : loads) load.join();
  const std::string stored = nlohmann::ordered_json::parse(read_bytes(settings_file()))["controllerSecret"];
  // Each set of defaults draws its own secret, so loads that race can start from different ones.
  // All of them must return the one that reached the file, or some callers would hold a secret
  // that no later start knows.
  for (const std::string& secret : secrets) EXPECT_EQ(secret, stored);
}

TEST_F(SettingsStoreTest, TheInstallerLanguageIsTakenOnlyWhenItIsExactlyASupportedPreference) {
  // The content is compared as it stands: a trailing newline, a leading space or capitals make it
  // unusable, and the locale falls back to "system" with the question open. The word "system"
  // itself is a valid choice and settles the question.
  const struct {
    std::string content;
    std::string locale;
    bool pending;
  } cases[] = {
      {"en", "en", false},
      {"zh-Hant", "zh-Hant", false},
      {"system", "system", false},
      {"en\n", "system", true},
      {" en", "system", true},
      {"EN", "system", true},
      {"xx", "system", true},
      {"", "system", true},
      {"\xff\xfe", "system", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    // Without this the second row would find the settings of the first and would no longer be a
    // first start.
    std::filesystem::remove(settings_file());
    write_bytes(language_file(), c.content);

    const auto loaded = load_app_settings(fs_, folder_.path(), test::kTestRuleNormalizer);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().text;
    EXPECT_EQ(loaded->locale, c.locale);
    EXPECT_EQ(loaded->language_selection_pending, c.pending);
    // The language file is used up even when its content was of no use.
    EXPECT_FALSE(std::filesystem::exists(language_file()));
    const auto stored = nlohmann::ordered_json::parse(read_bytes(settings_file()));
    EXPECT_EQ(stored["locale"], c.locale);
    EXPECT_EQ(stored["languageSelectionPending"], c.pending);
  }
}

TEST_F(SettingsStoreTest, AFailedFirstWriteKeepsTheInstallerLanguageForTheNextStart) {
  write_bytes(language_file(), "de");
  test::FaultyFileSystem faulty;
  // The rename puts the new document in place, so a fault here leaves the folder without a
  // settings.json.
  faulty.add_fault({.step = FsStep::Rename, .error = ENOSPC});

  const auto failed = load_app_settings(faulty, folder_.path(), test::kTestRuleNormalizer);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, AppError::Kind::Io);
  EXPECT_FALSE(std::filesystem::exists(settings_file()));
  // The language file may go only after the settings are stored; removed any earlier, the
  // installer's choice would be lost with the failed write.
  EXPECT_EQ(read_bytes(language_file()), "de");

  // With no settings.json in the folder this still counts as a first start, so "de" is picked up
  // now.
  const auto loaded = load_app_settings(fs_, folder_.path(), test::kTestRuleNormalizer);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->locale, "de");
  EXPECT_FALSE(std::filesystem::exists(language_file()));
}

TEST_F(SettingsStoreTest, AnOlderDocumentIsRaisedAndWrittenBackWithEveryKey) {
  // A schema 2 document without a locale, with an older word for the update source and with a key
  // that is no longer known. Each of these must be dealt with when the document is raised to
  // schema 3.
  auto document = nlohmann::ordered_json::parse(settings_text("schemaVersion", "2"));
  document.erase("locale");
  document["updateSource"] = "gitee";
  document["retiredKey"] = 1;
  write_bytes(settings_file(), document.dump(2));

  const auto loaded = load_app_settings(fs_, folder_.path(), test::kTestRuleNormalizer);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text;
  EXPECT_EQ(loaded->schema_version, 3u);
  // Keys missing from an older document do not all get first-start values: the mode becomes Ai and
  // the locale zh-CN, where a first start has "manual" and "system".
  EXPECT_EQ(loaded->proxy_mode, ProxyMode::Ai);
  EXPECT_EQ(loaded->locale, "zh-CN");
  EXPECT_EQ(loaded->app_log_retention_days, 3);
  // The older word is still understood on reading, and the write below replaces it with "hk".
  EXPECT_EQ(loaded->update_source, UpdateSource::Hk);
  EXPECT_EQ(loaded->controller_secret, "s3cret");

  const auto stored = nlohmann::ordered_json::parse(read_bytes(settings_file()));
  // The planted document had eleven keys. The one that is no longer known is dropped, and the
  // missing ones are written out with their values.
  EXPECT_EQ(stored.size(), 21u);
  EXPECT_FALSE(stored.contains("retiredKey"));
  EXPECT_EQ(stored["schemaVersion"], 3);
  EXPECT_EQ(stored["proxyMode"], "ai");
  EXPECT_EQ(stored["locale"], "zh-CN");
  EXPECT_EQ(stored["updateSource"], "hk");
}

TEST_F(SettingsStoreTest, ACurrentOrNewerDocumentIsNotRewritten) {
  // The text lacks eleven keys, so filling in defaults is no reason to write. Schema 4 is newer
  // than the current 3 and is neither refused nor lowered on disk.
  for (const char* version : {"3", "4"}) {
    SCOPED_TRACE(version);
    const std::string text = settings_text("schemaVersion", version);
    write_bytes(settings_file(), text);
    const auto loaded = load_app_settings(fs_, folder_.path(), test::kTestRuleNormalizer);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().text;
    EXPECT_EQ(read_bytes(settings_file()), text);
  }
}

TEST_F(SettingsStoreTest, ABrokenDocumentFailsAndIsLeftAsItIs) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"schemaVersion":3,"theme":"dark","launchAtLogin":false,"networkMode":"manual","mixedPort":1,)"
       R"("controllerSecret":"x","updateChannel":"stable","diagnosticsRetentionDays":7})",
       "missing field `controllerPort` at line 1 column 170"},
      {settings_text("networkMode", R"("TUN")"),
       "unknown variant `TUN`, expected one of `manual`, `system_proxy`, `tun` at line 6 column 23"},
      {"{", "EOF while parsing an object at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_bytes(settings_file(), c.text);
    // A broken document is not a first start, so the language file must not be used up here.
    write_bytes(language_file(), "en");
    const auto loaded = load_app_settings(fs_, folder_.path(), test::kTestRuleNormalizer);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().kind, AppError::Kind::Io);
    EXPECT_EQ(loaded.error().text, c.error);
    EXPECT_EQ(loaded.error().document, "settings.json");
    EXPECT_EQ(read_bytes(settings_file()), c.text);
    EXPECT_TRUE(std::filesystem::exists(language_file()));
  }
}

TEST_F(SettingsStoreTest, ALocalePreferenceIsWrittenOnlyWhenItChangesSomething) {
  write_bytes(settings_file(), settings_text());

  const auto same = store_locale_preference(fs_, folder_.path(), "fr", test::kTestRuleNormalizer);
  ASSERT_TRUE(same.has_value()) << same.error().text;
  EXPECT_EQ(same->locale, "fr");
  // A rewrite would add the missing keys, so equal bytes show that nothing was written.
  EXPECT_EQ(read_bytes(settings_file()), settings_text());

  const auto changed = store_locale_preference(fs_, folder_.path(), "ja", test::kTestRuleNormalizer);
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(changed->locale, "ja");
  const auto reloaded = load_app_settings(fs_, folder_.path(), test::kTestRuleNormalizer);
  ASSERT_TRUE(reloaded.has_value());
  // What the call returns must match what a fresh load finds on disk.
  EXPECT_EQ(*reloaded, *changed);

  // A pending question is settled even when the word stays the same.
  write_bytes(settings_file(), settings_text("languageSelectionPending", "true"));
  const auto settled = store_locale_preference(fs_, folder_.path(), "fr", test::kTestRuleNormalizer);
  ASSERT_TRUE(settled.has_value());
  EXPECT_FALSE(settled->language_selection_pending);
  EXPECT_EQ(nlohmann::ordered_json::parse(read_bytes(settings_file()))["languageSelectionPending"], false);
}

TEST_F(SettingsStoreTest, StoredSettingsReadBackWhole) {
  // The values set below differ from the defaults, so a field lost in writing or reading would
  // show. 65535 is the highest port number, and the outbound name has characters outside ASCII.
  AppSettings settings = default_app_settings();
  settings.manual_outbound = ManualOutbound{*Uuid::parse("5d1c9b8e-2f4a-4c3b-8d7e-6a5b4c3d2e1f"), "节点 1", "id-1"};
  settings.proxy_mode_revision = *Uuid::parse("0e9f8a7b-6c5d-4e3f-a2b1-c0d9e8f7a6b5");
  settings.theme = "purple";
  settings.network_mode = NetworkMode::SystemProxy;
  settings.update_source = UpdateSource::GithubProxy;
  settings.mixed_port = 65535;
  ASSERT_TRUE(store_app_settings(fs_, folder_.path(), settings).has_value());

  const auto loaded = load_app_settings(fs_, folder_.path(), test::kTestRuleNormalizer);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text;
  // The comparison includes the rules and the domain route. They agree because the folder has
  // neither document, so the load attaches the same defaults that the settings started with.
  EXPECT_EQ(*loaded, settings);
}

TEST_F(SettingsStoreTest, AFailedWriteKeepsTheOldDocument) {
  write_bytes(settings_file(), settings_text());
  write_bytes(folder_ / "state.json", "{}");
  const std::vector<std::string> targets = {"settings.json", "state.json"};
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    test::FaultyFileSystem faulty;
    // The suffix ties the fault to the document under test, so each of the two store calls meets
    // its own failing rename.
    faulty.add_fault({.step = FsStep::Rename, .error = EIO, .path_suffix = target});
    const auto written = target == "settings.json"
                             ? store_app_settings(faulty, folder_.path(), default_app_settings())
                             : store_persistent_state(faulty, folder_.path(), PersistentAppState{});
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().kind, AppError::Kind::Io);
  }
  EXPECT_EQ(read_bytes(settings_file()), settings_text());
  EXPECT_EQ(read_bytes(folder_ / "state.json"), "{}");
}

TEST_F(SettingsStoreTest, WithoutAStateFileTheStateOfAFirstStartIsReturnedAndNothingWritten) {
  const auto state = load_persistent_state(fs_, folder_.path());
  ASSERT_TRUE(state.has_value()) << state.error().text;
  EXPECT_EQ(state->schema_version, 3u);
  // A missing state file counts as a clean shutdown.
  EXPECT_TRUE(state->clean_shutdown);
  EXPECT_FALSE(state->active_profile_id.has_value());
  EXPECT_FALSE(state->active_revision_id.has_value());
  EXPECT_FALSE(state->system_proxy_snapshot_present);
  EXPECT_FALSE(state->desired_running);
  EXPECT_FALSE(state->updated_at.has_value());
  // Unlike the settings, the state is not written by its first load.
  EXPECT_TRUE(test::entry_names(folder_.path()).empty());
}

TEST_F(SettingsStoreTest, StoredStateReadsBackWholeAndABrokenOneFails) {
  PersistentAppState state;
  state.schema_version = 3;
  state.active_profile_id = *Uuid::parse("5d1c9b8e-2f4a-4c3b-8d7e-6a5b4c3d2e1f");
  state.active_revision_id = *Uuid::parse("0e9f8a7b-6c5d-4e3f-a2b1-c0d9e8f7a6b5");
  state.system_proxy_snapshot_present = true;
  state.desired_running = true;
  // Midnight has no fraction of a second, so the equality below does not depend on how finely the
  // time is written.
  state.updated_at = Timestamp::from_sys_time(std::chrono::sys_days{std::chrono::year{2026} / 3 / 4});
  ASSERT_TRUE(store_persistent_state(fs_, folder_.path(), state).has_value());
  const std::string text = read_bytes(folder_ / "state.json");
  // Reading back would succeed with any key spelling that both directions share, so the name and
  // the UUID format are checked in the text itself.
  EXPECT_NE(text.find("\"activeProfileId\": \"5d1c9b8e-2f4a-4c3b-8d7e-6a5b4c3d2e1f\""), std::string::npos);

  const auto loaded = load_persistent_state(fs_, folder_.path());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text;
  EXPECT_EQ(*loaded, state);

  // An absent file gives the first-start state, but a file without cleanShutdown is an error and
  // not a default. Column 54 is the closing brace.
  write_bytes(folder_ / "state.json", R"({"schemaVersion":3,"systemProxySnapshotPresent":false})");
  const auto broken = load_persistent_state(fs_, folder_.path());
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind, AppError::Kind::Io);
  EXPECT_EQ(broken.error().text, "missing field `cleanShutdown` at line 1 column 54");
}

// The folder holds only documents the test wrote: the rule store's and route store's own files.
void write_rules(const std::filesystem::path& folder, std::string_view rules) {
  // The rules are inserted as raw JSON, which lets a test plant entries that the rule store would
  // refuse.
  write_bytes(folder / "user-rules.json",
              std::string(R"({"schemaVersion":1,"revision":1,"updatedAt":"2026-01-01T00:00:00Z","rules":)") +
                  std::string(rules) + R"(,"history":[]})");
}
void write_route(const std::filesystem::path& folder, std::string_view text) {
  // Does nothing when the folder is already there, so a test may write the route repeatedly.
  std::filesystem::create_directories(folder / "local-routing");
  write_bytes(folder / "local-routing" / "domains.json", text);
}

TEST_F(SettingsStoreTest, TheRulesAndTheDomainRouteAreAttachedFromTheirOwnDocumentsAndNeverWritten) {
  write_bytes(settings_file(), settings_text());
  write_rules(folder_.path(), R"([{"id":"r1","enabled":true,"rule":"DOMAIN,example.com","note":"n"}])");
  write_route(folder_.path(), R"({"schemaVersion":1,"revision":7,"enabled":false,"draft":)"
                              R"({"domains":["example.com"],"target":"AI","tools":[],"customDomains":["example.com"]}})");

  const auto loaded = load_app_settings(fs_, folder_.path(), test::kTestRuleNormalizer);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text;
  ASSERT_EQ(loaded->user_rules.size(), 1u);
  EXPECT_EQ(loaded->user_rules[0].rule, "DOMAIN,example.com");
  EXPECT_EQ(loaded->domain_route.revision, 7u);
  EXPECT_EQ(loaded->domain_route.draft.target, "AI");

  ASSERT_TRUE(store_app_settings(fs_, folder_.path(), *loaded).has_value());
  const auto stored = nlohmann::ordered_json::parse(read_bytes(settings_file()));
  // Still the same 21 keys: the attached rules and route must not find their way into
  // settings.json when the loaded settings are stored.
  EXPECT_EQ(stored.size(), 21u);

  // Without either document a load carries what a first start does.
  std::filesystem::remove(folder_ / "user-rules.json");
  std::filesystem::remove_all(folder_ / "local-routing");
  const auto bare = load_app_settings(fs_, folder_.path(), test::kTestRuleNormalizer);
  ASSERT_TRUE(bare.has_value()) << bare.error().text;
  EXPECT_TRUE(bare->user_rules.empty());
  EXPECT_EQ(bare->domain_route, default_domain_route_document());
  EXPECT_EQ(default_app_settings().domain_route, default_domain_route_document());
}

TEST_F(SettingsStoreTest, ADamagedRulesOrRouteDocumentIsAttachedAsItsFailureAndNoConfigurationMayUseIt) {
  // An empty route marks a row whose rules are the damaged part. In the first row the normaliser
  // turns "domain,example.com" into "DOMAIN,example.com"; the stored text differs from that and is
  // refused. In the second, "nonsense" has no comma, and the normaliser's own kind and text are
  // passed on.
  const struct {
    const char* name;
    std::string rules;
    std::string route;
    AppError::Kind kind;
    std::string text;
    std::string document;
  } cases[] = {
      {"rules not normal", R"([{"id":"r1","enabled":true,"rule":"domain,example.com","note":""}])", "",
       AppError::Kind::Io, "用户规则存储格式无效；已保留原文件", "user-rules.json"},
      {"rules refused by the grammar", R"([{"id":"r1","enabled":true,"rule":"nonsense","note":""}])", "",
       AppError::Kind::InvalidInput, "第 1 条：规则缺少逗号", "user-rules.json"},
      {"route with an extra key", "[]",
       R"({"schemaVersion":1,"revision":0,"enabled":false,"draft":{"domains":[],"target":""},"x":1})",
       AppError::Kind::Config, "local-routing/domains.json: 域名路由设置损坏，未自动重置", "local-routing/domains.json"},
  };
  // Both ways into a load are covered, since damage in an attached document must not stop a first
  // start either.
  for (const bool first_start : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (first_start ? " at a first start" : ""));
      // A route planted by an earlier row would add a second failure. The rules need no such step,
      // as each row overwrites them.
      std::filesystem::remove_all(folder_ / "local-routing");
      if (first_start) {
        std::filesystem::remove(settings_file());
      } else {
        write_bytes(settings_file(), settings_text());
      }
      write_rules(folder_.path(), c.rules);
      if (!c.route.empty()) write_route(folder_.path(), c.route);
      const std::string rules_before = read_bytes(folder_ / "user-rules.json");
      const auto loaded = load_app_settings(fs_, folder_.path(), test::kTestRuleNormalizer);
      ASSERT_TRUE(loaded.has_value()) << loaded.error().text;
      // The damaged document contributes nothing: empty rules and the default route stand in its
      // place, and only the field for the failure tells this apart from a folder without these
      // documents.
      EXPECT_TRUE(loaded->user_rules.empty());
      EXPECT_EQ(loaded->domain_route, default_domain_route_document());
      EXPECT_EQ(loaded->user_rules_unreadable.has_value(), c.route.empty());
      EXPECT_EQ(loaded->domain_route_unreadable.has_value(), !c.route.empty());
      // The load itself succeeded; the refusal comes here, with the kind, text and document name
      // of the original failure.
      const auto refused = require_attached_documents(*loaded);
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().kind, c.kind);
      EXPECT_EQ(refused.error().text, c.text);
      EXPECT_EQ(refused.error().document, c.document);
      // The damaged rules must stay on disk byte for byte, whether or not settings.json was
      // written in the same load.
      EXPECT_EQ(read_bytes(folder_ / "user-rules.json"), rules_before);
    }
  }
}

}  // namespace
}  // namespace brimvale::storage
