/*
 * Takes over the Windows proxy settings for a local port and gives them back later, guided by a
 * record on disk that tells whether the live settings are still the application's. A takeover
 * writes the record as uncommitted, changes the settings, then writes the record again as
 * committed. A restoration compares the live settings with the record, writes the original back
 * only when they match, and removes the record last. The mode step and the verified takeover wrap
 * this in a rollback point of live settings and record bytes; the gated entry points run the same
 * steps inside the caller's operation gate.
 */
#include "proxy/system_proxy.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "proxy/unreadable_lease.h"
#include "records/command_error.h"
#include "storage/atomic_writer.h"
#include "storage/data_folder.h"
#include "storage/document_reader.h"
#include "storage/settings_store.h"
#include "storage/unreadable_document.h"
#include "util/ascii_case.h"

namespace brimvale::proxy {

namespace {

using platform::InternetTextValue;

// How many names an unreadable record may try before the set-aside gives up.
constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

// The result is a view into `text` and lives no longer than it. A text of white space alone gives
// an empty view.
std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1);
}

std::string app_proxy_server(std::uint16_t port) { return fmt::format("127.0.0.1:{}", port); }

// The ProxyServer texts a bare snapshot's takeover may have written for the port.
bool is_app_proxy_server_form(std::string_view server, std::uint16_t port) {
  const std::string address = app_proxy_server(port);
  // For port 7890 the plain address matches, and so do the http, https and socks list and the same
  // list without socks. The comparison is exact: another order of the schemes or another port is
  // not recognised.
  return server == address || server == fmt::format("http={0};https={0};socks={0}", address) ||
         server == fmt::format("http={0};https={0}", address);
}

// Null when the snapshot holds another platform's form. The pointer leads into `snapshot`, which
// has to outlive it.
const WindowsProxySettings* windows_of(const SystemProxySnapshot& snapshot) {
  return std::get_if<WindowsProxySettings>(&snapshot.platform);
}

SystemProxySnapshot as_snapshot(const WindowsProxySettings& settings) { return SystemProxySnapshot{.platform = settings}; }

// The snapshot a restoration gives back: the tracked original, or the bare snapshot itself.
const SystemProxySnapshot& original_of(const WindowsProxyLease& lease) {
  // The reference leads into `lease`; both callers copy the snapshot before they change it.
  if (const auto* tracked = std::get_if<WindowsProxyLease::Tracked>(&lease.form)) return tracked->original;
  return std::get<SystemProxySnapshot>(lease.form);
}

// A bare snapshot does not say what was applied, so ownership is inferred: the proxy is on, its
// address is one of the forms for `port`, and the script address is still the recorded one. The
// bypass list is not compared.
bool is_ours_bare(const SystemProxySnapshot& bare, const WindowsProxySettings& live, std::uint16_t port) {
  const auto* recorded = windows_of(bare);
  return recorded != nullptr && live.proxy_enable == 1 && live.proxy_server &&
         is_app_proxy_server_form(*live.proxy_server, port) && live.auto_config_url == recorded->auto_config_url;
}

// The bypass list is left out on purpose of the match: editing it during a takeover does not end
// ownership, and system_proxy_restore_target carries the edit over.
bool is_ours_committed(const WindowsProxyLease::Tracked& lease, const WindowsProxySettings& live) {
  const auto* applied = windows_of(lease.applied);
  return applied != nullptr && live.proxy_enable == applied->proxy_enable &&
         live.proxy_server == applied->proxy_server && live.auto_config_url == applied->auto_config_url;
}

