/*
 * Finds the TOML configuration, reports whether the application's provider is attached to it, and
 * undoes that attachment. The lease file in `folder` links the calls: it holds the configuration's
 * path, the text before the attachment, the text installed and the backup's name. Nothing is
 * cached, so each call reads the files again. Status and restore both rely on names_config_path
 * and codex_provider_intact, so what one reports as a conflict the other refuses to touch. The
 * revision that status returns can be handed to restore, which then refuses if the text has
 * changed in between.
 */
#include "ai/codex_config.h"

#include <fmt/format.h>

#include "storage/route_config_file.h"
#include "util/sha256.h"
#include "util/toml_text.h"
#include "util/url_host.h"

namespace brimvale::ai {
namespace {

const TomlPath kModelProviderPath = {"model_provider"};
const TomlPath kProvidersPath = {"model_providers"};
const TomlPath kAttachedEntryPath = {"model_providers", kAttachedProvider};
const TomlPath kProfilePath = {"profile"};
constexpr std::string_view kRoutingToolMark = "cc-switch";

// A name the lease may give its backup: one entry of the folder, never a way out of it.
bool is_bare_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length of 3 keeps the NUL in the set; a plain literal would end before it.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// Compared lexically and component by component: the lease's path is never looked up on disk.
bool names_config_path(const local_route::Lease& lease, const std::filesystem::path& config_path) {
  return std::filesystem::path(lease.config_path).lexically_normal() == config_path.lexically_normal();
}

// A missing file is parsed as empty text, so callers see absent keys and need no case of their own
// for it.
std::optional<TomlText> parse_codex_toml(const std::optional<std::string>& text) {
  return TomlText::parse(text.value_or(std::string()));
}

// Compares just the selected provider and the attached entry. Edits elsewhere in the file do not
// count, which lets a restore go ahead and keep them.
bool codex_provider_intact(const TomlText& current, const TomlText& installed) {
  if (current.string_value(kModelProviderPath) != kAttachedProvider) return false;
  return current.formatted(kAttachedEntryPath) == installed.formatted(kAttachedEntryPath);
}

// The origin of the provider's `base_url`: never its path, account, query or fragment.
std::optional<std::string> provider_endpoint(const TomlText& config, const std::string& provider) {
  const auto base_url = config.string_value({"model_providers", provider, "base_url"});
  if (!base_url) return std::nullopt;
  const auto parts = url_parts(*base_url);
  if (!parts) return std::nullopt;
  if (parts->port) return fmt::format("{}://{}:{}", parts->scheme, parts->host, *parts->port);
  return fmt::format("{}://{}", parts->scheme, parts->host);
}

// One warning at most: a `profile` key of any kind comes before the provider's name.
std::optional<std::string> attachment_warning(const TomlText& config, const std::string& provider) {
  if (config.kind(kProfilePath) != TomlKind::Missing) return std::string(kProfileWarning);
  if (provider.find(kRoutingToolMark) != std::string::npos) return std::string(kRoutingToolWarning);
  return std::nullopt;
}

AppError unparsed() { return AppError::config(std::string(kCodexTomlUnparsedText)); }

// The current text with the attachment's two changes undone and everything else kept.
std::string undo_attachment(const TomlText& current, const TomlText& original) {
  // Every edit is worked out against the unchanged `current` and all are applied together at the
  // end, so none has to allow for another.
  std::vector<TextEdit> edits;
  // With an earlier `model_provider` its original text is put back in place; without one the key
  // is cut out.
  if (auto item = original.item_text(kModelProviderPath)) {
    if (auto replaced = current.replace_item(kModelProviderPath, std::move(*item))) edits.push_back(*replaced);
  } else {
    auto cut = current.remove_entry(kModelProviderPath);
    edits.insert(edits.end(), cut.begin(), cut.end());
  }
  if (current.kind(kProvidersPath) == TomlKind::Section) {
    const bool attached_entry = current.kind(kAttachedEntryPath) != TomlKind::Missing;
    auto cut = current.remove_entry(kAttachedEntryPath);
    edits.insert(edits.end(), cut.begin(), cut.end());
    // The count comes from the unedited text and still includes the attached entry. With that
    // entry alone, 1 - 1 = 0 and the table goes too, provided the original had none; with a second
    // provider added since, 2 - 1 = 1 and the table stays.
    const std::size_t left = current.entry_count(kProvidersPath) - (attached_entry ? 1 : 0);
    if (left == 0 && original.kind(kProvidersPath) == TomlKind::Missing) {
      auto whole = current.remove_entry(kProvidersPath);
      edits.insert(edits.end(), whole.begin(), whole.end());
    }
  }
  return apply_text_edits(current.text(), std::move(edits));
}

Result<void> remove_lease(platform::FileSystem& fs, const std::filesystem::path& folder) {
  const auto path = folder / kCodexLeaseFile;
  // Checked before the removal, so that a redirected path is refused and not followed.
  TRY(storage::reject_reparse_points(fs, path));
  const auto removed = fs.remove_file(path);
  // Another restore that got there first removed it: the lease is gone all the same.
  if (!removed && !removed.error().is_missing()) return fail(AppError::io(removed.error().text()));
  return {};
}

}  // namespace

// The variable wins over the home folder and names the configuration's folder itself, so
// kCodexFolder is not appended to it. Nothing is looked up on disk: the file may not exist.
Result<std::filesystem::path> resolve_codex_config_path(const platform::HostEnvironment& host,
                                                        platform::UserFolders& folders) {
  std::filesystem::path folder;
  if (auto named = host.variable(kCodexHomeVariable)) {
    folder = std::move(*named);
  } else {
    auto home = folders.home();
    if (!home) return fail(AppError::io(std::string(kCodexFolderUnknownText)));
    folder = *home / kCodexFolder;
  }
  // A relative folder would change its meaning with the working directory; an empty path is
  // refused here too.
  if (!folder.is_absolute()) return fail(AppError::invalid_input(std::string(kCodexHomeRelativeText)));
  return folder / kCodexConfigFile;
}

std::string codex_config_revision(const std::optional<std::string>& text) {
  // The prefix keeps a missing file apart from an empty one: the first hashes `false:`, the second
  // `true:`.
  return sha256_hex(text ? "true:" + *text : std::string("false:"));
}

// No lease file is a success without a value, while one that cannot be read as a lease is an
// error. The backup name is checked here because status joins it to `folder`.
Result<std::optional<local_route::Lease>> read_codex_lease(platform::FileSystem& fs,
                                                          const std::filesystem::path& folder) {
  const auto text = TRY(storage::read_route_config_file(fs, folder / kCodexLeaseFile));
  if (!text) return std::nullopt;
  auto lease = deserialize_lease(*text);
  if (!lease || !is_bare_file_name(lease->backup_name)) {
    return fail(AppError::config(std::string(kCodexLeaseDamagedText)));
  }
  return std::move(*lease);
}

// A damaged lease comes back as an error, not as false, so callers cannot mistake it for "not
// attached".
Result<bool> codex_lease_exists(platform::FileSystem& fs, const std::filesystem::path& folder) {
  const auto lease = TRY(read_codex_lease(fs, folder));
  return lease.has_value();
}

Result<CodexAttachmentStatus> codex_attachment_status(platform::FileSystem& fs,
                                                     const std::filesystem::path& config_path,
                                                     const std::filesystem::path& folder) {
  const auto text = TRY(storage::read_route_config_file(fs, config_path));
  CodexAttachmentStatus status;
  // Revision and backup are filled in before the parse, so they are reported even when the
  // configuration is not valid TOML.
  status.config_revision = codex_config_revision(text);
  const auto lease = TRY(read_codex_lease(fs, folder));
  if (lease) {
    status.has_backup = true;
    status.backup_path = (folder / lease->backup_name).string();
  }

  const auto config = parse_codex_toml(text);
  if (!config) {
    status.provider = std::string(kUnparsedProvider);
    status.warning = std::string(kUnparsedWarning);
    return status;
  }
  status.provider = config->string_value(kModelProviderPath).value_or(std::string(kDefaultProvider));
  status.endpoint = provider_endpoint(*config, status.provider);

  if (lease) {
    const auto installed = TomlText::parse(lease->installed);
    // Any mismatch with the lease returns before `attached` is set, and the conflict takes the
    // place of the milder warnings below.
    if (!names_config_path(*lease, config_path) || !installed || !codex_provider_intact(*config, *installed)) {
      status.warning = std::string(kConflictWarning);
      return status;
    }
    status.attached = true;
  }
  status.warning = attachment_warning(*config, status.provider);
  return status;
}

// Without a lease there is nothing to undo and the call succeeds, so it can be repeated. An absent
// `expected_revision` skips the revision check; the provider check still applies.
Result<void> restore_codex_config(platform::FileSystem& fs, const std::filesystem::path& config_path,
                                  const std::filesystem::path& folder,
                                  const std::optional<std::string>& expected_revision) {
  const auto lease = TRY(read_codex_lease(fs, folder));
  if (!lease) return {};
  if (!names_config_path(*lease, config_path)) return fail(AppError::conflict(std::string(kCodexFolderMovedText)));

  const auto current = TRY(storage::read_route_config_file(fs, config_path));
  if (expected_revision && *expected_revision != codex_config_revision(current)) {
    return fail(AppError::conflict(std::string(kCodexRevisionStaleText)));
  }
  // If the text already equals the original, as after an earlier restore that failed to remove its
  // lease, just the lease is left to clear.
  if (current != lease->original) {
    const auto current_config = parse_codex_toml(current);
    const auto installed = TomlText::parse(lease->installed);
    if (!current_config || !installed) return fail(unparsed());
    if (!codex_provider_intact(*current_config, *installed)) {
      return fail(AppError::conflict(std::string(kCodexProviderChangedText)));
    }
    const auto original = parse_codex_toml(lease->original);
    if (!original) return fail(unparsed());
    // Untouched since the attachment: the text from before it, byte for byte.
    const std::string restored = current == lease->installed ? lease->original.value_or(std::string())
                                                             : undo_attachment(*current_config, *original);
    // `current` goes along as the text the file should still hold, so that an edit made since the
    // reading is not overwritten.
    TRY(storage::write_route_config_file_if_unchanged(fs, config_path, current, restored));
  }
  // The lease goes last: if the write fails it is still there, with the original text, for another
  // try.
  return remove_lease(fs, folder);
}

}  // namespace brimvale::ai
