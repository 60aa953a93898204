// The parts of the Windows web view host that decide rather than call the
// system, kept portable so that they are tested on every platform: which
// installed WebView2 runtime is used and where its client library lies, the
// origin of an address as the view compares them, which refused addresses
// are handed on, and the page's side of the message channel.
#pragma once

#include <optional>
#include <string>

namespace webview::wv2 {

// One registration of the installed runtime: the `pv` and `location` values
// of its EdgeUpdate client key.
struct Runtime {
  std::string version;   // "120.0.2210.91"
  std::string location;  // the runtime's folder
};

// Whether `pv` names an installed runtime: four dot-separated numbers, not
// all zero ("" and "0.0.0.0" mean none).
bool RuntimeVersionUsable(const std::string& version);

// The per-machine registration when it is usable, else the per-user one;
// nothing when neither is (or either lacks a folder).
std::optional<Runtime> ChooseRuntime(const std::optional<Runtime>& machine,
                                     const std::optional<Runtime>& user);

// <location>\<version>\EBWebView\<arch>\EmbeddedBrowserWebView.dll, `arch`
// being "x64", "x86" or "arm64".
std::string ClientLibraryPath(const Runtime& runtime, const std::string& arch);

// The origin of an http: or https: address as the view compares origins:
// "scheme://host[:port]" with scheme and host in lower case, the user part
// dropped and the scheme's default port left out; "" for every other
// address and for malformed ones.
std::string OriginOf(const std::string& url);

// Only web addresses leave the view for the launcher (which may pass them to
// the system's opener).
bool HandedOn(const std::string& url);

// The script expression of the page's channel (see BridgeHooks::channel):
// calls go out through window.chrome.webview.postMessage, and each reply
// arrives as a message of its own.
std::string ChannelScript();

}  // namespace webview::wv2
