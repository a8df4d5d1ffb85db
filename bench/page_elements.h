#pragma once
// Where the window shows an element of its page, read from the accessibility tree the way a screen
// reader reads it (AT-SPI), so a benchmark clicks an element wherever the layout put it: on the right
// in a right-to-left language, lower down when a text wraps.
//
// The tree is reached through the accessibility bus of the session bus given; the programs on that
// bus must have been started without NO_AT_BRIDGE.

#include <atspi/atspi.h>
#include <stdlib.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace brimvale::bench {

// A box in the window's coordinates, or the screen's for a popup.
struct Box {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  [[nodiscard]] int centre_x() const { return x + width / 2; }
  [[nodiscard]] int centre_y() const { return y + height / 2; }
};

class PageElements {
 public:
  // `program` is the application's name on the bus (the program's file name).
  PageElements(const std::string& session_bus, std::string program) : program_(std::move(program)) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", session_bus.c_str(), 1);
    atspi_init();
  }
  ~PageElements() { atspi_exit(); }
  PageElements(const PageElements&) = delete;
  PageElements& operator=(const PageElements&) = delete;

  // Where the page shows its element whose id is `id`, while it is shown.
  [[nodiscard]] std::optional<Box> by_id(const std::string& id) {
    std::optional<Box> box;
    visit_application([&](AtspiAccessible* element) {
      if (attribute(element, "id") != id) return Visit::Deeper;
      box = extents(element, ATSPI_COORD_TYPE_WINDOW);
      return Visit::Stop;
    });
    return box;
  }

  // The name of the option a select of the page whose id is `id` shows as chosen.
  [[nodiscard]] std::optional<std::string> chosen_option(const std::string& id) {
    std::optional<std::string> chosen;
    visit_application([&](AtspiAccessible* element) {
      if (attribute(element, "id") != id) return Visit::Deeper;
      walk(element, [&](AtspiAccessible* option) {
        if (attribute(option, "tag") != "option" || !has_state(option, ATSPI_STATE_SELECTED)) return Visit::Deeper;
        chosen = text_of(option);
        return Visit::Stop;
      }, 0);
      return Visit::Stop;
    });
    return chosen;
  }

  // The buttons of the page's first navigation landmark, in document order.
  [[nodiscard]] std::vector<Box> navigation_buttons() {
    std::vector<Box> buttons;
    visit_application([&](AtspiAccessible* element) {
      if (attribute(element, "tag") != "nav") return Visit::Deeper;
      const int count = atspi_accessible_get_child_count(element, nullptr);
      for (int i = 0; i < count; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(element, i, nullptr);
        if (child == nullptr) continue;
        if (atspi_accessible_get_role(child, nullptr) == ATSPI_ROLE_PUSH_BUTTON)
          if (const auto box = extents(child, ATSPI_COORD_TYPE_WINDOW)) buttons.push_back(*box);
        g_object_unref(child);
      }
      return Visit::Stop;
    });
    return buttons;
  }

  // An item named `name` of the list a select shows in a popup window, on the screen.
  [[nodiscard]] std::optional<Box> popup_item(const std::string& name) {
    std::optional<Box> box;
    visit_application([&](AtspiAccessible* element) {
      if (attribute(element, "toolkit") == "WebKitGTK") return Visit::Skip;  // the page's own copy
      const AtspiRole role = atspi_accessible_get_role(element, nullptr);
      if (role == ATSPI_ROLE_WINDOW && !has_state(element, ATSPI_STATE_SHOWING)) return Visit::Skip;  // a popup closed earlier
      const bool item = role == ATSPI_ROLE_MENU_ITEM || role == ATSPI_ROLE_TABLE_CELL || role == ATSPI_ROLE_LIST_ITEM;
      if (!item || text_of(element) != name) return Visit::Deeper;
      box = extents(element, ATSPI_COORD_TYPE_SCREEN);
      return Visit::Stop;
    });
    return box;
  }

 private:
  enum class Visit { Deeper, Skip, Stop };

  static std::string text_of(AtspiAccessible* element) {
    gchar* name = atspi_accessible_get_name(element, nullptr);
    std::string text = name == nullptr ? "" : name;
    g_free(name);
    return text;
  }

  static std::string attribute(AtspiAccessible* element, const char* key) {
    GHashTable* attributes = atspi_accessible_get_attributes(element, nullptr);
    if (attributes == nullptr) return "";
    const auto* value = static_cast<const char*>(g_hash_table_lookup(attributes, key));
    std::string text = value == nullptr ? "" : value;
    g_hash_table_unref(attributes);
    return text;
  }

  static bool has_state(AtspiAccessible* element, AtspiStateType state) {
    AtspiStateSet* states = atspi_accessible_get_state_set(element);
    const bool has = states != nullptr && atspi_state_set_contains(states, state);
    if (states != nullptr) g_object_unref(states);
    return has;
  }

  static std::optional<Box> extents(AtspiAccessible* element, AtspiCoordType coordinates) {
    AtspiComponent* component = atspi_accessible_get_component_iface(element);
    if (component == nullptr) return std::nullopt;
    AtspiRect* rect = atspi_component_get_extents(component, coordinates, nullptr);
    g_object_unref(component);
    if (rect == nullptr) return std::nullopt;
    const Box box{rect->x, rect->y, rect->width, rect->height};
    g_free(rect);
    if (box.width <= 0 || box.height <= 0) return std::nullopt;
    return box;
  }

  // Walks the application's tree depth first, in document order, until `visit` says stop.
  void visit_application(const std::function<Visit(AtspiAccessible*)>& visit) {
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (desktop == nullptr) return;
    const int count = atspi_accessible_get_child_count(desktop, nullptr);
    for (int i = 0; i < count; ++i) {
      AtspiAccessible* application = atspi_accessible_get_child_at_index(desktop, i, nullptr);
      if (application == nullptr) continue;
      const bool ours = text_of(application) == program_;
      const bool stopped = ours && walk(application, visit, 0);
      g_object_unref(application);
      if (ours || stopped) break;
    }
    g_object_unref(desktop);
  }

  static bool walk(AtspiAccessible* element, const std::function<Visit(AtspiAccessible*)>& visit, int depth) {
    constexpr int kDeepest = 64;
    if (depth > kDeepest) return false;
    const Visit decision = visit(element);
    if (decision == Visit::Stop) return true;
    if (decision == Visit::Skip) return false;
    const int count = atspi_accessible_get_child_count(element, nullptr);
    for (int i = 0; i < count; ++i) {
      AtspiAccessible* child = atspi_accessible_get_child_at_index(element, i, nullptr);
      if (child == nullptr) continue;
      const bool stopped = walk(child, visit, depth + 1);
      g_object_unref(child);
      if (stopped) return true;
    }
    return false;
  }

  std::string program_;
};

}  // namespace brimvale::bench
