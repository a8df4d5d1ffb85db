// The download route: which way a download travels, what the client refuses to follow, and that no
// proxy of the environment ever takes part.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "profiles/subscription_fixture.h"
#include "records/subscription_task.h"
#include "support/fake_core_harness.h"
#include "support/loopback_server.h"

namespace brimvale::profiles::test_subs {
namespace {

using brimvale::testing::ScriptedAnswer;
using brimvale::testing::SubscriptionServer;

// Runs downloads against loopback servers and a fake core and judges them from both ends: the
// result and the route label on the client side, the journals of servers and proxies on the other.
// A test scripts its servers, resolves DownloadOptions into a context through the fixture, then
// fetches with that context. The fixture's core_phase_ and mixed_port_ reach the resolver through
// callbacks that read the fields when called, so they are set before the context is made. The
// fetched URLs carry the token query, which gives the fixture's TearDown something to look for in
// log lines and events.
const std::string kRouteYaml = "proxies: []\n";

// The location goes into the header untouched, so a test can pass an absolute URL, a path from the
// root or a relative reference and leave resolving it to the client.
ScriptedAnswer redirect_to(const std::string& location) { return {.status = 302, .headers = {{"Location", location}}}; }

class SubscriptionRouteTest : public SubscriptionFixture {
 protected:
  SubscriptionServer server_;
};

TEST_F(SubscriptionRouteTest, ALocalProxyNeedsAPort) {
  // An absent port and port 0 are refused alike, while the route is resolved and before a fetch
  // exists.
  for (const auto& port : {std::optional<std::uint16_t>{}, std::optional<std::uint16_t>{0}}) {
    const auto route = resolve_subscription_download_route(route_source(), {DownloadPath::LocalProxy, port}, new_task());
    ASSERT_FALSE(route.has_value());
    EXPECT_EQ(route.error().kind, AppError::Kind::InvalidInput);
    EXPECT_EQ(route.error().text, kLocalProxyPortMissingText);
  }
  // 65535 is the top of the port range. Resolving connects to nothing, so no proxy has to listen
  // there.
  auto task = new_task();
  ASSERT_TRUE(resolve_subscription_download_route(route_source(), {DownloadPath::LocalProxy, 65535}, task).has_value());
  EXPECT_EQ(subscription_task_snapshot(*task).path, kRouteLocalProxy);
  // A port given with another way is ignored.
  auto direct = new_task();
  // Port 0 is the value refused above for LocalProxy; here it must not even be looked at.
  ASSERT_TRUE(resolve_subscription_download_route(route_source(), {DownloadPath::Direct, 0}, direct).has_value());
  EXPECT_EQ(subscription_task_snapshot(*direct).path, kRouteDirect);
}

TEST_F(SubscriptionRouteTest, FollowingTheCoreUsesItsMixedPortOnlyWhileItRuns) {
  const fake_core::TempDir dir;
  fake_core::RunningCore core(dir, "mixed-port: {mixed}\nmode: rule\nproxies: []\nproxy-groups: []\nrules: []\n");
  const std::string destination = "sub.example:" + std::to_string(server_.port());
  // The fake core sends a tunnel for sub.example to the loopback server. The client itself cannot
  // resolve that name, so a fetch that succeeds must have gone through the core.
  core.set_control({{"remap", {{destination, "127.0.0.1:" + std::to_string(server_.port())}}}});
  server_.script("/sub", {{.body = kRouteYaml}});
  mixed_port_ = static_cast<std::uint16_t>(core.mixed_port());
  const std::string url = server_.url("/sub" + kTokenQuery, "sub.example");
  const DownloadOptions follow{DownloadPath::FollowCore, std::nullopt};

  // Changing the field is enough to change the core's state: the next context() call makes a route
  // source whose callback reads it.
  core_phase_ = CoreRunState::Running;
  auto through_core = new_task();
  const auto fetched = fetch(url, context(through_core, follow));
  ASSERT_TRUE(fetched.has_value()) << error_text(fetched);
  EXPECT_EQ(subscription_task_snapshot(*through_core).path, kRouteOwnCore);
  // Counts the tunnels the core was asked for to sub.example. The journal is read anew on each
  // call, so the same lambda serves before and after the direct attempts.
  const auto proxied = [&] {
    std::size_t count = 0;
    for (const auto& entry : core.journal()) {
      if (entry.value("kind", "") == "proxy" && entry.value("target", "").find("sub.example") != std::string::npos) ++count;
    }
    return count;
  };
  EXPECT_EQ(proxied(), 1u);

  // Starting or stopped: direct, so the name is looked up here and the core sees nothing.
  for (const auto phase : {CoreRunState::Starting, CoreRunState::Stopped}) {
    core_phase_ = phase;
    auto direct = new_task();
    // The failure is the expected sign of a direct attempt: .example is a reserved top-level name
    // that does not resolve. The label then confirms the route.
    EXPECT_FALSE(fetch(url, context(direct, follow)).has_value());
    EXPECT_EQ(subscription_task_snapshot(*direct).path, kRouteDirect);
  }
  // Still the one tunnel of the first fetch; a second would mean that a core not yet running had
  // been used.
  EXPECT_EQ(proxied(), 1u);

  // A redirect from a remote server to a plain-http service on this machine is not followed.
  SubscriptionServer local(SubscriptionServer::Scheme::Http);
  local.script("/admin", {{.body = kRouteYaml}});
  // The first hop goes to sub.example through the core, so to the client it is a remote server,
  // although the bytes come from this machine.
  server_.script("/bounce", {redirect_to(local.url("/admin"))});
  core_phase_ = CoreRunState::Running;
  // A redirect that is refused ends the download with the redirect's own status as the error.
  EXPECT_EQ(error_text(fetch(server_.url("/bounce" + kTokenQuery, "sub.example"), context(new_task(), follow))),
            "HTTP 302");
  // The status alone would not show whether the target had been contacted first; the empty journal
  // does.
  EXPECT_TRUE(local.journal().empty());
}

TEST_F(SubscriptionRouteTest, LoopbackUrlsGoDirectlyOnAProxiedRoute) {
  // The proxy answers 502 to whatever reaches it, so a download sent through it could not succeed.
  brimvale::testing::LoopbackServer proxy([](const brimvale::testing::SeenRequest&) { return brimvale::testing::Answer{.status = 502}; });
  server_.script("/sub", {{.body = kRouteYaml}});
  auto task = new_task();
  // One context serves both hosts: the choice to bypass the proxy depends on the URL being
  // fetched, not just on the options.
  const auto ctx = context(task, {DownloadPath::LocalProxy, static_cast<std::uint16_t>(proxy.port())});
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    const auto fetched = fetch(server_.url("/sub" + kTokenQuery, host), ctx);
    EXPECT_TRUE(fetched.has_value()) << host << ": " << error_text(fetched);
  }
  EXPECT_TRUE(proxy.requests().empty());
  // The task ends up labelled with the way the download really went, not with the LocalProxy that
  // was asked for.
  EXPECT_EQ(subscription_task_snapshot(*task).path, kRouteDirect);
}

// The proxy reached the tunnel's server for nobody: the server could not be reached, not a transfer
// that broke off.
TEST_F(SubscriptionRouteTest, ATunnelTheLocalProxyRefusesIsAConnectionFailure) {
  // A proxy that answers every tunnel request it is sent with 502 and notes its request line.
  const brimvale::testing::ListeningSocket listening = brimvale::testing::listen_on_loopback();
  // Written by the answering thread and read here only after join(), so it needs no lock.
  std::vector<std::string> asked;
  std::thread answering([&] {
    for (;;) {
      // Blocks until a client connects. The shutdown of the listening socket further down makes it
      // fail, which is how the thread ends.
      const int connection = ::accept(listening.fd, nullptr, nullptr);
      if (connection < 0) return;
      std::string head;
      char buffer[1024];
      // A request head may arrive in several pieces, so reading goes on to the blank line that
      // ends it. A closed or failed connection ends the loop too.
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
      }
      asked.push_back(head.substr(0, head.find("\r\n")));
      const std::string_view refusal = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
      (void)::send(connection, refusal.data(), refusal.size(), MSG_NOSIGNAL);
      ::close(connection);
    }
  });
  const auto fetched = fetch("https://sub.example/sub" + kTokenQuery,
                             context(new_task(), {DownloadPath::LocalProxy, static_cast<std::uint16_t>(listening.port)}));
  ::shutdown(listening.fd, SHUT_RDWR);
  ::close(listening.fd);
  // Joined ahead of the first ASSERT: a failed ASSERT returns from the test, and destroying a
  // thread that is still joinable terminates the process.
  answering.join();
  ASSERT_FALSE(fetched.has_value());
  EXPECT_EQ(fetched.error(), AppError::subscription("订阅服务器连接失败"));
  EXPECT_EQ(subscription_error_kind(fetched.error()), "connection");
  ASSERT_FALSE(asked.empty());
  // The URL names no port, so the tunnel request shows the https default, 443.
  EXPECT_TRUE(asked.front().starts_with("CONNECT sub.example:443 ")) << asked.front();
}

