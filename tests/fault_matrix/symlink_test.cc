// Rows of symbolic links in the game folder. A link in a file's place is
// replaced by the released file, never written through: what it pointed to
// stays as it was. A link in a folder's place (a player who moved a large
// folder to another drive) is followed: the files are updated where the
// folder really is and the link stays. A loop of links ends the step with
// the system's text and nothing written; without the loop the next run
// completes.
#include <gtest/gtest.h>

#include <algorithm>

#include "matrix_fixture.h"
#include "testsupport/mounts.h"
#include "testsupport/temp_dir.h"

namespace matrix {
namespace {

using SymlinkTest = MatrixTest;

TEST_F(SymlinkTest, AFileLinkIsReplacedNeverWrittenThrough) {
  Files v1 = {{"version.dat", "v1"}, {"data/a.txt", "released a"}};
  testsupport::TempDir elsewhere;
  const fs::path outside = elsewhere.Write("precious.txt", "the player's own file");
  Release(v1, "1");
  fs::create_directories(install_ / "data");
  fs::create_symlink(outside, install_ / "data/a.txt");

  EXPECT_EQ(RunAndMessages().back(), "Ready to play");
  EXPECT_FALSE(fs::is_symlink(install_ / "data/a.txt"));
  EXPECT_EQ(testsupport::ReadFileForTest(install_ / "data/a.txt"), "released a");
  EXPECT_EQ(testsupport::ReadFileForTest(outside), "the player's own file");
  ExpectStateTruthful();
}

TEST_F(SymlinkTest, AFolderLinkIsFollowedToTheOtherDrive) {
  Files v1 = Spread("maps", 3, 5000, 31);
  v1["version.dat"] = "v1";
  Files v2 = Spread("maps", 4, 5000, 32);
  v2["version.dat"] = "v2";
  Release(v1, "1");
  ASSERT_EQ(RunAndMessages().back(), "Ready to play");

  // The player moves "maps" to another drive and leaves a link behind.
  testsupport::TempDir drive;
  testsupport::ScopedMount other;
  if (testsupport::PrivateMounts()) {
    other = testsupport::ScopedMount::Tmpfs(drive.path(), 8 << 20);
    ASSERT_TRUE(other.ok()) << other.error();
  }
  fs::create_directories(drive / "maps");
  for (const auto& e : fs::directory_iterator(install_ / "maps")) {
    fs::copy_file(e.path(), drive / "maps" / e.path().filename());
  }
  fs::remove_all(install_ / "maps");
  fs::create_directory_symlink(drive / "maps", install_ / "maps");

  // Moved files keep their content but not their times: the check hashes
  // and accepts them.
  auto messages = RunAndMessages();
  EXPECT_EQ(messages.back(), "Ready to play");
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& m) { return m.starts_with("Downloading"); }),
            0)
      << "moved files are fetched again";

  Release(v2, "2");
  EXPECT_EQ(RunAndMessages().back(), "Ready to play");
  EXPECT_TRUE(fs::is_symlink(install_ / "maps")) << "the link was replaced";
  EXPECT_EQ(Installed(), v2);
  for (const auto& [rel, bytes] : v2) {
    if (!rel.starts_with("maps/")) continue;
    EXPECT_EQ(testsupport::ReadFileForTest(drive / rel), bytes) << rel;
  }
  EXPECT_EQ(Leftovers(drive.path()), std::vector<std::string>{});
  ExpectStateTruthful();
}

TEST_F(SymlinkTest, ALoopOfLinksEndsInAClearError) {
  Files v1 = {{"version.dat", "v1"}};
  Files v2 = {{"version.dat", "v2"}, {"maps/a/region.dat", "region"}};
  Release(v1, "1");
  ASSERT_EQ(RunAndMessages().back(), "Ready to play");
  // "maps" leads to "loop", which leads back to "maps".
  fs::create_directory_symlink("loop", install_ / "maps");
  fs::create_directory_symlink("maps", install_ / "loop");
  Release(v2, "2");

  auto messages = RunAndMessages();
  ASSERT_FALSE(messages.empty());
  EXPECT_TRUE(messages.back().starts_with("The update stopped: maps/a/region.dat: ")) << messages.back();
  EXPECT_NE(messages.back().find("Too many levels of symbolic links"), std::string::npos)
      << messages.back();
  std::error_code ec;
  EXPECT_FALSE(fs::exists(install_ / "maps/a/region.dat", ec));
  ExpectIntact(v1, v2);

  fs::remove(install_ / "maps");
  fs::remove(install_ / "loop");
  ExpectNextRunCompletes(v2);
}

}  // namespace
}  // namespace matrix
