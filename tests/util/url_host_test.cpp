#include "util/url_host.h"

#include <gtest/gtest.h>

namespace brimvale {
namespace {

TEST(UrlHost, ShowsTheHostAsABrowserWould) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://user:pass@Sub.Example.COM:8443/path?token=abc#frag", "sub.example.com"},
      {"HTTPS://EXAMPLE.com", "example.com"},
      {"  https://a.example/ \n", "a.example"},
      {"ht\ttps://a.exa\nmple/", "a.example"},
      {"https:///a.example//x", "a.example"},
      {"https:\\\\a.example\\x", "a.example"},
      {"https://a@b@c.example:/", "c.example"},
      {"https://a.example:00443/", "a.example"},
      {"https://%41.example/", "a.example"},
      {"http://0x7f.1/", "127.0.0.1"},
      {"http://192.168.001.010:80/", "192.168.1.8"},
      {"http://3232235777/", "192.168.1.1"},
      {"http://[::FFFF:1.2.3.4]:80/", "[::ffff:102:304]"},
      {"http://[2001:DB8:0:0:1:0:0:1]/", "[2001:db8::1:0:0:1]"},
      {"http://[0:0:0:0:0:0:0:1]/", "[::1]"},
      {"https://Bücher.Example/x", "xn--bcher-kva.example"},
      {"https://例え.テスト/", "xn--r8jz45g.xn--zckzah"},
      {"sub://Host.Example:1/x", "Host.Example"},
      {"file://server/share", "server"},
      {"file://[::1]/x", "[::1]"},
  };
  for (const auto& [url, host] : cases) EXPECT_EQ(url_host(url), std::optional<std::string>(host)) << url;
}

TEST(UrlHost, GivesNoneWhenTheUrlDoesNotParseOrNamesNoHost) {
  for (std::string_view url : {"", "not a url", "sub.example.com/x", "://a.example", "1http://a.example",
                               "https://", "https://user@", "https://a b.example/", "https://a<b.example/",
                               "https://a.example:99999/", "https://a.example:80x/", "https://[::1/",
                               "https://[::1]x/", "https://[12345::]/", "http://1.2.3.256/", "http://1.2.3.4.5/",
                               "http://0x100000000/", "http://a%2fb.example/", "mailto:ops@example.com",
                               "data:text/plain,x", "file:///etc/passwd", "file://localhost/x", "file://[::1",
                               "file://u@server/x", "file://server:80/x"})
    EXPECT_EQ(url_host(url), std::nullopt) << url;
}

}  // namespace
}  // namespace brimvale
