// The system proxy's takeover and restoration against the settings store, the takeover record on
// disk and the faults a write or the notice can meet.

#include "proxy/system_proxy.h"
#include "proxy/unreadable_lease.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux_file_system.h"
#include "records/command_error.h"
#include "storage/document_reader.h"
#include "storage/settings_store.h"
#include "support/fake_registry.h"
#include "support/faulty_internet_settings.h"
#include "support/manual_clock.h"
#include "support/scratch_folder.h"

namespace brimvale::proxy {
namespace {

namespace fs = std::filesystem;
using platform::kInternetSettingsKey;

// The expected settings spell this port out in their texts, so changing it means changing those
// literals as well.
constexpr std::uint16_t kPort = 7890;

// What a user typically has before the first takeover: another proxy switched off, a bypass list with
// a blank entry and a loopback entry in capitals, and a script address.
const WindowsProxySettings kUserSettings{
    .proxy_enable = 0,
    .proxy_server = "10.0.0.2:3128",
    .proxy_override = "foo; ;<LOCAL>",
    .auto_config_url = "http://pac.example/proxy.pac",
};

// The same without the script: free for a resumed session to take over.
const WindowsProxySettings kFreeSettings{
    .proxy_enable = 0,
    .proxy_server = "10.0.0.2:3128",
    .proxy_override = "foo; ;<LOCAL>",
    .auto_config_url = std::nullopt,
};

// What a takeover at kPort makes of either set above. The blank bypass entry is gone, <LOCAL>
// keeps its place and capitals and is not added a second time, and the missing loopback entries
// follow. The script is removed because a takeover clears it.
const WindowsProxySettings kOurs{
    .proxy_enable = 1,
    .proxy_server = "127.0.0.1:7890",
    .proxy_override = "foo;<LOCAL>;localhost;127.*;[::1]",
    .auto_config_url = std::nullopt,
};

// Binary mode keeps the bytes as they are, which the byte-for-byte comparisons of records need. A
// file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the whole content. The stream closes on return, so the bytes are written out before the
// code under test opens the file. The folder must already exist.
void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

SystemProxySnapshot snapshot_of(const WindowsProxySettings& settings) { return SystemProxySnapshot{.platform = settings}; }

// The original is what a restoration gives back, before is what the takeover under way found, and
// applied is what it writes. They differ once a second takeover follows the first, so before is
// passed separately and may be left out.
WindowsProxyLease tracked(const WindowsProxySettings& original, const WindowsProxySettings& applied, bool committed,
                          std::optional<WindowsProxySettings> before = std::nullopt) {
  WindowsProxyLease::Tracked lease{
      .original = snapshot_of(original),
      .before = std::nullopt,
      .applied = snapshot_of(applied),
      .committed = committed,
  };
  if (before) lease.before = snapshot_of(*before);
  return WindowsProxyLease{.form = lease};
}

// Each test starts with the user's settings live, no record on disk and an empty journal. The code
// under test goes through the fault-injecting layer, while the helpers use the registry beneath
// it, so setting up or inspecting values neither meets an injected failure nor adds to the
// journal.
class SystemProxyTest : public ::testing::Test {
 protected:
  // Only the data folder is created. The runtime folder inside it is left to the takeover, so
  // tests that place a record by hand have to create it first.
  SystemProxyTest() {
    settings.mixed_port = kPort;
    fs::create_directories(data);
    set_live(kUserSettings);
    internet.clear_journal();
  }

  // Plays the part of the user or of another program. It writes beneath the fault layer, so it
  // does not use up the count of a failure that a test has set.
  void set_live(const WindowsProxySettings& values) {
    ASSERT_TRUE(registry.write_value(platform::InternetTextValue::ProxyServer, values.proxy_server));
    ASSERT_TRUE(registry.write_value(platform::InternetTextValue::ProxyOverride, values.proxy_override));
    ASSERT_TRUE(registry.write_value(platform::InternetTextValue::AutoConfigUrl, values.auto_config_url));
    ASSERT_TRUE(registry.write_enable(values.proxy_enable));
  }
  // A failed read is recorded as a test failure and then replaced by default settings, so the
  // comparison that follows can still run.
  [[nodiscard]] WindowsProxySettings live() {
    auto values = read_windows_proxy_settings(registry);
    EXPECT_TRUE(values.has_value());
    return values.value_or(WindowsProxySettings{});
  }
  // The four values as the store holds them, bytes and types.
  [[nodiscard]] std::vector<std::optional<platform::RegistryValue>> raw_values() const {
    // live() gives decoded values, where a changed registry type could hide behind equal text. The
    // raw values also show whether a value is absent or merely empty.
    std::vector<std::optional<platform::RegistryValue>> values;
    for (std::string_view name : {platform::kProxyEnableName, platform::kProxyServerName, platform::kProxyOverrideName,
                                  platform::kAutoConfigUrlName}) {
      values.push_back(store.value(kInternetSettingsKey, name));
    }
    return values;
  }
  [[nodiscard]] fs::path snapshot() const { return data / "runtime" / "system-proxy-snapshot.json"; }
  // No file means no lease. A file that cannot be read as a lease fails the test and also yields
  // nothing, so this helper does not suit tests with damaged records.
  [[nodiscard]] std::optional<WindowsProxyLease> lease() const {
    if (!fs::exists(snapshot())) return std::nullopt;
    auto read = read_windows_proxy_lease(read_file(snapshot()));
    EXPECT_TRUE(read.has_value()) << read.error().text;
    return read ? std::optional(*read) : std::nullopt;
  }
  void write_lease(const WindowsProxyLease& lease) {
    fs::create_directories(data / "runtime");
    write_file(snapshot(), write_system_proxy_snapshot(lease));
  }
  // When expected is given, the takeover goes ahead only if the live settings still equal it. The
  // fixture's touched flag receives whether the takeover got as far as its record.
  Result<SystemProxyStatus> take_over(std::optional<WindowsProxySettings> expected = std::nullopt) {
    return apply_system_proxy(host, kPort, expected, touched);
  }

