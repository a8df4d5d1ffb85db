/*
 * Sets up a test application whose core binary is a launcher for the fake core. The control file
 * in scripts_ tells the fake how to behave and where to journal, and tests read that journal back
 * to see what reached it. Control file, launcher and settings are written in the constructor,
 * before start_core can be called. The destructor stops the core while the fixture and the script
 * folder still exist.
 */
#include "support/fake_core_app.h"

#include <utility>

#include <gtest/gtest.h>

#include "config/user_rule_grammar.h"
#include "core/runtime.h"
#include "platform/linux_file_system.h"
#include "storage/settings_store.h"
#include "support/fake_core_harness.h"

namespace brimvale::test {

FakeCoreApp::FakeCoreApp(Options options) : fixture_(std::move(options.application), options.fs, nullptr, nullptr, options.tun_network) {
  set_control(nlohmann::json::object());
  const std::string launcher = fake_core::fake_core_launcher((scripts_ / "control.json").string());
  fixture_.host().variables["MIHOMO_BIN"] = scripts_.write_script("bin/mihomo", launcher).string();
  data_ = fixture_.data_folder();
  // Settings are read and written through a plain file system, not options.fs, so these calls do
  // not reach one the test passed in.
  platform::LinuxFileSystem fs;
  auto settings = storage::load_app_settings(fs, data_, &routing::normalize_user_rules);
  EXPECT_TRUE(settings) << settings.error().text;
  settings->mixed_port = static_cast<std::uint16_t>(fake_core::free_port());
  settings->controller_port = static_cast<std::uint16_t>(fake_core::free_port());
  if (options.controller_secret) settings->controller_secret = *options.controller_secret;
  EXPECT_TRUE(storage::store_app_settings(fs, data_, *settings));
}

FakeCoreApp::~FakeCoreApp() { (void)core::stop_core_process(app().core_runtime(), app().core_services()); }

void FakeCoreApp::set_control(nlohmann::json control) const {
  control["journal"] = journal_path();
  (void)scripts_.write_file("control.json.new", control.dump());
  std::filesystem::rename(scripts_ / "control.json.new", scripts_ / "control.json");
}

void FakeCoreApp::start_core(const std::string& config) {
  // Counted before the start so that entries of earlier runs cannot end the wait: with two already
  // there, it waits for a third.
  const std::size_t running = journal_count("running");
  auto started = core::start_core(app().core_runtime(), app().core_services(), config);
  ASSERT_TRUE(started) << started.error().text;
  ASSERT_TRUE(fake_core::wait_for_journal(journal_path(), "running", running + 1));
}

std::string FakeCoreApp::journal_path() const { return (scripts_ / "journal.jsonl").string(); }

std::vector<nlohmann::json> FakeCoreApp::journal() const { return fake_core::read_journal(journal_path()); }

std::size_t FakeCoreApp::journal_count(std::string_view kind) const {
  return fake_core::count_journal(journal_path(), kind);
}

}  // namespace brimvale::test
