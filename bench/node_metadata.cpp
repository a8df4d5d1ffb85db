// Classifying node names: the node list and the cost view classify every node of the active profile
// on each request, so this runs once per node per request.

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "nodes/node_metadata.h"

namespace {

// Names in the shapes subscriptions use: flags, Chinese and English places, multipliers, noise.
const std::vector<std::string> kNames = {
    "🇺🇸 美国 洛杉矶 01",          "🇭🇰 香港 IPLC 02 | 1.5x",    "🇯🇵 日本 东京 Premium 03 倍率:2",
    "SG-Singapore-04 [x0.8]",      "Taiwan 台湾 05 家宽",        "🇰🇷 Korea Seoul 06",
    "UK London 07 2倍",            "Node in Tokyo 08",           "剩余流量：120.5 GB",
    "套餐到期：2026-12-31",        "Congo - Kinshasa 09",        "ＵＳ　１０ 高速",
    "🇩🇪 Frankfurt 11 ×3",         "中国香港 01 专线",           "Russia Moscow 12",
    "US-SanJose-IEPL-13-0.5x",
};

void BM_ClassifyNodeName(benchmark::State& state) {
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(brimvale::nodes::classify_node_region(kNames[i]));
    i = (i + 1) % kNames.size();
  }
}
BENCHMARK(BM_ClassifyNodeName);

void BM_IsSupportedRegionNode(benchmark::State& state) {
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(brimvale::nodes::is_supported_region_node(kNames[i]));
    i = (i + 1) % kNames.size();
  }
}
BENCHMARK(BM_IsSupportedRegionNode);

// A profile of ten thousand nodes, classified whole as one node-list request does.
void BM_ClassifyTenThousandNodes(benchmark::State& state) {
  std::vector<std::string> names;
  for (int n = 0; n < 10000; ++n) names.push_back(kNames[static_cast<std::size_t>(n) % kNames.size()] + " #" + std::to_string(n));
  for (auto _ : state) {
    for (const auto& name : names) benchmark::DoNotOptimize(brimvale::nodes::classify_node_region(name));
  }
}
BENCHMARK(BM_ClassifyTenThousandNodes)->Unit(benchmark::kMillisecond);

}  // namespace
