/*
 * Checks the two ways a subscription failure is put into words for the user.
 * explain_subscription_failure works on the bare text and picks a title and advice by the first
 * rule that matches, while subscription_status_error_text starts from the error's kind and looks
 * into the text only for subscription errors. The tables therefore hold near misses and texts that
 * fit several rules, which fix the order of the rules as well as their result.
 */
#include "records/subscription_failure.h"

#include <string>

#include <gtest/gtest.h>

namespace brimvale {
namespace {

struct Explanation {
  std::string title;
  std::string advice;
};

// The explanations in the order they are tried.
const Explanation kExplanations[] = {
    {"订阅任务已取消", "原有配置未改变，添加表单已保留。"},
    {"订阅已下载，校验资源尚未就绪",
     "Mihomo 所需的地理规则资源缺失或下载失败。请检查资源下载网络后重试；原有配置未改变。"},
    {"服务商返回了网页内容", "请使用 Clash / Mihomo 订阅地址，而非登录页或分享页面；原有配置未改变。"},
    {"订阅内容不符合配置格式", "请使用服务商提供的 Clash / Mihomo YAML 订阅；原有配置未改变。"},
    {"订阅服务拒绝了请求",
     "请核对服务商要求的客户端标识（User-Agent）或重新复制订阅链接。其他客户端可用时，可填写相同的客户端标识后重试。"},
    {"订阅请求过于频繁", "请稍等片刻再试，避免连续点击刷新。"},
    {"订阅服务暂时异常", "服务商暂未返回可用结果，请稍后重试。"},
    {"获取订阅超时",
     "当前下载路径未在等待时间内取得完整响应。原有配置和节点已保留；可重试或在「订阅下载路径」中选择其他路径。"},
    {"订阅安全连接未通过校验", "请检查系统时间，或联系服务商检查 HTTPS 证书。"},
    {"连接订阅服务未成功", "连接失败或中途断开，请检查当前网络路径后重试。原有配置未受影响。"},
    {"订阅域名解析失败", "请检查 DNS 与当前网络连接后重试。"},
    {"订阅返回的内容需要检查", "请使用服务商提供的 Clash / Mihomo 订阅格式，并检查是否返回了空内容或超大文件。"},
    {"订阅下载未完成", "请重试或核对服务商指定的订阅格式与客户端标识；原有配置未受影响。"},
};

struct FailureCase {
  std::string text;
  // Because rows refer to explanations by position, inserting an entry in kExplanations means
  // renumbering the rows that point behind it. 12, the last entry, is the fallback for text no
  // rule matches, the empty text included.
  std::size_t explanation;  // index into kExplanations
};

// A text that mentions both a web page and a timeout gets entry 2, so the page rule comes before
// the timeout rule. The cancellation text has to match as a whole: with a suffix it drops to 12.
// An HTTP status counts only at the start of the text, so 403 with words before it also gives 12.
// A failed certificate check gives 8, but a broken handshake is treated as a connection failure,
// 9.
TEST(SubscriptionFailure, FirstMatchingRuleExplainsTheText) {
  const FailureCase cases[] = {
      {"订阅任务已取消", 0},
      {"订阅任务已取消（用户）", 12},
      {"规则资源未就绪：GeoIP", 1},
      {"订阅服务返回了网页而非配置", 2},
      {"网页加载超时", 2},
      {"订阅格式不是有效的 Clash / Mihomo YAML", 3},
      {"订阅服务未返回首次添加所需内容", 3},
      {"HTTP 401", 4},
      {"HTTP 403 Forbidden", 4},
      {"返回 HTTP 403", 12},
      {"HTTP 429", 5},
      {"HTTP 500", 6},
      {"HTTP 503", 6},
      {"HTTP 404", 12},
      {"订阅请求超时", 7},
      {"订阅正文读取超时", 7},
      {"订阅请求超时（兼容重试总计不超过 60 秒）", 7},
      {"订阅安全连接校验失败", 8},
      {"订阅安全连接握手中断", 9},
      {"订阅服务器连接失败", 9},
      {"订阅连接意外中断", 9},
      {"订阅域名解析失败", 10},
      {"订阅内容为空", 11},
      {"订阅内容不是 UTF-8 文本", 11},
      {"订阅内容超过 4 MiB 限制", 11},
      {"订阅请求发送或读取失败", 12},
      {"订阅请求参数无效", 12},
      {"", 12},
  };
  for (const auto& c : cases) {
    const auto explanation = explain_subscription_failure(c.text);
    EXPECT_EQ(explanation.title, kExplanations[c.explanation].title) << c.text;
    EXPECT_EQ(explanation.advice, kExplanations[c.explanation].advice) << c.text;
    EXPECT_EQ(explanation.action, "subscriptions");
  }
}

}  // namespace
}  // namespace brimvale

