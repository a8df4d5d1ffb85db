#pragma once
// A whole application whose core is the fake and whose subscriptions come from a loopback test
// server over plain HTTP: every subscription URL carries a token, and the fixture checks at its end
// that the token reached no log line, event, answer or error.

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/application.h"
#include "core/runtime.h"
#include "platform/linux_file_system.h"
#include "routing/user_rule_grammar.h"
#include "storage/data_folder.h"
#include "storage/profile_store.h"
#include "storage/settings_store.h"
#include "support/fake_core_harness.h"
#include "support/installed_app_log.h"
#include "support/script_folder.h"
#include "support/subscription_server.h"
#include "support/test_application.h"

namespace brimvale::app::testing_support {

using namespace std::chrono_literals;

inline constexpr std::string_view kToken = "SECRET123";

inline std::string subscription_yaml(std::string_view domain) {
  return "mode: rule\nproxies:\n  - {name: \"HK 1\", type: socks5, server: 127.0.0.1, port: 1}\n"
         "proxy-groups:\n  - {name: \"Out\", type: select, proxies: [\"HK 1\"]}\nrules:\n  - DOMAIN-SUFFIX," +
         std::string(domain) + ",Out\n  - MATCH,Out\n";
}

inline std::optional<std::string> file_bytes(const std::filesystem::path& file) {
  if (!std::filesystem::exists(file)) return std::nullopt;
  return fake_core::read_file(file.string());
}

inline ApplicationOptions with_short_poller(std::chrono::milliseconds interval) {
  ApplicationOptions options;
  options.subscriptions.usage.pass_interval = interval;
  return options;
}

class SubscriptionApp : public ::testing::Test {
 protected:
  explicit SubscriptionApp(ApplicationOptions options = {}) : fixture_(std::move(options)) {
    set_control(nlohmann::json::object());
    const std::string launcher = fake_core::fake_core_launcher((scripts_ / "control.json").string());
    fixture_.host().variables["MIHOMO_BIN"] = scripts_.write_script("bin/mihomo", launcher).string();
    data_ = fixture_.data_folder();
    auto settings = storage::load_app_settings(fs_, data_, &routing::normalize_user_rules);
    EXPECT_TRUE(settings) << settings.error().text;
    settings->mixed_port = static_cast<std::uint16_t>(fake_core::free_port());
    settings->controller_port = static_cast<std::uint16_t>(fake_core::free_port());
    EXPECT_TRUE(storage::store_app_settings(fs_, data_, *settings));
  }
  ~SubscriptionApp() override { (void)core::stop_core_process(app().core_runtime(), app().core_services()); }

  void TearDown() override {
    for (const auto& line : log_.lines()) EXPECT_EQ(line.message.find(kToken), std::string::npos) << line.message;
    for (const auto& [name, payload] : fixture_.page().events()) {
      EXPECT_EQ(payload.dump().find(kToken), std::string::npos) << name << ": " << payload.dump();
    }
    for (const auto& answer : answers_) EXPECT_EQ(answer.find(kToken), std::string::npos) << answer;
  }

  void set_control(nlohmann::json control) const {
    control["journal"] = (scripts_ / "journal.jsonl").string();
    (void)scripts_.write_file("control.json.new", control.dump());
    std::filesystem::rename(scripts_ / "control.json.new", scripts_ / "control.json");
  }

  Application& app() { return fixture_.app(); }

  // The subscription URL of `path` on the test server, with the token in its query.
  [[nodiscard]] std::string url(std::string_view path) const {
    return server_.url(std::string(path) + "?token=" + std::string(kToken));
  }
  [[nodiscard]] std::size_t requests_to(std::string_view path) const {
    std::size_t count = 0;
    for (const auto& seen : server_.journal()) count += seen.target.starts_with(std::string(path) + "?");
    return count;
  }

  // The answer or the error value, both kept for the token check.
  CommandReply call(std::string_view command, const nlohmann::json& args) {
    CommandReply reply = fixture_.call(command, args.dump());
    answers_.push_back(reply ? reply->dump() : reply.error().dump());
    return reply;
  }
  IpcValue ok(std::string_view command, const nlohmann::json& args) {
    CommandReply reply = call(command, args);
    EXPECT_TRUE(reply) << command << ": " << reply.error().dump();
    return reply.value_or(IpcValue());
  }
  IpcValue err(std::string_view command, const nlohmann::json& args) {
    CommandReply reply = call(command, args);
    EXPECT_FALSE(reply) << command << ": " << (reply ? reply->dump() : "");
    return reply ? IpcValue() : reply.error();
  }
  // The call on a thread of its own, for a test that acts while it runs.
  std::future<CommandReply> call_async(std::string command, nlohmann::json args) {
    return std::async(std::launch::async, [this, command = std::move(command), args = std::move(args)] {
      return fixture_.call(command, args.dump());
    });
  }
  void keep_answer(const CommandReply& reply) { answers_.push_back(reply ? reply->dump() : reply.error().dump()); }

  IpcValue import(std::string_view path, nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json args = {{"displayName", "Sub"}, {"url", url(path)}, {"userAgent", "clash.meta"}};
    args.update(extra);
    return ok("create_subscription_profile", args);
  }
  static Uuid id_of(const IpcValue& answer, std::string_view key) {
    return *Uuid::parse(answer[std::string(key)]["id"].get<std::string>());
  }

  // Polls the task's status until `done` holds for it.
  template <typename Done>
  bool task_reaches(const Uuid& task_id, Done done, std::chrono::milliseconds limit = 10s) {
    return fake_core::eventually(
        [&] {
          const auto status = fixture_.call("subscription_task_status", nlohmann::json{{"taskId", task_id.to_string()}}.dump());
          return status && !status->is_null() && done(*status);
        },
        limit);
  }

  std::vector<std::string> profile_folders() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(data_ / "profiles")) names.push_back(entry.path().filename());
    return names;
  }
  std::filesystem::path profile_file(const Uuid& profile_id, std::string_view name) const {
    return storage::profile_directory(data_, profile_id) / name;
  }
  std::optional<nlohmann::ordered_json> status_document(const Uuid& profile_id) const {
    const auto bytes = file_bytes(profile_file(profile_id, "subscription-status.json"));
    if (!bytes) return std::nullopt;
    return nlohmann::ordered_json::parse(*bytes);
  }

  // Starts the core through the application on the active configuration and waits until it runs.
  void start_core() {
    const auto active = app().profile_store().read_active_config(data_).value();
    ASSERT_TRUE(active.has_value());
    const std::size_t running = fake_core::count_journal(journal_path(), "running");
    auto started = core::start_core(app().core_runtime(), app().core_services(), *active);
    ASSERT_TRUE(started) << started.error().text;
    ASSERT_TRUE(fake_core::wait_for_journal(journal_path(), "running", running + 1));
  }
  [[nodiscard]] std::string journal_path() const { return (scripts_ / "journal.jsonl").string(); }
  [[nodiscard]] std::vector<nlohmann::json> core_journal() const { return fake_core::read_journal(journal_path()); }

  test::InstalledAppLog log_;
  platform::LinuxFileSystem fs_;
  brimvale::testing::ScriptFolder scripts_;
  brimvale::testing::SubscriptionServer server_{brimvale::testing::SubscriptionServer::Scheme::Http};
  test::TestApplication fixture_;
  std::filesystem::path data_;
  std::vector<std::string> answers_;
};

}  // namespace brimvale::app::testing_support
