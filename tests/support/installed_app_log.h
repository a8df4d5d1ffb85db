#pragma once
// The application log of one test: a log of its own in a scratch folder, on a clock that only the test
// moves, installed in the process-wide slot for the object's life. The log is process-wide, so every
// line the code under test writes meanwhile lands here.

#include <string>
#include <string_view>
#include <vector>

#include "platform/linux_file_system.h"
#include "records/app_log_view.h"
#include "storage/app_log.h"
#include "support/manual_clock.h"
#include "support/scratch_folder.h"

namespace brimvale::test {

struct InstalledAppLog {
  ScratchFolder folder;
  platform::LinuxFileSystem fs;
  test_support::ManualClock clock;
  storage::AppLog log{folder / "app-log-v1.json", 3, fs, clock};
  storage::ScopedAppLogForTest installed{&log};

  // Every line so far, newest first, once they reached the file (fails the test when they do not).
  [[nodiscard]] std::vector<AppLogEntryView> lines();
  // The lines of failed commands ("操作失败：..."), oldest first, each as "{message} x{count}".
  [[nodiscard]] std::vector<std::string> failure_lines();
  [[nodiscard]] bool holds(std::string_view message);
};

}  // namespace brimvale::test
