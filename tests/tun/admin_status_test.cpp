/*
 * Checks how a reading of the process's elevation is turned into the TUN status, comparing the
 * ready case as whole JSON text and the other two field by field.
 */
#include "tun/admin_status.h"

#include <gtest/gtest.h>

#include "records/tun.h"

namespace brimvale::tun {
namespace {

TEST(TunAdminStatus, AnswersEachElevationReadingWithItsStateAndEmptyHelperFields) {
  // Comparing the dumped text also pins the key names, their order and the explicit nulls.
  const auto ready = admin_status_from({.elevated = true, .error = {}, .failed = false});
  EXPECT_EQ(to_json_value(ready).dump(),
            R"({"supported":true,"state":"ready","message":"Windows TUN 管理员会话已就绪；内核随应用停止或退出，无需安装后台服务。",)"
            R"("protocolVersion":0,"helperVersion":null,"runtimeRunning":false,"runtimePid":null,"runtimeVersion":null,"lastError":null})");

  const auto user = admin_status_from({.elevated = false, .error = {}, .failed = false});
  EXPECT_EQ(user.state, TunHelperState::RequiresApproval);
  EXPECT_EQ(user.message, kAdminSessionText);
  EXPECT_EQ(user.last_error, std::nullopt);

  // The elevated flag is still true here, so the case shows that a failed reading outranks it.
  const auto unreadable = admin_status_from({.elevated = true, .error = "Operation not permitted (os error 1)", .failed = true});
  EXPECT_EQ(unreadable.state, TunHelperState::Unreachable);
  EXPECT_EQ(unreadable.message, "无法检查 Windows 管理员权限：Operation not permitted (os error 1)");
  EXPECT_EQ(unreadable.last_error, unreadable.message);
  EXPECT_TRUE(unreadable.supported);
}

}  // namespace
}  // namespace brimvale::tun
