#pragma once
// The page names four families a Linux desktop seldom has ahead of `sans-serif`. WebKit asks
// fontconfig for each of them, and for their strong aliases, whenever it builds a font: about a tenth
// of a second of the web process at every start for a page that ends up drawn in sans-serif anyway.
// Where each of the four falls back to the very font `sans-serif` matches, a configuration of the
// application's own (the system's, plus the four bound strongly to `sans-serif`) lets WebKit stop at
// the first of them with the same font. Where any of them matches another font, the machine has that
// family (or a stand-in for it), and a strong alias would hide it and every later family from the
// page: then nothing is written.

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_system.h"
#include "util/result.h"

namespace brimvale::shell {

// The families the page's style sheet names before `sans-serif`, in its order.
inline constexpr std::array<std::string_view, 4> kPageOnlyFamilies = {"Segoe UI Variable Text", "Segoe UI",
                                                                        "Microsoft YaHei UI", "Microsoft YaHei"};
inline constexpr std::string_view kGenericPageFamily = "sans-serif";
// The variables fontconfig reads its configuration from; either set by the user is left to rule.
inline constexpr const char* kFontconfigFileVariable = "FONTCONFIG_FILE";
inline constexpr const char* kFontconfigPathVariable = "FONTCONFIG_PATH";

// One face of one font file.
struct MatchedFont {
  std::string file;
  int index = 0;
  friend bool operator==(const MatchedFont&, const MatchedFont&) = default;
};

// Font matching as a page's text asks for it.
class FontMatcher {
 public:
  virtual ~FontMatcher() = default;
  // The face a regular text of `family` is drawn with, after the configuration's substitutions;
  // none when nothing matches.
  [[nodiscard]] virtual std::optional<MatchedFont> match(std::string_view family) = 0;
  // The configuration file the matcher reads, which a configuration of the application includes.
  [[nodiscard]] virtual std::optional<std::filesystem::path> configuration_file() = 0;
};

// Fontconfig's matching: the process's current configuration (the one GTK goes on to use), or a
// configuration loaded from `file` alone.
[[nodiscard]] std::unique_ptr<FontMatcher> system_font_matcher();
[[nodiscard]] Result<std::unique_ptr<FontMatcher>> font_matcher_from_file(const std::filesystem::path& file);

// The configuration file that includes `system_configuration` and binds kPageOnlyFamilies to
// kGenericPageFamily.
[[nodiscard]] std::string page_fonts_configuration(const std::filesystem::path& system_configuration);

// Unless the environment already names a fontconfig configuration, and when every family of
// kPageOnlyFamilies matches the face kGenericPageFamily matches, writes page_fonts_configuration to
// `file` (0600, atomically; left as it is when it holds those bytes already), points
// kFontconfigFileVariable at it and keeps the variable from every child. Whether it did. It changes
// the environment: call it while the process has one thread.
[[nodiscard]] Result<bool> use_page_fonts_configuration(FontMatcher& matcher, platform::FileSystem& fs,
                                                        const std::filesystem::path& file);

}  // namespace brimvale::shell
