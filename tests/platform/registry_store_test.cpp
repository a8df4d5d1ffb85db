// The registry store kept in a file: what it keeps, how it keeps it, and how it fails.

#include "platform/linux_user_folders.h"
#include "platform/registry_store.h"

#include <sys/stat.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scratch_folder.h"

namespace brimvale::platform {
namespace {

using test::ScratchFolder;

// Backslashes part the levels of a key. The tests pass this same key in other letter case to show
// that lookups ignore it.
constexpr std::string_view kRun = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// One row of the round trip. Key and name together are the address, so two rows may share a key,
// and the value carries its type with its bytes.
struct StoredValue {
  std::string key;
  std::string name;
  RegistryValue value;
};

// Values whose names, types and bytes stress the file's form.
const StoredValue kValues[] = {
    {std::string(kRun), "Brimvale", registry_text("\"/opt/brimvale/brimvale\" --autostart")},
    {std::string(kRun), "", registry_text("default value")},
    {std::string(kRun), "tab\tand\nline [x] 100%", {RegistryType::Binary, {0x00, 0xff, 0x25, 0x0a}}},
    {"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run", "Brimvale",
     {RegistryType::Binary, {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}},
    {"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", "ProxyEnable",
     {RegistryType::Dword, {1, 0, 0, 0}}},
    {"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", "Empty", {RegistryType::Binary, {}}},
    {"Software\\Odd [key] %41", "type 42", {static_cast<RegistryType>(42), {7}}},
    {"Software\\Odd [key] %41", "QWORD", {RegistryType::Qword, {1, 2, 3, 4, 5, 6, 7, 8}}},
};

// Neither "config" nor "app" exists when a test starts. A test that plants its own file makes the
// folders first; the others see whether the store makes them.
class FileRegistryStoreTest : public ::testing::Test {
 protected:
  ScratchFolder scratch;
  // Built from `scratch`, so it must stay declared after it: members are initialised in order of
  // declaration.
  std::filesystem::path file = scratch / "config" / "app" / "registry-v1.txt";
};

TEST_F(FileRegistryStoreTest, ValuesReadBackExactlyThroughAnotherStoreOnTheSameFile) {
  FileRegistryStore writer(file);
  // Some keys and names hold tabs, newlines, brackets and percent signs, which are also the marks
  // of the file's own form. A key with a literal "%41" must come back as "%41" and not as "A", so
  // the percent sign itself has to be escaped on the way out.
  for (const StoredValue& stored : kValues) ASSERT_TRUE(writer.write_value(stored.key, stored.name, stored.value));

  // A second store has none of the writer's memory, so what it returns comes from the file. The
  // writer is still alive here, so each value must be on disk when write_value returns, not when
  // the store is destroyed.
  FileRegistryStore reader(file);
  for (const StoredValue& stored : kValues) {
    SCOPED_TRACE(stored.key + " / " + stored.name);
    // Comparing whole optionals keeps a value with no bytes apart from an absent one: the row
    // named "Empty" must read back as present, Binary and zero bytes long.
    EXPECT_EQ(reader.read_value(stored.key, stored.name).value(), std::optional<RegistryValue>(stored.value));
  }
}

TEST_F(FileRegistryStoreTest, KeysAndNamesIgnoreCaseAndKeepTheirFirstSpelling) {
  FileRegistryStore store(file);
  ASSERT_TRUE(store.write_value(kRun, "Brimvale", registry_text("first")));
  // Differs from the first write only in letter case, so it replaces the value instead of adding a
  // second key or name.
  ASSERT_TRUE(
      store.write_value("SOFTWARE\\microsoft\\windows\\currentversion\\run", "BRIMVALE", registry_text("second")));

  // The first star unwraps the Result, the second the optional value inside it.
  EXPECT_EQ(text_of_registry_value(**store.read_value(kRun, "brimvale")), "second");
  const std::string text = test::read_bytes(file);
  // The key stands in brackets on its own line and its value follows directly, with name, type and
  // data parted by tabs. The match stops before the data, which the second write changed.
  EXPECT_NE(text.find("[Software\\Microsoft\\Windows\\CurrentVersion\\Run]\nBrimvale\tREG_SZ\t"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("BRIMVALE"), std::string::npos);
}

TEST_F(FileRegistryStoreTest, AKeyExistsWhenItOrAKeyBelowItWasCreated) {
  FileRegistryStore store(file);
  // Only the deepest key is written; "A" and "A\B" exist merely because they lie above it.
  ASSERT_TRUE(store.write_value("A\\B\\C", "v", registry_text("x")));

  for (const char* key : {"A", "a\\b", "A\\B\\C"}) EXPECT_TRUE(store.key_exists(key).value()) << key;
  // Matching goes by whole levels: "A\Bx" only begins like "A\B", "A\" ends in an empty level, and
  // "B" is a level inside the path but not a key at the top.
  for (const char* key : {"A\\B\\C\\D", "A\\Bx", "A\\", "B"}) EXPECT_FALSE(store.key_exists(key).value()) << key;

  // Deleting the last value empties the key but does not remove it.
  ASSERT_TRUE(store.delete_value("A\\B\\C", "v"));
  EXPECT_TRUE(store.key_exists("A\\B\\C").value());
  EXPECT_FALSE(store.read_value("A\\B\\C", "v").value().has_value());
}

TEST_F(FileRegistryStoreTest, NothingStoredYetIsAnEmptyRegistryAndCreatesNothing) {
  FileRegistryStore store(file);
  // Compared as a Result, so that a failure to read the absent file cannot pass for "no such key".
  EXPECT_EQ(store.key_exists(kRun), Result<bool>(false));
  EXPECT_FALSE(store.read_value(kRun, "Brimvale").value().has_value());
  // Deleting what is not there counts as success, and the check below shows that it does not even
  // create the outer folder.
  EXPECT_TRUE(store.delete_value(kRun, "Brimvale"));
  EXPECT_FALSE(std::filesystem::exists(scratch / "config"));
}

TEST_F(FileRegistryStoreTest, TheFileIsOwnerOnlyAndNoTemporaryFileIsLeft) {
  FileRegistryStore store(file);
  ASSERT_TRUE(store.write_value(kRun, "Brimvale", registry_text("x")));
  ASSERT_TRUE(store.write_value(kRun, "Other", registry_text("y")));
  ASSERT_TRUE(store.delete_value(kRun, "Other"));

  // The store made the file and both folders itself, so these are the modes it chose: read and
  // write for the owner on the file, and full access for the owner alone on each folder.
  EXPECT_EQ(test::mode_of(file), 0600u);
  EXPECT_EQ(test::mode_of(scratch / "config"), 0700u);
  EXPECT_EQ(test::mode_of(file.parent_path()), 0700u);
  // Two writes and a delete have each changed the file by now, so a leftover from one of them
  // would show as a second entry.
  EXPECT_EQ(test::entry_names(file.parent_path()), (std::set<std::string>{"registry-v1.txt"}));
}

TEST_F(FileRegistryStoreTest, ADamagedFileIsAnErrorNotAnEmptyRegistry) {
  const std::string header = "brimvale registry v1\n";
  struct Case {
    const char* label;
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"empty file", "", "registry store damaged at line 1"},
      {"another header", "registry v2\n", "registry store damaged at line 1"},
      {"cut short", header + "[Run]\nBrimvale\tREG_SZ\t6100", "registry store damaged at line 3"},
      {"value before any key", header + "Brimvale\tREG_SZ\t6100\n", "registry store damaged at line 2"},
      {"odd hex", header + "[Run]\nBrimvale\tREG_SZ\t610\n", "registry store damaged at line 3"},
      {"not hex", header + "[Run]\nBrimvale\tREG_SZ\tzz\n", "registry store damaged at line 3"},
      {"unknown type word", header + "[Run]\nBrimvale\tREG_TEXT\t\n", "registry store damaged at line 3"},
      {"type too large", header + "[Run]\nBrimvale\t4294967296\t\n", "registry store damaged at line 3"},
      {"one field missing", header + "[Run]\nBrimvale\tREG_SZ\n", "registry store damaged at line 3"},
      {"same name twice", header + "[Run]\nBrimvale\tREG_SZ\t\nbrimvale\tREG_SZ\t\n",
       "registry store damaged at line 4"},
      {"same key twice", header + "[Run]\n[run]\n", "registry store damaged at line 3"},
      {"empty key", header + "[]\n", "registry store damaged at line 2"},
      {"bad escape", header + "[Run%4]\n", "registry store damaged at line 2"},
      {"raw bracket in a name", header + "[Run]\na]\tREG_SZ\t\n", "registry store damaged at line 3"},
  };
  // The store makes folders when it writes, not when it reads, so the planted file needs its
  // folder made here.
  std::filesystem::create_directories(file.parent_path());
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.label);
    test::write_bytes(file, entry.text);
    // A new store for each case, so that nothing read in an earlier case can answer for this one.
    FileRegistryStore store(file);
    EXPECT_EQ(store.read_value("Run", "Brimvale").error(), AppError::io(entry.error));
    // A write must not replace what it could not read.
    EXPECT_EQ(store.write_value("Run", "Brimvale", registry_text("x")).error(), AppError::io(entry.error));
    // Byte for byte the same after the refused write, so the damaged text is still there to be
    // repaired by hand.
    EXPECT_EQ(test::read_bytes(file), entry.text);
  }
}

TEST_F(FileRegistryStoreTest, FailuresOfTheFileCarryTheSystemText) {
  // A folder where the file should be: root is not stopped by permissions, but this stops anyone.
  std::filesystem::create_directories(file);
  FileRegistryStore store(file);
  // All four calls must read the file before they can answer, writes and deletes included, so they
  // all fail with the same EISDIR, which is 21 on Linux.
  const AppError is_a_folder = AppError::io("Is a directory (os error 21)");
  EXPECT_EQ(store.key_exists(kRun).error(), is_a_folder);
  EXPECT_EQ(store.read_value(kRun, "Brimvale").error(), is_a_folder);
  EXPECT_EQ(store.write_value(kRun, "Brimvale", registry_text("x")).error(), is_a_folder);
  EXPECT_EQ(store.delete_value(kRun, "Brimvale").error(), is_a_folder);

  // A file where a folder should be.
  test::write_bytes(scratch / "plain", "");
  FileRegistryStore under_a_file(scratch / "plain" / "app" / "registry-v1.txt");
  // For a read, a path that runs through a plain file is the same as no file: nothing is stored
  // there. A write has to make the folder "app" and so meets ENOTDIR, 20.
  EXPECT_FALSE(under_a_file.read_value(kRun, "Brimvale").value().has_value());
  EXPECT_EQ(under_a_file.write_value(kRun, "Brimvale", registry_text("x")).error(),
            AppError::io("Not a directory (os error 20)"));
}

TEST_F(FileRegistryStoreTest, AFifoInPlaceOfTheFileIsRefusedWithoutWaitingForAWriter) {
  std::filesystem::create_directories(file.parent_path());
  // Opening a FIFO for reading normally blocks until some process opens it for writing. No process
  // does so here, so a store that simply opened the path would hang the test instead of failing
  // it.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  FileRegistryStore store(file);
  EXPECT_EQ(store.read_value(kRun, "Brimvale").error(), AppError::io("Invalid argument (os error 22)"));
}

// ---- text values ---------------------------------------------------------------------------------

TEST(RegistryText, TextIsStoredAsUtf16WithATerminatingZero) {
  // Each unit is stored low byte first: four characters give eight bytes, and the terminating zero
  // unit makes ten.
  EXPECT_EQ(registry_text("/a b"), (RegistryValue{RegistryType::Sz, {'/', 0, 'a', 0, ' ', 0, 'b', 0, 0, 0}}));
  // U+7CFB and U+1F600 (a surrogate pair).
  EXPECT_EQ(registry_text("系\xF0\x9F\x98\x80"),
            (RegistryValue{RegistryType::Sz, {0xfb, 0x7c, 0x3d, 0xd8, 0x00, 0xde, 0, 0}}));
  // Empty text still has its terminator, so it is two bytes long and not an empty value.
  EXPECT_EQ(registry_text(""), (RegistryValue{RegistryType::Sz, {0, 0}}));
  // Ill-formed UTF-8 becomes U+FFFD.
  EXPECT_EQ(registry_text("a\xff"), (RegistryValue{RegistryType::Sz, {'a', 0, 0xfd, 0xff, 0, 0}}));
}

TEST(RegistryText, OnlyWellFormedTextValuesHaveText) {
  struct Case {
    const char* label;
    RegistryValue value;
    // No value means the registry value is not text at all, which differs from text that is empty.
    std::optional<std::string> text;
  };
  // The terminator may be missing or repeated without changing the text. Three bytes cannot be
  // split into 16-bit units, and 0xd83d followed by "a" is half a pair, so neither has text.
  // Binary and MultiSz are turned down by type, even where their bytes would decode.
  const Case cases[] = {
      {"terminated", {RegistryType::Sz, {'o', 0, 'k', 0, 0, 0}}, "ok"},
      {"unterminated", {RegistryType::Sz, {'o', 0, 'k', 0}}, "ok"},
      {"several zeros", {RegistryType::Sz, {'o', 0, 0, 0, 0, 0}}, "o"},
      {"expandable", {RegistryType::ExpandSz, {'%', 0, 'x', 0, 0, 0}}, "%x"},
      {"empty", {RegistryType::Sz, {}}, ""},
      {"surrogate pair", {RegistryType::Sz, {0x3d, 0xd8, 0x00, 0xde}}, "\xF0\x9F\x98\x80"},
      {"odd length", {RegistryType::Sz, {'o', 0, 'k'}}, std::nullopt},
      {"unpaired surrogate", {RegistryType::Sz, {0x3d, 0xd8, 'a', 0}}, std::nullopt},
      {"binary", {RegistryType::Binary, {'o', 0}}, std::nullopt},
      {"multi", {RegistryType::MultiSz, {'o', 0, 0, 0, 0, 0}}, std::nullopt},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.label);
    EXPECT_EQ(text_of_registry_value(entry.value), entry.text);
  }
}

