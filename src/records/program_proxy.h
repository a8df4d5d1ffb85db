#pragma once
// Records of the per-program proxy: the manifest `proxy-programs.json` with its entries, the input of
// `save_proxy_program`, the binding of an entry to an installed application, and the views the page
// is answered with.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/json_read.h"
#include "util/json_value.h"
#include "util/result.h"
#include "util/uuid.h"

namespace brimvale {

// How a launched program receives the proxy: the proxy environment variables, or the browser's own
// proxy switches.
enum class ProgramProxyMode : std::uint8_t { Environment, Chromium };

// Whether an installed application can be launched.
enum class ApplicationAvailability : std::uint8_t {
  Ready,
  NotInstalled,
  Updating,
  Maintenance,
  NeedsRelink,
  MissingFile,
  UnsupportedLaunch,
  ReadError,
};

// A packaged Windows application.
struct WindowsBinding {
  std::string package_family_name;
  std::string application_id;
  bool operator==(const WindowsBinding&) const = default;
};

// A desktop application of another platform, tagged by "kind".
struct DesktopBinding {
  struct Macos {
    std::string bundle_id;
    std::string location;
    std::optional<std::string> requirement;
    bool operator==(const Macos&) const = default;
  };
  struct Linux {
    std::string desktop_id;
    std::string location;
    bool operator==(const Linux&) const = default;
  };
  std::variant<Macos, Linux> kind;
  bool operator==(const DesktopBinding&) const = default;
};

// The installed application an entry is bound to, written without a tag: the Windows shape is tried
// first, and since it refuses every other key an object carrying `kind` is never taken for it.
struct AppBinding {
  std::variant<WindowsBinding, DesktopBinding> shape;
  bool operator==(const AppBinding&) const = default;
};

// A program entry: the saved entry of the manifest (`ProxyProgram`, always with an id) and the entry
// as the page edits it (`ProgramInput`, without an id when new) share their eight keys.
template <typename Id>
struct ProgramEntry {
  Id id{};
  std::string name;
  std::string executable;
  std::optional<AppBinding> binding;  // none for a plain program file
  std::optional<std::string> working_directory_relative;
  std::vector<std::string> arguments;
  std::optional<std::string> working_directory;
  ProgramProxyMode mode = ProgramProxyMode::Environment;
  bool operator==(const ProgramEntry&) const = default;
};
using ProxyProgram = ProgramEntry<Uuid>;
// The `input` argument of `save_proxy_program`.
using ProgramInput = ProgramEntry<std::optional<Uuid>>;

// The content of `proxy-programs.json`.
struct ProgramDocument {
  std::uint32_t schema_version = 0;
  std::uint64_t revision = 0;
  std::vector<ProxyProgram> programs;
  bool operator==(const ProgramDocument&) const = default;
};

// One installed application found by the lookup.
struct InstalledApplication {
  AppBinding binding;
  std::string name;
  std::string version;
  std::string package_full_name;
  std::string package_root;
  std::string executable;
  ApplicationAvailability availability = ApplicationAvailability::Ready;
  std::string detail;
  bool operator==(const InstalledApplication&) const = default;
};

// What the lookup found for a saved entry.
struct ApplicationInspection {
  ApplicationAvailability availability = ApplicationAvailability::Ready;
  std::string detail;
  std::optional<InstalledApplication> application;
  bool operator==(const ApplicationInspection&) const = default;
};

// A saved entry as the page lists it: the entry's own keys, then its launch state.
struct ProgramEntryView {
  ProxyProgram program;
  bool available = false;
  ApplicationInspection resolution;
  std::optional<std::uint32_t> running_pid;
  bool launch_pending = false;
  bool operator==(const ProgramEntryView&) const = default;
};

// The result of `list_proxy_programs` and of the commands that change the manifest.
struct ProgramListView {
  std::uint64_t revision = 0;
  bool supported = false;
  std::string platform;
  std::string proxy_endpoint;
  bool core_running = false;
  std::vector<ProgramEntryView> programs;
  bool operator==(const ProgramListView&) const = default;
};

// The result of `list_installed_proxy_applications`.
struct InstalledApplicationsView {
  std::vector<InstalledApplication> applications;
  std::vector<std::string> warnings;
  bool refreshing = false;
  std::optional<std::int64_t> checked_at;  // time of the last completed scan
  bool operator==(const InstalledApplicationsView&) const = default;
};

// Readers of the manifest text (a whole document, errors placed by line and column) and of the
// command argument (a value of the argument tree, errors without position).
[[nodiscard]] Result<ProgramDocument> deserialize_program_document(std::string_view text);
[[nodiscard]] Result<ProgramInput> deserialize_program_input(const json::Value& input);

// Writers, keys in declared order, absent values as null. The manifest is stored with
// `to_pretty_json(to_json_value(document))`, the views answered with `to_compact_json`.
[[nodiscard]] nlohmann::ordered_json to_json_value(const AppBinding& binding);
[[nodiscard]] nlohmann::ordered_json to_json_value(const ProxyProgram& program);
[[nodiscard]] nlohmann::ordered_json to_json_value(const ProgramDocument& document);
[[nodiscard]] nlohmann::ordered_json to_json_value(const InstalledApplication& application);
[[nodiscard]] nlohmann::ordered_json to_json_value(const ApplicationInspection& inspection);
[[nodiscard]] nlohmann::ordered_json to_json_value(const ProgramEntryView& entry);
[[nodiscard]] nlohmann::ordered_json to_json_value(const ProgramListView& view);
[[nodiscard]] nlohmann::ordered_json to_json_value(const InstalledApplicationsView& view);

}  // namespace brimvale

