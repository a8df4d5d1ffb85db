/*
 * Serves the embedded page and its WebSocket bridge on a loopback port, with all socket work on
 * one io_context thread. A Connection reads one request head, checks its Host, then either answers
 * with a file and closes, or passes its socket, its connection slot and any bytes already read to
 * a PageSocket. That object cuts the stream into frames, hands whole messages to the message
 * handler and queues what goes back. Replies and events may start on other threads, so they are
 * posted to the io thread; the list of open sockets is shared with emit under a mutex.
 */
#include "app/page_server.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <atomic>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>

#include "app/bridge_limits.h"
#include "util/ascii_case.h"
#include "util/random.h"
#include "util/utf8.h"

namespace brimvale::app {

namespace {

using asio::ip::tcp;

// Also the capacity of a connection's stream buffer: a head that fills it without a blank line
// ends the read with an error, answered with 431.
constexpr std::size_t kRequestHeadLimit = 16 * 1024;
constexpr std::size_t kTokenLength = 32;
// Fixed by RFC 6455: the browser computes the same digest from it and drops the connection when
// the accept key differs.
constexpr std::string_view kSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Bit 0x8 marks the control opcodes, which take_frame relies on to tell them from data frames.
enum Opcode : std::uint8_t { Continuation = 0x0, Text = 0x1, Binary = 0x2, Close = 0x8, Ping = 0x9, Pong = 0xA };
// Close codes of the socket protocol.
constexpr std::uint16_t kProtocolError = 1002;
constexpr std::uint16_t kUnsupportedData = 1003;
constexpr std::uint16_t kTooBig = 1009;
// Control frames carry at most this much and are never fragmented.
constexpr std::size_t kControlPayloadLimit = 125;
// Bounds one read, not one message; a longer frame gathers in input_ over several reads.
constexpr std::size_t kReadChunk = 64 * 1024;

struct HttpRequest {
  std::string method;
  std::string path;
  std::string query;
  std::map<std::string, std::string, std::less<>> headers;  // names in lower case

  // A missing header and an empty one both give an empty view. The view points into the map and
  // lives no longer than the request.
  [[nodiscard]] std::string_view header(std::string_view name) const {
    const auto found = headers.find(name);
    return found == headers.end() ? std::string_view{} : std::string_view(found->second);
  }
};

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Cuts the head into its parts, or returns nothing when it is malformed. "GET /a?b=1 HTTP/1.1"
// gives method "GET", path "/a" and query "b=1"; path and query are kept as sent, without
// percent-decoding.
std::optional<HttpRequest> parse_request_head(std::string_view head) {
  HttpRequest request;
  auto line_end = head.find("\r\n");
  if (line_end == std::string_view::npos) return std::nullopt;
  const std::string_view request_line = head.substr(0, line_end);
  const auto first_space = request_line.find(' ');
  const auto last_space = request_line.rfind(' ');
  // One space alone, as in "GET /a", leaves no room for a version and is refused.
  if (first_space == std::string_view::npos || first_space == last_space) return std::nullopt;
  if (!request_line.substr(last_space + 1).starts_with("HTTP/1.")) return std::nullopt;
  request.method = request_line.substr(0, first_space);
  std::string_view target = request_line.substr(first_space + 1, last_space - first_space - 1);
  if (!target.starts_with('/')) return std::nullopt;
  if (const auto question = target.find('?'); question != std::string_view::npos) {
    request.query = target.substr(question + 1);
    target = target.substr(0, question);
  }
  request.path = target;
  std::string_view rest = head.substr(line_end + 2);
  while (!rest.empty()) {
    line_end = rest.find("\r\n");
    // On a last line without a line break line_end is npos, and substr then takes all that
    // remains.
    const std::string_view line = rest.substr(0, line_end);
    rest = line_end == std::string_view::npos ? std::string_view{} : rest.substr(line_end + 2);
    if (line.empty()) break;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string name = lower_ascii(trim(line.substr(0, colon)));
    // Two Host or Origin headers leave the request's target or its sender open to interpretation:
    // a request, not a guess.
    if ((name == "host" || name == "origin") && request.headers.contains(name)) return std::nullopt;
    // For names other than host and origin, a repeated header replaces the earlier value.
    request.headers[std::move(name)] = std::string(trim(line.substr(colon + 1)));
  }
  return request;
}

// Finds the first pair with this key and returns its value undecoded; the token is alphanumeric
// and needs no decoding. A pair without "=" is passed over, while "key=" yields an empty value
// rather than nothing.
std::optional<std::string_view> query_value(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    const auto equals = pair.find('=');
    if (equals != std::string_view::npos && pair.substr(0, equals) == key) return pair.substr(equals + 1);
  }
  return std::nullopt;
}

bool same_secret(std::string_view given, std::string_view secret) {
  // CRYPTO_memcmp takes the same time wherever the bytes differ, so the answer's timing does not
  // tell how much of a guess was right. The sizes must match first, because it reads secret.size()
  // bytes from both.
  return given.size() == secret.size() && CRYPTO_memcmp(given.data(), secret.data(), secret.size()) == 0;
}

// Searches a comma-separated header without regard to case: "keep-alive, Upgrade" holds "upgrade".
// The token itself must be passed in lower case, as only the header's side is lowered.
bool header_has_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const auto comma = value.find(',');
    if (lower_ascii(trim(value.substr(0, comma))) == token) return true;
    value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
  }
  return false;
}

