// The web view host on Linux: a GtkWindow holding a WebKitWebView.
//
// Threads: everything here except Dispatch runs on the window thread, the
// thread that called Create and runs Run. Dispatch pushes onto the shared
// DispatchQueue, which an idle source on the default main context drains on
// the window thread.
//
// Page calls go through the shared page bridge (bridge.h). This host adds its
// hooks: the bridge's script becomes a WebKit user script for the top frame
// of pages of the allowed origin, the page's channel is one script message
// handler registered "with reply" (each call's reply answers that call's
// message), and each message comes with the view's current address.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "webview/bridge.h"
#include "webview/compositing_rules.h"
#include "webview/dispatch_queue.h"
#include "webview/webview.h"

namespace webview {
namespace {

constexpr char kHandlerName[] = "quillfenHost";

// The page's side of the channel: the handler's postMessage, whose promise
// WebKit resolves with the text the call's Reply sends.
std::string Channel() {
  return std::string(
             "function () {\n"
             "    var handlers = window.webkit && window.webkit.messageHandlers;\n"
             "    var handler = handlers && handlers.") +
         kHandlerName +
         ";\n"
         "    return handler ? handler.postMessage.bind(handler) : null;\n"
         "  }";
}

// The idle source that drains the queue; it owns a reference to the queue,
// never to the host.
gboolean RunQueue(gpointer data) {
  std::shared_ptr<DispatchQueue> queue = *static_cast<std::shared_ptr<DispatchQueue>*>(data);
  return queue->RunQueued() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

void WakeQueue(std::shared_ptr<DispatchQueue> queue) {
  g_idle_add_full(G_PRIORITY_DEFAULT, &RunQueue,
                  new std::shared_ptr<DispatchQueue>(std::move(queue)),
                  [](gpointer p) { delete static_cast<std::shared_ptr<DispatchQueue>*>(p); });
}

// The pending answer to one page call. Unanswered replies are released on
// destruction; WebKit then settles the page's promise itself.
class Reply {
 public:
  Reply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~Reply() {
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
  }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  void Send(const std::string& text) {
    JSCValue* value = jsc_value_new_string(context_, text.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

// The origin ("scheme://host[:port]") of `uri` as WebKit sees it, or "" when
// it has none (about:, data:, malformed).
std::string OriginOf(const std::string& uri) {
  if (uri.empty()) return "";
  WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(uri.c_str());
  if (origin == nullptr) return "";
  std::string result;
  if (gchar* text = webkit_security_origin_to_string(origin)) {
    result = text;
    g_free(text);
  }
  webkit_security_origin_unref(origin);
  return result;
}

// The user-script allow-list pattern ("scheme://host/*") for an origin.
std::string PatternFor(const std::string& origin_text) {
  std::string pattern;
  WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(origin_text.c_str());
  if (origin == nullptr) return pattern;
  const gchar* scheme = webkit_security_origin_get_protocol(origin);
  const gchar* host = webkit_security_origin_get_host(origin);
  if (scheme != nullptr && host != nullptr) pattern = std::string(scheme) + "://" + host + "/*";
  webkit_security_origin_unref(origin);
  return pattern;
}

GdkRGBA Colour(uint32_t rgb) {
  return GdkRGBA{((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0, (rgb & 0xff) / 255.0,
                 1.0};
}

// The window's own background (seen before the view has drawn anything).
void PaintWindow(GtkWidget* window, uint32_t rgb) {
  char css[64];
  std::snprintf(css, sizeof css, "window { background-color: #%06x; }",
                static_cast<unsigned>(rgb & 0xffffff));
  GtkCssProvider* provider = gtk_css_provider_new();
  if (gtk_css_provider_load_from_data(provider, css, -1, nullptr)) {
    gtk_style_context_add_provider(gtk_widget_get_style_context(window),
                                   GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  g_object_unref(provider);
}

// A picture from PNG bytes, or null when there are none or they do not
// decode.
GdkPixbuf* Pixbuf(const std::string& png) {
  if (png.empty()) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return nullptr;
  GdkPixbuf* result = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()),
                                    png.size(), nullptr);
  if (gdk_pixbuf_loader_close(loader, nullptr) && ok) {
    result = gdk_pixbuf_loader_get_pixbuf(loader);
    if (result != nullptr) g_object_ref(result);
  }
  g_object_unref(loader);
  return result;
}

// What OpenGL the web view would get: the EGL display that WebKit's web
// process renders with when it has no window system of its own (Mesa's
// surfaceless platform, which takes the first GPU render node and otherwise
// the CPU renderer; other EGL vendors: the default display), an OpenGL ES 2
// context on it without a surface, and that context's GL_RENDERER. libEGL is
// opened here rather than linked, so that a system without it still gets a
// window (painted without compositing). Nothing when no context can be made.
struct RendererInfo {
  std::string renderer;
  bool software_device = false;
};

std::optional<RendererInfo> ProbeRenderer() {
  void* lib = dlopen("libEGL.so.1", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return std::nullopt;
  // The library stays loaded: unloading a GL driver is not safe.
  auto sym = [lib](const char* name) { return dlsym(lib, name); };
  auto getProc = reinterpret_cast<PFNEGLGETPROCADDRESSPROC>(sym("eglGetProcAddress"));
  auto queryString = reinterpret_cast<PFNEGLQUERYSTRINGPROC>(sym("eglQueryString"));
  auto getDisplay = reinterpret_cast<PFNEGLGETDISPLAYPROC>(sym("eglGetDisplay"));
  auto initialize = reinterpret_cast<PFNEGLINITIALIZEPROC>(sym("eglInitialize"));
  auto terminate = reinterpret_cast<PFNEGLTERMINATEPROC>(sym("eglTerminate"));
  auto bindApi = reinterpret_cast<PFNEGLBINDAPIPROC>(sym("eglBindAPI"));
  auto chooseConfig = reinterpret_cast<PFNEGLCHOOSECONFIGPROC>(sym("eglChooseConfig"));
  auto createContext = reinterpret_cast<PFNEGLCREATECONTEXTPROC>(sym("eglCreateContext"));
  auto destroyContext = reinterpret_cast<PFNEGLDESTROYCONTEXTPROC>(sym("eglDestroyContext"));
  auto makeCurrent = reinterpret_cast<PFNEGLMAKECURRENTPROC>(sym("eglMakeCurrent"));
  if (!getProc || !queryString || !getDisplay || !initialize || !terminate || !bindApi ||
      !chooseConfig || !createContext || !destroyContext || !makeCurrent) {
    return std::nullopt;
  }
  auto has = [](const char* list, const char* name) {
    if (list == nullptr) return false;
    std::string padded = std::string(" ") + list + " ";
    return padded.find(std::string(" ") + name + " ") != std::string::npos;
  };
  const char* client = queryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  EGLDisplay display = EGL_NO_DISPLAY;
  if (has(client, "EGL_MESA_platform_surfaceless")) {
    if (auto platformDisplay = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
            getProc("eglGetPlatformDisplayEXT"))) {
      display = platformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    }
  }
  if (display == EGL_NO_DISPLAY) display = getDisplay(EGL_DEFAULT_DISPLAY);
  if (display == EGL_NO_DISPLAY) return std::nullopt;
  EGLint major = 0, minor = 0;
  if (!initialize(display, &major, &minor)) return std::nullopt;

  RendererInfo info;
  if (has(client, "EGL_EXT_device_query")) {
    auto queryDisplay = reinterpret_cast<PFNEGLQUERYDISPLAYATTRIBEXTPROC>(
        getProc("eglQueryDisplayAttribEXT"));
    auto queryDevice = reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(
        getProc("eglQueryDeviceStringEXT"));
    EGLAttrib device = 0;
    if (queryDisplay && queryDevice && queryDisplay(display, EGL_DEVICE_EXT, &device) &&
        device != 0) {
      info.software_device = has(
          queryDevice(reinterpret_cast<EGLDeviceEXT>(device), EGL_EXTENSIONS),
          "EGL_MESA_device_software");
    }
  }
  std::optional<RendererInfo> result;
  if (bindApi(EGL_OPENGL_ES_API)) {
    const EGLint config_attribs[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_NONE};
    EGLConfig config = nullptr;
    EGLint count = 0;
    if (!chooseConfig(display, config_attribs, &config, 1, &count) || count < 1) {
      config = nullptr;  // EGL_NO_CONFIG_KHR, where contexts need no config
    }
    const EGLint context_attribs[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    EGLContext context = createContext(display, config, EGL_NO_CONTEXT, context_attribs);
    if (context != EGL_NO_CONTEXT) {
      if (makeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
        using GetString = const unsigned char* (*)(unsigned int);
        auto getString = reinterpret_cast<GetString>(getProc("glGetString"));
        constexpr unsigned int kGlRenderer = 0x1F01;
        const unsigned char* text = getString ? getString(kGlRenderer) : nullptr;
        if (text != nullptr) {
          info.renderer = reinterpret_cast<const char*>(text);
          result = info;
        }
        makeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
      }
      destroyContext(display, context);
    }
  }
  terminate(display);
  return result;
}

// The probe runs in a child process, this executable started again with
// kProbeVariable set: a GL driver that has been loaded keeps its threads and
// state in its process for the process's life, so the launcher itself never
// loads one. The
// child answers one line on its standard output: "renderer\tTEXT\tSOFT"
// (SOFT 1 or 0), or "none".
constexpr char kProbeVariable[] = "QUILLFEN_WEBVIEW_GL_PROBE";

// In the child: answer and end before main runs.
__attribute__((constructor)) void AnswerProbe() {
  const char* v = std::getenv(kProbeVariable);
  if (v == nullptr || std::strcmp(v, "1") != 0) return;
  std::optional<RendererInfo> info = ProbeRenderer();
  std::string line = "none\n";
  if (info) {
    std::string name = info->renderer;
    for (char& c : name) {
      if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    }
    line = "renderer\t" + name + "\t" + (info->software_device ? "1" : "0") + "\n";
  }
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = write(STDOUT_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  _exit(0);
}

extern "C" char** environ;

// In the launcher: starts the child, reads its answer within a few seconds
// (a driver that hangs counts as no renderer) and reaps it.
std::optional<RendererInfo> ProbeRendererApart() {
  char self[4096];
  ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) return std::nullopt;
  self[len] = '\0';
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  std::vector<std::string> env_text;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::strncmp(*e, kProbeVariable, std::strlen(kProbeVariable)) != 0) env_text.push_back(*e);
  }
  env_text.push_back(std::string(kProbeVariable) + "=1");
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {self, nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, self, &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (spawned != 0) {
    close(fds[0]);
    return std::nullopt;
  }
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buf[512];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > 4096) break;
  }
  close(fds[0]);
  kill(pid, SIGKILL);  // gone already unless it hung
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (out.rfind("renderer\t", 0) != 0) return std::nullopt;
  size_t a = std::strlen("renderer\t");
  size_t b = out.find('\t', a);
  if (b == std::string::npos) return std::nullopt;
  RendererInfo info;
  info.renderer = out.substr(a, b - a);
  info.software_device = out.compare(b + 1, 1, "1") == 0;
  return info;
}

// Whether this process's web views composite on the GPU, decided once:
// QUILLFEN_COMPOSITING ("on", "off", else automatic) and WebKit's own
// WEBKIT_DISABLE_COMPOSITING_MODE=1 first, then the renderer probe.
bool AcceleratedCompositing() {
  static const bool use = [] {
    CompositingSetting setting = ParseCompositingSetting(std::getenv("QUILLFEN_COMPOSITING"));
    if (const char* v = std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE");
        v != nullptr && std::strcmp(v, "1") == 0) {
      setting = CompositingSetting::kOff;
    }
    if (setting != CompositingSetting::kAuto) return UseAcceleratedCompositing(setting, std::nullopt);
    std::optional<RendererInfo> found = ProbeRendererApart();
    std::optional<RendererProbe> probe;
    if (found) probe = RendererProbe{found->renderer, found->software_device};
    return UseAcceleratedCompositing(setting, probe);
  }();
  return use;
}

class GtkHost final : public Host {
 public:
  explicit GtkHost(const Options& options)
      : options_(options), queue_(DispatchQueue::Make(&WakeQueue)) {}

  ~GtkHost() override {
    queue_->Close();
    if (ucm_ != nullptr) g_signal_handlers_disconnect_by_data(ucm_, this);
    if (view_ != nullptr) g_signal_handlers_disconnect_by_data(view_, this);
    if (window_ != nullptr) {
      g_signal_handlers_disconnect_by_data(window_, this);
      gtk_widget_destroy(window_);
      window_ = nullptr;
    }
    if (ucm_ != nullptr) {
      webkit_user_content_manager_unregister_script_message_handler(ucm_, kHandlerName);
      g_object_unref(ucm_);
    }
    if (view_ != nullptr) g_object_unref(view_);
    if (context_ != nullptr) g_object_unref(context_);
    if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
  }

  bool Init() {
    BridgeHooks hooks;
    hooks.inject = [this](const std::string& origin, const std::string& script) {
      Inject(origin, script);
    };
    hooks.origin_of = &OriginOf;
    hooks.channel = Channel();
    auto bridge = Bridge::Create(queue_, std::move(hooks), options_.allowed_origin);
    if (!bridge) return false;
    bridge_ = std::move(*bridge);

    if (options_.user_data_dir.empty()) {
      context_ = webkit_web_context_new_ephemeral();
    } else {
      std::string data = options_.user_data_dir + "/data";
      std::string cache = options_.user_data_dir + "/cache";
      WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
          "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
      // Cookies are kept in memory unless told where to go.
      std::string cookies = data + "/cookies.sqlite";
      webkit_cookie_manager_set_persistent_storage(
          webkit_website_data_manager_get_cookie_manager(manager), cookies.c_str(),
          WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
      context_ = webkit_web_context_new_with_website_data_manager(manager);
      g_object_unref(manager);
    }
    if (context_ == nullptr) return false;

    ucm_ = webkit_user_content_manager_new();
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(ucm_, kHandlerName,
                                                                                nullptr)) {
      return false;
    }
    std::string signal = std::string("script-message-with-reply-received::") + kHandlerName;
    g_signal_connect(ucm_, signal.c_str(), G_CALLBACK(&GtkHost::OnScriptMessage), this);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                         "user-content-manager", ucm_, nullptr));
    g_object_ref_sink(view_);
    const GdkRGBA background = Colour(options_.background);
    webkit_web_view_set_background_color(view_, &background);

    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, options_.debug);
    // window.open must reach decide-policy, where it is refused (and a
    // foreign address reported); no second window is ever made.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
    // Compositing only where the GPU does it (WebKit's default): on a
    // software renderer the page is painted without it, which draws the
    // whole window.
    if (!AcceleratedCompositing()) {
      webkit_settings_set_hardware_acceleration_policy(settings,
                                                       WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    if (!options_.debug) {
      g_signal_connect(view_, "context-menu", G_CALLBACK(&GtkHost::OnContextMenu), this);
    }
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkHost::OnDecidePolicy), this);
    g_signal_connect(view_, "create", G_CALLBACK(&GtkHost::OnCreate), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&GtkHost::OnWebProcessGone), this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), options_.title.c_str());
    PaintWindow(window_, options_.background);
    if (GdkPixbuf* icon = Pixbuf(options_.icon_png)) {
      gtk_window_set_icon(GTK_WINDOW(window_), icon);
      g_object_unref(icon);
    }
    gtk_window_set_default_size(GTK_WINDOW(window_), options_.width, options_.height);
    if (options_.centred) gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "destroy", G_CALLBACK(&GtkHost::OnDestroy), this);
    if (options_.auto_focus) {
      g_signal_connect(window_, "notify::is-active", G_CALLBACK(&GtkHost::OnActive), this);
    }
    gtk_widget_show_all(window_);
    if (options_.auto_focus) gtk_widget_grab_focus(GTK_WIDGET(view_));
    return true;
  }

