// The page in the window `main`, in this process: the bridge answers the application's commands and
// brings its events, a name from outside is shown as text, a shell operation outside the grant is
// refused, the policy holds, and the tray's quit ends the loop with the session marked clean.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <stdexcept>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/command_table.h"
#include "app/dispatcher.h"
#include "app/setup.h"
#include "platform/linux_file_system.h"
#include "shell/gtk_shell.h"
#include "shell/x_display.h"
#include "support/fake_core_harness.h"
#include "support/fake_host.h"
#include "support/fake_preferred_languages.h"
#include "support/fake_registry.h"
#include "support/scripted_network_counters.h"
#include "support/test_application.h"
#include "storage/app_log.h"
#include "storage/login_item.h"
#include "support/release_server.h"
#include "util/json_read.h"
#include "util/task_runtime.h"

// The desktop's own libraries keep caches for the life of the process; our code is still checked.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libgtk-3.so\nleak:libgdk-3.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\nleak:libwebkit2gtk-4.1.so\nleak:libjavascriptcoregtk-4.1.so\nleak:libpango-1.0.so\n"
         "leak:libpangoft2-1.0.so\nleak:libcairo.so\nleak:libharfbuzz.so\nleak:libayatana\nleak:libdbusmenu\n"
         "leak:libX11.so\nleak:libatk\nleak:libgdk_pixbuf\nleak:libsoup-3.0.so\nleak:libdbus-1.so\nleak:libatspi\n";
}

namespace brimvale::testing {
namespace {

// Every wait in the page ends within this, so a test fails well inside its time limit.
constexpr std::chrono::seconds kScriptWait{30};
constexpr int kQuitNeverCame = 99;

// Runs `body` as an async function in the page and waits on the main loop for its value as JSON.
std::string page_script(shell::GtkShell& shell, const std::string& body) {
  struct Outcome {
    bool done = false;
    std::string json;
  };
  // The answer may come after the wait gave up: what it writes to is shared with the callback.
  const auto outcome = std::make_shared<Outcome>();
  webkit_web_view_call_async_javascript_function(
      shell.web_view(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        const std::unique_ptr<std::shared_ptr<Outcome>> held(static_cast<std::shared_ptr<Outcome>*>(data));
        Outcome* out = held->get();
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
        if (value == nullptr) {
          out->json = nlohmann::json{{"scriptError", error->message}}.dump();
          g_error_free(error);
        } else {
          char* text = jsc_value_to_json(value, 0);
          out->json = text == nullptr ? "null" : text;
          g_free(text);
          g_object_unref(value);
        }
        out->done = true;
      },
      new std::shared_ptr<Outcome>(outcome));
  const auto deadline = std::chrono::steady_clock::now() + kScriptWait;
  while (!outcome->done && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, FALSE), ::usleep(2000);
  return outcome->done ? outcome->json : R"({"scriptError":"no answer in time"})";
}

nlohmann::json page_value(shell::GtkShell& shell, const std::string& body) {
  // A script started while the page's first document is still replacing the blank one is lost with it.
  for (int attempt = 0;; ++attempt) {
    const std::string answer = page_script(shell, body);
    if (attempt == 3 || answer.find("no longer reachable") == std::string::npos) return nlohmann::json::parse(answer);
  }
}

// Waits in the page until `condition` (an expression) holds.
std::string wait_in_page(std::string_view condition) {
  return "for (let i = 0; i < 500; i++) { if (" + std::string(condition) +
         ") return true; await new Promise((r) => setTimeout(r, 50)); } return false;";
}

// Waits in the page until `condition` holds, asking for a full refresh now and then: coming back into
// view runs one, and one asked for while another runs joins it, so a refresh that began before the
// state changed is followed by one that began after.
std::string refresh_in_page_until(std::string_view condition) {
  return "for (let i = 0; i < 500; i++) { if (" + std::string(condition) +
         ") return true; if (i % 10 === 0) document.dispatchEvent(new Event(\"visibilitychange\"));"
         " await new Promise((r) => setTimeout(r, 50)); } return false;";
}

// A port on 127.0.0.1 that accepts connections but is never read: it shows whether anything tried.
struct WatchedPort {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  int port = 0;
  WatchedPort() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
    ::listen(fd, 8);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.sin_port);
  }
  ~WatchedPort() { ::close(fd); }
  bool reached() const {
    const int connection = ::accept(fd, nullptr, nullptr);
    if (connection < 0) return false;
    ::close(connection);
    return true;
  }
};

