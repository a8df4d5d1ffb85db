// The compatibility verdict over the live settings, the proxy-text reading behind it, and the
// loopback bypass rule.

#include "proxy/system_proxy_check.h"

#include <string>

#include <gtest/gtest.h>

#include "support/fake_registry.h"
#include "support/faulty_internet_settings.h"

namespace brimvale::proxy {
namespace {

using platform::InternetTextValue;

// One case's registry contents. An empty server or script stands for a value that is absent, which
// differs from an empty text.
struct Live {
  std::uint32_t enable = 0;
  std::optional<std::string> server;
  std::optional<std::string> pac;
};

TEST(SystemProxyCompatibility, JudgesTheLiveSettingsForTheMixedPort) {
  struct Case {
    const char* name;
    Live live;
    bool configured;
    bool compatible;
    std::optional<std::string> resolved;
    std::string_view detail;
  };
  const Case cases[] = {
      {"our own form", {1, "127.0.0.1:7890", std::nullopt}, true, true, "http://127.0.0.1:7890", kFormatPassedDetail},
      {"per-protocol form", {1, "http=127.0.0.1:7890;https=127.0.0.1:7890", std::nullopt}, false, false, std::nullopt,
       kNotOurFormatDetail},
      {"switched off", {0, "127.0.0.1:7890", std::nullopt}, false, false, std::nullopt, kNotOurFormatDetail},
      {"a script beside our server", {1, "127.0.0.1:7890", "http://pac/"}, false, false, "http://127.0.0.1:7890",
       kNotOurFormatDetail},
      {"another port", {1, "127.0.0.1:7891", std::nullopt}, false, false, "http://127.0.0.1:7891", kNotOurFormatDetail},
      {"a name for loopback", {1, "localhost:7890", std::nullopt}, false, false, "http://localhost:7890",
       kNotOurFormatDetail},
      {"no server", {1, std::nullopt, std::nullopt}, false, false, std::nullopt, kNotOurFormatDetail},
  };
  for (const Case& c : cases) {
    // A new store for each case keeps values of the previous row from leaking into this one.
    test_support::FakeRegistryStore store;
    platform::RegistryInternetSettings internet(store);
    ASSERT_TRUE(internet.write_value(InternetTextValue::ProxyServer, c.live.server));
    ASSERT_TRUE(internet.write_value(InternetTextValue::AutoConfigUrl, c.live.pac));
    ASSERT_TRUE(internet.write_enable(c.live.enable));

    // Settings that do not fit are a successful check with compatible set to false; an error is
    // kept for settings that cannot be read.
    const auto checked = check_system_proxy_compatibility(internet, 7890);
    ASSERT_TRUE(checked.has_value()) << c.name;
    // One server text serves both schemes, so the HTTP and HTTPS results must agree in every row.
    EXPECT_EQ(*checked, (SystemProxyCompatibility{
                            .supported = true,
                            .system_configured = c.configured,
                            .compatible = c.compatible,
                            .expected_proxy = "http://127.0.0.1:7890",
                            .resolved_http = c.resolved,
                            .resolved_https = c.resolved,
                            .detail = std::string(c.detail),
                        }))
        << c.name;
  }
}

TEST(SystemProxyCompatibility, ASettingsReadFailureIsThePlatformError) {
  test_support::FakeRegistryStore store;
  platform::RegistryInternetSettings registry(store);
  // The wrapper sits between the check and the registry and fails the reads, so the injected text
  // must come through unchanged as a platform error.
  test_support::FaultyInternetSettings internet(registry);
  internet.fail_reads(true);
  const auto checked = check_system_proxy_compatibility(internet, 7890);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error(), AppError::platform(std::string(test_support::kInjectedFailureText)));
}

TEST(ProxyText, ReadsAsAnHttpClientDoes) {
  struct Case {
    std::string_view text;
    std::optional<std::string> proxy;
  };
  const Case cases[] = {
      {"127.0.0.1:7890", "http://127.0.0.1:7890"},
      {"HTTP://Proxy.Example:8080/", "http://proxy.example:8080"},
      {"https://proxy.example", "https://proxy.example:443"},
      {"proxy.example", "http://proxy.example:80"},
      {"user:secret@10.0.0.1:3128", "http://10.0.0.1:3128"},
      {"[::1]:7890", "http://[::1]:7890"},
      {"socks5://127.0.0.1:1080", "socks5://127.0.0.1:1080"},
      {"socks5://127.0.0.1", std::nullopt},  // no port known for socks
      {"ftp://127.0.0.1:21", std::nullopt},
      {"http=127.0.0.1:7890;https=127.0.0.1:7890", std::nullopt},
      {"127.0.0.1:99999", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto proxy = parse_proxy_text(c.text);
    EXPECT_EQ(proxy ? std::optional(proxy->text()) : std::nullopt, c.proxy) << c.text;
  }
}

TEST(ProxyMatcher, UsesOneProxyPerSchemeAndNoneForOthers) {
  // The two ports differ only to show which proxy was picked: 1 for http and 2 for https.
  const ProxyMatcher matcher("127.0.0.1:1", "127.0.0.1:2");
  EXPECT_EQ(resolve_proxy_for_url(matcher, "http://chatgpt.com/"), "http://127.0.0.1:1");
  EXPECT_EQ(resolve_proxy_for_url(matcher, "https://chatgpt.com/backend-api/codex/responses"), "http://127.0.0.1:2");
  // A scheme without a proxy of its own does not borrow the http one, and an unparsable URL gives
  // the same empty result rather than an error.
  EXPECT_EQ(resolve_proxy_for_url(matcher, "ws://chatgpt.com/"), std::nullopt);
  EXPECT_EQ(resolve_proxy_for_url(matcher, "not a url"), std::nullopt);
  EXPECT_EQ(resolve_proxy_for_url(ProxyMatcher(std::nullopt, std::nullopt), "http://chatgpt.com/"), std::nullopt);
}

TEST(LoopbackBypassProxyRule, SendsLoopbackDirectlyAndEverythingElseThroughTheProxy) {
  const auto rule = loopback_bypass_proxy_rule("127.0.0.1:7890");
  struct Case {
    std::string_view target;
    std::optional<std::string> proxy;
  };
  const Case cases[] = {
      {"http://localhost:9090/", std::nullopt},
      {"http://[::1]:9090/", std::nullopt},
      {"http://[0:0:0:0:0:0:0:1]/x", std::nullopt},
      {"https://127.0.0.1/", std::nullopt},
      {"http://LOCALHOST/", std::nullopt},
      {"https://sub.example.com/feed", "http://127.0.0.1:7890"},
      {"http://127.0.0.2/", "http://127.0.0.1:7890"},
      {"http://localhost.example/", "http://127.0.0.1:7890"},
      {"no host at all", "http://127.0.0.1:7890"},
  };
  for (const Case& c : cases) EXPECT_EQ(rule.proxy_for(c.target), c.proxy) << c.target;
  EXPECT_EQ(loopback_bypass_proxy_rule("http://127.0.0.1:1/").proxy_for("https://a.example/"), "http://127.0.0.1:1/");
}

}  // namespace
}  // namespace brimvale::proxy