std::string socket_accept_key(std::string_view key) {
  const std::string joined = std::string(key) + std::string(kSocketGuid);
  std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest.data());
  // The 20 digest bytes make 4 * ((20 + 2) / 3) = 28 Base64 characters, and EVP_EncodeBlock writes
  // a terminating zero after them, hence the extra byte. The returned length leaves that zero out.
  std::array<unsigned char, 4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1> encoded{};
  const int length = EVP_EncodeBlock(encoded.data(), digest.data(), SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<const char*>(encoded.data()), static_cast<std::size_t>(length));
}

// Builds a whole response. Each line in extra_headers must bring its own line break, since the
// blank line ending the head is added straight after them.
std::string response(std::string_view status, std::string_view content_type, std::string_view body,
                     std::string_view extra_headers = {}, bool with_body = true) {
  std::string text = "HTTP/1.1 " + std::string(status) + "\r\n";
  text += "Content-Type: " + std::string(content_type) + "\r\n";
  // Counted from the body even when with_body is false, so a HEAD answer states the length a GET
  // would have.
  text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  text += "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n";
  text += extra_headers;
  text += "\r\n";
  if (with_body) text += body;
  return text;
}

std::string refusal(std::string_view status) {
  return response(status, "text/plain; charset=utf-8", std::string(status) + "\n");
}

// Wraps a payload in one final, unmasked frame, as a server sends it. The length takes the
// shortest of three forms: 5 bytes of text start 0x81 0x05, while 300 bytes start 0x81 0x7E 0x01
// 0x2C.
std::string frame(Opcode opcode, std::string_view payload) {
  std::string bytes;
  bytes.push_back(static_cast<char>(0x80 | opcode));
  if (payload.size() < 126) {
    bytes.push_back(static_cast<char>(payload.size()));
  } else if (payload.size() <= 0xFFFF) {
    bytes.push_back(static_cast<char>(126));
    for (int shift = 8; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((payload.size() >> shift) & 0xFF));
  } else {
    bytes.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((payload.size() >> shift) & 0xFF));
  }
  bytes += payload;
  return bytes;
}

std::string close_payload(std::uint16_t code) {
  // High byte first: 1002 is 0x03EA and becomes 0x03 0xEA.
  return {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
}

// A close frame's payload as RFC 6455 allows it: empty, or a code a peer may send and a UTF-8 reason.
bool valid_close_payload(std::string_view payload) {
  if (payload.empty()) return true;
  // A code takes two bytes, so a single byte cannot be one.
  if (payload.size() == 1) return false;
  const auto code = static_cast<std::uint16_t>((static_cast<std::uint8_t>(payload[0]) << 8) |
                                               static_cast<std::uint8_t>(payload[1]));
  // 1004 is reserved, and 1005 and 1006 only describe a closure locally, so a peer may not send
  // them.
  const bool defined = code >= 1000 && code <= 1014 && code != 1004 && code != 1005 && code != 1006;
  const bool private_use = code >= 3000 && code <= 4999;
  return (defined || private_use) && utf8::is_valid(payload.substr(2));
}

}  // namespace

class PageSocket;