namespace brimvale::json {

template <>
struct Words<ProgramProxyMode> {
  static constexpr Word<ProgramProxyMode> words[] = {
      {"environment", ProgramProxyMode::Environment},
      {"chromium", ProgramProxyMode::Chromium},
  };
};

template <>
struct Words<ApplicationAvailability> {
  static constexpr Word<ApplicationAvailability> words[] = {
      {"ready", ApplicationAvailability::Ready},
      {"not_installed", ApplicationAvailability::NotInstalled},
      {"updating", ApplicationAvailability::Updating},
      {"maintenance", ApplicationAvailability::Maintenance},
      {"needs_relink", ApplicationAvailability::NeedsRelink},
      {"missing_file", ApplicationAvailability::MissingFile},
      {"unsupported_launch", ApplicationAvailability::UnsupportedLaunch},
      {"read_error", ApplicationAvailability::ReadError},
  };
};

template <>
struct Record<WindowsBinding> {
  static constexpr std::string_view name = "WindowsBinding";
  static constexpr Unknown unknown = Unknown::Refuse;
  static constexpr FieldSpec fields[] = {
      required<&WindowsBinding::package_family_name>("packageFamilyName"),
      required<&WindowsBinding::application_id>("applicationId"),
  };
};

template <>
struct Record<DesktopBinding::Macos> {
  static constexpr std::string_view name = "DesktopBinding::Macos";
  static constexpr Form form = Form::StructVariant;
  static constexpr Unknown unknown = Unknown::Refuse;
  static constexpr FieldSpec fields[] = {
      required<&DesktopBinding::Macos::bundle_id>("bundleId"),
      required<&DesktopBinding::Macos::location>("location"),
      optional<&DesktopBinding::Macos::requirement>("requirement"),
  };
};

template <>
struct Record<DesktopBinding::Linux> {
  static constexpr std::string_view name = "DesktopBinding::Linux";
  static constexpr Form form = Form::StructVariant;
  static constexpr Unknown unknown = Unknown::Refuse;
  static constexpr FieldSpec fields[] = {
      required<&DesktopBinding::Linux::desktop_id>("desktopId"),
      required<&DesktopBinding::Linux::location>("location"),
  };
};

template <>
struct Tagged<DesktopBinding> {
  static constexpr std::string_view name = "DesktopBinding";
  static constexpr std::string_view tag = "kind";
  static constexpr VariantSpec variants[] = {
      variant<DesktopBinding, DesktopBinding::Macos>("macos"),
      variant<DesktopBinding, DesktopBinding::Linux>("linux"),
  };
};

template <>
struct Untagged<AppBinding> {
  static constexpr std::string_view name = "AppBinding";
  static constexpr Alternative alternatives[] = {
      alternative<AppBinding, WindowsBinding>(),
      alternative<AppBinding, DesktopBinding>(),
  };
};

// The stored entry and the edited entry share their eight keys; only the id's presence differs. In
// the array form `binding` and `workingDirectoryRelative` may be cut off like trailing defaults, but
// `arguments` behind them is required, so a short array still fails there.
template <typename P>
constexpr std::array<FieldSpec, 8> program_fields(FieldSpec id) {
  return {
      id,
      required<&P::name>("name"),
      required<&P::executable>("executable"),
      with_default<&P::binding>("binding"),
      with_default<&P::working_directory_relative>("workingDirectoryRelative"),
      required<&P::arguments>("arguments"),
      optional<&P::working_directory>("workingDirectory"),
      required<&P::mode>("mode"),
  };
}

template <>
struct Record<ProxyProgram> {
  static constexpr std::string_view name = "ProxyProgram";
  static constexpr Unknown unknown = Unknown::Refuse;
  static constexpr auto fields = program_fields<ProxyProgram>(required<&ProxyProgram::id>("id"));
};

template <>
struct Record<ProgramInput> {
  static constexpr std::string_view name = "ProgramInput";
  static constexpr Unknown unknown = Unknown::Refuse;
  static constexpr auto fields = program_fields<ProgramInput>(optional<&ProgramInput::id>("id"));
};

template <>
struct Record<ProgramDocument> {
  static constexpr std::string_view name = "ProgramDocument";
  static constexpr Unknown unknown = Unknown::Refuse;
  static constexpr FieldSpec fields[] = {
      required<&ProgramDocument::schema_version>("schemaVersion"),
      required<&ProgramDocument::revision>("revision"),
      required<&ProgramDocument::programs>("programs"),
  };
};

}  // namespace brimvale::json
