/*
 * These tests check client texts from the single rule up to the network. Tables of cases cover the
 * text rules, the patching of a string table held in memory and the decoding of documents. The
 * installed-table tests then patch real files in temporary folders and look at both the bytes on
 * disk and the returned entry, which decides whether the caller may mark its state. The fixture at
 * the end runs loadClientTexts against a local fault server to see when the fetched document, the
 * cache or nothing is used.
 */
#include "launcher/client_text.h"

#include <gtest/gtest.h>

#include "common/json_text.h"
#include "common/quote.h"
#include "testsupport/fault_server.h"
#include "testsupport/ports.h"
#include "testsupport/temp_dir.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFileForTest;
using testsupport::TempDir;

clientTexts Texts(std::map<std::string, std::string> m) { return clientTexts{std::move(m)}; }

TEST(TextRulesTest, Table) {
  const std::string s200(200, 'a');
  struct Case {
    std::string text;
    bool ok;
  };
  // The length limit is tried on both sides, 200 and 201 bytes, and so is the byte range: "~"
  // (0x7E) passes while 0x7F fails. The case with a zero byte passes its length of 4, because a
  // string built from the literal alone would end before that byte and pass the rules.
  const Case cases[] = {
      {"", true},
      {s200, true},
      {s200 + "a", false},
      {"Tarnwick ~ Online | (c) 2024", true},
      {" !\"#$%&'()*+,-./09:;<=>?@AZ[\\]^_`az|~", true},
      {"caf\xC3\xA9", false},
      {"a\tb", false},
      {"a}b", false},
      {"a{b", false},
      {"line\r\n", false},
      {std::string("nul\0", 4), false},
      {"\x7F", false},
  };
  // Quote keeps control and non-ASCII bytes readable in a failure message.
  for (const Case& c : cases) EXPECT_EQ(textAllowed(c.text), c.ok) << common::Quote(c.text);
}