  // The order of these members matters: the registry is built on the store, the fault layer on the
  // registry and the host on the members above it. Destruction runs the other way round.
  test::ScratchFolder scratch;
  fs::path data = scratch / "data";
  platform::LinuxFileSystem files;
  test_support::FakeRegistryStore store;
  platform::RegistryInternetSettings registry{store};
  test_support::FaultyInternetSettings internet{registry};
  AppSettings settings = storage::default_app_settings();
  // The two callbacks look at the fixture when they are called, so a test that changes
  // settings.mixed_port also changes what later calls load through the host. The folder passed to
  // load_settings is ignored.
  SystemProxyHost host{
      .fs = files,
      .internet = internet,
      .data_folder = [this]() -> Result<fs::path> { return data; },
      .load_settings = [this](const fs::path&) -> Result<AppSettings> { return settings; },
  };
  // Tests that take over repeatedly must reset this themselves, or a later round would see the
  // flag of an earlier one.
  bool touched = false;
};

TEST(ExpectedWindowsProxySettings, MergeTheBypassListWithTheLoopbackEntries) {
  struct Case {
    std::optional<std::string> current;
    std::string written;
  };
  // Entries are split at semicolons and trimmed, blanks are dropped, and the loopback entries not
  // yet present are appended; presence ignores case. In the last row LOCALHOST and [::1] are
  // already there, so only <local> and 127.* are added. An absent list and an empty one give the
  // same result.
  const Case cases[] = {
      {"foo; ;<LOCAL>", "foo;<LOCAL>;localhost;127.*;[::1]"},
      {std::nullopt, "<local>;localhost;127.*;[::1]"},
      {"", "<local>;localhost;127.*;[::1]"},
      {" *.corp ;LOCALHOST;;[::1] ", "*.corp;LOCALHOST;[::1];<local>;127.*"},
  };
  for (const Case& c : cases) {
    const WindowsProxySettings current{.proxy_enable = 0, .proxy_server = std::nullopt, .proxy_override = c.current,
                                       .auto_config_url = "http://pac/"};
    // Port 1080 differs from the port used elsewhere, which shows that the address follows the
    // argument.
    const auto expected = expected_windows_proxy_settings(current, 1080);
    EXPECT_EQ(expected.proxy_override, c.written) << c.current.value_or("(none)");
    EXPECT_EQ(expected.proxy_enable, 1u);
    EXPECT_EQ(expected.proxy_server, "127.0.0.1:1080");
    EXPECT_EQ(expected.auto_config_url, std::nullopt);
  }
}

TEST_F(SystemProxyTest, TakeoverRecordsTheLeaseFirstThenWritesTheValuesInOrderThenNotifies) {
  std::vector<std::optional<WindowsProxyLease>> lease_at_change;
  // The hook reads the record from disk just before each change, so it sees what a process ending
  // at that moment would leave behind.
  internet.before_change([&](const std::string&) { lease_at_change.push_back(lease()); });

  const auto status = take_over();
  ASSERT_TRUE(status.has_value()) << status.error().text;
  EXPECT_TRUE(status->active);
  EXPECT_EQ(status->snapshot_path, snapshot().string());
  EXPECT_TRUE(touched);

  // The switch is written last, so the proxy is not turned on before its address, bypass list and
  // script are in place. The notices follow the four values, so a program that reacts to them
  // reads a complete set.
  EXPECT_EQ(internet.changes(), (std::vector<std::string>{
                                    "ProxyServer=127.0.0.1:7890",
                                    "ProxyOverride=foo;<LOCAL>;localhost;127.*;[::1]",
                                    "AutoConfigURL deleted",
                                    "ProxyEnable=1",
                                    "notify 39",
                                    "notify 37",
                                }));
  EXPECT_EQ(registry.notified_options(), (std::vector<std::uint32_t>{39, 37}));
  // Every value was written while the file already said what it was about to do.
  ASSERT_EQ(lease_at_change.size(), 6u);
  // The six moments are four values and two notices. The lease is still uncommitted before the
  // last notice, so it is marked committed only once all of them are done.
  for (const auto& seen : lease_at_change) EXPECT_EQ(seen, tracked(kUserSettings, kOurs, false, kUserSettings));

  // The whole text is compared, so key order, indentation, the null for the removed script and the
  // absent final newline are all fixed here. The before settings stay in the record after the
  // commit.
  EXPECT_EQ(read_file(snapshot()), R"({
  "original": {
    "platform": "windows",
    "proxy_enable": 0,
    "proxy_server": "10.0.0.2:3128",
    "proxy_override": "foo; ;<LOCAL>",
    "auto_config_url": "http://pac.example/proxy.pac"
  },
  "before": {
    "platform": "windows",
    "proxy_enable": 0,
    "proxy_server": "10.0.0.2:3128",
    "proxy_override": "foo; ;<LOCAL>",
    "auto_config_url": "http://pac.example/proxy.pac"
  },
  "applied": {
    "platform": "windows",
    "proxy_enable": 1,
    "proxy_server": "127.0.0.1:7890",
    "proxy_override": "foo;<LOCAL>;localhost;127.*;[::1]",
    "auto_config_url": null
  },
  "committed": true
})");
  EXPECT_EQ(live(), kOurs);
}

TEST_F(SystemProxyTest, AFailureAtAnyChangeLeavesTheUncommittedLeaseAndTheRestoreGivesEveryValueBack) {
  // Taken once, before the loop: each round must come back to this same state, with no drift from
  // one round to the next.
  const auto originals = raw_values();
  // Changes are counted from zero in writing order: 0 to 2 are server, bypass list and script, 3
  // is the switch, 4 and 5 are the notices.
  for (int failing = 0; failing < 6; ++failing) {
    SCOPED_TRACE(failing);
    set_live(kUserSettings);
    internet.fail_change(failing);
    touched = false;

    const auto taken = take_over();
    ASSERT_FALSE(taken.has_value());
    EXPECT_EQ(taken.error(), AppError::platform(std::string(test_support::kInjectedFailureText)));
    EXPECT_TRUE(touched);
    // This holds even for failure 0, where no value has been written yet, because the record
    // precedes the first write. A plain takeover does not roll back; it leaves that to a
    // restoration working from this lease.
    EXPECT_EQ(lease(), tracked(kUserSettings, kOurs, false, kUserSettings)) << "the lease says what was under way";

    internet.pass_changes();
    const auto restored = restore_system_proxy(host);
    ASSERT_TRUE(restored.has_value()) << restored.error().text;
    EXPECT_FALSE(restored->active);
    // After failure 2, for example, server and bypass list are the applied ones while script and
    // switch are still the user's. The restoration has to accept such a mixture as its own and
    // undo it.
    EXPECT_EQ(raw_values(), originals);
    EXPECT_FALSE(fs::exists(snapshot()));
  }
}

TEST_F(SystemProxyTest, ATakeoverRefusedBeforeTheRecordTouchesNothing) {
  // A difference in the bypass list alone is enough for a refusal, even though the switch, server
  // and script still match.
  WindowsProxySettings seen_earlier = kUserSettings;
  seen_earlier.proxy_override = "something else";
  const auto taken = take_over(seen_earlier);
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error(), AppError::startup(StartupFailure::ProxyChanged, std::string(kChangedBeforeTakeoverText)));
  EXPECT_EQ(to_command_error(taken.error()).code, ErrorCode::StateConflict);
  // An untouched flag tells the caller that there is nothing to roll back. A failure after the
  // record has been written sets it instead.
  EXPECT_FALSE(touched);
  EXPECT_TRUE(internet.changes().empty());
  EXPECT_FALSE(fs::exists(snapshot()));
}

