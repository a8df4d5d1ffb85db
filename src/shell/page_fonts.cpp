/*
 * Decides whether the page's own families end up in the same face as the generic one and, if so,
 * writes a fontconfig file that binds them to it and names that file in the process environment.
 * One matcher supplies both facts the decision rests on: the face each family gets, and the
 * configuration file that the written one includes. The checks run before anything is written, and
 * the environment changes last, so a refusal leaves disk and environment as they were.
 */
#include "shell/page_fonts.h"

#include <fontconfig/fontconfig.h>
#include <stdlib.h>

#include "platform/child_environment.h"
#include "storage/atomic_writer.h"

namespace brimvale::shell {

namespace {

// Far more than the file this module writes: anything larger at the name is not ours as it stands.
constexpr std::uint64_t kConfigurationReadLimit = 64 * 1024;

// Holds one reference to `config_` for its lifetime. `file_` is set only when the configuration
// was loaded from a named file; otherwise fontconfig is asked for the name.
class FontconfigMatcher final : public FontMatcher {
 public:
  // Takes over one reference to `config`.
  FontconfigMatcher(FcConfig* config, std::optional<std::filesystem::path> file)
      : config_(config), file_(std::move(file)) {}
  // This drops one reference; the process's current configuration lives on, because fontconfig
  // holds its own.
  ~FontconfigMatcher() override { FcConfigDestroy(config_); }
  FontconfigMatcher(const FontconfigMatcher&) = delete;
  FontconfigMatcher& operator=(const FontconfigMatcher&) = delete;

  std::optional<MatchedFont> match(std::string_view family) override {
    FcPattern* pattern = FcPatternCreate();
    const std::string name(family);
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(name.c_str()));
    // FcFontMatch expects a pattern that has been through both substitutions: first the
    // configuration's rules, then defaults for whatever is still unset.
    FcConfigSubstitute(config_, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* font = FcFontMatch(config_, pattern, &result);
    FcPatternDestroy(pattern);
    if (font == nullptr) return std::nullopt;
    std::optional<MatchedFont> matched;
    FcChar8* file = nullptr;
    // `file` points into `font`, so it is copied into the result before the pattern is destroyed.
    // A font without an index counts as face 0.
    if (FcPatternGetString(font, FC_FILE, 0, &file) == FcResultMatch) {
      int index = 0;
      (void)FcPatternGetInteger(font, FC_INDEX, 0, &index);
      matched = MatchedFont{.file = reinterpret_cast<const char*>(file), .index = index};
    }
    FcPatternDestroy(font);
    return matched;
  }

  std::optional<std::filesystem::path> configuration_file() override {
    if (file_) return file_;
    FcChar8* named = FcConfigGetFilename(config_, nullptr);
    if (named == nullptr) return std::nullopt;
    std::filesystem::path path(reinterpret_cast<const char*>(named));
    FcStrFree(named);
    return path;
  }

 private:
  FcConfig* config_;
  std::optional<std::filesystem::path> file_;
};

// Works character by character, so the ampersand of an escape is not escaped again: "a&<" becomes
// "a&amp;&lt;".
std::string xml_text(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// A family that matches nothing compares unequal too. File and index must both agree: face 1 of
// the file whose face 0 is the generic match gives false.
bool page_draws_generic_family(FontMatcher& matcher) {
  const auto generic = matcher.match(kGenericPageFamily);
  if (!generic) return false;
  for (const std::string_view family : kPageOnlyFamilies) {
    if (matcher.match(family) != generic) return false;
  }
  return true;
}

// A variable set to an empty value still counts as set.
bool set_by_user(const char* name) { return ::getenv(name) != nullptr; }

}  // namespace

std::unique_ptr<FontMatcher> system_font_matcher() {
  return std::make_unique<FontconfigMatcher>(FcConfigReference(nullptr), std::nullopt);
}

Result<std::unique_ptr<FontMatcher>> font_matcher_from_file(const std::filesystem::path& file) {
  FcConfig* config = FcConfigCreate();
  // Parsing comes first, since it names the font directories that FcConfigBuildFonts then scans.
  // On failure no matcher owns `config` yet, so it is released here.
  if (FcConfigParseAndLoad(config, reinterpret_cast<const FcChar8*>(file.c_str()), FcTrue) == FcFalse ||
      FcConfigBuildFonts(config) == FcFalse) {
    FcConfigDestroy(config);
    return fail(AppError::config("fontconfig cannot load " + file.string()));
  }
  return std::make_unique<FontconfigMatcher>(config, file);
}

std::string page_fonts_configuration(const std::filesystem::path& system_configuration) {
  std::string text =
      "<?xml version=\"1.0\"?>\n"
      "<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n"
      "<fontconfig>\n"
      "  <include ignore_missing=\"no\">" + xml_text(system_configuration.string()) + "</include>\n";
  for (const std::string_view family : kPageOnlyFamilies) {
    text += "  <alias binding=\"strong\"><family>" + xml_text(family) + "</family><prefer><family>" +
            std::string(kGenericPageFamily) + "</family></prefer></alias>\n";
  }
  text += "</fontconfig>\n";
  return text;
}

// False means that nothing was set up, which is no error; an error comes only from the write. A
// second call in the same process returns false, because the first has set the variable.
Result<bool> use_page_fonts_configuration(FontMatcher& matcher, platform::FileSystem& fs,
                                          const std::filesystem::path& file) {
  if (set_by_user(kFontconfigFileVariable) || set_by_user(kFontconfigPathVariable)) return false;
  if (!page_draws_generic_family(matcher)) return false;
  const auto system_configuration = matcher.configuration_file();
  if (!system_configuration) return false;

  const std::string content = page_fonts_configuration(*system_configuration);
  const auto written = fs.read_file(file, kConfigurationReadLimit);
  // A failed read is treated like different content: the file is written anew. The write precedes
  // setenv, so the variable does not name a file that could not be written.
  if (!written || *written != content) TRY(storage::write_file_atomically(fs, file, content));
  if (::setenv(kFontconfigFileVariable, file.c_str(), 1) != 0) return false;
  platform::keep_from_children(kFontconfigFileVariable);
  return true;
}

}  // namespace brimvale::shell
