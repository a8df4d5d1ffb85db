#pragma once
// What the user is told about a failed subscription download, chosen from the failure text alone
// (the text is the only carrier of a subscription failure's meaning).

#include <string>
#include <string_view>

#include "util/app_error.h"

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

// The short line a profile's subscription status keeps as the last error of a failed update: one
// fixed sentence per kind of error; a subscription failure names its HTTP status when its text starts
// with one ("HTTP 503", not followed by a fourth digit, 100 to 599) and says time-out when its text
// does.
[[nodiscard]] std::string subscription_status_error_text(const AppError& failure);

}  // namespace brimvale
