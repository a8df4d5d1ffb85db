#pragma once
// The node list for the page: the running core's `GET proxies` answer with the context it was read
// under (outbound-mode revision, active profile and revision) and, in AI mode, each node's cost and
// region verdict, the OpenAI failover group's stored pick and the stability ranking. Every object of
// the answer lists its keys in ascending byte order, the added ones included.
//
// A read, never a write: the configuration-change lock is only tried, once before and once after the
// core is asked, without raising its change counter. A change that began in between (seen through the
// counter), a core restart, or changed settings or state refuse the answer rather than return it for a
// context that no longer holds.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/runtime.h"
#include "nodes/selection_services.h"
#include "records/settings.h"
#include "util/result.h"
#include "util/uuid.h"

namespace brimvale::nodes {

// The core answered with something other than a JSON object.
inline constexpr std::string_view kProxyListShapeText = "Mihomo API 返回的代理列表不是 JSON 对象";

struct ProxyListContext {
  std::uint64_t mutation_count = 0;
  AppSettings settings;
  std::optional<Uuid> active_profile_id;
  std::optional<Uuid> active_revision_id;
  core::CoreRunIdentity run;
};

// Under the lock, tried once (busy: Conflict kConfigMutationBusyText): its counter, state.json and the
// settings; then the core's run, whose absence is context_changed_error.
[[nodiscard]] Result<ProxyListContext> snapshot_proxy_list_context(const SelectionServices& services,
                                                                   const std::filesystem::path& data_dir);

// The same lock try, then the counter, the run, state.json and the settings compared with the snapshot.
[[nodiscard]] Result<void> verify_proxy_list_context(const SelectionServices& services,
                                                     const std::filesystem::path& data_dir,
                                                     const ProxyListContext& snapshot);

// Adds the context keys and, in AI mode with an active profile, the cost, metadata, failover group and
// ranking keys to the core's answer, read with its keys sorted (core::controller_get_sorted_json). Reads stored documents: run it on the blocking pool.
[[nodiscard]] Result<void> add_proxy_list_keys(const SelectionServices& services, const std::filesystem::path& data_dir,
                                               const ProxyListContext& context, nlohmann::ordered_json& answer);

// The whole read: the data folder, the snapshot, `GET proxies` with a 10 s client, the added keys,
// the check afterwards. Every failure fails the whole read.
[[nodiscard]] asio::awaitable<Result<nlohmann::ordered_json>> read_proxy_list(SelectionServices services);

}  // namespace brimvale::nodes