TEST_F(SystemProxyTest, ASecondTakeoverKeepsTheFirstOriginal) {
  ASSERT_TRUE(take_over());
  // The stored port changes together with the port applied, so the later restoration loads
  // settings that agree with the lease.
  settings.mixed_port = 7891;
  ASSERT_TRUE(apply_system_proxy(host, 7891, std::nullopt, touched));
  const auto held = lease();
  ASSERT_TRUE(held);
  const auto& second = std::get<WindowsProxyLease::Tracked>(held->form);
  // The second takeover finds the application's own 7890 settings live. Recording those as the
  // original would make the restoration return them, so the first original is carried over and the
  // 7890 settings go into before.
  EXPECT_EQ(second.original, snapshot_of(kUserSettings));
  EXPECT_EQ(second.before, snapshot_of(kOurs));
  ASSERT_TRUE(restore_system_proxy(host));
  EXPECT_EQ(live(), kUserSettings);
}

TEST_F(SystemProxyTest, RestorationLeavesSettingsTheUserChangedAndForgetsTheLease) {
  ASSERT_TRUE(take_over());
  WindowsProxySettings user_changed = kOurs;
  // Port 9999 is not the one the lease applied, so the settings now belong to the user. The
  // restoration writes nothing, drops the lease and still reports success.
  user_changed.proxy_server = "127.0.0.1:9999";
  set_live(user_changed);
  internet.clear_journal();

  const auto restored = restore_system_proxy(host);
  ASSERT_TRUE(restored.has_value());
  EXPECT_FALSE(restored->active);
  EXPECT_EQ(live(), user_changed);
  EXPECT_TRUE(internet.changes().empty());
  EXPECT_FALSE(fs::exists(snapshot()));
}

TEST_F(SystemProxyTest, RestorationKeepsABypassListTheUserEditedDuringTheTakeover) {
  ASSERT_TRUE(take_over());
  WindowsProxySettings edited = kOurs;
  // A committed lease does not judge ownership by the bypass list, so this edit does not stop the
  // restoration. The switch, server and script go back to the user's values, while the edited list
  // stays instead of the recorded one.
  edited.proxy_override = "intranet;<local>";
  set_live(edited);

  ASSERT_TRUE(restore_system_proxy(host));
  WindowsProxySettings expected = kUserSettings;
  expected.proxy_override = "intranet;<local>";
  EXPECT_EQ(live(), expected);
}

