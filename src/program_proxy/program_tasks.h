#pragma once
// The blocking tasks of the per-program proxy: the program list (with the manifest's upgrade), saving
// and deleting entries, launching a program, the scan of installed applications and the listing that
// decides when one is due, and the inspection of a path. Each runs on the blocking pool.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "platform/file_system.h"
#include "platform/process_list.h"
#include "platform/program_fs.h"
#include "platform/program_spawn.h"
#include "program_proxy/program_manager.h"
#include "records/program_proxy.h"
#include "storage/config_mutation.h"
#include "util/clock.h"
#include "util/result.h"

namespace brimvale::program_proxy {

inline constexpr std::string_view kListPlatform = "windows";
inline constexpr std::string_view kProgramMissingText = "程序条目不存在";
inline constexpr std::string_view kApplicationNotReadyText = "应用信息尚未就绪，请刷新";
inline constexpr std::string_view kOtherPlatformLaunchText = "此条目属于其他平台，请重新选择本机应用。";
inline constexpr std::string_view kOtherPlatformListText = "此条目属于其他平台，原设置已保留。请重新选择本机应用。";
inline constexpr std::string_view kStillRunningText = "此应用仍在运行（PID {}）。请先自行退出，再从这里启动以应用代理设置。";
inline constexpr std::string_view kCoreStoppedText = "请先启动 Brimvale 本地核心，再启动应用。";
inline constexpr std::string_view kProxyNotReadyText = "本地代理尚未就绪，请检查核心状态后重试；应用尚未启动。";
inline constexpr std::string_view kLaunchUnderWayText = "此应用正在启动或已启动，请先核对运行状态，不必重复点击。";
inline constexpr std::string_view kSpawnFailedText = "应用尚未启动，请刷新安装信息后重试。详情：{}";
inline constexpr std::string_view kPlainReadyText = "普通文件关联；移动文件后需重新选择。";
inline constexpr std::string_view kNeedsRelinkText = "原安装路径已失效，请重新关联已安装应用；原代理设置和参数已保留。";
inline constexpr std::string_view kMissingFileText = "程序文件不存在或暂不可执行，请检查位置和文件权限。";
inline constexpr std::string_view kScanInterruptedText = "应用读取中断，旧清单已保留，请重新扫描。";
inline constexpr std::string_view kInstalledListBusyText = "应用列表正在刷新";
inline constexpr std::string_view kUseInstalledPickerText = "请使用 Windows 已安装应用选择器。";
inline constexpr std::string_view kNotAbsoluteHereText = "请选择本机应用的绝对路径。";
inline constexpr std::string_view kBadApplicationPathText = "应用路径格式不正确";

// The open-file dialog that picks a program.
inline constexpr std::string_view kChooseProgramTitle = "选择要通过代理启动的程序";
inline constexpr std::string_view kProgramFilterLabel = "Windows 程序 (*.exe)";
inline constexpr std::string_view kProgramFilterPattern = "*.exe";
inline constexpr std::string_view kFileDialogFailedText = "文件选择失败（{}）";

inline constexpr std::chrono::milliseconds kProxyPortWait{2000};
inline constexpr std::chrono::seconds kInstalledScanInterval{30};

// What the tasks reach of the application. Every member must outlive the tasks.
struct ProgramProxyHost {
  platform::FileSystem& files;
  const platform::ProgramFs& program_fs;
  platform::ProgramSpawner& spawner;
  const platform::ProcessList& processes;
  const Clock& clock;
  ProgramProxyManager& manager;
  std::function<Result<std::filesystem::path>()> data_folder;
  std::function<Result<std::uint16_t>()> mixed_port;  // from the stored settings
  std::function<bool()> core_running;                 // the core's run phase is "running"
  std::function<Result<ConfigurationMutationLease>()> try_configuration_change;
  std::chrono::milliseconds port_wait = kProxyPortWait;
};

[[nodiscard]] Result<ProgramDocument> load_manifest(const ProgramProxyHost& host);

[[nodiscard]] ApplicationInspection resolve_program_binding(const AppBinding& binding, ProgramProxyManager& manager,
                                                            bool refresh);
[[nodiscard]] ApplicationInspection resolve_program_binding_cached(const ProgramProxyHost& host, const AppBinding& binding,
                                                                   bool refresh);
// Binds a plain entry whose program is the entry point of exactly one installed application.
bool auto_bind_program_entry(ProxyProgram& entry, const InstalledApplicationListing& listing);

[[nodiscard]] Result<ProgramListView> build_program_list(const ProgramProxyHost& host, bool refresh);
[[nodiscard]] Result<ProgramListView> list_proxy_programs_task(const ProgramProxyHost& host, bool refresh);
[[nodiscard]] Result<ProgramListView> save_proxy_program_task(const ProgramProxyHost& host, const ProgramInput& input,
                                                              std::uint64_t expected_revision);
[[nodiscard]] Result<ProgramListView> delete_proxy_program_task(const ProgramProxyHost& host, const Uuid& program_id,
                                                                std::uint64_t expected_revision);
[[nodiscard]] Result<ProgramListView> launch_proxy_program_task(const ProgramProxyHost& host, const Uuid& program_id,
                                                                std::uint64_t expected_revision);

// The cached view; when a scan is due it is marked running and `start_scan` is called once, after the
// cache's lock is released, to run refresh_installed_applications_task detached.
[[nodiscard]] Result<InstalledApplicationsView> list_installed_applications(const ProgramProxyHost& host, bool refresh,
                                                                            const std::function<void()>& start_scan);
void refresh_installed_applications_task(const ProgramProxyHost& host);

// Always an InvalidInput error on this platform: applications are picked from the installed list.
[[nodiscard]] AppError inspect_proxy_application_task(std::string_view path);

}  // namespace brimvale::program_proxy
