#include "platform/package_catalog.h"

namespace brimvale::platform {
namespace {

class EmptyWalk final : public PackageWalk {
 public:
  PackageResult<std::shared_ptr<const InstalledPackage>> next() override { return nullptr; }
};

class EmptyPackageManager final : public PackageManager {
 public:
  PackageResult<std::unique_ptr<PackageWalk>> find_packages(const std::optional<std::string>& /*family*/) override {
    return std::make_unique<EmptyWalk>();
  }
};

}  // namespace

PackageResult<void> LinuxPackageCatalog::initialize() { return {}; }

// Nothing ever changes in a catalog that holds nothing, so there is nothing to register for.
PackageResult<void> LinuxPackageCatalog::subscribe(CatalogEventHandler /*handler*/) {
  return std::unexpected(std::string("this system keeps no package catalog"));
}

void LinuxPackageCatalog::unsubscribe() {}

PackageResult<std::unique_ptr<PackageManager>> LinuxPackageCatalog::create_package_manager() {
  return std::make_unique<EmptyPackageManager>();
}

}  // namespace brimvale::platform
