#include "support/test_application.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "app/command_table.h"
#include "app/dispatcher.h"
#include "storage/data_folder.h"
#include "storage/login_item.h"
#include "support/release_server.h"
#include "util/json_read.h"
#include "util/lifecycle_word.h"

namespace brimvale::test {

namespace {

// Long enough for any command of the table on a loaded machine (a start alone may spend the core's
// 30-second configuration test and the controller's 8 seconds), short enough that a hang ends the test
// before CTest's limit does.
constexpr std::chrono::seconds kAnswerWait{120};

}  // namespace

void RecordedEvents::emit(std::string_view name, const nlohmann::ordered_json& payload) {
  const std::lock_guard hold(mutex_);
  events_.emplace_back(std::string(name), payload);
}

std::vector<std::pair<std::string, nlohmann::ordered_json>> RecordedEvents::events() const {
  const std::lock_guard hold(mutex_);
  return events_;
}

namespace {

// A test that names no release server gets closed ports for every release host.
app::ApplicationOptions with_release_hosts_closed(app::ApplicationOptions options) {
  if (options.release_network.connect_to.empty()) options.release_network = testing::unreachable_release_network();
  return options;
}

}  // namespace

TestApplication::TestApplication(app::ApplicationOptions options, platform::FileSystem* fs,
                                 platform::LoginItemAddOn* login_add_on, platform::InternetSettings* internet,
                                 const platform::TunNetwork* tun_network)
    : executable_(scratch_.path() / "bin" / "brimvale"),
      login_add_on_(registry_, executable_, std::string(storage::kLoginItemName), std::string(app::kAutostartArgument)),
      app_(std::make_unique<app::Application>(shell_, runtime_,
                                              app::ApplicationPlatform{
                                                  .fs = fs != nullptr ? *fs : fs_,
                                                  .folders = folders_,
                                                  .host = host_,
                                                  .executable = executable_,
                                                  .registry = registry_,
                                                  .login_add_on = login_add_on != nullptr ? *login_add_on : login_add_on_,
                                                  .languages = languages_,
                                                  .network_counters = counters_,
                                                  .internet_settings = internet,
                                                  .tun_network = tun_network,
                                              },
                                              with_release_hosts_closed(std::move(options)))),
      context_{shell_, runtime_.task_executor(), app_.get()} {}

TestApplication::~TestApplication() {
  // Tasks still running end with the runtime, before the application they reach goes away.
  runtime_.stop();
  // The process's word outlives the application: the next test of the program starts open.
  lifecycle::lifecycle_state_word().reopen_for_test();
}

std::filesystem::path TestApplication::data_folder() {
  auto folder = app_->data_folder();
  if (!folder) throw std::runtime_error(folder.error().text);
  return *folder;
}

app::CommandReply TestApplication::call(std::string_view command, std::string_view args_json) {
  auto args = json::parse_value_tree(args_json);
  if (!args) throw std::runtime_error("bad arguments in the test: " + args.error().text);
  auto answer = std::make_shared<std::promise<app::CommandReply>>();
  auto future = answer->get_future();
  app::invoke_command(app::command_table(), context_, command, std::move(*args),
                      [answer](app::CommandReply reply) { answer->set_value(std::move(reply)); });
  if (future.wait_for(kAnswerWait) != std::future_status::ready) {
    throw std::runtime_error("no answer from " + std::string(command));
  }
  return future.get();
}

bool TestApplication::await_connection_verdict(std::chrono::milliseconds limit) {
  const auto decided = [this] {
    std::optional<std::string> health;
    for (const auto& [name, payload] : page_.events()) {
      if (name == "connection-feedback") health = payload["health"].get<std::string>();
    }
    return health && *health != "checking";
  };
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!decided()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace brimvale::test
