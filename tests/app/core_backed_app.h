/*
 * Construction points the host's MIHOMO_BIN at a launcher script that is given the control file's
 * path, then stores two free ports in the settings. A test sends commands through call, or through
 * ok and error_message, which also check the outcome. The usual order is paste, then start_core,
 * which reads the active configuration back from the data folder unless it is given one. The
 * fake's journal in the script folder is what start_core waits on and what the journal readers
 * return, and it grows over the life of the object.
 */
#pragma once
// A whole application whose core is the fake: its control file and journal, profiles pasted through
// the command table, and the core started on the active configuration, for the node commands' tests.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/application.h"
#include "config/user_rule_grammar.h"
#include "core/runtime.h"
#include "platform/linux_file_system.h"
#include "storage/settings_store.h"
#include "support/fake_core_harness.h"
#include "support/faulty_file_system.h"
#include "support/installed_app_log.h"
#include "support/script_folder.h"
#include "support/test_application.h"

namespace brimvale::app::testing_support {

// An absent file gives nullopt and an empty one an empty string, so a test can tell the two apart.
inline std::optional<std::string> file_bytes(const std::filesystem::path& file) {
  if (!std::filesystem::exists(file)) return std::nullopt;
  return fake_core::read_file(file.string());
}

class CoreBackedApp {
 public:
  explicit CoreBackedApp(ApplicationOptions options = {}) : fixture_(std::move(options), &disk_) {
    set_control(nlohmann::json::object());
    const std::string launcher = fake_core::fake_core_launcher((scripts_ / "control.json").string());
    fixture_.host().variables["MIHOMO_BIN"] = scripts_.write_script("bin/mihomo", launcher).string();
    // Must be set before settings() and store_settings() below, which both work on data_.
    data_ = fixture_.data_folder();
    // Loaded first so that only the two ports change and the other settings keep their loaded
    // values.
    AppSettings stored = settings();
    stored.mixed_port = static_cast<std::uint16_t>(fake_core::free_port());
    stored.controller_port = static_cast<std::uint16_t>(fake_core::free_port());
    store_settings(stored);
  }
  // The body runs while every member still exists, so the core is stopped before the application
  // and the script folder go. The result is dropped because a test may have stopped the core
  // already or never started one.
  ~CoreBackedApp() { (void)core::stop_core_process(app().core_runtime(), app().core_services()); }
  CoreBackedApp(const CoreBackedApp&) = delete;
  CoreBackedApp& operator=(const CoreBackedApp&) = delete;

  // Replaces the fake's control file (the journal stays).
  void set_control(nlohmann::json control) const {
    // Set on each call, over any "journal" the caller passed, so a replaced control file keeps
    // writing to the same journal.
    control["journal"] = journal_path();
    (void)scripts_.write_file("control.json.new", control.dump());
    // The rename swaps the file in one step: a reader finds either the old text or the new one,
    // not a half-written file.
    std::filesystem::rename(scripts_ / "control.json.new", scripts_ / "control.json");
  }
  // Makes the core binary impossible to find.
  void remove_core_binary() { fixture_.host().variables["MIHOMO_BIN"] = (scripts_ / "bin" / "missing").string(); }

  Application& app() { return fixture_.app(); }
  test::TestApplication& fixture() { return fixture_; }
  test::FaultyFileSystem& disk() { return disk_; }
  [[nodiscard]] const std::filesystem::path& data() const { return data_; }

  CommandReply call(std::string_view command, const nlohmann::json& args = nlohmann::json::object()) {
    return fixture_.call(command, args.dump());
  }
  IpcValue ok(std::string_view command, const nlohmann::json& args = nlohmann::json::object()) {
    CommandReply reply = call(command, args);
    EXPECT_TRUE(reply) << command << ": " << reply.error().dump();
    return reply.value_or(IpcValue());
  }
  // The message of a failed command.
  std::string error_message(std::string_view command, const nlohmann::json& args = nlohmann::json::object()) {
    CommandReply reply = call(command, args);
    EXPECT_FALSE(reply) << command << " answered " << reply.value_or(IpcValue()).dump();
    // An unexpected success gives an empty string, and an error that is not an object gives its
    // dump, so the caller's comparison fails with something readable.
    if (reply || !reply.error().is_object()) return reply ? std::string() : reply.error().dump();
    return reply.error()["message"].get<std::string>();
  }

  AppSettings settings() {
    auto loaded = storage::load_app_settings(fs_, data_, &routing::normalize_user_rules);
    EXPECT_TRUE(loaded) << loaded.error().text;
    return loaded.value_or(AppSettings{});
  }
  void store_settings(const AppSettings& settings) { ASSERT_TRUE(storage::store_app_settings(fs_, data_, settings)); }
  PersistentAppState state() { return storage::load_persistent_state(fs_, data_).value(); }

  // A new inline profile whose first revision is applied; its id and revision id.
  std::pair<Uuid, Uuid> paste(const std::string& source, std::string_view name = "Nodes") {
    const IpcValue created = ok("create_inline_profile", {{"displayName", name}, {"source", source}});
    // After a failed command ok() returns a null value; indexing it for ids would throw, so two
    // default ids are returned instead.
    if (!created.is_object()) return {};
    return {*Uuid::parse(created["profile"]["id"].get<std::string>()),
            *Uuid::parse(created["revision"]["id"].get<std::string>())};
  }

  // Starts the core on `config`, or on the active configuration, and waits until it runs.
  void start_core(std::optional<std::string> config = std::nullopt) {
    if (!config) config = app().profile_store().read_active_config(data_).value();
    ASSERT_TRUE(config.has_value());
    // Counted before the start because earlier cores left their entries: after one earlier run
    // this is 1 and the wait below is for 2.
    const std::size_t running = journal_count("running");
    auto started = core::start_core(app().core_runtime(), app().core_services(), *config);
    ASSERT_TRUE(started) << started.error().text;
    ASSERT_TRUE(fake_core::wait_for_journal(journal_path(), "running", running + 1));
  }

  [[nodiscard]] std::string journal_path() const { return (scripts_ / "journal.jsonl").string(); }
  [[nodiscard]] std::vector<nlohmann::json> journal() const { return fake_core::read_journal(journal_path()); }
  [[nodiscard]] std::vector<nlohmann::json> journal(std::string_view kind) const {
    std::vector<nlohmann::json> entries;
    for (nlohmann::json& entry : journal()) {
      if (entry["kind"] == kind) entries.push_back(std::move(entry));
    }
    return entries;
  }
  [[nodiscard]] std::size_t journal_count(std::string_view kind) const {
    return fake_core::count_journal(journal_path(), kind);
  }

  // Declared before the application, so it is built first and destroyed last.
  test::InstalledAppLog log;

 private:
  // The helpers' own way to settings and state, which faults added to disk_ do not touch.
  platform::LinuxFileSystem fs_;
  brimvale::testing::ScriptFolder scripts_;
  // Must stay above fixture_, which is constructed with its address.
  test::FaultyFileSystem disk_;
  test::TestApplication fixture_;
  std::filesystem::path data_;
};

}  // namespace brimvale::app::testing_support
