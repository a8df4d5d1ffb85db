// Deleting profiles through the command on a whole application whose core is the fake: the stop that
// comes first when the profile is the one in use, the refusals that change nothing, a deletion cut
// off after any single change of the disk and finished by the next start, and links in the staging
// folder that the clean-up removes without following them.

#include "app/commands/profile_delete.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/error_reporting.h"
#include "app/setup.h"
#include "config/user_rule_grammar.h"
#include "core/runtime.h"
#include "platform/linux_file_system.h"
#include "records/events.h"
#include "storage/data_folder.h"
#include "storage/profile_deletion.h"
#include "storage/profile_references.h"
#include "storage/settings_store.h"
#include "storage/state_update.h"
#include "support/fake_core_app.h"
#include "support/fake_core_harness.h"
#include "support/installed_app_log.h"
#include "support/scratch_folder.h"
#include "support/test_application.h"

namespace brimvale::app {
namespace {

const std::string kDeleteSource =
    "mode: rule\nproxies:\n  - {name: \"HK 1\", type: socks5, server: 127.0.0.1, port: 1}\n"
    "proxy-groups:\n  - {name: \"Out\", type: select, proxies: [\"HK 1\"]}\nrules:\n  - MATCH,Out\n";

std::optional<std::string> bytes_unless_gone(const std::filesystem::path& file) {
  if (!std::filesystem::exists(std::filesystem::symlink_status(file))) return std::nullopt;
  return fake_core::read_file(file.string());
}

bool present(const std::filesystem::path& path) { return std::filesystem::exists(std::filesystem::symlink_status(path)); }

// The real file system, which stops changing anything once a set number of changes went through: the
// disk as a process killed right after that change leaves it. Reads keep working, as they change
// nothing; every later change fails with EIO until the disk is thawed (the next start).
class FreezingFileSystem final : public platform::FileSystem {
 public:
  // From now on, `changes` more changes go through.
  void freeze_after(int changes) {
    const std::lock_guard hold(mutex_);
    remaining_ = changes;
  }
  void thaw() {
    const std::lock_guard hold(mutex_);
    remaining_.reset();
  }
  // Whether a change was refused since the last freeze_after.
  [[nodiscard]] bool frozen() const {
    const std::lock_guard hold(mutex_);
    return remaining_ && *remaining_ < 0;
  }

  platform::SysResult<platform::FileInfo> status(const std::filesystem::path& path) override { return real_.status(path); }
  platform::SysResult<platform::FileInfo> link_status(const std::filesystem::path& path) override {
    return real_.link_status(path);
  }
  platform::SysResult<std::filesystem::path> canonical(const std::filesystem::path& path) override {
    return real_.canonical(path);
  }
  platform::SysResult<void> make_directory(const std::filesystem::path& path, std::uint32_t mode) override {
    if (!change()) return refused();
    return real_.make_directory(path, mode);
  }
  platform::SysResult<platform::Fd> create_file(const std::filesystem::path& path, std::uint32_t mode) override {
    if (!change()) return refused();
    return real_.create_file(path, mode);
  }
  platform::SysResult<platform::Fd> open_directory(const std::filesystem::path& path) override {
    return real_.open_directory(path);
  }
  platform::SysResult<platform::Fd> open_directory_at(platform::Fd folder, const std::string& name) override {
    return real_.open_directory_at(folder, name);
  }
  platform::SysResult<std::size_t> write(platform::Fd file, std::string_view bytes) override {
    if (!change()) return refused();
    return real_.write(file, bytes);
  }
  platform::SysResult<void> sync(platform::Fd file) override { return real_.sync(file); }
  platform::SysResult<void> close(platform::Fd file) override { return real_.close(file); }
  platform::SysResult<platform::FileInfo> status_of(platform::Fd file) override { return real_.status_of(file); }
  platform::SysResult<platform::FileInfo> link_status_at(platform::Fd folder, const std::string& name) override {
    return real_.link_status_at(folder, name);
  }
  platform::SysResult<std::vector<std::string>> list_directory(platform::Fd folder) override {
    return real_.list_directory(folder);
  }
  platform::SysResult<void> set_mode(platform::Fd file, std::uint32_t mode) override {
    if (!change()) return refused();
    return real_.set_mode(file, mode);
  }
  platform::SysResult<void> set_mode_at(platform::Fd folder, const std::string& name, std::uint32_t mode) override {
    if (!change()) return refused();
    return real_.set_mode_at(folder, name, mode);
  }
  platform::SysResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (!change()) return refused();
    return real_.rename(from, to);
  }
  platform::SysResult<void> link(const std::filesystem::path& existing, const std::filesystem::path& new_name) override {
    if (!change()) return refused();
    return real_.link(existing, new_name);
  }
  platform::SysResult<void> remove_file(const std::filesystem::path& path) override {
    if (!change()) return refused();
    return real_.remove_file(path);
  }
  platform::SysResult<void> remove_file_at(platform::Fd folder, const std::string& name) override {
    if (!change()) return refused();
    return real_.remove_file_at(folder, name);
  }
  platform::SysResult<void> remove_directory_at(platform::Fd folder, const std::string& name) override {
    if (!change()) return refused();
    return real_.remove_directory_at(folder, name);
  }
  platform::SysResult<std::string> read_file(const std::filesystem::path& path, std::uint64_t max_bytes) override {
    return real_.read_file(path, max_bytes);
  }

