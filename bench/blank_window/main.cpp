// The floor the window benchmarks compare the application with: one WebKitGTK web view in a window
// of the application's size, made as the application's shell makes its own (an ephemeral context with
// the smallest caches, no page cache, hardware acceleration never, GL drivers kept out of this
// process), showing a page that holds nothing but its background colour.
//
//   blank-window
//
// It runs until it is asked to close or is ended by a signal.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/window_gl.h"

namespace {

constexpr int kWidth = 1180;
constexpr int kHeight = 780;
// The benchmarks know the page is drawn when the window shows this colour.
constexpr const char* kPage = "<!doctype html><html style=\"background:#2060a0\"><head><title>Blank</title></head><body></body></html>";

}  // namespace

int main(int argc, char** argv) {
  brimvale::shell::WindowGlOff gl_off;
  if (gtk_init_check(&argc, &argv) == FALSE) return 1;
  gl_off.display_opened();

  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  gl_off.web_context_made();
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  g_object_unref(context);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_page_cache(settings, FALSE);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Blank");
  gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  webkit_web_view_load_html(view, kPage, "about:blank");
  gtk_main();
  return 0;
}
