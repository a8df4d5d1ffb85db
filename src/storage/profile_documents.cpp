#include "storage/profile_documents.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "records/subscription_failure.h"
#include "storage/atomic_writer.h"
#include "storage/data_folder.h"
#include "storage/document_reader.h"
#include "util/json_write.h"
#include "util/utf8.h"

namespace brimvale::storage {
namespace {

AppError io_text(std::string_view text) { return AppError::io(std::string(text)); }

std::filesystem::path profile_file(const std::filesystem::path& data_dir, const Uuid& profile_id,
                                   std::string_view name) {
  return profile_directory(data_dir, profile_id) / name;
}

// A stored document read whole under its reader's limit; none when it is missing.
template <typename T>
Result<std::optional<T>> read_limited(platform::FileSystem& fs, const std::filesystem::path& path, SizeLimit limit) {
  const auto bytes = TRY(read_document(fs, path, limit));
  if (!bytes) return std::nullopt;
  auto read = json::read_document<T>(*bytes);
  if (!read) return fail(AppError::io(std::move(read.error().text)));
  return std::optional<T>(std::move(*read));
}

// The writers' side of the readers' limits: a text the reader would refuse is not written at all.
Result<void> write_within_limit(platform::FileSystem& fs, const std::filesystem::path& data_dir,
                                const std::filesystem::path& path, std::string_view text, SizeLimit limit) {
  if (text.size() > limit.max_bytes) return fail(io_text(limit.too_large_text));
  return write_document_atomically(fs, data_dir, path, text);
}

constexpr SizeLimit kCostsLimit{kOpenaiCostsLimit, kOpenaiCostsTooLargeText};
constexpr SizeLimit kSelectionLimit{kOpenaiSelectionLimit, kOpenaiSelectionTooLargeText};
constexpr SizeLimit kStatusLimit{kSubscriptionStatusLimit, kSubscriptionStatusUnsavedText};

bool is_valid_node_name(std::string_view name) {
  return !name.empty() && name.size() <= kMaxSelectionNameBytes && !utf8::holds_control_character(name);
}

// The time an observation or the whole status was last made for: its request's start, or when it was
// recorded for entries written before requests were timed.
std::optional<Timestamp> reference_time(const std::optional<Timestamp>& started, const std::optional<Timestamp>& checked) {
  return started ? started : checked;
}

std::optional<std::string> failure_line(const SubscriptionCheck& check) {
  if (!check.failure) return std::nullopt;
  return subscription_status_error_text(*check.failure);
}

void record_observation(SubscriptionObservation& observation, const SubscriptionCheck& check, Timestamp now) {
  observation.checked_at = now;
  observation.request_started_at = check.request_started_at;
  observation.last_error = failure_line(check);
  if (!check.failure) observation.last_success_at = now;
  const auto& task = check.task;
  observation.path = task ? std::optional<std::string>(task->path) : std::nullopt;
  observation.attempts = task ? task->attempt : 0;
  observation.elapsed_ms = task ? task->elapsed_ms : 0;
  observation.failure_phase = std::nullopt;
  if (task && check.failure) {
    observation.failure_phase = std::string(subscription_task_phase_log_name(task->failure_phase.value_or(task->phase)));
  }
}

// The merge of one check into the stored status; false when the check is older than the observation
// of its kind already kept, and nothing is to be written.
bool merge_check(SubscriptionStatus& status, bool loaded, const SubscriptionCheck& check, Timestamp now) {
  // Documents of the older layout kept only the summary; its error is carried until the next download.
  if (loaded && !status.config && !status.quota && status.last_error && !status.legacy_last_error) {
    status.legacy_last_error = status.last_error;
  }
  const bool config = check.kind == SubscriptionObservationKind::Config;
  if (config) status.legacy_last_error = std::nullopt;

  auto& observation = config ? status.config : status.quota;
  if (observation) {
    const auto kept = reference_time(observation->request_started_at, observation->checked_at);
    if (kept && check.request_started_at < *kept) return false;
  } else {
    observation.emplace();
  }
  record_observation(*observation, check, now);

  const auto newest = reference_time(status.request_started_at, status.checked_at);
  if (!newest || check.request_started_at >= *newest) {
    status.checked_at = now;
    status.request_started_at = check.request_started_at;
    status.last_error = failure_line(check);
    if (!check.failure && check.usage) {
      status.usage = check.usage;
      status.usage_updated_at = now;
    }
  }
  return true;
}

// Every profile has a cost document of the same name: its failure says whose it is.
AppError costs_failure(platform::FileSystem& fs, const std::filesystem::path& data_dir, const Uuid& profile_id,
                       AppError error) {
  const std::string named = std::string(kOpenaiCostsFile) + ": ";
  std::string_view reason = error.text;
  if (reason.starts_with(named)) reason.remove_prefix(named.size());
  const auto record = read_stored_record<ProfileRecord>(fs, profile_directory(data_dir, profile_id) / kProfileMetadataFile);
  const std::string owner = record && *record ? (*record)->display_name : std::string();
  error.text = fmt::format(fmt::runtime(kOpenaiCostsFailurePattern), kProfilesFolder, profile_id.to_string(),
                           kOpenaiCostsFile, utf8::make_valid(owner), reason);
  return error;
}

}  // namespace

Result<CostPreferences> load_openai_costs(platform::FileSystem& fs, const std::filesystem::path& data_dir,
                                          const Uuid& profile_id) {
  auto loaded = [&]() -> Result<CostPreferences> {
    auto stored =
        TRY(read_limited<CostPreferences>(fs, profile_file(data_dir, profile_id, kOpenaiCostsFile), kCostsLimit));
    if (!stored) return CostPreferences{};
    TRY(validate_cost_preferences(*stored));
    return std::move(*stored);
  }();
  if (!loaded) return fail(costs_failure(fs, data_dir, profile_id, std::move(loaded).error()));
  return loaded;
}

Result<std::optional<std::string>> load_openai_selection(platform::FileSystem& fs, const std::filesystem::path& data_dir,
                                                         const Uuid& profile_id) {
  auto stored = TRY(read_limited<std::optional<std::string>>(
      fs, profile_file(data_dir, profile_id, kOpenaiSelectionFile), kSelectionLimit));
  if (!stored) return std::nullopt;
  return std::move(*stored);
}

std::optional<SubscriptionStatus> load_subscription_status(platform::FileSystem& fs,
                                                           const std::filesystem::path& data_dir,
                                                           const Uuid& profile_id) {
  auto stored =
      read_limited<SubscriptionStatus>(fs, profile_file(data_dir, profile_id, kSubscriptionStatusFile), kStatusLimit);
  if (!stored) return std::nullopt;
  return std::move(*stored);
}

Result<void> store_openai_costs(const ProfileStore& store, const std::filesystem::path& data_dir,
                                const Uuid& profile_id, const CostPreferences& preferences) {
  const ProfileRecord record = TRY(store.load_profile_record(data_dir, profile_id));
  // A damaged current document is the user's to look at: it is not written over.
  if (record.openai_policy.costs_unreadable) return fail(*record.openai_policy.costs_unreadable);
  TRY(validate_cost_preferences(preferences));
  const auto text = TRY(render_cost_preferences(preferences));
  return write_within_limit(store.file_system(), data_dir, profile_file(data_dir, profile_id, kOpenaiCostsFile), text,
                            kCostsLimit);
}

Result<void> store_openai_selection(const ProfileStore& store, const std::filesystem::path& data_dir,
                                    const Uuid& profile_id, std::optional<std::string_view> name) {
  TRY(store.load_profile_record(data_dir, profile_id));
  if (name && !is_valid_node_name(*name)) return fail(AppError::invalid_input(std::string(kInvalidNodeNameText)));
  // Quotes and backslashes are escaped, so a name within its byte limit can still give a longer text.
  const std::string text = name ? to_compact_json(nlohmann::ordered_json(std::string(*name))) : "null";
  return write_within_limit(store.file_system(), data_dir, profile_file(data_dir, profile_id, kOpenaiSelectionFile), text,
                            kSelectionLimit);
}

Result<void> update_subscription_status(const ProfileStore& store, const std::filesystem::path& data_dir,
                                        const Uuid& profile_id, const SubscriptionCheck& check,
                                        ProfileRecordsLock& lock) {
  const auto guard = lock.lock();
  if (!guard) return fail(io_text(kSubscriptionStatusUnsavedText));

  const auto record = TRY(store.load_profile_record(data_dir, profile_id));
  // The request was made for an address or client identity that has been edited since.
  if (record.subscription_source_updated_at && *record.subscription_source_updated_at > check.request_started_at) {
    return {};
  }
  auto& fs = store.file_system();
  const auto stored = load_subscription_status(fs, data_dir, profile_id);
  SubscriptionStatus status = stored.value_or(SubscriptionStatus{});
  const auto now = Timestamp::from_sys_time(store.clock().now());
  if (!merge_check(status, stored.has_value(), check, now)) return {};

  const auto text = TRY(render_document(status));
  return write_within_limit(fs, data_dir, profile_file(data_dir, profile_id, kSubscriptionStatusFile), text, kStatusLimit);
}

}  // namespace brimvale::storage
