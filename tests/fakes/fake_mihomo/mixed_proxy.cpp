#include "mixed_proxy.h"

#include "control.h"
#include "journal.h"
#include "logger.h"
#include "net.h"
#include "support.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <mutex>
#include <thread>

namespace fake_mihomo {
namespace {

// Serves as the listen address, the dial address and the exact text a remap value must have as its
// host.
constexpr const char* kLoopback = "127.0.0.1";
constexpr const char* kBadGateway = "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

// Guards listener_fd; it is not recursive, so stop_mixed_proxy must not be called while it is
// held.
std::mutex listener_mutex;
// -1 means that no listener is running.
int listener_fd = -1;

struct Destination {
  std::string host;
  int port = 0;
};

// Filled by parse_proxy_head or by serve_socks5. For SOCKS5 the method is the word "SOCKS5" and
// the target is rebuilt from the binary address, so the journal reads the same for both protocols.
struct ProxyRequest {
  std::string method;
  std::string target;
  std::string version;
  Destination destination;
  std::string origin_head;  // the head rewritten for the origin server (absolute-form only)
};

// The whole text must be a number from 1 to 65535: "80x" fails because parsing stops before the
// end, and "0" fails the range check. The port may be written even when the result is false.
bool parse_port(std::string_view text, int& port) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  return !text.empty() && error == std::errc() && end == text.data() + text.size() && port > 0 && port < 65536;
}

// Splits "host:port", and "[::1]:8080" into ::1 and 8080 with the brackets removed. A default_port
// of 0 makes the port mandatory, since a missing one then yields false. On failure, out may be
// partly filled.
bool split_host_port(std::string_view authority, int default_port, Destination& out) {
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    out.host = std::string(authority.substr(1, close - 1));
    authority.remove_prefix(close + 1);
    if (authority.empty()) return (out.port = default_port) > 0;
    return authority.front() == ':' && parse_port(authority.substr(1), out.port);
  }
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) {
    out.host = std::string(authority);
    out.port = default_port;
    return !out.host.empty() && default_port > 0;
  }
  out.host = std::string(authority.substr(0, colon));
  return !out.host.empty() && parse_port(authority.substr(colon + 1), out.port);
}

// Rewrites an absolute-form head into origin form, dropping hop-by-hop proxy headers.
bool rewrite_head(const std::string& head, ProxyRequest& request) {
  std::string_view target = request.target;
  const bool https = target.starts_with("https://");
  if (!target.starts_with("http://") && !https) return false;
  target.remove_prefix(https ? 8 : 7);
  const auto slash = target.find('/');
  // Without a slash, find gives npos and substr takes the whole rest as the authority, while the
  // path becomes "/".
  const std::string_view authority = target.substr(0, slash);
  const std::string path = slash == std::string_view::npos ? "/" : std::string(target.substr(slash));
  if (!split_host_port(authority, https ? 443 : 80, request.destination)) return false;
  std::string out = request.method + " " + path + " " + request.version + "\r\n";
  // Starts just after the request line, which has already been rebuilt above.
  std::size_t position = head.find("\r\n") + 2;
  while (position < head.size()) {
    const auto end = head.find("\r\n", position);
    // An empty line marks the end of the headers.
    if (end == std::string::npos || end == position) break;
    const std::string line = head.substr(position, end - position);
    position = end + 2;
    const std::string name = lower_ascii(line.substr(0, line.find(':')));
    if (name == "proxy-connection" || name == "proxy-authorization" || name == "connection" || name == "keep-alive") continue;
    out += line + "\r\n";
  }
  // Replaces the client's own connection headers and asks the origin to close after one response.
  // Later bytes on this socket are relayed raw, so a second request would reach the origin without
  // being rewritten.
  out += "Connection: close\r\n\r\n";
  request.origin_head = std::move(out);
  return true;
}

bool parse_proxy_head(const std::string& head, ProxyRequest& request) {
  const std::string line = head.substr(0, head.find("\r\n"));
  const auto first = line.find(' ');
  // Takes the last space, so the version is the final word; a line with a single space gives
  // second == first and is refused.
  const auto second = line.rfind(' ');
  if (first == std::string::npos || second == first) return false;
  request.method = line.substr(0, first);
  request.target = line.substr(first + 1, second - first - 1);
  request.version = line.substr(second + 1);
  // CONNECT has no default port, so "localhost" alone is refused while "localhost:443" is
  // accepted.
  if (request.method == "CONNECT") return split_host_port(request.target, 0, request.destination);
  return rewrite_head(head, request);
}