TEST_F(SubscriptionRouteTest, FourRedirectsAreFollowedAndAFifthIsAnswered) {
  // The chain mixes forms of Location: a path from the root, an absolute URL and a reference
  // relative to /r3 that carries a token of its own.
  server_.script("/r1", {redirect_to("/r2")});
  server_.script("/r2", {redirect_to(server_.url("/r3"))});
  server_.script("/r3", {redirect_to("r4?token=SECRET123")});
  server_.script("/r4", {redirect_to("/final")});
  server_.script("/final", {{.body = kRouteYaml}});
  const auto followed = fetch(server_.url("/r1" + kTokenQuery), context(nullptr));
  ASSERT_TRUE(followed.has_value()) << error_text(followed);
  const auto seen = server_.journal();
  // Four redirects make five requests: /r1, /r2, /r3, /r4 and /final.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen.back().target, "/final");
  // A Referer would hand the URL of the previous hop, token included, to the next server.
  for (const auto& request : seen) EXPECT_EQ(request.header("Referer"), nullptr);

  // One more hop in front makes /r4's answer the fifth redirect, so its 302 is returned and /final
  // is not asked for.
  server_.script("/r0", {redirect_to("/r1")});
  EXPECT_EQ(error_text(fetch(server_.url("/r0" + kTokenQuery), context(nullptr))), "HTTP 302");

  // https to plain http elsewhere is never followed; loopback to loopback is.
  server_.script("/down", {redirect_to("http://sub.example/x")});
  EXPECT_EQ(error_text(fetch(server_.url("/down" + kTokenQuery), context(nullptr))), "HTTP 302");
  SubscriptionServer local(SubscriptionServer::Scheme::Http);
  local.script("/y", {{.body = kRouteYaml}});
  server_.script("/local", {redirect_to(local.url("/y", "localhost"))});
  // This also steps down from https to plain http, but both ends are loopback, which is what lets
  // it through.
  EXPECT_TRUE(fetch(server_.url("/local" + kTokenQuery), context(nullptr)).has_value());
  EXPECT_EQ(local.journal().size(), 1u);
}

