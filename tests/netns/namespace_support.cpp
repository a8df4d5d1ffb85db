/*
 * Gives network tests a TUN device and a small DNS server behind it. HeldTun creates the device,
 * and TunResolver reads raw IPv4 packets from its descriptor on a thread of its own, notes where
 * each query was sent and writes back what answer_packet builds. The descriptor is only borrowed
 * by the resolver, so the device has to outlive it. The thread and its users share the last
 * destination, guarded by a mutex, and a flag that ends the loop.
 */
#include "netns/namespace_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace brimvale::test {

// A failed ASSERT leaves only this function, so the caller carries on with its next line after the
// failure is recorded.
void sh(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// The device lives as long as this descriptor is open, since it is not made persistent.
HeldTun::HeldTun(const std::string& name) : fd_(::open("/dev/net/tun", O_RDWR | O_CLOEXEC)) {
  EXPECT_TRUE(fd_.valid()) << std::strerror(errno);
  ifreq request{};
  // IFF_NO_PI drops the extra header before each packet, so byte 0 is the first byte of the IP
  // header, as serve expects.
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  // The request is zeroed and the last byte is left alone, so the name stays terminated. A longer
  // name is cut to 15 characters.
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  EXPECT_EQ(::ioctl(fd_.get(), TUNSETIFF, &request), 0) << std::strerror(errno);
}

TunResolver::TunResolver(int tun_fd) : fd_(tun_fd), thread_([this] { serve(); }) {}

// The flag must be set before the join, or the thread would not end. It is noticed after at most
// one poll wait of about 50 ms when no packets come.
TunResolver::~TunResolver() {
  stopping_ = true;
  thread_.join();
}

std::string TunResolver::last_destination() const {
  const std::lock_guard hold(mutex_);
  return last_destination_;
}

void TunResolver::serve() {
  std::vector<std::uint8_t> packet(2048);
  while (!stopping_) {
    pollfd wait{fd_, POLLIN, 0};
    // The short timeout lets the loop look at the flag even when the device is silent.
    if (::poll(&wait, 1, 50) != 1) continue;
    // The buffer was cut to the length of the last packet, so it is widened again before the read.
    packet.resize(2048);
    // 28 bytes are the smallest IPv4 header, 20, plus the UDP header, 8. A failed read gives -1
    // and is dropped by the same test.
    const ssize_t got = ::read(fd_, packet.data(), packet.size());
    // Router solicitations and the like are not queries.
    if (got < 28 || (packet[0] >> 4) != 4 || packet[9] != IPPROTO_UDP) continue;
    packet.resize(static_cast<std::size_t>(got));
    // The low four bits count words of four bytes: 0x45 gives 5 * 4 = 20.
    const std::size_t ip_header = (packet[0] & 0x0F) * 4u;
    // Requires room for the UDP header and the 12 bytes of a DNS header, and the destination port
    // 53. answer_packet relies on these checks and makes none itself.
    if (packet.size() < ip_header + 8 + 12 || packet[ip_header + 2] != 0 || packet[ip_header + 3] != 53) continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, packet.data() + 16, text, sizeof text);
    {
      // The lock covers only the assignment, so a reader does not wait for the reply to be
      // written.
      const std::lock_guard hold(mutex_);
      last_destination_ = text;
    }
    const auto reply = answer_packet(packet);
    (void)::write(fd_, reply.data(), reply.size());
  }
}

std::vector<std::uint8_t> answer_packet(const std::vector<std::uint8_t>& packet) {
  const std::size_t ip_header = (packet[0] & 0x0F) * 4u;
  const std::size_t dns_at = ip_header + 8;
  std::vector<std::uint8_t> dns(packet.begin() + static_cast<long>(dns_at), packet.end());
  // These two bytes mark the message as a response without error, and byte 7 sets the answer count
  // to one.
  dns[2] = 0x81;
  dns[3] = 0x80;
  dns[7] = 1;
  // The name is a pointer to offset 12, where the question begins. A type A record of class IN
  // follows, with a lifetime of 60 seconds and four address bytes. The answer is the same whatever
  // name was asked for.
  const std::uint8_t record[] = {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 93, 184, 216, 34};
  dns.insert(dns.end(), std::begin(record), std::end(record));

  std::vector<std::uint8_t> reply(packet.begin(), packet.begin() + static_cast<long>(dns_at));
  std::swap_ranges(reply.begin() + 12, reply.begin() + 16, reply.begin() + 16);  // addresses
  std::swap_ranges(reply.begin() + static_cast<long>(ip_header), reply.begin() + static_cast<long>(ip_header) + 2,
                   reply.begin() + static_cast<long>(ip_header) + 2);          // ports
  reply.insert(reply.end(), dns.begin(), dns.end());
  // The lengths are taken after the record is added. A query of 61 bytes with a 20-byte IP header
  // gives a reply of 77 bytes, and its UDP length is 57.
  const auto total = static_cast<std::uint16_t>(reply.size());
  reply[2] = static_cast<std::uint8_t>(total >> 8);
  reply[3] = static_cast<std::uint8_t>(total & 0xFF);
  const auto udp_length = static_cast<std::uint16_t>(reply.size() - ip_header);
  reply[ip_header + 4] = static_cast<std::uint8_t>(udp_length >> 8);
  reply[ip_header + 5] = static_cast<std::uint8_t>(udp_length & 0xFF);
  reply[ip_header + 6] = 0;
  reply[ip_header + 7] = 0;  // no UDP checksum
  // The checksum field is part of the header being summed, so it must be zero before the sum
  // starts.
  reply[10] = 0;
  reply[11] = 0;
  std::uint32_t sum = 0;
  // Adds the header as 16-bit big-endian words, then folds the carry back in: 0x2B5F0 becomes
  // 0xB5F0 + 2 = 0xB5F2, and its complement 0x4A0D is stored. The header length is a multiple of
  // four, so no byte is left over.
  for (std::size_t i = 0; i < ip_header; i += 2) sum += static_cast<std::uint32_t>((reply[i] << 8) | reply[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  const auto checksum = static_cast<std::uint16_t>(~sum);
  reply[10] = static_cast<std::uint8_t>(checksum >> 8);
  reply[11] = static_cast<std::uint8_t>(checksum & 0xFF);
  return reply;
}

}  // namespace brimvale::test