void save_snapshot(WebKitWebView* view, const std::filesystem::path& png) {
  struct Job {
    bool done = false;
    std::filesystem::path png;
  };
  const auto job = std::make_shared<Job>(Job{.done = false, .png = png});
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        const std::unique_ptr<std::shared_ptr<Job>> held(static_cast<std::shared_ptr<Job>*>(data));
        Job* job = held->get();
        if (cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr)) {
          std::filesystem::create_directories(job->png.parent_path());
          cairo_surface_write_to_png(surface, job->png.c_str());
          cairo_surface_destroy(surface);
        }
        job->done = true;
      },
      new std::shared_ptr<Job>(job));
  const auto deadline = std::chrono::steady_clock::now() + kScriptWait;
  while (!job->done && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, FALSE), ::usleep(2000);
}

// Calls a method on the bus and waits on the main loop for its answer: the far end may be in this
// process. Null when the call failed or no answer came in time.
GVariant* bus_call(GDBusConnection* bus, const std::string& destination, const std::string& path,
                   const std::string& interface, const std::string& method, GVariant* parameters) {
  struct Outcome {
    bool done = false;
    GVariant* reply = nullptr;
  };
  const auto outcome = std::make_shared<Outcome>();
  g_dbus_connection_call(
      bus, destination.c_str(), path.c_str(), interface.c_str(), method.c_str(), parameters, nullptr,
      G_DBUS_CALL_FLAGS_NONE, static_cast<int>(std::chrono::milliseconds(kScriptWait).count()), nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        const std::unique_ptr<std::shared_ptr<Outcome>> held(static_cast<std::shared_ptr<Outcome>*>(data));
        (*held)->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        (*held)->done = true;
      },
      new std::shared_ptr<Outcome>(outcome));
  const auto deadline = std::chrono::steady_clock::now() + kScriptWait;
  while (!outcome->done && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, FALSE), ::usleep(2000);
  return outcome->reply;
}

// A StatusNotifierWatcher of the test's own, on a connection of its own to the test's session bus:
// it keeps the names of the items that register with it.
class TrayWatcher {
 public:
  TrayWatcher() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    bus_ = g_dbus_connection_new_for_address_sync(
        address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (bus_ == nullptr) throw std::runtime_error("the watcher cannot reach the bus");
    static constexpr const char* kIntrospection = R"(<node><interface name="org.kde.StatusNotifierWatcher">
      <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
      </interface></node>)";
    node_ = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable{
        [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*, GVariant* parameters,
           GDBusMethodInvocation* invocation, gpointer data) {
          const gchar* service = nullptr;
          g_variant_get(parameters, "(&s)", &service);
          // An item may give its object path alone; its bus name is then the caller's.
          static_cast<TrayWatcher*>(data)->items.emplace_back(service[0] == '/' ? sender : service);
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr, nullptr, {}};
    registration_ = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node_->interfaces[0], &vtable,
                                                      this, nullptr, nullptr);
    GVariant* owned = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, nullptr);
    guint32 result = 0;
    if (owned != nullptr) g_variant_get(owned, "(u)", &result), g_variant_unref(owned);
    if (result != 1) throw std::runtime_error("the watcher's name is taken");
  }
  ~TrayWatcher() {
    g_dbus_connection_unregister_object(bus_, registration_);
    g_dbus_node_info_unref(node_);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
  TrayWatcher(const TrayWatcher&) = delete;
  TrayWatcher& operator=(const TrayWatcher&) = delete;

  [[nodiscard]] GDBusConnection* bus() const { return bus_; }
  std::vector<std::string> items;

 private:
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  guint registration_ = 0;
};

