// Tests of the local state file: the exact encoding, loading of damaged and
// odd documents, Save and MarkPatched on real files.
#include <gtest/gtest.h>

#include <functional>

#include <filesystem>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <ostream>
#include <random>
#include <string>

#include "common/files.h"
#include "testsupport/file_conditions.h"
#include "testsupport/temp_dir.h"
#include "common/json_text.h"
#include "common/strings.h"
#include "update/state.h"
#include "update/test_printers.h"

namespace update {

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFileForTest;
using testsupport::TempDir;
using testsupport::WriteFileForTest;

// Holds the state file to a byte-exact encoding, a reader that turns any input into some usable
// state, and a record container that behaves like a sorted map. Hand-written cases pin the encoder
// and the loader, the tree decoder below supplies the expected result for a larger set of odd
// documents, and a long random run compares Records with a std::map. Tests that touch the disk
// work in their own TempDir, so they share nothing but the two constant hashes. Comparisons of
// records mostly go through AsMap, which makes them independent of how Records stores its entries.
const std::string kH1(64, 'a');
const std::string kH2(64, 'b');

// Records go in as b, a, B, é and must come out in byte order of their paths. The sizes and times
// include the largest int64 and a negative time, and the four records cover mode and patched each
// present and absent.
TEST(StateEncodeTest, OneLineSortedPathsFixedKeyOrderOmittedKeys) {
  State s;
  s.Version = "1.2.0";
  s.Files.Set("b", FileState{5, 1700000000123456789, kH1, "keep", true});
  s.Files.Set("a", FileState{0, -1, kH2, "", false});
  s.Files.Set("B", FileState{9223372036854775807, 7, kH1, "", true});
  s.Files.Set("\xc3\xa9t\xc3\xa9", FileState{1, 2, kH2, "keep", false});
  // Order is by unsigned byte: B is 0x42, a is 0x61, b is 0x62 and é starts with 0xC3. A
  // comparison through signed chars would put é first, and one that ignores case would not put B
  // ahead of a.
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
  // Both top-level keys are written even when they hold nothing, unlike the m and p keys of a
  // record.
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
    // The version carries the string under test, so the rest of the expected document stays
    // constant.
    s.Version = c.in;
    std::string enc = EncodeState(s);
    EXPECT_EQ(enc, "{\"version\":" + c.want + ",\"files\":{}}");
  }
}

TEST(StateTest, SaveCreatesTheFolderAndLoadReadsItBack) {
  TempDir dir;
  // The install folder itself does not exist yet, so Save has two levels to create: game and
  // .quillfen inside it.
  const fs::path install = dir / "game";
  // Loading from a folder that is not there is the first-run case and must give an empty state,
  // not an error.
  State fresh = LoadState(install);
  EXPECT_EQ(fresh.Version, "");
  EXPECT_TRUE(fresh.Files.empty());

  State s;
  s.Version = "3.1";
  s.Files.Set("System/StrTable.txt", FileState{120, 1734000000000000001, kH1, "", true});
  s.Files.Set("BrellinClient.exe", FileState{4096, 1734000000000000002, kH2, "", false});
  s.Files.Set("ClientOpt.txt", FileState{10, 3, kH1, "keep", false});
  s.Files.Set("<odd> \"name\"", FileState{1, 1, kH2, "", false});
  ASSERT_TRUE(s.Save(install).has_value());
  // The file is the encoder's text and nothing more, so a trailing newline or a byte order mark
  // would fail here.
  EXPECT_EQ(ReadFileForTest(install / ".quillfen" / "state.json"), EncodeState(s));

  State back = LoadState(install);
  EXPECT_EQ(back.Version, "3.1");
  EXPECT_EQ(back.Files, s.Files);

  // Saving again replaces the file and leaves nothing else behind.
  s.Files.erase("ClientOpt.txt");
  ASSERT_TRUE(s.Save(install).has_value());
  EXPECT_EQ(LoadState(install).Files, s.Files);
  int entries = 0;
  // The listing shows more than the reload can: a temporary file left by the second save would
  // appear as another name, though state.json itself reads back correctly.
  for (const auto& e : fs::directory_iterator(install / ".quillfen")) {
    ++entries;
    EXPECT_EQ(e.path().filename(), "state.json");
  }
  EXPECT_EQ(entries, 1);
}

