// A helper program for winx_gui_test, run in its own process so that it can
// have an environment of its own from the start (GDK_SCALE, XDG folders that
// GIO reads once):
//
//   winx_gui_helper fit W H    makes a window as the launcher does
//                              (Frameless, then FitWindow with W x H), shows
//                              it and prints "scale=S size=W H pos=X Y"
//                              in logical pixels, then exits
//   winx_gui_helper message TITLE TEXT STYLE
//                              prints the result of Message
//   winx_gui_helper open T     calls Open(T) and exits
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "winx/dialogs.h"
#include "winx/window.h"

namespace {

int Fit(int w, int h) {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "fit");
  gtk_widget_show_all(window);
  gtk_widget_set_size_request(window, w, h);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  winx::Frameless(window);
  winx::FitWindow(window, w, h);
  // Let the server apply the size and position; report once they settle.
  GdkWindow* gw = gtk_widget_get_window(window);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int last_x = -1, last_y = -1, last_w = -1, last_h = -1, stable = 0;
  while (std::chrono::steady_clock::now() < deadline && stable < 20) {
    while (gtk_events_pending()) gtk_main_iteration();
    int x = 0, y = 0;
    gdk_window_get_root_origin(gw, &x, &y);
    int cw = gdk_window_get_width(gw), ch = gdk_window_get_height(gw);
    stable = (x == last_x && y == last_y && cw == last_w && ch == last_h) ? stable + 1 : 0;
    last_x = x, last_y = y, last_w = cw, last_h = ch;
    g_usleep(10000);
  }
  std::printf("scale=%d size=%d %d pos=%d %d\n", gtk_widget_get_scale_factor(window), last_w,
              last_h, last_x, last_y);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "fit")
    return Fit(std::atoi(argv[2]), std::atoi(argv[3]));
  if (argc == 5 && std::string(argv[1]) == "message") {
    std::printf("%d\n", winx::Message(argv[2], argv[3], std::atoi(argv[4])));
    return 0;
  }
  if (argc == 3 && std::string(argv[1]) == "open") {
    winx::Open(argv[2]);
    return 0;
  }
  return 2;
}
