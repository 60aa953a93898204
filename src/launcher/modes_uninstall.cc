// The uninstaller (`--uninstall`); see modes.h. Started by the system's
// list of installed programs through the uninstall entry, or by the page's
// uninstall, whose window is still closing when this process begins.
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/strings.h"
#include "launcher/client.h"
#include "launcher/modes.h"
#include "launcher/shortcuts.h"
#include "launcher/startup.h"
#include "winx/dialogs.h"
#include "winx/paths.h"
#include "winx/process.h"
#include "winx/registry.h"
#include "winx/removal.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;

constexpr char kCompatWord[] = "HIGHDPIAWARE";
// How long the uninstaller waits for launchers of the folder to end (the
// window that started it from the page closes right after the start).
constexpr auto kLauncherGrace = std::chrono::seconds(5);
constexpr auto kLauncherPoll = std::chrono::milliseconds(100);

fs::path PathOf(const std::string& utf8) {
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string TextOf(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

bool SameName(const std::string& a, const std::string& b) {
  return common::Lower(a) == common::Lower(b);
}

// The programs running from `dir`, after waiting up to kLauncherGrace while
// one of them is a launcher (named like the running one or the configured
// file).
std::vector<std::string> RunningAfterLaunchersEnd(const std::string& dir,
                                                  const std::string& own_name,
                                                  const config& cfg) {
  const auto deadline = std::chrono::steady_clock::now() + kLauncherGrace;
  for (;;) {
    std::vector<std::string> running = winx::RunningFrom(dir);
    bool launcher = false;
    for (const auto& name : running) {
      launcher = launcher || SameName(name, own_name) || SameName(name, cfg.Exe);
    }
    if (!launcher || std::chrono::steady_clock::now() >= deadline) return running;
    std::this_thread::sleep_for(kLauncherPoll);
  }
}

// Deletes a link file; a folder of that name and a missing file are left.
void RemoveLink(const std::string& link) {
  if (link.empty() || !fileExists(link)) return;
  std::error_code ec;
  fs::remove(PathOf(link), ec);
}

}  // namespace

int uninstall(const std::string& dir, const std::string& exe, const config& cfg) {
  const winx::PathRules rules = winx::PathRules::Native();
  const std::string own_name = TextOf(PathOf(exe).filename());

  // 1. Nothing may run from the folder.
  const std::vector<std::string> running = RunningAfterLaunchersEnd(dir, own_name, cfg);
  if (!running.empty()) {
    std::string names;
    for (const auto& name : running) names += (names.empty() ? "" : ", ") + name;
    fatal(cfg.Title, "Close the game first (" + names + ").");
  }
  // 2. Consent.
  const std::string question = "Remove " + cfg.Title + " from this PC?\n\nThe folder " + dir +
                               " is deleted with everything in it, including screenshots and "
                               "logs.";
  if (winx::Message(cfg.Title, question, winx::kStyleWarnYesNo) != winx::kIDYES) return 0;
  // 3-4. The shortcuts.
  const ShortcutPaths links = shortcutPaths(cfg.Title);
  RemoveLink(links.start_menu);
  RemoveLink(links.desktop);
  // 5. The uninstall entry, unless it names another installation by now.
  const std::string registered = winx::InstalledDir(cfg.ID);
  if (registered.empty() || rules.Same(registered, dir)) winx::UnregisterUninstall(cfg.ID);
  // 6. The client's compatibility flag.
  winx::RemoveCompatFlag(rules.Join({dir, kClientExe}), kCompatWord);
  // 7. Everything in the folder but the running launcher.
  std::error_code ec;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(PathOf(dir), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    entries.push_back(it->path());
  }
  for (const auto& entry : entries) {
    if (SameName(TextOf(entry.filename()), own_name)) continue;
    std::error_code remove_ec;
    fs::remove_all(entry, remove_ec);
  }
  // 8. Done.
  winx::Message(cfg.Title, cfg.Title + " was removed.", winx::kStyleInfo);
  // 9. The folder itself, with the launcher's file, once this process ended.
  (void)winx::StartRemoval(dir);
  return 0;
}

}  // namespace launcher
