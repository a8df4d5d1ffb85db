/*
 * Decides whether an automatic choice may still go ahead through a chain of checks that stops at
 * the first mismatch: the active context, then the settings, then the stored manual pick. The
 * overload taking a normalizer wraps the settings store in a loader and hands it to the other
 * overload, which does the checking.
 */
#include "nodes/openai_manual_pick.h"

#include "nodes/node_selection.h"
#include "storage/profile_documents.h"
#include "storage/settings_store.h"

namespace brimvale::profiles {

bool is_openai_manual_pick_current(platform::FileSystem& fs, const std::filesystem::path& data_dir,
                                   const std::function<std::optional<core::CoreRunIdentity>()>& current_run, storage::UserRulesNormalizer normalize_rules,
                                   const OpenAiPickContext& expected) {
  // The lambda borrows this call's arguments by reference, which holds because the loader is not
  // kept past the return.
  const AppSettingsLoader load_settings = [&] { return storage::load_app_settings(fs, data_dir, normalize_rules); };
  return is_openai_manual_pick_current(fs, data_dir, current_run, load_settings, expected);
}

bool is_openai_manual_pick_current(platform::FileSystem& fs, const std::filesystem::path& data_dir,
                                   const std::function<std::optional<core::CoreRunIdentity>()>& current_run,
                                   const AppSettingsLoader& load_settings, const OpenAiPickContext& expected) {
  const Result<bool> context_current = nodes::is_active_context_current(fs, data_dir, expected.profile_id,
                                                                       expected.revision_id, expected.run, current_run);
  if (!context_current || !*context_current) return false;

  const Result<AppSettings> settings = load_settings();
  if (!settings) return false;
  // The mode alone would miss a switch away from Ai and back: it reads the same again, but
  // switch_outbound_mode stores a new revision with it.
  if (settings->proxy_mode_revision != expected.proxy_mode_revision) return false;
  if (settings->manual_outbound) return false;
  if (settings->proxy_mode != ProxyMode::Ai) return false;
  if (settings->controller_port != expected.controller_port || settings->controller_secret != expected.controller_secret) {
    return false;
  }

  const Result<std::optional<std::string>> manual = storage::load_openai_selection(fs, data_dir, expected.profile_id);
  // True needs both a successful read and an empty optional.
  return manual && !manual->has_value();
}

}  // namespace brimvale::profiles
