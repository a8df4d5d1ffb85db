/*
 * Lays out a data folder in a scratch folder and hands out a store and callbacks that all go
 * through one faulty file system, so a fault added there can strike any of them. The plain write
 * and read helpers are not given that file system, so seeding or checking a document uses up no
 * fault. Times come from one manual clock shared by the store and the callbacks. The callbacks
 * keep a pointer to the fixture, so it must outlive them.
 */
#pragma once
// A data folder with the profile store over a FaultyFileSystem, and small stand-ins for the state and
// settings documents that deletion and activation touch: real files in the data folder, holding only
// the keys these stores read, so a test can fault their writes and read what was left on disk.

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "storage/atomic_writer.h"
#include "storage/data_folder.h"
#include "storage/profile_deletion.h"
#include "storage/profile_store.h"
#include "support/faulty_file_system.h"
#include "support/manual_clock.h"
#include "support/scratch_folder.h"

namespace brimvale::test {

class ProfileFixture {
 public:
  // Members are built in declaration order, so scratch and fs exist by the time data_dir_ is
  // filled from them. Moving data_dir_ above them would use both before they are built.
  ProfileFixture() : data_dir_(*storage::ensure_data_layout(fs, scratch / "data")) {}

  [[nodiscard]] const std::filesystem::path& data_dir() const { return data_dir_; }
  [[nodiscard]] std::filesystem::path state_path() const { return data_dir_ / storage::kStateFile; }
  [[nodiscard]] std::filesystem::path settings_path() const { return data_dir_ / storage::kSettingsFile; }
  [[nodiscard]] std::filesystem::path active_path() const {
    return data_dir_ / storage::kRuntimeFolder / storage::kActiveConfigFile;
  }

  void write_state(std::optional<Uuid> active, bool desired_running) {
    // activeRevisionId stays null even when a profile is given; state_writer is what fills it in.
    nlohmann::ordered_json state = {{"activeProfileId", nullptr}, {"activeRevisionId", nullptr},
                                    {"desiredRunning", desired_running}, {"updatedAt", nullptr}};
    if (active) state["activeProfileId"] = active->to_string();
    write_bytes(state_path(), state.dump(2));
  }
  void write_manual_outbound(std::optional<Uuid> profile) {
    // The double braces make this an object with one key. With single braces nlohmann would build
    // an array of two elements.
    nlohmann::ordered_json settings = {{"manualOutbound", nullptr}};
    if (profile) settings["manualOutbound"] = {{"profileId", profile->to_string()}, {"node", "HK 01"}};
    write_bytes(settings_path(), settings.dump(2));
  }
  [[nodiscard]] nlohmann::json state_on_disk() const { return nlohmann::json::parse(read_bytes(state_path())); }
  [[nodiscard]] nlohmann::json settings_on_disk() const {
    return nlohmann::json::parse(read_bytes(settings_path()));
  }

  // state.json as the activation's writer leaves it.
  [[nodiscard]] storage::ActiveStateWriter state_writer() {
    // The file is loaded first, so keys not set here, such as desiredRunning, are carried over.
    return [this](const std::filesystem::path& dir, const Uuid& profile, const Uuid& revision) -> Result<void> {
      auto state = TRY(load_json(dir / storage::kStateFile));
      state["activeProfileId"] = profile.to_string();
      state["activeRevisionId"] = revision.to_string();
      state["updatedAt"] = format_rfc3339(clock.now());
      return storage::write_file_atomically(fs, dir / storage::kStateFile, state.dump(2));
    };
  }

  [[nodiscard]] storage::ProfileReferenceDocuments documents() {
    storage::ProfileReferenceDocuments docs;
    docs.load_state = [this](const std::filesystem::path& dir) -> Result<storage::ActiveProfileState> {
      const auto state = TRY(load_json(dir / storage::kStateFile));
      storage::ActiveProfileState view;
      // state is const, where operator[] on a missing key is undefined, so contains has to come
      // first. A missing or null id leaves the view without an active profile.
      if (state.contains("activeProfileId") && state["activeProfileId"].is_string()) {
        view.active_profile_id = TRY(Uuid::parse(state["activeProfileId"].get<std::string>()));
      }
      view.desired_running = state.value("desiredRunning", false);
      return view;
    };
    docs.clear_active_profile = [this](const std::filesystem::path& dir) -> Result<void> {
      auto state = TRY(load_json(dir / storage::kStateFile));
      // The revision id is cleared with the profile it belongs to, so the state cannot name a
      // revision without its profile.
      state["activeProfileId"] = nullptr;
      state["activeRevisionId"] = nullptr;
      state["desiredRunning"] = false;
      state["updatedAt"] = format_rfc3339(clock.now());
      return storage::write_file_atomically(fs, dir / storage::kStateFile, state.dump(2));
    };
    docs.forget_manual_outbound = [this](const std::filesystem::path& dir, const Uuid& profile) -> Result<void> {
      auto settings = TRY(load_json(dir / storage::kSettingsFile));
      // On this non-const object operator[] adds a missing key as null, so an absent choice and a
      // null one both fail the is_object test below.
      const auto& outbound = settings["manualOutbound"];
      // No choice, or one naming another profile, returns before the write, so the file keeps its
      // exact bytes.
      if (!outbound.is_object() || outbound.value("profileId", "") != profile.to_string()) return {};
      settings["manualOutbound"] = nullptr;
      return storage::write_file_atomically(fs, dir / storage::kSettingsFile, settings.dump(2));
    };
    docs.take_copies = [this](const std::filesystem::path& dir) -> Result<storage::ProfileReferenceDocuments::Copies> {
      // The inner closure owns its path and parsed copy, so it can still write the old content
      // after the file has changed. It ignores the folder it is called with. Key order survives in
      // ordered_json, so a file written with dump(2) comes back with the same bytes.
      auto restore = [this](std::filesystem::path path, nlohmann::ordered_json copy) {
        return [this, path, copy](const std::filesystem::path&) -> Result<void> {
          return storage::write_file_atomically(fs, path, copy.dump(2));
        };
      };
      return storage::ProfileReferenceDocuments::Copies{
          .restore_settings = restore(dir / storage::kSettingsFile, TRY(load_json(dir / storage::kSettingsFile))),
          .restore_state = restore(dir / storage::kStateFile, TRY(load_json(dir / storage::kStateFile))),
      };
    };
    return docs;
  }

  ScratchFolder scratch;
  FaultyFileSystem fs;
  test_support::ManualClock clock;
  // Built from fs and clock, so it has to stay declared after both.
  storage::ProfileStore store{fs, clock};

 private:
  // A missing document reads as an empty object, as a missing state or settings file reads as defaults.
  Result<nlohmann::ordered_json> load_json(const std::filesystem::path& path) {
    auto bytes = fs.read_file(path, 1 << 20);
    if (!bytes) {
      // Other read failures become I/O errors, which is how a read fault on state.json makes an
      // activation fail.
      if (bytes.error().is_missing()) return nlohmann::ordered_json::object();
      return fail(platform::io_error(bytes.error()));
    }
    return nlohmann::ordered_json::parse(*bytes);
  }

  std::filesystem::path data_dir_;
};

}  // namespace brimvale::test
