/*
 * Checks the JSON written for network probes, ingress states and safety reports, and the words of
 * the network enums. The records are built in memory and compared as compact text. A probe carries
 * two optional parts, the status received and the failure kind, and the cases show how they
 * combine. The last test goes the other way and feeds written mode names to both JSON readers.
 */
#include "records/network.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "util/json_write.h"

namespace brimvale {
namespace {

// Builds a check that got an HTTP answer. Success means the status equals the expected 401, so
// answered(401) succeeds and answered(503) does not. The failure kind stays empty in both cases,
// because an unexpected status is still an answer.
ProbeCheck answered(std::uint16_t status) {
  return {"openai", "https://api.openai.com/v1/models", status == 401, 401, status, 230, "HTTP 状态码 " + std::to_string(status),
          std::nullopt};
}

// Absent parts are written as null and not dropped. In the silent case the actual status is null
// and the kind is `timeout`, so a consumer can tell a wrong answer from no answer.
TEST(ProbeCheck, AnswerWritesItsStatusAndNoFailureKindWhileSilenceWritesTheKind) {
  ProbeCheck silent{"google", "https://www.google.com/generate_204", false, 204, std::nullopt, 12000, "请求超时", ProbeFailureKind::Timeout};
  const std::pair<ProbeCheck, std::string> cases[] = {
      {answered(401),
       R"({"target":"openai","url":"https://api.openai.com/v1/models","success":true,"expectedStatus":401,)"
       R"("actualStatus":401,"latencyMs":230,"detail":"HTTP 状态码 401","failureKind":null})"},
      {answered(503),
       R"({"target":"openai","url":"https://api.openai.com/v1/models","success":false,"expectedStatus":401,)"
       R"("actualStatus":503,"latencyMs":230,"detail":"HTTP 状态码 503","failureKind":null})"},
      {silent,
       R"({"target":"google","url":"https://www.google.com/generate_204","success":false,"expectedStatus":204,)"
       R"("actualStatus":null,"latencyMs":12000,"detail":"请求超时","failureKind":"timeout"})"},
  };
  for (const auto& [check, json] : cases) EXPECT_EQ(to_compact_json(to_json_value(check)), json);
}

// Kinds are compared through word_of, while states are checked inside a written IngressStatus,
// which also fixes its key order. A new enumerator needs a row here to be covered.
TEST(ProbeCheck, FailureKindsAndIngressStatesHaveTheirWords) {
  using enum ProbeFailureKind;
  const std::pair<ProbeFailureKind, std::string_view> kinds[] = {
      {Timeout, "timeout"}, {Certificate, "certificate"}, {Tls, "tls"}, {TlsHandshakeInterrupted, "tls_handshake_interrupted"},
      {Dns, "dns"},         {Tunnel, "tunnel"},           {Connect, "connect"}, {Other, "other"},
  };
  for (const auto& [kind, word] : kinds) EXPECT_EQ(json::word_of(kind), word);

  const std::pair<IngressState, std::string_view> states[] = {
      {IngressState::Stopped, "stopped"},         {IngressState::SystemProxy, "system_proxy"},
      {IngressState::Tun, "tun"},                 {IngressState::LocalOnly, "local_only"},
      {IngressState::Unavailable, "unavailable"}, {IngressState::Unknown, "unknown"},
  };
  for (const auto& [state, word] : states) {
    EXPECT_EQ(to_compact_json(to_json_value(IngressStatus{state, "x"})), R"({"state":")" + std::string(word) + R"(","message":"x"})");
  }
}

// Empty lists must be written as `[]`, not as null or a missing key. The first case also pins the
// text of kDirectProbeEndpoint, `system-tun`, which stands where a proxy URL would otherwise be.
TEST(NetworkSafetyReport, ChecksAndWarningsAreArraysEvenWhenEmpty) {
  EXPECT_EQ(to_compact_json(to_json_value(NetworkSafetyReport{true, std::string(kDirectProbeEndpoint), {}, {}})),
            R"({"success":true,"proxyEndpoint":"system-tun","checks":[],"warnings":[]})");
  EXPECT_EQ(to_compact_json(to_json_value(NetworkSafetyReport{false, "http://127.0.0.1:7890", {answered(503)}, {"OpenAI 不可达", "b"}})),
            R"({"success":false,"proxyEndpoint":"http://127.0.0.1:7890","checks":[{"target":"openai",)"
            R"("url":"https://api.openai.com/v1/models","success":false,"expectedStatus":401,"actualStatus":503,)"
            R"("latencyMs":230,"detail":"HTTP 状态码 503","failureKind":null}],"warnings":["OpenAI 不可达","b"]})");
}

// Wraps the name in quotes to form a JSON document, then reads it straight from the text and again
// through a parsed value tree. Both must return the mode it came from, so the name function and
// the readers cannot drift apart.
TEST(NetworkMode, NameIsTheWordTheReadersAccept) {
  for (const auto mode : {NetworkMode::Manual, NetworkMode::SystemProxy, NetworkMode::Tun}) {
    const std::string name = network_mode_name(mode);
    EXPECT_EQ(json::read_document<NetworkMode>("\"" + name + "\"").value(), mode) << name;
    EXPECT_EQ(json::read_value<NetworkMode>(json::parse_value_tree("\"" + name + "\"").value()).value(), mode) << name;
  }
  // The loop would still pass if names and readers changed together, so one literal word is pinned
  // as well.
  EXPECT_EQ(network_mode_name(NetworkMode::SystemProxy), "system_proxy");
}

}  // namespace
}  // namespace brimvale
