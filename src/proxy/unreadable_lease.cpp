/*
 * Recovers from a takeover record on disk that cannot be used. settle_unreadable_lease salvages
 * what it can from the raw text, decides from the live settings whether to switch the proxy off,
 * writes that, and only then has the record set aside. The salvage has to come first, because the
 * text is read from the path the record is about to leave. Failures of the settings steps are held
 * back and returned last, so they do not stop the record from being kept and the outcome logged.
 */
#include "proxy/unreadable_lease.h"

#include <algorithm>
#include <ranges>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "records/command_error.h"
#include "storage/app_log.h"
#include "storage/document_reader.h"
#include "util/ascii_case.h"
#include "util/json_skim.h"

namespace brimvale::proxy {

namespace {

// The result is a view into the argument's own storage. For " a b " the first kept index is 1 and
// the last is 3, so the length is 3 - 1 + 1 = 3; text of white space alone gives an empty view.
std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1);
}

}  // namespace

bool is_application_proxy_form(const WindowsProxySettings& live, std::uint16_t port) {
  // The server forms are those by which a bare record recognises its takeover.
  WindowsProxySettings recorded;
  // Copied from the live side, so the script address is equal in both and cannot be what tells
  // them apart.
  recorded.auto_config_url = live.auto_config_url;
  const WindowsProxyLease bare{.form = SystemProxySnapshot{.platform = recorded}};
  if (!system_proxy_is_ours(bare, live, port)) return false;
  const std::string list = live.proxy_override.value_or("");
  // Order, case and extra entries do not matter: with the list "a; B" the piece " B" is trimmed
  // and matches an entry "b". An absent list splits into no pieces, so nothing is found in it.
  return std::ranges::all_of(kLoopbackBypassEntries, [&list](std::string_view loopback) {
    for (const auto entry : std::views::split(list, ';')) {
      if (equal_folding_ascii(trimmed(std::string_view(entry.begin(), entry.end())), loopback)) return true;
    }
    return false;
  });
}

bool lease_is_unreadable(platform::FileSystem& fs, const std::filesystem::path& path) {
  const auto lease = read_system_proxy_lease(fs, path);
  if (!lease) return true;
  // A link that leads nowhere reads as no record, yet stands at its name.
  if (!*lease) return fs.link_status(path).has_value();
  // A tracked record nests the earlier settings, while the bare form is the snapshot itself.
  // std::get throws on any other alternative, so a new form would need its own branch here.
  const auto* tracked = std::get_if<WindowsProxyLease::Tracked>(&(*lease)->form);
  const SystemProxySnapshot& original = tracked != nullptr ? tracked->original : std::get<SystemProxySnapshot>((*lease)->form);
  return !std::holds_alternative<WindowsProxySettings>(original.platform);
}

std::optional<WindowsProxySettings> original_in_damaged_lease(std::string_view text) {
  // Holds a view into the text, filled by the walk below. The walk's own result is dropped: a
  // value captured before the damage counts even if the rest does not parse.
  std::optional<std::string_view> original;
  (void)json_skim::for_each_member(text, [&original](std::string_view key, std::string_view value) {
    if (key != "original") return true;
    original = value;
    return false;
  });
  if (!original) return std::nullopt;
  auto snapshot = json::read_document<SystemProxySnapshot>(*original);
  if (!snapshot) return std::nullopt;
  if (const auto* windows = std::get_if<WindowsProxySettings>(&snapshot->platform)) return *windows;
  return std::nullopt;
}

Result<bool> settle_unreadable_lease(const SystemProxyHost& host, const Clock& clock) {
  const auto path = TRY(system_proxy_snapshot_path(host));
  if (!lease_is_unreadable(host.fs, path)) return false;
  // Whatever of the text can still be read, its first part where it is too long to read whole:
  // nothing for a folder or a file refused to its reader.
  std::optional<WindowsProxySettings> original;
  if (const auto bytes = host.fs.read_file(path, storage::kStoredDocumentLimit)) original = original_in_damaged_lease(*bytes);

  std::optional<WindowsProxySettings> target;
  std::uint16_t port = 0;
  // The lambda is called on the spot so that a TRY inside it leaves only the lambda. A failure
  // then lands in `decided`, and the record is still set aside below.
  const Result<void> decided = [&]() -> Result<void> {
    const auto live = TRY(read_windows_proxy_settings(host.internet));
    const auto data_dir = TRY(host.data_folder());
    port = TRY(host.load_settings(data_dir)).mixed_port;
    if (!is_application_proxy_form(live, port)) return {};
    // Assigned after the last step that can fail, so a target exists only when the settings were
    // read and recognised, and `port` is loaded by then.
    target = live;
    target->proxy_enable = 0;
    // The original's enable flag is not taken over: an original that was on comes back with its
    // server but with ProxyEnable 0.
    if (original) {
      target->proxy_server = original->proxy_server;
      target->proxy_override = original->proxy_override;
      target->auto_config_url = original->auto_config_url;
    }
    return {};
  }();
  const Result<void> written =
      target ? write_windows_proxy_settings(host.internet, SystemProxySnapshot{.platform = *target}) : Result<void>{};

  const auto warn = [](const std::string& line) {
    storage::append_app_log(storage::AppLogLevel::Warn, storage::AppLogSource::App, line);
  };
  // Done after the write, so a process stopped during the write leaves the record at its path to
  // be found again.
  const auto kept = set_aside_unreadable_lease(host, clock);
  if (!kept) {
    warn(fmt::format(fmt::runtime(kUnreadableLeaseNotKeptTemplate), error_display_text(kept.error())));
    return fail(kept.error());
  }
  // Readable meanwhile: nothing is left to keep.
  if (!*kept) return true;
  const std::string name = (*kept)->filename().string();
  // Settings that could not be read are not known to be ours: the plain line then.
  if (!target) {
    warn(fmt::format(fmt::runtime(kUnreadableLeaseKeptTemplate), name));
  } else if (!written) {
    warn(fmt::format(fmt::runtime(kUnreadableLeaseStillOursTemplate), name, port));
  } else if (original) {
    warn(fmt::format(fmt::runtime(kUnreadableLeaseOriginalBackTemplate), name));
  } else {
    warn(fmt::format(fmt::runtime(kUnreadableLeaseSwitchedOffTemplate), name, port));
  }
  // At most one of these two holds an error: a failed decision leaves no target, and without a
  // target `written` is a success.
  if (!decided) return fail(decided.error());
  if (!written) return fail(written.error());
  return true;
}

}  // namespace brimvale::proxy
