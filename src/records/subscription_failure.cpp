/*
 * Picks fixed texts for a failed subscription in two independent ways.
 * explain_subscription_failure sees only the failure text and takes title and advice from the
 * first row of kRules that holds. subscription_status_error_text goes by the kind of error and
 * looks into the text only for a subscription failure, where a leading HTTP status comes before a
 * time-out. Both depend on the wording of the failure texts, so rewording one can move it to
 * another explanation.
 */
#include "records/subscription_failure.h"

#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>

#include "util/ascii_case.h"

namespace brimvale {
namespace {

// Always needs no needle; it closes the table so that a search finds a row for any text.
enum class Test : unsigned char { Equals, Contains, StartsWith, Always };

// The views point at string literals, so a title or advice handed out stays valid after the call.
struct ExplanationRule {
  Test test;
  std::array<std::string_view, 3> needles;  // any one of them; empty slots are unused
  std::string_view title;
  std::string_view advice;
};

// Tried in order; the download's own texts are worded so that each falls into the intended row.
constexpr ExplanationRule kRules[] = {
    {Test::Equals, {"订阅任务已取消"}, "订阅任务已取消", "原有配置未改变，添加表单已保留。"},
    {Test::Contains, {"规则资源未就绪"}, "订阅已下载，校验资源尚未就绪",
     "Mihomo 所需的地理规则资源缺失或下载失败。请检查资源下载网络后重试；原有配置未改变。"},
    {Test::Contains, {"网页"}, "服务商返回了网页内容",
     "请使用 Clash / Mihomo 订阅地址，而非登录页或分享页面；原有配置未改变。"},
    {Test::Contains, {"格式不是", "首次添加"}, "订阅内容不符合配置格式",
     "请使用服务商提供的 Clash / Mihomo YAML 订阅；原有配置未改变。"},
    {Test::StartsWith, {"HTTP 401", "HTTP 403"}, "订阅服务拒绝了请求",
     "请核对服务商要求的客户端标识（User-Agent）或重新复制订阅链接。其他客户端可用时，可填写相同的客户端标识后重试。"},
    {Test::StartsWith, {"HTTP 429"}, "订阅请求过于频繁", "请稍等片刻再试，避免连续点击刷新。"},
    {Test::StartsWith, {"HTTP 5"}, "订阅服务暂时异常", "服务商暂未返回可用结果，请稍后重试。"},
    {Test::Contains, {"超时"}, "获取订阅超时",
     "当前下载路径未在等待时间内取得完整响应。原有配置和节点已保留；可重试或在「订阅下载路径」中选择其他路径。"},
    {Test::Equals, {"订阅安全连接校验失败"}, "订阅安全连接未通过校验", "请检查系统时间，或联系服务商检查 HTTPS 证书。"},
    {Test::Equals, {"订阅安全连接握手中断", "订阅服务器连接失败", "订阅连接意外中断"}, "连接订阅服务未成功",
     "连接失败或中途断开，请检查当前网络路径后重试。原有配置未受影响。"},
    {Test::Equals, {"订阅域名解析失败"}, "订阅域名解析失败", "请检查 DNS 与当前网络连接后重试。"},
    {Test::Contains, {"为空", "UTF-8", "4 MiB"}, "订阅返回的内容需要检查",
     "请使用服务商提供的 Clash / Mihomo 订阅格式，并检查是否返回了空内容或超大文件。"},
    {Test::Always, {}, "订阅下载未完成", "请重试或核对服务商指定的订阅格式与客户端标识；原有配置未受影响。"},
};

// Always has to be answered before the search: its row has only empty needles, which the search
// skips, so it would never hold.
bool holds(const ExplanationRule& rule, std::string_view text) {
  if (rule.test == Test::Always) return true;
  return std::ranges::any_of(rule.needles, [&](std::string_view needle) {
    // An empty needle is found in every text, so without this skip the two unused slots of the
    // "HTTP 429" row would make it match everything.
    if (needle.empty()) return false;
    switch (rule.test) {
      case Test::Equals: return text == needle;
      case Test::Contains: return text.find(needle) != std::string_view::npos;
      case Test::StartsWith: return text.starts_with(needle);
      case Test::Always: break;
    }
    // Reached only by way of Always, which has already returned above.
    return true;
  });
}

// Apart from the HTTP status number, nothing of the failure's own text enters these lines.
constexpr std::string_view kStatusInputText = "订阅地址或请求参数无效；请检查订阅设置";
constexpr std::string_view kStatusStorageText = "订阅本地数据读写失败；请检查本地记录";
constexpr std::string_view kStatusConflictText = "订阅更新遇到状态冲突；请稍后重试";
constexpr std::string_view kStatusHttpPattern = "订阅请求失败：HTTP {}；已保留原配置和用量记录";
constexpr std::string_view kStatusTimeoutText = "订阅请求超时；已保留原配置和用量记录";
constexpr std::string_view kStatusRequestText = "订阅请求失败；已保留原配置和用量记录";
constexpr std::string_view kStatusConfigText = "订阅配置校验或应用失败；已保留原配置和用量记录";
constexpr std::string_view kStatusUnfinishedText = "订阅更新未完成；请稍后重试";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The status of a text that starts "HTTP " and exactly three digits naming a status from 100 to 599.
std::optional<int> leading_http_status(std::string_view text) {
  constexpr std::string_view kPrefix = "HTTP ";
  if (!text.starts_with(kPrefix)) return std::nullopt;
  const auto digits = text.substr(kPrefix.size());
  // The length is tested first because all_of would accept "50" or nothing at all, while the sum
  // below reads three digits.
  if (digits.size() < 3 || !std::ranges::all_of(digits.substr(0, 3), is_digit)) return std::nullopt;
  // Refuses a longer number: "HTTP 5031" is not taken as 503, but "HTTP 503" followed by the end
  // or a non-digit is.
  if (digits.size() > 3 && is_digit(digits[3])) return std::nullopt;
  // For "503" this is 5 * 100 + 0 * 10 + 3 = 503.
  const int status = (digits[0] - '0') * 100 + (digits[1] - '0') * 10 + (digits[2] - '0');
  if (status < 100 || status > 599) return std::nullopt;
  return status;
}

// The status is tried first, so "HTTP 504 timed out" gives the line with 504 and not the time-out
// line. The English words are compared in lower case, so "Timed out" counts too.
std::string subscription_request_text(std::string_view text) {
  // fmt::runtime leaves the pattern to be checked when it is used; a placeholder that does not fit
  // an int would throw there.
  if (const auto status = leading_http_status(text)) return fmt::format(fmt::runtime(kStatusHttpPattern), *status);
  if (text.find("超时") != std::string_view::npos || lower_ascii(text).find("timed out") != std::string::npos) {
    return std::string(kStatusTimeoutText);
  }
  return std::string(kStatusRequestText);
}

}  // namespace

// Kinds that only break, and any value without a case, end in the unfinished text after the
// switch.
std::string subscription_status_error_text(const AppError& failure) {
  using K = AppError::Kind;
  switch (failure.kind) {
    case K::InvalidInput: return std::string(kStatusInputText);
    case K::NotFound:
    case K::Io: return std::string(kStatusStorageText);
    case K::Conflict: return std::string(kStatusConflictText);
    case K::Subscription: return subscription_request_text(failure.text);
    case K::Config:
    case K::Runtime: return std::string(kStatusConfigText);
    case K::TunStartup:
    case K::Startup:
    case K::Update:
    case K::NetworkPreflight:
    case K::Platform: break;
  }
  return std::string(kStatusUnfinishedText);
}

// "HTTP 503" passes over the 401/403 and 429 rows and stops at "HTTP 5"; "HTTP 404" fits no row
// before the last and gets the general advice.
SubscriptionFailureExplanation explain_subscription_failure(std::string_view failure_text) {
  const auto rule = std::ranges::find_if(kRules, [&](const ExplanationRule& r) { return holds(r, failure_text); });
  // The last rule always holds, so `rule` is never the end.
  return {rule->title, rule->advice, kSubscriptionsAction};
}

}  // namespace brimvale
