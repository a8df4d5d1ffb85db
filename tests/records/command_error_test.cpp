/*
 * Follows an AppError on its way to the user interface. to_command_error turns it into a
 * CommandError with a code, a stage, a retry flag, a redacted message and a UserMessage, and
 * error_to_ipc_value turns that record into a JSON value with sorted keys. The unredacted form
 * comes from error_display_text, which adds the prefix of the error's kind. The big table fixes
 * the wording for each kind, and the later tests cover the length limit, the key order, the
 * escaping and the enumeration words.
 */
#include "records/command_error.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "util/json_write.h"
#include "util/utf8.h"

namespace brimvale {
namespace {

// One input error and everything expected of its conversion. Code and stage are held as words, so
// the table also checks error_code_word and error_stage_word.
struct ErrorCase {
  AppError error;
  std::string code;
  std::string stage;
  // For tun_startup and network_preflight this follows the flag passed to the factory. For the
  // other kinds it is fixed by the kind: true for subscription, update, runtime and platform
  // errors, false for the rest of the table.
  bool retryable;
  std::string message;  // also the user message's details
  std::string title;
  std::string description;
  std::string action;
};

// Conversion first builds the prefixed text and then cleans it, so the expected messages show both
// steps at once.
TEST(CommandError, EveryKindMapsToItsWordsTextsAndRetryRule) {
  using enum TunStage;
  using enum StartupFailure;
  // The last argument of AppError::startup is not a retry flag: CoreNotReady with true still
  // expects retryable false. For ProxyApply it picks the description: absent asks to check
  // permissions, false says restoring also met problems, true says the earlier settings are back.
  // Subscription texts matter as well, since HTTP 403 and a timeout message get different titles.
  // Redaction replaces addresses, credentials and absolute paths; an unquoted path here takes the
  // rest of the text with it. A tab is dropped, and an invalid UTF-8 byte becomes U+FFFD.
  const ErrorCase cases[] = {
      {AppError::tun_startup(Interface, "wintun 适配器未出现", true), "TUN_START_FAILED", "tun_interface", true,
       "TUN 网卡就绪检查: wintun 适配器未出现", "TUN 网卡尚未就绪", "未完成网络接管，请查看详情中的网卡检查结果。",
       "diagnostics"},
      {AppError::tun_startup(Route, "探测流量走了 https://probe.example/x?k=v", false), "TUN_START_FAILED", "tun_route",
       false, "TUN 路由接管检查: 探测流量走了 [地址已隐藏]", "TUN 路由接管未通过",
       "检测流量未进入本应用的 TUN 网卡，请查看详情。", "diagnostics"},
      {AppError::tun_startup(Dns, "no answer", true), "TUN_START_FAILED", "tun_dns", true, "TUN DNS 解析检查: no answer",
       "TUN DNS 验收未通过", "网卡与路由检查已通过，但 DNS 查询未收到有效结果。", "diagnostics"},
      {AppError::tun_startup(Internet, "3 次重试后仍失败", false), "TUN_START_FAILED", "tun_internet", false,
       "TUN 外网连通性检查: 3 次重试后仍失败", "TUN 外网验收未通过",
       "TUN 启动后的外网检测仍未通过；详情包含检测与重试结果。", "diagnostics"},
      {AppError::tun_startup(Cancelled, "应用退出", true), "TUN_START_FAILED", "tun_cancelled", true,
       "TUN 启动已取消: 应用退出", "TUN 启动已取消", "应用退出或运行状态发生变化，已停止本次验收。", "refresh"},
      {AppError::startup(PortInUse, "端口 7890 已被占用"), "CORE_ERROR", "runtime", false, "端口 7890 已被占用",
       "代理端口正在被使用", "请关闭占用该端口的程序，或在设置中更换端口。", "settings"},
      {AppError::startup(CoreNotReady, "controller not ready", true), "CORE_ERROR", "runtime", false,
       "controller not ready", "代理服务尚未就绪", "本次未完成开启，请重试或查看详情。", "retry"},
      {AppError::startup(ProxyChanged, "ProxyServer 已变为 10.0.0.1:8080"), "STATE_CONFLICT", "platform", false,
       "ProxyServer 已变为 10.0.0.1:8080", "当前代理设置需要确认",
       "检测到其他代理设置或操作期间设置发生变化，本次操作已暂停。", "details"},
      {AppError::startup(ProxyApply, "写入代理设置失败"), "PLATFORM_ERROR", "platform", false, "写入代理设置失败",
       "系统代理设置未完成", "请检查系统权限和当前网络设置。", "settings"},
      {AppError::startup(ProxyApply, "写入代理设置失败", false), "PLATFORM_ERROR", "platform", false, "写入代理设置失败",
       "系统代理设置未完成", "恢复原设置时也遇到问题，请查看系统代理设置。", "settings"},
      {AppError::startup(ProxyApply, "写入代理设置失败", true), "PLATFORM_ERROR", "platform", false, "写入代理设置失败",
       "系统代理设置未完成", "已恢复操作前的代理设置。", "settings"},
      {AppError::invalid_input("端口必须在 1 到 65535 之间"), "INVALID_INPUT", "input", false,
       "输入错误: 端口必须在 1 到 65535 之间", "请检查填写的内容", "输入内容需要调整，详情中可查看具体原因。", "details"},
      {AppError::invalid_input("名称\xFF无效"), "INVALID_INPUT", "input", false, "输入错误: 名称\xEF\xBF\xBD无效",
       "请检查填写的内容", "输入内容需要调整，详情中可查看具体原因。", "details"},
      {AppError::not_found("profile 1b4e28ba-2fa1-11d2-883f-0016d3cca427"), "NOT_FOUND", "storage", false,
       "资源不存在: profile 1b4e28ba-2fa1-11d2-883f-0016d3cca427", "配置或所需文件未找到", "请检查当前选用的配置。",
       "profiles"},
      {AppError::conflict("配置正在保存或切换，请完成后重试"), "STATE_CONFLICT", "state", false,
       "状态冲突: 配置正在保存或切换，请完成后重试", "当前操作暂未完成", "配置或运行状态可能正在变化，请刷新后重试。",
       "refresh"},
      {AppError::io("open C:\\Users\\Ann\\AppData\\Roaming\\Brimvale\\settings.json: 拒绝访问。 (os error 5)"),
       "IO_ERROR", "storage", false, "文件操作失败: open [本地路径已隐藏]", "本地数据读写未完成",
       "请检查磁盘空间及文件访问权限。", "details"},
      {AppError::subscription("HTTP 403"), "SUBSCRIPTION_ERROR", "subscription", true, "订阅请求失败: HTTP 403",
       "订阅服务拒绝了请求",
       "请核对服务商要求的客户端标识（User-Agent）或重新复制订阅链接。其他客户端可用时，可填写相同的客户端标识后重试。",
       "subscriptions"},
      {AppError::subscription("订阅请求超时"), "SUBSCRIPTION_ERROR", "subscription", true, "订阅请求失败: 订阅请求超时",
       "获取订阅超时",
       "当前下载路径未在等待时间内取得完整响应。原有配置和节点已保留；可重试或在「订阅下载路径」中选择其他路径。",
       "subscriptions"},
      {AppError::update("GitHub 发行查询未完成：token=ghp_abc"), "UPDATE_ERROR", "update", true,
       "应用更新失败: GitHub 发行查询未完成：[凭据已隐藏]", "软件更新未完成", "请稍后重试，详情中可查看具体原因。", "details"},
      {AppError::config("yaml: line 3:\tmapping values"), "CONFIG_ERROR", "config", false,
       "配置处理失败: yaml: line 3:mapping values", "代理配置需要检查", "请查看配置中的问题，再重新开启代理。", "profiles"},
      {AppError::runtime("Mihomo API HTTP 401"), "CORE_ERROR", "runtime", true, "Mihomo 运行失败: Mihomo API HTTP 401",
       "代理服务操作未完成", "请重试或查看详情。", "retry"},
      {AppError::network_preflight("generate_204 返回 503", true), "NETWORK_CHECK_FAILED", "network", true,
       "网络预检失败: generate_204 返回 503", "连接检查暂未通过", "检测请求未收到预期响应，请查看诊断结果。", "diagnostics"},
      {AppError::network_preflight("Authorization: Bearer abc 被拒绝", false), "NETWORK_CHECK_FAILED", "network", false,
       "网络预检失败: [凭据已隐藏] 被拒绝", "连接检查暂未通过", "检测请求未收到预期响应，请查看诊断结果。", "diagnostics"},
      {AppError::platform("/home/ann/.config/brimvale/x: permission denied"), "PLATFORM_ERROR", "platform", true,
       "系统网络设置失败: [本地路径已隐藏]", "系统设置操作未完成", "请检查系统权限和当前网络设置。", "settings"},
  };
  // Every row goes through the full conversion and also through the helpers that answer a single
  // question, which must agree with it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const CommandError command = to_command_error(c.error);
    EXPECT_EQ(error_code_word(command.code), c.code);
    EXPECT_EQ(error_stage_word(command.stage), c.stage);
    // Code and stage can be asked for without converting; both routes have to give the same
    // answer, or callers would classify one error in two ways.
    EXPECT_EQ(error_code_of(c.error), command.code);
    EXPECT_EQ(error_stage_of(c.error), command.stage);
    EXPECT_EQ(command.retryable, c.retryable);
    EXPECT_EQ(command.message, c.message);
    // The details are the redacted message again, so neither field may carry text that the other
    // one hides.
    EXPECT_EQ(command.user_message, (UserMessage{c.title, c.description, c.action, c.message}));
    EXPECT_EQ(user_message_for_error(c.error), command.user_message);
  }
}

// Here the address and the line break survive, because cleaning happens only in the conversion to
// CommandError. TUN errors take the prefix of their stage, and startup errors have no prefix at
// all.
TEST(CommandError, DisplayTextCarriesTheKindPrefixBeforeRedaction) {
  EXPECT_EQ(error_display_text(AppError::runtime("GET https://h.example/?q")), "Mihomo 运行失败: GET https://h.example/?q");
  EXPECT_EQ(error_display_text(AppError::tun_startup(TunStage::Route, "x", false)), "TUN 路由接管检查: x");
  EXPECT_EQ(error_display_text(AppError::startup(StartupFailure::PortInUse, "端口被占用")), "端口被占用");
  EXPECT_EQ(error_display_text(AppError::io("a\nb")), "文件操作失败: a\nb");
}

// The limit applies after the prefix is added. For the runtime error the prefix takes 13 code
// points, so 627 of the 700 characters remain; the startup error has no prefix and keeps 640.
TEST(CommandError, LongTextsAreCutTo640CodePoints) {
  std::string long_text;
  // Each character takes three bytes in UTF-8, so a limit counted in bytes would stop far earlier
  // and could split a character.
  for (int i = 0; i < 700; ++i) long_text += "错";
  for (const AppError& error : {AppError::runtime(long_text), AppError::startup(StartupFailure::CoreNotReady, long_text),
                                AppError::subscription(long_text)}) {
    const CommandError command = to_command_error(error);
    EXPECT_EQ(utf8::count_code_points(command.message), 640u);
    // Being a plain prefix of the display text means that the cut adds no ellipsis or other mark.
    EXPECT_TRUE(error_display_text(error).starts_with(command.message));
    EXPECT_EQ(command.user_message.details, command.message);
  }
}

// Runs the whole path from the error to the text sent over the bridge, so the tests below see
// redaction and escaping together.
std::string ipc_text(const AppError& error) { return to_compact_json(error_to_ipc_value(to_command_error(error))); }

// Keys are sorted both outside and inside userMessage. In the rename row the hidden path ends at
// its closing quote, so the rest of the sentence stays, and the relative b/c is not treated as a
// local path. An empty text still leaves the prefix with its trailing space.
TEST(CommandError, BridgeValueHasSortedKeysAndTheWriterRules) {
  EXPECT_EQ(ipc_text(AppError::tun_startup(TunStage::Route, "探测 https://probe.example/a?b=c 未走 TUN", false)),
            R"({"code":"TUN_START_FAILED","message":"TUN 路由接管检查: 探测 [地址已隐藏] 未走 TUN","retryable":false,)"
            R"("stage":"tun_route","userMessage":{"action":"diagnostics","description":"检测流量未进入本应用的 TUN 网卡，)"
            R"(请查看详情。","details":"TUN 路由接管检查: 探测 [地址已隐藏] 未走 TUN","title":"TUN 路由接管未通过"}})");
  EXPECT_EQ(ipc_text(AppError::startup(StartupFailure::ProxyApply, "写入代理设置失败", true)),
            R"({"code":"PLATFORM_ERROR","message":"写入代理设置失败","retryable":false,"stage":"platform",)"
            R"("userMessage":{"action":"settings","description":"已恢复操作前的代理设置。","details":"写入代理设置失败",)"
            R"("title":"系统代理设置未完成"}})");
  EXPECT_EQ(ipc_text(AppError::io("rename \"D:\\data\\a.json\" -> b/c failed")),
            R"({"code":"IO_ERROR","message":"文件操作失败: rename \"[本地路径已隐藏]\" -> b/c failed","retryable":false,)"
            R"("stage":"storage","userMessage":{"action":"details","description":"请检查磁盘空间及文件访问权限。",)"
            R"("details":"文件操作失败: rename \"[本地路径已隐藏]\" -> b/c failed","title":"本地数据读写未完成"}})");
  EXPECT_EQ(ipc_text(AppError::network_preflight("", true)),
            R"({"code":"NETWORK_CHECK_FAILED","message":"网络预检失败: ","retryable":true,"stage":"network",)"
            R"("userMessage":{"action":"diagnostics","description":"检测请求未收到预期响应，请查看诊断结果。",)"
            R"("details":"网络预检失败: ","title":"连接检查暂未通过"}})");
}

