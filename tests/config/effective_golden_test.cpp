// Checked-in expected effective configurations, byte for byte. To regenerate them after an intended
// change, run this suite with BRIMVALE_UPDATE_GOLDEN=1 and review the diff.

#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "effective_fixture.h"

namespace brimvale::profiles {
namespace {

using namespace testing;

enum class PolicyKind { None, MaxNodesZero, PickInGlobalMode, PastedGroup };

std::optional<OpenAiPolicy> policy_of(PolicyKind kind) {
  switch (kind) {
    case PolicyKind::None:
      return std::nullopt;
    case PolicyKind::MaxNodesZero:
      return enabled_policy({"🇭🇰 HK 03", "🇯🇵 JP 02 [2x]", "🇺🇸 US 01"}, 0);
    case PolicyKind::PickInGlobalMode: {
      auto policy = enabled_policy({"🇺🇸 US 01", "🇯🇵 JP 02 [2x]", "true"});
      policy.manual_selection = "🇯🇵 JP 02 [2x]";
      return policy;
    }
    case PolicyKind::PastedGroup:
      return enabled_policy({"🇺🇸 US 01"});
  }
  return std::nullopt;
}

struct GoldenCase {
  std::string_view expected;
  std::string_view source;
  NetworkMode network;
  RoutingMode routing;
  ProxyMode proxy;
  PolicyKind policy;
};

constexpr GoldenCase kCases[] = {
    // An enabled AI policy has no effect while the outbound mode is manual.
    {"subscription_manual_rule", "subscription.yaml", NetworkMode::Manual, RoutingMode::Rule, ProxyMode::Manual,
     PolicyKind::MaxNodesZero},
    {"subscription_system_proxy_global", "subscription.yaml", NetworkMode::SystemProxy, RoutingMode::Global,
     ProxyMode::Ai, PolicyKind::None},
    {"subscription_tun_direct", "subscription.yaml", NetworkMode::Tun, RoutingMode::Direct, ProxyMode::Ai,
     PolicyKind::None},
    {"own_dns_tun_rule", "own_dns.yaml", NetworkMode::Tun, RoutingMode::Rule, ProxyMode::Ai, PolicyKind::None},
    {"subscription_ai_max_nodes_zero", "subscription.yaml", NetworkMode::Manual, RoutingMode::Rule, ProxyMode::Ai,
     PolicyKind::MaxNodesZero},
    {"subscription_ai_pick_global", "subscription.yaml", NetworkMode::Manual, RoutingMode::Global, ProxyMode::Ai,
     PolicyKind::PickInGlobalMode},
    {"pasted_effective_ai", "pasted_effective.yaml", NetworkMode::Manual, RoutingMode::Rule, ProxyMode::Ai,
     PolicyKind::PastedGroup},
};

class EffectiveGolden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(EffectiveGolden, MatchesTheExpectedFileAndBuildingOnItsOutputChangesNothing) {
  const GoldenCase& c = GetParam();
  const auto settings = test_settings(c.network, c.proxy);
  const auto policy = policy_of(c.policy);
  const OpenAiPolicy* policy_ptr = policy ? &*policy : nullptr;

  const auto built = build_or_fail(read_test_file(std::string("fixtures/") + std::string(c.source)), settings,
                                   c.routing, policy_ptr);
  const std::string expected_path = "golden/" + std::string(c.expected) + ".yaml";
  if (std::getenv("BRIMVALE_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(profiles_test_file(expected_path), std::ios::binary) << built.text;
  }
  EXPECT_EQ(built.text, read_test_file(expected_path));

  const auto again = build_or_fail(built.text, settings, c.routing, policy_ptr);
  EXPECT_EQ(again.text, built.text);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, EffectiveGolden, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.expected); });

}  // namespace
}  // namespace brimvale::profiles
