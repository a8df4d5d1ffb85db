/*
 * Runs the desktop window, its WebKit page and its tray icon on the GTK main loop. The constructor
 * builds the window and starts loading the page from memory through a custom URI scheme; connect()
 * must then supply the handlers and the command table before page messages are accepted. A script
 * message from the page goes to the command code, and its answer, like events and posted jobs,
 * travels back through invoke_on_main(), which makes it safe to produce them on other threads. The
 * shared flag open_ ties those jobs to the shell's life: once exit(), run() or the destructor
 * clears it, jobs still queued are dropped. The tray is a StatusNotifierItem where that can be
 * started and an AppIndicator otherwise, so the tray methods ask status_notifier_ first.
 */
#include "shell/gtk_shell.h"

#include <libayatana-appindicator/app-indicator.h>
#include <libsoup/soup.h>

#include <unistd.h>

#include <chrono>
#include <fstream>

#include "app/outside_links.h"
#include "app/page_assets.h"
#include "platform/child_environment.h"
#include "storage/app_log.h"
#include "util/app_identity.h"
#include "util/json_write.h"

namespace brimvale::shell {

namespace {

// The global function in the page that emit() calls with each event.
constexpr std::string_view kDeliverHook = "__brimvaleDeliver";
// Serves both as the icon's name and, with .png added, as its file name; the tray host finds the
// file by the name, so the two must stay equal.
constexpr std::string_view kTrayIconName = "brimvale-tray";
constexpr int kPageNotFound = 404;

// The flag is shared rather than reached through the shell, so a job that is still queued after
// the shell is gone can read it without touching freed memory.
struct PostedJob {
  std::function<void()> job;
  std::shared_ptr<std::atomic<bool>> open;
};

// Takes ownership of the job and frees it whether or not it ran. It must return G_SOURCE_REMOVE: a
// second call would get a pointer that is already freed.
gboolean run_posted_job(gpointer data) {
  std::unique_ptr<PostedJob> posted(static_cast<PostedJob*>(data));
  if (posted->open->load()) posted->job();
  return G_SOURCE_REMOVE;
}

// On the main thread, later; dropped when the loop has ended.
void invoke_on_main(std::shared_ptr<std::atomic<bool>> open, std::function<void()> job) {
  // GLib runs the function inside this call when the calling thread already owns the main context,
  // and queues it otherwise. Callers must therefore be ready for the job to have finished before
  // this returns.
  g_main_context_invoke(nullptr, run_posted_job, new PostedJob{std::move(job), std::move(open)});
}

// The slash is part of the prefix so that a longer host name which merely begins with the origin's
// text does not match. The bare origin, without a slash, is accepted by the second test.
bool is_own_uri(std::string_view uri) {
  return uri.starts_with(std::string(kAppOrigin) + "/") || uri == kAppOrigin;
}

// Window icons and the page's files are served from memory.
GdkPixbuf* window_icon(std::string_view rgba) {
  // Four bytes per pixel, RGBA, with no padding between rows: a side of 32 would need 32 * 32 * 4
  // = 4096 bytes. With any other size the pixbuf would read past the data, so the result is null
  // and the window goes without an icon of its own.
  if (rgba.size() != static_cast<std::size_t>(app::kWindowIconSize * app::kWindowIconSize * 4)) return nullptr;
  GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
  GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, app::kWindowIconSize,
                                              app::kWindowIconSize, app::kWindowIconSize * 4);
  // The pixbuf holds its own reference to the bytes, so only this function's one is dropped. The
  // caller owns the returned icon.
  g_bytes_unref(bytes);
  return icon;
}

// The policy names the command channel's address as the shell it was written for serves it; this
// shell's bridge is the script message handler, and WebKit resolves every *.localhost name to
// loopback: a request there would reach whatever listens on 127.0.0.1. The page never makes one.
constexpr std::string_view kChannelAddressRules =
    R"([{"trigger":{"url-filter":"^https?://ipc\\.localhost"},"action":{"type":"block"}}])";
// The name under which the store keeps the compiled rules.
constexpr std::string_view kChannelAddressRulesId = "channel-address";

// Shared by the waiting function and WebKit's callback, since either of them can finish first.
struct FilterCompile {
  bool done = false;
  WebKitUserContentFilter* filter = nullptr;
  std::string error;
};

// WebKit finishes the compilation on the main loop: the page waits for it there, so that it loads
// only once the rules hold. The answer may come after the wait gave up: it is then dropped.
constexpr std::chrono::seconds kFilterCompileLimit{30};

// Compiles the rules into `folder`.
Result<WebKitUserContentFilter*> compile_filter(const std::filesystem::path& folder, std::string_view id,
                                                std::string_view rules) {
  // The result is a reference that the caller must release. The wait runs the main loop from
  // inside this function, so other main loop callbacks can run before it returns.
  WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(folder.c_str());
  GBytes* source = g_bytes_new(rules.data(), rules.size());
  const auto outcome = std::make_shared<FilterCompile>();
  webkit_user_content_filter_store_save(
      store, std::string(id).c_str(), source, nullptr,
      [](GObject* from, GAsyncResult* result, gpointer data) {
        // The callback owns a heap copy of the shared pointer, which keeps the outcome alive even
        // when compile_filter() has already returned. It is deleted when the callback ends.
        const std::unique_ptr<std::shared_ptr<FilterCompile>> held(static_cast<std::shared_ptr<FilterCompile>*>(data));
        FilterCompile* out = held->get();
        GError* error = nullptr;
        out->filter = webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(from), result, &error);
        if (error != nullptr) out->error = error->message, g_error_free(error);
        out->done = true;
        // While compile_filter() still waits there are two owners, its own pointer and this one,
        // and the filter is left for it to return. A count of 1 means that it gave up, so no one
        // else would release the filter.
        if (held->use_count() == 1 && out->filter != nullptr) webkit_user_content_filter_unref(out->filter);
      },
      new std::shared_ptr<FilterCompile>(outcome));
  // The iteration does not block, so the limit is checked even when no event arrives; the sleep of
  // one millisecond keeps the loop from taking a whole processor.
  const auto deadline = std::chrono::steady_clock::now() + kFilterCompileLimit;
  while (!outcome->done && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, FALSE), ::usleep(1000);
  g_bytes_unref(source);
  g_object_unref(store);
  if (!outcome->done) return fail(AppError::platform("the page's content rules were not compiled in time"));
  if (outcome->filter == nullptr)
    return fail(AppError::platform("the page's content rules cannot be compiled: " + outcome->error));
  return outcome->filter;
}

