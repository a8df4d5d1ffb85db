/*
 * Works out which cost multiplier applies to the explicit nodes of a profile source, and shapes
 * the result for node selection and for the cost view. The parsed source passes through
 * accepted_entries, which decides what counts as a node, and identities_of then hashes those
 * entries. A manual multiplier holds only while its stored identity equals the current hash;
 * otherwise the value read from the node's name is used. NodeCostCache keeps the latest analysis,
 * and use_node_cost_cache puts it behind the selection services.
 */
#include "ai/openai_cost.h"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "config/config_inspection.h"
#include "config/entry_keys.h"
#include "config/stored_source.h"
#include "nodes/node_metadata.h"
#include "storage/profile_documents.h"
#include "util/ascii_case.h"
#include "util/sha256.h"
#include "util/utf8.h"

namespace brimvale::ai {
namespace {

// Compared with the trimmed name by exact case, so an entry named "direct" still counts as a node.
constexpr std::array<std::string_view, 5> kBuiltInTargets = {"PASS", "DIRECT", "REJECT", "COMPATIBLE", "REJECT-DROP"};

std::expected<yaml::Value, std::string> parse_root(std::string_view source) { return yaml::parse(source); }

// An explicit entry that counts as a node: the entry, its exact name and its candidate record.
struct AcceptedEntry {
  // Points into the parsed tree, as does the name below, so the root has to outlive the accepted
  // entries.
  const yaml::Value* entry;
  const std::string* exact_name;
  BenchmarkCandidate candidate;
};

// The explicit candidates of a parsed source (see extract_benchmark_candidates).
Result<std::vector<AcceptedEntry>> accepted_entries(const yaml::Value& root) {
  if (!root.is_mapping()) return fail(AppError::config(std::string(kCandidateRootNotMappingText)));
  const yaml::Value* proxies = root.find("proxies");
  // A missing or null "proxies" fails, while an empty list is accepted and gives no candidates.
  if (proxies == nullptr || !proxies->is_sequence())
    return fail(AppError::config(std::string(kExplicitProxiesRequiredText)));
  std::vector<AcceptedEntry> accepted;
  // Holds trimmed names. The transparent comparison lets a string_view be looked up without
  // building a string.
  std::set<std::string, std::less<>> taken;
  for (std::size_t index = 0; index < proxies->items().size(); ++index) {
    const yaml::Value& entry = proxies->items()[index];
    // Entries that are no mapping or have no name are skipped, but an error from field_string ends
    // the whole extraction. The position, such as "proxies[3]" for the fourth entry, goes along
    // for its message.
    if (!entry.is_mapping()) continue;
    const std::string where = fmt::format("proxies[{}]", index);
    const std::string* raw_name = TRY(profiles::field_string(entry, "name", profiles::KeyMatching::FoldedDashes, where));
    if (raw_name == nullptr) continue;
    // Decisions are made on the trimmed name, while the raw one is kept as core_name: " HK 01 " is
    // listed as "HK 01" but stays " HK 01 " for the core.
    const std::string_view name = utf8::trim_white_space(*raw_name);
    if (name.empty() || std::ranges::find(kBuiltInTargets, name) != kBuiltInTargets.end()) continue;
    // The first entry of a name wins. A later "HK 01 " with a trailing blank is the same name
    // after trimming and is dropped.
    if (profiles::is_subscription_status_pseudo_node(name) || taken.contains(name)) continue;
    const std::string* server = TRY(profiles::field_string(entry, "server", profiles::KeyMatching::FoldedDashes, where));
    // The server without surrounding blanks and in lower case, so "Hk1.Example.COM" and
    // "hk1.example.com" share one key. An entry without a server uses its name.
    std::string key = lower_ascii(server != nullptr ? utf8::trim_white_space(*server) : name);
    taken.emplace(name);
    accepted.push_back(AcceptedEntry{
        &entry, raw_name, {.name = std::string(name), .server_key = std::move(key), .core_name = *raw_name}});
  }
  return accepted;
}

// Identities of a parsed source, under each accepted entry's exact name (the name the core knows).
Result<NodeIdentities> identities_of(const yaml::Value& root) {
  const auto accepted = TRY(accepted_entries(root));
  NodeIdentities identities;
  for (const AcceptedEntry& node : accepted) {
    if (identities.contains(*node.exact_name)) continue;
    // The hash covers the whole entry as emitted from the parsed value, not the source bytes. A
    // new server or port therefore gives a new identity, while a comment elsewhere in the source
    // does not.
    identities.emplace(*node.exact_name, sha256_hex(yaml::emit(*node.entry)));
  }
  return identities;
}

// Replaces the parser's message with a fixed text, which load_openai_costs_view compares to decide
// whether to name the stored file.
Result<yaml::Value> parse_cost_source(std::string_view source) {
  auto root = parse_root(source);
  if (!root) return fail(AppError::config(std::string(kCostSourceUnreadableText)));
  return std::move(*root);
}

// The manual multiplier that applies to a node: stored under its name with its current identity.
std::optional<double> manual_multiplier(const CostPreferences& preferences, const std::string& name,
                                        const std::string& identity) {
  const auto stored = preferences.nodes.find(name);
  // A node that kept its name but changed its entry no longer gets the stored value, so a
  // multiplier set for one server is not carried over to another.
  if (stored == preferences.nodes.end() || stored->second.identity != identity) return std::nullopt;
  return stored->second.multiplier;
}

}  // namespace

// Unlike the cost functions, it passes the parser's own message on.
Result<std::vector<BenchmarkCandidate>> extract_benchmark_candidates(std::string_view source) {
  auto root = parse_root(source);
  if (!root) return fail(AppError::config(std::move(root).error()));
  const auto accepted = TRY(accepted_entries(*root));
  std::vector<BenchmarkCandidate> candidates;
  candidates.reserve(accepted.size());
  // Copies the records out, because the pointers beside them end with the local root.
  for (const AcceptedEntry& node : accepted) candidates.push_back(node.candidate);
  return candidates;
}

Result<NodeIdentities> compute_node_identities(std::string_view source) {
  const yaml::Value root = TRY(parse_cost_source(source));
  return identities_of(root);
}

Result<NodeCostAnalysis> analyse_node_costs(const CostPreferences& preferences, std::string_view source) {
  // Checked before the source is parsed, so unusable preferences fail without that work.
  TRY(validate_cost_preferences(preferences));
  const NodeIdentities identities = TRY(compute_node_identities(source));
  NodeCostAnalysis analysis;
  analysis.costs = ResolvedNodeCosts{.mode = preferences.mode,
                                     .max_multiplier = preferences.max_multiplier,
                                     .allow_unknown = preferences.allow_unknown,
                                     .multipliers = {}};
  for (const auto& [name, identity] : identities) {
    NodeMetadata metadata = nodes::classify_node_region(name);
    // The manual value takes precedence: a node whose name yields 0.5 and whose manual value is 2
    // gets 2, marked as manual. Without either, the multiplier stays empty.
    std::optional<double> multiplier = manual_multiplier(preferences, name, identity);
    if (multiplier) {
      metadata.multiplier_source = MultiplierSource::Manual;
    } else {
      multiplier = metadata.name_multiplier;
    }
    // Costs are keyed by the trimmed name, metadata by the exact one. Trimmed names are unique
    // among accepted entries, so no node displaces another here. An unknown multiplier is stored
    // as an empty value, which differs from a node that is absent.
    analysis.costs.multipliers.emplace(std::string(utf8::trim_white_space(name)), multiplier);
    // The multiplier was copied out above, so the metadata can be moved. The end position is a
    // mere hint; a wrong one costs time, not correctness.
    analysis.metadata.emplace_hint(analysis.metadata.end(), name, std::move(metadata));
  }
  return analysis;
}

Result<ResolvedNodeCosts> resolve_node_costs(const CostPreferences& preferences, std::string_view source) {
  NodeCostAnalysis analysis = TRY(analyse_node_costs(preferences, source));
  return std::move(analysis.costs);
}

Result<std::vector<CostRowView>> build_cost_rows(const CostPreferences& preferences, std::string_view source) {
  TRY(validate_cost_preferences(preferences));
  const NodeIdentities identities = TRY(compute_node_identities(source));
  std::vector<CostRowView> rows;
  rows.reserve(identities.size());
  for (const auto& [name, identity] : identities) {
    NodeMetadata metadata = nodes::classify_node_region(name);
    const std::optional<double> manual = manual_multiplier(preferences, name, identity);
    // Has to happen before the metadata is turned into JSON below. The row carries the effective
    // multiplier and the manual one separately, so a reader can tell an override from a value
    // taken from the name.
    if (manual) metadata.multiplier_source = MultiplierSource::Manual;
    rows.push_back(CostRowView{.name = name,
                               .multiplier = manual ? manual : metadata.name_multiplier,
                               .manual_multiplier = manual,
                               .metadata = to_json_value(metadata)});
  }
  return rows;
}

Result<OpenAiCostsView> load_openai_costs_view(platform::FileSystem& fs, const storage::ProfileStore& store,
                                               const std::filesystem::path& data_dir, const Uuid& profile_id) {
  const ProfileRecord record = TRY(store.load_profile_record(data_dir, profile_id));
  // A profile without an active revision has no source to read, which is reported as a conflict
  // and not as an empty list.
  if (!record.active_revision_id) return fail(AppError::conflict(std::string(kNoActiveRevisionText)));
  const Uuid revision_id = *record.active_revision_id;
  const CostPreferences preferences = TRY(storage::load_openai_costs(fs, data_dir, profile_id));
  const std::string source =
      TRY(store.read_revision_file(data_dir, profile_id, revision_id, storage::RevisionFile::Source));
  auto built = build_cost_rows(preferences, source);
  if (!built) {
    // The source's nodes could not be read from it, or it is no mapping at all (an empty file): the
    // file at fault is named.
    if (built.error().text == kCostSourceUnreadableText || built.error().text == kCandidateRootNotMappingText) {
      // Adds to the error in place before it is returned. Other failures, such as refused
      // preferences or a missing "proxies" list, go back unchanged.
      profiles::name_stored_source(data_dir, profile_id, revision_id, built.error());
    }
    return fail(std::move(built.error()));
  }
  std::vector<CostRowView> rows = std::move(*built);
  // Two different revisions travel together: profile_revision names the source that was read, and
  // revision belongs to the cost preferences.
  return OpenAiCostsView{.profile_id = profile_id,
                         .profile_revision = revision_id,
                         .revision = preferences.revision,
                         .mode = preferences.mode,
                         .max_multiplier = preferences.max_multiplier,
                         .allow_unknown = preferences.allow_unknown,
                         .nodes = std::move(rows)};
}

Result<std::shared_ptr<const NodeCostAnalysis>> NodeCostCache::analyse(const CostPreferences& preferences,
                                                                       std::string_view source) {
  // The lock covers only the lookup, not the analysis, so two threads may compute the same result
  // and the later one stays. If the lock cannot be had, the analysis is simply computed.
  if (auto held = last_.lock()) {
    const std::optional<Entry>& last = **held;
    // Compares the whole source text and the preferences, so a hit needs no knowledge of where the
    // source came from.
    if (last && last->preferences == preferences && last->source == source) return last->analysis;
  }
  NodeCostAnalysis analysis = TRY(analyse_node_costs(preferences, source));
  // Stored without a revision key, so analyse_revision does not hit this entry. The reverse works,
  // since entries from there keep their source text.
  return keep(Entry{preferences, std::string(source), std::nullopt,
                    std::make_shared<const NodeCostAnalysis>(std::move(analysis))});
}

Result<std::shared_ptr<const NodeCostAnalysis>> NodeCostCache::analyse_revision(const storage::ProfileStore& store,
                                                                                const std::filesystem::path& data_dir,
                                                                                const Uuid& profile_id,
                                                                                const Uuid& revision_id,
                                                                                const CostPreferences& preferences) {
  RevisionKey key{data_dir, profile_id, revision_id};
  if (auto held = last_.lock()) {
    const std::optional<Entry>& last = **held;
    // A hit skips reading the file, so the source of a revision is taken as fixed for as long as
    // the entry is held.
    if (last && last->revision == key && last->preferences == preferences) return last->analysis;
  }
  std::string source = TRY(store.read_revision_file(data_dir, profile_id, revision_id, storage::RevisionFile::Source));
  NodeCostAnalysis analysis = TRY(analyse_node_costs(preferences, source));
  return keep(Entry{preferences, std::move(source), std::move(key),
                    std::make_shared<const NodeCostAnalysis>(std::move(analysis))});
}

// Results already handed out stay valid, because their holders share ownership of the analysis.
void NodeCostCache::forget() {
  if (auto held = last_.lock()) (*held)->reset();
}

std::shared_ptr<const NodeCostAnalysis> NodeCostCache::keep(Entry entry) {
  // Taken before the entry is moved into the cache. Without the lock the result still goes to the
  // caller and is just not kept.
  std::shared_ptr<const NodeCostAnalysis> analysis = entry.analysis;
  if (auto held = last_.lock()) **held = std::move(entry);
  return analysis;
}

// Both functions capture by reference, so the cache and the store have to outlive every use of the
// services.
void use_node_cost_cache(nodes::SelectionServices& services, NodeCostCache& cache) {
  services.resolve_node_costs = [&cache](const CostPreferences& preferences,
                                         std::string_view source) -> Result<ResolvedNodeCosts> {
    const auto analysis = TRY(cache.analyse(preferences, source));
    // Copied, because the analysis is const and shared with the cache.
    return analysis->costs;
  };
  services.revision_node_costs = [&cache, &store = services.store](
                                     const std::filesystem::path& data_dir, const Uuid& profile_id,
                                     const Uuid& revision_id, const CostPreferences& preferences) {
    return cache.analyse_revision(store, data_dir, profile_id, revision_id, preferences);
  };
}

}  // namespace brimvale::ai
