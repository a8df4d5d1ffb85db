#pragma once
// Whether the situation an automatic choice for the OpenAI failover group was made in still holds:
// the same active profile, revision and core run, the AI proxy mode of the same revision, the same
// controller, and no node picked by hand for the profile. Asked before and between the steps of
// bringing the group into line, so a choice made for a situation that has passed is never written.
// Every reason for "no", a failed read included, is silent.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/runtime.h"
#include "platform/file_system.h"
#include "records/settings.h"
#include "storage/user_rules_store.h"
#include "util/result.h"
#include "util/uuid.h"

namespace brimvale::profiles {

// What the group's synchronisation captured when it began.
struct OpenAiPickContext {
  Uuid profile_id;
  Uuid revision_id;
  std::optional<core::CoreRunIdentity> run;
  Uuid proxy_mode_revision;
  std::uint16_t controller_port = 0;
  std::string controller_secret;
};

// Reads state.json, settings.json and the profile's openai-selection.json; asks `current_run` for
// the core's run identity (core::core_run_identity of the application's core).
[[nodiscard]] bool is_openai_manual_pick_current(platform::FileSystem& fs, const std::filesystem::path& data_dir,
                                                 const std::function<std::optional<core::CoreRunIdentity>()>& current_run,
                                                 storage::UserRulesNormalizer normalize_rules,
                                                 const OpenAiPickContext& expected);

// The same check with the settings read by the caller's own loader.
using AppSettingsLoader = std::function<Result<AppSettings>()>;
[[nodiscard]] bool is_openai_manual_pick_current(platform::FileSystem& fs, const std::filesystem::path& data_dir,
                                                 const std::function<std::optional<core::CoreRunIdentity>()>& current_run,
                                                 const AppSettingsLoader& load_settings,
                                                 const OpenAiPickContext& expected);

}  // namespace brimvale::profiles
