/*
 * Turns read chunks of any size into whole lines: feed cuts at line feeds and gives each finished
 * piece to end_line, while keep carries the unfinished rest over to the next feed.
 */
#include "app/line_splitter.h"

#include "app/headless_session.h"
#include "util/json_write.h"

namespace brimvale::app {

std::string overlong_line_reply() {
  IpcValue line;
  line["id"] = nullptr;
  line["err"] = std::string(kMalformedRequestPrefix) + "longer than the limit";
  return to_compact_json(line);
}

void LineSplitter::feed(std::string_view bytes) {
  for (auto end = bytes.find('\n'); end != std::string_view::npos; end = bytes.find('\n')) {
    end_line(bytes.substr(0, end));
    bytes.remove_prefix(end + 1);
  }
  keep(bytes);
}

void LineSplitter::finish() {
  if (overlong_ || !pending_.empty()) end_line({});
}

void LineSplitter::end_line(std::string_view tail) {
  // The tail counts too: with a limit of 8, 5 held bytes and a tail of 4 make 9, so the line is
  // overlong although keep never flagged it; exactly 8 passes.
  const bool too_long = overlong_ || pending_.size() + tail.size() > limit_;
  overlong_ = false;
  if (too_long) {
    pending_.clear();
    on_overlong_();
    return;
  }
  pending_.append(tail);
  on_line_(std::exchange(pending_, {}));
}

void LineSplitter::keep(std::string_view bytes) {
  if (overlong_) return;
  if (pending_.size() + bytes.size() > limit_) {
    overlong_ = true;
    // The bytes already held go too: an overlong line is never held whole.
    std::string().swap(pending_);
    return;
  }
  pending_.append(bytes);
}

}  // namespace brimvale::app
