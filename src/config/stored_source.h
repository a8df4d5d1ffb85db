#pragma once
// A revision's stored source is read as YAML by whatever builds from it; when that reading fails, the
// failure names the file, since a command shows the text alone.

#include <filesystem>

#include "util/app_error.h"
#include "util/result.h"
#include "util/uuid.h"

namespace brimvale::profiles {

// `error` named as a failure of the source of `revision_id` of `profile_id`: that file's path in the
// data folder before its text.
void name_stored_source(const std::filesystem::path& data_dir, const Uuid& profile_id, const Uuid& revision_id,
                        AppError& error);

// `error`, where it is the YAML reader's failure on the source of `revision_id` of `profile_id`, with
// that file's path in the data folder before its text ("profiles/P/revisions/R/source.yaml: Mihomo YAML
// 解析失败: …"); any other failure as it is.
[[nodiscard]] AppError naming_stored_source(const std::filesystem::path& data_dir, const Uuid& profile_id,
                                            const Uuid& revision_id, AppError error);

template <typename T>
[[nodiscard]] Result<T> naming_stored_source(const std::filesystem::path& data_dir, const Uuid& profile_id,
                                             const Uuid& revision_id, Result<T> result) {
  if (!result) return fail(naming_stored_source(data_dir, profile_id, revision_id, std::move(result).error()));
  return result;
}

}  // namespace brimvale::profiles
