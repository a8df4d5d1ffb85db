// Keys the configuration writer must spell so the core reads them back: provider names past the
// reader's 1,024-character limit for an implicit key, and a provider that takes its fields through a
// `!!merge`-tagged merge key. A pasted profile holding them is applied and runs on the fake core.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "storage/data_folder.h"
#include "support/fake_core_app.h"
#include "support/fake_core_harness.h"
#include "util/yaml_value.h"

namespace brimvale::app {
namespace {

using nlohmann::json;

// The profile goes in through the app's own call, the file written for the core is parsed back,
// and the core is then started on that same text, so a badly spelled key shows up either in the
// parse or in the running list.
TEST(WrittenKeys, LongProviderNamesAndATaggedMergeKeyRunOnTheCore) {
  const std::string latin(5000, 'p');
  // 600 characters of three UTF-8 bytes each make 1,800 bytes, so this name passes 1,024 only when
  // bytes are counted; the Latin name, at 5,000, passes it either way.
  std::string chinese;
  for (int i = 0; i < 600; ++i) chinese += "节";
  // The long names need the explicit "? key" form here, since an implicit key of that length could
  // not be read. The &inline anchor has to come before the alias that uses it. The merged provider
  // states only its payload, so its type can come from nowhere but the merge, while its own
  // payload takes precedence over the inherited one.
  const std::string source = "mode: rule\n"
                             "proxies:\n"
                             "  - {name: \"HK 1\", type: socks5, server: 127.0.0.1, port: 1}\n"
                             "proxy-providers:\n"
                             "  ? " + latin + "\n"
                             "  : &inline {type: inline, payload: [{name: \"L 1\", type: socks5, server: 127.0.0.1, port: 2}]}\n"
                             "  ? " + chinese + "\n"
                             "  : {type: inline, payload: [{name: \"C 1\", type: socks5, server: 127.0.0.1, port: 3}]}\n"
                             "  merged:\n"
                             "    !!merge <<: *inline\n"
                             "    payload: [{name: \"M 1\", type: socks5, server: 127.0.0.1, port: 4}]\n"
                             "proxy-groups:\n"
                             "  - {name: Out, type: select, proxies: [\"HK 1\"], use: [" + latin + ", " + chinese + ", merged]}\n"
                             "rules:\n"
                             "  - MATCH,Out\n";
  test::FakeCoreApp core;
  const auto created = core.test_app().call("create_inline_profile", json{{"displayName", "Long names"}, {"source", source}}.dump());
  ASSERT_TRUE(created) << created.error().dump();

  const auto active_path = core.data_folder() / storage::kRuntimeFolder / "active.yaml";
  const std::string active = fake_core::read_file(active_path.string());
  const auto written = yaml::parse(active);
  ASSERT_TRUE(written) << written.error();
  const yaml::Value* providers = written->find("proxy-providers");
  ASSERT_NE(providers, nullptr);
  // Finding "type" under merged shows that the merged fields are reachable after the round trip.
  // Failure messages cut the name to 20 characters to stay readable.
  for (const std::string& name : {latin, chinese, std::string("merged")}) {
    const yaml::Value* provider = providers->find(name);
    ASSERT_NE(provider, nullptr) << name.substr(0, 20);
    ASSERT_NE(provider->find_string("type"), nullptr) << name.substr(0, 20);
    EXPECT_EQ(*provider->find_string("type"), "inline");
  }
  EXPECT_EQ(providers->find("<<"), nullptr);

  // Passing the text read from disk makes the core run exactly what was checked above.
  core.start_core(active);
  const auto proxies = core.test_app().call("get_proxies", "{}");
  ASSERT_TRUE(proxies) << proxies.error().dump();
  const std::string listed = proxies->dump();
  // These are names of nodes inside the payloads, one for each provider, so a provider lost on the
  // way to the core leaves its node out of the list.
  for (const char* member : {"L 1", "C 1", "M 1"}) EXPECT_NE(listed.find(member), std::string::npos) << member;
}

}  // namespace
}  // namespace brimvale::app
