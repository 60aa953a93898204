// See matrix_fixture.h.
#include "matrix_fixture.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/files.h"
#include "crypto/crypto.h"
#include "testsupport/release.h"
#include "update/state.h"
#include "winx/disk.h"

namespace matrix {

// Maps each regular file's path below dir, with forward slashes, to its whole content. An
// unreadable file stays in the map with an error text as its content, so a comparison fails
// instead of missing it. An error in the walk ends it, and what was gathered so far is returned.
Files Tree(const fs::path& dir) {
  Files out;
  std::error_code ec;
  auto opts = fs::directory_options::follow_directory_symlink;
  for (auto it = fs::recursive_directory_iterator(dir, opts, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::string rel = it->path().lexically_relative(dir).generic_string();
    // Compares the whole relative path, so only the top-level folder is skipped. The recursion has
    // to be switched off before the loop's increment, which would otherwise descend.
    if (rel == ".quillfen") {
      it.disable_recursion_pending();
      continue;
    }
    // Kept apart from ec, which the loop tests: one entry whose type can't be read must not end
    // the walk.
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    auto bytes = common::ReadFile(it->path());
    out[rel] = bytes ? *bytes : "<unreadable: " + bytes.error().text() + ">";
  }
  return out;
}

// Unlike Tree, this walk also enters .quillfen, does not follow directory links, and reports
// folders as well as files with these names.
std::vector<std::string> Leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with(".qln-") || name.starts_with(".tmp-") || name.ends_with(".new.exe")) {
      out.push_back(it->path().lexically_relative(dir).generic_string());
    }
  }
  return out;
}

Files Spread(const std::string& folder, int n, size_t size, uint32_t seed) {
  Files f;
  for (int i = 0; i < n; ++i) {
    // Seed 11 gives file 3 the noise seed 11003 and seed 12 gives it 12003, so two releases share
    // paths but not noise seeds, as long as n is at most 1000.
    f[folder + "/f" + std::to_string(i) + ".bin"] = testsupport::Noise(size, seed * 1000 + i);
  }
  return f;
}

void MatrixTest::SetUp() {
  InstalledAppTest::SetUp();
  // The application object is not asked for news or texts here; rows that
  // need them set their own addresses.
  app_.cfg.ClientText.clear();
  app_.cfg.News.clear();
  fs::create_directories(install_ / ".quillfen");
  // The reference for ExpectIntact. A fixture that writes another launcher afterwards has to read
  // it again.
  launcher_bytes_ = testsupport::ReadFileForTest(app_.exe);
}

void MatrixTest::Release(const Files& files, const std::string& version,
                         const fs::path& launcher) {
  // Emptied first, so that files of the previous release don't slip into this one.
  fs::remove_all(game_.path());
  fs::create_directories(game_.path());
  for (const auto& [rel, bytes] : files) testsupport::WriteFileForTest(game_ / rel, bytes);
  launcher_test::Publish(game_.path(), release_.path(), version, launcher);
  launcher_test::ServeRelease(server_, release_.path());
  app_.cfg.Files = server_.URL("/game/");
}

// Objects are named by the hash of the uncompressed content, below a folder of its first two
// digits; the .gz form wins if it exists. Content that was not published records a failure, but a
// path is still returned.
std::string MatrixTest::ObjectPath(const std::string& content) const {
  const std::string sha = crypto::Sha256Hex(content);
  const std::string rel = "objects/" + sha.substr(0, 2) + "/" + sha;
  if (fs::exists(release_ / (rel + ".gz"))) return "/game/" + rel + ".gz";
  EXPECT_TRUE(fs::exists(release_ / rel)) << "no object for this content";
  return "/game/" + rel;
}

update::RunResult MatrixTest::Engine(bool full) {
  update::RunOptions o;
  o.dir = install_.path();
  o.files = app_.cfg.Files;
  o.public_key = app_.key;
  o.full = full;
  o.self = app_.exe;
  o.free_space = [](const fs::path& folder) { return winx::FreeSpace(folder.string()); };
  return update::Run(std::stop_token{}, o, {}, {});
}

Files MatrixTest::Installed() const {
  Files f = Tree(install_.path());
  f.erase(fs::path(app_.exe).lexically_relative(install_.path()).generic_string());
  return f;
}

