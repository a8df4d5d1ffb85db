#pragma once
// Saving a new version of the user rules, for both the save of an edited list and the rollback to a
// history entry. A save ends with the new rules in `user-rules.json`, in `active.yaml` and running in
// the core, or with none of these changed: it tests the candidate first, touches the core next and
// writes the two files last, and puts the core and both files back when a later step fails. Unlike
// the staged change it writes no phase lines and does not read the core back.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/user_rules.h"
#include "routing/staged_change.h"
#include "util/result.h"

namespace brimvale::routing {

inline constexpr std::string_view kUserRulesStaleText = "用户规则已被更新，请刷新后重新保存";
inline constexpr std::string_view kUserRulesRevisionExhaustedText = "用户规则版本号已达到上限";
inline constexpr std::string_view kUserRulesContextChangedText = "活动订阅、运行状态或规则版本已变化；请重新校验后保存";

// `user-rules.json` through the store, checked; the empty document when it does not exist.
[[nodiscard]] Result<UserRulesDocument> load_stored_user_rules(const StagedChangeServices& services,
                                                               const std::filesystem::path& data_dir);

// The document that follows `stored`: the next revision made now with `rules` (already normalised),
// the stored version first in its history, at most 20 entries. Conflict kUserRulesStaleText when the
// stored revision is not the expected one, kUserRulesRevisionExhaustedText at the last revision.
[[nodiscard]] Result<UserRulesDocument> next_user_rules_revision(const UserRulesDocument& stored,
                                                                 std::vector<UserRule> rules,
                                                                 std::uint64_t expected_revision, Timestamp now);

// Conflict kUserRulesContextChangedText when a fresh routing context has another fingerprint than
// `fingerprint`, or `user-rules.json` another revision than the expected one.
[[nodiscard]] Result<void> recheck_user_rules_context(const StagedChangeServices& services,
                                                      const std::filesystem::path& data_dir,
                                                      std::string_view fingerprint, std::uint64_t expected_revision);

// Writes the new document and, with an active profile, the candidate as `active.yaml`. When either
// fails, both files are put back (`stored`; `previous_active`, or no `active.yaml` when there was
// none) and the failure returned; a restore that fails too makes it the I/O error that names both.
[[nodiscard]] Result<void> persist_user_rules(const StagedChangeServices& services,
                                              const std::filesystem::path& data_dir,
                                              const UserRulesDocument& next, bool has_active_profile,
                                              std::string_view candidate, const UserRulesDocument& stored,
                                              const std::optional<std::string>& previous_active);

// The whole save of `rules` over the stored revision `expected_revision`: the view of the new
// document, or the first failure with everything as it was. The caller holds the
// configuration-change lock.
[[nodiscard]] asio::awaitable<Result<UserRulesView>> save_user_rules_flow(StagedChangeServices services,
                                                                         std::vector<UserRule> rules,
                                                                         std::uint64_t expected_revision);

}  // namespace brimvale::routing
