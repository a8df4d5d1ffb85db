// The verdict on a binding against a reader's listing, the automatic binding of plain entries, and
// the search for a running process of a bound application through the identity queries.

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "program_proxy/binding_resolution.h"
#include "program_proxy/installed_app_reader.h"
#include "program_proxy/program_tasks.h"

namespace brimvale::program_proxy {
namespace {

using A = ApplicationAvailability;

// Feeds hand-made listings and process lists to the three steps that tie a saved program to an
// installed package. The first gives a verdict on an existing binding, the second turns a plain
// entry with an executable path into a bound one, and the third finds a running process of the
// bound application. The three share one package family and the binding kApp, so a row or process
// differs from a match just in the detail under test. Letter case recurs throughout, because the
// rules differ between family, application id and package name.
const std::string kBindingFamily = "Contoso.Tool_8wekyb3d8bbwe";
const WindowsBinding kApp{kBindingFamily, "App"};

// Ready unless a row says otherwise. The family is fixed, so two registrations with different full
// names stand for two installations of one package.
PackageRegistration registration(std::string full_name, A availability = A::Ready, std::string detail = "") {
  return {.package_family_name = kBindingFamily, .package_full_name = std::move(full_name), .detail = std::move(detail),
          .availability = availability};
}

// The detail text follows from the availability: Ready gets the ready text, any other value the
// missing-file text. An entry of another kind would need its own text.
InstalledApplication entry(std::string full_name, std::string id, A availability = A::Ready,
                           std::string executable = "C:\\Pkg\\tool.exe") {
  return {.binding = AppBinding{WindowsBinding{kBindingFamily, std::move(id)}},
          .name = "Tool",
          .version = "1.0.0.0",
          .package_full_name = std::move(full_name),
          .package_root = "C:\\Pkg",
          .executable = std::move(executable),
          .availability = availability,
          .detail = availability == A::Ready ? std::string(kReadyEntryText) : std::string(kEntryFileMissingText)};
}

TEST(BindingResolution, TheVerdictsOfABindingAgainstAListing) {
  struct Case {
    const char* label;
    AppBinding binding;
    InstalledApplicationListing listing;
    A availability;
    std::string detail;
    // Whether the verdict also hands back the matched entry. It does so for a missing file too,
    // since the application was identified even though it cannot start.
    bool has_application;
  };
  // The rows also fix which finding wins. A warning turns "not installed" into a read error,
  // because the package may be what went unread; one installation being updated outweighs a ready
  // one beside it; two ready ones need a new link. Package names match across letter case, "A" to
  // "a", and so do families, but an application id must match exactly and once.
  const Case cases[] = {
      {"another platform", AppBinding{DesktopBinding{DesktopBinding::Linux{"", "/a.desktop"}}}, {}, A::UnsupportedLaunch,
       std::string(kOtherPlatformEntryText), false},
      {"not installed", AppBinding{kApp}, {}, A::NotInstalled, std::string(kNotInstalledText), false},
      {"nothing found but a warning", AppBinding{kApp}, {.applications = {}, .packages = {}, .warnings = {"w"}},
       A::ReadError, std::string(kRegistrationIncompleteText), false},
      {"one of two being updated",
       AppBinding{kApp},
       {.applications = {}, .packages = {registration("a"), registration("", A::Updating, std::string(kUpdatingText))}, .warnings = {}},
       A::Updating, std::string(kUpdatingText), false},
      {"two ready installations", AppBinding{kApp}, {.applications = {}, .packages = {registration("a"), registration("b")}, .warnings = {}},
       A::NeedsRelink, std::string(kSeveralInstallationsText), false},
      {"one unreadable", AppBinding{kApp},
       {.applications = {}, .packages = {registration("a", A::ReadError, "boom")}, .warnings = {"w"}}, A::ReadError, "boom", false},
      {"application id gone", AppBinding{kApp},
       {.applications = {entry("a", "Other")}, .packages = {registration("a")}, .warnings = {}}, A::NeedsRelink,
       std::string(kEntryPointChangedText), false},
      {"application id twice", AppBinding{kApp},
       {.applications = {entry("a", "App"), entry("A", "App")}, .packages = {registration("a")}, .warnings = {}},
       A::NeedsRelink, std::string(kEntryPointChangedText), false},
      {"application id in other letter case", AppBinding{kApp},
       {.applications = {entry("a", "APP")}, .packages = {registration("a")}, .warnings = {}}, A::NeedsRelink,
       std::string(kEntryPointChangedText), false},
      {"entry file missing", AppBinding{kApp},
       {.applications = {entry("a", "App", A::MissingFile)}, .packages = {registration("a")}, .warnings = {}},
       A::MissingFile, std::string(kEntryFileMissingText), true},
      {"family in other letter case", AppBinding{WindowsBinding{"CONTOSO.TOOL_8wekyb3d8bbwe", "App"}},
       {.applications = {entry("A", "App")}, .packages = {registration("a")}, .warnings = {}}, A::Ready,
       std::string(kReadyEntryText), true},
  };
  for (const auto& c : cases) {
    const auto inspection = resolve_application_binding(c.binding, c.listing);
    EXPECT_EQ(inspection.availability, c.availability) << c.label;
    EXPECT_EQ(inspection.detail, c.detail) << c.label;
    // Checked apart from the availability, as a verdict could be right and still lack the entry a
    // caller goes on to use.
    EXPECT_EQ(inspection.application.has_value(), c.has_application) << c.label;
  }
}

TEST(BindingResolution, APlainEntryIsBoundToTheOneApplicationItStarts) {
  const InstalledApplicationListing listing{.applications = {entry("a", "App")}, .packages = {registration("a")}, .warnings = {}};
  ProxyProgram plain;
  plain.id = Uuid::generate_v4();
  plain.name = "Tool";
  // Differs from the listed C:\Pkg\tool.exe in prefix, separator and letter case, so it matches
  // only through normalized paths.
  plain.executable = "\\\\?\\c:/pkg/TOOL.exe";
  plain.working_directory = "C:\\Pkg\\Bin";
  ASSERT_TRUE(auto_bind_program_entry(plain, listing));
  EXPECT_EQ(plain.binding, AppBinding{kApp});
  // Binding replaces both absolute paths. The executable is emptied, and C:\Pkg\Bin becomes Bin
  // below the package root C:\Pkg, so neither field holds the installed location any more.
  EXPECT_EQ(plain.executable, "");
  EXPECT_EQ(plain.working_directory_relative, "Bin");
  EXPECT_EQ(plain.working_directory, std::nullopt);

  ProxyProgram twice;
  twice.executable = "C:\\Pkg\\tool.exe";
  // Two applications of the package start the same file, so the path cannot tell which one was
  // meant.
  const InstalledApplicationListing two{.applications = {entry("a", "App"), entry("a", "Second")},
                                        .packages = {registration("a")}, .warnings = {}};
  EXPECT_FALSE(auto_bind_program_entry(twice, two));
  EXPECT_FALSE(twice.binding);
  InstalledApplicationListing warned = listing;
  // The listing now has just one match, the one that bound the first program, but a warning means
  // it may be incomplete and a second match may have gone unseen.
  warned.warnings = {"w"};
  EXPECT_FALSE(auto_bind_program_entry(twice, warned));
}

// Processes with the identities a test gives them, answered as the system answers the queries.
class IdentityProcesses final : public platform::ProcessList {
 public:
  struct Process {
    // Absent means the process has no such identity, which is answered with an error code and not
    // with an empty text.
    std::optional<std::string> model_id;
    std::optional<std::string> family;
    bool openable = true;
  };
  // Ordered by process id, so snapshot() lists processes in a fixed order. The queries use at(),
  // which throws for an id that a test did not add.
  std::map<std::uint32_t, Process> processes;