  void SetSize(int width, int height, Hint hint) override {
    if (window_ == nullptr) return;
    GtkWindow* w = GTK_WINDOW(window_);
    if (hint == kHintFixed) {
      gtk_window_set_resizable(w, FALSE);
      gtk_widget_set_size_request(GTK_WIDGET(view_), width, height);
    } else {
      gtk_window_set_resizable(w, TRUE);
      gtk_widget_set_size_request(GTK_WIDGET(view_), -1, -1);
    }
    gtk_window_set_default_size(w, width, height);
    gtk_window_resize(w, width, height);
  }

  void* Window() override { return window_; }

  common::Status Bind(const std::string& name, Binding fn) override {
    return bridge_->Bind(name, std::move(fn));
  }
  common::Status BindLater(const std::string& name, LaterBinding fn) override {
    return bridge_->BindLater(name, std::move(fn));
  }

  void Navigate(const std::string& url) override {
    if (view_ == nullptr) return;
    bridge_->Navigating(url);
    webkit_web_view_load_uri(view_, url.c_str());
  }

  void Eval(const std::string& script) override {
    if (view_ == nullptr || window_ == nullptr) return;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  void Run() override {
    if (!terminated_ && window_ != nullptr) gtk_main();
    terminated_ = true;
    queue_->Close();
  }

  // Also ends the queue: what was dispatched behind Terminate is dropped.
  void Terminate() override {
    terminated_ = true;
    queue_->Close();
    if (gtk_main_level() > 0) gtk_main_quit();
  }

  void Dispatch(std::function<void()> fn) override { queue_->Push(std::move(fn)); }

  void Present() override {
    if (window_ == nullptr) return;
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_window_present(GTK_WINDOW(window_));
  }

 private:
  bool Allowed(const std::string& uri) const { return bridge_->Allows(uri); }

  // The bridge's script as a user script for the top frame of pages of
  // `origin` (allow list plus the script's own check).
  void Inject(const std::string& origin, const std::string& script) {
    webkit_user_content_manager_remove_all_scripts(ucm_);
    if (script.empty()) return;
    // WebKit's URL patterns carry no port; the script checks the port.
    std::string pattern = PatternFor(origin);
    const char* allow[] = {pattern.c_str(), nullptr};
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(ucm_, user_script);
    webkit_user_script_unref(user_script);
  }

  static gboolean OnScriptMessage(WebKitUserContentManager*, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<GtkHost*>(data);
    // Calls are JSON texts; anything else is not one of ours.
    if (!jsc_value_is_string(value)) return TRUE;
    gchar* raw = jsc_value_to_string(value);
    std::string message = raw;
    g_free(raw);
    const gchar* uri = self->view_ != nullptr ? webkit_web_view_get_uri(self->view_) : nullptr;
    auto answer = std::make_shared<Reply>(reply, jsc_value_get_context(value));
    self->bridge_->Receive(message, uri != nullptr ? uri : "",
                           [answer](const std::string& text) { answer->Send(text); });
    return TRUE;
  }

  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<GtkHost*>(data);
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const gchar* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
        std::string url = uri != nullptr ? uri : "";
        // about:blank and about:srcdoc documents take the origin of the page
        // that makes them, so they are never a foreign page.
        bool allowed = self->Allowed(url) || url == "about:blank" || url == "about:srcdoc";
        // This view never opens a second window; a same-origin one is
        // simply not opened.
        if (allowed && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
          webkit_policy_decision_use(decision);
          return TRUE;
        }
        webkit_policy_decision_ignore(decision);
        if (!allowed) self->ReportForeign(url);
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
        // A second line of defence: whatever route a foreign document took,
        // it is not shown.
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (webkit_response_policy_decision_is_main_frame_main_resource(response)) {
          WebKitURIRequest* request = webkit_response_policy_decision_get_request(response);
          const gchar* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
          if (uri == nullptr || !self->Allowed(uri)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
          }
        }
        return FALSE;
      }
      default:
        return FALSE;
    }
  }

  // window.open asks for a new view here (links with a target go through
  // decide-policy instead). None is made; a foreign address is reported.
  static GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* self = static_cast<GtkHost*>(data);
    WebKitURIRequest* request =
        action != nullptr ? webkit_navigation_action_get_request(action) : nullptr;
    const gchar* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    std::string url = uri != nullptr ? uri : "";
    if (!url.empty() && !self->Allowed(url)) self->ReportForeign(url);
    return nullptr;
  }

  // Only web addresses are handed on: the callback may pass them to the
  // system's opener, which must never see file: or other schemes that web
  // content chose.
  void ReportForeign(const std::string& url) {
    if (!options_.on_foreign_navigation) return;
    if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) return;
    auto report = options_.on_foreign_navigation;
    queue_->Push([report, url] { report(url); });
  }

  // The page's process died under it (crash, memory limit): load the page
  // again rather than leave an empty window, a few times at most so that a
  // page that always crashes does not spin.
  static void OnWebProcessGone(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
    auto* self = static_cast<GtkHost*>(data);
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || self->window_ == nullptr) return;
    if (self->reloads_ >= kMaxReloads) return;
    ++self->reloads_;
    webkit_web_view_reload(view);
  }

  static gboolean OnContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                gpointer) {
    return TRUE;  // no menu, hence no "Inspect Element" either
  }

  static void OnActive(GObject* window, GParamSpec*, gpointer data) {
    auto* self = static_cast<GtkHost*>(data);
    if (self->view_ != nullptr && gtk_window_is_active(GTK_WINDOW(window))) {
      gtk_widget_grab_focus(GTK_WIDGET(self->view_));
    }
  }

  static void OnDestroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<GtkHost*>(data);
    self->window_ = nullptr;
    self->terminated_ = true;
    if (gtk_main_level() > 0) gtk_main_quit();
  }

  Options options_;
  std::shared_ptr<DispatchQueue> queue_;
  std::unique_ptr<Bridge> bridge_;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* ucm_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
  static constexpr int kMaxReloads = 3;
  int reloads_ = 0;
  bool terminated_ = false;
};

}  // namespace

std::unique_ptr<Host> Create(const Options& options) {
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  auto host = std::make_unique<GtkHost>(options);
  if (!host->Init()) return nullptr;
  return host;
}

}  // namespace webview