TEST(StateTest, ALargeStateIsSavedPieceByPieceAsEncoded) {
  // Some 3 MB of text, written in pieces of about a mebibyte.
  TempDir dir;
  State s;
  s.Version = "9";
  for (int i = 0; i < 30000; ++i) {
    // 7919 shares no factor with 30000, so i * 7919 % 30000 visits each number below 30000 exactly
    // once: 0, 7919, 15838, 23757, 1676 and so on. The paths are therefore distinct but arrive out
    // of order, and each has characters that need escaping and a two-byte letter.
    s.Files.Set("data/" + std::to_string(i * 7919 % 30000) + "/\xc3\xa9<x>.pak",
                FileState{i, 1734000000000000000LL + i, i % 2 ? kH1 : kH2, i % 5 ? "" : "keep",
                          i % 3 == 0});
  }
  ASSERT_TRUE(s.Save(dir.path()).has_value());
  const std::string text = ReadFileForTest(dir / ".quillfen" / "state.json");
  // Guards the test itself: if the records became smaller, the text might fit in one piece and the
  // joins between pieces would go untested.
  EXPECT_GT(text.size(), 3000000u);
  // Comparing whole texts catches a piece that is lost, repeated or written out of order, even
  // where the result would still parse.
  EXPECT_EQ(text, EncodeState(s));
  EXPECT_EQ(LoadState(dir.path()).Files, s.Files);
}

TEST(StateTest, SaveFailsWhenTheDataFolderCannotBeMade) {
  TempDir dir;
  // An ordinary file takes the name the data folder needs, so the folder cannot be created.
  WriteFileForTest(dir / ".quillfen", "a file, not a folder");
  State s;
  s.Files.Set("a", FileState{1, 2, kH1, "", false});
  auto st = s.Save(dir.path());
  ASSERT_FALSE(st.has_value());
  EXPECT_FALSE(st.error().text().empty());
  // The failed save must not clear the obstacle away: the file in its path keeps its content.
  EXPECT_EQ(ReadFileForTest(dir / ".quillfen"), "a file, not a folder");
}

