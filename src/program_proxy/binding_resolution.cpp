/*
 * Judges a stored binding against a listing of installed packages, and looks for its running
 * process. Resolution narrows in two stages, first to one package registration by family name,
 * then to one application entry inside it; a stage that cannot settle on one returns a verdict
 * with a text and no application. Path matching builds on that resolution, while the process
 * search uses only identities read from the processes.
 */
#include "program_proxy/binding_resolution.h"

#include <algorithm>
#include <string>
#include <vector>

#include "program_proxy/app_binding.h"
#include "util/ascii_case.h"

namespace brimvale::program_proxy {
namespace {

ApplicationInspection verdict(ApplicationAvailability availability, std::string_view detail) {
  return {.availability = availability, .detail = std::string(detail), .application = std::nullopt};
}

bool is_updating_or_maintenance(ApplicationAvailability availability) {
  return availability == ApplicationAvailability::Updating || availability == ApplicationAvailability::Maintenance;
}

// The identity read as the system reads it: an empty buffer first, then one of the length it asks for.
template <typename Query>
std::optional<std::string> read_identity(Query query) {
  const auto sized = query(0);
  // The sizing call with capacity 0 has to fail with the insufficient-buffer error and report a
  // length; any other answer, success included, means no identity. The limit bounds the buffer
  // requested next.
  if (sized.error != platform::kInsufficientBufferError || sized.length > kMaxProcessIdentityLength) return std::nullopt;
  auto read = query(sized.length);
  if (read.error != 0) return std::nullopt;
  return std::move(read.text);
}

bool process_belongs_to(const platform::ProcessList& processes, std::uint32_t pid, const WindowsBinding& binding,
                        std::string_view model_id) {
  const auto sized = processes.application_user_model_id(pid, 0);
  // Once a process reports a model id of accepted length, that id alone decides: a mismatch or
  // failed read gives false without trying the family, so another application of the same package
  // is not taken for the bound one.
  if (sized.error == platform::kInsufficientBufferError && sized.length <= kMaxProcessIdentityLength) {
    const auto own = processes.application_user_model_id(pid, sized.length);
    return own.error == 0 && equal_folding_ascii(own.text, model_id);
  }
  const auto family = read_identity([&](std::size_t capacity) { return processes.package_family_name(pid, capacity); });
  return family && equal_folding_ascii(*family, binding.package_family_name);
}

}  // namespace

ApplicationInspection resolve_application_binding(const AppBinding& binding, const InstalledApplicationListing& listing) {
  const auto* windows = std::get_if<WindowsBinding>(&binding.shape);
  if (windows == nullptr) return verdict(ApplicationAvailability::UnsupportedLaunch, kOtherPlatformEntryText);

  std::vector<const PackageRegistration*> records;
  for (const auto& package : listing.packages) {
    if (equal_folding_ascii(package.package_family_name, windows->package_family_name)) records.push_back(&package);
  }
  // A listing with warnings may have missed the package, so its absence is reported as a read
  // error and not as "not installed".
  if (records.empty()) {
    return listing.warnings.empty() ? verdict(ApplicationAvailability::NotInstalled, kNotInstalledText)
                                    : verdict(ApplicationAvailability::ReadError, kRegistrationIncompleteText);
  }
  // Tested before the count: one Ready and one Updating record give Updating, whereas two Ready
  // ones give NeedsRelink.
  const auto busy = std::ranges::find_if(records, [](const auto* record) { return is_updating_or_maintenance(record->availability); });
  if (busy != records.end()) return verdict((*busy)->availability, (*busy)->detail);
  if (records.size() > 1) return verdict(ApplicationAvailability::NeedsRelink, kSeveralInstallationsText);
  const PackageRegistration& record = *records.front();
  if (record.availability != ApplicationAvailability::Ready) return verdict(record.availability, record.detail);

  std::vector<const InstalledApplication*> entries;
  for (const auto& application : listing.applications) {
    const auto* own = std::get_if<WindowsBinding>(&application.binding.shape);
    // The application id must match exactly, while package names ignore ASCII case. Comparing the
    // full name ties the entry to the one registration chosen above.
    if (own != nullptr && own->application_id == windows->application_id &&
        equal_folding_ascii(application.package_full_name, record.package_full_name)) {
      entries.push_back(&application);
    }
  }
  if (entries.size() != 1) return verdict(ApplicationAvailability::NeedsRelink, kEntryPointChangedText);
  const InstalledApplication& found = *entries.front();
  // The entry's own availability is passed on, so the application is filled in even when it is not
  // Ready.
  return {.availability = found.availability, .detail = found.detail, .application = found};
}

bool installed_application_matches_path(const InstalledApplication& application, std::string_view executable,
                                        const InstalledApplicationListing& listing) {
  // The direct comparisons run first; the full resolution then also refuses an entry whose package
  // is updating or registered more than once.
  return application.availability == ApplicationAvailability::Ready &&
         normalize_launch_path(application.executable) == normalize_launch_path(executable) &&
         resolve_application_binding(application.binding, listing).availability == ApplicationAvailability::Ready;
}

std::optional<std::uint32_t> find_running_package_process(const WindowsBinding& binding,
                                                          const platform::ProcessList& processes) {
  const std::string model_id = application_user_model_id(binding);
  for (const auto& process : processes.snapshot()) {
    if (!processes.can_query(process.pid)) continue;
    if (process_belongs_to(processes, process.pid, binding, model_id)) return process.pid;
  }
  return std::nullopt;
}

}  // namespace brimvale::program_proxy