// A write that stopped half-way leaves each value either as it was or as it was to become.
bool is_ours_uncommitted(const WindowsProxyLease::Tracked& lease, const WindowsProxySettings& live) {
  // `before` is what was live just before the write, while `original` may be older, from the first
  // of several takeovers. Only a record without `before` falls back to `original`.
  const auto* earlier = windows_of(lease.before ? *lease.before : lease.original);
  const auto* applied = windows_of(lease.applied);
  if (earlier == nullptr || applied == nullptr) return false;
  const auto either = [](const auto& value, const auto& first, const auto& second) {
    return value == first || value == second;
  };
  // Each value is judged by itself because the values are written one at a time. With the proxy
  // off and no server before, and on with port 7890 applied, a live state of off with the 7890
  // server is ours; a server on 8080 is in neither and is not. Unlike the committed case, the
  // bypass list counts here.
  return either(live.proxy_enable, earlier->proxy_enable, applied->proxy_enable) &&
         either(live.proxy_server, earlier->proxy_server, applied->proxy_server) &&
         either(live.proxy_override, earlier->proxy_override, applied->proxy_override) &&
         either(live.auto_config_url, earlier->auto_config_url, applied->auto_config_url);
}

bool snapshot_file_exists(platform::FileSystem& fs, const std::filesystem::path& path) {
  return fs.status(path).has_value();
}

SystemProxyStatus status_of(const std::filesystem::path& path, bool active) {
  SystemProxyStatus status;
  status.active = active;
  status.snapshot_path = path.string();
  return status;
}

AppError proxy_changed(std::string_view detail) {
  return AppError::startup(StartupFailure::ProxyChanged, std::string(detail));
}

AppError proxy_apply(const AppError& cause, std::optional<bool> restored) {
  return AppError::startup(StartupFailure::ProxyApply, error_display_text(cause), restored);
}

// The snapshot file as it was before a mode step: its bytes, or none when there was no file.
struct RememberedFile {
  std::filesystem::path path;
  std::optional<std::string> bytes;
};

// Keeps the record as raw bytes, not as a parsed lease, so it can be put back byte for byte even
// when it does not parse.
struct RollbackPoint {
  WindowsProxySettings live;
  RememberedFile snapshot;
};

// Has to run before the first write of a step. A failure here ends the step while the live
// settings and the record are still untouched.
Result<RollbackPoint> remember_state(const SystemProxyHost& host) {
  RollbackPoint point;
  point.live = TRY(read_windows_proxy_settings(host.internet));
  point.snapshot.path = TRY(system_proxy_snapshot_path(host));
  point.snapshot.bytes = TRY(storage::read_document(host.fs, point.snapshot.path));
  return point;
}

// Puts the live settings and the snapshot file back as they were; whether all of it worked.
bool roll_back(const SystemProxyHost& host, const RollbackPoint& point) {
  // Settings first, record last: when the settings cannot be put back, the record on disk stays as
  // the failed step left it.
  if (!write_windows_proxy_settings(host.internet, as_snapshot(point.live))) return false;
  // Successful writes alone do not count as a rollback; all four values have to read back as
  // remembered.
  const auto read_back = read_windows_proxy_settings(host.internet);
  if (!read_back || *read_back != point.live) return false;  // kRollbackReadBackMismatchText
  // There was no record before the step, so one the step wrote must not stay behind and claim a
  // takeover.
  if (!point.snapshot.bytes) return platform::remove_file_if_present(host.fs, point.snapshot.path).has_value();
  return storage::write_file_atomically(host.fs, point.snapshot.path, *point.snapshot.bytes).has_value();
}

// Runs `step`; on its failure rolls back and answers ProxyApply with the step's error.
template <typename T, typename F>
Result<T> with_rollback(const SystemProxyHost& host, const RollbackPoint& point, F step) {
  auto outcome = step();
  if (outcome) return outcome;
  // The step's error text is kept inside the ProxyApply error, and `restored` tells the caller
  // whether the earlier state is back.
  const bool restored = roll_back(host, point);
  return fail(proxy_apply(outcome.error(), restored));
}

// The port of a loopback proxy address "host:port"; none for any other text.
std::optional<std::uint16_t> port_of_server(const std::optional<std::string>& server) {
  if (!server) return std::nullopt;
  const std::size_t colon = server->rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::uint16_t port = 0;
  const char* end = server->data() + server->size();
  const auto [stop, error] = std::from_chars(server->data() + colon + 1, end, port);
  // The whole rest must be a number from 1 to 65535: "70000" overflows the 16-bit type, "7890/"
  // leaves a character unread, and an empty rest has no digits, so each gives none.
  if (error != std::errc() || stop != end || port == 0) return std::nullopt;
  return port;
}