// Whether a state needs saving is told by Changes() and FromFile: every
// change counts, a look or a miss does not, and only a sound file is "from
// the file".
TEST(StateTest, ChangesCountEveryChangeAndFromFileOnlyASoundFile) {
  Records r;
  const FileState a{1, 2, kH1, "", false};
  // The steps share one Records and depend on their order. The replacement needs the "a" set
  // earlier, "0" sorts before "a" and so arrives out of order, and after "a" is erased "0" is
  // still there to be cleared.
  struct Step {
    const char* what;
    std::function<void()> run;
    bool counts;
  } steps[] = {
      {"a new record", [&] { r.Set("a", a); }, true},
      {"the same record again", [&] { r.Set("a", a); }, true},
      {"a look", [&] { (void)r.Get("a"); (void)r.contains("b"); }, false},
      {"replaced in place", [&] { r.Replace(r.Find("a"), FileState{3, 4, kH2, "keep", true}); }, true},
      {"a record out of order", [&] { r.Set("0", a); }, true},
      {"erased", [&] { EXPECT_TRUE(r.erase("a")); }, true},
      {"erasing what is not there", [&] { EXPECT_FALSE(r.erase("nothing")); }, false},
      {"cleared", [&] { r.clear(); }, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    const uint64_t before = r.Changes();
    step.run();
    // Only a difference is checked, so one change may move the counter by any amount. Setting an
    // identical record counts too: the container is not expected to compare old and new values.
    EXPECT_EQ(r.Changes() != before, step.counts);
  }

  TempDir dir;
  EXPECT_FALSE(LoadState(dir.path()).FromFile) << "no file";
  State s;
  s.Version = "1";
  s.Files.Set("a", a);
  ASSERT_TRUE(s.Save(dir.path()).has_value());
  const State back = LoadState(dir.path());
  EXPECT_TRUE(back.FromFile);
  EXPECT_EQ(back.Files, s.Files);
  // Cuts the saved document off inside the files object, replacing the sound file written just
  // above.
  ASSERT_TRUE(WriteFileForTest(dir / ".quillfen" / "state.json", "{\"version\":\"1\",\"files\":{"));
  EXPECT_FALSE(LoadState(dir.path()).FromFile) << "a damaged file";
  // The text is sound here, yet the flag stays false: it tells where the state came from as well
  // as whether it could be read.
  EXPECT_FALSE(DecodeState(EncodeState(s)).FromFile) << "text that came from no file";
}

TEST(StateTest, LoadNeverFailsAndKeepsWhatDecodes) {
  const std::string rec = "{\"s\":3,\"t\":4,\"h\":\"" + kH1 + "\"}";
  // Damage has two scopes. A syntax error loses the whole document, version included, while a
  // value of the wrong type costs only its own record or the version. A record that is null is
  // kept with zero values, but one that is a number, like "f":7, is dropped. The size
  // 18446744073709551615 is a valid JSON integer but does not fit int64, so its record goes as
  // well.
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
    // A fresh folder for each case keeps an earlier state.json from reaching the case that has no
    // file.
    TempDir dir;
    if (!c.text.empty()) WriteFileForTest(dir / ".quillfen" / "state.json", c.text);
    State s = LoadState(dir.path());
    EXPECT_EQ(s.Version, c.want_version);
    EXPECT_EQ(AsMap(s.Files), c.want_files);
  }
}

// The reading of the state file as it was done through a document tree
// (nlohmann's ordered_json, keys in the order written), kept here as the
// reference that the one-pass reader must agree with on every file.
namespace tree {

using json = nlohmann::ordered_json;

// Finds a key by exact spelling first, and only then without regard to ASCII case. With "Files"
// holding an object and "files" holding a list, the list is chosen although it comes second, and
// no records are read. The pointer refers into the document and is valid only while that lives;
// null means the key is absent.
const json* Member(const json& obj, std::string_view key) {
  auto it = obj.find(std::string(key));
  if (it != obj.end()) return &*it;
  const json* found = nullptr;
  // The loop runs on after a match, so among several spellings that differ only in case the last
  // one written wins.
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    if (common::EqualFoldAscii(i.key(), key)) found = &*i;
  }
  return found;
}

// Returns whether the value is acceptable, not whether one was present: an absent or null member
// succeeds and leaves out untouched, which is zero in the fresh record that Decode passes. Text
// and Bool follow the same rule.
bool Int(const json* v, int64_t& out) {
  if (v == nullptr || v->is_null()) return true;
  // nlohmann's is_number_integer is also true for unsigned values, and the parser stores literals
  // without a minus sign as unsigned. This branch therefore takes the negative ones and leaves the
  // rest to the range check below.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<int64_t>();
    return true;
  }
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    // Without this check 9223372036854775808 would turn into a negative size in the cast; instead
    // its record is refused.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  // Reached by fractions and exponent forms such as 1.0 and 1e2, which are refused even when their
  // value is whole. Integers too large for 64 bits arrive here too, because the parser stores them
  // as floating point.
  return false;
}

bool Text(const json* v, std::string& out) {
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

// Nothing is converted: 0 and the string "true" are refused rather than read as a boolean.
bool Bool(const json* v, bool& out) {
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_boolean()) return false;
  out = v->get<bool>();
  return true;
}

