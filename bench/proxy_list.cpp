// The node list of a large subscription in AI mode: the core's `GET proxies` answer of 10,000 nodes
// read, given its cost, budget and metadata keys per node and the failover group's keys, and written
// for the page, against the same answer only read and written again by nlohmann. Peak heap use of one
// pass is reported as the counter `peak_bytes`.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/mihomo_api.h"
#include "heap_peak.h"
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

constexpr int kNodes = 10000;
const char* const kShapes[] = {"🇺🇸 美国 洛杉矶", "🇭🇰 香港 IPLC | 1.5x", "🇯🇵 日本 东京 Premium 倍率:2",
                               "SG-Singapore [x0.8]", "Taiwan 台湾 家宽", "UK London 2倍", "Node in Tokyo",
                               "🇩🇪 Frankfurt ×3"};

std::string node_name(int n) { return fmt::format("{} {:05}", kShapes[n % std::size(kShapes)], n); }

// A node entry as the core writes it (Go's sorted keys).
nlohmann::json node_entry(const std::string& name, int n) {
  return {{"alive", true},  {"dialer-proxy", ""}, {"extra", nlohmann::json::object()},
          {"history", {{{"time", "2025-11-21T10:24:17.123456789+08:00"}, {"delay", 80 + n % 200}}}},
          {"id", fmt::format("6f1c9b8e-2f4a-4c3b-8d7e-{:012}", n)}, {"interface", ""}, {"mptcp", false},
          {"name", name}, {"routing-mark", 0}, {"smux", false}, {"tfo", false}, {"type", "Shadowsocks"},
          {"udp", true}, {"uot", false}, {"xudp", false}};
}

nlohmann::json group_entry(std::string_view name, std::string_view type, const nlohmann::json& all) {
  return {{"alive", true}, {"all", all}, {"extra", nlohmann::json::object()}, {"hidden", false},
          {"history", nlohmann::json::array()}, {"icon", ""}, {"name", name}, {"now", all[0]},
          {"type", type}, {"udp", true}};
}

struct Fixture {
  Fixture() {
    root = std::filesystem::temp_directory_path() / fmt::format("brimvale-bench-proxy-list-{}", ::getpid());
    std::filesystem::create_directories(root);
    data_dir = root;
    std::string source = "proxies:\n";
    nlohmann::json proxies = nlohmann::json::object();
    nlohmann::json all = nlohmann::json::array();
    for (int n = 0; n < kNodes; ++n) {
      const std::string name = node_name(n);
      source += fmt::format("  - {{name: \"{}\", type: ss, server: 127.0.0.1, port: {}, cipher: aes-128-gcm, password: p}}\n",
                            name, 1000 + n);
      proxies[name] = node_entry(name, n);
      all.push_back(name);
    }
    proxies["🤖 OpenAI 自动灾备"] = group_entry("🤖 OpenAI 自动灾备", "Selector", all);
    proxies["Auto"] = group_entry("Auto", "URLTest", all);
    proxies["GLOBAL"] = group_entry("GLOBAL", "Selector", all);
    for (const char* builtin : {"DIRECT", "REJECT"}) proxies[builtin] = node_entry(builtin, 0);
    answer = nlohmann::json{{"proxies", proxies}}.dump();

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
    return nodes::SelectionServices{
        .fs = fs,
        .store = store,
        .tasks = tasks,
        .mutation_guard = guard,
        .current_run = [] { return std::optional<core::CoreRunIdentity>(); },
        .data_folder = [this] { return Result<std::filesystem::path>(data_dir); },
        .load_settings = [this](const std::filesystem::path&) { return Result<AppSettings>(context.settings); },
    };
  }

  std::filesystem::path root;
  std::filesystem::path data_dir;
  platform::LinuxFileSystem fs;
  storage::ProfileStore store{fs};
  TaskRuntime tasks;
  ConfigurationMutationGuard guard;
  nodes::ProxyListContext context;
  std::string answer;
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

// What get_proxies does with the core's answer in AI mode.
void BM_ProxyListAiMode(benchmark::State& state) {
  Fixture& f = fixture();
  const nodes::SelectionServices services = f.services();
  measure(state, [&] {
    auto answer = core::decode_sorted_json(f.answer);
    if (!answer || !nodes::add_proxy_list_keys(services, f.data_dir, f.context, *answer)) std::abort();
    return answer->dump();
  });
}
BENCHMARK(BM_ProxyListAiMode)->Unit(benchmark::kMillisecond);

// Of the above: the metadata of the source's 10,000 proxies (the source read, each name classified).
void BM_SourceNodeMetadata(benchmark::State& state) {
  Fixture& f = fixture();
  const nodes::SelectionServices services = f.services();
  const std::string source = f.store.read_revision_file(f.data_dir, *f.context.active_profile_id,
                                                        *f.context.active_revision_id, storage::RevisionFile::Source)
                                 .value();
  measure(state, [&] { return nodes::node_metadata_for_source(services, CostPreferences{}, source).value().size(); });
}
BENCHMARK(BM_SourceNodeMetadata)->Unit(benchmark::kMillisecond);

// The same answer read and written again by nlohmann alone.
void BM_ProxyListParsedAndEmitted(benchmark::State& state) {
  Fixture& f = fixture();
  measure(state, [&] { return nlohmann::ordered_json::parse(f.answer).dump(); });
}
BENCHMARK(BM_ProxyListParsedAndEmitted)->Unit(benchmark::kMillisecond);

}  // namespace
