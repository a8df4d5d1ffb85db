#pragma once
// One stability cycle: it reads the gate, the scope and the failover group, checks the group's exit
// and the other candidates through the core, and, after taking the configuration-change lock and
// reading everything again, points the group at a verified node (or "REJECT") for later connections.
// It never closes connections, replays requests or reloads the core's configuration, and writes no
// file. A failure leaves the group's exit as it was.

#include <asio/awaitable.hpp>

#include <string_view>

#include "ai/openai_stability.h"
#include "util/result.h"

namespace brimvale::ai {

inline constexpr std::string_view kGroupNotLoadedText = "核心尚未加载稳定策略";
inline constexpr std::string_view kNoRevisionText = "无配置版本";
inline constexpr std::string_view kWaitingForCoreText = "等待代理核心运行，尚未进行节点检查";
inline constexpr std::string_view kManualUsableText = "手动选点中，稳定策略已暂停自动切换；可在代理页恢复自动";
inline constexpr std::string_view kManualUnusableText = "手动节点地区或候选资格失效，新请求已拒绝；请重新选点或恢复自动";
inline constexpr std::string_view kDecisionText = "根据目标连通性和节点权重选择后续新连接的出口";
inline constexpr std::string_view kCommonFailureText =
    "多个出口的目标检测同时失败，可能是公共网络或目标服务异常；保留当前合预算出口复查，未反复切换";
inline constexpr std::string_view kExitKeptAfterFailureText = "当前节点探测异常，等待备用节点核验，暂时保留当前出口";
inline constexpr std::string_view kSwitchedToNodeText = "已按最新权重为后续新连接选择合格出口，保留已有连接";
inline constexpr std::string_view kSwitchedToRejectValueText =
    "没有符合预算的健康节点，拒绝后续新请求；未使用超预算或未获允许的未知倍率节点";
inline constexpr std::string_view kSwitchedToRejectQualityText = "没有可验证的健康候选，拒绝后续新请求；未主动关闭现有连接";
inline constexpr std::string_view kRejectKeptValueText = "没有符合预算的健康节点，后续新请求仍被拒绝；请调整倍率或预算";
inline constexpr std::string_view kRejectKeptQualityText = "没有可验证的健康候选，后续新请求仍被拒绝；请核对网络与节点检测";
inline constexpr std::string_view kSwitchLogLine = "依据健康状态与自动选点预算为后续新连接更新出口；未关闭现有连接或重放请求";
inline constexpr std::string_view kLockBusyText = "配置正在保存或切换，请完成后重试";

inline constexpr auto kFullCheckPeriod = std::chrono::seconds(60);
inline constexpr auto kEscalationPeriod = std::chrono::seconds(24);

// One cycle to its end: success, or the error whose text the loop discards for its own warning.
[[nodiscard]] asio::awaitable<Result<void>> run_stability_cycle(StabilityManager& manager,
                                                                const StabilityServices& services);

}  // namespace brimvale::ai
