// Tests of the release list: signature handling, decoding by Go's rules,
// validation, the safe-path rule, the writer, and a differential check of
// the hand-written JSON reader against nlohmann's on mutated documents.
#include "manifest/manifest.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "common/strings.h"
#include "crypto/crypto.h"
#include "manifest/decode.h"
#include "testsupport/release.h"

namespace manifest {
namespace {

// The 64 hex digits decode to a 32-byte Ed25519 seed. Ed25519 signatures are deterministic, so the
// same seed and document give the same signature on every run, and a failure can be repeated.
const std::string kSeed =
    common::HexDecode("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb").value();
// Has the form of a digest, 64 lowercase hex digits, but is not the hash of any file in these
// tests. The tests that use it check the form of "h", not the content behind it.
const std::string kHash = std::string(64, 'a');
// A second well-formed digest that differs from kHash. Giving one to the launcher and the other to
// the files makes a mix-up between the two records visible.
const std::string kHash2 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Derives the 32-byte public key that belongs to kSeed on the first call and keeps it for the rest
// of the run. The reference stays valid until the program exits, and the case tables copy the key
// before they cut or extend it.
const std::string& PublicKey() {
  static const std::string pub = crypto::Ed25519PublicKey(kSeed).value();
  return pub;
}

// The signature file for `json`: 128 lowercase digits and a line break.
std::string SigFile(std::string_view json) {
  return testsupport::SignatureFile(kSeed, json);
}

// Signs exactly the bytes it then parses, so the signature step passes and an error seen through
// this helper comes from decoding or validation. Tests of the signature itself call Parse directly
// with a signature, key or document that does not fit.
common::Result<Manifest> ParseSigned(const std::string& json) {
  return Parse(json, SigFile(json), PublicKey());
}

// Gives successful results a text too. A comparison with an expected error then fails with a
// readable difference when the parse unexpectedly succeeds, and error() is not called on a result
// that holds a value.
std::string ErrorOf(const common::Result<Manifest>& r) {
  return r.has_value() ? std::string("<no error>") : r.error().text();
}

// A valid document around the given "files" list and extra top-level keys.
std::string Doc(const std::string& files, const std::string& extra = "") {
  // `files` is the inside of the array, with entries joined by commas and without brackets.
  // `extra` is pasted between "game" and "files", so a non-empty one must start with a comma:
  // ,"serial":3 fits, "serial":3 would break the JSON.
  return R"({"format":1,"version":"1.0.8","created":"2026-12-01","game":"Tarnwick")" + extra +
         R"(,"files":[)" + files + "]}";
}

// The path is pasted without escaping, so callers write JSON escapes themselves: Entry("a\\tb.")
// puts backslash-t into the document, which decodes to a tab. `rest` follows the digest and needs
// a leading comma when it is not empty. The size is 12 in every entry.
std::string Entry(const std::string& path, const std::string& rest = "") {
  return R"({"p":")" + path + R"(","s":12,"h":")" + kHash + "\"" + rest + "}";
}

// The two signature errors. Malformed is expected when the signature text is not 128 hex digits
// once the white space around it is gone; mismatch when it has that form but does not verify,
// which includes a key of the wrong length. The tests compare the full wording.
constexpr char kMalformed[] = "the release signature is malformed";
constexpr char kMismatch[] =
    "the release signature does not match: the files were not published by this server's "
    "owner, or were changed on the way";

// The three entries carry different optional keys: none, then "z" and "c", then "m". Reading each
// back shows that a value lands in its own record and that a missing key leaves the default, such
// as Gzip false in the first entry.
TEST(Parse, ValidDocument) {
  const std::string json =
      Doc(Entry("BrellinClient.exe") + "," + Entry("System/StrTable.txt", R"(,"z":true,"c":5)") +
              "," + Entry("ClientOpt.txt", R"(,"m":"keep")"),
          R"(,"notes":"n","dirs":["Logs","System"],"launcher":{"version":"1.0.8","size":9,"sha256":")" +
              kHash2 + R"(","gzip":true,"packed":4})");
  auto m = ParseSigned(json);
  ASSERT_TRUE(m.has_value()) << ErrorOf(m);
  EXPECT_EQ(m->Format, 1);
  EXPECT_EQ(m->Version, "1.0.8");
  EXPECT_EQ(m->Created, "2026-12-01");
  EXPECT_EQ(m->Notes, "n");
  EXPECT_EQ(m->Game, "Tarnwick");
  EXPECT_EQ(m->Dirs, (std::vector<std::string>{"Logs", "System"}));
  // These checks must be ASSERTs. The lines after them dereference the optional and index the
  // vector, which is undefined behavior if the launcher is absent or the list is shorter than
  // three.
  ASSERT_TRUE(m->launcher.has_value());
  EXPECT_EQ(m->launcher->Version, "1.0.8");
  EXPECT_EQ(m->launcher->Size, 9);
  EXPECT_EQ(m->launcher->SHA256, kHash2);
  EXPECT_TRUE(m->launcher->Gzip);
  EXPECT_EQ(m->launcher->Packed, 4);
  ASSERT_EQ(m->Files.size(), 3u);
  EXPECT_EQ(m->Files[0].Path, "BrellinClient.exe");
  EXPECT_EQ(m->Files[0].Size, 12);
  EXPECT_EQ(m->Files[0].SHA256, kHash);
  EXPECT_FALSE(m->Files[0].Gzip);
  EXPECT_EQ(m->Files[1].Path, "System/StrTable.txt");
  EXPECT_TRUE(m->Files[1].Gzip);
  EXPECT_EQ(m->Files[1].Packed, 5);
  EXPECT_EQ(m->Files[2].Mode, "keep");
}

// The document and key stay the same throughout; only the text of the signature file varies. So
// each result is decided by how that text is trimmed and decoded.
TEST(Parse, SignatureFileForms) {
  const std::string json = Doc(Entry("a.txt"));
  const std::string hex = common::HexEncode(crypto::Ed25519Sign(kSeed, json).value());
  std::string upper = hex;
  // toupper is undefined for negative values other than EOF, and a plain char may be signed, hence
  // the cast to unsigned char. The digits 0 to 9 come out unchanged.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string mixed = hex;
  // Raises every second character, which is the first digit of each byte's pair, so that a pair
  // such as "ab" becomes "Ab" and both cases occur within one byte.
  for (size_t i = 0; i < mixed.size(); i += 2) {
    mixed[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed[i])));
  }
  struct Case {
    const char* name;
    std::string sig;
    const char* want;  // nullptr: verifies
  };
  // Trimming reaches beyond ASCII: U+00A0, the bytes C2 A0, is dropped at the end, while a NUL
  // there is not. White space between digits is not removed, so a second line makes the text
  // malformed. 126 and 130 digits would be 63 and 65 bytes, and 127 leaves half a byte. 128 zeros
  // pass the form check and fail at verification, hence the other error.
  const std::vector<Case> cases = {
      {"lower case, no line break", hex, nullptr},
      {"upper case with a line break", upper + "\n", nullptr},
      {"mixed case", mixed, nullptr},
      {"white space around", " \t\r\n" + hex + "\r\n\n ", nullptr},
      {"no-break space after", hex + "\xC2\xA0", nullptr},
      {"126 digits", hex.substr(0, 126), kMalformed},
      {"130 digits", hex + "00", kMalformed},
      {"127 digits", hex.substr(0, 127), kMalformed},
      {"empty", "", kMalformed},
      {"only white space", " \n", kMalformed},
      {"a non-hex digit", "g" + hex.substr(1), kMalformed},
      {"space inside", hex.substr(0, 64) + " " + hex.substr(64), kMalformed},
      {"0x prefix", "0x" + hex, kMalformed},
      {"quoted", "\"" + hex + "\"", kMalformed},
      {"a second line", hex + "\n" + hex + "\n", kMalformed},
      {"a NUL after", hex + std::string(1, '\0'), kMalformed},
      {"other valid hex of the right length", std::string(128, '0'), kMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = Parse(json, c.sig, PublicKey());
    if (c.want == nullptr) {
      EXPECT_TRUE(m.has_value()) << ErrorOf(m);
    } else {
      EXPECT_EQ(ErrorOf(m), c.want);
    }
  }
}

