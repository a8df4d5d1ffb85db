#pragma once
// The settings document `settings.json` and the state document `state.json` in the data folder:
// the values of a first start, the first-run path that takes the installer's language, the raising of
// older settings to the current schema, and whole-document reads and writes.
//
// Nothing here locks: a caller that reads, changes and writes a document without losing a concurrent
// change holds its own lock around the three steps.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "platform/file_system.h"
#include "records/settings.h"
#include "records/state.h"
#include "storage/user_rules_store.h"
#include "util/result.h"

namespace brimvale::storage {

// The schema the settings and state documents are written with; older settings are raised to it.
inline constexpr std::uint32_t kSettingsSchemaVersion = 3;
// The length of a new controller secret.
inline constexpr std::size_t kControllerSecretLength = 48;

// The settings of a first start, with a new controller secret on every call, no user rules and the
// default domain-routing document.
[[nodiscard]] AppSettings default_app_settings();

// The stored settings with the current user rules and the domain-routing document attached. A missing
// `settings.json` is a first start: the defaults are written at once, with the installer's language
// when `install-language` holds exactly a supported preference, else with "system" and the language
// question pending; the installer's file is removed after the write. A document below the current
// schema is raised and written back. A document that cannot be read or parsed is the I/O error with
// the system's or the reader's text, and the file is left as it is. A user-rules or domain-routing
// document that does not load leaves the settings with that document's empty form and its failure
// (`user_rules_unreadable`, `domain_route_unreadable`, see require_attached_documents); its file is
// left as it is.
[[nodiscard]] Result<AppSettings> load_app_settings(platform::FileSystem& fs, const std::filesystem::path& data_dir,
                                                    const UserRulesNormalizer& normalize_rules);

// Writes the 21 keys of `settings` over `settings.json` (never the attached members); the old file
// stays on failure.
[[nodiscard]] Result<void> store_app_settings(platform::FileSystem& fs, const std::filesystem::path& data_dir,
                                              const AppSettings& settings);

// Takes `preference` ("system" or a language id, checked by the caller) as the settings' locale and
// settles the language question; writes only when something changes. Returns the resulting settings.
[[nodiscard]] Result<AppSettings> store_locale_preference(platform::FileSystem& fs,
                                                          const std::filesystem::path& data_dir,
                                                          std::string_view preference,
                                                          const UserRulesNormalizer& normalize_rules);

// The stored state; without `state.json` the state of a first start, and nothing is written.
[[nodiscard]] Result<PersistentAppState> load_persistent_state(platform::FileSystem& fs,
                                                               const std::filesystem::path& data_dir);

// Writes `state` over `state.json` as given; the old file stays on failure.
[[nodiscard]] Result<void> store_persistent_state(platform::FileSystem& fs, const std::filesystem::path& data_dir,
                                                  const PersistentAppState& state);

}  // namespace brimvale::storage
