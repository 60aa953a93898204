// End-to-end tests of the headless update: releases made by
// `quillfen-tool publish`, served by nginx or the fault server on
// 127.0.0.1, and `quillfen-tool update` run as a child process to fill,
// update, repair and prune a game folder, to survive being killed in the
// middle of its downloads, to go through a real proxy and to stop cleanly on
// SIGINT.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/strings.h"
#include "crypto/crypto.h"
#include "testsupport/env.h"
#include "testsupport/fault_server.h"
#include "testsupport/nginx.h"
#include "testsupport/ports.h"
#include "testsupport/process.h"
#include "testsupport/proxy.h"
#include "testsupport/release.h"
#include "testsupport/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::CommandResult;
using testsupport::Noise;
using testsupport::TempDir;

const std::string kTool = QUILLFEN_TEST_BINARY_DIR "/tools/quillfen-tool";
const std::string kDevKey = QUILLFEN_TEST_DEV_KEY_FILE;
const std::string kReleaseKey = QUILLFEN_TEST_RELEASE_KEY;

std::string Lines(size_t n, const std::string& line) {
  std::string s;
  while (s.size() < n) s += line + std::to_string(s.size() % 97) + "\n";
  s.resize(n);
  return s;
}

// Every file below `dir` (release paths, "/"-separated) with its content,
// leaving out the data folder. Files that vanish while it reads (temporary
// files of a running update) are left out.
// The tree may be read while an update is writing it: entries that vanish
// during the walk (temporary files) are skipped, never an error.
std::map<std::string, std::string> Tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::string rel = it->path().lexically_relative(dir).generic_string();
    if (rel == ".quillfen") {
      it.disable_recursion_pending();
      continue;
    }
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    if (!in) continue;
    std::ostringstream content;
    content << in.rdbuf();
    out[rel] = content.str();
  }
  return out;
}

// The content of `rel` in a file map, or nullptr.
const std::string* Find(const std::map<std::string, std::string>& files, const std::string& rel) {
  auto it = files.find(rel);
  return it == files.end() ? nullptr : &it->second;
}

bool IsPart(const std::string& rel) {
  std::string name = fs::path(rel).filename().string();
  return name.starts_with(".qln-") && name.ends_with(".part");
}

std::string LastLine(const std::string& out) {
  std::string s = out;
  while (!s.empty() && s.back() == '\n') s.pop_back();
  size_t nl = s.rfind('\n');
  return nl == std::string::npos ? s : s.substr(nl + 1);
}

std::string ObjectPath(const std::string& content) {
  std::string sha = crypto::Sha256Hex(content);
  return "/objects/" + sha.substr(0, 2) + "/" + sha;
}

// A stand-in game with files of many shapes.
std::map<std::string, std::string> GameFiles() {
  std::map<std::string, std::string> f;
  f["BrellinClient.exe"] = "#!/bin/sh\necho 'Tarnwick client'\n";
  f["version.dat"] = std::string("TWK\0\x2a\x10\0\0", 8);
  f["ClientOpt.txt"] = "Width=1280\nHeight=720\n";
  f["System/StrTable.txt"] = "1\tWelcome to Tarnwick\n2\tPress PLAY\n";
  f["data/strings.txt"] = Lines(600000, "Tarnwick asset line ");
  f["data/empty.bin"] = "";
  f["data/deep/a/b/c.txt"] = "deep";
  for (int i = 1; i <= 12; ++i) {
    f["data/maps/region" + std::to_string(i) + ".dat"] = Noise(i * 9000, i);
  }
  return f;
}

void WriteTree(const fs::path& dir, const std::map<std::string, std::string>& files) {
  fs::remove_all(dir);
  for (const auto& [rel, content] : files) testsupport::WriteFileForTest(dir / rel, content);
}

class UpdateE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kDevKey.empty()) GTEST_SKIP() << "the build has no development key to publish with";
    ASSERT_TRUE(fs::exists(kTool)) << kTool;
  }

  // Publishes `files` as version `v` into www/game.
  void Publish(const std::map<std::string, std::string>& files, const std::string& v,
               const std::vector<std::string>& keep = {"ClientOpt.txt"}) {
    WriteTree(work_ / "src", files);
    std::vector<std::string> argv = {kTool,           "publish", (work_ / "src").string(),
                                     www() + "/game", "--key",   kDevKey,
                                     "--version",     v};
    for (const auto& k : keep) {
      argv.push_back("--keep");
      argv.push_back(k);
    }
    CommandResult r = testsupport::RunCommand(argv);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  }

  std::string www() const { return (work_ / "www").string(); }
  fs::path inst() const { return work_ / "inst"; }

  CommandResult Update(const std::string& files_url, std::vector<std::string> extra = {},
                       const testsupport::CommandOptions& options = {}) {
    std::vector<std::string> argv = {kTool,     "update", inst().string(), "--files",
                                     files_url, "--key",  kReleaseKey};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return testsupport::RunCommand(argv, options);
  }

  // Loads the published folder into a fault server (paths as served).
  void Serve(testsupport::FaultServer& server) {
    for (auto& e : fs::recursive_directory_iterator(www())) {
      if (!e.is_regular_file()) continue;
      server.Put("/" + fs::relative(e.path(), www()).generic_string(),
                 testsupport::ReadFileForTest(e.path()));
    }
  }

  nlohmann::json StateFile() {
    std::string text = testsupport::ReadFileForTest(inst() / ".quillfen" / "state.json");
    auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    EXPECT_FALSE(j.is_discarded()) << text;
    return j;
  }

  TempDir work_;
};