// Owned by the server alone: the handlers waiting in `io` reach it by plain pointer, so that ending
// the io_context with the state frees every connection still open.
struct PageServer::State : std::enable_shared_from_this<PageServer::State> {
  // Held by reference, so the caller's context must outlive the server.
  const AppContext& context;
  PageMessageHandler on_message;
  PageServerLimits limits;
  // Before `io`: connections still held by its handlers give their place back as it is destroyed.
  std::atomic<std::size_t> open_connections{0};
  asio::io_context io;
  tcp::acceptor acceptor{io};
  asio::steady_timer accept_pause{io};
  std::string token;
  std::string origin;  // "http://127.0.0.1:PORT", also the Host the page's requests carry
  std::string host;
  std::string policy;
  std::string url;
  std::mutex sockets_mutex;  // guards sockets
  // Weak, so the list keeps no socket open; expired entries are swept out when the next socket is
  // added.
  std::list<std::weak_ptr<PageSocket>> sockets;
  std::thread thread;

  State(const AppContext& context_, PageMessageHandler handler, PageServerLimits limits_)
      : context(context_), on_message(std::move(handler)), limits(limits_) {}
};

namespace {

// One place among the server's open connections, given back when the connection is gone.
class ConnectionSlot {
 public:
  explicit ConnectionSlot(PageServer::State* state) : state_(state) { ++state_->open_connections; }
  // The source is left with null and gives nothing back, so a place is counted once while it moves
  // from a Connection to its PageSocket.
  ConnectionSlot(ConnectionSlot&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ~ConnectionSlot() {
    if (state_ != nullptr) --state_->open_connections;
  }

 private:
  PageServer::State* state_;
};

// Closes `socket` of `owner` once `limit` passes without a renewal; the wait holds the owner weakly.
template <typename Owner>
void arm_idle_timer(asio::steady_timer& timer, std::chrono::milliseconds limit, const std::shared_ptr<Owner>& owner) {
  // Setting a new expiry cancels the wait already pending, whose handler then sees an error and
  // returns. Calling this again is therefore how the limit is renewed.
  timer.expires_after(limit);
  timer.async_wait([weak = std::weak_ptr<Owner>(owner)](std::error_code error) {
    if (error) return;  // renewed or cancelled
    if (auto self = weak.lock()) self->on_idle();
  });
}

// One connection: an HTTP request for a page file, or the upgrade to the bridge's socket.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(PageServer::State* state, tcp::socket socket, ConnectionSlot slot)
      : state_(state), socket_(std::move(socket)), slot_(std::move(slot)), buffer_(kRequestHeadLimit), idle_(state->io) {}

  void start() {
    // Until its answer is written: a client that neither asks nor reads holds nothing for long.
    arm_idle_timer(idle_, state_->limits.request_idle, shared_from_this());
    // The handler's shared pointer keeps the connection alive between steps; once no handler holds
    // it, the connection and its slot go.
    asio::async_read_until(socket_, buffer_, "\r\n\r\n",
                           [self = shared_from_this()](std::error_code error, std::size_t size) {
                             if (error) return self->reply(refusal("431 Request Header Fields Too Large"));
                             self->on_head(size);
                           });
  }

  void on_idle() {
    std::error_code ignored;
    // Closing makes the pending read or write complete with an error, and its handler then lets go
    // of the connection.
    socket_.close(ignored);
  }

 private:
  void on_head(std::size_t size) {
    const std::string head(asio::buffers_begin(buffer_.data()), asio::buffers_begin(buffer_.data()) + size);
    // The read may have gone past the blank line. What follows the head stays in the buffer, where
    // upgrade picks it up as the first frame bytes.
    buffer_.consume(size);
    const auto request = parse_request_head(head);
    if (!request) return reply(refusal("400 Bad Request"));
    // A page of another host name that resolves here (DNS rebinding) gets nothing.
    if (request->header("host") != state_->host) return reply(refusal("403 Forbidden"));
    // Tested before the file lookup, so an asset stored under the bridge's path would not be
    // reachable.
    if (request->path == kBridgePath) return upgrade(*request);
    serve_file(*request);
  }

  void serve_file(const HttpRequest& request) {
    const bool head_only = request.method == "HEAD";
    if (request.method != "GET" && !head_only) return reply(refusal("405 Method Not Allowed"));
    const EmbeddedAsset* asset = find_page_asset(*state_->context.page, request.path);
    if (asset == nullptr) return reply(refusal("404 Not Found"));
    const auto bytes = asset_bytes(*asset);
    if (!bytes) return reply(refusal("500 Internal Server Error"));
    // The policy goes out with served files only; refusals are plain text without it.
    reply(response("200 OK", asset->content_type, *bytes,
                   "Content-Security-Policy: " + state_->policy + "\r\n", !head_only));
  }

