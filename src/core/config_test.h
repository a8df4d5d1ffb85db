#pragma once
// The core's own check of a configuration: the core run in test mode ("-t") against a file, under a
// time limit and an output limit, its failure turned into one short redacted line. Also the small file
// operations of the "runtime" folder.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/core_services.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "storage/data_folder.h"
#include "util/cancellation_notice.h"
#include "util/result.h"

namespace brimvale::core {

struct ConfigTestLimits {
  std::chrono::milliseconds time_limit{30000};
  std::uint64_t output_limit = 2 * 1024 * 1024;  // more than this is too much
  std::chrono::milliseconds poll{20};
  std::size_t read_back = 32 * 1024;  // only the end of the output is looked at
};

inline constexpr std::size_t kConfigSummaryLimit = 2048;
inline constexpr std::string_view kOutputFilePrefix = storage::kValidationOutputPrefix;

inline constexpr std::string_view kConfigTestFailed = "配置校验失败";
inline constexpr std::string_view kConfigTestCancelled = "订阅任务已取消";
inline constexpr std::string_view kConfigTestSessionEnding = "会话正在结束或安装更新，已停止核心检查";
inline constexpr std::string_view kConfigTestOutputTooLarge = "Mihomo 校验日志超过 2 MiB，已终止校验进程";
inline constexpr std::string_view kGeoDataMissing = "校验所需地理规则资源未就绪";

// The line a user is shown for a failed test: the first line marked as an error ("level=fatal",
// "level=error" or "error:", any case), else the first non-blank line, else kConfigTestFailed;
// redacted and cut to kConfigSummaryLimit bytes on a character boundary.
[[nodiscard]] std::string summarize_config_test_output(std::string_view output);

// Runs `command` with its stdout and stderr going to a fresh "validation-output-{uuid}.log" in
// `folder`; only exit code 0 passes. With `cancel`, a request abandons the test and a failure that
// names missing geo data is reported as such. The child and the output file are gone on return.
[[nodiscard]] Result<void> run_core_config_test(platform::ProcessRunner& runner, const platform::ProcessCommand& command,
                                                const std::filesystem::path& folder, const CancellationNotice* cancel,
                                                const ConfigTestLimits& limits = {});

// `binary -t -d folder -f file`, run as above.
[[nodiscard]] Result<void> test_core_config(platform::ProcessRunner& runner, const std::filesystem::path& binary,
                                            const std::filesystem::path& folder, const std::filesystem::path& file,
                                            const CancellationNotice* cancel, const ConfigTestLimits& limits = {});

// Tests `text` as "candidate.yaml" in the runtime folder, which is removed afterwards. Callers take
// turns: the file has one name for every caller.
[[nodiscard]] Result<void> validate_config_with_core(const CoreServices& services, std::string_view text,
                                                     const ConfigTestLimits& limits = {});

// `data_folder`/runtime, created with its parents (new folders 0700) when missing.
[[nodiscard]] Result<std::filesystem::path> runtime_directory(platform::FileSystem& fs,
                                                              const std::filesystem::path& data_folder);

// Replaces whatever is at `path` with a new owner-only (0600) file holding `bytes`, through the atomic
// writer.
[[nodiscard]] Result<void> write_runtime_file(platform::FileSystem& fs, const std::filesystem::path& path,
                                              std::string_view bytes);

}  // namespace brimvale::core
