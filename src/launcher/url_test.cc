/*
 * Checks the address code by comparing texts: an input is parsed, in most tests resolved against a
 * base, written back and compared with the expected string. The two RFC tables serve both plain
 * resolution and absoluteHTTP, so a changed row affects several tests. For absoluteHTTP an empty
 * expected text means that the reference must be refused. The remaining tests cover the round trip
 * through ParseURL and String, and RemoveDotSegments called directly.
 */
#include "launcher/url.h"

#include <gtest/gtest.h>

#include <span>

#include "launcher/news.h"

namespace launcher {
namespace {

// A base that does not parse is reported as a failure, and the empty URL returned lets the test
// run on without touching a missing value.
URL Base(std::string_view text) {
  auto u = ParseURL(text);
  EXPECT_TRUE(u.has_value()) << text << ": " << u.error().text();
  return u.value_or(URL{});
}

// A parse error becomes part of the returned text, so it shows up as a mismatch with its reason
// beside the row's reference.
std::string Resolve(const URL& base, std::string_view ref) {
  auto r = ParseURL(ref);
  if (!r) return "<error: " + r.error().text() + ">";
  return ResolveReference(base, *r).String();
}

// One input and the exact text expected for it; the failure messages print `ref` to tell the rows
// apart.
struct Example {
  const char* ref;
  const char* want;
};

// RFC 3986 section 5.4.1.
const Example kNormal[] = {
    {"g:h", "g:h"},
    {"g", "http://a/b/c/g"},
    {"./g", "http://a/b/c/g"},
    {"g/", "http://a/b/c/g/"},
    {"/g", "http://a/g"},
    {"//g", "http://g"},
    {"?y", "http://a/b/c/d;p?y"},
    {"g?y", "http://a/b/c/g?y"},
    {"#s", "http://a/b/c/d;p?q#s"},
    {"g#s", "http://a/b/c/g#s"},
    {"g?y#s", "http://a/b/c/g?y#s"},
    {";x", "http://a/b/c/;x"},
    {"g;x", "http://a/b/c/g;x"},
    {"g;x?y#s", "http://a/b/c/g;x?y#s"},
    {"", "http://a/b/c/d;p?q"},
    {".", "http://a/b/c/"},
    {"./", "http://a/b/c/"},
    {"..", "http://a/b/"},
    {"../", "http://a/b/"},
    {"../g", "http://a/b/g"},
    {"../..", "http://a/"},
    {"../../", "http://a/"},
    {"../../g", "http://a/g"},
};

// RFC 3986 section 5.4.2, strict parsing.
const Example kAbnormal[] = {
    {"../../../g", "http://a/g"},
    {"../../../../g", "http://a/g"},
    {"/./g", "http://a/g"},
    {"/../g", "http://a/g"},
    {"g.", "http://a/b/c/g."},
    {".g", "http://a/b/c/.g"},
    {"g..", "http://a/b/c/g.."},
    {"..g", "http://a/b/c/..g"},
    {"./../g", "http://a/b/g"},
    {"./g/.", "http://a/b/c/g/"},
    {"g/./h", "http://a/b/c/g/h"},
    {"g/../h", "http://a/b/c/h"},
    {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
    {"g;x=1/../y", "http://a/b/c/y"},
    {"g?y/./x", "http://a/b/c/g?y/./x"},
    {"g?y/../x", "http://a/b/c/g?y/../x"},
    {"g#s/./x", "http://a/b/c/g#s/./x"},
    {"g#s/../x", "http://a/b/c/g#s/../x"},
    {"http:g", "http:g"},
};

TEST(ResolveTest, RFC3986NormalExamples) {
  // The base has a path of several segments and a query, so the rows can show which parts survive:
  // "" keeps "?q", "g" replaces "d;p" and drops the query, "../g" also drops "c".
  const URL base = Base("http://a/b/c/d;p?q");
  for (const Example& e : kNormal) EXPECT_EQ(Resolve(base, e.ref), e.want) << e.ref;
}

TEST(ResolveTest, RFC3986AbnormalExamples) {
  // Extra ".." segments stop at the root, while dots in a query or fragment stay, because those
  // parts are cut off before the path is cleaned.
  const URL base = Base("http://a/b/c/d;p?q");
  for (const Example& e : kAbnormal) EXPECT_EQ(Resolve(base, e.ref), e.want) << e.ref;
}

// The link rule over the same examples: every http result is kept except
// the one without a host ("http:g"); "g:h" has another scheme.
TEST(AbsoluteHTTPTest, RFC3986ExamplesKeepOnlyHTTPWithAHost) {
  const URL base = Base("http://a/b/c/d;p?q");
  // The tables differ in length and so in array type; spans give the loop one type for both.
  for (std::span<const Example> table : {std::span<const Example>(kNormal), std::span<const Example>(kAbnormal)}) {
    for (const Example& e : table) {
      std::string want = e.want;
      // The empty reference is an exception of its own: resolution turns it into the base address,
      // but absoluteHTTP must give nothing for it.
      if (want == "g:h" || want == "http:g" || std::string_view(e.ref).empty()) want = "";
      EXPECT_EQ(absoluteHTTP(base, e.ref), want) << e.ref;
    }
  }
}

TEST(AbsoluteHTTPTest, SchemesWhiteSpaceAndBadText) {
  // The folder and the https scheme both matter: "img/top.jpg" must land under "/launcher/", and
  // "//cdn.example/top.jpg" must take over https.
  const URL base = Base("https://news.example/launcher/news.json");
  // In a C++ literal, \x takes in every hex digit that follows, so a new row with a letter from a
  // to f right after such a byte must split the literal.
  const Example cases[] = {
      {"javascript:alert(1)", ""},
      {"JAVASCRIPT:alert(1)", ""},
      {"  JavaScript:alert(1)", ""},
      {"data:text/html,<b>x</b>", ""},
      {"file:///C:/Windows/win.ini", ""},
      {"mailto:news@example.com", ""},
      {"ftp://files.example/a.zip", ""},
      {"vbscript:msgbox", ""},
      {"", ""},
      {" \t\r\n ", ""},
      {"\xC2\xA0\xE3\x80\x80", ""},  // no-break space, ideographic space
      // White space around the text goes; letter case of scheme and host.
      {"  HTTPS://News.Example/Story?id=1  ", "https://news.example/Story?id=1"},
      {"\t\nhttp://a.example/x\r\n", "http://a.example/x"},
      {"\xE2\x80\x83img/a.png\xC2\xA0", "https://news.example/launcher/img/a.png"},
      // Relative forms against the news address.
      {"img/top.jpg", "https://news.example/launcher/img/top.jpg"},
      {"/art/top.jpg", "https://news.example/art/top.jpg"},
      {"//cdn.example/top.jpg", "https://cdn.example/top.jpg"},
      {"../x.html", "https://news.example/x.html"},
      // Bytes that may not stand in an address are encoded.
      {"img/my picture.png", "https://news.example/launcher/img/my%20picture.png"},
      {"s/\xC3\xA9t\xC3\xA9", "https://news.example/launcher/s/%C3%A9t%C3%A9"},
      {"a\"b<c>", "https://news.example/launcher/a%22b%3Cc%3E"},
      {"x?q=a b#f g", "https://news.example/launcher/x?q=a%20b#f%20g"},
      // Unparsable texts give nothing.
      {"http://a b/", ""},
      {"http://host:80x/", ""},
      {"http://[::1/", ""},
      {"img/a%zz.png", ""},
      {"img/a%4", ""},
      {"1http://a/", ""},
      {":foo", ""},
      {"x\ty", ""},
      {"http:///nohost", ""},
      {"https:", ""},
      // Kept as they are.
      {"http://[2001:DB8::1]:8080/a", "http://[2001:db8::1]:8080/a"},
      {"http://user:pw@host.example/a", "http://user:pw@host.example/a"},
      {"https://a.example/%7Efoo/%2F", "https://a.example/%7Efoo/%2F"},
  };
  for (const Example& c : cases) EXPECT_EQ(absoluteHTTP(base, c.ref), c.want) << c.ref;
}

TEST(ParseURLTest, WrittenBack) {
  // Only scheme and host change case. No slash is added after a bare host, and an empty query or
  // fragment keeps its mark.
  const Example cases[] = {
      {"HTTP://EXAMPLE.com:8080/News.json", "http://example.com:8080/News.json"},
      {"http://example.com", "http://example.com"},
      {"http://example.com?", "http://example.com?"},
      {"http://example.com/#", "http://example.com/#"},
      {"relative/path", "relative/path"},
      {"./a:b", "./a:b"},
      {"", ""},
  };
  for (const Example& c : cases) {
    auto u = ParseURL(c.ref);
    // ASSERT rather than EXPECT, because the next line reads the value and needs one to be there.
    ASSERT_TRUE(u.has_value()) << c.ref << ": " << u.error().text();
    EXPECT_EQ(u->String(), c.want) << c.ref;
  }
  // Without "//" the text after the scheme is a path, here "b". In the next check the first colon
  // ends the scheme "x" and the later one belongs to the path.
  EXPECT_FALSE(ParseURL("a:b").value().HasAuthority);
  EXPECT_FALSE(ParseURL("x:y/z:w").value().Scheme.empty());
  // The space comes before the colon, where a scheme is expected, so the text is refused instead
  // of encoded.
  EXPECT_FALSE(ParseURL("a b:c").has_value());
}

TEST(RemoveDotSegmentsTest, RFC3986Walkthrough) {
  EXPECT_EQ(RemoveDotSegments("/a/b/c/./../../g"), "/a/g");
  // A path without a leading slash stays relative: `out` grows to "mid/content=5", ".." cuts it
  // back to "mid", and "/6" follows.
  EXPECT_EQ(RemoveDotSegments("mid/content=5/../6"), "mid/6");
  EXPECT_EQ(RemoveDotSegments("/.."), "/");
  EXPECT_EQ(RemoveDotSegments(""), "");
}

}  // namespace
}  // namespace launcher
