// The web view host on Windows: a top-level window holding a WebView2
// controller, started from the installed runtime's own client library (no
// loader library beside the executable).
//
// Threads: the creating thread is the window thread and a single-threaded
// COM apartment; the runtime calls every completion and event handler there
// from the message loop. Dispatch pushes onto the shared DispatchQueue, whose
// wake posts a message to the window; the window procedure drains the queue.
//
// Page calls go through the shared page bridge (bridge.h). This host adds its
// hooks: the bridge's script becomes a document-created script, the page's
// channel is window.chrome.webview (calls arrive as web messages, replies go
// back as messages of their own), and each message comes with the address of
// the document that sent it.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "webview/bridge.h"
#include "webview/dispatch_queue.h"
#include "webview/webview.h"
#include "webview/webview2_abi.h"
#include "webview/webview2_rules.h"

namespace webview {
namespace {

using namespace wv2;

constexpr UINT kRunQueue = WM_APP + 1;
constexpr wchar_t kWindowClass[] = L"QuillfenWebViewHost";
// The runtime starts its browser process; on a slow or busy machine that can
// take a while, but a runtime that never answers must not hang the launcher.
constexpr auto kStartLimit = std::chrono::seconds(60);

std::wstring Wide(const std::string& s) {
  if (s.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(n > 0 ? n : 0, L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string Narrow(const wchar_t* w) {
  if (w == nullptr || *w == 0) return std::string();
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return std::string();
  std::string s(n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  s.resize(n - 1);
  return s;
}

// A string handed out to the runtime, which frees it with CoTaskMemFree.
HRESULT HandOut(const std::wstring& text, LPWSTR* out) {
  if (out == nullptr) return E_POINTER;
  size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  auto* copy = static_cast<wchar_t*>(CoTaskMemAlloc(bytes));
  if (copy == nullptr) return E_OUTOFMEMORY;
  memcpy(copy, text.c_str(), bytes);
  *out = copy;
  return S_OK;
}

// A string handed in by the runtime, freed here.
std::string TakeString(LPWSTR w) {
  std::string s = Narrow(w);
  if (w != nullptr) CoTaskMemFree(w);
  return s;
}

// The reference counting every object the host gives the runtime shares.
template <class I>
class Object : public I {
 public:
  HRESULT QUILLFEN_WV2_CALL QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, Iid<I>::value)) {
      *out = static_cast<I*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG QUILLFEN_WV2_CALL AddRef() override { return ++refs_; }
  ULONG QUILLFEN_WV2_CALL Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  virtual ~Object() = default;

 private:
  std::atomic<ULONG> refs_{1};
};

// A completion or event handler that calls a function.
template <class I, class... Args>
class Callback final : public Object<I> {
 public:
  explicit Callback(std::function<HRESULT(Args...)> fn) : fn_(std::move(fn)) {}
  HRESULT QUILLFEN_WV2_CALL Invoke(Args... args) override { return fn_(args...); }

 private:
  std::function<HRESULT(Args...)> fn_;
};

// Hands a fresh handler to `subscribe` and drops the host's own reference
// (the runtime keeps what it needs).
template <class I, class... Args, class F, class S>
HRESULT WithCallback(F&& fn, S&& subscribe) {
  auto* handler = new Callback<I, Args...>(std::function<HRESULT(Args...)>(std::forward<F>(fn)));
  HRESULT hr = subscribe(static_cast<I*>(handler));
  handler->Release();
  return hr;
}

// The environment options: the runtime refuses a null or implausible
// compatible version, so it is given the installed runtime's own.
class EnvironmentOptions final : public Object<ICoreWebView2EnvironmentOptions> {
 public:
  explicit EnvironmentOptions(std::wstring version) : version_(std::move(version)) {}
  HRESULT QUILLFEN_WV2_CALL get_AdditionalBrowserArguments(LPWSTR* out) override {
    return HandOut(arguments_, out);
  }
  HRESULT QUILLFEN_WV2_CALL put_AdditionalBrowserArguments(LPCWSTR v) override {
    arguments_ = v != nullptr ? v : L"";
    return S_OK;
  }
  HRESULT QUILLFEN_WV2_CALL get_Language(LPWSTR* out) override { return HandOut(language_, out); }
  HRESULT QUILLFEN_WV2_CALL put_Language(LPCWSTR v) override {
    language_ = v != nullptr ? v : L"";
    return S_OK;
  }
  HRESULT QUILLFEN_WV2_CALL get_TargetCompatibleBrowserVersion(LPWSTR* out) override {
    return HandOut(version_, out);
  }
  HRESULT QUILLFEN_WV2_CALL put_TargetCompatibleBrowserVersion(LPCWSTR v) override {
    version_ = v != nullptr ? v : L"";
    return S_OK;
  }
  HRESULT QUILLFEN_WV2_CALL get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* out) override {
    if (out == nullptr) return E_POINTER;
    *out = FALSE;
    return S_OK;
  }
  HRESULT QUILLFEN_WV2_CALL put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override {
    return S_OK;
  }

 private:
  std::wstring version_;
  std::wstring arguments_;
  std::wstring language_;
};

// ---- Finding the runtime ----------------------------------------------------

constexpr wchar_t kClientKey[] =
    L"SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

std::optional<std::string> ReadString(HKEY root, DWORD flags, const wchar_t* name) {
  DWORD bytes = 0;
  if (RegGetValueW(root, kClientKey, name, RRF_RT_REG_SZ | flags, nullptr, nullptr, &bytes) !=
          ERROR_SUCCESS ||
      bytes == 0) {
    return std::nullopt;
  }
  std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
  if (RegGetValueW(root, kClientKey, name, RRF_RT_REG_SZ | flags, nullptr, value.data(), &bytes) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  return Narrow(value.c_str());
}

std::optional<Runtime> Registration(HKEY root, DWORD flags) {
  auto version = ReadString(root, flags, L"pv");
  auto location = ReadString(root, flags, L"location");
  if (!version || !location) return std::nullopt;
  return Runtime{*version, *location};
}

const char* Architecture() {
#if defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__x86_64__) || defined(_M_X64)
  return "x64";
#else
  return "x86";
#endif
}

// The client library's creation export; it stays loaded for the process's
// life, since the runtime's objects live in it.
CreateEnvironmentFn LoadRuntime(const Runtime& runtime) {
  std::wstring path = Wide(ClientLibraryPath(runtime, Architecture()));
  HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) return nullptr;
  auto fn = reinterpret_cast<CreateEnvironmentFn>(
      reinterpret_cast<void*>(GetProcAddress(module, kCreateEnvironmentExport)));
  if (fn == nullptr) FreeLibrary(module);
  return fn;
}

// ---- The host ---------------------------------------------------------------

class WinHost final : public Host {
 public:
  WinHost(const Options& options, Runtime runtime, CreateEnvironmentFn create)
      : options_(options),
        runtime_(std::move(runtime)),
        create_(create),
        target_(std::make_shared<std::atomic<HWND>>(nullptr)),
        alive_(std::make_shared<bool>(true)) {
    auto target = target_;
    queue_ = DispatchQueue::Make([target](std::shared_ptr<DispatchQueue> queue) {
      HWND window = target->load();
      auto* held = new std::shared_ptr<DispatchQueue>(std::move(queue));
      if (window == nullptr ||
          !PostMessageW(window, kRunQueue, 0, reinterpret_cast<LPARAM>(held))) {
        delete held;
      }
    });
  }

  ~WinHost() override {
    *alive_ = false;
    queue_->Close();
    target_->store(nullptr);
    ReleaseView();
    if (window_ != nullptr) {
      // Queue runs already posted hold a reference each.
      MSG msg;
      while (PeekMessageW(&msg, window_, kRunQueue, kRunQueue, PM_REMOVE)) {
        delete reinterpret_cast<std::shared_ptr<DispatchQueue>*>(msg.lParam);
      }
      SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
      DestroyWindow(window_);
      window_ = nullptr;
    }
  }

  bool Init() {
    BridgeHooks hooks;
    hooks.inject = [this](const std::string&, const std::string& script) { Inject(script); };
    hooks.origin_of = &wv2::OriginOf;
    hooks.channel = ChannelScript();
    auto bridge = Bridge::Create(queue_, std::move(hooks), options_.allowed_origin);
    if (!bridge) return false;
    bridge_ = std::move(*bridge);

    if (!MakeWindow()) return false;
    StartView();
    // The view is made asynchronously; the host exists only once it is.
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    while (!ready_ && !failed_ && window_ != nullptr) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(left.count()), QS_ALLINPUT,
                                  MWMO_INPUTAVAILABLE);
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
          PostQuitMessage(static_cast<int>(msg.wParam));
          return false;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
    }
    if (!ready_) return false;
    ShowWindow(window_, SW_SHOWNORMAL);
    UpdateWindow(window_);
    if (options_.auto_focus) Focus();
    return true;
  }

  void SetSize(int width, int height, Hint hint) override {
    if (window_ == nullptr) return;
    LONG_PTR style = GetWindowLongPtrW(window_, GWL_STYLE);
    if (hint == kHintFixed) {
      style &= ~static_cast<LONG_PTR>(WS_THICKFRAME | WS_MAXIMIZEBOX);
    } else {
      style |= WS_THICKFRAME | WS_MAXIMIZEBOX;
    }
    SetWindowLongPtrW(window_, GWL_STYLE, style);
    UINT dpi = GetDpiForWindow(window_);
    if (dpi == 0) dpi = 96;
    RECT r{0, 0, MulDiv(width, dpi, 96), MulDiv(height, dpi, 96)};
    AdjustWindowRectExForDpi(&r, static_cast<DWORD>(style), FALSE,
                             static_cast<DWORD>(GetWindowLongPtrW(window_, GWL_EXSTYLE)), dpi);
    SetWindowPos(window_, nullptr, 0, 0, r.right - r.left, r.bottom - r.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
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
    current_url_ = url;
    view_->Navigate(Wide(url).c_str());
  }

  void Eval(const std::string& script) override {
    if (view_ == nullptr || window_ == nullptr) return;
    view_->ExecuteScript(Wide(script).c_str(), nullptr);
  }

  void Run() override {
    if (!terminated_ && window_ != nullptr) {
      running_ = true;
      MSG msg;
      while (!terminated_ && GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
      running_ = false;
    }
    terminated_ = true;
    queue_->Close();
  }

  void Terminate() override {
    terminated_ = true;
    queue_->Close();
    if (running_) PostQuitMessage(0);
  }

  void Dispatch(std::function<void()> fn) override { queue_->Push(std::move(fn)); }

  void Present() override {
    if (window_ == nullptr) return;
    ShowWindow(window_, IsIconic(window_) ? SW_RESTORE : SW_SHOW);
    SetForegroundWindow(window_);
  }

 private:
  bool MakeWindow() {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    if (!GetClassInfoExW(instance, kWindowClass, &wc)) {
      wc = WNDCLASSEXW{};
      wc.cbSize = sizeof wc;
      wc.lpfnWndProc = &WinHost::WindowProc;
      wc.hInstance = instance;
      wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
      wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
      wc.lpszClassName = kWindowClass;
      wc.hIcon = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(options_.icon_resource),
                                               IMAGE_ICON, 0, 0, LR_DEFAULTSIZE | LR_SHARED));
      wc.hIconSm = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(options_.icon_resource),
                                                 IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                                                 GetSystemMetrics(SM_CYSMICON), LR_SHARED));
      if (!RegisterClassExW(&wc)) return false;
    }
    std::wstring title = Wide(options_.title);
    window_ = CreateWindowExW(0, kWindowClass, title.c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                              CW_USEDEFAULT, options_.width, options_.height, nullptr, nullptr,
                              instance, this);
    if (window_ == nullptr) return false;
    target_->store(window_);
    SetSize(options_.width, options_.height, kHintNone);
    if (options_.centred) Centre();
    return true;
  }

