/*
 * Keeps a two-level map, key path to value name to typed bytes, in one text file that is parsed
 * and rewritten whole. Each operation of the store takes the mutex and loads the file into a map
 * of its own; a read answers from that map, while a write, or a delete that finds its value, edits
 * the map and saves it. Nothing is cached between calls. Loading refuses damaged text with an
 * error instead of returning the part it understood, and since saving only follows a successful
 * load, a file that could not be parsed is not overwritten.
 */
#include "platform/registry_store.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <unicode/ustring.h>

#include "platform/fd_write.h"
#include "platform/file_system.h"
#include "util/ascii_case.h"
#include "util/app_identity.h"
#include "util/hex.h"
#include "util/os_error.h"
#include "util/random.h"
#include "util/utf8.h"

namespace brimvale::platform {

namespace {

constexpr std::string_view kStoreFileName = "registry-v1.txt";
constexpr std::string_view kStoreHeader = "brimvale registry v1";
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

// ---- text values -----------------------------------------------------------------------------------

std::u16string utf16_of(std::string_view text) {
  const std::string valid = utf8::make_valid(text);
  // A UTF-8 byte yields at most one UTF-16 unit (a four-byte character gives two), so the byte
  // count is room enough; the extra unit fits the terminator.
  std::u16string out(valid.size() + 1, u'\0');
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), &length, valid.data(),
                static_cast<int32_t>(valid.size()), &status);
  out.resize(U_SUCCESS(status) ? static_cast<std::size_t>(length) : 0);
  return out;
}

std::optional<std::string> utf8_of(std::u16string_view text) {
  // A unit needs at most three UTF-8 bytes: U+20AC is one unit and three bytes, a surrogate pair
  // is two units and four bytes. Text that fills the buffer exactly leaves no room for a
  // terminator, which ICU reports as a warning, so U_FAILURE stays false.
  std::string out(text.size() * 3, '\0');
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &length, reinterpret_cast<const UChar*>(text.data()),
              static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) return std::nullopt;
  out.resize(static_cast<std::size_t>(length));
  return out;
}

// ---- the hive in memory ------------------------------------------------------------------------------

using Values = std::map<std::string, RegistryValue, LessFoldingAscii>;
using Hive = std::map<std::string, Values, LessFoldingAscii>;

bool hive_has_key(const Hive& hive, std::string_view key) {
  if (hive.contains(key)) return true;
  // A key with no entry of its own still exists through the keys below it. The added backslash
  // keeps siblings out: for "Soft\App", the entry "Soft\App\Run" counts and "Soft\App X" does not.
  const std::string below = std::string(key) + "\\";
  const auto next = hive.lower_bound(below);
  return next != hive.end() && starts_with_folding_ascii(next->first, below);
}

// ---- the file's text ---------------------------------------------------------------------------------
// One "[key]" line per key, then one "name<TAB>type<TAB>hex bytes" line per value of that key.
// In key paths and names, "%", tab, line breaks and brackets are written as %XX.

struct TypeName {
  RegistryType type;
  std::string_view name;
};

constexpr TypeName kTypeNames[] = {
    {RegistryType::None, "REG_NONE"},
    {RegistryType::Sz, "REG_SZ"},
    {RegistryType::ExpandSz, "REG_EXPAND_SZ"},
    {RegistryType::Binary, "REG_BINARY"},
    {RegistryType::Dword, "REG_DWORD"},
    {RegistryType::DwordBigEndian, "REG_DWORD_BIG_ENDIAN"},
    {RegistryType::Link, "REG_LINK"},
    {RegistryType::MultiSz, "REG_MULTI_SZ"},
    {RegistryType::Qword, "REG_QWORD"},
};

std::string type_word(RegistryType type) {
  for (const TypeName& entry : kTypeNames) {
    if (entry.type == type) return std::string(entry.name);
  }
  // A type without a name is written as its decimal number, 8 as "8", which type_of_word turns
  // back into the same value.
  return std::to_string(static_cast<std::uint32_t>(type));
}

