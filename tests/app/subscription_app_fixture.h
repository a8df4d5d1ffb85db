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
#include "platform/linux_file_system.h"
#include "storage/data_folder.h"
#include "storage/profile_store.h"
#include "support/fake_core_app.h"
#include "support/fake_core_harness.h"
#include "support/installed_app_log.h"
#include "support/subscription_server.h"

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
  explicit SubscriptionApp(ApplicationOptions options = {}) : core_({.application = std::move(options)}) {}

  void TearDown() override {
    for (const auto& line : log_.lines()) EXPECT_EQ(line.message.find(kToken), std::string::npos) << line.message;
    for (const auto& [name, payload] : core_.test_app().page().events()) {
      EXPECT_EQ(payload.dump().find(kToken), std::string::npos) << name << ": " << payload.dump();
    }
    for (const auto& answer : answers_) EXPECT_EQ(answer.find(kToken), std::string::npos) << answer;
  }

  Application& app() { return core_.app(); }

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
    CommandReply reply = core_.test_app().call(command, args.dump());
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
      return core_.test_app().call(command, args.dump());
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
          const auto status = core_.test_app().call("subscription_task_status", nlohmann::json{{"taskId", task_id.to_string()}}.dump());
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
    core_.start_core(*active);
  }
  [[nodiscard]] std::vector<nlohmann::json> core_journal() const { return core_.journal(); }

  test::InstalledAppLog log_;
  platform::LinuxFileSystem fs_;
  brimvale::testing::SubscriptionServer server_{brimvale::testing::SubscriptionServer::Scheme::Http};
  test::FakeCoreApp core_;
  std::filesystem::path data_ = core_.data_folder();
  std::vector<std::string> answers_;
};

}  // namespace brimvale::app::testing_support
