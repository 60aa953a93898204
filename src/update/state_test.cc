// Tests of the local state file: the exact encoding, loading of damaged and
// odd documents, Save and MarkPatched on real files.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>

#include "common/files.h"
#include "testsupport/file_conditions.h"
#include "testsupport/temp_dir.h"
#include "update/state.h"
#include "update/test_printers.h"

namespace update {

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFileForTest;
using testsupport::TempDir;
using testsupport::WriteFileForTest;

const std::string kH1(64, 'a');
const std::string kH2(64, 'b');

TEST(StateEncodeTest, OneLineSortedPathsFixedKeyOrderOmittedKeys) {
  State s;
  s.Version = "1.2.0";
  s.Files["b"] = FileState{5, 1700000000123456789, kH1, "keep", true};
  s.Files["a"] = FileState{0, -1, kH2, "", false};
  s.Files["B"] = FileState{9223372036854775807, 7, kH1, "", true};
  s.Files["\xc3\xa9t\xc3\xa9"] = FileState{1, 2, kH2, "keep", false};
  const std::string want =
      "{\"version\":\"1.2.0\",\"files\":{"
      "\"B\":{\"s\":9223372036854775807,\"t\":7,\"h\":\"" +
      kH1 +
      "\",\"p\":true},"
      "\"a\":{\"s\":0,\"t\":-1,\"h\":\"" +
      kH2 +
      "\"},"
      "\"b\":{\"s\":5,\"t\":1700000000123456789,\"h\":\"" +
      kH1 +
      "\",\"m\":\"keep\",\"p\":true},"
      "\"\xc3\xa9t\xc3\xa9\":{\"s\":1,\"t\":2,\"h\":\"" +
      kH2 +
      "\",\"m\":\"keep\"}"
      "}}";
  EXPECT_EQ(EncodeState(s), want);
  EXPECT_EQ(EncodeState(State{}), "{\"version\":\"\",\"files\":{}}");
}

TEST(StateEncodeTest, StringsAreEscapedAsGoDoes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain/path.txt", "\"plain/path.txt\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"<a&b>", "\"\\u003ca\\u0026b\\u003e\""},
      {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
      {std::string("\x01\x1f", 2) + std::string(1, '\0'), "\"\\u0001\\u001f\\u0000\""},
      {"\x7f", "\"\x7f\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", "\"\\u2028|\\u2029\""},
      {"\xf0\x9f\x8e\xae", "\"\xf0\x9f\x8e\xae\""},
      {"bad\xff"
       "byte",
       "\"bad\\ufffdbyte\""},
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},             // overlong
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // surrogate
      {"\xe2\x80", "\"\\ufffd\\ufffd\""},             // cut short
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    State s;
    s.Version = c.in;
    std::string enc = EncodeState(s);
    EXPECT_EQ(enc, "{\"version\":" + c.want + ",\"files\":{}}");
  }
}

TEST(StateTest, SaveCreatesTheFolderAndLoadReadsItBack) {
  TempDir dir;
  const fs::path install = dir / "game";
  State fresh = LoadState(install);
  EXPECT_EQ(fresh.Version, "");
  EXPECT_TRUE(fresh.Files.empty());

  State s;
  s.Version = "3.1";
  s.Files["System/StrTable.txt"] = FileState{120, 1734000000000000001, kH1, "", true};
  s.Files["BrellinClient.exe"] = FileState{4096, 1734000000000000002, kH2, "", false};
  s.Files["ClientOpt.txt"] = FileState{10, 3, kH1, "keep", false};
  s.Files["<odd> \"name\""] = FileState{1, 1, kH2, "", false};
  ASSERT_TRUE(s.Save(install).has_value());
  EXPECT_EQ(ReadFileForTest(install / ".quillfen" / "state.json"), EncodeState(s));

  State back = LoadState(install);
  EXPECT_EQ(back.Version, "3.1");
  EXPECT_EQ(back.Files, s.Files);

  // Saving again replaces the file and leaves nothing else behind.
  s.Files.erase("ClientOpt.txt");
  ASSERT_TRUE(s.Save(install).has_value());
  EXPECT_EQ(LoadState(install).Files, s.Files);
  int entries = 0;
  for (const auto& e : fs::directory_iterator(install / ".quillfen")) {
    ++entries;
    EXPECT_EQ(e.path().filename(), "state.json");
  }
  EXPECT_EQ(entries, 1);
}

