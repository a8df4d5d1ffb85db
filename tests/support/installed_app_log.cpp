/*
 * Reads back the log a test has installed; the other two queries both go through lines(), so they
 * too wait for the file first.
 */
#include "support/installed_app_log.h"

#include <algorithm>
#include <chrono>

#include <gtest/gtest.h>

namespace brimvale::test {

std::vector<AppLogEntryView> InstalledAppLog::lines() {
  EXPECT_TRUE(log.wait_until_written(std::chrono::seconds(20)));
  auto taken = log.snapshot();
  return taken ? taken->entries : std::vector<AppLogEntryView>{};
}

std::vector<std::string> InstalledAppLog::failure_lines() {
  std::vector<std::string> found;
  for (const AppLogEntryView& entry : lines()) {
    if (entry.message.starts_with("操作失败：")) found.push_back(entry.message + " x" + std::to_string(entry.count));
  }
  // lines() gives the newest first, so the matches are turned round here.
  std::ranges::reverse(found);
  return found;
}

bool InstalledAppLog::holds(std::string_view message) {
  return std::ranges::any_of(lines(), [message](const AppLogEntryView& entry) { return entry.message == message; });
}

}  // namespace brimvale::test
