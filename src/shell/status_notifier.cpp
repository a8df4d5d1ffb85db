/*
 * Puts a tray icon and its menu on the session bus and keeps track of whether a tray host is there
 * to show them. `start` claims a bus name, exports the item, then its menu, and last watches for
 * the watcher, whose appearance triggers registration and a query for a host. After that the bus
 * drives the code: property reads are answered from the item's fields, clicks go to the handlers,
 * and changes of label or tooltip are announced. The callbacks hold a raw pointer to the item, so
 * it must stay at one address, and its destructor has to detach them.
 */
#include "shell/status_notifier.h"

#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include <unistd.h>

#include <atomic>

namespace brimvale::shell {

namespace {

constexpr std::string_view kItemInterface = "org.kde.StatusNotifierItem";
// The RequestName flag that makes the bus refuse a taken name at once instead of queueing this
// connection for it.
constexpr guint32 kNameDoNotQueue = 4;
// The RequestName reply for a name this connection has just come to own; any other reply is
// treated as failure.
constexpr guint32 kNamePrimaryOwner = 1;
// The key under which each menu item carries its tray item's id, so that one callback can serve
// the whole menu.
constexpr const char* kItemIdKey = "brimvale-item-id";

// GDBus checks calls and property reads against this description before they reach the handlers. A
// property added here also needs a branch in `on_property` that returns a value of the declared
// type.
constexpr const char* kItemIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// Parsed once and kept for the life of the process: the returned interface belongs to `node` and
// would dangle if that were freed.
GDBusInterfaceInfo* item_interface() {
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemIntrospection, nullptr);
  return g_dbus_node_info_lookup_interface(node, std::string(kItemInterface).c_str());
}

// A bus call answered by the bus itself: it never waits on this process's main loop.
GVariant* call_bus(GDBusConnection* bus, const char* method, GVariant* parameters, const GVariantType* reply) {
  // The error is not collected, so callers learn of a failure only through a null reply. The
  // timeout of -1 selects GDBus's default.
  return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     method, parameters, reply, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
}

// A failed call counts as no watcher, which makes `start` return null.
bool watcher_runs(GDBusConnection* bus) {
  GVariant* reply = call_bus(bus, "NameHasOwner", g_variant_new("(s)", std::string(kStatusNotifierWatcher).c_str()),
                             G_VARIANT_TYPE("(b)"));
  if (reply == nullptr) return false;
  // g_variant_get writes a gboolean, which is wider than a C++ bool, so the variable must have
  // that type.
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned != FALSE;
}

bool claim_name(GDBusConnection* bus, const std::string& name) {
  GVariant* reply =
      call_bus(bus, "RequestName", g_variant_new("(su)", name.c_str(), kNameDoNotQueue), G_VARIANT_TYPE("(u)"));
  if (reply == nullptr) return false;
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  return result == kNamePrimaryOwner;
}

// Sent without a callback, so the destructor does not block on the bus's answer.
void release_name(GDBusConnection* bus, const std::string& name) {
  g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
                         g_variant_new("(s)", name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr,
                         nullptr);
}

// The host reads pixmaps as ARGB, 32 bits a pixel in network byte order.
GVariant* icon_pixmaps(const StatusNotifierIcon& icon) {
  GVariantBuilder pixmaps;
  g_variant_builder_init(&pixmaps, G_VARIANT_TYPE("a(iiay)"));
  const auto pixels = static_cast<std::size_t>(icon.size) * static_cast<std::size_t>(icon.size);
  // Pixels that do not fill a square of `size` exactly give an empty array, so the loop cannot
  // read past them. A size of 22 needs 22 * 22 * 4 = 1936 bytes.
  if (icon.size > 0 && icon.rgba.size() == pixels * 4) {
    std::string argb(icon.rgba.size(), '\0');
    for (std::size_t i = 0; i < pixels; ++i) {
      // Alpha moves from last to first: the bytes 10 20 30 FF become FF 10 20 30. Writing single
      // bytes gives the same order on any machine.
      argb[i * 4] = icon.rgba[i * 4 + 3];
      argb[i * 4 + 1] = icon.rgba[i * 4];
      argb[i * 4 + 2] = icon.rgba[i * 4 + 1];
      argb[i * 4 + 3] = icon.rgba[i * 4 + 2];
    }
    // The array copies the bytes, so `argb` may go out of scope; the builder then takes over the
    // floating reference.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    g_variant_builder_add(&pixmaps, "(ii@ay)", icon.size, icon.size, bytes);
  }
  return g_variant_builder_end(&pixmaps);
}

}  // namespace