TEST(StateTest, SaveFailsWhenTheDataFolderCannotBeMade) {
  TempDir dir;
  WriteFileForTest(dir / ".quillfen", "a file, not a folder");
  State s;
  s.Files["a"] = FileState{1, 2, kH1, "", false};
  auto st = s.Save(dir.path());
  ASSERT_FALSE(st.has_value());
  EXPECT_FALSE(st.error().text().empty());
  EXPECT_EQ(ReadFileForTest(dir / ".quillfen"), "a file, not a folder");
}

TEST(StateTest, LoadNeverFailsAndKeepsWhatDecodes) {
  const std::string rec = "{\"s\":3,\"t\":4,\"h\":\"" + kH1 + "\"}";
  struct Case {
    std::string name;
    std::string text;  // empty: no file at all
    std::string want_version;
    std::map<std::string, FileState> want_files;
  } cases[] = {
      {"no file", "", "", {}},
      {"not json", "this is not json", "", {}},
      {"cut short", "{\"version\":\"1\",\"files\":{\"a\":" + rec, "", {}},
      {"trailing garbage", "{\"version\":\"1\",\"files\":{}} x", "", {}},
      {"not an object", "[1,2,3]", "", {}},
      {"files null", "{\"version\":\"2\",\"files\":null}", "2", {}},
      {"files absent", "{\"version\":\"2\"}", "2", {}},
      {"files a list", "{\"version\":\"2\",\"files\":[]}", "2", {}},
      {"version a number",
       "{\"version\":5,\"files\":{\"a\":" + rec + "}}",
       "",
       {{"a", FileState{3, 4, kH1, "", false}}}},
      {"one record of the wrong type is dropped",
       "{\"version\":\"1\",\"files\":{\"a\":" + rec +
           ",\"b\":{\"s\":\"3\",\"t\":4,\"h\":\"x\"},\"c\":{\"s\":1.5},\"d\":{\"m\":1},"
           "\"e\":{\"p\":\"true\"},\"f\":7,\"g\":{\"s\":18446744073709551615}}}",
       "1",
       {{"a", FileState{3, 4, kH1, "", false}}}},
      {"nulls are zero values",
       "{\"version\":null,\"files\":{\"a\":null,\"b\":{\"s\":null,\"t\":9,\"h\":null,\"m\":null,"
       "\"p\":null}}}",
       "",
       {{"a", FileState{}}, {"b", FileState{0, 9, "", "", false}}}},
      {"keys in another case and unknown keys",
       "{\"Version\":\"7\",\"FILES\":{\"x\":{\"S\":1,\"T\":2,\"H\":\"h\",\"M\":\"keep\",\"P\":true,"
       "\"extra\":[1]}},\"other\":1}",
       "7",
       {{"x", FileState{1, 2, "h", "keep", true}}}},
      {"negative and large numbers",
       "{\"version\":\"\",\"files\":{\"n\":{\"s\":-1,\"t\":-9223372036854775808,\"h\":\"\"},"
       "\"m\":{\"s\":9223372036854775807,\"t\":0,\"h\":\"\"}}}",
       "",
       {{"n", FileState{-1, INT64_MIN, "", "", false}},
        {"m", FileState{INT64_MAX, 0, "", "", false}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (!c.text.empty()) WriteFileForTest(dir / ".quillfen" / "state.json", c.text);
    State s = LoadState(dir.path());
    EXPECT_EQ(s.Version, c.want_version);
    EXPECT_EQ(s.Files, c.want_files);
  }
}

TEST(StateTest, MarkPatchedRecordsTheFileAsItIsNow) {
  TempDir dir;
  const fs::path file = dir.Write("System/StrTable.txt", "patched text, longer than released");
  ASSERT_TRUE(testsupport::SetModTime(file, 1734567890123456789LL));

  State s;
  s.Files["System/StrTable.txt"] = FileState{5, 6, kH2, "", false};
  manifest::File e;
  e.Path = "System/StrTable.txt";
  e.Size = 10;
  e.SHA256 = kH1;
  ASSERT_TRUE(s.MarkPatched(dir.path(), e).has_value());
  ASSERT_EQ(s.Files.size(), 1u);
  EXPECT_EQ(s.Files["System/StrTable.txt"],
            (FileState{34, testsupport::FileTimeAsStored(1734567890123456789LL), kH1, "", true}));

  // A missing file: an error, and the state stays as it was.
  manifest::File gone = e;
  gone.Path = "System/Missing.txt";
  auto st = s.MarkPatched(dir.path(), gone);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().text().find("No such file"), std::string::npos) << st.error().text();
  EXPECT_EQ(s.Files.size(), 1u);
  EXPECT_EQ(s.Files.count("System/Missing.txt"), 0u);
}

}  // namespace
}  // namespace update