class WindowPage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    display_ = new Xvfb();
    bus_ = new SessionBus();
    ::setenv("DISPLAY", display_->name().c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    // No accessibility bus: the session bus would start one that every test process of this user
    // shares (its socket lives under the home folder) and that outlives the test.
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }
  static void TearDownTestSuite() {
    delete bus_;
    delete display_;
    bus_ = nullptr;
    display_ = nullptr;
  }

  test::ScratchFolder scratch;
  test::ScratchUserFolders folders{scratch.path()};
  platform::LinuxFileSystem fs;
  test::FakeHost host;
  test_support::FixedExecutable executable{scratch.path() / "bin" / "brimvale"};
  test_support::FakeRegistryStore registry;
  platform::RegistryLoginItemAddOn login_add_on{registry, executable, std::string(storage::kLoginItemName),
                                                std::string(app::kAutostartArgument)};
  FakePreferredLanguages languages{std::vector<std::string>{}};
  test_support::ScriptedNetworkCounters counters;
  app::AppContext context = window_context();
  shell::GtkShell gtk{context};
  TaskRuntime runtime;
  app::Application application{gtk, runtime,
                               app::ApplicationPlatform{.fs = fs,
                                                        .folders = folders,
                                                        .host = host,
                                                        .executable = executable,
                                                        .registry = registry,
                                                        .login_add_on = login_add_on,
                                                        .languages = languages,
                                                        .network_counters = counters},
                               app::ApplicationOptions{.release_network = testing::unreachable_release_network()}};
  app::CommandContext commands{gtk, runtime.task_executor(), &application};

  void SetUp() override {
    gtk.connect(shell::ShellHandlers{
                    .window_event = [this](std::string_view label, app::WindowEvent event) {
                      return application.handle_window_event(label, event);
                    },
                    .tray_menu = [this](std::string_view item) { application.handle_tray_menu(item); },
                    .tray_click = [this](const app::TrayIconEvent& event) { application.handle_tray_click(event); },
                },
                app::command_table(), commands);
    // Set before the page's first full refresh looks for the core, never while it reads.
    host.variables["MIHOMO_BIN"] = fake_core::fake_core_path();
    fallback_lines_before_ = fallback_lines();
    ASSERT_TRUE(app::setup_app(application).has_value());
    const auto deadline = std::chrono::steady_clock::now() + kScriptWait;
    while (webkit_web_view_is_loading(gtk.web_view()) && std::chrono::steady_clock::now() < deadline)
      g_main_context_iteration(nullptr, FALSE), ::usleep(2000);
    // The page's bridge is up once its delivery hook is in place.
    ASSERT_EQ(page_value(gtk, wait_in_page(R"(typeof globalThis.__brimvaleDeliver === "function")")), true);
  }
  void TearDown() override { runtime.stop(); }

  // The lines saying the tray fell back to the AppIndicator, in the process-wide log.
  static std::uint32_t fallback_lines() {
    const auto snapshot = storage::app_log_snapshot();
    std::uint32_t lines = 0;
    if (snapshot)
      for (const auto& entry : snapshot->entries)
        if (entry.message == shell::kNoTrayWatcherText) lines += entry.count;
    return lines;
  }

  // Records what the application delivers to the page's hook, beside the page's own handling.
  void record_page_events() {
    ASSERT_EQ(page_value(gtk, R"(
      const deliver = globalThis.__brimvaleDeliver;
      globalThis.seenEvents = [];
      globalThis.__brimvaleDeliver = (message) => { globalThis.seenEvents.push(message); deliver(message); };
      return true;
    )"), true);
  }

  // The built-in context, its policy's command channel moved to `channel_origin_` where a test sets one.
  static app::AppContext window_context() {
    app::AppContext built = app::build_app_context(app::embedded_page());
    std::string& policy = built.config.content_security_policy;
    if (const auto at = policy.find(app::kCommandChannelOrigin); channel_origin_ && at != std::string::npos)
      policy.replace(at, app::kCommandChannelOrigin.size(), *channel_origin_);
    return built;
  }

  std::uint32_t fallback_lines_before_ = 0;
  static Xvfb* display_;
  static SessionBus* bus_;
  static std::optional<std::string> channel_origin_;
};

Xvfb* WindowPage::display_ = nullptr;
SessionBus* WindowPage::bus_ = nullptr;
std::optional<std::string> WindowPage::channel_origin_;