// The callbacks given to GLib, static because they are passed as plain function pointers. `data`
// is the StatusNotifierItem in each of them.
struct StatusNotifierItem::Calls {
  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                        GDBusMethodInvocation* invocation, gpointer data) {
    auto* item = static_cast<StatusNotifierItem*>(data);
    const std::string_view name = method;
    // The host shows the exported menu itself on a context click; only a left click acts here.
    if (name == "Activate" && item->handlers_.activate) item->handlers_.activate();
    // Every declared method is answered with an empty reply, including those that do nothing here,
    // so that the caller is not left waiting for its timeout. For Activate the reply goes out
    // after the handler has returned.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  // Reads the fields at the moment of the call, so a change needs no more than a new field value
  // and a signal. GDBus takes over the returned variant; a null return must come with `error` set.
  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                               GError** error, gpointer data) {
    const auto* item = static_cast<StatusNotifierItem*>(data);
    const std::string_view name = property;
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(item->id_.c_str());
    // The title is the tooltip's text, which is why `set_tooltip` announces both.
    if (name == "Title") return g_variant_new_string(item->tooltip_.c_str());
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconName") return g_variant_new_string(item->icon_.name.c_str());
    if (name == "IconThemePath") return g_variant_new_string(item->icon_.theme_path.c_str());
    if (name == "IconPixmap") return icon_pixmaps(item->icon_);
    if (name == "OverlayIconName" || name == "AttentionIconName") return g_variant_new_string("");
    // The four parts are icon name, icon pixmaps, title and description. The text goes in as the
    // title, while pixmaps and description stay empty.
    if (name == "ToolTip") {
      return g_variant_new("(s@a(iiay)ss)", item->icon_.name.c_str(), g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                           item->tooltip_.c_str(), "");
    }
    // False tells the host that a left click is to call Activate rather than open the menu.
    if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (name == "Menu") return g_variant_new_object_path(std::string(kStatusNotifierMenuPath).c_str());
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
  }

  // Passes on the id stored with the menu item; the handler receives a pointer to that stored
  // copy, which lives as long as the menu item keeps it.
  static void on_menu_item(DbusmenuMenuitem* menu_item, guint, gpointer data) {
    auto* item = static_cast<StatusNotifierItem*>(data);
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(menu_item), kItemIdKey));
    if (id != nullptr && item->handlers_.menu) item->handlers_.menu(id);
  }

  // Runs for each watcher that takes the name. A new one knows nothing of earlier registrations,
  // so the item registers again and asks afresh about a host.
  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    auto* item = static_cast<StatusNotifierItem*>(data);
    item->register_with_watcher();
    item->ask_for_host();
  }

  // Hosts are known only through the watcher, so without one none is assumed. GLib also calls this
  // when the name has no owner at the time the watch begins.
  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    static_cast<StatusNotifierItem*>(data)->host_present_ = false;
  }

  // A host came or went: whether one is left is the watcher's to say.
  static void on_host_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                             gpointer data) {
    static_cast<StatusNotifierItem*>(data)->ask_for_host();
  }

  static void on_host_answer(GObject* bus, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
    // A cancelled call belongs to an item that is gone: `data` is not looked at.
    if (reply == nullptr) {
      // The destructor cancels the call, but GLib still delivers this callback later from the main
      // loop. The error must therefore be examined before `data` is used. Any other failure counts
      // as no host.
      const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
      g_error_free(error);
      if (!cancelled) static_cast<StatusNotifierItem*>(data)->host_present_ = false;
      return;
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    // The property arrives as a variant of whatever type the watcher chose, so the type is checked
    // before it is read as a boolean; another type counts as no host.
    const bool present = value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) &&
                         g_variant_get_boolean(value) != FALSE;
    if (value != nullptr) g_variant_unref(value);
    g_variant_unref(reply);
    static_cast<StatusNotifierItem*>(data)->host_present_ = present;
  }
};

