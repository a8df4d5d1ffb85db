#include "config.h"

#include "control.h"
#include "decoder.h"
#include "journal.h"
#include "logger.h"
#include "provider_fetch.h"
#include "support.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace fake_mihomo {
namespace {

using ParseResult = std::expected<void, std::string>;

struct NamedWord {
  const char* yaml;
  const char* api;
};

constexpr NamedWord kProxyTypes[] = {
    {"ss", "Shadowsocks"}, {"ssr", "ShadowsocksR"}, {"snell", "Snell"},   {"socks5", "Socks5"},
    {"http", "Http"},      {"vmess", "Vmess"},      {"vless", "Vless"},   {"trojan", "Trojan"},
    {"hysteria", "Hysteria"}, {"hysteria2", "Hysteria2"}, {"wireguard", "WireGuard"}, {"tuic", "Tuic"},
    {"ssh", "Ssh"},        {"mieru", "Mieru"},      {"direct", "Direct"}, {"dns", "Dns"},
    {"reject", "Reject"},  {"anytls", "AnyTLS"},
};

constexpr NamedWord kGroupTypes[] = {
    {"select", "Selector"}, {"url-test", "URLTest"}, {"fallback", "Fallback"},
    {"load-balance", "LoadBalance"}, {"relay", "Relay"},
};

constexpr NamedWord kRuleTypes[] = {
    {"DOMAIN", "Domain"}, {"DOMAIN-SUFFIX", "DomainSuffix"}, {"DOMAIN-KEYWORD", "DomainKeyword"},
    {"DOMAIN-REGEX", "DomainRegex"}, {"DOMAIN-WILDCARD", "DomainWildcard"}, {"GEOSITE", "GeoSite"},
    {"GEOIP", "GeoIP"}, {"SRC-GEOIP", "SrcGeoIP"}, {"IP-ASN", "IPASN"}, {"SRC-IP-ASN", "SrcIPASN"},
    {"IP-CIDR", "IPCIDR"}, {"IP-CIDR6", "IPCIDR"}, {"SRC-IP-CIDR", "SrcIPCIDR"}, {"IP-SUFFIX", "IPSuffix"},
    {"SRC-IP-SUFFIX", "SrcIPSuffix"}, {"SRC-PORT", "SrcPort"}, {"DST-PORT", "DstPort"}, {"IN-PORT", "InPort"},
    {"DSCP", "DSCP"}, {"PROCESS-NAME", "ProcessName"}, {"PROCESS-PATH", "ProcessPath"},
    {"PROCESS-NAME-REGEX", "ProcessNameRegex"}, {"PROCESS-PATH-REGEX", "ProcessPathRegex"},
    {"PROCESS-NAME-WILDCARD", "ProcessNameWildcard"}, {"PROCESS-PATH-WILDCARD", "ProcessPathWildcard"},
    {"NETWORK", "Network"}, {"UID", "Uid"}, {"IN-TYPE", "InType"}, {"IN-USER", "InUser"}, {"IN-NAME", "InName"},
    {"RULE-SET", "RuleSet"}, {"SUB-RULE", "SubRules"}, {"AND", "AND"}, {"OR", "OR"}, {"NOT", "NOT"},
    {"MATCH", "Match"},
};

// Rule types whose value may itself hold commas: the target is the last field.
constexpr const char* kRuleTypesWithCommaValue[] = {"AND", "OR", "NOT", "SUB-RULE", "DOMAIN-REGEX",
                                                    "PROCESS-NAME-REGEX", "PROCESS-PATH-REGEX"};

constexpr const char* kBuiltinProxies[] = {"DIRECT", "REJECT", "REJECT-DROP", "COMPATIBLE", "PASS", "GLOBAL"};

constexpr long kGroupIntervalSeconds = 300;
constexpr long kGeoDownloadDefaultMs = 90000;  // the core's download limit

// A geo database a rule needs: the files that satisfy it in the home folder, and how the core names
// it when it downloads it.
struct GeoData {
  std::vector<const char*> files;
  const char* name;
  const char* url;
};

const GeoData kMmdb{{"geoip.metadb", "Country.mmdb", "geoip.db"}, "MMDB",
                    "https://github.com/MetaCubeX/meta-rules-dat/releases/download/latest/geoip.metadb"};
const GeoData kGeoSite{{"GeoSite.dat"}, "GeoSite.dat",
                       "https://github.com/MetaCubeX/meta-rules-dat/releases/download/latest/geosite.dat"};
const GeoData kAsn{{"ASN.mmdb"}, "ASN.mmdb", "https://github.com/xishang0128/geoip/releases/download/latest/GeoLite2-ASN.mmdb"};

template <std::size_t N>
const char* api_word(const NamedWord (&table)[N], const std::string& key) {
  for (const auto& row : table)
    if (key == row.yaml) return row.api;
  return nullptr;
}

int line_of(const YAML::Node& node) { return node.Mark().line + 1; }

// How the core's structure decoder, which reads every entry of `proxies`, `proxy-providers`,
// `rule-providers`, `proxy-groups` and `listeners` and the mappings inside them, matches a key to a field.
enum class KeyFold {
  Case,         // providers, rule providers, groups: the exact key, else a key equal ignoring case
  CaseAndDash,  // proxies, their smux block, listeners: `_` also reads as `-`, on both sides
};

// Go's EqualFold as far as a field name, which is ASCII, can meet it: ASCII letters in either case,
// and the two other letters that fold to ASCII ones, `ſ` (U+017F) to s and the Kelvin sign (U+212A) to k.
bool folds_to(std::string_view key, std::string_view field, KeyFold fold) {
  const auto plain = [fold](char c) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return fold == KeyFold::CaseAndDash && c == '_' ? '-' : c;
  };
  std::size_t i = 0;
  for (const char wanted : field) {
    if (i == key.size()) return false;
    char got = key[i];
    if (key.substr(i, 2) == "\xC5\xBF") {
      got = 's';
      i += 2;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
      got = 'k';
      i += 3;
    } else if (static_cast<unsigned char>(got) >= 0x80) {
      return false;
    } else {
      ++i;
    }
    if (plain(got) != plain(wanted)) return false;
  }
  return i == key.size();
}

