/*
 * Loads and stores the per-program proxy manifest, running the same document check on what was
 * parsed and on what is about to be written. A store also loads the manifest already on disk
 * before touching it, so a file that fails to load stops the write. The layout number from that
 * load decides whether the old bytes are first kept as a backup. Replacing the manifest is the
 * last step, after all checks and the backup have succeeded.
 */
#include "storage/program_manifest_store.h"

#include <cerrno>
#include <set>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "records/stored_document.h"
#include "storage/atomic_writer.h"
#include "storage/data_folder.h"
#include "storage/document_reader.h"
#include "util/random.h"

namespace brimvale::storage {
namespace {

using platform::io_result;

constexpr std::uint32_t kOldestProgramSchemaVersion = 1;
constexpr std::size_t kBackupTempRandomLength = 6;

std::filesystem::path manifest_path(const std::filesystem::path& data_dir) { return data_dir / kProxyProgramsFile; }

std::filesystem::path backup_path(const std::filesystem::path& data_dir, std::uint32_t schema_version) {
  return data_dir / fmt::format(fmt::runtime(kProxyProgramsBackupPattern), schema_version);
}

Result<bool> entry_exists(platform::FileSystem& fs, const std::filesystem::path& path) {
  // The name itself is looked at, not what it points to, so a dangling link under the backup name
  // counts as taken.
  const auto info = fs.link_status(path);
  if (info) return true;
  if (info.error().is_missing()) return false;
  return fail(platform::io_error(info.error()));
}

// The bytes go to a new temporary file first and reach the backup name by a link, which refuses a
// name that is taken: a backup, once there, is never replaced.
Result<void> keep_first_backup(platform::FileSystem& fs, const std::filesystem::path& data_dir,
                               std::uint32_t schema_version) {
  const auto backup = backup_path(data_dir, schema_version);
  // A store that failed after making its backup leaves the manifest in the old layout; the next
  // attempt finds the backup here and goes straight on.
  if (TRY(entry_exists(fs, backup))) return {};
  const auto bytes = TRY(read_document(fs, manifest_path(data_dir)));
  // The caller has just loaded this file, so it can only be absent if it vanished in between. That
  // is an error, because going on would mean writing without a backup.
  if (!bytes) return fail(platform::io_error({ENOENT}));

  // The temporary file sits in the same folder as the backup because a hard link cannot cross file
  // systems.
  const auto temporary =
      data_dir / (std::string(kProxyProgramsBackupTempPrefix) + random_alphanumeric(kBackupTempRandomLength));
  TRY(write_new_file(fs, temporary, *bytes, PartialFile::Remove));
  const auto linked = fs.link(temporary, backup);
  // The temporary name goes whether or not the link worked, and a link failure is reported ahead
  // of a removal failure.
  const auto removed = fs.remove_file(temporary);
  TRY(io_result(linked));
  return io_result(removed);
}

}  // namespace

Result<void> validate_program_document(const ProgramDocument& document, const ProgramEntryCheck& check_entry) {
  if (document.schema_version < kOldestProgramSchemaVersion || document.schema_version > kProgramManifestSchemaVersion ||
      document.programs.size() > kMaxProgramEntries) {
    return fail(AppError::invalid_input(std::string(kProgramManifestInvalidText)));
  }
  std::set<Uuid> seen;
  for (const auto& program : document.programs) {
    TRY(check_entry(program));
    // For ids A, B, A the third insert returns false and the document is refused.
    if (!seen.insert(program.id).second) return fail(AppError::invalid_input(std::string(kDuplicateProgramIdText)));
  }
  return {};
}

Result<ProgramDocument> load_proxy_programs_document(platform::FileSystem& fs, const std::filesystem::path& data_dir,
                                                     const ProgramEntryCheck& check_entry) {
  const auto bytes = TRY(
      read_document(fs, manifest_path(data_dir), SizeLimit{kProgramManifestLimit, kProgramManifestTooLargeText}));
  // Giving the empty document the current layout also keeps a first store from looking for old
  // bytes to back up.
  if (!bytes) return ProgramDocument{.schema_version = kProgramManifestSchemaVersion, .revision = 0, .programs = {}};
  auto document = deserialize_program_document(*bytes);
  if (!document) return fail(AppError::io(std::move(document.error().text)));
  TRY(validate_program_document(*document, check_entry));
  return std::move(*document);
}

Result<void> store_proxy_programs_document(platform::FileSystem& fs, const std::filesystem::path& data_dir,
                                           const std::vector<ProxyProgram>& programs, std::uint64_t revision,
                                           const ProgramEntryCheck& check_entry) {
  const ProgramDocument document{.schema_version = kProgramManifestSchemaVersion, .revision = revision, .programs = programs};
  TRY(validate_program_document(document, check_entry));
  const auto text = TRY(render_stored_document(to_json_value(document)));
  // The rendered text is measured because a larger file would be refused by the next load, and so
  // by every later store.
  if (text.size() > kProgramManifestLimit) return fail(AppError::io(std::string(kProgramManifestTooLargeText)));

  const auto stored = TRY(load_proxy_programs_document(fs, data_dir, check_entry));
  // A loaded layout of 2 is below 3, so its bytes are kept under the backup name for 2; layout 3
  // skips this.
  if (stored.schema_version < kProgramManifestSchemaVersion) TRY(keep_first_backup(fs, data_dir, stored.schema_version));
  return write_document_atomically(fs, data_dir, manifest_path(data_dir), text);
}

}  // namespace brimvale::storage
