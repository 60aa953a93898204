// GTK backend of dialogs.h: message boxes (GTK message dialogs) and opening
// things in their default program (GIO).
//
// Threads: GTK belongs to the thread that runs its main loop (the window
// thread). Message may be called from any thread: without a running loop it
// shows its dialog on the calling thread; when another thread runs the loop,
// the dialog is shown there and the caller waits. Open may be called from
// any thread.
#include <gtk/gtk.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "winx/dialogs.h"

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

}  // namespace winx
