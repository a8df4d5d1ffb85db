#pragma once
// Rule sets that hide addresses, credentials, identifiers and local paths in texts before they are
// stored or shown, and the retention window of the application log.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale {

// Application-log redaction looks at no more than this many code points of a text ...
inline constexpr std::size_t kRedactionInputLimit = 4096;
// ... and keeps no more than this many of the result.
inline constexpr std::size_t kRedactedTextLimit = 640;

// Replacement marks of the application-log rule set.
inline constexpr std::string_view kAddressMark = "[地址已隐藏]";
inline constexpr std::string_view kCredentialMark = "[凭据已隐藏]";
inline constexpr std::string_view kLocalPathMark = "[本地路径已隐藏]";

// For every application-log line and every command error's message: the first 4,096 code points, web
// addresses, credentials and local paths replaced by their marks, control characters (U+0000-U+001F,
// U+007F-U+009F) dropped, at most 640 code points kept. Ill-formed UTF-8 is repaired first.
[[nodiscard]] std::string redact_app_log_text(std::string_view text);

// For the core's output: URL queries, UUIDs and the values of secret-bearing keys and bearer tokens
// replaced; no cut and no removal of control characters. Ill-formed UTF-8 is repaired first.
[[nodiscard]] std::string redact_core_log_text(std::string_view text);

// An entry stamped at `timestamp_ms` stays when now - window <= timestamp <= now + 60 s (bounds saturate).
[[nodiscard]] bool is_within_app_log_retention(std::int64_t timestamp_ms, std::int64_t now_ms,
                                               std::int64_t window_ms);

// Removes, in place and keeping the order of the rest, every entry outside the retention window. An
// entry's time in milliseconds is its `timestamp` member unless `time_of` names another.
template <typename Container, typename TimeOf = decltype(&Container::value_type::timestamp)>
void retain_recent_app_log_entries(Container& entries, std::int64_t now_ms, std::int64_t window_ms,
                                   TimeOf time_of = &Container::value_type::timestamp) {
  std::erase_if(entries, [&](const auto& entry) {
    return !is_within_app_log_retention(std::invoke(time_of, entry), now_ms, window_ms);
  });
}

}  // namespace brimvale
