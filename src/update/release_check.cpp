/*
 * Finds an update by asking the release sources one after another and stopping at the first whose
 * manifest is accepted. For each source, the check settles a tag where one is needed, derives the
 * manifest URL from it, fetches the manifest under a time limit and hands the parsed answer to
 * accept_release_manifest. The latest-release query and the manifest fetch use separately built
 * clients, both based on the same HTTPS-only options. Transport and parsing trouble in the fetch
 * travels as UpdaterError and becomes a user-facing AppError in the check. The sweep keeps a
 * status for each source it asks and redacts error text before logging or returning it.
 */
#include "update/release_check.h"

#include <fmt/format.h>

#include "records/command_error.h"
#include "storage/app_log.h"
#include "text/redaction.h"
#include "util/app_identity.h"
#include "util/json_read.h"
#include "util/task_runtime.h"

namespace brimvale::update {

namespace {

// Texts holding {} are formatted through fmt::runtime, so a wrong placeholder count shows only as
// an exception at run time. kQueryUnfinished and kQueryStatus take one argument;
// kManifestUnfinished takes two, the source label first and the reason second.
constexpr std::string_view kLocalProxyMissing = "Brimvale 本地代理未运行";
constexpr std::string_view kLocalProxyInvalid = "本地代理地址无效";
constexpr std::string_view kQueryClientFailed = "无法创建 GitHub 更新连接";
constexpr std::string_view kQueryUnfinished = "GitHub 发行查询未完成：{}";
constexpr std::string_view kQueryStatus = "GitHub 发行查询返回 HTTP {}";
constexpr std::string_view kReadUnfinished = "GitHub 发行读取未完成";
constexpr std::string_view kReleaseTooLarge = "GitHub 发行数据超过大小限制";
constexpr std::string_view kReleaseNotJson = "GitHub 发行数据格式无效";
constexpr std::string_view kAssetsMissing = "GitHub 发行缺少工件列表";
constexpr std::string_view kManifestNotReady = "GitHub 当前稳定发行的更新清单尚未就绪";
constexpr std::string_view kTagInvalid = "GitHub 发行标签无效";
constexpr std::string_view kPlatformUnsupported = "此平台不支持更新";
constexpr std::string_view kUpdaterUnavailable = "此安装方式不支持内置更新；Linux 请使用 AppImage";
constexpr std::string_view kManifestTimeout = "读取更新清单超时，请稍后重试";
constexpr std::string_view kNoManifest = "更新来源没有返回更新清单，请稍后重试";
constexpr std::string_view kManifestUnfinished = "{} 更新清单读取或验证未完成，请稍后重试：{}";
constexpr std::string_view kTagVersionMismatch = "所选发布标签与更新清单版本不一致";
// The manifest as served may carry white space its compact form has not; beyond this it is no manifest.
constexpr std::uint64_t kManifestBodyLimit = 8 * kManifestLimit;

AppError update_error(std::string text) { return AppError::update(std::move(text)); }

// True only for a JSON boolean false. A missing key, null or the string "false" gives false here,
// so a release has to state its flags outright to pass.
bool is_false(const json::Value* value) {
  return value != nullptr && std::holds_alternative<bool>(value->data) && !std::get<bool>(value->data);
}

// The proxy a source's transfers go through; github_proxy fails without one.
Result<std::optional<std::string>> proxy_for(UpdateSource source, const std::optional<std::string>& local_proxy) {
  switch (source) {
    // These two connect directly even when a local proxy is known; the argument is ignored for
    // them.
    case UpdateSource::Github:
    case UpdateSource::GithubAccelerator: return std::optional<std::string>();
    case UpdateSource::GithubProxy:
      if (!local_proxy) return fail(update_error(std::string(kLocalProxyMissing)));
      return local_proxy;
    // The proxy is optional here: an empty value passes through, and build_updater_client then
    // turns to the system's proxy settings.
    case UpdateSource::Hk: return local_proxy;
  }
  // Reached only by a value outside the enumerators.
  return std::optional<std::string>();
}

// Redirects are left at zero so that fetch_release_manifest sees each 3xx answer itself and can
// put its target to redirect_allowed before requesting it. The environment's proxy is off by
// default; build_updater_client switches it on for one case.
http::ClientOptions release_client_options(const ReleaseNetwork& network, std::optional<std::string> proxy) {
  return http::ClientOptions{.proxy = std::move(proxy),
                             .direct_hosts = {},
                             .connect_timeout = network.connect_timeout,
                             .request_timeout = network.request_timeout,
                             .max_redirects = 0,
                             .fresh_connections = false,
                             .ca_file = network.ca_file,
                             .connect_to = network.connect_to,
                             .https_only = true,
                             .environment_proxy = false};
}

bool usable_proxy(const std::string& proxy) {
  const std::string_view text = proxy;
  return (text.starts_with("http://") || text.starts_with("https://")) && http::is_valid_header_value(text) &&
         text.find(' ') == std::string_view::npos;
}

// The URL a Location header leads to from `current`: absolute, or a path on the same origin.
std::optional<std::string> redirect_target(std::string_view current, std::string_view location) {
  // An absolute target is returned as it stands; its scheme and host are judged later by
  // redirect_allowed.
  if (location.find("://") != std::string_view::npos) return std::string(location);
  // A location such as "//host/file" would name another host while looking like a path, and
  // "file.json" would need resolving against a directory. Both yield nothing, which the fetch
  // treats as a refused redirect.
  if (!location.starts_with('/') || location.starts_with("//")) return std::nullopt;
  const auto scheme_end = current.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  const auto path_start = current.find('/', scheme_end + 3);
  return std::string(current.substr(0, path_start)) + std::string(location);
}

// Null when the key is absent or its value is not a string. The pointer leads into `object`, so it
// is valid only while that tree is alive and unchanged.
const std::string* text_member(const json::Value& object, std::string_view key) {
  const json::Value* value = object.find(key);
  return value == nullptr ? nullptr : std::get_if<std::string>(&value->data);
}

// The updater's reading of a manifest: its version and the entry of the first key that serves this
// build, as the updater picks it.
std::expected<UpdaterAnswer, UpdaterError> read_manifest(const ReleaseCheckHost& host, std::string_view body) {
  auto manifest = json::parse_value_tree(body);
  if (!manifest) return std::unexpected(UpdaterError::other("failed to parse the update manifest", {manifest.error().text}));
  const std::string* version = text_member(*manifest, "version");
  if (version == nullptr) return std::unexpected(UpdaterError::other("the update manifest names no version"));
  const json::Value* platforms = manifest->find("platforms");
  for (const std::string& key : platform_key_candidates(host.target, host.installer_kind)) {
    const json::Value* entry = platforms == nullptr ? nullptr : platforms->find(key);
    if (entry == nullptr) continue;
    const std::string* url = text_member(*entry, "url");
    const std::string* signature = text_member(*entry, "signature");
    // An entry lacking either string is passed over, so a less preferred key with a complete entry
    // can still serve the build.
    if (url == nullptr || signature == nullptr) continue;
    // version, url and signature point into the manifest tree. Members are initialised in order,
    // so the strings are copied before the last one moves the tree away; `manifest` has to stay
    // last.
    return UpdaterAnswer{.version = *version,
                         .notes = text_member(*manifest, "notes") ? std::optional(*text_member(*manifest, "notes"))
                                                                  : std::nullopt,
                         .published_at = text_member(*manifest, "pub_date")
                                             ? std::optional(*text_member(*manifest, "pub_date"))
                                             : std::nullopt,
                         .package_url = *url,
                         .signature = *signature,
                         .target = key,
                         .manifest = std::move(*manifest)};
  }
  // Also the result when "platforms" is missing altogether, since every lookup then finds nothing.
  return std::unexpected(UpdaterError::other(
      fmt::format("the platform {} was not found in the update manifest's platforms", host.target)));
}

AppError channel_timeout(UpdateSource source) {
  return update_error(fmt::format(fmt::runtime(kSourceTimeout), source_label(source)));
}

}  // namespace

// Each entry has the form host:443:address, in the order of kReleaseHosts, so only connections to
// port 443 are mapped.
std::vector<std::string> release_hosts_mapped_to(std::string_view address) {
  std::vector<std::string> entries;
  for (const std::string_view host : kReleaseHosts) entries.push_back(fmt::format("{}:443:{}", host, address));
  return entries;
}

Result<std::shared_ptr<const http::HttpClient>> build_release_query_client(
    const ReleaseCheckHost& host, UpdateSource source, const std::optional<std::string>& local_proxy) {
  // Stays empty for every source but github_proxy, whatever local_proxy holds.
  std::optional<std::string> proxy;
  if (source == UpdateSource::GithubProxy) {
    if (!local_proxy) return fail(update_error(std::string(kLocalProxyMissing)));
    if (!usable_proxy(*local_proxy)) return fail(update_error(std::string(kLocalProxyInvalid)));
    proxy = local_proxy;
  }
  auto client = http::make_http_client(host.runtime, release_client_options(host.network, std::move(proxy)));
  if (!client) return fail(update_error(std::string(kQueryClientFailed)));
  return std::move(*client);
}

// Returns the tag of the latest release, but only after its flags, manifest asset and tag form
// have been checked. `client` is held by reference and has to outlive the awaited call.
asio::awaitable<Result<std::string>> query_latest_release(const http::HttpClient& client, UpdateSource source) {
  // Records whether a response head arrived, which separates a failed connection from a failed
  // body read. The callback moves into the request, so it and this coroutine share ownership of
  // the flag.
  auto head_seen = std::make_shared<std::atomic<bool>>(false);
  http::Request request{.method = "GET",
                        .url = latest_release_url(source).value_or(""),
                        .headers = {{"User-Agent", std::string(kQueryUserAgent)}, {"Accept", std::string(kQueryAccept)}},
                        .body = std::nullopt,
                        .timeout = std::nullopt,
                        .read_body = true,
                        .only_own_headers = false,
                        .body_idle_timeout = std::nullopt,
                        .body_limit = kManifestLimit,
                        .on_head =
                            [head_seen](const http::Response& head) {
                              head_seen->store(true);
                              // The same range as the status test after the send.
                              return head.status >= 200 && head.status <= 299;
                            },
                        .on_body_progress = nullptr};
  auto sent = client.send(std::move(request));
  const http::Outcome answer = co_await std::move(sent);
  if (!answer) {
    // Without a head the request itself failed, and the redacted transport error is shown. After a
    // head the failure belongs to the body, and gets a fixed text: too large, or reading
    // unfinished.
    if (!head_seen->load())
      co_return fail(update_error(
          fmt::format(fmt::runtime(kQueryUnfinished), redact_app_log_text(answer.error().display()))));
    if (answer.error().kind == http::Error::Kind::TooLarge) co_return fail(update_error(std::string(kReleaseTooLarge)));
    co_return fail(update_error(std::string(kReadUnfinished)));
  }
  if (answer->status < 200 || answer->status > 299)
    co_return fail(update_error(fmt::format(fmt::runtime(kQueryStatus), status_with_reason(answer->status))));
  // A body of exactly 524,288 bytes passes; one byte more is refused.
  if (answer->body.size() > kManifestLimit) co_return fail(update_error(std::string(kReleaseTooLarge)));
  const auto release = json::parse_value_tree(answer->body);
  if (!release) co_return fail(update_error(std::string(kReleaseNotJson)));
  const json::Value* assets = release->find("assets");
  if (assets == nullptr || !std::holds_alternative<json::Array>(assets->data))
    co_return fail(update_error(std::string(kAssetsMissing)));
  // A release already published but still lacking its manifest asset counts as not ready, just
  // like a draft or a prerelease.
  if (!is_false(release->find("draft")) || !is_false(release->find("prerelease")) ||
      find_release_manifest_asset(*release) == nullptr)
    co_return fail(update_error(std::string(kManifestNotReady)));
  const std::string* tag = text_member(*release, "tag_name");
  if (tag == nullptr) co_return fail(update_error(std::string(kTagInvalid)));
  // Called for its check alone; the URL is dropped. "v1.2.3" passes, while "v1.2" or "1.2.3" ends
  // the query with that function's error.
  CO_TRY(release_page_url(source, *tag));
  co_return *tag;
}

Result<std::shared_ptr<const http::HttpClient>> build_updater_client(const ReleaseCheckHost& host,
                                                                    UpdateSource source,
                                                                    const std::optional<std::string>& local_proxy) {
  const auto proxy = TRY(proxy_for(source, local_proxy));
  // `proxy` is copied, not moved, because the next statement still tests it.
  http::ClientOptions options = release_client_options(host.network, proxy);
  // Without a local proxy the download centre is reached as the system's proxy settings say.
  options.environment_proxy = source == UpdateSource::Hk && !proxy;
  auto client = http::make_http_client(host.runtime, std::move(options));
  if (!client) return fail(update_error(std::string(kUpdaterUnavailable)));
  return std::move(*client);
}

// Yields an answer, an empty optional when the server has no manifest to give, or an UpdaterError.
// `host` and `client` are references the caller has to keep alive until the coroutine ends.
asio::awaitable<ManifestFetch> fetch_release_manifest(const ReleaseCheckHost& host, const http::HttpClient& client,
                                                      UpdateSource source, std::string url) {
  const bool follows = source == UpdateSource::Github || source == UpdateSource::GithubProxy;

  // Holds the first URL from the start, as redirect_allowed expects. The loop keeps no count of
  // its own: it ends on a final answer, a failure or a refusal by that function.
  std::vector<std::string> visited{url};
  while (true) {
    http::Request request{.method = "GET",
                          .url = url,
                          .headers = {{"Accept", "application/json"},
                                      {"User-Agent", fmt::format(fmt::runtime(kUpdaterUserAgent), kAppVersion)}},
                          .body = std::nullopt,
                          .timeout = std::nullopt,
                          .read_body = true,
                          .only_own_headers = false,
                          .body_idle_timeout = std::nullopt,
                          .body_limit = kManifestBodyLimit,
                          .on_head = nullptr,
                          .on_body_progress = nullptr};
    auto sent = client.send(std::move(request));
    http::Outcome answer = co_await std::move(sent);
    if (!answer) co_return std::unexpected(UpdaterError::from_request(answer.error()));
    const bool redirect = answer->status == 301 || answer->status == 302 || answer->status == 303 ||
                          answer->status == 307 || answer->status == 308;
    // For the accelerator and hk a redirect is not followed; it falls through to the range test
    // below and is reported as a plain status error.
    if (redirect && follows) {
      const auto location = answer->header("Location");
      const auto next = location ? redirect_target(url, *location) : std::nullopt;
      // A missing Location, one that cannot be resolved and a disallowed target all end in the
      // same error.
      if (!next || !redirect_allowed(*next, visited)) {
        co_return std::unexpected(UpdaterError{.kind = UpdaterError::Kind::Request,
                                               .request = http::Error::Kind::Other,
                                               .text = fmt::format("error following redirect for url ({})", url),
                                               .causes = {std::string(kRedirectRefused)}});
      }
      // A later path-only Location has to resolve against this hop, not against the first URL.
      url = *next;
      visited.push_back(url);
      continue;
    }
    // Has to come before the range test, since 204 lies within 200 to 299 and would otherwise go
    // on to be parsed as a manifest.
    if (answer->status == 204) co_return std::optional<UpdaterAnswer>();
    if (answer->status < 200 || answer->status > 299) co_return std::unexpected(UpdaterError::status(answer->status));
    auto read = read_manifest(host, answer->body);
    if (!read) co_return std::unexpected(std::move(read).error());
    co_return std::optional<UpdaterAnswer>(std::move(*read));
  }
}

// Checks one source from start to end. With a tag, the latest-release query is skipped and the
// given tag decides the manifest.
asio::awaitable<Result<UpdateCandidate>> check_release_source(const ReleaseCheckHost& host, UpdateSource source,
                                                              std::optional<std::string> tag,
                                                              std::optional<std::string> local_proxy) {
  // hk has no latest-release query, so without a tag it goes on with none and the version
  // comparison at the end does not apply.
  if (!tag && source != UpdateSource::Hk) {
    const auto client = CO_TRY(build_release_query_client(host, source, local_proxy));
    auto query = query_latest_release(*client, source);
    auto queried = co_await std::move(query);
    tag = CO_TRY(std::move(queried));
  }
  const ManifestEndpoint endpoint =
      CO_TRY(release_manifest_endpoint(source, tag ? std::optional<std::string_view>(*tag) : std::nullopt));
  if (host.target.empty()) co_return fail(update_error(std::string(kPlatformUnsupported)));
  const auto updater = CO_TRY(build_updater_client(host, source, local_proxy));

  // One limit spans the whole fetch, redirects included, not each hop.
  auto fetch = with_timeout(fetch_release_manifest(host, *updater, source, endpoint.url), host.network.request_timeout);
  auto fetched = co_await std::move(fetch);
  // The result is nested three deep: the outer level is empty on timeout, the middle one holds an
  // UpdaterError on failure, and the inner one is empty when no manifest was returned. They have
  // to be tested in this order before the triple dereference below.
  if (!fetched) co_return fail(update_error(std::string(kManifestTimeout)));
  if (!*fetched) {
    co_return fail(update_error(fmt::format(fmt::runtime(kManifestUnfinished), source_label(source),
                                            describe_update_download_error((*fetched).error()).message)));
  }
  if (!**fetched) co_return fail(update_error(std::string(kNoManifest)));

  UpdateCandidate candidate =
      CO_TRY(accept_release_manifest(std::move(***fetched), source, host.target, host.installer_kind));
  // The accepted manifest has to be for the release asked for: with tag "v1.2.3", a manifest
  // naming 1.2.4 is refused even though it passed acceptance.
  if (endpoint.expected && candidate.version != *endpoint.expected)
    co_return fail(update_error(std::string(kTagVersionMismatch)));
  co_return candidate;
}

// Ends at the first accepted candidate, so sources later in kSourceOrder are not asked and have no
// entry in `channels`.
asio::awaitable<Result<SweepOutcome>> sweep_release_sources(const ReleaseCheckHost& host,
                                                            std::optional<std::string> local_proxy,
                                                            std::string task_id) {
  std::vector<UpdateChannelStatus> channels;
  std::string joined;
  for (const UpdateSource source : kSourceOrder) {
    // Without a local proxy this source is left out silently: no log line, no channel status and
    // no part in the joined error.
    if (source == UpdateSource::GithubProxy && !local_proxy) continue;
    // source_limit covers the tag query and the manifest fetch together, so one slow source cannot
    // hold up the rest of the sweep beyond it.
    auto check = with_timeout(check_release_source(host, source, std::nullopt, local_proxy), host.network.source_limit);
    auto checked = co_await std::move(check);
    Result<UpdateCandidate> outcome = checked ? std::move(*checked) : fail(channel_timeout(source));
    if (outcome) {
      // A reference into `outcome`, so the log line and channel status are built before the
      // candidate is moved out.
      const std::string& version = outcome->answer.version;
      storage::append_app_log(storage::AppLogLevel::Warn, storage::AppLogSource::App,
                              fmt::format("update task={} source={} phase=check result=version={} platform={}",
                                          task_id, source_log_name(source), version, outcome->platform_key));
      channels.push_back(UpdateChannelStatus{.source = source, .version = "v" + version, .error = std::nullopt});
      co_return SweepOutcome{.candidate = std::move(*outcome), .source = source, .channels = std::move(channels)};
    }
    // The one redacted text serves the log, the joined message and the channel status, so the raw
    // error leaves by none of them.
    const std::string text = redact_app_log_text(error_display_text(outcome.error()));
    storage::append_app_log(storage::AppLogLevel::Error, storage::AppLogSource::App,
                            fmt::format("update task={} source={} phase=check result={}", task_id,
                                        source_log_name(source), text));
    // The separator goes between texts only: three failures give two separators.
    if (!joined.empty()) joined += "；";
    joined += text;
    channels.push_back(UpdateChannelStatus{.source = source, .version = std::nullopt, .error = text});
  }
  // When no source succeeds, the caller gets the joined texts in asking order; the per-source list
  // is returned only with a candidate.
  co_return fail(update_error(std::move(joined)));
}

}  // namespace brimvale::update
