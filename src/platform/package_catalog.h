#pragma once
// The current user's installed application packages, as the system the entries are written for
// keeps them: a catalog with events, a package manager whose search walks the packages, and each
// package's identity, status, folders, names and start-menu entries. Every call answers its value or
// the system's failure text. Linux has no such catalog: the host's lists nothing and sends no event.
// All calls but the event handler are made on the one reader thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brimvale::platform {

template <typename T>
using PackageResult = std::expected<T, std::string>;

struct PackageVersion {
  std::uint16_t major = 0;
  std::uint16_t minor = 0;
  std::uint16_t build = 0;
  std::uint16_t revision = 0;
};

// One start-menu entry; a part that cannot be read is none.
struct StartMenuEntry {
  std::optional<std::string> app_user_model_id;
  std::optional<std::string> display_name;
};

class InstalledPackage {
 public:
  virtual ~InstalledPackage() = default;
  [[nodiscard]] virtual PackageResult<std::string> family_name() const = 0;
  [[nodiscard]] virtual PackageResult<std::string> full_name() const = 0;
  [[nodiscard]] virtual PackageResult<PackageVersion> version() const = 0;
  [[nodiscard]] virtual PackageResult<bool> deployment_in_progress() const = 0;
  [[nodiscard]] virtual PackageResult<bool> status_ok() const = 0;
  [[nodiscard]] virtual PackageResult<std::filesystem::path> installed_location() const = 0;
  [[nodiscard]] virtual PackageResult<std::filesystem::path> effective_path() const = 0;
  [[nodiscard]] virtual PackageResult<std::string> display_name() const = 0;
  [[nodiscard]] virtual PackageResult<std::vector<StartMenuEntry>> start_menu_entries() const = 0;
};

// The packages a search found, one at a time: the next, null at the end, or the walk's own failure.
class PackageWalk {
 public:
  virtual ~PackageWalk() = default;
  [[nodiscard]] virtual PackageResult<std::shared_ptr<const InstalledPackage>> next() = 0;
};

class PackageManager {
 public:
  virtual ~PackageManager() = default;
  // The current user's main packages: all, or those of one family.
  [[nodiscard]] virtual PackageResult<std::unique_ptr<PackageWalk>> find_packages(
      const std::optional<std::string>& family) = 0;
};

enum class CatalogEventKind : std::uint8_t { Updating, Installing, Uninstalling, StatusChanged };

struct CatalogEvent {
  CatalogEventKind kind = CatalogEventKind::StatusChanged;
  std::optional<std::string> target_family;  // updating events: the package, when its identity reads
  bool completed = false;                    // updating events: the update has finished
};

using CatalogEventHandler = std::function<void(const CatalogEvent& event)>;

class PackageCatalog {
 public:
  virtual ~PackageCatalog() = default;
  // Joins the thread to the package services; called once, first, on the reader thread.
  [[nodiscard]] virtual PackageResult<void> initialize() = 0;
  // Opens the current user's catalog and registers the handler for its events (called on threads of
  // the platform); `unsubscribe` removes it.
  [[nodiscard]] virtual PackageResult<void> subscribe(CatalogEventHandler handler) = 0;
  virtual void unsubscribe() = 0;
  [[nodiscard]] virtual PackageResult<std::unique_ptr<PackageManager>> create_package_manager() = 0;
};

// The host's: no packages and no events.
class LinuxPackageCatalog final : public PackageCatalog {
 public:
  [[nodiscard]] PackageResult<void> initialize() override;
  [[nodiscard]] PackageResult<void> subscribe(CatalogEventHandler handler) override;
  void unsubscribe() override;
  [[nodiscard]] PackageResult<std::unique_ptr<PackageManager>> create_package_manager() override;
};

}  // namespace brimvale::platform
