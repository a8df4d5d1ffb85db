/*
 * Runs an HTTP or HTTPS server on a loopback port in its own thread and answers GET requests from
 * per-path scripts. The handler journals a request, takes the path's next answer and picks a way
 * to send it: chunked, with a declared length, in delayed pieces or whole. mutex_ guards the
 * journal and the scripts, which a test may use while requests are being served. The destructor
 * ends running pauses before it joins the thread.
 */
#include "support/subscription_server.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "support/test_certificates.h"

namespace brimvale::testing {
namespace {

// Sleeps in short steps, ending early when the server stops or the client went away.
void pause(std::chrono::milliseconds duration, const std::shared_ptr<bool>& stopping, httplib::DataSink& sink) {
  const auto until = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < until && !*stopping && sink.is_writable()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

std::string yaml_body_of_size(std::size_t bytes) {
  // A size of 10 gives "a: " and seven x; below 3 the final resize cuts the prefix, so 2 gives
  // "a:".
  std::string body = "a: ";
  if (bytes > body.size()) body.append(bytes - body.size(), 'x');
  body.resize(bytes);
  return body;
}

SubscriptionServer::SubscriptionServer(Scheme scheme, std::optional<TlsFiles> own_tls)
    : scheme_(scheme), stopping_(std::make_shared<bool>(false)) {
  if (scheme == Scheme::Https) {
    const TlsFiles tls = own_tls.value_or(TestCertificates::shared().server());
    server_ = std::make_unique<httplib::SSLServer>(tls.certificate.c_str(), tls.key.c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  // [\s\S] also matches line breaks, which a dot would not, so the path alone never keeps a GET
  // out of the journal.
  server_->Get("[\\s\\S]*", [this](const httplib::Request& request, httplib::Response& response) {
    SeenRequest seen;
    seen.method = request.method;
    seen.target = request.target;
    for (const auto& [name, value] : request.headers) {
      // The library puts these four into the headers itself; the client did not send them.
      if (name != "REMOTE_ADDR" && name != "REMOTE_PORT" && name != "LOCAL_ADDR" && name != "LOCAL_PORT") {
        seen.headers.emplace_back(name, value);
      }
    }
    seen.at = std::chrono::steady_clock::now();
    {
      const std::lock_guard lock(mutex_);
      journal_.push_back(seen);
    }
    // Scripts are looked up by the path without its query, while the journal keeps the full
    // target.
    const ScriptedAnswer answer = next_answer(request.path);
    response.status = answer.status;
    for (const auto& [name, value] : answer.headers) response.set_header(name, value);

    const auto stopping = stopping_;
    // The library calls the provider after the handler has returned, so the answer and the stop
    // flag's pointer are captured by value.
    const auto send_from = [answer, stopping](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= answer.body.size()) return false;
      // With a 10-byte body, pieces of 4 and a stall after 6, the pieces are 4, 2 and 4 bytes and
      // the silence falls at offset 6. There stall_for takes the place of piece_delay.
      if (answer.stall_after && offset == *answer.stall_after) {
        pause(answer.stall_for, stopping, sink);
      } else if (offset > 0) {
        pause(answer.piece_delay, stopping, sink);
      }
      if (*stopping || !sink.is_writable()) return false;
      std::size_t piece = std::min(answer.piece_bytes, answer.body.size() - offset);
      // Pieces end at the stall point, so the silence falls exactly there.
      if (answer.stall_after && offset < *answer.stall_after) piece = std::min(piece, *answer.stall_after - offset);
      return sink.write(answer.body.data() + offset, piece);
    };
    if (answer.chunked) {
      response.set_chunked_content_provider("text/plain", [send_from, answer](std::size_t offset, httplib::DataSink& sink) {
        // done() sends the closing chunk; returning false here would end the transfer as a broken
        // one.
        if (offset >= answer.body.size()) {
          sink.done();
          return true;
        }
        return send_from(offset, sink);
      });
    } else if (answer.declared_length) {
      response.set_content_provider(static_cast<std::size_t>(*answer.declared_length), "text/plain",
                                    [send_from, answer, stopping](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                      if (offset >= answer.body.size()) {
                                        // Promised more than it has: holds the connection until the end.
                                        pause(std::chrono::hours(1), stopping, sink);
                                        return false;
                                      }
                                      return send_from(offset, sink);
                                    });
    } else if (answer.piece_delay.count() > 0 || answer.stall_after) {
      response.set_content_provider(answer.body.size(), "text/plain",
                                    [send_from](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                      return send_from(offset, sink);
                                    });
    } else if (!answer.body.empty()) {
      // Nothing has to be timed here, so the body is handed over whole and piece_bytes plays no
      // part.
      response.set_content(answer.body, "text/plain");
    }
  });
  // Binding before the thread starts makes port_ known to the test at once and lets a failure
  // throw while there is no thread to join.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("subscription server: no port");
  // Set when listening returns, so the wait below also ends if the accept loop fails to start.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  thread_ = std::thread([this, ended] {
    server_->listen_after_bind();
    *ended = true;
  });
  // The library's stop() does nothing before the accept loop runs, and a server stopped that early
  // would listen for ever: the server is ready for its destructor only once the loop runs.
  while (!server_->is_running() && !*ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

SubscriptionServer::~SubscriptionServer() {
  *stopping_ = true;
  // The flag is raised before this because a handler may sit in an hour-long pause, which the join
  // would otherwise wait out.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void SubscriptionServer::script(const std::string& path, std::vector<ScriptedAnswer> answers) {
  const std::lock_guard lock(mutex_);
  // Scripting a path again replaces its answers and starts from the first.
  scripts_[path] = PathScript{std::move(answers), 0};
}

ScriptedAnswer SubscriptionServer::next_answer(const std::string& path) {
  const std::lock_guard lock(mutex_);
  const auto it = scripts_.find(path);
  if (it == scripts_.end() || it->second.answers.empty()) return ScriptedAnswer{.status = 404, .body = "no script"};
  PathScript& script = it->second;
  // The last answer repeats: with two answers the indexes run 0, 1, 1. It is copied under the
  // lock, so a later script() cannot change a response being sent.
  const ScriptedAnswer answer = script.answers[std::min(script.next, script.answers.size() - 1)];
  ++script.next;
  return answer;
}

std::string SubscriptionServer::url(const std::string& path_and_query, const std::string& host) const {
  const std::string scheme = scheme_ == Scheme::Https ? "https" : "http";
  // path_and_query must begin with "/", as it directly follows the port.
  return scheme + "://" + host + ":" + std::to_string(port_) + path_and_query;
}

std::vector<SeenRequest> SubscriptionServer::journal() const {
  const std::lock_guard lock(mutex_);
  return journal_;
}

}  // namespace brimvale::testing
