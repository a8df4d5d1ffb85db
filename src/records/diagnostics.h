#pragma once
// The connectivity diagnostics' records: the stage a step checks and what one step found.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "util/json_read.h"

namespace brimvale {

// In the order of a full run.
enum class DiagnosticStage : std::uint8_t { LocalProxy, Controller, HttpProxy };

// The result of `run_connectivity_diagnostic_step`, one element of `run_connectivity_diagnostics`.
struct DiagnosticStepResult {
  DiagnosticStage stage = DiagnosticStage::LocalProxy;
  bool success = false;
  std::optional<std::uint64_t> latency_ms;  // none when nothing was measured
  std::string detail;

  bool operator==(const DiagnosticStepResult&) const = default;
};

[[nodiscard]] nlohmann::ordered_json to_json_value(const DiagnosticStepResult& result);

}  // namespace brimvale

namespace brimvale::json {

template <>
struct Words<DiagnosticStage> {
  static constexpr Word<DiagnosticStage> words[] = {
      {"local_proxy", DiagnosticStage::LocalProxy},
      {"controller", DiagnosticStage::Controller},
      {"http_proxy", DiagnosticStage::HttpProxy},
  };
};

}  // namespace brimvale::json
