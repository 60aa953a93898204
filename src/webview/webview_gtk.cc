// The web view host on Linux: a GtkWindow holding a WebKitWebView.
//
// Threads: everything here except Dispatch (and DispatchQueue::Push) runs on
// the window thread, the thread that called Create and runs Run. Dispatch
// queues onto a DispatchQueue whose items an idle source on the default main
// context runs, one after another, on the window thread.
//
// Page calls: a user script, injected at document start into the top frame of
// pages of the allowed origin only, defines window[name] for every binding.
// Each call posts {t: token, n: name, a: [args]} as a JSON text to one script
// message handler registered "with reply"; the handler checks the token and
// the page's origin, runs the binding synchronously and answers through the
// dispatch queue with {"v": value} or {"e": text}, which the script turns into
// a resolved or rejected promise. The token is drawn at random per host and
// lives only in the script's closure, so other frames cannot forge calls.
//
// While a binding runs the queue is held: nothing dispatched runs and no
// further call starts (a call that arrives from a nested loop, e.g. a dialog
// that a binding opens, joins the queue and runs after the running one).
#include <gtk/gtk.h>
#include <sys/random.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "common/quote.h"
#include "webview/webview.h"

namespace webview {
namespace {

constexpr char kHandlerName[] = "quillfenHost";

// Functions queued for the window thread. Shared with the idle source that
// drains it, so a source that fires late never touches a destroyed host.
class DispatchQueue : public std::enable_shared_from_this<DispatchQueue> {
 public:
  // Any thread. Dropped (destroyed on the calling thread) once closed.
  void Push(std::function<void()> fn) {
    std::unique_lock lock(mu_);
    if (closed_) {
      lock.unlock();
      return;  // fn is destroyed here, outside the lock
    }
    items_.push_back(std::move(fn));
    if (source_ == 0 && !held_) ScheduleLocked();
  }

  // Window thread. While held, queued functions wait.
  void SetHeld(bool held) {
    std::lock_guard lock(mu_);
    held_ = held;
    if (!held_ && !closed_ && source_ == 0 && !items_.empty()) ScheduleLocked();
  }

  // Window thread. Drops what is queued and everything pushed later.
  void Close() {
    std::deque<std::function<void()>> dropped;
    guint source = 0;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      dropped.swap(items_);
      source = source_;
      source_ = 0;
    }
    if (source != 0) g_source_remove(source);
  }

 private:
  void ScheduleLocked() {
    auto* self = new std::shared_ptr<DispatchQueue>(shared_from_this());
    source_ = g_idle_add_full(G_PRIORITY_DEFAULT, &DispatchQueue::OnIdle, self, [](gpointer p) {
      delete static_cast<std::shared_ptr<DispatchQueue>*>(p);
    });
  }

  // Runs what was queued when the source fired (later items wait for the
  // next round so that window events are not starved), one at a time.
  static gboolean OnIdle(gpointer data) {
    std::shared_ptr<DispatchQueue> q = *static_cast<std::shared_ptr<DispatchQueue>*>(data);
    size_t budget;
    {
      std::lock_guard lock(q->mu_);
      budget = q->items_.size();
    }
    while (budget-- > 0) {
      std::function<void()> fn;
      {
        std::lock_guard lock(q->mu_);
        if (q->closed_ || q->held_ || q->items_.empty()) break;
        fn = std::move(q->items_.front());
        q->items_.pop_front();
      }
      fn();
    }
    std::lock_guard lock(q->mu_);
    if (q->closed_) return G_SOURCE_REMOVE;  // Close already removed us
    if (!q->held_ && !q->items_.empty()) return G_SOURCE_CONTINUE;
    q->source_ = 0;
    return G_SOURCE_REMOVE;
  }