// Gives the version and the records by path, both empty when the text does not parse or is not an
// object. The checks run from the outside in, so a fault within one record cannot affect the
// others.
std::pair<std::string, std::map<std::string, FileState>> Decode(const std::string& text) {
  std::pair<std::string, std::map<std::string, FileState>> st;
  // With exceptions off, a syntax error gives a discarded value, which the next line tests for.
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return st;
  if (!Text(Member(doc, "version"), st.first)) st.first.clear();
  const json* files = Member(doc, "files");
  if (files == nullptr || !files->is_object()) return st;
  for (auto it = files->begin(); it != files->end(); ++it) {
    const json& v = *it;
    FileState r;
    // A null record counts as valid and keeps the default values; any other value that is not an
    // object leaves ok false.
    bool ok = v.is_null();
    if (v.is_object()) {
      // The chain stops at the first refused field and may leave r partly filled, which does no
      // harm because r is stored only when all five succeed.
      ok = Int(Member(v, "s"), r.Size) && Int(Member(v, "t"), r.ModTime) &&
           Text(Member(v, "h"), r.SHA256) && Text(Member(v, "m"), r.Mode) &&
           Bool(Member(v, "p"), r.Patched);
    }
    // The tree keeps one value for a repeated path, the last one, so a damaged later copy drops
    // the path even if the first copy was sound.
    if (ok) st.second[it.key()] = r;
  }
  return st;
}

}  // namespace tree

