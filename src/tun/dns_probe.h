#pragma once
// The DNS probe of a TUN start: one query for "example.com" sent to a public resolver over a UDP
// socket pinned to the TUN adapter, and a strict reading of the answer. Every failure is a TUN start
// error of the DNS stage, retryable. The probe has no time limit of its own: the caller bounds it.

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/result.h"

namespace brimvale::tun {

inline constexpr std::string_view kDnsProbeTarget = "1.1.1.1:53";
inline constexpr std::size_t kDnsQueryLength = 29;

inline constexpr std::string_view kDnsSocketCreateText = "无法创建 TUN DNS 检测套接字";
inline constexpr std::string_view kDnsSocketRestrictText = "无法将 DNS 检测限定到 TUN 网卡；未发送检测请求";
inline constexpr std::string_view kDnsSocketModeText = "DNS 检测套接字初始化失败";
inline constexpr std::string_view kDnsSocketRegisterText = "DNS 检测调度初始化失败";
inline constexpr std::string_view kDnsConnectText = "TUN DNS 检测套接字连接失败";
inline constexpr std::string_view kDnsSendText = "TUN DNS 检测请求未发送";
inline constexpr std::string_view kDnsReceiveText = "TUN DNS 响应读取失败";
inline constexpr std::string_view kDnsInvalidText = "TUN DNS 返回无效响应；未确认本地 DNS 就绪";
inline constexpr std::string_view kDnsServfailText = "TUN DNS 返回 SERVFAIL；请检查内置 DNS 是否启用及其上游配置";
inline constexpr std::string_view kDnsRefusedText = "TUN DNS 查询被拒绝或未解析成功";
inline constexpr std::string_view kDnsNoAddressText = "TUN DNS 尚未返回有效 A 记录";

[[nodiscard]] std::array<std::uint8_t, kDnsQueryLength> build_dns_probe_query(std::uint16_t id);

// Nothing when the answer is acceptable, else its failure text.
[[nodiscard]] std::optional<std::string_view> validate_dns_probe_response(std::span<const std::uint8_t> message,
                                                                          std::uint16_t expected_id);

// The name at `offset`, labels lowered and joined by "."; nothing when malformed. On success `offset`
// moves past the name as encoded there.
[[nodiscard]] std::optional<std::string> read_dns_name(std::span<const std::uint8_t> message, std::size_t& offset);

// A socket whose datagrams leave only through interface `index`, on `executor`.
[[nodiscard]] Result<asio::ip::udp::socket> tun_dns_probe_socket(const asio::any_io_executor& executor,
                                                                 std::uint32_t index);

// One exchange with `target` ("address:port").
[[nodiscard]] asio::awaitable<Result<void>> tun_dns_probe(asio::ip::udp::socket& socket, std::string target);

}  // namespace brimvale::tun