  void upgrade(const HttpRequest& request);

  void reply(std::string text) {
    // The write uses this memory after reply has returned, so the handler holds a share of it
    // until the write is over.
    auto bytes = std::make_shared<std::string>(std::move(text));
    asio::async_write(socket_, asio::buffer(*bytes), [self = shared_from_this(), bytes](std::error_code, std::size_t) {
      // Runs after a failed write too. Connections are not reused: one answer, then the socket
      // closes, as the "Connection: close" header announces.
      std::error_code ignored;
      self->socket_.shutdown(tcp::socket::shutdown_both, ignored);
      self->socket_.close(ignored);
      self->idle_.cancel();
    });
  }

  PageServer::State* state_;
  tcp::socket socket_;
  ConnectionSlot slot_;
  asio::streambuf buffer_;
  asio::steady_timer idle_;
};

}  // namespace

// The bridge's socket of one page. Every member runs on the server's thread.
class PageSocket : public std::enable_shared_from_this<PageSocket> {
 public:
  PageSocket(PageServer::State* state, tcp::socket socket, ConnectionSlot slot, std::string pending)
      : state_(state), socket_(std::move(socket)), slot_(std::move(slot)), input_(std::move(pending)), idle_(state->io) {}

  void start() {
    // Armed before the first frames are handled, because bytes that came with the upgrade request
    // may already hold some.
    arm_idle_timer(idle_, state_->limits.bridge_idle, shared_from_this());
    read_frames();
  }

  void send_text(std::string message) { send(frame(Text, message)); }

  [[nodiscard]] BridgeListeners& listeners() { return *listeners_; }

  void on_idle() { end(); }

 private:
  [[nodiscard]] std::size_t buffered() const { return input_.size() - offset_; }
  [[nodiscard]] std::uint8_t byte_at(std::size_t index) const { return static_cast<std::uint8_t>(input_[offset_ + index]); }

  // What handling the frame at the front of the buffer came to.
  enum class FrameStep : std::uint8_t { Handled, NeedsBytes, Stopped };

  // Handles every whole frame already buffered, then reads more. A loop rather than a call per frame:
  // a client that sends many small frames in one write costs no stack.
  void read_frames() {
    // Stopped leaves without starting another read. The socket then lives on through its pending
    // write, whose handler ends it.
    for (;;) {
      switch (take_frame()) {
        case FrameStep::Handled: continue;
        case FrameStep::Stopped: return;
        case FrameStep::NeedsBytes: return read_more();
      }
    }
  }

  // Bytes are consumed by moving an offset; the buffer is compacted only once the consumed part
  // dominates, so a message arriving in many small frames costs time in proportion to its size.
  void read_more() {
    // With 1000 bytes buffered, 400 consumed ones stay in place and 500 are erased. The bytes
    // moved down are then about as many as those consumed at most.
    if (offset_ > 0 && offset_ >= input_.size() / 2) {
      input_.erase(0, offset_);
      offset_ = 0;
    }
    socket_.async_read_some(asio::buffer(read_buffer_), [self = shared_from_this()](std::error_code error, std::size_t n) {
      if (error) return self->end();
      self->input_.append(self->read_buffer_.data(), n);
      // Received bytes renew the limit and sent ones do not, so a page that stays silent for
      // bridge_idle is dropped even while events flow to it.
      arm_idle_timer(self->idle_, self->state_->limits.bridge_idle, self);
      self->read_frames();
    });
  }