TEST_F(WindowPage, ThePageReachesTheApplicationAndHearsItsEvents) {
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(gtk.main_window())));
  const auto shown = page_value(gtk, R"(
    const message = JSON.stringify({ id: 1, command: "app_info", args: {} });
    return JSON.parse(await window.webkit.messageHandlers.brimvale.postMessage(message)).ok;
  )");
  EXPECT_EQ(shown, nlohmann::json::parse(R"({"productName":"Brimvale","version":"0.7.54","targetOs":"windows","targetArch":"x86_64"})"));
  save_snapshot(gtk.web_view(), artifact_folder() / "window-page.png");

  record_page_events();
  application.show_main_window();
  EXPECT_EQ(page_value(gtk, wait_in_page(R"(globalThis.seenEvents.some((m) => m.event === "navigate-view"))")), true);
  EXPECT_EQ(page_value(gtk, R"(return globalThis.seenEvents.find((m) => m.event === "navigate-view");)"),
            nlohmann::json::parse(R"({"event":"navigate-view","payload":"overview"})"));
}

TEST_F(WindowPage, AProfileNamedLikeMarkupIsShownAsTextInTheHeader) {
  // The paste's configuration check starts the core, and waits only briefly for the process-creation
  // gate, so the page's first full refresh (whose version probe starts it too) is over first.
  ASSERT_EQ(page_value(gtk, refresh_in_page_until(R"(document.getElementById("sidebar-version").textContent !== "")")),
            true);
  int dialogs = 0;
  const auto count_dialog = +[](WebKitWebView*, WebKitScriptDialog*, gpointer count) -> gboolean {
    ++*static_cast<int*>(count);
    return FALSE;
  };
  const gulong watch = g_signal_connect(gtk.web_view(), "script-dialog", G_CALLBACK(count_dialog), &dialogs);
  const auto created = page_value(gtk, R"(
    const name = "<img src=x onerror=alert(1)>";
    const source = "mode: rule\nproxies:\n  - {name: \"HK 1\", type: socks5, server: 127.0.0.1, port: 1}\n" +
      "proxy-groups:\n  - {name: \"Out\", type: select, proxies: [\"HK 1\"]}\nrules:\n  - MATCH,Out\n";
    const paste = { id: 1, command: "create_inline_profile", args: { displayName: name, source } };
    const created = JSON.parse(await window.webkit.messageHandlers.brimvale.postMessage(JSON.stringify(paste)));
    return created.ok?.profile?.displayName ?? created;
  )");
  // The paste went past the page, so only a full refresh that began after it shows the new profile.
  EXPECT_EQ(page_value(gtk, refresh_in_page_until(R"(document.getElementById("application-profile-state").textContent === )"
                                                  R"("<img src=x onerror=alert(1)>")")),
            true);
  const auto header = page_value(gtk, R"(
    const header = document.getElementById("application-profile-state");
    return {
      text: header.textContent,
      elements: header.childElementCount,
      images: [...document.images].filter((image) => !image.closest(".brand")).length,
      handlers: document.querySelectorAll("[onerror]").length,
    };
  )");
  g_signal_handler_disconnect(gtk.web_view(), watch);
  const std::string name = "<img src=x onerror=alert(1)>";
  EXPECT_EQ(created, name);
  EXPECT_EQ(header, (nlohmann::json{{"text", name}, {"elements", 0}, {"images", 0}, {"handlers", 0}}));
  EXPECT_EQ(dialogs, 0);
}

TEST_F(WindowPage, AShellOperationOutsideTheGrantIsRefusedAndTheWindowStays) {
  const auto reply = page_value(gtk, R"(
    const post = (command, args) => window.webkit.messageHandlers.brimvale.postMessage(JSON.stringify({ id: 1, command, args }));
    return { close: JSON.parse(await post("plugin:window|close", {})), hide: JSON.parse(await post("plugin:window|hide", {})) };
  )");
  EXPECT_EQ(reply["close"]["err"], app::shell_operation_refusal("plugin:window|close"));
  EXPECT_EQ(reply["hide"]["err"], app::shell_operation_refusal("plugin:window|hide"));
  for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(gtk.main_window())));
}