// What a program opened for the user starts with: the desktop's environment, less every variable
// the application set for itself (its own fontconfig configuration would be a browser's too).
class UserProgramContext {
 public:
  UserProgramContext() : context_(g_app_launch_context_new()) {
    for (const std::string& name : platform::names_kept_from_children())
      g_app_launch_context_unsetenv(context_, name.c_str());
  }
  ~UserProgramContext() { g_object_unref(context_); }
  // The class owns one reference and drops it in the destructor; a copy would drop the same
  // reference twice.
  UserProgramContext(const UserProgramContext&) = delete;
  UserProgramContext& operator=(const UserProgramContext&) = delete;
  [[nodiscard]] GAppLaunchContext* get() const { return context_; }

 private:
  GAppLaunchContext* context_;
};

// The length is passed with the text because a string_view need not end in a null byte. The
// request keeps a copy of the error, so this one is freed here.
void fail_request(WebKitURISchemeRequest* request, std::string_view why) {
  GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%.*s", static_cast<int>(why.size()), why.data());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

}  // namespace

// The GTK and WebKit callbacks. They are plain functions, so the shell comes to them as the data
// pointer given when the signal was connected; being nested in GtkShell, they may use its
// non-public members.
struct GtkShell::Signals {
  // TRUE stops GTK from closing the window; FALSE lets its default handler destroy it, which leads
  // to on_destroy(). Before connect() has set a handler, a close request destroys the window.
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* shell = static_cast<GtkShell*>(data);
    if (!shell->handlers_.window_event) return FALSE;
    const auto decision = shell->handlers_.window_event(app::kMainWindowLabel, app::WindowEvent::CloseRequested);
    return decision == app::CloseDecision::Prevent ? TRUE : FALSE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* shell = static_cast<GtkShell*>(data);
    // Both pointers are cleared before the event is sent, because the view goes with its window. A
    // handler that calls back into the shell then finds has_window() false instead of a destroyed
    // widget.
    shell->window_ = nullptr;
    shell->view_ = nullptr;
    if (shell->handlers_.window_event) (void)shell->handlers_.window_event(app::kMainWindowLabel, app::WindowEvent::Destroyed);
  }

  // The page's files, under the policy; nothing else is served.
  static void on_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* shell = static_cast<GtkShell*>(data);
    const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    if (!is_own_uri(uri)) return fail_request(request, "not the application's page");
    const app::EmbeddedAsset* asset = app::find_page_asset(*shell->context_.page, webkit_uri_scheme_request_get_path(request));
    if (asset == nullptr) return fail_request(request, "no such page file");
    auto bytes = app::asset_bytes(*asset);
    if (!bytes) return fail_request(request, bytes.error().text);
    // The string moves to the heap because WebKit reads the stream after this function has
    // returned. The GBytes object owns it and deletes it once the last reader has let go.
    auto* body = new std::string(std::move(*bytes));
    const auto size = body->size();
    GBytes* held = g_bytes_new_with_free_func(body->data(), size,
                                              [](gpointer kept) { delete static_cast<std::string*>(kept); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(held);
    g_bytes_unref(held);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    // The response's own type takes the part before the semicolon: "text/html; charset=utf-8"
    // gives "text/html". Without a semicolon the whole text is used. The Content-Type header below
    // carries the full value.
    const std::string type(asset->content_type.substr(0, asset->content_type.find(';')));
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", shell->policy_.c_str());
    soup_message_headers_append(headers, "Content-Type", std::string(asset->content_type).c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    // The response takes ownership of the headers, so they are not released here, unlike the
    // response and the stream.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  // Only the application's own page loads; an outside web link goes to the user's browser.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
    // FALSE leaves the decision to WebKit. It must come before the cast below, which holds only
    // for navigation and new window decisions.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string_view target = uri == nullptr ? std::string_view{} : std::string_view(uri);
    // Only a navigation in the existing view is let through. A request for a new window is never
    // granted, not even for the application's own address: it goes on to the link test and is then
    // ignored.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_uri(target)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    const guint modifiers = webkit_navigation_action_get_modifiers(action);
    const app::LinkRequest request{
        .uri = target,
        .user_gesture = webkit_navigation_action_is_user_gesture(action) != FALSE,
        .new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION,
        .ctrl_or_shift = (modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0,
    };
    if (app::opens_in_system_handler(request)) {
      // The desktop's handler for the address, started directly: never a command line of ours.
      (void)g_app_info_launch_default_for_uri(uri, UserProgramContext().get(), nullptr);
    }
    // Reached both for links handed to the desktop and for refused ones: in either case the page
    // stays where it is.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // A new document starts with no listeners of its own.
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<GtkShell*>(data)->listeners_.store(std::make_shared<app::BridgeListeners>());
  }

  // TRUE tells WebKit that the message is handled and that the reply will be given through the
  // reply object, possibly after this function has returned.
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) {
    static_cast<GtkShell*>(data)->on_bridge_message(value, reply);
    return TRUE;
  }

  // A tray host that appears after the indicator was made has no title yet, so the stored tooltip
  // is applied again whenever the connection changes.
  static void on_tray_connection(AppIndicator*, gboolean, gpointer data) {
    static_cast<GtkShell*>(data)->apply_tray_tooltip();
  }

  static void on_tray_item(GtkMenuItem* item, gpointer data) {
    auto* shell = static_cast<GtkShell*>(data);
    // create_indicator() stored the item's id on the widget under this same key.
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "brimvale-item-id"));
    if (id != nullptr && shell->handlers_.tray_menu) shell->handlers_.tray_menu(id);
  }
};