namespace brimvale {
namespace {

// A status is quoted only if the text starts with HTTP, a space and a three-digit number from 100
// to 599 that no further digit follows. So 599x gives 599, while 600, 099, 50 and 5031 give the
// general line. The row with a letter O in place of the zero has no status either and falls
// through to the timeout rule, which also accepts the English words in mixed case. For the other
// kinds the line is fixed.
TEST(SubscriptionStatusErrorText, OneLinePerKindAndTheHttpStatusWhenTheTextStartsWithOne) {
  const struct {
    AppError failure;
    std::string line;
  } cases[] = {
      {AppError::invalid_input("x"), "订阅地址或请求参数无效；请检查订阅设置"},
      {AppError::not_found("profile 1"), "订阅本地数据读写失败；请检查本地记录"},
      {AppError::io("disk"), "订阅本地数据读写失败；请检查本地记录"},
      {AppError::conflict("busy"), "订阅更新遇到状态冲突；请稍后重试"},
      {AppError::subscription("HTTP 503"), "订阅请求失败：HTTP 503；已保留原配置和用量记录"},
      {AppError::subscription("HTTP 404 Not Found"), "订阅请求失败：HTTP 404；已保留原配置和用量记录"},
      {AppError::subscription("HTTP 100"), "订阅请求失败：HTTP 100；已保留原配置和用量记录"},
      {AppError::subscription("HTTP 599x"), "订阅请求失败：HTTP 599；已保留原配置和用量记录"},
      {AppError::subscription("HTTP 600"), "订阅请求失败；已保留原配置和用量记录"},
      {AppError::subscription("HTTP 099"), "订阅请求失败；已保留原配置和用量记录"},
      {AppError::subscription("HTTP 5031"), "订阅请求失败；已保留原配置和用量记录"},
      {AppError::subscription("HTTP 50"), "订阅请求失败；已保留原配置和用量记录"},
      {AppError::subscription("got HTTP 503"), "订阅请求失败；已保留原配置和用量记录"},
      {AppError::subscription("HTTP 5O3 超时"), "订阅请求超时；已保留原配置和用量记录"},
      {AppError::subscription("获取订阅超时"), "订阅请求超时；已保留原配置和用量记录"},
      {AppError::subscription("operation Timed Out"), "订阅请求超时；已保留原配置和用量记录"},
      {AppError::subscription("连接被重置"), "订阅请求失败；已保留原配置和用量记录"},
      {AppError::config("bad yaml"), "订阅配置校验或应用失败；已保留原配置和用量记录"},
      {AppError::runtime("core"), "订阅配置校验或应用失败；已保留原配置和用量记录"},
      {AppError::update("u"), "订阅更新未完成；请稍后重试"},
      {AppError::platform("p"), "订阅更新未完成；请稍后重试"},
      {AppError::network_preflight("n", false), "订阅更新未完成；请稍后重试"},
      {AppError::startup(StartupFailure::PortInUse, "s"), "订阅更新未完成；请稍后重试"},
      {AppError::tun_startup(TunStage::Route, "t", true), "订阅更新未完成；请稍后重试"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure.text);
    EXPECT_EQ(subscription_status_error_text(c.failure), c.line);
  }
}

}  // namespace
}  // namespace brimvale
