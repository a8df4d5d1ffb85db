#pragma once
// The per-user data folder: where it is, what the layout step creates in it, and the names of every
// file and folder under it. Stores take the folder that resolve_app_data_dir returns on each call.

#include <array>
#include <filesystem>
#include <string_view>

#include "platform/file_system.h"
#include "platform/user_folders.h"
#include "util/result.h"

namespace brimvale::storage {

// In the data folder.
inline constexpr std::string_view kSettingsFile = "settings.json";
inline constexpr std::string_view kStateFile = "state.json";
inline constexpr std::string_view kInstallLanguageFile = "install-language";
inline constexpr std::string_view kPermissionsMarkerFile = ".permissions-v1";
inline constexpr std::string_view kPermissionsMarkerContent = "ok\n";
inline constexpr std::string_view kProfileDeletionFile = "profile-deletion.json";
inline constexpr std::string_view kDeletedProfilePrefix = ".deleted-profile-";  // followed by the profile id
inline constexpr std::string_view kUserRulesFile = "user-rules.json";
inline constexpr std::string_view kProxyProgramsFile = "proxy-programs.json";
inline constexpr std::string_view kProxyProgramsBackupPattern = "proxy-programs.v{}.backup.json";  // old schemaVersion
inline constexpr std::string_view kProxyProgramsBackupTempPrefix = ".programs-backup-";
inline constexpr std::string_view kAppLogFile = "app-log-v1.json";
inline constexpr std::string_view kUpdateReceiptFile = "app-update-receipt-v2.json";
inline constexpr std::string_view kLocalRoutingFolder = "local-routing";
inline constexpr std::string_view kDomainRouteFile = "domains.json";  // in kLocalRoutingFolder
inline constexpr std::string_view kProfilesFolder = "profiles";
inline constexpr std::string_view kRuntimeFolder = "runtime";
inline constexpr std::string_view kLogsFolder = "logs";
inline constexpr std::string_view kDiagnosticsFolder = "diagnostics";

// In a profile's folder ("profiles" / profile id).
inline constexpr std::string_view kProfileMetadataFile = "metadata.json";
inline constexpr std::string_view kOpenaiCostsFile = "openai-costs.json";
inline constexpr std::string_view kOpenaiSelectionFile = "openai-selection.json";
inline constexpr std::string_view kSubscriptionStatusFile = "subscription-status.json";
inline constexpr std::string_view kRevisionsFolder = "revisions";

// In a revision's folder (profile folder / "revisions" / revision id).
inline constexpr std::string_view kSourceConfigFile = "source.yaml";
inline constexpr std::string_view kEffectiveConfigFile = "effective.yaml";
inline constexpr std::string_view kValidationFile = "validation.json";

// In "runtime".
inline constexpr std::string_view kActiveConfigFile = "active.yaml";
inline constexpr std::string_view kCandidateConfigFile = "candidate.yaml";
inline constexpr std::string_view kSystemProxySnapshotFile = "system-proxy-snapshot.json";
// The fontconfig configuration the window's page is drawn with, where the application writes one.
inline constexpr std::string_view kPageFontsFile = "page-fonts.conf";
// The files of one configuration test, each named with a new UUID between prefix and suffix: the
// configuration a rules change is tested with (it holds the controller secret) and a test's output.
inline constexpr std::string_view kRulesValidationPrefix = "user-rules-validation-";
inline constexpr std::string_view kRulesValidationSuffix = ".yaml";
inline constexpr std::string_view kValidationOutputPrefix = "validation-output-";
inline constexpr std::string_view kValidationOutputSuffix = ".log";

// The subfolders the layout step makes, in this order.
inline constexpr std::array<std::string_view, 4> kLayoutFolders = {kProfilesFolder, kRuntimeFolder, kLogsFolder,
                                                                   kDiagnosticsFolder};

// The user's data home joined with the application identifier, as the resolver names it: no layout
// step, nothing created, links not resolved. For the few callers that must not touch the folder.
[[nodiscard]] Result<std::filesystem::path> locate_app_data_dir(platform::UserFolders& folders);

// Runs ensure_data_layout on the user's data home joined with the application identifier and returns
// its result. A data home that cannot be named is the I/O error with the resolver's text, and then
// nothing is created.
[[nodiscard]] Result<std::filesystem::path> resolve_app_data_dir(platform::UserFolders& folders,
                                                                 platform::FileSystem& fs);

// Creates `folder` (missing ancestors too) and its layout subfolders, all new ones 0700, and returns
// the folder's canonical path. While kPermissionsMarkerFile is missing it runs the permission pass
// (walk_data_tree) over the canonical folder and, when that succeeds, writes the marker through the
// atomic writer; with the marker present the tree is not visited. Every failure is an I/O error with
// the system's text, and folders made before it stay.
[[nodiscard]] Result<std::filesystem::path> ensure_data_layout(platform::FileSystem& fs,
                                                               const std::filesystem::path& folder);

}  // namespace brimvale::storage