GtkShell::GtkShell(const app::AppContext& context, WindowGlOff* gl_off)
    : context_(context), policy_(context.served_policy()) {
  build_window(gl_off);
}

// The order matters. The flag is cleared first, so that queued jobs holding this pointer no longer
// run. The window's signals are disconnected before it is destroyed, so that no Destroyed event
// goes out: in run_until_end() the application that the handlers refer to is destroyed before the
// shell. The folders go last, with errors ignored.
GtkShell::~GtkShell() {
  open_->store(false);
  status_notifier_.reset();
  if (indicator_ != nullptr) g_object_unref(indicator_);
  if (window_ != nullptr) {
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(GTK_WIDGET(window_));
  }
  if (tray_menu_ != nullptr) gtk_widget_destroy(tray_menu_);
  std::error_code ignored;
  if (tray_icon_folder_) std::filesystem::remove_all(*tray_icon_folder_, ignored);
  if (filter_folder_) std::filesystem::remove_all(*filter_folder_, ignored);
}

// Builds from the inside out: the web context with its scheme, the content manager with its
// message handler and rules, the view made from both, then the window around it. Loading comes
// last, when the handlers the page depends on are in place.
void GtkShell::build_window(WindowGlOff* gl_off) {
  const app::WindowConfig& config = context_.main_window();
  WebKitWebContext* web_context = webkit_web_context_new_ephemeral();
  if (gl_off != nullptr) gl_off->web_context_made();
  // One local page and no browsing: the smallest caches, and nothing kept for going back.
  webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(web_context, std::string(kAppScheme).c_str(), Signals::on_app_scheme, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The signal's detail must be the handler's name, and it is connected before the handler is
  // registered, so that no message can arrive without a receiver.
  g_signal_connect(content, ("script-message-with-reply-received::" + std::string(kScriptMessageHandler)).c_str(),
                   G_CALLBACK(Signals::on_script_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content, std::string(kScriptMessageHandler).c_str(), nullptr);
  // The process id keeps the folders of two running processes apart.
  const std::filesystem::path filters =
      std::filesystem::path(g_get_user_runtime_dir()) / ("brimvale-rules-" + std::to_string(::getpid()));
  // Recorded before the compilation, so the destructor removes the folder even when compiling
  // failed after creating it.
  filter_folder_ = filters;
  if (auto filter = compile_filter(filters, kChannelAddressRulesId, kChannelAddressRules)) {
    webkit_user_content_manager_add_filter(content, *filter);
    // The content manager keeps its own reference; the one returned by compile_filter() ends here.
    webkit_user_content_filter_unref(*filter);
  } else {
    storage::append_app_log(storage::AppLogLevel::Error, storage::AppLogSource::App, filter.error().text);
  }

  // These two properties can be set only while the view is being constructed, hence g_object_new()
  // instead of setters afterwards. The view then holds its own references, and the local ones are
  // released.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                       content, nullptr));
  g_object_unref(web_context);
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // The page is flat: drawn without the compositor it looks the same, and the web process keeps no
  // GL context, layer tree and tile buffers (more than half its memory at rest).
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(Signals::on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(Signals::on_load_changed), this);

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, config.title.c_str());
  gtk_window_set_default_size(window_, config.width, config.height);
  GdkGeometry limits{};
  // A minimum that the configuration leaves out becomes 1 pixel.
  limits.min_width = config.min_width.value_or(1);
  limits.min_height = config.min_height.value_or(1);
  gtk_window_set_geometry_hints(window_, nullptr, &limits, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(window_, config.resizable ? TRUE : FALSE);
  gtk_window_set_decorated(window_, config.decorations ? TRUE : FALSE);
  gtk_window_set_deletable(window_, config.closable ? TRUE : FALSE);
  gtk_window_set_keep_above(window_, config.always_on_top ? TRUE : FALSE);
  gtk_window_set_skip_taskbar_hint(window_, config.skip_taskbar ? TRUE : FALSE);
  if (GdkPixbuf* icon = window_icon(context_.window_icon_rgba)) {
    gtk_window_set_icon(window_, icon);
    g_object_unref(icon);
  }
  // The window becomes the view's owner, which is why destroying the window also ends the view.
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(Signals::on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(Signals::on_destroy), this);
  // A window configured as hidden still loads its page below; show_window() reveals it later.
  if (config.visible) gtk_widget_show(GTK_WIDGET(window_));

  // The configured address is relative and has no leading slash: "index.html" becomes the origin
  // followed by "/index.html".
  const std::string entry = std::string(kAppOrigin) + "/" + config.url;
  webkit_web_view_load_uri(view_, entry.c_str());
}

// The table and the command context are not copied: the table's entries and `commands` must stay
// alive for as long as the shell can receive page messages.
void GtkShell::connect(ShellHandlers handlers, std::span<const app::CommandEntry> table, app::CommandContext& commands) {
  handlers_ = std::move(handlers);
  table_ = table;
  commands_ = &commands;
}

// Asks for the address the view has now, so a message is judged by the page shown when it arrives.
bool GtkShell::is_own_page() const {
  if (view_ == nullptr) return false;
  const char* uri = webkit_web_view_get_uri(view_);
  return uri != nullptr && is_own_uri(uri);
}

// Checks the sender, then passes the text on with a callback for the answer. A refused message
// still gets an error reply, so the page's call does not stay pending.
void GtkShell::on_bridge_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  // Subframes cannot hold another origin: every navigation but the application's own is refused.
  if (commands_ == nullptr || !is_own_page() || !jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, "refused: not the application's page");
    return;
  }
  char* text = jsc_value_to_string(value);
  const std::string message = text == nullptr ? std::string() : std::string(text);
  g_free(text);
  JSCContext* js = jsc_value_get_context(value);
  // The command may answer after this function has returned, so the script context and the reply
  // are kept by a reference each. The job that delivers the answer releases both.
  g_object_ref(js);
  webkit_script_message_reply_ref(reply);
  // May be called from another thread, since the script objects are touched only in the main
  // thread's job. It must be called no more than once: each delivery releases the two references
  // taken above.
  auto answer = [open = open_, js, reply](std::string answered) {
    invoke_on_main(open, [js, reply, answered = std::move(answered)] {
      JSCValue* result = jsc_value_new_string(js, answered.c_str());
      webkit_script_message_reply_return_value(reply, result);
      g_object_unref(result);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  };
  // The local pointer keeps this set of listeners alive for the whole call, even if a new document
  // replaces the shell's set meanwhile.
  const auto listeners = listeners_.load();
  const app::BridgeEndpoint endpoint{context_.grant, app::BridgeCaller{std::string(app::kMainWindowLabel), true},
                                     *listeners};
  app::handle_bridge_message(message, endpoint, table_, *commands_, std::move(answer));
}

// The guard for the window methods: with an unknown label, or once the window is destroyed, they
// do nothing.
bool GtkShell::has_window(std::string_view label) { return label == app::kMainWindowLabel && window_ != nullptr; }

void GtkShell::show_window(std::string_view label) {
  if (has_window(label)) gtk_widget_show(GTK_WIDGET(window_));
}

void GtkShell::hide_window(std::string_view label) {
  if (has_window(label)) gtk_widget_hide(GTK_WIDGET(window_));
}

void GtkShell::unminimize_window(std::string_view label) {
  if (has_window(label)) gtk_window_deiconify(window_);
}

void GtkShell::focus_window(std::string_view label) {
  if (!has_window(label)) return;
  gtk_window_present(window_);
  // The native window does not exist until the widget is realized, so a null here is normal and
  // skips the step.
  if (GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window_))) gdk_window_focus(native, GDK_CURRENT_TIME);
}

