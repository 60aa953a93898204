// GTK backend of folder_picker.h: a modal GtkFileChooserDialog in folder
// mode, transient for the launcher's window.
//
// Threads: GTK belongs to the window thread; BrowseFolder runs the dialog's
// own loop there until the user answers. Without a display it returns empty
// text at once.
#include <gtk/gtk.h>

#include <cstdlib>
#include <string>

#include "winx/folder_picker.h"
#include "winx/internal.h"

namespace winx {
namespace {

bool HaveDisplay() {
  if (gdk_display_get_default() != nullptr) return true;
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  if ((x == nullptr || *x == '\0') && (w == nullptr || *w == '\0')) return false;
  return gtk_init_check(nullptr, nullptr) != FALSE;
}

// The folder the picker opens at: `start` when it is a folder, else its
// nearest existing parent; empty when `start` is not a full path.
std::string OpeningFolder(const std::string& start) {
  if (start.empty() || start[0] != '/') return {};
  std::string p = internal::CleanPath(start);
  for (;;) {
    if (g_file_test(p.c_str(), G_FILE_TEST_IS_DIR)) return p;
    std::string parent = internal::DirPath(p);
    if (parent == p) return {};
    p = std::move(parent);
  }
}

}  // namespace

std::string BrowseFolder(void* owner, const std::string& description,
                         const std::string& start_folder) {
  if (!HaveDisplay()) return {};
  GtkWindow* parent = nullptr;
  if (owner != nullptr && GTK_IS_WINDOW(owner)) parent = GTK_WINDOW(owner);
  gchar* title = g_utf8_make_valid(description.c_str(), static_cast<gssize>(description.size()));
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      title, parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel", GTK_RESPONSE_CANCEL,
      "_Select", GTK_RESPONSE_ACCEPT, nullptr);
  g_free(title);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  if (parent == nullptr) gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_position(GTK_WINDOW(dialog),
                          parent != nullptr ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);
  gtk_file_chooser_set_create_folders(chooser, TRUE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  if (const std::string open_at = OpeningFolder(start_folder); !open_at.empty()) {
    gtk_file_chooser_set_current_folder(chooser, open_at.c_str());
  }
  std::string chosen;
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(chooser); name != nullptr) {
      // The page receives text: a name that is not UTF-8 cannot be passed on.
      if (g_utf8_validate(name, -1, nullptr)) chosen = name;
      g_free(name);
    }
  }
  gtk_widget_destroy(dialog);
  return chosen;
}

}  // namespace winx