// ---- where the store lives -----------------------------------------------------------------------

class EnvironmentVariable {
 public:
  // Sets the variable for the life of the object; a null value unsets it. The old value is copied
  // into a string first, because the pointer from getenv may not survive the setenv or unsetenv
  // that follows.
  EnvironmentVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that was unset before is unset again, not left as an empty string.
  ~EnvironmentVariable() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the callers pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(RegistryStorePath, UnderTheXdgConfigFolderElseTheHomeConfigFolder) {
  struct Case {
    const char* config;
    const char* home;
    Result<std::filesystem::path> path;
  };
  // Only an absolute XDG_CONFIG_HOME is used. A relative, empty or unset one falls back to
  // ".config" under the home folder.
  const Case cases[] = {
      {"/x/config", "/home/u", "/x/config/com.talqo.corvidstation/registry-v1.txt"},
      {"relative", "/home/u", "/home/u/.config/com.talqo.corvidstation/registry-v1.txt"},
      {"", "/home/u", "/home/u/.config/com.talqo.corvidstation/registry-v1.txt"},
      {nullptr, "/home/u", "/home/u/.config/com.talqo.corvidstation/registry-v1.txt"},
      // Without HOME the password database names the home folder.
      {nullptr, nullptr, std::filesystem::path(::getpwuid(::getuid())->pw_dir) / ".config/com.talqo.corvidstation/registry-v1.txt"},
  };
  // Made once, before any variable is changed, so each lookup must see the environment as it is at
  // that call.
  LinuxUserFolders folders;
  for (const Case& entry : cases) {
    // A std::string must not be built from a null pointer, so the unset case gets its own label.
    SCOPED_TRACE(std::string(entry.config ? entry.config : "(unset)"));
    // Both guards end with the loop body and put the real values back before the next case sets
    // its own.
    const EnvironmentVariable config("XDG_CONFIG_HOME", entry.config);
    const EnvironmentVariable home("HOME", entry.home);
    EXPECT_EQ(default_registry_store_path(folders), entry.path);
  }
}

}  // namespace
}  // namespace brimvale::platform
