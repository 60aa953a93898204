// Tests of quillfen-tool's release commands (keygen, publish, verify). Each
// test runs the real executable on real folders and then checks what it
// wrote on its own: the release list is decompressed here with zlib, its
// signature checked with manifest::Parse, and every object hashed here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/strings.h"
#include "crypto/crypto.h"
#include "manifest/decode.h"
#include "manifest/manifest.h"
#include "testsupport/process.h"
#include "testsupport/release.h"
#include "testsupport/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::CommandResult;
using testsupport::Gzip;
using testsupport::ReadFileForTest;
using testsupport::RunCommand;
using testsupport::TempDir;
using testsupport::WriteFileForTest;

const std::string kTool = QUILLFEN_TEST_BINARY_DIR "/tools/quillfen-tool";
const std::string kKeyFile = QUILLFEN_TEST_DEV_KEY_FILE;
const std::string kReleaseKey = QUILLFEN_TEST_RELEASE_KEY;

CommandResult Tool(std::vector<std::string> args) {
  args.insert(args.begin(), kTool);
  return RunCommand(args);
}

std::string Describe(const CommandResult& r) {
  return "exit " + std::to_string(r.exit_code) + "\nstdout: " + r.out + "\nstderr: " + r.err +
         (r.error.empty() ? "" : "\nerror: " + r.error);
}

// gunzip written here rather than borrowed from the tool, so a fault in the
// tool's own gzip code cannot hide itself.
std::string Gunzip(const std::string& data) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[65536];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END) << "not a complete gzip stream";
  EXPECT_EQ(zs.avail_in, 0u) << "data after the gzip stream";
  inflateEnd(&zs);
  return out;
}

std::string PublicKeyBytes(const std::string& hex) {
  auto k = common::HexDecode(hex);
  EXPECT_TRUE(k.has_value()) << hex;
  return k.value_or("");
}

// Base64 both ways, written here so that a fault in the tool's PEM code
// cannot hide itself.
std::string Base64(std::string_view in) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<uint8_t>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<uint8_t>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

std::string Unbase64(std::string_view in) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = c >= 'A' && c <= 'Z'   ? c - 'A'
            : c >= 'a' && c <= 'z' ? c - 'a' + 26
            : c >= '0' && c <= '9' ? c - '0' + 52
            : c == '+'             ? 62
            : c == '/'             ? 63
                                   : -1;
    if (v < 0) continue;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

// DER prefixes of an Ed25519 PKCS#8 private key and SubjectPublicKeyInfo.
const std::string kPkcs8Prefix("\x30\x2e\x02\x01\x00\x30\x05\x06\x03\x2b\x65\x70\x04\x22\x04\x20",
                               16);
const std::string kSpkiPrefix("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12);

std::string Pem(const std::string& label, const std::string& der) {
  return "-----BEGIN " + label + "-----\n" + Base64(der) + "\n-----END " + label + "-----\n";
}

// The 32-byte seed in a private key file (a PEM "PRIVATE KEY").
std::string SeedOfKeyFile(const fs::path& file) {
  std::string text = ReadFileForTest(file);
  std::smatch m;
  EXPECT_TRUE(std::regex_match(
      text, m,
      std::regex("-----BEGIN PRIVATE KEY-----\n([A-Za-z0-9+/=]{64})\n-----END PRIVATE KEY-----\n")))
      << "not a PEM private key: " << file;
  std::string der = Unbase64(m.size() > 1 ? m[1].str() : "");
  EXPECT_EQ(der.size(), 48u);
  EXPECT_EQ(der.substr(0, 16), kPkcs8Prefix);
  return der.size() == 48 ? der.substr(16) : std::string(32, '\0');
}

// The release in `dir`, verified here with manifest::Parse.
manifest::Manifest ReadRelease(const fs::path& dir, const std::string& key_hex = kReleaseKey) {
  std::string json = Gunzip(ReadFileForTest(dir / "manifest.json.gz"));
  std::string sig = ReadFileForTest(dir / "manifest.sig");
  auto m = manifest::Parse(json, sig, PublicKeyBytes(key_hex));
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().text());
  return m.value_or(manifest::Manifest{});
}

std::string RandomData(size_t n, uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = gen();
    for (size_t k = 0; k < 8 && i + k < n; ++k) s[i + k] = static_cast<char>(v >> (8 * k));
  }
  return s;
}

std::string Compressible(size_t n) {
  std::string s;
  for (int i = 0; s.size() < n; ++i) {
    s += "Tarnwick asset record " + std::to_string(i % 97) + ": the quick brown fox\n";
  }
  s.resize(n);
  return s;
}

// Every object file under RELEASE/objects, by its relative name.
std::map<std::string, fs::path> ObjectFiles(const fs::path& release) {
  std::map<std::string, fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(release / "objects", ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file()) out[fs::relative(it->path(), release).string()] = it->path();
  }
  return out;
}

// A game folder with the shapes a real one has: a few hundred small files
// in nested folders, an empty folder, an empty file, a large compressible
// file, an incompressible one and the client's options file.
struct GameFolder {
  std::map<std::string, std::string> files;  // release path -> content
  std::set<std::string> dirs;

  void Add(const std::string& path, std::string content) {
    files[path] = std::move(content);
    for (size_t p = path.find('/'); p != std::string::npos; p = path.find('/', p + 1)) {
      dirs.insert(path.substr(0, p));
    }
  }
  void WriteTo(const fs::path& root) const {
    fs::create_directories(root);
    for (const auto& d : dirs) fs::create_directories(root / d);
    for (const auto& [p, c] : files) WriteFileForTest(root / p, c);
  }
};

GameFolder MakeGame() {
  GameFolder g;
  for (int i = 0; i < 300; ++i) {
    std::string dir = "data/zone" + std::to_string(i % 7) + "/set" + std::to_string(i % 3);
    g.Add(dir + "/item" + std::to_string(i) + ".txt",
          "item " + std::to_string(i) + "\n" + std::string(static_cast<size_t>(i % 50), 'x'));
  }
  g.Add("BrellinClient.exe", RandomData(300000, 1) + Compressible(100000));
  g.Add("ClientOpt.txt", "Resolution=1024x768\n");
  g.Add("System/StrTable.txt", "1\tHello\n2\tWorld\n");
  g.Add("empty.dat", "");
  g.Add("music/theme.raw", RandomData(1 << 20, 2));
  g.Add("maps/world.map", Compressible(6 << 20));
  g.Add(".hidden/first.cfg", "dot folders are allowed\n");
  g.dirs.insert("logs/empty");  // an empty folder, with its parent
  g.dirs.insert("logs");
  return g;
}