  // The frame at the front of the buffer: refused as soon as its first bytes show a fault, handled once
  // it is whole.
  FrameStep take_frame() {
    // Once a close frame is queued or the socket has ended, the rest of the input is left unread.
    if (ended_ || closing_) return FrameStep::Stopped;
    if (buffered() < 2) return FrameStep::NeedsBytes;
    const std::uint8_t b0 = byte_at(0);
    const std::uint8_t b1 = byte_at(1);
    const std::size_t short_length = b1 & 0x7F;
    // The 7-bit length is the length itself up to 125; 126 and 127 say that it follows in 2 or 8
    // bytes.
    const std::size_t length_bytes = short_length == 126 ? 2 : short_length == 127 ? 8 : 0;
    // A client's frames are always masked.
    if ((b1 & 0x80) == 0 || (b0 & 0x70) != 0) return fail_with(kProtocolError);
    // A control frame is whole and short (RFC 6455, 5.5).
    const bool control = (b0 & 0x08) != 0;
    // Marks 126 and 127 exceed the limit as well, so a control frame with an extended length is
    // refused before those bytes arrive.
    if (control && ((b0 & 0x80) == 0 || short_length > kControlPayloadLimit)) return fail_with(kProtocolError);
    if (buffered() < 2 + length_bytes) return FrameStep::NeedsBytes;
    std::uint64_t length = short_length;
    if (length_bytes > 0) {
      length = 0;
      // Most significant byte first: 0x01 0x2C gives (1 << 8) | 0x2C = 300.
      for (std::size_t i = 0; i < length_bytes; ++i) length = (length << 8) | byte_at(2 + i);
    }
    // Judged from the header, before the payload is waited for, so an oversized frame is never
    // gathered. The first comparison also keeps the sum in the second from wrapping on a huge
    // 64-bit length. Fragments count together against the one limit.
    if (length > kBridgeMessageLimit || message_.size() + length > kBridgeMessageLimit) return fail_with(kTooBig);
    // The last 4 bytes are the mask: a 300-byte frame has a header of 2 + 2 + 4 = 8 bytes and is
    // whole at 308.
    const std::size_t header = 2 + length_bytes + 4;
    if (buffered() < header + length) return FrameStep::NeedsBytes;
    return on_frame(b0, header, length);
  }

  // The frame's payload, unmasked, appended to `out`.
  void take_payload(std::size_t header, std::size_t length, std::string& out) {
    // The mask is the header's last four bytes. Both pointers reach into input_, so the whole
    // frame must be buffered and `out` must be another string.
    const char* mask = input_.data() + offset_ + header - 4;
    const char* payload = input_.data() + offset_ + header;
    const std::size_t start = out.size();
    out.append(payload, length);
    // The mask index starts at 0 in each frame, not in each message, since every fragment brings
    // its own mask.
    for (std::size_t i = 0; i < length; ++i) out[start + i] = static_cast<char>(out[start + i] ^ mask[i % 4]);
    offset_ += header + length;
  }

  FrameStep on_frame(std::uint8_t b0, std::size_t header, std::size_t length) {
    const bool final_frame = (b0 & 0x80) != 0;
    const auto opcode = static_cast<Opcode>(b0 & 0x0F);
    if (opcode == Text || opcode == Continuation) {
      // True in both wrong cases: a new text frame while a message is open, and a continuation
      // with none open.
      if ((opcode == Text) == in_message_) return fail_with(kProtocolError);
      take_payload(header, length, message_);
      in_message_ = !final_frame;
      // "Hel" without the final bit and then a final continuation "lo" are delivered as "Hello".
      // The exchange leaves message_ empty for the next one.
      if (final_frame) deliver(std::exchange(message_, {}));
      return FrameStep::Handled;
    }
    // Control frames may come between the fragments of a message, so their payload goes to a
    // string of its own and message_ stays as it was.
    std::string payload;
    take_payload(header, length, payload);
    switch (opcode) {
      case Ping:
        send(frame(Pong, payload));
        return FrameStep::Handled;
      case Pong:
        return FrameStep::Handled;
      case Close:
        if (!valid_close_payload(payload)) return fail_with(kProtocolError);
        // The socket is not closed here: write_next ends it once the queue is empty, so answers
        // queued earlier and the close frame itself still go out.
        closing_ = true;
        // Returns the peer's code without its reason; an empty payload is answered with an empty
        // one.
        send(frame(Close, payload.substr(0, 2)));
        return FrameStep::Stopped;
      case Binary:
      default:
        return fail_with(kUnsupportedData);
    }
  }

  void deliver(std::string message) {
    // An answer can come after the socket, or the whole server, is gone: then it is dropped.
    std::weak_ptr<PageSocket> weak = weak_from_this();
    std::weak_ptr<PageServer::State> server = state_->weak_from_this();
    // The reply may be called on another thread. Locking the state keeps its io_context alive
    // during the post, and the socket itself is touched only in the posted step, on the server's
    // thread.
    state_->on_message(std::move(message), listeners_, [weak, server](std::string reply) {
      const auto alive = server.lock();
      if (!alive) return;
      asio::post(alive->io, [weak, reply = std::move(reply)]() mutable {
        if (auto self = weak.lock()) self->send_text(std::move(reply));
      });
    });
  }

