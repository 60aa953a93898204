/*
 * Checks the settings decoder, the override file reader and the small accessors against the real
 * built-in document. Most decoder tests start from the record Builtin() returns and then apply a
 * second document, the same layering an installed copy's override gets, so a field a test does not
 * set is expected to hold its built-in value. Changing the built-in document therefore means
 * changing the values written here too. Only the file test touches the disk, in a folder of its
 * own.
 */
#include "launcher/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "common/strings.h"

namespace launcher {
namespace {

// Uses EXPECT rather than ASSERT because a fatal assertion needs a function that returns void;
// after a failure the caller still gets whatever was decoded.
config Builtin() {
  config c;
  auto st = DecodeConfig(BuiltinDocument(), c);
  EXPECT_TRUE(st.has_value()) << st.error().text();
  return c;
}

TEST(ConfigTest, BuiltinDocumentHasTenKeysOnePerLine) {
  std::string_view doc = BuiltinDocument();
  // The loop relies on both ends: it starts at 2, past the opening brace and its line feed, and
  // stops 2 short of the end, before the closing pair. The final line feed also means that find
  // always has one to return.
  ASSERT_TRUE(doc.ends_with("}\n"));
  ASSERT_TRUE(doc.starts_with("{\n"));
  int lines = 0;
  size_t pos = 2;
  while (pos < doc.size() - 2) {
    size_t end = doc.find('\n', pos);
    std::string_view line = doc.substr(pos, end - pos);
    EXPECT_TRUE(line.starts_with("  \"")) << line;
    EXPECT_FALSE(line.starts_with("   ")) << line;
    ++lines;
    pos = end + 1;
  }
  EXPECT_EQ(lines, 10);
  config c = Builtin();
  EXPECT_EQ(c.ID, "QuillfenTWK");
  EXPECT_EQ(c.Name, "Quillfen");
  EXPECT_EQ(c.Title, "Quillfen - Tarnwick");
  EXPECT_EQ(c.Publisher, "Quillfen");
  // Only the fixed parts of the addresses are compared, since the host names are build settings.
  EXPECT_TRUE(c.Files.starts_with("http://") && c.Files.ends_with(":8080/game/")) << c.Files;
  EXPECT_TRUE(c.News.ends_with(":8080/launcher/news.json")) << c.News;
  EXPECT_TRUE(c.ClientText.ends_with(":8080/launcher/client-text.json")) << c.ClientText;
  EXPECT_TRUE(c.Server.ends_with(":5051")) << c.Server;
  EXPECT_EQ(c.NeedGB, 6);
}

TEST(ConfigTest, BuiltinReleaseKeyIs32BytesOfHex) {
  std::string_view k = BuiltinReleaseKey();
  ASSERT_TRUE(k.ends_with("\n"));
  // The stored line feed is no hex digit and has to go before decoding; 64 digits then give 32
  // bytes.
  auto bytes = common::HexDecode(common::TrimSpace(k));
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(bytes->size(), 32u);
}

TEST(ConfigTest, OverrideRules) {
  struct Case {
    const char* name;
    const char* doc;
    bool ok;
    // An empty news means the built-in address is expected unchanged; it cannot be written out
    // because its host depends on the build.
    std::string news, title;
    double need;
  } cases[] = {
      {"only news", R"({"news": "http://n/x.json"})", true, "http://n/x.json",
       "Quillfen - Tarnwick", 6},
      {"keys without case", R"({"NEWS": "a", "TiTlE": "T"})", true, "a", "T", 6},
      {"wrong type skipped", R"({"needGB": "7", "title": "T"})", false, "", "T", 6},
      {"number for text skipped", R"({"title": 5, "needGB": 2.5})", false, "",
       "Quillfen - Tarnwick", 2.5},
      {"unknown keys ignored", R"({"color": "red", "needGB": 9})", true, "", "Quillfen - Tarnwick",
       9},
      {"syntax error changes nothing", R"({"title": "T", )", false, "", "Quillfen - Tarnwick", 6},
      {"not an object changes nothing", R"(["title"])", false, "", "Quillfen - Tarnwick", 6},
      {"null keeps the value", R"({"title": null})", true, "", "Quillfen - Tarnwick", 6},
      // Numbers beyond a double, in the object or anywhere in the text: the
      // whole text is refused as not valid JSON, like a syntax error.
      {"needGB beyond a double", R"({"title": "T", "needGB": 1e400})", false, "",
       "Quillfen - Tarnwick", 6},
      {"negative beyond a double", R"({"NEEDGB": -1e400})", false, "", "Quillfen - Tarnwick", 6},
      {"huge number in an array", "[1e999]", false, "", "Quillfen - Tarnwick", 6},
      {"huge number in an unknown key", R"({"title": "T", "x": [1e999]})", false, "",
       "Quillfen - Tarnwick", 6},
      {"lone surrogate", R"({"title": "\ud800"})", false, "", "Quillfen - Tarnwick", 6},
      {"invalid UTF-8", "{\"title\": \"\xff\"}", false, "", "Quillfen - Tarnwick", 6},
      {"empty text", "", false, "", "Quillfen - Tarnwick", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config cfg = Builtin();
    std::string news_before = cfg.News;
    auto st = DecodeConfig(c.doc, cfg);
    EXPECT_EQ(st.has_value(), c.ok);
    EXPECT_EQ(cfg.News, c.news.empty() ? news_before : c.news);
    EXPECT_EQ(cfg.Title, c.title);
    EXPECT_EQ(cfg.NeedGB, c.need);
    EXPECT_EQ(cfg.ID, "QuillfenTWK");
  }
}

TEST(ConfigTest, ErrorTextNamesTheFault) {
  // The text ends up in "The launcher's built-in settings are damaged: ...".
  struct Case {
    const char* doc;
    // Part of the message only: the rest of the parser's wording belongs to the JSON library.
    const char* says;
  } cases[] = {
      {R"({"title": "T", )", "syntax error"},
      {R"({"needGB": 1e400})", "number overflow"},
      {R"({"title": 5})", "config field title of type string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    config cfg;
    auto st = DecodeConfig(c.doc, cfg);
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().text().find(c.says), std::string::npos) << st.error().text();
  }
}

TEST(ConfigTest, DeepNestingIsRefusedWithoutACrash) {
  config cfg = Builtin();
  // The brackets balance, so depth and not syntax is what is tried. The first call has them at the
  // top level, the second under a known key.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_FALSE(DecodeConfig(deep, cfg).has_value());
  EXPECT_FALSE(DecodeConfig("{\"title\": " + deep + "}", cfg).has_value());
  EXPECT_EQ(cfg.Title, "Quillfen - Tarnwick");
}

TEST(ConfigTest, OverrideFileIsReadOnlyWhenItIsASmallRegularFile) {
  namespace fs = std::filesystem;
  const fs::path dir =
      fs::path(::testing::TempDir()) / ("config_test_" + std::to_string(std::random_device{}()));
  fs::remove_all(dir);
  fs::create_directories(dir / "folder.json");
  // The temporary stream closes at the end of its statement, so the text is written out before the
  // path is returned for reading.
  auto write = [&](const char* name, const std::string& text) {
    std::ofstream(dir / name, std::ios::binary) << text;
    return dir / name;
  };
  // The 13 characters are the frame around the x's: 11 in {"title": " and 2 in "}.
  const std::string at_limit = "{\"title\": \"" + std::string(kMaxOverrideBytes - 13, 'x') + "\"}";
  ASSERT_EQ(at_limit.size(), kMaxOverrideBytes);
  EXPECT_EQ(ReadOverrideFile(write("plain.json", R"({"news": "n"})")), R"({"news": "n"})");
  // An empty file is still a file: it gives an empty text, which is not the same as nothing.
  EXPECT_EQ(ReadOverrideFile(write("empty.json", "")), "");
  EXPECT_EQ(ReadOverrideFile(write("limit.json", at_limit)), at_limit);
  EXPECT_EQ(ReadOverrideFile(write("large.json", at_limit + " ")), std::nullopt);
  EXPECT_EQ(ReadOverrideFile(dir / "missing.json"), std::nullopt);
  EXPECT_EQ(ReadOverrideFile(dir / "folder.json"), std::nullopt);
#ifndef _WIN32
  // A named pipe that nobody writes to is not waited for.
  ASSERT_EQ(::mkfifo((dir / "pipe.json").c_str(), 0644), 0);
  EXPECT_EQ(ReadOverrideFile(dir / "pipe.json"), std::nullopt);
#endif
  fs::remove_all(dir);
}

TEST(ConfigTest, OverrideNestedTooDeeplyChangesNothing) {
  // Deep enough that copying the parsed tree used to run out of stack.
  const std::string deep =
      R"({"title":"T","x":)" + std::string(100000, '[') + std::string(100000, ']') + R"(,"y":1})";
  config cfg = Builtin();
  EXPECT_FALSE(DecodeConfig(deep, cfg).has_value());
  // The title comes before the deep part, so "T" here would mean that keys were applied before the
  // whole text was accepted.
  EXPECT_EQ(cfg.Title, "Quillfen - Tarnwick");
}

TEST(ConfigTest, ExeStem) {
  EXPECT_EQ(ExeStem("Quillfen.exe"), "Quillfen");
  EXPECT_EQ(ExeStem("Quillfen.EXE"), "Quillfen.EXE");  // exact case
  EXPECT_EQ(ExeStem("Quillfen"), "Quillfen");
}

}  // namespace
}  // namespace launcher