// Each file is judged alone, so a folder mixing both releases passes, as a killed update leaves
// one. Files that only the old release has may be present or gone.
void MatrixTest::ExpectIntact(const Files& before, const Files& release, bool parts_allowed) {
  for (const auto& [rel, bytes] : Installed()) {
    SCOPED_TRACE(rel);
    std::string name = fs::path(rel).filename().string();
    if (parts_allowed && name.starts_with(".qln-") && name.ends_with(".part")) continue;
    auto old = before.find(rel);
    auto now = release.find(rel);
    EXPECT_TRUE((old != before.end() && old->second == bytes) ||
                (now != release.end() && now->second == bytes))
        << "a file that is neither the old nor the new release's (" << bytes.size() << " bytes)";
  }
  // Files the old folder had and the new release keeps are still there.
  for (const auto& [rel, bytes] : before) {
    std::error_code ec;
    if (release.count(rel)) {
      EXPECT_TRUE(fs::exists(install_ / rel, ec)) << rel << " was lost";
    }
  }
  if (!parts_allowed) {
    EXPECT_EQ(Leftovers(install_.path()), std::vector<std::string>{});
  }
  ExpectStateTruthful();
  EXPECT_EQ(testsupport::ReadFileForTest(app_.exe), launcher_bytes_) << "the launcher changed";
}

// A missing state file passes, since it claims nothing.
void MatrixTest::ExpectStateTruthful() {
  const fs::path file = install_ / ".quillfen" / "state.json";
  if (!fs::exists(file)) return;
  auto text = common::ReadFile(file);
  ASSERT_TRUE(text) << text.error().text();
  auto doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  ASSERT_FALSE(doc.is_discarded()) << "the state file is damaged: " << *text;
  update::State st = update::LoadState(install_.path());
  st.Files.ForEach([&](std::string_view path, const update::FileState& r) {
    const std::string rel(path);
    if (r.Patched) return;
    auto info = common::Stat(install_ / rel);
    // A record speaks for a file only while size and modification time both match. A record of
    // 30000 bytes for a file that now has 15000 is stale, not false, and is skipped.
    if (!info || !info->regular || info->size != r.Size || info->mtime_ns != r.ModTime) return;
    auto sha = crypto::HashFile(install_ / rel);
    EXPECT_TRUE(sha) << rel;
    if (!sha) return;
    EXPECT_EQ(*sha, r.SHA256) << "the state file claims content that " << rel << " does not have";
  });
}

std::vector<std::string> MatrixTest::ExpectNextRunCompletes(const Files& release,
                                                            const std::vector<std::string>& extra,
                                                            bool parts_allowed) {
  server_.ClearFaults();
  auto messages = RunAndMessages();
  EXPECT_FALSE(messages.empty());
  if (!messages.empty()) {
    EXPECT_EQ(messages.back(), "Ready to play");
  }
  Files now = Installed();
  // Extra paths are tolerated, not required.
  for (const auto& e : extra) now.erase(e);
  std::vector<std::string> parts;
  for (auto it = now.begin(); it != now.end();) {
    std::string name = fs::path(it->first).filename().string();
    if (parts_allowed && name.starts_with(".qln-") && name.ends_with(".part")) {
      parts.push_back(it->first);
      it = now.erase(it);
    } else {
      ++it;
    }
  }
  // Equal counts plus the loop below prove the same set of paths: 37 files for a release of 6, 30
  // and 1, with part files already taken out.
  EXPECT_EQ(now.size(), release.size());
  for (const auto& [rel, bytes] : release) {
    auto it = now.find(rel);
    if (it == now.end()) {
      ADD_FAILURE() << rel << " is missing after the next run";
    } else {
      EXPECT_TRUE(it->second == bytes) << rel << " differs after the next run";
    }
  }
  if (!parts_allowed) {
    EXPECT_EQ(Leftovers(install_.path()), std::vector<std::string>{});
  }
  ExpectStateTruthful();
  // ExpectStateTruthful accepts a missing state file, so a completed run must also show a recorded
  // version.
  EXPECT_FALSE(update::LoadState(install_.path()).Version.empty());
  return parts;
}

}  // namespace matrix
