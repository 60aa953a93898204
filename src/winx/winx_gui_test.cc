// Tests of the desktop half of winx on a real X server: each test process
// starts its own Xvfb (1280 x 1024, no window manager) and real GTK windows
// and dialogs. Without Xvfb the display tests are skipped with the reason.
// Open is tested end to end through GIO with a private handler registered
// in private XDG folders.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "testsupport/env.h"
#include "testsupport/process.h"
#include "testsupport/temp_dir.h"
#include "testsupport/xvfb.h"
#include "winx/dialogs.h"
#include "winx/window.h"

namespace winx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Runs the GTK loop until `done` holds or a generous bound passes.
bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    while (gtk_events_pending()) gtk_main_iteration();
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Geometry&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Geometry& g) {
  return os << g.width << "x" << g.height << " at " << g.x << "," << g.y;
}
Geometry Current(GtkWidget* window) {
  Geometry g;
  GdkWindow* gw = gtk_widget_get_window(window);
  gdk_window_get_root_origin(gw, &g.x, &g.y);
  g.width = gdk_window_get_width(gw);
  g.height = gdk_window_get_height(gw);
  return g;
}

class GuiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env_ = new testsupport::ScopedEnv;
    env_->Unset("WAYLAND_DISPLAY").Set("GDK_BACKEND", "x11").Unset("GDK_SCALE");
    std::string error;
    xvfb_ = testsupport::Xvfb::Start(&error).release();
    if (xvfb_ == nullptr) {
      skip_reason_ = "Xvfb could not be started: " + error;
    } else if (!gtk_init_check(nullptr, nullptr)) {
      skip_reason_ = "GTK could not open the Xvfb display";
    }
  }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
    delete env_;
    env_ = nullptr;
  }
  void SetUp() override {
    if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
  }

  static testsupport::Xvfb* xvfb_;
  static testsupport::ScopedEnv* env_;
  static std::string skip_reason_;
};
testsupport::Xvfb* GuiTest::xvfb_ = nullptr;
testsupport::ScopedEnv* GuiTest::env_ = nullptr;
std::string GuiTest::skip_reason_;

// A window set up as the web view host sets up the launcher window: shown,
// then held at a fixed size.
GtkWidget* HostLikeWindow(int w, int h) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Quillfen - Tarnwick");
  gtk_widget_show_all(window);
  gtk_widget_set_size_request(window, w, h);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  return window;
}

TEST_F(GuiTest, FramelessAndFitWindowPlaceTheWindowInTheWorkArea) {
  // The premise: Xvfb's only monitor is the work area (no panels, no WM).
  GdkMonitor* monitor = gdk_display_get_primary_monitor(gdk_display_get_default());
  if (monitor == nullptr) monitor = gdk_display_get_monitor(gdk_display_get_default(), 0);
  ASSERT_NE(monitor, nullptr);
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  ASSERT_EQ(area.width, 1280);
  ASSERT_EQ(area.height, 1024);

  GtkWidget* window = HostLikeWindow(1120, 680);
  Frameless(window);
  EXPECT_FALSE(gtk_window_get_decorated(GTK_WINDOW(window)));
  EXPECT_FALSE(gtk_window_get_resizable(GTK_WINDOW(window)));
  EXPECT_EQ(gtk_window_get_type_hint(GTK_WINDOW(window)), GDK_WINDOW_TYPE_HINT_NORMAL);

  struct Case {
    const char* what;
    int w, h;
    Geometry want;
  } cases[] = {
      {"the launcher's size fits and is centred", 1120, 680, {80, 172, 1120, 680}},
      {"too wide: 92 % of the width, shape kept", 1400, 1000, {51, 92, 1177, 840}},
      {"smaller again", 640, 400, {320, 312, 640, 400}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FitWindow(window, c.w, c.h);
    EXPECT_TRUE(PumpUntil([&] { return Current(window) == c.want; })) << Current(window);
  }
  gtk_widget_destroy(window);
}

TEST_F(GuiTest, FitWindowShrinksAnEmbeddedViewThatAsksForMore) {
  // Set up as the web view host does it: centred window, shown, then the
  // fixed size held by the embedded view's size request.
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1400, 1000);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  GtkWidget* view = gtk_drawing_area_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_widget_set_size_request(view, 1400, 1000);
  gtk_window_resize(GTK_WINDOW(window), 1400, 1000);

  Frameless(window);
  FitWindow(window, 1400, 1000);
  const Geometry want{51, 92, 1177, 840};
  EXPECT_TRUE(PumpUntil([&] { return Current(window) == want; })) << Current(window);
  gtk_widget_destroy(window);
}