// Writes the icon file, tries a StatusNotifierItem first and falls back to create_indicator() when
// none could be started. Fails without a session bus, or when the fallback fails.
Result<void> GtkShell::create_tray(std::string_view icon_id, std::span<const app::TrayItem> items,
                                   std::string_view tooltip) {
  // The tray icon lives on the session's bus: without a bus there is no icon to make.
  GError* bus_error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &bus_error);
  if (bus == nullptr) {
    std::string why = bus_error != nullptr ? bus_error->message : "no session bus";
    if (bus_error != nullptr) g_error_free(bus_error);
    return fail(AppError::platform("the tray icon cannot be made: " + why));
  }

  // The tray host reads its icon from a file: the embedded icon is written once, for it alone.
  const app::EmbeddedPage& page = *context_.page;
  const app::EmbeddedAsset* icon = nullptr;
  // There is no break, so with several PNG files in the page the last one is used.
  for (const app::EmbeddedAsset& asset : page.assets)
    if (asset.content_type == "image/png") icon = &asset;
  std::string icon_name;
  if (icon != nullptr) {
    const auto bytes = app::asset_bytes(*icon);
    const std::filesystem::path folder = std::filesystem::path(g_get_user_runtime_dir()) /
                                         ("brimvale-tray-" + std::to_string(::getpid()));
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    // If the icon cannot be read or its folder cannot be made, the name and the path stay empty
    // and the tray is still created; the item also receives the raw pixels of the window icon.
    if (bytes && !error) {
      std::ofstream(folder / (std::string(kTrayIconName) + ".png"), std::ios::binary) << *bytes;
      tray_icon_folder_ = folder;
      icon_name = kTrayIconName;
    }
  }

  const std::string id = std::string(kAppIdentifier) + "." + std::string(icon_id);
  const StatusNotifierIcon item_icon{.name = icon_name,
                                     .theme_path = tray_icon_folder_ ? tray_icon_folder_->string() : std::string(),
                                     .size = app::kWindowIconSize,
                                     .rgba = context_.window_icon_rgba};
  status_notifier_ = StatusNotifierItem::start(
      bus, id, item_icon, items, tooltip,
      StatusNotifierHandlers{
          .activate =
              [this] {
                // The host calls this once the left button is released over the icon.
                if (handlers_.tray_click)
                  handlers_.tray_click(app::TrayIconEvent{
                      .pointer = app::TrayPointer::Click, .button = app::MouseButton::Left, .state = app::ButtonState::Up});
              },
          .menu =
              [this](std::string_view item_id) {
                if (handlers_.tray_menu) handlers_.tray_menu(item_id);
              },
      });
  g_object_unref(bus);
  // Stored before the fallback below, because create_indicator() ends with apply_tray_tooltip(),
  // which reads it.
  tray_tooltip_ = tooltip;
  if (status_notifier_ != nullptr) return {};
  storage::append_app_log(storage::AppLogLevel::Warn, storage::AppLogSource::App, kNoTrayWatcherText);
  return create_indicator(icon_id, items, icon_name);
}

