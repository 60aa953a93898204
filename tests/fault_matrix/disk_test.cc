// Rows of the disk: a disk that fills up in the middle of the downloads, in
// the middle of the state file's save and during the launcher's download of
// its new self (small tmpfs file systems), a read-only game folder and a
// read-only file (read-only bind mounts, which stop the administrator too),
// a file without write permission and folders that cannot be listed or
// entered (with the administrator's permission bypass dropped).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "common/files.h"
#include "crypto/crypto.h"
#include "matrix_fixture.h"
#include "testsupport/file_conditions.h"
#include "testsupport/mounts.h"
#include "testsupport/release.h"
#include "update/state.h"

namespace matrix {
namespace {

#define REQUIRE_MOUNTS()                                                           \
  if (!testsupport::PrivateMounts())                                               \
  GTEST_SKIP() << "this machine gives the test no private mount namespace: "      \
               << testsupport::PrivateMountsUnavailable()

bool Contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

using DiskTest = MatrixTest;

// The folder "data" lives on a small disk of its own (a player's second
// drive); the install folder's disk has room, so the free-space test passes
// and the downloads run into the full disk.
TEST_F(DiskTest, DiskFullInTheMiddleOfTheDownloads) {
  REQUIRE_MOUNTS();
  Files v1 = {{"version.dat", "v1"}};
  Files v2 = Spread("data", 8, 100000, 1);
  v2["version.dat"] = "v2";
  Release(v1, "1");
  ASSERT_EQ(RunAndMessages().back(), "Ready to play");

  fs::create_directories(install_ / "data");
  auto disk = testsupport::ScopedMount::Tmpfs(install_ / "data", 300000);
  ASSERT_TRUE(disk.ok()) << disk.error();
  Release(v2, "2");

  auto messages = RunAndMessages();
  ASSERT_FALSE(messages.empty());
  EXPECT_TRUE(messages.back().starts_with("The update stopped: data/f")) << messages.back();
  EXPECT_TRUE(Contains(messages.back(), "No space left on device")) << messages.back();
  ExpectIntact(v1, v2);
  // The files that fitted are recorded, so the next run does not fetch them
  // again.
  auto state = update::LoadState(install_.path());
  int recorded = 0, recorded_data = 0;
  for (const auto& [rel, bytes] : v2) {
    auto rec = state.Files.Get(rel);
    if (!rec || rec->SHA256 != crypto::Sha256Hex(bytes)) continue;
    ++recorded;
    recorded_data += rel.starts_with("data/") ? 1 : 0;
  }
  EXPECT_GE(recorded_data, 1);
  EXPECT_LE(recorded_data, 2) << "more than fits on the disk";

  ASSERT_TRUE(disk.Resize(4 << 20)) << disk.error();
  server_.ResetCounts();
  ExpectNextRunCompletes(v2);
  int fetched = 0;
  for (const auto& [rel, bytes] : v2) fetched += server_.RequestCount(ObjectPath(bytes));
  EXPECT_EQ(fetched, 9 - recorded) << "finished files are fetched again";
}

// The data folder lives on a disk with room for the old state file but not
// for the new one: the save fails while it writes. The update itself is
// complete (a failed save is not the player's problem), the old state file
// stays whole and nothing temporary is left; with room again the next run
// downloads nothing and saves the state.
TEST_F(DiskTest, DiskFullInTheMiddleOfTheStateSave) {
  REQUIRE_MOUNTS();
  Files v1 = {{"version.dat", "v1"}};
  Files v2 = Spread("maps", 120, 64, 2);
  v2["version.dat"] = "v2";
  Release(v1, "1");
  ASSERT_EQ(RunAndMessages().back(), "Ready to play");
  const fs::path data = install_ / ".quillfen";
  Files kept;
  for (const auto& e : fs::directory_iterator(data)) {
    kept[e.path().filename().string()] = testsupport::ReadFileForTest(e.path());
  }
  auto disk = testsupport::ScopedMount::Tmpfs(data, 8192);
  ASSERT_TRUE(disk.ok()) << disk.error();
  // Only the state file moves onto the small disk; the copies of the
  // release list no longer fit beside it.
  testsupport::WriteFileForTest(data / "state.json", kept["state.json"]);
  testsupport::WriteFileForTest(data / "filler", std::string(4096 - kept["state.json"].size() % 4096, 'x'));
  Release(v2, "2");

  EXPECT_EQ(RunAndMessages().back(), "Ready to play");
  EXPECT_EQ(testsupport::ReadFileForTest(data / "state.json"), kept["state.json"])
      << "the old state file was damaged by the failed save";
  ExpectIntact(v1, v2);
  EXPECT_EQ(Installed(), v2);

  fs::remove(data / "filler");
  ASSERT_TRUE(disk.Resize(1 << 20)) << disk.error();
  server_.ResetCounts();
  auto messages = RunAndMessages();
  EXPECT_EQ(messages.back(), "Ready to play");
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& m) { return m.starts_with("Downloading"); }),
            0)
      << "the files were in place; only the record was missing";
  EXPECT_EQ(update::LoadState(install_.path()).Files.size(), v2.size());
  EXPECT_EQ(update::LoadState(install_.path()).Version, "2");
  ExpectStateTruthful();
}

