/*
 * Puts the path of a revision's source file in front of an error's text, when that text says the
 * file could not be read as a YAML mapping.
 */
#include "config/stored_source.h"

#include "config/config_inspection.h"
#include "storage/data_folder.h"
#include "storage/document_reader.h"
#include "storage/profile_store.h"

namespace brimvale::profiles {

void name_stored_source(const std::filesystem::path& data_dir, const Uuid& profile_id, const Uuid& revision_id,
                        AppError& error) {
  storage::name_document_in(data_dir,
                            storage::revision_directory(data_dir, profile_id, revision_id) / storage::kSourceConfigFile,
                            error);
}

AppError naming_stored_source(const std::filesystem::path& data_dir, const Uuid& profile_id, const Uuid& revision_id,
                              AppError error) {
  // The kind alone is not enough, since other failures are Config too. Because the parse text must
  // stand at the start, a second call does not add the path again.
  const bool yaml_unread = error.text.starts_with(kYamlParseFailurePrefix) || error.text == kConfigRootNotMappingText;
  if (error.kind == AppError::Kind::Config && yaml_unread) name_stored_source(data_dir, profile_id, revision_id, error);
  return error;
}

}  // namespace brimvale::profiles