// Runs both readers over the same texts and demands equal results. A new case needs only its text,
// since the expected outcome is computed, but it proves no more than agreement with the tree
// decoder.
TEST(StateTest, ReadsEveryFileAsTheDocumentTreeDid) {
  const std::string h = "\"h\":\"" + kH1 + "\"";
  // Files written by the encoder, with paths that need escapes and paths in
  // several scripts.
  State written;
  written.Version = "2.0 <beta> & \"rc\"";
  const std::string paths[] = {
      "a.txt",
      "System/StrTable.txt",
      "<odd> \"name\" & \\back\\slash",
      "\xc3\xa9t\xc3\xa9/caf\xc3\xa9.txt",
      "\xe6\x97\xa5\xe6\x9c\xac/\xe3\x83\x87\xe3\x83\xbc\xe3\x82\xbf.bin",
      "\xf0\x9f\x8e\xae/game.pak",
      "line\xe2\x80\xa8sep\xe2\x80\xa9",
      std::string("ctl\x01\x1f\t\n", 7),
      "bad\xff",
  };
  for (size_t i = 0; i < std::size(paths); ++i) {
    written.Files.Set(paths[i], FileState{static_cast<int64_t>(i) * 1000,
                                          1734000000000000000LL + static_cast<int64_t>(i),
                                          i % 2 ? kH1 : kH2, i % 3 == 0 ? "keep" : "", i % 4 == 1});
  }
  // A hash that is not 64 lowercase hex digits and a mode other than "keep" must survive as they
  // are; the reader does not validate either.
  written.Files.Set("odd/hash", FileState{1, 2, "ABCDEF", "other", false});
  written.Files.Set("odd/empty", FileState{});

  std::string deep;
  // Each round opens an array and an object, so the value is nested 10,000 levels deep. It sits
  // under an unknown key and must be skipped without exhausting the stack.
  for (int i = 0; i < 5000; ++i) deep += "[{\"x\":";
  deep += "1";
  for (int i = 0; i < 5000; ++i) deep += "}]";

  // Worked example from the repeated keys: "a" ends with size 3, "b" disappears because its second
  // copy has a text size, and "c" has size 0 and time 4, since the later null and the later 4
  // replace what came before them. In the list of near-standard records, "j" sits exactly on both
  // int64 limits and is kept, while "k", "l" and "m" each have one number outside them and are
  // dropped.
  const std::string texts[] = {
      EncodeState(written),
      EncodeState(State{}),
      // Pretty-printed, with a byte order mark, unknown values of every kind.
      "\xEF\xBB\xBF {\n  \"version\" : \"1\",\n  \"files\" : {\n    \"a\" : { \"s\" : 1 , \"t\" : 2 , " + h +
          " , \"x\" : [true, false, null, -0.5e3, {\"y\": \"\\u00e9\\ud83c\\udfae\"}] }\n  },\n"
          "  \"more\": " + deep + "\n}\n",
      // Escapes in paths, keys and values.
      "{\"version\":\"\\u0031\\/\\\"\",\"files\":{\"\\u0061\\u00e9\\ud83c\\udfae\":{\"\\u0073\":5,"
      "\"t\":6,\"h\":\"\\u0061" + kH1.substr(1) + "\",\"m\":\"\\u006beep\"}}}",
      // A record given twice: the later one counts, a damaged later one removes it.
      "{\"version\":\"1\",\"files\":{\"a\":{\"s\":1," + h + "},\"b\":{\"s\":2},\"a\":{\"s\":3," + h +
          "},\"b\":{\"s\":\"x\"},\"c\":{\"s\":1,\"s\":null,\"t\":\"x\",\"t\":4}}}",
      // "files" given twice, exactly and in another case.
      "{\"files\":{\"a\":{\"s\":1}},\"FILES\":{\"b\":{\"s\":2}},\"version\":\"x\",\"version\":\"y\"}",
      "{\"Files\":{\"a\":{\"s\":1}},\"files\":[],\"VERSION\":\"v\"}",
      "{\"files\":{\"a\":{\"S\":1,\"s\":2,\"H\":7}},\"version\":null}",
      // Numbers at and past the limits, and of the wrong kind.
      "{\"files\":{\"a\":{\"s\":9223372036854775807,\"t\":-9223372036854775808},"
      "\"b\":{\"s\":9223372036854775808},\"c\":{\"t\":-9223372036854775809},\"d\":{\"s\":1e2},"
      "\"e\":{\"s\":-0},\"f\":{\"s\":1.0},\"g\":{\"s\":123456789012345678901234567890}}}",
      // Values of the wrong type in every field, and records that are not objects.
      "{\"version\":[],\"files\":{\"a\":{\"h\":1},\"b\":{\"m\":true},\"c\":{\"p\":0},\"d\":[],"
      "\"e\":\"x\",\"f\":null,\"g\":{\"p\":false,\"m\":\"\"}}}",
      // Records in the encoder's own form and in forms that differ from it
      // by one detail (read in one go, or by the general reading).
      "{\"files\":{\"a\":{\"s\":1,\"t\":-0,\"h\":\"" + kH1 + "\",\"m\":\"keep\",\"p\":true},"
      "\"b\":{\"s\":0,\"t\":-5,\"h\":\"" + kH1 + "\",\"p\":true},"
      "\"c\":{\"s\":2,\"t\":3,\"h\":\"" + kH1 + "\",\"m\":\"keeper\"},"
      "\"d\":{\"s\":2,\"t\":3,\"h\":\"" + kH1 + "\",\"p\":true,\"m\":\"keep\"},"
      "\"e\":{\"s\":2,\"t\":1234567890123456789,\"h\":\"" + kH1 + "\"},"
      "\"f\":{\"s\":2,\"t\":3,\"h\":\"" + kH1.substr(1) + "\"},"
      "\"g\":{\"s\":2,\"t\":3,\"h\":\"A" + kH1.substr(1) + "\"},"
      "\"h\":{\"s\":2,\"t\":3,\"h\":\"" + kH1 + "\",\"x\":1},"
      "\"j\":{\"s\":9223372036854775807,\"t\":-9223372036854775808,\"h\":\"" + kH1 + "\"},"
      "\"k\":{\"s\":9223372036854775808,\"t\":1797890989832931780,\"h\":\"" + kH1 + "\"},"
      "\"l\":{\"s\":200,\"t\":-9223372036854775809,\"h\":\"" + kH1 + "\"},"
      "\"m\":{\"s\":200,\"t\":17978909898329317801,\"h\":\"" + kH1 + "\"}}}",
      "{\"files\":{\"a\":{\"s\":-,\"t\":3}}}",
      "{\"files\":{\"a\":{\"s\":1,\"t\":2,\"h\":\"" + kH1 + "\",\"p\":truex}}}",
      "{\"files\":{\"a\":{\"s\":1,\"t\":02,\"h\":\"" + kH1 + "\"}}}",
      // Syntax errors anywhere make the whole file unreadable.
      "{\"version\":\"1\",\"files\":{\"a\":{\"s\":01}}}",
      "{\"version\":\"1\",\"files\":{\"a\":{\"s\":1,}}}",
      "{\"version\":\"1\",\"files\":{\"a\":{\"s\":1}},\"x\":[1,]}",
      "{\"version\":\"1\",\"files\":{\"a\":{\"s\":1}}}\x00",
      "{\"version\":\"1\",\"files\":{\"a\":{\"h\":\"\\ud800\"}}}",
      "{\"version\":\"1\",\"files\":{\"a\":{\"h\":\"\\udc00x\"}}}",
      "{\"version\":\"1\",\"files\":{\"a\xff\":{\"s\":1}}}",
      "{\"version\":\"1\",\"files\":{\"a\":{\"s\":1}},\"x\":\"\xc0\xaf\"}",
      "{\"version\":\"1\",\"files\":{\"a\":{\"m\":\"tab\there\"}}}",
      "{\"version\":\"1\",\"files\":{\"a\":{\"m\":\"\\x\"}}}",
      "{\"version\":\"1\",\"files\":{\"a\":{\"m\":\"\\u12\"}}}",
      "{\"version\":\"1\",\"files\":{\"a\":tru}}",
      "{\"version\":\"1\" \"files\":{}}",
      "{\"version\":\"1\",\"files\":{\"a\":{\"s\":1}}",
      "\xEF\xBB",
      "",
      "null",
      "\"text\"",
      "  {}  ",
  };
  for (const std::string& text : texts) {
    // The trace is cut to 200 characters because the deeply nested text runs to some 40,000.
    SCOPED_TRACE(text.substr(0, 200));
    const auto want = tree::Decode(text);
    const State got = DecodeState(text);
    EXPECT_EQ(got.Version, want.first);
    EXPECT_EQ(AsMap(got.Files), want.second);
    // What is read is written back as the encoder writes it.
    EXPECT_EQ(AsMap(DecodeState(EncodeState(got)).Files), want.second);
  }
  // The encoder's own file reads back whole.
  const State back = DecodeState(EncodeState(written));
  EXPECT_EQ(back.Version, written.Version);
  // Equal counts also show that the path altered by the encoder, the one with the byte FF, did not
  // collide with another.
  EXPECT_EQ(back.Files.size(), written.Files.size());
  EXPECT_EQ(back.Files.at("odd/hash"), (FileState{1, 2, "ABCDEF", "other", false}));
  // Byte for byte once the one path that is not UTF-8 has been read back
  // with U+FFFD in its place.
  EXPECT_EQ(EncodeState(DecodeState(EncodeState(back))), EncodeState(back));
  // The byte FF comes back as EF BF BD, the UTF-8 form of U+FFFD. The original path is lost in
  // this round trip, and so the byte-for-byte check above starts from back and not from written.
  EXPECT_TRUE(back.Files.contains("bad\xef\xbf\xbd"));
}