bool is_ipv4_literal(const std::string& host) {
  in_addr address{};
  return ::inet_pton(AF_INET, host.c_str(), &address) == 1;
}

// The loopback port to connect to, or nothing when the destination lies outside 127.0.0.1.
std::optional<int> loopback_port_for(const Destination& destination) {
  const nlohmann::json control = current_control();
  if (auto remap = control.find("remap"); remap != control.end() && remap->is_object()) {
    const std::string key = fmt::format("{}:{}", destination.host, destination.port);
    if (auto it = remap->find(key); it != remap->end() && it->is_string()) {
      Destination to;
      if (split_host_port(it->get<std::string>(), 0, to) && to.host == kLoopback) return to.port;
      return std::nullopt;
    }
  }
  if (destination.host == kLoopback || lower_ascii(destination.host) == "localhost") return destination.port;
  return std::nullopt;
}

// Copies bytes both ways until both directions have ended or one fails. Side 0 is the client and
// side 1 the upstream. It closes neither socket; carry does that afterwards.
void relay(int client, int upstream, LiveConnection& connection, CoreState& state) {
  pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
  bool open[2] = {true, true};
  char buffer[16384];
  while (open[0] || open[1]) {
    // A side at end of stream stays readable, so asking for POLLIN again would make poll return at
    // once every time.
    fds[0].events = open[0] ? POLLIN : 0;
    fds[1].events = open[1] ? POLLIN : 0;
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int side = 0; side < 2; ++side) {
      if (!open[side] || (fds[side].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t got = ::recv(fds[side].fd, buffer, sizeof buffer, 0);
      const int other = fds[1 - side].fd;
      // End of stream on one side is passed on as a half-close, so the other direction can still
      // finish, for instance a response after the client stopped sending. A receive error ends
      // both directions.
      if (got <= 0) {
        open[side] = false;
        ::shutdown(other, SHUT_WR);
        if (got < 0) open[1 - side] = false;
        continue;
      }
      if (!write_all(other, std::string_view(buffer, static_cast<std::size_t>(got)))) {
        open[0] = open[1] = false;
        break;
      }
      if (side == 0) {
        connection.upload += got;
        state.count_traffic(got, 0);
      } else {
        connection.download += got;
        state.count_traffic(0, got);
      }
    }
  }
}

// A destination goes under either destinationIP or host and the other stays empty; only IPv4
// literals count as an IP here. log_connection reads sourceIP and sourcePort as strings, so they
// must keep that type.
nlohmann::json connection_metadata(int client, const ProxyRequest& request, const std::string& inbound_type) {
  std::string source_ip, source_port, inbound_ip, inbound_port;
  peer_of(client, source_ip, source_port);
  local_of(client, inbound_ip, inbound_port);
  const bool literal = is_ipv4_literal(request.destination.host);
  return {{"network", "tcp"},
          {"type", inbound_type},
          {"sourceIP", source_ip},
          {"destinationIP", literal ? request.destination.host : ""},
          {"sourceGeoIP", nullptr},
          {"destinationGeoIP", nullptr},
          {"sourceIPASN", ""},
          {"destinationIPASN", ""},
          {"sourcePort", source_port},
          {"destinationPort", std::to_string(request.destination.port)},
          {"inboundIP", inbound_ip},
          {"inboundPort", inbound_port},
          {"inboundName", "DEFAULT-MIXED"},
          {"inboundUser", ""},
          {"host", literal ? "" : request.destination.host},
          {"dnsMode", "normal"},
          {"uid", 0},
          {"process", ""},
          {"processPath", ""},
          {"specialProxy", ""},
          {"specialRules", ""},
          {"remoteDestination", ""},
          {"dscp", 0},
          {"sniffHost", ""}};
}

void journal_proxy(const ProxyRequest& request, const std::string& outcome) {
  journal({{"kind", "proxy"}, {"method", request.method}, {"target", request.target}, {"outcome", outcome}});
}

void log_connection(const nlohmann::json& metadata, const ProxyRequest& request, const RouteDecision& decision) {
  const std::string match = decision.rule.empty() ? "" : fmt::format("match {}({}) ", decision.rule, decision.rule_payload);
  // With chains {A, B} and outbound A this prints "B[A]"; with one chain entry or none it prints
  // just the outbound.
  const std::string via = decision.chains.size() > 1 ? fmt::format("{}[{}]", decision.chains.back(), decision.outbound) : decision.outbound;
  core_log("info", fmt::format("[TCP] {}:{} --> {}:{} {}using {}", metadata["sourceIP"].get<std::string>(),
                               metadata["sourcePort"].get<std::string>(), request.destination.host, request.destination.port, match, via));
}

// How a request that cannot be carried ends: an HTTP request gets 502; a tunnel was already answered
// as established, so it just closes, as the core's do.
void fail_request(int client, bool tunnel) {
  if (!tunnel) write_all(client, kBadGateway);
  ::close(client);
}

// Carries one request to its destination: a tunnel (answered already) is relayed as it is, an HTTP
// request goes upstream in origin form; `extra` is what the client sent past its head.
void carry(int client, CoreState& state, const ProxyRequest& request, const std::string& inbound_type, bool tunnel,
           const std::string& extra) {
  // From here on carry owns the client socket: each path below closes it, directly or through
  // fail_request.
  if (state.suspended()) {
    journal_proxy(request, "suspended");
    return fail_request(client, tunnel);
  }
  // The decision is taken on the destination as written, before any socket is opened for it.
  const std::optional<int> port = loopback_port_for(request.destination);
  if (!port) {
    journal_proxy(request, "refused");
    return fail_request(client, tunnel);
  }
  // Routing sees the requested host and port, not the remapped loopback port, so rules match what
  // the client asked for.
  const RouteDecision decision = state.route(request.destination.host, request.destination.port);
  if (decision.outbound == "REJECT" || decision.outbound == "REJECT-DROP") {
    journal_proxy(request, "rejected");
    return fail_request(client, tunnel);
  }
  auto upstream = connect_tcp(kLoopback, *port);
  if (!upstream) {
    journal_proxy(request, "unreachable");
    return fail_request(client, tunnel);
  }
  journal_proxy(request, "connected");
  auto connection = std::make_shared<LiveConnection>();
  connection->id = new_uuid_v4();
  connection->metadata = connection_metadata(client, request, inbound_type);
  connection->start = rfc3339_nano_now();
  connection->chains = decision.chains;
  connection->rule = decision.rule;
  connection->rule_payload = decision.rule_payload;
  const int upstream_fd = *upstream;
  // Only shuts the sockets down: that wakes the poll in relay, which sees end of stream and
  // returns, and this thread then closes the descriptors itself.
  connection->close = [client, upstream_fd] {
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(upstream_fd, SHUT_RDWR);
  };
  log_connection(connection->metadata, request, decision);
  state.add_connection(connection);
  // A tunnel has no head to forward. For HTTP the rewritten head must go before extra, which can
  // hold the start of the request body.
  const bool sent = tunnel || write_all(upstream_fd, request.origin_head);
  if (sent && (extra.empty() || write_all(upstream_fd, extra))) relay(client, upstream_fd, *connection, state);
  // Unregistered before the closes, because the close callback holds bare descriptor numbers that
  // the system may reuse.
  state.remove_connection(connection->id);
  ::close(upstream_fd);
  ::close(client);
}

// Never reads past count, so later bytes stay in the socket for the next reader. A count of 0
// succeeds with an empty string; end of stream before count bytes is a failure.
bool receive_exactly(int fd, std::size_t count, std::string& out) {
  out.clear();
  while (out.size() < count) {
    char buffer[256];
    const ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, count - out.size()), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return true;
}

// SOCKS5 without authentication, CONNECT only. The core answers success before it dials.
void serve_socks5(int client, CoreState& state) {
  // Version, status, reserved byte, address type 1, then a zero address and port. The zero bytes
  // are why replies are sent with an explicit size.
  constexpr char kSuccess[] = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  constexpr char kUnsupported[] = {5, 7, 0, 1, 0, 0, 0, 0, 0, 0};
  std::string bytes;
  // The second byte gives the number of methods that follow, and one of them must be 0, no
  // authentication. For 05 02 00 02 the list is 00 02, which passes. The count is passed by value
  // before bytes is cleared for reuse.
  if (!receive_exactly(client, 2, bytes) || !receive_exactly(client, static_cast<unsigned char>(bytes[1]), bytes) ||
      bytes.find('\0') == std::string::npos) {
    write_all(client, std::string_view("\x05\xff", 2));
    ::close(client);
    return;
  }
  write_all(client, std::string_view("\x05\x00", 2));
  std::string head;
  if (!receive_exactly(client, 4, head) || head[0] != 5) {
    ::close(client);
    return;
  }
  ProxyRequest request;
  request.method = "SOCKS5";
  // A failed read in any branch below falls through to the final else, which closes the client
  // just as an unknown address type does.
  const int address_type = head[3];
  if (address_type == 1 && receive_exactly(client, 4, bytes)) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, bytes.data(), text, sizeof text);
    request.destination.host = text;
  } else if (address_type == 3 && receive_exactly(client, 1, bytes) &&
             receive_exactly(client, static_cast<unsigned char>(bytes[0]), bytes)) {
    request.destination.host = bytes;
  } else if (address_type == 4 && receive_exactly(client, 16, bytes)) {
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
    request.destination.host = text;
  } else {
    ::close(client);
    return;
  }
  if (!receive_exactly(client, 2, bytes)) {
    ::close(client);
    return;
  }
  // The port is big-endian: 0x1F 0x90 gives 31 * 256 + 144 = 8080. The casts keep bytes of 0x80
  // and above from turning negative.
  request.destination.port = (static_cast<unsigned char>(bytes[0]) << 8) | static_cast<unsigned char>(bytes[1]);
  const bool ipv6 = request.destination.host.find(':') != std::string::npos;
  request.target = ipv6 ? fmt::format("[{}]:{}", request.destination.host, request.destination.port)
                        : fmt::format("{}:{}", request.destination.host, request.destination.port);
  // The command is judged only after the address and port are read, so the target is known and the
  // request fully consumed before the reply.
  if (head[1] != 1) {
    write_all(client, std::string_view(kUnsupported, sizeof kUnsupported));
    ::close(client);
    return;
  }
  write_all(client, std::string_view(kSuccess, sizeof kSuccess));
  // extra is empty because receive_exactly left any early tunnel data in the socket, where relay
  // will pick it up.
  carry(client, state, request, "Socks5", true, "");
}

