// The system proxy as the running application handles it: the status command, the start after a
// session that took the proxy over, a takeover record that cannot be read, and the stop and the quit
// that give the user's settings back.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "storage/app_log.h"
#include "storage/data_folder.h"
#include "support/headless_run.h"
#include "support/headless_system_proxy.h"
#include "support/scratch_folder.h"

namespace brimvale::testing {
namespace {

namespace fs = std::filesystem;

constexpr auto kProxyPatience = std::chrono::seconds(60);
constexpr const char* kStatusRequest = R"({"id":1,"command":"system_proxy_status","args":{}})";

std::string status_answer(const fs::path& home, bool active) {
  return fmt::format(R"({{"id":1,"ok":{{"active":{},"snapshotPath":"{}","platform":"windows"}}}})", active,
                     system_proxy_lease(home).string());
}

class SystemProxyAppTest : public ::testing::Test {
 protected:
  SystemProxyAppTest() { store_user_proxy_settings(home.path()); }

  // The user's values, then a takeover by a session that ended as `clean` says.
  void take_over_in_a_session(bool clean) {
    user = stored_proxy_values(home.path());
    take_system_proxy_over(home.path());
    ASSERT_NE(stored_proxy_values(home.path()), user);
    store_clean_shutdown(home.path(), clean);
  }

  // Starts the driver and waits for the status answer, which comes after the setup.
  std::string start_and_read_status(HeadlessChild& app) {
    app.send(kStatusRequest);
    const auto answer = app.wait_for_line(R"({"id":1,)", kProxyPatience);
    EXPECT_TRUE(answer.has_value());
    return answer.value_or("");
  }

