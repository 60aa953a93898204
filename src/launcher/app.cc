// Window mode: the page bridge (ui), the application object's window
// (App::run), its state changes (setState), the page functions bound into
// the page (bindAll, in their fixed order) and the client build number.
//
// Threads: run, every page function and every dispatched function run on
// the window thread. emit, setState, close and dispatch may be called from
// any thread. `mu` of App guards state, message and cancel; `mu_` of ui
// guards ready_, queued_, closed_ and w_. The two locks are never held
// together, and no script runs under either.
//
// Testing aid: when the environment variable QUILLFEN_TEST_EVENTS names a
// file, every event script handed to the page is also appended to that file
// as one line, the event's JSON name and JSON data separated by a comma (so
// "[" + line + "]" is a JSON array). Unset, it costs one getenv at start.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "common/files.h"
#include "common/strings.h"
#include "launcher/app.h"
#include "launcher/config.h"
#include "launcher/modes.h"
#include "launcher/platform.h"
#include "webview/bind.h"
#include "webview/webview.h"
#include "winx/dialogs.h"
#include "winx/disk.h"
#include "winx/instance.h"
#include "winx/process.h"
#include "winx/window.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;

constexpr int kWidth = 1120;
constexpr int kHeight = 680;
constexpr char kScriptHead[] = "window.onEvent && window.onEvent(";
constexpr auto kCloseAfterInstall = std::chrono::milliseconds(300);

// The file of the testing aid, or empty.
const std::string& EventsFile() {
  static const std::string path = [] {
    const char* v = std::getenv("QUILLFEN_TEST_EVENTS");
    return v == nullptr ? std::string() : std::string(v);
  }();
  return path;
}

void RecordDelivered(const std::string& script) {
  const std::string& file = EventsFile();
  if (file.empty()) return;
  constexpr size_t head = sizeof(kScriptHead) - 1;
  std::string line = script.substr(head, script.size() - head - 1);
  std::ofstream out(file, std::ios::app | std::ios::binary);
  out << line << '\n';
}

// Evaluates event scripts in the page, in order. Window thread.
void Deliver(webview::Host* w, const std::vector<std::string>& scripts) {
  for (const auto& s : scripts) {
    RecordDelivered(s);
    w->Eval(s);
  }
}

// "scheme://host:port" of an address.
std::string OriginOf(const std::string& url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  size_t path = url.find('/', scheme + 3);
  return path == std::string::npos ? url : url.substr(0, path);
}

}  // namespace

// ---- The page bridge ---------------------------------------------------------

void ui::emit(const std::string& name, const nlohmann::json& data) {
  std::string script = kScriptHead + nlohmann::json(name).dump() + "," +
                       data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ")";
  std::lock_guard lock(mu_);
  if (closed_ || w_ == nullptr) return;
  if (!ready_) {
    queued_.push_back(std::move(script));
    return;
  }
  // Handed over under the lock, so that scripts reach the host's queue in
  // the order they were emitted.
  webview::Host* w = w_;
  w_->Dispatch([w, s = std::move(script)] { Deliver(w, {s}); });
}

void ui::close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  if (w_ == nullptr) return;
  webview::Host* w = w_;
  w_->Dispatch([w] { w->Terminate(); });
}

void ui::markReady() {
  std::lock_guard lock(mu_);
  ready_ = true;
  if (queued_.empty() || closed_ || w_ == nullptr) {
    queued_.clear();
    return;
  }
  std::vector<std::string> taken;
  taken.swap(queued_);
  webview::Host* w = w_;
  w_->Dispatch([w, taken = std::move(taken)] { Deliver(w, taken); });
}

bool ui::dispatch(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (closed_ || w_ == nullptr) return false;
  w_->Dispatch(std::move(fn));
  return true;
}

void ui::detach() {
  std::lock_guard lock(mu_);
  closed_ = true;
  queued_.clear();
  w_ = nullptr;
}

void closeAfter(ui* bridge, std::chrono::milliseconds delay) {
  std::thread([bridge, delay] {
    std::this_thread::sleep_for(delay);
    if (bridge != nullptr) bridge->close();
  }).detach();
}

// ---- The application object ------------------------------------------------

uint32_t clientVersion(const std::string& dir) {
  auto data = common::ReadFile(fs::path(dir) / "version.dat");
  if (!data || data->size() < 8) return 0;
  const auto* b = reinterpret_cast<const unsigned char*>(data->data());
  return static_cast<uint32_t>(b[4]) | static_cast<uint32_t>(b[5]) << 8 |
         static_cast<uint32_t>(b[6]) << 16 | static_cast<uint32_t>(b[7]) << 24;
}

std::string localAppData() { return localAppDataBase(); }

std::string defaultDir(const config& cfg) {
  return (fs::path(localAppDataBase()) / "Programs" / cfg.Name).lexically_normal().string();
}

bool debugRequested(const char* value) { return value != nullptr && std::string(value) == "1"; }

bool linkAllowed(const std::string& url) {
  return url.size() > 7 && (url.starts_with("http://") || url.starts_with("https://"));
}

void App::setState(const std::string& s, const std::string& m) {
  {
    std::lock_guard lock(mu);
    state = s;
    message = m;
  }
  if (bridge == nullptr) return;
  bridge->emit("state", {{"state", s},
                         {"message", m},
                         {"release", release},
                         {"clientVersion", clientVersion(dir)}});
}

nlohmann::json App::appInfo() {
  const std::string proposed = defaultDir(cfg);
  double free_gb = 0;
  if (auto free_bytes = winx::FreeSpace(proposed)) free_gb = static_cast<double>(*free_bytes) / 1e9;
  return {{"mode", mode.empty() ? (installed ? "launcher" : "install") : mode},
          {"name", cfg.Name},
          {"title", cfg.Title},
          {"version", std::string(LauncherVersion())},
          {"dir", dir},
          {"defaultDir", proposed},
          {"news", cfg.News},
          {"needGB", cfg.NeedGB},
          {"freeGB", free_gb},
          {"clientVersion", clientVersion(dir)}};
}

