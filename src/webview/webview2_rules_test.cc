// The Windows web view host's decisions: the runtime it picks and where its
// client library lies, origins as the navigation lock compares them, and
// which refused addresses reach the launcher.
#include "webview/webview2_rules.h"

#include <gtest/gtest.h>

namespace webview::wv2 {
namespace {

TEST(WebView2Rules, RuntimeVersions) {
  struct Case {
    const char* version;
    bool usable;
  } cases[] = {
      {"120.0.2210.91", true}, {"0.0.0.1", true},         {"", false},
      {"0.0.0.0", false},      {"120.0.2210", false},     {"120.0.2210.91.1", false},
      {"120..2210.91", false}, {"120.0.2210.91 ", false}, {"v120.0.2210.91", false},
      {"1.2.3.x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(RuntimeVersionUsable(c.version), c.usable) << c.version;
}

TEST(WebView2Rules, MachineRuntimeFirstThenTheUsers) {
  Runtime machine{"120.0.2210.91", "C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application"};
  Runtime user{"121.0.1.2", "C:\\Users\\a\\AppData\\Local\\Microsoft\\EdgeWebView\\Application"};
  Runtime none{"0.0.0.0", machine.location};
  Runtime nowhere{"122.0.0.1", ""};

  EXPECT_EQ(ChooseRuntime(machine, user)->version, machine.version);
  EXPECT_EQ(ChooseRuntime(none, user)->version, user.version);
  EXPECT_EQ(ChooseRuntime(std::nullopt, user)->location, user.location);
  EXPECT_EQ(ChooseRuntime(nowhere, user)->version, user.version);
  EXPECT_FALSE(ChooseRuntime(none, std::nullopt));
  EXPECT_FALSE(ChooseRuntime(std::nullopt, nowhere));
  EXPECT_FALSE(ChooseRuntime(std::nullopt, std::nullopt));
}

TEST(WebView2Rules, ClientLibraryBesideTheVersion) {
  Runtime r{"120.0.2210.91", "C:\\EdgeWebView\\Application"};
  EXPECT_EQ(ClientLibraryPath(r, "x64"),
            "C:\\EdgeWebView\\Application\\120.0.2210.91\\EBWebView\\x64\\"
            "EmbeddedBrowserWebView.dll");
  r.location += "\\";
  EXPECT_EQ(ClientLibraryPath(r, "arm64"),
            "C:\\EdgeWebView\\Application\\120.0.2210.91\\EBWebView\\arm64\\"
            "EmbeddedBrowserWebView.dll");
}

TEST(WebView2Rules, Origins) {
  struct Case {
    const char* url;
    const char* origin;
  } cases[] = {
      {"http://127.0.0.1:41234/index.html", "http://127.0.0.1:41234"},
      {"http://127.0.0.1:41234", "http://127.0.0.1:41234"},
      {"HTTP://LocalHost:8080/?q#f", "http://localhost:8080"},
      {"http://example.com:80/a", "http://example.com"},
      {"https://example.com:443/a", "https://example.com"},
      {"https://example.com:8443/a", "https://example.com:8443"},
      {"http://example.com:0080/", "http://example.com"},
      {"http://user:pw@127.0.0.1:41234/", "http://127.0.0.1:41234"},
      // A user part that looks like the allowed host does not make it so.
      {"http://127.0.0.1:41234@evil.example/", "http://evil.example"},
      {"http://[::1]:9000/x", "http://[::1]:9000"},
      {"http://example.com?x=1", "http://example.com"},
      {"file:///C:/Windows/win.ini", ""},
      {"about:blank", ""},
      {"data:text/html,hi", ""},
      {"javascript:alert(1)", ""},
      {"http:/example.com", ""},
      {"http://", ""},
      {"http://example.com:99999/", ""},
      {"http://example.com:8x/", ""},
      {"http://[::1/", ""},
      {"http://exa mple.com/", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(OriginOf(c.url), c.origin) << c.url;
}

TEST(WebView2Rules, OnlyWebAddressesAreHandedOn) {
  EXPECT_TRUE(HandedOn("https://tarnwick.example/news/1"));
  EXPECT_TRUE(HandedOn("http://example.com"));
  EXPECT_FALSE(HandedOn("file:///C:/Windows/System32/calc.exe"));
  EXPECT_FALSE(HandedOn("ms-settings:privacy"));
  EXPECT_FALSE(HandedOn("mailto:a@example.com"));
  EXPECT_FALSE(HandedOn("http:"));
}

}  // namespace
}  // namespace webview::wv2