// Takes its own reference to the bus, which the destructor needs until its last step. The one
// cancellable serves every host query of this item.
StatusNotifierItem::StatusNotifierItem(GDBusConnection* bus, std::string bus_name)
    : bus_(G_DBUS_CONNECTION(g_object_ref(bus))), bus_name_(std::move(bus_name)), pending_(g_cancellable_new()) {}

// Returns null when no watcher runs, the name cannot be claimed or the object cannot be exported.
// Callbacks arrive in the main context that is the calling thread's default here, so that context
// must be iterated for the item to work.
std::unique_ptr<StatusNotifierItem> StatusNotifierItem::start(GDBusConnection* bus, std::string_view id,
                                                              const StatusNotifierIcon& icon,
                                                              std::span<const app::TrayItem> items,
                                                              std::string_view tooltip,
                                                              StatusNotifierHandlers handlers) {
  if (bus == nullptr || !watcher_runs(bus)) return nullptr;
  // The name the convention gives an item: one per process and item.
  static std::atomic<int> made{0};
  // For process 4242 the first item is org.kde.StatusNotifierItem-4242-1 and the next ends in -2.
  // The counter rises before the claim, so a refused name still uses up its number.
  std::string name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++made);
  if (!claim_name(bus, name)) return nullptr;
  std::unique_ptr<StatusNotifierItem> item(new StatusNotifierItem(bus, std::move(name)));
  // The fields are filled before the object is registered, because the host's property reads are
  // answered from them. From here on an early return runs the destructor, which gives the claimed
  // name back.
  item->id_ = id;
  item->icon_ = icon;
  item->tooltip_ = tooltip;
  item->handlers_ = std::move(handlers);

  static const GDBusInterfaceVTable vtable{Calls::on_method, Calls::on_property, nullptr, {}};
  item->registration_ = g_dbus_connection_register_object(bus, std::string(kStatusNotifierItemPath).c_str(),
                                                          item_interface(), &vtable, item.get(), nullptr, nullptr);
  // Zero is GDBus's sign of failure; the destructor then skips the parts that were not made.
  if (item->registration_ == 0) return nullptr;

  DbusmenuServer* server = dbusmenu_server_new(std::string(kStatusNotifierMenuPath).c_str());
  DbusmenuMenuitem* root = dbusmenu_menuitem_new();
  for (const app::TrayItem& entry : items) {
    DbusmenuMenuitem* menu_item = dbusmenu_menuitem_new();
    dbusmenu_menuitem_property_set(menu_item, DBUSMENU_MENUITEM_PROP_LABEL, entry.label.c_str());
    // The menu item owns this copy of the id and frees it with itself, so the callback does not
    // depend on `items` outliving `start`.
    g_object_set_data_full(G_OBJECT(menu_item), kItemIdKey, g_strdup(entry.id.c_str()), g_free);
    g_signal_connect(menu_item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(Calls::on_menu_item), item.get());
    dbusmenu_menuitem_child_append(root, menu_item);
    // The map borrows the pointer. Once the reference below is dropped, the root keeps the menu
    // item alive, and the server keeps the root, so the entries are good while `menu_server_` is
    // held.
    item->menu_items_[entry.id] = menu_item;
    g_object_unref(menu_item);
  }
  dbusmenu_server_set_root(server, root);
  g_object_unref(root);
  item->menu_server_ = server;

  // Called at once for the watcher that runs now, and again for one that takes its place later.
  item->watch_ = g_bus_watch_name_on_connection(bus, std::string(kStatusNotifierWatcher).c_str(),
                                                G_BUS_NAME_WATCHER_FLAGS_NONE, Calls::on_watcher_appeared,
                                                Calls::on_watcher_vanished, item.get(), nullptr);
  // Both signals lead to a new query rather than to a fixed answer: when one of two hosts leaves,
  // the other still shows the item.
  for (const char* signal : {"StatusNotifierHostRegistered", "StatusNotifierHostUnregistered"}) {
    item->host_signals_.push_back(g_dbus_connection_signal_subscribe(
        bus, nullptr, std::string(kStatusNotifierWatcher).c_str(), signal, std::string(kStatusNotifierWatcherPath).c_str(),
        nullptr, G_DBUS_SIGNAL_FLAGS_NONE, Calls::on_host_signal, item.get(), nullptr));
  }
  return item;
}

