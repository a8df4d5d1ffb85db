// What the window build's dialog of a failed start says: the title and the label of the document's
// path from the embedded catalogs, in the settings' language where they read, else the system's, and
// the failure's text as the start's line has it.

#include "app/start_failure.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/linux_file_system.h"
#include "records/command_error.h"
#include "records/stored_document.h"
#include "storage/settings_store.h"
#include "storage/document_reader.h"
#include "support/fake_preferred_languages.h"
#include "support/scratch_folder.h"

namespace brimvale::app {
namespace {

TEST(StartFailure, TheNoticeIsInTheSettingsLanguageWhereTheyReadElseTheSystems) {
  const brimvale::testing::FakePreferredLanguages french(std::vector<std::string>{"fr-FR"});
  platform::LinuxFileSystem fs;
  const auto settings_of = [](std::string locale) {
    AppSettings settings = storage::default_app_settings();
    settings.locale = std::move(locale);
    return render_stored_document(to_json_value(settings)).value();
  };
  const struct {
    const char* name;
    std::optional<std::string> settings;  // none: no file
    std::string language;
  } cases[] = {
      {"German settings", settings_of("de"), "de"},
      {"settings that follow the system", settings_of("system"), "fr"},
      {"damaged settings", settings_of("de").substr(0, 40), "fr"},
      {"no settings", std::nullopt, "fr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScratchFolder data;
    if (c.settings) test::write_bytes(data / "settings.json", *c.settings);
    EXPECT_EQ(start_failure_language(fs, data.path(), french), c.language);
  }
  EXPECT_EQ(start_failure_language(fs, std::nullopt, french), "fr");
}

TEST(StartFailure, TheNoticeNamesTheDocumentsPathWhereOneIsAtFault) {
  test::ScratchFolder data;
  test::write_bytes(data / "settings.json", "{\"schemaVersion\": 3,");
  AppError damaged = AppError::io("EOF while parsing an object at line 1 column 20");
  storage::name_document_in(data.path(), data / "settings.json", damaged);
  EXPECT_EQ(start_failure_notice(damaged, data.path(), "en"),
            (StartFailureNotice{.title = "Brimvale could not start",
                                .text = "File operation failed: \u2068settings.json: EOF while parsing an object at "
                                        "line 1 column 20\u2069\n\nFile at fault:\n" +
                                        (data / "settings.json").string()}));
  EXPECT_EQ(start_failure_notice(damaged, data.path(), "de").title, "Brimvale konnte nicht starten");

  // No document at fault, or none there to be found: the failure's text alone, as the start's line has it.
  const AppError no_window = AppError::platform("主窗口未创建");
  EXPECT_EQ(start_failure_notice(no_window, data.path(), "zh-Hans"),
            (StartFailureNotice{.title = "Brimvale 无法启动", .text = error_display_text(no_window)}));
  AppError gone = AppError::io("No such device (os error 19)");
  gone.document = "state.json";
  EXPECT_EQ(start_failure_notice(gone, data.path(), "zh-Hans").text, "文件操作失败: state.json: No such device (os error 19)");
}

// The failure's text in the dialog's language where the catalogs hold it: as a whole message, or as a
// message with variables whose values are translated too where they are messages themselves.
TEST(StartFailure, TheFailuresTextIsInTheDialogsLanguageWhereTheCatalogsHoldIt) {
  const struct {
    const char* name;
    AppError error;
    std::string german;
  } cases[] = {
      {"a whole message", AppError::config("配置根节点必须是 YAML 对象"),
       "Verarbeitung der Konfiguration fehlgeschlagen: Der Wurzelknoten der Konfiguration muss ein YAML-Objekt sein"},
      {"a catalog text inside a message", AppError::config("没有活动配置"),
       "Verarbeitung der Konfiguration fehlgeschlagen: \u2068Keine aktive Konfiguration\u2069"},
      {"the system's text inside a message", AppError::io("Is a directory (os error 21)"),
       "Dateivorgang fehlgeschlagen: \u2068Is a directory (os error 21)\u2069"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(start_failure_notice(c.error, std::nullopt, "de").text, c.german);
    EXPECT_EQ(start_failure_notice(c.error, std::nullopt, "zh-Hans").text, error_display_text(c.error));
  }
}

}  // namespace
}  // namespace brimvale::app