 private:
  bool change() {
    const std::lock_guard hold(mutex_);
    if (!remaining_) return true;
    return --*remaining_ >= 0;
  }
  static std::unexpected<platform::SystemError> refused() { return std::unexpected(platform::SystemError{EIO}); }

  platform::LinuxFileSystem real_;
  mutable std::mutex mutex_;
  std::optional<int> remaining_;
};

class DeleteProfileCommand : public ::testing::Test {
 protected:
  Application& app() { return core_.app(); }

  CommandReply call(std::string_view command, const nlohmann::json& args) { return core_.test_app().call(command, args.dump()); }
  CommandReply remove(const Uuid& id, bool confirmed = true) {
    return call("delete_profile", {{"profileId", id.to_string()}, {"confirmed", confirmed}});
  }

  // A pasted profile, applied at once: the active one from then on.
  Uuid paste(std::string_view name) {
    const CommandReply created = call("create_inline_profile", {{"displayName", name}, {"source", kDeleteSource}});
    EXPECT_TRUE(created) << created.error().dump();
    return created ? *Uuid::parse((*created)["profile"]["id"].get<std::string>()) : Uuid();
  }

  // Starts the core on the active configuration, as a start the user asked for leaves it.
  void start_core() {
    ASSERT_TRUE(storage::update_persistent_state(fs_, data_, [](PersistentAppState& state) { state.desired_running = true; }));
    const auto active = app().profile_store().read_active_config(data_).value();
    ASSERT_TRUE(active.has_value());
    core_.start_core(*active);
  }
  bool core_running() {
    return core::build_runtime_status(app().core_runtime(), app().core_services()).phase == CoreRunState::Running;
  }

  [[nodiscard]] std::filesystem::path folder(const Uuid& id) const { return storage::profile_directory(data_, id); }
  [[nodiscard]] std::filesystem::path staged(const Uuid& id) const { return storage::deleted_profile_directory(data_, id); }
  [[nodiscard]] std::filesystem::path journal() const { return storage::profile_deletion_journal_path(data_); }
  [[nodiscard]] std::filesystem::path active_config() const { return data_ / "runtime" / "active.yaml"; }
  [[nodiscard]] nlohmann::json state() const { return nlohmann::json::parse(*bytes_unless_gone(data_ / "state.json")); }

  // Everything a deletion may change, as bytes.
  struct Snapshot {
    std::optional<std::string> state, settings, active, metadata;
    bool operator==(const Snapshot&) const = default;
  };
  Snapshot snapshot(const Uuid& id) const {
    return {bytes_unless_gone(data_ / "state.json"), bytes_unless_gone(data_ / "settings.json"),
            bytes_unless_gone(active_config()), bytes_unless_gone(folder(id) / "metadata.json")};
  }

