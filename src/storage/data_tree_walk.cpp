#include "storage/data_tree_walk.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include "platform/single_instance.h"
#include "storage/atomic_writer.h"
#include "storage/data_folder.h"
#include "storage/document_reader.h"
#include "storage/unreadable_document.h"
#include "util/number_pattern.h"
#include "util/uuid.h"

namespace brimvale::storage {
namespace {

using platform::FileKind;
using platform::io_result;

constexpr std::array kApplicationFiles = {
    kSettingsFile,      kStateFile,  kInstallLanguageFile, kPermissionsMarkerFile,    kProfileDeletionFile,
    kUserRulesFile,     kProxyProgramsFile, kAppLogFile,   kUpdateReceiptFile,        platform::kInstanceLockFile,
};
constexpr std::array kApplicationFolders = {kProfilesFolder, kRuntimeFolder, kLogsFolder, kDiagnosticsFolder,
                                            kLocalRoutingFolder};

// "proxy-programs.v{schemaVersion}.backup.json".
bool is_program_backup(std::string_view name) { return matches_number_pattern(kProxyProgramsBackupPattern, name); }

bool has_prefix_and_more(std::string_view name, std::string_view prefix) {
  return name.size() > prefix.size() && name.starts_with(prefix);
}

bool is_application_document(std::string_view name) {
  return std::ranges::find(kApplicationFiles, name) != kApplicationFiles.end() || is_program_backup(name) ||
         has_prefix_and_more(name, kProxyProgramsBackupTempPrefix);
}

// What a walk does with the entries it reaches. A failure to read, open or list an entry goes to
// `failed`: the walk ends with what it returns, and goes on past that entry when it returns success.
class TreeVisitor {
 public:
  virtual ~TreeVisitor() = default;
  [[nodiscard]] virtual Result<void> enter_folder(platform::Fd folder, const platform::FileInfo& info) = 0;
  // `folder` is the opened folder at `folder_path`, which holds the file `name`.
  [[nodiscard]] virtual Result<void> visit_file(platform::Fd folder, const std::filesystem::path& folder_path,
                                                const std::string& name, const platform::FileInfo& info) = 0;
  [[nodiscard]] virtual Result<void> failed(AppError error) = 0;
  // Something other than a file at one of the writer's backup names (`name` in the folder at
  // `folder_path`): true when the visitor took care of it, false to walk it as any entry.
  [[nodiscard]] virtual bool misplaced_backup(const std::filesystem::path& folder_path, const std::string& name) {
    (void)folder_path;
    (void)name;
    return false;
  }
};

// Where the walk is: at the top of the data folder, where only the application's entries are
// visited, or inside one of its folders, where every entry is.
enum class Scope : std::uint8_t { Top, Inside };

class TreeWalk {
 public:
  TreeWalk(platform::FileSystem& fs, TreeVisitor& visitor) : fs_(fs), visitor_(visitor) {}

  Result<void> folder(platform::Fd handle, const std::filesystem::path& path, Scope scope) {
    const auto info = fs_.status_of(handle);
    if (!info) return visitor_.failed(platform::io_error(info.error()));
    TRY(visitor_.enter_folder(handle, *info));
    const auto names = fs_.list_directory(handle);
    if (!names) return visitor_.failed(platform::io_error(names.error()));
    for (const auto& child : *names) TRY(entry(handle, path, child, scope));
    return {};
  }

  // Each entry is looked at and opened relative to its opened parent without following links, so an
  // entry swapped for a link while the walk runs is refused rather than followed.
  Result<void> entry(platform::Fd parent, const std::filesystem::path& parent_path, const std::string& name,
                     Scope scope) {
    const auto info = fs_.link_status_at(parent, name);
    if (!info) return visitor_.failed(platform::io_error(info.error()));
    if (info->kind != FileKind::Regular) {
      const auto target = backup_file_target(name);
      const bool ours = target && (scope == Scope::Inside || is_application_document(*target));
      if (ours && visitor_.misplaced_backup(parent_path, name)) return {};
    }
    if (scope == Scope::Top && !is_application_entry(name, info->kind)) return {};
    switch (info->kind) {
      case FileKind::Directory: {
        const auto opened = fs_.open_directory_at(parent, name);
        if (!opened) return visitor_.failed(platform::io_error(opened.error()));
        platform::ScopedFd child(fs_, *opened);
        return folder(child.get(), parent_path / name, Scope::Inside);
      }
      case FileKind::Regular:
        return visitor_.visit_file(parent, parent_path, name, *info);
      case FileKind::Symlink:
      case FileKind::Other:
        return {};
    }
    return {};
  }

