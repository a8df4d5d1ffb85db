#pragma once
// TCP plumbing over plain sockets: listening and connecting on IPv4 loopback, reading a request head.

#include <expected>
#include <string>

namespace fake_mihomo {

// A listening socket; the error reads like Go's ("listen tcp 127.0.0.1:7890: bind: address already in use").
[[nodiscard]] std::expected<int, std::string> listen_tcp(const std::string& ip, int port);

[[nodiscard]] int bound_port(int fd);

[[nodiscard]] std::expected<int, std::string> connect_tcp(const std::string& ip, int port);

// Reads up to and including the blank line that ends an HTTP head. Bytes read past it stay in `extra`.
// Gives false at end of stream, on an error or when the head exceeds its limit.
[[nodiscard]] bool read_http_head(int fd, std::string& head, std::string& extra);

// Peer address as "ip" and "port" text.
void peer_of(int fd, std::string& ip, std::string& port);
void local_of(int fd, std::string& ip, std::string& port);

}  // namespace fake_mihomo
