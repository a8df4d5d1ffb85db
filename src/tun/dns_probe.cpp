/*
 * Sends one DNS question out of a chosen interface and decides from the reply whether names
 * resolve there. A caller first gets a socket from tun_dns_probe_socket and then passes it to
 * tun_dns_probe, which connects, sends and receives one datagram. The received bytes and the
 * random query id go to validate_dns_probe_response, which collects addresses and aliases with
 * read_dns_name and follows the aliases from the queried name. Lengths and offsets taken from the
 * message are checked against its size before the bytes behind them are read.
 */
#include "tun/dns_probe.h"

#include <asio/buffer.hpp>
#include <asio/ip/address.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <charconv>
#include <map>
#include <vector>

#include <unistd.h>

#include "platform/tun_network.h"
#include "util/random.h"

namespace brimvale::tun {

namespace {

inline constexpr std::size_t kReceiveBuffer = 1500;
inline constexpr unsigned kMaxAnswers = 64;
inline constexpr std::string_view kQueryName = "example.com";

AppError dns_error(std::string_view text) { return AppError::tun_startup(TunStage::Dns, std::string(text), true); }

std::uint16_t read16(std::span<const std::uint8_t> message, std::size_t at) {
  return static_cast<std::uint16_t>((message[at] << 8) | message[at + 1]);
}

bool usable_address(std::span<const std::uint8_t> a) {
  if (a[0] == 255 && a[1] == 255 && a[2] == 255 && a[3] == 255) return false;
  if (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0) return false;
  if (a[0] == 127) return false;
  return a[0] < 224 || a[0] > 239;
}

// Reads one label of length `length` at `at` into `labels`; false when it runs out of the message,
// makes the name too long or holds a byte outside ASCII.
bool take_label(std::span<const std::uint8_t> message, std::size_t at, std::size_t length, std::size_t& encoded,
                std::vector<std::string>& labels) {
  // `at` is the length byte, so the text starts one later: "example" at 12 needs 12 + 1 + 7 = 20
  // bytes of message.
  if (at + 1 + length > message.size()) return false;
  encoded += length + 1;
  // The sum runs over all labels of a name, including those reached through pointers. With the
  // closing zero byte, 254 makes the 255 bytes DNS allows.
  if (encoded > 254) return false;
  std::string label;
  for (std::size_t i = 0; i < length; ++i) {
    std::uint8_t byte = message[at + 1 + i];
    if (byte >= 0x80) return false;
    // DNS names ignore case. Lowering here lets the query name comparison and the map lookups work
    // on plain strings.
    if (byte >= 'A' && byte <= 'Z') byte = static_cast<std::uint8_t>(byte - 'A' + 'a');
    label.push_back(static_cast<char>(byte));
  }
  labels.push_back(std::move(label));
  return true;
}

std::string join(const std::vector<std::string>& labels) {
  std::string name;
  for (const auto& label : labels) {
    if (!name.empty()) name.push_back('.');
    name += label;
  }
  return name;
}

std::optional<asio::ip::udp::endpoint> parse_target(std::string_view target) {
  // Splitting at the last colon keeps the colons of a bracketed IPv6 host, as in "[::1]:53", out
  // of the port.
  const auto colon = target.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = target.substr(0, colon);
  const std::string_view port_text = target.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  const auto [end, parsed] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The whole port text must be digits: "53x" stops before the end and an empty port fails to
  // parse.
  if (parsed != std::errc{} || end != port_text.data() + port_text.size() || port > 65535) return std::nullopt;
  asio::error_code error;
  const auto address = asio::ip::make_address(std::string(host), error);
  if (error) return std::nullopt;
  return asio::ip::udp::endpoint(address, static_cast<std::uint16_t>(port));
}

}  // namespace

std::array<std::uint8_t, kDnsQueryLength> build_dns_probe_query(std::uint16_t id) {
  // Id in network byte order, flags 0x0100 (recursion desired), one question and three zero counts
  // make 12 bytes. The name with its length bytes takes 13, type A and class IN take 4, 29 in all.
  return {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id & 0xFF), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0,
          7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0, 0, 1, 0, 1};
}

