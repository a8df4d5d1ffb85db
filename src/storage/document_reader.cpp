#include "storage/document_reader.h"

#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "util/utf8.h"

namespace brimvale::storage {
namespace {

Result<std::optional<std::string>> read_bytes(platform::FileSystem& fs, const std::filesystem::path& path,
                                              std::optional<SizeLimit> limit) {
  const std::string default_text = document_name(path) + std::string(kStoredDocumentTooLargeText);
  const SizeLimit bound = limit.value_or(SizeLimit{kStoredDocumentLimit, default_text});
  const auto too_large = [&bound] { return fail(AppError::io(std::string(bound.too_large_text))); };
  // Whatever the metadata cannot tell is left to the read, which reports it in its own words.
  if (const auto info = fs.status(path); info && info->kind == platform::FileKind::Regular && info->size > bound.max_bytes) {
    return too_large();
  }
  // One byte past the limit is enough to know the file is too large; a file growing while it is
  // read cannot slip past the check that way.
  auto bytes = fs.read_file(path, bound.max_bytes + 1);
  if (!bytes) {
    if (bytes.error().is_missing()) return std::nullopt;
    // Something else than a file at a document's name is someone's doing, not a disk fault: the text
    // itself says which name, since a command shows the text alone.
    if (bytes.error().code == platform::kNotRegularFileError) {
      return fail(AppError::io(fmt::format("{}: {}", document_name(path), kNotRegularDocumentText)));
    }
    if (bytes.error().code == EISDIR) {
      return fail(AppError::io(fmt::format("{}: {}", document_name(path), platform::io_error(bytes.error()).text)));
    }
    return fail(platform::io_error(bytes.error()));
  }
  if (bytes->size() > bound.max_bytes) return too_large();
  return std::move(*bytes);
}

}  // namespace

std::string document_name(const std::filesystem::path& path) { return utf8::make_valid(path.filename().string()); }

std::string document_name_in(const std::filesystem::path& data_dir, const std::filesystem::path& path) {
  const std::filesystem::path inside = path.lexically_relative(data_dir);
  if (inside.empty() || *inside.begin() == "..") return document_name(path);
  return utf8::make_valid(inside.generic_string());
}

void name_document_in(const std::filesystem::path& data_dir, const std::filesystem::path& path, AppError& error) {
  const std::string named = document_name_in(data_dir, path) + ": ";
  if (!error.text.starts_with(named)) {
    const std::string file_named = document_name(path) + ": ";
    std::string_view own = error.text;
    if (own.starts_with(file_named)) own.remove_prefix(file_named.size());
    error.text = named + std::string(own);
  }
  error.document = named.substr(0, named.size() - 2);
}

Result<std::optional<std::string>> read_document(platform::FileSystem& fs, const std::filesystem::path& path,
                                                 std::optional<SizeLimit> limit) {
  return naming_document(path, read_bytes(fs, path, limit));
}

}  // namespace brimvale::storage
