/*
 * Classifies subscription failures, ends tasks, and writes tasks and list rows as JSON.
 * finish_subscription_task is the one function here that changes a task: it takes the kind word
 * from subscription_error_kind, which searches the failure's text only for a subscription failure.
 * Once it has set a final phase, further calls leave the task alone. A phase has two names, the
 * lower-case word used in JSON and the capitalised one used in logs, kept in separate tables.
 */
#include "records/subscription_task.h"

#include <nlohmann/json.hpp>

#include "records/command_error.h"
#include "records/record_writing.h"
#include "util/json_write.h"

namespace brimvale {
namespace {

// Each rule has a single needle, so several needles for one kind take several rows, as "denied"
// and "content" do.
struct TextRule {
  enum class Match : std::uint8_t { Prefix, Contains };
  Match match;
  std::string_view needle;
  std::string_view kind;
};

// The first rule that matches decides, so the order is part of the meaning: a text naming both a
// time-out and a DNS failure is a time-out.
constexpr TextRule kSubscriptionTextRules[] = {
    {TextRule::Match::Prefix, "HTTP 401", "denied"},
    {TextRule::Match::Prefix, "HTTP 403", "denied"},
    {TextRule::Match::Prefix, "HTTP 429", "rate_limited"},
    {TextRule::Match::Prefix, "HTTP 5", "server"},
    {TextRule::Match::Prefix, "HTTP ", "http"},
    {TextRule::Match::Contains, "已取消", "cancelled"},
    {TextRule::Match::Contains, "规则资源", "validation_resources"},
    {TextRule::Match::Contains, "超时", "timeout"},
    {TextRule::Match::Contains, "域名解析", "dns"},
    {TextRule::Match::Contains, "握手中断", "tls_handshake"},
    {TextRule::Match::Contains, "安全连接", "tls"},
    {TextRule::Match::Contains, "连接意外中断", "interrupted"},
    {TextRule::Match::Contains, "服务器连接", "connection"},
    {TextRule::Match::Contains, "内容", "content"},
    {TextRule::Match::Contains, "格式", "content"},
    {TextRule::Match::Contains, "网页", "content"},
};
// Also the answer for an empty text, since no needle is empty.
constexpr std::string_view kOtherSubscriptionFailure = "transport";

// "订阅安全连接握手中断" contains the needles of both TLS rows and becomes "tls_handshake" because that row
// is first; "订阅安全连接校验失败" goes on to "tls". "HTTP 404" passes the narrower HTTP rows and becomes
// "http".
std::string_view subscription_text_kind(std::string_view text) {
  for (const auto& rule : kSubscriptionTextRules) {
    const bool matches = rule.match == TextRule::Match::Prefix ? text.starts_with(rule.needle)
                                                               : text.find(rule.needle) != std::string_view::npos;
    if (matches) return rule.kind;
  }
  return kOtherSubscriptionFailure;
}

// In the order of SubscriptionTaskPhase.
constexpr std::string_view kPhaseLogNames[] = {
    "Preparing", "Connecting", "Downloading", "Retrying", "Checking", "Waiting",
    "Validating", "Committing", "Completed", "Failed",      "Cancelled",
};
// Only the counts are compared. Log names are found by position, so a new phase must take the same
// place in kPhaseLogNames as in the enum.
static_assert(std::size(kPhaseLogNames) == std::size(json::Words<SubscriptionTaskPhase>::words));

std::optional<std::string_view> phase_word(const std::optional<SubscriptionTaskPhase>& phase) {
  if (!phase) return std::nullopt;
  return json::word_of(*phase);
}

}  // namespace

// The enum value is the index, with Preparing as 0; it is not range-checked, so the phase must be
// one of the enumerators.
std::string_view subscription_task_phase_log_name(SubscriptionTaskPhase phase) {
  return kPhaseLogNames[static_cast<std::size_t>(phase)];
}

// finish_subscription_task relies on this as its guard; an ending phase not listed here could be
// finished a second time.
bool is_final_phase(SubscriptionTaskPhase phase) {
  return phase == SubscriptionTaskPhase::Completed || phase == SubscriptionTaskPhase::Failed ||
         phase == SubscriptionTaskPhase::Cancelled;
}

// The kinds that only break share "runtime", as does any value without a case.
std::string_view subscription_error_kind(const AppError& failure) {
  using K = AppError::Kind;
  switch (failure.kind) {
    case K::InvalidInput: return "input";
    case K::Conflict: return "conflict";
    case K::NotFound:
    case K::Io: return "storage";
    case K::Config: return "configuration";
    case K::Subscription: return subscription_text_kind(failure.text);
    case K::TunStartup:
    case K::Startup:
    case K::Update:
    case K::Runtime:
    case K::NetworkPreflight:
    case K::Platform: break;
  }
  return "runtime";
}

// A cancellation request counts only together with a failure: a task that succeeded regardless is
// completed. Path, attempt, HTTP status, retry delay and byte count stay as the task last had
// them.
bool finish_subscription_task(SubscriptionTask& task, const std::optional<AppError>& failure,
                              bool cancellation_requested, std::uint64_t elapsed_ms) {
  // Returns before anything is written, so a second call does not raise the sequence or replace
  // the first outcome.
  if (is_final_phase(task.phase)) return false;
  if (failure) {
    // Must be copied before the phase is overwritten below; afterwards it would read Failed or
    // Cancelled instead of the step that was running.
    task.failure_phase = task.phase;
    task.error_code = std::string(error_code_word(error_code_of(*failure)));
    task.error_kind = std::string(subscription_error_kind(*failure));
    // A cancelled task keeps the code and kind of its failure, but its message is the fixed one
    // and not the failure's text.
    if (cancellation_requested) {
      task.phase = SubscriptionTaskPhase::Cancelled;
      task.message = std::string(kTaskCancelledMessage);
    } else {
      task.phase = SubscriptionTaskPhase::Failed;
      task.message = error_display_text(*failure);
    }
  } else {
    task.phase = SubscriptionTaskPhase::Completed;
    task.message = std::string(kTaskCompletedMessage);
    // Clears what may have been set earlier, so a completed task carries no failure details.
    task.failure_phase.reset();
    task.error_code.reset();
    task.error_kind.reset();
  }
  // These steps are common to all three endings: a task at sequence 7 ends at 8, which marks the
  // finished snapshot as the newer one.
  task.can_cancel = false;
  task.sequence += 1;
  task.elapsed_ms = elapsed_ms;
  return true;
}

// A missing summary is replaced by a value made from nullptr, so the key is still present in the
// row.
nlohmann::ordered_json to_json_value(const SubscriptionListEntry& entry) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["profile"] = to_json_value(entry.profile);
  out["summary"] = entry.summary.value_or(nullptr);
  out["revisionCount"] = entry.revision_count;
  out["latestFetchedAt"] = optional_time_text(entry.latest_fetched_at);
  out["latestMetadata"] = optional_record(entry.latest_metadata);
  out["latestValidation"] = optional_record(entry.latest_validation);
  out["active"] = entry.active;
  out["status"] = optional_record(entry.status);
  return out;
}

// Rows keep the order of the span; starting from an array makes an empty list [] and not null.
nlohmann::ordered_json to_json_value(std::span<const SubscriptionListEntry> entries) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& entry : entries) out.push_back(to_json_value(entry));
  return out;
}

// Both phases are written with their JSON words, not their log names; phase_word keeps an absent
// failure phase absent.
nlohmann::ordered_json to_json_value(const SubscriptionTask& task) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = task.id.to_string();
  out["operation"] = task.operation;
  out["profileId"] = optional_uuid_text(task.profile_id);
  out["phase"] = json::word_of(task.phase);
  out["failurePhase"] = phase_word(task.failure_phase);
  out["errorKind"] = task.error_kind;
  out["path"] = task.path;
  out["sequence"] = task.sequence;
  out["elapsedMs"] = task.elapsed_ms;
  out["attempt"] = task.attempt;
  out["httpStatus"] = task.http_status;
  out["retryAfterSeconds"] = task.retry_after_seconds;
  out["bytes"] = task.bytes;
  out["canCancel"] = task.can_cancel;
  out["message"] = task.message;
  out["errorCode"] = task.error_code;
  return out;
}

}  // namespace brimvale