TEST_F(GuiTest, FitWindowCountsInDevicePixelsAtScale2) {
  // GDK_SCALE is read once when GTK starts, so a separate process runs the
  // window. Xvfb's 1280 x 1024 device pixels are 640 x 512 logical ones. At
  // 192 DPI the 1120 x 680 base is 2240 x 1360 device pixels; 92 % of 1280
  // is 1177, so 1177 x 714 at 51, 155 device pixels, which is 588 x 357 at
  // 25, 77 logical: the same share of the screen as on the other platform.
  testsupport::CommandOptions opts;
  opts.env["GDK_SCALE"] = "2";
  opts.timeout = 60s;
  auto r = testsupport::RunCommand({WINX_GUI_HELPER, "fit", "1120", "680"}, opts);
  ASSERT_EQ(r.exit_code, 0) << r.err << r.error;
  EXPECT_EQ(r.out, "scale=2 size=588 357 pos=25 77\n") << r.err;
}

TEST_F(GuiTest, StartDragMovesTheWindowWithThePointer) {
  if (::access("/usr/bin/xdotool", X_OK) != 0) GTEST_SKIP() << "xdotool is not installed";
  GtkWidget* window = HostLikeWindow(400, 300);
  Frameless(window);
  FitWindow(window, 400, 300);
  const Geometry start{440, 362, 400, 300};
  ASSERT_TRUE(PumpUntil([&] { return Current(window) == start; })) << Current(window);
  gtk_widget_add_events(window, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK);
  bool pressed = false;
  g_signal_connect(window, "button-press-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                     *static_cast<bool*>(p) = true;
                     return FALSE;
                   }),
                   &pressed);

  auto xdotool = [](std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/xdotool");
    auto r = testsupport::RunCommand(args);
    EXPECT_EQ(r.exit_code, 0) << r.err << r.error;
  };
  // A press on the "title bar" (the top of the window), then StartDrag as
  // the page binding calls it, then the pointer moves with the button held.
  xdotool({"mousemove", "540", "372"});
  xdotool({"mousedown", "1"});
  ASSERT_TRUE(PumpUntil([&] { return pressed; }));
  StartDrag(window);
  PumpUntil([] { return false; }, 100ms);
  xdotool({"mousemove", "590", "412"});
  const Geometry moved{490, 402, 400, 300};
  EXPECT_TRUE(PumpUntil([&] { return Current(window) == moved; })) << Current(window);
  xdotool({"mouseup", "1"});
  PumpUntil([] { return false; }, 100ms);
  // The move ends with the release: later motion leaves the window alone.
  xdotool({"mousemove", "700", "500"});
  PumpUntil([] { return false; }, 200ms);
  EXPECT_EQ(Current(window), moved);
  gtk_widget_destroy(window);
}

TEST_F(GuiTest, WindowFunctionsIgnoreWhatIsNotAWindow) {
  Frameless(nullptr);
  FitWindow(nullptr, 1120, 680);
  StartDrag(nullptr);
  GtkWidget* label = gtk_label_new("not a window");
  g_object_ref_sink(label);
  Frameless(label);
  FitWindow(label, 1120, 680);
  StartDrag(label);
  g_object_unref(label);
  // A window never shown gets no drag, and no crash.
  GtkWidget* hidden = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  StartDrag(hidden);
  gtk_widget_destroy(hidden);
}

// What the answering code saw of a dialog.
struct SeenDialog {
  bool found = false;
  std::string title, text;
  GtkMessageType type = GTK_MESSAGE_OTHER;
  bool has_ok = false, has_yes = false, has_no = false;
  GThread* thread = nullptr;
};

struct Answer {
  GtkResponseType response;
  SeenDialog seen;
};

