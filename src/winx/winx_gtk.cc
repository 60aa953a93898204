// GTK backend of the winx services that need the desktop: message boxes,
// opening things in their default program (GIO), and the window chrome of
// the launcher window (undecorated, fitted to the monitor's work area,
// moved by the page's title bar).
//
// Threads: GTK belongs to the thread that runs its main loop (the window
// thread). Message may be called from any thread: without a running loop it
// shows its dialog on the calling thread; when another thread runs the loop,
// the dialog is shown there and the caller waits. The window functions run
// only on the window thread. Open may be called from any thread.
#include <gtk/gtk.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "winx/winx.h"

namespace winx {
namespace {

constexpr int kButtonsMask = 0x0F;
constexpr int kButtonsYesNo = 4;
constexpr int kIconMask = 0xF0;

bool HaveDisplay() {
  if (gdk_display_get_default() != nullptr) return true;  // GTK already runs on a display
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  if ((x == nullptr || *x == '\0') && (w == nullptr || *w == '\0')) return false;
  return gtk_init_check(nullptr, nullptr) != FALSE;
}

// GTK needs valid UTF-8; broken bytes become U+FFFD instead of an empty box.
std::string ValidUtf8(const std::string& s) {
  gchar* v = g_utf8_make_valid(s.c_str(), static_cast<gssize>(s.size()));
  std::string out(v);
  g_free(v);
  return out;
}

int ShowDialog(const std::string& title, const std::string& text, int style) {
  const bool yes_no = (style & kButtonsMask) == kButtonsYesNo;
  GtkMessageType type = GTK_MESSAGE_OTHER;
  switch (style & kIconMask) {
    case kStyleError:
      type = GTK_MESSAGE_ERROR;
      break;
    case 32:
      type = GTK_MESSAGE_QUESTION;
      break;
    case 48:
      type = GTK_MESSAGE_WARNING;
      break;
    case kStyleInfo:
      type = GTK_MESSAGE_INFO;
      break;
    default:
      break;
  }
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type,
                                             yes_no ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK, "%s",
                                             ValidUtf8(text).c_str());
  GtkWindow* win = GTK_WINDOW(dialog);
  gtk_window_set_title(win, ValidUtf8(title).c_str());
  // No owner window: keep it visible in the task bar and above other
  // windows, as the foreground box of the other platform is.
  gtk_window_set_skip_taskbar_hint(win, FALSE);
  gtk_window_set_keep_above(win, TRUE);
  gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  gtk_window_set_urgency_hint(win, TRUE);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), yes_no ? GTK_RESPONSE_YES : GTK_RESPONSE_OK);
  const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  // Let the dialog disappear now, also when no main loop runs afterwards.
  while (gtk_events_pending()) gtk_main_iteration();
  if (yes_no) return response == GTK_RESPONSE_YES ? kIDYES : kIDNO;
  return kIDOK;
}

struct DialogCall {
  const std::string* title;
  const std::string* text;
  int style;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int result = kIDOK;
};

gboolean RunDialogCall(gpointer data) {
  auto* call = static_cast<DialogCall*>(data);
  int r = ShowDialog(*call->title, *call->text, call->style);
  {
    std::lock_guard<std::mutex> lock(call->mu);
    call->result = r;
    call->done = true;
  }
  call->cv.notify_all();
  return G_SOURCE_REMOVE;
}

GtkWindow* AsWindow(void* window) {
  if (window == nullptr || !GTK_IS_WINDOW(window)) return nullptr;
  return GTK_WINDOW(window);
}

}  // namespace

int Message(const std::string& title, const std::string& text, int style) {
  const bool yes_no = (style & kButtonsMask) == kButtonsYesNo;
  if (!HaveDisplay()) {
    std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
    std::fflush(stderr);
    return yes_no ? kIDNO : kIDOK;
  }
  GMainContext* ctx = g_main_context_default();
  if (g_main_context_acquire(ctx)) {
    // No other thread runs the loop: show the dialog here.
    int r = ShowDialog(title, text, style);
    g_main_context_release(ctx);
    return r;
  }
  // The window thread runs the loop: show the dialog there and wait.
  DialogCall call;
  call.title = &title;
  call.text = &text;
  call.style = style;
  g_main_context_invoke(ctx, RunDialogCall, &call);
  std::unique_lock<std::mutex> lock(call.mu);
  call.cv.wait(lock, [&call] { return call.done; });
  return call.result;
}

void Open(const std::string& target) {
  if (target.empty()) return;
  std::string uri;
  if (gchar* scheme = g_uri_parse_scheme(target.c_str()); scheme != nullptr) {
    g_free(scheme);
    uri = target;
  } else {
    GFile* file = g_file_new_for_path(target.c_str());
    gchar* u = g_file_get_uri(file);
    uri = u;
    g_free(u);
    g_object_unref(file);
  }
  GAppLaunchContext* launch = nullptr;
  if (GdkDisplay* display = gdk_display_get_default(); display != nullptr) {
    launch = G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display));
  }
  GError* err = nullptr;
  g_app_info_launch_default_for_uri(uri.c_str(), launch, &err);
  if (err != nullptr) g_error_free(err);  // the result is not reported
  if (launch != nullptr) g_object_unref(launch);
}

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
