// The proxy rule as a table: which proxy a URL goes through for given
// HTTP_PROXY / HTTPS_PROXY / NO_PROXY values.
#include "net/proxy.h"

#include <gtest/gtest.h>

#include "testsupport/env.h"

namespace net {
namespace {

TEST(ProxyConfigTest, ChoosesProxyByScheme_LoopbackAndNoProxy) {
  struct Case {
    const char* no_proxy;
    const char* url;
    const char* want;  // "" = direct
  } cases[] = {
      {"", "http://files.example/a", "http://hp:1"},
      {"", "https://files.example/a", "http://sp:2"},
      {"", "ftp://files.example/a", ""},
      {"", "not a url", ""},
      // Loopback hosts are never proxied.
      {"", "http://localhost:8080/a", ""},
      {"", "http://LOCALHOST/a", ""},
      {"", "http://127.0.0.1:8080/a", ""},
      {"", "http://127.9.9.9/a", ""},
      {"", "http://[::1]:8080/a", ""},
      {"", "http://[::ffff:127.0.0.1]/a", ""},
      {"", "http://128.0.0.1/a", "http://hp:1"},
      {"", "http://vm:8080/a", "http://hp:1"},  // a name is not resolved
      {"", "http://foo.localhost/a", "http://hp:1"},
      // NO_PROXY forms.
      {"*", "http://files.example/a", ""},
      {"files.example", "http://files.example/a", ""},
      {"files.example", "http://cdn.files.example/a", ""},
      {"files.example", "http://otherfiles.example/a", "http://hp:1"},
      {".files.example", "http://files.example/a", "http://hp:1"},
      {".files.example", "http://cdn.files.example/a", ""},
      {"*.files.example", "http://cdn.files.example/a", ""},
      {"*.files.example", "http://files.example/a", "http://hp:1"},
      {" other.example , FILES.example ", "http://files.example/a", ""},
      {"files.example:8080", "http://files.example:8080/a", ""},
      {"files.example:8080", "http://files.example/a", "http://hp:1"},
      {"files.example:443", "https://files.example/a", ""},
      {"10.0.0.0/8", "http://10.1.2.3/a", ""},
      {"10.0.0.0/8", "http://11.1.2.3/a", "http://hp:1"},
      {"10.1.2.3", "http://10.1.2.3:99/a", ""},
      {"10.1.2.3:80", "http://10.1.2.3:99/a", "http://hp:1"},
      {"10.1.2.3:80", "http://10.1.2.3/a", ""},
      {"2001:db8::/32", "http://[2001:db8::5]/a", ""},
      {"[2001:db8::5]:80", "http://[2001:db8::5]/a", ""},
      {"10.0.0.0/8", "http://ten.example/a", "http://hp:1"},
      {"files.example", "http://user:pw@files.example/a", ""},
      // Address forms the rule must recognise as IPs (or not).
      {"", "http://[::ffff:7f00:1]/a", ""},
      {"", "http://[0:0:0:0:0:0:0:1]/a", ""},
      {"", "http://[::2]/a", "http://hp:1"},
      {"", "http://127.0.0.01/a", "http://hp:1"},  // not an IP: a name
      {"", "http://127.1/a", "http://hp:1"},
      {"fe80::/10", "http://[fe80::1:2]/a", ""},
      {"fe80::/10", "http://[fec0::1]/a", "http://hp:1"},
      {"1::2:3:4:5:6:7", "http://[1:0:2:3:4:5:6:7]/a", ""},
      {"::1:2", "http://[0::0:1:2]/a", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " with NO_PROXY=" + c.no_proxy);
    ProxyConfig config{"http://hp:1", "sp:2", c.no_proxy};
    EXPECT_EQ(config.ProxyFor(c.url), c.want);
  }
}

TEST(ProxyConfigTest, ReadsUpperThenLowerCaseVariables) {
  struct Case {
    const char* upper;
    const char* lower;
    const char* want;
  } cases[] = {
      {"http://upper:1", "http://lower:2", "http://upper:1"},
      {nullptr, "http://lower:2", "http://lower:2"},
      {"", "http://lower:2", "http://lower:2"},  // empty counts as unset
      {nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.upper ? c.upper : "(unset)") + " / " +
                 (c.lower ? c.lower : "(unset)"));
#if defined(_WIN32)
    // Windows ignores the case of variable names: HTTP_PROXY and http_proxy
    // are one variable there, so only one of them can be set.
    if (c.upper && *c.upper && c.lower) continue;
#endif
    testsupport::ScopedEnv env;
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) env.Unset(v);
    if (c.upper)
      env.Set("HTTP_PROXY", c.upper);
    else
      env.Unset("HTTP_PROXY");
    if (c.lower)
      env.Set("http_proxy", c.lower);
    else
      env.Unset("http_proxy");
    ProxyConfig config = ProxyConfig::FromEnvironment();
    EXPECT_EQ(config.ProxyFor("http://files.example/"), c.want);
    EXPECT_EQ(config.ProxyFor("https://files.example/"), "");
  }
  testsupport::ScopedEnv env;
  env.Set("NO_PROXY", "").Set("no_proxy", "files.example").Set("HTTP_PROXY", "http://p:1");
  EXPECT_EQ(ProxyConfig::FromEnvironment().ProxyFor("http://files.example/"), "");
}

TEST(UrlTest, RedactsPasswordsAndSplits) {
  EXPECT_EQ(RedactUrl("http://user:secret@host:1/p?q=a:b@c"), "http://user:***@host:1/p?q=a:b@c");
  EXPECT_EQ(RedactUrl("http://user@host/p"), "http://user@host/p");
  EXPECT_EQ(RedactUrl("http://host/p:q@r"), "http://host/p:q@r");
  UrlParts p;
  ASSERT_TRUE(SplitUrl("HTTPS://User:pw@[2001:DB8::1]/x", &p));
  EXPECT_EQ(p.scheme, "https");
  EXPECT_EQ(p.host, "2001:db8::1");
  EXPECT_EQ(p.port, "443");
  EXPECT_FALSE(SplitUrl("http:///nohost", &p));
  EXPECT_FALSE(SplitUrl("/relative", &p));
}

}  // namespace
}  // namespace net