// A record written after a lost one may hold the application's own settings as the ones to give back
// (for the settings' mixed port, or its own applied port should the settings have changed since):
// given back as they are they point every program at a closed port, so they are given back switched
// off, as a takeover without a record does.
void switch_off_application_form(SystemProxySnapshot& target, const WindowsProxyLease& lease, std::uint16_t port) {
  auto* restored = std::get_if<WindowsProxySettings>(&target.platform);
  if (restored == nullptr) return;
  // Stays empty for a bare snapshot, which has no applied settings; then only `port` is tested.
  std::optional<std::uint16_t> applied_port;
  if (const auto* tracked = std::get_if<WindowsProxyLease::Tracked>(&lease.form)) {
    if (const auto* applied = windows_of(tracked->applied)) applied_port = port_of_server(applied->proxy_server);
  }
  // If the settings moved to 7891 after a takeover on 7890, the first test asks about 7891 and the
  // second about 7890. Only the enable flag is cleared; the address, bypass list and script go
  // back as recorded.
  if (is_application_proxy_form(*restored, port) || (applied_port && is_application_proxy_form(*restored, *applied_port))) {
    restored->proxy_enable = 0;
  }
}

Result<void> take_over_and_verify(const SystemProxyHost& host, std::uint16_t port) {
  // The flag is dropped because both callers run this inside with_rollback, which puts settings
  // and record back after a failure at either step.
  bool touched = false;
  TRY(apply_system_proxy(host, port, std::nullopt, touched));
  return verify_system_proxy_applied(host.internet, port);
}

}  // namespace

// ---- the live settings ------------------------------------------------------------------------------

Result<WindowsProxySettings> read_windows_proxy_settings(platform::InternetSettings& internet) {
  const auto values = TRY(internet.read());
  return WindowsProxySettings{
      .proxy_enable = values.proxy_enable,
      .proxy_server = values.proxy_server,
      .proxy_override = values.proxy_override,
      .auto_config_url = values.auto_config_url,
  };
}

Result<void> write_windows_proxy_settings(platform::InternetSettings& internet, const SystemProxySnapshot& snapshot) {
  const auto* settings = windows_of(snapshot);
  // Checked before the first write, so a snapshot of another platform changes nothing.
  if (settings == nullptr) return fail(AppError::platform(std::string(kSnapshotPlatformMismatchText)));
  // The enable flag is written last, so the proxy is switched on only after its address, bypass
  // list and script are in place. A failure part-way leaves the earlier values changed and sends
  // no notice; is_ours_uncommitted recognises that mixture.
  TRY(internet.write_value(InternetTextValue::ProxyServer, settings->proxy_server));
  TRY(internet.write_value(InternetTextValue::ProxyOverride, settings->proxy_override));
  TRY(internet.write_value(InternetTextValue::AutoConfigUrl, settings->auto_config_url));
  TRY(internet.write_enable(settings->proxy_enable));
  // A failed notice fails the whole write although all four values are already stored, so callers
  // must treat an error as possibly changed settings.
  return notify_wininet_settings_changed(internet);
}

Result<void> notify_wininet_settings_changed(platform::InternetSettings& internet) {
  // Both notices are sent even when the first fails; the first error is the one reported.
  auto changed = internet.notify(platform::kSettingsChangedOption);
  auto refreshed = internet.notify(platform::kRefreshOption);
  if (!changed) return changed;
  return refreshed;
}