TEST(Parse, SignatureMustMatchTheJsonBytesAndKey) {
  const std::string json = Doc(Entry("a.txt"));
  // The compressed form of the same document. A signature over these bytes must not verify the
  // JSON they unpack to, because the signature belongs to the plain JSON bytes.
  const std::string gz = testsupport::Gzip(json, 9);
  const std::string other_key = crypto::Ed25519Generate().value().public_key;
  std::string changed = json;
  // The first "12" in the document is the month in "2026-12-01", which becomes "2026-32-01". The
  // result is still well-formed JSON that would decode, so nothing but the signature can refuse
  // it.
  changed[changed.find("12")] = '3';
  struct Case {
    const char* name;
    std::string json, sig, key;
  };
  // A key that is not 32 raw bytes gives the same mismatch error as a wrong key, not an error of
  // its own. The hex text of the right key is refused as well, since it is 64 bytes long. The
  // added line break shows that white space in the JSON counts for the signature, although a JSON
  // reader would ignore it.
  const std::vector<Case> cases = {
      {"signed over the gzip file", json, SigFile(gz), PublicKey()},
      {"key of 31 bytes", json, SigFile(json), PublicKey().substr(0, 31)},
      {"key of 33 bytes", json, SigFile(json), PublicKey() + "x"},
      {"empty key", json, SigFile(json), ""},
      {"key as hex text", json, SigFile(json), common::HexEncode(PublicKey())},
      {"another key", json, SigFile(json), other_key},
      {"one digit of the document changed", changed, SigFile(json), PublicKey()},
      {"a line break added to the document", json + "\n", SigFile(json), PublicKey()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorOf(Parse(c.json, c.sig, c.key)), kMismatch);
  }
  // The gzip file verifies only as what it is.
  EXPECT_EQ(ErrorOf(Parse(gz, SigFile(gz), PublicKey())).rfind("the release list cannot be read: ", 0),
            0u);
}

TEST(Parse, SignatureIsCheckedBeforeDecoding) {
  // Not JSON and not signed: the signature error wins.
  EXPECT_EQ(ErrorOf(Parse("not json", std::string(128, 'a'), PublicKey())), kMismatch);
  // The form of the signature is also judged before the document: "zz" is neither hex nor 128
  // digits long, and that is the error reported although the document is not JSON either.
  EXPECT_EQ(ErrorOf(Parse("not json", "zz", PublicKey())), kMalformed);
}

TEST(Parse, NotJsonKeepsTheDecoderErrorAsCause) {
  // The last two documents are well-formed JSON with the wrong types: an array in place of the
  // object, and a string for "s". They get the same prefix and the same kind of cause as the
  // syntax errors.
  for (std::string json : {"not json", "", "{\"format\":1,", "[1,2]", "{\"files\":[{\"s\":\"12\"}]}"}) {
    SCOPED_TRACE(json);
    auto m = ParseSigned(json);
    ASSERT_FALSE(m.has_value());
    const std::string prefix = "the release list cannot be read: ";
    // rfind with position 0 can match nowhere but at the start, so a result of 0 means that the
    // text begins with the prefix. It is an ASSERT because substr(prefix.size()) below throws if
    // the text is shorter than the prefix.
    ASSERT_EQ(m.error().text().rfind(prefix, 0), 0u) << m.error().text();
    ASSERT_NE(m.error().cause(), nullptr);
    EXPECT_EQ(m.error().cause()->text(), m.error().text().substr(prefix.size()));
    EXPECT_FALSE(m.error().cause()->text().empty());
  }
}

// These documents are signed and decode without error, so the refusals come from validation. An
// empty `want` means the document must be accepted.
TEST(Parse, FormatAndGame) {
  struct Case {
    const char* name;
    std::string json;
    std::string want;
  };
  const std::string format_msg = "; this launcher reads format 1, update the launcher";
  // An absent format and a null one both stay at 0 and are reported as format 0. The document null
  // decodes to an empty Manifest whose game is also unsafe, yet the format error is the one
  // returned, so the format is checked before the game. The game is held to the path rule, hence
  // the unsafe path text for "". Files that are absent, null or empty are all accepted.
  const std::vector<Case> cases = {
      {"no format", R"({"version":"1","game":"Tarnwick","files":[]})",
       "the release list has format 0" + format_msg},
      {"format 2", R"({"format":2,"game":"Tarnwick","files":[]})",
       "the release list has format 2" + format_msg},
      {"format -1", R"({"format":-1,"game":"Tarnwick","files":[]})",
       "the release list has format -1" + format_msg},
      {"format null", R"({"format":null,"game":"Tarnwick","files":[]})",
       "the release list has format 0" + format_msg},
      {"the whole document null", "null", "the release list has format 0" + format_msg},
      {"empty game", R"({"format":1,"game":"","files":[]})",
       "the release list has an unsafe path: \"\""},
      {"missing game", R"({"format":1,"files":[]})", "the release list has an unsafe path: \"\""},
      {"unsafe game", R"({"format":1,"game":"../x","files":[]})",
       "the release list has an unsafe path: \"../x\""},
      {"no files at all", R"({"format":1,"game":"Tarnwick"})", ""},
      {"empty files", R"({"format":1,"game":"Tarnwick","files":[]})", ""},
      {"files null", R"({"format":1,"game":"Tarnwick","files":null})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = ParseSigned(c.json);
    if (c.want.empty()) {
      EXPECT_TRUE(m.has_value()) << ErrorOf(m);
    } else {
      EXPECT_EQ(ErrorOf(m), c.want);
    }
  }
}

TEST(SafePath, Rule) {
  struct Case {
    std::string path;
    bool safe;
  };
  // Dots and spaces are refused at the end of an element, not inside or in front: ".hidden" and "a
  // b" pass, "a." and "dir /b" do not. "..." falls under the same trailing-dot rule. Windows drops
  // trailing dots and spaces, so such names could denote another file there. The path with a NUL
  // needs the explicit length 3, or the string would end at "a".
  const std::vector<Case> cases = {
      {"BrellinClient.exe", true},
      {"System/StrTable.txt", true},
      {"a", true},
      {".hidden", true},
      {"dir/.config", true},
      {"a b/c d.txt", true},
      {"Data/Maps/v1.2/x.map", true},
      {"\xC3\xA4rger/\xE6\x97\xA5\xE6\x9C\xAC.txt", true},
      {"", false},
      {"a//b", false},
      {"./a", false},
      {"a/./b", false},
      {"a/.", false},
      {"..", false},
      {"../a", false},
      {"a/../b", false},
      {"a/..", false},
      {".", false},
      {"a/", false},
      {"/a", false},
      {"/", false},
      {"//a", false},
      {"a:b", false},
      {"C:/x", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
      {"a.", false},
      {"dir./b", false},
      {"a/b.", false},
      {"a ", false},
      {"dir /b", false},
      {"...", false},
      {"a/.../b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(SafePath(c.path), c.safe);
  }
}

// Go's path.Clean, written out plainly, for the cross-check below.
std::string CleanPath(std::string_view p) {
  // The cleaned form of an empty path is ".", as in Go, so "" never equals its own cleaned form.
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string> out;
  size_t i = 0;
  // `i <= size` lets the empty element after a final slash be visited as well. For "a/" the
  // elements are "a" and then "" at i = 2, where substr at the very end is still valid; i becomes
  // 3 and the loop stops.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string elem(p.substr(i, j - i));
    if (elem.empty() || elem == ".") {
      // dropped
    } else if (elem == "..") {
      // ".." removes the name before it, but not an earlier ".." that could not be resolved. With
      // nothing to remove it is kept in a relative path and dropped under a root. "a/../../b"
      // pushes a, pops it, pushes "..", then b, giving "../b"; "/../b" gives "/b".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back("..");
      }
    } else {
      out.push_back(elem);
    }
    i = j + 1;
  }
  std::string r = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) r += (k ? "/" : "") + out[k];
  // Everything may have cancelled out, as in "a/..", where a is popped again. The result is then
  // ".", not an empty path.
  return r.empty() ? "." : r;
}