TEST(PatchStrTableTest, Table) {
  struct Case {
    const char* name;
    std::string table;
    std::map<std::string, std::string> texts;
    std::string want;
  };
  const std::string s200(200, 'x');
  // Each case gives a whole table before and after, so a change outside the braces fails too. In
  // the case without a closing brace, the first value is cut off by LF and the last by CR; the "}"
  // that follows each must not count as its end. In the case with two closing braces, "b}" is left
  // over as the tail of the line.
  const Case cases[] = {
      {"plain line", "Copyright {Old}\n", {{"Copyright", "New"}}, "Copyright {New}\n"},
      {"only the bytes between the braces change",
       "\t\tGame_Window_Title  {Old title}  // shown in the title bar\r\n",
       {{"Game_Window_Title", "Tarnwick"}},
       "\t\tGame_Window_Title  {Tarnwick}  // shown in the title bar\r\n"},
      {"no blanks at all", "SvrDownLoad{http://old/}\r\n", {{"SvrDownLoad", "http://new/"}},
       "SvrDownLoad{http://new/}\r\n"},
      {"blanks between key and brace, empty old value", "OVKHelperURL \t {}\n",
       {{"OVKHelperURL", "http://h/"}}, "OVKHelperURL \t {http://h/}\n"},
      {"empty text leaves empty braces", "Copyright {Old}\r\n", {{"Copyright", ""}},
       "Copyright {}\r\n"},
      {"dollar and backslash are literal", "Copyright {Old}\n", {{"Copyright", "$1 \\1 $0 $$ $&"}},
       "Copyright {$1 \\1 $0 $$ $&}\n"},
      {"a key on two lines: both replaced", "Copyright {A}\nX {1}\n  Copyright {B} tail\n",
       {{"Copyright", "C"}}, "Copyright {C}\nX {1}\n  Copyright {C} tail\n"},
      {"longer key name is another key", "Game_Window_TitleX {Old}\n",
       {{"Game_Window_Title", "New"}}, "Game_Window_TitleX {Old}\n"},
      {"other letter case is another key", "game_window_title {Old}\n",
       {{"Game_Window_Title", "New"}}, "game_window_title {Old}\n"},
      {"key in the texts must match exactly", "Copyright {Old}\n", {{"copyright", "New"}},
       "Copyright {Old}\n"},
      {"no closing brace before the line end", "Copyright {Old\n}\r\nCopyright {Old\r}\n",
       {{"Copyright", "New"}}, "Copyright {Old\n}\r\nCopyright {Old\r}\n"},
      {"key not at the line start", "# Copyright {Old}\n", {{"Copyright", "New"}},
       "# Copyright {Old}\n"},
      {"only the first closing brace ends the value", "Copyright {a}b}\n", {{"Copyright", "N"}},
       "Copyright {N}b}\n"},
      {"no trailing line end", "x\nCopyright {Old}", {{"Copyright", "New"}}, "x\nCopyright {New}"},
      {"text of 200 bytes applied", "Copyright {Old}\n", {{"Copyright", s200}},
       "Copyright {" + s200 + "}\n"},
      {"text of 201 bytes skipped, other keys still apply",
       "Copyright {Old}\nSvrDownLoad {old}\n",
       {{"Copyright", s200 + "x"}, {"SvrDownLoad", "new"}}, "Copyright {Old}\nSvrDownLoad {new}\n"},
      {"texts breaking the rules skipped",
       "Copyright {1}\nGame_Window_Title {2}\nSvrDownLoad {3}\nOVKHelperURL {4}\n",
       {{"Copyright", "caf\xC3\xA9"}, {"Game_Window_Title", "a\tb"}, {"SvrDownLoad", "x}y"},
        {"OVKHelperURL", "a~b|c"}},
       "Copyright {1}\nGame_Window_Title {2}\nSvrDownLoad {3}\nOVKHelperURL {a~b|c}\n"},
      {"keys outside the list ignored", "Other_Key {Old}\n", {{"Other_Key", "New"}},
       "Other_Key {Old}\n"},
      // The table is bytes: a byte-order mark is not a blank, so the first
      // line does not start with its key and keeps its value.
      {"all five keys, bytes outside ASCII elsewhere kept, mark before the first key",
       "\xEF\xBB\xBF" "Copyright {\xA9 old}\r\n"
       "Game_Window_Title {t}\r\nGame_Window_40561_Title {u}\r\n"
       "SvrDownLoad {v}\r\nOVKHelperURL {w}\r\nName {\xC3\xA9}\r\n",
       {{"Copyright", "(c) Q"}, {"Game_Window_Title", "T"}, {"Game_Window_40561_Title", "U"},
        {"SvrDownLoad", "V"}, {"OVKHelperURL", "W"}},
       "\xEF\xBB\xBF" "Copyright {\xA9 old}\r\n"
       "Game_Window_Title {T}\r\nGame_Window_40561_Title {U}\r\n"
       "SvrDownLoad {V}\r\nOVKHelperURL {W}\r\nName {\xC3\xA9}\r\n"},
      {"empty table", "", {{"Copyright", "x"}}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(patchStrTable(c.table, Texts(c.texts)), c.want) << c.name;
  }
}

// Successful cases compare the whole map, so a stray extra text fails as well. Rejected cases
// leave `want` at its default, since it is not looked at for them.
TEST(ParseClientTextsTest, Documents) {
  struct Case {
    const char* name;
    std::string doc;
    bool ok;
    std::map<std::string, std::string> want = {};
  };
  // In "nested to the limit" the outer object is itself one level, so kJSONDepthLimit - 1 arrays
  // inside it reach the limit exactly. The member "y" after the arrays shows that reading goes on
  // correctly once they are closed.
  const Case cases[] = {
      {"plain", R"({"strings":{"Copyright":"(c) Q"}})", true, {{"Copyright", "(c) Q"}}},
      {"byte-order mark", "\xEF\xBB\xBF{\"strings\":{\"Copyright\":\"x\"}}", true,
       {{"Copyright", "x"}}},
      {"member name in other case, other members ignored",
       R"({"version":3,"STRINGS":{"SvrDownLoad":"y"}})", true, {{"SvrDownLoad", "y"}}},
      {"keys inside strings keep their case", R"({"strings":{"copyright":"z"}})", true,
       {{"copyright", "z"}}},
      {"missing strings", R"({})", true},
      {"null strings", R"({"strings":null})", true},
      {"empty strings", R"({"strings":{}})", true},
      {"a number among the texts", R"({"strings":{"Copyright":"a","SvrDownLoad":7}})", false},
      {"a null among the texts", R"({"strings":{"Copyright":null}})", false},
      {"strings not an object", R"({"strings":["a"]})", false},
      {"not JSON", "Copyright = x", false},
      {"not an object", R"(["strings"])", false},
      {"null document", "null", false},
      {"trailing bytes", R"({"strings":{}} x)", false},
      {"mark alone", "\xEF\xBB\xBF", false},
      {"mark twice", "\xEF\xBB\xBF\xEF\xBB\xBF{}", false},
      {"nested to the limit", R"({"strings":{},"x":)" + std::string(common::kJSONDepthLimit - 1, '[') +
                                   std::string(common::kJSONDepthLimit - 1, ']') + R"(,"y":1})",
       true},
      // Deep enough that copying the parsed tree used to run out of stack.
      {"nested too deeply", R"({"strings":{},"x":)" + std::string(100000, '[') +
                                std::string(100000, ']') + R"(,"y":1})",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = parseClientTexts(c.doc);
    // The error is read only when there is no value. A mismatch here ends the whole test, so later
    // cases do not run, while a wrong map below lets the loop go on.
    ASSERT_EQ(t.has_value(), c.ok) << (t ? "" : t.error().text());
    if (t) {
      EXPECT_EQ(t->Strings, c.want);
    }
  }
}

// Builds a release of two entries with the string table second, so that finding it takes a real
// search. Sizes and hashes are fillers that need not fit the files on disk: patching uses only the
// path of the entry.
manifest::Manifest Release(std::string path = "System/StrTable.txt") {
  manifest::Manifest m;
  m.Version = "1.0";
  m.Files.push_back({"BrellinClient.exe", 4, std::string(64, 'a'), false, 0, ""});
  m.Files.push_back({path, 10, std::string(64, 'b'), false, 0, ""});
  return m;
}

// One folder goes through the first patch and a repeated one, followed by the cases that return no
// entry. The order matters, because the second call relies on the table the first one left behind.
TEST(PatchInstalledStrTableTest, ChangedUnchangedAndNothingToDo) {
  TempDir dir;
  const std::string before = "\tCopyright  {Old}  // note\r\nOther {1}\r\n";
  const fs::path table = dir.Write("System/StrTable.txt", before);
  const manifest::Manifest m = Release();
  const clientTexts texts = Texts({{"Copyright", "New"}});

  StrTablePatch p = patchInstalledStrTable(dir.path(), m, texts);
  // Addresses are compared, not contents: the result has to point into `m` itself. It is an ASSERT
  // because the later checks mean little without the right entry.
  ASSERT_EQ(p.entry, &m.Files[1]);
  EXPECT_TRUE(p.changed);
  EXPECT_EQ(ReadFileForTest(table), "\tCopyright  {New}  // note\r\nOther {1}\r\n");
  // The rename uses up the temporary file, so one still present would mean that the new table was
  // copied or left behind.
  EXPECT_FALSE(fs::exists(strTableTempPath(table)));

  // Already patched: nothing written, but the entry is still to be marked.
  auto mtime = fs::last_write_time(table);
  p = patchInstalledStrTable(dir.path(), m, texts);
  EXPECT_EQ(p.entry, &m.Files[1]);
  EXPECT_FALSE(p.changed);
  // Equal bytes alone would not show that the write was skipped, so the time of the last write is
  // compared too.
  EXPECT_EQ(fs::last_write_time(table), mtime);

  // Nothing to mark: no texts, no string table in the release, none on disk.
  EXPECT_EQ(patchInstalledStrTable(dir.path(), m, Texts({})).entry, nullptr);
  // The release is a temporary that is gone after this statement; that is harmless here because
  // the entry is only compared with nullptr.
  EXPECT_EQ(patchInstalledStrTable(dir.path(), Release("System/Other.txt"), texts).entry, nullptr);
  // The release names the table but this folder lacks it, so reading fails and no entry comes
  // back.
  TempDir empty;
  EXPECT_EQ(patchInstalledStrTable(empty.path(), m, texts).entry, nullptr);
}

TEST(PatchInstalledStrTableTest, PathMatchedWithoutCaseAndFirstEntryWins) {
  TempDir dir;
  // The file has the same lower-case spelling as the release entry. The path on disk is built from
  // the entry's own spelling, so the test also works on file systems that tell letter case apart.
  const fs::path table = dir.Write("system/strtable.txt", "Copyright {Old}\n");
  manifest::Manifest m = Release("system/strtable.txt");
  // This later entry matches as well when case is ignored, and must lose to the one at index 1. It
  // is added before the call because growing Files could move the entries and leave the returned
  // pointer dangling.
  m.Files.push_back({"SYSTEM/STRTABLE.TXT", 10, std::string(64, 'c'), false, 0, ""});
  StrTablePatch p = patchInstalledStrTable(dir.path(), m, Texts({{"Copyright", "New"}}));
  EXPECT_EQ(p.entry, &m.Files[1]);
  EXPECT_EQ(ReadFileForTest(table), "Copyright {New}\n");
}

// The new table cannot be put in place (its temporary name is taken by a
// folder): the table stays as it was, and the state must not be marked.
TEST(PatchInstalledStrTableTest, FailedWriteLeavesTableAndAsksForNoMark) {
  TempDir dir;
  const fs::path table = dir.Write("System/StrTable.txt", "Copyright {Old}\n");
  // The folder is given a child so that it is not empty: it can neither be opened as a file nor be
  // removed like an empty folder, and the write has to fail.
  fs::create_directories(strTableTempPath(table) / "busy");
  StrTablePatch p = patchInstalledStrTable(dir.path(), Release(), Texts({{"Copyright", "New"}}));
  EXPECT_EQ(p.entry, nullptr);
  EXPECT_FALSE(p.changed);
  EXPECT_EQ(ReadFileForTest(table), "Copyright {Old}\n");
}

// Gives each test its own server, install folder and client, so no cache or fault carries over
// from one test to the next.
class LoadClientTextsTest : public ::testing::Test {
 protected:
  // loadClientTexts does not make the data folder and ignores a failed cache write, so without
  // this step the caching test would find no file.
  void SetUp() override { fs::create_directories(dir_ / ".quillfen"); }
  // The default token belongs to no stop source, so a stop can never be requested through it.
  std::optional<clientTexts> Load(std::stop_token stop = {}) {
    return loadClientTexts(*client_, stop, dir_.path(), server_.URL("/launcher/client-text.json"));
  }
  fs::path Cache() const { return clientTextCachePath(dir_.path()); }

  testsupport::FaultServer server_;
  TempDir dir_;
  // Declared last and therefore destroyed first, while the server and the folder still exist.
  std::unique_ptr<net::Client> client_ = net::NewClient();
};

// The mark is skipped for decoding but has to be in the cache, which shows that the received bytes
// are stored and not a rewritten form of the parsed texts.
TEST_F(LoadClientTextsTest, FetchedDocumentIsCachedWithItsMark) {
  const std::string doc = "\xEF\xBB\xBF{\"strings\":{\"Copyright\":\"A\"}}";
  server_.Put("/launcher/client-text.json", doc);
  auto t = Load();
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->Strings.at("Copyright"), "A");
  EXPECT_EQ(ReadFileForTest(Cache()), doc);
  // The cache is written beside itself and renamed: no temporary is left.
  int files = 0;
  // Adds 1 for each regular file. The cache alone makes 1; a leftover temporary file would make it
  // 2.
  for (auto& e : fs::directory_iterator(dir_ / ".quillfen")) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

// The same cache serves all four loads, so each step also shows that the failures before it left
// the cache usable. The text "cached" occurs only in that file, which tells where a result came
// from.
TEST_F(LoadClientTextsTest, CacheUsedWhenTheDocumentCannotBeHad) {
  const std::string cached = R"({"strings":{"Copyright":"cached"}})";
  testsupport::WriteFileForTest(Cache(), cached);

  // Rejected body (a number among the texts): cache applied, not replaced.
  server_.Put("/launcher/client-text.json", R"({"strings":{"Copyright":1}})");
  auto t = Load();
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->Strings.at("Copyright"), "cached");
  EXPECT_EQ(ReadFileForTest(Cache()), cached);

  // 404, and a server that is gone.
  server_.Remove("/launcher/client-text.json");
  t = Load();
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->Strings.at("Copyright"), "cached");
  const std::string gone =
      "http://127.0.0.1:" + std::to_string(testsupport::FreePort()) + "/launcher/client-text.json";
  // This call bypasses Load, which always uses the address of the fixture's server.
  t = loadClientTexts(*client_, {}, dir_.path(), gone);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->Strings.at("Copyright"), "cached");

  // No address configured: the cache.
  t = loadClientTexts(*client_, {}, dir_.path(), "");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->Strings.at("Copyright"), "cached");
}

