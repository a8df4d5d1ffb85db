#pragma once
// The desktop shell: GTK 3 with WebKit2GTK for the window `main` and its page, and a
// StatusNotifierItem of our own for the tray. Where no StatusNotifierWatcher runs on the session bus
// the tray is an Ayatana AppIndicator, whose fallback icon opens its menu on any click.
//
// The page is served under the application's own secure scheme, "brimvale://app/", with the content
// security policy as a response header; every other navigation is refused, and a click on an outside
// link opens it through the desktop's URI handler as app/outside_links.h decides. A content rule refuses
// every request to the command channel's address of the policy, which WebKit would send to loopback;
// the page loads once the rule is in place. The page's bridge rides on
// the script message handler "brimvale" with reply, and events on script evaluation; a message is
// heard only from the window `main` while it shows the application's own page.
//
// Threading: GTK is touched on the main thread alone. `post` and `emit` may be called from any thread
// and hand their work to it with g_main_context_invoke; nothing waits for that thread.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "app/app_context.h"
#include "app/application.h"
#include "app/command.h"
#include "app/page_bridge.h"
#include "app/shell.h"
#include "shell/status_notifier.h"
#include "shell/window_gl.h"

namespace brimvale::shell {

inline constexpr std::string_view kAppScheme = "brimvale";
inline constexpr std::string_view kAppOrigin = "brimvale://app";
inline constexpr std::string_view kScriptMessageHandler = "brimvale";
// Logged once, when the tray falls back to the AppIndicator.
inline constexpr std::string_view kNoTrayWatcherText =
    "会话总线上没有托盘宿主（StatusNotifierWatcher），托盘改用 AppIndicator：左键单击打开菜单。";

// What the window reports to the application; both run on the main thread.
struct ShellHandlers {
  std::function<app::CloseDecision(std::string_view label, app::WindowEvent event)> window_event;
  std::function<void(std::string_view item_id)> tray_menu;
  std::function<void(const app::TrayIconEvent& event)> tray_click;
};

class GtkShell final : public app::Shell {
 public:
  // Needs gtk_init first. `context` must outlive the shell. The window `main` is made at once,
  // hidden, with the page loading into it. `gl_off`, when given, is told once the web context exists.
  explicit GtkShell(const app::AppContext& context, WindowGlOff* gl_off = nullptr);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // Before `run`: the handlers of the window and the tray, and the commands the page's bridge calls.
  void connect(ShellHandlers handlers, std::span<const app::CommandEntry> table, app::CommandContext& commands);

  bool has_window(std::string_view label) override;
  void show_window(std::string_view label) override;
  void hide_window(std::string_view label) override;
  void unminimize_window(std::string_view label) override;
  void focus_window(std::string_view label) override;
  Result<void> create_tray(std::string_view icon_id, std::span<const app::TrayItem> items,
                           std::string_view tooltip) override;
  bool tray_shown() override;
  void set_tray_item_label(std::string_view item_id, std::string_view label) override;
  void set_tray_tooltip(std::string_view tooltip) override;
  void set_theme(app::Theme theme) override;
  Result<void> open_url(std::string_view url) override;
  void emit(std::string_view name, const nlohmann::ordered_json& payload) override;
  void post(std::function<void()> job) override;
  void choose_file(std::string_view label, const app::FileDialogRequest& request,
                   std::function<void(app::FileChoice)> done) override;
  void exit(int code) override;

  // Runs the main loop until `exit`; its code.
  [[nodiscard]] int run();

  // For tests: the window, its web view, and a tray item as the tray host would activate it.
  [[nodiscard]] GtkWindow* main_window() const { return window_; }
  [[nodiscard]] WebKitWebView* web_view() const { return view_; }
  void activate_tray_item(std::string_view item_id);
  // The tray's item on the session bus; null while the tray is the AppIndicator or not made.
  [[nodiscard]] const StatusNotifierItem* status_notifier() const { return status_notifier_.get(); }

  // Called by GTK's signal handlers.
  struct Signals;

 private:
  void build_window(WindowGlOff* gl_off);
  void on_bridge_message(JSCValue* value, WebKitScriptMessageReply* reply);
  [[nodiscard]] bool is_own_page() const;
  void apply_tray_tooltip();
  [[nodiscard]] Result<void> create_indicator(std::string_view icon_id, std::span<const app::TrayItem> items,
                                              const std::string& icon_name);

  const app::AppContext& context_;
  std::string policy_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* tray_menu_ = nullptr;
  void* indicator_ = nullptr;  // AppIndicator*
  std::unique_ptr<StatusNotifierItem> status_notifier_;
  std::map<std::string, GtkWidget*, std::less<>> tray_items_;
  std::optional<std::filesystem::path> tray_icon_folder_;
  std::optional<std::filesystem::path> filter_folder_;  // the page's compiled content rules
  std::string tray_tooltip_;
  ShellHandlers handlers_;
  std::span<const app::CommandEntry> table_;
  app::CommandContext* commands_ = nullptr;
  // Replaced on the main thread when a new document loads; read by `emit` on any thread.
  std::atomic<std::shared_ptr<app::BridgeListeners>> listeners_{std::make_shared<app::BridgeListeners>()};
  // Cleared when the loop ends: a job or event posted afterwards is dropped.
  std::shared_ptr<std::atomic<bool>> open_ = std::make_shared<std::atomic<bool>>(true);
  int exit_code_ = 0;
};

}  // namespace brimvale::shell