// The rule as stated, one condition after another.
bool ReferenceSafePath(std::string_view p) {
  if (p.empty()) return false;
  // The view is given the length 3 so that the NUL belongs to the set of refused characters. Built
  // from the literal alone, it would end before the NUL and hold just the backslash and the colon.
  if (p.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return false;
  if (p[0] == '/') return false;
  // Refuses whatever cleaning would change, such as "a//b", "./a", "a/../b" and "a/". Paths like
  // ".." and "../a" are already clean and pass here, so the loop below has to refuse them.
  if (CleanPath(p) != p) return false;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    // The test for an empty element comes first because back() is undefined on an empty view. The
    // checks of the last character add what cleaning does not know about, such as "a." and "dir
    // /b".
    if (e.empty() || e == "." || e == ".." || e.back() == '.' || e.back() == ' ') return false;
    i = j + 1;
  }
  return true;
}

TEST(SafePath, AgreesWithTheRuleAsStatedOnRandomPaths) {
  // Pieces weighted towards names, so that both answers are common, and
  // long enough paths to run through the sixteen-byte steps.
  const std::vector<std::string> pieces = {"a", "b", "Data", "x.pak", "a", "b", "/", "/", "/", ".",
                                           "..", " ", ":", "\\", std::string(1, '\0'),
                                           "\xC3\xA9", "//", "./", "z"};
  // A fixed seed, with plain remainders instead of the standard distributions, produces the same
  // paths with every standard library, since the output of mt19937 is specified exactly and that
  // of the distributions is not.
  std::mt19937 rng(7);
  int safe = 0;
  for (int round = 0; round < 30000; ++round) {
    std::string p;
    // Zero to 23 pieces, so the empty path also occurs. Pieces of several bytes shift the later
    // ones, which places separators and dots at many different offsets in the path.
    const int len = static_cast<int>(rng() % 24);
    for (int k = 0; k < len; ++k) p += pieces[rng() % pieces.size()];
    SCOPED_TRACE(p);
    const bool want = ReferenceSafePath(p);
    // An ASSERT, so the first disagreement ends the test with its path in the trace and does not
    // repeat for thousands of rounds.
    ASSERT_EQ(SafePath(p), want);
    safe += want;
  }
  // Guards the test itself: if nearly all of the 30000 paths were refused, or nearly all accepted,
  // agreement would prove little. At least 1001 of each answer must occur.
  EXPECT_GT(safe, 1000);
  EXPECT_LT(safe, 29000);
}

// A digest is accepted in one spelling, 64 lowercase hex digits, so equal digests are equal
// strings.
TEST(ValidSha, Rule) {
  EXPECT_TRUE(internal::validSHA(kHash2));
  EXPECT_TRUE(internal::validSHA(std::string(64, '0')));
  EXPECT_FALSE(internal::validSHA(std::string(63, 'a')));
  EXPECT_FALSE(internal::validSHA(std::string(65, 'a')));
  EXPECT_FALSE(internal::validSHA(""));
  std::string upper = kHash2;
  // Changes the leading 'e' alone to upper case, and that one digit is enough for a refusal.
  upper[0] = 'E';
  EXPECT_FALSE(internal::validSHA(upper));
  // Both strings have the right length of 64 and are wrong in the last character alone, so a check
  // that stopped early or looked at the length alone would let them through.
  EXPECT_FALSE(internal::validSHA(std::string(63, 'a') + "g"));
  EXPECT_FALSE(internal::validSHA(std::string(63, 'a') + " "));
}

// Each document is correctly signed and decodes, so the expected texts are those of Validate. They
// also fix the order of checks: dirs before files, files in list order, the launcher last, with
// the first error returned.
TEST(Validate, Messages) {
  struct Case {
    const char* name;
    std::string files;
    std::string extra;
    std::string want;  // empty: passes
  };
  // Names are compared without regard to case beyond ASCII: Ä equals ä, and the Kelvin sign U+212A
  // equals k. A duplicate is reported with the later entry's spelling. A clash between file and
  // folder is reported with the spelling of the file, whichever came first: "Data/Maps" against
  // "data/maps/zone/a.pak" names "Data/Maps". The data folder is refused as the first element of a
  // path in any case, but "x/.quillfen/a" is accepted.
  const std::vector<Case> cases = {
      {"case duplicate names the second as written", Entry("System/StrTable.txt") + "," +
                                                          Entry("a.txt") + "," +
                                                          Entry("system/strtable.TXT"),
       "", "the release list has \"system/strtable.TXT\" twice"},
      {"exact duplicate", Entry("a") + "," + Entry("a"), "", "the release list has \"a\" twice"},
      {"non-ASCII case duplicate", Entry("\xC3\x84rger.txt") + "," + Entry("\xC3\xA4rger.txt"), "",
       "the release list has \"\xC3\xA4rger.txt\" twice"},
      {"Kelvin sign lower-cases to k", Entry("k.txt") + "," + Entry("\xE2\x84\xAA.txt"), "",
       "the release list has \"\xE2\x84\xAA.txt\" twice"},
      {"same name in another folder is no duplicate", Entry("a/x") + "," + Entry("b/x"), "", ""},
      {"upper-case h", R"({"p":"a","s":1,"h":")" + common::HexEncode(std::string(32, '\xAB')).replace(0, 2, "AB") + "\"}",
       "", "the release list has a malformed entry for \"a\""},
      {"63-digit h", R"({"p":"a","s":1,"h":")" + std::string(63, 'a') + "\"}", "",
       "the release list has a malformed entry for \"a\""},
      {"missing h", R"({"p":"a","s":1})", "", "the release list has a malformed entry for \"a\""},
      {"negative s", R"({"p":"a","s":-1,"h":")" + kHash + "\"}", "",
       "the release list has a malformed entry for \"a\""},
      {"s of 0", R"({"p":"a","s":0,"h":")" + kHash + "\"}", "", ""},
      {"mode KEEP", Entry("ClientOpt.txt", R"(,"m":"KEEP")"), "",
       "the release list has an unknown mode \"KEEP\" for \"ClientOpt.txt\""},
      {"mode keep", Entry("ClientOpt.txt", R"(,"m":"keep")"), "", ""},
      {"mode with a quote", Entry("x", R"(,"m":"a\"b")"), "",
       "the release list has an unknown mode \"a\\\"b\" for \"x\""},
      {"unsafe file path", Entry("a/../b"), "", "the release list has an unsafe path: \"a/../b\""},
      {"path with a tab is quoted with an escape", Entry("a\\tb."), "",
       "the release list has an unsafe path: \"a\\tb.\""},
      {"unsafe dir", Entry("a"), R"(,"dirs":["ok","bad/"])",
       "the release list has an unsafe path: \"bad/\""},
      {"dirs are checked before files", Entry("../x"), R"(,"dirs":["/abs"])",
       "the release list has an unsafe path: \"/abs\""},
      {"entries are checked in order", Entry("a", R"(,"m":"x")") + "," + Entry("../b"), "",
       "the release list has an unknown mode \"x\" for \"a\""},
      {"malformed launcher sha256", Entry("a"),
       R"(,"launcher":{"version":"1","size":1,"sha256":"ABC"})",
       "the release list has a malformed launcher entry"},
      {"launcher without sha256", Entry("a"), R"(,"launcher":{})",
       "the release list has a malformed launcher entry"},
      {"launcher null is none", Entry("a"), R"(,"launcher":null)", ""},
      {"file errors come before the launcher's", Entry("a") + "," + Entry("A"),
       R"(,"launcher":{"sha256":"x"})", "the release list has \"A\" twice"},
      // The launcher's data folder is never a release path, in any case.
      {"file in the data folder", Entry("a") + "," + Entry(".quillfen/state.json"), "",
       "the release list has an unsafe path: \".quillfen/state.json\""},
      {"data folder in other letter case", Entry(".QuillFen/x/y"), "",
       "the release list has an unsafe path: \".QuillFen/x/y\""},
      {"the data folder itself as a file", Entry(".quillfen"), "",
       "the release list has an unsafe path: \".quillfen\""},
      {"the data folder as a dir", Entry("a"), R"(,"dirs":[".QUILLFEN/cache"])",
       "the release list has an unsafe path: \".QUILLFEN/cache\""},
      {"names that only begin like it are fine",
       Entry(".quillfenx") + "," + Entry("x/.quillfen/a") + "," + Entry(".quillfen.txt"), "", ""},
      // A path cannot be a file and a folder at once.
      {"a file inside a file", Entry("a") + "," + Entry("a/b"), "",
       "the release list has \"a\" both as a file and as a folder"},
      {"the inner file first", Entry("a/b") + "," + Entry("a"), "",
       "the release list has \"a\" both as a file and as a folder"},
      {"several levels down and in other case",
       Entry("x/y") + "," + Entry("Data/Maps") + "," + Entry("x/z") + "," +
           Entry("data/maps/zone/a.pak"),
       "", "the release list has \"Data/Maps\" both as a file and as a folder"},
      {"non-ASCII folder in other case", Entry("\xC3\x84/a") + "," + Entry("\xC3\xA4"), "",
       "the release list has \"\xC3\xA4\" both as a file and as a folder"},
      {"a dir that is a file", Entry("a/b") + "," + Entry("c"), R"(,"dirs":["a","C"])",
       "the release list has \"c\" both as a file and as a folder"},
      {"a dir inside a file", Entry("c"), R"(,"dirs":["c/d/e"])",
       "the release list has \"c\" both as a file and as a folder"},
      {"a folder of files and dirs is fine", Entry("a/b") + "," + Entry("a/c/d") + "," + Entry("ab"),
       R"(,"dirs":["a","a/c","a/e"])", ""},
      {"a name that only begins like a file is fine", Entry("a.txt") + "," + Entry("a.txt2/b"), "",
       ""},
  };
  // A case with an empty `want` must parse. These accepted cases mark the border of each rule, for
  // example "a.txt2/b" beside the file "a.txt", where one path begins with the other but is not
  // inside it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = ParseSigned(Doc(c.files, c.extra));
    if (c.want.empty()) {
      EXPECT_TRUE(m.has_value()) << ErrorOf(m);
    } else {
      EXPECT_EQ(ErrorOf(m), c.want);
    }
  }
}

