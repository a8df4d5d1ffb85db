#pragma once
// A bound entry turned into something startable: the verdict on a binding against a listing of the
// reader, the recognition of a plain program as the entry point of an installed application, and the
// search for a running process of a bound application.

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/process_list.h"
#include "program_proxy/installed_listing.h"
#include "records/program_proxy.h"

namespace brimvale::program_proxy {

inline constexpr std::string_view kOtherPlatformEntryText = "请使用对应平台的应用入口。";
inline constexpr std::string_view kRegistrationIncompleteText = "应用注册信息读取不完整，请点击刷新重试。";
inline constexpr std::string_view kNotInstalledText = "当前 Windows 账户尚未安装此应用，原代理配置已保留。";
inline constexpr std::string_view kSeveralInstallationsText =
    "发现多个注册安装，暂未选择启动版本。请等待更新完成后刷新，或重新关联。";
inline constexpr std::string_view kEntryPointChangedText = "应用启动入口已变化，请重新选择应用；原代理设置和参数已保留。";

// The longest identity read from a process.
inline constexpr std::size_t kMaxProcessIdentityLength = 1024;

[[nodiscard]] ApplicationInspection resolve_application_binding(const AppBinding& binding,
                                                                const InstalledApplicationListing& listing);

// A ready application whose executable is `executable` and whose own binding resolves ready.
[[nodiscard]] bool installed_application_matches_path(const InstalledApplication& application,
                                                      std::string_view executable,
                                                      const InstalledApplicationListing& listing);

// A process of the bound application, or of its package without an application id of its own.
[[nodiscard]] std::optional<std::uint32_t> find_running_package_process(const WindowsBinding& binding,
                                                                        const platform::ProcessList& processes);

}  // namespace brimvale::program_proxy
