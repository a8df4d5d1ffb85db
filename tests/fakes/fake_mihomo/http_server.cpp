/*
 * Accepts connections on one detached thread and serves each on a thread of its own, where
 * requests are handled strictly one after another. serve_connection reads a head, parses it, reads
 * the body, calls the handler and writes the rendered answer, until the connection is to close.
 * The buffer `extra` lives as long as the connection and carries bytes received beyond the current
 * request into the next one. The handler is a single shared object, so it must bear calls from
 * several threads at once.
 */
#include "http_server.h"

#include "net.h"
#include "support.h"

#include <fmt/format.h>

#include <charconv>
#include <ctime>
#include <memory>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace fake_mihomo {
namespace {

constexpr std::size_t kBodyLimit = 64 * 1024 * 1024;

bool same_name(std::string_view a, std::string_view b) { return lower_ascii(a) == lower_ascii(b); }

std::string http_date() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  // gmtime_r fills a local struct; gmtime's shared one could be overwritten by another
  // connection's thread.
  gmtime_r(&now, &utc);
  char buffer[64];
  std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return buffer;
}

// Splits at the first and last space of the request line, so a target may itself contain spaces.
// "GET /proxies/a%2Fb/delay?timeout=5 HTTP/1.1" gives the path "/proxies/a%2Fb/delay" and the
// query "timeout=5", both undecoded. A line with fewer than two spaces, or a header without a
// colon, is refused.
bool parse_head(const std::string& head, HttpRequest& request, std::string& version) {
  const auto line_end = head.find("\r\n");
  const std::string line = head.substr(0, line_end);
  const auto first = line.find(' ');
  const auto second = line.rfind(' ');
  if (first == std::string::npos || second == first) return false;
  request.method = line.substr(0, first);
  request.target = line.substr(first + 1, second - first - 1);
  version = line.substr(second + 1);
  const auto question = request.target.find('?');
  request.path = request.target.substr(0, question);
  request.query = question == std::string::npos ? "" : request.target.substr(question + 1);
  std::size_t position = line_end + 2;
  while (position < head.size()) {
    const auto end = head.find("\r\n", position);
    if (end == std::string::npos || end == position) break;
    const std::string header = head.substr(position, end - position);
    position = end + 2;
    const auto colon = header.find(':');
    if (colon == std::string::npos) return false;
    std::string value = header.substr(colon + 1);
    const auto start = value.find_first_not_of(" \t");
    value = start == std::string::npos ? "" : value.substr(start);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    request.headers.emplace_back(header.substr(0, colon), value);
  }
  return true;
}

// Takes the body from `extra` first and receives only what is still lacking. No Content-Length
// means no body; false makes the caller close the connection without an answer.
bool read_body(int fd, HttpRequest& request, std::string& extra) {
  const std::string length_text = request.header("Content-Length");
  if (length_text.empty()) return true;
  std::size_t length = 0;
  auto [end, error] = std::from_chars(length_text.data(), length_text.data() + length_text.size(), length);
  // The end check refuses trailing characters such as "12x", which from_chars alone would read as
  // 12.
  if (error != std::errc() || end != length_text.data() + length_text.size() || length > kBodyLimit) return false;
  // A client that sent this header may hold the body back until it sees the interim answer; it is
  // not needed when the whole body has already arrived.
  if (same_name(request.header("Expect"), "100-continue") && extra.size() < length)
    if (!write_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return false;
  while (extra.size() < length) {
    char chunk[16384];
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) return false;
    extra.append(chunk, static_cast<std::size_t>(got));
  }
  request.body = extra.substr(0, length);
  // What is left belongs to the next request: with 30 bytes buffered and a length of 10, 20 stay.
  extra.erase(0, length);
  return true;
}

std::string render(const HttpResponse& response, bool keep_alive) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", response.status, reason_phrase(response.status));
  for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
  if (!response.content_type.empty()) out += "Content-Type: " + response.content_type + "\r\n";
  out += "Date: " + http_date() + "\r\n";
  // 204 and 304 answers carry no body, so both the length and the body are left out. For the
  // others the length tells a keep-alive client where the answer ends.
  if (response.status != 204 && response.status != 304) out += fmt::format("Content-Length: {}\r\n", response.body.size());
  if (!keep_alive) out += "Connection: close\r\n";
  out += "\r\n";
  if (response.status != 204 && response.status != 304) out += response.body;
  return out;
}

void serve_connection(int fd, const HttpHandler& handler) {
  std::string extra;
  for (;;) {
    std::string head;
    if (!read_http_head(fd, head, extra)) break;
    HttpRequest request;
    std::string version;
    if (!parse_head(head, request, version)) {
      write_all(fd, "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request");
      break;
    }
    // Chunked bodies are not decoded, so the start of the next request could not be found; the
    // connection has to close.
    if (!request.header("Transfer-Encoding").empty()) {
      write_all(fd, "HTTP/1.1 501 Not Implemented\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
      break;
    }
    if (!read_body(fd, request, extra)) break;
    const std::string connection = lower_ascii(request.header("Connection"));
    // HTTP/1.1 stays open unless told to close; any other version closes unless it asks for
    // keep-alive.
    const bool keep_alive = version == "HTTP/1.1" ? connection != "close" : connection == "keep-alive";
    const HttpResponse response = handler(request);
    if (response.drop) break;
    if (!write_all(fd, render(response, keep_alive)) || !keep_alive) break;
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

}  // namespace

std::string HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (same_name(key, name)) return value;
  return {};
}

// Tells a header sent with an empty value from one not sent; header() returns an empty string for
// both.
bool HttpRequest::has_header(std::string_view name) const {
  for (const auto& entry : headers)
    if (same_name(entry.first, name)) return true;
  return false;
}

void serve_http(int listen_fd, HttpHandler handler) {
  // Shared ownership keeps the handler alive for the detached threads after this function has
  // returned.
  auto shared = std::make_shared<HttpHandler>(std::move(handler));
  std::thread([listen_fd, shared] {
    for (;;) {
      const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // An interrupted call or a client that left before being accepted says nothing about the
        // listening socket, so accepting goes on.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::thread([fd, shared] { serve_connection(fd, *shared); }).detach();
    }
  }).detach();
}

const char* reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

}  // namespace fake_mihomo
