/*
 * Turns domain entries typed by a user into one canonical spelling, checks them, and keeps the
 * resulting route document on disk as JSON. Policies pass through the same validation whether they
 * come from an editor's selection or from the stored file, so both obey the same limits and
 * duplicate rule. Loading reads, parses, checks the document's state and then validates its
 * policies, all in memory. Saving writes what it is given without validating it or raising its
 * revision, so a caller does both beforehand.
 */
#include "storage/domain_route_store.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/data_folder.h"
#include "storage/document_reader.h"
#include "storage/route_config_file.h"
#include "util/ascii_case.h"
#include "util/json_write.h"
#include "util/utf8.h"

namespace brimvale::storage {
namespace {

constexpr std::string_view kHttpsPrefix = "https://";
constexpr std::string_view kWildcardPrefix = "*.";
// The wildcard prefix is taken off before this limit is applied, so a stored entry can reach 255
// bytes.
constexpr std::size_t kMaxNameBytes = 253;
constexpr std::size_t kMaxLabelBytes = 63;

AppError invalid(std::string_view text) { return AppError::invalid_input(std::string(text)); }

bool is_ip_address(const std::string& text) {
  in6_addr address{};
  return ::inet_pton(AF_INET, text.c_str(), &address) == 1 || ::inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

// Bytes outside ASCII are refused, so an internationalised name passes only in its "xn--" form.
bool is_label_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

bool is_label(std::string_view label) {
  return !label.empty() && label.size() <= kMaxLabelBytes && label.front() != '-' && label.back() != '-' &&
         std::ranges::all_of(label, is_label_character);
}

// A host name of at least two labels; an IP address is refused even where its labels would pass.
bool is_domain_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes || name.find('.') == std::string_view::npos) return false;
  if (is_ip_address(std::string(name))) return false;
  for (std::size_t start = 0;;) {
    const auto dot = name.find('.', start);
    // On the last label `dot` is npos, and the oversized count makes substr take the rest. A
    // trailing dot, as in "a.com.", leaves an empty last label and is refused, as is "a..com".
    if (!is_label(name.substr(start, dot - start))) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// The entry as it is stored: only the https scheme and one trailing path mark are taken off, so
// anything else that looks like a URL fails the name check instead of being quietly cut down.
std::string normalize_domain(std::string_view entry) {
  std::string text = lower_ascii(utf8::trim_white_space(entry));
  if (text.starts_with(kHttpsPrefix)) text.erase(0, kHttpsPrefix.size());
  if (text.ends_with("/*")) {
    text.resize(text.size() - 2);
  } else if (text.ends_with('/')) {
    text.pop_back();
  }
  return text;
}

Result<std::string> checked_domain(std::string_view entry) {
  std::string normalized = normalize_domain(entry);
  std::string_view name = normalized;
  // Only the view loses the wildcard; the returned text keeps it. "*.com" is refused because "com"
  // alone has one label, and "*.*.a.com" because a second star is no label character.
  if (name.starts_with(kWildcardPrefix)) name.remove_prefix(kWildcardPrefix.size());
  if (!is_domain_name(name)) return fail(invalid(kDomainEntryText));
  return normalized;
}

// The load's own checks, after the text has read as a document.
Result<domain_route::Document> checked_document(domain_route::Document document) {
  if (document.schema_version != kDomainRouteSchemaVersion || (document.enabled && !document.applied)) {
    return fail(AppError::config(std::string(kDomainRouteStateText)));
  }
  document.draft = TRY(validate_domain_policy(std::move(document.draft)));
  // A document written before presets existed held only `domains`: they are the user's own.
  if (document.draft.tools.empty() && document.draft.custom_domains.empty()) {
    // Copied after the validation above, so the custom domains get the normalised spellings.
    document.draft.custom_domains = document.draft.domains;
  }
  if (document.applied) document.applied = TRY(validate_domain_policy(std::move(*document.applied)));
  return document;
}

}  // namespace

Result<domain_route::Policy> validate_domain_policy(domain_route::Policy policy) {
  if (policy.domains.size() > kMaxPolicyDomains || policy.target.size() > kMaxPolicyTargetBytes ||
      utf8::holds_control_character(policy.target)) {
    return fail(invalid(kDomainPolicyLimitsText));
  }
  std::set<std::string, std::less<>> seen;
  for (auto& entry : policy.domains) {
    entry = TRY(checked_domain(entry));
    if (!seen.insert(entry).second) return fail(invalid(kDuplicateDomainText));
  }
  policy.target = std::string(utf8::trim_white_space(policy.target));
  return policy;
}

Result<domain_route::Policy> build_domain_policy(const domain_route::Selection& selection) {
  const auto& presets = domain_route_presets();
  if (selection.tools.size() > presets.size()) return fail(invalid(kToolCountText));
  std::vector<std::string> domains;
  std::set<std::string, std::less<>> chosen;
  for (const auto& tool : selection.tools) {
    if (!chosen.insert(tool).second) return fail(invalid(kToolRepeatedText));
    const auto preset = std::ranges::find(presets, tool, &domain_route::Preset::id);
    if (preset == presets.end()) return fail(invalid(kToolUnknownText));
    domains.insert(domains.end(), preset->domains.begin(), preset->domains.end());
  }
  domain_route::Policy own;
  own.domains = selection.custom_domains;
  own.target = selection.target;
  // Normalising the custom entries first lets the merge below compare them with the preset domains
  // by plain equality.
  const domain_route::Policy custom = TRY(validate_domain_policy(std::move(own)));
  std::set<std::string, std::less<>> seen(domains.begin(), domains.end());
  for (const auto& domain : custom.domains) {
    if (seen.insert(domain).second) domains.push_back(domain);
  }
  // The merged list has to meet the limit too: 60 preset domains and 50 other custom ones pass
  // separately but fail here at 110. `custom_domains` keeps even the entries the merge skipped
  // because a preset brought them.
  return validate_domain_policy(domain_route::Policy{
      .domains = std::move(domains),
      .target = custom.target,
      .tools = selection.tools,
      .custom_domains = custom.domains,
  });
}

Result<void> check_domain_route_revision(domain_route::Document& document, std::uint64_t expected) {
  if (expected != document.revision) return fail(AppError::conflict(std::string(kDomainRouteStaleText)));
  // An unsigned increment at the maximum would wrap to 0 and make long outdated revisions match
  // again.
  if (document.revision == std::numeric_limits<std::uint64_t>::max()) {
    return fail(AppError::conflict(std::string(kDomainRouteRevisionExhaustedText)));
  }
  // Raised in memory only; the stored revision changes when the caller saves. A refused call
  // leaves the document as it was.
  ++document.revision;
  return {};
}

std::filesystem::path domain_route_document_path(const std::filesystem::path& data_dir) {
  return data_dir / kLocalRoutingFolder / kDomainRouteFile;
}

namespace {

// A failure to read the file, or text that is no such document, names it by its path in the data
// folder; the checks of what a well-formed document holds speak of the route itself.
Result<domain_route::Document> read_domain_route_document(platform::FileSystem& fs, const std::filesystem::path& data_dir,
                                                          const std::filesystem::path& path) {
  const auto text = TRY(naming_document_in(data_dir, path, read_route_config_file(fs, path)));
  if (!text) return default_domain_route_document();
  auto document = deserialize_domain_route_document(*text);
  if (!document) {
    // The parser's own message is dropped for this fixed text, which then gets the path in front.
    AppError damaged = AppError::config(std::string(kDomainRouteDamagedText));
    name_document_in(data_dir, path, damaged);
    return fail(std::move(damaged));
  }
  return checked_document(std::move(*document));
}

}  // namespace

Result<domain_route::Document> load_domain_route_document(platform::FileSystem& fs,
                                                          const std::filesystem::path& data_dir) {
  const auto path = domain_route_document_path(data_dir);
  // Fills in the document name only where it is still empty: a failed check is marked
  // "domains.json", while read and parse failures keep "local-routing/domains.json".
  return naming_document(path, read_domain_route_document(fs, data_dir, path));
}

Result<void> save_domain_route_document(platform::FileSystem& fs, const std::filesystem::path& data_dir,
                                        const domain_route::Document& document) {
  const auto folder = data_dir / kLocalRoutingFolder;
  // Has to precede the folder's creation, which could otherwise go through a link and make folders
  // elsewhere.
  TRY(reject_reparse_points(fs, folder));
  TRY(platform::io_result(platform::make_directories(fs, folder, platform::kPrivateFolderMode)));
  // The document holds only texts, integers and flags, so rendering it cannot fail.
  return write_route_config_file(fs, domain_route_document_path(data_dir), to_pretty_json(to_json_value(document)));
}

}  // namespace brimvale::storage
