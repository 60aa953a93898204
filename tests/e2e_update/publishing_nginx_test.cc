// The nginx configuration that docs/publishing.md gives publishers, tried
// on real nginx: the test takes the location block out of the document
// itself (so the two cannot drift apart), serves a release published by
// `quillfen-tool publish` with it, checks the cache headers the document
// promises for the list, the signature and the objects, and installs and
// resumes a killed download through it with `quillfen-tool update`.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crypto/crypto.h"
#include "testsupport/nginx.h"
#include "testsupport/ports.h"
#include "testsupport/process.h"
#include "testsupport/release.h"
#include "testsupport/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kTool = QUILLFEN_TEST_BINARY_DIR "/tools/quillfen-tool";
const std::string kDevKey = QUILLFEN_TEST_DEV_KEY_FILE;
const std::string kReleaseKey = QUILLFEN_TEST_RELEASE_KEY;
const fs::path kDoc = fs::path(QUILLFEN_TEST_SOURCE_DIR) / "docs" / "publishing.md";

// The cache rules every host must give (the document's table says the same;
// checked below).
const std::string kImmutable = "public, max-age=31536000, immutable";
const std::string kRevalidate = "no-cache";

// The indented code block that follows the "## nginx" heading, without its
// four-space indent; "" when the document has none.
std::string NginxBlockOf(const std::string& doc) {
  std::istringstream in(doc);
  std::string line, block;
  bool section = false, inside = false;
  while (std::getline(in, line)) {
    if (line.starts_with("## ")) {
      if (inside) break;
      section = line == "## nginx";
      continue;
    }
    if (!section) continue;
    const bool code = line.starts_with("    ");
    if (!inside && code && line.find("location ") != std::string::npos) inside = true;
    if (!inside) continue;
    if (!code && !line.empty()) break;
    block += (code ? line.substr(4) : "") + "\n";
  }
  return block;
}

struct Reply {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::vector<std::string> All(const std::string& name) const {
    std::vector<std::string> out;
    auto [a, b] = headers.equal_range(name);
    for (auto it = a; it != b; ++it) out.push_back(it->second);
    return out;
  }
  // The one value of a header; "" when it is absent, "<repeated>" when it
  // came more than once.
  std::string One(const std::string& name) const {
    std::vector<std::string> v = All(name);
    if (v.size() > 1) return "<repeated>";
    return v.empty() ? "" : v[0];
  }
};

Reply Get(int port, const std::string& path, const std::string& extra_headers = "") {
  const std::string all = testsupport::ExchangeRaw(
      port,
      "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers +
          "Connection: close\r\n\r\n",
      std::chrono::seconds(10));
  Reply r;
  const size_t end = all.find("\r\n\r\n");
  if (end == std::string::npos || all.size() < 12) return r;
  r.status = std::atoi(all.substr(9, 3).c_str());
  r.body = all.substr(end + 4);
  std::istringstream head(all.substr(0, end));
  std::string line;
  std::getline(head, line);  // the status line
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    size_t v = colon + 1;
    while (v < line.size() && line[v] == ' ') ++v;
    r.headers.emplace(name, line.substr(v));
  }
  return r;
}

std::string ObjectPath(const std::string& content, bool gz) {
  const std::string sha = crypto::Sha256Hex(content);
  return "objects/" + sha.substr(0, 2) + "/" + sha + (gz ? ".gz" : "");
}

class PublishingNginx : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kDevKey.empty()) GTEST_SKIP() << "the build has no development key to publish with";
    ASSERT_TRUE(fs::exists(kTool)) << kTool;
  }
  testsupport::TempDir work_;
};