// The message literal is split after \x1f because a hex escape takes every hex digit that follows,
// and the b would become part of it.
TEST(CommandError, BridgeValueEscapesWhatOtherWritersPutIntoTheRecord) {
  // A caller may replace texts of the record after the conversion; the writer still keeps its rules.
  const CommandError error{ErrorCode::PlatformError, ErrorStage::Platform, "a\x1f" "b/\"c\"\\", true,
                           UserMessage{"标题", "说明\n下一行", "settings", "d\x01"}};
  EXPECT_EQ(to_compact_json(error_to_ipc_value(error)),
            R"({"code":"PLATFORM_ERROR","message":"a\u001fb/\"c\"\\","retryable":true,"stage":"platform",)"
            R"("userMessage":{"action":"settings","description":"说明\n下一行","details":"d\u0001","title":"标题"}})");
  EXPECT_EQ(command_error_to_json_value(error), error_to_ipc_value(error));
}

// The same message has two forms: the record keeps title, description, action, details, while the
// JSON value is sorted and begins with action.
TEST(CommandError, UserMessageOnItsOwnKeepsDeclaredOrder) {
  const UserMessage message{"连接检查暂未通过", "检测请求未收到预期响应，请查看诊断结果。", "diagnostics", "网络预检失败: x"};
  EXPECT_EQ(to_compact_json(user_message_to_record(message)),
            R"({"title":"连接检查暂未通过","description":"检测请求未收到预期响应，请查看诊断结果。",)"
            R"("action":"diagnostics","details":"网络预检失败: x"})");
  EXPECT_EQ(to_compact_json(user_message_to_json_value(message)),
            R"({"action":"diagnostics","description":"检测请求未收到预期响应，请查看诊断结果。",)"
            R"("details":"网络预检失败: x","title":"连接检查暂未通过"})");
}

