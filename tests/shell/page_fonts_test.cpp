// The window's fontconfig configuration, decided on a fontconfig configuration of the test's own:
// written, and named to the web process alone, only where the page's four first families all fall
// back to the face `sans-serif` matches; never where one of them is installed, nor over a
// configuration the user chose.

#include <stdlib.h>

#include <algorithm>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/child_environment.h"
#include "platform/linux_file_system.h"
#include "shell/page_fonts.h"
#include "support/scratch_folder.h"

namespace brimvale::shell {
namespace {

constexpr std::string_view kDebianFonts = "/usr/share/fonts/truetype/dejavu";
constexpr std::string_view kSansFont = "DejaVuSans.ttf";
constexpr std::string_view kSerifFont = "DejaVuSerif.ttf";

// A fontconfig of its own: DejaVu Sans as `sans-serif` and as the fallback of every family it lacks,
// and with `stand_in`, DejaVu Serif scanned under that family's name, as if the machine had it.
class TestFontconfig {
 public:
  explicit TestFontconfig(std::optional<std::string_view> stand_in = std::nullopt) {
    const auto fonts = folder_ / "fonts";
    std::filesystem::create_directories(fonts);
    std::filesystem::create_symlink(std::filesystem::path(kDebianFonts) / kSansFont, fonts / kSansFont);
    std::string rename;
    if (stand_in) {
      std::filesystem::create_symlink(std::filesystem::path(kDebianFonts) / kSerifFont, fonts / kSerifFont);
      rename = "  <match target=\"scan\"><test name=\"family\"><string>DejaVu Serif</string></test>"
               "<edit name=\"family\" mode=\"assign_replace\"><string>" + std::string(*stand_in) +
               "</string></edit></match>\n";
    }
    test::write_bytes(config_file(),
                      "<?xml version=\"1.0\"?>\n<fontconfig>\n"
                      "  <dir>" + fonts.string() + "</dir>\n"
                      "  <cachedir>" + (folder_ / "cache").string() + "</cachedir>\n" + rename +
                      "  <alias><family>sans-serif</family><prefer><family>DejaVu Sans</family></prefer></alias>\n"
                      "  <match target=\"pattern\"><edit name=\"family\" mode=\"append_last\">"
                      "<string>sans-serif</string></edit></match>\n"
                      "</fontconfig>\n");
  }

  [[nodiscard]] std::filesystem::path config_file() const { return folder_ / "fonts.conf"; }
  [[nodiscard]] std::filesystem::path runtime_file() const { return folder_ / "runtime" / "page-fonts.conf"; }

  [[nodiscard]] std::unique_ptr<FontMatcher> matcher() const {
    auto matcher = font_matcher_from_file(config_file());
    EXPECT_TRUE(matcher.has_value());
    return matcher ? std::move(*matcher) : nullptr;
  }

 private:
  test::ScratchFolder folder_;
};

std::optional<std::string> variable(const char* name) {
  const char* value = ::getenv(name);
  return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

bool given_to_a_core(std::string_view name) {
  return std::ranges::any_of(platform::core_environment(),
                             [&](const std::string& entry) { return platform::environment_entry_name(entry) == name; });
}

class PageFontsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv(kFontconfigFileVariable);
    ::unsetenv(kFontconfigPathVariable);
  }
  void TearDown() override { SetUp(); }

  platform::LinuxFileSystem fs_;
};

TEST_F(PageFontsTest, FamiliesTheMachineLacksAreBoundToSansSerifForTheWindowAlone) {
  const TestFontconfig fontconfig;
  const auto matcher = fontconfig.matcher();
  ASSERT_NE(matcher, nullptr);

  const auto used = use_page_fonts_configuration(*matcher, fs_, fontconfig.runtime_file());
  ASSERT_TRUE(used.has_value()) << used.error().text;
  EXPECT_TRUE(*used);
  EXPECT_EQ(test::read_bytes(fontconfig.runtime_file()), page_fonts_configuration(fontconfig.config_file()));
  EXPECT_EQ(test::mode_of(fontconfig.runtime_file()), 0600U);
  EXPECT_EQ(variable(kFontconfigFileVariable), fontconfig.runtime_file().string());

  // The written configuration is a whole one: the test's fonts through its include, each family
  // still drawn with the face of `sans-serif`.
  const auto bound = font_matcher_from_file(fontconfig.runtime_file());
  ASSERT_TRUE(bound.has_value()) << bound.error().text;
  const auto generic = (*bound)->match(kGenericPageFamily);
  ASSERT_TRUE(generic.has_value());
  EXPECT_TRUE(generic->file.ends_with(kSansFont)) << generic->file;
  for (const std::string_view family : kPageOnlyFamilies) EXPECT_EQ((*bound)->match(family), generic) << family;

  // The variable is the web process's: no core and no program opened for the user inherits it.
  EXPECT_FALSE(given_to_a_core(kFontconfigFileVariable));
  const auto kept = platform::names_kept_from_children();
  EXPECT_NE(std::ranges::find(kept, kFontconfigFileVariable), kept.end());
}

TEST_F(PageFontsTest, NothingIsWrittenWhereOneOfTheFamiliesMatchesAnotherFont) {
  for (const std::string_view installed : kPageOnlyFamilies) {
    const TestFontconfig fontconfig(installed);
    const auto matcher = fontconfig.matcher();
    ASSERT_NE(matcher, nullptr);
    const auto stand_in = matcher->match(installed);
    ASSERT_TRUE(stand_in.has_value());
    ASSERT_TRUE(stand_in->file.ends_with(kSerifFont)) << installed;

    const auto used = use_page_fonts_configuration(*matcher, fs_, fontconfig.runtime_file());
    ASSERT_TRUE(used.has_value()) << used.error().text;
    EXPECT_FALSE(*used) << installed;
    EXPECT_FALSE(std::filesystem::exists(fontconfig.runtime_file())) << installed;
    EXPECT_EQ(variable(kFontconfigFileVariable), std::nullopt) << installed;
  }
}

TEST_F(PageFontsTest, AConfigurationTheUserNamedIsLeftAlone) {
  for (const char* users : {kFontconfigFileVariable, kFontconfigPathVariable}) {
    SetUp();
    const TestFontconfig fontconfig;
    const auto matcher = fontconfig.matcher();
    ASSERT_NE(matcher, nullptr);
    ASSERT_EQ(::setenv(users, "/home/user/fonts", 1), 0);

    const auto used = use_page_fonts_configuration(*matcher, fs_, fontconfig.runtime_file());
    ASSERT_TRUE(used.has_value()) << used.error().text;
    EXPECT_FALSE(*used) << users;
    EXPECT_FALSE(std::filesystem::exists(fontconfig.runtime_file())) << users;
    EXPECT_EQ(variable(users), "/home/user/fonts");
    if (std::string_view(users) == kFontconfigPathVariable) {
      EXPECT_EQ(variable(kFontconfigFileVariable), std::nullopt);
    }
  }
}

}  // namespace
}  // namespace brimvale::shell
