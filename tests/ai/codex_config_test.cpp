// The Codex configuration as the local route reads and restores it: the state the page is shown, and
// giving back what an earlier attachment installed while keeping everything else the user or another
// program wrote, on real files.

#include "ai/codex_config.h"

#include <cerrno>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/linux_file_system.h"
#include "records/local_route.h"
#include "storage/route_config_file.h"
#include "support/faulty_file_system.h"
#include "support/scratch_folder.h"
#include "util/sha256.h"

namespace brimvale::ai {
namespace {

using test::entry_names;
using test::read_bytes;
using test::write_bytes;

// Exercises restoring and reporting the Codex configuration on real files in a scratch folder made
// anew for each test. A test puts down a config.toml and usually a lease, which records the text
// before the attachment and the text it installed. It then calls restore() or status() and
// compares the bytes, the folder listing or the reported fields. Tests that need a failing or
// interrupted file system pass their own to restore_codex_config in place of the fixture's. Loops
// over cases share one folder, so each round has to write again the files it depends on.
class CodexConfigTest : public ::testing::Test {
 protected:
  // Makes the folders but no files: a test that writes nothing starts with neither a configuration
  // nor a lease, which is itself a tested state.
  CodexConfigTest() {
    std::filesystem::create_directories(codex_folder());
    std::filesystem::create_directories(route_folder());
  }

  std::filesystem::path codex_folder() const { return scratch_ / "codex"; }
  std::filesystem::path config() const { return codex_folder() / "config.toml"; }
  std::filesystem::path route_folder() const { return scratch_ / "data" / "local-routing"; }
  std::filesystem::path lease_file() const { return route_folder() / "codex-lease.json"; }

  // An `original` of nullopt records that there was no file before the attachment. `config_path`
  // is the fixture's own file unless a test wants a lease that belongs to another folder. Only the
  // backup's name is recorded; a test that needs the backup file writes it itself.
  void write_lease(const std::optional<std::string>& original, const std::string& installed,
                   const std::string& backup_name = "codex-config.backup.toml",
                   std::optional<std::string> config_path = std::nullopt) {
    const local_route::Lease lease{.config_path = config_path.value_or(config().string()),
                                   .original = original,
                                   .installed = installed,
                                   .backup_name = backup_name};
    write_bytes(lease_file(), to_json_value(lease).dump(2));
  }

  // `expected` is the revision the caller last saw. With nullopt the restore does not compare
  // revisions, but its other checks still apply.
  Result<void> restore(const std::optional<std::string>& expected = std::nullopt) {
    return restore_codex_config(fs_, config(), route_folder(), expected);
  }

  // A failed read is recorded as a test failure and a default status is returned, so the caller's
  // comparisons still run. Tests that expect the read to fail call codex_attachment_status
  // directly.
  CodexAttachmentStatus status() {
    auto read = codex_attachment_status(fs_, config(), route_folder());
    EXPECT_TRUE(read.has_value()) << read.error().text;
    return read.value_or(CodexAttachmentStatus{});
  }

