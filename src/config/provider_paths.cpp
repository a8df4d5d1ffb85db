#include "config/provider_paths.h"

#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "platform/file_names.h"
#include "util/sha256.h"

namespace brimvale::profiles {
namespace {

using yaml::Value;
namespace fs = std::filesystem;

struct ProviderSection {
  std::string_view key;
  std::string_view kind;
};
constexpr ProviderSection kProviderSections[] = {{"proxy-providers", "proxy"}, {"rule-providers", "rule"}};

std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path.lexically_normal())
    if (!part.empty()) parts.push_back(part.string());
  return parts;
}

// Whether `path` is `folder` or lies inside it, comparing names as the file system does. Both are
// taken lexically, as the core joins and cleans a provider's path.
bool lies_within(const fs::path& path, const fs::path& folder) {
  const auto inner = components(path);
  const auto outer = components(folder);
  if (outer.empty() || inner.size() < outer.size()) return false;
  for (std::size_t i = 0; i < outer.size(); ++i)
    if (!platform::same_file_name(inner[i], outer[i])) return false;
  return true;
}

std::string scalar_text(const Value* value) { return value != nullptr && value->is_scalar() ? value->text() : std::string(); }

}  // namespace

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
      const std::string type = scalar_text(provider.find("type"));
      if (type == "http") {
        provider.set("path", Value::string(provider_cache_path(section.kind, entry.key, scalar_text(provider.find("url")))));
        continue;
      }
      const Value* path = provider.find("path");
      if (type != "file" || path == nullptr || !path->is_scalar()) continue;
      fs::path resolved(path->text());
      if (resolved.is_relative()) resolved = home.home / resolved;
      if (lies_within(resolved, home.data_dir))
        return fail(AppError::config(
            fmt::format("{}.{} 的 path 指向应用数据目录内的文件，不能作为 file 提供者读取", section.key, entry.key)));
    }
  }
  return {};
}

}  // namespace brimvale::profiles
