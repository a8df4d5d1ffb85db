#pragma once
// The embedded page served to a browser, for tests: HTTP on 127.0.0.1 with the page's content
// security policy, and the page's bridge on a WebSocket at "/bridge" that needs the random token of
// this run and the page's own origin. The page's URL carries the token as "?bridge-token=": the page
// opens "ws://127.0.0.1:PORT/bridge?token=TOKEN" from it (web/README.md).
//
// Threading: one thread of its own runs every socket; `emit` may be called from any thread, and the
// message handler is called on the server's thread and may answer from any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app_context.h"
#include "app/bridge_limits.h"
#include "app/page_bridge.h"
#include "util/result.h"

namespace brimvale::app {

inline constexpr std::string_view kBridgePath = "/bridge";
inline constexpr std::string_view kPageTokenParameter = "bridge-token";
inline constexpr std::string_view kSocketTokenParameter = "token";

// What one client may hold of the server: a browser's page needs one socket and a few requests, so
// anything beyond these is a client gone wrong or hostile, and it loses its connection rather than
// the server its descriptors.
struct PageServerLimits {
  // A connection that has not finished its request, or not read its answer, within this is closed.
  std::chrono::milliseconds request_idle{10'000};
  // A bridge socket that sent nothing for this long is closed (the page asks for updates far more often).
  std::chrono::milliseconds bridge_idle{600'000};
  // Connections open at once; a connection beyond them is closed as soon as it is accepted.
  std::size_t max_connections = 128;
  // Bytes of answers and events waiting for one socket that does not read; past them it is closed.
  std::size_t max_queued_bytes = 4 * kBridgeMessageLimit;
  // The pause after a failed accept (descriptors run out, say) before the next one.
  std::chrono::milliseconds accept_retry{100};
};

// One message of one page; `answer` takes the reply (once, from any thread).
using PageMessageHandler = std::function<void(std::string message, std::shared_ptr<BridgeListeners> listeners,
                                              std::function<void(std::string reply)> answer)>;

class PageServer {
 public:
  // Listens on 127.0.0.1 on a port the system picks. `context` must outlive the server.
  [[nodiscard]] static Result<std::unique_ptr<PageServer>> start(const AppContext& context,
                                                                 PageMessageHandler on_message,
                                                                 PageServerLimits limits = {});
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  // "http://127.0.0.1:PORT/index.html?bridge-token=TOKEN"
  [[nodiscard]] const std::string& page_url() const;
  // The event to every open page that listens to it.
  void emit(std::string_view name, const nlohmann::ordered_json& payload);

  struct State;

 private:
  explicit PageServer(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace brimvale::app