std::optional<RegistryType> type_of_word(std::string_view word) {
  for (const TypeName& entry : kTypeNames) {
    if (entry.name == word) return entry.type;
  }
  // Ten digits are the length of 4294967295, the largest type number, so the cap keeps stoull from
  // overflowing and throwing; 4294967296 still passes here and is refused by the range check
  // below.
  if (word.empty() || word.size() > 10 || !std::ranges::all_of(word, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const unsigned long long number = std::stoull(std::string(word));
  if (number > UINT32_MAX) return std::nullopt;
  return static_cast<RegistryType>(number);
}

bool needs_escape(char c) { return c == '%' || c == '\t' || c == '\n' || c == '\r' || c == '[' || c == ']'; }

// The name "a[1]" becomes "a%5B1%5D". Escaping "%" itself keeps this reversible: a literal "%41"
// is stored as "%2541" and comes back as "%41", not as "A".
std::string escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (needs_escape(c)) {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> unescaped(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The writer never leaves one of these characters bare, so finding one means damage.
    if (needs_escape(text[i]) && text[i] != '%') return std::nullopt;
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must lie inside the text: for "%4", i + 2 equals the size 2 and is refused,
    // while "%41" gives 4 * 16 + 1 = 65, the letter "A".
    if (i + 2 >= text.size()) return std::nullopt;
    const auto high = hex_digit_value(text[i + 1]);
    const auto low = hex_digit_value(text[i + 2]);
    if (!high || !low) return std::nullopt;
    out += static_cast<char>(*high * 16 + *low);
    i += 2;
  }
  return out;
}

// Empty text gives an empty vector, so a value without data is valid and its line simply ends
// after the second tab.
std::optional<std::vector<std::uint8_t>> bytes_of_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const auto high = hex_digit_value(text[i]);
    const auto low = hex_digit_value(text[i + 1]);
    if (!high || !low) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(*high * 16 + *low));
  }
  return out;
}

std::string encode_hive(const Hive& hive) {
  std::string out = std::string(kStoreHeader) + "\n";
  for (const auto& [key, values] : hive) {
    // Keys without values get their line too; otherwise a key whose last value was deleted would
    // be gone at the next load.
    out += fmt::format("[{}]\n", escaped(key));
    for (const auto& [name, value] : values) {
      out += fmt::format("{}\t{}\t{}\n", escaped(name), type_word(value.type), to_hex(value.data));
    }
  }
  return out;
}

AppError damaged_at(std::size_t line) { return AppError::io(fmt::format("registry store damaged at line {}", line)); }

// A value line: "name<TAB>type<TAB>hex".
bool read_value_line(std::string_view line, Values& values) {
  const std::size_t first_tab = line.find('\t');
  if (first_tab == std::string_view::npos) return false;
  const std::size_t second_tab = line.find('\t', first_tab + 1);
  if (second_tab == std::string_view::npos) return false;
  const auto name = unescaped(line.substr(0, first_tab));
  const auto type = type_of_word(line.substr(first_tab + 1, second_tab - first_tab - 1));
  // A third tab on the line ends up in this part and is refused, as it is no hex digit.
  const auto data = bytes_of_hex(line.substr(second_tab + 1));
  if (!name || !type || !data) return false;
  // emplace refuses a name that is already there, compared without ASCII case, so "Run" and "run"
  // under one key count as damage instead of one quietly winning.
  return values.emplace(std::move(*name), RegistryValue{*type, std::move(*data)}).second;
}

