// The program list and the edit tasks over real manifest files: the upgrade of an older manifest,
// saves and deletes against the revision the page saw, and the entries' availability.

#include <string>

#include <gtest/gtest.h>

#include "program_host_fixture.h"
#include "program_proxy/program_entry.h"
#include "storage/program_manifest_store.h"

namespace brimvale::program_proxy {
namespace {

// Runs the list, save, delete and inspection tasks against manifest files in the fixture's data
// folder and checks both the answer and the bytes left on disk. The page's view of the manifest is
// a revision number: an edit passes the one it saw, a successful edit raises it by one, and a
// mismatch is refused without a write. Whether a program is there is decided by the fixture's own
// file tree, so a test must make a file before an entry for it can be saved. The text below is a
// manifest of the older layout, the starting point of the upgrade test.
constexpr std::string_view kLayoutTwoManifest = R"({
  "schemaVersion": 2,
  "revision": 7,
  "programs": [
    {
      "id": "0f8e9a52-5c1d-4d7e-9b7a-3c2f1e0d4b6a",
      "name": "工具",
      "executable": "C:\\Tools\\tool.exe",
      "arguments": [],
      "mode": "environment"
    }
  ]
})";

// The id stays unset, which makes a save add an entry; a test that wants an edit fills in the id
// of a stored one.
ProgramInput new_entry(std::string name, std::string executable) {
  ProgramInput input;
  input.name = std::move(name);
  input.executable = std::move(executable);
  return input;
}

TEST(ProgramList, AnOlderManifestIsUpgradedOnceWithItsBackup) {
  ProgramHostFixture fixture;
  fixture.mixed_port = 17890;
  test::write_bytes(fixture.manifest_file(), kLayoutTwoManifest);
  const auto host = fixture.host();

  const auto first = list_proxy_programs_task(host, false);
  ASSERT_TRUE(first) << first.error().text;
  // The upgrade is itself a change of the manifest, so revision 7 becomes 8.
  EXPECT_EQ(first->revision, 8U);
  EXPECT_EQ(first->platform, "windows");
  EXPECT_TRUE(first->supported);
  EXPECT_EQ(first->proxy_endpoint, "http://127.0.0.1:17890");
  ASSERT_EQ(first->programs.size(), 1U);
  // No tool.exe was made in the fixture's file tree, so the entry survives the upgrade but is
  // listed as missing.
  EXPECT_EQ(first->programs[0].resolution.availability, ApplicationAvailability::MissingFile);
  EXPECT_FALSE(first->programs[0].available);
  // The backup holds the old manifest byte for byte, not a re-serialised copy.
  EXPECT_EQ(test::read_bytes(fixture.data_dir() / "proxy-programs.v2.backup.json"), kLayoutTwoManifest);
  const std::string upgraded = test::read_bytes(fixture.manifest_file());
  EXPECT_NE(upgraded.find("\"schemaVersion\": 3"), std::string::npos);
  EXPECT_NE(upgraded.find("\"binding\": null"), std::string::npos);

  const auto second = list_proxy_programs_task(host, false);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->revision, 8U);
  // The second listing finds the new layout and must leave the file alone: same revision, same
  // bytes, and no further file in the folder.
  EXPECT_EQ(test::read_bytes(fixture.manifest_file()), upgraded);
  EXPECT_EQ(test::entry_names(fixture.data_dir()),
            (std::set<std::string>{"proxy-programs.json", "proxy-programs.v2.backup.json"}));
}

TEST(ProgramList, PlainEntriesShowWhetherTheirProgramIsThere) {
  ProgramHostFixture fixture;
  fixture.program_fs.make_file("C:\\Tools\\app.EXE");
  const auto host = fixture.host();
  ASSERT_TRUE(save_proxy_program_task(host, new_entry("应用", "C:\\Tools\\app.EXE"), 0));
  auto manifest = *load_manifest(host);
  ProxyProgram relink = manifest.programs[0];
  // A copied entry needs an id of its own, since edits and deletes find entries by id.
  relink.id = Uuid::generate_v4();
  // This file is not made either, yet the entry is expected to need relinking: the check for a
  // path under WindowsApps wins over the one for a missing file.
  relink.executable = "C:/Program Files/WindowsApps/Pkg_1.0/app.exe";
  ProxyProgram gone = relink;
  gone.id = Uuid::generate_v4();
  gone.executable = "C:\\Tools\\gone.exe";
  manifest.programs.push_back(relink);
  manifest.programs.push_back(gone);
  // Written straight to the store, because a save would refuse a program whose file is not there.
  // The store is still given the rule set that each entry must pass.
  ASSERT_TRUE(storage::store_proxy_programs_document(fixture.files, fixture.data_dir(), manifest.programs, 2,
                                                     &check_program_entry));

  const auto list = build_program_list(host, false);
  ASSERT_TRUE(list) << list.error().text;
  ASSERT_EQ(list->programs.size(), 3U);
  EXPECT_EQ(list->programs[0].resolution.availability, ApplicationAvailability::Ready);
  EXPECT_EQ(list->programs[0].resolution.detail, kPlainReadyText);
  EXPECT_TRUE(list->programs[0].available);
  EXPECT_EQ(list->programs[1].resolution.availability, ApplicationAvailability::NeedsRelink);
  EXPECT_EQ(list->programs[2].resolution.availability, ApplicationAvailability::MissingFile);
  EXPECT_EQ(list->programs[2].resolution.detail, kMissingFileText);
}

