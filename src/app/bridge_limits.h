#pragma once
// How large one message from the page may be, whichever way it arrives: a script message in the
// window, a WebSocket message of the served page, or a request line of the headless driver. A
// pasted profile is the largest thing the page sends; anything longer is refused whole.

#include <cstddef>

namespace brimvale::app {

inline constexpr std::size_t kBridgeMessageLimit = std::size_t{16} * 1024 * 1024;

}  // namespace brimvale::app
