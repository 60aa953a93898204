// The launcher's entry: reads the built-in configuration and release key,
// finds the folder it runs from and whether that folder holds an
// installation, applies an installed copy's override file, reads the command
// line, takes the single-instance lock (or brings the running launcher
// forward), hands over to an installation registered elsewhere, clears what a
// self-replacement left behind, and runs exactly one mode: uninstall,
// install, or the window.
//
// Everything here runs on the process's first thread, which later becomes
// the window thread.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"
#include "common/strings.h"
#include "launcher/app.h"
#include "launcher/config.h"
#include "launcher/modes.h"
#include "launcher/self_replace.h"
#include "launcher/startup.h"
#include "launcher/window.h"
#include "update/paths.h"
#include "winx/dialogs.h"
#include "winx/instance.h"
#include "winx/process.h"
#include "winx/registry.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;

constexpr int kLockRetries = 50;
constexpr auto kLockPause = std::chrono::milliseconds(100);

bool HasSwitch(const std::vector<std::string>& args, std::string_view name) {
  for (const auto& a : args) {
    if (common::EqualFoldAscii(a, name)) return true;
  }
  return false;
}

// Ends the process without running static destructors or waiting for
// background threads.
[[noreturn]] void Exit(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace

int Main(const std::vector<std::string>& args) {
  // 1. Built-in configuration.
  config cfg;
  if (auto st = DecodeConfig(BuiltinDocument(), cfg); !st) {
    fatal("Quillfen", "The launcher's built-in settings are damaged: " + st.error().text());
  }
  // 2. Release key.
  auto key = common::HexDecode(common::TrimSpace(BuiltinReleaseKey()));
  if (!key || key->size() != 32) {
    fatal(cfg.Title, "The launcher was built without a valid release key.");
  }
  // 3. The running executable and its folder.
  auto exe_path = common::ExecutablePath();
  if (!exe_path) fatal(cfg.Title, exe_path.error().text());
  const std::string exe = exe_path->string();
  std::string dir = exe_path->parent_path().string();
  fs::path data = update::DataDir(dir);
  // 4. Installed?
  bool installed = fileExists((data / "install.json").string());
  // 5. The override file, only in an installed copy; any failure is silent.
  if (installed) {
    if (auto text = ReadOverrideFile(data / "launcher.json")) {
      (void)DecodeConfig(*text, cfg);
    }
  }
  // 6. Uninstall mode comes before the lock, so that it can start while the
  // window that asked for it is still closing.
  if (HasSwitch(args, "--uninstall")) {
    if (!installed) fatal(cfg.Title, "Run the uninstall from the installed Quillfen.exe.");
    return uninstall(dir, exe, cfg);
  }
  // 7. Single-instance lock, waiting about 5 s for a launcher that is just
  // handing over to this one. The handle is held until the process ends.
  static std::unique_ptr<winx::Lock> lock;
  const std::string lock_name = "Local\\QuillfenLauncher-" + cfg.ID;
  bool first = false;
  for (int attempt = 0; attempt <= kLockRetries; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kLockPause);
    auto [ok, handle] = winx::SingleInstance(lock_name);
    if (ok) {
      first = true;
      lock = std::move(handle);
      break;
    }
  }
  if (!first) {
    if (!winx::BringToFront(cfg.Title)) {
      winx::Message(cfg.Title, "The launcher is already running.", winx::kStyleInfo);
    }
    return 0;
  }
  // 8. What a self-replacement left behind (also one cut off halfway).
  if (installed) TidySelfReplacement(fs::path(dir), cfg.Exe);
  // 9. Hand-over to an installation registered elsewhere.
  if (!installed) {
    std::string other = winx::InstalledDir(cfg.ID);
    if (!other.empty()) {
      std::string other_exe = (fs::path(other) / cfg.Exe).string();
      if (fileExists(other_exe) && !samePath(other, dir)) {
        if (winx::Start(other_exe, {}, other)) return 0;
      }
    }
  }
  // 10. The application object.
  static App app;
  app.cfg = cfg;
  app.key = *key;
  app.exe = exe;
  app.dir = dir;
  app.installed = installed;
  app.autoUpdate = installed;
  // 11. The mode.
  auto install_at = std::find_if(args.begin(), args.end(), [](const std::string& a) {
    return common::EqualFoldAscii(a, "--install");
  });
  if (install_at == args.end() || installed) return runWindow(app);
  if (install_at + 1 == args.end()) fatal(cfg.Title, "--install needs a folder.");
  bool desktop = !HasSwitch(args, "--no-desktop");
  if (auto st = install(app, *(install_at + 1), desktop); !st) {
    fatal(cfg.Title, st.error().text());
  }
  return 0;
}

}  // namespace launcher

int main(int argc, char** argv) {
  // Argument 0 is never looked at.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  int code = launcher::Main(args);
  launcher::Exit(code);
}
