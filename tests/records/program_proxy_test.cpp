#include "records/program_proxy.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reading.h"
#include "util/json_write.h"

namespace brimvale {
namespace {

using testing::error_text;
using testing::from_argument;
using testing::from_document;

constexpr std::string_view kBrowserId = "0b6f8e2a-3c41-4d7e-9a25-6e1f0c9d8b74";
constexpr std::string_view kEditorId = "c3d2e1f0-a9b8-4c7d-8e6f-5a4b3c2d1e0f";

Uuid id_of(std::string_view text) { return *Uuid::parse(text); }

AppBinding windows_binding() { return AppBinding{WindowsBinding{"Contoso.Browser_8wekyb3d8bbwe", "App"}}; }
AppBinding macos_binding(std::optional<std::string> requirement) {
  return AppBinding{DesktopBinding{DesktopBinding::Macos{"com.contoso.editor", "/Applications/Editor.app", requirement}}};
}
AppBinding linux_binding() {
  return AppBinding{DesktopBinding{DesktopBinding::Linux{"org.contoso.Editor.desktop", "/usr/share/applications"}}};
}

ProxyProgram browser() {
  return ProxyProgram{id_of(kBrowserId),  "浏览器",        "C:\\Program Files\\Browser\\browser.exe",
                      windows_binding(),  "Browser",       {"--profile-directory=Work", "--new-window"},
                      "C:\\Program Files\\Browser", ProgramProxyMode::Chromium};
}

ProxyProgram plain_tool() {
  return ProxyProgram{id_of(kEditorId), "tool", "D:\\tools\\tool.exe", std::nullopt, std::nullopt, {},
                      std::nullopt,     ProgramProxyMode::Environment};
}

// ---- The binding: two shapes without a tag of their own -----------------------------------------------

TEST(AppBindingRead, TakesTheWindowsShapeFirstAndTheTaggedDesktopShapeOtherwise) {
  struct Case {
    const char* input;
    AppBinding expected;
  };
  const Case cases[] = {
      {R"({"packageFamilyName":"Contoso.Browser_8wekyb3d8bbwe","applicationId":"App"})", windows_binding()},
      {R"(["Contoso.Browser_8wekyb3d8bbwe","App"])", windows_binding()},
      {R"({"kind":"linux","desktopId":"org.contoso.Editor.desktop","location":"/usr/share/applications"})",
       linux_binding()},
      {R"({"location":"/Applications/Editor.app","bundleId":"com.contoso.editor","kind":"macos"})",
       macos_binding(std::nullopt)},
      {R"({"kind":"macos","bundleId":"com.contoso.editor","location":"/Applications/Editor.app","requirement":null})",
       macos_binding(std::nullopt)},
      {R"({"kind":"macos","bundleId":"com.contoso.editor","location":"/Applications/Editor.app",)"
       R"("requirement":"anchor apple generic"})",
       macos_binding("anchor apple generic")},
      {R"(["linux","org.contoso.Editor.desktop","/usr/share/applications"])", linux_binding()},
  };
  for (const auto& c : cases) {
    for (const auto& read : {from_document<AppBinding>(c.input), from_argument<AppBinding>(c.input)}) {
      ASSERT_TRUE(read.has_value()) << c.input << ": " << read.error().text;
      EXPECT_EQ(*read, c.expected) << c.input;
    }
  }
}

TEST(AppBindingRead, AValueOfNeitherShapeIsRefusedWithTheUntaggedText) {
  constexpr std::string_view kNeither = "data did not match any variant of untagged enum AppBinding";
  const char* inputs[] = {
      // The Windows keys with a `kind` beside them fit neither shape: Windows refuses the extra key,
      // the desktop kinds refuse the Windows keys.
      R"({"packageFamilyName":"P","applicationId":"A","kind":"linux"})",
      R"({"kind":"windows","packageFamilyName":"P","applicationId":"A"})",
      R"({"packageFamilyName":"P"})",
      R"({"kind":"linux","desktopId":"d"})",
      R"({"kind":"linux","desktopId":"d","location":"/l","requirement":null})",
      R"({"kind":"macos","bundleId":"b","location":"/l","note":"x"})",
      R"({})",
      R"(["P"])",
      R"("Contoso.Browser_8wekyb3d8bbwe")",
      R"(null)",
  };
  for (const char* input : inputs) EXPECT_EQ(error_text(from_argument<AppBinding>(input)), kNeither) << input;
  EXPECT_EQ(error_text(from_document<AppBinding>("{\n  \"kind\": \"windows\"\n}")),
            std::string(kNeither) + " at line 3 column 1");
}

// What each shape says on its own; inside the untagged binding these all become the one text above.
TEST(AppBindingRead, EachShapeNamesItsOwnFault) {
  struct Case {
    std::string (*read)(std::string_view);
    const char* input;
    const char* error;
  };
  const auto windows = [](std::string_view t) { return error_text(from_argument<WindowsBinding>(t)); };
  const auto desktop = [](std::string_view t) { return error_text(from_argument<DesktopBinding>(t)); };
  const Case cases[] = {
      {windows, R"({"packageFamilyName":"P","applicationId":"A","kind":"linux"})",
       "unknown field `kind`, expected `packageFamilyName` or `applicationId`"},
      {windows, R"({"applicationId":"A"})", "missing field `packageFamilyName`"},
      {windows, R"(["P"])", "invalid length 1, expected struct WindowsBinding with 2 elements"},
      {windows, R"("P")", "invalid type: string \"P\", expected struct WindowsBinding"},
      {desktop, R"({"desktopId":"d","location":"/l"})", "missing field `kind`"},
      {desktop, R"({"kind":"windows"})", "unknown variant `windows`, expected `macos` or `linux`"},
      {desktop, R"({"kind":"Linux","desktopId":"d","location":"/l"})",
       "unknown variant `Linux`, expected `macos` or `linux`"},
      {desktop, R"({"kind":"linux","desktopId":"d","location":"/l","bundleId":"b"})",
       "unknown field `bundleId`, expected `desktopId` or `location`"},
      {desktop, R"({"kind":"macos","bundleId":"b","location":"/l","x":1})",
       "unknown field `x`, expected one of `bundleId`, `location`, `requirement`"},
      {desktop, R"({"kind":"macos","bundleId":"b"})", "missing field `location`"},
      {desktop, R"({"kind":"linux","desktopId":7,"location":"/l"})", "invalid type: integer `7`, expected a string"},
      {desktop, R"("linux")", "invalid type: string \"linux\", expected internally tagged enum DesktopBinding"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.input), c.error) << c.input;
}

// ---- The manifest -------------------------------------------------------------------------------------

std::string manifest_with_entry(std::string_view entry) {
  return R"({"schemaVersion":3,"revision":7,"programs":[)" + std::string(entry) + "]}";
}

TEST(ProgramDocumentRead, EntriesWithoutBindingOrDirectoriesReadThemAsNone) {
  const char* entries[] = {
      R"({"id":"c3d2e1f0-a9b8-4c7d-8e6f-5a4b3c2d1e0f","name":"tool","executable":"D:\\tools\\tool.exe",)"
      R"("arguments":[],"mode":"environment"})",
      R"({"id":"c3d2e1f0-a9b8-4c7d-8e6f-5a4b3c2d1e0f","name":"tool","executable":"D:\\tools\\tool.exe",)"
      R"("binding":null,"workingDirectoryRelative":null,"arguments":[],"workingDirectory":null,"mode":"environment"})",
      R"(["C3D2E1F0-A9B8-4C7D-8E6F-5A4B3C2D1E0F","tool","D:\\tools\\tool.exe",null,null,[],null,"environment"])",
  };
  for (const char* entry : entries) {
    const auto read = deserialize_program_document(manifest_with_entry(entry));
    ASSERT_TRUE(read.has_value()) << entry << ": " << read.error().text;
    EXPECT_EQ(*read, (ProgramDocument{3, 7, {plain_tool()}})) << entry;
  }
}

TEST(ProgramDocumentRead, RefusesWhatTheManifestDoesNotAllow) {
  const std::string entry_keys =
      "one of `id`, `name`, `executable`, `binding`, `workingDirectoryRelative`, `arguments`, `workingDirectory`, "
      "`mode`";
  struct Case {
    std::string input;
    std::string error;
  };
  const Case cases[] = {
      {R"({"schemaVersion":3,"revision":7,"programs":[],"note":"x"})",
       "unknown field `note`, expected one of `schemaVersion`, `revision`, `programs` at line 1 column 53"},
      {R"({"schemaVersion":3,"programs":[]})", "missing field `revision` at line 1 column 33"},
      {R"({"schemaVersion":3,"revision":-1,"programs":[]})",
       "invalid value: integer `-1`, expected u64 at line 1 column 33"},
      {R"({"schemaVersion":3,"revision":1.5,"programs":[]})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 34"},
      {R"({"schemaVersion":4294967296,"revision":0,"programs":[]})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
      {R"({"schemaVersion":3,"revision":7,"programs":{}})",
       "invalid type: map, expected a sequence at line 1 column 44"},
      {R"([3,7])", "invalid length 2, expected struct ProgramDocument with 3 elements at line 1 column 5"},
      {R"("proxy-programs")",
       "invalid type: string \"proxy-programs\", expected struct ProgramDocument at line 1 column 16"},
      // One bad entry fails the whole manifest.
      {manifest_with_entry(R"({"name":"tool","executable":"t","arguments":[],"mode":"environment"})"),
       "missing field `id` at line 1 column 113"},
      {manifest_with_entry(R"({"id":"c3d2e1f0-a9b8-4c7d-8e6f-5a4b3c2d1e0f","name":"t","executable":"t",)"
                           R"("mode":"environment"})"),
       "missing field `arguments` at line 1 column 139"},
      {manifest_with_entry(R"({"id":"c3d2e1f0-a9b8-4c7d-8e6f-5a4b3c2d1e0f","name":"t","executable":"t",)"
                           R"("arguments":[],"mode":"environment","comment":""})"),
       "unknown field `comment`, expected " + entry_keys + " at line 1 column 163"},
      {manifest_with_entry(R"({"id":"c3d2e1f0-a9b8-4c7d-8e6f-5a4b3c2d1e0f","name":"t","name":"u"})"),
       "duplicate field `name` at line 1 column 107"},
      {manifest_with_entry(R"({"id":"c3d2e1f0-a9b8-4c7d-8e6f-5a4b3c2d1e0f","name":"t","executable":"t",)"
                           R"("arguments":[],"mode":"Chromium"})"),
       "unknown variant `Chromium`, expected `environment` or `chromium` at line 1 column 150"},
      {manifest_with_entry(R"({"id":"c3d2e1f0-a9b8-4c7d-8e6f-5a4b3c2d1e0f","name":"t","executable":"t",)"
                           R"("arguments":["--a",1],"mode":"chromium"})"),
       "invalid type: integer `1`, expected a string at line 1 column 138"},
      {manifest_with_entry(R"({"id":"c3d2e1f0-a9b8-4c7d-8e6f-5a4b3c2d1e0f","name":"t","executable":"t",)"
                           R"("binding":{"kind":"windows"},"arguments":[],"mode":"chromium"})"),
       "data did not match any variant of untagged enum AppBinding at line 1 column 146"},
      {manifest_with_entry(R"({"id":null,"name":"t","executable":"t","arguments":[],"mode":"chromium"})"),
       "invalid type: null, expected a formatted UUID string at line 1 column 55"},
      // The array form: `binding` and `workingDirectoryRelative` may be cut off, but `arguments`
      // behind them is required; `workingDirectory` must be written.
      {manifest_with_entry(R"(["c3d2e1f0-a9b8-4c7d-8e6f-5a4b3c2d1e0f","t","t"])"),
       "invalid length 5, expected struct ProxyProgram with 8 elements at line 1 column 93"},
      {manifest_with_entry(R"(["c3d2e1f0-a9b8-4c7d-8e6f-5a4b3c2d1e0f","t","t",null,null,[]])"),
       "invalid length 6, expected struct ProxyProgram with 8 elements at line 1 column 106"},
      {manifest_with_entry(R"(["c3d2e1f0-a9b8-4c7d-8e6f-5a4b3c2d1e0f","t","t",null,null,[],null])"),
       "invalid length 7, expected struct ProxyProgram with 8 elements at line 1 column 111"},
      {manifest_with_entry(R"(["c3d2e1f0-a9b8-4c7d-8e6f-5a4b3c2d1e0f","t","t",null,null,[],null,"chromium",1])"),
       "trailing characters at line 1 column 122"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(deserialize_program_document(c.input)), c.error) << c.input;
}

// ---- The edited entry ----------------------------------------------------------------------------------

TEST(ProgramInputRead, AnEntryWithoutIdIsANewEntry) {
  ProgramInput fresh{std::nullopt, "tool", "D:\\tools\\tool.exe", linux_binding(), std::nullopt,
                     {"-v"},       std::nullopt, ProgramProxyMode::Environment};
  ProgramInput known = fresh;
  known.id = id_of(kEditorId);
  const std::string binding =
      R"({"kind":"linux","desktopId":"org.contoso.Editor.desktop","location":"/usr/share/applications"})";
  struct Case {
    std::string input;
    ProgramInput expected;
  };
  const Case cases[] = {
      {R"({"name":"tool","executable":"D:\\tools\\tool.exe","binding":)" + binding +
           R"(,"arguments":["-v"],"mode":"environment"})",
       fresh},
      {R"({"id":null,"name":"tool","executable":"D:\\tools\\tool.exe","binding":)" + binding +
           R"(,"workingDirectoryRelative":null,"arguments":["-v"],"workingDirectory":null,"mode":"environment"})",
       fresh},
      {R"({"id":"c3d2e1f0-a9b8-4c7d-8e6f-5a4b3c2d1e0f","name":"tool","executable":"D:\\tools\\tool.exe","binding":)" +
           binding + R"(,"arguments":["-v"],"mode":"environment"})",
       known},
      {R"([null,"tool","D:\\tools\\tool.exe",)" + binding + R"(,null,["-v"],null,"environment"])", fresh},
  };
  for (const auto& c : cases) {
    const auto read = deserialize_program_input(*json::parse_value_tree(c.input));
    ASSERT_TRUE(read.has_value()) << c.input << ": " << read.error().text;
    EXPECT_EQ(*read, c.expected) << c.input;
  }
}

TEST(ProgramInputRead, RefusesFaultsWithoutPosition) {
  struct Case {
    const char* input;
    const char* error;
  };
  const Case cases[] = {
      {R"({"name":"t","executable":"t","arguments":[],"mode":"chromium","env":{}})",
       "unknown field `env`, expected one of `id`, `name`, `executable`, `binding`, `workingDirectoryRelative`, "
       "`arguments`, `workingDirectory`, `mode`"},
      {R"({"name":"t","executable":"t","binding":{"kind":"windows","packageFamilyName":"P","applicationId":"A"},)"
       R"("arguments":[],"mode":"chromium"})",
       "data did not match any variant of untagged enum AppBinding"},
      {R"({"executable":"t","arguments":[],"mode":"chromium"})", "missing field `name`"},
      {R"({"name":"t","executable":"t","arguments":"--a","mode":"chromium"})",
       "invalid type: string \"--a\", expected a sequence"},
      {R"({"name":"t","executable":"t","arguments":[],"mode":null})",
       "invalid type: null, expected string or map"},
      {R"({"id":"tool","name":"t","executable":"t","arguments":[],"mode":"chromium"})",
       "UUID parsing failed: invalid length: expected 32, 36, 38 or 45 characters, found 4"},
      {R"([null,"t","t"])", "invalid length 5, expected struct ProgramInput with 8 elements"},
      {R"([null,"t","t",null,null,[],null])", "invalid length 7, expected struct ProgramInput with 8 elements"},
      {R"([null,"t","t",null,null,[],null,"chromium",null])", "invalid length 9, expected fewer elements in array"},
      {R"("t")", "invalid type: string \"t\", expected struct ProgramInput"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(from_argument<ProgramInput>(c.input)), c.error) << c.input;
}

// ---- Writers ---------------------------------------------------------------------------------------------

ProgramDocument every_shape_manifest() {
  ProxyProgram editor = plain_tool();
  editor.binding = macos_binding(std::nullopt);
  ProxyProgram desktop = plain_tool();
  desktop.id = id_of("00000000-0000-4000-8000-000000000001");
  desktop.binding = linux_binding();
  desktop.name = "制表\t\"工具\"";
  return ProgramDocument{3, 12, {browser(), plain_tool(), editor, desktop}};
}

TEST(ProgramDocumentWrite, StoredFormKeepsEveryKeyInOrderWithNullsForAbsentValues) {
  const ProgramDocument document{2, 5, {browser(), plain_tool()}};
  EXPECT_EQ(to_pretty_json(to_json_value(document)), R"({
  "schemaVersion": 2,
  "revision": 5,
  "programs": [
    {
      "id": "0b6f8e2a-3c41-4d7e-9a25-6e1f0c9d8b74",
      "name": "浏览器",
      "executable": "C:\\Program Files\\Browser\\browser.exe",
      "binding": {
        "packageFamilyName": "Contoso.Browser_8wekyb3d8bbwe",
        "applicationId": "App"
      },
      "workingDirectoryRelative": "Browser",
      "arguments": [
        "--profile-directory=Work",
        "--new-window"
      ],
      "workingDirectory": "C:\\Program Files\\Browser",
      "mode": "chromium"
    },
    {
      "id": "c3d2e1f0-a9b8-4c7d-8e6f-5a4b3c2d1e0f",
      "name": "tool",
      "executable": "D:\\tools\\tool.exe",
      "binding": null,
      "workingDirectoryRelative": null,
      "arguments": [],
      "workingDirectory": null,
      "mode": "environment"
    }
  ]
})");
  EXPECT_EQ(to_pretty_json(to_json_value(ProgramDocument{1, 0, {}})), "{\n  \"schemaVersion\": 1,\n  \"revision\": 0,\n  \"programs\": []\n}");
}

TEST(ProgramDocumentWrite, DesktopBindingsWriteTheirKindFirstAndARequirementLast) {
  EXPECT_EQ(to_compact_json(to_json_value(macos_binding(std::nullopt))),
            R"({"kind":"macos","bundleId":"com.contoso.editor","location":"/Applications/Editor.app","requirement":null})");
  EXPECT_EQ(to_compact_json(to_json_value(macos_binding("anchor apple"))),
            R"({"kind":"macos","bundleId":"com.contoso.editor","location":"/Applications/Editor.app","requirement":"anchor apple"})");
  EXPECT_EQ(to_compact_json(to_json_value(linux_binding())),
            R"({"kind":"linux","desktopId":"org.contoso.Editor.desktop","location":"/usr/share/applications"})");
}

TEST(ProgramDocumentWrite, StoredManifestReadsBackEqual) {
  const ProgramDocument document = every_shape_manifest();
  for (const std::string& text : {to_pretty_json(to_json_value(document)), to_compact_json(to_json_value(document))}) {
    const auto read = deserialize_program_document(text);
    ASSERT_TRUE(read.has_value()) << read.error().text;
    EXPECT_EQ(*read, document);
  }
}

// ---- Reported views -------------------------------------------------------------------------------------

InstalledApplication packaged_browser() {
  return InstalledApplication{windows_binding(),
                              "Browser",
                              "1.4.0.0",
                              "Contoso.Browser_1.4.0.0_x64__8wekyb3d8bbwe",
                              "C:\\Program Files\\WindowsApps\\Contoso.Browser",
                              "browser.exe",
                              ApplicationAvailability::NeedsRelink,
                              "需要重新关联"};
}

TEST(ProgramViewsWrite, ListViewCarriesEachEntryFollowedByItsLaunchState) {
  const ProgramListView view{
      9,
      false,
      "windows",
      "http://127.0.0.1:7890",
      true,
      {ProgramEntryView{browser(), true,
                        ApplicationInspection{ApplicationAvailability::Ready, "可以启动", packaged_browser()}, 4242u,
                        false},
       ProgramEntryView{plain_tool(), false,
                        ApplicationInspection{ApplicationAvailability::MissingFile, "文件不存在", std::nullopt},
                        std::nullopt, true}}};
  EXPECT_EQ(
      to_compact_json(to_json_value(view)),
      R"({"revision":9,"supported":false,"platform":"windows","proxyEndpoint":"http://127.0.0.1:7890","coreRunning":true,)"
      R"("programs":[{"id":"0b6f8e2a-3c41-4d7e-9a25-6e1f0c9d8b74","name":"浏览器",)"
      R"("executable":"C:\\Program Files\\Browser\\browser.exe",)"
      R"("binding":{"packageFamilyName":"Contoso.Browser_8wekyb3d8bbwe","applicationId":"App"},)"
      R"("workingDirectoryRelative":"Browser","arguments":["--profile-directory=Work","--new-window"],)"
      R"("workingDirectory":"C:\\Program Files\\Browser","mode":"chromium","available":true,)"
      R"("resolution":{"availability":"ready","detail":"可以启动","application":)"
      R"({"binding":{"packageFamilyName":"Contoso.Browser_8wekyb3d8bbwe","applicationId":"App"},"name":"Browser",)"
      R"("version":"1.4.0.0","packageFullName":"Contoso.Browser_1.4.0.0_x64__8wekyb3d8bbwe",)"
      R"("packageRoot":"C:\\Program Files\\WindowsApps\\Contoso.Browser","executable":"browser.exe",)"
      R"("availability":"needs_relink","detail":"需要重新关联"}},"runningPid":4242,"launchPending":false},)"
      R"({"id":"c3d2e1f0-a9b8-4c7d-8e6f-5a4b3c2d1e0f","name":"tool","executable":"D:\\tools\\tool.exe",)"
      R"("binding":null,"workingDirectoryRelative":null,"arguments":[],"workingDirectory":null,"mode":"environment",)"
      R"("available":false,"resolution":{"availability":"missing_file","detail":"文件不存在","application":null},)"
      R"("runningPid":null,"launchPending":true}]})");
}

TEST(ProgramViewsWrite, InstalledApplicationsViewWritesScanTimeOrNull) {
  InstalledApplication linux_app = packaged_browser();
  linux_app.binding = linux_binding();
  linux_app.availability = ApplicationAvailability::UnsupportedLaunch;
  EXPECT_EQ(to_compact_json(to_json_value(InstalledApplicationsView{{}, {}, true, std::nullopt})),
            R"({"applications":[],"warnings":[],"refreshing":true,"checkedAt":null})");
  EXPECT_EQ(
      to_compact_json(to_json_value(InstalledApplicationsView{{linux_app}, {"读取失败：Foo"}, false, -1700000000})),
      R"({"applications":[{"binding":{"kind":"linux","desktopId":"org.contoso.Editor.desktop",)"
      R"("location":"/usr/share/applications"},"name":"Browser","version":"1.4.0.0",)"
      R"("packageFullName":"Contoso.Browser_1.4.0.0_x64__8wekyb3d8bbwe",)"
      R"("packageRoot":"C:\\Program Files\\WindowsApps\\Contoso.Browser","executable":"browser.exe",)"
      R"("availability":"unsupported_launch","detail":"需要重新关联"}],"warnings":["读取失败：Foo"],)"
      R"("refreshing":false,"checkedAt":-1700000000})");
}

TEST(ProgramViewsWrite, AvailabilityWordsFollowTheirValues) {
  const std::pair<ApplicationAvailability, std::string_view> words[] = {
      {ApplicationAvailability::Ready, "ready"},
      {ApplicationAvailability::NotInstalled, "not_installed"},
      {ApplicationAvailability::Updating, "updating"},
      {ApplicationAvailability::Maintenance, "maintenance"},
      {ApplicationAvailability::NeedsRelink, "needs_relink"},
      {ApplicationAvailability::MissingFile, "missing_file"},
      {ApplicationAvailability::UnsupportedLaunch, "unsupported_launch"},
      {ApplicationAvailability::ReadError, "read_error"},
  };
  for (const auto& [value, word] : words) {
    EXPECT_EQ(to_compact_json(to_json_value(ApplicationInspection{value, "", std::nullopt})),
              fmt::format(R"({{"availability":"{}","detail":"","application":null}})", word));
  }
}

}  // namespace
}  // namespace brimvale
