/*
 * Runs a scripted DNS server on one UDP socket. The constructor binds the socket and starts a
 * thread in serve, which turns a received query into its own reply. The test steers that thread
 * through atomics, so the mode and the count need no lock. The destructor raises the stop flag and
 * joins the thread before closing the socket, so serve never polls a closed descriptor.
 */
#include "support/dns_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

namespace brimvale::test {

DnsResponder::DnsResponder() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
  if (fd_ < 0) throw std::runtime_error("no UDP socket for the test resolver");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port stays zero, so the system picks a free one, and getsockname writes it back into this
  // struct.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd_);
    throw std::runtime_error("the test resolver cannot bind");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

DnsResponder::~DnsResponder() {
  stopping_ = true;
  thread_.join();
  ::close(fd_);
}

void DnsResponder::serve() {
  std::vector<std::uint8_t> buffer(1500);
  while (!stopping_) {
    pollfd wait{fd_, POLLIN, 0};
    // The 50 ms limit lets the loop notice stopping_ even when no query arrives, which keeps the
    // destructor's join short.
    if (::poll(&wait, 1, 50) != 1) continue;
    sockaddr_in peer{};
    socklen_t peer_length = sizeof peer;
    const ssize_t got = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&peer), &peer_length);
    // A DNS header is 12 bytes; dropping anything shorter keeps the writes to bytes 2, 3 and 7
    // inside the copy.
    if (got < 12) continue;
    ++queries_;
    const Mode mode = mode_;
    if (mode == Mode::Silent) continue;
    // Starting from a copy returns the query's id and question unchanged, which a client needs to
    // match the reply.
    std::vector<std::uint8_t> answer(buffer.begin(), buffer.begin() + got);
    answer[2] = 0x81;
    answer[3] = mode == Mode::ServFail ? 0x82 : 0x80;
    if (mode == Mode::Answer) {
      answer[7] = 1;
      const std::uint8_t record[] = {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 93, 184, 216, 34};
      answer.insert(answer.end(), std::begin(record), std::end(record));
    }
    (void)::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&peer), peer_length);
  }
}

}  // namespace brimvale::test
