#pragma once
// A package catalog of a test's own: packages with identities, states, real folders on disk,
// start-menu entries and failures where the test puts them; events the test sends; a failing start;
// and a gate that holds every package search until the test opens it. Counts the searches.

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/package_catalog.h"

namespace brimvale::testing {

struct FakePackage {
  std::string family;
  std::string full_name;
  platform::PackageVersion version{1, 2, 3, 4};
  std::optional<std::string> identity_failure;  // fails the identity reads
  bool deployment_in_progress = false;
  bool status_ok = true;
  std::filesystem::path location;                 // the installed folder, with AppxManifest.xml
  std::optional<std::filesystem::path> effective;  // none: reading it fails
  std::string display_name = "Package";
  std::vector<platform::StartMenuEntry> start_menu;
};

class FakePackageCatalog final : public platform::PackageCatalog {
 public:
  void add(FakePackage package);
  void fail_initialisation(std::string text) { init_failure_ = std::move(text); }
  // Holds every search at its start until `open_gate`.
  void close_gate();
  void open_gate();
  // True once a search waits at the closed gate.
  bool wait_for_held_search();
  // Sends an event to the registered handler.
  void send(const platform::CatalogEvent& event);
  [[nodiscard]] int searches() const;

  platform::PackageResult<void> initialize() override;
  platform::PackageResult<void> subscribe(platform::CatalogEventHandler handler) override;
  void unsubscribe() override;
  platform::PackageResult<std::unique_ptr<platform::PackageManager>> create_package_manager() override;

 private:
  friend class FakeManager;
  std::vector<std::shared_ptr<const platform::InstalledPackage>> search(const std::optional<std::string>& family);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<FakePackage> packages_;
  std::optional<std::string> init_failure_;
  platform::CatalogEventHandler handler_;
  bool gate_closed_ = false;
  bool held_ = false;
  int searches_ = 0;
};

}  // namespace brimvale::testing