// Derives the takeover settings from the current ones, keeping the user's bypass entries in order.
// " a.test ;; b.test" becomes "a.test;b.test", followed by the loopback entries not yet listed.
// Applied to its own result it adds nothing more, so repeated takeovers do not grow the list.
WindowsProxySettings expected_windows_proxy_settings(const WindowsProxySettings& current, std::uint16_t port) {
  std::vector<std::string> entries;
  if (current.proxy_override) {
    std::string_view rest = *current.proxy_override;
    while (true) {
      const auto semicolon = rest.find(';');
      // Without a further semicolon the cut takes the whole rest, so the last entry is handled
      // before the loop ends.
      const std::string_view entry = trimmed(rest.substr(0, semicolon));
      if (!entry.empty()) entries.emplace_back(entry);
      if (semicolon == std::string_view::npos) break;
      rest.remove_prefix(semicolon + 1);
    }
  }
  for (std::string_view loopback : kLoopbackBypassEntries) {
    // Letter case is folded and whole entries are compared, so an entry that differs from a
    // loopback one only in case is not added twice.
    const bool present =
        std::ranges::any_of(entries, [loopback](const std::string& entry) { return equal_folding_ascii(entry, loopback); });
    if (!present) entries.emplace_back(loopback);
  }
  std::string joined;
  for (const std::string& entry : entries) {
    if (!joined.empty()) joined += ';';
    joined += entry;
  }
  return WindowsProxySettings{
      .proxy_enable = 1,
      .proxy_server = app_proxy_server(port),
      .proxy_override = std::move(joined),
      .auto_config_url = std::nullopt,
  };
}

Result<void> verify_system_proxy_applied(platform::InternetSettings& internet, std::uint16_t port) {
  const auto live = TRY(read_windows_proxy_settings(internet));
  // Only the plain address passes, not the per-scheme forms accepted for a bare snapshot. The
  // bypass list is not checked.
  if (live.proxy_enable == 1 && live.proxy_server == app_proxy_server(port) && !live.auto_config_url) return {};
  return fail(AppError::platform(std::string(kProxyNotAppliedText)));
}

// ---- the takeover record ----------------------------------------------------------------------------

Result<std::filesystem::path> system_proxy_snapshot_path(const SystemProxyHost& host) {
  const auto data_dir = TRY(host.data_folder());
  const std::filesystem::path runtime = data_dir / storage::kRuntimeFolder;
  // Asking for the path also creates the folder, so even a status query may create it, and a
  // failure to do so fails the caller.
  TRY(platform::io_result(platform::make_directories(host.fs, runtime, platform::kPrivateFolderMode)));
  return runtime / storage::kSystemProxySnapshotFile;
}

Result<void> write_system_proxy_snapshot(platform::FileSystem& fs, const std::filesystem::path& path,
                                         const WindowsProxyLease& lease) {
  // The qualified call is the outer namespace's function, which gives the content to write; it is
  // not a recursion.
  return storage::write_file_atomically(fs, path, brimvale::write_system_proxy_snapshot(lease));
}

Result<std::optional<WindowsProxyLease>> read_system_proxy_lease(platform::FileSystem& fs,
                                                                 const std::filesystem::path& path) {
  if (!snapshot_file_exists(fs, path)) return std::nullopt;
  const auto bytes = TRY(storage::read_document(fs, path));
  // The file can disappear between the check above and the read, which also counts as no record. A
  // record that is there but does not parse is an error instead, so callers can tell the two
  // apart.
  if (!bytes) return std::nullopt;
  auto lease = read_windows_proxy_lease(*bytes);
  // Named in the text: a command shows the text alone, and the user has to find the file.
  if (!lease) return fail(AppError::platform(fmt::format("{}: {}", storage::document_name(path), lease.error().text)));
  return std::move(*lease);
}

bool system_proxy_is_ours(const WindowsProxyLease& lease, const WindowsProxySettings& live, std::uint16_t port) {
  const auto* tracked = std::get_if<WindowsProxyLease::Tracked>(&lease.form);
  // `port` matters only for a bare snapshot. A tracked lease holds the settings it applied, so a
  // later change of the mixed port does not make it lose its claim.
  if (tracked == nullptr) return is_ours_bare(std::get<SystemProxySnapshot>(lease.form), live, port);
  return tracked->committed ? is_ours_committed(*tracked, live) : is_ours_uncommitted(*tracked, live);
}

