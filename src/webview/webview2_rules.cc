// The Windows web view host's decisions, without the system.
#include "webview/webview2_rules.h"

#include <cctype>

namespace webview::wv2 {
namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool AllDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

bool RuntimeVersionUsable(const std::string& version) {
  int parts = 0;
  bool nonzero = false;
  size_t start = 0;
  for (;;) {
    size_t dot = version.find('.', start);
    std::string part = version.substr(start, dot == std::string::npos ? dot : dot - start);
    if (!AllDigits(part) || part.size() > 9) return false;
    if (part.find_first_not_of('0') != std::string::npos) nonzero = true;
    ++parts;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts == 4 && nonzero;
}

std::optional<Runtime> ChooseRuntime(const std::optional<Runtime>& machine,
                                     const std::optional<Runtime>& user) {
  for (const auto* r : {&machine, &user}) {
    if (*r && RuntimeVersionUsable((*r)->version) && !(*r)->location.empty()) return **r;
  }
  return std::nullopt;
}

std::string ClientLibraryPath(const Runtime& runtime, const std::string& arch) {
  std::string path = runtime.location;
  while (!path.empty() && (path.back() == '\\' || path.back() == '/')) path.pop_back();
  return path + "\\" + runtime.version + "\\EBWebView\\" + arch + "\\EmbeddedBrowserWebView.dll";
}

std::string OriginOf(const std::string& url) {
  size_t colon = url.find(':');
  if (colon == std::string::npos) return "";
  std::string scheme = Lower(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") return "";
  if (url.compare(colon + 1, 2, "//") != 0) return "";
  size_t start = colon + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? end : end - start);
  if (size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  std::string host, port;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return "";
    host = authority.substr(0, close + 1);
    std::string rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return "";
      port = rest.substr(1);
    }
  } else {
    size_t c = authority.find(':');
    host = authority.substr(0, c);
    if (c != std::string::npos) port = authority.substr(c + 1);
  }
  if (host.empty()) return "";
  for (char ch : host) {
    if (static_cast<unsigned char>(ch) <= ' ' || ch == '\\' || ch == '%') return "";
  }
  if (!port.empty()) {
    if (!AllDigits(port) || port.size() > 5) return "";
    size_t first = port.find_first_not_of('0');
    port = first == std::string::npos ? "0" : port.substr(first);
    if (std::stoi(port) > 65535) return "";
    if ((scheme == "http" && port == "80") || (scheme == "https" && port == "443")) port.clear();
  }
  std::string origin = scheme + "://" + Lower(host);
  if (!port.empty()) origin += ":" + port;
  return origin;
}

bool HandedOn(const std::string& url) { return !OriginOf(url).empty(); }

std::string ChannelScript() {
  return "function (receive) {\n"
         "    var view = window.chrome && window.chrome.webview;\n"
         "    if (!view || typeof view.postMessage !== 'function') return null;\n"
         "    var post = view.postMessage.bind(view);\n"
         "    view.addEventListener('message', function (event) {\n"
         "      if (typeof event.data === 'string') receive(event.data);\n"
         "    });\n"
         "    return function (text) { post(text); };\n"
         "  }";
}

}  // namespace webview::wv2
