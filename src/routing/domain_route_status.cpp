/*
 * Builds the domain route's status from the stored route document, the persistent state, the
 * active profile's effective configuration and the core's phase, and later folds in the outcome of
 * a live check. `build_domain_route_status` judges readiness by the draft and verification by the
 * applied route, and gets no further than pending. `expected_route_config` rebuilds the
 * configuration for the ids held in such a status, and `apply_domain_route_verification` then
 * replaces the provisional words. The label is derived from verification and ingress, so it must
 * be computed again after either changes.
 */
#include "routing/domain_route_status.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "config/effective.h"
#include "config/rule_injection.h"
#include "config/stored_source.h"
#include "records/command_error.h"
#include "routing/ingress.h"
#include "routing/user_rules_save.h"
#include "storage/app_log.h"
#include "storage/domain_route_store.h"
#include "storage/settings_store.h"
#include "util/yaml_value.h"

namespace brimvale::routing {

namespace {

inline constexpr std::string_view kChooseProfileFirstText = "请先选用配置";
inline constexpr std::string_view kChooseProfileAgainText = "请重新选用配置";

// What the active profile's configuration offers the route.
struct ActiveOffer {
  std::vector<std::string> targets;
  bool rule_mode = true;  // without a built configuration the mode counts as right
};

// Loads the profile record and the revision's source, then builds the configuration text with the
// profile's own routing mode and policy. `mode` may be null when the caller wants the text alone.
Result<std::string> active_effective_config(const StagedChangeServices& services, const std::filesystem::path& data_dir,
                                            const Uuid& profile_id, const Uuid& revision_id,
                                            const AppSettings& settings, RoutingMode* mode) {
  const ProfileRecord profile = TRY(services.store.load_profile_record(data_dir, profile_id));
  const std::string source =
      TRY(services.store.read_revision_file(data_dir, profile_id, revision_id, storage::RevisionFile::Source));
  // Set before the build, so it is written even when the build then fails.
  if (mode != nullptr) *mode = profile.routing_mode;
  profiles::EffectiveConfig built = TRY(profiles::naming_stored_source(
      data_dir, profile_id, revision_id,
      profiles::build_effective_config(source, settings, profile.routing_mode, &profile.openai_policy,
                                       services.node_rules, profiles::user_core_home(data_dir))));
  // A member of a local is not moved implicitly on return; without the move the whole text would
  // be copied.
  return std::move(built.text);
}

// Gets the targets by parsing the built text again, so they reflect the configuration after rules
// and settings were applied, not the stored source.
Result<ActiveOffer> active_offer(const StagedChangeServices& services, const std::filesystem::path& data_dir,
                                 const PersistentAppState& state) {
  // Lacking either id is not an error: the offer has no targets and the mode counts as right, so
  // an enabled route reports a missing target, not a wrong mode.
  if (!state.active_profile_id || !state.active_revision_id) return ActiveOffer{};
  const AppSettings settings = TRY(services.load_settings(data_dir));
  RoutingMode mode = RoutingMode::Rule;
  const std::string text =
      TRY(active_effective_config(services, data_dir, *state.active_profile_id, *state.active_revision_id, settings, &mode));
  auto parsed = yaml::parse(text);
  // The parser's own error is dropped in favour of one fixed text.
  if (!parsed) return fail(AppError::config(std::string(kEffectiveConfigUnreadableText)));
  if (!parsed->is_mapping()) return fail(AppError::config(std::string(kEffectiveConfigNotMappingText)));
  return ActiveOffer{proxy_group_targets(*parsed), mode == RoutingMode::Rule};
}

bool offers(const std::vector<std::string>& targets, const std::string& target) {
  return std::ranges::find(targets, target) != targets.end();
}

// The first obstacle wins, so the order of the tests is the order in which problems are reported.
// An empty domain list in a wrong mode reads as empty domains; the mode shows up once domains and
// target are right.
std::string_view readiness_of(const domain_route::Document& document, const PersistentAppState& state,
                              const ActiveOffer& offer) {
  if (!state.active_profile_id) return kReadinessNoProfile;
  if (document.draft.domains.empty()) return kReadinessEmptyDomains;
  if (offer.targets.empty() || !offers(offer.targets, document.draft.target)) return kReadinessMissingTarget;
  if (!offer.rule_mode) return kReadinessWrongMode;
  return kReadinessReady;
}

// Looks at the applied route, where readiness looks at the draft. With a draft target B, an
// applied target A and an offer of B alone, an enabled route can be ready and still have a missing
// target here.
std::string_view verification_of(const domain_route::Document& document, const ActiveOffer& offer, bool running) {
  if (!document.enabled) return kVerificationOff;
  if (!document.applied || offer.targets.empty() || !offers(offer.targets, document.applied->target)) {
    return kVerificationMissingTarget;
  }
  if (!offer.rule_mode) return kVerificationWrongMode;
  // A running core gives pending, not verified: nothing here has asked the core for its rules.
  return running ? kVerificationPending : kVerificationWaitingCore;
}

// A provisional answer from the run state alone. `running` is tested first and may disagree with
// `phase`: false with phase `Running` falls through to the last line and reads as changing.
IngressStatus first_ingress(bool running, CoreRunState phase) {
  if (running) return IngressStatus{IngressState::Unknown, std::string(kIngressPendingText)};
  if (phase == CoreRunState::Uninitialized || phase == CoreRunState::Stopped || phase == CoreRunState::Crashed) {
    return IngressStatus{IngressState::Stopped, std::string(kIngressStoppedText)};
  }
  return IngressStatus{IngressState::Unknown, std::string(kIngressChangingText)};
}

}  // namespace

// The ingress matters only for a verified route; for the other words the text depends on
// `verification` alone.
std::string domain_route_status_label(std::string_view verification, const IngressStatus& ingress) {
  if (verification == kVerificationOff) return "已关闭";
  if (verification == kVerificationChanged) return "配置正在变化 · 请刷新状态重新核对";
  if (verification == kVerificationVerified) {
    switch (ingress.state) {
      case IngressState::Stopped: return "已启用 · 暂停，等待代理启动";
      case IngressState::LocalOnly: return "规则已载入 · 仅本地入口，系统流量未接管";
      case IngressState::Unavailable: return "规则已核对 · 代理入口未就绪，路由暂未接管";
      case IngressState::Unknown: return "规则已核对 · 代理入口待核对";
      case IngressState::SystemProxy:
      case IngressState::Tun: return "规则已生效 · 仅处理进入核心的新连接；不代表模型请求成功";
    }
  }
  if (verification == kVerificationMismatch) return "尚未生效 · 核心规则或模式不一致，请重新应用或关闭路由";
  if (verification == kVerificationWrongMode) return "已配置 · 当前非规则模式，不生效";
  if (verification == kVerificationUnavailable) return "生效状态待核对 · 核心读取未完成，请刷新状态；未自动改变网络";
  if (verification == kVerificationWaitingCore) return "已启用 · 暂停，等待代理启动";
  if (verification == kVerificationMissingTarget) return "出口已失效 · 请重新选择出口或关闭路由";
  // The pending word has no test of its own and ends here, as does any word not tested above.
  return "已配置 · 等待核对核心规则";
}

// Any failed read ends the build with that error, so a caller gets a full status or none.
Result<domain_route::Status> build_domain_route_status(const StagedChangeServices& services,
                                                       const std::filesystem::path& data_dir,
                                                       std::optional<bool> core_running) {
  domain_route::Status status;
  status.document = TRY(storage::load_domain_route_document(services.fs, data_dir));
  const PersistentAppState state = TRY(storage::load_persistent_state(services.fs, data_dir));
  const ActiveOffer offer = TRY(active_offer(services, data_dir, state));

  const CoreRunState phase = core::build_runtime_status(services.core, services.core_services).phase;
  // A caller's own knowledge of the core overrides the phase; without it, only `Running` counts as
  // running.
  const bool running = core_running.value_or(phase == CoreRunState::Running);
  status.readiness = std::string(readiness_of(status.document, state, offer));
  status.verification = std::string(verification_of(status.document, offer, running));
  status.ingress = first_ingress(running, phase);
  // Has to follow the two assignments it reads.
  status.status = domain_route_status_label(status.verification, status.ingress);
  status.presets = domain_route_presets();
  status.warning = std::string(kDomainRouteWarningText);
  status.targets = offer.targets;
  // Only the count is kept, yet unreadable user rules fail the whole status.
  status.user_rule_count = TRY(load_stored_user_rules(services, data_dir)).rules.size();
  status.profile_id = state.active_profile_id;
  status.profile_revision = state.active_revision_id;
  return status;
}

// Takes the ids from the given status and not from the state on disk, so the text belongs to the
// profile and revision that status describes.
Result<std::string> expected_route_config(const StagedChangeServices& services, const std::filesystem::path& data_dir,
                                          const domain_route::Status& status, const AppSettings& settings) {
  const Uuid profile_id = TRY(require_selected_profile(status.profile_id));
  const Uuid revision_id = TRY(require_selected_revision(status.profile_revision));
  return active_effective_config(services, data_dir, profile_id, revision_id, settings, nullptr);
}

// `current` says whether the status still holds after the check. If not, the ingress and the
// check's outcome are both discarded.
void apply_domain_route_verification(domain_route::Status& status, IngressStatus ingress, LiveCheck check,
                                     bool current) {
  if (current) {
    status.ingress = std::move(ingress);
    switch (check) {
      // Keeps the word that the build worked out.
      case LiveCheck::NotRun: break;
      case LiveCheck::Passed: status.verification = std::string(kVerificationVerified); break;
      case LiveCheck::Mismatch: status.verification = std::string(kVerificationMismatch); break;
      case LiveCheck::Failed: status.verification = std::string(kVerificationUnavailable); break;
    }
  } else {
    status.ingress = IngressStatus{IngressState::Unknown, std::string(kIngressPendingText)};
    // A disabled route keeps its word, so it still reads as off and not as changing.
    if (status.document.enabled) status.verification = std::string(kVerificationChanged);
  }
  status.status = domain_route_status_label(status.verification, status.ingress);
}

// Turns a missing selection into a conflict error; the revision's counterpart below differs only
// in its text.
Result<Uuid> require_selected_profile(const std::optional<Uuid>& id) {
  if (!id) return fail(AppError::conflict(std::string(kChooseProfileFirstText)));
  return *id;
}

Result<Uuid> require_selected_revision(const std::optional<Uuid>& id) {
  if (!id) return fail(AppError::conflict(std::string(kChooseProfileAgainText)));
  return *id;
}

// A null `error` means success and logs at info level; otherwise the line is an error and carries
// a short failure word in place of the full error.
void log_domain_route_event(const Uuid& operation, std::string_view action, std::string_view phase,
                            std::chrono::steady_clock::time_point started, const AppError* error) {
  // The steady clock keeps the duration right when the system time is changed; the cast drops
  // fractions, so 1.9 ms is logged as 1.
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  const std::string_view result = error != nullptr ? failure_word(*error) : kResultOk;
  storage::append_app_log(error != nullptr ? storage::AppLogLevel::Error : storage::AppLogLevel::Info,
                          storage::AppLogSource::LocalRoute,
                          fmt::format("domain_route operation={} action={} phase={} elapsed_ms={} result={}",
                                      operation.to_string(), action, phase, elapsed, result));
}

}  // namespace brimvale::routing