int ObjectRequests(const testsupport::NginxServer& nginx, const std::string& content) {
  int n = 0;
  const std::string obj = "/game" + ObjectPath(content);
  for (const auto& line : nginx.AccessLog()) {
    if (line.find(" " + obj + " ") != std::string::npos ||
        line.find(" " + obj + ".gz ") != std::string::npos) {
      ++n;
    }
  }
  return n;
}

int AllObjectRequests(const testsupport::NginxServer& nginx) {
  int n = 0;
  for (const auto& line : nginx.AccessLog()) n += line.find("/objects/") != std::string::npos;
  return n;
}

TEST_F(UpdateE2E, FillsUpdatesRepairsAndPrunesAGameFolder) {
  auto v1 = GameFiles();
  Publish(v1, "v1");
  testsupport::NginxServer nginx(www());
  ASSERT_TRUE(nginx.ok()) << nginx.error();
  const std::string url = nginx.URL("/game");  // no final "/": the tool adds it

  // An empty folder is filled with exactly the release.
  CommandResult r = Update(url);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(LastLine(r.out), "Ready to play");
  EXPECT_EQ(Tree(inst()), v1);
  struct stat st;
  ASSERT_EQ(::stat((inst() / "BrellinClient.exe").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(StateFile()["version"], "v1");

  // Damage: a changed size, a deleted file, a touched file, a same-size
  // change with its time put back, and the player's own options.
  const fs::path r1 = inst() / "data/maps/region1.dat", r2 = inst() / "data/maps/region2.dat",
                 r3 = inst() / "data/maps/region3.dat", r4 = inst() / "data/maps/region4.dat";
  testsupport::WriteFileForTest(r1, "short");
  fs::remove(r2);
  fs::last_write_time(r3, fs::last_write_time(r3) + 3s);
  const auto r4_time = fs::last_write_time(r4);
  std::string r4_changed = v1["data/maps/region4.dat"];
  r4_changed[100] ^= 0x5a;
  testsupport::WriteFileForTest(r4, r4_changed);
  fs::last_write_time(r4, r4_time);
  testsupport::WriteFileForTest(inst() / "ClientOpt.txt", "Width=1920\n");

  const int before = AllObjectRequests(nginx);
  r = Update(url);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto tree = Tree(inst());
  EXPECT_EQ(tree["data/maps/region1.dat"], v1["data/maps/region1.dat"]);
  EXPECT_EQ(tree["data/maps/region2.dat"], v1["data/maps/region2.dat"]);
  EXPECT_EQ(tree["data/maps/region3.dat"], v1["data/maps/region3.dat"]);
  EXPECT_EQ(tree["data/maps/region4.dat"], r4_changed);  // the state vouches for it
  EXPECT_EQ(tree["ClientOpt.txt"], "Width=1920\n");
  EXPECT_EQ(AllObjectRequests(nginx) - before, 2);  // region1 and region2 only
  EXPECT_EQ(ObjectRequests(nginx, v1["data/maps/region3.dat"]), 1);

  // A repair hashes everything and finds the same-size change.
  r = Update(url, {"--repair"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("Checking every game file"), std::string::npos) << r.err;
  tree = Tree(inst());
  EXPECT_EQ(tree["data/maps/region4.dat"], v1["data/maps/region4.dat"]);
  EXPECT_EQ(tree["ClientOpt.txt"], "Width=1920\n");
  EXPECT_EQ(AllObjectRequests(nginx) - before, 3);

  // The next release drops a file and changes another; the "keep" file
  // stays as the player has it even though the release changed it.
  auto v2 = v1;
  v2.erase("data/maps/region12.dat");
  v2["data/maps/region11.dat"] = Noise(5000, 99);
  v2["ClientOpt.txt"] = "Width=800\n";
  Publish(v2, "v2");
  r = Update(url + "/");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(LastLine(r.out), "Ready to play");
  auto expected = v2;
  expected["ClientOpt.txt"] = "Width=1920\n";
  EXPECT_EQ(Tree(inst()), expected);
  nlohmann::json state = StateFile();
  EXPECT_EQ(state["version"], "v2");
  EXPECT_FALSE(state["files"].contains("data/maps/region12.dat"));
  EXPECT_EQ(state["files"]["ClientOpt.txt"]["m"], "keep");
  EXPECT_TRUE(fs::is_directory(inst() / "data/maps"));
}

// Every file under `dir`, the data folder included, with its content.
std::map<std::string, std::string> WholeTree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) {
      out[e.path().lexically_relative(dir).generic_string()] =
          testsupport::ReadFileForTest(e.path());
    }
  }
  return out;
}

