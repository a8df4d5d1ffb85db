#pragma once
// Cuts the headless driver's input into request lines. Each read's bytes are searched once, so a
// line costs time in proportion to its length; a line longer than the bridge's message limit is not
// kept: its bytes are dropped as they come, and it is reported once, as an overlong line, when its
// end arrives.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "app/bridge_limits.h"

namespace brimvale::app {

// The answer to an overlong line: what the bridge answers a message past its limit.
[[nodiscard]] std::string overlong_line_reply();

class LineSplitter {
 public:
  using LineHandler = std::function<void(std::string line)>;
  using OverlongHandler = std::function<void()>;

  LineSplitter(LineHandler on_line, OverlongHandler on_overlong, std::size_t limit = kBridgeMessageLimit)
      : on_line_(std::move(on_line)), on_overlong_(std::move(on_overlong)), limit_(limit) {}

  // The next bytes of the input; every line they finish is handed on, in order.
  void feed(std::string_view bytes);
  // The end of the input: an unfinished last line is handed on as a line.
  void finish();

 private:
  void end_line(std::string_view tail);
  void keep(std::string_view bytes);

  LineHandler on_line_;
  OverlongHandler on_overlong_;
  std::size_t limit_;
  std::string pending_;    // the current line's bytes so far, while it is within the limit
  bool overlong_ = false;  // the current line passed the limit; its bytes are being dropped
};

}  // namespace brimvale::app