std::optional<SystemProxySnapshot> system_proxy_restore_target(const WindowsProxyLease& lease,
                                                               const WindowsProxySettings& live, std::uint16_t port) {
  // None tells the caller to leave the live settings alone, because they no longer match what the
  // record describes.
  if (!system_proxy_is_ours(lease, live, port)) return std::nullopt;
  SystemProxySnapshot target = original_of(lease);
  const auto* tracked = std::get_if<WindowsProxyLease::Tracked>(&lease.form);
  // A bare snapshot has no applied bypass list to compare with, and after an uncommitted write a
  // differing list may just be a half-finished one. Both give the original back unchanged.
  if (tracked == nullptr || !tracked->committed) return target;
  const auto* applied = windows_of(tracked->applied);
  auto* restored = std::get_if<WindowsProxySettings>(&target.platform);
  // If "a.test" was applied and the live list is now "a.test;b.test", the edit survives the
  // restoration. If the list was not touched, the original one returns, without the loopback
  // entries the takeover added.
  if (applied != nullptr && restored != nullptr && live.proxy_override != applied->proxy_override) {
    restored->proxy_override = live.proxy_override;
  }
  return target;
}

Result<SystemProxyStatus> system_proxy_snapshot_status(const SystemProxyHost& host) {
  const auto path = TRY(system_proxy_snapshot_path(host));
  // Without a record nothing can be ours, so the answer comes before the settings and the live
  // values are read.
  if (!snapshot_file_exists(host.fs, path)) return status_of(path, false);
  const auto data_dir = TRY(host.data_folder());
  const auto settings = TRY(host.load_settings(data_dir));
  const auto live = TRY(read_windows_proxy_settings(host.internet));
  const auto lease = TRY(read_system_proxy_lease(host.fs, path));
  return status_of(path, lease && system_proxy_is_ours(*lease, live, settings.mixed_port));
}

// Takes failures of the status query as inactive, so a finished takeover or restoration is not
// reported as failed because its status could not be read.
SystemProxyStatus system_proxy_status_or_inactive(const SystemProxyHost& host) {
  if (auto status = system_proxy_snapshot_status(host)) return std::move(*status);
  SystemProxyStatus inactive;
  // The path is asked for again because it may be available even when a later part of the query
  // failed.
  if (const auto path = system_proxy_snapshot_path(host)) inactive.snapshot_path = path->string();
  return inactive;
}

// ---- takeover and restoration -----------------------------------------------------------------------

Result<SystemProxyStatus> apply_system_proxy(const SystemProxyHost& host, std::uint16_t port,
                                             const std::optional<WindowsProxySettings>& expected,
                                             bool& registry_touched) {
  const auto path = TRY(system_proxy_snapshot_path(host));
  const auto live = TRY(read_windows_proxy_settings(host.internet));
  // Compared with a fresh read, so a change made since the caller looked is refused before the
  // record or the settings are written.
  if (expected && live != *expected) return fail(proxy_changed(kChangedBeforeTakeoverText));

  // A takeover while the settings are still ours keeps the settings from before the first one.
  SystemProxySnapshot original = as_snapshot(live);
  // A record that does not parse ends the takeover here, before it could be overwritten along with
  // the original it may hold.
  const auto held = TRY(read_system_proxy_lease(host.fs, path));
  // After a committed takeover for 7890, one for 7891 still finds the lease ours and keeps the
  // first original. A record that is no longer ours is replaced, and the live settings become the
  // new original.
  if (held && system_proxy_is_ours(*held, live, port)) {
    original = original_of(*held);
  } else if (!held && is_application_proxy_form(live, port)) {
    // Left by a run whose record was lost: the address is the application's, never the user's, and
    // leads nowhere once the proxy is given back.
    std::get<WindowsProxySettings>(original.platform).proxy_enable = 0;
  }
  // Built from the live settings, not from `original`, so bypass entries added during an earlier
  // takeover stay in force.
  const WindowsProxySettings applied = expected_windows_proxy_settings(live, port);
  WindowsProxyLease::Tracked lease{
      .original = std::move(original),
      .before = as_snapshot(live),
      .applied = as_snapshot(applied),
      .committed = false,
  };
  // Must be on disk before the first settings write. If the run stops in between, `before` and
  // `applied` together still identify each value as ours.
  TRY(write_system_proxy_snapshot(host.fs, path, WindowsProxyLease{.form = lease}));
  // Set just before the first write, so a caller can tell a failure that may need undoing from one
  // that changed nothing.
  registry_touched = true;
  TRY(write_windows_proxy_settings(host.internet, lease.applied));
  lease.committed = true;
  // If this write fails, the settings are already changed and the error is returned, but the
  // uncommitted record on disk still recognises them as applied.
  TRY(write_system_proxy_snapshot(host.fs, path, WindowsProxyLease{.form = lease}));
  return system_proxy_status_or_inactive(host);
}

