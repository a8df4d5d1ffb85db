// The installed-application reader against a package catalog of the test's own and real manifest
// files: the manifest rules, the bounds of a read, the one-request queue and its wait, and the cache.

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "program_proxy/installed_app_reader.h"
#include "support/fake_package_catalog.h"
#include "support/manual_clock.h"
#include "support/scratch_folder.h"

namespace brimvale::program_proxy {
namespace {

using namespace std::chrono_literals;
using testing::FakePackage;
using testing::FakePackageCatalog;

// Drives the reader at two levels. ManifestRules hands manifest text straight to the parser and
// checks which entries come out and whether they can be started. Reader puts a whole
// InstalledApplicationReader over a fake catalog whose packages point at real folders, then checks
// what request() returns and how often the catalog was searched. Gates in the catalog and a manual
// clock take the place of slow searches and passing time. Gates, failures and, in most tests,
// packages are set up before the request that has to meet them.
const std::string kFamily = "Contoso.Tool_8wekyb3d8bbwe";

// Declares the uap10 prefix, which the attributes in the tables use; a namespace-aware parser
// would reject them without it.
std::string manifest_of(const std::string& applications) {
  return R"(<?xml version="1.0" encoding="utf-8"?>)"
         R"(<Package xmlns="http://schemas.microsoft.com/appx/manifest/foundation/windows10" )"
         R"(xmlns:uap10="http://schemas.microsoft.com/appx/manifest/uap/windows10/10"><Applications>)" +
         applications + "</Applications></Package>";
}

// The attributes are pasted in unescaped, so a caller writes them as they would stand in the XML.
std::string application(const std::string& attributes) { return "<Application " + attributes + "/>"; }

class ManifestRules : public ::testing::Test {
 protected:
  // An empty file is enough: the parser asks whether the executable is there, not what it holds.
  void SetUp() override { test::write_bytes(root / "app.exe", ""); }

  // `names` maps "family!id" to a start-menu name. A parse error is recorded as a failure and
  // gives an empty list, so callers check the size before they index.
  std::vector<InstalledApplication> parse(const std::string& applications,
                                          const std::map<std::string, std::string>& names = {}) {
    auto parsed = parse_application_manifest(manifest_of(applications), kFamily, "Contoso.Tool_1.2.3.4_x64__8wekyb3d8bbwe",
                                             "1.2.3.4", root.path(), names, "Contoso Tool");
    EXPECT_TRUE(parsed) << parsed.error();
    return parsed.value_or(std::vector<InstalledApplication>{});
  }