// A field of such an entry: the exact key when present, even with a null value; else the first key in
// file order that folds to it (the core takes one at random when several do); else an absent node.
YAML::Node entry_field(const YAML::Node& entry, const std::string& field, KeyFold fold) {
  if (!entry.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
  if (const YAML::Node exact = entry[field]) return exact;
  for (const auto& item : entry)
    if (item.first.IsScalar() && folds_to(item.first.Scalar(), field, fold)) return item.second;
  return entry[field];
}

YAML::Node proxy_field(const YAML::Node& proxy, const std::string& field) { return entry_field(proxy, field, KeyFold::CaseAndDash); }
YAML::Node folded_field(const YAML::Node& entry, const std::string& field) { return entry_field(entry, field, KeyFold::Case); }

struct MergeFailure : YAML::Exception {
  MergeFailure() : YAML::Exception(YAML::Mark::null_mark(), "map merge requires map or sequence of maps as the value") {}
};

// A plain `<<` or a `!!merge <<`; a quoted '<<' and `!!str <<` are ordinary keys.
bool is_merge_key(const YAML::Node& key) {
  return key.IsScalar() && (key.Tag() == "?" || key.Tag() == "tag:yaml.org,2002:merge") && key.Scalar() == "<<";
}

bool has_merge_keys(const YAML::Node& node) {
  if (node.IsSequence()) {
    for (const auto& item : node)
      if (has_merge_keys(item)) return true;
    return false;
  }
  if (!node.IsMap()) return false;
  for (const auto& entry : node)
    if (is_merge_key(entry.first) || has_merge_keys(entry.second)) return true;
  return false;
}

// The core's reader applies the YAML 1.1 merge key, which yaml-cpp keeps as an ordinary key: a merge
// key lends a mapping the keys of a mapping or a list of mappings that it lacks (its own keys win, an
// earlier mapping of the list wins over a later one). A quoted '<<' stays an ordinary key.
YAML::Node merged(const YAML::Node& node) {
  if (node.IsSequence()) {
    YAML::Node out(YAML::NodeType::Sequence);
    for (const auto& item : node) out.push_back(merged(item));
    return out;
  }
  if (!node.IsMap()) return node;
  YAML::Node out(YAML::NodeType::Map);
  std::set<std::string> taken;
  std::vector<YAML::Node> sources;
  for (const auto& entry : node) {
    if (!is_merge_key(entry.first)) {
      if (entry.first.IsScalar()) taken.insert(entry.first.Scalar());
      out.force_insert(entry.first, merged(entry.second));
      continue;
    }
    const YAML::Node value = merged(entry.second);
    if (value.IsMap()) {
      sources.push_back(value);
    } else if (value.IsSequence()) {
      for (const auto& item : value) {
        if (!item.IsMap()) throw MergeFailure();
        sources.push_back(item);
      }
    } else {
      throw MergeFailure();
    }
  }
  for (const auto& source : sources)
    for (const auto& entry : source)
      if (!entry.first.IsScalar() || taken.insert(entry.first.Scalar()).second) out.force_insert(entry.first, entry.second);
  return out;
}

// Documents without a merge key stay as read, with the positions that error texts name.
YAML::Node with_merge_keys(const YAML::Node& root) { return has_merge_keys(root) ? merged(root) : root; }

// The documents the core reads into a structure, with the keys it knows and those of them it reads as
// maps all the way down: a key written twice fails the whole document.
const StructShape kRawConfigShape{
    "config.RawConfig",
    {"port", "socks-port", "redir-port", "tproxy-port", "mixed-port", "ss-config", "vmess-config", "inbound-tfo",
     "inbound-mptcp", "authentication", "skip-auth-prefixes", "lan-allowed-ips", "lan-disallowed-ips", "allow-lan",
     "bind-address", "mode", "unified-delay", "log-level", "ipv6", "external-controller", "external-controller-pipe",
     "external-controller-unix", "external-controller-tls", "external-controller-cors", "external-ui", "external-ui-url",
     "external-ui-name", "external-doh-server", "secret", "interface-name", "routing-mark", "tunnels", "geo-auto-update",
     "geo-update-interval", "geodata-mode", "geodata-loader", "geosite-matcher", "tcp-concurrent", "find-process-mode",
     "global-client-fingerprint", "global-ua", "etag-support", "keep-alive-idle", "keep-alive-interval",
     "disable-keep-alive", "proxy-providers", "rule-providers", "proxies", "proxy-groups", "rules", "sub-rules",
     "listeners", "hosts", "dns", "ntp", "tun", "tuic-server", "iptables", "experimental", "profile", "geox-url",
     "sniffer", "tls", "clash-for-android"},
    {"proxies", "proxy-groups", "proxy-providers", "rule-providers", "listeners", "sub-rules", "hosts"},
};
const StructShape kProxyDocumentShape{"provider.proxySchema", {"proxies"}, {"proxies"}};
const StructShape kRuleDocumentShape{"provider.RulePayload", {"payload", "rules"}, {}};

ParseResult check_duplicate_keys(const YAML::Node& root, const StructShape& shape) {
  const auto errors = duplicate_key_errors(root, shape);
  if (errors.empty()) return {};
  return std::unexpected(unmarshal_errors(errors));
}

std::string unmarshal_error(const YAML::Node& node, const char* go_type) {
  return fmt::format("yaml: unmarshal errors:\n  line {}: cannot unmarshal !!str `{}` into {}", line_of(node),
                     node.IsScalar() ? node.Scalar() : std::string("..."), go_type);
}

std::expected<std::string, std::string> read_string(const YAML::Node& node) {
  if (!node.IsScalar()) return std::unexpected(fmt::format("yaml: unmarshal errors:\n  line {}: cannot unmarshal !!map into string", line_of(node)));
  return node.Scalar();
}

std::expected<long, std::string> read_int(const YAML::Node& node) {
  if (!node.IsScalar()) return std::unexpected(unmarshal_error(node, "int"));
  const std::string& text = node.Scalar();
  long value = 0;
  const char* begin = text.data();
  if (!text.empty() && text.front() == '+') ++begin;
  auto [end, error] = std::from_chars(begin, text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || node.Tag() == "!") return std::unexpected(unmarshal_error(node, "int"));
  return value;
}

std::expected<bool, std::string> read_bool(const YAML::Node& node) {
  const std::string word = node.IsScalar() ? lower_ascii(node.Scalar()) : std::string();
  if (node.Tag() != "!") {
    if (word == "true" || word == "yes" || word == "on") return true;
    if (word == "false" || word == "no" || word == "off") return false;
  }
  return std::unexpected(unmarshal_error(node, "bool"));
}

// Keys that a typed field rejects with the YAML error; absent keys keep the default.
template <typename T, typename Reader>
ParseResult assign_node(const YAML::Node& node, T& target, Reader reader) {
  if (!node || node.IsNull()) return {};
  auto value = reader(node);
  if (!value) return std::unexpected(value.error());
  target = *value;
  return {};
}

template <typename T, typename Reader>
ParseResult assign(const YAML::Node& map, const char* key, T& target, Reader reader) {
  return assign_node(map[key], target, reader);
}

nlohmann::json string_list(const YAML::Node& node) {
  nlohmann::json list = nlohmann::json::array();
  if (node && node.IsSequence())
    for (const auto& item : node)
      if (item.IsScalar()) list.push_back(item.Scalar());
  return list;
}

ParseResult read_tun(const YAML::Node& root, GeneralSettings& general) {
  const YAML::Node tun = root["tun"];
  bool enable = false;
  bool auto_route = true;
  bool auto_detect = true;
  std::string stack = "gvisor";
  std::string device;
  if (tun && tun.IsMap()) {
    if (auto r = assign(tun, "enable", enable, read_bool); !r) return r;
    if (auto r = assign(tun, "auto-route", auto_route, read_bool); !r) return r;
    if (auto r = assign(tun, "auto-detect-interface", auto_detect, read_bool); !r) return r;
    if (auto r = assign(tun, "stack", stack, read_string); !r) return r;
    if (auto r = assign(tun, "device", device, read_string); !r) return r;
  }
  static const std::map<std::string, std::string> stacks = {{"gvisor", "gVisor"}, {"system", "System"}, {"mixed", "Mixed"}};
  auto stack_word = stacks.find(lower_ascii(stack));
  if (stack_word == stacks.end()) return std::unexpected("invalid tun stack");
  nlohmann::json out = {{"enable", enable},
                        {"device", device},
                        {"stack", stack_word->second},
                        {"dns-hijack", tun && tun["dns-hijack"] ? string_list(tun["dns-hijack"]) : nlohmann::json::array({"0.0.0.0:53"})},
                        {"auto-route", auto_route},
                        {"auto-detect-interface", auto_detect},
                        {"file-descriptor", 0}};
  if (tun && tun.IsMap()) {
    long mtu = 0;
    if (auto r = assign(tun, "mtu", mtu, read_int); !r) return r;
    if (mtu != 0) out["mtu"] = mtu;
    for (const char* key : {"inet4-address", "inet6-address", "route-address", "route-exclude-address"})
      if (tun[key]) out[key] = string_list(tun[key]);
    if (tun["strict-route"]) {
      bool strict = false;
      if (auto r = assign(tun, "strict-route", strict, read_bool); !r) return r;
      out["strict-route"] = strict;
    }
  }
  if (!out.contains("inet4-address")) out["inet4-address"] = nlohmann::json::array({"198.18.0.1/30"});
  if (!out.contains("inet6-address")) out["inet6-address"] = nlohmann::json::array({"fdfe:dcba:9876::1/126"});
  general.tun = std::move(out);
  return {};
}

// `iptables` and the `dns.enable` its DNS redirect needs; the decoder's type checks alone, the rest is
// the apply's.
ParseResult read_iptables(const YAML::Node& root, IptablesSettings& iptables) {
  if (const YAML::Node dns = root["dns"]; dns && dns.IsMap()) {
    if (auto r = assign(dns, "enable", iptables.dns_enabled, read_bool); !r) return r;
  }
  const YAML::Node settings = root["iptables"];
  if (!settings || !settings.IsMap()) return {};
  if (auto r = assign(settings, "enable", iptables.enable, read_bool); !r) return r;
  return assign(settings, "dns-redirect", iptables.dns_redirect, read_bool);
}

ParseResult read_general(const YAML::Node& root, CoreConfig& config) {
  GeneralSettings& g = config.general;
  for (auto [key, target] : {std::pair{"mixed-port", &g.mixed_port}, {"port", &g.port}, {"socks-port", &g.socks_port},
                             {"redir-port", &g.redir_port}, {"tproxy-port", &g.tproxy_port}, {"routing-mark", &g.routing_mark}})
    if (auto r = assign(root, key, *target, read_int); !r) return r;
  for (auto [key, target] : {std::pair{"allow-lan", &g.allow_lan}, {"ipv6", &g.ipv6}, {"unified-delay", &g.unified_delay},
                             {"tcp-concurrent", &g.tcp_concurrent}})
    if (auto r = assign(root, key, *target, read_bool); !r) return r;
  for (auto [key, target] : {std::pair{"bind-address", &g.bind_address}, {"interface-name", &g.interface_name},
                             {"external-controller", &config.external_controller}, {"secret", &config.secret},
                             {"mode", &g.mode}, {"log-level", &g.log_level}, {"find-process-mode", &g.find_process_mode}})
    if (auto r = assign(root, key, *target, read_string); !r) return r;
  g.mode = normalize_mode(g.mode);
  if (g.mode.empty()) return std::unexpected("invalid mode");
  g.log_level = normalize_log_level(g.log_level);
  if (g.log_level.empty()) return std::unexpected("invalid mode");
  g.find_process_mode = lower_ascii(g.find_process_mode);
  if (g.find_process_mode != "always" && g.find_process_mode != "strict" && g.find_process_mode != "off")
    return std::unexpected("invalid find process mode");
  return read_tun(root, g);
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// A file a configuration names, as the core resolves it: an absolute path as written, a relative one
// joined to the home and cleaned.
std::filesystem::path resolve_in_home(const std::string& home, const std::string& value) {
  const std::filesystem::path path = value;
  return path.is_absolute() ? path : (std::filesystem::path(home) / path).lexically_normal();
}

// Cores of early 2025 read a hysteria, hysteria2 or tuic proxy's `ca` at parse, with no check of the
// path, and refuse a file without a certificate by printing all of it; later ones ignore the key.
// The control's `readCa` picks the older reading.
ParseResult check_ca_file(const YAML::Node& node, const std::string& type, const std::string& home) {
  if (type != "hysteria" && type != "hysteria2" && type != "tuic") return {};
  if (!current_control().value("readCa", false)) return {};
  const YAML::Node ca = proxy_field(node, "ca");
  if (!ca || !ca.IsScalar() || ca.Scalar().empty()) return {};
  const std::filesystem::path path = resolve_in_home(home, ca.Scalar());
  const auto text = read_file(path);
  if (!text) return std::unexpected(fmt::format("open {}: no such file or directory", path.string()));
  const auto begin = text->find("-----BEGIN CERTIFICATE-----");
  if (begin == std::string::npos || text->find("-----END CERTIFICATE-----", begin) == std::string::npos)
    return std::unexpected("failed to parse certificate:\n\n " + *text);
  return {};
}

// The fields of a proxy type that the fake reads, in the order of the core's option structure: the
// decoder stops at the first field that is missing or that it cannot convert.
enum class FieldKind { String, Int, Bool };

struct EntryField {
  const char* key;
  FieldKind kind;
  bool required;
};

constexpr EntryField kName{"name", FieldKind::String, true};
constexpr EntryField kServer{"server", FieldKind::String, true};
constexpr EntryField kPort{"port", FieldKind::Int, true};
constexpr EntryField kUdp{"udp", FieldKind::Bool, false};

struct ProxyShape {
  const char* type;
  std::vector<EntryField> fields;
};

const ProxyShape kProxyShapes[] = {
    {"ss", {kName, kServer, kPort, {"password", FieldKind::String, true}, {"cipher", FieldKind::String, true}, kUdp}},
    {"vmess", {kName, kServer, kPort, {"uuid", FieldKind::String, true}, {"alterId", FieldKind::Int, true},
               {"cipher", FieldKind::String, true}, kUdp}},
    {"vless", {kName, kServer, kPort, {"uuid", FieldKind::String, true}, kUdp}},
    {"trojan", {kName, kServer, kPort, {"password", FieldKind::String, true}, kUdp}},
    // WireGuard's peer fields (server, port) come before its own in its structure.
    {"wireguard", {kServer, kPort, kName, {"private-key", FieldKind::String, true}, kUdp}},
    {"direct", {kName}},
    {"dns", {kName}},
    {"reject", {kName}},
};

const std::vector<EntryField>& proxy_fields(const std::string& type) {
  static const std::vector<EntryField> other = {kName, kServer, kPort, kUdp};
  for (const auto& shape : kProxyShapes)
    if (type == shape.type) return shape.fields;
  return other;
}

// The ciphers the core's shadowsocks library knows; any other fails the proxy when it is built.
constexpr const char* kShadowsocksCiphers[] = {
    "none", "plain", "dummy", "aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305",
    "xchacha20-ietf-poly1305", "chacha8-ietf-poly1305", "xchacha8-ietf-poly1305", "2022-blake3-aes-128-gcm",
    "2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305", "aes-128-ctr", "aes-192-ctr", "aes-256-ctr",
    "aes-128-cfb", "aes-192-cfb", "aes-256-cfb", "rc4-md5", "chacha20-ietf", "xchacha20", "chacha20",
};

// What the decoder made of an entry's fields: the strings (integers as their text) and the booleans.
struct DecodedEntry {
  std::map<std::string, std::string> text;
  std::map<std::string, bool> flags;
};

std::expected<DecodedEntry, std::string> decode_fields(const YAML::Node& node, const std::vector<EntryField>& fields, KeyFold fold) {
  DecodedEntry decoded;
  for (const auto& field : fields) {
    const YAML::Node value = entry_field(node, field.key, fold);
    if (!value || value.IsNull()) {
      if (field.required) return std::unexpected(fmt::format("key '{}' missing", field.key));
      continue;
    }
    if (field.kind == FieldKind::Bool) {
      auto flag = decode_bool(value, field.key);
      if (!flag) return std::unexpected(flag.error());
      decoded.flags[field.key] = *flag;
    } else if (field.kind == FieldKind::Int) {
      auto number = decode_int(value, field.key);
      if (!number) return std::unexpected(number.error());
      decoded.text[field.key] = std::to_string(*number);
    } else {
      auto text = decode_string(value, field.key);
      if (!text) return std::unexpected(text.error());
      decoded.text[field.key] = *text;
    }
  }
  return decoded;
}

// A shadowsocks proxy is built with its cipher once decoded; the core names the address in the refusal.
ParseResult check_cipher(const std::string& type, const DecodedEntry& decoded) {
  if (type != "ss") return {};
  const std::string& cipher = decoded.text.at("cipher");
  if (std::any_of(std::begin(kShadowsocksCiphers), std::end(kShadowsocksCiphers), [&](const char* known) { return cipher == known; }))
    return {};
  const std::string& server = decoded.text.at("server");
  const std::string host = server.find(':') != std::string::npos ? "[" + server + "]" : server;
  return std::unexpected(fmt::format("ss {}:{} cipher: {} initialize error: unknown method: {}", host, decoded.text.at("port"), cipher, cipher));
}

// One proxy map; `label` is how errors name it ("proxy 3"). Its `type` is read by its exact key, every
// other field as the decoder folds and converts it.
std::expected<ProxyEntry, std::string> read_proxy(const YAML::Node& node, const std::string& label, const std::string& home) {
  if (!node.IsMap()) return std::unexpected(label + ": missing type");
  const YAML::Node type_node = node["type"];
  if (!type_node || !type_node.IsScalar()) return std::unexpected(label + ": missing type");
  const std::string type = type_node.Scalar();
  const char* api = api_word(kProxyTypes, type);
  if (api == nullptr) return std::unexpected(label + ": unsupport proxy type: " + type);
  auto decoded = decode_fields(node, proxy_fields(type), KeyFold::CaseAndDash);
  if (!decoded) return std::unexpected(label + ": " + decoded.error());
  if (auto r = check_cipher(type, *decoded); !r) return std::unexpected(label + ": " + r.error());
  ProxyEntry entry;
  entry.type = api;
  entry.name = decoded->text["name"];
  entry.udp = decoded->flags["udp"];
  if (auto r = check_ca_file(node, type, home); !r) return std::unexpected(label + ": " + r.error());
  if (type == "direct" || type == "dns") entry.udp = true;
  return entry;
}

// Where a list of proxies comes from: a provider takes only the entries whose `name` is an exact string
// key and skips the others.
enum class ProxySource { Listed, Provider };

std::expected<std::vector<ProxyEntry>, std::string> read_proxy_list(const YAML::Node& list, const std::string& label,
                                                                    ProxySource source, const std::string& home) {
  std::vector<ProxyEntry> out;
  if (!list || list.IsNull()) return out;
  if (!list.IsSequence()) return std::unexpected(fmt::format("yaml: unmarshal errors:\n  line {}: cannot unmarshal !!map into []map[string]interface {{}}", line_of(list)));
  int index = 0;
  for (const auto& item : list) {
    if (source == ProxySource::Provider && (!item.IsMap() || !item["name"] || !item["name"].IsScalar())) {
      ++index;
      continue;
    }
    auto entry = read_proxy(item, fmt::format("{} {}", label, index++), home);
    if (!entry) return std::unexpected(entry.error());
    out.push_back(std::move(*entry));
  }
  return out;
}

// A proxy provider's document: a mapping whose `proxies` lists at least one valid proxy.
std::expected<std::vector<ProxyEntry>, std::string> read_proxy_document(const std::string& text, const std::string& home) {
  try {
    const YAML::Node raw_root = YAML::Load(text);
    if (auto r = check_duplicate_keys(raw_root, kProxyDocumentShape); !r) return std::unexpected(r.error());
    const YAML::Node root = with_merge_keys(raw_root);
    if (!root.IsMap() || !root["proxies"]) return std::unexpected("file must have a `proxies` field");
    auto parsed = read_proxy_list(root["proxies"], "proxy", ProxySource::Provider, home);
    if (!parsed) return std::unexpected(parsed.error());
    if (parsed->empty()) return std::unexpected("file doesn't have any proxy");
    return parsed;
  } catch (const YAML::Exception& error) {
    return std::unexpected(std::string("yaml: ") + error.what());
  }
}

std::vector<ProxyEntry> read_proxy_file(const std::filesystem::path& path, const std::string& home) {
  const auto text = read_file(path);
  if (!text) return {};
  return read_proxy_document(*text, home).value_or(std::vector<ProxyEntry>{});
}

// A rule provider's document in its format: YAML with a `payload` list, or text lines; mrs is binary.
std::expected<void, std::string> check_rule_document(const std::string& text, const std::string& format) {
  if (format == "mrs") return {};
  if (format == "text") {
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) return std::unexpected("rule set is empty");
    return {};
  }
  try {
    const YAML::Node raw_root = YAML::Load(text);
    if (auto r = check_duplicate_keys(raw_root, kRuleDocumentShape); !r) return std::unexpected(r.error());
    const YAML::Node root = with_merge_keys(raw_root);
    if (!root.IsMap() || !root["payload"] || !root["payload"].IsSequence()) return std::unexpected("payload is empty");
    return {};
  } catch (const YAML::Exception& error) {
    return std::unexpected(std::string("yaml: ") + error.what());
  }
}

std::vector<std::string> path_parts(const std::filesystem::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path.lexically_normal())
    if (!part.empty()) parts.push_back(part.string());
  return parts;
}