// The install folder is a disk too small for the new launcher: the
// self-replacement fails in its download, the running launcher and the
// game stay as they were, and nothing is left under the temporary names.
TEST_F(DiskTest, DiskFullDuringTheLaunchersDownload) {
  REQUIRE_MOUNTS();
  Files game = {{"version.dat", "v1"}};
  testsupport::TempDir tools;
  const fs::path newer = tools / "Quillfen";
  const fs::path marker = home_ / "new-launcher-ran";
  launcher_test::WriteScript(newer, "echo started > '" + marker.string() + "'\n# " +
                                        std::string(200000, 'p') + "\n");
  Release(game, "1", newer);

  auto disk = testsupport::ScopedMount::Tmpfs(install_.path(), 96 * 1024);
  ASSERT_TRUE(disk.ok()) << disk.error();
  launcher_test::WriteScript(app_.exe, "exit 3\n");
  launcher_bytes_ = testsupport::ReadFileForTest(app_.exe);

  auto messages = RunAndMessages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[1], "Updating the launcher");
  EXPECT_TRUE(messages[2].starts_with("The launcher could not update itself: ")) << messages[2];
  EXPECT_TRUE(Contains(messages[2], "No space left on device")) << messages[2];
  ExpectIntact({}, {});
  EXPECT_NE(fs::status(app_.exe).permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(host_.Terminations(), 0) << "the window stays open";

  ASSERT_TRUE(disk.Resize(4 << 20)) << disk.error();
  messages = RunAndMessages();
  EXPECT_EQ(messages.back(), "Updating the launcher");
  EXPECT_EQ(testsupport::ReadFileForTest(app_.exe), testsupport::ReadFileForTest(newer));
  EXPECT_EQ(host_.Terminations(), 1);
  ASSERT_TRUE(host_.WaitFor([&] { return fs::exists(marker); }, std::chrono::seconds(10)))
      << "the new launcher did not start";
}

// A game folder on a read-only medium (a read-only bind mount, which stops
// the administrator too): the first download cannot make its temporary
// file; the folder and the state stay as they were, and once the folder is
// writable again the next run completes.
TEST_F(DiskTest, ReadOnlyGameFolder) {
  REQUIRE_MOUNTS();
  Files v1 = {{"version.dat", "v1"}, {"data/a.bin", "old a"}, {"data/b.bin", "old b"}};
  Files v2 = {{"version.dat", "v2"}, {"data/a.bin", "new a"}, {"data/b.bin", "old b"}};
  Release(v1, "1");
  ASSERT_EQ(RunAndMessages().back(), "Ready to play");
  const std::string state_before = testsupport::ReadFileForTest(install_ / ".quillfen/state.json");
  {
    // With nothing to write, a read-only folder is no obstacle (not even
    // the update lock, which cannot be opened there).
    auto ro = testsupport::ScopedMount::ReadOnly(install_.path());
    ASSERT_TRUE(ro.ok()) << ro.error();
    EXPECT_EQ(RunAndMessages().back(), "Ready to play");
  }
  Release(v2, "2");
  {
    auto ro = testsupport::ScopedMount::ReadOnly(install_.path());
    ASSERT_TRUE(ro.ok()) << ro.error();
    auto messages = RunAndMessages();
    ASSERT_FALSE(messages.empty());
    EXPECT_TRUE(messages.back().starts_with("The update stopped: ")) << messages.back();
    EXPECT_TRUE(Contains(messages.back(), "Read-only file system")) << messages.back();
    EXPECT_EQ(Installed(), v1);
    EXPECT_EQ(testsupport::ReadFileForTest(install_ / ".quillfen/state.json"), state_before);
    ExpectIntact(v1, v2);
  }
  ExpectNextRunCompletes(v2);
}

