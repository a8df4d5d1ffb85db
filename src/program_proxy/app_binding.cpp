/*
 * Tests and rewrites binding fields and launch paths as plain text, keeping no state between
 * calls. A launch path loses its long-path prefixes, gets backslashes, drops trailing ones and is
 * then lower-cased by ICU. That form only decides whether a path lies under a root; the relative
 * path handed back is cut from the case-kept form and must still pass the component check. The
 * binding checks answer yes or no and leave the value unchanged.
 */
#include "program_proxy/app_binding.h"

#include <algorithm>
#include <ranges>
#include <type_traits>
#include <variant>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "program_proxy/program_entry.h"
#include "util/ascii_case.h"
#include "util/utf8.h"

namespace brimvale::program_proxy {
namespace {

constexpr std::size_t kPublisherIdLength = 13;
constexpr std::size_t kMinFamilyNameLength = 3;
constexpr std::size_t kMaxFamilyNameLength = 50;
constexpr std::size_t kMaxApplicationIdLength = 64;
constexpr std::size_t kMaxDesktopIdBytes = 1024;
constexpr std::size_t kMaxRequirementBytes = 8192;

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }


bool is_bounded_line(std::string_view text, std::size_t max_bytes) {
  return !text.empty() && text.size() <= max_bytes && !holds_line_break_or_nul(text);
}

bool ends_with_folding_ascii(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && equal_folding_ascii(text.substr(text.size() - suffix.size()), suffix);
}

bool is_valid_linux_binding(const DesktopBinding::Linux& binding) {
  // An empty desktop id passes, but a non-empty one must be a bare file name, as both separators
  // are refused. The explicit length 5 keeps the leading NUL in the set; without it the literal
  // would read as empty.
  const bool desktop_id_ok = binding.desktop_id.size() <= kMaxDesktopIdBytes &&
                             binding.desktop_id.find_first_of(std::string_view("\0\n\r/\\", 5)) == std::string::npos &&
                             (binding.desktop_id.empty() || binding.desktop_id.ends_with(".desktop"));
  return desktop_id_ok && is_bounded_line(binding.location, kMaxPathBytes) && binding.location.starts_with('/') &&
         binding.location.ends_with(".desktop");
}

bool is_valid_macos_binding(const DesktopBinding::Macos& binding) {
  return is_bounded_line(binding.bundle_id, kMaxPathBytes) && is_bounded_line(binding.location, kMaxPathBytes) &&
         binding.location.starts_with('/') && ends_with_folding_ascii(binding.location, ".app") &&
         (!binding.requirement || is_bounded_line(*binding.requirement, kMaxRequirementBytes));
}

std::string_view without_long_path_prefixes(std::string_view text) {
  while (text.starts_with(kLongPathPrefix)) text.remove_prefix(kLongPathPrefix.size());
  return text;
}

// Without the prefixes and with backslashes only, letter case kept.
std::string working_form(std::string_view path) {
  std::string out(without_long_path_prefixes(path));
  std::ranges::replace(out, '/', '\\');
  return out;
}

}  // namespace

std::string lower_case_text(std::string_view text) {
  // Malformed UTF-8 is made valid before ICU reads it, and the root locale keeps the result
  // independent of the user's language, so two forms stay comparable.
  const auto valid = utf8::make_valid(text);
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

namespace {

// False only on a continuation byte (binary 10xxxxxx): in C3 A9, index 1 gives A9 & C0 = 80. The
// end of the text counts as a boundary.
bool is_utf8_boundary(std::string_view text, std::size_t at) {
  return at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0U) != 0x80U;
}

}  // namespace

bool is_valid_windows_binding(const WindowsBinding& binding) {
  const std::string_view family = binding.package_family_name;
  // Splitting at the last underscore leaves any earlier one in the name, where the character check
  // refuses it. Demo.App_0123456789abc passes with a name of 8 and a publisher part of 13
  // characters.
  const auto underscore = family.rfind('_');
  if (underscore == std::string_view::npos) return false;
  const auto name = family.substr(0, underscore);
  const auto publisher = family.substr(underscore + 1);
  const bool name_ok = name.size() >= kMinFamilyNameLength && name.size() <= kMaxFamilyNameLength &&
                       std::ranges::all_of(name, [](char c) { return is_ascii_alnum(c) || c == '.' || c == '-'; });
  const bool publisher_ok = publisher.size() == kPublisherIdLength && std::ranges::all_of(publisher, is_ascii_alnum);
  const std::string_view id = binding.application_id;
  const bool id_ok = !id.empty() && id.size() <= kMaxApplicationIdLength &&
                     std::ranges::all_of(id, [](char c) { return is_ascii_alnum(c) || c == '.'; });
  return name_ok && publisher_ok && id_ok;
}

bool is_valid_desktop_binding(const DesktopBinding& binding) {
  return std::visit(
      [](const auto& kind) {
        if constexpr (std::is_same_v<std::decay_t<decltype(kind)>, DesktopBinding::Linux>) {
          return is_valid_linux_binding(kind);
        } else {
          return is_valid_macos_binding(kind);
        }
      },
      binding.kind);
}

bool is_safe_relative_path(std::string_view text) {
  if (text.empty() || text.size() > kMaxPathBytes) return false;
  if (text.find_first_of(std::string_view("\0\n\r\"*:<>?|", 10)) != std::string_view::npos) return false;
  if (text.front() == '/' || text.front() == '\\') return false;
  std::size_t start = 0;
  // A doubled or trailing separator shows up as an empty component: for "a\" the second round
  // starts at the end of the text, gets an empty piece and refuses the path.
  while (true) {
    const auto end = text.find_first_of("/\\", start);
    const auto component = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (component.empty() || component == "." || component == ".." || component.back() == '.' ||
        component.back() == ' ') {
      return false;
    }
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

std::string normalize_launch_path(std::string_view path) {
  std::string form = working_form(path);
  while (form.ends_with('\\')) form.pop_back();
  return lower_case_text(form);
}

std::optional<std::string> relative_path_within_root(std::string_view root, std::string_view path) {
  // The added backslash makes the match end on a whole component: root C:\App gives c:\app\, which
  // neither C:\Apple\x.exe nor the root itself starts with.
  const std::string key = normalize_launch_path(root) + '\\';
  const std::string path_form = working_form(path);
  if (!normalize_launch_path(path_form).starts_with(key)) return std::nullopt;
  std::string root_form = working_form(root);
  while (root_form.ends_with('\\')) root_form.pop_back();
  // Lower-casing can change byte lengths, so the cut is measured on the case-kept root, not on the
  // key. Root C:\App has 6 bytes, so offset 7 turns c:/app/Bin/x.exe into Bin\x.exe.
  const std::size_t offset = root_form.size() + 1;
  // The path may spell the root with letters of another byte length; an offset past the end or
  // inside a character gives none instead of broken text.
  if (offset > path_form.size() || !is_utf8_boundary(path_form, offset)) return std::nullopt;
  std::string rest = path_form.substr(offset);
  if (!is_safe_relative_path(rest)) return std::nullopt;
  return rest;
}

std::string application_user_model_id(const WindowsBinding& binding) {
  return binding.package_family_name + "!" + binding.application_id;
}

}  // namespace brimvale::program_proxy