  // The data folder at `path`; a link or anything but a folder there is not visited.
  Result<void> root(const std::filesystem::path& path) {
    // A path naming no entry of its own (a root) is a folder by construction.
    if (!path.has_filename()) {
      platform::ScopedFd handle(fs_, TRY(io_result(fs_.open_directory(path))));
      return folder(handle.get(), path, Scope::Top);
    }
    auto parent_path = path.parent_path();
    if (parent_path.empty()) parent_path = ".";
    platform::ScopedFd parent(fs_, TRY(io_result(fs_.open_directory(parent_path))));
    const std::string name = path.filename().string();
    const auto info = TRY(io_result(fs_.link_status_at(parent.get(), name)));
    if (info.kind != FileKind::Directory) return {};
    platform::ScopedFd handle(fs_, TRY(io_result(fs_.open_directory_at(parent.get(), name))));
    return folder(handle.get(), path, Scope::Top);
  }

 private:
  platform::FileSystem& fs_;
  TreeVisitor& visitor_;
};

class PermissionPass final : public TreeVisitor {
 public:
  explicit PermissionPass(platform::FileSystem& fs) : fs_(fs) {}

  Result<void> enter_folder(platform::Fd folder, const platform::FileInfo& info) override {
    if (info.permissions == platform::kPrivateFolderMode) return {};
    return io_result(fs_.set_mode(folder, platform::kPrivateFolderMode));
  }

  Result<void> visit_file(platform::Fd folder, const std::filesystem::path&, const std::string& name,
                          const platform::FileInfo& info) override {
    // A second name may be outside the data folder (a hard link made into it): the file may be
    // someone else's, and a mode belongs to the file, not to one of its names.
    if (info.link_count > 1 || info.permissions == platform::kPrivateFileMode) return {};
    return io_result(fs_.set_mode_at(folder, name, platform::kPrivateFileMode));
  }

  Result<void> failed(AppError error) override { return fail(std::move(error)); }

 private:
  platform::FileSystem& fs_;
};

class TemporaryFileSweep final : public TreeVisitor {
 public:
  TemporaryFileSweep(platform::FileSystem& fs, const std::filesystem::path& data_dir, const Clock& clock)
      : fs_(fs), data_dir_(data_dir), clock_(clock) {}

  Result<void> enter_folder(platform::Fd, const platform::FileInfo&) override { return {}; }

  Result<void> visit_file(platform::Fd folder, const std::filesystem::path& folder_path, const std::string& name,
                          const platform::FileInfo&) override {
    if (const auto target = backup_file_target(name)) {
      settle_backup(folder, folder_path, name, std::string(*target));
      return {};
    }
    if (!temporary_file_target(name)) return {};
    count_removal(fs_.remove_file_at(folder, name));
    return {};
  }

  Result<void> failed(AppError) override {
    ++result.failed;
    return {};
  }

  // A folder, a link or a pipe at a backup name is no backup of the writer's, and would stand in the
  // way of every backup of its document: it is kept under a name of its own, never removed.
  bool misplaced_backup(const std::filesystem::path& folder_path, const std::string& name) override {
    const std::filesystem::path path = folder_path / name;
    if (auto kept = keep_unreadable_document(fs_, path, clock_)) {
      result.set_aside.push_back({.entry = relative(path), .kept = relative(*kept)});
    } else {
      ++result.failed;
    }
    return true;
  }

  StaleFileSweep result;

 private:
  void count_removal(const platform::SysResult<void>& removed) {
    if (removed) {
      ++result.removed;
    } else {
      ++result.failed;
    }
  }

  [[nodiscard]] std::string relative(const std::filesystem::path& path) const { return document_name_in(data_dir_, path); }

  // Whether the document's own name holds what the start reads as that document: a file, or a link to
  // one where its reader follows links (the route's folder refuses them).
  [[nodiscard]] bool document_stands(const std::filesystem::path& folder_path, const std::string& target,
                                     const platform::FileInfo& entry) const {
    if (entry.kind == FileKind::Regular) return true;
    if (entry.kind != FileKind::Symlink || folder_path.filename() == kLocalRoutingFolder) return false;
    const auto followed = fs_.status(folder_path / target);
    return followed && followed->kind == FileKind::Regular;
  }

