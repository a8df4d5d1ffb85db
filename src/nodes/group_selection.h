#pragma once
// Choosing a group's node, or returning the group to its automatic selection, in the running core.
// One body serves both: it waits a bounded time for the configuration-change lock (a node write counts
// as a configuration change), checks the page's outbound-mode revision, the mode, and the profile,
// revision and core run the page saw, checks the group and the node, writes through the controller on
// the group's own path, and reads the group back.
//
// For the OpenAI failover group the stored manual pick (`openai-selection.json`) is written before the
// core is asked and put back whenever the core cannot be shown to hold the new one, so that the stored
// pick agrees with what is known of the core after every ending. A clear of the group in its automatic
// Selector form is not sent to the core: the group's synchronisation chooses its exit instead.

#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "nodes/selection_services.h"
#include "records/node_selection.h"
#include "util/result.h"
#include "util/uuid.h"

namespace brimvale::nodes {

inline constexpr std::string_view kSelectionLockBusyText = "其他配置操作尚未结束，选点未提交；请稍后重试";
inline constexpr std::string_view kNoAutomaticModeText = "该策略组没有自动选择模式";
inline constexpr std::string_view kOverBudgetText = "所选节点不符合当前预算限制";
inline constexpr std::string_view kNotACandidateText = "请选择已筛选的 OpenAI 候选节点";
inline constexpr std::string_view kPickRestoreFailedText = "节点提交结果未知，且未能恢复上次手动选择记录，请核对当前出口";

struct GroupNodeRequest {
  std::string group;
  std::optional<std::string> node;  // none: back to automatic selection
  Uuid profile_id;                  // what the page saw
  Uuid revision_id;
  Uuid mode_revision;
};

[[nodiscard]] asio::awaitable<Result<NodeSelectionResult>> select_or_clear_group_node(SelectionServices services,
                                                                                     GroupNodeRequest request);

}  // namespace brimvale::nodes