TEST_F(WindowPage, ThePolicyRefusesInlineScriptsAndRemoteImagesButNotInlineStylesOrDataImages) {
  const WatchedPort remote;
  const auto results = page_value(gtk, R"(
    const load = (src) => new Promise((resolve) => {
      const image = new Image();
      image.onload = () => resolve("loaded");
      image.onerror = () => resolve("refused");
      image.src = src;
    });
    const script = document.createElement("script");
    script.textContent = "window.inlineRan = true";
    document.body.append(script);
    const box = document.createElement("div");
    box.setAttribute("style", "width: 37px; height: 5px");
    document.body.append(box);
    return {
      inlineScript: window.inlineRan === true,
      inlineStyleWidth: box.getBoundingClientRect().width,
      dataImage: await load("data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII="),
      remoteImage: await load("http://127.0.0.1:)" + std::to_string(remote.port) + R"(/x.png"),
    };
  )");
  EXPECT_EQ(results["inlineScript"], false);
  EXPECT_EQ(results["inlineStyleWidth"], 37);
  EXPECT_EQ(results["dataImage"], "loaded");
  EXPECT_EQ(results["remoteImage"], "refused");
  EXPECT_FALSE(remote.reached());
}

TEST_F(WindowPage, NavigationAwayFromTheApplicationsPageIsRefused) {
  const auto stayed = page_value(gtk, R"(
    location.href = "http://127.0.0.1:9/elsewhere";
    await new Promise((r) => setTimeout(r, 500));
    return location.href;
  )");
  EXPECT_EQ(stayed, "brimvale://app/index.html");
}

// The window whose policy lets the page connect to the command channel's address on a watched port
// of 127.0.0.1, where WebKit's resolving of *.localhost names would take such a request.
class WindowPageWithChannelOnLoopback : public WindowPage {
 protected:
  static void SetUpTestSuite() {
    WindowPage::SetUpTestSuite();
    channel_ = new WatchedPort();
    channel_origin_ = "http://ipc.localhost:" + std::to_string(channel_->port);
  }
  static void TearDownTestSuite() {
    channel_origin_.reset();
    delete channel_;
    channel_ = nullptr;
    WindowPage::TearDownTestSuite();
  }
  static WatchedPort* channel_;
};

WatchedPort* WindowPageWithChannelOnLoopback::channel_ = nullptr;

TEST_F(WindowPageWithChannelOnLoopback, ARequestToTheChannelsAddressNeverLeavesThePageWhileTheBridgeAnswers) {
  const std::string port = std::to_string(channel_->port);
  const auto results = page_value(gtk, R"(
    // The watched port never answers: a request that got through is still waiting when the race ends.
    const attempt = (url) => Promise.race([
      fetch(url, { method: "POST", body: "{}" }).then(() => "answered", () => "refused"),
      new Promise((resolve) => setTimeout(() => resolve("waiting"), 3000)),
    ]);
    const message = JSON.stringify({ id: 1, command: "app_info", args: {} });
    return {
      plain: await attempt("http://ipc.localhost:)" + port + R"(/app_info"),
      secure: await attempt("https://ipc.localhost:)" + port + R"(/app_info"),
      bridge: JSON.parse(await window.webkit.messageHandlers.brimvale.postMessage(message)).ok.productName,
    };
  )");
  EXPECT_EQ(results, nlohmann::json::parse(R"({"plain":"refused","secure":"refused","bridge":"Brimvale"})"));
  EXPECT_FALSE(channel_->reached());
}

TEST_F(WindowPage, TheTraysQuitEndsTheLoopWithTheSessionMarkedClean) {
  g_idle_add(
      [](gpointer data) {
        static_cast<shell::GtkShell*>(data)->activate_tray_item("quit");
        return G_SOURCE_REMOVE;
      },
      &gtk);
  // A quit that never comes ends the loop with a code of its own rather than hanging the test.
  const guint guard = g_timeout_add_seconds(
      kScriptWait.count(),
      [](gpointer data) {
        static_cast<shell::GtkShell*>(data)->exit(kQuitNeverCame);
        return G_SOURCE_REMOVE;
      },
      &gtk);
  const int code = gtk.run();
  if (code != kQuitNeverCame) g_source_remove(guard);
  ASSERT_EQ(code, 0);
  const auto data = application.data_folder();
  ASSERT_TRUE(data.has_value());
  std::ifstream file(*data / "state.json");
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_EQ(nlohmann::json::parse(text.str())["cleanShutdown"], true);
}

TEST_F(WindowPage, WithoutATrayHostTheTrayIsTheIndicatorAndTheLogSaysSoOnce) {
  EXPECT_EQ(gtk.status_notifier(), nullptr);
  EXPECT_EQ(fallback_lines() - fallback_lines_before_, 1u);
}