TEST(StateTest, RecordsBehaveAsAMapThroughAnyMixOfChanges) {
  // Random additions, replacements and deletions (many, so that the hash
  // table grows and the deleted records are compacted away), compared with
  // a plain map after every step that can go wrong.
  std::mt19937 rng(20261221);
  Records r;
  std::map<std::string, FileState> want;
  // The full k in the file name keeps paths unique, and the folder k % 97 scatters them so that
  // number order is not byte order: 100 becomes "d3/f100".
  auto path_of = [&](int k) { return "d" + std::to_string(k % 97) + "/f" + std::to_string(k); };
  for (int step = 0; step < 60000; ++step) {
    // With 12,000 paths and 60,000 steps, paths are hit repeatedly: added, replaced, erased and
    // added again.
    const int k = static_cast<int>(rng() % 12000);
    const std::string p = path_of(k);
    const unsigned op = rng() % 10;
    if (op < 5) {
      // The step number as the time makes each write to a path differ from the one before, so a
      // stale record shows. The other fields mix ordinary and unusual values: 22 gives a hash of
      // 64 a's, the mode "odd mode" and patched true, while 35 gives "not a hash" and "keep".
      FileState f{k, step, (k % 5 == 0) ? std::string("not a hash") : std::string(64, "0af"[k % 3]),
                  (k % 7 == 0) ? "keep" : ((k % 11 == 0) ? "odd mode" : ""), k % 2 == 0};
      r.Set(p, f);
      want[p] = f;
    } else {
      // The return value must tell whether the path was there, so erasing an absent path is tested
      // as often as chance brings it up.
      EXPECT_EQ(r.erase(p), want.erase(p) == 1) << p;
    }
    // The full comparison is costly, so it runs at only eight steps, from 0 to 55433. The
    // assertions end the test at the first difference, as later steps would only build on it.
    if (step % 7919 == 0) {
      ASSERT_EQ(r.size(), want.size());
      ASSERT_EQ(AsMap(r), want);
    }
  }
  ASSERT_EQ(AsMap(r), want);
  // Looks up each path that could have been used, erased ones included. AsMap only walks the
  // records, so this is what shows a lookup that misses a live record or still finds a deleted
  // one.
  for (int k = 0; k < 12000; ++k) {
    const std::string p = path_of(k);
    auto got = r.Get(p);
    auto it = want.find(p);
    ASSERT_EQ(got.has_value(), it != want.end()) << p;
    if (got) {
      EXPECT_EQ(*got, it->second) << p;
    }
  }
  // Saved in byte order of the paths whatever the order of the changes, and
  // a copy equals its original.
  State s;
  s.Files = r;
  State sorted;
  // Walks the std::map, so these records go in already sorted, in contrast to the random history
  // behind r.
  for (const auto& [p, f] : want) sorted.Files.Set(p, f);
  EXPECT_EQ(EncodeState(s), EncodeState(sorted));
  EXPECT_EQ(DecodeState(EncodeState(s)).Files, r);
  EXPECT_TRUE(s.Files == sorted.Files);
  // Removes a single record to show that equality notices one missing entry and does not pass by
  // default.
  sorted.Files.erase(want.begin()->first);
  EXPECT_FALSE(s.Files == sorted.Files);
  r.clear();
  EXPECT_TRUE(r.empty());
  EXPECT_EQ(r.count(want.begin()->first), 0u);
}

