#pragma once
// Editing a remote subscription after its import: its display name, its address and the client
// identifier sent with its downloads. A read hands out the current values with a token of the stored
// record; a save goes through only while the record still has that token, so a change made in
// between (another save, an activation, a routing-mode change) is never overwritten unseen. A save
// changes the record alone: nothing is downloaded, and revisions, usage and the core stay as they are.
//
// Nothing here takes a lock: the caller of store_subscription_edit holds the configuration-change
// lock, so the token check and the store see the same record.

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "records/profile.h"
#include "storage/profile_store.h"
#include "util/result.h"
#include "util/uuid.h"

namespace brimvale::profiles {

inline constexpr std::string_view kEditReadNotRemoteText = "仅远程订阅支持此编辑入口";
inline constexpr std::string_view kEditSaveNotRemoteText = "仅远程订阅支持编辑";
inline constexpr std::string_view kEditStaleText = "订阅已变化，请重新读取；未覆盖更改";
inline constexpr std::string_view kEditNameInvalidText = "订阅名称需为 1～200 字节且不含控制字符";
inline constexpr std::string_view kEditSourceInvalidText = "订阅地址或客户端标识过长或包含无效字符";
inline constexpr std::string_view kEditDuplicateUrlText = "此订阅地址已存在，请编辑对应订阅；未合并或删除条目";
inline constexpr std::string_view kEditConfirmationText = "修改订阅信息需要确认";

// Limits in bytes of UTF-8, after trimming.
inline constexpr std::size_t kEditNameLimit = 200;
inline constexpr std::size_t kEditUrlLimit = 8192;
inline constexpr std::size_t kEditUserAgentLimit = 512;

// The edit view of the profile, with the token of its stored record. The store's failures as they
// are; InvalidInput kEditReadNotRemoteText for a profile that is no remote subscription.
[[nodiscard]] Result<Edit> load_subscription_edit(const storage::ProfileStore& store,
                                                  const std::filesystem::path& data_dir, const Uuid& profile_id);

// Stores the edited values of `input` when its token matches the stored record, and answers the
// edit view as stored. The name and client identifier are trimmed (an empty identifier is the
// default one), the address is stored in its normalised form and may not equal another
// subscription's. `subscriptionSourceUpdatedAt` moves only when the address or the identifier
// changes; `updatedAt` always does. Any failure leaves the record as it was.
[[nodiscard]] Result<Edit> store_subscription_edit(const storage::ProfileStore& store,
                                                   const std::filesystem::path& data_dir, const Edit& input);

}  // namespace brimvale::profiles