TEST(Parse, LargeSignedDocument) {
  // Far beyond 64 KiB, which libgcrypt's own Ed25519 path cannot take.
  Manifest m;
  m.Format = 1;
  m.Game = "Tarnwick";
  // Gives every entry its own path and digest, and sets Gzip on every third one, so records with
  // and without the optional keys alternate through the list.
  for (int i = 0; i < 6000; ++i) {
    m.Files.push_back(File{"Data/Zone" + std::to_string(i % 31) + "/asset_" + std::to_string(i) +
                               ".pak",
                           i * 1000, crypto::Sha256Hex(std::to_string(i)), i % 3 == 0, i, ""});
  }
  const std::string json = Encode(m);
  // Makes sure the document really is large before the result is relied on. The 6000 digests alone
  // are 384,000 characters; paths, sizes and keys make up the rest.
  ASSERT_GT(json.size(), 500000u);
  auto back = ParseSigned(json);
  ASSERT_TRUE(back.has_value()) << ErrorOf(back);
  ASSERT_EQ(back->Files.size(), m.Files.size());
  // Entry 5999, "Data/Zone16/asset_5999.pak", is the last one, so comparing it shows that the
  // reading stayed in step to the end of the list.
  EXPECT_EQ(back->Files[5999].Path, m.Files[5999].Path);
  EXPECT_EQ(back->Files[5999].SHA256, m.Files[5999].SHA256);
  // One byte changed in the middle is caught.
  std::string changed = json;
  // Flipping the lowest bit changes the byte whatever it is: 'a' (0x61) becomes a backquote
  // (0x60). Overwriting it with a fixed character could leave the document as it was. The
  // signature is still that of the unchanged text.
  changed[json.size() / 2] ^= 1;
  EXPECT_EQ(ErrorOf(Parse(changed, SigFile(json), PublicKey())), kMismatch);
}

// Calls Validate on a Manifest built in memory, without JSON or a signature, to test the duplicate
// and folder rules on a list of 20000 files in 97 folders.
TEST(Validate, DuplicateAmongManyEntries) {
  Manifest m;
  m.Format = 1;
  m.Game = "Tarnwick";
  for (int i = 0; i < 20000; ++i) {
    m.Files.push_back(File{"Data/d" + std::to_string(i % 97) + "/File" + std::to_string(i) + ".pak",
                           i, kHash2, false, 0, ""});
  }
  // The full list must pass first, or the errors below would prove nothing. All entries share one
  // digest, which is allowed: paths must be unique, contents need not be.
  EXPECT_TRUE(m.Validate().has_value());
  // 12345 mod 97 is 26, so the loop has already added "Data/d26/File12345.pak". This entry differs
  // from it in letter case alone.
  m.Files.push_back(File{"data/D26/file12345.PAK", 1, kHash2, false, 0, ""});
  auto st = m.Validate();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "the release list has \"data/D26/file12345.PAK\" twice");
  // A file whose path is a folder of many others, listed last.
  m.Files.pop_back();
  // The duplicate has to go first, or its error could hide this one. "data/D26" matches the folder
  // "Data/d26", which holds 206 of the files (26, 123 and so on up to 19911), and it is written in
  // yet another case.
  m.Files.push_back(File{"data/D26", 1, kHash2, false, 0, ""});
  st = m.Validate();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "the release list has \"data/D26\" both as a file and as a folder");
}

// ---- decoding -----------------------------------------------------------------

