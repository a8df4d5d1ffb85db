#pragma once
// What the window build shows, besides its line on standard error, when its start fails: a message
// with a title, the failure's text and, where a stored document is at fault, that document's path, in
// the language of the settings where they can be read, else in the system's. Started from a desktop,
// the application would otherwise end without a word the user sees. The headless driver shows none.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_system.h"
#include "platform/preferred_languages.h"
#include "util/app_error.h"

namespace brimvale::app {

inline constexpr std::string_view kStartFailureTitle = "Brimvale 无法启动";
// Stands before the path of the document at fault.
inline constexpr std::string_view kStartFailureDocumentLabel = "出错的文件：";

struct StartFailureNotice {
  std::string title;
  // The failure's text; where a document is at fault, a blank line, the label and its path on a line of its own.
  std::string text;

  bool operator==(const StartFailureNotice&) const = default;
};

// The language id the notice is written in: the one the stored preference of `settings.json` in
// `data_dir` chooses where that file reads (nothing is written), else the system's choice.
[[nodiscard]] std::string start_failure_language(platform::FileSystem& fs,
                                                 const std::optional<std::filesystem::path>& data_dir,
                                                 const platform::PreferredLanguages& system);

// The notice of `error` in `language`, its texts taken from the embedded catalogs: the failure's text
// too where the catalogs hold it, whole or as a message with variables whose values are translated
// where they are messages themselves (as the page translates it), else as the start's line has it. The
// document at fault is the one `error` names, inside `data_dir`; its path is shown only where something
// is there.
[[nodiscard]] StartFailureNotice start_failure_notice(const AppError& error,
                                                      const std::optional<std::filesystem::path>& data_dir,
                                                      std::string_view language);

}  // namespace brimvale::app