// Detaches the callbacks before the memory goes, and releases the bus reference last because the
// steps before it use the connection. It also cleans up after a `start` that stopped halfway,
// hence the tests for zero and null.
StatusNotifierItem::~StatusNotifierItem() {
  g_cancellable_cancel(pending_);
  g_object_unref(pending_);
  for (const guint signal : host_signals_) g_dbus_connection_signal_unsubscribe(bus_, signal);
  if (watch_ != 0) g_bus_unwatch_name(watch_);
  if (menu_server_ != nullptr) {
    // Done while the server still keeps the borrowed menu items alive. An item that someone else
    // also references could otherwise signal to a destroyed object.
    for (auto& [id, menu_item] : menu_items_) g_signal_handlers_disconnect_by_data(menu_item, this);
    g_object_unref(menu_server_);
  }
  if (registration_ != 0) g_dbus_connection_unregister_object(bus_, registration_);
  release_name(bus_, bus_name_);
  g_object_unref(bus_);
}

// Passes the claimed bus name, under which the object at kStatusNotifierItemPath is found. It runs
// only when a watcher appears, by which time `start` has exported both the item and its menu.
void StatusNotifierItem::register_with_watcher() {
  // The watcher may be slow or run in this very process: the answer is not waited for.
  g_dbus_connection_call(bus_, std::string(kStatusNotifierWatcher).c_str(), std::string(kStatusNotifierWatcherPath).c_str(),
                         std::string(kStatusNotifierWatcher).c_str(), "RegisterStatusNotifierItem",
                         g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr,
                         nullptr);
}

// The answer goes to `on_host_answer`, so `host_present_` keeps its previous value until the main
// loop delivers it. Passing `pending_` lets the destructor cancel the query.
void StatusNotifierItem::ask_for_host() {
  // Asked, never waited for: the watcher may run in this very process, on this thread.
  g_dbus_connection_call(bus_, std::string(kStatusNotifierWatcher).c_str(), std::string(kStatusNotifierWatcherPath).c_str(),
                         "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", std::string(kStatusNotifierWatcher).c_str(), "IsStatusNotifierHostRegistered"),
                         G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, pending_, Calls::on_host_answer, this);
}

// Broadcasts to every listener, without arguments. It suits the signals declared without any, but
// not NewStatus, which carries a string.
void StatusNotifierItem::emit(const char* signal) {
  g_dbus_connection_emit_signal(bus_, nullptr, std::string(kStatusNotifierItemPath).c_str(),
                                std::string(kItemInterface).c_str(), signal, nullptr, nullptr);
}

// An unknown id is ignored. Setting the property on the exported menu item is enough, as the menu
// server passes the change on to the host.
void StatusNotifierItem::set_item_label(std::string_view item_id, std::string_view label) {
  if (const auto found = menu_items_.find(item_id); found != menu_items_.end())
    dbusmenu_menuitem_property_set(static_cast<DbusmenuMenuitem*>(found->second), DBUSMENU_MENUITEM_PROP_LABEL,
                                   std::string(label).c_str());
}

// Feeds in the event a host would send for a click, so the call runs through `on_menu_item` to the
// menu handler. An unknown id does nothing.
void StatusNotifierItem::activate_item(std::string_view item_id) {
  if (const auto found = menu_items_.find(item_id); found != menu_items_.end())
    dbusmenu_menuitem_handle_event(static_cast<DbusmenuMenuitem*>(found->second), DBUSMENU_MENUITEM_EVENT_ACTIVATED,
                                   nullptr, 0);
}

// The field is set before the signals go out, since they carry no text and a host reads the
// properties again in response.
void StatusNotifierItem::set_tooltip(std::string_view tooltip) {
  tooltip_ = tooltip;
  emit("NewTitle");
  emit("NewToolTip");
}

}  // namespace brimvale::shell
