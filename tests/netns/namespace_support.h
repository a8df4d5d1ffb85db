#pragma once
// What the namespace tests share: shell commands, a TUN device held open as the core holds its own,
// and a resolver that answers the DNS queries leaving through such a device.

#include <string>
#include <thread>
#include <vector>
#include <mutex>
#include <atomic>

#include "platform/unique_fd.h"

namespace brimvale::test {

// Runs `command` through the shell; fails the test unless it exits 0.
void sh(const std::string& command);

// A TUN device held open: it has a carrier while held.
class HeldTun {
 public:
  explicit HeldTun(const std::string& name);
  [[nodiscard]] int fd() const { return fd_.get(); }

 private:
  platform::UniqueFd fd_;
};

// Reads the IPv4 packets leaving through a held tun and answers every UDP query to port 53 with one
// A record, written back as the resolver's reply.
class TunResolver {
 public:
  explicit TunResolver(int tun_fd);
  ~TunResolver();
  TunResolver(const TunResolver&) = delete;
  TunResolver& operator=(const TunResolver&) = delete;
  [[nodiscard]] std::string last_destination() const;

 private:
  void serve();
  int fd_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::string last_destination_;
  std::thread thread_;
};

// The reply to the IPv4/UDP DNS query `packet`.
[[nodiscard]] std::vector<std::uint8_t> answer_packet(const std::vector<std::uint8_t>& packet);

}  // namespace brimvale::test
