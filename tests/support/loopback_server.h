#pragma once
// Loopback HTTP peers for tests of code that talks HTTP: a server (plain or over TLS) that answers what
// the test says and keeps every request it saw, and a listener that takes connections and never
// answers them.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace brimvale::testing {

struct SeenRequest {
  std::string method;
  std::string target;  // as sent: the raw path with its query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::steady_clock::time_point at;

  // The first header of that name (case-insensitive), or nothing.
  [[nodiscard]] const std::string* header(std::string_view name) const;
};

struct Answer {
  int status = 200;
  std::string body = {};
  std::string content_type = "application/json";
  // How long the server waits before it answers.
  std::chrono::milliseconds delay{0};
  std::vector<std::pair<std::string, std::string>> headers = {};
};

// The certificate chain (PEM) and private key a TLS server presents.
struct TlsFiles {
  std::string certificate;
  std::string key;
};

// Serves every method and path on 127.0.0.1 from threads of its own until it is destroyed.
class LoopbackServer {
 public:
  using Handler = std::function<Answer(const SeenRequest&)>;
  // On `port`, or on a port of the system's choice when 0.
  explicit LoopbackServer(Handler handler, int port = 0);
  // HTTPS on a port of the system's choice, presenting `tls`.
  LoopbackServer(Handler handler, const TlsFiles& tls);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::vector<SeenRequest> requests() const;

 private:
  void serve(int port);

  Handler handler_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<SeenRequest> requests_;
};

// A TCP socket listening on 127.0.0.1 at a port of the system's choice: its descriptor and port.
// Throws when the system gives none.
struct ListeningSocket {
  int fd = -1;
  int port = 0;
};
[[nodiscard]] ListeningSocket listen_on_loopback(int backlog = 16);

// A loopback socket that listens but never accepts: connections complete in its backlog and wait
// for an answer that never comes.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  [[nodiscard]] int port() const { return port_; }
  // How many connections reached it so far; each one counted is taken off the backlog and closed.
  [[nodiscard]] std::size_t connections_seen();

 private:
  int fd_ = -1;
  int port_ = 0;
  std::size_t seen_ = 0;
};

}  // namespace brimvale::testing