TEST_F(SubscriptionRouteTest, ProxiesOfTheEnvironmentNeverTakePart) {
  brimvale::testing::LoopbackServer trap([](const brimvale::testing::SeenRequest&) { return brimvale::testing::Answer{.status = 502}; });
  const std::string address = "http://127.0.0.1:" + std::to_string(trap.port());
  const char* names[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"};
  // The environment belongs to the whole process, so the variables are removed again before the
  // results are checked. The no_proxy forms are cleared as well, since an exclusion of loopback
  // could hide a use of the trap.
  for (const char* name : names) ::setenv(name, address.c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  server_.script("/sub", {{.body = kRouteYaml}});
  SubscriptionServer plain(SubscriptionServer::Scheme::Http);
  plain.script("/sub", {{.body = kRouteYaml}});
  const bool https_ok = fetch(server_.url("/sub" + kTokenQuery), context(nullptr)).has_value();
  const bool http_ok = fetch(plain.url("/sub" + kTokenQuery), context(nullptr)).has_value();
  // Through the core's port too: the environment's proxy is not the one the client takes.
  brimvale::testing::LoopbackServer chosen([](const brimvale::testing::SeenRequest&) { return brimvale::testing::Answer{.status = 502}; });
  // sub.example is not loopback, so this download does take a proxy: the chosen one, whose 502
  // makes it fail. Had the environment won, the trap would have seen the request.
  const auto via_chosen = fetch("https://sub.example/sub" + kTokenQuery,
                                context(nullptr, {DownloadPath::LocalProxy, static_cast<std::uint16_t>(chosen.port())}));
  for (const char* name : names) ::unsetenv(name);
  EXPECT_TRUE(https_ok);
  EXPECT_TRUE(http_ok);
  EXPECT_FALSE(via_chosen.has_value());
  EXPECT_TRUE(trap.requests().empty());
}

TEST_F(SubscriptionRouteTest, ACancelBeforeTheRouteStillRecordsItsLabel) {
  auto task = new_task();
  // The cancel is accepted before a route exists, so the resolver is the first to meet it.
  ASSERT_TRUE(request_subscription_task_cancel(*task));
  const auto route = resolve_subscription_download_route(route_source(), direct_route(), task);
  ASSERT_FALSE(route.has_value());
  EXPECT_EQ(route.error(), subscription_task_cancelled_error());
  // The label is recorded before the cancel ends the resolution, so a cancelled task still shows
  // which way it would have gone.
  EXPECT_EQ(subscription_task_snapshot(*task).path, kRouteDirect);
}

}  // namespace
}  // namespace brimvale::profiles::test_subs