  // The profile is gone from every place, nothing of its deletion is left, and no profile is active.
  void expect_deleted_active(const Uuid& id) const {
    EXPECT_FALSE(present(folder(id)));
    EXPECT_FALSE(present(staged(id)));
    EXPECT_FALSE(present(journal()));
    EXPECT_FALSE(present(active_config()));
    const auto now = state();
    EXPECT_TRUE(now["activeProfileId"].is_null()) << now.dump();
    EXPECT_TRUE(now["activeRevisionId"].is_null()) << now.dump();
    EXPECT_EQ(now["desiredRunning"], false);
  }

  std::vector<std::string> event_names() {
    std::vector<std::string> names;
    for (const auto& [name, payload] : core_.test_app().page().events()) names.push_back(name);
    return names;
  }
  std::vector<IpcValue> payloads_of(std::string_view event) {
    std::vector<IpcValue> payloads;
    for (const auto& [name, payload] : core_.test_app().page().events()) {
      if (name == event) payloads.push_back(payload);
    }
    return payloads;
  }

  test::InstalledAppLog log_;
  platform::LinuxFileSystem fs_;
  FreezingFileSystem disk_;
  test::FakeCoreApp core_{{.fs = &disk_}};
  std::filesystem::path data_ = core_.data_folder();
};

TEST_F(DeleteProfileCommand, DeletingTheProfileInUseStopsTheCoreFirstAndLeavesNoProfileActive) {
  const Uuid id = paste("In use");
  start_core();
  ASSERT_TRUE(core_running());

  const CommandReply deleted = remove(id);
  ASSERT_TRUE(deleted) << deleted.error().dump();
  EXPECT_EQ(*deleted, IpcValue(nullptr));
  EXPECT_FALSE(core_running());
  EXPECT_EQ(payloads_of(events::kProxyStopFinished), std::vector<IpcValue>{IpcValue(true)});
  EXPECT_FALSE(payloads_of(events::kSessionResumeStatus).empty());
  expect_deleted_active(id);
  EXPECT_TRUE(log_.failure_lines().empty());

  // Nothing is left to read back either.
  const CommandReply listed = call("list_profiles", nlohmann::json::object());
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  const CommandReply active = call("get_active_profile", nlohmann::json::object());
  ASSERT_TRUE(active);
  EXPECT_TRUE(active->is_null());
}

TEST_F(DeleteProfileCommand, TheProfileInUseIsStoppedEvenWhenTheCoreAlreadyIsAndTheManualChoiceGoes) {
  const Uuid id = paste("In use");
  auto settings = storage::load_app_settings(fs_, data_, &routing::normalize_user_rules).value();
  settings.manual_outbound = ManualOutbound{.profile_id = id, .node_name = "HK 1", .identity = "HK 1"};
  ASSERT_TRUE(storage::store_app_settings(fs_, data_, settings));

  ASSERT_TRUE(remove(id));
  EXPECT_EQ(payloads_of(events::kProxyStopFinished), std::vector<IpcValue>{IpcValue(true)});
  expect_deleted_active(id);
  EXPECT_FALSE(storage::load_app_settings(fs_, data_, &routing::normalize_user_rules)->manual_outbound.has_value());
}

TEST_F(DeleteProfileCommand, AnotherProfileIsDeletedWithoutTouchingTheRunningCore) {
  const Uuid other = paste("Other");
  const Uuid id = paste("In use");
  start_core();
  const auto pid = core::core_run_identity(app().core_runtime());
  const auto before = snapshot(id);

  ASSERT_TRUE(remove(other));
  EXPECT_TRUE(core_running());
  EXPECT_EQ(core::core_run_identity(app().core_runtime()), pid);
  EXPECT_TRUE(payloads_of(events::kProxyStopFinished).empty());
  EXPECT_FALSE(present(folder(other)));
  EXPECT_EQ(snapshot(id), before);
}

TEST_F(DeleteProfileCommand, ADamagedRecordHidesOnlyItsOwnProfileWarnsOnceAndCanStillBeDeleted) {
  const Uuid damaged = paste("Damaged");
  const Uuid kept = paste("Kept");
  test::write_bytes(folder(damaged) / "metadata.json", "{\"schemaVersion\": 3,");

  for (int round = 0; round < 2; ++round) {
    const CommandReply listed = call("list_profiles", nlohmann::json::object());
    ASSERT_TRUE(listed) << listed.error().dump();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0]["id"], kept.to_string());
    const CommandReply subscriptions = call("list_subscriptions", nlohmann::json::object());
    ASSERT_TRUE(subscriptions) << subscriptions.error().dump();
  }
  std::size_t warnings = 0;
  for (const auto& line : log_.lines()) {
    const bool names_it = line.message.find(damaged.to_string() + " 的 metadata.json 无法读取") != std::string::npos;
    warnings += names_it ? line.count : 0;
  }
  EXPECT_EQ(warnings, 1u);

  const CommandReply deleted = remove(damaged);
  ASSERT_TRUE(deleted) << deleted.error().dump();
  EXPECT_FALSE(present(folder(damaged)));
  EXPECT_FALSE(present(staged(damaged)));
  EXPECT_TRUE(present(folder(kept) / "metadata.json"));
  // Nothing at all at the name is still no profile.
  const CommandReply again = remove(damaged);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error()["code"], "NOT_FOUND") << again.error().dump();
}