TEST_F(SystemProxyTest, ARestorationCutShortIsFinishedByTheNextOne) {
  ASSERT_TRUE(take_over());
  // Counted from here, failure 2 comes after the server and bypass list have already been given
  // back, so the live settings are part the user's and part the application's.
  internet.fail_change(2);  // the restoration's AutoConfigURL
  internet.clear_journal();
  ASSERT_FALSE(restore_system_proxy(host));
  ASSERT_TRUE(lease()) << "a failed restoration keeps its lease";
  EXPECT_FALSE(std::get<WindowsProxyLease::Tracked>(lease()->form).committed);

  internet.pass_changes();
  ASSERT_TRUE(restore_system_proxy(host));
  EXPECT_EQ(live(), kUserSettings);
  EXPECT_FALSE(fs::exists(snapshot()));
}

TEST(SystemProxyOwnership, FollowsTheLeaseForm) {
  const WindowsProxySettings bare_recorded{.proxy_enable = 0, .proxy_server = std::nullopt, .proxy_override = std::nullopt,
                                           .auto_config_url = "http://pac/"};
  // A bare lease holds only the recorded settings and not what was applied. Ownership must then be
  // inferred from the forms the application writes for the given port.
  const auto bare = WindowsProxyLease{.form = snapshot_of(bare_recorded)};
  const auto live_with = [](std::uint32_t enable, std::optional<std::string> server, std::optional<std::string> bypass,
                            std::optional<std::string> pac) {
    return WindowsProxySettings{.proxy_enable = enable, .proxy_server = std::move(server),
                                .proxy_override = std::move(bypass), .auto_config_url = std::move(pac)};
  };
  // The state after the first two writes of a takeover: server and bypass list are applied, switch
  // and script are still the user's.
  const WindowsProxySettings mixed{.proxy_enable = 0, .proxy_server = "127.0.0.1:7890",
                                   .proxy_override = kOurs.proxy_override, .auto_config_url = kUserSettings.auto_config_url};
  struct Case {
    const char* name;
    WindowsProxyLease lease;
    WindowsProxySettings live;
    bool ours;
  };
  // A bare lease needs the switch on, one of the known server texts in exact case and the recorded
  // script unchanged. A committed lease ignores the bypass list but not the server. An uncommitted
  // one accepts each value if it equals either the earlier or the applied one: in the last row
  // "mine" is neither, so the settings are not ours. Without before, the original takes its place.
  const Case cases[] = {
      {"bare, plain form", bare, live_with(1, "127.0.0.1:7890", std::nullopt, "http://pac/"), true},
      {"bare, three protocols", bare,
       live_with(1, "http=127.0.0.1:7890;https=127.0.0.1:7890;socks=127.0.0.1:7890", "x", "http://pac/"), true},
      {"bare, two protocols", bare, live_with(1, "http=127.0.0.1:7890;https=127.0.0.1:7890", "x", "http://pac/"), true},
      {"bare, other port", bare, live_with(1, "127.0.0.1:7891", std::nullopt, "http://pac/"), false},
      {"bare, other script", bare, live_with(1, "127.0.0.1:7890", std::nullopt, std::nullopt), false},
      {"bare, switched off", bare, live_with(0, "127.0.0.1:7890", std::nullopt, "http://pac/"), false},
      {"bare, server in capitals", bare, live_with(1, "HTTP=127.0.0.1:7890;https=127.0.0.1:7890", "x", "http://pac/"), false},
      {"committed, bypass edited", tracked(kUserSettings, kOurs, true),
       live_with(1, "127.0.0.1:7890", "mine", std::nullopt), true},
      {"committed, port changed", tracked(kUserSettings, kOurs, true),
       live_with(1, "127.0.0.1:7891", kOurs.proxy_override, std::nullopt), false},
      {"uncommitted, half written", tracked(kUserSettings, kOurs, false, kUserSettings), mixed, true},
      {"uncommitted, no before: the original counts", tracked(kUserSettings, kOurs, false), mixed, true},
      {"uncommitted, a third value", tracked(kUserSettings, kOurs, false, kUserSettings),
       live_with(0, "127.0.0.1:7890", "mine", std::nullopt), false},
  };
  for (const Case& c : cases) EXPECT_EQ(system_proxy_is_ours(c.lease, c.live, kPort), c.ours) << c.name;
}

TEST_F(SystemProxyTest, ABareSnapshotIsRestoredWhenTheLiveSettingsAreOneOfOurForms) {
  // The absent bypass list and script must come back as absent, so the live "x" is removed. An
  // edited list is kept only under a lease that says what was applied.
  const WindowsProxySettings recorded{.proxy_enable = 0, .proxy_server = "corp:8080", .proxy_override = std::nullopt,
                                      .auto_config_url = std::nullopt};
  write_lease(WindowsProxyLease{.form = snapshot_of(recorded)});
  set_live({.proxy_enable = 1, .proxy_server = "http=127.0.0.1:7890;https=127.0.0.1:7890", .proxy_override = "x",
            .auto_config_url = std::nullopt});
  ASSERT_TRUE(restore_system_proxy(host));
  EXPECT_EQ(live(), recorded);
}

