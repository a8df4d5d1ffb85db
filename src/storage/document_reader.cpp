#include "storage/document_reader.h"

#include <limits>

#include "util/utf8.h"

namespace brimvale::storage {
namespace {

Result<std::optional<std::string>> read_bytes(platform::FileSystem& fs, const std::filesystem::path& path,
                                              std::optional<SizeLimit> limit) {
  // One byte past the limit is enough to know the file is too large; a file growing while it is
  // read cannot slip past the check that way.
  const std::uint64_t wanted = limit ? limit->max_bytes + 1 : std::numeric_limits<std::uint64_t>::max();
  auto bytes = fs.read_file(path, wanted);
  if (!bytes) {
    if (bytes.error().is_missing()) return std::nullopt;
    if (bytes.error().code == platform::kNotRegularFileError) {
      return fail(AppError::io(std::string(kNotRegularDocumentText)));
    }
    return fail(platform::io_error(bytes.error()));
  }
  if (limit && bytes->size() > limit->max_bytes) return fail(AppError::io(std::string(limit->too_large_text)));
  return std::move(*bytes);
}

}  // namespace

std::string document_name(const std::filesystem::path& path) { return utf8::make_valid(path.filename().string()); }

Result<std::optional<std::string>> read_document(platform::FileSystem& fs, const std::filesystem::path& path,
                                                 std::optional<SizeLimit> limit) {
  return naming_document(path, read_bytes(fs, path, limit));
}

}  // namespace brimvale::storage
