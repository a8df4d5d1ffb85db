#pragma once
// A resolver on a free loopback UDP port that answers each query as the test scripts it: with one A
// record, with SERVFAIL, or not at all.

#include <atomic>
#include <cstdint>
#include <thread>

namespace brimvale::test {

class DnsResponder {
 public:
  enum class Mode : std::uint8_t { Answer, ServFail, Silent };

  DnsResponder();
  ~DnsResponder();
  DnsResponder(const DnsResponder&) = delete;
  DnsResponder& operator=(const DnsResponder&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  void set_mode(Mode mode) { mode_ = mode; }
  [[nodiscard]] unsigned queries() const { return queries_; }

 private:
  void serve();

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<Mode> mode_{Mode::Answer};
  std::atomic<unsigned> queries_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace brimvale::test