common::Status App::bindAll(webview::Host& w) {
  using common::Result;
  using common::Status;
  auto start_run = [this](bool full) { std::thread([this, full] { update(full); }).detach(); };
  auto close_bridge = [this] {
    if (bridge != nullptr) bridge->close();
  };
  webview::Host* hw = &w;

  // The table's order; the page relies on none of it, but a failure names
  // the first function that could not be bound.
  Status st = webview::Bind(w, "appInfo", [this] { return appInfo(); });
  if (st) st = webview::Bind(w, "pageReady", [this, start_run] {
    if (bridge != nullptr) bridge->markReady();
    if (autoUpdate) {
      autoUpdate = false;
      start_run(false);
    }
  });
  if (st) st = webview::Bind(w, "browse", [](std::string) -> Result<std::string> {
    return common::Fail("Choosing a folder is not available in this build yet.");
  });
  if (st) st = webview::Bind(w, "install", [this](std::string folder, bool desktop) {
    auto done = install(*this, folder, desktop);
    if (!done) return done.error().text();
    closeAfter(bridge, kCloseAfterInstall);
    return std::string();
  });
  if (st) st = webview::Bind(w, "updateGame", [start_run] { start_run(false); });
  if (st) st = webview::Bind(w, "repairGame", [start_run] { start_run(true); });
  if (st) st = webview::Bind(w, "cancelUpdate", [this] {
    std::lock_guard lock(mu);
    if (cancel) cancel();
  });
  if (st) st = webview::Bind(w, "play", [this] {
    auto started = play();
    return started ? std::string() : started.error().text();
  });
  if (st) st = webview::Bind(w, "openFolder", [this] { winx::Open(dir); });
  if (st) st = webview::Bind(w, "getOptions", []() -> Result<nlohmann::json> {
    return common::Fail("Game settings are not available in this build yet.");
  });
  if (st) st = webview::Bind(w, "saveOptions", [](std::map<std::string, int64_t>) {
    return std::string("The settings were not saved: game settings are not available in this build yet");
  });
  if (st) st = webview::Bind(w, "uninstall", [this, close_bridge] {
    // The uninstaller waits for nothing; a failure to start it still closes
    // the window, as the user asked to leave.
    (void)winx::Start(exe, {"--uninstall"}, dir);
    close_bridge();
  });
  if (st) st = webview::Bind(w, "serverStatus", [this] { return serverStatus(); });
  if (st) st = webview::Bind(w, "loadNews", []() -> Status {
    return common::Fail("News is not available in this build yet.");
  });
  if (st) st = webview::Bind(w, "dragWindow", [hw] { winx::StartDrag(hw->Window()); });
  if (st) st = webview::Bind(w, "minimizeWindow", [hw] { MinimizeWindow(hw->Window()); });
  if (st) st = webview::Bind(w, "closeWindow", close_bridge);
  if (st) st = webview::Bind(w, "openLink", [](std::string url) {
    if (linkAllowed(url)) winx::Open(url);
  });
  return st;
}

int App::run() {
  // 1. The page server.
  auto base = serveUI();
  if (!base) fatal(cfg.Title, "The launcher cannot start its window: " + base.error().text());
  // 2-4. The view's profile folder, debug, the host.
  webview::Options opt;
  opt.debug = debugRequested(std::getenv("QUILLFEN_DEBUG"));
  opt.user_data_dir = (fs::path(localAppData()) / cfg.Name / "WebView2").string();
  opt.auto_focus = true;
  opt.title = cfg.Title;
  opt.width = kWidth;
  opt.height = kHeight;
  opt.icon_resource = 1;
  opt.centred = true;
  opt.allowed_origin = OriginOf(*base);
  // Links leave the page only through openLink.
  opt.on_foreign_navigation = [](const std::string&) {};
  std::unique_ptr<webview::Host> w = webview::Create(opt);
  if (!w) {
    if (winx::Message(cfg.Title, MissingViewQuestion(), winx::kStyleWarnYesNo) == winx::kIDYES) {
      winx::Open(MissingViewHelpURL());
    }
    return 1;
  }
  host = w.get();
  // 6. Fixed size, no frame, fitted to the screen.
  w->SetSize(kWidth, kHeight, webview::kHintFixed);
  winx::Frameless(w->Window());
  winx::FitWindow(w->Window(), kWidth, kHeight);
  // 7. The bridge lives until the process ends: background tasks may still
  // hold it after the window is gone.
  bridge = new ui(w.get());
  // 8. The mode.
  if (!installed) {
    std::lock_guard lock(mu);
    state = "install";
  }
  mode = installed ? "launcher" : "install";
  // 9. The page functions.
  if (auto st = bindAll(*w); !st) {
    fatal(cfg.Title, "The launcher cannot start its window: " + st.error().text());
  }
  // 10. The page.
  w->Navigate(*base + "index.html");
  // Another start of the launcher asks this window to come forward.
  ui* b = bridge;
  webview::Host* hw = w.get();
  winx::ServeBringToFront(cfg.Title, [b, hw] { b->dispatch([hw] { hw->Present(); }); });
  // 11. The loop.
  w->Run();
  // 12. Stop an active run; it ends on its own thread, unwaited.
  {
    std::lock_guard lock(mu);
    if (cancel) cancel();
  }
  // 13. Nothing may reach the host once it is gone.
  bridge->detach();
  host = nullptr;
  w.reset();
  return 0;
}

}  // namespace launcher
