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

constexpr auto kPatience = std::chrono::seconds(60);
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
    const auto answer = app.wait_for_line(R"({"id":1,)", kPatience);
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

TEST_F(SystemProxyAppTest, TheStopGivesTheSettingsBack) {
  take_over_in_a_session(true);
  HeadlessChild app(home.path(), {});
  EXPECT_EQ(start_and_read_status(app), status_answer(home.path(), true));

  app.send(R"({"id":2,"command":"stop_mihomo","args":{}})");
  const auto stopped = app.wait_for_line(R"({"id":2,)", kPatience);
  ASSERT_TRUE(stopped.has_value());
  EXPECT_TRUE(stopped->starts_with(R"({"id":2,"ok":)")) << *stopped;
  EXPECT_EQ(stored_proxy_values(home.path()), user);
  EXPECT_FALSE(fs::exists(system_proxy_lease(home.path())));
  EXPECT_EQ(app.stop().exit_code, 0);
}

// Whatever cannot be read as the record is kept aside under a new name, and the start goes on; the
// warning says when the system proxy still points at the application, since nothing left records the
// user's own values.
TEST_F(SystemProxyAppTest, AnUnreadableRecordIsKeptAsideAndTheStartGoesOn) {
  const std::string damaged = R"({"original": {"platform": "windows", "proxy_en)";
  struct Case {
    const char* name;
    bool taken_over;
    bool folder;  // else damaged text
  };
  const Case cases[] = {
      {"damaged text after a takeover", true, false},
      {"a folder at the record's name", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScratchFolder case_home;
    store_user_proxy_settings(case_home.path());
    if (c.taken_over) {
      take_system_proxy_over(case_home.path());
      store_clean_shutdown(case_home.path(), false);
    }
    const StoredProxyValues before = stored_proxy_values(case_home.path());
    const fs::path lease = system_proxy_lease(case_home.path());
    fs::create_directories(lease.parent_path());
    fs::remove(lease);
    if (c.folder) {
      fs::create_directories(lease / "inside");
    } else {
      test::write_bytes(lease, damaged);
    }

    HeadlessChild app(case_home.path(), {});
    EXPECT_EQ(start_and_read_status(app), status_answer(case_home.path(), false));
    EXPECT_EQ(stored_proxy_values(case_home.path()), before) << "the settings are left as they are";
    EXPECT_FALSE(fs::exists(fs::symlink_status(lease)));

    std::vector<std::string> kept;
    for (const std::string& name : test::entry_names(lease.parent_path())) {
      if (name.starts_with("system-proxy-snapshot.json.unreadable-")) kept.push_back(name);
    }
    ASSERT_EQ(kept.size(), 1u) << "one entry kept aside";
    if (c.folder) {
      EXPECT_TRUE(fs::is_directory(lease.parent_path() / kept[0] / "inside"));
    } else {
      EXPECT_EQ(test::read_bytes(lease.parent_path() / kept[0]), damaged);
    }

    ASSERT_EQ(app.stop().exit_code, 0);
    const auto data = app_data_folder(case_home.path());
    const auto port = nlohmann::json::parse(test::read_bytes(data / "settings.json"))["mixedPort"].get<int>();
    const std::string warning =
        c.taken_over ? fmt::format("系统代理快照无法读取，已另存为 {}；系统代理仍指向本应用的端口 {}，请在系统设置中手动关闭系统代理",
                                   kept[0], port)
                     : "系统代理快照无法读取，已另存为 " + kept[0] + "；系统代理设置保持不变";
    const auto log = read_app_log_file(data / storage::kAppLogFile);
    EXPECT_TRUE(std::ranges::any_of(log, [&warning](const StoredLogEntry& entry) {
      return entry.message == warning && entry.level == static_cast<int>(storage::AppLogLevel::Warn);
    })) << warning;
  }
}

}  // namespace
}  // namespace brimvale::testing