std::optional<std::string> read_dns_name(std::span<const std::uint8_t> message, std::size_t& offset) {
  // `k` is a step budget that ends pointer loops. A plain label costs 1, a pointer 2 and each
  // further pointer in a chain 1, so a pointer to itself stops at 129.
  unsigned k = 0;
  std::size_t encoded = 0;
  bool followed = false;
  std::size_t position = offset;
  std::vector<std::string> labels;
  for (;;) {
    if (k > 127) return std::nullopt;
    if (position >= message.size()) return std::nullopt;
    const std::uint8_t byte = message[position];
    if (byte == 0) {
      // Once a pointer has been followed, `offset` stays put, because the record goes on right
      // after the pointer and not where the name ends. A failure can leave `offset` partly
      // advanced, so it has no use after an empty result.
      if (!followed) offset = position + 1;
      return join(labels);
    }
    if (byte >= 0xC0) {
      if (position + 1 >= message.size()) return std::nullopt;
      if (!followed) offset = position + 2;
      if (k == 127) return std::nullopt;
      k += 2;
      // The low six bits and the next byte form the position: C0 0C gives 12, the first byte after
      // the header.
      std::size_t target = static_cast<std::size_t>(((byte & 0x3F) << 8) | message[position + 1]);
      if (target >= message.size()) return std::nullopt;
      while (message[target] >= 0xC0) {
        if (target + 1 >= message.size()) return std::nullopt;
        target = static_cast<std::size_t>(((message[target] & 0x3F) << 8) | message[target + 1]);
        if (target >= message.size()) return std::nullopt;
        k += 1;
        if (k >= 129) return std::nullopt;
      }
      followed = true;
      const std::uint8_t length = message[target];
      if (length == 0) return join(labels);
      if (length >= 0x40) return std::nullopt;
      // The label at the pointer's target is read without counting a step.
      if (!take_label(message, target, length, encoded, labels)) return std::nullopt;
      position = target + 1 + length;
      continue;
    }
    // 0x40 to 0xBF is neither a label length, which ends at 63, nor a pointer.
    if (byte >= 0x40) return std::nullopt;
    k += 1;
    if (!take_label(message, position, byte, encoded, labels)) return std::nullopt;
    position += 1 + byte;
    if (!followed) offset = position;
  }
}

