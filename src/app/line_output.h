#pragma once
// Output made of whole lines that several threads may write at once.

#include <mutex>
#include <string_view>

namespace brimvale::app {

class LineSink {
 public:
  virtual ~LineSink() = default;
  // Writes `line` and a line feed as one unit; lines from different threads never interleave.
  virtual void write_line(std::string_view line) = 0;
};

// Lines straight to a file descriptor, unbuffered, so a reader sees each line as soon as it is written.
class FdLineSink final : public LineSink {
 public:
  explicit FdLineSink(int fd) : fd_(fd) {}
  void write_line(std::string_view line) override;

 private:
  int fd_;
  std::mutex mutex_;  // guards writes to fd_
};

}  // namespace brimvale::app
