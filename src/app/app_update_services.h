#pragma once
// The update manager wired to this application: the check run's host (the lifecycle word, the
// settings, the local proxy, the page's event, the source sweep), the background run, the update
// task, and the update gate an installation holds.

#include <cstdint>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "update/app_update.h"
#include "update/release_check.h"
#include "util/result.h"

namespace brimvale::app {

class Application;
class Shell;

inline constexpr std::string_view kGateNotOpenText = "应用正在结束会话或会话状态已变化，请稍后重试";
inline constexpr std::string_view kGateChangedText = "会话状态已变化，未开始安装";

// The release transfers' host: the runtime, the network and the build's updater target.
[[nodiscard]] update::ReleaseCheckHost release_check_host(Application& app);

// "http://127.0.0.1:{mixedPort}" while the core runs; none otherwise.
[[nodiscard]] Result<std::optional<std::string>> local_update_proxy(Application& app);

[[nodiscard]] update::UpdateCheckHost update_check_host(Application& app);

// One check whose result is dropped, then "app-update-changed" whatever became of it.
[[nodiscard]] asio::awaitable<void> run_background_update_check(Application& app, update::UpdateCheckTrigger trigger);

// The first check after the setup's wait, then one every interval until the application closes.
void spawn_app_update_task(Application& app);

// The "updating" phase of the lifecycle word, held by an installation. Leaving it sends
// "app-lifecycle", as entering did; exactly once.
class UpdateGateGuard {
 public:
  explicit UpdateGateGuard(Shell& shell) : shell_(&shell) {}
  UpdateGateGuard(UpdateGateGuard&& other) noexcept : shell_(std::exchange(other.shell_, nullptr)) {}
  UpdateGateGuard& operator=(UpdateGateGuard&&) = delete;
  UpdateGateGuard(const UpdateGateGuard&) = delete;
  UpdateGateGuard& operator=(const UpdateGateGuard&) = delete;
  ~UpdateGateGuard() { release(); }

  void release();

 private:
  Shell* shell_;
};

[[nodiscard]] Result<UpdateGateGuard> enter_update_gate(Shell& shell);

}  // namespace brimvale::app