Result<Hive> decode_hive(std::string_view text) {
  Hive hive;
  // The key whose value lines are being read. It stays valid as more keys are inserted because
  // std::map does not move its elements; while it is null, a value line is refused.
  Values* current = nullptr;
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return fail(damaged_at(number));  // cut short
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (number == 1) {
      if (line != kStoreHeader) return fail(damaged_at(number));
      continue;
    }
    // A value line cannot be taken for a key line: brackets in names are escaped, and the line
    // ends in a hex digit or a tab.
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      auto key = unescaped(line.substr(1, line.size() - 2));
      if (!key || key->empty()) return fail(damaged_at(number));
      auto [slot, added] = hive.try_emplace(std::move(*key));
      if (!added) return fail(damaged_at(number));
      current = &slot->second;
      continue;
    }
    if (current == nullptr || !read_value_line(line, *current)) return fail(damaged_at(number));
  }
  // An empty file lacks even the header and counts as damage, unlike a missing one, which
  // load_hive takes for an empty hive.
  if (number == 0) return fail(damaged_at(1));
  return hive;
}

// ---- the file ----------------------------------------------------------------------------------------

AppError os_failure(int code) { return AppError::io(os_error_text(code)); }

// Owns one descriptor and closes it once: copying is ruled out, and close() stores -1 before
// closing, so the destructor then has nothing left to do even if that close failed.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }
  // Closes now, so a failing close is reported rather than lost.
  [[nodiscard]] bool close() { return ::close(std::exchange(fd_, -1)) == 0; }

 private:
  int fd_;
};

Result<Hive> load_hive(const std::filesystem::path& file) {
  // Opened without waiting, so a FIFO at the name cannot hold the start; only a regular file is read.
  Descriptor fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    // Only a path that is not there means "no values yet"; anything else must not pass for empty.
    if (errno == ENOENT || errno == ENOTDIR) return Hive{};
    return fail(os_failure(errno));
  }
  struct stat info {};
  // Asked of the open descriptor, not of the path, so the file checked is the very file read
  // below.
  if (::fstat(fd.get(), &info) != 0) return fail(os_failure(errno));
  if (S_ISDIR(info.st_mode)) return fail(os_failure(EISDIR));
  if (!S_ISREG(info.st_mode)) return fail(os_failure(kNotRegularFileError));
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_failure(errno));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return decode_hive(text);
}

// Works upwards until a folder exists, then creates the missing ones on the way back. For "a/b"
// with nothing there it recurses to "a" and then to the empty path, which ends the recursion.
Result<void> make_folders(const std::filesystem::path& folder) {
  if (folder.empty()) return {};
  struct stat info {};
  if (::stat(folder.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {};
    return fail(os_failure(ENOTDIR));
  }
  if (errno != ENOENT) return fail(os_failure(errno));
  TRY(make_folders(folder.parent_path()));
  // Another process may create the folder between the stat and this call, so EEXIST is accepted.
  if (::mkdir(folder.c_str(), kFolderMode) != 0 && errno != EEXIST) return fail(os_failure(errno));
  return {};
}

// A rename changes the folder, not the file, so the folder needs its own fsync for the new name to
// survive a crash.
Result<void> sync_folder(const std::filesystem::path& folder) {
  Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0 || ::fsync(fd.get()) != 0) return fail(os_failure(errno));
  return {};
}

Result<void> write_temporary(const std::filesystem::path& temporary, std::string_view text) {
  // O_EXCL demands a name not yet in use, so an existing file or link is never written through.
  Descriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
  if (fd.get() < 0) return fail(os_failure(errno));
  // The umask may only narrow the mode; make it exactly owner-only whatever it is.
  if (::fchmod(fd.get(), kFileMode) != 0 || !write_all(fd.get(), text) || ::fsync(fd.get()) != 0 || !fd.close()) {
    return fail(os_failure(errno));
  }
  return {};
}