// Builds a GTK menu with one widget per item and hands it to the library's indicator. tray_items_
// maps each id to its widget, so that labels can be changed and items activated later.
Result<void> GtkShell::create_indicator(std::string_view icon_id, std::span<const app::TrayItem> items,
                                        const std::string& icon_name) {
  GtkWidget* menu = gtk_menu_new();
  for (const app::TrayItem& item : items) {
    GtkWidget* widget = gtk_menu_item_new_with_label(item.label.c_str());
    // The widget gets its own copy of the id, freed together with the widget, because `items` is
    // only borrowed for this call.
    g_object_set_data_full(G_OBJECT(widget), "brimvale-item-id", g_strdup(item.id.c_str()), g_free);
    g_signal_connect(widget, "activate", G_CALLBACK(Signals::on_tray_item), this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    gtk_widget_show(widget);
    tray_items_[item.id] = widget;
  }
  tray_menu_ = menu;
  // A new menu has only a floating reference. Sinking it makes the shell an owner, so the menu
  // stays valid until the destructor destroys it.
  g_object_ref_sink(menu);

  const std::string id = std::string(kAppIdentifier) + "." + std::string(icon_id);
  AppIndicator* indicator = app_indicator_new(id.c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (indicator == nullptr) return fail(AppError::platform("the tray icon cannot be made"));
  if (tray_icon_folder_) {
    // Without a tray host the library falls back to an icon of its own and looks for this folder in
    // the default icon theme's search path; when it is not there, that search walks on past the end of
    // the path list and can read unmapped memory. Put there first, the folder is always found.
    gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), tray_icon_folder_->c_str());
    app_indicator_set_icon_theme_path(indicator, tray_icon_folder_->c_str());
  }
  // The menu comes before the active status because an AppIndicator without a menu is not shown.
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  indicator_ = indicator;
  // Connected first and applied right after: the signal covers a host that appears later, the
  // direct call one that is already there.
  g_signal_connect(indicator, "connection-changed", G_CALLBACK(Signals::on_tray_connection), this);
  apply_tray_tooltip();
  return {};
}

