#pragma once
// The per-program proxy's manifest `proxy-programs.json` in the data folder: the document's checks,
// its reading, and its writing with the one backup each older layout gets. The rules of a single
// entry belong to the per-program proxy; the application passes them in. Nothing here locks: the
// program tasks serialise their changes.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "platform/file_system.h"
#include "records/program_proxy.h"
#include "util/result.h"

namespace brimvale::storage {

// The rules one entry keeps; its error is the document's.
using ProgramEntryCheck = std::function<Result<void>(const ProxyProgram&)>;

// Every write stores this layout; a read accepts layouts 1 to 3.
inline constexpr std::uint32_t kProgramManifestSchemaVersion = 3;
inline constexpr std::size_t kMaxProgramEntries = 100;
// The largest file read and the largest text written, inclusive.
inline constexpr std::uint64_t kProgramManifestLimit = 4194304;

inline constexpr std::string_view kProgramManifestTooLargeText = "程序代理清单超过大小限制";
inline constexpr std::string_view kProgramManifestInvalidText = "程序代理清单版本或条目数量无效";
inline constexpr std::string_view kDuplicateProgramIdText = "程序清单包含重复 ID";

// InvalidInput kProgramManifestInvalidText for a layout outside 1 to 3 or more than kMaxProgramEntries
// entries; then entry by entry, in order, the entry's own rules and kDuplicateProgramIdText for an id
// met before. Nothing is changed.
[[nodiscard]] Result<void> validate_program_document(const ProgramDocument& document, const ProgramEntryCheck& check_entry);

// The stored manifest; without the file the empty one (layout 3, revision 0), not written. Io
// kProgramManifestTooLargeText above the limit; a read or reading failure is the I/O error with its
// text; a manifest that reads must pass validate_program_document.
[[nodiscard]] Result<ProgramDocument> load_proxy_programs_document(platform::FileSystem& fs,
                                                                   const std::filesystem::path& data_dir,
                                                                   const ProgramEntryCheck& check_entry);

// Stores `programs` with `revision` as a layout-3 manifest. It must validate and its text stay within
// the limit; a manifest already on disk must load (a damaged one is never overwritten), and one of
// layout 1 or 2 first gets its bytes kept in "proxy-programs.v{layout}.backup.json" unless that file
// exists (it is never replaced). Any failure writes nothing.
[[nodiscard]] Result<void> store_proxy_programs_document(platform::FileSystem& fs, const std::filesystem::path& data_dir,
                                                         const std::vector<ProxyProgram>& programs,
                                                         std::uint64_t revision, const ProgramEntryCheck& check_entry);

}  // namespace brimvale::storage
