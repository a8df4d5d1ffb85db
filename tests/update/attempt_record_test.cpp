/*
 * Checks what recording one download attempt leaves behind: an entry in the manager's status and a
 * line in the installed log. The first test seeds the status under the state lock, records a
 * success and then a failure, and takes the lock again to compare the stored attempts with the
 * logged lines. The second damages the lock first and expects an error in place of a record.
 */
#include "update/attempt_record.h"

#include <gtest/gtest.h>

#include "support/installed_app_log.h"

namespace brimvale::update {
namespace {

TEST(DownloadAttemptRecord, AnAttemptIsAppendedAndLoggedAtTheLevelOfItsOutcome) {
  test::InstalledAppLog log;
  AppUpdateManager manager;
  {
    // The guard ends with this block because the recorder needs the same lock, as the damaged-lock
    // test shows.
    auto state = lock_app_update_state(manager);
    ASSERT_TRUE(state);
    (*state)->status.task_id = "t-1";
    (*state)->status.downloaded_bytes = 4096;
  }
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(record_update_transport_state(manager, UpdateSource::Hk, 1, "download", started, std::nullopt, "done"));
  const UpdateFailureReport failure = describe_update_download_error(UpdaterError::status(503));
  ASSERT_TRUE(record_update_transport_state(manager, UpdateSource::GithubAccelerator, 2, "download", started, failure,
                                            "failed"));

  auto state = lock_app_update_state(manager);
  ASSERT_TRUE(state);
  const auto& attempts = (*state)->status.attempts;
  ASSERT_EQ(attempts.size(), 2U);
  EXPECT_EQ(attempts[0].error_kind, std::nullopt);
  // The count is not an argument of the recorder; it comes from the downloaded_bytes seeded above.
  EXPECT_EQ(attempts[0].received_bytes, 4096U);
  EXPECT_EQ(attempts[1].http_status, 503);
  EXPECT_EQ(attempts[1].error_kind, "http");
  EXPECT_EQ(attempts[1].detail, failure.detail);
  EXPECT_EQ((*state)->status.error_kind, "http");

  const auto lines = log.lines();  // newest first
  ASSERT_EQ(lines.size(), 2U);
  const std::string ok_prefix = "update task=t-1 source=Hk phase=download attempt=1 elapsed_ms=";
  // The elapsed time differs from run to run, so the message is matched only before and after that
  // number.
  EXPECT_TRUE(lines[1].message.starts_with(ok_prefix)) << lines[1].message;
  EXPECT_TRUE(lines[1].message.ends_with(" bytes=4096 code=ok http=None done ")) << lines[1].message;
  EXPECT_EQ(lines[1].level, "warn");
  EXPECT_TRUE(lines[0].message.starts_with("update task=t-1 source=GithubAccelerator phase=download attempt=2"));
  EXPECT_TRUE(lines[0].message.ends_with(" code=http http=Some(503) failed " + failure.detail)) << lines[0].message;
  EXPECT_EQ(lines[0].level, "error");
}

TEST(DownloadAttemptRecord, ADamagedStateLockRecordsNothing) {
  AppUpdateManager manager;
  manager.state.damage_for_test();
  const auto recorded = record_update_transport_state(manager, UpdateSource::Hk, 1, "download",
                                                      std::chrono::steady_clock::now(), std::nullopt, "done");
  ASSERT_FALSE(recorded);
  EXPECT_EQ(recorded.error().text, "更新状态锁不可用");
}

}  // namespace
}  // namespace brimvale::update
