// The node list of a large subscription in AI mode: the core's `GET proxies` answer of 10,000 nodes
// read, given its cost, budget and metadata keys per node and the failover group's keys, and written
// for the page, with the cost analysis wired as the application wires it (kept between requests for
// the same revision and preferences), against the same answer only read and written again by nlohmann; and the details of a
// group's current node over the same profile. Peak heap use of one pass is reported as the counter
// `peak_bytes`.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/openai_cost.h"
#include "core/mihomo_api.h"
#include "heap_peak.h"
#include "large_answer.h"
#include "nodes/node_details.h"
#include "nodes/proxy_list.h"
#include "platform/linux_file_system.h"
#include "storage/config_mutation.h"
#include "storage/data_folder.h"
#include "storage/profile_references.h"
#include "storage/profile_store.h"
#include "storage/settings_store.h"
#include "util/task_runtime.h"

namespace {

using namespace brimvale;

using bench::kLargeProfileNodes;
using bench::node_name;

const auto kGroups = {std::pair<std::string_view, std::string_view>{"🤖 OpenAI 自动灾备", "Selector"},
                      std::pair<std::string_view, std::string_view>{"Auto", "URLTest"},
                      std::pair<std::string_view, std::string_view>{"GLOBAL", "Selector"}};

struct Fixture {
  Fixture() {
    root = std::filesystem::temp_directory_path() / fmt::format("brimvale-bench-proxy-list-{}", ::getpid());
    std::filesystem::create_directories(root);
    data_dir = root;
    source = "proxies:\n";
    for (int n = 0; n < kLargeProfileNodes; ++n) {
      source += fmt::format("  - {{name: \"{}\", type: ss, server: 127.0.0.1, port: {}, cipher: aes-128-gcm, password: p}}\n",
                            node_name(n), 1000 + n);
    }
    answer = bench::proxies_answer(kGroups);
    providers = bench::providers_answer({"🤖 OpenAI 自动灾备", "Auto", "GLOBAL"});

    const storage::ProfileStore store(fs);
    const auto record = store.create_profile_record(data_dir, "Bench", ProfileSource{ProfileSource::Inline{"bench"}});
    OpenAiPolicy policy;
    policy.enabled = true;
    policy.benchmark_version = 2;
    const auto revision =
        store.create_config_revision(data_dir, record->id, source, source, std::nullopt, ValidationReport{}, policy);
    (void)store.activate_config_revision(data_dir, record->id, revision->id, true, std::nullopt,
                                         storage::persistent_state_writer(fs));
    context.settings = storage::default_app_settings();
    context.settings.proxy_mode = ProxyMode::Ai;
    context.active_profile_id = record->id;
    context.active_revision_id = revision->id;
  }
  ~Fixture() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }

  nodes::SelectionServices services() {
    nodes::SelectionServices wired{
        .fs = fs,
        .store = store,
        .tasks = tasks,
        .mutation_guard = guard,
        .current_run = [] { return std::optional<core::CoreRunIdentity>(); },
        .data_folder = [this] { return Result<std::filesystem::path>(data_dir); },
        .load_settings = [this](const std::filesystem::path&) { return Result<AppSettings>(context.settings); },
    };
    ai::use_node_cost_cache(wired, node_costs);
    return wired;
  }

  std::filesystem::path root;
  std::filesystem::path data_dir;
  platform::LinuxFileSystem fs;
  storage::ProfileStore store{fs};
  TaskRuntime tasks;
  ConfigurationMutationGuard guard;
  ai::NodeCostCache node_costs;
  nodes::ProxyListContext context;
  std::string answer;
  std::string providers;
  std::string source;
};

Fixture& fixture() {
  static Fixture shared;
  return shared;
}

template <typename Pass>
void measure(benchmark::State& state, Pass pass) {
  std::size_t peak = 0;
  for (auto _ : state) {
    const bench::HeapPeak window;
    benchmark::DoNotOptimize(pass());
    peak = std::max(peak, window.bytes());
  }
  state.counters["peak_bytes"] = static_cast<double>(peak);
  state.counters["answer_bytes"] = static_cast<double>(fixture().answer.size());
}

std::string list_in_ai_mode(Fixture& f, const nodes::SelectionServices& services) {
  auto answer = core::decode_sorted_json(f.answer);
  if (!answer || !nodes::add_proxy_list_keys(services, f.data_dir, f.context, *answer)) std::abort();
  return answer->dump();
}

// What get_proxies does with the core's answer in AI mode, asked again for the same revision and
// costs (as the page asks every few seconds). It must take at most 1.5 times the time of the answer
// read and written by nlohmann alone (BM_ProxyListParsedAndEmitted).
void BM_ProxyListAiMode(benchmark::State& state) {
  Fixture& f = fixture();
  const nodes::SelectionServices services = f.services();
  (void)list_in_ai_mode(f, services);
  measure(state, [&] { return list_in_ai_mode(f, services); });
}
BENCHMARK(BM_ProxyListAiMode)->Unit(benchmark::kMillisecond);

// The first list after the costs were saved or the revision changed: the source read and analysed.
void BM_ProxyListAiModeAfterCostSave(benchmark::State& state) {
  Fixture& f = fixture();
  const nodes::SelectionServices services = f.services();
  measure(state, [&] {
    f.node_costs.forget();
    return list_in_ai_mode(f, services);
  });
}
BENCHMARK(BM_ProxyListAiModeAfterCostSave)->Unit(benchmark::kMillisecond);

// Of the above: the metadata of the source's 10,000 proxies (each name classified).
void BM_SourceNodeMetadata(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string source = f.store.read_revision_file(f.data_dir, *f.context.active_profile_id,
                                                        *f.context.active_revision_id, storage::RevisionFile::Source)
                                 .value();
  measure(state, [&] { return nodes::node_metadata_for_source(source).value().size(); });
}
BENCHMARK(BM_SourceNodeMetadata)->Unit(benchmark::kMillisecond);

// get_current_node_details over the same profile: the chain's entries of the answer, the providers'
// node names of theirs (three times its size) and the node's definition in the source. It must take
// at most half the time of get_proxies (BM_ProxyListAiMode).
void BM_NodeDetails(benchmark::State& state) {
  Fixture& f = fixture();
  measure(state, [&] {
    const auto proxies = nodes::read_route_entries(f.answer, "Auto");
    const auto providers = nodes::read_provider_nodes(f.providers);
    if (!proxies || !providers) std::abort();
    const auto details = nodes::build_node_details("Auto", *proxies, *providers, f.source);
    if (!details || details->provider_name) std::abort();
    return details->node_name;
  });
}
BENCHMARK(BM_NodeDetails)->Unit(benchmark::kMillisecond);

// The same details from both answers read whole, as they once were.
void BM_NodeDetailsFromWholeAnswers(benchmark::State& state) {
  Fixture& f = fixture();
  measure(state, [&] {
    const auto details = nodes::build_node_details("Auto", core::CoreJson::parse(f.answer),
                                                   core::CoreJson::parse(f.providers), f.source);
    if (!details) std::abort();
    return details->node_name;
  });
}
BENCHMARK(BM_NodeDetailsFromWholeAnswers)->Unit(benchmark::kMillisecond);

// The same answer read and written again by nlohmann alone.
void BM_ProxyListParsedAndEmitted(benchmark::State& state) {
  Fixture& f = fixture();
  measure(state, [&] { return nlohmann::ordered_json::parse(f.answer).dump(); });
}
BENCHMARK(BM_ProxyListParsedAndEmitted)->Unit(benchmark::kMillisecond);

}  // namespace
