// The command bodies behind the switch, instantiated open, on a whole application: what the page
// would receive from each once the feature is opened, on this system without drive paths.

#include <future>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/commands/program_proxy.h"
#include "app/dispatcher.h"
#include "support/test_application.h"
#include "util/json_read.h"

namespace brimvale::app {
namespace {

using nlohmann::json;

// Sends commands through the dispatcher and compares the replies as JSON, with the template
// argument true selecting the open form of each body. The table maps the seven command names to
// those bodies, and call() parses the arguments, dispatches them with the test application's
// context and waits for the reply. Each test has an application of its own that starts without
// entries at revision 0, so a request naming revision 0 gets past the conflict check.
constexpr CommandEntry kOpenCommands[] = {
    {"list_proxy_programs", TaskCommand{&commands::list_proxy_programs_as<true>}},
    {"list_installed_proxy_applications", TaskCommand{&commands::list_installed_proxy_applications_as<true>}},
    {"inspect_proxy_application", TaskCommand{&commands::inspect_proxy_application_as<true>}},
    {"choose_proxy_program", TaskCommand{&commands::choose_proxy_program_as<true>}},
    {"save_proxy_program", TaskCommand{&commands::save_proxy_program_as<true>}},
    {"delete_proxy_program", TaskCommand{&commands::delete_proxy_program_as<true>}},
    {"launch_proxy_program", TaskCommand{&commands::launch_proxy_program_as<true>}},
};

class OpenProgramCommands : public ::testing::Test {
 protected:
  // The answer as the page receives it: {"ok": value} or {"err": value}.
  json call(std::string_view command, std::string_view args) {
    auto tree = brimvale::json::parse_value_tree(args);
    EXPECT_TRUE(tree);
    std::promise<CommandReply> answer;
    // The callback captures the promise by reference, which holds because the next statement waits
    // for the answer before the promise goes out of scope. It may be called on another thread.
    invoke_command(kOpenCommands, test_app.context(), command, std::move(*tree),
                   [&](CommandReply reply) { answer.set_value(std::move(reply)); });
    const auto reply = answer.get_future().get();
    // The reply is written out and parsed again, so the comparisons see the serialized form and
    // not the internal tree.
    return reply ? json{{"ok", json::parse(reply->dump())}} : json{{"err", json::parse(reply.error().dump())}};
  }

  test::TestApplication test_app;
};

TEST_F(OpenProgramCommands, TheListAndItsRefusalsReachThePage) {
  const json listed = call("list_proxy_programs", "{}");
  EXPECT_EQ(listed, (json{{"ok",
                           {{"revision", 0},
                            {"supported", true},
                            {"platform", "windows"},
                            {"proxyEndpoint", "http://127.0.0.1:7890"},
                            {"coreRunning", false},
                            {"programs", json::array()}}}}));

  // A path of this system is kept by the rule set but cannot be saved from here.
  const json saved = call("save_proxy_program",
                          R"({"input":{"name":"工具","executable":"/opt/tool/run","arguments":[],"mode":"environment"},)"
                          R"("expectedRevision":0})");
  // The path is absolute on this system but has no drive letter, so it fails the check for a
  // program on a local disk.
  EXPECT_EQ(saved["err"]["code"], "INVALID_INPUT");
  EXPECT_EQ(saved["err"]["message"], "输入错误: 请选择本机磁盘上的程序，不支持相对路径、网络共享或设备路径");

  // The store is at revision 0 and the request names 3. The entry does not exist either, so the
  // conflict answer shows that the revision is compared first.
  const json stale = call("delete_proxy_program", R"({"programId":"0f8e9a52-5c1d-4d7e-9b7a-3c2f1e0d4b6a","expectedRevision":3})");
  EXPECT_EQ(stale["err"]["code"], "STATE_CONFLICT");
  // With the matching revision 0 the same unknown id now gets as far as the lookup of the entry.
  const json missing = call("launch_proxy_program", R"({"programId":"0f8e9a52-5c1d-4d7e-9b7a-3c2f1e0d4b6a","expectedRevision":0})");
  EXPECT_EQ(missing["err"]["message"], "输入错误: 程序条目不存在");
  const json inspected = call("inspect_proxy_application", R"({"path":"C:\\Apps\\tool.exe"})");
  EXPECT_EQ(inspected["err"]["message"], "输入错误: 请使用 Windows 已安装应用选择器。");

  const json installed = call("list_installed_proxy_applications", "{}");
  // The list answers at once with what it has: a refresh is under way and no check has finished,
  // hence the null time.
  EXPECT_EQ(installed, (json{{"ok",
                              {{"applications", json::array()},
                               {"warnings", json::array()},
                               {"refreshing", true},
                               {"checkedAt", nullptr}}}}));
  // Reading the list and refusing the changes must not create a manifest.
  EXPECT_FALSE(std::filesystem::exists(test_app.data_folder() / "proxy-programs.json"));
}

TEST_F(OpenProgramCommands, AShellWithoutANativeWindowRefusesTheDialogAsAPlatformError) {
  const json chosen = call("choose_proxy_program", "{}");
  EXPECT_EQ(chosen["err"]["code"], "PLATFORM_ERROR");
  EXPECT_EQ(chosen["err"]["stage"], "platform");
  EXPECT_EQ(chosen["err"]["retryable"], true);
  // Searched for inside the message, because the text of the shell may have other words around it.
  EXPECT_NE(chosen["err"]["message"].get<std::string>().find(kNoNativeWindowText), std::string::npos);
  bool asked = false;
  // The recorded call shows that the command really asked the shell for the dialog, with the
  // window name and the title, and did not refuse beforehand.
  for (const auto& shell_call : test_app.shell().calls()) {
    if (shell_call.operation == "choose_file") {
      asked = true;
      EXPECT_EQ(shell_call.arguments, (std::vector<std::string>{"main", "选择要通过代理启动的程序"}));
    }
  }
  EXPECT_TRUE(asked);
}

}  // namespace
}  // namespace brimvale::app
