#pragma once
// Importing a subscription: the download becomes a new profile's first revision, tested by the core
// and applied when asked, with the usage the server reported; a URL that a stored subscription
// already has is answered from that profile without any request. One import runs at a time in the
// whole application, and the part that writes runs under the configuration-change lock, waited for.

#include <asio/awaitable.hpp>

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "profiles/subscription_services.h"
#include "records/command_error.h"
#include "records/profile.h"
#include "records/subscription.h"
#include "util/app_error.h"

namespace brimvale::profiles {

inline constexpr std::string_view kImportRunningText = "已有订阅正在导入，请等待当前校验完成";
inline constexpr std::string_view kNoImportContentText = "订阅没有返回内容";

// The advice after the code word of a generation that could not start, by the failure's kind.
inline constexpr std::string_view kGenerationNotFoundAdvice = "订阅或可用版本不存在，请刷新列表后重试";
inline constexpr std::string_view kGenerationConflictAdvice = "已有任务正在运行或配置状态已变化，请稍后重试";
inline constexpr std::string_view kGenerationIoAdvice = "本地订阅或任务数据无法读取，请检查本地存储";
inline constexpr std::string_view kGenerationOtherAdvice = "任务初始化失败，请稍后重试";
// Why a generation cannot start while the application has none.
inline constexpr std::string_view kGenerationUnavailableText = "OpenAI 灾备生成尚未接入";

// The application's one-import flag. A lease holds it; its end clears it, on every path.
class SubscriptionImportGuard {
 public:
  class [[nodiscard]] Lease {
   public:
    Lease(Lease&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() {
      if (flag_ != nullptr) flag_->store(false);
    }

   private:
    friend class SubscriptionImportGuard;
    explicit Lease(std::atomic<bool>* flag) : flag_(flag) {}
    std::atomic<bool>* flag_;
  };

  // The lease, or the Conflict kImportRunningText while another import holds it.
  [[nodiscard]] Result<Lease> try_begin();

 private:
  std::atomic<bool> running_{false};
};

struct SubscriptionImportRequest {
  std::string display_name;
  std::string url;  // byte for byte: the existence check compares it so
  std::string user_agent;
  bool generate_openai = false;
  bool activate_after_import = false;
  DownloadOptions download = {};
};

// The import on a task registered for it, to the task's end. A failure finishes the task and is
// answered as the task's command error (its log line is the task's own).
[[nodiscard]] asio::awaitable<std::expected<SubscriptionImportResult, CommandError>> import_subscription(
    SubscriptionServices services, SubscriptionTaskRef task, SubscriptionImportRequest request);

// "{code word}：{advice}" for a generation that did not start.
[[nodiscard]] std::string openai_generation_error_text(const AppError& failure);

}  // namespace brimvale::profiles
