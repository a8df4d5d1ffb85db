/*
 * Times the redaction of log text and the writing of a command error as JSON. Each benchmark
 * builds its input before its loop, so only the redaction or conversion is timed, and
 * DoNotOptimize keeps the unused result from being optimised away.
 */
#include <string>

#include <benchmark/benchmark.h>

#include "records/command_error.h"
#include "text/redaction.h"
#include "util/json_write.h"

namespace {

const std::string kTypicalLine =
    "订阅更新失败: GET https://sub.example.com/api/v1/client?token=abcdef0123456789 返回 HTTP 503，"
    "配置保存在 C:\\Users\\Ann\\AppData\\Roaming\\Brimvale\\profiles\\a.yaml";

// In UTF-8 the character takes 3 bytes, so the 5000 rounds give one 15,000-byte line without a
// break or any ASCII.
std::string long_chinese_line() {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "字";
  return text;
}

void BM_RedactAppLogTypicalLine(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(brimvale::redact_app_log_text(kTypicalLine));
}
BENCHMARK(BM_RedactAppLogTypicalLine);

void BM_RedactAppLogLongChineseLine(benchmark::State& state) {
  const std::string text = long_chinese_line();
  for (auto _ : state) benchmark::DoNotOptimize(brimvale::redact_app_log_text(text));
}
BENCHMARK(BM_RedactAppLogLongChineseLine);

void BM_RedactCoreLogTypicalLine(benchmark::State& state) {
  const std::string line =
      "time=\"2026-01-01T00:00:00Z\" level=info msg=\"[TCP] 127.0.0.1:50000 --> api.example.com:443 "
      "match DomainSuffix(example.com) using Proxy[node-1] uuid=123e4567-e89b-12d3-a456-426614174000\"";
  for (auto _ : state) benchmark::DoNotOptimize(brimvale::redact_core_log_text(line));
}
BENCHMARK(BM_RedactCoreLogTypicalLine);

// The error is built once; each pass covers the whole chain from AppError to command error, IPC
// value and compact JSON text.
void BM_CommandErrorToCompactJson(benchmark::State& state) {
  const brimvale::AppError error = brimvale::AppError::subscription(kTypicalLine);
  for (auto _ : state) {
    benchmark::DoNotOptimize(brimvale::to_compact_json(brimvale::error_to_ipc_value(brimvale::to_command_error(error))));
  }
}
BENCHMARK(BM_CommandErrorToCompactJson);

}  // namespace
