// The entry rules: the rule set every stored entry keeps, the stricter checks of an entry from the
// page against a drive-path file tree, the revision check and the insertion of entries.

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "program_proxy/program_entry.h"
#include "support/scratch_folder.h"
#include "support/windows_like_program_fs.h"

namespace brimvale::program_proxy {
namespace {

using testing::WindowsLikeProgramFs;

// Checks the rules for program entries at three levels: the form of a path as plain text, the rule
// set for a whole stored entry, and the conversion of page input into an entry with the help of a
// file tree. The first two touch no files, so they can judge entries whose program is gone or
// belongs to another platform. The conversion trims, drops or fills in fields and then asks the
// tree whether the program and working directory are there. The last test covers the document that
// holds the entries: its revision, its size limit and the replacing of entries.
const WindowsBinding kTerminal{"Microsoft.WindowsTerminal_8wekyb3d8bbwe", "App"};

// Apart from the given path the entry is valid and otherwise left at its defaults, with a fresh id
// each time, so two calls never describe the same entry even for the same path.
ProxyProgram plain(std::string executable) {
  ProxyProgram entry;
  entry.id = Uuid::generate_v4();
  entry.name = "工具";
  entry.executable = std::move(executable);
  return entry;
}

ProgramInput input_for(std::string executable) {
  ProgramInput input;
  input.name = "工具";
  input.executable = std::move(executable);
  return input;
}

// This overload is needed beside the template because a result without a value has its own type
// here, and overload resolution prefers the plain function for it. Both turn success into "ok", so
// a failed comparison prints the refusal instead of a bare false.
std::string error_text(const Result<void>& result) { return result ? std::string("ok") : result.error().text; }

template <typename T>
std::string error_text(const Result<T>& result) {
  return result ? std::string("ok") : result.error().text;
}

TEST(ProgramEntryRules, PathForms) {
  EXPECT_TRUE(is_drive_absolute_path("C:\\a"));
  EXPECT_TRUE(is_drive_absolute_path("c:/a"));
  // A drive root alone names no file: something must follow the separator. The same holds behind
  // the long-path prefix, where four bytes of prefix and three of root make up the 7 bytes below.
  EXPECT_FALSE(is_drive_absolute_path("C:\\"));
  EXPECT_FALSE(is_drive_absolute_path("\\\\?\\C:\\"));  // 7 bytes
  EXPECT_TRUE(is_drive_absolute_path("\\\\?\\C:\\a"));
  EXPECT_FALSE(is_drive_absolute_path("1:\\a"));
  // Without a separator right after the colon the path is relative to the drive's current folder,
  // so it is not absolute.
  EXPECT_FALSE(is_drive_absolute_path("C:a\\b"));
  EXPECT_TRUE(is_local_absolute_path("/"));
  EXPECT_TRUE(is_local_absolute_path("/opt/tool/run"));
  // Two leading slashes name a host, so this is not a local path although it begins with "/".
  EXPECT_FALSE(is_local_absolute_path("//host/share"));
  EXPECT_FALSE(is_local_absolute_path("\\\\server\\share\\a.exe"));
  EXPECT_FALSE(is_local_absolute_path("Tools\\a.exe"));
  EXPECT_FALSE(is_local_absolute_path(""));
  EXPECT_FALSE(is_local_absolute_path("C:\\a\nb"));
  // The limit counts the whole path: 3 bytes of root and 32757 more give 32760, which passes, and
  // 32761 does not.
  EXPECT_TRUE(is_local_absolute_path("C:\\" + std::string(32757, 'a')));
  EXPECT_FALSE(is_local_absolute_path("C:\\" + std::string(32758, 'a')));
  EXPECT_TRUE(is_network_share_path("\\\\server\\share\\a.exe"));
  // The long-path prefix alone does not decide: followed by UNC it is a share, followed by a drive
  // letter it is not.
  EXPECT_TRUE(is_network_share_path("\\\\?\\UNC\\server\\share\\a.exe"));
  EXPECT_FALSE(is_network_share_path("\\\\?\\C:\\a.exe"));
}

TEST(ProgramEntryRules, TheRuleSetInItsOrder) {
  struct Case {
    const char* label;
    ProxyProgram entry;
    std::string_view expected;  // empty: accepted
  };
  // Each case starts from an entry that passes and changes only what its label names, so a refusal
  // can be traced to that change. The upper-case extension in the starting path also shows that
  // the .exe check ignores case.
  auto with = [](auto change) {
    ProxyProgram entry = plain("C:\\Tools\\App.EXE");
    change(entry);
    return entry;
  };
  // 64 arguments of 128 bytes come to exactly 8192 bytes, so the count and the total size both sit
  // at their limits. One more argument, even an empty one, breaks the first limit; one more byte
  // breaks the second.
  const std::vector<std::string> longest_arguments(64, std::string(128, 'a'));
  // Rules are tried in a fixed order and the first broken one gives the text, as the case with
  // both a bad name and a bad path shows. The argument with a NUL is built with an explicit
  // length, since a plain literal would end at the NUL and the case would test nothing.
  const Case cases[] = {
      {"128 Chinese characters", with([](auto& e) {
         // Each of these characters takes three bytes in UTF-8, so the name is 384 bytes long and
         // still passes: the limit of 128 is on characters, not bytes.
         e.name.clear();
         for (int i = 0; i < 128; ++i) e.name += "名";
       }),
       ""},
      {"129 characters", with([](auto& e) { e.name = std::string(129, 'a'); }), kProgramNameInvalidText},
      {"blank name", with([](auto& e) { e.name = " \u3000 "; }), kProgramNameInvalidText},
      {"line feed in the name", with([](auto& e) { e.name = "a\nb"; }), kProgramNameInvalidText},
      {"name before the path", with([](auto& e) { e.name = ""; e.executable = "x"; }), kProgramNameInvalidText},
      {"a /-path needs no extension", with([](auto& e) { e.executable = "/opt/tool/run"; }), ""},
      {"drive path without .exe", with([](auto& e) { e.executable = "C:\\Tools\\App"; }), kProgramPathInvalidText},
      {"relative path", with([](auto& e) { e.executable = "Tools\\app.exe"; }), kProgramPathInvalidText},
      {"empty path", with([](auto& e) { e.executable = ""; }), kProgramPathInvalidText},
      {"bound with an empty path", with([](auto& e) { e.executable = ""; e.binding = AppBinding{kTerminal}; }), ""},
      {"bad binding", with([](auto& e) { e.binding = AppBinding{WindowsBinding{"x", "App"}}; }), kBindingInvalidText},
      {"bad desktop binding",
       with([](auto& e) { e.binding = AppBinding{DesktopBinding{DesktopBinding::Linux{"a/b", "/a.desktop"}}}; }),
       kBindingInvalidText},
      {"package folder \".\"", with([](auto& e) { e.binding = AppBinding{kTerminal}; e.working_directory_relative = "."; }),
       ""},
      {"package folder beside a working directory", with([](auto& e) {
         // The relative folder "." passes alone in the case above, so here it is the presence of
         // both kinds of working directory that is refused.
         e.binding = AppBinding{kTerminal};
         e.working_directory_relative = ".";
         e.working_directory = "C:\\Work";
       }),
       kRelativeWorkingDirectoryInvalidText},
      {"package folder without binding", with([](auto& e) { e.working_directory_relative = "bin"; }),
       kRelativeWorkingDirectoryInvalidText},
      {"package folder climbing out", with([](auto& e) { e.binding = AppBinding{kTerminal}; e.working_directory_relative = "..\\x"; }),
       kRelativeWorkingDirectoryInvalidText},
      {"64 arguments of 8192 bytes", with([&](auto& e) { e.arguments = longest_arguments; }), ""},
      {"65 arguments", with([&](auto& e) { e.arguments = longest_arguments; e.arguments.emplace_back(); }),
       kArgumentsInvalidText},
      {"one byte more", with([&](auto& e) { e.arguments = longest_arguments; e.arguments[0] += "a"; }),
       kArgumentsInvalidText},
      {"NUL in an argument", with([](auto& e) { e.arguments = {std::string("a\0b", 3)}; }), kArgumentsInvalidText},
      {"bare drive root", with([](auto& e) { e.working_directory = "C:\\"; }), kWorkingDirectoryInvalidText},
      {"relative working directory", with([](auto& e) { e.working_directory = "work"; }), kWorkingDirectoryInvalidText},
      {"chromium proxy switch", with([](auto& e) {
         // Leading blanks and letter case do not hide a switch, and a value after "=" does not
         // matter. The name must match as a whole, though, so --proxyfoo passes further down. In
         // environment mode the same switches are left alone.
         e.mode = ProgramProxyMode::Chromium;
         e.arguments = {"  --Proxy-Server=socks5://x"};
       }),
       kChromiumSwitchesText},
      {"chromium QUIC switch", with([](auto& e) { e.mode = ProgramProxyMode::Chromium; e.arguments = {"--disable-quic"}; }),
       kChromiumSwitchesText},
      {"chromium --no-proxy-server", with([](auto& e) { e.mode = ProgramProxyMode::Chromium; e.arguments = {"--no-proxy-server"}; }),
       kChromiumSwitchesText},
      {"chromium --proxyfoo", with([](auto& e) { e.mode = ProgramProxyMode::Chromium; e.arguments = {"--proxyfoo"}; }), ""},
      {"environment keeps switches", with([](auto& e) { e.arguments = {"  --Proxy-Server=socks5://x", "--disable-quic"}; }),
       ""},
  };
  for (const auto& c : cases) {
    const auto checked = check_program_entry(c.entry);
    EXPECT_EQ(error_text(checked), c.expected.empty() ? "ok" : std::string(c.expected)) << c.label;
    if (!checked) {
      EXPECT_EQ(checked.error().kind, AppError::Kind::InvalidInput) << c.label;
    }
  }
}

class NormalizeInput : public ::testing::Test {
 protected:
  // The folder must be declared before the file system, which is built from its path and works
  // inside it for the whole test.
  test::ScratchFolder tree;
  WindowsLikeProgramFs fs{tree.path()};
};

TEST_F(NormalizeInput, ThePageInputAgainstTheFiles) {
  fs.make_file("C:\\Tools\\App.EXE");
  fs.make_file("C:\\Tools\\app.exe");
  fs.make_file("C:\\Tools\\App.exe.lnk");
  fs.make_file("C:\\Tools\\App");
  fs.make_file("Z:\\shared\\tool.exe");
  // The name ends like a program's, so only a check that the path is a file, not a folder, can
  // refuse it.
  fs.make_folder("C:\\Tools\\folder.exe");
  fs.make_folder("C:\\Work");
  // The file on Z: exists and its path has the form of a local drive, so the refusal must come
  // from asking the file system what the drive is mapped to.
  fs.map_drive_to_share('Z', "\\\\server\\share");
  struct Case {
    const char* label;
    std::string executable;
    std::optional<std::string> working_directory;
    std::string expected;  // the stored executable, or the refusal
  };
  const Case cases[] = {
      {"extension case", "C:\\Tools\\App.EXE", std::nullopt, "C:\\Tools\\App.EXE"},
      {"long-path prefix dropped", "\\\\?\\C:\\Tools\\app.exe", std::nullopt, "C:\\Tools\\app.exe"},
      {"surrounding blanks", "  C:\\Tools\\app.exe \t", std::nullopt, "C:\\Tools\\app.exe"},
      {"shortcut", "C:\\Tools\\App.exe.lnk", std::nullopt, std::string(kProgramPathInvalidText)},
      {"a folder named .exe", "C:\\Tools\\folder.exe", std::nullopt, std::string(kNotExecutableText)},
      {"missing file", "C:\\Tools\\gone.exe", std::nullopt, std::string(kNotExecutableText)},
      {"network share", "\\\\server\\share\\app.exe", std::nullopt, std::string(kProgramPathInvalidText)},
      {"relative", "Tools\\app.exe", std::nullopt, std::string(kProgramPathInvalidText)},
      {"a /-path cannot be saved here", "/opt/tool/run", std::nullopt, std::string(kNotLocalDiskProgramText)},
      {"mapped drive on a share", "Z:\\shared\\tool.exe", std::nullopt, std::string(kNetworkShareProgramText)},
      {"existing working directory", "C:\\Tools\\app.exe", " C:\\Work ", "C:\\Tools\\app.exe"},
      {"blank working directory is none", "C:\\Tools\\app.exe", "   ", "C:\\Tools\\app.exe"},
      {"missing working directory", "C:\\Tools\\app.exe", "C:\\Nowhere", std::string(kWorkingDirectoryMissingText)},
      {"working directory of the /-form", "C:\\Tools\\app.exe", "/srv/work", std::string(kWorkingDirectoryNotLocalText)},
  };
  for (const auto& c : cases) {
    ProgramInput input = input_for(c.executable);
    input.working_directory = c.working_directory;
    const auto normalized = normalize_program_input(input, fs);
    EXPECT_EQ(normalized ? normalized->executable : normalized.error().text, c.expected) << c.label;
    // Only a working directory with more than blanks in it must be stored, and the one case that
    // gets this far has its surrounding blanks trimmed. One made of blanks is stored as none, just
    // like one that was never sent.
    if (normalized && c.working_directory && c.working_directory->find_first_not_of(' ') != std::string::npos) {
      EXPECT_EQ(normalized->working_directory, "C:\\Work") << c.label;
    } else if (normalized) {
      EXPECT_EQ(normalized->working_directory, std::nullopt) << c.label;
    }
  }
}

TEST_F(NormalizeInput, IdsAndBindings) {
  // The path sent along does not exist in the tree, yet the input is accepted: a binding takes the
  // place of the path, and the stored path becomes empty.
  ProgramInput bound = input_for("C:\\Whatever\\sent.exe");
  bound.binding = AppBinding{kTerminal};
  const auto stored = normalize_program_input(bound, fs);
  ASSERT_TRUE(stored) << stored.error().text;
  EXPECT_EQ(stored->executable, "");
  EXPECT_EQ(stored->id.to_string().size(), 36U);
  // Input without an id gets a new one on each call, so normalising the same input twice gives two
  // different entries. An id that is sent is kept, which lets an edit find its entry again.
  EXPECT_NE(normalize_program_input(bound, fs)->id, stored->id);

  const Uuid kept = Uuid::generate_v4();
  bound.id = kept;
  EXPECT_EQ(normalize_program_input(bound, fs)->id, kept);

  ProgramInput desktop = input_for("");
  // This binding is well formed but belongs to a Linux desktop, and it is refused when checked
  // against the Windows-like file system.
  desktop.binding = AppBinding{DesktopBinding{DesktopBinding::Linux{"", "/usr/share/applications/a.desktop"}}};
  EXPECT_EQ(error_text(normalize_program_input(desktop, fs)), kOtherPlatformBindingText);
}

TEST(ManifestChanges, RevisionCheckAndUpsert) {
  ProgramDocument manifest{.schema_version = 3, .revision = 4, .programs = {}};
  EXPECT_TRUE(check_manifest_revision(manifest, 4));
  const auto stale = check_manifest_revision(manifest, 3);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind, AppError::Kind::Conflict);
  EXPECT_EQ(stale.error().text, kManifestChangedText);

