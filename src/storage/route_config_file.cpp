/*
 * Reads and replaces routing documents behind a check that no part of the path is a link. The
 * conditional write is built from the other two operations: it reads the current text, compares it
 * with what the caller last saw, and then hands over to the plain write. The plain write repeats
 * the size and link checks itself, so it can also be called alone.
 */
#include "storage/route_config_file.h"

#include "storage/atomic_writer.h"
#include "storage/document_reader.h"
#include "util/utf8.h"

namespace brimvale::storage {
namespace {

AppError io_text(std::string_view text) { return AppError::io(std::string(text)); }

Result<void> require_parent_folder(platform::FileSystem& fs, const std::filesystem::path& path) {
  // A bare "a.json" has no parent and "dir/" has no file name; both are refused before the file
  // system is asked.
  if (!path.has_parent_path() || !path.has_filename()) return fail(io_text(kRouteConfigNoParentText));
  const auto folder = fs.status(path.parent_path());
  if (!folder || folder->kind != platform::FileKind::Directory) return fail(io_text(kRouteConfigFolderMissingText));
  return {};
}

}  // namespace

Result<void> reject_reparse_points(platform::FileSystem& fs, const std::filesystem::path& path) {
  // For "/data/x/a.json" this visits the file, "/data/x", "/data" and "/". A relative path ends
  // when its parent becomes empty.
  for (auto current = path; !current.empty(); current = current.parent_path()) {
    const auto info = fs.link_status(current);
    if (info && info->kind == platform::FileKind::Symlink) {
      return fail(AppError::conflict(std::string(kRouteConfigLinkText)));
    }
    // A missing component does not end the walk: its ancestors are still checked, and a file that
    // is yet to be created passes.
    if (!info && !info.error().is_missing()) return fail(io_text(kRouteConfigUncheckableText));
    // The root is its own parent, so without this break an absolute path would loop forever.
    if (current == current.root_path()) break;
  }
  return {};
}

Result<std::optional<std::string>> read_route_config_file(platform::FileSystem& fs, const std::filesystem::path& path) {
  // This has to come before the status call, which follows links and would describe the target
  // instead of the link.
  TRY(reject_reparse_points(fs, path));
  const auto info = fs.status(path);
  if (!info) {
    if (info.error().is_missing()) return std::nullopt;
    return fail(io_text(kRouteConfigUnreadableText));
  }
  // A pipe or a device would block the read or never end; only a regular file is a document.
  if (info->kind != platform::FileKind::Regular) return fail(io_text(kRouteConfigNotRegularText));
  auto bytes = TRY(read_document(fs, path, SizeLimit{kRouteConfigFileLimit, kRouteConfigTooLargeText}));
  // The bytes can still be absent if the file vanished after the status call; that is returned as
  // a missing file.
  if (bytes && !utf8::is_valid(*bytes)) return fail(AppError::config(std::string(kRouteConfigNotUtf8Text)));
  return bytes;
}

Result<void> write_route_config_file(platform::FileSystem& fs, const std::filesystem::path& path,
                                     std::string_view content) {
  if (content.size() > kRouteConfigFileLimit) return fail(io_text(kRouteContentTooLargeText));
  TRY(reject_reparse_points(fs, path));
  TRY(require_parent_folder(fs, path));

  const auto temporary = temporary_file_path(path);
  TRY(write_new_file(fs, temporary, content, PartialFile::Remove));
  // The path is looked at again: a link planted while the bytes were written must not be followed.
  if (auto checked = reject_reparse_points(fs, path); !checked) {
    (void)fs.remove_file(temporary);
    return checked;
  }
  if (!fs.rename(temporary, path)) {
    (void)fs.remove_file(temporary);
    return fail(io_text(kRouteConfigRenameFailedText));
  }
  return {};
}

Result<void> write_route_config_file_if_unchanged(platform::FileSystem& fs, const std::filesystem::path& path,
                                                  const std::optional<std::string>& expected,
                                                  std::string_view content) {
  if (content.size() > kRouteConfigFileLimit) return fail(io_text(kRouteContentTooLargeText));
  const auto current = TRY(read_route_config_file(fs, path));
  // A missing file and an empty one differ here: expecting none matches only a missing file, and
  // expecting an empty string matches only a file of zero bytes.
  if (current != expected) return fail(AppError::conflict(std::string(kRouteConfigChangedMeanwhileText)));
  return write_route_config_file(fs, path, content);
}

}  // namespace brimvale::storage