  std::mutex mu_;
  std::deque<std::function<void()>> items_;
  bool closed_ = false;
  bool held_ = false;
  guint source_ = 0;
};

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

struct Call {
  std::string name;
  nlohmann::json args;
  std::shared_ptr<Reply> reply;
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

std::string RandomToken() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string ToJsonText(const nlohmann::json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

class GtkHost final : public Host {
 public:
  explicit GtkHost(const Options& options)
      : options_(options), queue_(std::make_shared<DispatchQueue>()), token_(RandomToken()) {
    if (!options_.allowed_origin.empty()) allowed_origin_ = OriginOf(options_.allowed_origin);
  }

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

    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, options_.debug);
    // window.open must reach decide-policy, where it is refused (and a
    // foreign address reported); no second window is ever made.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
    if (const char* v = std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE");
        v && std::strcmp(v, "1") == 0) {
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
    if (name.empty()) return common::Fail("a bound function needs a name");
    if (!fn) return common::Fail("the function " + common::Quote(name) + " is empty");
    if (bindings_.count(name) != 0) {
      return common::Fail("the function " + common::Quote(name) + " is already bound");
    }
    bindings_.emplace(name, std::move(fn));
    names_.push_back(name);
    if (navigated_) InstallScript();
    return common::Ok();
  }

  void Navigate(const std::string& url) override {
    if (view_ == nullptr) return;
    if (allowed_origin_.empty()) allowed_origin_ = OriginOf(url);
    if (!navigated_) {
      navigated_ = true;
      InstallScript();
    }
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

  void Dispatch(std::function<void()> fn) override {
    if (fn) queue_->Push(std::move(fn));
  }

  void Present() override {
    if (window_ == nullptr) return;
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_window_present(GTK_WINDOW(window_));
  }

 private:
  bool Allowed(const std::string& uri) const {
    return !allowed_origin_.empty() && OriginOf(uri) == allowed_origin_;
  }

  // The script that defines window[name] for every binding. Only pages of
  // the allowed origin get it (allow list plus a check inside the script).
  void InstallScript() {
    webkit_user_content_manager_remove_all_scripts(ucm_);
    if (allowed_origin_.empty()) return;
    std::string script =
        "(function () {\n"
        "  'use strict';\n"
        "  if (window.top !== window || window.location.origin !== " +
        ToJsonText(allowed_origin_) +
        ") return;\n"
        "  var handlers = window.webkit && window.webkit.messageHandlers;\n"
        "  var handler = handlers && handlers." +
        kHandlerName +
        ";\n"
        "  if (!handler) return;\n"
        "  var post = handler.postMessage.bind(handler);\n"
        "  var stringify = JSON.stringify, parse = JSON.parse, token = " +
        ToJsonText(token_) +
        ";\n"
        "  function define(name) {\n"
        "    var fn = function () {\n"
        "      var args = Array.prototype.slice.call(arguments);\n"
        "      return new Promise(function (resolve, reject) {\n"
        "        post(stringify({t: token, n: name, a: args})).then(function (text) {\n"
        "          var reply = parse(text);\n"
        "          if (Object.prototype.hasOwnProperty.call(reply, 'e')) reject(reply.e);\n"
        "          else resolve(reply.v);\n"
        "        }, reject);\n"
        "      });\n"
        "    };\n"
        "    Object.defineProperty(window, name, {value: fn, writable: true, configurable: "
        "true});\n"
        "  }\n"
        "  " +
        ToJsonText(nlohmann::json(names_)) +
        ".forEach(define);\n"
        "})();\n";
    // WebKit's URL patterns carry no port; the script checks the port.
    std::string pattern = PatternFor(allowed_origin_);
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
    // Anything that is not one of our own calls from our own page is
    // ignored: it runs nothing and learns nothing.
    if (!jsc_value_is_string(value)) return TRUE;
    gchar* raw = jsc_value_to_string(value);
    nlohmann::json message = nlohmann::json::parse(raw, raw + std::strlen(raw), nullptr, false);
    g_free(raw);
    if (!message.is_object()) return TRUE;
    auto t = message.find("t");
    auto n = message.find("n");
    auto a = message.find("a");
    if (t == message.end() || !t->is_string() || t->get_ref<const std::string&>() != self->token_)
      return TRUE;
    if (n == message.end() || !n->is_string() || a == message.end() || !a->is_array()) return TRUE;
    const gchar* uri = self->view_ != nullptr ? webkit_web_view_get_uri(self->view_) : nullptr;
    if (uri == nullptr || !self->Allowed(uri)) return TRUE;

    Call call{n->get<std::string>(), std::move(*a),
              std::make_shared<Reply>(reply, jsc_value_get_context(value))};
    if (self->in_call_) {
      // Arrived from a loop that the running function spun (a dialog):
      // it waits in the queue, behind what was dispatched before it.
      auto pending = std::make_shared<Call>(std::move(call));
      self->queue_->Push([self, pending] { self->RunCall(std::move(*pending)); });
      return TRUE;
    }
    self->RunCall(std::move(call));
    return TRUE;
  }

  void RunCall(Call call) {
    common::Result<nlohmann::json> result =
        common::Fail("unknown function " + common::Quote(call.name));
    auto it = bindings_.find(call.name);
    in_call_ = true;
    queue_->SetHeld(true);
    if (it != bindings_.end()) {
      try {
        result = it->second(call.args);
      } catch (const std::exception& e) {
        result = common::Fail(e.what());
      } catch (...) {
        result = common::Fail("the function " + common::Quote(call.name) + " failed");
      }
    }
    in_call_ = false;
    nlohmann::json answer = nlohmann::json::object();
    if (result) {
      answer["v"] = std::move(*result);
    } else {
      answer["e"] = result.error().text();
    }
    std::string text = ToJsonText(answer);
    std::shared_ptr<Reply> reply = std::move(call.reply);
    queue_->Push([reply, text] { reply->Send(text); });
    queue_->SetHeld(false);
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
  const std::string token_;
  std::string allowed_origin_;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* ucm_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
  std::map<std::string, Binding> bindings_;
  std::vector<std::string> names_;
  static constexpr int kMaxReloads = 3;
  int reloads_ = 0;
  bool in_call_ = false;
  bool navigated_ = false;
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
