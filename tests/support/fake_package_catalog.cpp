/*
 * Serves package searches from a list the test fills, so code that walks installed packages runs
 * without a real catalog. A search enters through a manager from `create_package_manager`, passes
 * the gate in `search`, and comes back as a walk over copies of the matching packages. One mutex
 * guards the list, the gate, the handler and the counter; one condition variable carries gate
 * changes both to held searches and to the test waiting for them. To catch a search midway, close
 * the gate, start the search on another thread, call `wait_for_held_search`, then open the gate.
 */
#include "support/fake_package_catalog.h"

#include <chrono>

#include "util/ascii_case.h"

namespace brimvale::testing {
namespace {

using platform::PackageResult;

class Package final : public platform::InstalledPackage {
 public:
  explicit Package(FakePackage package) : p_(std::move(package)) {}
  PackageResult<std::string> family_name() const override { return identity(p_.family); }
  PackageResult<std::string> full_name() const override { return identity(p_.full_name); }
  PackageResult<platform::PackageVersion> version() const override {
    if (p_.identity_failure) return std::unexpected(*p_.identity_failure);
    return p_.version;
  }
  PackageResult<bool> deployment_in_progress() const override { return p_.deployment_in_progress; }
  PackageResult<bool> status_ok() const override { return p_.status_ok; }
  PackageResult<std::filesystem::path> installed_location() const override { return p_.location; }
  PackageResult<std::filesystem::path> effective_path() const override {
    if (!p_.effective) return std::unexpected(std::string("no effective path"));
    return *p_.effective;
  }
  PackageResult<std::string> display_name() const override { return p_.display_name; }
  PackageResult<std::vector<platform::StartMenuEntry>> start_menu_entries() const override { return p_.start_menu; }

 private:
  // Family name, full name and version share one failure. The other reads still answer, so a test
  // can have a package that is found but can't be identified.
  PackageResult<std::string> identity(const std::string& value) const {
    if (p_.identity_failure) return std::unexpected(*p_.identity_failure);
    return value;
  }
  FakePackage p_;
};

class Walk final : public platform::PackageWalk {
 public:
  explicit Walk(std::vector<std::shared_ptr<const platform::InstalledPackage>> packages) : packages_(std::move(packages)) {}
  PackageResult<std::shared_ptr<const platform::InstalledPackage>> next() override {
    // A null package inside a successful result marks the end, and further calls keep giving it.
    if (next_ >= packages_.size()) return nullptr;
    return packages_[next_++];
  }

 private:
  std::vector<std::shared_ptr<const platform::InstalledPackage>> packages_;
  std::size_t next_ = 0;
};

}  // namespace

// Stays outside the unnamed namespace because the catalog's friend declaration names this class; a
// local one could not reach the private `search`.
class FakeManager final : public platform::PackageManager {
 public:
  explicit FakeManager(FakePackageCatalog& catalog) : catalog_(catalog) {}
  PackageResult<std::unique_ptr<platform::PackageWalk>> find_packages(const std::optional<std::string>& family) override {
    // The closed gate blocks here, in the caller's thread, before a walk exists. The walk then
    // holds a snapshot, so packages added later don't appear in it.
    return std::make_unique<Walk>(catalog_.search(family));
  }

 private:
  FakePackageCatalog& catalog_;
};

void FakePackageCatalog::add(FakePackage package) {
  const std::lock_guard lock(mutex_);
  packages_.push_back(std::move(package));
}

void FakePackageCatalog::close_gate() {
  const std::lock_guard lock(mutex_);
  gate_closed_ = true;
}

void FakePackageCatalog::open_gate() {
  const std::lock_guard lock(mutex_);
  gate_closed_ = false;
  changed_.notify_all();
}

bool FakePackageCatalog::wait_for_held_search() {
  std::unique_lock lock(mutex_);
  // Gives false if no search is held within 60 seconds, so a test fails instead of hanging.
  return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return held_; });
}

void FakePackageCatalog::send(const platform::CatalogEvent& event) {
  platform::CatalogEventHandler handler;
  {
    const std::lock_guard lock(mutex_);
    // The handler runs from a copy after the lock is released, since one that starts a search or
    // asks for the count would otherwise deadlock on this mutex.
    handler = handler_;
  }
  if (handler) handler(event);
}

int FakePackageCatalog::searches() const {
  const std::lock_guard lock(mutex_);
  return searches_;
}

PackageResult<void> FakePackageCatalog::initialize() {
  const std::lock_guard lock(mutex_);
  if (init_failure_) return std::unexpected(*init_failure_);
  return {};
}

PackageResult<void> FakePackageCatalog::subscribe(platform::CatalogEventHandler handler) {
  const std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
  return {};
}

void FakePackageCatalog::unsubscribe() {
  const std::lock_guard lock(mutex_);
  handler_ = nullptr;
}

PackageResult<std::unique_ptr<platform::PackageManager>> FakePackageCatalog::create_package_manager() {
  return std::make_unique<FakeManager>(*this);
}

std::vector<std::shared_ptr<const platform::InstalledPackage>> FakePackageCatalog::search(
    const std::optional<std::string>& family) {
  std::unique_lock lock(mutex_);
  // Counted before the gate, so a held search already shows in `searches`.
  ++searches_;
  held_ = gate_closed_;
  changed_.notify_all();
  // Waiting releases the mutex, which lets the test add packages or open the gate meanwhile. The
  // list is read only afterwards, so those additions are found.
  changed_.wait(lock, [&] { return !gate_closed_; });
  held_ = false;
  std::vector<std::shared_ptr<const platform::InstalledPackage>> found;
  for (const auto& package : packages_) {
    // Compares the stored family directly, so a package with an identity failure still matches. No
    // family means every package.
    if (!family || equal_folding_ascii(package.family, *family)) found.push_back(std::make_shared<Package>(package));
  }
  return found;
}

}  // namespace brimvale::testing
