// The configuration "载入示例" puts into the YAML editor: one local SOCKS5 node, one group, two rules.

export const SAMPLE_YAML = `mixed-port: 7890
mode: rule
log-level: info
ipv6: false
proxies:
  - name: "本地 SOCKS5 示例"
    type: socks5
    server: 127.0.0.1
    port: 1080
proxy-groups:
  - name: PROXY
    type: select
    proxies:
      - "本地 SOCKS5 示例"
      - DIRECT
rules:
  - DOMAIN-SUFFIX,example.com,PROXY
  - MATCH,DIRECT
dns:
  enable: true
  enhanced-mode: fake-ip
  nameserver:
    - 223.5.5.5
    - 119.29.29.29
`;