TEST(ProgramEdits, TwoSavesFromOneRevisionGiveOneSuccessAndKeepTheOtherEdit) {
  ProgramHostFixture fixture;
  fixture.program_fs.make_file("C:\\Tools\\a.exe");
  fixture.program_fs.make_file("C:\\Tools\\b.exe");
  const auto host = fixture.host();

  const auto saved = save_proxy_program_task(host, new_entry("甲", "C:\\Tools\\a.exe"), 0);
  ASSERT_TRUE(saved) << saved.error().text;
  EXPECT_EQ(saved->revision, 1U);
  const std::string after_first = test::read_bytes(fixture.manifest_file());

  // The first save moved the manifest from 0 to 1, so a second one that still names 0 is a
  // conflict, even though it adds a different program.
  const auto second = save_proxy_program_task(host, new_entry("乙", "C:\\Tools\\b.exe"), 0);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, AppError::Kind::Conflict);
  EXPECT_EQ(second.error().text, "程序清单已更新，请刷新列表后重试；编辑内容仍保留");
  EXPECT_EQ(test::read_bytes(fixture.manifest_file()), after_first);
}

// Revisions run 0, 1, 2, 3, 4 through two additions, one edit and one delete. The refusals in
// between do not raise the number, which is why the delete after them still passes 3.
TEST(ProgramEdits, EditsAndDeletesKeepOrderAndCheckTheRevision) {
  ProgramHostFixture fixture;
  fixture.program_fs.make_file("C:\\Tools\\a.exe");
  fixture.program_fs.make_file("C:\\Tools\\b.exe");
  const auto host = fixture.host();
  ASSERT_TRUE(save_proxy_program_task(host, new_entry("甲", "C:\\Tools\\a.exe"), 0));
  const auto two = save_proxy_program_task(host, new_entry("乙", "C:\\Tools\\b.exe"), 1);
  ASSERT_TRUE(two);
  ProgramInput edit = new_entry("甲改", "C:\\Tools\\a.exe");
  // With the id of the first entry set, the save replaces that entry in its place instead of
  // appending a third.
  edit.id = two->programs[0].program.id;
  const auto edited = save_proxy_program_task(host, edit, 2);
  ASSERT_TRUE(edited) << edited.error().text;
  EXPECT_EQ(edited->programs[0].program.name, "甲改");
  EXPECT_EQ(edited->programs[1].program.name, "乙");

  // The revision is current here, so the refusal comes from the unknown id; the next delete has a
  // known id and an old revision, and is refused for the revision.
  const auto unknown = delete_proxy_program_task(host, Uuid::generate_v4(), 3);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, AppError::Kind::NotFound);
  EXPECT_EQ(unknown.error().text, kProgramMissingText);
  const auto stale = delete_proxy_program_task(host, edit.id.value(), 2);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().text, kManifestChangedText);

  const auto deleted = delete_proxy_program_task(host, edit.id.value(), 3);
  ASSERT_TRUE(deleted) << deleted.error().text;
  EXPECT_EQ(deleted->revision, 4U);
  ASSERT_EQ(deleted->programs.size(), 1U);
  EXPECT_EQ(deleted->programs[0].program.name, "乙");

  // The revision 4 is current, but the entry is gone. The save must not quietly add it again as a
  // new one.
  ProgramInput vanished = edit;
  const auto gone = save_proxy_program_task(host, vanished, 4);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text, kEntryDeletedText);
}

TEST(ProgramEdits, AManagerLockFoundDamagedRefusesWithItsOwnWords) {
  ProgramHostFixture fixture;
  fixture.program_fs.make_file("C:\\Tools\\a.exe");
  // Saves and deletes both go through this lock. Found damaged, it stops them before the manifest
  // is written, but the kind of error differs: invalid input for a save, a conflict for a delete.
  fixture.manager.launches.damage_for_test();
  const auto host = fixture.host();
  const auto saved = save_proxy_program_task(host, new_entry("甲", "C:\\Tools\\a.exe"), 0);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, AppError::Kind::InvalidInput);
  EXPECT_EQ(saved.error().text, kManagerBusyText);
  const auto deleted = delete_proxy_program_task(host, Uuid::generate_v4(), 0);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().kind, AppError::Kind::Conflict);
  EXPECT_FALSE(std::filesystem::exists(fixture.manifest_file()));
}

TEST(ProgramInspection, APathIsAlwaysSentToTheInstalledPicker) {
  // The task hands back an error directly, not a result, so there is no success to check. Only the
  // drive path is pointed to the installed picker; the /-path and the relative path each get a
  // text of their own.
  EXPECT_EQ(inspect_proxy_application_task("C:\\Apps\\tool.exe").text, kUseInstalledPickerText);
  EXPECT_EQ(inspect_proxy_application_task("/Applications/Tool.app").text, kNotAbsoluteHereText);
  EXPECT_EQ(inspect_proxy_application_task("tool.exe").text, kBadApplicationPathText);
}

}  // namespace
}  // namespace brimvale::program_proxy