TEST_F(SystemProxyTest, AnotherPlatformsSnapshotIsNeverWritten) {
  write_lease(WindowsProxyLease{.form = SystemProxySnapshot{.platform = SystemProxySnapshot::Linux{.values = {{"mode", "none"}}}}});
  // It names nothing to give back, so nothing is written and the record is kept aside as an unreadable one.
  ASSERT_TRUE(restore_system_proxy(host));
  EXPECT_TRUE(internet.changes().empty());

  // Below the restoration, the write function itself also refuses foreign settings, and it does so
  // before its first change rather than halfway.
  const auto refused = write_windows_proxy_settings(internet, SystemProxySnapshot{.platform = SystemProxySnapshot::Macos{}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), AppError::platform(std::string(kSnapshotPlatformMismatchText)));
  EXPECT_TRUE(internet.changes().empty());
}

TEST_F(SystemProxyTest, StatusWithoutALeaseReadsNoSettings) {
  const auto status = system_proxy_snapshot_status(host);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, (SystemProxyStatus{.active = false, .snapshot_path = snapshot().string(), .platform = "windows"}));
  // The full journal is checked here, not just the changes, because the claim is that without a
  // lease the settings are not even read.
  EXPECT_TRUE(internet.journal().empty());
}

TEST_F(SystemProxyTest, StatusFollowsOwnershipForTheStoredPort) {
  ASSERT_TRUE(take_over());
  EXPECT_TRUE(system_proxy_snapshot_status(host)->active);
  // The lease is still on disk at this point, so an inactive status shows that ownership decides
  // and not the presence of the file.
  set_live(kUserSettings);
  EXPECT_FALSE(system_proxy_snapshot_status(host)->active);
}

TEST_F(SystemProxyTest, AnUnreadableLeaseRefusesTheTakeoverAndTheStatusThatNeverFailsSaysInactive) {
  fs::create_directories(data / "runtime");
  // The JSON ends right after a key, which the parser reports as an unexpected end of input.
  write_file(snapshot(), "{\"original\":");
  // A generic lambda is needed because the takeover and the status may return different result
  // types. It returns void, as gtest's ASSERT macros require.
  const auto expect_reader_failure = [](const auto& result, const char* what) {
    ASSERT_FALSE(result.has_value()) << what;
    EXPECT_EQ(result.error().kind, AppError::Kind::Platform) << what;
    EXPECT_NE(result.error().text.find("EOF"), std::string::npos) << what << ": " << result.error().text;
  };
  expect_reader_failure(take_over(), "takeover");
  expect_reader_failure(system_proxy_snapshot_status(host), "status");
  // This variant turns the read error into an inactive status and still names the path of the
  // record.
  EXPECT_EQ(system_proxy_status_or_inactive(host),
            (SystemProxyStatus{.active = false, .snapshot_path = snapshot().string(), .platform = "windows"}));
  EXPECT_EQ(live(), kUserSettings);
}

// A record that cannot be read gives nothing back by itself: settings of the application's own form
// would keep every program that follows them pointed at a port nothing listens on. They are switched
// off, with what survives of the record's original settings; anything else stays as it is found.
TEST_F(SystemProxyTest, AnUnreadableLeaseSwitchesTheApplicationsOwnSettingsOffAndIsKeptAside) {
  const std::string original = write_system_proxy_snapshot(tracked(kUserSettings, kOurs, true));
  // The cut falls just before the applied settings. The JSON as a whole is broken, but the
  // original object in front of it is complete and can be recovered.
  const std::string cut_after_original = original.substr(0, original.find("\"applied\""));
  // The bytes 0xFF and 0xFE cannot occur in UTF-8, so the damage here is in the encoding as well
  // as in the missing end.
  const std::string invalid_after_original = cut_after_original + "\"before\": \"\xff\xfe";
  // Only the switch changes. The address and bypass list stay, since nothing tells what the user
  // had there, and with the switch off they have no effect.
  const WindowsProxySettings switched_off{.proxy_enable = 0, .proxy_server = kOurs.proxy_server,
                                          .proxy_override = kOurs.proxy_override, .auto_config_url = std::nullopt};
  // The application's address but not its bypass list. Without a usable record that is not enough
  // to claim the settings, so they must stay as they are.
  const WindowsProxySettings other_form{.proxy_enable = 1, .proxy_server = "127.0.0.1:7890",
                                        .proxy_override = "foo", .auto_config_url = std::nullopt};
  const std::string linux_record = write_system_proxy_snapshot(
      WindowsProxyLease{.form = SystemProxySnapshot{.platform = SystemProxySnapshot::Linux{.values = {}}}});
  const std::string macos_record =
      write_system_proxy_snapshot(WindowsProxyLease{.form = SystemProxySnapshot{.platform = SystemProxySnapshot::Macos{}}});
  // Keeps the Windows applied settings and replaces only the original, giving a readable record
  // that still has nothing Windows could get back.
  WindowsProxyLease::Tracked with_linux_original = std::get<WindowsProxyLease::Tracked>(tracked(kUserSettings, kOurs, true).form);
  with_linux_original.original = SystemProxySnapshot{.platform = SystemProxySnapshot::Linux{.values = {}}};
  const std::string linux_original = write_system_proxy_snapshot(WindowsProxyLease{.form = with_linux_original});
  struct Case {
    const char* name;
    std::string text;
    WindowsProxySettings live_before;
    WindowsProxySettings live_after;
  };
  // Two questions decide each row. If the live settings are not of the application's own form,
  // they stay. If they are, a recoverable Windows original is given back, and otherwise they are
  // only switched off. The spaces in the last row leave the JSON valid, so size alone makes that
  // record unreadable.
  const Case cases[] = {
      {"cut after the original", cut_after_original, kOurs, kUserSettings},
      {"invalid UTF-8 after the original", invalid_after_original, kOurs, kUserSettings},
      {"cut inside the original", original.substr(0, 40), kOurs, switched_off},
      {"empty", "", kOurs, switched_off},
      {"NUL bytes", std::string(16, '\0'), kOurs, switched_off},
      {"the user's own settings", cut_after_original, kUserSettings, kUserSettings},
      {"another bypass list", cut_after_original, other_form, other_form},
      // Readable, yet with no Windows settings to give back.
      {"a Linux record", linux_record, kOurs, switched_off},
      {"a macOS record", macos_record, kOurs, switched_off},
      {"a Linux record on the user's settings", linux_record, kUserSettings, kUserSettings},
      {"a tracked record with a Linux original", linux_original, kOurs, switched_off},
      // Past the read limit, its first part still holds the original.
      {"past the read limit", original + std::string(storage::kStoredDocumentLimit, ' '), kOurs, kUserSettings},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous row set aside; otherwise the count of kept files below would exceed
    // one.
    fs::remove_all(data / "runtime");
    fs::create_directories(data / "runtime");
    write_file(snapshot(), c.text);
    set_live(c.live_before);

    const auto settled = restore_system_proxy(host);
    ASSERT_TRUE(settled.has_value()) << settled.error().text;
    EXPECT_FALSE(settled->active);
    EXPECT_EQ(live(), c.live_after);
    // symlink_status does not follow links, so a dangling link left at the path would be noticed
    // as well.
    EXPECT_FALSE(fs::exists(fs::symlink_status(snapshot())));
    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(data / "runtime")) {
      if (entry.path().filename().string().starts_with("system-proxy-snapshot.json.unreadable-")) kept.push_back(entry);
    }
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read_file(kept[0]), c.text) << "kept whole";
  }
}

