#pragma once
// The names of the events the native side sends to the page, in one place. Each is sent with one
// payload form: the record named beside it, written as compact JSON at the moment of sending.

#include <array>
#include <string_view>

namespace brimvale::events {

inline constexpr std::string_view kAppLifecycle = "app-lifecycle";                         // AppLifecycleStatus
inline constexpr std::string_view kAppUpdateChanged = "app-update-changed";                // null
inline constexpr std::string_view kConnectionFeedback = "connection-feedback";             // ConnectionFeedbackSnapshot
inline constexpr std::string_view kGlobalTraffic = "global-traffic";                       // GlobalTrafficSnapshot
inline constexpr std::string_view kNavigateView = "navigate-view";                         // the string "overview"
inline constexpr std::string_view kNetworkSafetyReport = "network-safety-report";          // NetworkSafetyReport
inline constexpr std::string_view kProxyControlState = "proxy-control-state";              // ProxyControlSnapshot
inline constexpr std::string_view kProxyStopFinished = "proxy-stop-finished";              // true or false
inline constexpr std::string_view kSessionResumeStatus = "session-resume-status";          // SessionResumeStatus
inline constexpr std::string_view kSubscriptionTask = "subscription-task";                 // SubscriptionTask
inline constexpr std::string_view kSubscriptionUsageUpdated = "subscription-usage-updated";  // SubscriptionUsageUpdate

inline constexpr std::array<std::string_view, 11> kAll = {
    kAppLifecycle,     kAppUpdateChanged,   kConnectionFeedback,  kGlobalTraffic,
    kNavigateView,     kNetworkSafetyReport, kProxyControlState,  kProxyStopFinished,
    kSessionResumeStatus, kSubscriptionTask, kSubscriptionUsageUpdated,
};

// The one view "navigate-view" ever names.
inline constexpr std::string_view kNavigateViewTarget = "overview";

}  // namespace brimvale::events