  test::ScratchFolder scratch_;
  platform::LinuxFileSystem fs_;
};

// Fixtures: the file before the attachment, what the attachment wrote, what is there now, and what
// the restore must leave.
struct RestoreCase {
  const char* name;
  std::optional<std::string> original;
  std::string installed;
  std::string current;
  std::string restored;
};

// These strings are joined while the program starts. Definitions in one source file are
// initialised from top to bottom, so the parts must stay above the texts and cases built from
// them.
const std::string kSettingsHead = "# Codex settings\nmodel = \"gpt-5\"\n";
// `quillmarn` is the entry the attachment adds, and `openai-proxy` stands for a provider of the
// user's own that a restore must leave alone. The `model_provider` line comes first because a key
// after a table header would belong to that table.
const std::string kAttachedProviders =
    "model_provider = \"quillmarn\"\n"
    "\n"
    "[model_providers.openai-proxy]\n"
    "name = \"Proxy\"\n"
    "base_url = \"https://proxy.example/v1\"\n"
    "\n"
    "[model_providers.quillmarn]\n"
    "name = \"Brimvale\"\n"
    "base_url = \"http://127.0.0.1:15731/v1\"\n"
    "wire_api = \"responses\"\n";
const std::string kInstalledWithComments = kSettingsHead + kAttachedProviders;

// The entry is one line of a shared table here, so removing it must not take the header or `azure`
// along. The comment after `model_provider` outlives the restore, which replaces the value only.
// The Chinese text makes byte offsets differ from character counts.
const std::string kInstalledInline =
    "model_provider = \"quillmarn\" # 由 Brimvale 写入\n"
    "profiles.work.model = \"o3\"\n"
    "[model_providers]\n"
    "azure = { name = \"Azure\", base_url = \"https://azure.example/v1\" }\n"
    "quillmarn = { name = \"Brimvale 路由\", base_url = \"http://127.0.0.1:15731/v1\" }\n";

// The second line of the multi-line string starts with '#', so code that looked for comments line
// by line would cut the value in two.
const std::string kInstalledCrlf =
    "model_provider = \"quillmarn\"\r\n"
    "\r\n"
    "[model_providers.quillmarn]\r\n"
    "name = \"Brimvale\"\r\n"
    "base_url = \"\"\"\r\n"
    "# not a comment: inside the string\r\n"
    "http://127.0.0.1:15731/v1\"\"\"\r\n";

// The first two cases have `current` equal to `installed`, and the old text comes back whole, "
// # the default" included. The others were changed since and are edited key by key. In the third,
// `approval_policy` and `[tools]` stay, the `quillmarn` table goes, and `model_provider` becomes
// "openai" in the line as it stands now, so the old trailing comment does not return. In the last,
// both the dotted key and the subtable go, while the comment ahead of `[history]` stays.
const RestoreCase kRestoreCases[] = {
    {"untouched since the attachment: the old text byte for byte",
     "# Codex settings\nmodel = \"gpt-5\"\nmodel_provider = \"openai\"   # the default\n", kInstalledWithComments,
     kInstalledWithComments, "# Codex settings\nmodel = \"gpt-5\"\nmodel_provider = \"openai\"   # the default\n"},
    {"untouched, and there was no file before: an empty file", std::nullopt, kInstalledCrlf, kInstalledCrlf, ""},
    {"keys added since are kept, the provider's own formatting comes back",
     "# Codex settings\nmodel = \"gpt-5\"\nmodel_provider = \"openai\"   # the default\n\n"
     "[model_providers.openai-proxy]\nname = \"Proxy\"\nbase_url = \"https://proxy.example/v1\"\n",
     kInstalledWithComments,
     kSettingsHead + "approval_policy = \"never\"\n" + kAttachedProviders + "\n# my tools\n[tools]\nweb_search = true\n",
     "# Codex settings\n"
     "model = \"gpt-5\"\n"
     "approval_policy = \"never\"\n"
     "model_provider = \"openai\"\n"
     "\n"
     "[model_providers.openai-proxy]\n"
     "name = \"Proxy\"\n"
     "base_url = \"https://proxy.example/v1\"\n"
     "\n"
     "# my tools\n"
     "[tools]\n"
     "web_search = true\n"},
    {"an inline entry goes, the other providers and the dotted keys stay",
     "model_provider = \"azure-中转\"\nprofiles.work.model = \"o3\"\n[model_providers]\n"
     "azure = { name = \"Azure\", base_url = \"https://azure.example/v1\" }\n",
     kInstalledInline, "notes = \"中文 ☃\"\n" + kInstalledInline,
     "notes = \"中文 ☃\"\n"
     "model_provider = \"azure-中转\" # 由 Brimvale 写入\n"
     "profiles.work.model = \"o3\"\n"
     "[model_providers]\n"
     "azure = { name = \"Azure\", base_url = \"https://azure.example/v1\" }\n"},
    {"after byte-order marks and over CRLF, a providers table emptied and absent before is removed", std::nullopt,
     kInstalledCrlf, "\xEF\xBB\xBF\xEF\xBB\xBF# added by me\r\nmodel = \"o3\"\r\n" + kInstalledCrlf,
     "\xEF\xBB\xBF\xEF\xBB\xBF# added by me\r\nmodel = \"o3\"\r\n\r\n"},
    {"an emptied providers table the file had before stays", "model = \"o3\"\n[model_providers]\n",
     "model = \"o3\"\nmodel_provider = \"quillmarn\"\n[model_providers]\n"
     "quillmarn = { name = \"Brimvale\" }\n",
     "model = \"o4\"\nmodel_provider = \"quillmarn\"\n[model_providers]\nquillmarn = { name = \"Brimvale\" }\n",
     "model = \"o4\"\n[model_providers]\n"},
    {"the entry written with dotted keys and a subtable",
     "model = \"o3\"\n",
     "model = \"o3\"\nmodel_provider = \"quillmarn\"\nmodel_providers.quillmarn.name = \"Brimvale\"\n"
     "[model_providers.quillmarn.http_headers]\nX-Route = \"1\"\n",
     "model = \"o3\"\nmodel_provider = \"quillmarn\"\nmodel_providers.quillmarn.name = \"Brimvale\"\n"
     "[model_providers.quillmarn.http_headers]\nX-Route = \"1\"\n# kept: it leads the next header\n[history]\n"
     "persistence = \"none\"\n",
     "model = \"o3\"\n# kept: it leads the next header\n[history]\npersistence = \"none\"\n"},
};

TEST_F(CodexConfigTest, TheRestoreUndoesOnlyWhatTheAttachmentInstalled) {
  for (const auto& c : kRestoreCases) {
    SCOPED_TRACE(c.name);
    write_bytes(config(), c.current);
    // The backup is there only to be left alone: the listing below must show it as the one file
    // remaining, with the lease gone.
    write_bytes(route_folder() / "codex-config.backup.toml", "backup");
    write_lease(c.original, c.installed);
    const auto restored = restore();
    ASSERT_TRUE(restored.has_value()) << restored.error().text;
    // A comparison of bytes, so line endings, byte-order marks and blank lines count as much as
    // the keys.
    EXPECT_EQ(read_bytes(config()), c.restored);
    EXPECT_EQ(entry_names(route_folder()), std::set<std::string>{"codex-config.backup.toml"});
    // Also shows that no temporary file is left beside the configuration.
    EXPECT_EQ(entry_names(codex_folder()), std::set<std::string>{"config.toml"});
  }
}

TEST_F(CodexConfigTest, AFileBackAsItWasOnlyLosesTheLeaseAndNoFileNoLeaseIsNothingToDo) {
  // Neither a lease nor a configuration exists yet, and that counts as success, without a file
  // being created.
  ASSERT_TRUE(restore().has_value());
  EXPECT_FALSE(std::filesystem::exists(config()));

  // The lease says there was no file before and there is none now, so the old state is already
  // reached: the lease goes and no configuration appears.
  write_lease(std::nullopt, kInstalledCrlf);
  ASSERT_TRUE(restore().has_value());
  EXPECT_FALSE(std::filesystem::exists(config()));
  EXPECT_FALSE(std::filesystem::exists(lease_file()));

  // The file already equals the lease's `original` although `installed` says otherwise, so a
  // restore that looked only for the installed entry would wrongly report a conflict.
  write_bytes(config(), "model = \"o3\"\n");
  write_lease("model = \"o3\"\n", kInstalledWithComments);
  ASSERT_TRUE(restore().has_value());
  EXPECT_EQ(read_bytes(config()), "model = \"o3\"\n");
  EXPECT_FALSE(std::filesystem::exists(lease_file()));
}

TEST_F(CodexConfigTest, ARefusedRestoreChangesNothing) {
  const std::string other_provider = "model = \"gpt-5\"\nmodel_provider = \"azure\"\n";
  std::string moved_entry = kInstalledWithComments;
  // Changes the port inside the installed entry's `base_url` and nothing else: the provider is
  // still `quillmarn`, so comparing the provider's name alone would miss it.
  moved_entry.replace(moved_entry.find("15731"), 5, "15999");
  // Each row breaks one condition of the restore and names the kind and text it must fail with. A
  // nullopt revision turns the revision check off, and a nullopt path gives a lease for the right
  // file.
  const struct {
    const char* name;
    std::string current;
    std::optional<std::string> expected_revision;
    std::optional<std::string> config_path;
    AppError::Kind kind;
    std::string_view text;
  } cases[] = {
      {"another program's provider", other_provider, std::nullopt, std::nullopt, AppError::Kind::Conflict,
       kCodexProviderChangedText},
      {"the installed entry changed", moved_entry, std::nullopt, std::nullopt, AppError::Kind::Conflict,
       kCodexProviderChangedText},
      {"a file that does not parse", "model = = 1\n", std::nullopt, std::nullopt, AppError::Kind::Config,
       kCodexTomlUnparsedText},
      {"a stale revision", kInstalledWithComments, codex_config_revision(std::string("model = 1\n")), std::nullopt,
       AppError::Kind::Conflict, kCodexRevisionStaleText},
      {"another configuration folder", kInstalledWithComments, std::nullopt, "/elsewhere/.codex/config.toml",
       AppError::Kind::Conflict, kCodexFolderMovedText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(config(), c.current);
    write_lease("model = \"gpt-5\"\n", kInstalledWithComments, "codex-config.backup.toml", c.config_path);
    // Taken after the lease is written, to prove below that a refusal leaves it byte for byte as
    // it was, so that the restore can be tried again.
    const std::string lease = read_bytes(lease_file());
    const auto restored = restore(c.expected_revision);
    ASSERT_FALSE(restored.has_value());
    EXPECT_EQ(restored.error().kind, c.kind);
    EXPECT_EQ(restored.error().text, c.text);
    EXPECT_EQ(read_bytes(config()), c.current);
    EXPECT_EQ(read_bytes(lease_file()), lease);
  }
  // The page's revision of the file as it is lets the restore through.
  write_bytes(config(), kInstalledWithComments);
  write_lease("model = \"gpt-5\"\n", kInstalledWithComments);
  // The same text that was refused above with a stale revision passes with its own. It equals the
  // installed text, so the original comes back whole.
  ASSERT_TRUE(restore(codex_config_revision(kInstalledWithComments)).has_value());
  EXPECT_EQ(read_bytes(config()), "model = \"gpt-5\"\n");
}

TEST_F(CodexConfigTest, AWriteBetweenTheReadAndTheRestoreIsNotOverwritten) {
  test::FaultyFileSystem fs;
  // The extra line makes the file differ from the installed text, so the restore has to edit it
  // and cannot simply put the original back.
  const std::string current = "approval_policy = \"never\"\n" + kInstalledWithComments;
  write_bytes(config(), current);
  write_lease("model = \"gpt-5\"\n", kInstalledWithComments);
  int config_reads = 0;
  // Runs before the file system's reads. The counter moves only for config.toml, since && stops at
  // any other path. The first read gives the restore the text it works on; the other program's
  // write lands just before the second, which must therefore see "theirs" and stop. A change in
  // how often the restore reads the file would move this moment, and the number 2 with it.
  fs.before_read_file([&](const std::filesystem::path& path) {
    if (path == config() && ++config_reads == 2) write_bytes(config(), "model = \"theirs\"\n");
  });
  const auto restored = restore_codex_config(fs, config(), route_folder(), std::nullopt);
  ASSERT_FALSE(restored.has_value());
  EXPECT_EQ(restored.error().kind, AppError::Kind::Conflict);
  // Not the stale-revision text: no revision was passed, so the change can only have been noticed
  // by the restore itself.
  EXPECT_EQ(restored.error().text, storage::kRouteConfigChangedMeanwhileText);
  EXPECT_EQ(read_bytes(config()), "model = \"theirs\"\n");
  // The lease has to outlive the conflict, as it is the only record here of what the attachment
  // replaced.
  EXPECT_TRUE(std::filesystem::exists(lease_file()));
  EXPECT_EQ(entry_names(codex_folder()), std::set<std::string>{"config.toml"});
}

TEST_F(CodexConfigTest, ALeaseAnotherRestoreRemovedFirstCountsAsRemoved) {
  test::FaultyFileSystem fs;
  write_bytes(config(), kInstalledWithComments);
  write_lease(std::nullopt, kInstalledWithComments);
  // ENOENT on removal means that the lease is already gone, which is the result wanted, so the
  // restore must still succeed.
  fs.add_fault({.step = test::FsStep::RemoveFile, .error = ENOENT, .path_suffix = "codex-lease.json"});
  ASSERT_TRUE(restore_codex_config(fs, config(), route_folder(), std::nullopt).has_value());
  EXPECT_EQ(read_bytes(config()), "");

  // The first restore has changed the configuration, so both files are set up again before the
  // second fault.
  write_bytes(config(), kInstalledWithComments);
  write_lease(std::nullopt, kInstalledWithComments);
  // With EACCES the lease is still there. Reporting success would leave a lease for an attachment
  // already undone, so the error has to reach the caller.
  fs.add_fault({.step = test::FsStep::RemoveFile, .error = EACCES, .path_suffix = "codex-lease.json"});
  const auto refused = restore_codex_config(fs, config(), route_folder(), std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, AppError::Kind::Io);
  // The system's own message is passed on, with no text of the restore's in its place.
  EXPECT_EQ(refused.error().text, platform::SystemError{EACCES}.text());
}

TEST_F(CodexConfigTest, ALeaseThatIsNotALeaseIsDamagedEverywhere) {
  // In order: an unknown key, a missing `backupName`, names that are paths or empty, one with a
  // NUL byte, and text that is no JSON. These are raw strings, so "sub\\x" reaches the JSON parser
  // with two backslashes and decodes to one. A backup name must be a plain file name, because it
  // is joined to the route folder.
  const std::string damaged[] = {
      R"({"configPath":"/c/config.toml","installed":"","backupName":"b","extra":1})",
      R"({"configPath":"/c/config.toml","installed":""})",
      R"({"configPath":"/c/config.toml","installed":"","backupName":"../x"})",
      R"({"configPath":"/c/config.toml","installed":"","backupName":"sub/x"})",
      R"({"configPath":"/c/config.toml","installed":"","backupName":"sub\\x"})",
      R"({"configPath":"/c/config.toml","installed":"","backupName":".."})",
      R"({"configPath":"/c/config.toml","installed":"","backupName":""})",
      R"({"configPath":"/c/config.toml","installed":"","backupName":"a\u0000b"})",
      "not json",
  };
  write_bytes(config(), kInstalledWithComments);
  for (const auto& text : damaged) {
    SCOPED_TRACE(text);
    write_bytes(lease_file(), text);
    const auto restored = restore();
    // Called directly, since status() would count the expected failure as a failure of the test.
    const auto read = codex_attachment_status(fs_, config(), route_folder());
    ASSERT_FALSE(restored.has_value());
    ASSERT_FALSE(read.has_value());
    // Both ways in must give the same kind and text, so the page shows one message whether it
    // reads the state or restores.
    for (const AppError& failure : {restored.error(), read.error()}) {
      EXPECT_EQ(failure.kind, AppError::Kind::Config);
      EXPECT_EQ(failure.text, kCodexLeaseDamagedText);
    }
    EXPECT_EQ(read_bytes(config()), kInstalledWithComments);
    // The damaged lease itself is kept too; it is neither deleted nor replaced.
    EXPECT_EQ(read_bytes(lease_file()), text);
  }
}

TEST_F(CodexConfigTest, TheStatusTellsTheFileTheLeaseAndOneWarning) {
  const CodexAttachmentStatus none = status();
  // The revision hashes "false:" for a missing file and "true:" plus the content for an existing
  // one, so a missing file and an empty one have different revisions.
  EXPECT_EQ(none, (CodexAttachmentStatus{.config_revision = sha256_hex("false:"),
                                         .attached = false,
                                         .has_backup = false,
                                         .provider = "openai",
                                         .endpoint = std::nullopt,
                                         .warning = std::nullopt,
                                         .backup_path = std::nullopt}));

  const struct {
    const char* name;
    std::string text;
    std::string provider;
    std::optional<std::string> endpoint;
    std::optional<std::string_view> warning;
  } cases[] = {
      {"byte-order marks are skipped", "\xEF\xBB\xBF\xEF\xBB\xBFmodel_provider = \"azure\"\n", "azure", std::nullopt,
       std::nullopt},
      {"only the origin of base_url",
       "model_provider = \"azure\"\n[model_providers.azure]\nbase_url = \"https://u:p@Api.Example:8443/v1?k=1#f\"\n",
       "azure", "https://api.example:8443", std::nullopt},
      {"a default port is no port", "model_provider = \"a\"\nmodel_providers.a.base_url = \"https://a.example:443/v1\"\n",
       "a", "https://a.example", std::nullopt},
      {"a provider that is no text", "model_provider = 5\n", "openai", std::nullopt, std::nullopt},
      {"the routing tool", "model_provider = \"my-cc-switch-1\"\n", "my-cc-switch-1", std::nullopt,
       kRoutingToolWarning},
      {"a profile wins over the routing tool", "profile = \"work\"\nmodel_provider = \"cc-switch\"\n", "cc-switch",
       std::nullopt, kProfileWarning},
      {"a file that does not parse", "model_provider = \n", "配置无法解析", std::nullopt, kUnparsedWarning},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(config(), c.text);
    const CodexAttachmentStatus read = status();
    // The bytes of the file are hashed as they are, the marks at its start included, even where
    // the content does not parse.
    EXPECT_EQ(read.config_revision, sha256_hex("true:" + c.text));
    EXPECT_EQ(read.provider, c.provider);
    EXPECT_EQ(read.endpoint, c.endpoint);
    // The table holds a view and the status a string, so the value is converted before the
    // optionals are compared.
    EXPECT_EQ(read.warning, c.warning ? std::optional<std::string>(*c.warning) : std::nullopt);
    // No lease is written in this test, so no provider name or warning may make the file count as
    // attached.
    EXPECT_FALSE(read.attached);
    EXPECT_FALSE(read.has_backup);
  }
}

TEST_F(CodexConfigTest, WithALeaseTheStatusSaysWhetherTheAttachmentIsStillInPlace) {
  write_bytes(config(), kInstalledWithComments);
  write_lease(std::nullopt, kInstalledWithComments);
  const CodexAttachmentStatus attached = status();
  EXPECT_TRUE(attached.attached);
  EXPECT_TRUE(attached.has_backup);
  EXPECT_EQ(attached.provider, "quillmarn");
  // The installed `base_url` ends in /v1; the path goes, while port 15731 stays because it is not
  // the default for http.
  EXPECT_EQ(attached.endpoint, "http://127.0.0.1:15731");
  EXPECT_EQ(attached.warning, std::nullopt);
  // The path is the route folder joined with the name in the lease. No backup file is written in
  // this test, so the status takes both this and `has_backup` from the lease and not from the
  // disk.
  EXPECT_EQ(attached.backup_path, (route_folder() / "codex-config.backup.toml").string());

  // The lease stays while another provider takes over: the attachment no longer counts as in
  // place, and the conflict warning says why.
  write_bytes(config(), "model_provider = \"azure\"\n");
  EXPECT_FALSE(status().attached);
  EXPECT_EQ(status().warning, kConflictWarning);

  write_bytes(config(), kInstalledWithComments);
  // The configuration is exactly as installed again, so the only thing wrong is the path in the
  // lease. A lease for another file must not make this one count as attached.
  write_lease(std::nullopt, kInstalledWithComments, "codex-config.backup.toml", "/elsewhere/config.toml");
  EXPECT_FALSE(status().attached);
  EXPECT_EQ(status().warning, kConflictWarning);
}

}  // namespace
}  // namespace brimvale::ai