  // Queues the close frame and returns Stopped, so a caller can return its result directly and
  // read no further.
  FrameStep fail_with(std::uint16_t code) {
    closing_ = true;
    send(frame(Close, close_payload(code)));
    return FrameStep::Stopped;
  }

  void send(std::string bytes) {
    if (ended_) return;
    // A page that does not read its answers is not kept in memory without end.
    if (queued_bytes_ + bytes.size() > state_->limits.max_queued_bytes) return end();
    queued_bytes_ += bytes.size();
    outgoing_.push_back(std::move(bytes));
    // A size of 1 means nothing was being written. Otherwise the running write's handler takes
    // this message in turn; two writes at once would mix their bytes.
    if (outgoing_.size() == 1) write_next();
  }

  void write_next() {
    // The buffer points into the front string. Adding to a deque's end leaves references to its
    // elements valid, so send may queue more during the write.
    asio::async_write(socket_, asio::buffer(outgoing_.front()),
                      [self = shared_from_this()](std::error_code error, std::size_t) {
                        if (error) return self->end();
                        // The size must be taken off before pop_front destroys the string.
                        self->queued_bytes_ -= self->outgoing_.front().size();
                        self->outgoing_.pop_front();
                        if (!self->outgoing_.empty()) return self->write_next();
                        if (self->closing_) self->end();
                      });
  }

  void end() {
    // Timer, read, write and a full queue can all lead here, and closing makes the pending
    // operations fail and call it again; the later calls do nothing.
    if (ended_) return;
    // outgoing_ is left as it is, because a write in progress still refers to its front string
    // until its handler has run.
    ended_ = true;
    std::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    idle_.cancel();
  }

  PageServer::State* state_;
  tcp::socket socket_;
  ConnectionSlot slot_;
  std::string input_;
  std::size_t offset_ = 0;  // bytes of input_ already consumed
  std::vector<char> read_buffer_ = std::vector<char>(kReadChunk);
  // Unmasked fragments of the message still arriving.
  std::string message_;
  bool in_message_ = false;
  // A close frame is queued: no more frames are read, and the socket ends when the queue empties.
  bool closing_ = false;
  // The socket is closed; send drops whatever still comes.
  bool ended_ = false;
  std::deque<std::string> outgoing_;
  std::size_t queued_bytes_ = 0;  // the bytes in outgoing_
  asio::steady_timer idle_;
  // Shared with the message handler, which may keep it beyond this socket's life. emit reads it
  // from the caller's thread, relying on its own mutex.
  std::shared_ptr<BridgeListeners> listeners_ = std::make_shared<BridgeListeners>();
};

namespace {

// Keeps one accept pending at a time: the handler starts the next, directly or after a pause. The
// plain pointer holds because the destructor joins the thread before it gives up the state.
void accept_next(PageServer::State* state) {
  state->acceptor.async_accept([state](std::error_code error, tcp::socket socket) {
    if (!state->acceptor.is_open()) return;  // the server is ending
    if (error) {
      // Out of descriptors or memory, or a connection reset before it was taken: the server goes on
      // once the pause is over, when connections that ended may have given their descriptors back.
      state->accept_pause.expires_after(state->limits.accept_retry);
      state->accept_pause.async_wait([state](std::error_code waited) {
        if (!waited) accept_next(state);
      });
      // The pause's handler starts the next accept; falling through would start a second chain.
      return;
    }
    // Upgraded sockets count too, since they carry their slot with them. With a limit of 2, a
    // third connection is closed without an answer until one of the two is gone.
    if (state->open_connections.load() >= state->limits.max_connections) {
      std::error_code ignored;
      socket.close(ignored);
    } else {
      std::make_shared<Connection>(state, std::move(socket), ConnectionSlot(state))->start();
    }
    accept_next(state);
  });
}

}  // namespace

