#pragma once
// The domain route's document `local-routing/domains.json`: the checks every policy in it passes, and
// its reading and writing through the guarded route store. Loading never repairs and never writes: a
// damaged file stays on disk and fails every load until the user mends or removes it. A change is a
// load, a change in memory and a save, by a caller that holds the configuration-change lock.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "platform/file_system.h"
#include "records/domain_routing.h"
#include "util/result.h"

namespace brimvale::storage {

inline constexpr std::size_t kMaxPolicyDomains = 100;
inline constexpr std::size_t kMaxPolicyTargetBytes = 2048;

inline constexpr std::string_view kDomainPolicyLimitsText = "域名最多 100 条，目标组名称须有效";
inline constexpr std::string_view kDomainEntryText =
    "请填域名或 *.子域通配符；不支持 IP、端口、账号、查询参数或路径筛选。HTTPS 下按域名覆盖所有路径";
inline constexpr std::string_view kDuplicateDomainText = "域名名单重复，请合并后保存";
inline constexpr std::string_view kDomainRouteDamagedText = "域名路由设置损坏，未自动重置";
inline constexpr std::string_view kDomainRouteStateText = "域名路由版本或状态无效";
inline constexpr std::string_view kToolCountText = "AI 工具数量无效";
inline constexpr std::string_view kToolRepeatedText = "AI 工具重复";
inline constexpr std::string_view kToolUnknownText = "AI 工具清单已变化，请重新读取";
inline constexpr std::string_view kDomainRouteStaleText = "路由设置已变化，请重新读取；草稿未覆盖";
inline constexpr std::string_view kDomainRouteRevisionExhaustedText = "路由修订号已达上限";

// `policy` with every domain normalised (trimmed, A-Z lowered, a leading "https://" and one trailing
// "/*" or "/" removed) and its target trimmed; `tools` and `customDomains` pass untouched. InvalidInput:
// kDomainPolicyLimitsText for more than kMaxPolicyDomains domains or a target (before trimming) longer
// than kMaxPolicyTargetBytes or holding a control character; kDomainEntryText for an entry that is no
// domain name (an optional "*." and at least two labels of letters, digits and inner hyphens, no IP
// address); kDuplicateDomainText for an entry met twice after normalising.
[[nodiscard]] Result<domain_route::Policy> validate_domain_policy(domain_route::Policy policy);

// The policy of an editor's selection: the chosen presets' domains in selection order, then the
// custom domains (validated on their own first, so they alone hold at most 100 entries and no
// repeats) without the entries a preset already brought, all validated once more. InvalidInput
// kToolCountText for more tools than presets (before anything else), kToolRepeatedText for a tool
// named twice, kToolUnknownText for a tool that is no preset; the validation's failures unchanged.
[[nodiscard]] Result<domain_route::Policy> build_domain_policy(const domain_route::Selection& selection);

// Raises the document's revision by one when `expected` is the stored one: Conflict
// kDomainRouteStaleText otherwise, kDomainRouteRevisionExhaustedText when it cannot grow.
[[nodiscard]] Result<void> check_domain_route_revision(domain_route::Document& document, std::uint64_t expected);

// "local-routing"/"domains.json" in the data folder.
[[nodiscard]] std::filesystem::path domain_route_document_path(const std::filesystem::path& data_dir);

// The stored document, the default one when the file does not exist. The guarded reader's failures
// come back named by the file's path in the data folder; text that is not a well-formed document is
// Config kDomainRouteDamagedText after that path ("local-routing/domains.json: "); a
// schema other than 1, or a route switched on with nothing applied, is Config kDomainRouteStateText;
// both policies are validated (their failures unchanged) and a draft of an older layout, with neither
// tools nor custom domains, takes its domains as custom domains.
[[nodiscard]] Result<domain_route::Document> load_domain_route_document(platform::FileSystem& fs,
                                                                        const std::filesystem::path& data_dir);

// Writes the document (two-space indentation) through the guarded writer, creating "local-routing"
// (0700) when it is missing; a link on the way is refused before anything is created.
[[nodiscard]] Result<void> save_domain_route_document(platform::FileSystem& fs, const std::filesystem::path& data_dir,
                                                      const domain_route::Document& document);

}  // namespace brimvale::storage