// An http provider's cache file: its `path` joined with the home and cleaned, which must stay inside
// the home, or `<folder>/<hash of url>` in the home without one.
std::expected<std::string, std::string> http_cache_path(const YAML::Node& body, const std::string& home, const char* folder,
                                                        const std::string& url) {
  const YAML::Node path_node = folded_field(body, "path");
  if (!path_node || !path_node.IsScalar() || path_node.Scalar().empty()) {
    std::uint64_t hash = 14695981039346656037ULL;  // FNV-1a: the fake's stand-in for the core's hash
    for (const unsigned char c : url) hash = (hash ^ c) * 1099511628211ULL;
    return (std::filesystem::path(home) / folder / fmt::format("{:016x}", hash)).string();
  }
  std::filesystem::path path = path_node.Scalar();
  if (path.is_relative()) path = std::filesystem::path(home) / path;
  path = path.lexically_normal();
  const auto inner = path_parts(path);
  const auto outer = path_parts(home);
  if (inner.size() < outer.size() || !std::equal(outer.begin(), outer.end(), inner.begin()))
    return std::unexpected("path is not subpath of home directory: " + path.string());
  return path.string();
}

std::string scalar_or_empty(const YAML::Node& node) { return node && node.IsScalar() ? node.Scalar() : std::string(); }

