#pragma once
// Which addresses the window hands to the system's handler instead of loading them: the page never
// navigates away from itself, and only a click opens anything outside.

#include <string_view>

namespace brimvale::app {

// How the page asked for an address.
struct LinkRequest {
  std::string_view uri;
  bool user_gesture = false;   // a click, not a script on its own
  bool new_window = false;     // a link whose target is a new window
  bool ctrl_or_shift = false;  // the click held Ctrl or Shift
};

// The schemes the system's handler is given at all: http, https, mailto and tel (any case).
[[nodiscard]] bool is_outside_link_scheme(std::string_view uri);

// Whether the address goes to the system's handler. A click on an http or https link always does; a
// mail or telephone address only from a click on a new-window link or with Ctrl or Shift held. Every
// other address, and anything asked for without a click, is refused.
[[nodiscard]] bool opens_in_system_handler(const LinkRequest& request);

}  // namespace brimvale::app
