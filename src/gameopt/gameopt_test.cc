/*
 * Runs the options table, the reader, the checks, the save and the page's functions on files in
 * temporary folders. TableLines builds most of the expected text of the save cases from the same
 * table the code uses, so a few fixed positions and one file spelled out in full pin the table
 * itself. ReadOnly asks the internal helper that Write relies on, and one case compares the
 * permission bits as well. Failure cases put a folder where a file is expected, which makes the
 * read or the write fail.
 */
#include "gameopt/gameopt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "gameopt/readonly.h"
#include "testsupport/temp_dir.h"

namespace gameopt {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFileForTest;
using testsupport::TempDir;

// The nineteen table lines with the defaults, except where `set` says
// otherwise, each ending in CR CR LF.
std::string TableLines(const Values& set = {}) {
  std::string out;
  for (const Option& o : Options()) {
    // Only table keys are looked up, so a key of `set` from outside the table adds no line; cases
    // with such lines append them by hand.
    auto it = set.find(o.Key);
    out += o.Key + " = " + std::to_string(it != set.end() ? it->second : o.Default) + ";\r\r\n";
  }
  return out;
}

bool ReadOnly(const fs::path& p) {
  auto r = internal::IsReadOnly(p);
  EXPECT_TRUE(r.has_value()) << r.error().text();
  // A failed query has been recorded as a test failure above and then counts as not read-only, so
  // the caller can go on.
  return r.value_or(false);
}

TEST(OptionsTest, TableOrderGroupsAndPageForm) {
  auto opts = Options();
  ASSERT_EQ(opts.size(), 19u);
  EXPECT_EQ(opts.front().Key, "ESOP_Res");
  EXPECT_EQ(opts.back().Key, "ESOP_TrnSpecular");

  std::vector<std::string> groups;
  for (const Option& o : opts) {
    // Keeps each group at its first appearance: the Graphics settings that follow Sound in the
    // table add nothing, so the list shows the order of the sections.
    if (std::find(groups.begin(), groups.end(), o.Group) == groups.end()) groups.push_back(o.Group);
  }
  EXPECT_EQ(groups, (std::vector<std::string>{"Display", "Graphics", "Sound", "Controls"}));

  nlohmann::json j = OptionsJSON();
  ASSERT_EQ(j.size(), 19u);
  // Parsed values are compared, so neither spacing nor the order of the members matters.
  EXPECT_EQ(j[0], nlohmann::json::parse(R"j({"key":"ESOP_Res","label":"Resolution",
      "group":"Display","choices":["1024 x 768","Screen size (auto)","1366 x 768",
      "1600 x 900","1920 x 1080","2560 x 1440"],"default":0})j"));
  // On/off options have no "choices"; only the two volumes are hidden.
  EXPECT_EQ(j[2], nlohmann::json::parse(
                      R"({"key":"ESOP_Win","label":"Window mode","group":"Display","default":1})"));
  EXPECT_EQ(j[10], nlohmann::json::parse(R"({"key":"ESOP_MusicVol","label":"Music volume",
      "group":"Sound","hidden":true,"default":128})"));
  int hidden = 0;
  for (const auto& o : j) hidden += o.contains("hidden") ? 1 : 0;
  EXPECT_EQ(hidden, 2);
  EXPECT_EQ(Find("ESOP_SoundVol")->Default, 128);
  EXPECT_EQ(Find("esop_res"), nullptr);
}

TEST(ReadTest, MissingFileGivesTheDefaults) {
  TempDir dir;
  auto v = Read(dir / "ClientOpt.txt");
  ASSERT_TRUE(v.has_value()) << v.error().text();
  ASSERT_EQ(v->size(), 19u);
  for (const Option& o : Options()) EXPECT_EQ(v->at(o.Key), o.Default) << o.Key;
}

TEST(ReadTest, Lines) {
  struct Case {
    const char* name;
    std::string file;
    Values want;  // entries checked; every other table key keeps its default
    std::vector<std::string> absent = {};
  };
  // In "malformed lines" a digit starts the first key, "+" is no digit, "4" and "x" stand where
  // the semicolon must come, and the last line has no key; the three table keys keep their
  // defaults 0, 0 and 1. In the 64-bit case the first number is one above INT64_MAX and is
  // ignored, while the second is INT64_MIN itself and fits.
  const Case cases[] = {
      {"spaced, CR CR LF", "ESOP_Res = 3;\r\r\nESOP_HZ = 1;\r\r\n", {{"ESOP_Res", 3}, {"ESOP_HZ", 1}}},
      {"no spaces, LF only", "ESOP_Res=4;\nESOP_Win=0;", {{"ESOP_Res", 4}, {"ESOP_Win", 0}}},
      {"tabs, form feed and CR LF", "\t\fESOP_HZ\t=\t-2\t;\r\n", {{"ESOP_HZ", -2}}},
      {"comment after the semicolon", "ESOP_Win = 0; // windowed\r\n", {{"ESOP_Win", 0}}},
      {"no semicolon", "ESOP_Res = 3\r\n", {{"ESOP_Res", 0}}},
      {"the last line wins", "ESOP_Res = 2;\nESOP_Res = 5;\n", {{"ESOP_Res", 5}}},
      {"other letter case is another key", "esop_res = 4;\n",
       {{"ESOP_Res", 0}, {"esop_res", 4}}},
      {"keys outside the table are kept", "Net_Port = 7001;\n", {{"Net_Port", 7001}}},
      {"numbers beyond 64 bits are ignored",
       "ESOP_Res = 9223372036854775808;\nESOP_HZ = -9223372036854775808;\n",
       {{"ESOP_Res", 0}, {"ESOP_HZ", INT64_MIN}}},
      {"malformed lines", "1ESOP = 1;\nESOP_Res = +3;\nESOP_HZ = 3 4;\nESOP_Win = 0x1;\n= 2;\n",
       {{"ESOP_Res", 0}, {"ESOP_HZ", 0}, {"ESOP_Win", 1}},
       {"1ESOP"}},
      {"leading zeros and minus zero", "ESOP_Res = 007;\nESOP_Win = -0;\n",
       {{"ESOP_Res", 7}, {"ESOP_Win", 0}}},
      {"byte-order mark before the first line", "\xEF\xBB\xBFNet_Port = 5;\r\n",
       {{"Net_Port", 5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto v = Read(dir.Write("ClientOpt.txt", c.file));
    ASSERT_TRUE(v.has_value()) << v.error().text();
    // Goes through the whole table, so a line that changed some other setting fails the case too.
    for (const Option& o : Options()) {
      auto want = c.want.find(o.Key);
      EXPECT_EQ(v->at(o.Key), want != c.want.end() ? want->second : o.Default) << o.Key;
    }
    // -999 stands for an absent key; no case expects that number, so an absent key is reported as
    // a mismatch instead of at() throwing.
    for (const auto& [k, want] : c.want) EXPECT_EQ(v->count(k) ? v->at(k) : -999, want) << k;
    for (const auto& k : c.absent) EXPECT_EQ(v->count(k), 0u) << k;
  }
}

TEST(ReadTest, UnreadableFileIsAnError) {
  TempDir dir;
  // A folder exists but cannot be read as a file, so Read must not fall back on the defaults as it
  // does for a missing path.
  fs::create_directory(dir / "ClientOpt.txt");
  auto v = Read(dir / "ClientOpt.txt");
  ASSERT_FALSE(v.has_value());
  EXPECT_NE(v.error().text().find("ClientOpt.txt"), std::string::npos) << v.error().text();
}

TEST(ValidateTest, Messages) {
  struct Case {
    Values values;
    const char* want;  // "" for success
  };
  // Resolution has six choices, so 5 is the last valid index and 6 the first one refused; Terrain
  // detail has two, so 2 is refused. An on/off value of 5 passes because only negative numbers are
  // refused there.
  const Case cases[] = {
      {{}, ""},
      {{{"ESOP_Res", 5}}, ""},
      {{{"ESOP_Res", 6}}, "Resolution: 6 is not one of the choices"},
      {{{"ESOP_Res", -1}}, "Resolution: -1 is not one of the choices"},
      {{{"ESOP_TrnLevel", 2}}, "Terrain detail: 2 is not one of the choices"},
      {{{"ESOP_Win", 5}}, ""},
      {{{"ESOP_Win", -1}}, "Window mode: -1 is not on or off"},
      {{{"ESOP_Blur", INT64_MIN}}, "Soft light (glow): -9223372036854775808 is not on or off"},
      // Hidden options and keys outside the table are not checked.
      {{{"ESOP_MusicVol", -7}, {"ESOP_SoundVol", 100000}, {"Other", -1}}, ""},
      // The first failure in table order, not in key order.
      {{{"ESOP_Blur", -1}, {"ESOP_Win", -2}}, "Window mode: -2 is not on or off"},
  };
  for (const Case& c : cases) {
    auto st = Validate(c.values);
    if (*c.want == '\0') {
      EXPECT_TRUE(st.has_value()) << st.error().text();
    } else {
      ASSERT_FALSE(st.has_value()) << c.want;
      EXPECT_EQ(st.error().text(), c.want);
    }
  }
}

TEST(WriteTest, MissingFileIsCreatedWithTheNineteenDefaultsReadOnly) {
  TempDir dir;
  const fs::path p = dir / "ClientOpt.txt";
  ASSERT_TRUE(Write(p, {}).has_value());
  // Spelled out instead of built with TableLines, which reads the table and would go along with a
  // changed default, order or key.
  EXPECT_EQ(ReadFileForTest(p),
            "ESOP_Res = 0;\r\r\nESOP_HZ = 0;\r\r\nESOP_Win = 1;\r\r\nESOP_TrnView = 2;\r\r\n"
            "ESOP_RoleView = 2;\r\r\nESOP_Effect = 2;\r\r\nESOP_Shadow = 1;\r\r\n"
            "ESOP_AniTree = 1;\r\r\nESOP_Music = 1;\r\r\nESOP_Sound = 1;\r\r\n"
            "ESOP_MusicVol = 128;\r\r\nESOP_SoundVol = 128;\r\r\nESOP_Weather = 0;\r\r\n"
            "ESOP_Blur = 0;\r\r\nESOP_Keyboard = 0;\r\r\nESOP_LockCamera = 0;\r\r\n"
            "ESOP_Reflect = 1;\r\r\nESOP_TrnLevel = 1;\r\r\nESOP_TrnSpecular = 0;\r\r\n");
  EXPECT_TRUE(ReadOnly(p));
  EXPECT_FALSE(fs::exists(TempPath(p)));
}

TEST(WriteTest, RoundTrips) {
  struct Case {
    const char* name;
    std::string file;
    Values given;
    std::string want;
  };
  // A number is reduced to 1 only when it is given: ESOP_Win 5 is stored as 1, while the file's
  // own ESOP_Shadow 7 stays. ESOP_SoundVol is hidden, so its -5 is neither checked nor changed.
  // "Big" is carried because MatchLine looks only at the shape; the same number for ESOP_Res gives
  // the default, as a table key's old line is not carried.
  const Case cases[] = {
      {"unspaced line written spaced", "ESOP_Res=3;\n", {}, TableLines({{"ESOP_Res", 3}})},
      {"given values replace the file's", "ESOP_Res = 3;\r\r\nESOP_HZ = 2;\r\r\n",
       {{"ESOP_Res", 5}}, TableLines({{"ESOP_Res", 5}, {"ESOP_HZ", 2}})},
      {"on/off above 1 written as 1", "", {{"ESOP_Win", 5}, {"ESOP_Music", 0}},
       TableLines({{"ESOP_Win", 1}, {"ESOP_Music", 0}})},
      {"the file's own on/off value is kept as it is", "ESOP_Shadow = 7;\n", {},
       TableLines({{"ESOP_Shadow", 7}})},
      {"hidden values unchanged, given or not", "ESOP_MusicVol = 300;\n",
       {{"ESOP_SoundVol", -5}}, TableLines({{"ESOP_MusicVol", 300}, {"ESOP_SoundVol", -5}})},
      {"no semicolon: default, line dropped", "ESOP_Res = 3\r\n", {}, TableLines()},
      {"comments, blank and malformed lines dropped",
       "// client options\r\n\r\n[Display]\r\nESOP_HZ 2;\r\n", {}, TableLines()},
      {"foreign line carried whole after the table, CR CR LF",
       "Net_Port = 7001; keep me\r\nESOP_Res = 1;\r\n", {},
       TableLines({{"ESOP_Res", 1}}) + "Net_Port = 7001; keep me\r\r\n"},
      {"foreign lines keep their order and spacing, trailing CRs made CR CR LF",
       "\tB_Key=2;\r\r\r\nA_Key = 1 ;\n  C_Key\t=\t3;", {},
       TableLines() + "\tB_Key=2;\r\r\nA_Key = 1 ;\r\r\n  C_Key\t=\t3;\r\r\n"},
      {"other letter case carried, table key gets its own line", "esop_win = 0;\r\n", {},
       TableLines() + "esop_win = 0;\r\r\n"},
      {"two lines of a table key become one", "ESOP_Res = 2;\nESOP_Res = 4;\n", {},
       TableLines({{"ESOP_Res", 4}})},
      {"given keys outside the table are not written", "", {{"Net_Port", 1}}, TableLines()},
      {"a foreign line with a number beyond 64 bits is still carried",
       "Big = 99999999999999999999;\n", {}, TableLines() + "Big = 99999999999999999999;\r\r\n"},
      {"an out-of-range table line is replaced", "ESOP_Res = 99999999999999999999;\n", {},
       TableLines()},
      {"byte-order mark dropped, first line kept", "\xEF\xBB\xBFNet_Port = 5;\r\n", {},
       TableLines() + "Net_Port = 5;\r\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path p = dir.Write("ClientOpt.txt", c.file);
    auto st = Write(p, c.given);
    ASSERT_TRUE(st.has_value()) << st.error().text();
    EXPECT_EQ(ReadFileForTest(p), c.want);
    // What was written reads back as written.
    auto again = Read(p);
    ASSERT_TRUE(again.has_value());
    // The second save gives no values and must produce the same bytes. It starts from the
    // read-only file the first one left, so each case also runs the clearing before the rename.
    auto second = Write(p, {});
    ASSERT_TRUE(second.has_value()) << second.error().text();
    EXPECT_EQ(ReadFileForTest(p), c.want);
  }
}

TEST(WriteTest, ReadOnlyBeforeAndAfterAndOtherPermissionsKept) {
  TempDir dir;
  const fs::path p = dir.Write("ClientOpt.txt", "ESOP_Res = 1;\r\r\n");
  // Mode 0640: the group's read bit must survive the save and the owner's write bit must go, which
  // gives the 0440 expected below on POSIX systems.
  fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_FALSE(ReadOnly(p));
  ASSERT_TRUE(Write(p, {{"ESOP_Res", 2}}).has_value());
  EXPECT_TRUE(ReadOnly(p));
#if defined(_WIN32)
  // Windows keeps one read-only attribute for everyone.
  EXPECT_EQ(fs::status(p).permissions(),
            fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
#else
  EXPECT_EQ(fs::status(p).permissions(), fs::perms::owner_read | fs::perms::group_read);
#endif

  // Already read-only: rewritten, and read-only again.
  ASSERT_TRUE(Write(p, {{"ESOP_Res", 3}}).has_value());
  EXPECT_EQ(ReadFileForTest(p), TableLines({{"ESOP_Res", 3}}));
  EXPECT_TRUE(ReadOnly(p));
  EXPECT_FALSE(fs::exists(TempPath(p)));
}

TEST(WriteTest, FailedCheckChangesNothing) {
  TempDir dir;
  // A rewrite would drop the "# note" line and end the other one in CR CR LF, so equal bytes show
  // that the file was not written.
  const std::string before = "ESOP_Res = 1;\n# note\n";
  const fs::path p = dir.Write("ClientOpt.txt", before);
  auto st = Write(p, {{"ESOP_Res", 6}});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "Resolution: 6 is not one of the choices");
  EXPECT_EQ(ReadFileForTest(p), before);
  // Still writable, so the last step of Write was not reached either.
  EXPECT_FALSE(ReadOnly(p));
  EXPECT_FALSE(fs::exists(TempPath(p)));
}

TEST(WriteTest, UnreadableFileIsTheError) {
  TempDir dir;
  const fs::path p = dir / "ClientOpt.txt";
  fs::create_directory(p);
  // Empty values pass the check, so the error comes from Write's call of Read and must have the
  // same text.
  auto st = Write(p, {});
  ASSERT_FALSE(st.has_value());
  auto rd = Read(p);
  ASSERT_FALSE(rd.has_value());
  EXPECT_EQ(st.error().text(), rd.error().text());
  EXPECT_TRUE(fs::is_directory(p));
}

// The new content is written beside the file first: when that write fails
// (here the temporary name is taken by a folder, as a full disk would fail
// it), the player's file is left exactly as it was, read-only included.
TEST(WriteTest, FailedWriteLeavesTheOldFileWhole) {
  TempDir dir;
  const std::string before = "ESOP_Res = 4;\r\r\nNet_Port = 7001;\r\r\n";
  const fs::path p = dir.Write("ClientOpt.txt", before);
  ASSERT_TRUE(internal::SetReadOnly(p, true).has_value());
  // The folder must not be empty: Write first removes what has the temporary name, and
  // std::filesystem::remove deletes an empty folder but fails on one with content.
  fs::create_directories(TempPath(p) / "busy");

  auto st = Write(p, {{"ESOP_Res", 1}});
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().text().find(".qln-opt"), std::string::npos) << st.error().text();
  EXPECT_EQ(ReadFileForTest(p), before);
  // The write fails before Write gets to clearing the attribute.
  EXPECT_TRUE(ReadOnly(p));
}

// The two page functions' answers, from the dialog's side.
TEST(PageTest, GetAndSave) {
  TempDir dir;
  const fs::path p = dir / "ClientOpt.txt";
  // No file exists yet, so the values are the defaults, one for each table key.
  auto got = PageOptions(p, false);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ((*got)["options"], OptionsJSON());
  EXPECT_EQ((*got)["values"].size(), 19u);
  EXPECT_EQ((*got)["values"]["ESOP_MusicVol"], 128);
  EXPECT_EQ((*got)["gameRunning"], false);
  EXPECT_EQ(PageOptions(p, true).value()["gameRunning"], true);

  EXPECT_EQ(PageSave(p, {{"ESOP_Win", -1}}),
            "The settings were not saved: Window mode: -1 is not on or off");
  EXPECT_EQ(PageSave(p, {{"ESOP_Res", 6}}),
            "The settings were not saved: Resolution: 6 is not one of the choices");
  // The check comes before anything is written, so neither refused save created the file.
  EXPECT_FALSE(fs::exists(p));
  // 5 is the last resolution; as an on/off value it is accepted and stored as 1, which the next
  // line reads back.
  EXPECT_EQ(PageSave(p, {{"ESOP_Res", 5}, {"ESOP_Win", 5}}), "");
  EXPECT_EQ(PageOptions(p, false).value()["values"]["ESOP_Win"], 1);

  // A folder makes Read fail; both page functions must pass on its text, PageSave after its own
  // opening words.
  const fs::path broken = dir / "folder";
  fs::create_directory(broken);
  auto rd = Read(broken);
  ASSERT_FALSE(rd.has_value());
  auto failed = PageOptions(broken, false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), rd.error().text());
  EXPECT_EQ(PageSave(broken, {}), "The settings were not saved: " + rd.error().text());
}

}  // namespace
}  // namespace gameopt
