#pragma once
// The per-program proxy is built whole but closed in this build: every command answers the refusal
// once its arguments are read. The switch is a constant of the build; no setting, variable, file or
// argument opens it at run time.

#include <string_view>

#include "util/app_error.h"

namespace brimvale::program_proxy {

inline constexpr bool kProgramProxyOpen = false;

inline constexpr std::string_view kProgramProxyDisabledText = "程序代理暂时停用；已保存的应用条目保持不变";

// The conflict every command of the closed feature answers; it reads and touches nothing.
[[nodiscard]] inline AppError program_proxy_disabled_error() {
  return AppError::conflict(std::string(kProgramProxyDisabledText));
}

}  // namespace brimvale::program_proxy