TEST(Decode, Numbers) {
  struct Case {
    const char* name;
    std::string s;     // the value of "s"
    int64_t want;      // when ok
    bool decodes;
  };
  // The text of the number decides, not its value: 1.0 and 1e3 are whole numbers and are still
  // refused. Both ends of the int64 range are accepted, and one step beyond either end is an
  // error, not a wrapped value. null counts as decodable and leaves the size at 0.
  const std::vector<Case> cases = {
      {"zero", "0", 0, true},
      {"minus zero", "-0", 0, true},
      {"largest int64", "9223372036854775807", INT64_MAX, true},
      {"smallest int64", "-9223372036854775808", INT64_MIN, true},
      {"fraction", "1.5", 0, false},
      {"integer with a fraction part", "1.0", 0, false},
      {"exponent", "1e3", 0, false},
      {"upper-case exponent", "1E3", 0, false},
      {"exponent with sign", "1e+3", 0, false},
      {"past int64", "9223372036854775808", 0, false},
      {"below int64", "-9223372036854775809", 0, false},
      {"past uint64", "18446744073709551616", 0, false},
      {"huge exponent", "1e400", 0, false},
      {"string", "\"12\"", 0, false},
      {"bool", "true", 0, false},
      {"object", "{}", 0, false},
      {"null leaves zero", "null", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Decode checks neither the signature nor the rules of Validate. So the record can do without
    // a digest, and a negative size comes through as a number.
    auto m = internal::Decode(R"({"format":1,"files":[{"p":"a","s":)" + c.s + "}]}");
    ASSERT_EQ(m.has_value(), c.decodes) << ErrorOf(m);
    if (c.decodes) {
      EXPECT_EQ(m->Files.at(0).Size, c.want);
    } else {
      // The error must name the place by its JSON keys and a zero-based index, so that a bad entry
      // can be found in a long list.
      EXPECT_NE(ErrorOf(m).find("files[0].s"), std::string::npos) << ErrorOf(m);
    }
  }
  // Through Parse: the decoder's text after the fixed prefix, and -1 is a
  // decodable number that validation refuses.
  EXPECT_EQ(ErrorOf(ParseSigned(Doc(R"({"p":"a","s":1e3,"h":")" + kHash + "\"}"))),
            "the release list cannot be read: cannot unmarshal number 1e3 into files[0].s of type "
            "int64");
  EXPECT_EQ(ErrorOf(ParseSigned(Doc(R"({"p":"a","s":-1,"h":")" + kHash + "\"}"))),
            "the release list has a malformed entry for \"a\"");
  // Even the format, whose 1.0 equals the accepted 1, must be written as an integer. Being a
  // decoding error, it is reported ahead of the format and game checks.
  EXPECT_EQ(ErrorOf(ParseSigned(R"({"format":1.0,"game":"g"})")),
            "the release list cannot be read: cannot unmarshal number 1.0 into format of type "
            "int64");
  // Numbers anywhere else are only checked for syntax, as Go does.
  auto m = internal::Decode(R"({"format":1,"extra":[1e400,-0.5e-9,18446744073709551616]})");
  EXPECT_TRUE(m.has_value()) << ErrorOf(m);
}

TEST(Decode, GoFieldMatchingAndNulls) {
  // Keys match without regard to case, unknown keys are skipped whatever
  // they hold, nulls change nothing, and a later key wins.
  const std::string json =
      R"({"FORMAT":1,"Version":"v","cReAtEd":"c","Notes":null,"GAME":"g","Dirs":["d"],)"
      R"("unknown":{"a":[1,{"b":null}],"files":"x"},"x":[[[]]],)"
      R"("Files":[{"P":"a","S":3,"H":"h","Z":true,"C":2,"M":"keep","other":1},)"
      R"({"p":"b","\u017f":7,"p":"c","h":null}, null],)"
      R"("launcher":{"VERSION":"l","Size":4,"SHA256":"s","GZIP":true,"PACKED":1},)"
      R"("\u0066ormat":1})";
  // Uses Decode because the result would not validate: the digests are "h", "s" and empty, and the
  // third file has no path. What is tested here is how keys are matched to fields, with no rule on
  // the values.
  auto m = internal::Decode(json);
  ASSERT_TRUE(m.has_value()) << ErrorOf(m);
  EXPECT_EQ(m->Format, 1);
  EXPECT_EQ(m->Version, "v");
  EXPECT_EQ(m->Created, "c");
  EXPECT_EQ(m->Notes, "");
  EXPECT_EQ(m->Game, "g");
  EXPECT_EQ(m->Dirs, std::vector<std::string>{"d"});
  // Three entries, because the null in the list still takes up a place instead of being skipped.
  ASSERT_EQ(m->Files.size(), 3u);
  const File& a = m->Files[0];
  EXPECT_EQ(a.Path, "a");
  EXPECT_EQ(a.Size, 3);
  EXPECT_EQ(a.SHA256, "h");
  EXPECT_TRUE(a.Gzip);
  EXPECT_EQ(a.Packed, 2);
  EXPECT_EQ(a.Mode, "keep");
  EXPECT_EQ(m->Files[1].Path, "c");  // the later "p" wins
  EXPECT_EQ(m->Files[1].Size, 7);    // U+017F folds to "s"
  EXPECT_EQ(m->Files[1].SHA256, "");
  EXPECT_EQ(m->Files[2].Path, "");  // a null entry is a zero entry
  ASSERT_TRUE(m->launcher.has_value());
  EXPECT_EQ(m->launcher->Version, "l");
  EXPECT_EQ(m->launcher->Size, 4);
  EXPECT_EQ(m->launcher->SHA256, "s");
  EXPECT_TRUE(m->launcher->Gzip);
  EXPECT_EQ(m->launcher->Packed, 1);

  // "launcher": null after a launcher means none; a launcher given twice
  // is decoded into the first, as Go decodes into an existing record.
  auto none = internal::Decode(R"({"launcher":{"size":1},"launcher":null})");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->launcher.has_value());
  auto merged = internal::Decode(R"({"launcher":{"size":1},"launcher":{"version":"v"}})");
  ASSERT_TRUE(merged.has_value() && merged->launcher.has_value());
  EXPECT_EQ(merged->launcher->Size, 1);
  EXPECT_EQ(merged->launcher->Version, "v");
  // A list given twice: the second replaces the first's length.
  auto twice = internal::Decode(R"({"dirs":["a","b","c"],"dirs":["x"]})");
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ(twice->Dirs, std::vector<std::string>{"x"});
  // Keys that only look alike do not match.
  auto near = internal::Decode(R"({"formats":5,"p":"x","file":[1],"s ":1})");
  // Each of these keys would have an effect if it matched: 5 would be stored as the format, and
  // the number in "file" would be a type error inside "files". "p" is a known key inside a file
  // record, but at the top level it is skipped like any unknown key.
  ASSERT_TRUE(near.has_value());
  EXPECT_EQ(near->Format, 0);
  EXPECT_TRUE(near->Files.empty());
}

TEST(Decode, WrongTypes) {
  struct Case {
    std::string json;
    std::string want;
  };
  // The digits are quoted in the message when a number does not fit an int64 field, as with 1.5; a
  // number given for another type is called just "number". Positions are zero-based, so files[1].p
  // is the second record. A wrong type for the whole document has no key to name and is placed in
  // "the release list".
  const std::vector<Case> cases = {
      {R"({"format":"1"})", "cannot unmarshal string into format of type int64"},
      {R"({"version":1})", "cannot unmarshal number into version of type string"},
      {R"({"game":["g"]})", "cannot unmarshal array into game of type string"},
      {R"({"dirs":"a"})", "cannot unmarshal string into dirs of type array"},
      {R"({"dirs":["a",2]})", "cannot unmarshal number into dirs[1] of type string"},
      {R"({"launcher":"x"})", "cannot unmarshal string into launcher of type object"},
      {R"({"launcher":{"gzip":1}})", "cannot unmarshal number into launcher.gzip of type bool"},
      {R"({"launcher":{"size":"1"}})", "cannot unmarshal string into launcher.size of type int64"},
      {R"({"files":{}})", "cannot unmarshal object into files of type array"},
      {R"({"files":[1]})", "cannot unmarshal number into files[0] of type object"},
      {R"({"files":[{},{"p":5}]})", "cannot unmarshal number into files[1].p of type string"},
      {R"({"files":[{"z":"true"}]})", "cannot unmarshal string into files[0].z of type bool"},
      {R"({"files":[{"m":false}]})", "cannot unmarshal bool into files[0].m of type string"},
      {R"({"files":[{"c":1.5}]})", "cannot unmarshal number 1.5 into files[0].c of type int64"},
      {R"([])", "cannot unmarshal array into the release list of type object"},
      {R"("x")", "cannot unmarshal string into the release list of type object"},
      {R"(12)", "cannot unmarshal number into the release list of type object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(ErrorOf(internal::Decode(c.json)), c.want);
  }
}

TEST(Decode, Strings) {
  auto m = internal::Decode(
      R"({"game":"a\"b\\c\/d\b\f\n\r\t\u00e9\u65e5\ud83d\ude00\u0000","version":"日本 ä"})");
  ASSERT_TRUE(m.has_value()) << ErrorOf(m);
  EXPECT_EQ(m->Game, std::string("a\"b\\c/d\b\f\n\r\t\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80\0", 22));
  EXPECT_EQ(m->Version, "日本 ä");

  // Invalid UTF-8 and unpaired surrogates are refused wherever they are.
  const std::vector<std::string> bad = {
      "{\"game\":\"a\xFF\"}",
      "{\"game\":\"\xC3\"}",
      "{\"game\":\"\xC0\xAF\"}",          // overlong "/"
      "{\"game\":\"\xED\xA0\x80\"}",      // encoded surrogate
      "{\"game\":\"\xF4\x90\x80\x80\"}",  // past U+10FFFF
      "{\"x\":\"\x80\"}",
      "{\"\xFE\":1}",
      R"({"game":"\ud800"})",
      R"({"game":"\ud800x"})",
      R"({"game":"\udc00\ud800"})",
      R"({"game":"\ud800\u0041"})",
      R"({"x":["\udfff"]})",
  };
  // Some of these strings are keys or sit under the unknown key "x". Skipped text is therefore
  // checked like text that is kept, and a bad byte cannot hide in a member that is ignored.
  for (const auto& json : bad) {
    SCOPED_TRACE(json);
    auto r = internal::Decode(json);
    ASSERT_FALSE(r.has_value());
    const auto& t = r.error().text();
    EXPECT_TRUE(t.find("invalid UTF-8") != std::string::npos ||
                t.find("unpaired UTF-16 surrogate") != std::string::npos)
        << t;
  }
}