// One file of the folder cannot be replaced, whatever its permissions (it
// is a read-only bind mount: a file on a locked medium, or held by another
// program): the step ends with the engine's text for a file it cannot put
// in place, the other files are done and recorded, and the next run, once
// the file is free, completes.
TEST_F(DiskTest, FileThatCannotBeReplaced) {
  REQUIRE_MOUNTS();
  Files v1 = {{"version.dat", "v1"}, {"data/locked.bin", "old locked"}};
  Files v2 = Spread("data/more", 4, 2000, 3);
  v2["version.dat"] = "v2";
  v2["data/locked.bin"] = "new locked";
  Release(v1, "1");
  ASSERT_EQ(RunAndMessages().back(), "Ready to play");
  Release(v2, "2");
  {
    auto ro = testsupport::ScopedMount::ReadOnly(install_ / "data/locked.bin");
    ASSERT_TRUE(ro.ok()) << ro.error();
    auto messages = RunAndMessages();
    ASSERT_FALSE(messages.empty());
    EXPECT_TRUE(messages.back().starts_with(
        "The update stopped: data/locked.bin: cannot write the file (is the game running?): "))
        << messages.back();
    EXPECT_EQ(testsupport::ReadFileForTest(install_ / "data/locked.bin"), "old locked");
    ExpectIntact(v1, v2);
  }
  ExpectNextRunCompletes(v2);
}

// A file without write permission, and folders the player cannot list (no
// read permission) or cannot enter, with the engine held to the permission
// bits: the read-only file is replaced, the unlistable folder is no
// obstacle (nothing needs to list it), the folder that cannot be entered
// ends the step with the system's text and the next run completes once its
// permission is back.
TEST_F(DiskTest, PermissionsOfFilesAndFolders) {
  Files v1 = {{"version.dat", "v1"},
              {"data/readonly.bin", "old readonly"},
              {"hidden/x.bin", "old x"},
              {"closed/y.bin", "old y"}};
  Files v2 = {{"version.dat", "v2"},
              {"data/readonly.bin", "new readonly"},
              {"hidden/x.bin", "new x"},
              {"closed/y.bin", "old y"}};
  Files v3 = v2;
  v3["closed/y.bin"] = "new y";
  Release(v1, "1");
  ASSERT_EQ(RunAndMessages().back(), "Ready to play");

  ASSERT_TRUE(testsupport::SetMode(install_ / "data/readonly.bin", 0444));
  ASSERT_TRUE(testsupport::SetMode(install_ / "hidden", 0333));  // enter and write, not list
  Release(v2, "2");
  {
    testsupport::ScopedPermissionChecks checks;
    ASSERT_TRUE(checks.ok()) << checks.error();
    std::error_code ec;
    fs::directory_iterator probe(install_ / "hidden", ec);
    ASSERT_TRUE(ec) << "the folder can still be listed: the row would test nothing";
    EXPECT_EQ(RunAndMessages().back(), "Ready to play");
  }
  EXPECT_EQ(testsupport::ReadFileForTest(install_ / "data/readonly.bin"), "new readonly");
  EXPECT_EQ(testsupport::ReadFileForTest(install_ / "hidden/x.bin"), "new x");

  // A folder that cannot even be entered.
  ASSERT_TRUE(testsupport::SetMode(install_ / "closed", 0));
  Release(v3, "3");
  {
    testsupport::ScopedPermissionChecks checks;
    ASSERT_TRUE(checks.ok()) << checks.error();
    auto messages = RunAndMessages();
    ASSERT_FALSE(messages.empty());
    EXPECT_TRUE(messages.back().starts_with("The update stopped: closed/y.bin: ")) << messages.back();
    EXPECT_TRUE(Contains(messages.back(), "Permission denied")) << messages.back();
  }
  ASSERT_TRUE(testsupport::SetMode(install_ / "closed", 0755));
  ASSERT_TRUE(testsupport::SetMode(install_ / "hidden", 0755));
  ExpectIntact(v2, v3);
  ExpectNextRunCompletes(v3);
}

}  // namespace
}  // namespace matrix