  test::ScratchFolder home;
  StoredProxyValues user;
};

TEST_F(SystemProxyAppTest, StatusWithoutARecordNamesItsPathAndReadsNoSettings) {
  // Settings that cannot be read at all: the compatibility check meets them, the status must not.
  fs::remove(app_registry_store(home.path()));
  fs::create_directories(app_registry_store(home.path()));
  const ProgramRun run = run_headless(home.path(), std::string(kStatusRequest) + "\n" +
                                                       R"({"id":2,"command":"check_system_proxy_compatibility","args":{}})" "\n");
  const auto lines = text_lines(without_traffic_samples(run.out));
  EXPECT_THAT(lines, ::testing::Contains(status_answer(home.path(), false))) << run.out;
  const auto checked = std::find_if(lines.begin(), lines.end(), [](const std::string& line) { return line.starts_with(R"({"id":2,)"); });
  ASSERT_NE(checked, lines.end()) << run.out;
  EXPECT_TRUE(checked->starts_with(R"({"id":2,"err":)")) << *checked;
  EXPECT_EQ(run.exit_code, 0) << run.err;
}

TEST_F(SystemProxyAppTest, AStartAfterAnUncleanEndGivesTheUsersSettingsBack) {
  take_over_in_a_session(false);
  HeadlessChild app(home.path(), {});
  EXPECT_EQ(start_and_read_status(app), status_answer(home.path(), false));
  EXPECT_EQ(stored_proxy_values(home.path()), user);
  EXPECT_FALSE(fs::exists(system_proxy_lease(home.path())));
  EXPECT_EQ(app.stop().exit_code, 0);
}

TEST_F(SystemProxyAppTest, AStartAfterACleanEndKeepsTheTakeoverAndTheQuitGivesTheSettingsBack) {
  take_over_in_a_session(true);
  HeadlessChild app(home.path(), {});
  EXPECT_EQ(start_and_read_status(app), status_answer(home.path(), true));
  EXPECT_NE(stored_proxy_values(home.path()), user);

  const ProgramRun ended = app.stop();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  EXPECT_EQ(stored_proxy_values(home.path()), user);
  EXPECT_FALSE(fs::exists(system_proxy_lease(home.path())));
  EXPECT_NE(test::read_bytes(app_data_folder(home.path()) / "state.json").find(R"("cleanShutdown": true)"),
            std::string::npos);
}

// Also from a record that became unreadable during the session, where it still holds the settings
// from before the takeover.
TEST_F(SystemProxyAppTest, TheStopGivesTheSettingsBack) {
  for (const bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "a record cut after its original" : "a readable record");
    test::ScratchFolder case_home;
    store_user_proxy_settings(case_home.path());
    const StoredProxyValues user_values = stored_proxy_values(case_home.path());
    take_system_proxy_over(case_home.path());
    store_clean_shutdown(case_home.path(), true);
    HeadlessChild app(case_home.path(), {});
    EXPECT_EQ(start_and_read_status(app), status_answer(case_home.path(), true));
    const fs::path lease = system_proxy_lease(case_home.path());
    if (damaged) {
      const std::string written = test::read_bytes(lease);
      test::write_bytes(lease, written.substr(0, written.find("\"applied\"")));
    }

    app.send(R"({"id":2,"command":"stop_mihomo","args":{}})");
    const auto stopped = app.wait_for_line(R"({"id":2,)", kProxyPatience);
    ASSERT_TRUE(stopped.has_value());
    EXPECT_TRUE(stopped->starts_with(R"({"id":2,"ok":)")) << *stopped;
    EXPECT_EQ(stored_proxy_values(case_home.path()), user_values);
    EXPECT_FALSE(fs::exists(lease));
    EXPECT_EQ(app.stop().exit_code, 0);
  }
}

// Whatever cannot be read as the record is kept aside under a new name, and the start goes on. After
// a crash in the system-proxy mode nothing else records the user's values, and the settings still
// point at a port nothing listens on: they are switched off, with the values the record's surviving
// "original" still holds. A later session's takeover then records what it finds, never the
// application's address as the user's, and its end gives exactly that back.
TEST_F(SystemProxyAppTest, AnUnreadableRecordAfterACrashIsKeptAsideAndTheProxyIsSwitchedOff) {
  enum class Damage : std::uint8_t { Text, Folder, DanglingLink, Refused, Huge };
  struct Case {
    const char* name;
    Damage damage;
    bool taken_over;
    // The record's original survives: the part of the record kept (Text) is up to the member that
    // follows "original", and what follows; a record past the read limit is kept whole.
    bool cut_after_original = false;
    std::string text = {};
  };
  const std::vector<Case> cases = {
      {"cut after the original", Damage::Text, true, true, ""},
      {"invalid UTF-8 after the original", Damage::Text, true, true, "\"before\": \"\xff\xfe\x80"},
      {"cut inside the original", Damage::Text, true, false, R"({"original": {"platform": "windows", "proxy_en)"},
      {"empty", Damage::Text, true, false, ""},
      // Readable, but another platform's form: nothing in it to give back.
      {"a whole Linux record", Damage::Text, true, false, R"({"platform": "linux", "values": {}})"},
      {"a whole macOS record", Damage::Text, true, false, R"({"platform": "macos", "services": []})"},
      {"NUL bytes", Damage::Text, true, false, std::string(64, '\0')},
      {"a folder", Damage::Folder, true},
      {"a link to nothing", Damage::DanglingLink, true},
      {"refused to its reader", Damage::Refused, true},
      // Past the read limit; its first part still holds the whole record.
      {"100 MB", Damage::Huge, true, true},
      {"a folder without a takeover", Damage::Folder, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScratchFolder case_home;
    store_user_proxy_settings(case_home.path());
    const StoredProxyValues user_values = stored_proxy_values(case_home.path());
    const fs::path lease = system_proxy_lease(case_home.path());
    if (c.taken_over) take_system_proxy_over(case_home.path());
    store_clean_shutdown(case_home.path(), false);
    const StoredProxyValues before = stored_proxy_values(case_home.path());
    fs::create_directories(lease.parent_path());
    const std::string written = fs::exists(lease) ? test::read_bytes(lease) : "";
    fs::remove(lease);
    std::vector<std::string> arguments;
    switch (c.damage) {
      case Damage::Text:
        test::write_bytes(lease, c.cut_after_original ? written.substr(0, written.find("\"applied\"")) + c.text : c.text);
        break;
      case Damage::Folder: fs::create_directories(lease / "inside"); break;
      case Damage::DanglingLink: fs::create_symlink(lease.parent_path() / "nowhere", lease); break;
      case Damage::Refused:
        test::write_bytes(lease, written);
        arguments.push_back("--refuse-reads-of=" + lease.filename().string());
        break;
      case Damage::Huge:
        test::write_bytes(lease, written);
        fs::resize_file(lease, std::uintmax_t{100} * 1024 * 1024);
        break;
    }

    {
      HeadlessChild app(case_home.path(), arguments);
      EXPECT_EQ(start_and_read_status(app), status_answer(case_home.path(), false));
      ASSERT_EQ(app.stop().exit_code, 0);
    }
    const StoredProxyValues after = stored_proxy_values(case_home.path());
    if (!c.taken_over) {
      EXPECT_EQ(after, before) << "settings that are not the application's stay as they are";
    } else if (c.cut_after_original) {
      EXPECT_EQ(after, user_values) << "the user's values from the record's original";
    } else {
      ASSERT_TRUE(after[0].has_value());
      EXPECT_EQ(after[0]->data, (std::vector<std::uint8_t>{0, 0, 0, 0})) << "ProxyEnable 0";
      EXPECT_EQ(std::vector(after.begin() + 1, after.end()), std::vector(before.begin() + 1, before.end()))
          << "the rest as found";
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(lease)));
    std::vector<std::string> kept;
    for (const std::string& name : test::entry_names(lease.parent_path())) {
      if (name.starts_with("system-proxy-snapshot.json.unreadable-")) kept.push_back(name);
    }
    ASSERT_EQ(kept.size(), 1u) << "one entry kept aside";
    if (c.damage == Damage::Folder) {
      EXPECT_TRUE(fs::is_directory(lease.parent_path() / kept[0] / "inside"));
    }

    const auto data = app_data_folder(case_home.path());
    const auto port = nlohmann::json::parse(test::read_bytes(data / "settings.json"))["mixedPort"].get<int>();
    const std::string warning =
        !c.taken_over ? "系统代理快照无法读取，已另存为 " + kept[0] + "；系统代理设置保持不变"
        : c.cut_after_original
            ? "系统代理快照无法读取，已另存为 " + kept[0] + "；已按其中记录的原设置恢复代理服务器、例外列表和 PAC 地址，并关闭系统代理"
            : fmt::format("系统代理快照无法读取，已另存为 {}；系统代理曾指向本应用的端口 {}，已关闭系统代理", kept[0], port);
    const auto log = read_app_log_file(data / storage::kAppLogFile);
    EXPECT_TRUE(std::ranges::any_of(log, [&warning](const StoredLogEntry& entry) {
      return entry.message == warning && entry.level == static_cast<int>(storage::AppLogLevel::Warn);
    })) << warning;

    // A later session takes over and ends: what it found comes back.
    const StoredProxyValues found = stored_proxy_values(case_home.path());
    take_system_proxy_over(case_home.path());
    store_clean_shutdown(case_home.path(), true);
    HeadlessChild later(case_home.path(), {});
    EXPECT_EQ(start_and_read_status(later), status_answer(case_home.path(), true));
    ASSERT_EQ(later.stop().exit_code, 0);
    EXPECT_EQ(stored_proxy_values(case_home.path()), found);
  }
}

}  // namespace
}  // namespace brimvale::testing