class PublishedRelease : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(kKeyFile.empty()) << "the build has no development key";
    game_ = MakeGame();
    game_.WriteTo(tmp_ / "game");
    launcher_ = RandomData(50000, 3) + Compressible(200000);
    WriteFileForTest(tmp_ / "Quillfen", launcher_);
  }

  CommandResult Publish(const std::string& version, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"publish",
                                     (tmp_ / "game").string(),
                                     (tmp_ / "release").string(),
                                     "--key",
                                     kKeyFile,
                                     "--version",
                                     version};
    args.insert(args.end(), extra.begin(), extra.end());
    return Tool(args);
  }

  TempDir tmp_;
  GameFolder game_;
  std::string launcher_;
};

TEST_F(PublishedRelease, ListObjectsAndSignatureAreWhatTheLauncherNeeds) {
  CommandResult r =
      Publish("1.2.0", {"--launcher", (tmp_ / "Quillfen").string(), "--launcher-version", "1.0.8",
                        "--keep", "ClientOpt.txt", "--notes", "First release", "--jobs", "3"});
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  fs::path release = tmp_ / "release";

  // The signature file: 128 lowercase hex digits and a line feed.
  EXPECT_TRUE(
      std::regex_match(ReadFileForTest(release / "manifest.sig"), std::regex("[0-9a-f]{128}\n")));

  manifest::Manifest m = ReadRelease(release);
  EXPECT_EQ(m.Format, 1);
  EXPECT_EQ(m.Version, "1.2.0");
  EXPECT_EQ(m.Notes, "First release");
  EXPECT_EQ(m.Game, "Tarnwick");
  EXPECT_TRUE(std::regex_match(m.Created, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << m.Created;
  EXPECT_EQ(std::set<std::string>(m.Dirs.begin(), m.Dirs.end()), game_.dirs);
  EXPECT_TRUE(std::is_sorted(m.Dirs.begin(), m.Dirs.end()));

  // Entries: every file once, in sorted path order, with its own size and hash.
  ASSERT_EQ(m.Files.size(), game_.files.size());
  auto want = game_.files.begin();
  int64_t total = 0;
  for (const manifest::File& f : m.Files) {
    SCOPED_TRACE(f.Path);
    EXPECT_EQ(f.Path, want->first);
    EXPECT_EQ(f.Size, static_cast<int64_t>(want->second.size()));
    EXPECT_EQ(f.SHA256, crypto::Sha256Hex(want->second));
    EXPECT_EQ(f.Mode, f.Path == "ClientOpt.txt" ? "keep" : "");
    total += f.Size;
    ++want;
  }

  // Objects: each named entry's object holds exactly its content; gzip only
  // where it is smaller.
  std::map<std::string, const manifest::File*> by_path;
  for (const manifest::File& f : m.Files) by_path[f.Path] = &f;
  for (const manifest::File& f : m.Files) {
    SCOPED_TRACE(f.Path);
    std::string name = "objects/" + f.SHA256.substr(0, 2) + "/" + f.SHA256;
    fs::path object = release / (name + (f.Gzip ? ".gz" : ""));
    ASSERT_TRUE(fs::is_regular_file(object));
    std::string stored = ReadFileForTest(object);
    if (f.Gzip) {
      EXPECT_EQ(f.Packed, static_cast<int64_t>(stored.size()));
      EXPECT_LT(f.Packed, f.Size);
      EXPECT_EQ(Gunzip(stored), game_.files[f.Path]);
    } else {
      EXPECT_EQ(stored, game_.files[f.Path]);
    }
  }
  const manifest::File& big = *by_path.at("maps/world.map");
  EXPECT_TRUE(big.Gzip);
  EXPECT_LT(big.Packed, big.Size / 10);
  const manifest::File& noise = *by_path.at("music/theme.raw");
  EXPECT_FALSE(noise.Gzip);
  EXPECT_EQ(noise.Packed, 0);
  EXPECT_FALSE(
      fs::exists(release / ("objects/" + noise.SHA256.substr(0, 2) + "/" + noise.SHA256 + ".gz")));
  EXPECT_FALSE(by_path.at("empty.dat")->Gzip);

  // The launcher entry and its object.
  ASSERT_TRUE(m.launcher.has_value());
  EXPECT_EQ(m.launcher->Version, "1.0.8");
  EXPECT_EQ(m.launcher->Size, static_cast<int64_t>(launcher_.size()));
  EXPECT_EQ(m.launcher->SHA256, crypto::Sha256Hex(launcher_));
  ASSERT_TRUE(m.launcher->Gzip);  // its second part compresses well
  std::string launcher_object = ReadFileForTest(
      release / ("objects/" + m.launcher->SHA256.substr(0, 2) + "/" + m.launcher->SHA256 + ".gz"));
  EXPECT_EQ(m.launcher->Packed, static_cast<int64_t>(launcher_object.size()));
  EXPECT_EQ(Gunzip(launcher_object), launcher_);

  // Every file in the object store, looked at independently of the list:
  // named by the hash of its content, and no temporary file left behind.
  std::set<std::string> expected_shas;
  for (const manifest::File& f : m.Files) expected_shas.insert(f.SHA256);
  expected_shas.insert(m.launcher->SHA256);
  std::set<std::string> seen;
  for (const auto& [name, path] : ObjectFiles(release)) {
    SCOPED_TRACE(name);
    std::string file = path.filename().string();
    bool gz = common::EndsWith(file, ".gz");
    std::string sha = gz ? file.substr(0, file.size() - 3) : file;
    EXPECT_TRUE(manifest::internal::validSHA(sha));
    EXPECT_EQ(path.parent_path().filename().string(), sha.substr(0, 2));
    std::string content = ReadFileForTest(path);
    EXPECT_EQ(crypto::Sha256Hex(gz ? Gunzip(content) : content), sha);
    seen.insert(sha);
  }
  EXPECT_EQ(seen, expected_shas);
  for (const auto& e : fs::directory_iterator(release)) {
    EXPECT_FALSE(common::StartsWith(e.path().filename().string(), ".tmp-")) << e.path();
  }

  // verify agrees, with and without --objects, and says what it checked.
  std::string summary = "version 1.2.0: " + std::to_string(m.Files.size()) + " files, " +
                        std::to_string(total) + " bytes\n";
  CommandResult v = Tool({"verify", release.string(), "--key", kReleaseKey});
  EXPECT_EQ(v.exit_code, 0) << Describe(v);
  EXPECT_EQ(v.out, summary);
  CommandResult vo = Tool({"verify", release.string(), "--key", kReleaseKey, "--objects"});
  EXPECT_EQ(vo.exit_code, 0) << Describe(vo);
  EXPECT_TRUE(common::StartsWith(vo.out, summary)) << vo.out;

  // The two-file form reads the plain JSON, and --key may name a file.
  WriteFileForTest(tmp_ / "m.json", Gunzip(ReadFileForTest(release / "manifest.json.gz")));
  WriteFileForTest(tmp_ / "release.pub", kReleaseKey + "\n");
  CommandResult vf =
      Tool({"verify", (tmp_ / "m.json").string(), (release / "manifest.sig").string(), "--key",
            (tmp_ / "release.pub").string()});
  EXPECT_EQ(vf.exit_code, 0) << Describe(vf);
  EXPECT_EQ(vf.out, summary);
}

struct ObjectStamp {
  ino_t inode;
  int64_t mtime_ns;
  bool operator==(const ObjectStamp&) const = default;
};

std::map<std::string, ObjectStamp> Stamps(const fs::path& release) {
  std::map<std::string, ObjectStamp> out;
  for (const auto& [name, path] : ObjectFiles(release)) {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    out[name] = {st.st_ino,
                 static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  }
  return out;
}

TEST_F(PublishedRelease, NextReleaseWritesOnlyWhatChanged) {
  ASSERT_EQ(Publish("1.0.0").exit_code, 0);
  fs::path release = tmp_ / "release";
  auto before = Stamps(release);

  // One file changed, one added, one removed, one copy of existing content.
  std::string changed = Compressible(3 << 20) + "patched";
  WriteFileForTest(tmp_ / "game/maps/world.map", changed);
  WriteFileForTest(tmp_ / "game/data/new.txt", "a new file\n");
  fs::remove(tmp_ / "game/empty.dat");
  WriteFileForTest(tmp_ / "game/copy.txt", game_.files["System/StrTable.txt"]);

  // While another publish holds the folder, nothing is written.
  std::string list_before = ReadFileForTest(release / "manifest.json.gz");
  {
    int fd = ::open(release.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    CommandResult busy = Publish("1.0.1");
    ::close(fd);
    EXPECT_EQ(busy.exit_code, 1) << Describe(busy);
    EXPECT_NE(busy.err.find("another publish is writing to"), std::string::npos) << busy.err;
    EXPECT_EQ(ReadFileForTest(release / "manifest.json.gz"), list_before);
    EXPECT_EQ(Stamps(release), before);
  }

  // Leftovers of an interrupted publish are cleared by the next one.
  auto some_object = before.begin()->first;
  fs::path leftover = release / fs::path(some_object).parent_path() / ".tmp-123";
  WriteFileForTest(leftover, "half an object");
  WriteFileForTest(release / ".tmp-456", "half a list");

  CommandResult r = Publish("1.0.1");
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_NE(r.out.find("objects: 2 written"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_FALSE(fs::exists(release / ".tmp-456"));
  auto after = Stamps(release);

  // Old objects untouched (same inode, same time); exactly two new ones.
  std::set<std::string> added;
  for (const auto& [name, stamp] : after) {
    auto old = before.find(name);
    if (old == before.end()) {
      added.insert(name);
    } else {
      EXPECT_EQ(stamp, old->second) << name << " was rewritten";
    }
  }
  EXPECT_EQ(before.size() + 2, after.size());
  std::string sha_changed = crypto::Sha256Hex(changed);
  std::string sha_new = crypto::Sha256Hex("a new file\n");
  EXPECT_EQ(added, (std::set<std::string>{
                       "objects/" + sha_changed.substr(0, 2) + "/" + sha_changed + ".gz",
                       "objects/" + sha_new.substr(0, 2) + "/" + sha_new}));

  manifest::Manifest m = ReadRelease(release);
  EXPECT_EQ(m.Version, "1.0.1");
  EXPECT_EQ(m.Files.size(), game_.files.size() + 1);  // +new +copy -empty
  CommandResult v = Tool({"verify", release.string(), "--key", kReleaseKey, "--objects"});
  EXPECT_EQ(v.exit_code, 0) << Describe(v);
}

TEST_F(PublishedRelease, DamagedObjectIsReplacedAndVerifyNamesIt) {
  ASSERT_EQ(Publish("1.0.0").exit_code, 0);
  fs::path release = tmp_ / "release";
  manifest::Manifest m = ReadRelease(release);
  auto object = [&](const std::string& path) {
    for (const manifest::File& f : m.Files) {
      if (f.Path == path) {
        return release /
               ("objects/" + f.SHA256.substr(0, 2) + "/" + f.SHA256 + (f.Gzip ? ".gz" : ""));
      }
    }
    ADD_FAILURE() << path << " is not in the list";
    return fs::path();
  };
  fs::path noise = object("music/theme.raw");
  fs::path map = object("maps/world.map");
  fs::path strings = object("System/StrTable.txt");

  // A cut-off raw object, a gzip object cut in the middle, a missing one,
  // and one whose size is right but whose content is not.
  std::string noise_content = ReadFileForTest(noise);
  WriteFileForTest(noise, noise_content.substr(0, 1000));
  std::string map_content = ReadFileForTest(map);
  WriteFileForTest(map, map_content.substr(0, map_content.size() / 2));
  fs::remove(strings);
  fs::path item = object("data/zone0/set0/item0.txt");
  std::string item_content = ReadFileForTest(item);
  item_content[0] ^= 1;
  WriteFileForTest(item, item_content);

  CommandResult v = Tool({"verify", release.string(), "--key", kReleaseKey, "--objects"});
  EXPECT_EQ(v.exit_code, 1) << Describe(v);
  for (const fs::path& p : {noise, map, strings, item}) {
    EXPECT_NE(v.err.find(fs::relative(p, release).string()), std::string::npos) << p << "\n"
                                                                                << v.err;
  }
  EXPECT_NE(v.err.find("4 of "), std::string::npos) << v.err;

  // Publishing again repairs what a size check can see (cut-off objects,
  // missing ones); a same-size corruption is verify's to find.
  CommandResult r = Publish("1.0.1");
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(ReadFileForTest(noise), noise_content);
  EXPECT_EQ(ReadFileForTest(map), map_content);
  EXPECT_TRUE(fs::exists(strings));
  CommandResult v2 = Tool({"verify", release.string(), "--key", kReleaseKey, "--objects"});
  EXPECT_EQ(v2.exit_code, 1) << Describe(v2);
  EXPECT_NE(v2.err.find("1 of "), std::string::npos) << v2.err;
}

// A large file that does not compress is given up on early and stored raw,
// whole and under its hash.
TEST(Publish, LargeIncompressibleFileIsStoredRawAndWhole) {
  TempDir tmp;
  std::string noise = RandomData(40 << 20, 7);
  WriteFileForTest(tmp / "game/video.bik", noise);
  CommandResult r = Tool({"publish", (tmp / "game").string(), (tmp / "release").string(), "--key",
                          kKeyFile, "--version", "1", "--jobs", "2"});
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  manifest::Manifest m = ReadRelease(tmp / "release");
  ASSERT_EQ(m.Files.size(), 1u);
  EXPECT_FALSE(m.Files[0].Gzip);
  std::string sha = crypto::Sha256Hex(noise);
  EXPECT_EQ(m.Files[0].SHA256, sha);
  fs::path object = tmp / "release/objects" / sha.substr(0, 2) / sha;
  EXPECT_EQ(crypto::Sha256Hex(ReadFileForTest(object)), sha);
  EXPECT_EQ(ObjectFiles(tmp / "release").size(), 1u);
}

TEST(Publish, RefusesWhatTheLauncherCannotInstall) {
  struct Case {
    const char* name;
    std::vector<std::string> files;   // created in the game folder
    std::vector<std::string> expect;  // every one must appear on stderr
  };
  const std::vector<Case> cases = {
      {"trailing dot",
       {"ok.txt", "a/trailing."},
       {"cannot publish \"a/trailing.\": the launcher refuses this path (names may not end in a "
        "dot or a space"}},
      {"trailing space", {"space "}, {"cannot publish \"space \": the launcher refuses this path"}},
      {"dot folder", {"dir./f.txt"}, {"cannot publish \"dir.\": the launcher refuses"}},
      {"three dots", {"..."}, {"cannot publish \"...\""}},
      {"colon", {"a:b.txt"}, {"cannot publish \"a:b.txt\"", "colon"}},
      {"backslash", {"back\\slash"}, {"cannot publish \"back\\\\slash\"", "backslash"}},
      {"case duplicates",
       {"Readme.txt", "README.txt"},
       {"cannot publish \"README.txt\" and \"Readme.txt\": the paths differ only in letter case"}},
      {"case duplicate folders",
       {"Data/x", "data/y"},
       {"\"Data\" and \"data\": the paths differ only in letter case"}},
      {"several at once", {"x.", "y "}, {"\"x.\"", "\"y \""}},
      {"launcher data folder",
       {"ok.txt", ".Quillfen/state.json"},
       {"cannot publish \".Quillfen\": it is the launcher's data folder"}},
      {"not UTF-8",
       {"bad\xff.txt"},
       {"cannot publish \"bad\\xff.txt\": the name is not valid UTF-8"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    for (const std::string& f : c.files) WriteFileForTest(tmp / "game" / f, "content of " + f);
    CommandResult r = Tool({"publish", (tmp / "game").string(), (tmp / "release").string(), "--key",
                            kKeyFile, "--version", "1"});
    EXPECT_EQ(r.exit_code, 1) << Describe(r);
    for (const std::string& e : c.expect) {
      EXPECT_NE(r.err.find(e), std::string::npos) << "want: " << e << "\n" << Describe(r);
    }
    EXPECT_FALSE(fs::exists(tmp / "release/manifest.json.gz"));
    EXPECT_FALSE(fs::exists(tmp / "release/manifest.sig"));
  }
}

TEST(Publish, RefusesLinksSpecialFilesAndBadOptions) {
  TempDir tmp;
  WriteFileForTest(tmp / "game/a.txt", "a");
  WriteFileForTest(tmp / "game/sub/b.txt", "b");
  fs::path game = tmp / "game";
  auto publish = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {
        "publish", game.string(), (tmp / "release").string(), "--key", kKeyFile, "--version", "1"};
    args.insert(args.end(), extra.begin(), extra.end());
    return Tool(args);
  };
  {
    fs::create_symlink("a.txt", game / "link.txt");
    CommandResult r = publish({});
    EXPECT_EQ(r.exit_code, 1) << Describe(r);
    EXPECT_NE(r.err.find("cannot publish \"link.txt\": it is a symbolic link"), std::string::npos)
        << r.err;
    fs::remove(game / "link.txt");
  }
  {
    ASSERT_EQ(::mkfifo((game / "pipe").c_str(), 0644), 0);
    CommandResult r = publish({});
    EXPECT_EQ(r.exit_code, 1) << Describe(r);
    EXPECT_NE(r.err.find("cannot publish \"pipe\": it is not a regular file or folder"),
              std::string::npos)
        << r.err;
    fs::remove(game / "pipe");
  }
  struct Case {
    std::vector<std::string> extra;
    int code;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {{"--keep", "missing.txt"}, 1, "--keep \"missing.txt\": there is no such file"},
      {{"--keep", "sub"}, 1, "--keep \"sub\": it is a folder"},
      {{"--game", "bad."}, 2, "--game \"bad.\" is not a name the launcher accepts"},
      {{"--jobs", "0"}, 2, "--jobs takes a whole number"},
      {{"--launcher-version", "2"}, 2, "--launcher-version needs --launcher"},
      {{"--launcher", (tmp / "nope").string()}, 1, "nope"},
      {{"--frobnicate"}, 2, "unknown option --frobnicate"},
      {{"--notes"}, 2, "option --notes needs a value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expect);
    CommandResult r = publish(c.extra);
    EXPECT_EQ(r.exit_code, c.code) << Describe(r);
    EXPECT_NE(r.err.find(c.expect), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(tmp / "release/manifest.json.gz"));
  }
  // A release folder inside the game folder would publish itself.
  CommandResult inside = Tool(
      {"publish", game.string(), (game / "sub/out").string(), "--key", kKeyFile, "--version", "1"});
  EXPECT_EQ(inside.exit_code, 1) << Describe(inside);
  EXPECT_NE(inside.err.find("lies inside the game folder"), std::string::npos) << inside.err;
  EXPECT_FALSE(fs::exists(game / "sub/out"));
}

TEST(Keygen, WritesPrivateKeyThatSignsForThePrintedKey) {
  TempDir tmp;
  fs::path key = tmp / "release.key";
  CommandResult r = Tool({"keygen", key.string()});
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  ASSERT_TRUE(std::regex_match(r.out, std::regex("[0-9a-f]{64}\n"))) << r.out;
  std::string pub_hex = r.out.substr(0, 64);
  EXPECT_NE(r.err.find("QUILLFEN_RELEASE_KEY=" + pub_hex), std::string::npos) << r.err;

  struct stat st;
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The file is a PEM private key (PKCS#8), as openssl writes one.
  std::string content = ReadFileForTest(key);
  std::string seed = SeedOfKeyFile(key);
  EXPECT_EQ(r.out.find(common::HexEncode(seed)), std::string::npos) << "the seed was printed";
  EXPECT_EQ(r.err.find(common::HexEncode(seed)), std::string::npos) << "the seed was printed";

  // The printed key is the seed's public key, and releases signed with the
  // file verify under it (and under no other key).
  auto derived = crypto::Ed25519PublicKey(seed);
  ASSERT_TRUE(derived.has_value());
  EXPECT_EQ(common::HexEncode(*derived), pub_hex);
  CommandResult ossl = RunCommand({"openssl", "pkey", "-in", key.string(), "-pubout", "-outform",
                                   "DER", "-out", (tmp / "pub.der").string()});
  if (ossl.exit_code == 0) {
    EXPECT_EQ(common::HexEncode(ReadFileForTest(tmp / "pub.der").substr(12)), pub_hex);
  }
  WriteFileForTest(tmp / "game/a.txt", "a");
  CommandResult p = Tool({"publish", (tmp / "game").string(), (tmp / "release").string(), "--key",
                          key.string(), "--version", "7"});
  ASSERT_EQ(p.exit_code, 0) << Describe(p);
  EXPECT_EQ(p.err.find("warning"), std::string::npos) << "0600 key warned about: " << p.err;
  EXPECT_EQ(ReadRelease(tmp / "release", pub_hex).Version, "7");
  EXPECT_EQ(Tool({"verify", (tmp / "release").string(), "--key", pub_hex}).exit_code, 0);
  EXPECT_EQ(Tool({"verify", (tmp / "release").string(), "--key", kReleaseKey}).exit_code, 1);

  // An existing key is never overwritten by accident; --force replaces it.
  CommandResult again = Tool({"keygen", key.string()});
  EXPECT_EQ(again.exit_code, 1) << Describe(again);
  EXPECT_NE(again.err.find("already exists; use --force"), std::string::npos) << again.err;
  EXPECT_TRUE(again.out.empty());
  EXPECT_EQ(ReadFileForTest(key), content);
  CommandResult forced = Tool({"keygen", key.string(), "--force"});
  ASSERT_EQ(forced.exit_code, 0) << Describe(forced);
  EXPECT_NE(ReadFileForTest(key), content);
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A key file others can read still works, with a warning.
  ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
  CommandResult loose = Tool({"publish", (tmp / "game").string(), (tmp / "release").string(),
                              "--key", key.string(), "--version", "8"});
  EXPECT_EQ(loose.exit_code, 0) << Describe(loose);
  EXPECT_NE(loose.err.find("warning: the key file"), std::string::npos) << loose.err;
}

TEST(Keys, OpensslPemKeyIsAccepted) {
  TempDir tmp;
  fs::path pem = tmp / "release.pem";
  CommandResult gen =
      RunCommand({"openssl", "genpkey", "-algorithm", "ed25519", "-out", pem.string()});
  if (gen.exit_code != 0) GTEST_SKIP() << "openssl cannot make an Ed25519 key: " << gen.err;
  ::chmod(pem.c_str(), 0600);
  CommandResult pub = RunCommand({"openssl", "pkey", "-in", pem.string(), "-pubout", "-outform",
                                  "DER", "-out", (tmp / "pub.der").string()});
  ASSERT_EQ(pub.exit_code, 0) << Describe(pub);
  std::string der = ReadFileForTest(tmp / "pub.der");
  ASSERT_GE(der.size(), 32u);
  std::string pub_hex = common::HexEncode(der.substr(der.size() - 32));

  WriteFileForTest(tmp / "game/a.txt", "a");
  CommandResult p = Tool({"publish", (tmp / "game").string(), (tmp / "release").string(), "--key",
                          pem.string(), "--version", "pem"});
  ASSERT_EQ(p.exit_code, 0) << Describe(p);
  EXPECT_NE(p.out.find(pub_hex), std::string::npos) << p.out;
  EXPECT_EQ(ReadRelease(tmp / "release", pub_hex).Version, "pem");
  CommandResult v = Tool({"verify", (tmp / "release").string(), "--key", pub_hex});
  EXPECT_EQ(v.exit_code, 0) << Describe(v);

  // Files that are not keys are refused without showing what they hold.
  struct Case {
    std::string content;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {"hunter2 secret words\n", "not a key file"},
      {std::string(63, 'a') + "\n", "not a key file"},
      {"-----BEGIN ENCRYPTED PRIVATE KEY-----\nAAAA\n-----END ENCRYPTED PRIVATE KEY-----\n",
       "encrypted"},
      // A PKCS#8 block for Ed448: well formed, wrong algorithm.
      {"-----BEGIN PRIVATE "
       "KEY-----\nMC4CAQAwBQYDK2VxBCIEIAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n"
       "-----END PRIVATE KEY-----\n",
       "not an Ed25519 private key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expect);
    fs::path bad = tmp / "bad.key";
    WriteFileForTest(bad, c.content);
    ::chmod(bad.c_str(), 0600);
    CommandResult r = Tool({"publish", (tmp / "game").string(), (tmp / "out").string(), "--key",
                            bad.string(), "--version", "1"});
    EXPECT_EQ(r.exit_code, 2) << Describe(r);
    EXPECT_TRUE(common::StartsWith(r.err, "quillfen-tool: --key " + bad.string() + ": ")) << r.err;
    EXPECT_NE(r.err.find(c.expect), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(c.content.substr(0, 20)), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(tmp / "out/manifest.json.gz"));
  }
}

TEST(Keys, PublishSignsOnlyWithAPrivateKey) {
  // A public key file looks like a key, but cannot sign: publish names it
  // and publishes nothing.
  TempDir tmp;
  WriteFileForTest(tmp / "game/a.txt", "a");
  std::string upper = kReleaseKey;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::string content;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {"the release key as keygen prints it", kReleaseKey + "\n",
       "holds a public key (the release key)"},
      {"the release key in capitals, with CRLF", upper + "\r\n",
       "holds a public key (the release key)"},
      {"a PEM public key", Pem("PUBLIC KEY", kSpkiPrefix + PublicKeyBytes(kReleaseKey)),
       "holds a public key (a PEM \"PUBLIC KEY\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path file = tmp / "release.pub";
    WriteFileForTest(file, c.content);
    ::chmod(file.c_str(), 0600);
    CommandResult r = Tool({"publish", (tmp / "game").string(), (tmp / "out").string(), "--key",
                            file.string(), "--version", "1"});
    EXPECT_EQ(r.exit_code, 2) << Describe(r);
    EXPECT_TRUE(common::StartsWith(
        r.err, "quillfen-tool: --key " + file.string() + ": the file " + c.expect))
        << r.err;
    EXPECT_NE(r.err.find("publish needs the private key"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(tmp / "out/manifest.json.gz"));
  }
}

TEST(Keys, VerifyNamesAPrivateKeyGivenAsTheReleaseKey) {
  TempDir tmp;
  WriteFileForTest(tmp / "game/a.txt", "a");
  ASSERT_EQ(Tool({"publish", (tmp / "game").string(), (tmp / "release").string(), "--key", kKeyFile,
                  "--version", "1"})
                .exit_code,
            0);
  CommandResult r = Tool({"verify", (tmp / "release").string(), "--key", kKeyFile});
  EXPECT_EQ(r.exit_code, 2) << Describe(r);
  EXPECT_NE(r.err.find("the file holds a private key"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST(Keygen, ConvertsAHexKeyFileOfEarlierVersions) {
  // Earlier versions wrote the private seed as 64 hexadecimal digits, which
  // cannot be told from a public key. --from turns such a file into the
  // PEM form that publish reads, keeping the key and so the release key.
  TempDir tmp;
  auto pair = crypto::Ed25519Generate();
  ASSERT_TRUE(pair.has_value());
  const std::string pub_hex = common::HexEncode(pair->public_key);
  WriteFileForTest(tmp / "old.key", common::HexEncode(pair->seed) + "\n");
  ::chmod((tmp / "old.key").c_str(), 0600);
  CommandResult r =
      Tool({"keygen", (tmp / "new.key").string(), "--from", (tmp / "old.key").string()});
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(r.out, pub_hex + "\n");
  EXPECT_EQ(SeedOfKeyFile(tmp / "new.key"), pair->seed);
  struct stat st;
  ASSERT_EQ(::stat((tmp / "new.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  WriteFileForTest(tmp / "game/a.txt", "a");
  ASSERT_EQ(Tool({"publish", (tmp / "game").string(), (tmp / "release").string(), "--key",
                  (tmp / "new.key").string(), "--version", "1"})
                .exit_code,
            0);
  EXPECT_EQ(ReadRelease(tmp / "release", pub_hex).Version, "1");

  // A file that is already a PEM key needs no conversion; anything else
  // is not an older key file.
  CommandResult again =
      Tool({"keygen", (tmp / "other.key").string(), "--from", (tmp / "new.key").string()});
  EXPECT_EQ(again.exit_code, 2) << Describe(again);
  EXPECT_TRUE(common::StartsWith(again.err, "quillfen-tool: --from " + (tmp / "new.key").string() +
                                                ": the file is already a PEM private key"))
      << again.err;
  WriteFileForTest(tmp / "junk.key", "not a key\n");
  CommandResult junk =
      Tool({"keygen", (tmp / "other.key").string(), "--from", (tmp / "junk.key").string()});
  EXPECT_EQ(junk.exit_code, 2) << Describe(junk);
  EXPECT_FALSE(fs::exists(tmp / "other.key"));
}

TEST(Verify, PrintsTheLaunchersErrorTextExactly) {
  TempDir tmp;
  WriteFileForTest(tmp / "game/a.txt", "a");
  WriteFileForTest(tmp / "game/b/c.txt", "c");
  ASSERT_EQ(Tool({"publish", (tmp / "game").string(), (tmp / "good").string(), "--key", kKeyFile,
                  "--version", "1"})
                .exit_code,
            0);
  std::string json = Gunzip(ReadFileForTest(tmp / "good/manifest.json.gz"));
  std::string sig = ReadFileForTest(tmp / "good/manifest.sig");
  std::string seed = SeedOfKeyFile(kKeyFile);
  auto sign = [&](const std::string& doc) { return testsupport::SignatureFile(seed, doc); };
  auto other = crypto::Ed25519Generate();
  ASSERT_TRUE(other.has_value());

  std::string tampered = json;
  tampered.replace(tampered.find("\"version\":\"1\""), 13, "\"version\":\"2\"");
  std::string format2 = json;
  format2.replace(format2.find("\"format\":1"), 10, "\"format\":2");
  std::string unsafe = json;
  unsafe.replace(unsafe.find("\"a.txt\""), 7, "\"a.txt.\"");

  struct Case {
    const char* name;
    std::string json, sig, key_hex;
    std::string expect;  // must equal what manifest::Parse says
  };
  const std::vector<Case> cases = {
      {"tampered list", tampered, sig, kReleaseKey,
       "the release signature does not match: the files were not published by this server's "
       "owner, or were changed on the way"},
      {"wrong key", json, sig, common::HexEncode(other->public_key),
       "the release signature does not match: the files were not published by this server's "
       "owner, or were changed on the way"},
      {"malformed signature", json, sig.substr(2), kReleaseKey,
       "the release signature is malformed"},
      {"format 2, signed", format2, sign(format2), kReleaseKey,
       "the release list has format 2; this launcher reads format 1, update the launcher"},
      {"unsafe path, signed", unsafe, sign(unsafe), kReleaseKey,
       "the release list has an unsafe path: \"a.txt.\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = manifest::Parse(c.json, c.sig, PublicKeyBytes(c.key_hex));
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().text(), c.expect);
    fs::path dir = tmp / c.name;
    WriteFileForTest(dir / "manifest.json.gz", Gzip(c.json));
    WriteFileForTest(dir / "manifest.sig", c.sig);
    CommandResult r = Tool({"verify", dir.string(), "--key", c.key_hex});
    EXPECT_EQ(r.exit_code, 1) << Describe(r);
    EXPECT_EQ(r.err, "quillfen-tool: " + parsed.error().text() + "\n");
    EXPECT_EQ(r.out, "");
    WriteFileForTest(dir / "m.json", c.json);
    CommandResult f = Tool(
        {"verify", (dir / "m.json").string(), (dir / "manifest.sig").string(), "--key", c.key_hex});
    EXPECT_EQ(f.exit_code, 1) << Describe(f);
    EXPECT_EQ(f.err, "quillfen-tool: " + parsed.error().text() + "\n");
  }

  // What the launcher's fetch refuses before Parse: a damaged stream and
  // an oversized signature file.
  fs::path damaged = tmp / "damaged";
  std::string gz = ReadFileForTest(tmp / "good/manifest.json.gz");
  gz[gz.size() - 6] ^= 0x55;  // inside the CRC-32
  WriteFileForTest(damaged / "manifest.json.gz", gz);
  WriteFileForTest(damaged / "manifest.sig", sig);
  CommandResult d = Tool({"verify", damaged.string(), "--key", kReleaseKey});
  EXPECT_EQ(d.exit_code, 1) << Describe(d);
  // Exactly the launcher's text: the same gzip reader words the damage.
  EXPECT_EQ(d.err, "quillfen-tool: the release list is damaged: gzip: invalid checksum\n");
  WriteFileForTest(damaged / "manifest.json.gz", ReadFileForTest(tmp / "good/manifest.json.gz"));
  WriteFileForTest(damaged / "manifest.sig", sig + std::string(1024, ' '));
  CommandResult big = Tool({"verify", damaged.string(), "--key", kReleaseKey});
  EXPECT_EQ(big.exit_code, 1) << Describe(big);
  EXPECT_EQ(big.err, "quillfen-tool: manifest.sig is larger than expected\n");
}

TEST(Commands, HelpAndUsageErrors) {
  for (const char* cmd : {"keygen", "publish", "verify", "update", "serve"}) {
    SCOPED_TRACE(cmd);
    CommandResult h = Tool({cmd, "--help"});
    EXPECT_EQ(h.exit_code, 0) << Describe(h);
    EXPECT_TRUE(common::StartsWith(h.out, std::string("usage: quillfen-tool ") + cmd)) << h.out;
  }
  struct Case {
    std::vector<std::string> args;
    std::string first_line;  // of stderr, before the usage
  };
  const std::vector<Case> cases = {
      {{"keygen"}, "quillfen-tool: missing argument OUT"},
      {{"keygen", "a", "b"}, "quillfen-tool: unexpected argument b"},
      {{"keygen", "a", "--bogus"}, "quillfen-tool: unknown option --bogus"},
      {{"publish", "game"}, "quillfen-tool: missing argument RELEASE_DIR"},
      {{"publish", "game", "out", "--version", "1"}, "quillfen-tool: --key KEYFILE is required"},
      {{"publish", "game", "out", "--key", "k"}, "quillfen-tool: --version V is required"},
      {{"publish", "game", "out", "--key", "k", "--key", "l", "--version", "1"},
       "quillfen-tool: option --key is given more than once"},
      {{"verify", "dir"}, "quillfen-tool: --key KEY is required"},
      {{"verify"}, "quillfen-tool: missing argument RELEASE_DIR (or MANIFEST.json SIG)"},
      {{"verify", "m.json", "sig", "--key", kReleaseKey, "--objects"},
       "quillfen-tool: --objects needs a release folder, not a list file"},
      {{"verify", "dir", "--key", kReleaseKey, "-x"}, "quillfen-tool: unknown option -x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first_line);
    CommandResult r = Tool(c.args);
    EXPECT_EQ(r.exit_code, 2) << Describe(r);
    EXPECT_TRUE(common::StartsWith(r.err, c.first_line + "\n\nusage: quillfen-tool ")) << r.err;
  }
  CommandResult unknown = Tool({"frobnicate"});
  EXPECT_EQ(unknown.exit_code, 2) << Describe(unknown);
  EXPECT_TRUE(common::StartsWith(unknown.err, "quillfen-tool: unknown command frobnicate\n"))
      << unknown.err;
}

TEST(Commands, VersionIsTheBuildsVersion) {
  for (const char* flag : {"--version", "-V"}) {
    SCOPED_TRACE(flag);
    CommandResult r = Tool({flag});
    EXPECT_EQ(r.exit_code, 0) << Describe(r);
    EXPECT_EQ(r.out, "quillfen-tool " QUILLFEN_TEST_VERSION "\n");
    EXPECT_EQ(r.err, "");
  }
}

// Every line a failing command writes on stderr (before a usage text)
// begins with the tool's name, and says why.
TEST(Commands, ErrorLinesNameTheToolAndTheCause) {
  TempDir tmp;
  WriteFileForTest(tmp / "game/a.txt", "a");
  WriteFileForTest(tmp / "a-file", "x");
  ASSERT_EQ(Tool({"publish", (tmp / "game").string(), (tmp / "release").string(), "--key", kKeyFile,
                  "--version", "1"})
                .exit_code,
            0);
  fs::create_directories(tmp / "broken");
  WriteFileForTest(tmp / "broken/manifest.sig", "00\n");
  WriteFileForTest(tmp / "broken/manifest.json.gz", "not gzip");
  WriteFileForTest(tmp / "game2/x.", "x");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::vector<std::string> causes;  // each begins a line of stderr
  };
  const std::vector<Case> cases = {
      {"publish: no game folder",
       {"publish", (tmp / "none").string(), (tmp / "r").string(), "--key", kKeyFile, "--version",
        "1"},
       1,
       {"quillfen-tool: the game folder " + (tmp / "none").string() + " does not exist"}},
      {"publish: a game folder that is a file",
       {"publish", (tmp / "a-file").string(), (tmp / "r").string(), "--key", kKeyFile, "--version",
        "1"},
       1,
       {"quillfen-tool: the game folder " + (tmp / "a-file").string() + " is not a folder"}},
      {"publish: what the launcher refuses",
       {"publish", (tmp / "game2").string(), (tmp / "r").string(), "--key", kKeyFile, "--version",
        "1"},
       1,
       {"quillfen-tool: cannot publish \"x.\": ", "quillfen-tool: nothing was published"}},
      {"verify: no release folder",
       {"verify", (tmp / "none").string(), "--key", kReleaseKey},
       1,
       {"quillfen-tool: the release folder " + (tmp / "none").string() + " does not exist"}},
      {"verify: a damaged list",
       {"verify", (tmp / "broken").string(), "--key", kReleaseKey},
       1,
       {"quillfen-tool: the release list is damaged: "}},
      {"keygen: the file exists",
       {"keygen", (tmp / "a-file").string()},
       1,
       {"quillfen-tool: " + (tmp / "a-file").string() + " already exists; use --force"}},
      {"keygen: a folder that does not exist",
       {"keygen", (tmp / "none/k.pem").string()},
       1,
       {"quillfen-tool: create " + (tmp / "none/k.pem").string() + ": No such file"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandResult r = Tool(c.args);
    EXPECT_EQ(r.exit_code, c.code) << Describe(r);
    std::string text = r.err.substr(0, r.err.find("\n\n"));
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      EXPECT_TRUE(common::StartsWith(text.substr(start, end - start), "quillfen-tool: "))
          << Describe(r);
      start = end + 1;
    }
    for (const std::string& cause : c.causes) {
      EXPECT_TRUE(common::StartsWith(r.err, cause) || r.err.find("\n" + cause) != std::string::npos)
          << "want: " << cause << "\n"
          << Describe(r);
    }
  }
}

// A --key that gives no usable key is a bad command line, exit 2, in every
// command, and its line says what is wrong with it.
TEST(Keys, ABadKeyIsTheSameBadCommandLineEverywhere) {
  TempDir tmp;
  WriteFileForTest(tmp / "game/a.txt", "a");
  ASSERT_EQ(Tool({"publish", (tmp / "game").string(), (tmp / "release").string(), "--key", kKeyFile,
                  "--version", "1"})
                .exit_code,
            0);
  WriteFileForTest(tmp / "junk.key", "hunter2 secret words\n");
  ::chmod((tmp / "junk.key").c_str(), 0600);
  WriteFileForTest(tmp / "release.pub", kReleaseKey + "\n");
  fs::create_directories(tmp / "folder.key");
  const std::string missing = (tmp / "missing.key").string();
  struct Bad {
    std::string key;
    std::string says;
  };
  const std::vector<Bad> everywhere = {
      {missing, "No such file or directory"},
      {(tmp / "folder.key").string(), "not a regular file"},
      {(tmp / "junk.key").string(), "not a key file"},
  };
  auto commands = [&](const std::string& key) {
    return std::vector<std::vector<std::string>>{
        {"publish", (tmp / "game").string(), (tmp / "out").string(), "--key", key, "--version",
         "1"},
        {"verify", (tmp / "release").string(), "--key", key},
        {"update", (tmp / "inst").string(), "--files", "http://127.0.0.1:1/game/", "--key", key}};
  };
  auto check = [&](const std::vector<std::string>& args, const std::string& key,
                   const std::string& says) {
    SCOPED_TRACE(args[0] + " --key " + key);
    CommandResult r = Tool(args);
    EXPECT_EQ(r.exit_code, 2) << Describe(r);
    EXPECT_TRUE(common::StartsWith(r.err, "quillfen-tool: --key " + key + ": ")) << r.err;
    EXPECT_NE(r.err.substr(0, r.err.find('\n')).find(says), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  };
  for (const Bad& b : everywhere) {
    for (const auto& args : commands(b.key)) check(args, b.key, b.says);
  }
  // Each kind of key where the other is needed.
  check(commands((tmp / "release.pub").string())[0], (tmp / "release.pub").string(),
        "holds a public key");
  check(commands(kKeyFile)[1], kKeyFile, "holds a private key");
  check(commands(kKeyFile)[2], kKeyFile, "holds a private key");
  check(commands("abcd")[1], "abcd", "64 hexadecimal digits");
  EXPECT_FALSE(fs::exists(tmp / "out"));
  EXPECT_FALSE(fs::exists(tmp / "inst"));
}

TEST(Commands, CountsAreGrammatical) {
  TempDir tmp;
  WriteFileForTest(tmp / "game/sub/a", "a");
  CommandResult p = Tool({"publish", (tmp / "game").string(), (tmp / "release").string(), "--key",
                          kKeyFile, "--version", "1"});
  ASSERT_EQ(p.exit_code, 0) << Describe(p);
  EXPECT_NE(p.out.find("\n  1 file, 1 byte, 1 folder\n"), std::string::npos) << p.out;
  EXPECT_NE(p.out.find("\n  objects: 1 written (1 byte), 0 reused\n"), std::string::npos) << p.out;
  EXPECT_NE(p.out.find("\n  download size: 1 byte "), std::string::npos) << p.out;
  CommandResult v = Tool({"verify", (tmp / "release").string(), "--key", kReleaseKey, "--objects"});
  EXPECT_EQ(v.exit_code, 0) << Describe(v);
  EXPECT_EQ(v.out, "version 1: 1 file, 1 byte\nthe 1 object is present and intact\n");
  for (const auto& e : fs::recursive_directory_iterator(tmp / "release/objects")) {
    if (e.is_regular_file()) fs::remove(e.path());
  }
  CommandResult bad =
      Tool({"verify", (tmp / "release").string(), "--key", kReleaseKey, "--objects"});
  EXPECT_EQ(bad.exit_code, 1) << Describe(bad);
  EXPECT_NE(bad.err.find("\nquillfen-tool: 1 of 1 object is missing or damaged\n"),
            std::string::npos)
      << bad.err;
}

}  // namespace