// The check a fetched or cached body of a provider must pass: the provider's document in its format.
std::expected<void, std::string> check_provider_body(const ProviderLoad& load, const std::string& text, const std::string& home) {
  if (load.kind == "rule") return check_rule_document(text, load.format);
  if (auto parsed = read_proxy_document(text, home); !parsed) return std::unexpected(parsed.error());
  return {};
}

// One journaled fetch of an http provider. A body that reads as the provider's document and differs
// from `held` is written over the cache file; one equal to `held` only touches the file's time, as
// the core does with a body whose hash it already has.
struct Fetched {
  std::string body;
  bool changed = true;
};

std::expected<Fetched, std::string> fetch_and_save(const ProviderLoad& load, const std::string& home, const std::optional<std::string>& held) {
  nlohmann::ordered_json record = {{"kind", "provider"}, {"provider", load.kind}, {"name", load.name}, {"url", load.url}, {"path", load.cache}};
  auto body = fetch_provider_body(load.url);
  if (!body) {
    record["outcome"] = body.error().find("loopback only") != std::string::npos ? "refused" : "failed";
    journal(std::move(record));
    return std::unexpected(body.error());
  }
  if (held && *held == *body) {
    std::error_code ignored;
    std::filesystem::last_write_time(load.cache, std::filesystem::file_time_type::clock::now(), ignored);
    record["outcome"] = "unchanged";
    journal(std::move(record));
    return Fetched{std::move(*body), false};
  }
  std::expected<void, std::string> saved = check_provider_body(load, *body, home);
  if (saved) saved = save_provider_body(load.cache, *body);
  if (!saved) {
    record["outcome"] = "invalid";
    journal(std::move(record));
    return std::unexpected(saved.error());
  }
  record["outcome"] = "fetched";
  journal(std::move(record));
  return Fetched{std::move(*body), true};
}

// The cache file of an http provider when it reads as the provider's document, whatever its age.
std::optional<std::string> usable_cache(const ProviderLoad& load, const std::string& home) {
  auto text = read_file(load.cache);
  if (!text || !check_provider_body(load, *text, home)) return std::nullopt;
  return text;
}

std::chrono::system_clock::time_point modified_at(const std::string& path) {
  std::error_code error;
  const auto written = std::filesystem::last_write_time(path, error);
  if (error) return std::chrono::system_clock::now();
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::filesystem::file_time_type::clock::to_sys(written));
}

// The fields of a provider that the fake reads or that fail it when they do not convert, in the
// order of the core's schema.
const std::vector<EntryField> kProxyProviderFields = {
    {"type", FieldKind::String, true},           {"path", FieldKind::String, false},
    {"url", FieldKind::String, false},           {"proxy", FieldKind::String, false},
    {"interval", FieldKind::Int, false},         {"filter", FieldKind::String, false},
    {"exclude-filter", FieldKind::String, false}, {"exclude-type", FieldKind::String, false},
    {"dialer-proxy", FieldKind::String, false},  {"size-limit", FieldKind::Int, false},
};

const std::vector<EntryField> kRuleProviderFields = {
    {"type", FieldKind::String, true},  {"behavior", FieldKind::String, true}, {"path", FieldKind::String, false},
    {"url", FieldKind::String, false},  {"proxy", FieldKind::String, false},   {"format", FieldKind::String, false},
    {"interval", FieldKind::Int, false}, {"size-limit", FieldKind::Int, false},
};

// The fake's own bound, so that an interval in milliseconds cannot overflow: ten years.
constexpr long kLongestProviderIntervalSeconds = 10L * 365 * 24 * 3600;

ProviderLoad http_load(const char* kind, const std::string& name, const std::string& url, const std::string& cache,
                       const std::string& format, const DecodedEntry& decoded) {
  ProviderLoad load;
  load.kind = kind;
  load.name = name;
  load.url = url;
  load.cache = cache;
  load.format = format;
  if (const auto interval = decoded.text.find("interval"); interval != decoded.text.end())
    load.interval_s = std::clamp(std::stol(interval->second), 0L, kLongestProviderIntervalSeconds);
  return load;
}

ParseResult read_providers(const YAML::Node& root, const std::string& home, CoreConfig& config) {
  const YAML::Node providers = root["proxy-providers"];
  if (!providers || !providers.IsMap()) return {};
  for (const auto& item : providers) {
    const std::string name = item.first.Scalar();
    const YAML::Node& body = item.second;
    if (name == "default") return std::unexpected("can not defined a provider called `default`");
    const std::string prefix = "parse proxy provider " + name + " error: ";
    if (!body.IsMap()) return std::unexpected(prefix + "key 'type' missing");
    auto decoded = decode_fields(body, kProxyProviderFields, KeyFold::Case);
    if (!decoded) return std::unexpected(prefix + decoded.error());
    const std::string vehicle = decoded->text["type"];
    ProviderEntry provider{name, {}, {}};
    std::vector<ProxyEntry> members;
    if (vehicle == "inline") {
      provider.vehicle = "Inline";
      auto parsed = read_proxy_list(folded_field(body, "payload"), "proxy", ProxySource::Provider, home);
      if (!parsed) return std::unexpected(prefix + parsed.error());
      members = std::move(*parsed);
    } else if (vehicle == "file") {
      provider.vehicle = "File";
      if (const YAML::Node path_node = folded_field(body, "path"); path_node && path_node.IsScalar())
        members = read_proxy_file(resolve_in_home(home, path_node.Scalar()), home);
    } else if (vehicle == "http") {
      provider.vehicle = "HTTP";
      const std::string url = scalar_or_empty(folded_field(body, "url"));
      auto cache = http_cache_path(body, home, "proxies", url);
      if (!cache) return std::unexpected(prefix + cache.error());
      config.loads.push_back(http_load("proxy", name, url, *cache, "", *decoded));
      members = read_proxy_file(*cache, home);
    } else {
      return std::unexpected(prefix + "unsupport vehicle type: " + vehicle);
    }
    for (auto& member : members) {
      member.from_provider = true;
      member.provider = name;
      provider.proxy_names.push_back(member.name);
      config.proxies.push_back(std::move(member));
    }
    config.providers.push_back(std::move(provider));
  }
  return {};
}

