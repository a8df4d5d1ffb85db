#pragma once
// Reads a stored document whole, telling a missing file apart from one that cannot be read.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_system.h"
#include "util/json_read.h"
#include "util/result.h"

namespace brimvale::storage {

// The I/O error text for a document that is not a regular file (a FIFO, a socket, a device).
inline constexpr std::string_view kNotRegularDocumentText = "不是普通文件";

// The largest document a size-limited reader accepts, and the I/O error text for a larger one.
struct SizeLimit {
  std::uint64_t max_bytes = 0;
  std::string_view too_large_text;
};

// The bound of every document read without a limit of its own: far above any document this
// application writes (a pasted configuration is at most 16 MiB), far below what would hurt to hold.
inline constexpr std::uint64_t kStoredDocumentLimit = std::uint64_t{32} * 1024 * 1024;
// Its I/O error text: the document's file name, then this.
inline constexpr std::string_view kStoredDocumentTooLargeText = ": 文件超过 32 MiB 上限，未读取";

// The name a failure of the document at `path` is known by: its file name, with invalid bytes replaced.
[[nodiscard]] std::string document_name(const std::filesystem::path& path);

// `result`, its failure marked as one of the stored document at `path` (AppError::document), unless
// it already names one.
template <typename T>
[[nodiscard]] Result<T> naming_document(const std::filesystem::path& path, Result<T> result) {
  if (!result && result.error().document.empty()) result.error().document = document_name(path);
  return result;
}

// The name a failure of the document at `path` inside the data folder `data_dir` is known by: its path
// below that folder ("local-routing/domains.json"), with invalid bytes replaced; its file name when
// it is not below that folder.
[[nodiscard]] std::string document_name_in(const std::filesystem::path& data_dir, const std::filesystem::path& path);

// Marks `error` as a failure of the document at `path` inside `data_dir` and makes its text say so,
// since a command shows the text alone: document_name_in and ": " stand before the failure's own text,
// in place of the file name where the text already began with that.
void name_document_in(const std::filesystem::path& data_dir, const std::filesystem::path& path, AppError& error);

// `result`, its failure named by name_document_in.
template <typename T>
[[nodiscard]] Result<T> naming_document_in(const std::filesystem::path& data_dir, const std::filesystem::path& path,
                                           Result<T> result) {
  if (!result) name_document_in(data_dir, path, result.error());
  return result;
}

// The bytes of the file at `path` (links followed). No value when the file is missing (ENOENT or
// ENOTDIR only); every other failure is the I/O error with the system's text, never "missing", so a
// document that cannot be read is not taken for a first start. With `limit`, a file longer than
// `limit->max_bytes` is the I/O error `limit->too_large_text`; without, one over kStoredDocumentLimit is
// the I/O error of its name and kStoredDocumentTooLargeText. A file whose size already says so is
// refused before it is read, and none is read past its limit.
// An entry of another kind than a file is refused without waiting on it: a folder with the system's
// text (EISDIR), anything else with kNotRegularDocumentText, both after the file name and ": ". Every
// failure names the document.
[[nodiscard]] Result<std::optional<std::string>> read_document(platform::FileSystem& fs,
                                                               const std::filesystem::path& path,
                                                               std::optional<SizeLimit> limit = std::nullopt);

// The document at `path` read whole as T; no value when the file is missing. A reading fault is the
// I/O error with the reader's text: the file is a stored one and broken, not a caller's bad input.
template <json::Readable T>
[[nodiscard]] Result<std::optional<T>> read_stored_record(platform::FileSystem& fs, const std::filesystem::path& path) {
  auto bytes = TRY(read_document(fs, path));
  if (!bytes) return std::nullopt;
  auto parsed = json::read_document<T>(*bytes);
  if (!parsed) return naming_document<std::optional<T>>(path, fail(AppError::io(std::move(parsed.error().text))));
  return std::move(*parsed);
}

}  // namespace brimvale::storage
