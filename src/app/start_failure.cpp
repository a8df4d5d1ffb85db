/*
 * Turns the error of a failed start into a titled message the user can read. The language is
 * settled first, from the stored settings or the system, and then handed to the notice, which
 * translates the title and text and appends the path of a document at fault. Nothing here returns
 * an error, so trouble reading the settings only changes the language.
 */
#include "app/start_failure.h"

#include "app/setup.h"
#include "i18n/i18n.h"
#include "records/settings.h"
#include "storage/data_folder.h"
#include "storage/document_reader.h"

namespace brimvale::app {

std::string start_failure_language(platform::FileSystem& fs, const std::optional<std::filesystem::path>& data_dir,
                                   const platform::PreferredLanguages& system) {
  std::string preference(i18n::kSystemPreference);
  if (data_dir) {
    const auto stored = storage::read_stored_record<AppSettings>(fs, *data_dir / storage::kSettingsFile);
    // An unreadable file and an absent record both keep the system preference, since the settings
    // may themselves be why the start failed.
    if (stored && *stored) preference = (*stored)->locale;
  }
  return i18n::resolve_locale(preference, system).language;
}

namespace {

// The path of the document `error` names, where one is there to be found.
std::optional<std::filesystem::path> document_at_fault(const AppError& error,
                                                       const std::optional<std::filesystem::path>& data_dir) {
  if (!data_dir || error.document.empty()) return std::nullopt;
  const std::filesystem::path path = *data_dir / error.document;
  std::error_code unknown;
  // The link itself is examined, not its target, so a dangling link still counts as present.
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, unknown))) return std::nullopt;
  return path;
}

}  // namespace

StartFailureNotice start_failure_notice(const AppError& error, const std::optional<std::filesystem::path>& data_dir,
                                        std::string_view language) {
  i18n::NativeTranslator translator(i18n::embedded_catalogs());
  StartFailureNotice notice{.title = translator.localize(kStartFailureTitle, language),
                            .text = translator.translate_text(setup_failure_text(error), language)};
  if (const auto path = document_at_fault(error, data_dir)) {
    notice.text += "\n\n" + translator.localize(kStartFailureDocumentLabel, language) + "\n" + path->string();
  }
  return notice;
}

}  // namespace brimvale::app
