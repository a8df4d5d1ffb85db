// Where the providers of an effective configuration keep their files: every http provider in a cache
// file of its own that names nothing of the application's, and no `file` provider reading the data
// folder.

#include "config/provider_paths.h"

#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "config/entry_keys.h"
#include "effective_fixture.h"
#include "support/scratch_folder.h"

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

TEST(ProviderPaths, KeysInAnotherCaseAreTheCoresKeysToo) {
  struct Case {
    std::string provider;  // of `proxy-providers`, named p
    std::string path;      // the path the built provider holds under its one key
  };
  const std::string cache = provider_cache_path("proxy", "p", "https://sub.example/p");
  const Case cases[] = {
      {"{TYPE: http, url: 'https://sub.example/p', PATH: system-proxy-snapshot.json}", cache},
      {"{Type: http, URL: 'https://sub.example/p', Path: ./active.yaml}", cache},
      {"{tYpE: http, Url: 'https://sub.example/p', path: candidate.yaml, PATH: active.yaml, pAtH: x}", cache},
      {"{type: http, url: 'https://sub.example/p', path: ~, PATH: active.yaml}", cache},
      // The core compares the type as written: no http provider, no cache file, nothing to rewrite.
      {"{type: HTTP, url: 'https://sub.example/p', path: active.yaml}", "active.yaml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    const Value root = built_root(std::string(kNodes) + "proxy-providers:\n  p: " + c.provider + "\n");
    const Value& provider = *root.find("proxy-providers")->find("p");
    std::vector<std::string> path_keys;
    for (const auto& entry : provider.entries())
      if (key_folds_to(entry.key, "path", KeyMatching::Folded)) path_keys.push_back(entry.key);
    EXPECT_EQ(path_keys, std::vector<std::string>{"path"});
    EXPECT_EQ(provider.find("path")->text(), c.path);
  }
}

TEST(ProviderPaths, FieldsTheCoreWouldPickAtRandomAreRefusedNamingTheKeys) {
  struct Case {
    std::string section;
    std::string refused;
  };
  const std::string ambiguous = "，内核会任取其一作为 ";
  const Case cases[] = {
      {"proxy-providers:\n  f: {type: file, Path: a.yaml, PATH: b.yaml}\n",
       "proxy-providers.f 同时含有 Path、PATH" + ambiguous + "path；请只保留一个"},
      {"rule-providers:\n  r: {Type: http, TYPE: file, behavior: domain, url: 'https://x/r'}\n",
       "rule-providers.r 同时含有 Type、TYPE" + ambiguous + "type；请只保留一个"},
      {"proxy-providers:\n  h: {type: http, Url: 'https://x/a', URL: 'https://x/b'}\n",
       "proxy-providers.h 同时含有 Url、URL" + ambiguous + "url；请只保留一个"},
      {"proxies:\n  - {Name: a, NAME: b, type: ss}\n", "proxies[0] 同时含有 Name、NAME" + ambiguous + "name；请只保留一个"},
      {"proxy-groups:\n  - {name: g, Type: select, TYPE: url-test, proxies: [a]}\n",
       "proxy-groups.g 同时含有 Type、TYPE" + ambiguous + "type；请只保留一个"},
      {"proxies:\n  - {name: h, type: hysteria2, CA: /x/a.pem, Ca: /x/b.pem}\n",
       "proxies.h 同时含有 CA、Ca" + ambiguous + "ca；请只保留一个"},
  };
  for (const auto& c : cases) {
    auto built = build_effective_config(c.section, test_settings(), RoutingMode::Rule, nullptr, test_node_rules(),
                                        test_core_home());
    ASSERT_FALSE(built) << c.section;
    EXPECT_EQ(built.error().kind, AppError::Kind::Config);
    EXPECT_EQ(built.error().text, c.refused);
  }
}

// A data folder and a folder outside it on the disk, with links between them.
class CoreFiles : public ::testing::Test {
 protected:
  CoreFiles() {
    namespace fs = std::filesystem;
    fs::create_directories(data() / "runtime");
    fs::create_directories(outside());
    test::write_bytes(data() / "settings.json", "{\"controllerSecret\": \"s3cret\"}");
    test::write_bytes(outside() / "nodes.yaml", "proxies: []\n");
    fs::create_directory_symlink(data(), outside() / "into-data");
    fs::create_directory_symlink("../data", outside() / "relative-into-data");
    fs::create_symlink(outside() / "nodes.yaml", outside() / "to-nodes");
    fs::create_directory_symlink("/proc/self/root", outside() / "to-proc");
  }

  [[nodiscard]] std::filesystem::path data() const { return scratch_ / "data"; }
  [[nodiscard]] std::filesystem::path outside() const { return scratch_ / "outside"; }
  [[nodiscard]] CoreHome home() const { return user_core_home(data()); }

  // The build's refusal, empty when it passes.
  [[nodiscard]] std::string refusal(const std::string& source) const {
    auto built = build_effective_config(source, test_settings(), RoutingMode::Rule, nullptr, test_node_rules(), home());
    if (built) return "";
    EXPECT_EQ(built.error().kind, AppError::Kind::Config);
    return built.error().text;
  }

 private:
  test::ScratchFolder scratch_;
};

TEST_F(CoreFiles, AFileProviderPathIsJudgedWhereItsLinksLead) {
  const std::string in_data = "proxy-providers.p 的 path 指向应用数据目录内的文件，不能作为 file 提供者读取";
  const std::string via_proc = "proxy-providers.p 的 path 经由 /proc 指向文件，不能交给内核读取";
  const std::string settings = (data() / "settings.json").string();
  const std::pair<std::string, std::string> cases[] = {
      {"path: ../settings.json", in_data},
      {"Path: ../settings.json", in_data},
      {"PATH: '" + (outside() / "into-data/settings.json").string() + "'", in_data},
      {"path: '" + (outside() / "relative-into-data/runtime/../settings.json").string() + "'", in_data},
      {"path: '" + (outside() / "into-data").string() + "'", in_data},
      {"path: /proc/self/cwd/.local/share/brimvale/settings.json", via_proc},
      {"path: '/proc/self/root" + settings + "'", via_proc},
      {"path: '/proc/thread-self/root" + settings + "'", via_proc},
      {"path: '//proc/self/root" + settings + "'", via_proc},
      {"path: ../../../../../../../../../../proc/self/environ", via_proc},
      {"path: /proc/nonexistent/x", via_proc},
      {"path: /dev/fd/3", via_proc},
      {"path: /dev/stdin", via_proc},
      {"path: /dev/stdout", via_proc},
      {"path: /dev/stderr", via_proc},
      {"path: '" + (outside() / "to-proc").string() + settings + "'", via_proc},
      {"path: '" + (outside() / "nodes.yaml").string() + "'", ""},
      {"path: '" + (outside() / "to-nodes").string() + "'", ""},
      {"path: '" + (outside() / "missing/nodes.yaml").string() + "'", ""},
      // The exact key wins, even null: an empty path is the core's home.
      {"path: '" + (outside() / "nodes.yaml").string() + "', PATH: ../settings.json", ""},
      {"path: ~, PATH: '" + (outside() / "nodes.yaml").string() + "'", in_data},
  };
  for (const auto& [path, refused] : cases)
    EXPECT_EQ(refusal("proxy-providers:\n  p: {type: file, " + path + "}\n"), refused) << path;
}

TEST_F(CoreFiles, ProxyFieldsTheCoreReadsAsFilesAreJudgedTheSameWay) {
  const std::string settings = (data() / "settings.json").string();
  const std::string pem = "'-----BEGIN CERTIFICATE-----\n...'";
  struct Case {
    std::string proxy;  // named n
    std::string refused;
  };
  const std::string in_data = " 指向应用数据目录内的文件，不能交给内核读取";
  const std::string via_proc = " 经由 /proc 指向文件，不能交给内核读取";
  const Case cases[] = {
      {"type: hysteria2, ca: ../settings.json", "proxies.n 的 ca" + in_data},
      {"type: hysteria, CA: candidate.yaml", "proxies.n 的 ca" + in_data},
      {"type: tuic, Ca: /dev/fd/0", "proxies.n 的 ca" + via_proc},
      {"type: hysteria2, 'private-\u212Aey': ../state.json", "proxies.n 的 private-key" + in_data},
      {"type: trojan, certificate: '/proc/self/root" + settings + "'", "proxies.n 的 certificate" + via_proc},
      {"type: vless, private_key: '" + (outside() / "into-data/settings.json").string() + "'",
       "proxies.n 的 private-key" + in_data},
      {"type: ssh, private-key: ../settings.json", "proxies.n 的 private-key" + in_data},
      // An ssh key is inline only when it holds a private key.
      {"type: ssh, private-key: '-----BEGIN CERTIFICATE-----'", "proxies.n 的 private-key" + in_data},
      // Inline text, other types' fields and WireGuard's key are no paths the core opens.
      {"type: anytls, certificate: " + pem + ", private-key: '-----BEGIN PRIVATE KEY-----'", ""},
      {"type: ssh, private-key: '-----BEGIN OPENSSH PRIVATE KEY-----'", ""},
      {"type: wireguard, private-key: ../settings.json", ""},
      {"type: vmess, ca: ../settings.json", ""},
      {"type: http, certificate: '" + (outside() / "to-nodes").string() + "'", ""},
      {"type: hysteria2, ca: '', certificate: ~", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(refusal("proxies:\n  - {name: n, " + c.proxy + "}\n"), c.refused) << c.proxy;
  // The proxies of an inline provider are the core's proxies too.
  EXPECT_EQ(refusal("proxy-providers:\n  p:\n    Type: inline\n    PAYLOAD:\n      - {name: n, type: tuic, CA: /dev/stdin}\n"),
            "proxy-providers.p.payload.n 的 ca" + via_proc);
}

}  // namespace
}  // namespace brimvale::profiles
