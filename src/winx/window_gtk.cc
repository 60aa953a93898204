// GTK backend of window.h: the launcher window undecorated, fitted to the
// monitor's work area with internal::FitPlacement, and moved by the page's
// title bar.
//
// Threads: GTK belongs to the thread that runs its main loop; these
// functions run only there (the window thread).
#include <gtk/gtk.h>

#include "winx/internal.h"
#include "winx/window.h"

namespace winx {
namespace {

using internal::FitPlacement;
using internal::rect;
using internal::WindowPlacement;

GtkWindow* AsWindow(void* window) {
  if (window == nullptr || !GTK_IS_WINDOW(window)) return nullptr;
  return GTK_WINDOW(window);
}

}  // namespace

void Frameless(void* window) {
  GtkWindow* win = AsWindow(window);
  if (win == nullptr) return;
  // No frame or title bar (the page draws its own), not resizable by the
  // user, but still a normal window that the task bar can minimise.
  gtk_window_set_decorated(win, FALSE);
  gtk_window_set_resizable(win, FALSE);
  gtk_window_set_type_hint(win, GDK_WINDOW_TYPE_HINT_NORMAL);
  gtk_window_set_skip_taskbar_hint(win, FALSE);
}

void FitWindow(void* window, int32_t w, int32_t h) {
  GtkWindow* win = AsWindow(window);
  if (win == nullptr) return;
  GtkWidget* widget = GTK_WIDGET(win);
  GdkDisplay* display = gtk_widget_get_display(widget);
  if (!gtk_widget_get_realized(widget)) gtk_widget_realize(widget);
  GdkMonitor* monitor = nullptr;
  if (GdkWindow* gdk_window = gtk_widget_get_window(widget); gdk_window != nullptr) {
    monitor = gdk_display_get_monitor_at_window(display, gdk_window);
  }
  if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) {
    monitor = gdk_display_get_monitor(display, 0);
  }

  // GTK measures in logical pixels, each `scale` device pixels wide. The
  // base size is in pixels at 96 DPI, the size of one logical pixel, so the
  // window's DPI is 96 * scale; the arithmetic runs on device pixels, as on
  // the other platform, and the result is turned back into logical pixels.
  int scale = monitor != nullptr ? gdk_monitor_get_scale_factor(monitor)
                                 : gtk_widget_get_scale_factor(widget);
  if (scale < 1) scale = 1;
  GdkRectangle area{0, 0, 0, 0};
  if (monitor != nullptr) gdk_monitor_get_workarea(monitor, &area);
  rect work;
  work.Left = area.x * scale;
  work.Top = area.y * scale;
  work.Right = (area.x + area.width) * scale;
  work.Bottom = (area.y + area.height) * scale;
  // An undecorated GTK window has no frame outside its client area.
  const WindowPlacement p = FitPlacement(w, h, 96 * scale, 0, 0, work);
  const int width = p.width / scale > 0 ? p.width / scale : 1;
  const int height = p.height / scale > 0 ? p.height / scale : 1;

  // A fixed-size window is held at its size request: make that the fitted
  // size, and do not let the embedded view ask for more.
  int req_w = -1, req_h = -1;
  gtk_widget_get_size_request(widget, &req_w, &req_h);
  if (!gtk_window_get_resizable(win) || req_w > width || req_h > height) {
    gtk_widget_set_size_request(widget, width, height);
  }
  if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(win)); child != nullptr) {
    int cw = -1, ch = -1;
    gtk_widget_get_size_request(child, &cw, &ch);
    if (cw > width || ch > height) {
      gtk_widget_set_size_request(child, cw > width ? width : cw, ch > height ? height : ch);
    }
  }
  gtk_window_set_default_size(win, width, height);
  gtk_window_resize(win, width, height);
  // With no monitor known there is no work area to centre in; leave the
  // position to the window manager rather than move the window off screen.
  if (monitor != nullptr) {
    gtk_window_set_gravity(win, GDK_GRAVITY_NORTH_WEST);
    gtk_window_move(win, p.x / scale, p.y / scale);
  }
}

void StartDrag(void* window) {
  GtkWindow* win = AsWindow(window);
  if (win == nullptr) return;
  GtkWidget* widget = GTK_WIDGET(win);
  GdkWindow* gdk_window = gtk_widget_get_window(widget);
  if (gdk_window == nullptr) return;
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget));
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return;
  gint x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  // The press itself happened in the web view (another process); its time
  // is not known here, so the current time stands for it. GDK lets go of
  // the pointer grab before handing the move to the window manager.
  guint32 time = gtk_get_current_event_time();
  gdk_window_begin_move_drag_for_device(gdk_window_get_toplevel(gdk_window), pointer, 1, x, y,
                                        time);
}

}  // namespace winx