// Says whether a tray host is present, not merely whether an icon was created.
bool GtkShell::tray_shown() {
  if (status_notifier_ != nullptr) return status_notifier_->host_present();
  // The AppIndicator counts as shown only while a StatusNotifier host holds it.
  if (indicator_ == nullptr) return false;
  gboolean connected = FALSE;
  g_object_get(indicator_, "connected", &connected, nullptr);
  return connected != FALSE;
}

// tray_items_ is filled only for the fallback indicator. An id that is not in it is ignored.
void GtkShell::set_tray_item_label(std::string_view item_id, std::string_view label) {
  if (status_notifier_ != nullptr) return status_notifier_->set_item_label(item_id, label);
  if (const auto found = tray_items_.find(item_id); found != tray_items_.end())
    gtk_menu_item_set_label(GTK_MENU_ITEM(found->second), std::string(label).c_str());
}

void GtkShell::set_tray_tooltip(std::string_view tooltip) {
  // A StatusNotifierItem shows its title where a tray icon shows its tooltip.
  tray_tooltip_ = tooltip;
  // With a StatusNotifierItem there is no indicator, and the call below returns at once; with an
  // indicator, that call does the work.
  if (status_notifier_ != nullptr) status_notifier_->set_tooltip(tooltip);
  apply_tray_tooltip();
}

