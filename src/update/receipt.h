#pragma once
// The install receipt: what an installation aimed at and how far it got, kept across the restart
// that ends it, and the one-line summary the first status read makes of it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_system.h"
#include "records/update.h"
#include "util/result.h"

namespace brimvale::update {

inline constexpr std::string_view kReceiptFileName = "app-update-receipt-v2.json";
inline constexpr std::string_view kOlderReceiptFileName = "app-update-receipt-v1.json";
inline constexpr std::size_t kReceiptFileLimit = 4'096;

[[nodiscard]] std::filesystem::path update_receipt_path(const std::filesystem::path& data_dir);

// The label of a stage word ("等待重启" for "restarting"); "尚未开始" for any other word.
[[nodiscard]] std::string_view update_stage_label(std::string_view stage);

[[nodiscard]] bool validate_update_receipt(const Receipt& receipt);
// The receipt at `path`, none when there is no such file. Links, folders and other kinds of entry
// are refused unread, so nothing waits on a FIFO.
[[nodiscard]] Result<std::optional<Receipt>> read_update_receipt(platform::FileSystem& fs,
                                                                 const std::filesystem::path& path);
// Compact, with absent optional keys left out.
[[nodiscard]] std::string receipt_text(const Receipt& receipt);
[[nodiscard]] Result<void> write_update_receipt(platform::FileSystem& fs, const std::filesystem::path& path,
                                                const Receipt& receipt);

[[nodiscard]] Result<void> record_update_install_stage(platform::FileSystem& fs, const std::filesystem::path& data_dir,
                                                       std::string_view target, std::string_view stage);
[[nodiscard]] Result<void> record_update_install_failure(platform::FileSystem& fs,
                                                         const std::filesystem::path& data_dir,
                                                         std::string_view target, std::string_view failed_stage,
                                                         std::string_view reason, bool disruption_started);

// The `lastInstall` text for the running version, confirming a receipt that reached it.
[[nodiscard]] Result<std::optional<std::string>> summarize_last_install(platform::FileSystem& fs,
                                                                        const std::filesystem::path& data_dir,
                                                                        std::string_view running_version);

}  // namespace brimvale::update
