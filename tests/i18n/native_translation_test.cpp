/*
 * Checks the path from a Chinese source text to the label a user sees: the text is hashed to a
 * message id, the id is looked up in a chain of catalogs, and the result reaches the tray. Small
 * catalogs written in the tests fix the fallback rules first, then the embedded catalogs are read
 * and searched for the tray labels. The last tests work on the locale state of the whole process,
 * so they put the initial state back when they end. One of them replaces that state while other
 * threads read it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "app/recording_shell.h"
#include "i18n/fluent.h"
#include "i18n/i18n.h"
#include "support/test_application.h"

namespace brimvale::i18n {
namespace {

// These texts are keys as well as labels: message_id hashes them, so changing one character here
// looks for another message in the catalogs.
constexpr std::string_view kShow = "显示主窗口";
constexpr std::string_view kStop = "停止 Mihomo";
constexpr std::string_view kQuit = "退出";

// White space at both ends is cut before hashing, so "规则管理" with blanks, tabs or line breaks
// around it has the same id as without. An id is "ui-" and fourteen hexadecimal digits.
TEST(MessageId, IsTheShortSha256OfTheTrimmedText) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"退出", "ui-498e1d59b4d787"},
      {"显示主窗口", "ui-91a1d31663b93d"},
      {"停止 Mihomo", "ui-8e806baf7bccb0"},
      {"规则管理", "ui-4ae737d1a68728"},
      {"  规则管理\n", "ui-4ae737d1a68728"},
      {"\t\r\n规则管理\xE3\x80\x80", "ui-4ae737d1a68728"},  // ideographic space is white space too
  };
  for (const auto& [text, id] : cases) EXPECT_EQ(message_id(text), id) << text;
}

struct TranslationCase {
  std::string_view language;
  std::string_view text;
  std::string_view expected;
};

// A catalog table a test writes: a language id and the messages of its catalog.
struct TestCatalogs {
  // The strings are kept beside the table built from them, so they live as long as its entries do.
  std::vector<std::pair<std::string, std::string>> texts;
  std::vector<Catalog> table;

  // The loop walks the member and not the parameter, which has been moved from by then. The table
  // is filled only after texts is complete, so no later growth moves the strings.
  explicit TestCatalogs(std::vector<std::pair<std::string, std::string>> catalogs) : texts(std::move(catalogs)) {
    for (const auto& [language, text] : texts) table.push_back({language, text});
  }
};

// The id is computed from the source text, so the same source gives the same key in each test
// catalog. The closing line break lets calls be joined with + into one catalog.
std::string message_line(std::string_view source, std::string_view translation) {
  return message_id(source) + " = " + std::string(translation) + "\n";
}

// Each catalog has a different gap. German lacks kStop, so that label comes from English; kShow is
// in neither, so it comes from the source catalog, whose text is made different on purpose to show
// where the answer came from.
TEST(NativeTranslator, FallsBackFromTheLanguageToEnglishToTheSourceCatalogToTheText) {
  const TestCatalogs catalogs({
      {"de", message_line(kQuit, "Beenden")},
      {"en", message_line(kQuit, "Quit") + message_line(kStop, "Stop Mihomo")},
      {"zh-Hans", message_line(kQuit, kQuit) + message_line(kStop, kStop) + message_line(kShow, "显示主窗口（源）")},
      // A catalog that does not read is skipped as a whole.
      {"fr", message_line(kQuit, "Quitter") + "broken line\n"},
      // So is one that holds an id twice.
      {"ja", message_line(kQuit, "終了") + message_line(kQuit, "終了 2")},
      // A message that needs a variable cannot be shown without one.
      {"ko", message_id(kStop) + " = { $name } 중지\n" + message_line(kQuit, "종료")},
  });
  NativeTranslator translator(catalogs.table);
  // A hit returns the bare translation, so "  退出 \n" gives "Beenden" without its blanks. Where
  // nothing is found the text comes back untouched, as " \n" does.
  const TranslationCase cases[] = {
      {"de", kQuit, "Beenden"},
      {"de", kStop, "Stop Mihomo"},
      {"de", kShow, "显示主窗口（源）"},
      {"de", "没有这条消息", "没有这条消息"},
      {"de", "  退出 \n", "Beenden"},
      {"de", "", ""},
      {"de", " \n", " \n"},
      {"fr", kQuit, "Quit"},
      {"ja", kQuit, "Quit"},
      {"ko", kQuit, "종료"},
      {"ko", kStop, "Stop Mihomo"},
      {"ru", kQuit, "Quit"},  // no catalog at all
      {"en", kShow, "显示主窗口（源）"},
      {"zh-Hans", kShow, kShow},  // the source language is never looked up
  };
  for (const auto& c : cases) EXPECT_EQ(translator.localize(c.text, c.language), c.expected) << c.language << " " << c.text;
}

// A text with variables is found as the page finds it: by the source message it fits, the one with
// the most literal characters first, each variable taking as few characters as it can; a value that
// holds Chinese and is a whole message is translated too.
TEST(NativeTranslator, TranslatesATextThatFitsAMessageWithVariablesAndTheMessagesInside) {
  // ui-pair and ui-config both fit a text such as "配置处理失败: 退出", which makes the choice between
  // them visible. The German ui-pair uses a dash instead of the colon, so the result shows which
  // message was taken.
  const TestCatalogs catalogs({
      {"de", message_line(kQuit, "Beenden") + "ui-pair = { $first } — { $second }\nui-config = Konfiguration: { $p1 }\n"},
      {"zh-Hans", message_line(kQuit, kQuit) + "ui-pair = { $first }: { $second }\nui-config = 配置处理失败: { $p1 }\n"
                                                "other-id = 其他: { $p1 }\n"},
  });
  NativeTranslator translator(catalogs.table);
  const TranslationCase cases[] = {
      {"de", "配置处理失败: 退出", "Konfiguration: \u2068Beenden\u2069"},
      {"de", " 配置处理失败: 退出\n", " Konfiguration: \u2068Beenden\u2069\n"},
      {"de", "配置处理失败: 退出了", "Konfiguration: \u2068退出了\u2069"},
      {"de", "读取: 退出: 没有", "\u2068读取\u2069 — \u2068退出: 没有\u2069"},
      {"de", "退出", "Beenden"},
      {"de", "其他: 退出", "\u2068其他\u2069 — \u2068Beenden\u2069"},  // only "ui-" messages take part
      {"de", "没有冒号", "没有冒号"},
      {"de", "Error: Quit", "Error: Quit"},  // no Chinese: not looked up
      {"zh-Hans", "配置处理失败: 退出", "配置处理失败: 退出"},
  };
  for (const auto& c : cases) EXPECT_EQ(translator.translate_text(c.text, c.language), c.expected) << c.text;
}

// Neither catalog parses, so the chain has nothing to offer and the blanks around the text must
// survive, unlike after a hit.
TEST(NativeTranslator, WithoutAnyUsableCatalogGivesTheTextAsGiven) {
  const TestCatalogs catalogs({{"en", "not fluent\n"}, {"zh-Hans", "also { not\n"}});
  NativeTranslator translator(catalogs.table);
  EXPECT_EQ(translator.localize(" 退出 ", "de"), " 退出 ");
}

// The translator skips a catalog as a whole for one bad line or one repeated id, so a single slip
// would silently turn a language into English. This test therefore accepts no parse error and no
// complaint from the bundle.
TEST(EmbeddedCatalogs, AllElevenReadWithoutErrorsAndTranslateTheTrayLabels) {
  const auto catalogs = embedded_catalogs();
  std::vector<std::string_view> languages;
  for (const auto& catalog : catalogs) {
    languages.push_back(catalog.language);
    const auto resource = fluent::parse_resource(catalog.text);
    // ADD_FAILURE does not stop the test, so one run reports the errors of each catalog.
    for (const auto& error : resource.errors) ADD_FAILURE() << catalog.language << ": " << fluent::describe(error);
    EXPECT_TRUE(catalog.text.starts_with("# Brimvale " + std::string(catalog.language) + "\n")) << catalog.language;
    fluent::Bundle bundle;
    EXPECT_TRUE(bundle.add_resource(resource).empty()) << catalog.language;
    for (const std::string_view label : {kShow, kStop, kQuit}) {
      const fluent::Message* message = bundle.message(message_id(label));
      // An ASSERT, because the next line reads through the pointer.
      ASSERT_NE(message, nullptr) << catalog.language << " " << label;
      // The tray gives no values for variables, so a label that needs one could not be shown.
      EXPECT_TRUE(fluent::variable_names(message->value).empty()) << catalog.language << " " << label;
    }
  }
  // Sorted by language id, unlike the registry, which keeps the order of the page. The comparison
  // covers order and number, so a catalog that is added or dropped must be entered here.
  const std::vector<std::string_view> expected = {"ar", "de", "en", "es", "fr", "ja", "ko", "pt-BR", "ru", "zh-Hans", "zh-Hant"};
  EXPECT_EQ(languages, expected);
  // Every registry language has its catalog.
  for (const auto& language : language_registry()) {
    EXPECT_NE(std::find(languages.begin(), languages.end(), language.id), languages.end()) << language.id;
  }
}

// The embedded catalogs with the lines of the given message left out of the given languages.
TestCatalogs embedded_without(std::string_view id, std::initializer_list<std::string_view> languages) {
  // The texts are copied because they are edited, while the embedded ones stay as they are for the
  // other tests.
  std::vector<std::pair<std::string, std::string>> texts;
  for (const auto& catalog : embedded_catalogs()) {
    std::string text(catalog.text);
    if (std::find(languages.begin(), languages.end(), catalog.language) != languages.end()) {
      const std::string line = std::string(id) + " = ";
      // The leading line break ties the search to the start of a line, so an id inside another
      // text is not hit. The erase begins after that break and takes the closing one along: in
      // "a\nid = x\nb" at is 1 and the next break is 8, so 7 characters go from position 2 and
      // "a\nb" is left.
      const auto at = text.find("\n" + line);
      if (at == std::string::npos) ADD_FAILURE() << catalog.language << " has no " << id;
      else text.erase(at + 1, text.find('\n', at + 1) - at);
    }
    texts.emplace_back(std::string(catalog.language), std::move(text));
  }
  return TestCatalogs(std::move(texts));
}

// A message's text as the named catalog alone gives it.
std::string own_text(std::string_view language, std::string_view source) {
  for (const auto& catalog : embedded_catalogs()) {
    if (catalog.language != language) continue;
    // The bundle holds this one catalog and nothing to fall back on, so a gap cannot be hidden by
    // English.
    fluent::Bundle bundle;
    EXPECT_TRUE(bundle.add_resource(fluent::parse_resource(catalog.text)).empty()) << language;
    const fluent::Message* message = bundle.message(message_id(source));
    // Leaving the loop leads to the failure below, the same end as for a language that has no
    // catalog.
    if (message == nullptr) break;
    return fluent::format_pattern(message->value).text;
  }
  ADD_FAILURE() << language << " has no message for " << source;
  return {};
}

// The line is taken out of real catalogs to open the gaps. Expected texts come from own_text where
// the wording does not matter, so a reworded translation of those does not break the test.
TEST(EmbeddedCatalogs, AMessageMissingInJapaneseShowsEnglishAndMissingInEnglishTooTheSource) {
  const std::string id = message_id(kShow);
  const TestCatalogs without_japanese = embedded_without(id, {"ja"});
  NativeTranslator japanese_gap(without_japanese.table);
  EXPECT_EQ(japanese_gap.localize(kShow, "ja"), "Show main window");
  EXPECT_EQ(japanese_gap.localize(kQuit, "ja"), own_text("ja", kQuit));

  const TestCatalogs without_both = embedded_without(id, {"ja", "en"});
  NativeTranslator both_gaps(without_both.table);
  EXPECT_EQ(both_gaps.localize(kShow, "ja"), kShow);
  // German kept its line, so the gaps in the other two catalogs must not touch it.
  EXPECT_EQ(both_gaps.localize(kShow, "de"), own_text("de", kShow));
}

// For each language the command is sent, then the labels recorded by the shell are awaited and
// compared with the catalog's own texts. The shell runs on a second thread, so the labels may
// arrive after the command has returned.
TEST(TrayLabels, FollowTheChosenLanguageInEveryLanguage) {
  test::TestApplication fixture;
  ASSERT_TRUE(fixture.app().build_tray());
  // The labels are set on the event loop's thread, as the desktop's tray needs.
  std::thread loop([&fixture] { (void)fixture.shell().run(); });
  for (const auto& language : language_registry()) {
    // The record of calls keeps growing, so the count before the command separates this language's
    // labels from those of the languages before it.
    const std::size_t before = fixture.shell().calls().size();
    ASSERT_TRUE(fixture.call("set_app_locale", R"({"preference":")" + std::string(language.id) + R"("})")) << language.id;
    std::vector<std::string> labels;
    // The deadline turns labels that do not come into a failed comparison instead of an endless
    // wait. It uses the steady clock, which a change of the system time does not move.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (labels.size() < 3 && std::chrono::steady_clock::now() < deadline) {
      // Each pass reads again from the same start, so labels kept from the last pass would be
      // counted twice.
      labels.clear();
      const auto calls = fixture.shell().calls();
      for (std::size_t i = before; i < calls.size(); ++i) {
        if (calls[i].operation == "set_tray_item_label") labels.push_back(calls[i].arguments.at(1));
      }
      if (labels.size() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The order counts: show, stop, quit, as the labels are set.
    const std::vector<std::string> expected = {own_text(language.id, kShow), own_text(language.id, kStop), own_text(language.id, kQuit)};
    EXPECT_EQ(labels, expected) << language.id;
    // Guards against a catalog that merely repeats the source text, which the comparison above
    // would accept. In the source language the two are rightly equal.
    if (language.id != kSourceLanguage) {
      EXPECT_NE(labels.back(), kQuit) << language.id;
    }
  }
  // The loop has to end before the join, which would otherwise wait for it forever.
  fixture.shell().exit(0);
  loop.join();
  // The state belongs to the process and still holds the last language of the loop, so it is reset
  // for the tests that follow.
  set_locale_state(initial_locale_state());
}

// The process-wide state: each test starts from and leaves the state before the setup step.
class ProcessLocale : public ::testing::Test {
 protected:
  // Resetting before the test as well keeps it independent of tests outside this fixture that
  // change the same state.
  void SetUp() override { set_locale_state(initial_locale_state()); }
  void TearDown() override { set_locale_state(initial_locale_state()); }
};

TEST_F(ProcessLocale, StartsInSimplifiedChineseAndLeavesNativeTextsChinese) {
  EXPECT_EQ(app_locale(), (LocaleStatus{"zh-Hans", "zh-Hans", "zh-CN", false}));
  EXPECT_EQ(localize_native_text(kQuit), kQuit);
  EXPECT_EQ(localize_native_text(kShow), kShow);
}

// The state must come back whole from both the setter and app_locale, including its last field,
// which is true here and false in the initial state.
TEST_F(ProcessLocale, SetStateIsWhatTheCommandReadsAndWhatTrayLabelsFollow) {
  const LocaleState english{"system", "en", "en-GB", true};
  EXPECT_EQ(set_locale_state(english), english);
  EXPECT_EQ(app_locale(), english);

  const TranslationCase cases[] = {
      {"en", kQuit, "Quit"},
      {"en", " 退出 ", "Quit"},
      {"en", kShow, "Show main window"},
      {"en", kStop, "Stop Mihomo"},
      {"en", "目录里没有的中文", "目录里没有的中文"},
      {"ja", kShow, "メインウィンドウを表示"},
      {"zh-Hant", kQuit, "結束"},
      {"de", kQuit, "Beenden"},
      {"ar", kQuit, "خروج"},
      {"zh-Hans", kStop, kStop},
  };
  for (const auto& c : cases) {
    // The format locale "x" is no real one: the label must follow the language alone.
    set_locale_state({std::string(c.language), std::string(c.language), "x", false});
    EXPECT_EQ(localize_native_text(c.text), c.expected) << c.language << " " << c.text;
  }
}

// Readers compare whole states, so a mix such as the language of one state with the format locale
// of another counts as torn. They only count, and the check is made once after they have ended.
TEST_F(ProcessLocale, ReadersSeeAWholeStateWhileWritersReplaceIt) {
  const LocaleState english{"system", "en", "en-GB", true};
  const LocaleState traditional{"zh-Hant", "zh-Hant", "zh-TW", false};
  const LocaleState initial = initial_locale_state();
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!done) {
        const LocaleStatus seen = app_locale();
        // The initial state is allowed too, because a reader may run before the first replacement.
        if (seen != english && seen != traditional && seen != initial) ++torn;
        const std::string label = localize_native_text(kQuit);
        // Each read stands alone: the label may belong to a newer state than the one seen just
        // above, so any of the three texts is right.
        if (label != "Quit" && label != "結束" && label != kQuit) ++torn;
      }
    });
  }
  // Even rounds set English and odd ones Traditional Chinese, so each round changes every field.
  for (int i = 0; i < 2000; ++i) set_locale_state(i % 2 == 0 ? english : traditional);
  done = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(torn, 0);
}

}  // namespace
}  // namespace brimvale::i18n