bool valid_status_ranges(const std::string& text) {
  if (text.empty() || text == "*") return true;
  std::string range_text;
  std::stringstream in(text);
  while (std::getline(in, range_text, text.find('/') != std::string::npos ? '/' : ',')) {
    const auto dash = range_text.find('-');
    for (const std::string& number : {range_text.substr(0, dash), dash == std::string::npos ? std::string("0") : range_text.substr(dash + 1)}) {
      if (number.empty() || !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    }
  }
  return true;
}

std::vector<std::string> gathered_members(const GroupEntry& group, const CoreConfig& config) {
  std::vector<std::string> members = group.listed;
  for (const auto& name : group.uses)
    for (const auto& provider : config.providers)
      if (provider.name == name) members.insert(members.end(), provider.proxy_names.begin(), provider.proxy_names.end());
  if (group.include_proxies) {
    std::vector<std::string> all;
    for (const auto& p : config.proxies) all.push_back(p.name);
    std::sort(all.begin(), all.end());
    members.insert(members.end(), all.begin(), all.end());
  }
  return members;
}

// A group's members: the listed ones, then the proxies of the providers it uses, then (with
// include-all-proxies) every proxy sorted by name. A group left with none holds the built-in
// COMPATIBLE, as the core's groups do.
std::vector<std::string> group_members(const GroupEntry& group, const CoreConfig& config) {
  auto members = gathered_members(group, config);
  if (members.empty()) members.push_back("COMPATIBLE");
  return members;
}

// Holds the group's position, not a YAML::Node: assigning a node writes through to the document,
// so nodes must not be shuffled around in containers.
struct RawGroup {
  std::size_t position = 0;
  std::string name;
  std::vector<std::string> listed;
};

// Orders groups so that every group comes after the groups it lists; what cannot be ordered is a loop.
std::expected<std::vector<RawGroup>, std::string> sort_groups(std::vector<RawGroup> groups) {
  std::set<std::string> group_names;
  for (const auto& g : groups) group_names.insert(g.name);
  std::vector<RawGroup> sorted;
  std::set<std::string> placed;
  bool progress = true;
  while (!groups.empty() && progress) {
    progress = false;
    for (auto it = groups.begin(); it != groups.end();) {
      const bool ready = std::all_of(it->listed.begin(), it->listed.end(), [&](const std::string& member) {
        return !group_names.contains(member) || placed.contains(member);
      });
      if (ready) {
        placed.insert(it->name);
        sorted.push_back(std::move(*it));
        it = groups.erase(it);
        progress = true;
      } else {
        ++it;
      }
    }
  }
  if (!groups.empty()) {
    std::string names;
    for (const auto& g : groups) names += (names.empty() ? "" : " ") + g.name;
    return std::unexpected("loop is detected in ProxyGroup, please check following ProxyGroups: [" + names + "]");
  }
  return sorted;
}

// A group's fields as the decoder converts them; nothing when one of them cannot be converted.
struct GroupFields {
  std::string type;
  std::vector<std::string> uses;
  std::optional<std::string> url;
  std::optional<std::string> expected_status;
  std::optional<long> timeout_ms;
  std::optional<long> interval_s;
  std::optional<bool> lazy;
  bool include_all = false;
  bool include_all_proxies = false;
  bool include_all_providers = false;
  bool hidden = false;
  std::string icon;
};

std::optional<GroupFields> decode_group(const YAML::Node& node) {
  GroupFields out;
  bool decodes = true;
  const auto text = [&](const char* key) -> std::optional<std::string> {
    const YAML::Node value = folded_field(node, key);
    if (!value || value.IsNull()) return std::nullopt;
    auto decoded = decode_string(value, key);
    decodes = decodes && decoded.has_value();
    return decoded ? std::optional(*decoded) : std::nullopt;
  };
  const auto number = [&](const char* key) -> std::optional<long> {
    const YAML::Node value = folded_field(node, key);
    if (!value || value.IsNull()) return std::nullopt;
    auto decoded = decode_int(value, key);
    decodes = decodes && decoded.has_value();
    return decoded ? std::optional(static_cast<long>(*decoded)) : std::nullopt;
  };
  const auto flag = [&](const char* key) -> std::optional<bool> {
    const YAML::Node value = folded_field(node, key);
    if (!value || value.IsNull()) return std::nullopt;
    auto decoded = decode_bool(value, key);
    decodes = decodes && decoded.has_value();
    return decoded ? std::optional(*decoded) : std::nullopt;
  };
  const auto names = [&](const char* key) {
    std::vector<std::string> list;
    const YAML::Node value = folded_field(node, key);
    if (!value || value.IsNull()) return list;
    if (!value.IsSequence()) decodes = false;
    else
      for (const auto& item : value) {
        auto decoded = decode_string(item, key);
        decodes = decodes && decoded.has_value();
        if (decoded) list.push_back(*decoded);
      }
    return list;
  };
  out.type = text("type").value_or("");
  (void)names("proxies");
  out.uses = names("use");
  out.url = text("url");
  out.interval_s = number("interval");
  out.timeout_ms = number("timeout");
  (void)number("max-failed-times");
  out.lazy = flag("lazy");
  (void)flag("disable-udp");
  for (const char* key : {"filter", "exclude-filter", "exclude-type"}) (void)text(key);
  out.expected_status = text("expected-status");
  out.include_all = flag("include-all").value_or(false);
  out.include_all_proxies = flag("include-all-proxies").value_or(false);
  out.include_all_providers = flag("include-all-providers").value_or(false);
  out.hidden = flag("hidden").value_or(false);
  out.icon = text("icon").value_or("");
  if (!decodes) return std::nullopt;
  return out;
}

// A url-test group's `tolerance`, read apart by its exact key: only an integer counts, cut to 16
// bits as the core stores it; any other value is ignored.
long group_tolerance(const YAML::Node& node) {
  const YAML::Node value = node["tolerance"];
  if (yaml_kind(value) != YamlKind::Int) return 0;
  return static_cast<long>(static_cast<std::uint16_t>(decode_int(value, "tolerance").value_or(0)));
}

ParseResult read_groups(const YAML::Node& root, CoreConfig& config) {
  const YAML::Node list = root["proxy-groups"];
  if (!list || !list.IsSequence()) return {};
  std::set<std::string> proxy_names;
  for (const auto& p : config.proxies) proxy_names.insert(p.name);
  std::vector<RawGroup> raw;
  std::set<std::string> seen;
  int index = 0;
  for (const auto& node : list) {
    if (!node.IsMap() || !node["name"] || !node["name"].IsScalar())
      return std::unexpected(fmt::format("proxy group {}: missing name", index));
    RawGroup group{static_cast<std::size_t>(index), node["name"].Scalar(), {}};
    if (!seen.insert(group.name).second) return std::unexpected("ProxyGroup " + group.name + ": duplicate group name");
    if (proxy_names.contains(group.name) || (is_builtin_proxy(group.name) && group.name != "GLOBAL"))
      return std::unexpected("proxy group " + group.name + ": the duplicate name");
    if (const YAML::Node listed = folded_field(node, "proxies"); listed && listed.IsSequence())
      for (const auto& member : listed)
        if (member.IsScalar()) group.listed.push_back(member.Scalar());
    raw.push_back(std::move(group));
    ++index;
  }
  auto sorted = sort_groups(raw);
  if (!sorted) return std::unexpected(sorted.error());

  std::map<std::string, GroupEntry> built;
  std::set<std::string> known = proxy_names;
  for (const auto& g : raw) known.insert(g.name);
  int sorted_index = 0;
  for (const auto& group : *sorted) {
    const std::string prefix = fmt::format("proxy group[{}]: ", sorted_index++);
    const YAML::Node node = list[group.position];
    // The decoder reads every field before the group is built: one it cannot convert is a format error.
    const auto fields = decode_group(node);
    if (!fields || fields->type.empty() || group.name.empty()) return std::unexpected(prefix + "format error");
    const char* api = api_word(kGroupTypes, fields->type);
    if (api == nullptr) return std::unexpected(prefix + "unsupported type: " + fields->type);
    GroupEntry entry;
    entry.name = group.name;
    entry.type = api;
    entry.include_proxies = fields->include_all || fields->include_all_proxies;
    const bool include_providers = fields->include_all || fields->include_all_providers;
    // The core counts members, not keys: an empty `proxies: []` without providers is refused too.
    if (group.listed.empty() && fields->uses.empty() && !entry.include_proxies && !include_providers)
      return std::unexpected(prefix + group.name + ": `use` or `proxies` missing");
    for (const auto& member : group.listed)
      if (!known.contains(member) && !is_builtin_proxy(member)) return std::unexpected(prefix + group.name + ": '" + member + "' not found");
    entry.listed = group.listed;
    entry.uses = fields->uses;
    if (include_providers)
      for (const auto& provider : config.providers) entry.uses.push_back(provider.name);
    for (const auto& name : entry.uses)
      if (std::none_of(config.providers.begin(), config.providers.end(), [&](const ProviderEntry& p) { return p.name == name; }))
        return std::unexpected(prefix + group.name + ": '" + name + "' not found");
    entry.members = group_members(entry, config);
    entry.test_url = fields->url.value_or(kDefaultTestUrl);
    entry.expected_status = fields->expected_status.value_or("*");
    if (!valid_status_ranges(entry.expected_status)) return std::unexpected(prefix + group.name + ": intRanges error");
    entry.timeout_ms = fields->timeout_ms.value_or(entry.timeout_ms);
    if (entry.type != "Selector" && entry.type != "Relay" && folded_field(node, "proxies")) entry.interval_s = kGroupIntervalSeconds;
    entry.interval_s = fields->interval_s.value_or(entry.interval_s);
    entry.lazy = fields->lazy.value_or(entry.lazy);
    entry.tolerance_ms = group_tolerance(node);
    entry.hidden = fields->hidden;
    entry.icon = fields->icon;
    // `strategy` is read by its exact key.
    if (entry.type == "LoadBalance" && node["strategy"]) {
      const std::string strategy = node["strategy"].Scalar();
      if (strategy != "consistent-hashing" && strategy != "round-robin" && strategy != "sticky-sessions")
        return std::unexpected(prefix + "unsupported strategy: " + strategy);
    }
    built[entry.name] = std::move(entry);
  }
  for (const auto& group : raw) config.groups.push_back(std::move(built[group.name]));
  return {};
}

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

// Port, DSCP and UID payloads: `/`-separated numbers or `a-b` ranges, each parsed as a 64-bit number
// and then cut to the rule's width (`bits`), as the core does: DST-PORT 70000 is 4464, DSCP 300 is 44.
// Gives the largest value after the cut, or nothing when a part is no number.
std::optional<std::uint64_t> widest_in_ranges(const std::string& text, int bits) {
  std::optional<std::uint64_t> widest;
  std::stringstream in(text);
  std::string range_text;
  while (std::getline(in, range_text, '/')) {
    const auto dash = range_text.find('-');
    for (const std::string& number : {range_text.substr(0, dash), dash == std::string::npos ? std::string("0") : range_text.substr(dash + 1)}) {
      const std::string digits = trim(number);
      std::uint64_t value = 0;
      auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
      value &= bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
      widest = std::max(widest.value_or(0), value);
    }
  }
  return widest;
}

bool valid_cidr(const std::string& text) {
  const auto slash = text.find('/');
  if (slash == std::string::npos) return false;
  const std::string address = text.substr(0, slash);
  const std::string bits = text.substr(slash + 1);
  long prefix = 0;
  auto [end, error] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
  if (bits.empty() || error != std::errc() || end != bits.data() + bits.size()) return false;
  if (address.find(':') != std::string::npos) return prefix >= 0 && prefix <= 128;
  int parts = 0;
  std::stringstream in(address);
  std::string part;
  while (std::getline(in, part, '.')) {
    long octet = 0;
    auto [e, err] = std::from_chars(part.data(), part.data() + part.size(), octet);
    if (part.empty() || err != std::errc() || e != part.data() + part.size() || octet > 255) return false;
    ++parts;
  }
  return parts == 4 && prefix >= 0 && prefix <= 32;
}

// The geo database a rule needs, if any: GEOIP (but LAN), SRC-GEOIP, GEOSITE and the ASN rules.
const GeoData* geo_data_for(const std::string& type, const std::string& payload) {
  if ((type == "GEOIP" && lower_ascii(payload) != "lan") || type == "SRC-GEOIP") return &kMmdb;
  if (type == "GEOSITE") return &kGeoSite;
  if (type == "IP-ASN" || type == "SRC-IP-ASN") return &kAsn;
  return nullptr;
}

// The core downloads a missing database while it parses; the fake never does, so after the control's
// download time the download fails as the core's does when its limit passes.
ParseResult ensure_geo_data(const GeoData& data, const std::string& home) {
  for (const char* file : data.files)
    if (std::filesystem::exists(std::filesystem::path(home) / file)) return {};
  core_log("info", fmt::format("Can't find {}, start download", data.name));
  const long wait = control_ms(current_control(), "geoDownloadMs", kGeoDownloadDefaultMs);
  std::this_thread::sleep_for(std::chrono::milliseconds(wait));
  return std::unexpected(fmt::format("can't download {}: Get \"{}\": context deadline exceeded", data.name, data.url));
}

// What a rule list is checked against: the proxies and groups a target may name, the sub-rules a
// SUB-RULE may name, and the home with the geo data.
struct RuleScope {
  std::set<std::string> targets;
  std::vector<std::string> sub_rules;  // file order
  const std::string& home;
  const std::vector<std::string>& rule_providers;
};

std::string upper_ascii(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

bool has_comma_value(const std::string& type) {
  return std::any_of(std::begin(kRuleTypesWithCommaValue), std::end(kRuleTypesWithCommaValue), [&](const char* t) { return type == t; });
}

// The core compiles the regular-expression rules with a .NET-style engine, case-insensitive; PCRE2
// stands in for it here, and its error for an unclosed group or set is given in that engine's words.
ParseResult check_pattern(const std::string& pattern) {
  int code = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* compiled = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF | PCRE2_CASELESS,
                                       &code, &offset, nullptr);
  if (compiled != nullptr) {
    pcre2_code_free(compiled);
    return {};
  }
  if (code == PCRE2_ERROR_MISSING_CLOSING_PARENTHESIS) return std::unexpected(fmt::format("error parsing regexp: missing closing ) in `{}`", pattern));
  if (code == PCRE2_ERROR_MISSING_SQUARE_BRACKET) return std::unexpected(fmt::format("error parsing regexp: unterminated [] set in `{}`", pattern));
  PCRE2_UCHAR text[256] = {};
  pcre2_get_error_message(code, text, sizeof text);
  return std::unexpected(fmt::format("error parsing regexp: {} in `{}`", reinterpret_cast<const char*>(text), pattern));
}

ParseResult check_rule(const std::string& type, RuleEntry& rule, const RuleScope& scope, int depth);

// A logic rule's payload: the bracketed list `((TYPE,payload),(TYPE,payload),...)`; each inner rule is
// parsed as a whole rule, and any error of one fails the line.
ParseResult check_logic_rule(const std::string& type, const std::string& payload, const RuleScope& scope, int depth) {
  if (payload.size() < 2 || payload.front() != '(' || payload.back() != ')') return std::unexpected("payload format error");
  const std::string_view inside = std::string_view(payload).substr(1, payload.size() - 2);
  std::vector<std::string> inner;
  std::size_t i = 0;
  while (i < inside.size()) {
    if (inside[i] == ',' && !inner.empty()) ++i;
    if (i >= inside.size() || inside[i] != '(') return std::unexpected("payload format error");
    int open = 0;
    std::size_t j = i;
    for (; j < inside.size(); ++j) {
      if (inside[j] == '(') ++open;
      if (inside[j] == ')' && --open == 0) break;
    }
    if (j == inside.size()) return std::unexpected("payload format error");
    inner.emplace_back(inside.substr(i + 1, j - i - 1));
    i = j + 1;
  }
  if (type == "NOT" && inner.size() != 1) return std::unexpected("not rule must contain one rule");
  for (const auto& text : inner) {
    std::vector<std::string> fields;
    std::stringstream in(text);
    std::string field;
    while (std::getline(in, field, ',')) fields.push_back(trim(field));
    if (fields.empty()) return std::unexpected("payload format error");
    const std::string inner_type = upper_ascii(fields[0]);
    if (inner_type == "MATCH" || inner_type == "SUB-RULE")
      return std::unexpected("unsupported rule type [" + inner_type + "] on logic rule");
    RuleEntry rule;
    if (has_comma_value(inner_type)) {
      for (std::size_t k = 1; k < fields.size(); ++k) rule.payload += (k > 1 ? "," : "") + fields[k];
    } else if (fields.size() > 1) {
      rule.payload = fields[1];
    }
    if (auto r = check_rule(inner_type, rule, scope, depth + 1); !r) return r;
  }
  return {};
}

// The checks of one rule's type and payload, for a line of its own and inside a logic rule alike;
// fills the rule's API type and the payload as the core stores it.
ParseResult check_rule(const std::string& type, RuleEntry& rule, const RuleScope& scope, int depth) {
  const char* api = api_word(kRuleTypes, type);
  if (api == nullptr) return std::unexpected("unsupported rule type " + type);
  rule.type = api;
  if (const GeoData* data = geo_data_for(type, rule.payload))
    if (auto r = ensure_geo_data(*data, scope.home); !r) return r;
  constexpr int kLogicDepthLimit = 32;  // the fake's own bound on nested logic rules
  if (type == "AND" || type == "OR" || type == "NOT") {
    if (depth > kLogicDepthLimit) return std::unexpected("payload format error");
    return check_logic_rule(type, rule.payload, scope, depth);
  }
  if (type == "MATCH") {
    rule.payload.clear();
  } else if (type == "DOMAIN" || type == "DOMAIN-SUFFIX" || type == "DOMAIN-KEYWORD" || type == "DOMAIN-WILDCARD") {
    rule.payload = domain_to_ascii(rule.payload);
  } else if (type == "GEOIP" || type == "GEOSITE") {
    rule.payload = lower_ascii(rule.payload);
  } else if (type == "RULE-SET" &&
             std::find(scope.rule_providers.begin(), scope.rule_providers.end(), rule.payload) == scope.rule_providers.end()) {
    return std::unexpected("rule set [" + rule.payload + "] not found");
  } else if ((type == "IP-CIDR" || type == "IP-CIDR6" || type == "SRC-IP-CIDR") && !valid_cidr(rule.payload)) {
    return std::unexpected("payloadRule error");
  } else if (type == "DST-PORT" || type == "SRC-PORT" || type == "IN-PORT" || type == "UID" || type == "DSCP") {
    const int bits = type == "UID" ? 32 : type == "DSCP" ? 8 : 16;
    const auto widest = widest_in_ranges(rule.payload, bits);
    if (!widest) return std::unexpected("payloadRule error, intRanges error");
    if (type == "DSCP" && *widest > 63) return std::unexpected("payloadRule error, DSCP out of range 0-63");
  } else if (type == "NETWORK") {
    const std::string network = lower_ascii(rule.payload);
    if (network != "tcp" && network != "udp") return std::unexpected("unsupported network type, only TCP/UDP");
    rule.payload = network;
  } else if (type == "DOMAIN-REGEX" || type == "PROCESS-NAME-REGEX" || type == "PROCESS-PATH-REGEX") {
    if (auto r = check_pattern(rule.payload); !r) return r;
  }
  return {};
}

// A rule line's fields, split at commas and trimmed.
std::vector<std::string> rule_fields(const std::string& line) {
  std::vector<std::string> fields;
  std::stringstream in(line);
  std::string field;
  while (std::getline(in, field, ',')) fields.push_back(trim(field));
  if (!line.empty() && line.back() == ',') fields.emplace_back();
  return fields;
}

// The payload and target of a line of at least two fields, found as the core finds them: the last
// field for the types whose value holds commas, the second for MATCH and a line of two fields, else
// the third.
RuleEntry rule_parts(const std::string& type, const std::vector<std::string>& fields) {
  RuleEntry rule;
  if (has_comma_value(type)) {
    rule.target = fields.back();
    for (std::size_t i = 1; i + 1 < fields.size(); ++i) rule.payload += (i > 1 ? "," : "") + fields[i];
  } else if (fields.size() == 2 || type == "MATCH") {
    rule.target = fields[1];
  } else {
    rule.payload = fields[1];
    rule.target = fields[2];
  }
  return rule;
}

// One list of rules, as the core parses `rules` and each sub-rule; `format` names the list in errors.
ParseResult parse_rule_list(const YAML::Node& list, const std::string& format, const RuleScope& scope,
                            std::vector<RuleEntry>& out) {
  int index = 0;
  for (const auto& item : list) {
    const std::string line = item.IsScalar() ? item.Scalar() : std::string();
    const std::string prefix = fmt::format("{}[{}] [{}] error: ", format, index++, line);
    const std::vector<std::string> fields = rule_fields(line);
    if (fields.size() < 2) return std::unexpected(prefix + "format invalid");
    const std::string type = upper_ascii(fields[0]);
    RuleEntry rule = rule_parts(type, fields);
    if (!scope.targets.contains(rule.target) && !is_builtin_proxy(rule.target)) {
      if (type != "SUB-RULE") return std::unexpected(prefix + "proxy [" + rule.target + "] not found");
      if (std::find(scope.sub_rules.begin(), scope.sub_rules.end(), rule.target) == scope.sub_rules.end())
        return std::unexpected(prefix + "sub-rule [" + rule.target + "] not found");
    }
    if (auto r = check_rule(type, rule, scope, 0); !r) return std::unexpected(prefix + r.error());
    out.push_back(std::move(rule));
  }
  return {};
}

// A sub-rule that leads back to itself through SUB-RULE targets.
ParseResult check_sub_rule_cycles(const std::string& name, const std::map<std::string, std::vector<RuleEntry>>& parsed,
                                  std::vector<std::string> path) {
  path.push_back(name);
  const auto found = parsed.find(name);
  if (found == parsed.end()) return {};
  int index = 0;
  for (const auto& rule : found->second) {
    const int position = index++;
    if (rule.type != "SubRules") continue;
    if (!parsed.contains(rule.target)) return std::unexpected(fmt::format("sub-rule[{}:{}] error: [{}] not found", position, name, rule.target));
    if (std::find(path.begin(), path.end(), rule.target) != path.end()) {
      std::string chain;
      for (const auto& step : path) chain += step + "->";
      return std::unexpected("sub-rule error: circular references [" + chain + rule.target + "]");
    }
    if (auto r = check_sub_rule_cycles(rule.target, parsed, path); !r) return r;
  }
  return {};
}

// Sub-rules first, as the core parses them, then `rules`.
ParseResult read_rules(const YAML::Node& root, const std::string& home, CoreConfig& config) {
  RuleScope scope{{}, {}, home, config.rule_providers};
  for (const auto& p : config.proxies) scope.targets.insert(p.name);
  for (const auto& g : config.groups) scope.targets.insert(g.name);
  const YAML::Node sub_rules = root["sub-rules"];
  if (sub_rules && sub_rules.IsMap()) {
    for (const auto& entry : sub_rules) scope.sub_rules.push_back(entry.first.Scalar());
    std::map<std::string, std::vector<RuleEntry>> parsed;
    for (const auto& entry : sub_rules) {
      const std::string name = entry.first.Scalar();
      if (name.empty()) return std::unexpected("sub-rule name is empty");
      if (!entry.second.IsSequence()) continue;
      if (auto r = parse_rule_list(entry.second, "sub-rules[" + name + "]", scope, parsed[name]); !r) return r;
    }
    for (const auto& name : scope.sub_rules)
      if (auto r = check_sub_rule_cycles(name, parsed, {}); !r) return r;
  }
  const YAML::Node list = root["rules"];
  if (!list || !list.IsSequence()) return {};
  return parse_rule_list(list, "rules", scope, config.rules);
}

// The `rule-set:` names of a domain list entry or a policy key: `rule-set:a,b` names a and b.
void collect_rule_set_names(const std::string& text, std::vector<std::string>& names) {
  if (lower_ascii(text.substr(0, 9)) != "rule-set:") return;
  std::stringstream in(text.substr(9));
  std::string name;
  while (std::getline(in, name, ',')) names.push_back(trim(name));
}

bool has_rule_provider(const CoreConfig& config, const std::string& name) {
  return std::find(config.rule_providers.begin(), config.rule_providers.end(), name) != config.rule_providers.end();
}

// With `enhanced-mode: fake-ip` and `fake-ip-filter-mode: rule` each `fake-ip-filter` entry is a rule
// line, `TYPE,payload,fake-ip|real-ip`, and a RULE-SET entry must name a rule provider.
bool fake_ip_filter_holds_rules(const YAML::Node& dns) {
  return lower_ascii(scalar_or_empty(dns["enhanced-mode"])) == "fake-ip" && lower_ascii(scalar_or_empty(dns["fake-ip-filter-mode"])) == "rule";
}

// The rule types a rule-mode `fake-ip-filter` allows: only those that match on the domain, and MATCH.
constexpr const char* kFakeIpFilterRuleTypes[] = {"DOMAIN", "DOMAIN-SUFFIX", "DOMAIN-KEYWORD", "DOMAIN-REGEX",
                                                  "DOMAIN-WILDCARD", "RULE-SET", "MATCH"};

// One rule-mode entry, checked in the core's order: the action (a line of two fields has its payload
// there), the rule set it names, the rule's own parse, then its type.
ParseResult check_fake_ip_filter_rule(const std::string& line, const RuleScope& scope, const CoreConfig& config) {
  const std::vector<std::string> fields = rule_fields(line);
  if (fields.size() < 2) return std::unexpected("format invalid");
  const std::string type = upper_ascii(fields[0]);
  RuleEntry rule = rule_parts(type, fields);
  if (rule.target != "fake-ip" && rule.target != "real-ip")
    return std::unexpected(fmt::format("invalid action '{}', must be 'fake-ip' or 'real-ip'", rule.target));
  if (type == "RULE-SET") {
    if (!has_rule_provider(config, rule.payload)) return std::unexpected(fmt::format("rule-set '{}' not found", rule.payload));
    if (config.rule_behaviors.at(rule.payload) == "ipcidr") return std::unexpected("rule-set behavior is ipcidr, must be domain or classical");
  }
  if (auto r = check_rule(type, rule, scope, 0); !r) return r;
  if (std::none_of(std::begin(kFakeIpFilterRuleTypes), std::end(kFakeIpFilterRuleTypes), [&](const char* t) { return type == t; }))
    return std::unexpected(fmt::format("rule type '{}' not supported, only domain-based rules allowed", type));
  return {};
}

ParseResult check_fake_ip_filter_rules(const YAML::Node& filter, const std::string& home, const CoreConfig& config) {
  const RuleScope scope{{}, {}, home, config.rule_providers};
  int index = 0;
  for (const auto& entry : filter) {
    const std::string line = scalar_or_empty(entry);
    const int position = index++;
    if (auto r = check_fake_ip_filter_rule(line, scope, config); !r)
      return std::unexpected(fmt::format("dns.fake-ip-filter[{}] [{}] error: {}", position, line, r.error()));
  }
  return {};
}

// The core resolves the rule providers that `dns` and the sniffer name and refuses a name it lacks.
ParseResult check_rule_set_references(const YAML::Node& root, const std::string& home, const CoreConfig& config) {
  std::vector<std::string> names;
  const YAML::Node dns = root["dns"];
  if (dns && dns.IsMap()) {
    if (const YAML::Node policy = dns["nameserver-policy"]; policy && policy.IsMap())
      for (const auto& entry : policy)
        if (entry.first.IsScalar()) collect_rule_set_names(entry.first.Scalar(), names);
    if (const YAML::Node filter = dns["fake-ip-filter"]; filter && filter.IsSequence()) {
      if (fake_ip_filter_holds_rules(dns)) {
        if (auto r = check_fake_ip_filter_rules(filter, home, config); !r) return r;
      } else {
        for (const auto& entry : filter)
          if (entry.IsScalar()) collect_rule_set_names(entry.Scalar(), names);
      }
    }
  }
  const YAML::Node sniffer = root["sniffer"];
  if (sniffer && sniffer.IsMap())
    for (const char* key : {"force-domain", "skip-domain"})
      if (const YAML::Node list = sniffer[key]; list && list.IsSequence())
        for (const auto& entry : list)
          if (entry.IsScalar()) collect_rule_set_names(entry.Scalar(), names);
  for (const auto& name : names)
    if (!has_rule_provider(config, name)) return std::unexpected("not found rule-set: " + name);
  return {};
}

ParseResult read_rule_providers(const YAML::Node& root, const std::string& home, CoreConfig& config) {
  const YAML::Node providers = root["rule-providers"];
  if (!providers || !providers.IsMap()) return {};
  for (const auto& item : providers) {
    const std::string name = item.first.Scalar();
    const YAML::Node& body = item.second;
    if (!body.IsMap()) return std::unexpected("key 'type' missing");
    auto decoded = decode_fields(body, kRuleProviderFields, KeyFold::Case);
    if (!decoded) return std::unexpected(decoded.error());
    const std::string& behavior = decoded->text["behavior"];
    if (behavior != "domain" && behavior != "ipcidr" && behavior != "classical")
      return std::unexpected("unsupported behavior type: " + behavior);
    const std::string& format = decoded->text["format"];
    if (format != "" && format != "yaml" && format != "text" && format != "mrs") return std::unexpected("unsupported format type: " + format);
    const std::string& vehicle = decoded->text["type"];
    if (vehicle == "http") {
      const std::string& url = decoded->text["url"];
      auto cache = http_cache_path(body, home, "rules", url);
      if (!cache) return std::unexpected(cache.error());
      config.loads.push_back(http_load("rule", name, url, *cache, format, *decoded));
    } else if (vehicle != "file" && vehicle != "inline") {
      return std::unexpected("unsupported vehicle type: " + vehicle);
    }
    config.rule_providers.push_back(name);
    config.rule_behaviors[name] = behavior;
  }
  return {};
}

// An enabled DNS section needs servers; an absent list keeps the core's defaults.
ParseResult check_dns(const YAML::Node& root) {
  const YAML::Node dns = root["dns"];
  if (!dns || !dns.IsMap()) return {};
  bool enable = false;
  if (auto r = assign(dns, "enable", enable, read_bool); !r) return r;
  const YAML::Node servers = dns["nameserver"];
  const bool empty = servers && (servers.IsNull() || (servers.IsSequence() && servers.size() == 0));
  if (enable && empty) return std::unexpected("if DNS configuration is turned on, NameServer cannot be empty");
  return {};
}

void read_profile(const YAML::Node& root, CoreConfig& config) {
  const YAML::Node profile = root["profile"];
  if (profile && profile.IsMap() && profile["store-selected"])
    config.store_selected = read_bool(profile["store-selected"]).value_or(true);
}

ParseResult check_duplicate_proxies(const CoreConfig& config) {
  std::set<std::string> names;
  for (const auto& p : config.proxies)
    if (is_builtin_proxy(p.name) || !names.insert(p.name).second) return std::unexpected("proxy " + p.name + " is the duplicate name");
  return {};
}

}  // namespace

