#pragma once
// Whether this process may run TUN, asked of the operating system on every read. TUN runs inside the
// application's own session, so no helper is installed and the helper fields stay empty.

#include <string_view>

#include "platform/tun_network.h"
#include "records/tun.h"

namespace brimvale::tun {

inline constexpr std::string_view kAdminReadyText =
    "Windows TUN 管理员会话已就绪；内核随应用停止或退出，无需安装后台服务。";
inline constexpr std::string_view kAdminSessionText =
    "Windows TUN 使用管理员会话模式；请从托盘退出应用后，右键选择“以管理员身份运行”。无需安装 TUN Helper 或 Windows 服务。";
inline constexpr std::string_view kAdminUnreadablePrefix = "无法检查 Windows 管理员权限：";

// The status of one elevation reading.
[[nodiscard]] TunHelperStatus admin_status_from(const platform::ElevationReading& reading);

// Reads this process's elevation now.
[[nodiscard]] TunHelperStatus windows_tun_admin_status();

// The state's name in log lines ("Ready", "RequiresApproval" …).
[[nodiscard]] std::string_view tun_helper_state_log_name(TunHelperState state);

}  // namespace brimvale::tun