TEST(Decode, MalformedDocuments) {
  // White space is the four JSON characters alone, so the form feed and U+00A0 before the 1 are
  // refused. The document ending in a NUL is given the length 8, seven characters and the NUL, or
  // it would be the valid {"x":1}. The \xC2\xA0 literal is split before the 1 because a hex escape
  // would swallow that digit. The last document is well-formed but nested 20000 deep.
  const std::vector<std::string> docs = {
      "",
      " ",
      "{",
      "}",
      "{\"format\"",
      "{\"format\":",
      "{\"format\":1",
      "{\"format\":1,}",
      "{,}",
      "{\"format\" 1}",
      "{\"format\":1 \"game\":\"g\"}",
      "{format:1}",
      "{'format':1}",
      "{\"format\":01}",
      "{\"format\":1.}",
      "{\"format\":.5}",
      "{\"format\":1e}",
      "{\"format\":-}",
      "{\"format\":NaN}",
      "{\"format\":Infinity}",
      "{\"format\":tru}",
      "{\"format\":nul}",
      "{\"format\":1}x",
      "{\"format\":1}{}",
      "{\"format\":1} /* c */",
      "// c\n{}",
      "\xEF\xBB\xBF{}",
      "{\"game\":\"a\nb\"}",
      "{\"game\":\"a\tb\"}",
      "{\"game\":\"abc}",
      "{\"game\":\"abc\\",
      "{\"game\":\"\\x41\"}",
      "{\"game\":\"\\u12G4\"}",
      "{\"game\":\"\\u12\"}",
      "{\"files\":[}",
      "{\"files\":[,]}",
      "{\"files\":[{},]}",
      "{\"files\":[{}{}]}",
      "{\"files\":[{\"p\":\"a\"]}",
      "{\"x\":[1,]}",
      "{\"x\":[1 2]}",
      "{\"x\":{\"a\"}}",
      "{\"x\":{\"a\":}}",
      "{\"x\":{1:2}}",
      "{\"x\":\"\\q\"}",
      "{\"x\":[\"a\x01\"]}",
      "{\"x\":\x0c1}",
      "{\"x\":\xC2\xA0" "1}",
      std::string("{\"x\":1}\0", 8),
      "{\"x\":" + std::string(20000, '[') + std::string(20000, ']') + "}",
  };
  for (const auto& json : docs) {
    // Shows at most the first 40 bytes, since the nested document is over 40000 characters long.
    SCOPED_TRACE(json.substr(0, 40));
    auto r = internal::Decode(json);
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().text().empty());
    // What nlohmann thinks of it: every one of these is also invalid JSON
    // for an independent reader. The exceptions: the depth case, which is
    // only a limit; nlohmann skips a byte order mark and stops at a NUL,
    // where Go's reader (like this one) refuses both.
    const bool nlohmann_differs = !json.empty() && (json[0] == '\xEF' || json.back() == '\0');
    // The size test leaves out the deeply nested document, which is valid JSON and is refused here
    // for its depth alone.
    if (json.size() < 1000 && !nlohmann_differs) {
      EXPECT_FALSE(nlohmann::json::accept(json));
    }
  }
  // Offsets count from zero: in {"format":1,} the comma is byte 11 and the closing brace, the
  // character that does not belong there, is byte 12. An input that simply ends has no such
  // character and gets a text without an offset.
  EXPECT_EQ(ErrorOf(internal::Decode("{\"format\":1,}")),
            "invalid character '}' looking for beginning of object key string at byte offset 12");
  EXPECT_EQ(ErrorOf(internal::Decode("{\"format\":1")), "unexpected end of JSON input");
  // Deep nesting below the limit is fine.
  auto deep = internal::Decode("{\"x\":" + std::string(5000, '[') + std::string(5000, ']') + "}");
  EXPECT_TRUE(deep.has_value()) << ErrorOf(deep);
}

