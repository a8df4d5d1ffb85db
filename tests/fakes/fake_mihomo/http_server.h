#pragma once
// A small HTTP/1.1 server for the controller: one thread per connection, keep-alive, the raw request
// target kept as sent (the controller decodes path segments itself, so "%2F" stays inside a name).

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace fake_mihomo {

struct HttpRequest {
  std::string method;
  std::string target;  // as sent, e.g. "/proxies/a%2Fb/delay?timeout=5"
  std::string path;    // target before "?", still encoded
  std::string query;   // after "?", still encoded
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // First header of that name (case-insensitive), or empty.
  [[nodiscard]] std::string header(std::string_view name) const;
  [[nodiscard]] bool has_header(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool drop = false;  // close the connection without answering
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

// Serves on an already listening socket from a detached thread until the process ends.
void serve_http(int listen_fd, HttpHandler handler);

[[nodiscard]] const char* reason_phrase(int status);

}  // namespace fake_mihomo
