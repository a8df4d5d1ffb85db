#pragma once
// The current user's system proxy: the takeover that points the Internet Settings at the local mixed
// port and the restoration that gives the user's own values back, when the mode ends, when the proxy
// stops, when the application quits, and at the next start after a crash.
//
// The takeover record `runtime/system-proxy-snapshot.json` (a WindowsProxyLease) is written before the
// first value changes and says what the settings were, what is being written and whether that write
// completed, so that a later restoration can tell, value by value, whether the live settings are still
// ours. Settings that the user or another program changed after the takeover are never overwritten:
// the record is only forgotten then.
//
// Everything here blocks (files, the settings store); callers run it on the blocking pool and
// serialise the operations that write through the operation gate. Nothing here locks: a status read
// running beside a takeover sees the old record or the new one, as the file is replaced by rename.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "platform/file_system.h"
#include "platform/internet_settings.h"
#include "records/enums.h"
#include "records/settings.h"
#include "records/system_proxy.h"
#include "records/system_proxy_status.h"
#include "util/clock.h"
#include "util/result.h"

namespace brimvale::proxy {

inline constexpr std::string_view kSnapshotPlatformMismatchText = "系统代理快照平台不匹配";
inline constexpr std::string_view kProxyNotAppliedText = "Windows 系统代理未正确应用";
inline constexpr std::string_view kChangedBeforeTakeoverText = "接入前系统代理设置已变化，已取消自动接管";
inline constexpr std::string_view kChangedDuringStartCheckText = "启动检查期间系统代理设置已变化，已取消自动接管";
inline constexpr std::string_view kTakenByOtherConfigurationText = "系统代理或 PAC 已由其他配置占用，自动恢复不会覆盖它";
inline constexpr std::string_view kRollbackReadBackMismatchText = "恢复后读回的系统代理设置与原状态不一致";

// The bypass entries every takeover makes sure of, in this order.
inline constexpr std::array<std::string_view, 4> kLoopbackBypassEntries = {"<local>", "localhost", "127.*", "[::1]"};

using WindowsProxySettings = SystemProxySnapshot::Windows;

// What the operations reach: the data folder's files, the live settings and the stored settings
// (for the mixed port). The references must outlive every call.
struct SystemProxyHost {
  platform::FileSystem& fs;
  platform::InternetSettings& internet;
  // The data folder, laid out.
  std::function<Result<std::filesystem::path>()> data_folder;
  // The stored settings of that folder.
  std::function<Result<AppSettings>(const std::filesystem::path& data_dir)> load_settings;
};

// ---- the live settings ------------------------------------------------------------------------------

[[nodiscard]] Result<WindowsProxySettings> read_windows_proxy_settings(platform::InternetSettings& internet);
// ProxyServer, ProxyOverride, AutoConfigURL (each written, or deleted when absent), ProxyEnable, then
// the notice. The first failure stops the sequence; what comes later is left untouched. A snapshot of
// another platform is refused before anything is written.
[[nodiscard]] Result<void> write_windows_proxy_settings(platform::InternetSettings& internet,
                                                        const SystemProxySnapshot& snapshot);
// Both options, always both; the first failure.
[[nodiscard]] Result<void> notify_wininet_settings_changed(platform::InternetSettings& internet);
// What a takeover for `port` writes over `current`: enabled, "127.0.0.1:{port}", the current bypass
// entries (trimmed, empty ones dropped) followed by the loopback entries not already there (A–Z case
// folded), no automatic configuration script.
[[nodiscard]] WindowsProxySettings expected_windows_proxy_settings(const WindowsProxySettings& current,
                                                                   std::uint16_t port);
// The live settings are enabled, point exactly at "127.0.0.1:{port}" and name no script; else the
// Platform error kProxyNotAppliedText. The bypass list is not looked at.
[[nodiscard]] Result<void> verify_system_proxy_applied(platform::InternetSettings& internet, std::uint16_t port);

// ---- the takeover record ----------------------------------------------------------------------------

// "runtime/system-proxy-snapshot.json" of the data folder, the folder created when missing.
[[nodiscard]] Result<std::filesystem::path> system_proxy_snapshot_path(const SystemProxyHost& host);
// The record's pretty text through the atomic writer: a reader finds the old record or the new one.
[[nodiscard]] Result<void> write_system_proxy_snapshot(platform::FileSystem& fs, const std::filesystem::path& path,
                                                       const WindowsProxyLease& lease);
// The record, or none when there is no file (a file that cannot even be looked at counts as missing).
// A file that cannot be read is the I/O error; one that does not parse, the Platform error with the
// reader's text.
[[nodiscard]] Result<std::optional<WindowsProxyLease>> read_system_proxy_lease(platform::FileSystem& fs,
                                                                               const std::filesystem::path& path);

// Whether the live settings still belong to the takeover the record describes (`port` matters only
// for a bare snapshot).
[[nodiscard]] bool system_proxy_is_ours(const WindowsProxyLease& lease, const WindowsProxySettings& live,
                                        std::uint16_t port);
// What a restoration writes back, or none when the live settings are not ours. A bypass list the
// user edited during a completed takeover stays as the user set it.
[[nodiscard]] std::optional<SystemProxySnapshot> system_proxy_restore_target(const WindowsProxyLease& lease,
                                                                             const WindowsProxySettings& live,
                                                                             std::uint16_t port);

// Whether a takeover is held: no record is inactive without reading the live settings.
[[nodiscard]] Result<SystemProxyStatus> system_proxy_snapshot_status(const SystemProxyHost& host);
// The same read, inactive on any failure (with the path when it can be resolved).
[[nodiscard]] SystemProxyStatus system_proxy_status_or_inactive(const SystemProxyHost& host);

// ---- takeover and restoration -----------------------------------------------------------------------

// Takes the system proxy over for `port`. With `expected`, live settings that differ from it refuse
// (ProxyChanged) before anything is written. The record comes first (uncommitted), then the values,
// then the record again (committed); `registry_touched` is set just before the first value is
// written. A failure stops where it happened and leaves the record for the next restoration. A
// takeover while the settings are still ours keeps the first record's original settings. Does not
// verify.
[[nodiscard]] Result<SystemProxyStatus> apply_system_proxy(const SystemProxyHost& host, std::uint16_t port,
                                                           const std::optional<WindowsProxySettings>& expected,
                                                           bool& registry_touched);
// Gives the recorded settings back when the live ones are still ours (recording the restoration as an
// uncommitted record first), then removes the record either way. No record: nothing to do. A failure
// keeps the record, so that a later call finishes the job.
[[nodiscard]] Result<SystemProxyStatus> restore_system_proxy(const SystemProxyHost& host);
// The live settings when they are ours or free (not enabled, no script), for a resumed session to
// take over again; else ProxyChanged.
[[nodiscard]] Result<WindowsProxySettings> read_system_proxy_state(const SystemProxyHost& host);
// Takes over again after a start check that saw `expected`; live settings that changed since refuse
// (ProxyChanged). A takeover that fails after touching the settings is restored.
[[nodiscard]] Result<SystemProxyStatus> reapply_system_proxy(const SystemProxyHost& host, std::uint16_t port,
                                                             const WindowsProxySettings& expected);
// The network-mode step: "system_proxy" takes over for the settings' mixed port and verifies, any
// other mode restores; then the settings are stored with the new mode and returned. Any failure puts
// the previous live settings and the previous record back and answers ProxyApply, telling whether
// that worked.
[[nodiscard]] Result<AppSettings> apply_system_proxy_mode(const SystemProxyHost& host, NetworkMode mode,
                                                          const AppSettings& current,
                                                          const std::filesystem::path& data_dir);
// The takeover and verification of the mode step with its rollback, without storing settings.
[[nodiscard]] Result<void> apply_system_proxy_verified(const SystemProxyHost& host, const AppSettings& current);

// ---- under the operation gate -----------------------------------------------------------------------

// Runs the body holding the operation gate, or answers the gate's refusal without running it.
using OperationGate = std::function<Result<void>(const std::function<Result<void>()>& body)>;

// The live network-mode switch: apply_system_proxy_mode under the gate.
[[nodiscard]] Result<AppSettings> switch_network_mode_gated(const SystemProxyHost& host, const OperationGate& gate,
                                                            NetworkMode mode, const AppSettings& current);
// The start's takeover in the system-proxy mode, under the gate. With `expected` (what a resumed
// session read with read_system_proxy_state): reapply_system_proxy, then verification, and a failed
// verification is restored and answered ProxyApply. Without: apply_system_proxy_verified.
[[nodiscard]] Result<void> sync_system_proxy_gated(const SystemProxyHost& host, const OperationGate& gate,
                                                   const AppSettings& current,
                                                   const std::optional<WindowsProxySettings>& expected);

// ---- start-up ---------------------------------------------------------------------------------------

// A takeover record that cannot be read or parsed would refuse every takeover, restoration and status
// read for good. This moves it aside under the kept name of storage::keep_unreadable_document (never
// deleting it) and returns that name's path; none when the record is readable or missing. The live settings are not touched.
[[nodiscard]] Result<std::optional<std::filesystem::path>> set_aside_unreadable_lease(const SystemProxyHost& host,
                                                                                      const Clock& clock);

}  // namespace brimvale::proxy