// Records in the encoder's own layout are read by a shorter road; every
// record must come out exactly as the general reading gives it, which a
// space after the record's '{' forces. Errors are compared without their
// byte offsets, which the space moves.
TEST(Decode, EncodedRecordsReadAsTheGeneralReadingReadsThem) {
  const std::string h(64, 'a');
  // The first records use the encoder's layout with values of every sort: escapes, non-ASCII text
  // and sizes up to the end of int64. The others leave that layout at different points, by a bad
  // number, a wrong type, a repeated or unknown key, a missing digest, a stray space or a missing
  // brace, so a shortcut has to give up in the middle of a record without leaving half-read values
  // behind.
  const std::string records[] = {
      R"({"p":"a/b.txt","s":12,"h":")" + h + R"("})",
      R"({"p":"a","s":0,"h":")" + h + R"(","z":true,"c":7,"m":"keep"})",
      R"({"p":"a","s":1,"h":")" + h + R"(","z":false})",
      R"({"p":"a\u00e9\n\"q\"","s":1,"h":")" + h + R"(","m":"\u006beep"})",
      R"({"p":"é/✓","s":999999999999999999,"h":")" + h + R"("})",
      R"({"p":"a","s":9223372036854775807,"h":")" + h + R"("})",
      R"({"p":"a","s":9223372036854775808,"h":")" + h + R"("})",
      R"({"p":"a","s":-1,"h":")" + h + R"("})",
      R"({"p":"a","s":01,"h":")" + h + R"("})",
      R"({"p":"a","s":1.5,"h":")" + h + R"("})",
      R"({"p":"a","s":"1","h":")" + h + R"("})",
      R"({"p":"a","s":1,"h":")" + std::string(64, 'A') + R"("})",
      R"({"p":"a","s":1,"h":")" + h.substr(1) + R"("})",
      R"({"p":"a","s":1,"h":")" + h + R"(","c":-3})",
      R"({"p":"a","s":1,"h":")" + h + R"(","z":1})",
      R"({"p":"a","s":1,"h":")" + h + R"(","z":tru})",
      R"({"p":"a","s":1,"h":")" + h + R"(","m":7})",
      R"({"p":"a","s":1,"h":")" + h + R"(","p":"b"})",
      R"({"p":"a","s":1,"h":")" + h + R"(","x":[1]})",
      R"({"p":"a","s":1,"h":")" + h + R"(" })",
      R"({"p":"a","s":1,"h":")" + h + R"(",})",
      R"({"p":"a","s":1,"h":")" + h + R"(")",
      R"({"p":"a","s":1})",
      R"({"p":null,"s":1,"h":")" + h + R"("})",
      R"({"p":"\ud800","s":1,"h":")" + h + R"("})",
      "{\"p\":\"a\xff\",\"s\":1,\"h\":\"" + h + "\"}",
      R"({"P":"a","S":1,"H":")" + h + R"("})",
  };
  // Cuts the text at the offset and leaves texts without one unchanged, so that what remains is
  // the kind of error and the field it names.
  auto no_offsets = [](std::string text) {
    const size_t at = text.find(" at byte offset ");
    return at == std::string::npos ? text : text.substr(0, at);
  };
  for (const std::string& rec : records) {
    SCOPED_TRACE(rec);
    // A record before it, so that a shortcut cannot lean on a fresh entry.
    const std::string head = R"({"format":1,"files":[{"p":"first","s":5,"h":")" + h + R"("},)";
    auto shortcut = internal::Decode(head + rec + "]}");
    // Drops the record's own '{' and puts "{ " in its place, so the two documents differ by that
    // one space and must mean the same.
    auto general = internal::Decode(head + "{ " + rec.substr(1) + "]}");
    ASSERT_EQ(shortcut.has_value(), general.has_value()) << ErrorOf(shortcut) << " / "
                                                         << ErrorOf(general);
    // Both readings failed at this point, because the ASSERT above requires the same outcome.
    // There are no files to compare, so the loop goes on to the next record.
    if (!shortcut) {
      EXPECT_EQ(no_offsets(ErrorOf(shortcut)), no_offsets(ErrorOf(general)));
      continue;
    }
    ASSERT_EQ(shortcut->Files.size(), general->Files.size());
    // Starts at 0 so that the "first" record is compared too; reading the second must not disturb
    // it.
    for (size_t i = 0; i < shortcut->Files.size(); ++i) {
      const File& a = shortcut->Files[i];
      const File& b = general->Files[i];
      EXPECT_EQ(a.Path, b.Path);
      EXPECT_EQ(a.Size, b.Size);
      EXPECT_EQ(a.SHA256, b.SHA256);
      EXPECT_EQ(a.Gzip, b.Gzip);
      EXPECT_EQ(a.Packed, b.Packed);
      EXPECT_EQ(a.Mode, b.Mode);
    }
  }
}

// The hand-written reader must agree with an independent JSON reader on
// what is well-formed. Values sit under an unknown key, where any type is
// allowed, so only syntax (and UTF-8) decides. Documents are mutated at
// random from seeds that exercise every construct.
TEST(Decode, AgreesWithNlohmannOnMutatedDocuments) {
  const std::vector<std::string> seeds = {
      R"({"x":{"a":[1,-2.5e+3,0,true,false,null,"s\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"],"b":{}}})",
      R"({"x":[[],{},[{"k":"v"}],"",-0,1E5,0.001]})",
      R"({"x":"日本語 ä ✓","y":12345678901234567890})",
      R"({ "x" : [ 1 , 2 ] , "z" : { "q" : null } })",
      R"({"format":1,"files":[{"p":"a","s":1,"h":"x","z":true,"c":0,"m":"","q":[1,{"r":null}]},)"
      R"({"P":"b","\u0073":2}],"launcher":{"size":2,"x":{}},"dirs":["d",null],"game":"g"})",
  };
  std::mt19937 rng(20261221);
  // Mostly characters with a meaning in JSON, so that edits often hit the grammar. C3 and A9 form
  // one character together but are inserted singly, which gives incomplete UTF-8. FF is never
  // valid in UTF-8, and 01 is a control character that a string may not hold unescaped.
  const std::string alphabet = "{}[],:\"\\ \n0123456789-+.eEtrufalsn\x7f\xC3\xA9\xFF\x01u";
  int checked = 0, accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string doc = seeds[rng() % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 3);
    // One to three edits. The loop stops when the document has become empty, because a remainder
    // by a size of zero is undefined.
    for (int e = 0; e < edits && !doc.empty(); ++e) {
      const size_t at = rng() % doc.size();
      switch (rng() % 3) {
        // Removes one or two bytes. At the last byte erase takes just what is there, so the count
        // may reach past the end.
        case 0: doc.erase(at, 1 + rng() % 2); break;
        case 1: doc.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
        default: doc[at] = alphabet[rng() % alphabet.size()];
      }
    }
    bool theirs;
    // parse is used here instead of accept because its exceptions tell a number beyond the range
    // of a double from a syntax error. By default it throws on failure, so returning at all means
    // the document is well-formed.
    try {
      theirs = !nlohmann::json::parse(doc).is_discarded();
    } catch (const nlohmann::json::out_of_range&) {
      continue;  // a number too large for a double: valid JSON that nlohmann refuses
    } catch (const nlohmann::json::parse_error&) {
      theirs = false;
    }
    // Only documents that are objects can be read as a release list; the
    // rest must be refused either way.
    const bool object = theirs && nlohmann::json::parse(doc).is_object();
    auto ours = internal::Decode(doc);
    // Known keys in a mutated object may get values of the wrong type; those
    // are type errors, not syntax errors, so compare on syntax only.
    if (!ours.has_value() && ours.error().text().rfind("cannot unmarshal", 0) == 0) {
      // A type error is acceptable only for a document that is well-formed as a whole. If the text
      // also had a syntax error, even a later one, the syntax error would have to be the one
      // reported.
      EXPECT_TRUE(theirs) << doc;
      continue;
    }
    ++checked;
    if (object) ++accepted;
    EXPECT_EQ(ours.has_value(), object) << doc << "\n" << ErrorOf(ours);
  }
  // The mutations must have produced a fair share of both outcomes.
  EXPECT_GT(checked, 10000);
  EXPECT_GT(accepted, 1000);
  EXPECT_LT(accepted, checked - 1000);
}

// ---- writer --------------------------------------------------------------------

TEST(Encode, CompactKeysInOrderOptionalOmitted) {
  // Compares whole strings, so the key order, the absence of white space and the omission of empty
  // members are all fixed. A change in the layout matters beyond this test, because the decoder
  // has a shorter way for records written like this.
  Manifest m;
  m.Format = 1;
  m.Version = "1.0";
  m.Created = "now";
  m.Game = "Tarnwick";
  m.Files.push_back(File{"a", 1, kHash, false, 0, ""});
  EXPECT_EQ(Encode(m), R"({"format":1,"version":"1.0","created":"now","game":"Tarnwick","files":[{"p":"a","s":1,"h":")" +
                           kHash + R"("}]})");
  m.Notes = "n";
  m.Dirs = {"d"};
  // The braces fill the fields in the order in which the struct declares them, so reordering the
  // struct changes what these values mean. Gzip false and Packed 0 leave out "gzip" and "packed".
  m.launcher = Launcher{"2", 5, kHash2, false, 0};
  m.Files[0].Gzip = true;
  m.Files[0].Packed = 3;
  m.Files[0].Mode = "keep";
  EXPECT_EQ(Encode(m),
            R"({"format":1,"version":"1.0","created":"now","notes":"n","game":"Tarnwick","dirs":["d"],)"
            R"("launcher":{"version":"2","size":5,"sha256":")" +
                kHash2 + R"("},"files":[{"p":"a","s":1,"h":")" + kHash +
                R"(","z":true,"c":3,"m":"keep"}]})");
  // "files" is not one of the optional keys: an empty list is written as [] and not left out.
  m.Files.clear();
  EXPECT_NE(Encode(m).find(R"("files":[])"), std::string::npos);
}

