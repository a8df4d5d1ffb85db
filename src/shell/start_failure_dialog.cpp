#include "shell/start_failure_dialog.h"

#include <gtk/gtk.h>

namespace brimvale::shell {

void show_start_failure_dialog(const app::StartFailureNotice& notice) {
  // Once the display is open this returns at once; before, it opens it.
  if (gtk_init_check(nullptr, nullptr) == FALSE) return;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s",
                                             notice.title.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), notice.title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", notice.text.c_str());
  // The failure's text and the path are for copying into a search or a support request.
  GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
  GList* labels = gtk_container_get_children(GTK_CONTAINER(area));
  if (GList* last = g_list_last(labels); last != nullptr && GTK_IS_LABEL(last->data)) {
    gtk_label_set_selectable(GTK_LABEL(last->data), TRUE);
  }
  g_list_free(labels);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  (void)gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  // The dialog leaves the screen before the process ends.
  while (gtk_events_pending() != FALSE) (void)gtk_main_iteration();
}

}  // namespace brimvale::shell
