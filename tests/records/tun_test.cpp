/*
 * Pins the JSON written for the TUN helper status: its key order, null for absent optionals, and
 * the word for each listed state. Two tests compare the whole text, one with the optionals empty
 * and one with them filled, while the last looks at the state alone.
 */
#include "records/tun.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string_view>
#include <utility>

#include "util/json_write.h"

namespace brimvale {
namespace {

// Holds no quote, backslash or control character, so the test can paste it into the expected JSON
// unescaped.
constexpr std::string_view kAdministratorSession =
    "Windows TUN 使用管理员会话模式；请从托盘退出应用后，右键选择“以管理员身份运行”。无需安装 TUN Helper 或 Windows 服务。";

TEST(TunHelperStatusWrite, AbsentHelperFieldsAreWrittenAsNull) {
  // Values are given by position, so reordering the record's members would shift them.
  const TunHelperStatus status{true, TunHelperState::RequiresApproval, std::string(kAdministratorSession), 0,
                               std::nullopt, false, std::nullopt, std::nullopt, std::nullopt};
  // The doubled braces are literal ones for fmt; the single pair takes the message.
  EXPECT_EQ(to_compact_json(to_json_value(status)),
            fmt::format(R"({{"supported":true,"state":"requires_approval","message":"{}","protocolVersion":0,)"
                        R"("helperVersion":null,"runtimeRunning":false,"runtimePid":null,"runtimeVersion":null,)"
                        R"("lastError":null}})",
                        kAdministratorSession));
}

TEST(TunHelperStatusWrite, FilledRuntimeFieldsKeepTheirOrder) {
  // 4294967295 is the largest u32, so a signed 32-bit conversion on the way out would show as a
  // negative number.
  const TunHelperStatus status{false, TunHelperState::Unreachable, "无法检查 Windows 管理员权限：拒绝访问。", 4294967295u,
                               "2.1.0", true, 31337u, "v1.19.0", "无法检查 Windows 管理员权限：拒绝访问。"};
  EXPECT_EQ(to_compact_json(to_json_value(status)),
            R"({"supported":false,"state":"unreachable","message":"无法检查 Windows 管理员权限：拒绝访问。",)"
            R"("protocolVersion":4294967295,"helperVersion":"2.1.0","runtimeRunning":true,"runtimePid":31337,)"
            R"("runtimeVersion":"v1.19.0","lastError":"无法检查 Windows 管理员权限：拒绝访问。"})");
}

TEST(TunHelperStatusWrite, EveryStateHasItsWord) {
  // Listed by hand: a newly added state is not checked until it gets a row here.
  const std::pair<TunHelperState, std::string_view> words[] = {
      {TunHelperState::Unsupported, "unsupported"},
      {TunHelperState::NotInstalled, "not_installed"},
      {TunHelperState::RequiresApproval, "requires_approval"},
      {TunHelperState::Checking, "checking"},
      {TunHelperState::Ready, "ready"},
      {TunHelperState::Outdated, "outdated"},
      {TunHelperState::Unreachable, "unreachable"},
      {TunHelperState::NeedsRepair, "needs_repair"},
      {TunHelperState::InvalidInstallation, "invalid_installation"},
  };
  for (const auto& [state, word] : words) {
    TunHelperStatus status;
    status.state = state;
    EXPECT_EQ(to_json_value(status)["state"], word);
  }
}

}  // namespace
}  // namespace brimvale