TEST_F(SystemProxyTest, AnyEntryThatIsNoReadableLeaseIsKeptAsideUnderATimeStampedName) {
  fs::create_directories(data / "runtime");
  // Nothing advances this clock, so the stamp in the kept file's name is predictable and the
  // second record gets the same stamp as the first.
  const test_support::ManualClock clock;
  // True means that an entry was set aside, and false that there was nothing to settle. An error
  // fails the test and gives an empty result that equals neither.
  const auto settle = [&]() -> std::optional<bool> {
    auto settled = settle_unreadable_lease(host, clock);
    EXPECT_TRUE(settled.has_value()) << settled.error().text;
    return settled ? std::optional(*settled) : std::nullopt;
  };
  const fs::path first = data / "runtime" / "system-proxy-snapshot.json.unreadable-20260131T001530Z";
  write_file(snapshot(), "not JSON");
  ASSERT_EQ(settle(), true);
  EXPECT_EQ(read_file(first), "not JSON");

  // The link points to a folder that does not exist, so a plain existence check would report
  // nothing here. It is still treated as an entry and moved aside. With the time unchanged its
  // name is already taken, hence the suffix -2.
  fs::create_directory_symlink(data / "nowhere", snapshot());
  ASSERT_EQ(settle(), true);
  EXPECT_TRUE(fs::is_symlink(first.string() + "-2")) << "the link itself, never replacing the first";
  EXPECT_FALSE(fs::exists(fs::symlink_status(snapshot())));
  EXPECT_TRUE(internet.changes().empty());

  EXPECT_EQ(settle(), false) << "no record";
  ASSERT_TRUE(take_over());
  EXPECT_EQ(settle(), false) << "a readable lease stays";
  EXPECT_TRUE(fs::exists(snapshot()));
}

// A record written after a lost one may hold the application's own settings as the user's: for the
// settings' mixed port, or for the port its takeover applied should the settings have changed since.
// They are given back switched off, never pointing at the closed port.
TEST_F(SystemProxyTest, AnOriginalOfTheApplicationsOwnFormIsGivenBackSwitchedOff) {
  WindowsProxySettings elsewhere = kOurs;
  // The settings still say 7890, so port 7000 can be recognised as the application's own only
  // through what the lease applied.
  elsewhere.proxy_server = "127.0.0.1:7000";
  struct Case {
    const char* name;
    WindowsProxySettings ours;
  };
  const Case cases[] = {{"the settings' port", kOurs}, {"the port of its own takeover", elsewhere}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Original and applied are the same here. Giving the original back literally would leave the
    // switch at 1 and the address of the closed port in force.
    write_lease(tracked(c.ours, c.ours, true));
    set_live(c.ours);
    ASSERT_TRUE(restore_system_proxy(host));
    WindowsProxySettings switched_off = c.ours;
    switched_off.proxy_enable = 0;
    EXPECT_EQ(live(), switched_off);
    EXPECT_FALSE(fs::exists(snapshot()));
  }
}

// With no record left, settings of the application's own form are not the user's: a later takeover
// records them switched off, and its restoration gives back exactly that.
TEST_F(SystemProxyTest, ATakeoverWithoutARecordNeverKeepsTheApplicationsAddressAsTheUsers) {
  set_live(kOurs);
  ASSERT_TRUE(take_over());
  const auto held = lease();
  ASSERT_TRUE(held.has_value());
  WindowsProxySettings recorded = kOurs;
  recorded.proxy_enable = 0;
  // The recorded original differs from the live settings in the switch alone: 1 was found and 0 is
  // recorded. The address and bypass list are kept as they were.
  EXPECT_EQ(std::get<WindowsProxyLease::Tracked>(held->form).original, snapshot_of(recorded));
  ASSERT_TRUE(restore_system_proxy(host));
  EXPECT_EQ(live(), recorded);
}

