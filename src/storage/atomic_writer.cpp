#include "storage/atomic_writer.h"

#include <cerrno>

#include <fmt/format.h>

#include "storage/document_reader.h"
#include "util/utf8.h"
#include "util/uuid.h"

namespace brimvale::storage {
namespace {

using platform::io_result;

// The side files are ".{name}.{uuid}.tmp" and ".{name}.backup".
constexpr std::string_view kSidePrefix = ".";
constexpr std::string_view kTemporarySuffix = ".tmp";
constexpr std::string_view kBackupSuffix = ".backup";
constexpr std::size_t kUuidLength = 36;

struct SideFiles {
  std::filesystem::path temporary;
  std::filesystem::path backup;
};

SideFiles side_files_of(const std::filesystem::path& target) {
  const std::string name = utf8::make_valid(target.filename().string());
  const auto folder = target.parent_path();
  return {
      .temporary = folder / fmt::format("{}{}.{}{}", kSidePrefix, name, Uuid::generate_v4().to_string(), kTemporarySuffix),
      .backup = folder / fmt::format("{}{}{}", kSidePrefix, name, kBackupSuffix),
  };
}

bool is_written_uuid(std::string_view text) {
  if (text.size() != kUuidLength) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The name between the side prefix and `suffix`; none when `file_name` has not that shape.
std::optional<std::string_view> between_prefix_and(std::string_view file_name, std::string_view suffix) {
  if (!file_name.starts_with(kSidePrefix) || !file_name.ends_with(suffix)) return std::nullopt;
  if (file_name.size() <= kSidePrefix.size() + suffix.size()) return std::nullopt;
  return file_name.substr(kSidePrefix.size(), file_name.size() - kSidePrefix.size() - suffix.size());
}

Result<void> write_all(platform::FileSystem& fs, platform::Fd file, std::string_view content) {
  while (!content.empty()) {
    const auto written = fs.write(file, content);
    if (!written) {
      if (written.error().code == EINTR) continue;
      return fail(platform::io_error(written.error()));
    }
    // A write that takes nothing would loop forever; report it as the device failing.
    if (*written == 0) return fail(platform::io_error({EIO}));
    content.remove_prefix(*written);
  }
  return {};
}

// Closes `created` in every case; the close is checked, since a failing close can lose written data.
Result<void> fill_new_file(platform::FileSystem& fs, platform::Fd created, std::string_view content) {
  platform::ScopedFd file(fs, created);
  TRY(write_all(fs, file.get(), content));
  TRY(io_result(fs.sync(file.get())));
  return io_result(file.close());
}

// Whether the backup name holds something other than a file (a folder, a link, a pipe): no backup of
// the writer's, so never removed nor replaced by it, and no reason to refuse the write either, as the
// document's own name never goes away. The start keeps such an entry under a name of its own.
Result<bool> backup_name_taken(platform::FileSystem& fs, const std::filesystem::path& backup) {
  const auto held = fs.link_status(backup);
  if (held) return held->kind != platform::FileKind::Regular;
  if (held.error().is_missing()) return false;
  return fail(platform::io_error(held.error()));
}

// The old document gets a second name instead of being moved away: a reader that opens the target
// while the new file is renamed in must still find a file there.
Result<void> keep_backup(platform::FileSystem& fs, const std::filesystem::path& target,
                         const std::filesystem::path& backup) {
  const auto current = fs.status(target);
  if (!current) {
    if (current.error().is_missing()) return {};
    return fail(platform::io_error(current.error()));
  }
  TRY(io_result(platform::remove_file_if_present(fs, backup)));
  return io_result(fs.link(target, backup));
}

// The target was never moved, so the backup is only a second name for it and goes. Should the target
// be gone all the same, the backup is the last good copy and takes its name back.
void drop_backup_after_failed_rename(platform::FileSystem& fs, const std::filesystem::path& target,
                                     const std::filesystem::path& backup) {
  const auto current = fs.link_status(target);
  if (!current && current.error().is_missing()) {
    (void)fs.rename(backup, target);
    return;
  }
  (void)fs.remove_file(backup);
}

// Without `backups`, the backup name is left alone.
Result<void> move_into_place(platform::FileSystem& fs, const std::filesystem::path& target, const SideFiles& side,
                             bool backups) {
  if (backups) TRY(keep_backup(fs, target, side.backup));
  if (auto moved = fs.rename(side.temporary, target); !moved) {
    if (backups) drop_backup_after_failed_rename(fs, target, side.backup);
    return fail(platform::io_error(moved.error()));
  }
  return {};
}

Result<void> sync_folder(platform::FileSystem& fs, const std::filesystem::path& folder) {
  platform::ScopedFd handle(fs, TRY(io_result(fs.open_directory(folder))));
  TRY(io_result(fs.sync(handle.get())));
  return io_result(handle.close());
}

}  // namespace

std::optional<std::string_view> temporary_file_target(std::string_view file_name) {
  const auto inner = between_prefix_and(file_name, kTemporarySuffix);
  // "{name}.{uuid}" with a name of at least one character.
  if (!inner || inner->size() < kUuidLength + 2) return std::nullopt;
  const std::size_t dot = inner->size() - kUuidLength - 1;
  if ((*inner)[dot] != '.' || !is_written_uuid(inner->substr(dot + 1))) return std::nullopt;
  return inner->substr(0, dot);
}

std::filesystem::path temporary_file_path(const std::filesystem::path& target) {
  return side_files_of(target).temporary;
}

std::optional<std::string_view> backup_file_target(std::string_view file_name) {
  return between_prefix_and(file_name, kBackupSuffix);
}

Result<void> write_file_atomically(platform::FileSystem& fs, const std::filesystem::path& target,
                                   std::string_view content) {
  if (!target.has_filename() || !target.has_parent_path()) {
    return fail(AppError::io(std::string(kNoParentFolderText)));
  }
  const auto folder = target.parent_path();
  TRY(io_result(platform::make_directories(fs, folder, platform::kPrivateFolderMode)));

  const SideFiles side = side_files_of(target);
  TRY(write_new_file(fs, side.temporary, content, PartialFile::Remove));
  // Until the rename the temporary file is ours alone; a failed attempt takes it away again, so
  // failing writes cannot fill the folder with copies (of the controller secret, for settings).
  auto taken = backup_name_taken(fs, side.backup);
  auto replaced = taken ? move_into_place(fs, target, side, !*taken) : fail(std::move(taken).error());
  if (!replaced) {
    (void)fs.remove_file(side.temporary);
    return replaced;
  }
  if (!*taken) TRY(io_result(platform::remove_file_if_present(fs, side.backup)));
  return sync_folder(fs, folder);
}

Result<void> write_document_atomically(platform::FileSystem& fs, const std::filesystem::path& data_dir,
                                       const std::filesystem::path& target, std::string_view content) {
  return naming_document_in(data_dir, target, write_file_atomically(fs, target, content));
}

Result<void> write_new_file(platform::FileSystem& fs, const std::filesystem::path& path, std::string_view content,
                            PartialFile partial) {
  const auto created = TRY(io_result(fs.create_file(path, platform::kPrivateFileMode)));
  auto filled = fill_new_file(fs, created, content);
  if (!filled && partial == PartialFile::Remove) (void)fs.remove_file(path);
  return filled;
}

}  // namespace brimvale::storage