void Connection::upgrade(const HttpRequest& request) {
  // The bridge runs commands: only this run's page, from its own origin, may open it.
  const auto token = query_value(request.query, kSocketTokenParameter);
  if (!token || !same_secret(*token, state_->token)) return reply(refusal("403 Forbidden"));
  if (request.header("origin") != state_->origin) return reply(refusal("403 Forbidden"));
  const std::string_view key = request.header("sec-websocket-key");
  if (request.method != "GET" || !header_has_token(request.header("upgrade"), "websocket") ||
      !header_has_token(request.header("connection"), "upgrade") || request.header("sec-websocket-version") != "13" ||
      key.empty())
    return reply(refusal("400 Bad Request"));

  // Shared with the write's handler, because asio does not copy the bytes it sends.
  auto bytes = std::make_shared<std::string>(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
      socket_accept_key(key) + "\r\n\r\n");
  // Frame bytes that arrived with the head are already out of the socket; without this copy
  // PageSocket would start in the middle of the stream.
  std::string pending(asio::buffers_begin(buffer_.data()), asio::buffers_end(buffer_.data()));
  asio::async_write(socket_, asio::buffer(*bytes),
                    [self = shared_from_this(), bytes, pending = std::move(pending)](std::error_code error,
                                                                                     std::size_t) mutable {
                      // The request limit must end before the socket moves on; the new owner arms
                      // its own timer with the longer-lived bridge's limit.
                      self->idle_.cancel();
                      // The last reference goes with this handler, which closes the socket and
                      // frees the slot.
                      if (error) return;
                      auto socket = std::make_shared<PageSocket>(self->state_, std::move(self->socket_),
                                                                 std::move(self->slot_), std::move(pending));
                      {
                        const std::lock_guard hold(self->state_->sockets_mutex);
                        std::erase_if(self->state_->sockets, [](const auto& weak) { return weak.expired(); });
                        self->state_->sockets.push_back(socket);
                      }
                      // Started outside the lock: pending frames may be handled at once and reach
                      // the message handler, and an emit from there would need the same mutex.
                      socket->start();
                    });
}

Result<std::unique_ptr<PageServer>> PageServer::start(const AppContext& context, PageMessageHandler on_message,
                                                      PageServerLimits limits) {
  auto state = std::make_shared<State>(context, std::move(on_message), limits);
  std::error_code error;
  // Port 0 lets the system choose a free port, so the number is known only after the bind.
  const tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
  state->acceptor.open(loopback.protocol(), error);
  if (!error) state->acceptor.bind(loopback, error);
  if (!error) state->acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return fail(AppError::io("cannot serve the page on 127.0.0.1: " + error.message()));
  const auto port = std::to_string(state->acceptor.local_endpoint().port());
  state->token = random_alphanumeric(kTokenLength);
  state->host = "127.0.0.1:" + port;
  state->origin = "http://" + state->host;
  state->policy = context.served_policy("ws://" + state->host);
  state->url = state->origin + std::string(kPageEntryPath) + "?" + std::string(kPageTokenParameter) + "=" + state->token;
  // Must come before the thread starts, as run() returns at once when no work is pending. The
  // token, host, origin and policy are set by now too, and are later read without a lock.
  accept_next(state.get());
  state->thread = std::thread([state = state.get()] { state->io.run(); });
  return std::unique_ptr<PageServer>(new PageServer(std::move(state)));
}

PageServer::PageServer(std::shared_ptr<State> state) : state_(std::move(state)) {}

PageServer::~PageServer() {
  // Posted because the acceptor and the timer belong to the io thread. Handlers still waiting
  // after stop() do not run; they are destroyed with the io_context.
  asio::post(state_->io, [state = state_.get()] {
    std::error_code ignored;
    state->acceptor.close(ignored);
    state->accept_pause.cancel();
    state->io.stop();
  });
  // The state may go only after the thread has left it. The server must not be destroyed from its
  // own thread, and so not from inside the message handler, because a thread cannot join itself.
  state_->thread.join();
}

const std::string& PageServer::page_url() const { return state_->url; }

void PageServer::emit(std::string_view name, const nlohmann::ordered_json& payload) {
  // Strong references are gathered under the lock and used after it, so a chosen socket lives
  // until its posted send has run.
  std::vector<std::shared_ptr<PageSocket>> open;
  {
    const std::lock_guard hold(state_->sockets_mutex);
    for (const auto& weak : state_->sockets)
      if (auto socket = weak.lock(); socket && socket->listeners().wants(name)) open.push_back(std::move(socket));
  }
  // Nothing is serialized when no page listens, and the event is not kept for one that starts
  // listening later.
  if (open.empty()) return;
  const std::string message = event_message(name, payload);
  // Interest was tested above, so a page that stops listening before the post runs can still get
  // this event.
  for (auto& socket : open)
    asio::post(state_->io, [socket = std::move(socket), message] { socket->send_text(message); });
}

}  // namespace brimvale::app