TEST_F(SystemProxyTest, TheModeStepStoresTheModeOnSuccess) {
  // The step combines the takeover with storing the mode, so both the settings file and the live
  // values are checked afterwards.
  auto stored = apply_system_proxy_mode(host, NetworkMode::SystemProxy, settings, data);
  ASSERT_TRUE(stored.has_value()) << stored.error().text;
  EXPECT_EQ(stored->network_mode, NetworkMode::SystemProxy);
  EXPECT_NE(read_file(data / "settings.json").find(R"("networkMode": "system_proxy")"), std::string::npos);
  EXPECT_EQ(live(), kOurs);

  // The settings returned by the first step go into the second. Switching to manual runs the
  // restoration, which also removes the record.
  stored = apply_system_proxy_mode(host, NetworkMode::Manual, *stored, data);
  ASSERT_TRUE(stored.has_value()) << stored.error().text;
  EXPECT_EQ(stored->network_mode, NetworkMode::Manual);
  EXPECT_EQ(live(), kUserSettings);
  EXPECT_FALSE(fs::exists(snapshot()));
}

TEST_F(SystemProxyTest, TheModeStepPutsEverythingBackWhenAChangeFails) {
  const auto originals = raw_values();
  for (int failing = 0; failing < 6; ++failing) {
    SCOPED_TRACE(failing);
    // Only one change fails, so the writes of the rollback that follows go through without the
    // test lifting the fault.
    internet.fail_change(failing);
    const auto stored = apply_system_proxy_mode(host, NetworkMode::SystemProxy, settings, data);
    ASSERT_FALSE(stored.has_value());
    // The final true says that the earlier settings are back. Unlike a bare takeover, the step
    // undoes its own failure before it returns, so neither a lease nor a stored mode remains.
    EXPECT_EQ(stored.error(), AppError::startup(StartupFailure::ProxyApply, "系统网络设置失败: injected failure", true));
    EXPECT_EQ(raw_values(), originals);
    EXPECT_FALSE(fs::exists(snapshot())) << "there was no lease before";
    EXPECT_FALSE(fs::exists(data / "settings.json")) << "the mode is not stored";
  }
}

TEST_F(SystemProxyTest, AFailedVerificationInTheModeStepRestoresTheEarlierSettings) {
  // Another program points the proxy elsewhere the moment our notice went out.
  internet.after_change([this, done = false](const std::string& entry) mutable {
    // This is the takeover's last notice, so the foreign value lands between the writes and the
    // verification. It must strike only once: the rollback sends notices too, and a second strike
    // would spoil its result.
    if (entry == "notify 37" && !std::exchange(done, true)) {
      ASSERT_TRUE(registry.write_value(platform::InternetTextValue::ProxyServer, "other:1"));
    }
  });
  const auto stored = apply_system_proxy_mode(host, NetworkMode::SystemProxy, settings, data);
  internet.after_change({});
  ASSERT_FALSE(stored.has_value());
  const CommandError error = to_command_error(stored.error());
  EXPECT_EQ(error.code, ErrorCode::PlatformError);
  EXPECT_EQ(error.stage, ErrorStage::Platform);
  EXPECT_EQ(error.message, "系统网络设置失败: Windows 系统代理未正确应用");
  EXPECT_EQ(error.user_message.description, "已恢复操作前的代理设置。");
  // The live server was "other:1", neither the earlier value nor the applied one, and the rollback
  // still puts the user's settings back.
  EXPECT_EQ(live(), kUserSettings);
  EXPECT_FALSE(fs::exists(snapshot()));
}

TEST_F(SystemProxyTest, TheModeStepPutsAnEarlierLeaseBackByteForByte) {
  ASSERT_TRUE(take_over());
  const std::string earlier = read_file(snapshot());
  // The next change to be made is the first write of the new takeover, by which time the lease on
  // disk has already been replaced.
  internet.fail_change(0);
  settings.mixed_port = 7999;
  ASSERT_FALSE(apply_system_proxy_mode(host, NetworkMode::SystemProxy, settings, data));
  // The earlier bytes go back as they were, so the lease is committed again and still holds the
  // user's first settings as its original.
  EXPECT_EQ(read_file(snapshot()), earlier);
  EXPECT_EQ(live(), kOurs);
}

TEST_F(SystemProxyTest, ARollbackThatReadsBackOtherValuesSaysTheSettingsWereNotRestored) {
  // By then the server, bypass list and script are written, so the rollback really has to put the
  // server back, which is the write the hook waits for.
  internet.fail_change(3);  // ProxyEnable of the takeover
  // The rollback's ProxyServer write is answered by another program's value.
  internet.after_change([this](const std::string& entry) {
    // There is no limit to one strike here: each time the rollback writes the user's server it is
    // overwritten, so reading back cannot succeed.
    if (entry == "ProxyServer=10.0.0.2:3128") {
      ASSERT_TRUE(registry.write_value(platform::InternetTextValue::ProxyServer, "x:1"));
    }
  });
  const auto done = apply_system_proxy_verified(host, settings);
  internet.after_change({});
  ASSERT_FALSE(done.has_value());
  // The field has to hold false rather than be empty: a rollback was tried and its result did not
  // match.
  EXPECT_EQ(done.error().restored, std::optional<bool>(false));
  EXPECT_EQ(to_command_error(done.error()).code, ErrorCode::PlatformError);
  // The lease is now the only record of the user's settings, so removing it would leave a later
  // restoration with nothing to give back.
  EXPECT_TRUE(fs::exists(snapshot())) << "the lease stays while the settings are not back";
}