// The arrays are indexed by the numeric value of the enumerators, so they fix the declaration
// order as well as the words. An enumerator inserted in the middle shifts all later ones; a new
// one needs its word here at the same position.
TEST(CommandError, WordsCoverBothVocabularies) {
  const std::string codes[] = {"TUN_START_FAILED", "CORE_ERROR",         "STATE_CONFLICT", "PLATFORM_ERROR",
                               "INVALID_INPUT",    "NOT_FOUND",          "IO_ERROR",       "SUBSCRIPTION_ERROR",
                               "UPDATE_ERROR",     "CONFIG_ERROR",       "NETWORK_CHECK_FAILED"};
  for (std::size_t i = 0; i < std::size(codes); ++i) {
    EXPECT_EQ(error_code_word(static_cast<ErrorCode>(i)), codes[i]);
  }
  const std::string stages[] = {"tun_interface", "tun_route", "tun_dns", "tun_internet", "tun_cancelled",
                                "runtime",       "platform",  "input",   "state",        "storage",
                                "subscription",  "update",    "config",  "network"};
  for (std::size_t i = 0; i < std::size(stages); ++i) {
    EXPECT_EQ(error_stage_word(static_cast<ErrorStage>(i)), stages[i]);
  }
}

}  // namespace
}  // namespace brimvale
