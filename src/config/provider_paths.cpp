/*
 * Controls which files a configuration can make the core open. `confine_provider_paths` walks both
 * provider sections and acts on each provider's type: http ones get a generated cache path, while
 * file and inline ones are only checked. `confine_proxy_files` checks the top-level proxies and
 * changes nothing. Both hand proxies to `confine_proxy`, which picks the file fields by proxy type
 * and passes each path to `refuse_unsafe_path`. The first refusal ends the walk, so after an error
 * the root may already hold some rewritten http paths and should not be used.
 */
#include "config/provider_paths.h"

#include <algorithm>
#include <span>

#include <fmt/format.h>

#include "config/core_paths.h"
#include "config/entry_keys.h"
#include "util/sha256.h"

namespace brimvale::profiles {
namespace {

using yaml::Value;

// `key` is the section's name in the configuration; `kind` goes into the cache file's name and its
// hash, so changing it moves the existing cache files.
struct ProviderSection {
  std::string_view key;
  std::string_view kind;
};
constexpr ProviderSection kProviderSections[] = {{"proxy-providers", "proxy"}, {"rule-providers", "rule"}};

constexpr std::string_view kTlsClientTypes[] = {"hysteria", "hysteria2", "tuic", "http", "trojan", "vless", "anytls"};
constexpr std::string_view kCaFileTypes[] = {"hysteria", "hysteria2", "tuic"};
constexpr std::string_view kSshTypes[] = {"ssh"};

// A proxy field the core reads as a file path for the proxy types listed, unless its value holds
// `inline_marker` (inline PEM text); an empty marker: always a path.
struct ProxyFileField {
  std::string_view field;
  std::span<const std::string_view> types;
  std::string_view inline_marker;
};
// `private-key` has two rows because the inline marker depends on the type. No type is in both of
// their lists, so at most one of the two applies to a proxy.
constexpr ProxyFileField kProxyFileFields[] = {
    {"ca", kCaFileTypes, ""},
    {"certificate", kTlsClientTypes, "-----BEGIN"},
    {"private-key", kTlsClientTypes, "-----BEGIN"},
    // A WireGuard `private-key` is the key itself and never a path.
    {"private-key", kSshTypes, "PRIVATE KEY"},
};

// A null value is empty to the core.
std::string scalar_text(const Value* value) {
  // A missing value, a sequence and a mapping also come back as empty text, so callers cannot tell
  // them from an empty string.
  return value != nullptr && value->is_scalar() && !value->is_null() ? value->text() : std::string();
}

// Competing spellings give an error here instead of a text the core might not pick.
Result<std::string> field_text(const Value& entry, std::string_view field, KeyMatching matching, std::string_view where) {
  const yaml::Entry* found = TRY(field_entry(entry, field, matching, where));
  return scalar_text(found == nullptr ? nullptr : &found->value);
}

// `where` and `field` serve only the message; the decision rests on where `core_path_reach` says
// the path leads.
Result<void> refuse_unsafe_path(std::string_view path, const CoreHome& home, std::string_view where,
                                std::string_view field) {
  switch (core_path_reach(path, home)) {
    case PathReach::Elsewhere:
      return {};
    case PathReach::DataFolder:
      return fail(AppError::config(fmt::format(fmt::runtime(kFileFieldInDataFolderText), where, field)));
    case PathReach::Proc:
      return fail(AppError::config(fmt::format(fmt::runtime(kFileFieldThroughProcText), where, field)));
  }
  return {};
}

Result<void> confine_proxy(const Value& proxy, std::string_view where, const CoreHome& home) {
  const std::string* type = proxy.find_string("type");
  if (type == nullptr) return {};
  for (const auto& file : kProxyFileFields) {
    // Types are compared as written. A `tuic` proxy has `ca`, `certificate` and the first
    // `private-key` row checked, an `ssh` proxy just the last row.
    if (std::ranges::find(file.types, *type) == file.types.end()) continue;
    const yaml::Entry* found = TRY(field_entry(proxy, file.field, KeyMatching::FoldedDashes, where));
    const std::string path = scalar_text(found == nullptr ? nullptr : &found->value);
    // An empty value names no file; inline text is no path.
    if (path.empty() || (!file.inline_marker.empty() && path.find(file.inline_marker) != std::string::npos)) continue;
    TRY(refuse_unsafe_path(path, home, where, file.field));
  }
  return {};
}

// The proxies of an inline provider's `payload`; the core reads their `name` only as written.
Result<void> confine_payload(const Value& provider, std::string_view where, const CoreHome& home) {
  const yaml::Entry* payload = TRY(field_entry(provider, "payload", KeyMatching::Folded, where));
  if (payload == nullptr) return {};
  for (const Value& proxy : payload->value.items()) {
    if (!proxy.is_mapping()) continue;
    // The label leads to the proxy inside its provider, as in `proxy-providers.a.payload.n1`.
    TRY(confine_proxy(proxy, fmt::format("{}.payload.{}", where, scalar_text(proxy.find("name"))), home));
  }
  return {};
}

}  // namespace

// The same kind, name and address give the same file on every build, so a cached body is found
// again; changing one of them gives a new file. For `proxy`, name `a` and address `u`, the hashed
// text is `proxy`, `1:a` and `1:u` on three lines.
std::string provider_cache_path(std::string_view kind, std::string_view name, std::string_view url) {
  // Lengths keep the three parts apart whatever they hold.
  const std::string identity = fmt::format("{}\n{}:{}\n{}:{}", kind, name.size(), name, url.size(), url);
  return fmt::format("{}/{}-{}.yaml", kProviderCacheFolder, kind, sha256_hex(identity));
}

Result<void> confine_provider_paths(Value& root, const CoreHome& home) {
  for (const auto& section : kProviderSections) {
    Value* providers = root.find(section.key);
    if (providers == nullptr || !providers->is_mapping()) continue;
    for (auto& entry : providers->entries()) {
      Value& provider = entry.value;
      if (!provider.is_mapping()) continue;
      const std::string where = fmt::format("{}.{}", section.key, entry.key);
      // The core compares the type as written: `HTTP` is no http provider.
      const std::string type = TRY(field_text(provider, "type", KeyMatching::Folded, where));
      if (type == "http") {
        const std::string url = TRY(field_text(provider, "url", KeyMatching::Folded, where));
        // Replaces the source's path under whatever spelling it had. Because the name is part of
        // the hash, two providers with the same address still do not write over each other's file.
        // This changes the provider's own mapping, not the list being walked.
        set_field(provider, "path", Value::string(provider_cache_path(section.kind, entry.key, url)), KeyMatching::Folded);
      } else if (type == "file") {
        const yaml::Entry* path = TRY(field_entry(provider, "path", KeyMatching::Folded, where));
        // A null path is still a scalar, so it goes on as empty text and is judged as the home
        // below.
        if (path == nullptr || !path->value.is_scalar()) continue;
        // An empty path is the core's home.
        const std::string text = scalar_text(&path->value);
        // Tested ahead of the general check so that a file provider gets its own message; what is
        // left for `refuse_unsafe_path` to refuse is a path through /proc.
        if (core_path_reach(text, home) == PathReach::DataFolder)
          return fail(AppError::config(fmt::format(fmt::runtime(kFileProviderInDataFolderText), section.key, entry.key)));
        TRY(refuse_unsafe_path(text, home, where, "path"));
      } else if (type == "inline") {
        TRY(confine_payload(provider, where, home));
      }
    }
  }
  return {};
}

Result<void> confine_proxy_files(const Value& root, const CoreHome& home) {
  const Value* proxies = root.find("proxies");
  if (proxies == nullptr || !proxies->is_sequence()) return {};
  for (std::size_t index = 0; index < proxies->items().size(); ++index) {
    const Value& proxy = proxies->items()[index];
    if (!proxy.is_mapping()) continue;
    // The name is needed for later messages, so until it is known the proxy is labelled by its
    // zero-based index, as in `proxies[0]`. An ambiguous name is refused here even when the proxy
    // has no file fields.
    const std::string name = TRY(field_text(proxy, "name", KeyMatching::FoldedDashes, fmt::format("proxies[{}]", index)));
    TRY(confine_proxy(proxy, fmt::format("proxies.{}", name), home));
  }
  return {};
}

}  // namespace brimvale::profiles
