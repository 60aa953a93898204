// The page bridge's calls. The host's message reader lives in the WebKitGTK
// backend (src/webview/webview_gtk.cc) and cannot run without a display,
// so this target repeats its envelope checks ({"t": token, "n": name,
// "a": [arguments]}, anything else ignored) and fuzzes what follows them:
// the argument decoder of bind.h, through bindings with the parameter
// types of the launcher's page functions. Every call ends in a value or an
// error text, and the answer the host sends back is JSON.
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "support.h"
#include "webview/bind.h"

namespace {

using nlohmann::json;

const std::map<std::string, webview::Binding>& Bindings() {
  static const std::map<std::string, webview::Binding> b = {
      {"appInfo", webview::Typed([] { return json{{"version", "1.0.8"}, {"installed", true}}; })},
      {"install", webview::Typed([](std::string folder, bool desktop) -> common::Status {
         if (folder.empty()) return common::Fail("choose a folder");
         (void)desktop;
         return common::Ok();
       })},
      {"browse", webview::Typed([](std::string start) -> common::Result<std::string> {
         return start;
       })},
      {"openLink", webview::Typed([](std::string url) { (void)url; })},
      {"saveOptions", webview::Typed([](std::map<std::string, int64_t> values) {
         return static_cast<int64_t>(values.size());
       })},
      {"getOptions", webview::Typed([]() -> common::Result<json> { return json::object(); })},
      {"count", webview::Typed([](int n) { return n; })},
      {"wide", webview::Typed([](int64_t n) { return n; })},
      {"real", webview::Typed([](double d) { return d; })},
      {"any", webview::Typed([](json j) { return j; })},
      {"pair", webview::Typed([](int a, std::string b) { return b + std::to_string(a); })},
  };
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The page's text reaches the host as a C string.
  std::string raw(fuzz::Text(data, size));
  raw.resize(std::strlen(raw.c_str()));
  json message = json::parse(raw, nullptr, /*allow_exceptions=*/false);
  if (!message.is_object()) return 0;
  auto t = message.find("t");
  auto n = message.find("n");
  auto a = message.find("a");
  if (t == message.end() || !t->is_string() || *t != "token") return 0;
  if (n == message.end() || !n->is_string() || a == message.end() || !a->is_array()) return 0;

  common::Result<json> result = common::Fail("unknown function");
  auto it = Bindings().find(n->get<std::string>());
  if (it != Bindings().end()) result = it->second(*a);
  json answer = json::object();
  if (result) {
    answer["v"] = std::move(*result);
  } else {
    fuzz::Check(!result.error().text().empty(), "a refusal without a text", raw);
    answer["e"] = result.error().text();
  }
  const std::string text = answer.dump(-1, ' ', false, json::error_handler_t::replace);
  fuzz::Check(json::accept(text), "the answer is not JSON", raw, text);
  return 0;
}