void serve_client(int client, CoreState& state) {
  char first = 0;
  // Peeking leaves the byte queued, so the chosen parser still reads the stream from its start. A
  // value of 5 is the SOCKS version and cannot begin an HTTP method.
  if (::recv(client, &first, 1, MSG_PEEK) == 1 && first == 5) return serve_socks5(client, state);
  std::string head, extra;
  ProxyRequest request;
  if (!read_http_head(client, head, extra) || !parse_proxy_head(head, request)) {
    write_all(client, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    ::close(client);
    return;
  }
  const bool tunnel = request.method == "CONNECT";
  // The core answers a CONNECT before it dials: a destination it cannot reach closes the tunnel.
  if (tunnel && !write_all(client, request.version + " 200 Connection established\r\n\r\n")) {
    ::close(client);
    return;
  }
  // For a CONNECT, extra is tunnel data sent before our answer and must still reach the upstream.
  carry(client, state, request, tunnel ? "HTTPS" : "HTTP", tunnel, extra);
}

}  // namespace

// Replaces a running listener and returns the port read from the new socket, or the listen error.
// The detached threads hold state by reference, so it must outlive them all.
std::expected<int, std::string> start_mixed_proxy(CoreState& state, int port) {
  stop_mixed_proxy();
  auto fd = listen_tcp(kLoopback, port);
  if (!fd) return std::unexpected(fd.error());
  {
    std::lock_guard lock(listener_mutex);
    listener_fd = *fd;
  }
  // The accept thread works on its own copy of the descriptor and so needs no lock.
  const int listening = *fd;
  std::thread([listening, &state] {
    for (;;) {
      const int client = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        // An interrupted call or a client that left before being accepted must not end the
        // listener; other errors do, including the one caused by stop_mixed_proxy.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::thread([client, &state] { serve_client(client, state); }).detach();
    }
  }).detach();
  return bound_port(listening);
}

// The shutdown wakes a blocked accept so its thread can leave. Connections already accepted carry
// on, and a repeated call does nothing.
void stop_mixed_proxy() {
  std::lock_guard lock(listener_mutex);
  if (listener_fd < 0) return;
  ::shutdown(listener_fd, SHUT_RDWR);
  ::close(listener_fd);
  listener_fd = -1;
}

}  // namespace fake_mihomo
