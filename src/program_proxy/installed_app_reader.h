#pragma once
// The installed-application reader: one long-lived thread that owns every call into the package
// catalog, answering one request at a time with a listing of the current user's packages (all, or
// one family) or an error text. Callers offer a request without waiting to a queue that holds one
// waiting request, and wait a bounded time for their own answer.
//
// Threading: the thread is started by the first request and never joined; it holds shared ownership
// of everything it touches (the catalog, the queue, the event state) and no static object, so it may
// still be running when the process ends. The catalog's event handler touches only the event state
// (an atomic generation and the updating map behind its own mutex). The result cache is the thread's
// alone.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/manifest_xml.h"
#include "platform/package_catalog.h"
#include "program_proxy/installed_listing.h"
#include "util/clock.h"

namespace brimvale::program_proxy {

inline constexpr std::string_view kReaderBusyText = "应用信息正在读取，请稍后重试。";
inline constexpr std::string_view kReaderTimedOutText = "读取应用信息超时，原配置已保留，请稍后刷新。";
inline constexpr std::string_view kReaderInitFailedPrefix = "Windows 应用服务初始化失败：";
inline constexpr std::string_view kPackageManagerFailedPrefix = "应用注册服务读取失败：";
inline constexpr std::string_view kPackageSearchFailedPrefix = "当前用户的应用注册信息读取失败：";
inline constexpr std::string_view kTooManyPackagesText = "已安装应用数量超过读取上限。";
inline constexpr std::string_view kIdentityUnreadablePrefix = "部分应用身份读取失败：";
inline constexpr std::string_view kPackageUnreadableWarning = "{}：应用信息读取失败";
inline constexpr std::string_view kUpdatingText = "Windows 正在更新此应用，完成后请刷新重试。";
inline constexpr std::string_view kMaintenanceText = "Windows 正在安装、更新或维护此应用，请稍后刷新。";
inline constexpr std::string_view kStatusNotOkText = "Windows 报告应用安装状态异常，请检查应用安装或修复后重试。";
inline constexpr std::string_view kPackageReadFailedPrefix = "应用信息读取失败，请刷新重试。详情：";
inline constexpr std::string_view kManifestTooLargeText = "应用清单超过读取上限";
inline constexpr std::string_view kReadyEntryText = "已关联应用，更新后自动定位当前安装版本。";
inline constexpr std::string_view kEntryFileMissingText = "应用入口文件暂未就绪，请刷新或检查安装状态。";
inline constexpr std::string_view kUnsupportedLaunchText = "此应用使用系统激活或专用启动参数，当前代理启动方式尚未适配。";

inline constexpr std::size_t kMaxPackagesPerRequest = 4096;
inline constexpr std::uint64_t kMaxManifestBytes = 2097152;
inline constexpr std::size_t kMaxCachedListings = 128;
inline constexpr std::chrono::seconds kReaderAnswerWait{12};
inline constexpr std::chrono::seconds kListingCacheLifetime{30};
inline constexpr std::chrono::seconds kUpdatingWindow{600};

using ReaderAnswer = std::expected<InstalledApplicationListing, std::string>;

struct ReaderOptions {
  std::chrono::steady_clock::duration answer_wait = kReaderAnswerWait;
  // Measures the cache's ages and the updating window; none: the system's clock.
  std::shared_ptr<const Clock> clock = nullptr;
};

// The startable entries of one package manifest, in document order, or the XML failure text.
[[nodiscard]] std::expected<std::vector<InstalledApplication>, std::string> parse_application_manifest(
    std::string_view manifest, std::string_view family, std::string_view full_name, std::string_view version,
    const std::filesystem::path& package_root, const std::map<std::string, std::string>& start_menu_names,
    std::string_view display_name);

namespace detail {
struct ReaderQueue;
}  // namespace detail

class InstalledApplicationReader {
 public:
  InstalledApplicationReader(std::shared_ptr<platform::PackageCatalog> catalog, ReaderOptions options = {});
  ~InstalledApplicationReader();
  InstalledApplicationReader(const InstalledApplicationReader&) = delete;
  InstalledApplicationReader& operator=(const InstalledApplicationReader&) = delete;

  // Blocking (never on the event loop): the listing of `family` (none: every main package), from
  // the cache unless `refresh`; kReaderBusyText at once when a request already waits, and
  // kReaderTimedOutText when no answer came within the wait.
  [[nodiscard]] ReaderAnswer request(const std::optional<std::string>& family, bool refresh);

 private:
  std::shared_ptr<detail::ReaderQueue> queue_;
  std::chrono::steady_clock::duration answer_wait_;
};

}  // namespace brimvale::program_proxy