TEST_F(DeleteProfileCommand, RefusalsAreLoggedAndChangeNothing) {
  const Uuid target = paste("Target");
  const Uuid in_use = paste("In use");
  const Uuid missing = Uuid::generate_v4();
  std::optional<ConfigurationMutationLease> held;
  const auto hold_lock = [&] { held.emplace(app().configuration_mutation_guard().try_acquire().value()); };
  const auto release_lock = [&] { held.reset(); };
  const auto name_missing_active = [&] {
    ASSERT_TRUE(storage::update_persistent_state(fs_, data_, [&](PersistentAppState& state) {
      state.active_profile_id = missing;
    }));
  };
  const auto name_in_use_active = [&] {
    ASSERT_TRUE(storage::update_persistent_state(fs_, data_, [&](PersistentAppState& state) {
      state.active_profile_id = in_use;
    }));
  };
  const auto leave_journal = [&] {
    ASSERT_TRUE(storage::serialize_profile_deletion_pretty(
        fs_, journal(), ProfileDeletion{.profile_id = Uuid::generate_v4(), .was_active = false}));
  };
  const auto drop_journal = [&] { std::filesystem::remove(journal()); };
  struct Refusal {
    const char* name;
    std::function<void()> arrange;
    std::function<void()> undo;
    Uuid profile;
    bool confirmed;
    AppError error;
  };
  const std::vector<Refusal> refusals = {
      {"the profile in use, unconfirmed, while the lock is held", hold_lock, release_lock, in_use, false,
       AppError::invalid_input("请确认删除及其对当前代理的影响。")},
      {"the lock held", hold_lock, release_lock, target, true, AppError::conflict("配置正在保存或切换，请完成后重试")},
      {"no such profile, though state.json names it", name_missing_active, name_in_use_active, missing, true,
       AppError::not_found("profile " + missing.to_string())},
      {"a deletion left unfinished", leave_journal, drop_journal, target, true,
       AppError::conflict("上次删除尚未清理完成，请重启应用后重试。")},
      // Last: an exit that began is never taken back.
      {"the application exiting", [&] { (void)app().session_resume().mark_exiting(); }, [] {}, target, true,
       AppError::conflict("应用正在退出，未执行启动或代理切换")},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    refusal.arrange();
    const Snapshot target_before = snapshot(target);
    const Snapshot in_use_before = snapshot(in_use);
    const CommandReply refused = remove(refusal.profile, refusal.confirmed);
    ASSERT_FALSE(refused);
    const CommandError expected = to_command_error(refusal.error);
    EXPECT_EQ(refused.error()["code"], error_code_word(expected.code));
    EXPECT_EQ(refused.error()["message"], expected.message);
    EXPECT_TRUE(log_.holds(command_failure_line(refusal.error)));
    EXPECT_EQ(snapshot(target), target_before);
    EXPECT_EQ(snapshot(in_use), in_use_before);
    EXPECT_TRUE(payloads_of(events::kProxyStopFinished).empty());
    refusal.undo();
  }
}

