#include "core/output_pump.h"

#include <array>
#include <cerrno>
#include <string>

#include <unistd.h>

#include "text/hidden_secrets.h"
#include "util/utf8.h"

namespace brimvale::core {

namespace {

bool is_continuation_byte(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// Collects one line at a time; bytes past the limit are counted as seen but not kept.
class LineAssembler {
 public:
  LineAssembler(const CoreLineSink& sink, std::size_t limit) : sink_(sink), limit_(limit) {}

  void take(std::string_view bytes) {
    while (!bytes.empty()) {
      const std::size_t end = bytes.find('\n');
      keep(bytes.substr(0, end));
      if (end == std::string_view::npos) return;
      finish(true);
      bytes.remove_prefix(end + 1);
    }
  }

  // The stream ended: a last line without its line feed still counts.
  void flush() {
    if (!line_.empty() || cut_) finish(false);
  }

 private:
  void keep(std::string_view bytes) {
    if (cut_) return;
    const std::size_t room = limit_ - line_.size();
    if (bytes.size() <= room) {
      line_.append(bytes);
      return;
    }
    // Ending on a whole character, so the cut does not itself leave a broken sequence.
    std::size_t take = room;
    while (take > 0 && is_continuation_byte(bytes[take])) --take;
    line_.append(bytes.substr(0, take));
    cut_ = true;
  }

  void finish(bool ended_by_line_feed) {
    // A secret the cut went through leaves its start, which the redaction of whole secrets after the
    // pump no longer finds.
    if (cut_) line_ = hide_secret_values_cut_at_end(std::move(line_));
    std::string_view line = line_;
    if (ended_by_line_feed && !cut_ && line.ends_with('\r')) line.remove_suffix(1);
    if (utf8::is_valid(line)) {
      sink_(core_line_level(line), line);
    } else {
      const std::string repaired = utf8::make_valid(line);
      sink_(core_line_level(repaired), repaired);
    }
    line_.clear();
    cut_ = false;
  }

  const CoreLineSink& sink_;
  std::size_t limit_;
  std::string line_;
  bool cut_ = false;
};

}  // namespace

std::string_view core_line_level(std::string_view line) {
  if (line.find("level=error") != std::string_view::npos) return "error";
  if (line.find("level=fatal") != std::string_view::npos) return "error";
  if (line.find("level=warn") != std::string_view::npos) return "warn";
  return "info";
}

void pump_core_output(platform::UniqueFd pipe, const CoreLineSink& sink, std::size_t line_limit) {
  LineAssembler lines(sink, line_limit == 0 ? 1 : line_limit);
  std::array<char, kPumpBufferSize> buffer{};
  while (true) {
    const ssize_t count = ::read(pipe.get(), buffer.data(), buffer.size());
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    lines.take(std::string_view(buffer.data(), static_cast<std::size_t>(count)));
  }
  lines.flush();
}

}  // namespace brimvale::core
