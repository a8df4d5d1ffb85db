#pragma once
// What the user is told about a failed subscription download, chosen from the failure text alone
// (the text is the only carrier of a subscription failure's meaning).

#include <string_view>

namespace brimvale {

// The page's way out for every subscription failure: its subscriptions view.
inline constexpr std::string_view kSubscriptionsAction = "subscriptions";

struct SubscriptionFailureExplanation {
  std::string_view title;
  std::string_view advice;
  std::string_view action;  // always kSubscriptionsAction
};

// The first matching rule (cancellation, missing rule resources, an HTML page, a format problem,
// HTTP 401/403, 429, 5xx, time-out, certificate, connection, DNS, content checks) decides; anything
// else gets a general explanation. The texts are static.
[[nodiscard]] SubscriptionFailureExplanation explain_subscription_failure(std::string_view failure_text);

}  // namespace brimvale
