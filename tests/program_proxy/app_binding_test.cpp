// The pure binding and launch-path rules, as tables of the inputs that sit on their edges.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "program_proxy/app_binding.h"

namespace brimvale::program_proxy {
namespace {

// Checks pure functions on strings and small structs: whether a Windows or desktop binding is well
// formed, whether a relative path may be used, and how launch paths are normalized and cut down to
// a package root. The tables pair the last accepted value with the first refused one, so moving a
// limit by one breaks a row. Normalizing is tested ahead of the root lookup, which has to match
// the same differences of prefix, separator and letter case.
const std::string kPublisher = "8wekyb3d8bbwe";  // 13 letters and digits

TEST(AppBindingRules, WindowsBindingsKeepTheFamilyAndApplicationIdForms) {
  struct Case {
    std::string family;
    std::string id;
    bool valid;
  };
  // The family is a name, one underscore and a publisher id of exactly 13 characters. The name
  // runs from 3 to 50 characters and may hold dots and hyphens; the application id runs from 1 to
  // 64 and may hold dots but neither hyphen nor underscore.
  const Case cases[] = {
      {"Abc_" + kPublisher, "App", true},
      {"Microsoft.Windows-Terminal_" + kPublisher, "App.Main2", true},
      {std::string(50, 'a') + "_" + kPublisher, "App", true},
      {std::string(51, 'a') + "_" + kPublisher, "App", false},
      {"Abc_8wekyb3d8bbw", "App", false},    // 12-character publisher id
      {"Abc_8wekyb3d8bbwee", "App", false},  // 14
      {"Ab_" + kPublisher, "App", false},    // 2-character name
      {"Ab_c_" + kPublisher, "App", false},  // underscore inside the name
      {"Abc_" + kPublisher, "Ap-p", false},
      {"Abc_" + kPublisher, "Ap_p", false},
      {"Abc_" + kPublisher, "", false},
      {"Abc_" + kPublisher, std::string(64, 'A'), true},
      {"Abc_" + kPublisher, std::string(65, 'A'), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_windows_binding({c.family, c.id}), c.valid) << c.family << " " << c.id;
  }
}

TEST(AppBindingRules, DesktopBindingsOfBothKinds) {
  using Linux = DesktopBinding::Linux;
  using Macos = DesktopBinding::Macos;
  struct Case {
    DesktopBinding binding;
    bool valid;
    const char* label;
  };
  // An empty desktop id is allowed because the location still names the entry, while a bundle id
  // must not be empty. For the requirement, absent and empty differ: nullopt passes, an empty
  // string does not.
  const Case cases[] = {
      {{Linux{"", "/usr/share/applications/a.desktop"}}, true, "empty desktop id"},
      {{Linux{"a.desktop", "/usr/share/applications/a.desktop"}}, true, "named"},
      {{Linux{"x/a.desktop", "/usr/share/applications/a.desktop"}}, false, "slash in the id"},
      {{Linux{"a", "/usr/share/applications/a.desktop"}}, false, "id without the suffix"},
      {{Linux{"", "usr/share/applications/a.desktop"}}, false, "relative location"},
      {{Linux{"", "/usr/share/applications/a.txt"}}, false, "location without the suffix"},
      {{Macos{"com.example.tool", "/Applications/Tool.APP", std::nullopt}}, true, "capital suffix"},
      {{Macos{"com.example.tool", "/Applications/Tool.app", std::string()}}, false, "empty requirement"},
      {{Macos{"com.example.tool", "/Applications/Tool.app", std::string(8192, 'r')}}, true, "longest requirement"},
      {{Macos{"com.example.tool", "/Applications/Tool.app", std::string(8193, 'r')}}, false, "requirement too long"},
      {{Macos{"", "/Applications/Tool.app", std::nullopt}}, false, "empty bundle id"},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_desktop_binding(c.binding), c.valid) << c.label;
}

TEST(AppBindingRules, SafeRelativePaths) {
  // Both separators count, and each component is judged alone: a leading dot as in .config is
  // fine, a trailing dot or space is not, since Windows drops those from names. c:bin has no
  // leading separator but is relative to a drive, not to the root.
  const std::pair<std::string, bool> cases[] = {
      {"bin/tools", true},
      {"bin\\tools", true},
      {".config", true},
      {"\\bin", false},
      {"/bin", false},
      {"bin//tools", false},
      {"bin/", false},
      {".", false},
      {"..", false},
      {"bin/../x", false},
      {"bin/./x", false},
      {"bin./x", false},
      {"bin /x", false},
      {"c:bin", false},
      {"a\"b", false},
      {"", false},
      {std::string(32760, 'a'), true},
      {std::string(32761, 'a'), false},
  };
  // The message shows 40 characters at most, or the two rows of about 32760 would flood it.
  for (const auto& [text, safe] : cases) EXPECT_EQ(is_safe_relative_path(text), safe) << text.substr(0, 40);
}

TEST(AppBindingRules, LaunchPathsCompareWithoutPrefixSeparatorOrCase) {
  EXPECT_EQ(normalize_launch_path("\\\\?\\\\\\?\\C:/Program Files\\Tool/BIN/"), "c:\\program files\\tool\\bin");
  EXPECT_EQ(normalize_launch_path("\\\\?\\C:/Program Files\\Tool/BIN/"),
            normalize_launch_path("c:\\program files\\tool\\bin"));
  // Full lower-casing: beyond ASCII, and the one-to-many mapping of the dotted capital I.
  EXPECT_EQ(normalize_launch_path("C:\\ÄPFEL\\ΣΟΦΙΑ"), "c:\\äpfel\\σοφια");
  // The two bytes of the capital become three, so a normalized path can be longer than its input
  // and byte offsets do not carry over from one to the other.
  EXPECT_EQ(normalize_launch_path("C:\\\xC4\xB0"), "c:\\i\xCC\x87");
}

TEST(AppBindingRules, RelativePathWithinRoot) {
  const std::string root = "C:\\Program Files\\WindowsApps\\Tool_1.0\\";
  // Matching ignores letter case and separator, but the result keeps the case of the path given,
  // Bin and not bin, with backslashes.
  EXPECT_EQ(relative_path_within_root(root, "c:/program files/windowsapps/TOOL_1.0/Bin/Data"), "Bin\\Data");
  EXPECT_EQ(relative_path_within_root("\\\\?\\C:\\Pkg", "C:\\Pkg\\bin"), "bin");
  // The root itself has no relative part. It gives nullopt and not an empty string, with or
  // without the closing separator.
  EXPECT_EQ(relative_path_within_root(root, root), std::nullopt);
  EXPECT_EQ(relative_path_within_root(root, "C:\\Program Files\\WindowsApps\\Tool_1.0"), std::nullopt);
  // The root must end at a component border: Tools begins with the text Tool but is a sibling
  // folder.
  EXPECT_EQ(relative_path_within_root("C:\\Pkg\\Tool", "C:\\Pkg\\Tools\\bin"), std::nullopt);
  // As text the path lies below the root, yet its two parent steps lead to C:\x, so it is refused.
  EXPECT_EQ(relative_path_within_root("C:\\Pkg", "C:\\Pkg\\bin\\..\\..\\x"), std::nullopt);
}

}  // namespace
}  // namespace brimvale::program_proxy
