/*
 * Keeps the registry values that start the application at login in step with the launch setting,
 * and reports how the two stand. A change is made through the add-on, while this code reads the
 * registry itself before and after it, so that a reported success is checked and a failure can be
 * undone from snapshots. Migration and removal judge ownership by the command's text, whereas
 * status, switching and repair look at presence alone. The Run value tells whether an item is
 * registered, and the StartupApproved value tells whether the system lets it start.
 */
#include "storage/login_item.h"

#include "records/command_error.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "util/ascii_case.h"

namespace brimvale::storage {

namespace {

using platform::kRunKeyPath;
using platform::kStartupApprovedKeyPath;
using platform::RegistryStore;

// Compared with the first byte of the StartupApproved data; the bytes after it are not looked at.
constexpr std::uint8_t kApprovalAllowed = 2;
constexpr std::uint8_t kApprovalDisabled = 3;

// Executable file names, tried in this order: the former product's, then ours.
constexpr std::string_view kOwnProgramNames[] = {"quillmarn", "brimvale"};

// What may follow our executable in a command we wrote or the former product wrote.
constexpr std::string_view kQuotedTails[] = {"", " --autostart"};
// The bare form also accepts one trailing space, which the quoted form does not.
constexpr std::string_view kUnquotedTails[] = {"", " ", " --autostart"};

// Used when the add-on reported success but the presence of the Run value is not what was
// requested.
constexpr std::string_view kReadBackMismatch = "登录项写入后核对不一致，设置未保存";
// Ends with a colon because roll_back appends the text of the first failed restore.
constexpr std::string_view kRollBackIncomplete = "设置保存失败，登录项回退也未完成，请核对系统登录项：";
// The three kRepair texts are the refusals of repair_login_item, in the order it checks them.
constexpr std::string_view kRepairWhileOff = "登录启动尚未开启；请先选择需要的启动方式并保存";
constexpr std::string_view kRepairWhileDisabled = "系统已禁用此登录项，请在系统设置中允许；应用未改变该选择";
constexpr std::string_view kRepairNotConfirmed = "登录启动关联尚未确认，请稍后核对系统状态";
constexpr std::string_view kStartupSettingsUnavailable = "请打开系统的启动应用设置核对允许状态";

// ---- ownership -----------------------------------------------------------------------------------

// The rest of `text` after `prefix`, compared with A–Z folded; none when `text` does not start so.
std::optional<std::string_view> after_folded_prefix(std::string_view text, std::string_view prefix) {
  if (!starts_with_folding_ascii(text, prefix)) return std::nullopt;
  // Folding ASCII letters keeps the length, so the prefix's size is also what to skip in the text.
  // The view points into the text, so the prefix may be a temporary, as it is in command_runs.
  return text.substr(prefix.size());
}

// The whole tail must equal one form, so any further argument makes the command count as another
// program's.
bool is_allowed_tail(std::string_view tail, std::span<const std::string_view> allowed) {
  return std::ranges::any_of(allowed, [tail](std::string_view form) { return equal_folding_ascii(tail, form); });
}

// Whether `command` runs the executable `path`, quoted or bare, with one of the tails we write.
bool command_runs(std::string_view command, std::string_view path) {
  // A match of the quoted path decides at once. For C:\App\brimvale.exe, the quoted path followed
  // by " --autostart" leaves that tail and is accepted, while a bare C:\App\brimvale.exe.bak
  // leaves ".bak" and is rejected.
  if (auto tail = after_folded_prefix(command, fmt::format("\"{}\"", path))) {
    return is_allowed_tail(*tail, kQuotedTails);
  }
  if (auto tail = after_folded_prefix(command, path)) return is_allowed_tail(*tail, kUnquotedTails);
  return false;
}

// ---- values --------------------------------------------------------------------------------------

// The value's text, or none when it is absent, cannot be read or is not text.
std::optional<std::string> read_text_value(RegistryStore& registry, std::string_view key, std::string_view name) {
  const auto value = registry.read_value(key, name);
  // The outer result stands for a failed read and the inner optional for an absent value; both end
  // as none here.
  if (!value || !value->has_value()) return std::nullopt;
  return platform::text_of_registry_value(**value);
}

// A value that is absent, unreadable or not text counts as not ours.
bool is_own_value(RegistryStore& registry, std::string_view name, const std::filesystem::path& executable) {
  const auto text = read_text_value(registry, kRunKeyPath, name);
  return text && is_own_login_command(*text, executable);
}

// The quotes keep a path with spaces in one piece. While the file bears one of kOwnProgramNames,
// is_own_login_command recognises the result later.
platform::RegistryValue quoted_login_command(const std::filesystem::path& executable) {
  return platform::registry_text(fmt::format("\"{}\" {}", executable.string(), kAutostartArgument));
}

// Whether the value can be read now; its content is not needed.
Result<void> check_readable(RegistryStore& registry, std::string_view key) {
  // An absent value passes as readable; only a failed read is handed on.
  TRY(read_login_item_command(registry, key));
  return {};
}

AppError add_on_failure(std::string text) { return AppError::platform(std::move(text)); }

// ---- switching the item --------------------------------------------------------------------------

// Steps after the snapshots: switch, check, save. Any failure is what the roll-back reports.
Result<void> switch_and_save(const LoginItemPlatform& login_item, bool requested,
                             const std::function<Result<void>()>& save_new_settings) {
  const auto switched = requested ? login_item.add_on.enable() : login_item.add_on.disable();
  if (!switched) return fail(add_on_failure(switched.error()));
  // The add-on's word is not enough, so the value is read back. Only its presence is compared:
  // with requested true any content passes, with false there must be no value.
  const LoginItemSnapshot now = TRY(read_login_item_command(login_item.registry, kRunKeyPath));
  if (now.has_value() != requested) return fail(AppError::platform(std::string(kReadBackMismatch)));
  // Saving comes last, so a failed switch or check leaves the stored setting alone. If the save
  // itself fails, its error makes apply_launch_at_login undo the switch.
  return save_new_settings();
}

// Ends in an error either way: the pending one when both values are back, or the roll-back text in
// its place when a restore failed.
Result<void> roll_back(RegistryStore& registry, const LoginItemSnapshot& run, const LoginItemSnapshot& approval,
                       AppError pending) {
  // Both are attempted: a failed first restore must not leave the second value changed as well.
  const auto run_restored = write_login_item_command(registry, kRunKeyPath, run);
  const auto approval_restored = write_login_item_command(registry, kStartupApprovedKeyPath, approval);
  // When the Run restore succeeded, this is the outcome of the second restore, so a success here
  // means that both succeeded. When both failed, the Run error is the one shown.
  const auto& first_failure = !run_restored ? run_restored : approval_restored;
  if (first_failure) return fail(std::move(pending));
  return fail(
      AppError::platform(fmt::format("{}{}", kRollBackIncomplete, error_display_text(first_failure.error()))));
}

// ---- status --------------------------------------------------------------------------------------

struct StatusChoice {
  StartupState state;
  // None when the Run value could not be read.
  std::optional<bool> registered;
  // None when the companion was not consulted or gave no clear answer.
  std::optional<bool> system_allows;
  std::string_view message;
};

std::optional<bool> allows_of(StartupApproval approval) {
  switch (approval) {
    case StartupApproval::Allowed:
      return true;
    case StartupApproval::Disabled:
      return false;
    case StartupApproval::Unknown:
      break;
  }
  return std::nullopt;
}

// The companion is consulted only when the Run value is there.
StatusChoice choose_status(bool requested, const Result<LoginItemSnapshot>& run, RegistryStore& registry) {
  // A failed read is kept apart from an absent value, because the Unknown state also switches off
  // the repair offer in read_startup_status.
  if (!run) {
    return {StartupState::Unknown, std::nullopt, std::nullopt, "系统登录项读取失败，请稍后核对；本次未修改设置。"};
  }
  const bool present = run->has_value();
  // Four cases follow: neither requested nor present is Disabled, either one without the other is
  // NeedsRepair, and both together leave the answer to the approval.
  if (!requested && !present) return {StartupState::Disabled, false, std::nullopt, "未登记登录项，不随系统启动。"};
  if (!present) {
    return {StartupState::NeedsRepair, false, std::nullopt,
            "登录启动已开启，但系统登录项未登记或关联已失效。点击“修复登录启动”重新关联应用；不会改变代理状态。"};
  }
  const StartupApproval approval = read_startup_approval(registry);
  if (!requested) {
    return {StartupState::NeedsRepair, true, allows_of(approval),
            "系统仍存在登录项，与“不随系统启动”的设置不一致，请核对系统登录项。"};
  }
  switch (approval) {
    case StartupApproval::Disabled:
      return {StartupState::RequiresApproval, true, false,
              "系统已禁用此登录项，请在系统登录项设置中允许；应用不会自行解除禁用。"};
    // Still Registered, since the Run value is there; the doubt shows only in the empty
    // system_allows and the message.
    case StartupApproval::Unknown:
      return {StartupState::Registered, true, std::nullopt,
              "已登记登录项，系统允许状态尚未核实；登记成功不等于已完成重启验收。"};
    case StartupApproval::Allowed:
      break;
  }
  return {StartupState::Registered, true, true, "已登记登录项，未发现系统禁用标记；实际登录运行仍以验收结果为准。"};
}

}  // namespace

bool is_own_login_command(std::string_view command, const std::filesystem::path& executable) {
  const std::filesystem::path folder = executable.parent_path();
  // Without a folder the candidates would be bare file names, and a command holding just such a
  // name would match.
  if (folder.empty()) return false;
  return std::ranges::any_of(kOwnProgramNames, [&](std::string_view name) {
    // The running file's own name is not used, only its folder. A copy of the application in
    // another folder is therefore not recognised as ours.
    return command_runs(command, (folder / fmt::format("{}{}", name, platform::kExecutableSuffix)).string());
  });
}

Result<LoginItemSnapshot> read_login_item_command(RegistryStore& registry, std::string_view key) {
  return registry.read_value(key, kLoginItemName);
}

Result<void> write_login_item_command(RegistryStore& registry, std::string_view key,
                                      const LoginItemSnapshot& snapshot) {
  // An empty snapshot is restored by deleting, so that a value which did not exist before does not
  // remain.
  if (snapshot) return registry.write_value(key, kLoginItemName, *snapshot);
  return registry.delete_value(key, kLoginItemName);
}

StartupApproval read_startup_approval(RegistryStore& registry) {
  const auto value = registry.read_value(kStartupApprovedKeyPath, kLoginItemName);
  // A failed read must not fall through to the absent case below, which counts as allowed.
  if (!value) return StartupApproval::Unknown;
  if (!value->has_value()) return StartupApproval::Allowed;
  const auto& data = (*value)->data;
  // front() needs at least one byte.
  if (data.empty()) return StartupApproval::Unknown;
  if (data.front() == kApprovalAllowed) return StartupApproval::Allowed;
  if (data.front() == kApprovalDisabled) return StartupApproval::Disabled;
  return StartupApproval::Unknown;
}

Result<void> apply_launch_at_login(const LoginItemPlatform& login_item, bool stored, bool requested,
                                   const std::function<Result<void>()>& save_new_settings) {
  // With no change of choice the registry is neither read nor written, so saving other settings
  // does not bring back a missing Run value.
  if (stored == requested) return save_new_settings();
  // Both snapshots must be taken before the switch, because roll_back has no other source for the
  // old values. A failure here returns with nothing changed.
  const LoginItemSnapshot run = TRY(read_login_item_command(login_item.registry, kRunKeyPath));
  const LoginItemSnapshot approval = TRY(read_login_item_command(login_item.registry, kStartupApprovedKeyPath));
  // Once more right before the switch: a store that has stopped answering ends the change while
  // nothing has been written yet.
  TRY(check_readable(login_item.registry, kRunKeyPath));
  auto outcome = switch_and_save(login_item, requested, save_new_settings);
  if (outcome) return {};
  // Also reached when the add-on itself reported a failure, as it may have changed a value before
  // that.
  return roll_back(login_item.registry, run, approval, std::move(outcome).error());
}

Result<void> migrate_legacy_login_item(RegistryStore& registry, const platform::ExecutableLocator& executable,
                                       bool launch_at_login) {
  if (!TRY(registry.key_exists(kRunKeyPath))) return {};
  const std::filesystem::path program = TRY(executable.running_executable());

  if (const auto current = read_text_value(registry, kRunKeyPath, kLoginItemName)) {
    // Another program under our name keeps its value, and the former value is then not moved over it.
    if (!is_own_login_command(*current, program)) return {};
    // This rewrite does not depend on launch_at_login, which governs only what happens to the
    // former value below.
    TRY(registry.write_value(kRunKeyPath, kLoginItemName, quoted_login_command(program)));
  }
  if (!is_own_value(registry, kLegacyLoginItemName, program)) return {};

  // With the setting off, the former value is deleted at the end without a new one taking its
  // place.
  if (launch_at_login) {
    if (TRY(registry.key_exists(kStartupApprovedKeyPath))) {
      const auto approval = TRY(registry.read_value(kStartupApprovedKeyPath, kLoginItemName));
      // An approval already stored under the current name wins; the former one only fills a gap.
      if (!approval) {
        if (auto legacy = TRY(registry.read_value(kStartupApprovedKeyPath, kLegacyLoginItemName))) {
          TRY(registry.write_value(kStartupApprovedKeyPath, kLoginItemName, *legacy));
        }
      }
    }
    // Written after the approval, so that an item the system had disabled is not registered
    // without that mark. The former Run value goes last, so a failure up to here leaves it for
    // another run to move.
    TRY(registry.write_value(kRunKeyPath, kLoginItemName, quoted_login_command(program)));
  }
  // The former StartupApproved value stays: it is the system's record, not ours to remove.
  return registry.delete_value(kRunKeyPath, kLegacyLoginItemName);
}

Result<void> remove_own_login_items(RegistryStore& registry, const platform::ExecutableLocator& executable) {
  if (!TRY(registry.key_exists(kRunKeyPath))) return {};
  const std::filesystem::path program = TRY(executable.running_executable());
  for (std::string_view name : {kLoginItemName, kLegacyLoginItemName}) {
    // Each name is checked on its own. The first failed deletion ends the loop, so the second
    // value may then remain.
    if (is_own_value(registry, name, program)) TRY(registry.delete_value(kRunKeyPath, name));
  }
  return {};
}

bool should_show_window_at_launch(bool silent_startup, std::span<const std::string_view> arguments) {
  // The argument must match exactly, case included, unlike in the ownership check.
  return !(silent_startup && std::ranges::find(arguments, kAutostartArgument) != arguments.end());
}

Result<StartupStatus> read_startup_status(RegistryStore& registry, const StartupDocuments& documents) {
  // A setting that cannot be loaded fails the whole call, whereas a failed registry read still
  // gives a status, with the Unknown state.
  const bool requested = TRY(documents.launch_at_login());
  const StatusChoice choice = choose_status(requested, read_login_item_command(registry, kRunKeyPath), registry);
  // Repair is blocked only by a definite false in system_allows. A requested item with no Run
  // value has none there, so repair is offered; a disabled one has false, so it is not.
  StartupStatus status{
      .launch_requested = requested,
      .registered = choice.registered,
      .system_allows = choice.system_allows,
      .state = choice.state,
      .repair_available =
          requested && choice.state != StartupState::Unknown && choice.system_allows != std::optional<bool>(false),
      .message = std::string(choice.message),
  };
  status.desired_running = TRY(documents.desired_running());
  return status;
}

Result<void> repair_login_item(const LoginItemPlatform& login_item, const SettingLoad& launch_at_login) {
  if (!TRY(launch_at_login())) return fail(AppError::conflict(std::string(kRepairWhileOff)));
  // Checked before the add-on is called, so that a repair does not override the user's choice in
  // the system. An Unknown approval does not stop it.
  if (read_startup_approval(login_item.registry) == StartupApproval::Disabled) {
    return fail(AppError::platform(std::string(kRepairWhileDisabled)));
  }
  if (auto enabled = login_item.add_on.enable(); !enabled) return fail(add_on_failure(std::move(enabled).error()));
  // Success needs the Run value to be there after enabling. Unlike apply_launch_at_login, nothing
  // is rolled back when it is not.
  if (!TRY(read_login_item_command(login_item.registry, kRunKeyPath))) {
    return fail(AppError::platform(std::string(kRepairNotConfirmed)));
  }
  return {};
}

AppError startup_settings_unavailable_error() { return AppError::platform(std::string(kStartupSettingsUnavailable)); }

}  // namespace brimvale::storage
