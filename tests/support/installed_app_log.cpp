#include "support/installed_app_log.h"

#include <chrono>

#include <gtest/gtest.h>

namespace brimvale::test {

std::vector<AppLogEntryView> InstalledAppLog::lines() {
  EXPECT_TRUE(log.wait_until_written(std::chrono::seconds(20)));
  auto taken = log.snapshot();
  return taken ? taken->entries : std::vector<AppLogEntryView>{};
}

}  // namespace brimvale::test
