/*
 * Runs an HTTP or HTTPS server on a thread of its own and offers bare listening sockets for peers
 * that stay silent. Both server constructors end in serve(), which binds, starts the thread and
 * returns once the accept loop runs, so the port is usable straight after construction. Each
 * request is copied into a list under the mutex and then handed to the test's handler, whose
 * answer is translated into the library's response.
 */
#include "support/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <stdexcept>

#include "util/ascii_case.h"

namespace brimvale::testing {

// The result points into this request's own headers, so it is valid only while they stay
// unchanged.
const std::string* SeenRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equal_folding_ascii(key, name)) return &value;
  }
  return nullptr;
}

LoopbackServer::LoopbackServer(Handler handler, int port)
    : handler_(std::move(handler)), server_(std::make_unique<httplib::Server>()) {
  serve(port);
}

LoopbackServer::LoopbackServer(Handler handler, const TlsFiles& tls)
    : handler_(std::move(handler)),
      server_(std::make_unique<httplib::SSLServer>(tls.certificate.c_str(), tls.key.c_str())) {
  // Checked before serve(), so unusable files show up here and not as a failed bind.
  if (!server_->is_valid()) throw std::runtime_error("loopback server: the TLS files do not load");
  serve(0);
}

void LoopbackServer::serve(int port) {
  const auto answer_request = [this](const httplib::Request& request, httplib::Response& response) {
    SeenRequest seen;
    seen.method = request.method;
    seen.target = request.target;
    for (const auto& [name, value] : request.headers) {
      // The library adds these two entries itself; the client did not send them.
      if (name != "REMOTE_ADDR" && name != "REMOTE_PORT") seen.headers.emplace_back(name, value);
    }
    seen.body = request.body;
    seen.at = std::chrono::steady_clock::now();
    {
      // Recorded before the handler runs, so a client that has its answer can rely on finding its
      // request in requests(). The lock ends before the handler is called: a slow handler does not
      // hold up other requests, and a handler may call requests() itself.
      const std::lock_guard lock(mutex_);
      requests_.push_back(seen);
    }
    const Answer answer = handler_(seen);
    if (answer.delay.count() > 0) std::this_thread::sleep_for(answer.delay);
    response.status = answer.status;
    for (const auto& [name, value] : answer.headers) response.set_header(name, value);
    if (!answer.body.empty()) response.set_content(answer.body, answer.content_type);
  };
  // Unlike a dot, this class also matches line breaks, so no path falls through to the library's
  // 404.
  const char* everything = "[\\s\\S]*";
  server_->Get(everything, answer_request);
  server_->Post(everything, answer_request);
  server_->Put(everything, answer_request);
  server_->Patch(everything, answer_request);
  server_->Delete(everything, answer_request);
  server_->Options(everything, answer_request);
  if (port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
  } else if (server_->bind_to_port("127.0.0.1", port)) {
    port_ = port;
  }
  // A failed bind leaves port_ at 0 or below. Throwing here, before the thread starts, matters
  // because destroying a joinable std::thread ends the process.
  if (port_ <= 0) throw std::runtime_error("loopback server: no port");
  // Lets the wait below finish when listening fails at once and is_running() never turns true.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  thread_ = std::thread([this, ended] {
    server_->listen_after_bind();
    *ended = true;
  });
  // The library's stop() does nothing before the accept loop runs, and a server stopped that early
  // would listen for ever: the server is ready for its destructor only once the loop runs.
  while (!server_->is_running() && !*ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LoopbackServer::~LoopbackServer() {
  // The thread has to be joined before any member goes, since request handling uses the handler,
  // the mutex and the list.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::vector<SeenRequest> LoopbackServer::requests() const {
  const std::lock_guard lock(mutex_);
  return requests_;
}

ListeningSocket listen_on_loopback(int backlog) {
  ListeningSocket socket{::socket(AF_INET, SOCK_STREAM, 0), 0};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (socket.fd < 0 || ::bind(socket.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(socket.fd, backlog) != 0) {
    if (socket.fd >= 0) ::close(socket.fd);
    throw std::runtime_error("no loopback port to listen on");
  }
  // The address was bound with port 0, so the system's choice has to be asked for.
  socklen_t length = sizeof address;
  ::getsockname(socket.fd, reinterpret_cast<sockaddr*>(&address), &length);
  socket.port = ntohs(address.sin_port);
  return socket;
}

SilentListener::SilentListener() {
  const ListeningSocket socket = listen_on_loopback();
  fd_ = socket.fd;
  port_ = socket.port;
}

SilentListener::~SilentListener() { ::close(fd_); }

std::size_t SilentListener::connections_seen() {
  // Only what is waiting already: the listener itself blocks.
  pollfd waiting{fd_, POLLIN, 0};
  // A zero timeout makes poll return at once when nothing waits. The count is kept between calls:
  // two connections now and one later give 2, then 3.
  while (::poll(&waiting, 1, 0) == 1 && (waiting.revents & POLLIN) != 0) {
    const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) break;
    ::close(connection);
    ++seen_;
  }
  return seen_;
}

}  // namespace brimvale::testing