void GtkShell::apply_tray_tooltip() {
  if (indicator_ == nullptr) return;
  // Only a tray host seen over the bus gets the title: the library's own fallback icon reads past the
  // title's end when it has one.
  gboolean connected = FALSE;
  g_object_get(indicator_, "connected", &connected, nullptr);
  if (connected) app_indicator_set_title(static_cast<AppIndicator*>(indicator_), tray_tooltip_.c_str());
}

// Acts as if the user had chosen the item. For the indicator this raises the widget's "activate"
// signal, which reaches the tray handler through on_tray_item().
void GtkShell::activate_tray_item(std::string_view item_id) {
  if (status_notifier_ != nullptr) return status_notifier_->activate_item(item_id);
  if (const auto found = tray_items_.find(item_id); found != tray_items_.end())
    gtk_menu_item_activate(GTK_MENU_ITEM(found->second));
}

void GtkShell::set_theme(app::Theme theme) {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return;
  if (theme == app::Theme::System) {
    // Resetting drops the value set by an earlier call, so GTK follows the desktop's setting
    // again. Writing FALSE instead would pin the preference to light.
    gtk_settings_reset_property(settings, "gtk-application-prefer-dark-theme");
  } else {
    g_object_set(settings, "gtk-application-prefer-dark-theme", theme == app::Theme::Dark ? TRUE : FALSE, nullptr);
  }
}

Result<void> GtkShell::open_url(std::string_view url) {
  // A string_view need not end in a null byte, which the GLib call requires. The scheme is checked
  // before anything is launched.
  const std::string address(url);
  if (!app::is_outside_link_scheme(address)) {
    return fail(AppError::platform("only http, https, mailto and tel addresses are opened"));
  }
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(address.c_str(), UserProgramContext().get(), &error)) return {};
  std::string text = error != nullptr ? error->message : "no handler for the address";
  if (error != nullptr) g_error_free(error);
  return fail(AppError::platform(std::move(text)));
}

