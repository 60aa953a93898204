// The page functions: the eighteen functions the page calls by name, grouped
// by feature, one source file each, and the table that binds them
// (bindAll, pages.cc). Each takes the application object, the window, both
// (in that order) or nothing first, then the page's arguments, and returns what the page
// receives: an empty text for success where the page expects a text, a
// rejection (an error) where it expects one.
//
// Threads: every page function runs on the window thread, one at a time;
// those that start background work return at once.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "launcher/app.h"

namespace webview {
class Host;
}

namespace launcher::page {

// Binds the page functions into `w` in their fixed order; the page relies on
// none of it, but a failure names the first function that could not be bound.
common::Status bindAll(App& app, webview::Host& w);

// ---- The launcher itself (page_app.cc) ----
// The ten keys the page starts from: mode, name, title, version, dir,
// defaultDir, news, needGB, freeGB and clientVersion.
nlohmann::json appInfo(App& app);
// The page's event handler is in place: deliver the queued events, and start
// the automatic update once.
void pageReady(App& app);
void openFolder(App& app);
// Opens `url` in the default browser when linkAllowed says so.
void openLink(const std::string& url);
// Whether openLink may open `url`: "http://" or "https://" (exact case) and
// longer than 7 characters.
bool linkAllowed(const std::string& url);

// ---- The window (page_window.cc) ----
void dragWindow(webview::Host& w);
void minimizeWindow(webview::Host& w);
void closeWindow(App& app);

// ---- Update runs (page_update.cc) ----
// Start an update run (a repair) on a background task and return at once.
void updateGame(App& app);
void repairGame(App& app);
void cancelUpdate(App& app);

// ---- The game (page_game.cc) ----
// Starts the game client; an empty text, or why it was not started. The
// window closes 1.5 s after a start.
std::string play(App& app);
// Probes the game server: {"online": false}, or {"online": true, "ms": N}.
// Holds the window thread up to 4 s.
nlohmann::json serverStatus(App& app);

// ---- Installation (page_install.cc) ----
// The folder picker over the window, opening at `start`: the folder the
// user chose, or empty text when cancelled or when no picker could be shown.
// Holds the window thread until the picker closes.
std::string browse(App& app, webview::Host& w, const std::string& start);
// Installs into `folder`; an empty text (and the window closes 300 ms later),
// or the error text.
std::string install(App& app, const std::string& folder, bool desktop);
// Starts the uninstaller and closes the window.
void uninstall(App& app);

// ---- Game options (page_options.cc) ----
common::Result<nlohmann::json> getOptions(App& app);
// An empty text, or "The settings were not saved: " and the reason.
std::string saveOptions(App& app, const std::map<std::string, int64_t>& values);

// ---- News (page_news.cc) ----
common::Status loadNews(App& app);

}  // namespace launcher::page