// Polls the toplevels for a message dialog and answers it with `response`.
void AnswerNextDialog(Answer* answer) {
  g_timeout_add(
      20,
      +[](gpointer p) -> gboolean {
        auto* a = static_cast<Answer*>(p);
        GList* list = gtk_window_list_toplevels();
        GtkWidget* dialog = nullptr;
        for (GList* l = list; l != nullptr; l = l->next) {
          if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data))) {
            dialog = GTK_WIDGET(l->data);
          }
        }
        g_list_free(list);
        if (dialog == nullptr) return G_SOURCE_CONTINUE;
        SeenDialog& s = a->seen;
        s.found = true;
        s.thread = g_thread_self();
        s.title = gtk_window_get_title(GTK_WINDOW(dialog));
        gchar* text = nullptr;
        GtkMessageType type;
        g_object_get(dialog, "text", &text, "message-type", &type, nullptr);
        s.text = text ? text : "";
        g_free(text);
        s.type = type;
        s.has_ok = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
        s.has_yes = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_YES);
        s.has_no = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_NO);
        gtk_dialog_response(GTK_DIALOG(dialog), a->response);
        return G_SOURCE_REMOVE;
      },
      answer);
}

TEST_F(GuiTest, MessageShowsADialogAndReturnsTheButton) {
  struct Case {
    const char* what;
    int style;
    GtkResponseType response;
    int want;
    GtkMessageType type;
    bool yes_no;
  } cases[] = {
      {"error, OK", kStyleError, GTK_RESPONSE_OK, kIDOK, GTK_MESSAGE_ERROR, false},
      {"information, closed", kStyleInfo, GTK_RESPONSE_DELETE_EVENT, kIDOK, GTK_MESSAGE_INFO,
       false},
      {"question, Yes", kStyleWarnYesNo, GTK_RESPONSE_YES, kIDYES, GTK_MESSAGE_WARNING, true},
      {"question, No", kStyleWarnYesNo, GTK_RESPONSE_NO, kIDNO, GTK_MESSAGE_WARNING, true},
      {"question, closed", kStyleWarnYesNo, GTK_RESPONSE_DELETE_EVENT, kIDNO, GTK_MESSAGE_WARNING,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Answer answer{c.response, {}};
    AnswerNextDialog(&answer);
    EXPECT_EQ(Message("Quillfen - Tarnwick", "Line one\n\nLine \"two\" %s %d", c.style), c.want);
    ASSERT_TRUE(answer.seen.found);
    EXPECT_EQ(answer.seen.title, "Quillfen - Tarnwick");
    EXPECT_EQ(answer.seen.text, "Line one\n\nLine \"two\" %s %d");  // not a format
    EXPECT_EQ(answer.seen.type, c.type);
    EXPECT_EQ(answer.seen.has_yes, c.yes_no);
    EXPECT_EQ(answer.seen.has_no, c.yes_no);
    EXPECT_EQ(answer.seen.has_ok, !c.yes_no);
  }
  // The dialog is gone once Message returns.
  GList* list = gtk_window_list_toplevels();
  for (GList* l = list; l != nullptr; l = l->next) {
    EXPECT_FALSE(GTK_IS_MESSAGE_DIALOG(l->data));
  }
  g_list_free(list);
}

TEST_F(GuiTest, MessageFromAnotherThreadRunsOnTheWindowThread) {
  Answer answer{GTK_RESPONSE_YES, {}};
  AnswerNextDialog(&answer);
  int result = 0;
  std::thread worker([&result] {
    result = Message("Quillfen - Tarnwick", "Uninstall?", kStyleWarnYesNo);
    g_idle_add(
        +[](gpointer) -> gboolean {
          if (gtk_main_level() > 0) gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        nullptr);
  });
  // The worker ends the loop only once its Message has returned.
  gtk_main();
  worker.join();
  EXPECT_EQ(result, kIDYES);
  ASSERT_TRUE(answer.seen.found);
  EXPECT_EQ(answer.seen.thread, g_thread_self());
}

TEST_F(GuiTest, MessageInsideTheRunningLoop) {
  // As from a page binding: the window thread is inside gtk_main.
  struct State {
    Answer answer{GTK_RESPONSE_NO, {}};
    int result = 0;
  } state;
  g_idle_add(
      +[](gpointer p) -> gboolean {
        auto* st = static_cast<State*>(p);
        AnswerNextDialog(&st->answer);
        st->result = Message("Quillfen - Tarnwick", "Uninstall?", kStyleWarnYesNo);
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      &state);
  gtk_main();
  EXPECT_EQ(state.result, kIDNO);
  EXPECT_TRUE(state.answer.seen.found);
}

TEST(MessageNoDisplayTest, PrintsToStderrAndGivesTheDefaultAnswer) {
  // A fresh process with no usable display, as when the launcher is started
  // from a text console or with a display that has gone away.
  struct Env {
    const char* what;
    std::optional<std::string> display;
  } envs[] = {{"no DISPLAY", std::nullopt}, {"a display nobody serves", ":31999"}};
  struct Case {
    int style, want;
  } cases[] = {{kStyleError, kIDOK}, {kStyleInfo, kIDOK}, {kStyleWarnYesNo, kIDNO}};
  for (const auto& e : envs) {
    testsupport::CommandOptions opts;
    opts.env["DISPLAY"] = e.display;
    opts.env["WAYLAND_DISPLAY"] = std::nullopt;
    opts.env["GDK_BACKEND"] = "x11";
    opts.timeout = 60s;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(e.what) + ", style " + std::to_string(c.style));
      auto r =
          testsupport::RunCommand({WINX_GUI_HELPER, "message", "Quillfen - Tarnwick",
                                   "The launcher is already running.", std::to_string(c.style)},
                                  opts);
      ASSERT_EQ(r.exit_code, 0) << r.err << r.error;
      EXPECT_EQ(r.out, std::to_string(c.want) + "\n");
      EXPECT_EQ(r.err, "Quillfen - Tarnwick: The launcher is already running.\n");
    }
  }
}

TEST(OpenTest, HandsAddressesAndFoldersToTheDefaultHandler) {
  testsupport::TempDir tmp;
  const fs::path opened = tmp / "opened";
  const fs::path handler =
      tmp.Write("handler.sh", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + opened.string() + "'\n");
  fs::permissions(handler, fs::perms::owner_all);
  tmp.Write(
      "data/applications/quillfen-test-open.desktop",
      "[Desktop Entry]\nType=Application\nName=Quillfen test handler\nExec=" + handler.string() +
          " %u\nMimeType=x-scheme-handler/quillfentest;inode/directory;\nNoDisplay=true\n");
  tmp.Write("config/mimeapps.list",
            "[Default Applications]\nx-scheme-handler/quillfentest=quillfen-test-open.desktop\n"
            "inode/directory=quillfen-test-open.desktop\n");
  fs::create_directories(tmp / "Game Folder");
  fs::create_directories(tmp / "home");

  testsupport::CommandOptions opts;
  opts.env["XDG_DATA_HOME"] = (tmp / "data").string();
  opts.env["XDG_CONFIG_HOME"] = (tmp / "config").string();
  opts.env["XDG_DATA_DIRS"] = (tmp / "no-data").string();
  opts.env["XDG_CONFIG_DIRS"] = (tmp / "no-config").string();
  opts.env["HOME"] = (tmp / "home").string();
  opts.env["DISPLAY"] = std::nullopt;
  opts.env["WAYLAND_DISPLAY"] = std::nullopt;
  opts.env["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;
  opts.timeout = 60s;

  struct Case {
    std::string target, want;
  } cases[] = {
      {"quillfentest://news/a%20b?x=1&y=2", "quillfentest://news/a%20b?x=1&y=2"},
      // Shell characters reach the handler as text: no shell is involved.
      {"quillfentest://x;touch${IFS}pwned`id`", "quillfentest://x;touch${IFS}pwned`id`"},
      // GIO hands a local folder to a "%u" handler as its path.
      {(tmp / "Game Folder").string(), (tmp / "Game Folder").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    fs::remove(opened);
    auto r = testsupport::RunCommand({WINX_GUI_HELPER, "open", c.target}, opts);
    ASSERT_EQ(r.exit_code, 0) << r.err << r.error;
    // The handler runs detached from the helper; wait for what it wrote.
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (Slurp(opened).empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(Slurp(opened), c.want + "\n") << r.err;
  }
  EXPECT_FALSE(fs::exists(tmp / "pwned"));
  EXPECT_FALSE(fs::exists(tmp / "home" / "pwned"));
}

}  // namespace
}  // namespace winx