// The target stays whole at every instant: the new text is complete and on the device before the
// rename puts it in place.
Result<void> save_hive(const std::filesystem::path& file, const Hive& hive) {
  const std::filesystem::path folder = file.parent_path();
  TRY(make_folders(folder));
  // The temporary stands beside the target because rename cannot cross file systems.
  std::filesystem::path temporary = file;
  temporary += ".tmp-" + random_alphanumeric(12);
  if (auto written = write_temporary(temporary, encode_hive(hive)); !written) {
    ::unlink(temporary.c_str());
    return written;
  }
  if (::rename(temporary.c_str(), file.c_str()) != 0) {
    // Kept before the unlink, which may overwrite errno.
    const int code = errno;
    ::unlink(temporary.c_str());
    return fail(os_failure(code));
  }
  // A bare file name has an empty parent path, which open would refuse. If this sync fails, the
  // error is reported although the new file is already in place.
  return sync_folder(folder.empty() ? std::filesystem::path(".") : folder);
}

}  // namespace

// Splits each unit by arithmetic, low byte first, whatever the host's byte order: "A" gives 41 00
// and then the terminator 00 00.
RegistryValue registry_text(std::string_view text) {
  const std::u16string units = utf16_of(text);
  RegistryValue value{RegistryType::Sz, {}};
  value.data.reserve((units.size() + 1) * 2);
  for (char16_t unit : units) {
    value.data.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    value.data.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  value.data.insert(value.data.end(), {0, 0});
  return value;
}

std::optional<std::string> text_of_registry_value(const RegistryValue& value) {
  if (value.type != RegistryType::Sz && value.type != RegistryType::ExpandSz) return std::nullopt;
  if (value.data.size() % 2 != 0) return std::nullopt;
  std::u16string units;
  units.reserve(value.data.size() / 2);
  for (std::size_t i = 0; i < value.data.size(); i += 2) {
    // Low byte first, so AC 20 becomes 0x20AC, the euro sign.
    units.push_back(static_cast<char16_t>(value.data[i] | (value.data[i + 1] << 8)));
  }
  while (!units.empty() && units.back() == u'\0') units.pop_back();
  return utf8_of(units);
}

FileRegistryStore::FileRegistryStore(std::filesystem::path file) : file_(std::move(file)) {}

Result<bool> FileRegistryStore::key_exists(std::string_view key) {
  const std::scoped_lock lock(mutex_);
  const Hive hive = TRY(load_hive(file_));
  return hive_has_key(hive, key);
}

Result<std::optional<RegistryValue>> FileRegistryStore::read_value(std::string_view key, std::string_view name) {
  const std::scoped_lock lock(mutex_);
  const Hive hive = TRY(load_hive(file_));
  const auto found_key = hive.find(key);
  if (found_key == hive.end()) return std::nullopt;
  const auto found = found_key->second.find(name);
  if (found == found_key->second.end()) return std::nullopt;
  return found->second;
}

Result<void> FileRegistryStore::write_value(std::string_view key, std::string_view name,
                                            const RegistryValue& value) {
  const std::scoped_lock lock(mutex_);
  Hive hive = TRY(load_hive(file_));
  // try_emplace leaves an existing key as it is, with its values and the spelling it was first
  // written in.
  Values& values = hive.try_emplace(std::string(key)).first->second;
  if (auto existing = values.find(name); existing != values.end()) {
    existing->second = value;  // the name keeps the spelling it was created with, as in the registry
  } else {
    values.emplace(std::string(name), value);
  }
  return save_hive(file_, hive);
}

Result<void> FileRegistryStore::delete_value(std::string_view key, std::string_view name) {
  const std::scoped_lock lock(mutex_);
  Hive hive = TRY(load_hive(file_));
  const auto found_key = hive.find(key);
  // With nothing to remove, the file is neither rewritten nor created.
  if (found_key == hive.end()) return {};
  const auto found = found_key->second.find(name);
  if (found == found_key->second.end()) return {};
  found_key->second.erase(found);
  return save_hive(file_, hive);
}

// Only builds the path; missing folders are made by the first save.
Result<std::filesystem::path> default_registry_store_path(UserFolders& folders) {
  const auto base = TRY(folders.config_home());
  return base / kAppIdentifier / kStoreFileName;
}

}  // namespace brimvale::platform
