/*
 * Maps an AppError to the code, stage, retry rule and user texts of one row in a constant table.
 * The row is picked by error kind, refined by TUN stage, start-up reason or restore state, and the
 * lookups all go through the same selector, so they cannot disagree. Building a CommandError joins
 * prefix and error text, redacts the result and uses it both as message and as details. The JSON
 * writers at the end work only on the finished records. Row order and word order are tied to enum
 * values, so enums and tables must change together.
 */
#include "records/command_error.h"

#include <array>

#include <nlohmann/json.hpp>

#include "records/subscription_failure.h"
#include "text/redaction.h"

namespace brimvale {
namespace {

// Indexed by the numeric value of ErrorCode, so the words must follow its declaration order:
// StateConflict is 2 and gives "STATE_CONFLICT".
constexpr std::array<std::string_view, 11> kCodeWords = {
    "TUN_START_FAILED", "CORE_ERROR",         "STATE_CONFLICT", "PLATFORM_ERROR", "INVALID_INPUT",       "NOT_FOUND",
    "IO_ERROR",         "SUBSCRIPTION_ERROR", "UPDATE_ERROR",   "CONFIG_ERROR",   "NETWORK_CHECK_FAILED",
};

// Same rule for ErrorStage: Storage is 9 and gives "storage", the tenth word.
constexpr std::array<std::string_view, 14> kStageWords = {
    "tun_interface", "tun_route", "tun_dns", "tun_internet", "tun_cancelled", "runtime",      "platform",
    "input",         "state",     "storage", "subscription", "update",        "config",       "network",
};

// The last enumerator is 10, so 11 words are needed. This checks the count only, not the order,
// and it relies on NetworkCheckFailed staying last.
static_assert(kCodeWords.size() == static_cast<std::size_t>(ErrorCode::NetworkCheckFailed) + 1);
static_assert(kStageWords.size() == static_cast<std::size_t>(ErrorStage::Network) + 1);

// OwnFlag defers to the error's own `retryable`; the other two ignore that flag.
enum class Retry : std::uint8_t { Never, Always, OwnFlag };

// One row per case of an error: its words, retry rule, display prefix and user-facing texts.
struct ErrorRow {
  ErrorCode code;
  ErrorStage stage;
  Retry retry;
  // Goes in front of the error's own text before redaction; empty for the start-up rows.
  std::string_view display_prefix;
  std::string_view title;
  std::string_view description;
  std::string_view action;
};

using C = ErrorCode;
using S = ErrorStage;

// Rows 0-4: TunStartup by stage; 5-7: Startup by reason; 8-10: Startup ProxyApply by restore state
// (unknown, failed, restored); 11-20: the one-text kinds in the order of AppError::Kind from
// InvalidInput on. The Subscription row takes title and description from the failure text instead.
constexpr ErrorRow kRows[] = {
    {C::TunStartFailed, S::TunInterface, Retry::OwnFlag, "TUN 网卡就绪检查: ", "TUN 网卡尚未就绪",
     "未完成网络接管，请查看详情中的网卡检查结果。", "diagnostics"},
    {C::TunStartFailed, S::TunRoute, Retry::OwnFlag, "TUN 路由接管检查: ", "TUN 路由接管未通过",
     "检测流量未进入本应用的 TUN 网卡，请查看详情。", "diagnostics"},
    {C::TunStartFailed, S::TunDns, Retry::OwnFlag, "TUN DNS 解析检查: ", "TUN DNS 验收未通过",
     "网卡与路由检查已通过，但 DNS 查询未收到有效结果。", "diagnostics"},
    {C::TunStartFailed, S::TunInternet, Retry::OwnFlag, "TUN 外网连通性检查: ", "TUN 外网验收未通过",
     "TUN 启动后的外网检测仍未通过；详情包含检测与重试结果。", "diagnostics"},
    {C::TunStartFailed, S::TunCancelled, Retry::OwnFlag, "TUN 启动已取消: ", "TUN 启动已取消",
     "应用退出或运行状态发生变化，已停止本次验收。", "refresh"},

    {C::CoreError, S::Runtime, Retry::Never, "", "代理端口正在被使用", "请关闭占用该端口的程序，或在设置中更换端口。",
     "settings"},
    {C::CoreError, S::Runtime, Retry::Never, "", "代理服务尚未就绪", "本次未完成开启，请重试或查看详情。", "retry"},
    {C::StateConflict, S::Platform, Retry::Never, "", "当前代理设置需要确认",
     "检测到其他代理设置或操作期间设置发生变化，本次操作已暂停。", "details"},
    {C::PlatformError, S::Platform, Retry::Never, "", "系统代理设置未完成", "请检查系统权限和当前网络设置。", "settings"},
    {C::PlatformError, S::Platform, Retry::Never, "", "系统代理设置未完成", "恢复原设置时也遇到问题，请查看系统代理设置。",
     "settings"},
    {C::PlatformError, S::Platform, Retry::Never, "", "系统代理设置未完成", "已恢复操作前的代理设置。", "settings"},

    {C::InvalidInput, S::Input, Retry::Never, "输入错误: ", "请检查填写的内容", "输入内容需要调整，详情中可查看具体原因。",
     "details"},
    {C::NotFound, S::Storage, Retry::Never, "资源不存在: ", "配置或所需文件未找到", "请检查当前选用的配置。", "profiles"},
    {C::StateConflict, S::State, Retry::Never, "状态冲突: ", "当前操作暂未完成", "配置或运行状态可能正在变化，请刷新后重试。",
     "refresh"},
    {C::IoError, S::Storage, Retry::Never, "文件操作失败: ", "本地数据读写未完成", "请检查磁盘空间及文件访问权限。", "details"},
    {C::SubscriptionError, S::Subscription, Retry::Always, "订阅请求失败: ", "", "", kSubscriptionsAction},
    {C::UpdateError, S::Update, Retry::Always, "应用更新失败: ", "软件更新未完成", "请稍后重试，详情中可查看具体原因。",
     "details"},
    {C::ConfigError, S::Config, Retry::Never, "配置处理失败: ", "代理配置需要检查", "请查看配置中的问题，再重新开启代理。",
     "profiles"},
    {C::CoreError, S::Runtime, Retry::Always, "Mihomo 运行失败: ", "代理服务操作未完成", "请重试或查看详情。", "retry"},
    {C::NetworkCheckFailed, S::Network, Retry::OwnFlag, "网络预检失败: ", "连接检查暂未通过",
     "检测请求未收到预期响应，请查看诊断结果。", "diagnostics"},
    {C::PlatformError, S::Platform, Retry::Always, "系统网络设置失败: ", "系统设置操作未完成", "请检查系统权限和当前网络设置。",
     "settings"},
};

// Each constant is the index where a group of rows begins; inserting a row into an earlier group
// shifts the ones after it.
constexpr std::size_t kFirstStartupRow = 5;
constexpr std::size_t kFirstProxyApplyRow = 8;
constexpr std::size_t kFirstOneTextRow = 11;
// Requires one row for each kind from InvalidInput to Platform: 11 + 10 = 21 rows. A kind added
// between them without a row stops the build.
static_assert(std::size(kRows) == kFirstOneTextRow + static_cast<std::size_t>(AppError::Kind::Platform) -
                                      static_cast<std::size_t>(AppError::Kind::InvalidInput) + 1);

// Distinguishes "not known" from "failed": none gives 0, false gives 1, true gives 2, so a failed
// restore lands on row 8 + 1 = 9.
std::size_t proxy_apply_offset(std::optional<bool> restored) {
  if (!restored) return 0;
  return *restored ? 2 : 1;
}

// The reference points into the constant table, so callers may keep it as long as they like.
const ErrorRow& row_of(const AppError& error) {
  switch (error.kind) {
    case AppError::Kind::TunStartup:
      // The stage's value is the row index itself, which is why the TUN rows must stay first and
      // in stage order.
      return kRows[static_cast<std::size_t>(error.tun_stage)];
    case AppError::Kind::Startup:
      // Handled before the general start-up case because this one reason has three rows, chosen by
      // restore state, not one chosen by its own value.
      if (error.startup_reason == StartupFailure::ProxyApply) {
        return kRows[kFirstProxyApplyRow + proxy_apply_offset(error.restored)];
      }
      return kRows[kFirstStartupRow + static_cast<std::size_t>(error.startup_reason)];
    default:
      // The distance from InvalidInput selects the row: InvalidInput gives 11 + 0, Platform gives
      // 11 + 9 = 20.
      return kRows[kFirstOneTextRow + static_cast<std::size_t>(error.kind) -
                   static_cast<std::size_t>(AppError::Kind::InvalidInput)];
  }
}

bool retryable_of(const AppError& error, const ErrorRow& row) {
  switch (row.retry) {
    case Retry::Never: return false;
    case Retry::Always: return true;
    case Retry::OwnFlag: return error.retryable;
  }
  // Reached only if `retry` holds none of the enumerators; the switch has no default.
  return false;
}

// Members are set in declared order; a plain `json` sorts them, an `ordered_json` keeps them.
template <typename Json>
Json user_message_as(const UserMessage& message) {
  Json value = Json::object();
  value["title"] = message.title;
  value["description"] = message.description;
  value["action"] = message.action;
  value["details"] = message.details;
  return value;
}

}  // namespace

// The value must be a declared enumerator, since it is used as an index directly.
std::string_view error_code_word(ErrorCode code) { return kCodeWords[static_cast<std::size_t>(code)]; }
std::string_view error_stage_word(ErrorStage stage) { return kStageWords[static_cast<std::size_t>(stage)]; }

ErrorCode error_code_of(const AppError& error) { return row_of(error).code; }
ErrorStage error_stage_of(const AppError& error) { return row_of(error).stage; }

// A NotFound error with the text "a.yaml" reads "资源不存在: a.yaml". The result is not redacted, so it
// may still hold whatever the error's text held.
std::string error_display_text(const AppError& error) {
  std::string text(row_of(error).display_prefix);
  text.append(error.text);
  return text;
}

UserMessage user_message_for_error(const AppError& error) {
  const ErrorRow& row = row_of(error);
  // Prefix and text are redacted together as one string, and that string becomes the details for
  // every kind.
  UserMessage message{std::string(row.title), std::string(row.description), std::string(row.action),
                      redact_app_log_text(error_display_text(error))};
  // The Subscription row has an empty title and description, so they must be filled here. The
  // explanation is drawn from the raw error text, without prefix or redaction, while the details
  // set above stay redacted.
  if (error.kind == AppError::Kind::Subscription) {
    const auto explanation = explain_subscription_failure(error.text);
    message.title = explanation.title;
    message.description = explanation.advice;
    message.action = explanation.action;
  }
  return message;
}

CommandError to_command_error(const AppError& error) {
  const ErrorRow& row = row_of(error);
  UserMessage user_message = user_message_for_error(error);
  // Copied before `user_message` is moved into the result, so both fields carry the same text and
  // redaction runs once.
  std::string message = user_message.details;
  return {row.code, row.stage, std::move(message), retryable_of(error, row), std::move(user_message)};
}

nlohmann::json user_message_to_json_value(const UserMessage& message) {
  return user_message_as<nlohmann::json>(message);
}

nlohmann::ordered_json user_message_to_record(const UserMessage& message) {
  return user_message_as<nlohmann::ordered_json>(message);
}

// Code and stage are written as words, so renumbering the enums does not change what the receiver
// reads.
nlohmann::json command_error_to_json_value(const CommandError& error) {
  nlohmann::json value = nlohmann::json::object();
  value["code"] = error_code_word(error.code);
  value["stage"] = error_stage_word(error.stage);
  value["message"] = error.message;
  value["retryable"] = error.retryable;
  value["userMessage"] = user_message_to_json_value(error.user_message);
  return value;
}

nlohmann::json error_to_ipc_value(const CommandError& error) {
  try {
    return command_error_to_json_value(error);
  } catch (const nlohmann::json::exception& failure) {
    return nlohmann::json(failure.what());
  }
}

}  // namespace brimvale