Result<SystemProxyStatus> restore_system_proxy(const SystemProxyHost& host) {
  const auto path = TRY(system_proxy_snapshot_path(host));
  // Has to come before the lease is read below, since that read fails on a record that does not
  // parse.
  if (TRY(settle_unreadable_lease(host, system_clock()))) return system_proxy_status_or_inactive(host);
  // No record means nothing to give back, so a restoration repeated after a finished one succeeds
  // and changes nothing.
  if (!snapshot_file_exists(host.fs, path)) return system_proxy_status_or_inactive(host);
  const auto lease = TRY(read_system_proxy_lease(host.fs, path));
  const auto live = TRY(read_windows_proxy_settings(host.internet));
  const auto data_dir = TRY(host.data_folder());
  const auto settings = TRY(host.load_settings(data_dir));

  if (lease) {
    // Without a target the live settings stay as they are and only the record is dropped below.
    if (auto target = system_proxy_restore_target(*lease, live, settings.mixed_port)) {
      // Done before the target is recorded, so the record and the settings written from it agree.
      switch_off_application_form(*target, *lease, settings.mixed_port);
      // Recorded first, so that a restoration cut short is still recognised as ours and finished later.
      const WindowsProxyLease restoring{.form = WindowsProxyLease::Tracked{
                                            .original = *target,
                                            .before = as_snapshot(live),
                                            .applied = *target,
                                            .committed = false,
                                        }};
      // The target is both `original` and `applied` here, and an uncommitted lease returns its
      // original unchanged, so a restoration that was cut short and is run again aims for the same
      // settings.
      TRY(write_system_proxy_snapshot(host.fs, path, restoring));
      TRY(write_windows_proxy_settings(host.internet, *target));
    }
  }
  // Reached only when the settings were given back or were not ours. A failed write returns
  // earlier and leaves the record for another try.
  TRY(platform::io_result(platform::remove_file_if_present(host.fs, path)));
  return system_proxy_status_or_inactive(host);
}

// Answers the live settings when they may be taken over: either they are ours by the record, or no
// proxy is in force. Anything else is a ProxyChanged error. Callers keep the result as the
// `expected` of a later takeover.
Result<WindowsProxySettings> read_system_proxy_state(const SystemProxyHost& host) {
  const auto live = TRY(read_windows_proxy_settings(host.internet));
  const auto path = TRY(system_proxy_snapshot_path(host));
  if (snapshot_file_exists(host.fs, path)) {
    const auto lease = TRY(read_system_proxy_lease(host.fs, path));
    const auto data_dir = TRY(host.data_folder());
    const auto settings = TRY(host.load_settings(data_dir));
    if (lease && system_proxy_is_ours(*lease, live, settings.mixed_port)) return live;
  }
  // A server address left behind with the proxy off does not matter, and a script address that is
  // empty or white space counts as none.
  const bool free = live.proxy_enable == 0 && (!live.auto_config_url || trimmed(*live.auto_config_url).empty());
  if (free) return live;
  return fail(proxy_changed(kTakenByOtherConfigurationText));
}

