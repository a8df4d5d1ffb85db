/*
 * Checks program entries and brings them into the form that is stored or started.
 * check_program_entry applies the rules that need only the text; normalize_program_input trims the
 * input, runs those rules, and then asks the file system about a plain executable or drops the
 * path of a Windows-bound one. upsert_program_entry changes the manifest in place, raises its
 * revision and has the whole document validated with the same check_program_entry. A caller that
 * edits a manifest compares revisions first with check_manifest_revision.
 */
#include "program_proxy/program_entry.h"

#include <algorithm>
#include <limits>
#include <string>

#include "program_proxy/app_binding.h"
#include "storage/program_manifest_store.h"
#include "util/ascii_case.h"
#include "util/utf8.h"

namespace brimvale::program_proxy {
namespace {

constexpr std::string_view kUncLongPathPrefix = "\\\\?\\UNC\\";
// "\\?\C:\" is 7 bytes, so 8 demands at least one byte after the drive root.
constexpr std::size_t kMinPrefixedDrivePathBytes = 8;
// The switches the launcher gives a Chromium browser itself.
constexpr std::string_view kManagedChromiumSwitches[] = {"--proxy-", "--no-proxy-server", "--system-proxy",
                                                         "--disable-quic"};

AppError invalid(std::string_view text) { return AppError::invalid_input(std::string(text)); }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The file name's extension, after its last dot; empty without one.
std::string_view file_extension(std::string_view path) {
  // The folder part is cut off first, so the dot in "C:\v1.2\app" is not taken for an extension.
  const auto name_start = path.find_last_of("/\\");
  const auto name = name_start == std::string_view::npos ? path : path.substr(name_start + 1);
  const auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
}

// Blank names fail through the trimmed text, but the length counts the name as given, in code
// points rather than bytes.
bool check_name(std::string_view name) {
  return !utf8::trim_white_space(name).empty() && utf8::count_code_points(name) <= kMaxProgramNameCharacters &&
         !holds_line_break_or_nul(name);
}

bool check_target(const ProxyProgram& entry) {
  if (!entry.binding) {
    const std::string_view executable = entry.executable;
    if (executable.empty() || executable.size() > kMaxPathBytes || holds_line_break_or_nul(executable)) return false;
    if (!is_local_absolute_path(executable)) return false;
    // Only drive paths must end in ".exe": "/usr/bin/app" passes here and "C:\app.bat" does not.
    // normalize_plain_program is stricter and takes drive paths alone.
    return !is_drive_absolute_path(executable) || lower_ascii(executable).ends_with(".exe");
  }
  return std::visit(
      [](const auto& shape) {
        if constexpr (std::is_same_v<std::decay_t<decltype(shape)>, WindowsBinding>) {
          return is_valid_windows_binding(shape);
        } else {
          return is_valid_desktop_binding(shape);
        }
      },
      entry.binding->shape);
}

bool is_windows_bound(const ProxyProgram& entry) {
  return entry.binding && std::holds_alternative<WindowsBinding>(entry.binding->shape);
}

// A relative folder needs a Windows binding and excludes an absolute working directory, so an
// entry never carries two competing folders.
bool check_relative_working_directory(const ProxyProgram& entry) {
  if (!entry.working_directory_relative) return true;
  const std::string_view relative = *entry.working_directory_relative;
  return is_windows_bound(entry) && !entry.working_directory && (relative == "." || is_safe_relative_path(relative));
}

bool check_arguments(const std::vector<std::string>& arguments) {
  if (arguments.size() > kMaxProgramArguments) return false;
  std::size_t total = 0;
  for (const auto& argument : arguments) {
    // Counts bytes of the arguments alone, without separators; a total of exactly 8192 passes.
    total += argument.size();
    if (holds_line_break_or_nul(argument)) return false;
  }
  return total <= kMaxProgramArgumentBytes;
}

bool is_managed_chromium_switch(std::string_view argument) {
  // Trimming and lower-casing come first, so " --Proxy-Server=x" is still caught by the prefix
  // "--proxy-".
  const std::string lowered = lower_ascii(utf8::trim_white_space(argument));
  return std::ranges::any_of(kManagedChromiumSwitches,
                             [&](std::string_view managed) { return lowered.starts_with(managed); });
}

Result<ProxyProgram> normalize_plain_program(ProxyProgram entry, const platform::ProgramFs& fs) {
  // Tested before the file system is asked, so a share or relative path is refused without being
  // touched.
  if (!is_drive_absolute_path(entry.executable)) return fail(invalid(kNotLocalDiskProgramText));
  if (!fs.is_file(entry.executable) || !has_exe_extension(entry.executable)) {
    return fail(invalid(kNotExecutableText));
  }
  std::string resolved = TRY(platform::io_result(fs.canonical_path(entry.executable)));
  // A drive path can still resolve to a share. This must precede the prefix removal:
  // "\\?\UNC\srv\a.exe" would become "UNC\srv\a.exe" and no longer be recognised.
  if (is_network_share_path(resolved)) return fail(invalid(kNetworkShareProgramText));
  if (resolved.starts_with(kLongPathPrefix)) resolved.erase(0, kLongPathPrefix.size());
  entry.executable = std::move(resolved);
  if (entry.working_directory) {
    if (!is_drive_absolute_path(*entry.working_directory)) return fail(invalid(kWorkingDirectoryNotLocalText));
    if (!fs.is_folder(*entry.working_directory)) return fail(invalid(kWorkingDirectoryMissingText));
  }
  return entry;
}

}  // namespace

bool holds_line_break_or_nul(std::string_view text) {
  // The length 3 is needed because the literal starts with a NUL; without it the set would be
  // empty and nothing would ever be found.
  return text.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos;
}

bool has_exe_extension(std::string_view path) { return equal_folding_ascii(file_extension(path), "exe"); }

bool is_drive_absolute_path(std::string_view path) {
  if (path.size() <= 3) return false;
  std::string_view rest = path;
  if (path.starts_with(kLongPathPrefix)) {
    if (path.size() < kMinPrefixedDrivePathBytes) return false;
    rest.remove_prefix(kLongPathPrefix.size());
  }
  return rest.size() >= 3 && is_ascii_letter(rest[0]) && rest[1] == ':' && (rest[2] == '\\' || rest[2] == '/');
}

bool is_local_absolute_path(std::string_view path) {
  if (path.empty() || path.size() > kMaxPathBytes || holds_line_break_or_nul(path)) return false;
  return is_drive_absolute_path(path) || (path.starts_with('/') && !path.starts_with("//"));
}

bool is_network_share_path(std::string_view path) {
  // The first test is needed because the second leaves out whatever starts with "\\?\", the long
  // form of a share included.
  return path.starts_with(kUncLongPathPrefix) || (path.starts_with("\\\\") && !path.starts_with(kLongPathPrefix));
}

// The order of the checks decides which text the user sees when several rules are broken.
Result<void> check_program_entry(const ProxyProgram& entry) {
  if (!check_name(entry.name)) return fail(invalid(kProgramNameInvalidText));
  if (!check_target(entry)) {
    return fail(invalid(entry.binding ? kBindingInvalidText : kProgramPathInvalidText));
  }
  if (!check_relative_working_directory(entry)) return fail(invalid(kRelativeWorkingDirectoryInvalidText));
  if (!check_arguments(entry.arguments)) return fail(invalid(kArgumentsInvalidText));
  if (entry.working_directory && !is_local_absolute_path(*entry.working_directory)) {
    return fail(invalid(kWorkingDirectoryInvalidText));
  }
  if (entry.mode == ProgramProxyMode::Chromium && std::ranges::any_of(entry.arguments, is_managed_chromium_switch)) {
    return fail(invalid(kChromiumSwitchesText));
  }
  return {};
}

Result<ProxyProgram> normalize_program_input(const ProgramInput& input, const platform::ProgramFs& fs) {
  ProxyProgram entry{
      .id = input.id.value_or(Uuid::generate_v4()),
      .name = std::string(utf8::trim_white_space(input.name)),
      .executable = std::string(utf8::trim_white_space(input.executable)),
      .binding = input.binding,
      .working_directory_relative = input.working_directory_relative,
      .arguments = input.arguments,
      .working_directory = std::nullopt,
      .mode = input.mode,
  };
  if (input.working_directory) {
    const auto trimmed = utf8::trim_white_space(*input.working_directory);
    // A blank working directory counts as none given, rather than failing as an invalid path.
    if (!trimmed.empty()) entry.working_directory = std::string(trimmed);
  }
  TRY(check_program_entry(entry));
  if (!entry.binding) return normalize_plain_program(std::move(entry), fs);
  if (!std::holds_alternative<WindowsBinding>(entry.binding->shape)) return fail(invalid(kOtherPlatformBindingText));
  // A bound entry is identified by its binding, so a path sent along with it is not kept. Its
  // working directory has passed the text rules only, not a look at the disk.
  entry.executable.clear();
  return entry;
}

Result<void> check_manifest_revision(const ProgramDocument& manifest, std::uint64_t expected_revision) {
  // Any difference is a conflict, a higher expected revision included.
  if (manifest.revision != expected_revision) return fail(AppError::conflict(std::string(kManifestChangedText)));
  return {};
}

Result<std::uint64_t> next_manifest_revision(std::uint64_t revision) {
  // Adding 1 to the largest value would wrap to 0, and an old revision number could then match
  // again.
  if (revision == std::numeric_limits<std::uint64_t>::max()) return fail(invalid(kRevisionOverflowText));
  return revision + 1;
}

// A missing id returns before anything changes. On a revision overflow or failed validation the
// manifest passed in already holds the entry, so after an error the caller must not keep or store
// it.
Result<void> upsert_program_entry(ProgramDocument& manifest, const ProxyProgram& entry, bool replace) {
  if (replace) {
    const auto found = std::ranges::find(manifest.programs, entry.id, &ProxyProgram::id);
    if (found == manifest.programs.end()) return fail(AppError::not_found(std::string(kEntryDeletedText)));
    *found = entry;
  } else {
    manifest.programs.push_back(entry);
  }
  manifest.revision = TRY(next_manifest_revision(manifest.revision));
  return storage::validate_program_document(manifest, &check_program_entry);
}

}  // namespace brimvale::program_proxy
