/*
 * Turns per-program proxy records into key-ordered JSON, and JSON text or command arguments back
 * into records. Reading goes through the generic reader, which is driven by the field tables in
 * the header, while writing is spelled out by hand, so a key has to be changed in both places.
 * Larger records are built from the writers of the smaller ones: a list view holds entry views,
 * which hold a program and its inspection, down to the binding. The functions share no state.
 */
#include "records/program_proxy.h"

#include "records/enums.h"
#include "records/json_list.h"
#include "records/record_writing.h"
#include "util/json_write.h"

namespace brimvale {
namespace {

using nlohmann::ordered_json;

// Carries no `kind`, because the reader's Windows shape refuses unknown keys: a tag written here
// would make the binding unreadable.
ordered_json binding_shape(const WindowsBinding& windows) {
  ordered_json out = ordered_json::object();
  out["packageFamilyName"] = windows.package_family_name;
  out["applicationId"] = windows.application_id;
  return out;
}

// The word "macos" has to match the reader's variant table, which picks the shape by `kind`.
ordered_json desktop_kind(const DesktopBinding::Macos& macos) {
  ordered_json out = ordered_json::object();
  out["kind"] = "macos";
  out["bundleId"] = macos.bundle_id;
  out["location"] = macos.location;
  out["requirement"] = macos.requirement;
  return out;
}

ordered_json desktop_kind(const DesktopBinding::Linux& linux_binding) {
  ordered_json out = ordered_json::object();
  out["kind"] = "linux";
  out["desktopId"] = linux_binding.desktop_id;
  out["location"] = linux_binding.location;
  return out;
}

// The overload is picked by the held type, so a platform added to the variant fails to compile
// until it has its own `desktop_kind`.
ordered_json binding_shape(const DesktopBinding& desktop) {
  return std::visit([](const auto& kind) { return desktop_kind(kind); }, desktop.kind);
}

}  // namespace

Result<ProgramDocument> deserialize_program_document(std::string_view text) {
  return json::read_document<ProgramDocument>(text);
}

// A missing `id` leaves it empty, which marks a new entry; an unknown key is refused.
Result<ProgramInput> deserialize_program_input(const json::Value& input) {
  return json::read_value<ProgramInput>(input);
}

ordered_json to_json_value(const AppBinding& binding) {
  return std::visit([](const auto& shape) { return binding_shape(shape); }, binding.shape);
}

// Writes just the eight keys of `program_fields`. The record refuses unknown keys, so a ninth
// written here would make the saved manifest fail on its next read.
ordered_json to_json_value(const ProxyProgram& program) {
  ordered_json out = ordered_json::object();
  out["id"] = program.id.to_string();
  out["name"] = program.name;
  out["executable"] = program.executable;
  out["binding"] = optional_record(program.binding);
  out["workingDirectoryRelative"] = program.working_directory_relative;
  out["arguments"] = program.arguments;
  out["workingDirectory"] = program.working_directory;
  out["mode"] = json::word_of(program.mode);
  return out;
}

ordered_json to_json_value(const ProgramDocument& document) {
  ordered_json out = ordered_json::object();
  out["schemaVersion"] = document.schema_version;
  out["revision"] = document.revision;
  out["programs"] = to_json_array(document.programs);
  return out;
}

ordered_json to_json_value(const InstalledApplication& application) {
  ordered_json out = ordered_json::object();
  out["binding"] = to_json_value(application.binding);
  out["name"] = application.name;
  out["version"] = application.version;
  out["packageFullName"] = application.package_full_name;
  out["packageRoot"] = application.package_root;
  out["executable"] = application.executable;
  out["availability"] = json::word_of(application.availability);
  out["detail"] = application.detail;
  return out;
}

ordered_json to_json_value(const ApplicationInspection& inspection) {
  ordered_json out = ordered_json::object();
  out["availability"] = json::word_of(inspection.availability);
  out["detail"] = inspection.detail;
  // Both branches need one type, hence the null wrapped in `ordered_json`.
  out["application"] = inspection.application ? to_json_value(*inspection.application) : ordered_json(nullptr);
  return out;
}

ordered_json to_json_value(const ProgramEntryView& entry) {
  // Starts from the program's own object, so its eight keys and the four below lie side by side,
  // twelve in all. A name added below must not repeat one of the eight, or it would overwrite the
  // entry's value.
  ordered_json out = to_json_value(entry.program);
  out["available"] = entry.available;
  out["resolution"] = to_json_value(entry.resolution);
  out["runningPid"] = entry.running_pid;
  out["launchPending"] = entry.launch_pending;
  return out;
}

ordered_json to_json_value(const ProgramListView& view) {
  ordered_json out = ordered_json::object();
  out["revision"] = view.revision;
  out["supported"] = view.supported;
  out["platform"] = view.platform;
  out["proxyEndpoint"] = view.proxy_endpoint;
  out["coreRunning"] = view.core_running;
  out["programs"] = to_json_array(view.programs);
  return out;
}

ordered_json to_json_value(const InstalledApplicationsView& view) {
  ordered_json out = ordered_json::object();
  out["applications"] = to_json_array(view.applications);
  out["warnings"] = view.warnings;
  out["refreshing"] = view.refreshing;
  out["checkedAt"] = view.checked_at;
  return out;
}

}  // namespace brimvale
