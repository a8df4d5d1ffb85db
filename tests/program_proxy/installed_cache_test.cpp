// When the listing of installed applications starts a scan, and what a finished scan leaves in the
// cache, measured on a clock the test moves.

#include <memory>

#include <gtest/gtest.h>

#include "program_host_fixture.h"
#include "support/fake_package_catalog.h"
#include "support/manual_clock.h"

namespace brimvale::program_proxy {
namespace {

using namespace std::chrono_literals;

// Drives the cached listing of installed applications through its two entry points: a listing call
// that may ask for a scan, and a task that carries the scan out. The callback given to the listing
// only counts, so no scan runs until a test calls the task itself, and the state in between can be
// looked at. Both calls reach the same cache through the fixture's host, with time read from the
// manual clock. One test follows when a scan is due, the other what a failed scan and a damaged
// lock give the caller.
class InstalledCache : public ::testing::Test {
 protected:
  // Members are built in declaration order, so the catalog and the clock must stay declared above
  // the fixture that is handed them.
  InstalledCache() : fixture(catalog) { fixture.clock = &clock; }

  InstalledApplicationsView list(bool refresh) {
    auto view = list_installed_applications(fixture.host(), refresh, [this] { ++scans_started; });
    EXPECT_TRUE(view) << view.error().text;
    // After an error the test is already marked as failed; an empty view lets it run on to its own
    // checks.
    return view.value_or(InstalledApplicationsView{});
  }

  std::shared_ptr<testing::FakePackageCatalog> catalog = std::make_shared<testing::FakePackageCatalog>();
  test_support::ManualClock clock;
  ProgramHostFixture fixture;
  int scans_started = 0;
};

TEST_F(InstalledCache, AScanIsDueFirstOnRefreshAndThirtySecondsAfterTheLast) {
  const auto first = list(false);
  EXPECT_TRUE(first.refreshing);
  EXPECT_EQ(first.checked_at, std::nullopt);
  EXPECT_TRUE(first.applications.empty());
  EXPECT_EQ(scans_started, 1);

  EXPECT_TRUE(list(true).refreshing);  // a scan is running: nothing more starts
  EXPECT_EQ(scans_started, 1);

  refresh_installed_applications_task(fixture.host());
  const auto scanned = list(false);
  EXPECT_FALSE(scanned.refreshing);
  EXPECT_EQ(scanned.checked_at,
            std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count());
  EXPECT_EQ(scans_started, 1);

  clock.advance(10s);
  EXPECT_FALSE(list(false).refreshing);
  EXPECT_EQ(scans_started, 1);
  // The last scan is only 10 seconds old, so it is the refresh flag alone that starts this one.
  EXPECT_TRUE(list(true).refreshing);
  EXPECT_EQ(scans_started, 2);
  refresh_installed_applications_task(fixture.host());

  // The second scan ended at the 10 second mark. At an age of 29 seconds nothing is due; one
  // second more makes exactly 30, which already counts.
  clock.advance(29s);
  EXPECT_FALSE(list(false).refreshing);
  clock.advance(1s);
  EXPECT_TRUE(list(false).refreshing);
  EXPECT_EQ(scans_started, 3);
}

TEST_F(InstalledCache, AFailedScanKeepsTheApplicationsAndShowsItsTextAlone) {
  {
    // The block ends the lock before the task and the listing below need the same cache.
    auto cache = fixture.manager.installed.lock();
    (*cache)->listing.applications.push_back(InstalledApplication{.binding = AppBinding{WindowsBinding{"Abc_8wekyb3d8bbwe", "App"}},
                                                                  .name = "旧",
                                                                  .version = "1.0.0.0",
                                                                  .package_full_name = "f",
                                                                  .package_root = "C:\\Pkg",
                                                                  .executable = "",
                                                                  .availability = ApplicationAvailability::Ready,
                                                                  .detail = ""});
    (*cache)->listing.warnings = {"old warning"};
    (*cache)->refreshing = true;
  }
  catalog->fail_initialisation("unavailable");
  refresh_installed_applications_task(fixture.host());
  const auto view = list(false);
  ASSERT_EQ(view.applications.size(), 1U);
  EXPECT_EQ(view.warnings, std::vector<std::string>{std::string(kReaderInitFailedPrefix) + "unavailable"});
  EXPECT_FALSE(view.refreshing);
  // A failed scan still counts as a check, so it sets the time as well.
  EXPECT_TRUE(view.checked_at.has_value());

  fixture.manager.installed.damage_for_test();
  const auto refused = list_installed_applications(fixture.host(), false, [] {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, kInstalledListBusyText);
}

}  // namespace
}  // namespace brimvale::program_proxy