  void Centre() {
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    if (!GetMonitorInfoW(MonitorFromWindow(window_, MONITOR_DEFAULTTOPRIMARY), &mi)) return;
    RECT r;
    if (!GetWindowRect(window_, &r)) return;
    const RECT& area = mi.rcWork;
    int w = r.right - r.left, h = r.bottom - r.top;
    int x = area.left + ((area.right - area.left) - w) / 2;
    int y = area.top + ((area.bottom - area.top) - h) / 2;
    SetWindowPos(window_, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  }

  // Makes the environment and then the controller; both answer later on
  // this thread.
  void StartView() {
    auto alive = alive_;
    auto* options = new EnvironmentOptions(Wide(runtime_.version));
    std::wstring data = Wide(options_.user_data_dir);
    HRESULT hr = WithCallback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                              ICoreWebView2Environment*>(
        [this, alive](HRESULT result, ICoreWebView2Environment* env) -> HRESULT {
          if (!*alive) return S_OK;
          if (FAILED(result) || env == nullptr || window_ == nullptr) {
            failed_ = true;
            return S_OK;
          }
          HRESULT made = WithCallback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                      HRESULT, ICoreWebView2Controller*>(
              [this, alive](HRESULT r, ICoreWebView2Controller* controller) -> HRESULT {
                if (!*alive) {
                  if (controller != nullptr) controller->Close();
                  return S_OK;
                }
                if (FAILED(r) || controller == nullptr || !Attach(controller)) failed_ = true;
                return S_OK;
              },
              [&](ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* h) {
                return env->CreateCoreWebView2Controller(window_, h);
              });
          if (FAILED(made)) failed_ = true;
          return S_OK;
        },
        [&](ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* h) {
          return create_(TRUE, 0, data.empty() ? nullptr : data.c_str(),
                         static_cast<IUnknown*>(options), h);
        });
    options->Release();
    if (FAILED(hr)) failed_ = true;
  }

  bool Attach(ICoreWebView2Controller* controller) {
    ICoreWebView2* view = nullptr;
    if (FAILED(controller->get_CoreWebView2(&view)) || view == nullptr) return false;
    controller->AddRef();
    controller_ = controller;
    view_ = view;

    ICoreWebView2Settings* settings = nullptr;
    if (SUCCEEDED(view_->get_Settings(&settings)) && settings != nullptr) {
      settings->put_IsScriptEnabled(TRUE);
      settings->put_IsWebMessageEnabled(TRUE);
      settings->put_AreDefaultScriptDialogsEnabled(TRUE);
      settings->put_IsStatusBarEnabled(FALSE);
      settings->put_AreDevToolsEnabled(options_.debug ? TRUE : FALSE);
      settings->put_AreDefaultContextMenusEnabled(options_.debug ? TRUE : FALSE);
      settings->put_AreHostObjectsAllowed(FALSE);
      settings->put_IsZoomControlEnabled(FALSE);
      settings->Release();
    }

    auto alive = alive_;
    EventRegistrationToken token{};
    auto starting = [this, alive](ICoreWebView2*,
                                  ICoreWebView2NavigationStartingEventArgs* args) -> HRESULT {
      if (*alive && args != nullptr) OnNavigationStarting(args);
      return S_OK;
    };
    WithCallback<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*,
                 ICoreWebView2NavigationStartingEventArgs*>(
        starting, [&](ICoreWebView2NavigationStartingEventHandler* h) {
          return view_->add_NavigationStarting(h, &token);
        });
    // Frames: every frame is held to the same origin.
    WithCallback<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*,
                 ICoreWebView2NavigationStartingEventArgs*>(
        starting, [&](ICoreWebView2NavigationStartingEventHandler* h) {
          return view_->add_FrameNavigationStarting(h, &token);
        });
    WithCallback<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*,
                 ICoreWebView2NewWindowRequestedEventArgs*>(
        [this, alive](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) -> HRESULT {
          if (*alive && args != nullptr) OnNewWindow(args);
          return S_OK;
        },
        [&](ICoreWebView2NewWindowRequestedEventHandler* h) {
          return view_->add_NewWindowRequested(h, &token);
        });
    WithCallback<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*,
                 ICoreWebView2WebMessageReceivedEventArgs*>(
        [this, alive](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) -> HRESULT {
          if (*alive && args != nullptr) OnMessage(args);
          return S_OK;
        },
        [&](ICoreWebView2WebMessageReceivedEventHandler* h) {
          return view_->add_WebMessageReceived(h, &token);
        });
    WithCallback<ICoreWebView2ProcessFailedEventHandler, ICoreWebView2*,
                 ICoreWebView2ProcessFailedEventArgs*>(
        [this, alive](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs*) -> HRESULT {
          if (*alive) OnProcessFailed();
          return S_OK;
        },
        [&](ICoreWebView2ProcessFailedEventHandler* h) {
          return view_->add_ProcessFailed(h, &token);
        });

    Resize();
    controller_->put_IsVisible(TRUE);
    ApplyScript();
    ready_ = true;
    // A view made again after its browser process ended shows the page it
    // showed.
    if (!current_url_.empty()) view_->Navigate(Wide(current_url_).c_str());
    return true;
  }

  void ReleaseView() {
    if (controller_ != nullptr) {
      controller_->Close();
      controller_->Release();
      controller_ = nullptr;
    }
    if (view_ != nullptr) {
      view_->Release();
      view_ = nullptr;
    }
    script_id_.clear();
  }

  void Resize() {
    if (controller_ == nullptr || window_ == nullptr) return;
    RECT r;
    GetClientRect(window_, &r);
    controller_->put_Bounds(r);
  }

  void Focus() {
    if (controller_ != nullptr) controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
  }

  // The bridge's script for documents created from now on, in place of the
  // one given before.
  void Inject(const std::string& script) {
    script_ = script;
    ApplyScript();
  }

  void ApplyScript() {
    if (view_ == nullptr) return;
    ++script_generation_;
    if (!script_id_.empty()) {
      view_->RemoveScriptToExecuteOnDocumentCreated(script_id_.c_str());
      script_id_.clear();
    }
    if (script_.empty()) return;
    auto alive = alive_;
    unsigned generation = script_generation_;
    ICoreWebView2* view = view_;
    WithCallback<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT,
                 LPCWSTR>(
        [this, alive, generation, view](HRESULT hr, LPCWSTR id) -> HRESULT {
          if (!*alive || FAILED(hr) || id == nullptr || view != view_) return S_OK;
          // A script replaced before its id arrived is taken out at once.
          if (generation != script_generation_) {
            view_->RemoveScriptToExecuteOnDocumentCreated(id);
          } else {
            script_id_ = id;
          }
          return S_OK;
        },
        [&](ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* h) {
          return view_->AddScriptToExecuteOnDocumentCreated(Wide(script_).c_str(), h);
        });
  }

  bool Allowed(const std::string& url) const {
    // about:blank and about:srcdoc documents take the origin of the page
    // that makes them, so they are never a foreign page.
    return bridge_->Allows(url) || url == "about:blank" || url == "about:srcdoc";
  }

  void OnNavigationStarting(ICoreWebView2NavigationStartingEventArgs* args) {
    LPWSTR uri = nullptr;
    if (FAILED(args->get_Uri(&uri))) {
      args->put_Cancel(TRUE);
      return;
    }
    std::string url = TakeString(uri);
    if (Allowed(url)) return;
    args->put_Cancel(TRUE);
    ReportForeign(url);
  }

  // window.open and links with a target: no second window is ever made; a
  // foreign address is reported.
  void OnNewWindow(ICoreWebView2NewWindowRequestedEventArgs* args) {
    args->put_Handled(TRUE);
    LPWSTR uri = nullptr;
    if (FAILED(args->get_Uri(&uri))) return;
    std::string url = TakeString(uri);
    if (!url.empty() && !Allowed(url)) ReportForeign(url);
  }

  void OnMessage(ICoreWebView2WebMessageReceivedEventArgs* args) {
    LPWSTR source = nullptr;
    LPWSTR text = nullptr;
    if (FAILED(args->get_Source(&source))) return;
    std::string address = TakeString(source);
    // Calls are JSON texts sent as strings; anything else is not one of ours.
    if (FAILED(args->TryGetWebMessageAsString(&text)) || text == nullptr) return;
    std::string message = TakeString(text);
    auto alive = alive_;
    bridge_->Receive(message, address, [this, alive](const std::string& reply) {
      if (*alive && view_ != nullptr) view_->PostWebMessageAsString(Wide(reply).c_str());
    });
  }

  // Only web addresses are handed on: the callback may pass them to the
  // system's opener, which must never see file: or other schemes that web
  // content chose.
  void ReportForeign(const std::string& url) {
    if (!options_.on_foreign_navigation || !HandedOn(url)) return;
    auto report = options_.on_foreign_navigation;
    queue_->Push([report, url] { report(url); });
  }

  // A view process died (crash, memory limit): the page is loaded again
  // rather than leave an empty window; when the browser process itself is
  // gone the view cannot reload and is made anew. A few times at most, so
  // that a page that always crashes does not spin.
  void OnProcessFailed() {
    if (terminated_ || window_ == nullptr || view_ == nullptr) return;
    if (reloads_ >= kMaxReloads) return;
    ++reloads_;
    if (SUCCEEDED(view_->Reload())) return;
    ReleaseView();
    ready_ = false;
    StartView();
  }

  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    if (msg == kRunQueue) {
      auto* held = reinterpret_cast<std::shared_ptr<DispatchQueue>*>(lp);
      if (held == nullptr) return 0;
      if ((*held)->RunQueued()) {
        if (PostMessageW(hwnd, kRunQueue, 0, lp)) return 0;
      }
      delete held;
      return 0;
    }
    auto* self = reinterpret_cast<WinHost*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self == nullptr) return DefWindowProcW(hwnd, msg, wp, lp);
    switch (msg) {
      case WM_SIZE:
        self->Resize();
        return 0;
      case WM_MOVE:
      case WM_MOVING:
        if (self->controller_ != nullptr) self->controller_->NotifyParentWindowPositionChanged();
        break;
      case WM_ACTIVATE:
        if (LOWORD(wp) != WA_INACTIVE && self->options_.auto_focus) self->Focus();
        break;
      case WM_DPICHANGED: {
        const RECT* r = reinterpret_cast<const RECT*>(lp);
        SetWindowPos(hwnd, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
      }
      case WM_CLOSE:
        DestroyWindow(hwnd);
        return 0;
      case WM_DESTROY:
        self->OnDestroyed();
        return 0;
      default:
        break;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
  }

  void OnDestroyed() {
    target_->store(nullptr);
    ReleaseView();
    SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    window_ = nullptr;
    terminated_ = true;
    if (running_) PostQuitMessage(0);
  }

  Options options_;
  Runtime runtime_;
  CreateEnvironmentFn create_;
  std::shared_ptr<std::atomic<HWND>> target_;  // the window queue runs are posted to
  std::shared_ptr<bool> alive_;                // false once the host is going
  std::shared_ptr<DispatchQueue> queue_;
  std::unique_ptr<Bridge> bridge_;
  HWND window_ = nullptr;
  ICoreWebView2Controller* controller_ = nullptr;
  ICoreWebView2* view_ = nullptr;
  std::string script_;
  std::wstring script_id_;
  unsigned script_generation_ = 0;
  std::string current_url_;
  static constexpr int kMaxReloads = 3;
  int reloads_ = 0;
  bool ready_ = false;
  bool failed_ = false;
  bool running_ = false;
  bool terminated_ = false;
};

}  // namespace

std::unique_ptr<Host> Create(const Options& options) {
  // The view needs a single-threaded apartment on the window thread.
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  if (FAILED(hr)) return nullptr;
  auto runtime = ChooseRuntime(Registration(HKEY_LOCAL_MACHINE, RRF_SUBKEY_WOW6432KEY),
                               Registration(HKEY_CURRENT_USER, 0));
  if (!runtime) return nullptr;
  CreateEnvironmentFn create = LoadRuntime(*runtime);
  if (create == nullptr) return nullptr;
  auto host = std::make_unique<WinHost>(options, *runtime, create);
  if (!host->Init()) return nullptr;
  return host;
}

}  // namespace webview