Result<SystemProxyStatus> reapply_system_proxy(const SystemProxyHost& host, std::uint16_t port,
                                               const WindowsProxySettings& expected) {
  const auto live = TRY(read_system_proxy_state(host));
  // `expected` is passed on as well, so apply_system_proxy checks it once more right before it
  // writes.
  if (live != expected) return fail(proxy_changed(kChangedDuringStartCheckText));
  bool touched = false;
  auto applied = apply_system_proxy(host, port, expected, touched);
  // An untouched failure must not restore, since that would end an earlier takeover still in
  // force. The result of the restoration is dropped, so the caller gets the takeover's own error.
  if (!applied && touched) (void)restore_system_proxy(host);
  return applied;
}

Result<AppSettings> apply_system_proxy_mode(const SystemProxyHost& host, NetworkMode mode, const AppSettings& current,
                                            const std::filesystem::path& data_dir) {
  const auto point = TRY(remember_state(host));
  return with_rollback<AppSettings>(host, point, [&]() -> Result<AppSettings> {
    if (mode == NetworkMode::SystemProxy) {
      TRY(take_over_and_verify(host, current.mixed_port));
    } else {
      // Every mode other than SystemProxy gives the proxy back, which does nothing when there is
      // no record.
      TRY(restore_system_proxy(host));
    }
    AppSettings stored = current;
    stored.network_mode = mode;
    // Stored last and inside the rollback, so a failed save also undoes the proxy change and the
    // saved mode does not run ahead of the live settings.
    TRY(storage::store_app_settings(host.fs, data_dir, stored));
    return stored;
  });
}

Result<void> apply_system_proxy_verified(const SystemProxyHost& host, const AppSettings& current) {
  const auto point = TRY(remember_state(host));
  // Unlike the mode step, this leaves the stored settings alone.
  return with_rollback<void>(host, point, [&] { return take_over_and_verify(host, current.mixed_port); });
}

// ---- under the operation gate -----------------------------------------------------------------------

Result<AppSettings> switch_network_mode_gated(const SystemProxyHost& host, const OperationGate& gate, NetworkMode mode,
                                              const AppSettings& current) {
  // The gate's step returns no value, so the result leaves through this variable. It is filled
  // only when the step succeeds, and the dereference below relies on the gate reporting success
  // only then.
  std::optional<AppSettings> stored;
  TRY(gate([&]() -> Result<void> {
    const auto data_dir = TRY(host.data_folder());
    stored = TRY(apply_system_proxy_mode(host, mode, current, data_dir));
    return {};
  }));
  return std::move(*stored);
}

Result<void> sync_system_proxy_gated(const SystemProxyHost& host, const OperationGate& gate, const AppSettings& current,
                                     const std::optional<WindowsProxySettings>& expected) {
  return gate([&]() -> Result<void> {
    // With no expected state, a failure returns to the state remembered just before the takeover.
    if (!expected) return apply_system_proxy_verified(host, current);
    // An error from here is passed on as it is, without the ProxyApply wrapping, and any undoing
    // has already been tried inside.
    TRY(reapply_system_proxy(host, current.mixed_port, *expected));
    auto verified = verify_system_proxy_applied(host.internet, current.mixed_port);
    if (verified) return {};
    // This path has no rollback point, so a failed verification goes back through the record to
    // the settings from before the first takeover, not to those live when the step began.
    const bool restored = restore_system_proxy(host).has_value();
    return fail(proxy_apply(verified.error(), restored));
  });
}

// ---- start-up ---------------------------------------------------------------------------------------

Result<std::optional<std::filesystem::path>> set_aside_unreadable_lease(const SystemProxyHost& host,
                                                                        const Clock& clock) {
  const auto path = TRY(system_proxy_snapshot_path(host));
  // None means there was nothing to set aside, which callers can tell from a failure to keep the
  // document.
  if (!lease_is_unreadable(host.fs, path)) return std::nullopt;
  return storage::keep_unreadable_document(host.fs, path, clock);
}

}  // namespace brimvale::proxy
