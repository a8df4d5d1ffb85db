/*
 * Keeps the local route's settings document, reports its status, turns the route off and gives
 * back a Codex configuration that an earlier attachment changed. The functions that change
 * something on request take the route lock inside an inner block and leave that block before they
 * call build_local_route_status, which takes the same lock itself. Where the document changes, the
 * order is load, compare the revision, change, raise the revision, save. The document's revision
 * guards against stale callers, while the Codex file has a revision text of its own that
 * set_codex_route passes on. Turning the route on and attaching Codex end in a refusal before
 * anything is written.
 */
#include "ai/local_routing.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <limits>
#include <set>

#include "ai/codex_config.h"
#include "storage/data_folder.h"
#include "storage/route_config_file.h"
#include "util/json_write.h"
#include "util/url_host.h"
#include "util/utf8.h"
#include "util/uuid.h"

namespace brimvale::ai {
namespace {

using local_route::RouteDocument;
using local_route::RouteSettings;
using local_route::Rule;

constexpr std::array<std::string_view, 3> kLoopbackHosts = {"127.0.0.1", "localhost", "[::1]"};
constexpr std::array<std::string_view, 4> kOutboundSchemes = {"http", "https", "socks5", "socks5h"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

AppError list_refusal() { return AppError::invalid_input(std::string(kAllowedUrlsText)); }

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_access_token(std::string_view token) {
  return token.size() == kAccessTokenLength && std::all_of(token.begin(), token.end(), is_hex_digit);
}

// A byte a browser would percent-encode in a path. Such a path would be stored encoded, and an
// encoded path is what the list refuses, so it is refused up front.
bool is_encoded_in_path(char c) {
  // The cast makes the ranges independent of whether char is signed. The byte 0xE5, which starts
  // many Chinese characters in UTF-8, is 229 here and falls in the upper range, so a path with
  // non-ASCII text is refused.
  const auto byte = static_cast<unsigned char>(c);
  return byte <= 0x20 || byte >= 0x7F || std::string_view("\"<>`{}").find(c) != std::string_view::npos;
}

Result<std::string> normalize_allowed_url(std::string_view raw) {
  const std::string_view url = utf8::trim_white_space(raw);
  if (url.size() > kMaxAllowedUrlBytes) return fail(list_refusal());
  if (url.find_first_of("#%?\\") != std::string_view::npos || utf8::holds_white_space(url)) {
    return fail(list_refusal());
  }
  for (std::size_t start = 0; start <= url.size();) {
    const std::size_t slash = std::min(url.find('/', start), url.size());
    const std::string_view piece = url.substr(start, slash - start);
    if (piece == "." || piece == "..") return fail(list_refusal());
    start = slash + 1;
  }
  const auto parts = url_parts(url);
  if (!parts || parts->scheme != "https" || parts->address_host || parts->has_credentials || parts->has_query ||
      parts->has_fragment) {
    return fail(list_refusal());
  }
  std::string_view path = parts->path;
  if (std::any_of(path.begin(), path.end(), is_encoded_in_path)) return fail(list_refusal());
  while (path.ends_with('/')) path.remove_suffix(1);
  std::string normalized = "https://" + parts->host;
  if (parts->port) normalized += fmt::format(":{}", *parts->port);
  normalized += path;
  return normalized;
}

// The lock lasts as long as the returned guard, so a caller has to keep it in a named variable for
// the whole change.
Result<GuardedMutex<RouteLockState>::Guard> take_route_lock(LocalRoutingManager& manager) {
  auto guard = manager.route_lock().lock();
  if (!guard) return fail(AppError::runtime(std::string(kRouteLockBrokenText)));
  return std::move(*guard);
}

Result<std::filesystem::path> route_folder(const LocalRouteHost& host) {
  return TRY(host.data_folder()) / storage::kLocalRoutingFolder;
}

// Passes no expected revision: these callers act without a user who has looked at the file, so
// there is no seen state to compare with.
Result<void> restore_leftover_attachment(const LocalRouteHost& host, const std::filesystem::path& folder) {
  const auto config_path = TRY(host.codex_config_path());
  return restore_codex_config(host.fs, config_path, folder, std::nullopt);
}

// Refuses a caller that worked from an older document. If two windows both read revision 4 and the
// first one saves, the document is at 5 and the second, still sending 4, gets the conflict instead
// of overwriting. It protects only when the document was loaded under the route lock.
Result<void> require_revision(const RouteDocument& document, std::uint64_t expected) {
  if (document.revision != expected) return fail(AppError::conflict(std::string(kRouteRevisionStaleText)));
  return {};
}

// Expects the caller to hold the route lock. The access token stays behind in the document and is
// not copied into the status.
Result<LocalRouteStatus> status_under_lock(const LocalRouteHost& host, const std::filesystem::path& folder,
                                           RouteDocument document) {
  const auto config_path = TRY(host.codex_config_path());
  LocalRouteStatus status;
  status.codex = TRY(codex_attachment_status(host.fs, config_path, folder));
  status.stability = host.stability();
  status.revision = document.revision;
  status.enabled = document.enabled;
  status.endpoint = fmt::format("{}{}", kLoopbackHttpPrefix, document.settings.listen_port);
  status.settings = std::move(document.settings);
  return status;
}

}  // namespace

// The result is not stored here, so the first save has to expect revision 0 and writes revision 1.
// The token is a UUID in its form without hyphens, 32 hexadecimal digits, which is what
// is_access_token demands when the document is read back.
local_route::RouteDocument default_route_document() {
  return RouteDocument{
      .schema_version = kRouteSchemaVersion,
      .revision = 0,
      .enabled = false,
      .settings = RouteSettings{.listen_port = kDefaultListenPort,
                                .mode = RouteMode::Compatible,
                                .upstream = Upstream::Chatgpt,
                                .outbound_proxy = {},
                                .allowed_urls = local_route::default_allowed_urls()},
      .access_token = Uuid::generate_v4().to_simple_string(),
  };
}

Result<local_route::RouteDocument> load_route_document(platform::FileSystem& fs, const std::filesystem::path& folder) {
  const auto text = TRY(storage::read_route_config_file(fs, folder / kRouteSettingsFile));
  if (!text) return default_route_document();
  auto document = deserialize_route_document(*text);
  if (!document) return fail(AppError::config(std::string(kRouteDamagedText)));
  // Schema 1 is still read. It becomes 2 in memory below, and the file keeps its old number until
  // the next save.
  if ((document->schema_version != 1 && document->schema_version != 2) || !is_access_token(document->access_token)) {
    return fail(AppError::config(std::string(kRouteVersionOrTokenText)));
  }
  // A stored list passes the same check as a new one, so a file edited by hand with a refused or
  // repeated URL fails to load.
  document->settings.allowed_urls = TRY(validate_allowed_urls(std::move(document->settings.allowed_urls)));
  document->schema_version = kRouteSchemaVersion;
  return std::move(*document);
}

Result<void> save_route_document(platform::FileSystem& fs, const std::filesystem::path& folder,
                                 const local_route::RouteDocument& document) {
  // Nothing is created or written until the folder has passed this check.
  TRY(storage::reject_reparse_points(fs, folder));
  TRY(platform::io_result(platform::make_directories(fs, folder, platform::kPrivateFolderMode)));
  RouteDocument stored = document;
  stored.schema_version = kRouteSchemaVersion;
  // The document holds only texts, integers and flags, so rendering it cannot fail.
  return storage::write_route_config_file(fs, folder / kRouteSettingsFile, to_pretty_json(to_json_value(stored)));
}

Result<std::vector<local_route::Rule>> validate_allowed_urls(std::vector<local_route::Rule> rules) {
  if (rules.size() > kMaxAllowedUrls) return fail(list_refusal());
  std::set<std::string, std::less<>> seen;
  for (auto& rule : rules) {
    rule.url = TRY(normalize_allowed_url(rule.url));
    if (!seen.insert(rule.url).second) return fail(AppError::invalid_input(std::string(kDuplicateUrlText)));
  }
  return rules;
}

Result<std::string> validate_route_settings(const local_route::RouteSettings& settings, std::uint16_t mixed_port) {
  if (settings.listen_port < kLowestListenPort || settings.listen_port == mixed_port) {
    return fail(AppError::invalid_input(std::string(kListenPortText)));
  }
  std::string proxy = settings.outbound_proxy.empty() ? fmt::format("{}{}", kLoopbackHttpPrefix, mixed_port)
                                                       : settings.outbound_proxy;
  const auto parts = url_parts(proxy);
  if (!parts) return fail(AppError::invalid_input(std::string(kOutboundUnparsedText)));
  // The port is tested for presence before the last term reads it. That last term keeps the relay
  // from using its own listen port as the outbound proxy, which would send requests back to
  // itself.
  const bool accepted = one_of(kLoopbackHosts, parts->host) && one_of(kOutboundSchemes, parts->scheme) &&
                        parts->port.has_value() && !parts->has_credentials && !parts->has_query &&
                        !parts->has_fragment && (parts->path.empty() || parts->path == "/") &&
                        *parts->port != settings.listen_port;
  if (!accepted) return fail(AppError::invalid_input(std::string(kOutboundRefusedText)));
  return proxy;
}

// Without the refusal the counter would wrap to 0, and a caller holding a long outdated number
// could match again. A refused document stays unchanged.
Result<void> raise_route_revision(local_route::RouteDocument& document) {
  if (document.revision == std::numeric_limits<std::uint64_t>::max()) {
    return fail(AppError::conflict(std::string(kRouteRevisionExhaustedText)));
  }
  ++document.revision;
  return {};
}

Result<LocalRouteStatus> build_local_route_status(LocalRoutingManager& manager, const LocalRouteHost& host) {
  const auto folder = TRY(route_folder(host));
  auto document = TRY(load_route_document(host.fs, folder));
  const auto guard = TRY(take_route_lock(manager));
  return status_under_lock(host, folder, std::move(document));
}

Result<std::optional<LocalRouteStatus>> legacy_route_status(LocalRoutingManager& manager,
                                                            const LocalRouteHost& host) {
  const auto folder = TRY(route_folder(host));
  // A lease alone is reason enough for a status, even when the route is off. An empty optional is
  // a success here, not an error.
  if (!TRY(codex_lease_exists(host.fs, folder))) {
    const auto document = TRY(load_route_document(host.fs, folder));
    if (!document.enabled) return std::nullopt;
  }
  return TRY(build_local_route_status(manager, host));
}

Result<LocalRouteStatus> save_local_route(LocalRoutingManager& manager, const LocalRouteHost& host,
                                          local_route::RouteSettings settings, std::uint64_t expected_revision) {
  {
    const auto guard = TRY(take_route_lock(manager));
    const auto folder = TRY(route_folder(host));
    auto document = TRY(load_route_document(host.fs, folder));
    TRY(require_revision(document, expected_revision));
    // Settings stay fixed while the route is on or a lease is left; the caller has to clear both
    // first.
    if (document.enabled || TRY(codex_lease_exists(host.fs, folder))) {
      return fail(AppError::conflict(std::string(kRouteBusyText)));
    }
    settings.allowed_urls = TRY(validate_allowed_urls(std::move(settings.allowed_urls)));
    const RoutePorts ports = TRY(host.ports());
    // The resolved address is dropped. An empty proxy setting is stored as empty, so it follows
    // whatever the mixed port is when it is next resolved.
    TRY(validate_route_settings(settings, ports.mixed));
    // Checked here because validate_route_settings is told only the mixed port.
    if (settings.listen_port == ports.controller) {
      return fail(AppError::invalid_input(std::string(kControllerPortText)));
    }
    document.settings = std::move(settings);
    TRY(raise_route_revision(document));
    TRY(save_route_document(host.fs, folder, document));
  }
  return build_local_route_status(manager, host);
}

Result<LocalRouteStatus> set_local_route_enabled(LocalRoutingManager& manager, const LocalRouteHost& host,
                                                 bool enabled, std::uint64_t expected_revision, bool confirmed) {
  if (!confirmed) return fail(AppError::invalid_input(std::string(kToggleUnconfirmedText)));
  {
    const auto guard = TRY(take_route_lock(manager));
    const auto folder = TRY(route_folder(host));
    auto document = TRY(load_route_document(host.fs, folder));
    // Comes before the refusal below, so a stale caller who wants to turn the route on is told to
    // refresh first.
    TRY(require_revision(document, expected_revision));
    if (enabled) return fail(AppError::conflict(std::string(kRelayRetiredText)));
    // Done before the document changes: if it fails, the stored revision is still the one the
    // caller knows and the call can be repeated. If the save fails afterwards, a repeat finds no
    // lease and goes on.
    TRY(restore_leftover_attachment(host, folder));
    // Written even when the route was off already: every accepted call is one revision.
    document.enabled = false;
    TRY(raise_route_revision(document));
    TRY(save_route_document(host.fs, folder, document));
  }
  return build_local_route_status(manager, host);
}

// Leaves the settings document and its revision alone. The caller's configuration revision goes
// along, so a file changed since it was shown is not touched.
Result<LocalRouteStatus> set_codex_route(LocalRoutingManager& manager, const LocalRouteHost& host, bool attach,
                                         const std::string& expected_config_revision, bool confirmed) {
  if (!confirmed) return fail(AppError::invalid_input(std::string(kCodexUnconfirmedText)));
  {
    const auto guard = TRY(take_route_lock(manager));
    const auto folder = TRY(route_folder(host));
    const auto config_path = TRY(host.codex_config_path());
    if (attach) return fail(AppError::conflict(std::string(kAttachRetiredText)));
    TRY(restore_codex_config(host.fs, config_path, folder, expected_config_revision));
  }
  return build_local_route_status(manager, host);
}

Result<void> start_local_routing(const LocalRouteHost& host) {
  const auto folder = TRY(route_folder(host));
  // A document that does not load ends the step here, before the Codex configuration is touched.
  auto document = TRY(load_route_document(host.fs, folder));
  TRY(restore_leftover_attachment(host, folder));
  // An ordinary start writes nothing, so restarts neither raise the revision nor store a default
  // document.
  if (!document.enabled) return {};
  document.enabled = false;
  TRY(raise_route_revision(document));
  return save_route_document(host.fs, folder, document);
}

// Does not load the settings document, so a damaged one cannot stop the restore.
Result<void> release_codex_route(LocalRoutingManager& manager, const LocalRouteHost& host) {
  const auto folder = TRY(route_folder(host));
  TRY(restore_leftover_attachment(host, folder));
  // Waits for a change still holding the lock, so the quit does not race it.
  const auto guard = TRY(take_route_lock(manager));
  return {};
}

}  // namespace brimvale::ai
