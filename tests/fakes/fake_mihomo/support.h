#pragma once
// Small helpers shared by the fake core's modules: clock text, ids, the Go-style JSON writer,
// base64 and percent decoding, logrus-style log lines.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace fake_mihomo {

// RFC 3339 with nanoseconds in local time ("Z" when the offset is zero): trailing zeros trimmed as Go's
// RFC3339Nano does, or all nine digits as the core's log lines carry them.
[[nodiscard]] std::string rfc3339_nano_now(bool all_digits = false);

[[nodiscard]] std::string new_uuid_v4();

// JSON as Go's encoder writes it: keys sorted, <, > and & escaped, a trailing line feed.
[[nodiscard]] std::string go_json(const nlohmann::json& value);

[[nodiscard]] std::optional<std::string> base64_decode(std::string_view text);

// Strict percent decoding; a malformed escape gives nothing.
[[nodiscard]] std::optional<std::string> percent_decode(std::string_view text);

// One line of logrus's text formatter (no TTY): time="..." level=info msg="..." and a line feed.
[[nodiscard]] std::string log_line(std::string_view level, std::string_view message);

// Writes every byte or gives up on the first error; used for pipes and sockets.
bool write_all(int fd, std::string_view bytes);

[[nodiscard]] std::string lower_ascii(std::string_view text);

// A domain as the core stores it for its rules: lower-cased (Unicode), each label with other than
// ASCII letters in its punycode form ("例子.中国" → "xn--fsqu00a.xn--fiqs8s").
[[nodiscard]] std::string domain_to_ascii(std::string_view domain);

}  // namespace fake_mihomo