std::optional<std::string_view> validate_dns_probe_response(std::span<const std::uint8_t> message,
                                                            std::uint16_t expected_id) {
  if (message.size() < 4 || read16(message, 0) != expected_id) return kDnsInvalidText;
  // The mask keeps the response bit, the opcode and the truncation bit. 0x81 and 0x85 pass, while
  // 0x83, a truncated reply, gives 0x82 and fails.
  if ((message[2] & 0xFA) != 0x80) return kDnsInvalidText;
  // The code is read before the counts, so an error reply cut down to four bytes still gets its
  // own text.
  const unsigned rcode = message[3] & 0x0F;
  if (rcode == 2) return kDnsServfailText;
  if (rcode != 0) return kDnsRefusedText;
  if (message.size() < 8 || read16(message, 4) != 1) return kDnsInvalidText;
  const unsigned answers = read16(message, 6);
  if (answers < 1 || answers > kMaxAnswers || message.size() < 12) return kDnsInvalidText;

  std::size_t offset = 12;
  const auto question = read_dns_name(message, offset);
  if (!question || *question != kQueryName) return kDnsInvalidText;
  if (offset + 4 > message.size() || read16(message, offset) != 1 || read16(message, offset + 2) != 1) {
    return kDnsInvalidText;
  }
  offset += 4;

  // Addresses and aliases are collected first and linked afterwards, so the order of the records
  // doesn't matter.
  std::map<std::string, bool> answered;
  std::map<std::string, std::string> aliases;
  for (unsigned i = 0; i < answers; ++i) {
    auto owner = read_dns_name(message, offset);
    // Type, class, a four-byte TTL and the data length make the ten fixed bytes after the owner
    // name.
    if (!owner || offset + 10 > message.size()) return kDnsInvalidText;
    const std::uint16_t type = read16(message, offset);
    const std::uint16_t klass = read16(message, offset + 2);
    const std::uint16_t length = read16(message, offset + 8);
    const std::size_t data = offset + 10;
    if (data + length > message.size()) return kDnsInvalidText;
    if (klass == 1 && type == 1 && length == 4) {
      if (usable_address(message.subspan(data, 4))) answered[*owner] = true;
    } else if (klass == 1 && type == 5) {
      std::size_t end = data;
      auto target = read_dns_name(message, end);
      // The alias must fill its data exactly; a compressed one counts with the two bytes of its
      // pointer.
      if (!target || end != data + length) return kDnsInvalidText;
      aliases[*owner] = std::move(*target);
    }
    offset = data + length;
  }

  std::string current(kQueryName);
  // A chain of n aliases needs n + 1 lookups. The bound also ends a circle such as a to b to a.
  for (unsigned looked = 0; looked < answers + 1; ++looked) {
    if (answered.contains(current)) return std::nullopt;
    const auto next = aliases.find(current);
    if (next == aliases.end()) break;
    current = next->second;
  }
  return kDnsNoAddressText;
}

Result<asio::ip::udp::socket> tun_dns_probe_socket(const asio::any_io_executor& executor, std::uint32_t index) {
  auto opened = platform::open_pinned_udp_socket(index);
  if (!opened) {
    switch (opened.error().step) {
      case platform::PinnedSocketStep::Create: return fail(dns_error(kDnsSocketCreateText));
      case platform::PinnedSocketStep::Restrict: return fail(dns_error(kDnsSocketRestrictText));
      case platform::PinnedSocketStep::NonBlocking: return fail(dns_error(kDnsSocketModeText));
    }
  }
  asio::ip::udp::socket socket(executor);
  asio::error_code error;
  socket.assign(asio::ip::udp::v4(), *opened, error);
  // The socket owns the descriptor only after a successful assign, so on failure it has to be
  // closed by hand.
  if (error) {
    ::close(*opened);
    return fail(dns_error(kDnsSocketRegisterText));
  }
  return socket;
}

asio::awaitable<Result<void>> tun_dns_probe(asio::ip::udp::socket& socket, std::string target) {
  const auto id = static_cast<std::uint16_t>(random_below(65536));
  const auto query = build_dns_probe_query(id);
  const auto peer = parse_target(target);
  if (!peer) co_return fail(dns_error(kDnsConnectText));
  asio::error_code error;
  // Errors land in `error` instead of being thrown, and the next operation overwrites it, so it is
  // checked after each await.
  auto token = asio::redirect_error(asio::use_awaitable, error);
  // Connecting a UDP socket sends nothing; it fixes the peer, so datagrams from other senders
  // aren't delivered.
  co_await socket.async_connect(*peer, token);
  if (error) co_return fail(dns_error(kDnsConnectText));
  (void)co_await socket.async_send(asio::buffer(query), token);
  if (error) co_return fail(dns_error(kDnsSendText));
  std::vector<std::uint8_t> buffer(kReceiveBuffer, 0);
  // The first datagram decides; there is no second receive if it fails validation.
  const std::size_t received = co_await socket.async_receive(asio::buffer(buffer), token);
  if (error) co_return fail(dns_error(kDnsReceiveText));
  if (const auto failure = validate_dns_probe_response(std::span(buffer.data(), received), id)) {
    co_return fail(dns_error(*failure));
  }
  co_return Result<void>{};
}

}  // namespace brimvale::tun
