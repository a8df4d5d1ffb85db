#pragma once
// The current user's registry values that the system keeps (the login item, the Internet Settings).
//
// Linux has no registry, so the values live in a small store of our own with the same key paths,
// value names, types and bytes, and the logic above reads and writes them exactly as it would on
// Windows. As there, key paths and value names compare without regard to A–Z/a–z case, a key
// exists once it or a key below it was created, and deleting a value leaves its key.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/user_folders.h"
#include "util/result.h"

namespace brimvale::platform {

// The registry's own type numbers; a number without a name here is kept as it is.
enum class RegistryType : std::uint32_t {
  None = 0,
  Sz = 1,
  ExpandSz = 2,
  Binary = 3,
  Dword = 4,
  DwordBigEndian = 5,
  Link = 6,
  MultiSz = 7,
  Qword = 11,
};

// A value's raw content: its type and its bytes as the registry holds them.
struct RegistryValue {
  RegistryType type = RegistryType::None;
  std::vector<std::uint8_t> data = {};

  bool operator==(const RegistryValue&) const = default;
};

// A REG_SZ value holding `text`: UTF-16LE with the terminating zero, as the registry stores text.
// Ill-formed UTF-8 is replaced first.
[[nodiscard]] RegistryValue registry_text(std::string_view text);

// The text of a REG_SZ or REG_EXPAND_SZ value as UTF-8, trailing zeros dropped; none for another
// type or for bytes that are not UTF-16 (an odd length, an unpaired surrogate).
[[nodiscard]] std::optional<std::string> text_of_registry_value(const RegistryValue& value);

// Every failure is an Io error with the system's text; absence is never a failure.
class RegistryStore {
 public:
  virtual ~RegistryStore() = default;

  // Whether the key can be opened.
  [[nodiscard]] virtual Result<bool> key_exists(std::string_view key) = 0;
  // The value, or none when the key or the value does not exist.
  [[nodiscard]] virtual Result<std::optional<RegistryValue>> read_value(std::string_view key,
                                                                        std::string_view name) = 0;
  // Creates the key when needed and sets the value to exactly `value`.
  [[nodiscard]] virtual Result<void> write_value(std::string_view key, std::string_view name,
                                                 const RegistryValue& value) = 0;
  // Removes the value; a missing key or value is no failure.
  [[nodiscard]] virtual Result<void> delete_value(std::string_view key, std::string_view name) = 0;
};

// The store as one text file, rewritten whole through a temporary file and a rename so that a reader
// never sees half of it. Each operation reads the file afresh, so values written by another process
// (the installer's clean-up) are seen at once. A missing file is an empty registry.
class FileRegistryStore final : public RegistryStore {
 public:
  explicit FileRegistryStore(std::filesystem::path file);

  [[nodiscard]] Result<bool> key_exists(std::string_view key) override;
  [[nodiscard]] Result<std::optional<RegistryValue>> read_value(std::string_view key,
                                                                std::string_view name) override;
  [[nodiscard]] Result<void> write_value(std::string_view key, std::string_view name,
                                         const RegistryValue& value) override;
  [[nodiscard]] Result<void> delete_value(std::string_view key, std::string_view name) override;

 private:
  std::filesystem::path file_;
  std::mutex mutex_;  // one read-modify-write of the file at a time within the process
};

// Where the application's registry store lives: "registry-v1.txt" in the folder of the application
// identifier under the XDG configuration folder ($XDG_CONFIG_HOME when absolute, else ~/.config).
[[nodiscard]] Result<std::filesystem::path> default_registry_store_path(UserFolders& folders);

}  // namespace brimvale::platform
