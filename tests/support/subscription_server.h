#pragma once
// A subscription server for tests: HTTP or HTTPS on 127.0.0.1, its certificate the shared one of
// `TestCertificates`, made when the first server starts. Each path follows a
// script of answers (the last one repeats): status, headers, a body of any size sent whole, in
// chunks without a length, trickling or stalling; every request is kept with its headers.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/loopback_server.h"

namespace httplib {
class Server;
}

namespace brimvale::testing {

struct ScriptedAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers = {};
  std::string body = {};
  // Sent in pieces without a Content-Length (chunked).
  bool chunked = false;
  // A Content-Length other than the body's size (the body is then sent as it is, or not at all).
  std::optional<std::uint64_t> declared_length = std::nullopt;
  std::size_t piece_bytes = 65536;
  // The pause before each piece of the body after the first.
  std::chrono::milliseconds piece_delay{0};
  // After this many bytes of body the server falls silent for `stall_for`, then goes on.
  std::optional<std::size_t> stall_after = std::nullopt;
  std::chrono::milliseconds stall_for{0};
};

// A body of `bytes` bytes that is a YAML mapping: "a: " and a run of letters.
[[nodiscard]] std::string yaml_body_of_size(std::size_t bytes);

class SubscriptionServer {
 public:
  enum class Scheme { Http, Https };
  // `tls`: the certificate served over https in place of the shared one for localhost.
  explicit SubscriptionServer(Scheme scheme = Scheme::Https, std::optional<TlsFiles> tls = std::nullopt);
  ~SubscriptionServer();
  SubscriptionServer(const SubscriptionServer&) = delete;
  SubscriptionServer& operator=(const SubscriptionServer&) = delete;

  // The answers for a path (no query); a path without a script answers 404.
  void script(const std::string& path, std::vector<ScriptedAnswer> answers);

  [[nodiscard]] int port() const { return port_; }
  // "https://127.0.0.1:{port}{path_and_query}" (or the given host).
  [[nodiscard]] std::string url(const std::string& path_and_query, const std::string& host = "127.0.0.1") const;
  [[nodiscard]] std::vector<SeenRequest> journal() const;

 private:
  struct PathScript {
    std::vector<ScriptedAnswer> answers;
    std::size_t next = 0;
  };
  [[nodiscard]] ScriptedAnswer next_answer(const std::string& path);

  Scheme scheme_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
  std::shared_ptr<bool> stopping_;
  mutable std::mutex mutex_;  // guards scripts_ and journal_
  std::map<std::string, PathScript> scripts_;
  std::vector<SeenRequest> journal_;
};

}  // namespace brimvale::testing
