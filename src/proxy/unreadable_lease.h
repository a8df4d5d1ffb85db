#pragma once
// A system-proxy takeover record that cannot be read (damaged text, a folder, a link to nothing, a
// file refused to its reader). It names nothing to give back and would refuse every takeover and
// restoration for good, while the live settings may still point at the application's mixed port with
// no core behind it: every program that follows the system proxy would be left without a network.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "proxy/system_proxy.h"
#include "util/clock.h"
#include "util/result.h"

namespace brimvale::proxy {

// The warning lines of such a record, once it is kept under a new name (the first {} is that file's
// name): the live settings were not the application's and stay as they are; they were, and the proxy
// is switched off ({} the mixed port); the kept text still held the settings from before the
// takeover, which are back, switched off; they were the application's and could not be written ({}
// the mixed port). The last: not even kept ({} the failure's display text).
inline constexpr std::string_view kUnreadableLeaseKeptTemplate = "系统代理快照无法读取，已另存为 {}；系统代理设置保持不变";
inline constexpr std::string_view kUnreadableLeaseSwitchedOffTemplate =
    "系统代理快照无法读取，已另存为 {}；系统代理曾指向本应用的端口 {}，已关闭系统代理";
inline constexpr std::string_view kUnreadableLeaseOriginalBackTemplate =
    "系统代理快照无法读取，已另存为 {}；已按其中记录的原设置恢复代理服务器、例外列表和 PAC 地址，并关闭系统代理";
inline constexpr std::string_view kUnreadableLeaseStillOursTemplate =
    "系统代理快照无法读取，已另存为 {}；系统代理仍指向本应用的端口 {}，请在系统设置中手动关闭系统代理";
inline constexpr std::string_view kUnreadableLeaseNotKeptTemplate = "系统代理快照无法读取，也未能另存：{}";

// Whether the record at `path` counts as unreadable: it cannot be read as a record, it is a link to
// nothing, or it holds no Windows settings to give back (another platform's form): none of these can
// say what to put back. A missing record is not.
[[nodiscard]] bool lease_is_unreadable(platform::FileSystem& fs, const std::filesystem::path& path);

// Whether the live settings have the form the application writes for `port`: enabled, ProxyServer one
// of the forms a takeover for the port may have written, and every loopback bypass entry there.
[[nodiscard]] bool is_application_proxy_form(const WindowsProxySettings& live, std::uint16_t port);

// The settings a damaged record still holds: its first complete "original" member, when that reads
// as a Windows snapshot (a record cut short, or damaged, after it keeps it whole).
[[nodiscard]] std::optional<WindowsProxySettings> original_in_damaged_lease(std::string_view text);

// When the record cannot be read and the live settings have the application's form for the settings'
// mixed port, switches the proxy off (ProxyEnable 0), with the server, bypass list and script address
// of the record's surviving "original" where it has one, else the rest as found. The record is then
// kept under a new name (set_aside_unreadable_lease, never deleted) and the outcome logged as a
// warning. False when the record is readable or missing: nothing is done. A failure to read or write
// the settings is returned after the record is kept.
[[nodiscard]] Result<bool> settle_unreadable_lease(const SystemProxyHost& host, const Clock& clock);

}  // namespace brimvale::proxy