TEST(StateTest, MarkPatchedRecordsTheFileAsItIsNow) {
  TempDir dir;
  const fs::path file = dir.Write("System/StrTable.txt", "patched text, longer than released");
  ASSERT_TRUE(testsupport::SetModTime(file, 1734567890123456789LL));

  State s;
  // An earlier record with different values stands in place, so the test shows that it is
  // overwritten and not joined by a second one.
  s.Files.Set("System/StrTable.txt", FileState{5, 6, kH2, "", false});
  manifest::File e;
  e.Path = "System/StrTable.txt";
  // Deliberately not the real length: the record must take its size from the disk, 34 bytes, and
  // not from this entry.
  e.Size = 10;
  e.SHA256 = kH1;
  ASSERT_TRUE(s.MarkPatched(dir.path(), e).has_value());
  ASSERT_EQ(s.Files.size(), 1u);
  // The result mixes two sources: size and time describe the file on disk, while the hash is the
  // entry's kH1 and not a hash of the patched content.
  EXPECT_EQ(s.Files.at("System/StrTable.txt"),
            (FileState{34, testsupport::FileTimeAsStored(1734567890123456789LL), kH1, "", true}));

  // A missing file: an error, and the state stays as it was.
  manifest::File gone = e;
  gone.Path = "System/Missing.txt";
  auto st = s.MarkPatched(dir.path(), gone);
  ASSERT_FALSE(st.has_value());
  // The system's reason has to reach the message, so that the caller can tell a missing file from
  // other failures.
  EXPECT_NE(st.error().text().find("No such file"), std::string::npos) << st.error().text();
  EXPECT_EQ(s.Files.size(), 1u);
  EXPECT_EQ(s.Files.count("System/Missing.txt"), 0u);
}

}  // namespace
}  // namespace update