  // A backup outlives its write only when the write was killed. Beside its document it is a second
  // name or an older copy, and goes (for the settings it holds the controller secret). Without its
  // document it is the only copy left, and takes the document's name back, as the writer's own
  // failure path does. Beside anything else at the document's name (a folder, a link to nothing) it
  // may still be the only good copy: it stays.
  void settle_backup(platform::Fd folder, const std::filesystem::path& folder_path, const std::string& name,
                     const std::string& target) {
    const auto document = fs_.link_status_at(folder, target);
    if (document) {
      if (document_stands(folder_path, target, *document)) count_removal(fs_.remove_file_at(folder, name));
      return;
    }
    if (!document.error().is_missing()) {
      ++result.failed;
      return;
    }
    if (fs_.rename(folder_path / name, folder_path / target)) {
      result.restored.push_back(relative(folder_path / target));
    } else {
      ++result.failed;
    }
  }

  platform::FileSystem& fs_;
  std::filesystem::path data_dir_;
  const Clock& clock_;
};

// Files that only a killed run leaves behind, each kind in the one folder of the application that
// holds it: the test files of a configuration change, and the temporary files the route writer once
// named ".tmp" and six letters or digits.
struct Leftover {
  std::string_view folder;
  bool (*matches)(std::string_view name);
};

bool is_uuid_between(std::string_view name, std::string_view prefix, std::string_view suffix) {
  if (!name.starts_with(prefix) || !name.ends_with(suffix) || name.size() < prefix.size() + suffix.size()) {
    return false;
  }
  const auto middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  const auto id = Uuid::parse(middle);
  return id && id->to_string() == middle;
}

constexpr std::string_view kOldRouteTemporaryPrefix = ".tmp";
constexpr std::size_t kOldRouteTemporaryRandomLength = 6;

bool is_old_route_temporary(std::string_view name) {
  if (!name.starts_with(kOldRouteTemporaryPrefix)) return false;
  const auto random = name.substr(kOldRouteTemporaryPrefix.size());
  return random.size() == kOldRouteTemporaryRandomLength &&
         std::ranges::all_of(random, [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

constexpr std::array kLeftovers = {
    Leftover{kRuntimeFolder,
             [](std::string_view name) { return is_uuid_between(name, kRulesValidationPrefix, kRulesValidationSuffix); }},
    Leftover{kRuntimeFolder,
             [](std::string_view name) { return is_uuid_between(name, kValidationOutputPrefix, kValidationOutputSuffix); }},
    Leftover{kLocalRoutingFolder, is_old_route_temporary},
};

bool is_leftover(std::string_view folder, std::string_view name) {
  return std::ranges::any_of(kLeftovers, [&](const Leftover& kind) { return kind.folder == folder && kind.matches(name); });
}

// The leftovers' folders are opened below the data folder without following a link, and only
// regular files are removed.
void remove_leftovers(platform::FileSystem& fs, const std::filesystem::path& path, StaleFileSweep& result) {
  const auto top = fs.open_directory(path);
  if (!top) return;
  platform::ScopedFd data(fs, *top);
  for (const std::string_view folder : {kRuntimeFolder, kLocalRoutingFolder}) {
    const auto opened = fs.open_directory_at(data.get(), std::string(folder));
    if (!opened) {
      if (!opened.error().is_missing()) ++result.failed;
      continue;
    }
    platform::ScopedFd handle(fs, *opened);
    const auto names = fs.list_directory(handle.get());
    if (!names) {
      ++result.failed;
      continue;
    }
    for (const auto& name : *names) {
      if (!is_leftover(folder, name)) continue;
      const auto info = fs.link_status_at(handle.get(), name);
      if (!info || info->kind != FileKind::Regular) continue;
      if (fs.remove_file_at(handle.get(), name)) {
        ++result.removed;
      } else {
        ++result.failed;
      }
    }
  }
}

}  // namespace

bool is_application_entry(std::string_view name, platform::FileKind kind) {
  if (kind == FileKind::Directory) {
    return std::ranges::find(kApplicationFolders, name) != kApplicationFolders.end() ||
           has_prefix_and_more(name, kDeletedProfilePrefix);
  }
  if (is_application_document(name)) return true;
  // The writer's side files of the application's documents.
  if (const auto target = temporary_file_target(name)) return is_application_document(*target);
  if (const auto target = backup_file_target(name)) return is_application_document(*target);
  return false;
}

Result<void> walk_data_tree(platform::FileSystem& fs, const std::filesystem::path& path) {
  PermissionPass pass(fs);
  return TreeWalk(fs, pass).root(path);
}

StaleFileSweep remove_stale_temporary_files(platform::FileSystem& fs, const std::filesystem::path& path,
                                            const Clock& clock) {
  TemporaryFileSweep sweep(fs, path, clock);
  if (!TreeWalk(fs, sweep).root(path)) ++sweep.result.failed;
  remove_leftovers(fs, path, sweep.result);
  return sweep.result;
}

}  // namespace brimvale::storage