// The server keeps sending a body that does not parse. The first load has no cache to fall back
// on; the second finds one that is cut off in the middle of the JSON, which must count as no cache
// and not as empty texts.
TEST_F(LoadClientTextsTest, NothingWithoutDocumentOrUsableCache) {
  server_.Put("/launcher/client-text.json", "not json");
  EXPECT_FALSE(Load().has_value());
  testsupport::WriteFileForTest(Cache(), "{\"strings\":");
  EXPECT_FALSE(Load().has_value());
}

// A stop ends only the download: the cache is still read afterwards, so the call returns texts
// although its run was told to stop.
TEST_F(LoadClientTextsTest, StopOfTheRunEndsTheFetch) {
  testsupport::WriteFileForTest(Cache(), R"({"strings":{"Copyright":"cached"}})");
  server_.AddFault("/launcher/client-text.json", testsupport::Fault::StallHeadersUntilReleased());
  std::stop_source run;
  // Waits until the request has reached the server, so the stop comes during the fetch and not
  // before it. The thread is declared after `run` and is joined on destruction, so it cannot
  // outlive the stop source it uses.
  std::jthread pause([&] {
    server_.WaitForRequests("/launcher/client-text.json", 1, std::chrono::seconds(10));
    run.request_stop();
  });
  auto started = std::chrono::steady_clock::now();
  auto t = Load(run.get_token());
  // Five seconds is well below the fetch's own limit of ten, so passing means that the stop ended
  // the wait and not the timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->Strings.at("Copyright"), "cached");
  // Lets the stalled response go before the fixture takes the server down.
  server_.Release();
}

}  // namespace
}  // namespace launcher