  const ProxyProgram first = plain("C:\\a.exe");
  const ProxyProgram second = plain("C:\\b.exe");
  // The last argument says whether the entry must already be there: false adds it at the end, true
  // replaces the one with the same id.
  ASSERT_TRUE(upsert_program_entry(manifest, first, false));
  ASSERT_TRUE(upsert_program_entry(manifest, second, false));
  ProxyProgram renamed = first;
  renamed.name = "改名";
  ASSERT_TRUE(upsert_program_entry(manifest, renamed, true));
  // Three successful changes raise the revision from 4 to 7, one for each, whether an entry was
  // added or replaced.
  EXPECT_EQ(manifest.revision, 7U);
  ASSERT_EQ(manifest.programs.size(), 2U);
  EXPECT_EQ(manifest.programs[0], renamed);  // a replaced entry keeps its place

  // The helper gives this entry a fresh id that is not in the manifest, so asking for a
  // replacement fails rather than falling back to adding it.
  const auto gone = upsert_program_entry(manifest, plain("C:\\c.exe"), true);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, AppError::Kind::NotFound);
  EXPECT_EQ(gone.error().text, kEntryDeletedText);

  ProgramDocument full{.schema_version = 3, .revision = 0, .programs = {}};
  // The list is filled directly, without the checks, up to 100 entries; the next one is refused
  // for the count.
  for (int i = 0; i < 100; ++i) full.programs.push_back(plain("C:\\a.exe"));
  EXPECT_EQ(error_text(upsert_program_entry(full, plain("C:\\a.exe"), false)), "程序代理清单版本或条目数量无效");

  // Adding one to the largest 64-bit value would wrap round to 0 and make an old revision look
  // current again, so the change is refused instead.
  ProgramDocument at_limit{.schema_version = 3, .revision = std::numeric_limits<std::uint64_t>::max(), .programs = {}};
  EXPECT_EQ(error_text(upsert_program_entry(at_limit, first, false)), kRevisionOverflowText);
}

}  // namespace
}  // namespace brimvale::program_proxy
