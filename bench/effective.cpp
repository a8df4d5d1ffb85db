// The effective configuration of a large subscription against yaml-cpp alone reading and writing the
// same text, and the memory both take at their peak. Beside them, the build's parts on the same text:
// yaml-cpp's event parser feeding a handler that keeps nothing (the least any build from yaml-cpp can
// take), our value tree read from those events, and that tree written back. Counters: `source_bytes`,
// `peak_bytes` (the most heap the run held at once beyond what it held before) and
// `peak_per_source_byte`.
// The hostile documents report how long and how much memory their refusal takes.

#include <spanstream>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/parser.h>
#include <yaml-cpp/yaml.h>

#include "config/effective.h"
#include "heap_peak.h"
#include "util/yaml_value.h"

namespace {

using namespace brimvale;

constexpr int kNodes = 10000;

// About 4 MiB: 10,000 nodes of about 330 bytes, two groups naming every node, and some rules.
const std::string& subscription() {
  static const std::string text = [] {
    std::string out = "mixed-port: 7890\nallow-lan: true\nmode: rule\nexternal-controller: 0.0.0.0:9090\nproxies:\n";
    std::string names;
    for (int i = 0; i < kNodes; ++i) {
      const std::string name = fmt::format("🇺🇸 US {:05} | 1.5x 高速专线 IPLC", i);
      out += fmt::format(
          "  - name: \"{0}\"\n    type: vmess\n    server: node{1}.us.example-provider-network.com\n"
          "    port: {2}\n    uuid: 2b0c1c6e-7a43-4f0c-9d5e-{1:012}\n    alterId: 0\n    cipher: auto\n"
          "    tls: true\n    network: ws\n    udp: true\n    ws-opts:\n      path: /ray/{1}?ed=2048\n",
          name, i, 10000 + i);
      names += fmt::format("      - \"{}\"\n", name);
    }
    out += "proxy-groups:\n";
    for (std::string_view group : {"Proxy", "Auto"}) {
      const std::string_view type = group == "Proxy" ? "select" : group == "Auto" ? "url-test" : "fallback";
      out += fmt::format("  - name: {}\n    type: {}\n    proxies:\n{}", group, type, names);
    }
    out += "rules:\n";
    for (int i = 0; i < 2000; ++i) out += fmt::format("  - DOMAIN-SUFFIX,site{}.example.com,Proxy\n", i);
    out += "  - MATCH,Proxy\n";
    return out;
  }();
  return text;
}

AppSettings bench_settings() {
  AppSettings settings;
  settings.mixed_port = 7890;
  settings.controller_port = 9090;
  settings.controller_secret = "0123456789abcdef0123456789abcdef0123456789abcdef";
  settings.network_mode = NetworkMode::Tun;
  return settings;
}

profiles::FailoverNodeRules bench_node_rules() {
  profiles::FailoverNodeRules rules;
  rules.is_supported_region_node = [](std::string_view) { return true; };
  rules.resolve_node_costs = [](const CostPreferences&, std::string_view) -> Result<profiles::ResolvedNodeCosts> {
    return profiles::ResolvedNodeCosts{};
  };
  return rules;
}

// Measures the heap peak of the loop's last iteration over what was held before it.
template <typename Body>
void run_measured(benchmark::State& state, std::size_t source_bytes, Body body) {
  std::size_t peak = 0;
  for (auto _ : state) {
    const bench::HeapPeak window;
    body();
    peak = window.bytes();
  }
  state.counters["source_bytes"] = static_cast<double>(source_bytes);
  state.counters["peak_bytes"] = static_cast<double>(peak);
  state.counters["peak_per_source_byte"] = static_cast<double>(peak) / static_cast<double>(source_bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source_bytes));
}

void BM_YamlCppParseAndEmit(benchmark::State& state) {
  const std::string& text = subscription();
  run_measured(state, text.size(), [&] {
    const YAML::Node root = YAML::Load(text);
    YAML::Emitter out;
    out << root;
    benchmark::DoNotOptimize(out.c_str());
  });
}
BENCHMARK(BM_YamlCppParseAndEmit)->Unit(benchmark::kMillisecond);

// Takes every event and keeps none of it.
class DiscardingHandler final : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string& text) override {
    benchmark::DoNotOptimize(text.data());
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

// The event parser alone, over the same kind of stream the value layer reads from.
void BM_YamlCppEventsOnly(benchmark::State& state) {
  const std::string& text = subscription();
  run_measured(state, text.size(), [&] {
    std::ispanstream stream(std::span<const char>(text.data(), text.size()));
    YAML::Parser parser(stream);
    DiscardingHandler handler;
    parser.HandleNextDocument(handler);
  });
}
BENCHMARK(BM_YamlCppEventsOnly)->Unit(benchmark::kMillisecond);

void BM_ParseValueTree(benchmark::State& state) {
  const std::string& text = subscription();
  run_measured(state, text.size(), [&] {
    auto parsed = yaml::parse(text);
    if (!parsed) state.SkipWithError(parsed.error().c_str());
    benchmark::DoNotOptimize(parsed);
  });
}
BENCHMARK(BM_ParseValueTree)->Unit(benchmark::kMillisecond);

void BM_EmitValueTree(benchmark::State& state) {
  const std::string& text = subscription();
  const auto parsed = yaml::parse(text);
  if (!parsed) {
    state.SkipWithError(parsed.error().c_str());
    return;
  }
  run_measured(state, text.size(), [&] {
    auto emitted = yaml::emit(*parsed, text.size());
    benchmark::DoNotOptimize(emitted);
  });
}
BENCHMARK(BM_EmitValueTree)->Unit(benchmark::kMillisecond);

void BM_BuildEffectiveConfig(benchmark::State& state) {
  const std::string& text = subscription();
  const auto settings = bench_settings();
  OpenAiPolicy policy;
  policy.enabled = true;
  for (int i = 0; i < 10; ++i) policy.selected_nodes.push_back({.name = fmt::format("🇺🇸 US {:05} | 1.5x 高速专线 IPLC", i)});
  const auto rules = bench_node_rules();
  const auto home = profiles::user_core_home("/bench/data");
  run_measured(state, text.size(), [&] {
    auto built = profiles::build_effective_config(text, settings, RoutingMode::Rule, &policy, rules, home);
    if (!built) state.SkipWithError(built.error().text.c_str());
    benchmark::DoNotOptimize(built);
  });
}
BENCHMARK(BM_BuildEffectiveConfig)->Unit(benchmark::kMillisecond);

// Hostile documents: each must be refused quickly, without holding much memory.
const std::string& hostile(int which) {
  static const std::string nested = std::string(10000, '[') + std::string(10000, ']');
  static const std::string laughs = [] {
    std::string out = "a0: &a0 [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
    for (int i = 1; i < 10; ++i) {
      out += fmt::format("a{0}: &a{0} [*a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}]\n", i,
                         i - 1);
    }
    return out;
  }();
  static const std::string huge = "v: " + std::string(16 * 1024 * 1024, 'x') + "\n";
  return which == 0 ? nested : which == 1 ? laughs : huge;
}

void BM_RefuseHostileDocument(benchmark::State& state) {
  const std::string& text = hostile(static_cast<int>(state.range(0)));
  run_measured(state, text.size(), [&] {
    auto parsed = yaml::parse(text);
    if (parsed) state.SkipWithError("a hostile document was accepted");
    benchmark::DoNotOptimize(parsed);
  });
}
BENCHMARK(BM_RefuseHostileDocument)->ArgName("nested_laughs_huge")->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace
