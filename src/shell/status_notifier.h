#pragma once
// The tray icon as a StatusNotifierItem of our own on the session bus: the item object, registered
// with the desktop's org.kde.StatusNotifierWatcher, and its menu exported through libdbusmenu.
//
// The item is not a menu (`ItemIsMenu` false): the host shows the exported menu on a context click
// and calls `Activate` on a left click, which the item hands to its `activate` handler.
//
// Threading: made, used and destroyed on the main thread; the bus's calls arrive there.

#include <gio/gio.h>

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell.h"

namespace brimvale::shell {

inline constexpr std::string_view kStatusNotifierWatcher = "org.kde.StatusNotifierWatcher";
inline constexpr std::string_view kStatusNotifierWatcherPath = "/StatusNotifierWatcher";
inline constexpr std::string_view kStatusNotifierItemPath = "/StatusNotifierItem";
inline constexpr std::string_view kStatusNotifierMenuPath = "/MenuBar";

struct StatusNotifierIcon {
  std::string name;         // in `theme_path`, or empty
  std::string theme_path;   // a folder holding `name`.png, or empty
  int size = 0;             // of `rgba`, square
  std::string_view rgba;    // size × size pixels, 8 bits a channel, or empty
};

struct StatusNotifierHandlers {
  std::function<void()> activate;                        // a left click on the icon
  std::function<void(std::string_view item_id)> menu;    // an item of the menu chosen
};

class StatusNotifierItem {
 public:
  // The item on `bus`, registered with the watcher now and whenever a watcher appears again; null
  // when no watcher runs on the bus, or the bus refuses the item's name.
  [[nodiscard]] static std::unique_ptr<StatusNotifierItem> start(GDBusConnection* bus, std::string_view id,
                                                                 const StatusNotifierIcon& icon,
                                                                 std::span<const app::TrayItem> items,
                                                                 std::string_view tooltip,
                                                                 StatusNotifierHandlers handlers);
  ~StatusNotifierItem();
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  void set_item_label(std::string_view item_id, std::string_view label);
  void set_tooltip(std::string_view tooltip);
  // The item chosen as the host's menu chooses it.
  void activate_item(std::string_view item_id);
  [[nodiscard]] const std::string& bus_name() const { return bus_name_; }
  // Whether the watcher last said a host shows the items (followed as hosts and watchers come and go).
  [[nodiscard]] bool host_present() const { return host_present_; }

  struct Calls;

 private:
  StatusNotifierItem(GDBusConnection* bus, std::string bus_name);
  void emit(const char* signal);
  void register_with_watcher();
  void ask_for_host();

  GDBusConnection* bus_;
  std::string bus_name_;
  std::string id_;
  StatusNotifierIcon icon_;
  std::string tooltip_;
  StatusNotifierHandlers handlers_;
  guint registration_ = 0;
  guint watch_ = 0;
  std::vector<guint> host_signals_;
  GCancellable* pending_ = nullptr;  // the watcher calls under way, cancelled with the item
  bool host_present_ = false;
  void* menu_server_ = nullptr;  // DbusmenuServer*
  std::map<std::string, void*, std::less<>> menu_items_;  // DbusmenuMenuitem*, held by the menu's root
};

}  // namespace brimvale::shell
