#pragma once
// The managed state of the per-program proxy. Three locks, never held together:
// - `launches`: the launch record of each program id; it also serialises every write of the manifest;
// - `resolutions`: the binding-resolution cache of the program list;
// - `installed`: the installed-application cache the listing command reads.
// Beside them the installed-application reader, created by its first request.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "platform/package_catalog.h"
#include "platform/program_spawn.h"
#include "program_proxy/installed_app_reader.h"
#include "program_proxy/installed_listing.h"
#include "records/program_proxy.h"
#include "util/guarded_mutex.h"
#include "util/uuid.h"

namespace brimvale::program_proxy {

inline constexpr std::string_view kManagerBusyText = "程序管理器繁忙";
inline constexpr std::size_t kMaxCachedResolutions = 100;
inline constexpr std::chrono::seconds kResolutionLifetime{30};

// A start that passed its checks and is under way.
struct PendingLaunch {};
// The started program; dropping it lets the program go, never ends it.
using StartedLaunch = std::unique_ptr<platform::StartedProgram>;
using LaunchRecord = std::variant<PendingLaunch, StartedLaunch>;

// Pending, or Started while a wait that does not block says its program runs; a failing wait counts
// as ended.
[[nodiscard]] bool launch_record_active(const LaunchRecord& record);

struct CachedResolution {
  std::chrono::steady_clock::time_point stored;
  ApplicationInspection inspection;
};

struct InstalledApplicationCache {
  std::optional<std::int64_t> checked_at;  // milliseconds since the UNIX epoch of the last scan's end
  InstalledApplicationListing listing;
  bool refreshing = false;
  std::optional<std::chrono::steady_clock::time_point> scanned;  // the last scan's end
};

class ProgramProxyManager {
 public:
  ProgramProxyManager(std::shared_ptr<platform::PackageCatalog> catalog, ReaderOptions reader_options = {})
      : catalog_(std::move(catalog)), reader_options_(std::move(reader_options)) {}

  GuardedMutex<std::map<Uuid, LaunchRecord>> launches;
  GuardedMutex<std::map<std::string, CachedResolution>> resolutions;
  GuardedMutex<InstalledApplicationCache> installed;

  // The reader, started by the first call.
  [[nodiscard]] InstalledApplicationReader& reader();
  // A request to the reader, as every binding resolution and scan makes it.
  [[nodiscard]] ReaderAnswer request_installed_applications(const std::optional<std::string>& family, bool refresh) {
    return reader().request(family, refresh);
  }

 private:
  std::shared_ptr<platform::PackageCatalog> catalog_;
  ReaderOptions reader_options_;
  std::once_flag reader_once_;
  std::unique_ptr<InstalledApplicationReader> reader_;
};

}  // namespace brimvale::program_proxy