// Makes the profile "Doomed" active in the application's data folder, with a revision, the manual
// outbound choice pointing at it and a second profile "Bystander"; the ids of both. No core needed.
std::pair<Uuid, Uuid> doomed_and_bystander(test::TestApplication& fixture) {
  Application& app = fixture.app();
  const auto data = fixture.data_folder();
  const auto& store = app.profile_store();
  const auto make = [&](std::string_view name) {
    const ProfileRecord record = store.create_profile_record(data, name, ProfileSource{ProfileSource::Inline{"x"}}).value();
    const auto revision =
        store.create_config_revision(data, record.id, kDeleteSource, kDeleteSource, std::nullopt, {}, OpenAiPolicy{})
            .value();
    return std::pair{record.id, revision.id};
  };
  const auto [bystander, unused] = make("Bystander");
  const auto [doomed, revision] = make("Doomed");
  EXPECT_TRUE(store.activate_config_revision(data, doomed, revision, true, std::nullopt,
                                             storage::persistent_state_writer(app.platform().fs)));
  auto settings = app.load_settings(data).value();
  settings.manual_outbound = ManualOutbound{.profile_id = doomed, .node_name = "HK 1", .identity = "HK 1"};
  EXPECT_TRUE(storage::store_app_settings(app.platform().fs, data, settings));
  return {doomed, bystander};
}

// The atomic writer's temporary files, found anywhere in the data folder: a cut-off write leaves one,
// which the next start sweeps away. (A backup left beside a document is the writer's own last good
// copy, which its next write of that document replaces.) The application log is left out: it is
// opened once per process, and may be writing meanwhile.
std::vector<std::string> writer_temporary_files(const std::filesystem::path& data) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(data)) {
    const std::string name = entry.path().filename().string();
    if (name.find(storage::kAppLogFile) != std::string::npos) continue;
    if (name.ends_with(".tmp")) found.push_back(entry.path().string());
  }
  return found;
}