bool is_builtin_proxy(const std::string& name) {
  return std::any_of(std::begin(kBuiltinProxies), std::end(kBuiltinProxies), [&](const char* b) { return name == b; });
}

std::string normalize_mode(const std::string& word) {
  const std::string lower = lower_ascii(word);
  return lower == "rule" || lower == "global" || lower == "direct" ? lower : std::string();
}

std::string normalize_log_level(const std::string& word) {
  const std::string lower = lower_ascii(word);
  for (const char* level : {"silent", "error", "warning", "info", "debug"})
    if (lower == level) return lower;
  return {};
}

std::expected<CoreConfig, std::string> parse_core_config(const std::string& text, const std::string& home) {
  const auto started = std::chrono::steady_clock::now();
  YAML::Node raw_root;
  YAML::Node root;
  try {
    raw_root = YAML::Load(text);
    root = with_merge_keys(raw_root);
  } catch (const YAML::ParserException& error) {
    return std::unexpected(fmt::format("yaml: line {}: {}", error.mark.line + 1, error.msg));
  } catch (const MergeFailure& error) {
    return std::unexpected(std::string("yaml: ") + error.msg);
  } catch (const YAML::Exception& error) {
    return std::unexpected(std::string("yaml: ") + error.what());
  }
  CoreConfig config;
  if (root.IsNull()) root = YAML::Node(YAML::NodeType::Map);  // nothing set: every default
  if (auto r = check_duplicate_keys(raw_root, kRawConfigShape); !r) return std::unexpected(r.error());
  if (!root.IsMap())
    return std::unexpected(fmt::format("yaml: unmarshal errors:\n  line {}: cannot unmarshal !!{} into config.RawConfig", line_of(root),
                                       root.IsSequence() ? "seq" : "str"));
  try {
    // Types and words are the YAML decoder's checks: they fail before the parse proper begins.
    if (auto r = read_general(root, config); !r) return std::unexpected(r.error());
    if (auto r = read_iptables(root, config.iptables); !r) return std::unexpected(r.error());
    core_log("info", "Start initial configuration in progress");
    core_log("info", "Geodata Loader mode: memconservative");
    core_log("info", "Geosite Matcher implementation: succinct");
    read_profile(root, config);
    auto proxies = read_proxy_list(root["proxies"], "proxy", ProxySource::Listed, home);
    if (!proxies) return std::unexpected(proxies.error());
    config.proxies = std::move(*proxies);
    if (auto r = check_duplicate_proxies(config); !r) return std::unexpected(r.error());
    if (auto r = read_providers(root, home, config); !r) return std::unexpected(r.error());
    if (auto r = read_groups(root, config); !r) return std::unexpected(r.error());
    if (auto r = read_rule_providers(root, home, config); !r) return std::unexpected(r.error());
    if (auto r = read_rules(root, home, config); !r) return std::unexpected(r.error());
    if (auto r = check_dns(root); !r) return std::unexpected(r.error());
    if (auto r = check_rule_set_references(root, home, config); !r) return std::unexpected(r.error());
  } catch (const YAML::Exception& error) {
    return std::unexpected(std::string("yaml: ") + error.what());
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  core_log("info", fmt::format("Initial configuration complete, total time: {}ms", elapsed));
  return config;
}

void set_provider_members(CoreConfig& config, const std::string& name, std::vector<ProxyEntry> members) {
  auto provider = std::find_if(config.providers.begin(), config.providers.end(), [&](const ProviderEntry& p) { return p.name == name; });
  if (provider == config.providers.end()) return;
  std::erase_if(config.proxies, [&](const ProxyEntry& p) { return p.provider == name; });
  provider->proxy_names.clear();
  for (auto& member : members) {
    member.from_provider = true;
    member.provider = name;
    provider->proxy_names.push_back(member.name);
  }
  // Provider proxies follow the listed ones in provider order, as the parse placed them.
  auto after = config.proxies.end();
  for (auto it = config.proxies.begin(); it != config.proxies.end(); ++it) {
    const auto owner = std::find_if(config.providers.begin(), config.providers.end(), [&](const ProviderEntry& p) { return p.name == it->provider; });
    if (it->from_provider && owner > provider) {
      after = it;
      break;
    }
  }
  config.proxies.insert(after, std::make_move_iterator(members.begin()), std::make_move_iterator(members.end()));
  for (auto& group : config.groups) group.members = group_members(group, config);
}

void load_providers(CoreConfig& config, const std::string& home) {
  const nlohmann::json control = current_control();
  const nlohmann::json intervals = control.value("providerIntervalMs", nlohmann::json::object());
  const auto now = std::chrono::system_clock::now();
  std::vector<std::optional<Fetched>> fetched(config.loads.size());
  std::vector<std::thread> fetches;
  for (std::size_t i = 0; i < config.loads.size(); ++i) {
    ProviderLoad& load = config.loads[i];
    load.interval = std::chrono::milliseconds(control_ms(intervals, load.name.c_str(), load.interval_s * 1000));
    if (auto cached = usable_cache(load, home)) {
      load.held = std::move(*cached);
      load.updated_at = modified_at(load.cache);
      load.stale = load.interval.count() > 0 && load.updated_at + load.interval < now;
      continue;
    }
    fetches.emplace_back([&load, &home, slot = &fetched[i]] {
      auto result = fetch_and_save(load, home, std::nullopt);
      if (!result) {
        core_log("error", fmt::format("initial {} provider {} error: {}", load.kind, load.name, result.error()));
        return;
      }
      *slot = std::move(*result);
    });
  }
  for (auto& fetch : fetches) fetch.join();
  for (std::size_t i = 0; i < config.loads.size(); ++i) {
    ProviderLoad& load = config.loads[i];
    if (!fetched[i]) continue;
    load.held = fetched[i]->body;
    load.updated_at = std::chrono::system_clock::now();
    if (load.kind == "proxy") set_provider_members(config, load.name, read_proxy_document(*load.held, home).value_or(std::vector<ProxyEntry>{}));
  }
}

std::expected<std::optional<std::vector<ProxyEntry>>, std::string> refresh_provider(ProviderLoad& load, const std::string& home) {
  auto result = fetch_and_save(load, home, load.held);
  load.updated_at = std::chrono::system_clock::now();  // the next fetch is an interval away, whatever this one gave
  if (!result) return std::unexpected(result.error());
  if (!result->changed) return std::nullopt;
  load.held = std::move(result->body);
  if (load.kind != "proxy") return std::optional<std::vector<ProxyEntry>>(std::vector<ProxyEntry>{});
  return std::optional(read_proxy_document(*load.held, home).value_or(std::vector<ProxyEntry>{}));
}

}  // namespace fake_mihomo