  std::vector<platform::RunningProcess> snapshot() const override {
    std::vector<platform::RunningProcess> out;
    // The executable stays empty, so a match can come only from the identity queries.
    for (const auto& [pid, process] : processes) out.push_back({.pid = pid, .executable = {}});
    return out;
  }
  bool can_query(std::uint32_t pid) const override { return processes.at(pid).openable; }
  platform::ProcessIdentityReply application_user_model_id(std::uint32_t pid, std::size_t capacity) const override {
    return reply(processes.at(pid).model_id, capacity);
  }
  platform::ProcessIdentityReply package_family_name(std::uint32_t pid, std::size_t capacity) const override {
    return reply(processes.at(pid).family, capacity);
  }

 private:
  // Mimics a query into a buffer of the caller's size. With too little room it returns the needed
  // length and no text, so the caller can decide whether to ask again with more; a capacity equal
  // to the length is enough.
  static platform::ProcessIdentityReply reply(const std::optional<std::string>& identity, std::size_t capacity) {
    if (!identity) return {.error = platform::kNoPackageIdentityError, .length = 0, .text = {}};
    if (capacity < identity->size()) return {.error = platform::kInsufficientBufferError, .length = identity->size(), .text = {}};
    return {.error = 0, .length = identity->size(), .text = *identity};
  }
};

TEST(RunningPackageProcess, FoundByItsApplicationIdOrAsAnAuxiliaryProcessOfThePackage) {
  IdentityProcesses list;
  // None of the three counts: 10 has no identity, 11 is another application of the same package,
  // and 12 has the right id but cannot be opened. The matching family of 11 does not help it,
  // since its own id names something else.
  list.processes[10] = {.model_id = std::nullopt, .family = std::nullopt, .openable = true};
  list.processes[11] = {.model_id = kBindingFamily + "!Other", .family = kBindingFamily, .openable = true};
  list.processes[12] = {.model_id = kBindingFamily + "!App", .family = kBindingFamily, .openable = false};
  EXPECT_EQ(find_running_package_process(kApp, list), std::nullopt);

  // For a process even the application id is compared without letter case, app against App, unlike
  // in the verdict on a listing.
  list.processes[13] = {.model_id = "contoso.tool_8WEKYB3D8BBWE!app", .family = kBindingFamily, .openable = true};
  EXPECT_EQ(find_running_package_process(kApp, list), 13U);

  list.processes.erase(13);
  // A process with no application id is taken as an auxiliary one of the package, and its family
  // decides.
  list.processes[14] = {.model_id = std::nullopt, .family = "CONTOSO.TOOL_8wekyb3d8bbwe", .openable = true};
  EXPECT_EQ(find_running_package_process(kApp, list), 14U);

  // An application id longer than the bound is not read: the package family decides.
  list.processes.erase(14);
  // Read in full, this id would name another application and rule the process out, as with 11.
  // Being over the bound, it counts as absent.
  list.processes[15] = {.model_id = kBindingFamily + "!Other" + std::string(kMaxProcessIdentityLength, 'x'),
                        .family = kBindingFamily,
                        .openable = true};
  EXPECT_EQ(find_running_package_process(kApp, list), 15U);
  list.processes[15].model_id = std::nullopt;
  // With the family one character over the bound as well, nothing is left to match by.
  list.processes[15].family = std::string(kMaxProcessIdentityLength + 1, 'f');
  EXPECT_EQ(find_running_package_process(kApp, list), std::nullopt);
}

TEST(RunningPackageProcess, TheHostsProcessesBelongToNoPackage) {
  // The real process list of the machine, so the queries are also run against processes the test
  // did not make up.
  const platform::LinuxProcessList host;
  EXPECT_EQ(find_running_package_process(kApp, host), std::nullopt);
  // Shows that the search above had processes to look at; with an empty list it would have found
  // nothing anyway.
  EXPECT_FALSE(host.snapshot().empty());
}

}  // namespace
}  // namespace brimvale::program_proxy
