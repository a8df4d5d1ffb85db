/*
 * Pins the compact JSON written for the two system proxy reports, including key order. An absent
 * optional keeps its key and gets null, so the set of keys does not depend on the state.
 */
#include "records/system_proxy_status.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "util/json_write.h"

namespace brimvale {
namespace {

TEST(SystemProxyStatus, WritesPlatformWordAndNullPathWhenUnresolved) {
  // Neither case passes a platform, so the word comes from the record or its writer. The path
  // holds single backslashes, which JSON doubles.
  const std::pair<SystemProxyStatus, std::string> cases[] = {
      {SystemProxyStatus{}, R"({"active":false,"snapshotPath":null,"platform":"windows"})"},
      {SystemProxyStatus{true, "C:\\data\\runtime\\system-proxy-snapshot.json"},
       R"({"active":true,"snapshotPath":"C:\\data\\runtime\\system-proxy-snapshot.json","platform":"windows"})"},
  };
  for (const auto& [status, json] : cases) EXPECT_EQ(to_compact_json(to_json_value(status)), json);
}

TEST(SystemProxyCompatibility, WritesKeysInOrderWithUnresolvedProxiesAsNull) {
  const SystemProxyCompatibility foreign{true, false, false, "http://127.0.0.1:7890", std::nullopt, "http://10.0.0.1:8080",
                                         "系统代理未指向本应用"};
  EXPECT_EQ(to_compact_json(to_json_value(foreign)),
            R"({"supported":true,"systemConfigured":false,"compatible":false,"expectedProxy":"http://127.0.0.1:7890",)"
            R"("resolvedHttp":null,"resolvedHttps":"http://10.0.0.1:8080","detail":"系统代理未指向本应用"})");
}

}  // namespace
}  // namespace brimvale
