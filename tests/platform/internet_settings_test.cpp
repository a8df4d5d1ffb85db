// The Internet Settings as kept in the registry store: what reads as which value, and the types
// and bytes a write leaves.

#include "platform/internet_settings.h"

#include <gtest/gtest.h>

#include "support/fake_registry.h"

namespace brimvale::platform {
namespace {

// Checks the proxy settings against a registry double, with a fresh store for each test. One test
// seeds values straight into the store and reads them back through the settings object; another
// writes through that object and compares the stored type and bytes. The last plants faults in the
// store and expects them back as errors. A number is laid out as four bytes, least significant
// first, so 0x01020304 becomes 04 03 02 01.
RegistryValue dword(std::uint32_t number) {
  return {.type = RegistryType::Dword,
          .data = {static_cast<std::uint8_t>(number), static_cast<std::uint8_t>(number >> 8),
                   static_cast<std::uint8_t>(number >> 16), static_cast<std::uint8_t>(number >> 24)}};
}

// Works on a copy and changes only the type label, so the bytes stay exactly as the text helper
// made them.
RegistryValue retyped(RegistryValue value, RegistryType type) {
  value.type = type;
  return value;
}

TEST(RegistryInternetSettings, ReadsOnlySuitableTypesAndTakesTheRestAsAbsent) {
  test_support::FakeRegistryStore store;
  RegistryInternetSettings settings(store);
  const auto empty = settings.read();
  ASSERT_TRUE(empty.has_value()) << "a key nobody wrote reads as no values";
  EXPECT_EQ(*empty, InternetProxyValues{});

  store.set(kInternetSettingsKey, kProxyEnableName, dword(1));
  store.set(kInternetSettingsKey, kProxyServerName, retyped(registry_text("127.0.0.1:1"), RegistryType::ExpandSz));
  // Two strings, each ended by a zero, and the list's own zero.
  RegistryValue multi = registry_text("a");
  multi.data.insert(multi.data.end(), {'b', 0, 0, 0});
  store.set(kInternetSettingsKey, kProxyOverrideName, retyped(multi, RegistryType::MultiSz));
  // A number under a text name must read as absent, without failing the values around it.
  store.set(kInternetSettingsKey, kAutoConfigUrlName, dword(7));
  auto read = settings.read();
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, (InternetProxyValues{.proxy_enable = 1, .proxy_server = "127.0.0.1:1", .proxy_override = "a\nb",
                                        .auto_config_url = std::nullopt}));

  // The flag has no absent state: an unsuitable type gives 0, where the text values give nullopt.
  store.set(kInternetSettingsKey, kProxyEnableName, registry_text("1"));
  store.set(kInternetSettingsKey, kProxyServerName, RegistryValue{.type = RegistryType::Sz, .data = {0x41}});
  read = settings.read();
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->proxy_enable, 0u) << "text is not a number";
  EXPECT_EQ(read->proxy_server, std::nullopt) << "an odd byte count is no UTF-16";
}

TEST(RegistryInternetSettings, WritesTextAsRegSzTheFlagAsDwordAndDeletesAbsentValues) {
  test_support::FakeRegistryStore store;
  RegistryInternetSettings settings(store);
  ASSERT_TRUE(settings.write_value(InternetTextValue::AutoConfigUrl, std::nullopt)) << "deleting nothing succeeds";
  ASSERT_TRUE(settings.write_value(InternetTextValue::ProxyOverride, "<local>"));
  // Four different bytes show up a swapped order, and a flag cut down to 0 or 1.
  ASSERT_TRUE(settings.write_enable(0x01020304));
  EXPECT_EQ(store.value(kInternetSettingsKey, kProxyOverrideName), registry_text("<local>"));
  EXPECT_EQ(store.value(kInternetSettingsKey, kProxyEnableName), dword(0x01020304));
  // An absent text removes the stored value itself; an empty string left behind would not equal
  // nullopt below.
  ASSERT_TRUE(settings.write_value(InternetTextValue::ProxyOverride, std::nullopt));
  EXPECT_EQ(store.value(kInternetSettingsKey, kProxyOverrideName), std::nullopt);

  ASSERT_TRUE(settings.notify(kSettingsChangedOption));
  ASSERT_TRUE(settings.notify(kRefreshOption));
  EXPECT_EQ(settings.notified_options(), (std::vector<std::uint32_t>{39, 37}));
}

TEST(RegistryInternetSettings, StoreFailuresArePlatformErrorsWithTheSystemsText) {
  test_support::FakeRegistryStore store;
  RegistryInternetSettings settings(store);
  // Neither fault names an error code, so the 5 expected below is the double's default.
  store.add_fault({.operation = test_support::RegistryOperation::Read});
  store.add_fault({.operation = test_support::RegistryOperation::Write});
  const auto read = settings.read();
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind, AppError::Kind::Platform);
  EXPECT_NE(read.error().text.find("os error 5"), std::string::npos) << read.error().text;
  const auto written = settings.write_enable(1);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind, AppError::Kind::Platform);
}

}  // namespace
}  // namespace brimvale::platform
