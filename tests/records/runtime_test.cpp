/*
 * Pins the words for the run phases and the exact JSON text of the two runtime records. Each
 * record is built by positional initialisation, turned into a JSON tree by to_json_value and
 * compared as compact text, so a renamed, dropped or reordered key fails as surely as a wrong
 * value. An optional without a value has to come out as null, not vanish from the object.
 */
#include "records/runtime.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "util/json_write.h"

namespace brimvale {
namespace {

TEST(CoreRunState, EveryPhaseHasItsWordInOrder) {
  const std::string_view words[] = {"uninitialized", "stopped", "validating", "starting",
                                    "running",       "stopping", "crashed",   "recovering"};
  // The loop casts 0 to 7 to the enum, so a word's place in the array has to equal its
  // enumerator's number: value 2 must give "validating". Inserting a phase in the middle shifts
  // the later ones.
  for (std::uint8_t i = 0; i < std::size(words); ++i) EXPECT_EQ(core_run_state_name(static_cast<CoreRunState>(i)), words[i]);
}

TEST(RuntimeStatus, WritesKeysInOrderWithAbsentValuesAsNull) {
  const RuntimeStatus stopped{"stopped", CoreRunState::Stopped, false, std::nullopt, std::nullopt, std::nullopt,
                              "未找到 Mihomo sidecar", std::nullopt, std::nullopt, std::nullopt};
  // 4294967295 is the largest 32-bit unsigned value and would come out as -1 if it passed through
  // a signed 32-bit integer. The timestamp holds seconds and nanoseconds, so 250'000'000 is
  // written as .250.
  const RuntimeStatus running{"running",
                              CoreRunState::Running,
                              true,
                              "C:\\Brimvale\\mihomo.exe",
                              "v1.19.0",
                              "/data/runtime/config.yaml",
                              "Mihomo 正在运行",
                              std::uint32_t{4294967295},
                              Timestamp{1769818530, 250'000'000},
                              "exit status: 1"};
  const std::pair<RuntimeStatus, std::string> cases[] = {
      {stopped,
       R"({"state":"stopped","phase":"stopped","binaryAvailable":false,"binaryPath":null,"version":null,)"
       R"("configPath":null,"message":"未找到 Mihomo sidecar","pid":null,"startedAt":null,"lastError":null})"},
      {running,
       R"({"state":"running","phase":"running","binaryAvailable":true,"binaryPath":"C:\\Brimvale\\mihomo.exe",)"
       R"("version":"v1.19.0","configPath":"/data/runtime/config.yaml","message":"Mihomo 正在运行","pid":4294967295,)"
       R"("startedAt":"2026-01-31T00:15:30.250Z","lastError":"exit status: 1"})"},
  };
  for (const auto& [status, json] : cases) EXPECT_EQ(to_compact_json(to_json_value(status)), json);
}

TEST(CoreProbeResult, WritesKeysInOrderWithAbsentValuesAsNull) {
  EXPECT_EQ(to_compact_json(to_json_value(CoreProbeResult{false, std::nullopt, std::nullopt, "未找到 Mihomo sidecar"})),
            R"({"available":false,"path":null,"version":null,"message":"未找到 Mihomo sidecar"})");
  EXPECT_EQ(to_compact_json(to_json_value(CoreProbeResult{true, "/opt/mihomo", "v1.19.0", "已找到 Mihomo 内核"})),
            R"({"available":true,"path":"/opt/mihomo","version":"v1.19.0","message":"已找到 Mihomo 内核"})");
}

}  // namespace
}  // namespace brimvale