TEST_F(PublishingNginx, TheDocumentsBlockServesARelease) {
  const std::string doc = testsupport::ReadFileForTest(kDoc);
  ASSERT_FALSE(doc.empty()) << kDoc;
  std::string block = NginxBlockOf(doc);
  ASSERT_NE(block.find("location /tarnwick/ {"), std::string::npos) << block;
  // The document's cache table promises what the block gives.
  for (const std::string row :
       {"| `objects/*` | `Cache-Control: " + kImmutable + "` |",
        "| `manifest.json.gz` | `Cache-Control: " + kRevalidate + "` |",
        "| `manifest.sig` | `Cache-Control: " + kRevalidate + "` |"}) {
    EXPECT_NE(doc.find(row), std::string::npos) << row;
  }

  // A release with a gzip object, a raw one large enough to resume, and an
  // empty file.
  const fs::path game = work_.path() / "game";
  std::map<std::string, std::string> files = {
      {"BrellinClient.exe", "#!/bin/sh\necho Tarnwick\n"},
      {"data/strings.txt", std::string(200000, 'a') + "Tarnwick\n"},
      {"data/world.pak", testsupport::Noise(24 << 20, 5)},
      {"data/empty.bin", ""},
  };
  for (const auto& [rel, content] : files) {
    ASSERT_TRUE(testsupport::WriteFileForTest(game / rel, content));
  }
  const fs::path release = work_.path() / "published";
  testsupport::CommandResult pub =
      testsupport::RunCommand({kTool, "publish", game.string(), release.string(), "--key",
                               kDevKey, "--version", "1.0"});
  ASSERT_EQ(pub.exit_code, 0) << pub.out << pub.err;

  // The block as a publisher pastes it, with the folder put in its place,
  // and the MIME types of a stock nginx configuration.
  const std::string folder = "/srv/tarnwick/";
  const size_t at = block.find(folder);
  ASSERT_NE(at, std::string::npos) << "the block no longer serves " << folder << ":\n" << block;
  block.replace(at, folder.size(), release.string() + "/");
  ASSERT_EQ(block.find(folder), std::string::npos) << block;
  fs::create_directories(work_.path() / "root");
  testsupport::NginxServer nginx(work_.path() / "root", "include /etc/nginx/mime.types;\n" + block);
  ASSERT_TRUE(nginx.ok()) << nginx.error() << "\n" << block;
  const int port = nginx.port();

  const std::string gz_object = ObjectPath(files["data/strings.txt"], true);
  const std::string raw_object = ObjectPath(files["data/world.pak"], false);
  ASSERT_TRUE(fs::exists(release / gz_object)) << gz_object;
  ASSERT_TRUE(fs::exists(release / raw_object)) << raw_object;
  struct Row {
    std::string path;
    std::string cache_control;
    std::string content_type;  // "" when any
  };
  const std::vector<Row> rows = {
      {"manifest.json.gz", kRevalidate, ""},
      {"manifest.sig", kRevalidate, "text/plain; charset=utf-8"},
      {gz_object, kImmutable, "application/octet-stream"},
      {raw_object, kImmutable, "application/octet-stream"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    const std::string bytes = testsupport::ReadFileForTest(release / row.path);
    // Asked for compressed, as browsers and some clients do: served as
    // stored all the same.
    Reply r = Get(port, "/tarnwick/" + row.path, "Accept-Encoding: gzip, br\r\n");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.One("cache-control"), row.cache_control);
    EXPECT_TRUE(r.All("content-encoding").empty()) << r.One("content-encoding");
    if (!row.content_type.empty()) EXPECT_EQ(r.One("content-type"), row.content_type);
    EXPECT_EQ(r.One("accept-ranges"), "bytes");
    EXPECT_TRUE(r.body == bytes) << r.body.size() << " bytes against " << bytes.size();
    // A cache revalidates with the entity tag and is told nothing changed.
    const std::string etag = r.One("etag");
    ASSERT_FALSE(etag.empty());
    Reply again = Get(port, "/tarnwick/" + row.path, "If-None-Match: " + etag + "\r\n");
    EXPECT_EQ(again.status, 304);
    EXPECT_EQ(again.One("cache-control"), row.cache_control);
    // A range of it, as a resumed download asks.
    Reply part = Get(port, "/tarnwick/" + row.path, "Range: bytes=10-\r\n");
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.One("content-range"), "bytes 10-" + std::to_string(bytes.size() - 1) + "/" +
                                             std::to_string(bytes.size()));
    EXPECT_EQ(part.One("cache-control"), row.cache_control);
    EXPECT_TRUE(part.body == bytes.substr(10));
  }
  // No listing of the release folder.
  EXPECT_NE(Get(port, "/tarnwick/").status, 200);
  EXPECT_NE(Get(port, "/tarnwick/objects/").status, 200);

  // quillfen-tool update installs through it; a download killed in the
  // middle continues with a range request answered 206.
  const fs::path inst = work_.path() / "inst";
  auto kept = [&]() -> int64_t {
    std::error_code ec;
    if (!fs::is_directory(inst / "data", ec)) return 0;
    for (const auto& e : fs::directory_iterator(inst / "data", ec)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(".qln-r") && name.ends_with(".part")) {
        return static_cast<int64_t>(fs::file_size(e.path(), ec));
      }
    }
    return 0;
  };
  const int64_t size = static_cast<int64_t>(files["data/world.pak"].size());
  // Every request of the checks above is logged by now (each ended with
  // its connection).
  for (int i = 0; i < 500 && nginx.SentLog().size() < 3 * rows.size() + 2; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  const size_t checks = nginx.SentLog().size();
  ASSERT_EQ(checks, 3 * rows.size() + 2);
  testsupport::Process p;
  std::string error;
  ASSERT_TRUE(p.Start({kTool, "update", inst.string(), "--files", nginx.URL("/tarnwick"), "--key",
                       kReleaseKey, "--limit-rate", "4M"},
                      work_.path() / "killed.log", {}, &error))
      << error;
  bool reached = false;
  for (int i = 0; i < 6000 && p.running() && !reached; ++i) {
    reached = kept() >= size / 3;
    if (!reached) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(reached) << testsupport::ReadFileForTest(work_.path() / "killed.log");
  p.Signal(SIGKILL);
  ASSERT_TRUE(p.Wait(30s).has_value());
  const int64_t at_kill = kept();
  // nginx logs the cut request once it notices the closed connection; it
  // belongs to the killed run.
  const std::string uri = "/tarnwick/" + raw_object;
  auto logged = [&] {
    auto log = nginx.SentLog();
    return std::count_if(log.begin() + static_cast<std::ptrdiff_t>(checks), log.end(),
                         [&](const auto& s) { return s.uri == uri; });
  };
  for (int i = 0; i < 500 && logged() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(logged(), 1);
  const size_t before = nginx.SentLog().size();
  testsupport::CommandResult r = testsupport::RunCommand(
      {kTool, "update", inst.string(), "--files", nginx.URL("/tarnwick"), "--key", kReleaseKey});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.ends_with("Ready to play\n")) << r.out;
  for (const auto& [rel, content] : files) {
    EXPECT_TRUE(testsupport::ReadFileForTest(inst / rel) == content) << rel;
  }
  std::vector<testsupport::NginxServer::Sent> resumed;
  for (int i = 0; i < 200 && resumed.empty(); ++i) {
    auto log = nginx.SentLog();
    for (size_t k = before; k < log.size(); ++k) {
      if (log[k].uri == uri) resumed.push_back(log[k]);
    }
    if (resumed.empty()) std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(resumed.size(), 1u);
  EXPECT_EQ(resumed[0].status, 206);
  EXPECT_EQ(resumed[0].range, "bytes=" + std::to_string(at_kill) + "-");
  EXPECT_EQ(resumed[0].body_bytes, size - at_kill);
}

}  // namespace
