// Reading a large stored document into typed records, beside a generic parse of the same bytes.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "records/network.h"
#include "util/json_read.h"

namespace {

struct Address {
  std::string host;
  std::uint16_t port = 0;
  // Empty for every third generated node, whose `note` is null.
  std::optional<std::string> note;
};

// Mixes text, unsigned, signed, floating, boolean, list, nested record and enum fields, so a read
// goes through many kinds of conversion.
struct Node {
  std::string name;
  std::uint64_t id = 0;
  double weight = 0;
  bool enabled = false;
  std::vector<std::string> tags;
  Address address;
  brimvale::NetworkMode mode = brimvale::NetworkMode::Manual;
  std::int32_t delay = 0;
};

}  // namespace

namespace brimvale::json {
// A specialization has to sit in the template's own namespace, which is why the unnamed one closes
// above and reopens below. It must also be seen before `read_document` is instantiated for these
// types.
template <>
struct Record<Address> {
  static constexpr std::string_view name = "Address";
  static constexpr FieldSpec fields[] = {
      required<&Address::host>("host"), required<&Address::port>("port"), optional<&Address::note>("note")};
};
template <>
struct Record<Node> {
  static constexpr std::string_view name = "Node";
  // The generated nodes also carry an `extra` object that no entry here names, so the reader meets
  // a key without a field. `enabled` is written for every node, so its default of true doesn't
  // come into play.
  static constexpr FieldSpec fields[] = {
      required<&Node::name>("name"),       required<&Node::id>("id"),
      required<&Node::weight>("weight"),   with_default<&Node::enabled, true>("enabled"),
      required<&Node::tags>("tags"),       required<&Node::address>("address"),
      required<&Node::mode>("mode"),       required<&Node::delay>("delay"),
  };
};
}  // namespace brimvale::json

namespace {

constexpr std::size_t kDocumentBytes = 4 * 1024 * 1024;

const std::string& document() {
  // Built on the first call and shared by the three benchmarks; each calls `document()` before its
  // loop, so the building isn't timed.
  static const std::string text = [] {
    std::string out = "[\n";
    const char* modes[] = {"manual", "system_proxy", "tun"};
    // The size is tested before each node, so the text ends a little over 4 MiB, with the last
    // node whole.
    for (std::size_t i = 0; out.size() < kDocumentBytes; ++i) {
      if (i > 0) out += ",\n";
      out += fmt::format(
          R"(  {{"name": "节点 {} \u00e9 香港-{}", "id": {}, "weight": {}.25, "enabled": {}, "tags": ["hk", "fast", "t{}"], )"
          R"("address": {{"host": "node{}.example.net", "port": {}, "note": {}}}, "mode": "{}", "delay": -{}, )"
          R"("extra": {{"seen": [1, 2, 3], "by": "importer", "ok": true}}}})",
          i, i % 97, i * 7919, i % 13, i % 2 == 0 ? "true" : "false", i % 5, i, 1024 + i % 60000,
          i % 3 == 0 ? "null" : "\"primary\"", modes[i % 3], 1 + i % 1000);
    }
    out += "\n]";
    return out;
  }();
  return text;
}

void BM_ReadRecords(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    auto nodes = brimvale::json::read_document<std::vector<Node>>(text);
    if (!nodes) state.SkipWithError(nodes.error().text.c_str());
    // Keeps the result from being optimized away; it is destroyed at the end of each pass, so
    // freeing the records is timed too.
    benchmark::DoNotOptimize(nodes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadRecords)->Unit(benchmark::kMillisecond);

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    // Throws on malformed text by default, so there is no result to check. The tree holds every
    // key, `extra` included.
    auto tree = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);

void BM_ParseValueTree(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    auto tree = brimvale::json::parse_value_tree(text);
    benchmark::DoNotOptimize(tree);
  }
  // The same text and byte count in all three benchmarks make their bytes per second directly
  // comparable.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseValueTree)->Unit(benchmark::kMillisecond);

}  // namespace