  test::ScratchFolder root;
};

TEST_F(ManifestRules, WhichEntriesCanBeStartedWithProxySettings) {
  struct Case {
    const char* label;
    std::string attributes;
    ApplicationAvailability availability;
    // Tells apart two kinds of refusal: a usable executable with unsuitable start settings, and an
    // executable that was itself rejected and left empty.
    bool has_executable;
  };
  using A = ApplicationAvailability;
  // An entry is ready through the full-trust entry point, in any letter case, or through a classic
  // app at medium trust; the runtime behaviour must match exactly. Parameters, a current
  // directory, a host or an app container make a ready entry unsupported but keep its executable.
  // A path with dot components or without .exe leaves it empty. gone.EXE passes the suffix check
  // and fails only because no such file exists.
  const Case cases[] = {
      {"entry point in other letter case", R"(Id="App" Executable="app.exe" EntryPoint="WINDOWS.FullTrustApplication")",
       A::Ready, true},
      {"classic app at medium trust", R"(Id="App" Executable="app.exe" uap10:RuntimeBehavior="packagedClassicApp" uap10:TrustLevel="mediumIL")",
       A::Ready, true},
      {"win32 app by its entry point", R"(Id="App" Executable="app.exe" uap10:RuntimeBehavior="win32App" EntryPoint="Windows.FullTrustApplication")",
       A::Ready, true},
      {"runtime behaviour in other letter case", R"(Id="App" Executable="app.exe" uap10:RuntimeBehavior="PackagedClassicApp" uap10:TrustLevel="mediumIL")",
       A::UnsupportedLaunch, true},
      {"app container", R"(Id="App" Executable="app.exe" EntryPoint="Windows.FullTrustApplication" uap10:TrustLevel="appContainer")",
       A::UnsupportedLaunch, true},
      {"no entry point", R"(Id="App" Executable="app.exe")", A::UnsupportedLaunch, true},
      {"parameters", R"(Id="App" Executable="app.exe" EntryPoint="Windows.FullTrustApplication" uap10:Parameters="--x")",
       A::UnsupportedLaunch, true},
      {"current directory", R"(Id="App" Executable="app.exe" EntryPoint="Windows.FullTrustApplication" uap10:CurrentDirectoryPath="x")",
       A::UnsupportedLaunch, true},
      {"host id", R"(Id="App" Executable="app.exe" EntryPoint="Windows.FullTrustApplication" uap10:HostId="Host")",
       A::UnsupportedLaunch, true},
      {"climbing out", R"(Id="App" Executable="..\app.exe" EntryPoint="Windows.FullTrustApplication")",
       A::UnsupportedLaunch, false},
      {"a . component", R"(Id="App" Executable="bin/./app.exe" EntryPoint="Windows.FullTrustApplication")",
       A::UnsupportedLaunch, false},
      {"not an .exe", R"(Id="App" Executable="app.dll" EntryPoint="Windows.FullTrustApplication")",
       A::UnsupportedLaunch, false},
      {"file not there", R"(Id="App" Executable="gone.EXE" EntryPoint="Windows.FullTrustApplication")", A::MissingFile,
       true},
  };
  for (const auto& c : cases) {
    const auto parsed = parse(application(c.attributes));
    // An entry that cannot be started is still listed, so each row must give exactly one result;
    // the next lines index it.
    ASSERT_EQ(parsed.size(), 1U) << c.label;
    EXPECT_EQ(parsed[0].availability, c.availability) << c.label;
    EXPECT_EQ(!parsed[0].executable.empty(), c.has_executable) << c.label;
  }
  // The first row is parsed again to check the fields that do not depend on the row.
  const auto ready = parse(application(cases[0].attributes))[0];
  EXPECT_EQ(ready.executable, (root.path() / "app.exe").string());
  EXPECT_EQ(ready.detail, kReadyEntryText);
  EXPECT_EQ(ready.version, "1.2.3.4");
  EXPECT_EQ(ready.package_root, root.path().string());
  EXPECT_EQ(ready.binding, (AppBinding{WindowsBinding{kFamily, "App"}}));
}

TEST_F(ManifestRules, EntriesWithoutAValidIdAreLeftOutAndNamesComeFromTheStartMenu) {
  // Five entries go in. The empty id, the one of 65 letters and the one with an underscore are
  // invalid; One and Two stay, although neither names an executable.
  const auto parsed = parse(application(R"(Id="" Executable="app.exe")") +
                                application(R"(Id=")" + std::string(65, 'A') + R"(" Executable="app.exe")") +
                                application(R"(Id="A_B" Executable="app.exe")") + application(R"(Id="One")") +
                                application(R"(Id="Two")"),
                            {{kFamily + "!Two", "工具二"}});
  ASSERT_EQ(parsed.size(), 2U);
  // Without a start-menu name the entry gets the package's display name joined with its id, which
  // keeps entries of one package apart.
  EXPECT_EQ(parsed[0].name, "Contoso Tool · One");
  EXPECT_EQ(parsed[1].name, "工具二");
}

TEST_F(ManifestRules, ADocumentTypeIsRefusedAndNothingOutsideIsLoaded) {
  const std::string body = "<Package><Applications><Application Id=\"App\"/></Applications></Package>";
  // One document type declares an entity inside the document, the other points to an outside file.
  // Both are refused as such, whatever they would define.
  for (const std::string& doctype : {std::string("<!DOCTYPE Package [<!ENTITY x \"y\">]>"),
                                     std::string("<!DOCTYPE Package SYSTEM \"http://127.0.0.1:9/p.dtd\">")}) {
    const auto parsed = parse_application_manifest(doctype + body, kFamily, "f", "1.0.0.0", root.path(), {}, "d");
    EXPECT_FALSE(parsed) << doctype;
  }
}

// A package in the middle of a deployment, which the reader does not read further.
FakePackage busy_package(const std::string& family) {
  // Has no folder and no manifest, which is enough for tests that only count packages.
  FakePackage package;
  package.family = family;
  package.full_name = "f";
  package.deployment_in_progress = true;
  return package;
}

class Reader : public ::testing::Test {
 protected:
  // A package of the family with its manifest `text` in a folder of its own.
  FakePackage package_with_manifest(const std::string& family, const std::string& text) {
    // The folder bears the family's name, so two families in one test do not overwrite each
    // other's manifest.
    const auto folder = packages / family;
    std::filesystem::create_directories(folder);
    test::write_bytes(folder / "AppxManifest.xml", text);
    test::write_bytes(folder / "app.exe", "");
    // Starts as a busy package, then clears the deployment flag and sets both folders so that the
    // reader goes on to the manifest.
    FakePackage package = busy_package(family);
    package.full_name = family + "_full";
    package.deployment_in_progress = false;
    package.location = folder;
    package.effective = folder;
    return package;
  }