// The wish for the event is tested and the script built on the calling thread; the view is touched
// only in the main thread's job, which checks it again because the window may have been destroyed
// meanwhile. The "?.(" in the script makes the call do nothing in a page that has not defined the
// function yet.
void GtkShell::emit(std::string_view name, const nlohmann::ordered_json& payload) {
  if (!listeners_.load()->wants(name)) return;
  std::string script = "globalThis." + std::string(kDeliverHook) + "?.(" + app::event_message(name, payload) + ")";
  invoke_on_main(open_, [this, script = std::move(script)] {
    if (view_ == nullptr) return;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  });
}

void GtkShell::post(std::function<void()> job) { invoke_on_main(open_, std::move(job)); }

namespace {

// One dialog in flight: the native chooser and the caller's completion, freed when it ends.
struct FileDialogRun {
  GtkFileChooserNative* chooser = nullptr;
  std::function<void(app::FileChoice)> done;
};

// Turns the response into one of three results: a path, no value when the user cancelled or closed
// the dialog, or a failure carrying the response code. An accepted dialog without a file name
// counts as a failure.
void on_file_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<FileDialogRun> run(static_cast<FileDialogRun*>(data));
  app::FileChoice choice = std::nullopt;
  if (response == GTK_RESPONSE_ACCEPT) {
    gchar* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    if (chosen != nullptr) {
      choice = std::optional<std::string>(chosen);
      g_free(chosen);
    } else {
      choice = std::unexpected(app::FileDialogFailure{.no_window = false, .code = response, .text = {}});
    }
  } else if (response != GTK_RESPONSE_CANCEL && response != GTK_RESPONSE_DELETE_EVENT) {
    choice = std::unexpected(app::FileDialogFailure{.no_window = false, .code = response, .text = {}});
  }
  // The chooser is released before the completion runs, so the completion may open another dialog.
  // `run` itself lives until the end of the function, since it holds the completion being called.
  g_object_unref(run->chooser);
  run->done(std::move(choice));
}

}  // namespace

void GtkShell::choose_file(std::string_view label, const app::FileDialogRequest& request,
                           std::function<void(app::FileChoice)> done) {
  // The job may run after the caller has returned, so it holds copies of the label and the
  // request. It is mutable so that `done` can be moved on into the dialog's run.
  invoke_on_main(open_, [this, label = std::string(label), request, done = std::move(done)]() mutable {
    // A window that was never shown has no native window to attach the dialog to. This is reported
    // through `done` with no_window set, apart from the failures of the dialog itself.
    if (!has_window(label) || gtk_widget_get_window(GTK_WIDGET(window_)) == nullptr) {
      done(std::unexpected(app::FileDialogFailure{.no_window = true, .code = 0, .text = "the window has no native handle yet"}));
      return;
    }
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(request.title.c_str(), window_,
                                                                 GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, request.filter_label.c_str());
    gtk_file_filter_add_pattern(filter, request.filter_pattern.c_str());
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
    // Limits the choice to local files, since the response handler needs a file name rather than a
    // remote address.
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    // Owned by the response handler, which frees it; nothing here may use it once the dialog can
    // answer.
    auto* run = new FileDialogRun{.chooser = chooser, .done = std::move(done)};
    g_signal_connect(chooser, "response", G_CALLBACK(on_file_dialog_response), run);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
}

// Keeps the code for run() to return and closes the queue before the loop is told to stop, so that
// jobs still waiting do not run during the shutdown. After exit(3), run() returns 3.
void GtkShell::exit(int code) {
  exit_code_ = code;
  open_->store(false);
  gtk_main_quit();
}

int GtkShell::run() {
  gtk_main();
  // Clears the flag again in case the loop was ended by something other than exit(), so that later
  // posts are dropped.
  open_->store(false);
  return exit_code_;
}

}  // namespace brimvale::shell
