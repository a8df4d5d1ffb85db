#pragma once
// The small configurations the controller tests run the fake core with.

namespace brimvale::fake_core {

// Names with a space, a slash and an emoji, one group of each kind the client meets.
inline constexpr const char* kSmallConfig = R"(mixed-port: {mixed}
mode: rule
proxies:
  - {name: "HK 1", type: ss, server: 127.0.0.1, port: 1, cipher: aes-128-gcm, password: x}
  - {name: "JP/2", type: socks5, server: 127.0.0.1, port: 2}
  - {name: "🇺🇸 US", type: trojan, server: 127.0.0.1, port: 3, password: x, udp: true}
proxy-groups:
  - {name: Proxy, type: select, proxies: [Auto, "HK 1", "JP/2", "🇺🇸 US", DIRECT]}
  - {name: Auto, type: url-test, url: "http://check.test/204", proxies: ["HK 1", "JP/2"]}
  - {name: Backup, type: fallback, proxies: ["JP/2", "HK 1"]}
  - {name: Balance, type: load-balance, proxies: ["HK 1", "JP/2"]}
rules:
  - DOMAIN-SUFFIX,Example.COM,Proxy
  - IP-CIDR,10.0.0.0/8,DIRECT,no-resolve
  - MATCH,Proxy
)";

inline constexpr const char* kSecondConfig = R"(mixed-port: 7999
mode: global
proxies:
  - {name: "SG 9", type: vmess, server: 127.0.0.1, port: 9, uuid: u, alterId: 0, cipher: auto}
proxy-groups:
  - {name: Only, type: select, proxies: ["SG 9"]}
rules:
  - MATCH,Only
)";

}  // namespace brimvale::fake_core