  // Each call makes a new reader with an empty cache over the same catalog, so a test that depends
  // on the cache or the queue has to keep the one it got.
  std::unique_ptr<InstalledApplicationReader> reader(ReaderOptions options = {}) {
    return std::make_unique<InstalledApplicationReader>(catalog, std::move(options));
  }

  test::ScratchFolder packages;
  // Shared with the readers, so a test can add packages, send events or work the gate while a
  // reader is using it.
  std::shared_ptr<FakePackageCatalog> catalog = std::make_shared<FakePackageCatalog>();
};

TEST_F(Reader, AManifestIsReadUpToItsBoundAndAPackageBeyondItIsUnreadable) {
  const std::string base = manifest_of(application(R"(Id="App" Executable="app.exe" EntryPoint="Windows.FullTrustApplication")"));
  // The 7 is the comment's own markup, four characters to open and three to close. The filler
  // takes what is left, so base and padding together come to exactly kMaxManifestBytes.
  const std::string padding = "<!--" + std::string(kMaxManifestBytes - base.size() - 7, 'x') + "-->";
  const std::string at_bound = base + padding;
  ASSERT_EQ(at_bound.size(), kMaxManifestBytes);
  catalog->add(package_with_manifest("Contoso.Fits_8wekyb3d8bbwe", at_bound));
  // One more byte, and a space after the root element is still valid XML, so size is the only
  // ground for refusing it.
  catalog->add(package_with_manifest("Contoso.Over_8wekyb3d8bbwe", at_bound + " "));

  const auto listing = reader()->request(std::nullopt, false);
  ASSERT_TRUE(listing) << listing.error();
  ASSERT_EQ(listing->applications.size(), 1U);
  EXPECT_EQ(listing->applications[0].availability, ApplicationAvailability::Ready);
  ASSERT_EQ(listing->packages.size(), 2U);
  EXPECT_EQ(listing->packages[0].availability, ApplicationAvailability::Ready);
  // The oversized package stays in the listing with its error, and the other one is still read:
  // one bad package does not fail the request.
  EXPECT_EQ(listing->packages[1].availability, ApplicationAvailability::ReadError);
  EXPECT_EQ(listing->packages[1].detail, std::string(kPackageReadFailedPrefix) + std::string(kManifestTooLargeText));
  // The warning names the family, so a listing with fewer applications than expected shows which
  // package is to blame.
  EXPECT_EQ(listing->warnings, std::vector<std::string>{"Contoso.Over_8wekyb3d8bbwe：应用信息读取失败"});
}

TEST_F(Reader, ThePackageCountIsBounded) {
  // Packages in deployment need no files on disk, which keeps a full load cheap to build, and they
  // count toward the bound like others.
  for (std::size_t i = 0; i < kMaxPackagesPerRequest; ++i) {
    catalog->add(busy_package("Contoso.P" + std::to_string(i) + "_8wekyb3d8bbwe"));
  }
  auto served = reader();
  const auto at_bound = served->request(std::nullopt, true);
  ASSERT_TRUE(at_bound) << at_bound.error();
  EXPECT_EQ(at_bound->packages.size(), kMaxPackagesPerRequest);
  EXPECT_EQ(at_bound->packages[0].detail, kMaintenanceText);
  catalog->add(busy_package("Contoso.Last_8wekyb3d8bbwe"));
  // One package over the bound fails the whole request and does not return a shortened listing.
  // The refresh flag makes the reader search again, or the cached answer from before would come
  // back.
  EXPECT_EQ(served->request(std::nullopt, true), ReaderAnswer(std::unexpected(std::string(kTooManyPackagesText))));
}

TEST_F(Reader, ARequestBeyondTheOneWaitingIsRefusedAtOnceAndASlowAnswerTimesOut) {
  // The gate is closed first, so the first search stops inside the catalog and keeps the reader
  // busy for as long as the test needs.
  catalog->close_gate();
  auto served = reader({.answer_wait = 60s, .clock = nullptr});
  auto first = std::async(std::launch::async, [&] { return served->request(std::nullopt, true); });
  // Until the search is held, the first request might itself still be in the queue, and then the
  // wrong one of the later requests would be refused.
  ASSERT_TRUE(catalog->wait_for_held_search());
  // One of the next two waits in the queue; the other is refused without waiting.
  auto second = std::async(std::launch::async, [&] { return served->request(std::nullopt, true); });
  auto third = std::async(std::launch::async, [&] { return served->request(std::nullopt, true); });
  // Which of the two is refused depends on thread timing, so the loop waits for either. The
  // deadline keeps a reader that refuses neither from holding the test in this loop.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (second.wait_for(0s) != std::future_status::ready && third.wait_for(0s) != std::future_status::ready &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  auto& refused = second.wait_for(0s) == std::future_status::ready ? second : third;
  auto& waiting = &refused == &second ? third : second;
  EXPECT_EQ(refused.get(), ReaderAnswer(std::unexpected(std::string(kReaderBusyText))));
  // Both remaining requests now succeed, which shows that the queued one was kept and not dropped.
  catalog->open_gate();
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(waiting.get());

  catalog->close_gate();
  auto slow = reader({.answer_wait = 200ms, .clock = nullptr});
  // With the gate closed no answer can come, so the 200 ms run out. The caller gets the timeout
  // text while the search is still held.
  EXPECT_EQ(slow->request(std::nullopt, true), ReaderAnswer(std::unexpected(std::string(kReaderTimedOutText))));
  // The held search is let go before `slow` leaves its scope.
  catalog->open_gate();
}

TEST_F(Reader, AListingIsServedFromTheCacheForTwentyNineSecondsUntilAnEventOrARefresh) {
  catalog->add(package_with_manifest(kFamily, manifest_of(application(R"(Id="App" Executable="app.exe")"))));
  auto clock = std::make_shared<test_support::ManualClock>();
  // Time moves only through advance(), so the age of the cache is exact and no test has to sleep.
  auto served = reader({.answer_wait = kReaderAnswerWait, .clock = clock});
  ASSERT_TRUE(served->request(std::nullopt, false));
  // The number of searches is what tells a cached answer from a fresh one, since the listings
  // themselves would look the same.
  EXPECT_EQ(catalog->searches(), 1);
  clock->advance(29s);
  ASSERT_TRUE(served->request(std::nullopt, false));
  EXPECT_EQ(catalog->searches(), 1);
  // The listing is now 30 seconds old, 29 and 1, and no longer served; the search it causes starts
  // a new period.
  clock->advance(1s);
  ASSERT_TRUE(served->request(std::nullopt, false));
  EXPECT_EQ(catalog->searches(), 2);
  // No time has passed since the last search, so it is the refresh flag alone that causes this
  // one.
  ASSERT_TRUE(served->request(std::nullopt, true));
  EXPECT_EQ(catalog->searches(), 3);
  // The event names no family and is not completed, yet it is enough to drop the cached listing.
  catalog->send({.kind = platform::CatalogEventKind::Installing, .target_family = std::nullopt, .completed = false});
  ASSERT_TRUE(served->request(std::nullopt, false));
  EXPECT_EQ(catalog->searches(), 4);
}

TEST_F(Reader, AFamilyBeingUpdatedShowsAPlaceholderForTenMinutes) {
  auto clock = std::make_shared<test_support::ManualClock>();
  auto served = reader({.answer_wait = kReaderAnswerWait, .clock = clock});
  // Nothing is installed, and this empty answer is what a cache could hold for the family when the
  // event arrives.
  const auto before = served->request(kFamily, false);
  ASSERT_TRUE(before);
  EXPECT_TRUE(before->packages.empty());
  // The family comes in another letter case than the requests use, so the placeholder is found
  // only if the two are compared without case.
  catalog->send({.kind = platform::CatalogEventKind::Updating, .target_family = "CONTOSO.TOOL_8wekyb3d8bbwe", .completed = false});
  const auto updating = served->request(kFamily, false);
  ASSERT_TRUE(updating);
  ASSERT_EQ(updating->packages.size(), 1U);
  EXPECT_EQ(updating->packages[0].availability, ApplicationAvailability::Updating);
  EXPECT_EQ(updating->packages[0].detail, kUpdatingText);
  // The placeholder is gone at exactly 600 seconds. The refresh keeps a cached listing from
  // standing in for the answer.
  clock->advance(600s);
  const auto later = served->request(kFamily, true);
  ASSERT_TRUE(later);
  EXPECT_TRUE(later->packages.empty());
}

TEST_F(Reader, AFailedStartAnswersEveryRequestWithIt) {
  // Set before the reader is made, so the failure meets its start and not a later request.
  catalog->fail_initialisation("class not registered");
  auto served = reader();
  const ReaderAnswer expected = std::unexpected(std::string(kReaderInitFailedPrefix) + "class not registered");
  EXPECT_EQ(served->request(std::nullopt, false), expected);
  EXPECT_EQ(served->request(kFamily, true), expected);
  // The failure is kept and repeated for any family or refresh flag, without trying the catalog.
  EXPECT_EQ(catalog->searches(), 0);
}

TEST_F(Reader, ApplicationsAreSortedByTheirLowerCasedNamesThenTheirBindings) {
  FakePackage tool = package_with_manifest(kFamily, manifest_of(application(R"(Id="B")") + application(R"(Id="A")") +
                                                                application(R"(Id="C")")));
  // Names and manifest order are mixed up on purpose, B, A, C, and this package is added before
  // the other, so the expected order cannot come from the input. Comparing the names with their
  // capitals would put Beta ahead of alpha.
  tool.start_menu = {{kFamily + "!B", "beta"}, {kFamily + "!A", "Beta"}, {kFamily + "!C", "alpha"}};
  catalog->add(tool);
  FakePackage other = package_with_manifest("Contoso.Other_8wekyb3d8bbwe", manifest_of(application(R"(Id="App")")));
  // The second item has no readable id. It belongs to no application and must not disturb the
  // names of the others.
  other.start_menu = {{"Contoso.Other_8wekyb3d8bbwe!App", "Alpha"}, {std::nullopt, "unreadable id"}};
  catalog->add(other);
  const auto listing = reader()->request(std::nullopt, false);
  ASSERT_TRUE(listing) << listing.error();
  std::vector<std::string> order;
  for (const auto& found : listing->applications) {
    order.push_back(found.name + "/" + std::get<WindowsBinding>(found.binding.shape).application_id);
  }
  // Alpha and alpha are equal once lower-cased, so the binding decides, and the Other family comes
  // before Tool. Beta and beta share a family and go by application id, A before B.
  EXPECT_EQ(order, (std::vector<std::string>{"Alpha/App", "alpha/C", "Beta/A", "beta/B"}));
  // A family lookup reads no start-menu names.
  const auto family = reader()->request(kFamily, false);
  ASSERT_TRUE(family);
  // A listing of everything would call this entry Beta. Here it has the fallback name, and A comes
  // first because the fallback names sort by id.
  EXPECT_EQ(family->applications[0].name, "Package · A");
}

}  // namespace
}  // namespace brimvale::program_proxy
