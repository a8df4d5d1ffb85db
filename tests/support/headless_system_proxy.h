#pragma once
// The system proxy of a headless home (see headless_run.h): the user's own Internet Settings in its
// registry store, a takeover made on its files the way the application makes one, and what a test
// reads back from them.

#include <filesystem>
#include <optional>
#include <ostream>
#include <string_view>
#include <vector>

#include "platform/registry_store.h"

namespace brimvale::platform {

// "REG_SZ 31 00 …" in a test's failure message.
void PrintTo(const RegistryValue& value, std::ostream* out);

}  // namespace brimvale::platform

namespace brimvale::testing {

// What the user had before any takeover: another proxy switched off, a bypass list and a script
// address, so that a takeover changes each of the four values.
inline constexpr std::string_view kUserProxyServer = "10.1.2.3:3128";
inline constexpr std::string_view kUserProxyOverride = "intranet;*.corp.example";
inline constexpr std::string_view kUserAutoConfigUrl = "http://wpad.corp.example/proxy.pac";

// Stores the user's four values (ProxyEnable 0 as REG_DWORD, the texts as REG_SZ) and one more value
// of the same key that no takeover touches.
void store_user_proxy_settings(const std::filesystem::path& home);

// ProxyEnable, ProxyServer, ProxyOverride, AutoConfigURL and the untouched value as the store holds
// them, type and bytes; none for a missing one.
using StoredProxyValues = std::vector<std::optional<platform::RegistryValue>>;
[[nodiscard]] StoredProxyValues stored_proxy_values(const std::filesystem::path& home);

// "runtime/system-proxy-snapshot.json" of the home's data folder.
[[nodiscard]] std::filesystem::path system_proxy_lease(const std::filesystem::path& home);

// Takes the system proxy over for the stored mixed port, verified, on the home's files.
void take_system_proxy_over(const std::filesystem::path& home);

// Makes `state.json` say whether the last session ended cleanly.
void store_clean_shutdown(const std::filesystem::path& home, bool clean);

}  // namespace brimvale::testing
