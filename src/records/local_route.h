#pragma once
// The local route's records: its settings (the `settings` argument of `save_local_route` and the
// content of `local-routing/settings.json`) and the lease left by an earlier Codex attachment
// (`local-routing/codex-lease.json`). All of them refuse keys they do not know.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/ai_routing.h"
#include "util/json_read.h"
#include "util/result.h"

namespace brimvale {

// How the local route hands requests on.
enum class RouteMode : std::uint8_t { Native, Compatible };

// Which OpenAI service the local route forwards to.
enum class Upstream : std::uint8_t { Chatgpt, OpenaiApi };

namespace local_route {

// The two URLs a route allows when its settings name none.
inline constexpr std::string_view kChatgptCodexUrl = "https://chatgpt.com/backend-api/codex";
inline constexpr std::string_view kOpenaiApiUrl = "https://api.openai.com/v1";

// One allowed URL.
struct Rule {
  std::string url;
  bool enabled = false;
  bool operator==(const Rule&) const = default;
};

// Both default URLs, enabled, ChatGPT's first.
[[nodiscard]] std::vector<Rule> default_allowed_urls();

struct RouteSettings {
  std::uint16_t listen_port = 0;
  RouteMode mode = RouteMode::Native;
  Upstream upstream = Upstream::Chatgpt;
  std::string outbound_proxy;
  std::vector<Rule> allowed_urls;
  bool operator==(const RouteSettings&) const = default;
};

// The content of `local-routing/settings.json`. Versions and the token's form are the loader's checks.
struct RouteDocument {
  std::uint32_t schema_version = 0;
  std::uint64_t revision = 0;
  bool enabled = false;
  RouteSettings settings;
  std::string access_token;
  bool operator==(const RouteDocument&) const = default;
};

// What `local_route_status` answers. The relay does not run in this version, so `running` is always
// false and its counters are zeros; they are written as constants.
struct LocalRouteStatus {
  std::uint64_t revision = 0;
  bool enabled = false;
  RouteSettings settings;
  std::string endpoint;
  CodexAttachmentStatus codex;
  StabilityStatus stability;
};

// The content of `local-routing/codex-lease.json`: what an earlier attachment changed in the Codex
// configuration, kept so it can be put back. Nothing writes a new lease.
struct Lease {
  std::string config_path;
  std::optional<std::string> original;  // the file's text before the attachment; none when there was no file
  std::string installed;
  std::string backup_name;
  bool operator==(const Lease&) const = default;
};

// Writers, beside the records so that argument-dependent lookup finds them.
// Keys in table order: `url`, `enabled`.
[[nodiscard]] nlohmann::ordered_json to_json_value(const Rule& rule);
// `listenPort`, `mode`, `upstream`, `outboundProxy`, `allowedUrls`.
[[nodiscard]] nlohmann::ordered_json to_json_value(const RouteSettings& settings);
// `schemaVersion`, `revision`, `enabled`, `settings`, `accessToken`.
[[nodiscard]] nlohmann::ordered_json to_json_value(const RouteDocument& document);
// `revision`, `enabled`, `running`, `settings`, `endpoint`, `requests`, `active`, `completed`, `failed`,
// `lastStatus`, `lastError`, `lastDiagnostic`, `codex`, `stability`.
[[nodiscard]] nlohmann::ordered_json to_json_value(const LocalRouteStatus& status);
// `configPath`, `original`, `installed`, `backupName`.
[[nodiscard]] nlohmann::ordered_json to_json_value(const Lease& lease);

}  // namespace local_route

// Stored text of `local-routing/settings.json`.
[[nodiscard]] Result<local_route::RouteDocument> deserialize_route_document(std::string_view text);
// Stored text of `local-routing/codex-lease.json`.
[[nodiscard]] Result<local_route::Lease> deserialize_lease(std::string_view text);
// The `settings` argument of `save_local_route`.
[[nodiscard]] Result<local_route::RouteSettings> deserialize_route_settings(const json::Value& value);

}  // namespace brimvale

namespace brimvale::json {

template <>
struct Words<RouteMode> {
  static constexpr Word<RouteMode> words[] = {{"native", RouteMode::Native}, {"compatible", RouteMode::Compatible}};
};

template <>
struct Words<Upstream> {
  static constexpr Word<Upstream> words[] = {{"chatgpt", Upstream::Chatgpt}, {"openai_api", Upstream::OpenaiApi}};
};

template <>
struct Record<local_route::Rule> {
  using T = local_route::Rule;
  static constexpr std::string_view name = "Rule";
  static constexpr Unknown unknown = Unknown::Refuse;
  static constexpr FieldSpec fields[] = {required<&T::url>("url"), required<&T::enabled>("enabled")};
};

template <>
struct Record<local_route::RouteSettings> {
  using T = local_route::RouteSettings;
  static constexpr std::string_view name = "RouteSettings";
  static constexpr Unknown unknown = Unknown::Refuse;
  static constexpr FieldSpec fields[] = {
      required<&T::listen_port>("listenPort"),
      required<&T::mode>("mode"),
      required<&T::upstream>("upstream"),
      required<&T::outbound_proxy>("outboundProxy"),
      with_default<&T::allowed_urls, &local_route::default_allowed_urls>("allowedUrls"),
  };
};

template <>
struct Record<local_route::RouteDocument> {
  using T = local_route::RouteDocument;
  static constexpr std::string_view name = "RouteDocument";
  static constexpr Unknown unknown = Unknown::Refuse;
  static constexpr FieldSpec fields[] = {
      required<&T::schema_version>("schemaVersion"),
      required<&T::revision>("revision"),
      required<&T::enabled>("enabled"),
      required<&T::settings>("settings"),
      required<&T::access_token>("accessToken"),
  };
};

template <>
struct Record<local_route::Lease> {
  using T = local_route::Lease;
  static constexpr std::string_view name = "Lease";
  static constexpr Unknown unknown = Unknown::Refuse;
  static constexpr FieldSpec fields[] = {
      required<&T::config_path>("configPath"),
      optional<&T::original>("original"),
      required<&T::installed>("installed"),
      required<&T::backup_name>("backupName"),
  };
};

}  // namespace brimvale::json