TEST_F(UpdateE2E, DryRunRepairPrintsThePlanAndChangesNothing) {
  auto v1 = GameFiles();
  Publish(v1, "v1");
  testsupport::NginxServer nginx(www());
  ASSERT_TRUE(nginx.ok()) << nginx.error();
  const std::string url = nginx.URL("/game");
  ASSERT_EQ(Update(url).exit_code, 0);

  // The next release drops a file; two files are damaged in ways only the
  // full check finds or any check finds.
  auto v2 = v1;
  v2.erase("data/maps/region12.dat");
  Publish(v2, "v2");
  std::string same_size = v1["data/maps/region4.dat"];
  same_size[7] ^= 0x21;
  const auto t4 = fs::last_write_time(inst() / "data/maps/region4.dat");
  testsupport::WriteFileForTest(inst() / "data/maps/region4.dat", same_size);
  fs::last_write_time(inst() / "data/maps/region4.dat", t4);
  fs::remove(inst() / "data/strings.txt");
  const auto before = WholeTree(inst());
  const auto times = fs::last_write_time(inst() / ".quillfen" / "state.json");
  const int requests = AllObjectRequests(nginx);

  CommandResult r = Update(url, {"--repair", "--dry-run"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(LastLine(r.out), "Nothing was changed (dry run)");
  EXPECT_NE(r.err.find("Checking every game file"), std::string::npos) << r.err;
  // One line per file with the bytes it transfers, the removal, the total.
  const std::string region4 = v1["data/maps/region4.dat"];
  EXPECT_NE(r.out.find(common::Printf("download %12zu  data/maps/region4.dat\n", region4.size())),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  data/strings.txt\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("remove                 data/maps/region12.dat\n"), std::string::npos)
      << r.out;
  EXPECT_TRUE(std::regex_search(
      r.out, std::regex(R"(\ntotal: 2 files to download \([0-9.]+ [kMG]?B\), 1 file to remove, )"
                        R"([0-9]+ bytes to transfer\n)")))
      << r.out;
  EXPECT_EQ(WholeTree(inst()), before);
  EXPECT_EQ(fs::last_write_time(inst() / ".quillfen" / "state.json"), times);
  EXPECT_EQ(AllObjectRequests(nginx), requests);

  // The real repair announces the same cost before it downloads, then does it.
  r = Update(url, {"--repair"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const size_t cost = r.err.find("2 files to download (");
  ASSERT_NE(cost, std::string::npos) << r.err;
  EXPECT_NE(r.err.find(", 1 file to remove\n", cost), std::string::npos) << r.err;
  EXPECT_LT(r.err.find("Downloading 2 files"), cost);
  EXPECT_EQ(Tree(inst()), v2);
}

TEST_F(UpdateE2E, LimitRateIsReadLikeCurlAndTheUpdateCompletes) {
  auto v1 = GameFiles();
  Publish(v1, "v1");
  testsupport::NginxServer nginx(www());
  ASSERT_TRUE(nginx.ok()) << nginx.error();
  for (const char* bad : {"0", "5X", "100K", "1.5.2M", "M", ".5M", "-5M", ""}) {
    SCOPED_TRACE(bad);
    CommandResult r = Update(nginx.URL("/game"), {"--limit-rate", bad});
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_NE(r.err.find("--limit-rate"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(inst() / ".quillfen"));
  CommandResult r = Update(nginx.URL("/game"), {"--limit-rate", "64M"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(Tree(inst()), v1);
  fs::remove_all(inst());
  r = Update(nginx.URL("/game"), {"--limit-rate=0.5m"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(Tree(inst()), v1);
}

// Rollback and freeze protection through the tool: a release list replayed
// from an earlier publish, and a list past its expiry, are refused with
// their own final line and exit 3, and the installed game stays as it was.
TEST_F(UpdateE2E, ReplayedAndExpiredListsLeaveTheGameAsItIs) {
  auto v1 = GameFiles();
  Publish(v1, "v1");
  const fs::path game = work_ / "www" / "game";
  const std::string old_list = testsupport::ReadFileForTest(game / "manifest.json.gz");
  const std::string old_sig = testsupport::ReadFileForTest(game / "manifest.sig");
  auto v2 = v1;
  v2["data/strings.txt"] = Lines(500000, "Tarnwick asset line, second release ");
  Publish(v2, "v2");
  testsupport::NginxServer nginx(www());
  ASSERT_TRUE(nginx.ok()) << nginx.error();
  const std::string url = nginx.URL("/game");
  CommandResult r = Update(url);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  ASSERT_EQ(Tree(inst()), v2);

  // The first release's pair, signed by the same key, served again: a
  // stale mirror or a hostile network.
  testsupport::WriteFileForTest(game / "manifest.json.gz", old_list);
  testsupport::WriteFileForTest(game / "manifest.sig", old_sig);
  for (const char* mode : {"update", "repair"}) {
    SCOPED_TRACE(mode);
    r = Update(url, mode == std::string("repair") ? std::vector<std::string>{"--repair"}
                                                  : std::vector<std::string>{});
    EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
    EXPECT_EQ(LastLine(r.out),
              "The update server sent an older release than the one already accepted. The game "
              "was not changed.");
    EXPECT_EQ(Tree(inst()), v2);
  }

  // A newer list that expires a second after it was published, fetched
  // when that second has passed.
  auto v3 = v2;
  v3["data/deep/a/b/c.txt"] = "deeper";
  WriteTree(work_ / "src", v3);
  CommandResult pub = testsupport::RunCommand({kTool, "publish", (work_ / "src").string(),
                                               www() + "/game", "--key", kDevKey, "--version",
                                               "v3", "--keep", "ClientOpt.txt", "--expires", "1s"});
  ASSERT_EQ(pub.exit_code, 0) << pub.out << pub.err;
  std::this_thread::sleep_for(2100ms);
  r = Update(url);
  EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
  EXPECT_EQ(LastLine(r.out),
            "The update server sent an expired release list. The game was not changed.");
  EXPECT_EQ(Tree(inst()), v2);
  // Published again in time, it installs.
  Publish(v3, "v3");
  r = Update(url);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(Tree(inst()), v3);
}

// quillfen-tool limit-rate shows and sets the folder's kept limit, the one
// the launcher's menu sets, and reads its value as --limit-rate does.
TEST_F(UpdateE2E, LimitRateCommandKeepsTheFoldersSetting) {
  const fs::path file = inst() / ".quillfen" / "settings.json";
  fs::create_directories(inst());
  testsupport::WriteFileForTest(work_ / "a-file", "x");
  struct Row {
    std::vector<std::string> args;
    int exit_code;
    std::string says;    // on stdout for 0, on stderr otherwise
    std::string stored;  // the file afterwards ("" when there is none)
  };
  const std::string dir = inst().string();
  const std::vector<Row> rows = {
      {{}, 2, "missing argument DIR", ""},
      {{dir}, 0, ": download speed limit no limit\n", ""},
      {{dir, "5X"}, 2, "RATE 5X: ", ""},
      {{dir, "100K"}, 2, "at least 128K", ""},
      {{dir, "0"}, 2, "or off", ""},
      {{dir, "2M", "3M"}, 2, "", ""},
      {{(work_ / "nowhere").string(), "2M"}, 1, "there is no such folder", ""},
      {{(work_ / "a-file").string(), "2M"}, 1, "it is not a folder", ""},
      {{dir, "2M"}, 0, "download speed limit 2M (2097152 bytes per second)\n",
       "{\"limitRate\":2097152}\n"},
      {{dir}, 0, "download speed limit 2M (2097152 bytes per second)\n",
       "{\"limitRate\":2097152}\n"},
      {{dir, "1.5m"}, 0, "download speed limit 1536K (1572864 bytes per second)\n",
       "{\"limitRate\":1572864}\n"},
      {{dir, "off"}, 0, "download speed limit no limit\n", "{\"limitRate\":0}\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.args));
    std::vector<std::string> argv = {kTool, "limit-rate"};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    CommandResult r = testsupport::RunCommand(argv);
    EXPECT_EQ(r.exit_code, row.exit_code) << r.out << r.err;
    const std::string& text = row.exit_code == 0 ? r.out : r.err;
    EXPECT_NE(text.find(row.says), std::string::npos) << text;
    if (row.exit_code != 0) EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_EQ(fs::exists(file) ? testsupport::ReadFileForTest(file) : "", row.stored);
  }
  // The launcher's other keys stay.
  testsupport::WriteFileForTest(file, "{\"future\":[1],\"limitRate\":7}");
  CommandResult r = testsupport::RunCommand({kTool, "limit-rate", dir});
  EXPECT_NE(r.out.find("limit 128K (131072 bytes per second)"), std::string::npos) << r.out;
  r = testsupport::RunCommand({kTool, "limit-rate", dir, "4M"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(testsupport::ReadFileForTest(file), "{\"future\":[1],\"limitRate\":4194304}\n");
}

// A run starts with the folder's kept limit, or its own --limit-rate, and
// follows the setting while it goes on: a slow run lifted with
// `limit-rate DIR off` finishes long before the slow limit would let it.
TEST_F(UpdateE2E, RunningUpdateFollowsTheKeptSpeedLimit) {
  const int64_t size = 24 << 20;
  std::map<std::string, std::string> files = {
      {"BrellinClient.exe", "#!/bin/sh\n"},
      {"data/world.pak", Noise(static_cast<size_t>(size), 91)},  // stored raw
  };
  Publish(files, "v1", {});
  testsupport::FaultServer server;
  Serve(server);
  // What the engine has written of the object: its resume file grows as the
  // limited transfer hands on its bytes.
  auto received = [&]() -> int64_t {
    std::error_code ec;
    if (!fs::is_directory(inst() / "data", ec)) return 0;
    for (const auto& e : fs::directory_iterator(inst() / "data", ec)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(".qln-") && name.ends_with(".part")) {
        return static_cast<int64_t>(fs::file_size(e.path(), ec));
      }
    }
    return 0;
  };
  struct Row {
    const char* name;
    bool kept;                     // the slow limit is the folder's setting
    std::vector<std::string> own;  // the run's own options
  };
  const std::vector<Row> rows = {
      {"the kept limit", true, {}},
      {"its own --limit-rate", false, {"--limit-rate", "256K"}},
      {"its own faster limit under a slow kept one", true, {"--limit-rate", "1G"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(inst());
    fs::create_directories(inst());
    if (row.kept) {
      CommandResult set = testsupport::RunCommand({kTool, "limit-rate", inst().string(), "256K"});
      ASSERT_EQ(set.exit_code, 0) << set.err;
    }
    std::vector<std::string> argv = {kTool,         "update", inst().string(), "--files",
                                     server.URL("/game"), "--key", kReleaseKey};
    argv.insert(argv.end(), row.own.begin(), row.own.end());
    testsupport::Process p;
    std::string error;
    const fs::path log = work_ / "run.log";
    ASSERT_TRUE(p.Start(argv, log, {}, &error)) << error;
    const bool slow_start = row.own.empty() || row.own[1] == "256K";
    if (slow_start) {
      // 256 KiB/s: after two seconds of downloading, far less than the
      // object is in; without the limit loopback brings it all in a moment.
      for (int i = 0; i < 3000 && p.running() && received() == 0; ++i) {
        std::this_thread::sleep_for(10ms);
      }
      std::this_thread::sleep_for(2s);
      ASSERT_TRUE(p.running()) << testsupport::ReadFileForTest(log);
      EXPECT_LT(received(), 2 << 20);
      CommandResult off = testsupport::RunCommand({kTool, "limit-rate", inst().string(), "off"});
      ASSERT_EQ(off.exit_code, 0) << off.err;
    }
    // At 256 KiB/s the object would take 96 s more; lifted, it is here in
    // a moment (the wait leaves room for a slow build).
    std::optional<int> code = p.Wait(60s);
    ASSERT_TRUE(code.has_value()) << "still limited after the change, " << received()
                                  << " bytes in: " << testsupport::ReadFileForTest(log);
    EXPECT_EQ(*code, 0) << testsupport::ReadFileForTest(log);
    EXPECT_EQ(Tree(inst()), files);
  }
}

TEST_F(UpdateE2E, ExitCodesFinalLinesAndCauses) {
  Publish(GameFiles(), "v1");
  testsupport::NginxServer nginx(www());
  ASSERT_TRUE(nginx.ok()) << nginx.error();
  const int closed_port = testsupport::FreePort();
  const std::string other_key(64, 'a');
  const std::string closed = "http://127.0.0.1:" + std::to_string(closed_port) + "/game";
  struct Row {
    std::string name;
    std::vector<std::string> args;  // after "update DIR"
    int code;
    std::string last_line;  // of standard output; "" when there is none
    std::string cause;      // a line of standard error starts with it
  };
  std::vector<Row> rows = {
      // The launcher's state text stays the last line; the cause behind it
      // comes first, on standard error.
      {"server not listening",
       {"--files", closed, "--key", kReleaseKey},
       3,
       "Cannot reach the update server",
       "quillfen-tool: Get \"" + closed + "/manifest.sig\": "},
      {"release signed with another key",
       {"--files", nginx.URL("/game"), "--key", other_key},
       3,
       "Cannot reach the update server",
       "quillfen-tool: the release signature does not match: "},
      {"no release at the address",
       {"--files", nginx.URL("/nothing"), "--key", kReleaseKey},
       3,
       "Cannot reach the update server",
       "quillfen-tool: manifest.sig: the server answered 404 Not Found"},
      {"--verbose is still taken",
       {"--files", nginx.URL("/nothing"), "--key", kReleaseKey, "--verbose"},
       3,
       "Cannot reach the update server",
       "quillfen-tool: manifest.sig: the server answered 404 Not Found"},
      // A --files value that is no release folder address is a bad command
      // line, found before anything is fetched.
      {"not an address",
       {"--files", "notaurl", "--key", kReleaseKey},
       2,
       "",
       "quillfen-tool: --files notaurl: "},
      {"another scheme",
       {"--files", "ftp://127.0.0.1/game/", "--key", kReleaseKey},
       2,
       "",
       "quillfen-tool: --files ftp://127.0.0.1/game/: "},
      {"no host",
       {"--files", "http:///game/", "--key", kReleaseKey},
       2,
       "",
       "quillfen-tool: --files http:///game/: "},
      {"a port out of range",
       {"--files", "http://127.0.0.1:99999/game/", "--key", kReleaseKey},
       2,
       "",
       "quillfen-tool: --files http://127.0.0.1:99999/game/: "},
      {"a query",
       {"--files", nginx.URL("/game") + "?v=1", "--key", kReleaseKey},
       2,
       "",
       "quillfen-tool: --files "},
      {"white space",
       {"--files", nginx.URL("/ga me"), "--key", kReleaseKey},
       2,
       "",
       "quillfen-tool: --files "},
      {"key of the wrong length",
       {"--files", nginx.URL("/game"), "--key", "abcd"},
       2,
       "",
       "quillfen-tool: --key abcd: "},
      {"unknown option",
       {"--files", nginx.URL("/game"), "--key", kReleaseKey, "--fast"},
       2,
       "",
       "quillfen-tool: unknown option --fast"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> argv = {kTool, "update", inst().string()};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    CommandResult r = testsupport::RunCommand(argv);
    EXPECT_EQ(r.exit_code, row.code) << r.out << r.err;
    EXPECT_EQ(LastLine(r.out), row.last_line) << r.err;
    EXPECT_TRUE(r.err.starts_with(row.cause) || r.err.find("\n" + row.cause) != std::string::npos)
        << "want a line starting with: " << row.cause << "\n"
        << r.err;
  }
  // A game folder that cannot be one says why.
  testsupport::WriteFileForTest(work_ / "a-file", "x");
  CommandResult file =
      testsupport::RunCommand({kTool, "update", (work_ / "a-file").string(), "--files",
                               nginx.URL("/game"), "--key", kReleaseKey});
  EXPECT_EQ(file.exit_code, 1) << file.err;
  EXPECT_EQ(file.err, "quillfen-tool: cannot use " + (work_ / "a-file").string() +
                          " as the game folder: it is a file\n");
  CommandResult below =
      testsupport::RunCommand({kTool, "update", (work_ / "a-file/x").string(), "--files",
                               nginx.URL("/game"), "--key", kReleaseKey});
  EXPECT_EQ(below.exit_code, 1) << below.err;
  EXPECT_TRUE(below.err.starts_with("quillfen-tool: cannot use " + (work_ / "a-file/x").string() +
                                    " as the game folder: "))
      << below.err;
  EXPECT_NE(below.err.find("Not a directory"), std::string::npos) << below.err;
  CommandResult no_folder = testsupport::RunCommand(
      {kTool, "update", "--files", nginx.URL("/game"), "--key", kReleaseKey});
  EXPECT_EQ(no_folder.exit_code, 2) << no_folder.err;
  EXPECT_FALSE(fs::exists(inst() / "data"));
}

// Kills the update at several moments of its downloads; whatever the moment,
// no game file is half written, no state record vouches for wrong content,
// and the next run completes fetching only what is still missing.
TEST_F(UpdateE2E, SurvivesBeingKilledDuringDownloads) {
  auto v1 = GameFiles();
  Publish(v1, "v1");
  auto v2 = v1;
  for (int i = 1; i <= 40; ++i) {
    v2["data/maps/region" + std::to_string(i) + ".dat"] = Noise(60000 + i * 1000, 500 + i);
  }
  v2["data/strings.txt"] = Lines(700000, "Tarnwick v2 line ");
  {
    testsupport::FaultServer first;
    Serve(first);
    CommandResult r = Update(first.URL("/game"));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  }
  Publish(v2, "v2");
  testsupport::FaultServer server;
  Serve(server);
  // Every object of the new release comes at 150 kB/s per transfer, and
  // three of them stall after their first kilobyte until the faults end: a
  // kill then always leaves files for the next run, also when the tool
  // finishes the rest before the test's kill lands (slow sanitizer builds).
  std::vector<std::string> objects;
  for (auto& e : fs::recursive_directory_iterator(www() + "/game/objects")) {
    if (!e.is_regular_file()) continue;
    std::string p = "/game/" + fs::relative(e.path(), www() + "/game").generic_string();
    objects.push_back(p);
    server.AddFault(p, objects.size() <= 3 ? testsupport::Fault::StallBodyUntilReleased(1000)
                                           : testsupport::Fault::Slow(150000));
  }
  auto object_requests = [&] {
    int n = 0;
    for (const auto& p : objects) n += server.RequestCount(p);
    return n;
  };
  auto files_in_place = [&] {
    int n = 0;
    for (const auto& [rel, content] : Tree(inst())) {
      const std::string* now = Find(v2, rel);
      const std::string* old = Find(v1, rel);
      n += now && *now == content && (!old || *old != content);
    }
    return n;
  };

  // The moments: just after the first requests, after a first file is in
  // place, and after about half of the changed files are.
  const int changed = 41;
  const std::vector<int> kill_after_files = {0, 1, changed / 2};
  for (int moment : kill_after_files) {
    SCOPED_TRACE("killed after " + std::to_string(moment) + " files");
    server.ResetCounts();
    testsupport::Process p;
    std::string error;
    ASSERT_TRUE(p.Start(
        {kTool, "update", inst().string(), "--files", server.URL("/game"), "--key", kReleaseKey},
        work_ / "killed.log", {}, &error))
        << error;
    bool reached = false;
    for (int i = 0; i < 3000 && p.running(); ++i) {
      if (object_requests() > 0 && files_in_place() >= moment) {
        reached = true;
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(reached) << testsupport::ReadFileForTest(work_ / "killed.log");
    if (moment == 0) std::this_thread::sleep_for(100ms);
    p.Signal(SIGKILL);
    ASSERT_TRUE(p.Wait(30s).has_value());

    for (const auto& [rel, content] : Tree(inst())) {
      SCOPED_TRACE(rel);
      if (IsPart(rel)) continue;
      const std::string* now = Find(v2, rel);
      const std::string* old = Find(v1, rel);
      EXPECT_TRUE((now && content == *now) || (old && content == *old)) << "a half-written file";
    }
    nlohmann::json state = StateFile();
    ASSERT_TRUE(state.is_object());
    for (const auto& [rel, rec] : state["files"].items()) {
      SCOPED_TRACE(rel);
      const fs::path f = inst() / rel;
      struct stat st;
      if (::stat(f.c_str(), &st) != 0) continue;
      const int64_t t = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
      if (st.st_size == rec["s"].get<int64_t>() && t == rec["t"].get<int64_t>()) {
        EXPECT_EQ(crypto::Sha256Hex(testsupport::ReadFileForTest(f)), rec["h"]);
      }
    }
  }

  // The next run completes, downloading only what is still missing.
  int missing = 0;
  auto tree = Tree(inst());
  for (const auto& [rel, content] : v2) {
    const std::string* have = Find(tree, rel);
    missing += !have || *have != content;
  }
  ASSERT_GT(missing, 0);
  server.ClearFaults();
  server.Release();
  server.ResetCounts();
  CommandResult r = Update(server.URL("/game"));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(object_requests(), missing);
  // No ".qln-*.part" file of the killed runs is left: the run that
  // completes removes every one that no transfer of its plan continues.
  EXPECT_EQ(Tree(inst()), v2);
  EXPECT_EQ(StateFile()["version"], "v2");
}

// Releases that turn a file into a folder and a folder into a file, several
// levels deep, in both directions; the first change is killed in the middle
// (its new file stalled mid-transfer, after the way was cleared), and the
// next run completes it. No file is ever half written, and the player's
// folder ends exactly as the release says.
TEST_F(UpdateE2E, FilesTurnIntoFoldersAndBackEvenWhenKilledInTheMiddle) {
  auto v1 = GameFiles();
  v1["data/x"] = "x is a file";
  v1["data/folder/a.txt"] = "a";
  v1["data/folder/sub/c.txt"] = "c";
  v1["data/folder/sub/deep/er/b.txt"] = "b";
  auto v2 = v1;
  v2.erase("data/x");
  v2["data/x/inner/most/z.txt"] = "x is a folder now";
  for (const char* f : {"data/folder/a.txt", "data/folder/sub/c.txt", "data/folder/sub/deep/er/b.txt"}) {
    v2.erase(f);
  }
  v2["data/folder"] = Noise(300000, 77);

  Publish(v1, "v1");
  testsupport::FaultServer server;
  Serve(server);
  CommandResult r = Update(server.URL("/game"));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  ASSERT_EQ(Tree(inst()), v1);

  Publish(v2, "v2");
  Serve(server);
  const std::string stalled = "/game" + ObjectPath(v2["data/folder"]);
  server.AddFault(stalled, testsupport::Fault::StallBodyUntilReleased(100000));
  testsupport::Process p;
  std::string error;
  ASSERT_TRUE(p.Start(
      {kTool, "update", inst().string(), "--files", server.URL("/game"), "--key", kReleaseKey},
      work_ / "killed.log", {}, &error))
      << error;
  ASSERT_TRUE(server.WaitForRequests(stalled, 1, 60s))
      << testsupport::ReadFileForTest(work_ / "killed.log");
  std::this_thread::sleep_for(100ms);
  p.Signal(SIGKILL);
  ASSERT_TRUE(p.Wait(30s).has_value());
  server.Release();
  // The old folder went before its file was fetched; nothing is half written.
  EXPECT_FALSE(fs::exists(inst() / "data/folder"));
  for (const auto& [rel, content] : Tree(inst())) {
    SCOPED_TRACE(rel);
    if (IsPart(rel)) continue;
    const std::string* now = Find(v2, rel);
    const std::string* old = Find(v1, rel);
    EXPECT_TRUE((now && content == *now) || (old && content == *old)) << "a half-written file";
  }

  server.ClearFaults();
  r = Update(server.URL("/game"));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto tree = Tree(inst());
  for (auto it = tree.begin(); it != tree.end();) {
    it = IsPart(it->first) ? tree.erase(it) : std::next(it);
  }
  EXPECT_EQ(tree, v2);
  nlohmann::json state = StateFile();
  EXPECT_EQ(state["version"], "v2");
  EXPECT_FALSE(state["files"].contains("data/x"));
  EXPECT_FALSE(state["files"].contains("data/folder/a.txt"));

  // And back again.
  Publish(v1, "v3");
  Serve(server);
  r = Update(server.URL("/game"));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  tree = Tree(inst());
  for (auto it = tree.begin(); it != tree.end();) {
    it = IsPart(it->first) ? tree.erase(it) : std::next(it);
  }
  EXPECT_EQ(tree, v1);
  EXPECT_EQ(StateFile()["files"].size(), v1.size());
}

// The part of a file's parts already received survives a kill: the next run
// asks the server only for the rest, and the whole file is verified.
TEST_F(UpdateE2E, KilledDownloadContinuesWhereItStopped) {
  std::map<std::string, std::string> files = {
      {"BrellinClient.exe", "#!/bin/sh\n"},
      {"data/world.pak", Noise(48 << 20, 77)},  // incompressible: stored raw
  };
  Publish(files, "v1", {});
  testsupport::NginxServer nginx(www());
  ASSERT_TRUE(nginx.ok()) << nginx.error();
  const int64_t size = static_cast<int64_t>(files["data/world.pak"].size());
  auto kept = [&]() -> int64_t {
    std::error_code ec;
    if (!fs::is_directory(inst() / "data", ec)) return 0;
    for (const auto& e : fs::directory_iterator(inst() / "data", ec)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(".qln-r") && name.ends_with(".part")) {
        return static_cast<int64_t>(fs::file_size(e.path(), ec));
      }
    }
    return 0;
  };
  // Slowed down by the tool's own limit so that the kill lands near 60%.
  testsupport::Process p;
  std::string error;
  ASSERT_TRUE(p.Start({kTool, "update", inst().string(), "--files", nginx.URL("/game"), "--key",
                       kReleaseKey, "--limit-rate", "8M"},
                      work_ / "killed.log", {}, &error))
      << error;
  bool reached = false;
  for (int i = 0; i < 6000 && p.running(); ++i) {
    if (kept() >= size * 6 / 10) {
      reached = true;
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(reached) << testsupport::ReadFileForTest(work_ / "killed.log");
  p.Signal(SIGKILL);
  ASSERT_TRUE(p.Wait(30s).has_value());
  const int64_t at_kill = kept();
  EXPECT_FALSE(fs::exists(inst() / "data/world.pak"));

  // nginx logs the cut request once it notices the closed connection: wait
  // for it, so that it is not taken for the second run's.
  const std::string uri = "/game" + ObjectPath(files["data/world.pak"]);
  auto logged = [&] {
    auto log = nginx.SentLog();
    return std::count_if(log.begin(), log.end(), [&](const auto& s) { return s.uri == uri; });
  };
  for (int i = 0; i < 500 && logged() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(logged(), 1);
  const size_t before = nginx.SentLog().size();
  CommandResult r = Update(nginx.URL("/game"));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(Tree(inst()), files);  // no part left, every byte verified
  std::vector<testsupport::NginxServer::Sent> second;
  for (int i = 0; i < 200 && second.empty(); ++i) {
    auto log = nginx.SentLog();
    for (size_t k = before; k < log.size(); ++k) {
      if (log[k].uri == uri) second.push_back(log[k]);
    }
    if (second.empty()) std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].status, 206);
  EXPECT_EQ(second[0].range, "bytes=" + std::to_string(at_kill) + "-");
  EXPECT_EQ(second[0].body_bytes, size - at_kill);
  // About 40% of the object on the second run.
  const double share = static_cast<double>(second[0].body_bytes) / static_cast<double>(size);
  EXPECT_GT(share, 0.30);
  EXPECT_LE(share, 0.40);
  std::printf("second run asked for %.1f%% of the object (%lld of %lld bytes)\n", 100 * share,
              static_cast<long long>(second[0].body_bytes), static_cast<long long>(size));
}

TEST_F(UpdateE2E, GoesThroughTheProxyFromTheEnvironment) {
  testsupport::LoopbackName alias = testsupport::LoopbackAlias();
  if (!alias.found()) GTEST_SKIP() << "no host name other than localhost resolves to loopback here";
  auto files = GameFiles();
  Publish(files, "v1");
  testsupport::FaultServer server(alias.address);
  Serve(server);
  testsupport::TinyProxy proxy;
  ASSERT_TRUE(proxy.ok()) << proxy.error();

  testsupport::CommandOptions options;
  options.env["HTTP_PROXY"] = proxy.URL();
  options.env["http_proxy"] = std::nullopt;
  options.env["NO_PROXY"] = std::nullopt;
  options.env["no_proxy"] = std::nullopt;
  CommandResult r = Update(server.URLWithHost(alias.name, "/game/"), {}, options);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(Tree(inst()), files);

  // Every request went through the proxy.
  const int served = static_cast<int>(server.Requests().size());
  std::vector<std::string> forwarded;
  for (int i = 0; i < 100; ++i) {
    forwarded = proxy.ForwardedRequests();
    if (static_cast<int>(forwarded.size()) >= served) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(static_cast<int>(forwarded.size()), served) << proxy.Log();
  const std::string base = "GET " + server.URLWithHost(alias.name, "/game/");
  EXPECT_NE(std::find(forwarded.begin(), forwarded.end(), base + "manifest.sig HTTP/1.1"),
            forwarded.end())
      << proxy.Log();
  const std::string obj = base + ObjectPath(files["data/maps/region5.dat"]).substr(1);
  EXPECT_TRUE(std::any_of(forwarded.begin(), forwarded.end(), [&](const std::string& l) {
    return l.starts_with(obj);
  })) << proxy.Log();
}

TEST_F(UpdateE2E, InterruptPausesTheDownloadAndSavesTheState) {
  auto files = GameFiles();
  Publish(files, "v1");
  testsupport::FaultServer server;
  Serve(server);
  const std::string slow = "/game" + ObjectPath(files["data/maps/region12.dat"]);
  ASSERT_EQ(server.RequestCount(slow), 0);
  server.AddFault(slow, testsupport::Fault::StallBodyUntilReleased(1000));

  testsupport::Process p;
  std::string error;
  const fs::path log = work_ / "update.log";
  ASSERT_TRUE(p.Start(
      {kTool, "update", inst().string(), "--files", server.URL("/game"), "--key", kReleaseKey}, log,
      {}, &error))
      << error;
  // Interrupt once everything but the stalled file is in place.
  bool reached = false;
  for (int i = 0; i < 3000 && p.running(); ++i) {
    size_t done = 0;
    for (const auto& [rel, content] : Tree(inst())) {
      const std::string* want = Find(files, rel);
      done += want && *want == content;
    }
    if (server.RequestCount(slow) > 0 && done == files.size() - 1) {
      reached = true;
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(reached) << testsupport::ReadFileForTest(log);
  p.Signal(SIGINT);
  std::optional<int> code = p.Wait(60s);
  server.Release();
  ASSERT_TRUE(code.has_value());
  const std::string out = testsupport::ReadFileForTest(log);
  EXPECT_EQ(*code, 4) << out;
  EXPECT_EQ(LastLine(out), "Download paused");

  auto tree = Tree(inst());
  EXPECT_EQ(tree.count("data/maps/region12.dat"), 0u);
  for (const auto& [rel, content] : tree) {
    SCOPED_TRACE(rel);
    const std::string* want = Find(files, rel);
    ASSERT_NE(want, nullptr);
    EXPECT_EQ(content, *want);
  }
  // The finished files are recorded, so the next run fetches only the last.
  nlohmann::json state = StateFile();
  EXPECT_EQ(state["version"], "");
  EXPECT_EQ(state["files"].size(), files.size() - 1);
  server.ClearFaults();
  server.ResetCounts();
  CommandResult r = Update(server.URL("/game"));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  int objects = 0;
  for (const auto& req : server.Requests())
    objects += req.path.find("/objects/") != std::string::npos;
  EXPECT_EQ(objects, 1);
  EXPECT_EQ(Tree(inst()), files);
}

}  // namespace

namespace {

// The demo's road: the tool's own file server serving the release folder.
TEST_F(UpdateE2E, InstallsFromTheToolsOwnServer) {
  auto files = GameFiles();
  Publish(files, "v1");
  testsupport::Process serve;
  std::string error;
  const fs::path log = work_ / "serve.log";
  ASSERT_TRUE(serve.Start({kTool, "serve", www(), "--port", "0"}, log, {}, &error)) << error;
  std::string url;
  for (int i = 0; i < 1000 && url.empty() && serve.running(); ++i) {
    std::string out = testsupport::ReadFileForTest(log);
    size_t at = out.find("http://");
    size_t end = out.find("/\n", at);
    if (at != std::string::npos && end != std::string::npos) url = out.substr(at, end - at);
    if (url.empty()) std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(url.empty()) << testsupport::ReadFileForTest(log);
  CommandResult r = Update(url + "/game/");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(Tree(inst()), files);
}

}  // namespace
