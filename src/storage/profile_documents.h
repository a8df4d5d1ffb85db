#pragma once
// The three feature documents in a profile's folder: the node cost preferences `openai-costs.json`,
// the node picked by hand for the OpenAI group `openai-selection.json`, and the subscription status
// `subscription-status.json` with the merge that records one subscription check.
//
// Every writer refuses a text above its reader's limit before writing, so what it stores can always
// be read back: the profile's record loads these documents too, and one it cannot read would make the
// whole profile unreadable. Only update_subscription_status locks (the profile records lock, held from
// reading the profile to the write), so it never writes into a folder a deletion is taking away.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_system.h"
#include "records/cost.h"
#include "records/subscription.h"
#include "records/subscription_task.h"
#include "storage/profile_deletion.h"
#include "storage/profile_store.h"
#include "util/app_error.h"
#include "util/result.h"
#include "util/rfc3339.h"
#include "util/uuid.h"

namespace brimvale::storage {

// The largest file each reader takes, inclusive, and the I/O error for a larger one.
inline constexpr std::uint64_t kOpenaiCostsLimit = 1048576;
inline constexpr std::string_view kOpenaiCostsTooLargeText = "节点成本清单过大";
inline constexpr std::uint64_t kOpenaiSelectionLimit = 4096;
inline constexpr std::string_view kOpenaiSelectionTooLargeText = "OpenAI 手动选择记录超过大小限制";
inline constexpr std::uint64_t kSubscriptionStatusLimit = 16384;

inline constexpr std::size_t kMaxSelectionNameBytes = 2048;
inline constexpr std::string_view kInvalidNodeNameText = "节点名称无效";
// A status update that cannot take the lock, or whose document would be too large to read back.
inline constexpr std::string_view kSubscriptionStatusUnsavedText = "订阅检查记录暂时无法保存";

// A failure of the cost document: the profiles folder, the profile id, the file name, the profile's
// display name (empty when its record cannot be read) and the failure's own text.
inline constexpr std::string_view kOpenaiCostsFailurePattern = "{}/{}/{}（{}）: {}";

// The profile's cost preferences; without the file the defaults (revision 0, "quality", no budget,
// unknown costs refused, no nodes). Io kOpenaiCostsTooLargeText above the limit; a read or reading
// failure is the I/O error with its text; preferences that read must pass validate_cost_preferences.
// Every failure keeps its kind and says whose document failed (kOpenaiCostsFailurePattern).
[[nodiscard]] Result<CostPreferences> load_openai_costs(platform::FileSystem& fs, const std::filesystem::path& data_dir,
                                                        const Uuid& profile_id);

// The node name picked by hand, none without the file or when it holds null. Io
// kOpenaiSelectionTooLargeText above the limit; a read or reading failure is the I/O error with its
// text. The name is not checked on reading.
[[nodiscard]] Result<std::optional<std::string>> load_openai_selection(platform::FileSystem& fs,
                                                                       const std::filesystem::path& data_dir,
                                                                       const Uuid& profile_id);

// The profile's subscription status, none when the file is missing, above kSubscriptionStatusLimit,
// unreadable or not a status: a bad file is simply replaced by the next update.
[[nodiscard]] std::optional<SubscriptionStatus> load_subscription_status(platform::FileSystem& fs,
                                                                         const std::filesystem::path& data_dir,
                                                                         const Uuid& profile_id);

// Stores the preferences of an existing profile whose current documents load (the profile's load
// error otherwise). They must pass validate_cost_preferences; Io kOpenaiCostsTooLargeText when their
// text is above the reader's limit.
[[nodiscard]] Result<void> store_openai_costs(const ProfileStore& store, const std::filesystem::path& data_dir,
                                              const Uuid& profile_id, const CostPreferences& preferences);

// Stores the name (a JSON string) or none (null) for an existing profile whose documents load.
// InvalidInput kInvalidNodeNameText for a name of 0 or more than kMaxSelectionNameBytes bytes or with
// a control character; Io kOpenaiSelectionTooLargeText when its JSON text is above the reader's limit.
[[nodiscard]] Result<void> store_openai_selection(const ProfileStore& store, const std::filesystem::path& data_dir,
                                                  const Uuid& profile_id, std::optional<std::string_view> name);

// Which observation of the status a check updates: a download of the configuration or a usage check.
enum class SubscriptionObservationKind : std::uint8_t { Config, Quota };

// The outcome of one subscription request.
struct SubscriptionCheck {
  SubscriptionObservationKind kind = SubscriptionObservationKind::Config;
  Timestamp request_started_at{};
  std::optional<SubscriptionUsage> usage = std::nullopt;  // the figures a successful response reported
  std::optional<AppError> failure = std::nullopt;         // none for a success
  std::optional<SubscriptionTask> task = std::nullopt;    // the request's task as it ended, none without one
};

// Records `check` in the profile's status. Outdated checks succeed without writing: one that began
// before the profile's source was last edited, or before the observation of its kind already kept.
// The top-level summary follows only checks at least as new as the newest recorded. Io
// kSubscriptionStatusUnsavedText when the lock is damaged or the merged document would be above the
// reader's limit; the profile's load error when it cannot be loaded; the writer's error.
[[nodiscard]] Result<void> update_subscription_status(const ProfileStore& store, const std::filesystem::path& data_dir,
                                                      const Uuid& profile_id, const SubscriptionCheck& check,
                                                      ProfileRecordsLock& lock = profile_records_lock());

}  // namespace brimvale::storage
