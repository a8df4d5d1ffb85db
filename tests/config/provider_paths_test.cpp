// Where the providers of an effective configuration keep their files: every http provider in a cache
// file of its own that names nothing of the application's, and no `file` provider reading the data
// folder.

#include "config/provider_paths.h"

#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "effective_fixture.h"

namespace brimvale::profiles {
namespace {

using namespace testing;
using yaml::Value;

constexpr std::string_view kNodes =
    "proxies:\n  - {name: a, type: ss, server: a, port: 1}\n"
    "proxy-groups:\n  - {name: Proxy, type: select, proxies: [a], use: [p]}\nrules:\n  - MATCH,Proxy\n";

Value built_root(const std::string& source) { return *yaml::parse(build_or_fail(source, test_settings()).text); }

std::string path_of(const Value& root, std::string_view section, std::string_view name) {
  const Value* provider = root.find(section)->find(name);
  const Value* path = provider == nullptr ? nullptr : provider->find("path");
  return path == nullptr ? std::string() : path->text();
}

TEST(ProviderPaths, EveryHttpProviderGetsACacheFileOfItsOwnWhateverItsPathSaid) {
  const std::string source = std::string(kNodes) +
                             "proxy-providers:\n"
                             "  p: {type: http, url: 'https://sub.example/p', path: system-proxy-snapshot.json}\n"
                             "  P: {type: http, url: 'https://sub.example/p', path: ./active.yaml}\n"
                             "  up: {type: http, url: 'https://sub.example/u', path: providers/../candidate.yaml}\n"
                             "  away: {type: http, url: 'https://sub.example/a', path: ../../escape.yaml}\n"
                             "  root: {type: http, url: 'https://sub.example/r', path: /etc/outside.yaml}\n"
                             "  bare: {type: http, url: 'https://sub.example/b'}\n"
                             "rule-providers:\n"
                             "  p: {type: http, behavior: domain, url: 'https://sub.example/p', path: ./active.yaml}\n"
                             "  'a/../b': {type: http, behavior: domain, url: 'https://sub.example/x', path: user-rules-validation-1.yaml}\n"
                             "  CON: {type: http, behavior: classical, url: 'https://sub.example/c'}\n";
  const Value root = built_root(source);
  const CoreHome home = test_core_home();
  std::set<std::string> paths;
  const std::pair<std::string_view, std::string_view> providers[] = {
      {"proxy-providers", "p"}, {"proxy-providers", "P"},    {"proxy-providers", "up"},     {"proxy-providers", "away"},
      {"proxy-providers", "root"}, {"proxy-providers", "bare"}, {"rule-providers", "p"}, {"rule-providers", "a/../b"},
      {"rule-providers", "CON"}};
  for (const auto& [section, name] : providers) {
    const std::string path = path_of(root, section, name);
    SCOPED_TRACE(std::string(section) + "." + std::string(name) + ": " + path);
    // A plain file name in the cache folder: no `..`, no root, nothing the name of the provider chose.
    ASSERT_TRUE(path.starts_with(std::string(kProviderCacheFolder) + "/"));
    const std::string file = path.substr(kProviderCacheFolder.size() + 1);
    EXPECT_EQ(file.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz-."), std::string::npos);
    EXPECT_EQ((home.home / path).lexically_normal().parent_path(), home.home / kProviderCacheFolder);
    EXPECT_TRUE(paths.insert(path).second) << "shared";
  }
  // The same inputs always name the same files.
  EXPECT_EQ(build_or_fail(source, test_settings()).text, build_or_fail(source, test_settings()).text);
  EXPECT_EQ(path_of(root, "proxy-providers", "p"), provider_cache_path("proxy", "p", "https://sub.example/p"));
}

TEST(ProviderPaths, AFileProviderMayReadNothingOfTheDataFolder) {
  const CoreHome home = test_core_home();
  struct Case {
    std::string providers;
    std::string refused;  // the refusal's text, empty when the build passes
  };
  const std::string data = home.data_dir.string();
  const std::string refusal = " 的 path 指向应用数据目录内的文件，不能作为 file 提供者读取";
  const Case cases[] = {
      {"proxy-providers:\n  p: {type: file, path: active.yaml}\n", "proxy-providers.p" + refusal},
      {"proxy-providers:\n  local: {type: file, path: ../settings.json}\n", "proxy-providers.local" + refusal},
      {"proxy-providers:\n  p: {type: file, path: ./providers/../system-proxy-snapshot.json}\n", "proxy-providers.p" + refusal},
      {"rule-providers:\n  r: {type: file, behavior: domain, path: ../profiles/x/revisions/y/source.yaml}\n",
       "rule-providers.r" + refusal},
      {"proxy-providers:\n  p: {type: file, path: '" + data + "/state.json'}\n", "proxy-providers.p" + refusal},
      {"proxy-providers:\n  p: {type: file, path: '" + data + "/runtime/../runtime/candidate.yaml'}\n",
       "proxy-providers.p" + refusal},
      // Outside the data folder a file provider reads what the user pointed it at.
      {"proxy-providers:\n  p: {type: file, path: /home/user/nodes.yaml}\n", ""},
      {"proxy-providers:\n  p: {type: file, path: ../../elsewhere/nodes.yaml}\n", ""},
      {"proxy-providers:\n  p: {type: file, path: '" + data + "-other/nodes.yaml'}\n", ""},
      {"proxy-providers:\n  p: {type: inline, payload: []}\n", ""},
  };
  for (const auto& c : cases) {
    const std::string source = std::string(kNodes) + c.providers;
    auto built = build_effective_config(source, test_settings(), RoutingMode::Rule, nullptr, test_node_rules(), home);
    if (c.refused.empty()) {
      ASSERT_TRUE(built) << c.providers << built.error().text;
      const Value root = *yaml::parse(built->text);
      const Value* provider = root.find("proxy-providers")->find("p");
      EXPECT_EQ(*provider, yaml::parse(c.providers)->find("proxy-providers")->entries().front().value) << c.providers;
    } else {
      ASSERT_FALSE(built) << c.providers;
      EXPECT_EQ(built.error().kind, AppError::Kind::Config);
      EXPECT_EQ(built.error().text, c.refused);
    }
  }
}

}  // namespace
}  // namespace brimvale::profiles
