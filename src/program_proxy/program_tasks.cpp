/*
 * Lists, edits and launches the programs that are started behind the local proxy. Saving and
 * launching load the manifest, compare its revision with the caller's, do the slow work (reader
 * requests, process snapshot, port probe) without the launch-record lock, then take the lock and
 * load and compare again before changing anything. Listing, saving, deleting and launching end in
 * build_program_list, which takes that lock itself, so they let go of their own guard first. The
 * scan of installed applications works apart from this on the `installed` cache: the listing marks
 * a scan as running, and the scan task stores its result and clears the mark.
 */
#include "program_proxy/program_tasks.h"

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/tcp_probe.h"
#include "program_proxy/app_binding.h"
#include "program_proxy/binding_resolution.h"
#include "program_proxy/program_entry.h"
#include "storage/program_manifest_store.h"
#include "util/ascii_case.h"
#include "util/json_write.h"

namespace brimvale::program_proxy {
namespace {

using LaunchMap = std::map<Uuid, LaunchRecord>;
using LaunchGuard = GuardedMutex<LaunchMap>::Guard;

// Requests to the machine itself go past the proxy in programs that honour these variables.
constexpr std::string_view kLoopbackExclusions = "localhost,127.0.0.1,::1";
// Both spellings are set because programs differ in which one they read; curl, for example, takes
// http_proxy in lower case only.
constexpr std::string_view kProxyVariables[] = {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "WS_PROXY", "WSS_PROXY",
                                                "http_proxy", "https_proxy", "all_proxy", "ws_proxy", "wss_proxy"};
constexpr std::string_view kExclusionVariables[] = {"NO_PROXY", "no_proxy"};

AppError invalid(std::string_view text) { return AppError::invalid_input(std::string(text)); }

std::string proxy_endpoint(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}", port); }

// The launch-record lock; damaged, "程序管理器繁忙" as InvalidInput, or as a Conflict where deleting asks so.
Result<LaunchGuard> lock_launches(ProgramProxyManager& manager, AppError::Kind damaged_kind = AppError::Kind::InvalidInput) {
  auto guard = manager.launches.lock();
  if (!guard) {
    return fail(damaged_kind == AppError::Kind::Conflict ? AppError::conflict(std::string(kManagerBusyText))
                                                         : invalid(kManagerBusyText));
  }
  // The lock passes to the caller and stays held for as long as the returned guard is in scope.
  return std::move(*guard);
}

// Stores the programs under the revision already in `manifest`; nothing here raises it, so a
// caller that changes entries needs the new number in place first. The callers hold the
// launch-record lock from their last load to this store, so no other task's write slips in
// between.
Result<void> store_manifest(const ProgramProxyHost& host, const ProgramDocument& manifest) {
  const auto data_dir = TRY(host.data_folder());
  return storage::store_proxy_programs_document(host.files, data_dir, manifest.programs, manifest.revision,
                                                &check_program_entry);
}

// The cache key. Windows bindings use the application user model id, so entries bound to the same
// application share one cached answer; other shapes use their JSON text.
std::string binding_key(const AppBinding& binding) {
  if (const auto* windows = std::get_if<WindowsBinding>(&binding.shape)) return application_user_model_id(*windows);
  return to_compact_json(to_json_value(binding));
}

// Judges an entry without a binding by its path. The tests run in order: an existing .exe file is
// Ready wherever it lies, and the folder name matters only once that has failed. If both files are
// gone, `C:/Program Files/WindowsApps/X/x.exe` gets NeedsRelink and `D:\tools\x.exe` gets
// MissingFile.
ApplicationInspection inspect_plain_entry(const ProgramProxyHost& host, std::string_view executable) {
  auto verdict = [](ApplicationAvailability availability, std::string_view detail) {
    return ApplicationInspection{.availability = availability, .detail = std::string(detail), .application = std::nullopt};
  };
  if (is_drive_absolute_path(executable) && host.program_fs.is_file(executable) && has_exe_extension(executable)) {
    return verdict(ApplicationAvailability::Ready, kPlainReadyText);
  }
  std::string folded(executable);
  std::ranges::replace(folded, '/', '\\');
  // Package folders under WindowsApps carry the version in their names, so an update can leave the
  // old path dead while the application is still installed. The separators on both sides make a
  // whole folder name match, so `c:\mywindowsapps\x.exe` does not.
  if (lower_case_text(folded).find("\\windowsapps\\") != std::string::npos) {
    return verdict(ApplicationAvailability::NeedsRelink, kNeedsRelinkText);
  }
  return verdict(ApplicationAvailability::MissingFile, kMissingFileText);
}

// `launches` maps a program id to its process id. The value 0 stands for a launch still pending,
// and an id without a row has no launch on record.
ProgramEntryView build_program_list_entry(const ProgramProxyHost& host, const ProxyProgram& entry,
                                          const std::map<Uuid, std::uint32_t>& launches, bool refresh) {
  ProgramEntryView view{.program = entry, .available = false, .resolution = {}, .running_pid = std::nullopt,
                        .launch_pending = false};
  if (entry.binding) {
    view.resolution = resolve_program_binding_cached(host, *entry.binding, refresh);
    // The path goes into the view's copy, so the manifest entry stays as stored. It is filled in
    // whenever an application was found, even one that is not Ready.
    if (view.resolution.application) view.program.executable = view.resolution.application->executable;
  } else {
    view.resolution = inspect_plain_entry(host, entry.executable);
  }
  view.available = view.resolution.availability == ApplicationAvailability::Ready;
  if (const auto launch = launches.find(entry.id); launch != launches.end()) {
    if (launch->second != 0) {
      view.running_pid = launch->second;
    } else {
      view.launch_pending = true;
    }
  }
  return view;
}

// The entry as it will be started: its program resolved, its working folder absolute.
Result<ProxyProgram> prepare_program_launch(const ProgramProxyHost& host, const ProxyProgram& entry) {
  // The input is built as a plain program. For a bound entry the resolved path and folder are
  // filled in below, and the binding is put back after normalising.
  ProgramInput input{.id = entry.id, .name = entry.name, .executable = entry.executable, .binding = std::nullopt,
                     .working_directory_relative = std::nullopt, .arguments = entry.arguments,
                     .working_directory = entry.working_directory, .mode = entry.mode};
  if (entry.binding) {
    if (!std::holds_alternative<WindowsBinding>(entry.binding->shape)) return fail(invalid(kOtherPlatformLaunchText));
    // Goes past the resolution cache and asks for a refresh, because an update may have moved the
    // program since the list was shown.
    const auto inspection = resolve_program_binding(*entry.binding, host.manager, true);
    if (inspection.availability != ApplicationAvailability::Ready) return fail(invalid(inspection.detail));
    if (!inspection.application) return fail(invalid(kApplicationNotReadyText));
    input.executable = inspection.application->executable;
    // A relative folder is joined to the package root of the version just resolved: root
    // `C:\Apps\Foo` with `bin` gives `C:\Apps\Foo\bin`, and `.` gives the root itself. Without
    // one, the entry's own working folder stays in the input.
    if (entry.working_directory_relative) {
      const std::string& root = inspection.application->package_root;
      input.working_directory = *entry.working_directory_relative == "."
                                    ? root
                                    : (std::filesystem::path(root) / *entry.working_directory_relative).string();
    }
  }
  ProxyProgram prepared = TRY(normalize_program_input(input, host.program_fs));
  // The launch task needs the binding to look for running processes of the same package.
  prepared.binding = entry.binding;
  return prepared;
}

// Finds a running process by its program path, with both sides normalised the same way before they
// are compared. Processes listed without a path cannot match, and the first match in the snapshot
// wins.
std::optional<std::uint32_t> find_process_by_executable(const ProgramProxyHost& host, std::string_view program) {
  const std::string wanted = normalize_launch_path(host.program_fs.host_path(program).string());
  for (const auto& process : host.processes.snapshot()) {
    if (process.executable.empty()) continue;
    if (normalize_launch_path(process.executable.string()) == wanted) return process.pid;
  }
  return std::nullopt;
}

platform::ProgramLaunch launch_of(const ProgramProxyHost& host, const ProxyProgram& prepared, std::uint16_t port) {
  platform::ProgramLaunch launch;
  launch.program = host.program_fs.host_path(prepared.executable);
  // Without a folder of its own the program starts in the folder that holds its executable.
  launch.working_directory = prepared.working_directory ? host.program_fs.host_path(*prepared.working_directory)
                                                        : launch.program.parent_path();
  const std::string endpoint = proxy_endpoint(port);
  for (const auto name : kProxyVariables) launch.environment.emplace_back(name, endpoint);
  for (const auto name : kExclusionVariables) launch.environment.emplace_back(name, kLoopbackExclusions);
  if (prepared.mode == ProgramProxyMode::Chromium) {
    launch.arguments = {"--proxy-server=" + endpoint, "--disable-quic"};
  }
  launch.arguments.insert(launch.arguments.end(), prepared.arguments.begin(), prepared.arguments.end());
  return launch;
}

// The pointer leads into `manifest`, so it holds only while that document lives and its list of
// programs is unchanged. Null means the id is not there.
const ProxyProgram* find_entry(const ProgramDocument& manifest, const Uuid& id) {
  const auto found = std::ranges::find(manifest.programs, id, &ProxyProgram::id);
  return found == manifest.programs.end() ? nullptr : &*found;
}

// Lets saving skip the reader when the binding is unchanged, so a name or an argument can be
// edited even while the application cannot be resolved.
bool holds_same_binding(const ProgramDocument& manifest, const ProxyProgram& entry) {
  const ProxyProgram* stored = find_entry(manifest, entry.id);
  return stored != nullptr && stored->binding == entry.binding;
}

}  // namespace

// Nothing is kept here between calls: tasks load a second time precisely to notice a change made
// in the meantime.
Result<ProgramDocument> load_manifest(const ProgramProxyHost& host) {
  const auto data_dir = TRY(host.data_folder());
  return storage::load_proxy_programs_document(host.files, data_dir, &check_program_entry);
}

// Failures come back as an availability with its text, not as an error, so one entry that cannot
// be resolved does not stop the whole list. The reader is asked for the binding's own package
// family alone.
ApplicationInspection resolve_program_binding(const AppBinding& binding, ProgramProxyManager& manager, bool refresh) {
  const auto* windows = std::get_if<WindowsBinding>(&binding.shape);
  if (windows == nullptr) {
    return {.availability = ApplicationAvailability::UnsupportedLaunch, .detail = std::string(kOtherPlatformListText),
            .application = std::nullopt};
  }
  auto listing = manager.request_installed_applications(windows->package_family_name, refresh);
  if (!listing) {
    return {.availability = ApplicationAvailability::ReadError, .detail = std::move(listing).error(),
            .application = std::nullopt};
  }
  return resolve_application_binding(binding, *listing);
}

// `refresh` skips the lookup but still stores the new answer. The cache lock is free while the
// reader works, so two callers may resolve the same key at once and the later answer stays. If the
// lock cannot be had, the result is the same, just not cached. Every verdict is stored, ReadError
// included.
ApplicationInspection resolve_program_binding_cached(const ProgramProxyHost& host, const AppBinding& binding,
                                                     bool refresh) {
  const std::string key = binding_key(binding);
  if (!refresh) {
    if (auto cache = host.manager.resolutions.lock()) {
      const auto found = (*cache)->find(key);
      // An answer 29.9 seconds old is still used; one 30 seconds old is resolved again.
      if (found != (*cache)->end() &&
          std::chrono::duration_cast<std::chrono::seconds>(host.clock.steady_now() - found->second.stored) <
              kResolutionLifetime) {
        return found->second.inspection;
      }
    }
  }
  ApplicationInspection inspection = resolve_program_binding(binding, host.manager, refresh);
  if (auto cache = host.manager.resolutions.lock()) {
    // The size is tested before the insertion, so the map can reach 101 entries. The next store
    // then empties it and leaves one, which bounds the cache without tracking the age of its
    // entries.
    if ((*cache)->size() > kMaxCachedResolutions) (*cache)->clear();
    (**cache)[key] = CachedResolution{.stored = host.clock.steady_now(), .inspection = inspection};
  }
  return inspection;
}

// Changes nothing until the match is certain, so a false result leaves the entry as it was. A
// listing with warnings may be incomplete, and a single match in it would not prove that there is
// no second one.
bool auto_bind_program_entry(ProxyProgram& entry, const InstalledApplicationListing& listing) {
  if (entry.binding || !listing.warnings.empty()) return false;
  const InstalledApplication* match = nullptr;
  for (const auto& application : listing.applications) {
    if (!installed_application_matches_path(application, entry.executable, listing)) continue;
    // Two matching applications leave the choice open, so the entry stays plain.
    if (match != nullptr) return false;
    match = &application;
  }
  if (match == nullptr) return false;
  // A folder inside the package is stored relative to its root, so that it follows the package
  // when an update moves it: with root `C:\Apps\Foo_1`, the folder `C:\Apps\Foo_1\bin` becomes
  // `bin` and the root itself becomes `.`. A folder outside the package stays absolute.
  if (entry.working_directory) {
    if (normalize_launch_path(*entry.working_directory) == normalize_launch_path(match->package_root)) {
      entry.working_directory_relative.emplace(1, '.');
      entry.working_directory.reset();
    } else if (auto relative = relative_path_within_root(match->package_root, *entry.working_directory)) {
      entry.working_directory_relative = std::move(*relative);
      entry.working_directory.reset();
    }
  }
  entry.binding = match->binding;
  // From now on the path comes from the binding at each listing and launch.
  entry.executable.clear();
  return true;
}

// Copies the process ids out of the records under the lock and releases it before resolving any
// entry, since a resolution may have to wait for the reader.
Result<ProgramListView> build_program_list(const ProgramProxyHost& host, bool refresh) {
  const ProgramDocument manifest = TRY(load_manifest(host));
  std::map<Uuid, std::uint32_t> launches;
  {
    auto records = TRY(lock_launches(host.manager));
    // Records of ended programs are dropped here, so their rows show no process id. Pending ones
    // stay, as their start is still under way.
    std::erase_if(*records, [](const auto& record) {
      return std::holds_alternative<StartedLaunch>(record.second) && !launch_record_active(record.second);
    });
    for (const auto& [id, record] : *records) {
      const auto* started = std::get_if<StartedLaunch>(&record);
      launches[id] = started == nullptr ? 0 : (*started)->pid();
    }
  }
  ProgramListView view{.revision = manifest.revision, .supported = true, .platform = std::string(kListPlatform),
                       .proxy_endpoint = {}, .core_running = false, .programs = {}};
  for (const auto& entry : manifest.programs) view.programs.push_back(build_program_list_entry(host, entry, launches, refresh));
  // A failure to read the port fails the whole list, even though the entries are already resolved.
  view.proxy_endpoint = proxy_endpoint(TRY(host.mixed_port()));
  view.core_running = host.core_running();
  return view;
}

// Upgrades the manifest before listing it: an older schema version is raised, and plain entries
// are bound where the installed applications allow it. If the reader fails, the entries stay plain
// and the list is still built.
Result<ProgramListView> list_proxy_programs_task(const ProgramProxyHost& host, bool refresh) {
  ProgramDocument manifest = TRY(load_manifest(host));
  bool needs_writing = manifest.schema_version < storage::kProgramManifestSchemaVersion;
  const bool has_plain_entry = std::ranges::any_of(manifest.programs, [](const auto& entry) { return !entry.binding; });
  if (has_plain_entry) {
    if (const auto listing = host.manager.request_installed_applications(std::nullopt, refresh)) {
      // The call stands to the left of `||`; on the right, the first true value would stop the
      // remaining entries from being bound.
      for (auto& entry : manifest.programs) needs_writing = auto_bind_program_entry(entry, *listing) || needs_writing;
    }
  }
  if (needs_writing) {
    const auto records = TRY(lock_launches(host.manager));
    // The reader was asked without the lock, so the manifest may have moved on. If it was loaded
    // at revision 7 and is now at 8, this copy is dropped and the newer one stays.
    const ProgramDocument current = TRY(load_manifest(host));
    // Another change came first: the upgrade waits for a later listing.
    if (current.revision == manifest.revision) {
      manifest.schema_version = storage::kProgramManifestSchemaVersion;
      manifest.revision = TRY(next_manifest_revision(manifest.revision));
      TRY(store_manifest(host, manifest));
    }
  }
  return build_program_list(host, refresh);
}

Result<ProgramListView> save_proxy_program_task(const ProgramProxyHost& host, const ProgramInput& input,
                                                std::uint64_t expected_revision) {
  const ProgramDocument first = TRY(load_manifest(host));
  // An early test that spares a stale request the slow work; the one that counts is repeated under
  // the lock.
  TRY(check_manifest_revision(first, expected_revision));
  const bool replace = input.id.has_value();
  const ProxyProgram entry = TRY(normalize_program_input(input, host.program_fs));
  if (entry.binding && !holds_same_binding(first, entry)) {
    const auto inspection = resolve_program_binding(*entry.binding, host.manager, true);
    // An application that was found is enough for saving, even if it is not Ready; launching asks
    // for more.
    if (!inspection.application) return fail(invalid(inspection.detail));
  }
  {
    const auto records = TRY(lock_launches(host.manager));
    ProgramDocument manifest = TRY(load_manifest(host));
    TRY(check_manifest_revision(manifest, expected_revision));
    TRY(upsert_program_entry(manifest, entry, replace));
    TRY(store_manifest(host, manifest));
  }
  return build_program_list(host, false);
}

Result<ProgramListView> delete_proxy_program_task(const ProgramProxyHost& host, const Uuid& program_id,
                                                  std::uint64_t expected_revision) {
  // Called for its error alone, so a missing data folder is reported before the lock is tried.
  TRY(host.data_folder());
  {
    auto records = TRY(lock_launches(host.manager, AppError::Kind::Conflict));
    // One load is enough here, because nothing slow comes before the lock.
    ProgramDocument manifest = TRY(load_manifest(host));
    TRY(check_manifest_revision(manifest, expected_revision));
    const auto found = std::ranges::find(manifest.programs, program_id, &ProxyProgram::id);
    if (found == manifest.programs.end()) return fail(AppError::not_found(std::string(kProgramMissingText)));
    manifest.programs.erase(found);
    manifest.revision = TRY(next_manifest_revision(manifest.revision));
    // Storing comes before the record is erased, so if it fails the launch record is still there.
    TRY(store_manifest(host, manifest));
    // The record's handles are closed; its program keeps running.
    records->erase(program_id);
  }
  return build_program_list(host, false);
}

Result<ProgramListView> launch_proxy_program_task(const ProgramProxyHost& host, const Uuid& program_id,
                                                  std::uint64_t expected_revision) {
  const ProgramDocument first = TRY(load_manifest(host));
  TRY(check_manifest_revision(first, expected_revision));
  const ProxyProgram* stored = find_entry(first, program_id);
  if (stored == nullptr) return fail(invalid(kProgramMissingText));
  const ProxyProgram prepared = TRY(prepare_program_launch(host, *stored));

  // Environment variables and switches reach a program only when it starts, so one already running
  // cannot take on the proxy settings and the launch is refused. A process found through the
  // package replaces the one found by path in the message.
  std::optional<std::uint32_t> running = find_process_by_executable(host, prepared.executable);
  if (const auto* windows = prepared.binding ? std::get_if<WindowsBinding>(&prepared.binding->shape) : nullptr) {
    if (const auto package_process = find_running_package_process(*windows, host.processes)) running = package_process;
  }
  if (running) return fail(AppError::conflict(fmt::format(fmt::runtime(kStillRunningText), *running)));

  // The lease is held over the core check, the port reading and the spawn, so that they belong to
  // one configuration. The optional lets it go straight after the spawn, before the list is built.
  std::optional<ConfigurationMutationLease> lease(TRY(host.try_configuration_change()));
  if (!host.core_running()) return fail(AppError::conflict(std::string(kCoreStoppedText)));
  const std::uint16_t port = TRY(host.mixed_port());
  if (!platform::loopback_port_accepts(port, host.port_wait)) return fail(AppError::runtime(std::string(kProxyNotReadyText)));
  {
    auto records = TRY(lock_launches(host.manager));
    const ProgramDocument again = TRY(load_manifest(host));
    TRY(check_manifest_revision(again, expected_revision));
    // The test and the Pending record share one hold of the lock, so of two launches at the same
    // moment the second finds the first one's record and is refused.
    const auto existing = records->find(program_id);
    if (existing != records->end() && launch_record_active(existing->second)) {
      return fail(AppError::conflict(std::string(kLaunchUnderWayText)));
    }
    // An ended Started record that the Pending one replaces only closes its handles.
    (*records)[program_id] = PendingLaunch{};
  }
  // Runs without the lock; meanwhile the Pending record turns away further launches of this
  // program.
  auto started = host.spawner.spawn(launch_of(host, prepared, port));
  lease.reset();

  {
    auto records = TRY(lock_launches(host.manager));
    const auto record = records->find(program_id);
    if (!started) {
      // A Pending record counts as active without end, so leaving it here would refuse every later
      // launch of the program.
      if (record != records->end()) records->erase(record);
      return fail(AppError::runtime(fmt::format(fmt::runtime(kSpawnFailedText), started.error())));
    }
    // When the entry was deleted meanwhile, the program runs on untracked.
    if (record != records->end()) record->second = std::move(*started);
  }
  return build_program_list(host, false);
}

Result<InstalledApplicationsView> list_installed_applications(const ProgramProxyHost& host, bool refresh,
                                                              const std::function<void()>& start_scan) {
  InstalledApplicationsView view;
  bool due = false;
  {
    auto cache = host.manager.installed.lock();
    if (!cache) return fail(invalid(kInstalledListBusyText));
    InstalledApplicationCache& state = **cache;
    // While a scan is running no other becomes due, not even on request.
    if (!state.refreshing) {
      due = refresh || !state.scanned ||
            std::chrono::duration_cast<std::chrono::seconds>(host.clock.steady_now() - *state.scanned) >=
                kInstalledScanInterval;
    }
    // Set under the same lock as the test, so two callers cannot both start a scan. The view is
    // filled afterwards and so shows the old list together with the running mark.
    if (due) state.refreshing = true;
    view = {.applications = state.listing.applications, .warnings = state.listing.warnings,
            .refreshing = state.refreshing, .checked_at = state.checked_at};
  }
  if (due) start_scan();
  return view;
}

void refresh_installed_applications_task(const ProgramProxyHost& host) {
  ReaderAnswer answer = std::unexpected(std::string(kScanInterruptedText));
  // An exception is turned into an ordinary error so that control reaches the end: a `refreshing`
  // mark left set would keep any further scan from becoming due.
  try {
    answer = host.manager.request_installed_applications(std::nullopt, true);
  } catch (...) {
    answer = std::unexpected(std::string(kScanInterruptedText));
  }
  auto cache = host.manager.installed.lock();
  if (!cache) return;
  InstalledApplicationCache& state = **cache;
  if (answer) {
    state.listing = std::move(*answer);
  } else {
    // The applications of the last good scan stay, and only the warnings are replaced.
    state.listing.warnings = {std::move(answer).error()};
  }
  state.refreshing = false;
  // Two clocks are used: the wall clock gives a time to show, the steady clock measures the
  // interval and is not moved by clock changes. A failed scan sets both as well, so the next one
  // waits out the interval unless it is asked for.
  state.checked_at =
      std::chrono::duration_cast<std::chrono::milliseconds>(host.clock.now().time_since_epoch()).count();
  state.scanned = host.clock.steady_now();
}

// The path only selects the text: one for a drive path, one for other absolute forms, one for the
// rest.
AppError inspect_proxy_application_task(std::string_view path) {
  if (is_local_absolute_path(path) && is_drive_absolute_path(path)) return invalid(kUseInstalledPickerText);
  if (is_local_absolute_path(path)) return invalid(kNotAbsoluteHereText);
  return invalid(kBadApplicationPathText);
}

}  // namespace brimvale::program_proxy