// The disk stops changing after the first, second, third ... change the deletion of the profile in
// use makes, as a process killed at that instant leaves it; the next start must end every such
// state with the profile either whole or gone from everywhere, and deletions working again.
TEST(DeleteProfileCrash, EveryCutOffDeletionEndsCleanAtTheNextStart) {
  bool completed = false;
  int cut_offs_with_journal = 0;
  for (int changes = 0; !completed; ++changes) {
    SCOPED_TRACE("cut off after " + std::to_string(changes) + " changes");
    ASSERT_LT(changes, 500) << "the deletion never completed";
    FreezingFileSystem disk;
    test::TestApplication fixture({}, &disk);
    const auto data = fixture.data_folder();
    const auto [doomed, bystander] = doomed_and_bystander(fixture);
    const auto journal = storage::profile_deletion_journal_path(data);
    const auto delete_command = [&](const Uuid& id) {
      return fixture.call("delete_profile", nlohmann::json{{"profileId", id.to_string()}, {"confirmed", true}}.dump());
    };

    disk.freeze_after(changes);
    const CommandReply cut_off = delete_command(doomed);
    completed = !disk.frozen();
    if (completed) {
      ASSERT_TRUE(cut_off) << cut_off.error().dump();
    } else {
      ASSERT_FALSE(cut_off);
    }
    const bool journaled = present(journal);
    if (journaled) {
      ++cut_offs_with_journal;
      // Until the next start, the unfinished deletion blocks every other.
      disk.thaw();
      const CommandReply blocked = delete_command(bystander);
      ASSERT_FALSE(blocked);
      EXPECT_EQ(blocked.error()["message"],
                to_command_error(AppError::conflict("上次删除尚未清理完成，请重启应用后重试。")).message);
    }

    disk.thaw();
    const auto started = setup_app(fixture.app());
    ASSERT_TRUE(started) << started.error().text;

    EXPECT_FALSE(present(journal));
    EXPECT_FALSE(present(storage::deleted_profile_directory(data, doomed)));
    EXPECT_EQ(writer_temporary_files(data), std::vector<std::string>{});
    const auto state = storage::load_persistent_state(disk, data).value();
    const auto settings = fixture.app().load_settings(data).value();
    if (journaled || completed) {
      EXPECT_FALSE(present(storage::profile_directory(data, doomed)));
      EXPECT_FALSE(present(data / "runtime" / "active.yaml"));
      EXPECT_EQ(state.active_profile_id, std::nullopt);
      EXPECT_EQ(state.active_revision_id, std::nullopt);
      EXPECT_FALSE(settings.manual_outbound.has_value());
    } else {
      // Cut off before the journal was whole: nothing of the profile was touched.
      const auto record = fixture.app().profile_store().load_profile_record(data, doomed);
      ASSERT_TRUE(record) << record.error().text;
      EXPECT_EQ(state.active_profile_id, doomed);
      EXPECT_TRUE(present(data / "runtime" / "active.yaml"));
      ASSERT_TRUE(settings.manual_outbound.has_value());
      EXPECT_EQ(settings.manual_outbound->profile_id, doomed);
    }
    EXPECT_FALSE(state.desired_running);
    const CommandReply bystander_deleted = delete_command(bystander);
    EXPECT_TRUE(bystander_deleted) << bystander_deleted.error().dump();
  }
  // The cut-offs covered the journaled states, not only the stop before them.
  EXPECT_GT(cut_offs_with_journal, 5);
}

// A link planted in the staging folder of a deletion a crash cut off after the move: the next start
// removes the link and leaves what it points to, whether the link is inside the folder or is the
// staging folder itself.
TEST(DeleteProfileCrash, TheNextStartRemovesLinksInTheStagingFolderWithoutFollowingThem) {
  for (const bool staging_is_link : {false, true}) {
    SCOPED_TRACE(staging_is_link ? "the staging folder is a link" : "links inside the staging folder");
    test::TestApplication fixture;
    const auto data = fixture.data_folder();
    const auto [doomed, bystander] = doomed_and_bystander(fixture);
    const auto outside = data.parent_path() / "outside";
    std::filesystem::create_directories(outside / "inner");
    const auto keep = outside / "keep.txt";
    { std::ofstream(keep) << "keep"; }
    { std::ofstream(outside / "inner" / "keep.txt") << "keep"; }

    // The deletion as a crash right after the move leaves it.
    ASSERT_TRUE(storage::serialize_profile_deletion_pretty(fixture.app().platform().fs,
                                                           storage::profile_deletion_journal_path(data),
                                                           ProfileDeletion{.profile_id = doomed, .was_active = true}));
    const auto staged = storage::deleted_profile_directory(data, doomed);
    if (staging_is_link) {
      std::filesystem::remove_all(storage::profile_directory(data, doomed));
      std::filesystem::create_directory_symlink(outside, staged);
    } else {
      std::filesystem::rename(storage::profile_directory(data, doomed), staged);
      std::filesystem::create_directory_symlink(outside, staged / "linked-folder");
      std::filesystem::create_symlink(keep, staged / "revisions" / "linked-file");
    }

    const auto started = setup_app(fixture.app());
    ASSERT_TRUE(started) << started.error().text;
    EXPECT_FALSE(present(staged));
    EXPECT_FALSE(present(storage::profile_deletion_journal_path(data)));
    EXPECT_EQ(bytes_unless_gone(keep), "keep");
    EXPECT_EQ(bytes_unless_gone(outside / "inner" / "keep.txt"), "keep");
    EXPECT_TRUE(fixture.app().profile_store().load_profile_record(data, bystander).has_value());
  }
}

}  // namespace
}  // namespace brimvale::app
