// A subscription's keys that the configuration the core runs on must not keep: the core started on a
// pasted profile that sets them runs.

#include <string>

#include <gtest/gtest.h>

#include "core_backed_app.h"

namespace brimvale::app {
namespace {

using testing_support::CoreBackedApp;

// On Linux a core asked to set iptables for a tproxy port it no longer has ends its apply with status 2.
TEST(RemovedKeysStart, ASubscriptionThatSetsIptablesStarts) {
  CoreBackedApp app;
  app.paste("tproxy-port: 7893\niptables: {enable: true, dns-redirect: false}\n"
            "proxies:\n  - {name: own, type: socks5, server: 127.0.0.1, port: 1}\n"
            "proxy-groups:\n  - {name: Proxy, type: select, proxies: [own]}\nrules:\n  - MATCH,Proxy\n");
  app.start_core();
  EXPECT_EQ(app.ok("runtime_status")["state"], "running");
  for (const auto& exit : app.journal("exit")) EXPECT_NE(exit["reason"], "iptables") << exit;
}

}  // namespace
}  // namespace brimvale::app
