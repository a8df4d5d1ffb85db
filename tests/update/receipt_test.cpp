/*
 * Checks how an update receipt is read, summarised and recorded, using real files in a scratch
 * folder. The tests write receipt bytes, call the function under test and compare the returned
 * text or the exact bytes left on disk, so key order and spacing of the stored JSON count too. The
 * fixture flattens results into strings for these comparisons. Within a test the steps share one
 * receipt file, and several expectations depend on what the step before left there.
 */
#include "update/receipt.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/linux_file_system.h"
#include "support/scratch_folder.h"

namespace brimvale::update {
namespace {

using test::ScratchFolder;
using test::read_bytes;
using test::write_bytes;

// A summary confirms receipts whose target is exactly this text; the other targets below are
// reported as history.
constexpr std::string_view kRunning = "0.7.54";

class ReceiptTest : public ::testing::Test {
 protected:
  [[nodiscard]] std::filesystem::path current() const { return folder_ / kReceiptFileName; }
  [[nodiscard]] std::filesystem::path older() const { return folder_ / kOlderReceiptFileName; }

  // Gives an empty string for each successful read, so an absent receipt and a good one look alike
  // here. A test that must tell them apart calls read_update_receipt itself.
  [[nodiscard]] std::string read_error(const std::filesystem::path& path) {
    const auto read = read_update_receipt(fs_, path);
    return read ? "" : read.error().text;
  }

  // Can change the disk as well as return text, because summarising a receipt for kRunning
  // rewrites it as confirmed.
  [[nodiscard]] std::string summary() {
    const auto text = summarize_last_install(fs_, folder_.path(), kRunning);
    if (!text) return "error: " + text.error().text;
    return text->value_or("(none)");
  }