TEST_F(SystemProxyTest, AResumedSessionTakesOverOnlyFreeOrOwnSettings) {
  // A script address of blanks counts as none, and a server left behind a switched-off proxy does
  // not matter, so these settings are free.
  set_live({.proxy_enable = 0, .proxy_server = "x:1", .proxy_override = std::nullopt, .auto_config_url = "  "});
  const auto free = read_system_proxy_state(host);
  ASSERT_TRUE(free.has_value());

  set_live({.proxy_enable = 1, .proxy_server = "corp:8080", .proxy_override = std::nullopt, .auto_config_url = std::nullopt});
  const auto taken = read_system_proxy_state(host);
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error(), AppError::startup(StartupFailure::ProxyChanged, std::string(kTakenByOtherConfigurationText)));

  set_live(kUserSettings);
  // The user's script does not stop a direct takeover; only the state check for resuming refuses
  // foreign settings. After it the live values are the application's own, and the check returns
  // them.
  ASSERT_TRUE(take_over());
  EXPECT_EQ(read_system_proxy_state(host), Result<WindowsProxySettings>(kOurs));
}

TEST_F(SystemProxyTest, ReapplyRefusesSettingsThatChangedDuringTheStartCheck) {
  // Settings without a script are needed here, because the state check accepts only free or own
  // settings.
  set_live(kFreeSettings);
  const auto seen = read_system_proxy_state(host);
  ASSERT_TRUE(seen.has_value());
  WindowsProxySettings changed = *seen;
  // Changing the bypass list leaves the settings free to take, so the refusal comes from the
  // comparison with what was seen and not from ownership.
  changed.proxy_override = "new";
  set_live(changed);
  internet.clear_journal();
  const auto applied = reapply_system_proxy(host, kPort, *seen);
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(applied.error(), AppError::startup(StartupFailure::ProxyChanged, std::string(kChangedDuringStartCheckText)));
  EXPECT_TRUE(internet.changes().empty());
}

TEST_F(SystemProxyTest, ReapplyGivesBackATakeoverThatFailedHalfWay) {
  set_live(kFreeSettings);
  const auto seen = read_system_proxy_state(host);
  ASSERT_TRUE(seen.has_value());
  // Fails the bypass list after the server has been written. Reapplying has to undo that write
  // itself, since no restoration is called afterwards.
  internet.fail_change(1);
  ASSERT_FALSE(reapply_system_proxy(host, kPort, *seen));
  EXPECT_EQ(live(), kFreeSettings);
  EXPECT_FALSE(fs::exists(snapshot()));
}

TEST_F(SystemProxyTest, TheGatedSyncVerifiesAndRestoresOnAFailedVerification) {
  set_live(kFreeSettings);
  int gate_entries = 0;
  // Runs the body at once and counts the calls, so the test can tell how often the gate was
  // entered.
  const OperationGate gate = [&](const std::function<Result<void>()>& body) {
    ++gate_entries;
    return body();
  };
  const auto seen = read_system_proxy_state(host);
  ASSERT_TRUE(seen.has_value());
  internet.after_change([this, done = false](const std::string& entry) mutable {
    // A script that appears after the last notice breaks the verification, although every write of
    // the takeover succeeded. It strikes once, so the rollback's own notice does not bring it
    // back.
    if (entry == "notify 37" && !std::exchange(done, true)) {
      ASSERT_TRUE(registry.write_value(platform::InternetTextValue::AutoConfigUrl, "http://pac/"));
    }
  });
  const auto synced = sync_system_proxy_gated(host, gate, settings, *seen);
  internet.after_change({});
  ASSERT_FALSE(synced.has_value());
  EXPECT_EQ(synced.error(), AppError::startup(StartupFailure::ProxyApply, "系统网络设置失败: Windows 系统代理未正确应用", true));
  // One entry covers takeover, verification and rollback. Entering again for the rollback would
  // let another operation in while the settings are half changed.
  EXPECT_EQ(gate_entries, 1);

  // Without expected settings there is no comparison with an earlier reading. With the hook gone
  // the same sync succeeds.
  ASSERT_TRUE(sync_system_proxy_gated(host, gate, settings, std::nullopt));
  EXPECT_EQ(live().proxy_server, "127.0.0.1:7890");

  // Does not call the body, so its conflict error must reach the caller unchanged.
  const OperationGate refusing = [](const std::function<Result<void>()>&) -> Result<void> {
    return fail(AppError::conflict("应用正在退出，未执行启动或代理切换"));
  };
  internet.clear_journal();
  const auto refused = switch_network_mode_gated(host, refusing, NetworkMode::Manual, settings);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, AppError::Kind::Conflict);
  // The empty journal shows that the switch does not even read the settings outside the gate.
  EXPECT_TRUE(internet.journal().empty());
}

}  // namespace
}  // namespace brimvale::proxy
