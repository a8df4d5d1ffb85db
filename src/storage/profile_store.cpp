/*
 * Keeps profiles and their configuration revisions as folders of small documents, and copies a
 * chosen revision into the runtime folder. A profile's folder holds its metadata and a folder of
 * revisions, each with a source text, an effective text and a validation document. Creating a
 * revision only adds files; activating it then updates the profile's record, the active
 * configuration and, through the caller's writer, the application state, in that order. Loading a
 * single profile or revision also attaches the policy documents kept beside the metadata, which
 * the listings leave out. Nothing here takes a lock around these sequences of reads and writes.
 */
#include "storage/profile_store.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "storage/app_log.h"
#include "storage/atomic_writer.h"
#include "storage/data_folder.h"
#include "storage/document_reader.h"
#include "storage/profile_documents.h"
#include "util/sha256.h"
#include "util/utf8.h"

namespace brimvale::storage {
namespace {

using platform::io_result;

// What a text file that is not UTF-8 reads as.
constexpr std::string_view kNotUtf8Text = "stream did not contain valid UTF-8";

AppError profile_not_found(const Uuid& profile_id) { return AppError::not_found("profile " + profile_id.to_string()); }

AppError revision_not_found(const Uuid& profile_id, const Uuid& revision_id) {
  return AppError::not_found("revision " + revision_id.to_string() + " for profile " + profile_id.to_string());
}

// A missing file passes through as none and is no error, so each caller decides what absence
// means: an unknown revision for read_revision_file, no active configuration for
// read_active_config.
Result<std::optional<std::string>> read_text(platform::FileSystem& fs, const std::filesystem::path& path) {
  auto bytes = TRY(read_document(fs, path));
  if (bytes && !utf8::is_valid(*bytes)) return fail(AppError::io(std::string(kNotUtf8Text)));
  return bytes;
}

std::string_view file_name(RevisionFile file) {
  return file == RevisionFile::Source ? kSourceConfigFile : kEffectiveConfigFile;
}

std::filesystem::path active_config_path(const std::filesystem::path& data_dir) {
  return data_dir / kRuntimeFolder / kActiveConfigFile;
}

// The names of the folders directly inside `folder`; links to folders and everything else are left
// out, so a link planted there cannot make a listing read outside the data folder.
Result<std::vector<std::string>> subfolder_names(platform::FileSystem& fs, const std::filesystem::path& folder) {
  // The descriptor is held by a scoped owner because the TRY lines below can leave the function
  // early.
  platform::ScopedFd opened(fs, TRY(io_result(fs.open_directory(folder))));
  std::vector<std::string> names;
  for (auto& name : TRY(io_result(fs.list_directory(opened.get())))) {
    // Asks about the entry itself, relative to the opened folder, so a link is reported as a link
    // and dropped by the kind test. One entry that cannot be examined fails the whole listing.
    const auto info = TRY(io_result(fs.link_status_at(opened.get(), name)));
    if (info.kind == platform::FileKind::Directory) names.push_back(std::move(name));
  }
  return names;
}

// Every T found at `folder`/{subfolder}/`document`, newest first by `time`, ties in listing order.
// A damaged one fails the listing, named by its path in the data folder `data_dir`.
template <typename T, typename Time>
Result<std::vector<T>> list_documents(platform::FileSystem& fs, const std::filesystem::path& data_dir,
                                      const std::filesystem::path& folder, std::string_view document, Time T::* time) {
  std::vector<T> found;
  for (const auto& name : TRY(subfolder_names(fs, folder))) {
    const auto path = folder / name / document;
    auto item = TRY(naming_document_in(data_dir, path, read_stored_record<T>(fs, path)));
    // A subfolder without the document is skipped silently. This is how a revision whose writing
    // stopped before its validation document stays out of the list.
    if (item) found.push_back(std::move(*item));
  }
  // Stability is what keeps ties in listing order: entries timed 10:00, 12:00 (a) and 12:00 (b)
  // come out as a, b, then 10:00.
  std::ranges::stable_sort(found, std::ranges::greater{}, time);
  return found;
}

// The policy's companions live in their own documents of the profile's folder. Only the AI routing
// needs the costs: a damaged cost document is kept as the failure its users meet, so that a profile
// in manual mode still activates, starts and shows its details.
Result<void> attach_policy_documents(platform::FileSystem& fs, const std::filesystem::path& data_dir,
                                     const Uuid& profile_id, OpenAiPolicy& policy) {
  // On failure policy.costs keeps the value it had, so code that needs the costs must look at
  // costs_unreadable first. store_openai_costs does so and refuses to overwrite the damaged
  // document.
  if (auto costs = load_openai_costs(fs, data_dir, profile_id)) {
    policy.costs = std::move(*costs);
  } else {
    policy.costs_unreadable = std::move(costs).error();
  }
  // Unlike the costs, a selection that cannot be read fails the whole load of the profile or
  // revision.
  policy.manual_selection = TRY(load_openai_selection(fs, data_dir, profile_id));
  return {};
}

}  // namespace

// Folder names already warned about. The store reaches this through a pointer, so its const
// methods can still add to the set.
struct ProfileStore::WarnedRecords {
  std::mutex mutex;
  std::set<std::string> folders;  // guarded by mutex
};

ProfileStore::ProfileStore(platform::FileSystem& fs, const Clock& clock)
    : fs_(fs), clock_(clock), warned_(std::make_shared<WarnedRecords>()) {}

// Logs an unreadable record once per folder name for the life of this set, since listings may run
// often. A record that is repaired and later damaged again is not logged a second time.
void ProfileStore::warn_unreadable_record(const std::string& folder_name, const AppError& error) const {
  {
    const std::lock_guard hold(warned_->mutex);
    // insert reports false in second for a name already present. The inner block ends before the
    // log is written, so the mutex is not held during file output.
    if (!warned_->folders.insert(folder_name).second) return;
  }
  // A folder name from disk need not be valid UTF-8, so it is made valid for the log, while the
  // set above keeps the raw name.
  append_app_log(AppLogLevel::Warn, AppLogSource::App,
                 fmt::format(fmt::runtime(kUnreadableProfileRecordPattern), utf8::make_valid(folder_name),
                             kProfileMetadataFile, error.text));
}

std::filesystem::path profile_directory(const std::filesystem::path& data_dir, const Uuid& profile_id) {
  return data_dir / kProfilesFolder / profile_id.to_string();
}

// Revisions nest inside their profile's folder, so a revision id is looked up only together with
// its profile id: the right revision under the wrong profile is not found.
std::filesystem::path revision_directory(const std::filesystem::path& data_dir, const Uuid& profile_id,
                                         const Uuid& revision_id) {
  return profile_directory(data_dir, profile_id) / kRevisionsFolder / revision_id.to_string();
}

// Trims the name before testing it, so one made only of white space is refused before anything is
// created. The new profile has no revision and is not made active.
Result<ProfileRecord> ProfileStore::create_profile_record(const std::filesystem::path& data_dir,
                                                          std::string_view display_name,
                                                          ProfileSource source) const {
  const auto trimmed = utf8::trim_white_space(display_name);
  if (trimmed.empty()) return fail(AppError::invalid_input(std::string(kEmptyProfileNameText)));

  const auto now = Timestamp::from_sys_time(clock_.now());
  ProfileRecord record;
  record.schema_version = kProfileSchemaVersion;
  record.id = Uuid::generate_v4();
  // A longer name is shortened, not refused. The limit counts code points, not bytes, so the cut
  // cannot split a multi-byte character.
  record.display_name = std::string(utf8::take_code_points(trimmed, kProfileNameLimit));
  record.source = std::move(source);
  record.routing_mode = RoutingMode::Rule;
  record.created_at = now;
  record.updated_at = now;

  const auto folder = profile_directory(data_dir, record.id);
  // The folders come before the record. If storing the record then fails, the folder left behind
  // has no metadata, and list_profile_records passes over it without a warning.
  TRY(io_result(platform::make_directories(fs_, folder / kRevisionsFolder, platform::kPrivateFolderMode)));
  TRY(store_profile_record(data_dir, record));
  return record;
}

// Tells a missing record (not found) from a damaged one, whose error names the document. Success
// also means that the manual selection could be read; damaged costs are only noted inside the
// policy.
Result<ProfileRecord> ProfileStore::load_profile_record(const std::filesystem::path& data_dir,
                                                        const Uuid& profile_id) const {
  const auto path = profile_directory(data_dir, profile_id) / kProfileMetadataFile;
  auto record = TRY(naming_document_in(data_dir, path, read_stored_record<ProfileRecord>(fs_, path)));
  if (!record) return fail(profile_not_found(profile_id));
  TRY(attach_policy_documents(fs_, data_dir, profile_id, record->openai_policy));
  return std::move(*record);
}

// The path comes from record.id, and an earlier record there is replaced without comparison. A
// caller changing a profile should therefore start from a freshly loaded record.
Result<void> ProfileStore::store_profile_record(const std::filesystem::path& data_dir,
                                                const ProfileRecord& record) const {
  const auto text = TRY(render_document(record));
  return write_document_atomically(fs_, data_dir, profile_directory(data_dir, record.id) / kProfileMetadataFile, text);
}

// One damaged record must not hide the other profiles, so it is logged and skipped, where
// list_documents would fail. The policies returned here lack the costs and manual selection;
// load_profile_record supplies them.
Result<std::vector<ProfileRecord>> ProfileStore::list_profile_records(const std::filesystem::path& data_dir) const {
  const auto folder = data_dir / kProfilesFolder;
  std::vector<ProfileRecord> found;
  for (const auto& name : TRY(subfolder_names(fs_, folder))) {
    auto record = read_stored_record<ProfileRecord>(fs_, folder / name / kProfileMetadataFile);
    if (!record) {
      warn_unreadable_record(name, record.error());
      continue;
    }
    if (*record) found.push_back(std::move(**record));
  }
  std::ranges::stable_sort(found, std::ranges::greater{}, &ProfileRecord::updated_at);
  return found;
}

// Looks only for the metadata entry and never opens it, so a profile with a damaged record still
// counts as present. Failures other than absence are reported as I/O errors and not as a missing
// profile.
Result<void> ProfileStore::check_profile_present(const std::filesystem::path& data_dir, const Uuid& profile_id) const {
  const auto info = fs_.link_status(profile_directory(data_dir, profile_id) / kProfileMetadataFile);
  if (info) return {};
  if (info.error().is_missing()) return fail(profile_not_found(profile_id));
  return fail(platform::io_error(info.error()));
}

Result<ConfigRevision> ProfileStore::create_config_revision(const std::filesystem::path& data_dir,
                                                            const Uuid& profile_id, std::string_view source,
                                                            std::string_view effective,
                                                            std::optional<SubscriptionMetadata> subscription,
                                                            ValidationReport validation,
                                                            OpenAiPolicy openai_policy) const {
  // The record itself is not used: the call stops a revision from being added to a profile that is
  // missing or does not load.
  TRY(load_profile_record(data_dir, profile_id));

  ConfigRevision revision;
  revision.schema_version = kProfileSchemaVersion;
  revision.id = Uuid::generate_v4();
  revision.profile_id = profile_id;
  // Both hashes cover exactly the bytes written below as the two texts.
  revision.source_sha256 = sha256_hex(source);
  revision.effective_sha256 = sha256_hex(effective);
  revision.fetched_at = Timestamp::from_sys_time(clock_.now());
  revision.subscription = std::move(subscription);
  revision.validation = std::move(validation);
  revision.openai_policy = std::move(openai_policy);
  // Rendered before any folder is made, so a document that cannot be rendered leaves nothing on
  // disk.
  const auto text = TRY(render_document(revision));

  // validation.json goes last: its presence is what makes the revision exist for every reader.
  const auto folder = revision_directory(data_dir, profile_id, revision.id);
  TRY(io_result(platform::make_directories(fs_, folder, platform::kPrivateFolderMode)));
  TRY(write_document_atomically(fs_, data_dir, folder / kSourceConfigFile, source));
  TRY(write_document_atomically(fs_, data_dir, folder / kEffectiveConfigFile, effective));
  TRY(write_document_atomically(fs_, data_dir, folder / kValidationFile, text));
  return revision;
}

// Looks for the validation document alone; the two configuration texts are neither opened nor
// checked against their hashes.
Result<ConfigRevision> ProfileStore::load_config_revision(const std::filesystem::path& data_dir,
                                                          const Uuid& profile_id, const Uuid& revision_id) const {
  const auto path = revision_directory(data_dir, profile_id, revision_id) / kValidationFile;
  auto revision = TRY(naming_document_in(data_dir, path, read_stored_record<ConfigRevision>(fs_, path)));
  if (!revision) return fail(revision_not_found(profile_id, revision_id));
  TRY(attach_policy_documents(fs_, data_dir, profile_id, revision->openai_policy));
  return std::move(*revision);
}

Result<std::vector<ConfigRevision>> ProfileStore::list_config_revisions(const std::filesystem::path& data_dir,
                                                                        const Uuid& profile_id) const {
  const auto folder = profile_directory(data_dir, profile_id) / kRevisionsFolder;
  const auto info = fs_.status(folder);
  // A profile without a revisions folder simply has no revisions. Any other failure falls through
  // to the listing, which opens the folder and reports its own error.
  if (!info && info.error().is_missing()) return std::vector<ConfigRevision>{};
  return list_documents<ConfigRevision>(fs_, data_dir, folder, kValidationFile, &ConfigRevision::fetched_at);
}

// Returns the stored text without consulting the validation document or the hashes, so a text can
// be readable although its revision was never completed.
Result<std::string> ProfileStore::read_revision_file(const std::filesystem::path& data_dir, const Uuid& profile_id,
                                                     const Uuid& revision_id, RevisionFile file) const {
  const auto path = revision_directory(data_dir, profile_id, revision_id) / file_name(file);
  auto text = TRY(naming_document_in(data_dir, path, read_text(fs_, path)));
  if (!text) return fail(revision_not_found(profile_id, revision_id));
  return std::move(*text);
}

// Loads everything it needs before the first write, so a missing revision or damaged record
// changes nothing. A failure after that leaves the earlier writes in place; undoing them is up to
// the caller.
Result<ProfileRecord> ProfileStore::activate_config_revision(const std::filesystem::path& data_dir,
                                                             const Uuid& profile_id, const Uuid& revision_id,
                                                             bool write_active_files,
                                                             std::optional<std::string_view> effective,
                                                             const ActiveStateWriter& write_state) const {
  // A text passed by the caller takes the place of the stored effective one, which is then not
  // read. The revision's own files stay unchanged.
  std::string config = effective ? std::string(*effective)
                                 : TRY(read_revision_file(data_dir, profile_id, revision_id, RevisionFile::Effective));
  // Needed even when the text is already at hand: this is the step that proves the revision was
  // completed, and it brings the policy used below.
  const auto revision = TRY(load_config_revision(data_dir, profile_id, revision_id));
  auto record = TRY(load_profile_record(data_dir, profile_id));

  if (record.active_revision_id != revision_id) {
    // With A active, activating B makes A the last known good and B the active one. The guard
    // matters on a repeat: without it, activating B again would record B as its own fallback and
    // lose A. It also leaves updated_at alone, so the profile keeps its place in the listing.
    record.last_known_good_revision_id = std::exchange(record.active_revision_id, revision_id);
    record.updated_at = Timestamp::from_sys_time(clock_.now());
  }
  record.schema_version = kProfileSchemaVersion;
  record.openai_policy = revision.openai_policy;
  TRY(store_profile_record(data_dir, record));
  // Stopping here leaves the runtime configuration and the application state as they were, and
  // write_state is not called.
  if (!write_active_files) return record;

  TRY(write_document_atomically(fs_, data_dir, active_config_path(data_dir), config));
  // Comes last so that the state does not name this revision before its configuration has been
  // written.
  TRY(write_state(data_dir, profile_id, revision_id));
  return record;
}

Result<std::optional<std::string>> ProfileStore::read_active_config(const std::filesystem::path& data_dir) const {
  return naming_document_in(data_dir, active_config_path(data_dir), read_text(fs_, active_config_path(data_dir)));
}

// Counterpart of read_active_config: handing back what that returned restores the earlier
// situation, with none meaning that the file is removed and not left empty.
Result<void> ProfileStore::store_active_config(const std::filesystem::path& data_dir,
                                               std::optional<std::string_view> content) const {
  if (content) return write_document_atomically(fs_, data_dir, active_config_path(data_dir), *content);
  return io_result(platform::remove_file_if_present(fs_, active_config_path(data_dir)));
}

}  // namespace brimvale::storage