  platform::LinuxFileSystem fs_;
  ScratchFolder folder_;
};

// The text tells the causes apart: malformed for a file over the size limit, unreadable for JSON
// that does not parse or has wrong keys or types, out_of_rule for well-formed values that are not
// allowed.
TEST_F(ReceiptTest, DocumentsOutOfShapeOrRuleAreRefusedWithTheirOwnText) {
  const std::string malformed = "更新记录格式异常，请保留记录并查看诊断";
  const std::string unreadable = "更新记录读取失败";
  const std::string out_of_rule = "更新记录版本或状态异常";
  const std::string padded = R"({"schema":2,"target":"0.7.55","stage":"restarting"})";
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  };
  // Blanks after the closing brace are legal JSON, so the length rows change nothing but the size:
  // 4096 bytes pass, 4097 do not. The nested failure has to name a step such as preflight, so
  // "failed" is refused there.
  const Case cases[] = {
      {"plain", padded, ""},
      {"exactly 4096 bytes", padded + std::string(kReceiptFileLimit - padded.size(), ' '), ""},
      {"4097 bytes", padded + std::string(kReceiptFileLimit + 1 - padded.size(), ' '), malformed},
      {"leading zeros pass", R"({"schema":2,"target":"00.7.55","stage":"confirmed"})", ""},
      {"schema 1", R"({"schema":1,"target":"0.7.55","stage":"confirmed"})", ""},
      {"null optional keys", R"({"schema":2,"target":"0.7.55","stage":"failed","failure":null,"backup":null})", ""},
      {"schema 3", R"({"schema":3,"target":"0.7.55","stage":"confirmed"})", out_of_rule},
      {"target with v", R"({"schema":2,"target":"v0.7.55","stage":"confirmed"})", out_of_rule},
      {"target of two parts", R"({"schema":2,"target":"0.7","stage":"confirmed"})", out_of_rule},
      {"target with a letter", R"({"schema":2,"target":"0.7.5a","stage":"confirmed"})", out_of_rule},
      {"target with an empty part", R"({"schema":2,"target":"1..2","stage":"confirmed"})", out_of_rule},
      {"unknown stage", R"({"schema":2,"target":"0.7.55","stage":"done"})", out_of_rule},
      {"failure in stage failed",
       R"({"schema":2,"target":"0.7.55","stage":"failed","failure":{"stage":"failed","reason":"x","disruptionStarted":false}})",
       out_of_rule},
      {"backup over 1024 bytes",
       R"({"schema":2,"target":"0.7.55","stage":"stopping","backup":")" + std::string(1025, 'b') + R"("})", out_of_rule},
      {"schema as text", R"({"schema":"2","target":"0.7.55","stage":"confirmed"})", unreadable},
      {"unknown key", R"({"schema":2,"target":"0.7.55","stage":"confirmed","extra":1})", unreadable},
      {"unknown key inside failure",
       R"({"schema":2,"target":"0.7.55","stage":"failed","failure":{"stage":"services","reason":"x","disruptionStarted":true,"extra":1}})",
       unreadable},
      {"missing stage", R"({"schema":2,"target":"0.7.55"})", unreadable},
      {"trailing text", padded + "x", unreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(current(), c.bytes);
    EXPECT_EQ(read_error(current()), c.error);
  }
}

TEST_F(ReceiptTest, OnlyAPlainFileIsReadAndAFifoDoesNotHang) {
  const auto absent = read_update_receipt(fs_, current());
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
  const std::string malformed = "更新记录格式异常，请保留记录并查看诊断";
  // A plain open of a FIFO for reading blocks until a writer appears, and none does here. Reading
  // must therefore reject the file by its type without waiting, or this test never ends.
  ASSERT_EQ(::mkfifo(current().c_str(), 0600), 0);
  EXPECT_EQ(read_error(current()), malformed);
  std::filesystem::remove(current());
  // The link leads to a valid receipt, so the refusal can only come from the link itself.
  write_bytes(folder_ / "elsewhere.json", R"({"schema":2,"target":"0.7.54","stage":"restarting"})");
  std::filesystem::create_symlink(folder_ / "elsewhere.json", current());
  EXPECT_EQ(read_error(current()), malformed);
  std::filesystem::remove(current());
  std::filesystem::create_directory(current());
  EXPECT_EQ(read_error(current()), malformed);
  EXPECT_EQ(summary(), "error: " + malformed);
}

TEST_F(ReceiptTest, AnotherVersionIsSummarisedAsHistoryAndLeftUntouched) {
  struct Case {
    std::string bytes;
    std::string summary;
  };
  // For a failed receipt the wording comes from the nested failure stage, not from the outer
  // "failed", and disruptionStarted picks one of two phrases. A backup adds a sentence at the end.
  // Its path is C:\b in both places: the raw literal holds the JSON escape, the summary literal
  // the C++ one.
  const Case cases[] = {
      {R"({"schema":2,"target":"0.7.55","stage":"restarting"})",
       "历史安装目标 v0.7.55 的记录：等待重启。当前运行 v0.7.54；此记录不代表本次下载结果。"},
      {R"({"schema":2,"target":"0.7.55","stage":"failed","failure":{"stage":"preflight","reason":"磁盘空间不足","disruptionStarted":false}})",
       "历史安装目标 v0.7.55 的记录：安装预检；未停止代理；磁盘空间不足。当前运行 v0.7.54；此记录不代表本次下载结果。"},
      {R"({"schema":2,"target":"0.7.55","stage":"failed","failure":{"stage":"replacing","reason":"r","disruptionStarted":true},"backup":"C:\\b"})",
       "历史安装目标 v0.7.55 的记录：替换应用；已进入停止/替换阶段，请核对代理与恢复结果；r。当前运行 v0.7.54；此记录不代表本次下载结果。 备份位置：C:\\b。"},
      // Compared as text: 00.7.54 is another version.
      {R"({"schema":2,"target":"00.7.54","stage":"confirmed"})",
       "历史安装目标 v00.7.54 的记录：启动已确认。当前运行 v0.7.54；此记录不代表本次下载结果。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    write_bytes(current(), c.bytes);
    EXPECT_EQ(summary(), c.summary);
    EXPECT_EQ(read_bytes(current()), c.bytes);
  }
}

TEST_F(ReceiptTest, TheRunningVersionConfirmsTheReceiptAndAnOlderFileIsCopiedFirst) {
  EXPECT_EQ(summary(), "(none)");
  // With only the older file present, its schema 1 receipt is the source: the confirmed result
  // goes to the current name as schema 2, and the older file keeps its bytes.
  const std::string older_bytes = R"({"schema":1,"target":"0.7.54","stage":"restarting"})";
  write_bytes(older(), older_bytes);
  EXPECT_EQ(summary(), "已确认启动 v0.7.54；辅助服务状态单独显示。");
  EXPECT_EQ(read_bytes(current()), R"({"schema":2,"target":"0.7.54","stage":"confirmed"})");
  EXPECT_EQ(read_bytes(older()), older_bytes);

  // Even a failed receipt is confirmed once its target is running, and both failure and backup
  // disappear from the file.
  write_bytes(current(), R"({"schema":2,"target":"0.7.54","stage":"failed","failure":{"stage":"services","reason":"x","disruptionStarted":true},"backup":"b"})");
  EXPECT_EQ(summary(), "已确认启动 v0.7.54；辅助服务状态单独显示。");
  EXPECT_EQ(read_bytes(current()), R"({"schema":2,"target":"0.7.54","stage":"confirmed"})");
}

// The backup "old" survives a new stage and a failure for 0.7.55, then disappears when 0.7.56 is
// recorded, since it belonged to the other target.
TEST_F(ReceiptTest, StagesKeepTheBackupOfTheirOwnTargetAndAPreflightDropsIt) {
  write_bytes(current(), R"({"schema":2,"target":"0.7.55","stage":"services","backup":"old"})");
  ASSERT_TRUE(record_update_install_stage(fs_, folder_.path(), "0.7.55", "stopping"));
  EXPECT_EQ(read_bytes(current()), R"({"schema":2,"target":"0.7.55","stage":"stopping","backup":"old"})");
  ASSERT_TRUE(record_update_install_failure(fs_, folder_.path(), "0.7.55", "replacing", "r", true));
  EXPECT_EQ(read_bytes(current()),
            R"({"schema":2,"target":"0.7.55","stage":"failed","failure":{"stage":"replacing","reason":"r","disruptionStarted":true},"backup":"old"})");
  ASSERT_TRUE(record_update_install_stage(fs_, folder_.path(), "0.7.56", "stopping"));
  EXPECT_EQ(read_bytes(current()), R"({"schema":2,"target":"0.7.56","stage":"stopping"})");

  // Puts the backup back, because the step for 0.7.56 has already dropped it and preflight needs
  // one to remove.
  write_bytes(current(), R"({"schema":2,"target":"0.7.55","stage":"services","backup":"old"})");
  ASSERT_TRUE(record_update_install_stage(fs_, folder_.path(), "0.7.55", "preflight"));
  EXPECT_EQ(read_bytes(current()), R"({"schema":2,"target":"0.7.55","stage":"preflight"})");

  // Out of rule: nothing is written.
  for (const auto& [target, stage] : {std::pair{"v0.7.55", "stopping"}, std::pair{"0.7.55", "installing"}}) {
    const auto recorded = record_update_install_stage(fs_, folder_.path(), target, stage);
    ASSERT_FALSE(recorded);
    EXPECT_EQ(recorded.error().text, "更新记录参数异常");
  }
  EXPECT_FALSE(record_update_install_failure(fs_, folder_.path(), "0.7.55", "confirmed", "r", false));
  // Still the preflight receipt from the last accepted call, so none of the three refused calls
  // wrote.
  EXPECT_EQ(read_bytes(current()), R"({"schema":2,"target":"0.7.55","stage":"preflight"})");

  // A receipt that cannot be read is never overwritten.
  write_bytes(current(), "{");
  // Recording reports the read error here, so the existing receipt has to be read before a new one
  // replaces it.
  EXPECT_EQ(record_update_install_stage(fs_, folder_.path(), "0.7.55", "stopping").error().text, "更新记录读取失败");
  EXPECT_EQ(read_bytes(current()), "{");
}

TEST_F(ReceiptTest, AFailureReasonIsRedactedAndCutTo400CodePoints) {
  const std::string reason = "下载 https://files.example.test/p?token=abc 失败 " + std::string(500, 'x');
  ASSERT_TRUE(record_update_install_failure(fs_, folder_.path(), "0.7.55", "preflight", reason, false));
  const auto stored = read_update_receipt(fs_, current());
  ASSERT_TRUE(stored && *stored && (*stored)->failure);
  const std::string& kept = (*stored)->failure->reason;
  EXPECT_EQ(kept.find("files.example.test"), std::string::npos);
  EXPECT_EQ(kept.find("token"), std::string::npos);
  EXPECT_TRUE(kept.ends_with("x"));
  std::size_t code_points = 0;
  // Counts the bytes that start a code point. UTF-8 continuation bytes look like 10xxxxxx, so
  // masking with 0xC0 leaves 0x80: 下 is E4 B8 8B, and only E4 is counted.
  for (const char c : kept) code_points += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  EXPECT_EQ(code_points, 400u);
}

}  // namespace
}  // namespace brimvale::update