TEST(Encode, ParseReadsItBack) {
  Manifest m;
  m.Format = 1;
  // The texts need every kind of care in writing: quotes, a backslash, a line break, a tab, a
  // control character and U+2028. They must come back byte for byte.
  m.Version = "v\"1\"\\";
  m.Created = "2026-12-21T10:00:00Z";
  m.Notes = "line\nbreak\ttab \x01 \xE2\x80\xA8 日本";
  m.Game = "Tarnwick";
  m.Dirs = {"Logs", "System/Fonts"};
  // INT64_MAX shows that sizes are not passed through a double, which holds whole numbers exactly
  // only up to 2^53 and would round this one to 2^63.
  m.launcher = Launcher{"1.0.8", INT64_MAX, kHash2, true, 77};
  m.Files.push_back(File{"BrellinClient.exe", 123456789012, kHash, true, 99, ""});
  m.Files.push_back(File{"Data/\xC3\xA4/x y.pak", 0, kHash2, false, 0, "keep"});
  const std::string json = Encode(m);
  // An independent reader must accept the text as well. Otherwise the writer and the reader here
  // could share a mistake and still agree.
  EXPECT_TRUE(nlohmann::json::accept(json));
  auto back = ParseSigned(json);
  ASSERT_TRUE(back.has_value()) << ErrorOf(back);
  EXPECT_EQ(back->Version, m.Version);
  EXPECT_EQ(back->Created, m.Created);
  EXPECT_EQ(back->Notes, m.Notes);
  EXPECT_EQ(back->Game, m.Game);
  EXPECT_EQ(back->Dirs, m.Dirs);
  ASSERT_TRUE(back->launcher.has_value());
  EXPECT_EQ(back->launcher->Size, INT64_MAX);
  EXPECT_EQ(back->launcher->Packed, 77);
  EXPECT_TRUE(back->launcher->Gzip);
  ASSERT_EQ(back->Files.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(back->Files[i].Path, m.Files[i].Path);
    EXPECT_EQ(back->Files[i].Size, m.Files[i].Size);
    EXPECT_EQ(back->Files[i].SHA256, m.Files[i].SHA256);
    EXPECT_EQ(back->Files[i].Gzip, m.Files[i].Gzip);
    EXPECT_EQ(back->Files[i].Packed, m.Files[i].Packed);
    EXPECT_EQ(back->Files[i].Mode, m.Files[i].Mode);
  }
  // Bytes that are not UTF-8 cannot be written in JSON: they become U+FFFD.
  Manifest bad;
  // The literal is split because "\xFFb" would be read as one longer hex escape.
  bad.Notes = "a\xFF" "b";
  // Decoded directly, since this Manifest has format 0 and no game and Parse would refuse it. The
  // single bad byte comes back as one U+FFFD, the bytes EF BF BD, between the untouched a and b.
  auto decoded = internal::Decode(Encode(bad));
  ASSERT_TRUE(decoded.has_value()) << ErrorOf(decoded);
  EXPECT_EQ(decoded->Notes, "a\xEF\xBF\xBD" "b");
}

}  // namespace
}  // namespace manifest

namespace manifest {
namespace {

// The rollback and freeze members: optional, signed with the rest, written
// only when set, and read back; a decoder that does not know a member skips
// it, which is what launchers before them rely on.
TEST(Freshness, SerialAndExpiresRoundTrip) {
  Manifest m;
  m.Format = 1;
  m.Version = "2.0";
  m.Game = "Tarnwick";
  // With Serial 0 and an empty Expires neither key is written, so a release without them looks the
  // same as one from before they existed.
  const std::string bare = Encode(m);
  EXPECT_EQ(bare.find("serial"), std::string::npos);
  EXPECT_EQ(bare.find("expires"), std::string::npos);

  m.Serial = 42;
  m.Expires = "2027-01-20T15:53:16Z";
  const std::string json = Encode(m);
  // Searching for both members as one piece of text also fixes that they stand side by side in
  // this order, with the serial as a bare number.
  EXPECT_NE(json.find(R"("serial":42,"expires":"2027-01-20T15:53:16Z")"), std::string::npos)
      << json;
  auto back = ParseSigned(json);
  ASSERT_TRUE(back.has_value()) << ErrorOf(back);
  EXPECT_EQ(back->Serial, 42);
  EXPECT_EQ(back->Expires, "2027-01-20T15:53:16Z");

  // Members this launcher does not know, of any type, are skipped the same
  // way; the known ones keep their values.
  auto future = ParseSigned(Doc(Entry("a"), R"(,"serial":3,"mirror":{"x":[1,2]},"epoch":"e")"));
  ASSERT_TRUE(future.has_value()) << ErrorOf(future);
  EXPECT_EQ(future->Serial, 3);
  EXPECT_EQ(future->Files.size(), 1u);
}

TEST(Freshness, ValidateRefusesBadMembers) {
  struct Case {
    std::string extra, want;
  } cases[] = {
      {R"(,"serial":-1)", "the release list has a negative serial number -1"},
      {R"(,"serial":1.5)", "the release list cannot be read: "},
      {R"(,"serial":"7")", "the release list cannot be read: "},
      {R"(,"expires":"tomorrow")", R"(the release list has a malformed expiry time "tomorrow")"},
      {R"(,"expires":"2027-02-29T00:00:00Z")",
       R"(the release list has a malformed expiry time "2027-02-29T00:00:00Z")"},
      {R"(,"expires":"2027-01-20 15:53:16Z")",
       R"(the release list has a malformed expiry time "2027-01-20 15:53:16Z")"},
      {R"(,"expires":"2027-01-20T15:53:16")",
       R"(the release list has a malformed expiry time "2027-01-20T15:53:16")"},
      {R"(,"serial":0,"expires":"")", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    auto m = ParseSigned(Doc(Entry("a"), c.extra));
    if (c.want.empty()) {
      EXPECT_TRUE(m.has_value()) << ErrorOf(m);
    } else {
      // Compares just the beginning, as long as `want`. For the decoding errors this checks the
      // fixed prefix and leaves the decoder's own text open; the other texts are given in full.
      EXPECT_EQ(ErrorOf(m).substr(0, c.want.size()), c.want);
    }
  }
}

TEST(Freshness, ExpiryTimes) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2026-12-21T15:53:16Z", 1797868396},
      {"2026-12-21T15:53:16.250Z", 1797868396},
      {"2026-12-21T17:53:16+02:00", 1797868396},
      {"2026-12-21T10:23:16-05:30", 1797868396},
      {"2024-02-29T00:00:00Z", 1709164800},
      {"2100-02-29T00:00:00Z", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-12-21T24:00:00Z", std::nullopt},
      {"2026-12-21T15:53:16+2:00", std::nullopt},
      {"2026-12-21T15:53:16.Z", std::nullopt},
      {"", std::nullopt},
  };
  // A fraction of a second is dropped, not rounded. An offset is taken off to reach UTC:
  // 17:53:16+02:00 and 10:23:16-05:30 are both 15:53:16Z. 2100 is divisible by 100 but not by 400,
  // so it has no February 29. Hour 24, an offset hour of one digit and a fraction without digits
  // are refused.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseExpires(c.text), c.want);
  }
  // 951782400 is 2000-02-29, a leap day in a year divisible by 400. 4102444799 is
  // 2099-12-31T23:59:59Z, past the range of a signed 32-bit time. Both directions must agree to
  // the second.
  for (int64_t t : {int64_t{0}, int64_t{951782400}, int64_t{1797868396}, int64_t{4102444799}}) {
    EXPECT_EQ(ParseExpires(FormatExpires(t)), t) << FormatExpires(t);
  }
  // Fixes the text itself. The loop above would also pass if writing and reading were wrong in the
  // same way.
  EXPECT_EQ(FormatExpires(1797868396), "2026-12-21T15:53:16Z");
}

}  // namespace
}  // namespace manifest
