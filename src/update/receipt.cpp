/*
 * Keeps the install receipt on disk and turns it into text after the restart. Each record call
 * reads the current receipt, carries over the backup if the target is the same, and replaces the
 * whole file through one validated atomic write. Reading applies the same validation, so a receipt
 * outside the rules blocks later records instead of being overwritten. The summary compares the
 * target with the running version, and either describes the receipt as history or marks it
 * confirmed.
 */
#include "update/receipt.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/system_error.h"
#include "storage/atomic_writer.h"
#include "text/redaction.h"
#include "util/json_write.h"
#include "util/utf8.h"

namespace brimvale::update {

namespace {

constexpr std::string_view kReceiptMalformed = "更新记录格式异常，请保留记录并查看诊断";
constexpr std::string_view kReceiptTooLarge = "更新记录超出大小限制";
constexpr std::string_view kReceiptUnreadable = "更新记录读取失败";
constexpr std::string_view kReceiptOutOfRule = "更新记录版本或状态异常";
constexpr std::string_view kReceiptArgumentInvalid = "更新记录参数异常";
constexpr std::size_t kTargetLimit = 32;
constexpr std::size_t kReasonLimit = 2'048;
// Counted in code points, while kReasonLimit counts bytes. At 4 bytes each, 400 code points take
// at most 1,600 bytes, so a cut reason stays within 2,048.
constexpr std::size_t kStoredReasonCodePoints = 400;
constexpr std::size_t kBackupLimit = 1'024;

struct StageRow {
  std::string_view word;
  std::string_view label;
};
// Order matters here: kFailureStages takes the leading rows, so a new stage must go on the proper
// side of that boundary.
constexpr StageRow kStages[] = {
    {"preflight", "安装预检"},  {"stopping", "停止旧进程"}, {"services", "准备服务"},    {"replacing", "替换应用"},
    {"restarting", "等待重启"}, {"confirmed", "启动已确认"}, {"failed", "安装未完成"},
};
// The stages an installation can fail in: the first five.
constexpr std::size_t kFailureStages = 5;

// `among` counts rows from the start of the table and must not exceed its size.
bool is_stage(std::string_view word, std::size_t among = std::size(kStages)) {
  return std::any_of(kStages, kStages + among, [&](const StageRow& row) { return row.word == word; });
}

// "X.Y.Z" of digits; leading zeros are allowed in a receipt.
bool is_receipt_target(std::string_view target) {
  // Exactly two dots together with the checks for empty runs leave three groups of digits:
  // "01.2.3" passes, while "1..3" and "1.2." fail.
  if (target.size() > kTargetLimit || std::count(target.begin(), target.end(), '.') != 2) return false;
  std::size_t run = 0;
  for (const char c : target) {
    if (c == '.') {
      if (run == 0) return false;
      run = 0;
    } else if (c >= '0' && c <= '9') {
      ++run;
    } else {
      return false;
    }
  }
  return run > 0;
}

AppError update_error(std::string_view text) { return AppError::update(std::string(text)); }

// The backup of the receipt on disk, when it belongs to `target`.
std::optional<std::string> backup_for(const std::optional<Receipt>& current, std::string_view target) {
  // A backup made for another target says nothing about this installation, so it is dropped.
  if (!current || current->target != target) return std::nullopt;
  return current->backup;
}

std::string history_text(const Receipt& receipt, std::string_view running_version) {
  std::string outcome;
  // A recorded failure outranks the stage, because the stage then says only that the installation
  // failed, while the failure names the step it failed in.
  if (receipt.failure) {
    outcome = std::string(update_stage_label(receipt.failure->stage)) + "；" +
              (receipt.failure->disruption_started ? "已进入停止/替换阶段，请核对代理与恢复结果" : "未停止代理") +
              "；" + receipt.failure->reason;
  } else {
    outcome = update_stage_label(receipt.stage);
  }
  // Each form is one sentence for the translations, so the backup is not a piece joined on.
  if (receipt.backup)
    return fmt::format("历史安装目标 v{} 的记录：{}。当前运行 v{}；此记录不代表本次下载结果。 备份位置：{}。",
                       receipt.target, outcome, running_version, *receipt.backup);
  return fmt::format("历史安装目标 v{} 的记录：{}。当前运行 v{}；此记录不代表本次下载结果。", receipt.target, outcome,
                     running_version);
}

std::string unconfirmed_text(std::string_view target, const AppError& error) {
  // The error text may come from the file system, so it is redacted before it is shown.
  return fmt::format("已启动 v{}；安装验证或备份清理未完成，资料仍保留：{}", target, redact_app_log_text(error.text));
}

}  // namespace

std::filesystem::path update_receipt_path(const std::filesystem::path& data_dir) {
  return data_dir / kReceiptFileName;
}

std::string_view update_stage_label(std::string_view stage) {
  for (const auto& row : kStages)
    if (row.word == stage) return row.label;
  return "尚未开始";
}

bool validate_update_receipt(const Receipt& receipt) {
  // Schema 1 stays valid so that the older file can be read; the records made here are written
  // with schema 2.
  if (receipt.schema != 1 && receipt.schema != 2) return false;
  if (receipt.backup && receipt.backup->size() > kBackupLimit) return false;
  // A failure may name only a stage that does work, so "confirmed" and "failed" are refused as the
  // place of a failure.
  if (receipt.failure &&
      (receipt.failure->reason.size() > kReasonLimit || !is_stage(receipt.failure->stage, kFailureStages)))
    return false;
  return is_receipt_target(receipt.target) && is_stage(receipt.stage);
}

Result<std::optional<Receipt>> read_update_receipt(platform::FileSystem& fs, const std::filesystem::path& path) {
  const auto info = fs.link_status(path);
  if (!info) {
    // Only a missing file means that there is no receipt. Any other status error is reported, so
    // that it is not taken for a first installation.
    if (info.error().is_missing()) return std::nullopt;
    return fail(update_error(kReceiptMalformed));
  }
  if (info->kind != platform::FileKind::Regular || info->size > kReceiptFileLimit)
    return fail(update_error(kReceiptMalformed));
  // One byte above the limit is asked for, so a file that grew after the status check is caught by
  // the next test and not taken for a complete one.
  const std::string bytes = TRY(platform::io_result(fs.read_file(path, kReceiptFileLimit + 1)));
  if (bytes.size() > kReceiptFileLimit) return fail(update_error(kReceiptTooLarge));
  auto receipt = deserialize_receipt(bytes);
  if (!receipt) return fail(update_error(kReceiptUnreadable));
  if (!validate_update_receipt(*receipt)) return fail(update_error(kReceiptOutOfRule));
  return std::optional<Receipt>(std::move(*receipt));
}

std::string receipt_text(const Receipt& receipt) {
  // The ordered object keeps the keys in the order they are added, so equal receipts give equal
  // text.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["schema"] = receipt.schema;
  out["target"] = receipt.target;
  out["stage"] = receipt.stage;
  if (receipt.failure) out["failure"] = to_json_value(*receipt.failure);
  if (receipt.backup) out["backup"] = *receipt.backup;
  return to_compact_json(out);
}

Result<void> write_update_receipt(platform::FileSystem& fs, const std::filesystem::path& path,
                                  const Receipt& receipt) {
  // Validation comes before any write, so a bad argument leaves the receipt on disk as it was.
  if (!validate_update_receipt(receipt)) return fail(update_error(kReceiptArgumentInvalid));
  return storage::write_file_atomically(fs, path, receipt_text(receipt));
}

Result<void> record_update_install_stage(platform::FileSystem& fs, const std::filesystem::path& data_dir,
                                         std::string_view target, std::string_view stage) {
  const auto path = update_receipt_path(data_dir);
  // The receipt is read first because the write replaces all of it, and the backup would otherwise
  // be lost. An unreadable receipt ends the call here.
  const auto current = TRY(read_update_receipt(fs, path));
  // A preflight starts a fresh installation: an earlier backup is not its own.
  auto backup = stage == "preflight" ? std::nullopt : backup_for(current, target);
  return write_update_receipt(
      fs, path,
      Receipt{.schema = 2, .target = std::string(target), .stage = std::string(stage), .failure = std::nullopt,
              .backup = std::move(backup)});
}

Result<void> record_update_install_failure(platform::FileSystem& fs, const std::filesystem::path& data_dir,
                                           std::string_view target, std::string_view failed_stage,
                                           std::string_view reason, bool disruption_started) {
  const auto path = update_receipt_path(data_dir);
  const auto current = TRY(read_update_receipt(fs, path));
  // Redaction runs on the whole reason before it is cut; cutting first could split a secret and
  // leave a piece that the redaction no longer recognises.
  const std::string redacted = redact_app_log_text(reason);
  return write_update_receipt(
      fs, path,
      Receipt{.schema = 2,
              .target = std::string(target),
              .stage = "failed",
              .failure = Receipt::Failure{.stage = std::string(failed_stage),
                                          .reason = std::string(utf8::take_code_points(redacted, kStoredReasonCodePoints)),
                                          .disruption_started = disruption_started},
              .backup = backup_for(current, target)});
}

Result<std::optional<std::string>> summarize_last_install(platform::FileSystem& fs,
                                                          const std::filesystem::path& data_dir,
                                                          std::string_view running_version) {
  const auto path = update_receipt_path(data_dir);
  auto receipt = TRY(read_update_receipt(fs, path));
  // The older file is consulted only when the current one is missing; an error in the current one
  // is returned, not bypassed.
  if (!receipt) receipt = TRY(read_update_receipt(fs, data_dir / kOlderReceiptFileName));
  if (!receipt) return std::nullopt;
  // The comparison is textual, and on a difference nothing is written. On a match the stage is not
  // looked at: running the target version is what confirms the receipt.
  if (receipt->target != running_version) return history_text(*receipt, running_version);

  // The older file is copied under the current name first and left where it is.
  if (!fs.link_status(path)) TRY(write_update_receipt(fs, path, *receipt));
  // The receipt is read again just before it is confirmed, so that one written meanwhile for
  // another target is not overwritten. From here on, problems are returned as text, not as errors,
  // since the new version is already running.
  const auto again = read_update_receipt(fs, path);
  if (!again) return unconfirmed_text(receipt->target, again.error());
  if (!*again || (*again)->target != receipt->target) return std::string("更新记录已变化，请刷新后核对安装状态。");
  // Confirming writes a fresh receipt without failure or backup, so an earlier failure is no
  // longer reported.
  const auto confirmed = write_update_receipt(
      fs, path, Receipt{.schema = 2, .target = receipt->target, .stage = "confirmed", .failure = {}, .backup = {}});
  if (!confirmed) return unconfirmed_text(receipt->target, confirmed.error());
  return "已确认启动 v" + receipt->target + "；辅助服务状态单独显示。";
}

}  // namespace brimvale::update