// The page's window with a tray host on the session bus, there before the application makes its tray.
class WindowPageWithTrayHost : public WindowPage {
 protected:
  void SetUp() override {
    watcher_ = std::make_unique<TrayWatcher>();
    WindowPage::SetUp();
  }
  void TearDown() override {
    WindowPage::TearDown();
    watcher_.reset();
  }

  GVariant* item_call(const std::string& path, const std::string& interface, const std::string& method,
                      GVariant* parameters) {
    return bus_call(watcher_->bus(), gtk.status_notifier()->bus_name(), path, interface, method, parameters);
  }
  GVariant* item_property(const std::string& name) {
    GVariant* reply = item_call("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                                g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()));
    if (reply == nullptr) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
  }
  // The exported menu's items as the host reads them: their ids and labels, in order.
  std::vector<std::pair<int, std::string>> menu_items(const std::string& path) {
    GVariant* reply = item_call(path, "com.canonical.dbusmenu", "GetLayout",
                                g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    std::vector<std::pair<int, std::string>> items;
    if (reply == nullptr) return items;
    GVariant* layout = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      gint32 id = 0;
      g_variant_get_child(child, 0, "i", &id);
      GVariant* properties = g_variant_get_child_value(child, 1);
      const gchar* label = nullptr;
      items.emplace_back(id, g_variant_lookup(properties, "label", "&s", &label) ? label : "");
      g_variant_unref(properties);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(reply);
    return items;
  }
  int navigations() {
    return page_value(gtk, R"(return globalThis.seenEvents.filter((m) => m.event === "navigate-view" && m.payload === "overview").length;)")
        .get<int>();
  }

  std::unique_ptr<TrayWatcher> watcher_;
};

TEST_F(WindowPageWithTrayHost, TheItemRegistersExportsTheMenuAndALeftClickOpensTheOverviewAsTheMenusShowDoes) {
  ASSERT_NE(gtk.status_notifier(), nullptr);
  const std::string name = gtk.status_notifier()->bus_name();
  ASSERT_TRUE(eventually([&] {
    g_main_context_iteration(nullptr, FALSE);
    return !watcher_->items.empty();
  }, kScriptWait));
  EXPECT_EQ(watcher_->items, std::vector<std::string>{name});
  EXPECT_EQ(fallback_lines() - fallback_lines_before_, 0u);

  GVariant* is_menu = item_property("ItemIsMenu");
  ASSERT_NE(is_menu, nullptr);
  EXPECT_FALSE(g_variant_get_boolean(is_menu));
  g_variant_unref(is_menu);
  GVariant* menu = item_property("Menu");
  ASSERT_NE(menu, nullptr);
  const std::string menu_path = g_variant_get_string(menu, nullptr);
  g_variant_unref(menu);
  GVariant* title = item_property("Title");
  ASSERT_NE(title, nullptr);
  // The tooltip: the product's name, then the traffic lines once the monitor has a sample.
  EXPECT_TRUE(std::string_view(g_variant_get_string(title, nullptr)).starts_with("Brimvale"));
  g_variant_unref(title);

  // The menu is served once the library has the bus: asked until it answers.
  std::vector<std::pair<int, std::string>> items;
  ASSERT_TRUE(eventually([&] { return !(items = menu_items(menu_path)).empty(); }, kScriptWait));
  // The fixture's language is English: the labels are the catalog's, not the source texts.
  std::vector<std::string> labels;
  for (const auto& [id, label] : items) labels.push_back(label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Show main window", "Stop Mihomo", "Quit"}));
  std::vector<std::string> current;
  for (const app::TrayItem& item : app::tray_menu_items()) current.push_back(item.label);
  EXPECT_EQ(labels, current);

  record_page_events();
  const auto window_shown = [&] { return gtk_widget_get_visible(GTK_WIDGET(gtk.main_window())) != FALSE; };
  gtk.hide_window(app::kMainWindowLabel);
  // A context click is the host's own: it shows the menu, and the window stays hidden.
  GVariant* context = item_call("/StatusNotifierItem", "org.kde.StatusNotifierItem", "ContextMenu", g_variant_new("(ii)", 5, 5));
  ASSERT_NE(context, nullptr);
  g_variant_unref(context);
  EXPECT_FALSE(window_shown());
  EXPECT_EQ(navigations(), 0);

  GVariant* activated = item_call("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 5, 5));
  ASSERT_NE(activated, nullptr);
  g_variant_unref(activated);
  EXPECT_TRUE(window_shown());
  EXPECT_EQ(page_value(gtk, wait_in_page(R"(globalThis.seenEvents.some((m) => m.event === "navigate-view"))")), true);
  EXPECT_EQ(navigations(), 1);

  // The menu's "显示主窗口", chosen in the host, takes the same way.
  gtk.hide_window(app::kMainWindowLabel);
  GVariant* clicked = item_call(menu_path, "com.canonical.dbusmenu", "Event",
                                g_variant_new("(isvu)", items.at(0).first, "clicked", g_variant_new_int32(0), 0u));
  ASSERT_NE(clicked, nullptr);
  g_variant_unref(clicked);
  EXPECT_TRUE(eventually([&] {
    g_main_context_iteration(nullptr, FALSE);
    return window_shown();
  }, kScriptWait));
  EXPECT_EQ(page_value(gtk, wait_in_page(R"(globalThis.seenEvents.filter((m) => m.event === "navigate-view").length === 2)")), true);
  EXPECT_EQ(navigations(), 2);
}

// A language change comes from a command on a task worker; the tray's menu is the event loop's. After
// each switch the host hears every label in the new language, in the menu's update signals and in the
// layout it reads.
TEST_F(WindowPageWithTrayHost, EveryTrayLabelFollowsEachLanguageChange) {
  ASSERT_NE(gtk.status_notifier(), nullptr);
  GVariant* menu = item_property("Menu");
  ASSERT_NE(menu, nullptr);
  const std::string menu_path = g_variant_get_string(menu, nullptr);
  g_variant_unref(menu);
  ASSERT_TRUE(eventually([&] { return !menu_items(menu_path).empty(); }, kScriptWait));

  // The labels each item was last given in the menu's property signals.
  std::map<int, std::string> signalled;
  const auto on_update = +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                             gpointer data) {
    auto& labels = *static_cast<std::map<int, std::string>*>(data);
    GVariant* updated = g_variant_get_child_value(parameters, 0);
    for (gsize i = 0; i < g_variant_n_children(updated); ++i) {
      gint32 id = 0;
      GVariant* properties = nullptr;
      g_variant_get_child(updated, i, "(i@a{sv})", &id, &properties);
      const gchar* label = nullptr;
      if (g_variant_lookup(properties, "label", "&s", &label)) labels[id] = label;
      g_variant_unref(properties);
    }
    g_variant_unref(updated);
  };
  const guint subscription = g_dbus_connection_signal_subscribe(
      watcher_->bus(), gtk.status_notifier()->bus_name().c_str(), "com.canonical.dbusmenu", "ItemsPropertiesUpdated",
      menu_path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_update, &signalled, nullptr);

  for (const char* language : {"pt-BR", "en", "de"}) {
    SCOPED_TRACE(language);
    auto answer = std::make_shared<std::promise<app::CommandReply>>();
    auto replied = answer->get_future();
    app::invoke_command(app::command_table(), commands, "set_app_locale",
                        json::parse_value_tree(nlohmann::json{{"preference", language}}.dump()).value(),
                        [answer](app::CommandReply reply) { answer->set_value(std::move(reply)); });
    ASSERT_TRUE(eventually([&] {
      g_main_context_iteration(nullptr, FALSE);
      return replied.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }, kScriptWait));
    ASSERT_TRUE(replied.get().has_value());
    std::vector<std::string> expected;
    for (const app::TrayItem& item : app::tray_menu_items()) expected.push_back(item.label);
    std::vector<std::string> laid_out;
    std::vector<std::string> heard;
    const bool relabelled = eventually([&] {
      g_main_context_iteration(nullptr, FALSE);
      laid_out.clear();
      heard.clear();
      for (const auto& [id, label] : menu_items(menu_path)) {
        laid_out.push_back(label);
        heard.push_back(signalled.contains(id) ? signalled[id] : "");
      }
      return laid_out == expected && heard == expected;
    }, kScriptWait);
    EXPECT_TRUE(relabelled) << nlohmann::json(laid_out).dump() << " " << nlohmann::json(heard).dump() << " want "
                            << nlohmann::json(expected).dump();
  }
  g_dbus_connection_signal_unsubscribe(watcher_->bus(), subscription);
}

}  // namespace
}  // namespace brimvale::testing
