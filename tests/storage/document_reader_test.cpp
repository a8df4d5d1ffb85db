/*
 * Checks how read_document sorts its outcomes into three: content, a missing document, and an
 * error. It returns a result that holds an optional, so a successful call with an empty optional
 * means missing, while a failed call means that something is there but cannot or may not be read.
 * The tests use real files, links and a FIFO, with FaultyFileSystem making the read itself fail
 * where the disk would not.
 */
#include "storage/document_reader.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/faulty_file_system.h"
#include "support/scratch_folder.h"

namespace brimvale::storage {
namespace {

using test::FaultyFileSystem;
using test::FsStep;

TEST(DocumentReader, OnlyAnAbsentEntryCountsAsMissing) {
  test::ScratchFolder scratch;
  test::write_bytes(scratch / "plain-file", "x");
  std::filesystem::create_directory(scratch / "a-folder");
  std::filesystem::create_symlink(scratch / "nowhere", scratch / "dangling");
  ASSERT_EQ(::mkfifo((scratch / "a-fifo").c_str(), 0600), 0);

  // Two optionals steer a case: without a fault the real file system answers, and without an error
  // text the document must be reported as missing.
  struct Case {
    std::string name;
    std::filesystem::path path;
    std::optional<test::Fault> fault;
    std::optional<std::string> error_text;  // none: missing
  };
  const std::vector<Case> cases = {
      {"no such file", scratch / "settings.json", std::nullopt, std::nullopt},
      {"no such folder", scratch / "nowhere" / "settings.json", std::nullopt, std::nullopt},
      {"a file where a folder should be", scratch / "plain-file" / "settings.json", std::nullopt, std::nullopt},
      {"a dangling link", scratch / "dangling", std::nullopt, std::nullopt},
      {"a folder", scratch / "a-folder", std::nullopt, "a-folder: Is a directory (os error 21)"},
      // Opening a FIFO that nobody writes would wait for ever.
      {"a FIFO", scratch / "a-fifo", std::nullopt, "a-fifo: 不是普通文件"},
      {"a denied read", scratch / "plain-file", test::Fault{FsStep::ReadFile, EACCES}, "Permission denied (os error 13)"},
      {"a failing disk", scratch / "plain-file", test::Fault{FsStep::ReadFile, EIO}, "Input/output error (os error 5)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultyFileSystem fs;
    if (c.fault) fs.add_fault(*c.fault);
    const auto read = read_document(fs, c.path);
    // Missing and failed must stay apart: a caller that took a denied read for a missing document
    // could start afresh and overwrite good data.
    if (c.error_text) {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), AppError::io(*c.error_text));
      // The plain system texts do not say which file was meant, so the error carries the file name
      // separately.
      EXPECT_EQ(read.error().document, c.path.filename().string());
    } else {
      ASSERT_TRUE(read.has_value()) << read.error().text;
      EXPECT_FALSE(read->has_value());
    }
  }
}

TEST(DocumentReader, ReadsEveryByteAndRefusesOnlyWhatExceedsTheLimit) {
  test::ScratchFolder scratch;
  std::string content(200000, '\0');
  // 251 is prime, so the pattern does not line up with buffers sized in powers of two: a block
  // lost, repeated or swapped would change the content. It also puts zero bytes inside, at 0, 251,
  // 502 and so on, where a C string would end.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 251);
  test::write_bytes(scratch / "doc", content);
  FaultyFileSystem fs;

  const auto whole = read_document(fs, scratch / "doc");
  ASSERT_TRUE(whole && *whole);
  EXPECT_EQ(**whole, content);

  // The limit is inclusive: 200000 bytes pass a limit of 200000 and are refused at 199999.
  const auto at_limit = read_document(fs, scratch / "doc", SizeLimit{content.size(), "too large"});
  ASSERT_TRUE(at_limit && *at_limit);
  EXPECT_EQ(**at_limit, content);

  const auto over_limit = read_document(fs, scratch / "doc", SizeLimit{content.size() - 1, "用户规则存储超过大小限制"});
  ASSERT_FALSE(over_limit.has_value());
  EXPECT_EQ(over_limit.error(), AppError::io("用户规则存储超过大小限制"));

  // A limit does not turn an absent document into an error.
  const auto missing = read_document(fs, scratch / "absent", SizeLimit{1, "too large"});
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
}

// A document without a limit of its own still has ours, and one whose size already says it is over
// a limit is refused before any byte of it is read (the read here would fail).
TEST(DocumentReader, AFileOverItsBoundIsRefusedNamingItWithoutBeingRead) {
  test::ScratchFolder scratch;
  const auto huge = scratch / "metadata.json";
  test::write_bytes(huge, "");
  std::filesystem::resize_file(huge, 200u * 1024 * 1024);  // sparse: no disk is used
  FaultyFileSystem fs;
  // The fault waits until a read is attempted. The two refusals below must therefore come from the
  // size alone, or they would show the I/O error instead.
  fs.add_fault(test::Fault{FsStep::ReadFile, EIO});

  const auto unbounded = read_document(fs, huge);
  ASSERT_FALSE(unbounded.has_value());
  EXPECT_EQ(unbounded.error(), AppError::io("metadata.json: 文件超过 32 MiB 上限，未读取"));
  // With a limit given by the caller, its own text is returned as it stands, without the file name
  // that the general bound puts in front.
  const auto limited = read_document(fs, huge, SizeLimit{16384, "too large"});
  ASSERT_FALSE(limited.has_value());
  EXPECT_EQ(limited.error(), AppError::io("too large"));

  // Exactly at the general bound the file is no longer too large, so the read begins and at last
  // meets the waiting fault.
  std::filesystem::resize_file(huge, kStoredDocumentLimit);
  EXPECT_EQ(read_document(fs, huge).error(), AppError::io("Input/output error (os error 5)"));
}

}  // namespace
}  // namespace brimvale::storage
