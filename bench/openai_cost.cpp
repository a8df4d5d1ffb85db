// The node costs of a 10,000-node source against the YAML layer alone parsing and emitting the same
// text. The ratio of the two medians is the figure that counts.

#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "ai/openai_cost.h"
#include "util/yaml_value.h"

namespace {

using namespace brimvale;

constexpr int kNodes = 10000;

// The text is built once, on the first call, and handed out by reference, so both benchmarks work
// on the same string and their medians can be compared.
const std::string& source() {
  static const std::string text = [] {
    std::string out = "mixed-port: 7890\nmode: rule\nproxies:\n";
    for (int i = 0; i < kNodes; ++i) {
      // The multiplier in the name cycles through 1, 2 and 3, and the port follows the index: i =
      // 4 gives "US 00004 | 2x" on port 10004.
      out += fmt::format(
          "  - name: \"🇺🇸 US {0:05} | {2}x 高速专线\"\n    type: vmess\n    server: node{0}.us.example-provider-network.com\n"
          "    port: {1}\n    uuid: 2b0c1c6e-7a43-4f0c-9d5e-{0:012}\n    alterId: 0\n    cipher: auto\n"
          "    tls: true\n    network: ws\n    ws-opts:\n      path: /ray/{0}?ed=2048\n",
          i, 10000 + i, 1 + i % 3);
    }
    return out + "rules:\n  - MATCH,DIRECT\n";
  }();
  return text;
}

void BM_ResolveNodeCosts(benchmark::State& state) {
  CostPreferences preferences;
  preferences.mode = CostMode::Value;
  // Every third name says 3x and so lies above this limit, which puts nodes on both sides of it.
  preferences.max_multiplier = 2;
  for (auto _ : state) {
    auto costs = ai::resolve_node_costs(preferences, source());
    // A multiplier is expected for each node, those above the limit included; a smaller result is
    // reported as an error, not as a fast time.
    if (!costs || costs->multipliers.size() != kNodes) state.SkipWithError("resolution failed");
    benchmark::DoNotOptimize(costs);
  }
  state.counters["source_bytes"] = static_cast<double>(source().size());
}

void BM_YamlParseAndEmit(benchmark::State& state) {
  for (auto _ : state) {
    auto root = yaml::parse(source());
    if (!root) state.SkipWithError("parse failed");
    std::string text = yaml::emit(*root, source().size());
    benchmark::DoNotOptimize(text);
  }
}

// CPU time is counted over all threads of the process, while wall time decides the number of
// iterations.
BENCHMARK(BM_ResolveNodeCosts)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_YamlParseAndEmit)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
